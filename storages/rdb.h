// The RDB reader: reads a Redis (or Valkey) RDB snapshot once, front to back,
// and hands each key's facts (database, key bytes, type, serialized length,
// expiry, element count; on request its encoding and modelled memory) to a
// sink, skipping values by their lengths and checking the containers in
// them without decoding their elements.
#ifndef QUARN_STORAGES_RDB_H_
#define QUARN_STORAGES_RDB_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storages/status.h"

namespace storages {

// What the file says about itself: the number after its magic and the aux
// fields quarn shows. Aux fields may sit anywhere in the file; the sink's
// OnHeader sees those before the first key, RdbSummary all of them.
struct RdbHeader {
  int version = 0;      // REDIS0011 gives 11, VALKEY080 gives 80
  bool valkey = false;  // the magic is VALKEY: type and opcode numbers have Valkey's meanings
  std::optional<int64_t> ctime;          // aux `ctime`: when the file was written, Unix seconds
  std::optional<std::string> redis_ver;  // aux `redis-ver`, or `valkey-ver` for Valkey
  // aux `repl-id`: the replication history the data is of, which a primary
  // and its replicas share (written where the server has a backlog).
  std::optional<std::string> repl_id;
};

// One key as the file holds it. The views are valid during OnKey only.
struct RdbEntry {
  uint64_t db = 0;
  std::string_view key;        // the key's bytes; an integer-encoded key as its decimal text
  uint8_t type = 0;            // the value's RDB type byte
  std::string_view type_name;  // string, list, set, zset, hash, stream or module
  // What DEBUG OBJECT serializedlength reports for the key on the server
  // that wrote the file: the value's bytes in the file, less the 8-byte
  // minimum field expiry of Redis 7.4+ hashes with field TTLs, which the
  // server does not count.
  uint64_t serialized_length = 0;
  std::optional<int64_t> expire_ms;  // absolute Unix time in ms; none: the key never expires
  uint64_t offset = 0;               // byte offset of the key's type byte
  // The value's element count: a string's bytes, a list's, set's or zset's
  // members, a hash's fields, a stream's entries; none for a module type.
  std::optional<uint64_t> elements;
  // With RdbOptions::encodings (or model_memory): the encoding a server of
  // the file's version (its redis-ver), with the default thresholds, gives
  // the value when it loads the file, as OBJECT ENCODING names it
  // ("listpack", "hashtable", ...); empty where it cannot be known.
  std::string_view encoding;
  // From the file's LRU or LFU record of the key, when it holds one.
  std::optional<uint64_t> idle_seconds;  // IDLE opcode
  std::optional<uint8_t> freq;           // FREQ opcode
  // With RdbOptions::model_memory: the bytes MEMORY USAGE key SAMPLES 0
  // reports on a server of the file's version that loaded it; none where
  // the model cannot know (a module type).
  std::optional<uint64_t> memory;
};

// Receives the facts of a file as it is read. A sink returning a failure
// stops the read, and ReadRdb returns that failure unchanged.
class RdbSink {
 public:
  virtual ~RdbSink() = default;
  // Called once, before the first database or key, or at the end of a file
  // that has none.
  virtual Status OnHeader(const RdbHeader& header);
  virtual Status OnKey(const RdbEntry& entry) = 0;
  // Called after each read from the file: bytes read so far, and the file's
  // size when it is known (a regular file; not a pipe).
  virtual void OnProgress(uint64_t bytes_read, std::optional<uint64_t> file_size);
};

enum class RdbChecksum {
  kVerified,  // the stored CRC64 matches the content
  kDisabled,  // stored as 0: the writer ran with rdbchecksum no
  kAbsent,    // a version before 5 carries none
};

// What a successful read found, beside the keys the sink saw.
struct RdbSummary {
  RdbHeader header;  // with every aux field of the file
  uint64_t keys = 0;
  uint64_t bytes = 0;  // through the checksum (a diskless transfer's end mark after it not counted)
  RdbChecksum checksum = RdbChecksum::kVerified;
  uint64_t crc = 0;  // the CRC64 stored, with kVerified
};

struct RdbOptions {
  // Bytes read from the file at a time; memory use is about this much plus
  // the largest key, and the largest container (listpack, ziplist, intset;
  // at most 1 GiB) that is LZF-compressed or longer than the buffer, which
  // is checked whole. Values below 64 are raised to 64.
  size_t buffer_size = size_t{4} << 20;
  // Work out each key's encoding as loaded (RdbEntry::encoding), which
  // looks at the members of sets, zsets and hashes stored one by one.
  bool encodings = false;
  // Model each key's memory (RdbEntry::memory); implies encodings.
  bool model_memory = false;
  // Take the CRC64 on a thread of its own beside the reader, over each
  // stretch of the buffer while the next is parsed: twice the buffer's
  // memory.
  bool checksum_beside = false;
  // Set (not 0) when the operator asks the run to stop: the read then ends
  // before the next read(2), and a read(2) that a signal interrupts ends
  // it, as Status::Interrupted. Not owned; may be null.
  const std::atomic<int>* stop = nullptr;
};

// Reads the RDB file open on fd (a regular file, a pipe or a socket, read
// with read(2) only, never seeked) to its end, calling sink for each key.
// Does not close fd. Every container in a value is checked as the
// server's deep integrity check does (lengths, counts, end bytes), and
// every LZF string must inflate to its stated length. On failure the
// message names the byte offset, e.g. "RDB file: unknown value type 42 at
// byte 1234"; the sink has then seen the keys before that point, and
// *summary (when given) is unspecified. Duplicate members are not looked
// for: they change no length.
[[nodiscard]] Status ReadRdb(int fd, RdbSink* sink, RdbSummary* summary = nullptr,
                             const RdbOptions& options = {});

// The same for a file already in memory.
[[nodiscard]] Status ReadRdbBytes(std::string_view bytes, RdbSink* sink,
                                  RdbSummary* summary = nullptr, const RdbOptions& options = {});

// CRC-64/Jones as RDB files use it (reflected, init 0, xorout 0), continued
// from crc over size bytes; Crc64(0, "123456789", 9) == 0xe9c6d914c4b8d9ca.
uint64_t Crc64(uint64_t crc, const void* data, size_t size);

}  // namespace storages

#endif  // QUARN_STORAGES_RDB_H_
