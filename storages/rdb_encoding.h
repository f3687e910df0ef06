// The RDB encoding, both ways: the value types and opcodes of the format, the
// checks a reader applies to the containers inside values (listpacks,
// ziplists, intsets, zipmaps, LZF blobs), and the encoder an estimate needs
// to work out what the server would write for elements it has sampled.
// The reader in storages/rdb.cc decodes with the same tables and checks.
#ifndef QUARN_STORAGES_RDB_ENCODING_H_
#define QUARN_STORAGES_RDB_ENCODING_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace storages {

// ---------------------------------------------------------------- types

// Value type bytes. 22 to 25 mean different things by writer: see
// RdbValueType.
inline constexpr uint8_t kRdbTypeString = 0;
inline constexpr uint8_t kRdbTypeList = 1;  // Redis 3.0 and before
inline constexpr uint8_t kRdbTypeSet = 2;
inline constexpr uint8_t kRdbTypeZset = 3;  // scores as text, Redis 3.2 and before
inline constexpr uint8_t kRdbTypeHash = 4;
inline constexpr uint8_t kRdbTypeZset2 = 5;
inline constexpr uint8_t kRdbTypeModulePreGa = 6;
inline constexpr uint8_t kRdbTypeModule2 = 7;
inline constexpr uint8_t kRdbTypeHashZipmap = 9;
inline constexpr uint8_t kRdbTypeListZiplist = 10;
inline constexpr uint8_t kRdbTypeSetIntset = 11;
inline constexpr uint8_t kRdbTypeZsetZiplist = 12;
inline constexpr uint8_t kRdbTypeHashZiplist = 13;
inline constexpr uint8_t kRdbTypeListQuicklist = 14;
inline constexpr uint8_t kRdbTypeStreamListpacks = 15;
inline constexpr uint8_t kRdbTypeHashListpack = 16;
inline constexpr uint8_t kRdbTypeZsetListpack = 17;
inline constexpr uint8_t kRdbTypeListQuicklist2 = 18;
inline constexpr uint8_t kRdbTypeStreamListpacks2 = 19;
inline constexpr uint8_t kRdbTypeSetListpack = 20;
inline constexpr uint8_t kRdbTypeStreamListpacks3 = 21;
inline constexpr uint8_t kRdbTypeHashMetadataPreGa = 22;  // Redis 7.4 RCs; Valkey 9.0: HASH_2
inline constexpr uint8_t kRdbTypeValkeyHash2 = 22;
inline constexpr uint8_t kRdbTypeHashListpackExPreGa = 23;  // Redis 7.4 RCs
inline constexpr uint8_t kRdbTypeHashMetadata = 24;         // Redis 7.4+
inline constexpr uint8_t kRdbTypeHashListpackEx = 25;       // Redis 7.4+

// Opcodes: record bytes that are not value types.
inline constexpr uint8_t kRdbOpcodeSlotImport = 243;  // Valkey 9.0 (Redis 8.6: KEY_META, unread)
inline constexpr uint8_t kRdbOpcodeSlotInfo = 244;
inline constexpr uint8_t kRdbOpcodeFunction2 = 245;
inline constexpr uint8_t kRdbOpcodeFunctionPreGa = 246;
inline constexpr uint8_t kRdbOpcodeModuleAux = 247;
inline constexpr uint8_t kRdbOpcodeIdle = 248;
inline constexpr uint8_t kRdbOpcodeFreq = 249;
inline constexpr uint8_t kRdbOpcodeAux = 250;
inline constexpr uint8_t kRdbOpcodeResizeDb = 251;
inline constexpr uint8_t kRdbOpcodeExpireTimeMs = 252;
inline constexpr uint8_t kRdbOpcodeExpireTime = 253;
inline constexpr uint8_t kRdbOpcodeSelectDb = 254;
inline constexpr uint8_t kRdbOpcodeEof = 255;

// How a value of a type is laid out in the file.
enum class RdbLayout : uint8_t {
  kString,          // one string
  kBlob,            // one string holding a container (RdbTypeInfo::blob)
  kElements,        // len n, n strings
  kZsetText,        // len n, n (string, text double)
  kPairs,           // len n, n (string, string)
  kZset2,           // len n, n (string, binary double)
  kModulePreGa,     // private module data: cannot be skipped
  kModule2,         // len module id, typed items until item 0
  kQuicklist,       // len n, n ziplists
  kQuicklist2,      // len n, n (len container, string)
  kStream,          // listpacks, their IDs, consumer groups
  kHashMetaPreGa,   // len n, n (len ttl, string, string)
  kValkeyHash2,     // len n, n (string, string, 8-byte expiry)
  kHashMeta,        // 8-byte min expiry, len n, n (len ttl, string, string)
  kHashListpackEx,  // 8-byte min expiry, one listpack string
};

// The container inside a value's string, which the reader checks.
enum class RdbBlob : uint8_t { kNone, kListpack, kZiplist, kIntset, kZipmap };

struct RdbTypeInfo {
  uint8_t type;
  std::string_view
      name;  // what TYPE says: string, list, set, zset, hash, stream or module; empty: none
  RdbLayout layout;
  RdbBlob blob;       // for kBlob and kHashListpackEx (listpacks), kQuicklist (ziplists)
  uint8_t tuple = 1;  // container elements per member: 2 for field and value, 3 with a TTL
};

// What a value type byte means in a file of this writer (the magic's
// VALKEY, and the version number after it), or nullptr when the byte is
// no value type of that writer: the is-object-type test of the format.
const RdbTypeInfo* RdbValueType(uint8_t type, bool valkey, int version);

// ---------------------------------------------------------------- checks
// Each check takes a container's bytes as the value's string holds them
// (inflated when LZF) and returns nullptr when the server's deep integrity
// check would take it, or what is wrong; *at is then the byte offset,
// inside the container, of what is found wrong.

// A listpack: total bytes, element count (65535: unknown), entries whose
// back lengths match, the end byte; a count that is a multiple of tuple.
// count_checked false skips the header count, as the server does for
// the listpacks of a stream. Each check that takes its container stores
// the container's element count in *entries, where given.
const char* CheckListpack(std::string_view lp, unsigned tuple, size_t* at,
                          bool count_checked = true, uint64_t* entries = nullptr);

// A stream node's listpack: a listpack whose master entry and entries
// hold the counts and terminators of a stream's layout.
const char* CheckStreamListpack(std::string_view lp, size_t* at);

// A ziplist: total bytes, tail offset, count (65535: unknown), entries
// whose previous-entry lengths match, the end byte; tuple as above.
const char* CheckZiplist(std::string_view zl, unsigned tuple, size_t* at,
                         uint64_t* entries = nullptr);

// An intset: 2, 4 or 8 bytes a member, a member count that fills the
// bytes exactly, at least one member, members strictly ascending.
const char* CheckIntset(std::string_view is, size_t* at, uint64_t* entries = nullptr);

// A zipmap (Redis 2.4 and before): entries within its bytes, the end
// byte, at least one entry, the count byte (254 and up: unknown).
const char* CheckZipmap(std::string_view zm, size_t* at, uint64_t* entries = nullptr);

// Follows LZF tokens as lzf_decompress reads them, without writing the
// output, so that a blob of any size is checked in a few bytes of state.
class LzfCheck {
 public:
  // ulen: the length the blob claims to inflate to.
  explicit LzfCheck(uint64_t ulen) : ulen_(ulen) {}
  // Takes the next compressed bytes; false once they cannot inflate to
  // ulen bytes (a token reaching past ulen, or back before the start).
  bool Feed(const uint8_t* p, size_t n);
  // Whether the blob ended after a whole token, at exactly ulen bytes.
  bool Done() const { return state_ == State::kControl && out_ == ulen_; }

 private:
  enum class State : uint8_t { kControl, kLiteral, kLength, kDistance };
  uint64_t ulen_;
  uint64_t out_ = 0;
  uint64_t literal_ = 0;
  uint32_t length_ = 0;
  uint32_t high_ = 0;
  State state_ = State::kControl;
};

// Inflates the LZF blob in[0, clen) into out[0, ulen): true when it
// inflates to exactly ulen bytes, which is when lzf_decompress returns
// ulen. Reads no byte outside in[0, clen), writes none outside
// out[0, ulen), and runs about twice as fast as liblzf on the short tokens
// of a listpack.
bool LzfInflate(const uint8_t* in, size_t clen, uint8_t* out, size_t ulen);

// The entries of a listpack that CheckListpack takes, as text (integers
// in decimal); false for one it does not take.
bool ListpackEntries(std::string_view lp, std::vector<std::string>* entries);

// ---------------------------------------------------------------- encoder

// Appends the low bytes of v, least significant first.
void AppendLittleEndian(uint64_t v, int bytes, std::string* out);

// The bytes of an RDB length field for n (1, 2, 5 or 9).
uint64_t RdbLengthBytes(uint64_t n);
// Appends the shortest RDB length field for n, as the server writes it.
void AppendRdbLength(uint64_t n, std::string* out);

// The bytes an RDB string of s takes: an integer encoding where s is the
// canonical text of a 32-bit integer, an LZF blob where compress is set, s
// is longer than 20 bytes and LZF saves at least 4 bytes, else the length
// and the bytes. Equals the size of what AppendRdbString appends.
uint64_t RdbStringBytes(std::string_view s, bool compress);
// Appends s as an RDB string, encoded as RdbStringBytes describes.
void AppendRdbString(std::string_view s, bool compress, std::string* out);

// The bytes an LZF blob of length ulen compressed to clen takes, or
// nothing when the server would write the string plain (clen of 0 or
// above ulen - 4).
uint64_t RdbLzfBytes(uint64_t clen, uint64_t ulen);

// The size of s compressed by LZF as Redis does it (into at most
// size - 4 bytes); 0 when that does not fit.
uint64_t LzfBytes(std::string_view s);

// Appends s to a listpack body as Redis encodes it: an integer where s is
// the canonical text of a 64-bit integer, else a string; then the
// entry's back length.
void AppendListpackEntry(std::string_view s, std::string* body);

// The listpack blob of a body made by AppendListpackEntry: header, body,
// end byte.
std::string ListpackBlob(std::string_view body, uint64_t entries);

}  // namespace storages

#endif  // QUARN_STORAGES_RDB_ENCODING_H_
