// What a value of an RDB file becomes in the memory of a server that loads
// it: the encoding OBJECT ENCODING reports, and the bytes MEMORY USAGE key
// SAMPLES 0 reports, from the shape the reader gathers while it walks the
// value (lengths, counts, container bytes). The server is taken to run with
// its default thresholds (hash/zset/set listpacks of 128 entries of 64
// bytes, intsets of 512, lists of 8 KiB listpack nodes) and jemalloc.
#ifndef QUARN_STORAGES_RDB_MEMORY_H_
#define QUARN_STORAGES_RDB_MEMORY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace storages {

// The release that loads a file, as major * 100 + minor (7.0.15 gives
// 700), from its redis-ver (or valkey-ver) aux field; without a readable
// one, the first release that writes the file's RDB version.
int LoadingServer(const std::optional<std::string>& redis_ver, int rdb_version, bool valkey);

// The bytes jemalloc hands out for a request of n: 8, then classes 16
// apart up to 128, then four classes per doubling.
inline uint64_t MallocSize(uint64_t n) {
  if (n <= 8) return 8;
  if (n <= 128) return (n + 15) & ~uint64_t{15};
  const int lg = 63 - __builtin_clzll(n - 1);  // 2^lg < n <= 2^(lg+1)
  const uint64_t step = uint64_t{1} << (lg - 2);
  return (n + step - 1) & ~(step - 1);
}
// The allocation of an sds string of len bytes made by sdsnewlen: its
// header class by length, the bytes and the terminator, in a size class.
inline uint64_t SdsMallocSize(uint64_t len) {
  const uint64_t header = len < 32                    ? 1
                          : len < 256                 ? 3
                          : len < 65536               ? 5
                          : len < (uint64_t{1} << 32) ? 9
                                                      : 17;
  return MallocSize(header + len + 1);
}

// One string of a value as the file holds it.
struct RdbString {
  uint64_t len = 0;      // its bytes; an integer-encoded one: its decimal text
  bool integer = false;  // the canonical text of a 64-bit integer
  int64_t value = 0;     // when integer
};

// Whether s is the canonical text of a 64-bit integer (no sign but '-', no
// leading zero, no "-0"), as the server's string2ll takes it; *v its value.
bool ParseInteger(std::string_view s, int64_t* v);

// The bytes one listpack entry of s takes (encoding, data, back length).
uint64_t ListpackEntryBytes(const RdbString& s);

// The nodes of a rax that holds 16-byte keys (stream IDs), fed in
// ascending order as the file stores them: a rax keeps one node per
// branching point, per chain of single-child bytes and per key.
class RaxCount {
 public:
  void Add(const uint8_t* key);  // 16 bytes
  void Clear();                  // empty again, keeping its memory
  uint64_t keys() const { return keys_; }
  // The rax's node count (raxNew's root alone for no key).
  uint64_t Nodes();

 private:
  void Branch(int lcp);
  uint8_t prev_[16] = {};
  uint64_t keys_ = 0;
  uint64_t nodes_ = 0;     // nodes counted so far, beyond the root chain
  int prev_lcp_ = -1;      // of the last two keys; -1 before a second key
  std::vector<int> open_;  // depths of the branching points not yet closed
};

// The most members a value of the type (as TYPE names it) stored member by
// member can have and still load as a listpack or intset.
uint64_t PackedLimit(std::string_view type_name);

// What the reader learns of one value beside its element count, reset for
// each key. Which fields apply depends on the value's layout.
struct ValueShape {
  enum class Kind : uint8_t {
    kString,
    kPacked,     // one container loaded as it is: listpack, ziplist, intset, zipmap
    kQuicklist,  // nodes of listpacks (or ziplists)
    kPlain,      // members one by one (list, set, zset, hash)
    kStream,
    kModule,
  };
  Kind kind = Kind::kString;
  char container = 0;       // kPacked: 'l' listpack, 'z' ziplist, 'i' intset, 'm' zipmap
  bool field_ttls = false;  // a Redis 7.4+ hash whose fields may expire
  uint64_t entries = 0;     // elements (a hash's fields, a zset's members)
  uint64_t strings = 0;     // kPlain: the strings seen by Member

  // kString
  uint64_t len = 0;
  bool integer = false;
  // kPacked: the container's bytes (inflated); kQuicklist: the last node's
  // (a ziplist node's as the listpack it becomes)
  uint64_t bytes = 0;
  // kQuicklist: its nodes, the server dropping empty ones
  uint64_t nodes = 0;
  uint64_t node_allocs = 0;  // MallocSize of each node's bytes, summed
  bool plain_node = false;
  // kPlain: per member, its string (a hash: field, then value)
  uint64_t max_len = 0;
  bool all_integer = true;
  uint64_t first_non_integer = UINT64_MAX;  // index of the first member that is none
  int int_width = 2;                        // an intset of these members: bytes per member
  uint64_t sds_allocs = 0;                  // SdsMallocSize of each string, summed
  uint64_t listpack_bytes = 0;              // the entries' bytes in a listpack
  uint64_t too_long_at = UINT64_MAX;        // hash: the first pair with a string over 64 bytes
  // Whether the value may load as a listpack or intset, for which Member
  // and Score are to be called; else MemberLength is enough.
  bool packable = true;

  // kStream
  uint64_t stream_allocs = 0;        // the node listpacks, MallocSize each
  uint64_t stream_rax_keys = 0;      // the node rax: its keys (the nodes' master IDs)
  uint64_t stream_rax_nodes = 1;     // and its nodes (RaxCount)
  uint64_t stream_groups_bytes = 0;  // groups, consumers and their PELs as the server counts them

  // Empty again, of kind k.
  void Reset(Kind k) {
    *this = ValueShape{};
    kind = k;
  }
  // A plain member's string (a hash's field, then its value).
  void Member(const RdbString& s);
  // A member of a value that is not packable, of which its length is enough.
  void MemberLength(uint64_t len) {
    const uint64_t index = strings++;
    if (len > max_len) max_len = len;
    sds_allocs += SdsMallocSize(len);
    if (len > 64 && too_long_at == UINT64_MAX) too_long_at = index / 2;  // hash-max-listpack-value
  }
  // A zset member's score, in the listpack a small zset becomes.
  void Score(double score);
};

// The encoding and memory of a value of the named type (as TYPE says)
// after a server of release `server` loads it; encoding empty and memory
// none where the model cannot tell (modules). key_len: the key's bytes.
struct ValueModel {
  std::string_view encoding;
  std::optional<uint64_t> memory;
};
ValueModel ModelValue(const ValueShape& shape, std::string_view type_name, uint64_t key_len,
                      int server, bool with_memory);

// What the server counts for a stream's consumer group beside its
// consumers (its PEL rax of pel_keys keys in pel_nodes nodes, and the
// NACKs), and for one consumer (its name and PEL rax).
uint64_t StreamGroupBytes(uint64_t pel_keys, uint64_t pel_nodes);
uint64_t StreamConsumerBytes(uint64_t name_len, uint64_t pel_keys, uint64_t pel_nodes, int server);

}  // namespace storages

#endif  // QUARN_STORAGES_RDB_MEMORY_H_
