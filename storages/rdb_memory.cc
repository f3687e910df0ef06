// The memory model: the server's layout per type and encoding as Redis 7.0
// lays it out (object.c's objectComputeSize, which MEMORY USAGE calls, and
// the structures it counts), with the encoding rules of the release that
// loads the file. Measured against a real 7.0 server in
// tests/storages/rdb_memory_test.cc; bench/README.md holds the error table.
#include "storages/rdb_memory.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace storages {

using namespace std::string_view_literals;

namespace {

// Sizes of the server's structures on a 64-bit build.
constexpr uint64_t kObject = 16;           // robj
constexpr uint64_t kDictEntry = 24;        // dictEntry
constexpr uint64_t kDict = 56;             // dict
constexpr uint64_t kQuicklist = 40;        // quicklist
constexpr uint64_t kQuicklistNode = 40;    // quicklistNode
constexpr uint64_t kZset = 16;             // zset: dict and skiplist pointers
constexpr uint64_t kSkiplist = 32;         // zskiplist
constexpr uint64_t kSkiplistHeader = 640;  // zslCreateNode of 32 levels: 24 + 32 * 16, in its class
constexpr uint64_t kStream = 80;           // stream
constexpr uint64_t kStreamGroup = 40;      // streamCG
constexpr uint64_t kStreamNack = 24;       // streamNACK
// Redis 7.4's listpackEx, expiry metadata and the listpack's pointer: from
// its source, not measured (no 7.4 server here).
constexpr uint64_t kListpackEx = 24;
constexpr uint64_t kEmbstrLimit = 44;
constexpr uint64_t kListpackEntries = 128;      // zset- and set-max-listpack-entries
constexpr uint64_t kHashListpackEntries = 512;  // hash-max-listpack-entries, compiled in
constexpr uint64_t kListpackValue = 64;         // hash-, zset-, set-max-listpack-value
constexpr uint64_t kIntsetEntries = 512;        // set-max-intset-entries
constexpr uint64_t kListNodeBytes = 8192;       // list-max-listpack-size -2

// What streamRadixTreeMemoryUsage counts: 16 bytes a key and, per node, the
// node header and a fixed allowance of 30 longs.
uint64_t RaxBytes(uint64_t keys, uint64_t nodes) { return keys * 16 + nodes * (4 + 8 * 30); }

uint64_t NextPower(uint64_t n) {
  uint64_t s = 4;  // DICT_HT_INITIAL_SIZE
  while (s < n) s <<= 1;
  return s;
}

// The expected allocation of a skiplist node: 24 bytes and 16 a level, the
// level drawn with p = 1/4 up to 32; its spread is a few bytes a node.
double SkiplistNodeBytes() {
  static const double bytes = [] {
    double sum = 0, p = 0.75;
    for (int level = 1; level <= 32; ++level) {
      const double chance = level == 32 ? p / 0.75 : p;
      sum += chance * static_cast<double>(MallocSize(24 + 16 * static_cast<uint64_t>(level)));
      p *= 0.25;
    }
    return sum;
  }();
  return bytes;
}

// The buckets of a dict of `size` buckets holding `used` keys that are
// expected to hold any: the steps an incremental rehash of it takes.
double FilledBuckets(uint64_t size, uint64_t used) {
  return static_cast<double>(size) *
         (1 - std::exp(-static_cast<double>(used) / static_cast<double>(size)));
}

// The bucket slots (both tables while rehashing) of a dict presized for
// `presized` keys that then takes `adds` more one by one, growing as the
// server's dict does: to the next power of two at a full table, moving one
// filled bucket per add.
uint64_t GrownSlots(uint64_t presized, uint64_t adds) {
  uint64_t size = NextPower(presized), used = presized, next = 0;
  double left = 0;  // filled buckets still to move
  for (uint64_t i = 0; i < adds; ++i) {
    if (next != 0 && --left <= 0) {
      size = next;
      next = 0;
    }
    if (next == 0 && used >= size) {
      next = NextPower(used + 1);
      left = FilledBuckets(size, used);
    }
    ++used;
  }
  return size + next;
}

enum class Type : uint8_t { kString, kList, kSet, kZset, kHash, kStream, kModule };

// The type TYPE names, from the fewest bytes that tell the names apart.
Type TypeOf(std::string_view t) {
  switch (t.size()) {
    case 3:
      return Type::kSet;
    case 4:
      return t[0] == 'l' ? Type::kList : t[0] == 'z' ? Type::kZset : Type::kHash;
    case 6:  // string, stream, module
      return t[3] == 'i' ? Type::kString : t[3] == 'e' ? Type::kStream : Type::kModule;
    default:
      return Type::kModule;
  }
}

}  // namespace

int LoadingServer(const std::optional<std::string>& redis_ver, int rdb_version, bool valkey) {
  if (redis_ver.has_value()) {
    const std::string& v = *redis_ver;
    int major = 0, minor = 0;
    const char* end = v.data() + v.size();
    auto r = std::from_chars(v.data(), end, major);
    if (r.ec == std::errc() && r.ptr != end && *r.ptr == '.') {
      r = std::from_chars(r.ptr + 1, end, minor);
      if (r.ec == std::errc() && major > 0 && major < 1000 && minor >= 0) {
        // Valkey 7.2 and later keep the layouts of Redis 7.2.
        if (valkey && major >= 7) return 702;
        return major * 100 + std::min(minor, 99);
      }
    }
  }
  if (valkey) return 702;
  switch (rdb_version) {
    case 12:
      return 704;
    case 11:
      return 702;
    case 10:
      return 700;
    case 9:
      return 500;
    case 8:
      return 400;
    case 7:
      return 302;
    default:
      return 300;
  }
}

uint64_t ListpackEntryBytes(const RdbString& s) {
  uint64_t size;
  if (s.integer) {
    const int64_t v = s.value;
    size = v >= 0 && v <= 127                 ? 1
           : v >= -4096 && v <= 4095          ? 2
           : v >= -32768 && v <= 32767        ? 3
           : v >= -8388608 && v <= 8388607    ? 4
           : v >= INT32_MIN && v <= INT32_MAX ? 5
                                              : 9;
  } else {
    size = s.len < 64 ? 1 + s.len : s.len < 4096 ? 2 + s.len : 5 + s.len;
  }
  const uint64_t backlen = size <= 127        ? 1
                           : size < 16383     ? 2
                           : size < 2097151   ? 3
                           : size < 268435455 ? 4
                                              : 5;
  return size + backlen;
}

bool ParseInteger(std::string_view s, int64_t* v) {
  if (s.empty() || s.size() > 20) return false;
  const size_t digits = s[0] == '-' ? 1 : 0;
  if (digits == s.size() || (s[digits] == '0' && s.size() > 1)) return false;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), *v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// ---------------------------------------------------------------- rax

void RaxCount::Clear() {
  keys_ = 0;
  nodes_ = 0;
  prev_lcp_ = -1;
  open_.clear();
}

void RaxCount::Branch(int lcp) {
  // A branching point at depth lcp; those deeper are closed now, each a
  // node whose parent is the deeper of lcp and the point below it.
  while (!open_.empty() && open_.back() > lcp) {
    const int depth = open_.back();
    open_.pop_back();
    const int parent = std::max(lcp, open_.empty() ? -1 : open_.back());
    if (parent >= 0 && depth - parent > 1) ++nodes_;  // the chain between them
  }
  if (open_.empty() || open_.back() < lcp) {
    open_.push_back(lcp);
    ++nodes_;
  }
}

void RaxCount::Add(const uint8_t* key) {
  if (keys_ > 0) {
    int lcp = 0;
    while (lcp < 16 && key[lcp] == prev_[lcp]) ++lcp;
    if (lcp == 16) return;  // the same key again: no new node
    Branch(lcp);
    // The previous key's leaf hangs from the deeper of its two branchings.
    const int parent = std::max(lcp, prev_lcp_);
    if (16 - parent > 1) ++nodes_;
    prev_lcp_ = lcp;
  }
  std::copy(key, key + 16, prev_);
  ++keys_;
}

uint64_t RaxCount::Nodes() {
  if (keys_ == 0) return 1;
  if (keys_ == 1) return 2;  // the root's chain of 16 bytes and the key's node
  uint64_t nodes = nodes_ + keys_;
  if (16 - prev_lcp_ > 1) ++nodes;  // the last key's chain
  std::vector<int> open = open_;
  int top = 0;
  while (!open.empty()) {
    const int depth = open.back();
    open.pop_back();
    if (!open.empty() && depth - open.back() > 1) ++nodes;
    top = depth;
  }
  if (top > 0) ++nodes;  // the root's chain down to the first branching
  return nodes;
}

// ---------------------------------------------------------------- shape

uint64_t PackedLimit(std::string_view type_name) {
  if (type_name == "zset") return kListpackEntries;
  if (type_name == "list") return UINT64_MAX;  // its listpack nodes are counted whatever its size
  return std::max(kIntsetEntries, kHashListpackEntries);
}

void ValueShape::Member(const RdbString& s) {
  const uint64_t index = strings;
  MemberLength(s.len);
  listpack_bytes += ListpackEntryBytes(s);
  if (!s.integer) {
    if (all_integer) first_non_integer = index;
    all_integer = false;
  } else if (s.value < INT16_MIN || s.value > INT16_MAX) {
    int_width = std::max(int_width, s.value < INT32_MIN || s.value > INT32_MAX ? 8 : 4);
  }
}

void ValueShape::Score(double score) {
  // The text d2string gives the score, which the listpack stores as an
  // integer where it is one.
  RdbString s;
  char text[32];
  if (score == 0) {
    s.integer = !std::signbit(score);
    s.len = s.integer ? 1 : 2;
  } else if (std::isfinite(score) && score > -4503599627370495.0 && score < 4503599627370496.0 &&
             score == static_cast<double>(static_cast<int64_t>(score))) {
    s.integer = true;
    s.value = static_cast<int64_t>(score);
  } else if (std::isnan(score)) {
    s.len = 3;
  } else if (std::isinf(score)) {
    s.len = score > 0 ? 3 : 4;
  } else {
    // As "%.17g" formats it, which to_chars matches, many times faster.
    const auto r = std::to_chars(text, text + sizeof text, score, std::chars_format::general, 17);
    s.len = static_cast<uint64_t>(r.ptr - text);
  }
  listpack_bytes += ListpackEntryBytes(s);
}

// ---------------------------------------------------------------- model

ValueModel ModelValue(const ValueShape& v, std::string_view type, uint64_t key_len, int server,
                      bool with_memory) {
  ValueModel m;
  const Type t = TypeOf(type);
  const bool listpacks = server >= 700;  // before 7.0 the small encodings are ziplists
  const std::string_view small = listpacks ? "listpack"sv : "ziplist"sv;
  uint64_t bytes = 0;  // the value's, beside the key
  const uint64_t n = v.entries;
  // A listpack's header (6) and end byte around entries.
  auto listpack = [](uint64_t entry_bytes) { return kObject + MallocSize(entry_bytes + 7); };
  auto table = [&](uint64_t slots, uint64_t per_entry) {
    return kObject + kDict + 8 * slots + n * per_entry + v.sds_allocs;
  };
  switch (v.kind) {
    case ValueShape::Kind::kModule:
      return m;
    case ValueShape::Kind::kString:
      if (v.integer) {
        m.encoding = "int"sv;
        bytes = kObject;
      } else if (v.len <= (server >= 302 ? kEmbstrLimit : 39)) {
        m.encoding = "embstr"sv;
        bytes = MallocSize(kObject + 3 + v.len + 1);
      } else {
        m.encoding = "raw"sv;
        bytes = kObject + SdsMallocSize(v.len);
      }
      break;
    case ValueShape::Kind::kPacked: {
      // A ziplist or zipmap becomes a listpack of about its bytes less the
      // longer header (from 7.0 on).
      const uint64_t lp = v.container == 'z' || v.container == 'm'
                              ? (listpacks && v.bytes > 4 ? v.bytes - 4 : v.bytes)
                              : v.bytes;
      // Strings of the average length, for a container the server turns
      // into a table (written under larger thresholds than the defaults).
      auto average = [&] {
        const uint64_t strings = n * (t == Type::kHash ? 2 : 1);
        return strings == 0 ? 0 : (lp > 7 + 2 * strings ? (lp - 7) / strings - 2 : 1);
      };
      auto table_bytes = [&] {
        return kObject + kDict + 8 * NextPower(n) +
               n * (kDictEntry + (t == Type::kHash ? 2 : 1) * SdsMallocSize(average()));
      };
      if (t == Type::kList) {
        if (server >= 702 && lp <= kListNodeBytes) {
          m.encoding = "listpack"sv;
          bytes = kObject + MallocSize(lp);
        } else {
          m.encoding = server >= 302 ? "quicklist"sv : "ziplist"sv;
          bytes = kObject + kQuicklist + kQuicklistNode + MallocSize(lp);
        }
      } else if (t == Type::kSet) {
        if (v.container == 'i' && n <= kIntsetEntries) {
          m.encoding = "intset"sv;
          bytes = kObject + MallocSize(v.bytes);
        } else if (v.container == 'l' && n <= kListpackEntries) {
          m.encoding = "listpack"sv;
          bytes = kObject + MallocSize(v.bytes);
        } else {
          m.encoding = "hashtable"sv;
          bytes = table_bytes();
        }
      } else if (t == Type::kZset) {
        if (n <= kListpackEntries) {
          m.encoding = small;
          bytes = kObject + MallocSize(lp);
        } else {
          m.encoding = "skiplist"sv;
          bytes = kObject + kZset + kSkiplist + kDict + 8 * NextPower(n) + kSkiplistHeader +
                  n * (kDictEntry + SkiplistNodeBytes() + SdsMallocSize(average()));
        }
      } else {  // hash
        if (n <= kHashListpackEntries) {
          m.encoding = v.field_ttls ? "listpackex"sv : small;
          bytes = kObject + MallocSize(lp) + (v.field_ttls ? kListpackEx : 0);
        } else {
          m.encoding = "hashtable"sv;
          bytes = table_bytes();
        }
      }
      break;
    }
    case ValueShape::Kind::kQuicklist:
      if (server >= 702 && v.nodes == 1 && !v.plain_node && v.bytes <= kListNodeBytes) {
        m.encoding = "listpack"sv;
        bytes = kObject + v.node_allocs;
      } else {
        m.encoding = "quicklist"sv;
        bytes = kObject + kQuicklist + v.nodes * kQuicklistNode + v.node_allocs;
      }
      break;
    case ValueShape::Kind::kPlain:
      if (t == Type::kList) {
        // Pushed one by one into listpack nodes of up to 8 KiB.
        const uint64_t nodes =
            std::max<uint64_t>(1, (v.listpack_bytes + kListNodeBytes - 1) / kListNodeBytes);
        if (server >= 702 && nodes == 1) {
          m.encoding = "listpack"sv;
          bytes = listpack(v.listpack_bytes);
        } else {
          m.encoding = server >= 302                                        ? "quicklist"sv
                       : n <= kIntsetEntries && v.max_len <= kListpackValue ? "ziplist"sv
                                                                            : "linkedlist"sv;
          bytes = kObject + kQuicklist + nodes * kQuicklistNode +
                  MallocSize(v.listpack_bytes / nodes + 7) * nodes;
        }
      } else if (t == Type::kSet) {
        if (v.all_integer && n <= kIntsetEntries) {
          m.encoding = "intset"sv;
          bytes = kObject + MallocSize(8 + static_cast<uint64_t>(v.int_width) * n);
        } else if (server >= 702 && n <= kListpackEntries && v.max_len <= kListpackValue) {
          m.encoding = "listpack"sv;
          bytes = listpack(v.listpack_bytes);
        } else {
          m.encoding = "hashtable"sv;
          uint64_t slots = NextPower(n);
          if (n <= kIntsetEntries) {
            // Loaded into an intset up to the first member that is no
            // integer, then into a table presized for the intset's members
            // and resized for all of them.
            const uint64_t k = v.first_non_integer;
            const uint64_t first = NextPower(k);
            if (first < slots && static_cast<double>(n - k) < FilledBuckets(first, k)) {
              slots += first;
            }
          }
          bytes = table(slots, kDictEntry);
        }
      } else if (t == Type::kZset) {
        if (n <= kListpackEntries && v.max_len <= kListpackValue) {
          m.encoding = small;
          bytes = listpack(v.listpack_bytes);
        } else {
          m.encoding = "skiplist"sv;
          bytes = kObject + kZset + kSkiplist + kDict + 8 * NextPower(n) + kSkiplistHeader +
                  static_cast<uint64_t>(static_cast<double>(n) *
                                        (static_cast<double>(kDictEntry) + SkiplistNodeBytes())) +
                  v.sds_allocs;
        }
      } else if (t == Type::kHash) {
        const bool small_hash = n <= kHashListpackEntries && v.too_long_at == UINT64_MAX;
        if (v.field_ttls && (server < 704 || !small_hash)) {
          // Valkey keeps hashes with field TTLs in tables, as Redis 7.4 does
          // past the listpack thresholds.
          m.encoding = "hashtable"sv;
          bytes = table(NextPower(n), kDictEntry);
        } else if (small_hash) {
          // Field TTLs of Redis 7.4 add a listpack holder beside the listpack.
          m.encoding = v.field_ttls ? "listpackex"sv : small;
          bytes = listpack(v.listpack_bytes) + (v.field_ttls ? kListpackEx : 0);
        } else {
          m.encoding = "hashtable"sv;
          // Past the threshold: a table presized for every field; else one
          // that the first long string starts, grown field by field.
          const uint64_t slots = n > kHashListpackEntries
                                     ? NextPower(n)
                                     : GrownSlots(v.too_long_at, n - v.too_long_at);
          bytes = table(slots, kDictEntry);
        }
      }
      break;
    case ValueShape::Kind::kStream: {
      m.encoding = "stream"sv;
      bytes = kObject + kStream + RaxBytes(v.stream_rax_keys, v.stream_rax_nodes) +
              v.stream_allocs + v.stream_groups_bytes;
      break;
    }
  }
  if (with_memory) m.memory = bytes + SdsMallocSize(key_len) + kDictEntry;
  return m;
}

// The bytes the server counts for one consumer group, beside its consumers.
uint64_t StreamGroupBytes(uint64_t pel_keys, uint64_t pel_nodes) {
  return kStreamGroup + RaxBytes(pel_keys, pel_nodes) + kStreamNack * pel_keys;
}

uint64_t StreamConsumerBytes(uint64_t name_len, uint64_t pel_keys, uint64_t pel_nodes, int server) {
  return (server >= 702 ? 32 : 24) + name_len + RaxBytes(pel_keys, pel_nodes);
}

}  // namespace storages
