// Estimate: what asking a key's exact size would cost the server, and, for
// a key whose exact size would keep the server busy longer than the bound,
// the size worked out from a bounded sample of its elements: the RDB
// encoding of the sampled elements scaled to the element count for the
// serialized length, MEMORY USAGE with a bounded sample count for memory.
#ifndef QUARN_SOURCES_ESTIMATE_H_
#define QUARN_SOURCES_ESTIMATE_H_

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "grouping/groups.h"
#include "storages/redis.h"
#include "storages/status.h"

namespace quarn {

// What the server does that changes a key's serialized length, read once
// (CONFIG GET) before a sweep; the defaults are Redis's own.
struct ServerTraits {
  bool rdb_compression = true;      // rdbcompression: strings over 20 bytes written with LZF
  int64_t list_fill = -2;           // list-max-listpack-size: < 0 a node's bytes, > 0 its entries
  int64_t list_compress_depth = 0;  // list-compress-depth: nodes kept LZF-compressed in memory
  int64_t stream_node_bytes = 4096;   // stream-node-max-bytes: a stream node's listpack, 0 unbounded
  int64_t stream_node_entries = 100;  // stream-node-max-entries: its entries, 0 unbounded
};

// Reads the traits with CONFIG GET. A refused CONFIG leaves the defaults
// and says why in *refused; a fault is returned.
[[nodiscard]] storages::Status ReadServerTraits(storages::RedisClient* redis, ServerTraits* traits,
                                                std::string* refused);

// The command that answers a key's element count (its byte length for a
// string): "HLEN", "SCARD", "ZCARD", "LLEN", "XLEN", "STRLEN".
const char* LengthCommand(KeyType type);

// What the sweep has learnt about a key before deciding how to ask its size.
struct KeyShape {
  KeyType type = KeyType::kUnknown;
  std::string encoding;  // OBJECT ENCODING; empty when not asked
  uint64_t length = 0;   // elements (HLEN, ...), or bytes for a string (STRLEN)
  uint64_t memory = 0;   // MEMORY USAGE with a few samples
};

// Encodings whose exact size costs little whatever they hold: Redis keeps
// them small by its *-max-listpack-* and set-max-intset-entries limits.
bool CompactEncoding(std::string_view encoding);

// The server time in microseconds that DEBUG OBJECT (serialized) or
// MEMORY USAGE key SAMPLES 0 (memory) of a key of this shape would take,
// erring high: measured on Redis 7.0 on a hash, sorted set, set and list of
// a million elements and a 50 MB string, with and without rdbcompression.
double SerializedCostMicros(const KeyShape& shape, const ServerTraits& traits);
double MemoryCostMicros(const KeyShape& shape);

// Below this sampled MEMORY USAGE, asking any key's exact size, of any type
// or encoding, stays within max_block_ms.
uint64_t CheapMemoryBytes(uint64_t max_block_ms);

// The SCAN COUNT hint that keeps one SCAN within max_block_ms, with room
// for slower servers; kScanCount when there is no bound (0).
uint64_t ScanCountWithin(uint64_t max_block_ms);
// The SCAN COUNT hint of a SCAN that takes about `busy` of server time,
// 10 to kScanCount.
uint64_t ScanCountFor(std::chrono::microseconds busy);

// One request a big key's estimate needs, as the sweep sends it.
struct Ask {
  enum class Kind : uint8_t {
    kType,           // TYPE
    kEncoding,       // OBJECT ENCODING
    kLength,         // HLEN, SCARD, ZCARD, LLEN, STRLEN or XLEN, by type
    kSerialized,     // DEBUG OBJECT: the exact serialized length
    kMemory,         // MEMORY USAGE key SAMPLES count (0: exact)
    kRandomFields,   // HRANDFIELD key -count WITHVALUES
    kRandomScored,   // ZRANDMEMBER key -count WITHSCORES
    kRandomMembers,  // SRANDMEMBER key -count
    kRange,          // LRANGE key start start+count-1
    kStringRange,    // GETRANGE key start start+count-1
    kStreamFirst,    // XRANGE key - + COUNT 1
    kStreamLast,     // XREVRANGE key + - COUNT 1
    kStreamRange,    // XRANGE key start + COUNT count: from the ID start-seq, or start-0
  };
  Kind kind;
  uint64_t start = 0;
  uint64_t count = 0;
  uint64_t seq = 0;  // kStreamRange: the sequence part of the start ID
};

// The command of an ask, as the server names it ("TYPE", "OBJECT
// ENCODING", "HLEN", ...), for messages; type picks the length command.
std::string AskCommand(const Ask& ask, KeyType type);
// The ACL right that allows it ("+type", "+object", "+hlen", ...).
std::string AskRight(const Ask& ask, KeyType type);

// The way one key too big to be asked about at once reaches its sizes: the
// requests to send, batch by batch, and what their replies add up to. Each
// request it asks for is bounded in cost by max_block_ms.
class BigKey {
 public:
  // probed_memory: the key's MEMORY USAGE with a few samples. type: its
  // TYPE when already known. seed makes the sample's positions repeatable.
  BigKey(const ServerTraits* traits, uint64_t max_block_ms, bool serialized, bool memory,
         uint64_t probed_memory, KeyType type, uint64_t seed);

  // The requests to send next, all at once; empty when the sizes are known.
  std::vector<Ask> Next();

  // The replies, each to the request of its kind.
  void OnType(KeyType type) { shape_.type = type; }
  void OnEncoding(std::string encoding) { shape_.encoding = std::move(encoding); }
  void OnLength(uint64_t length) {
    shape_.length = length;
    length_known_ = true;
  }
  void OnSerialized(uint64_t length) { serialized_ = length; }
  void OnMemory(uint64_t bytes) { memory_ = bytes; }
  // The elements of a sample request (fields and values, members and
  // scores, list elements, or one string range), as the server sent them.
  void OnSample(const Ask& ask, std::vector<std::string> elements);
  // The entries of a stream request, as the server sent them.
  void OnStreamSample(const Ask& ask, const std::vector<storages::StreamEntry>& entries);
  // The server refused the request (the user lacks its right). Returns
  // whether the sizes can still be had without it: the memory alone needs
  // neither the type nor the length, only a bounded MEMORY USAGE; the
  // serialized length needs every request it asks. When false, Next asks
  // nothing more.
  bool OnRefused(const Ask& ask);
  // Ends the estimate after a request was refused: Next asks nothing
  // more and the sizes stay as they are.
  void Abandon() { stage_ = Stage::kDone; }

  uint64_t serialized() const { return serialized_; }
  uint64_t memory() const { return memory_; }
  // Whether either size is an estimate rather than the server's figure.
  bool estimated() const { return estimated_; }
  // A sample came back empty: the key was deleted meanwhile.
  bool vanished() const { return gone_; }
  const KeyShape& shape() const { return shape_; }
  // Whether the length command was answered (shape().length).
  bool length_known() const { return length_known_; }

 private:
  enum class Stage : uint8_t { kShape, kLength, kSizes, kSampling, kDone };
  std::vector<Ask> SizeRequests();
  Ask NextSample();
  bool SampleDone() const;
  void Finish();
  void SampleNodes(const std::vector<std::string>& elements, bool whole_list);
  void SampleStreamNodes(const std::vector<storages::StreamEntry>& entries, bool whole_stream);
  Ask NextStreamSample(double per_element);
  uint64_t SerializedFromSample() const;
  uint64_t StreamFromSample() const;
  void SampleCompact(const Ask& ask, const std::vector<std::string>& elements);
  uint64_t CompactFromSample() const;

  const ServerTraits* traits_;
  uint64_t max_block_ms_;
  bool want_serialized_;
  bool want_memory_;
  bool sample_serialized_ = false;       // the serialized length comes from a sample
  bool serialized_from_memory_ = false;  // ...or from MEMORY USAGE (streams, modules)
  bool estimated_ = false;
  bool gone_ = false;
  bool cut_ = false;           // a string window came back short, or a stream's empty
  bool cut_checked_ = false;   // ...and MEMORY USAGE was asked whether the key is gone
  bool sample_ended_ = false;  // a stream's reply was empty: nothing more to sample
  Stage stage_ = Stage::kShape;
  KeyShape shape_;
  uint64_t serialized_ = 0;
  uint64_t memory_ = 0;
  std::mt19937_64 random_;

  // The sample so far: elements (or string bytes) seen, the bytes they
  // take in the RDB file, and the bytes of the replies.
  uint64_t sampled_ = 0;
  uint64_t sampled_rdb_bytes_ = 0;
  uint64_t sampled_reply_bytes_ = 0;
  uint64_t requests_ = 0;
  // Lists: the simulated quicklist nodes of the sampled windows.
  uint64_t string_head_ = 0;  // strings: what LZF makes of a window's first 16 KB
  uint64_t sampled_nodes_ = 0;
  uint64_t sampled_node_entries_ = 0;
  // The request that would have told the type, encoding or length was
  // refused: the memory is asked with a bounded sample.
  bool shape_refused_ = false;
  bool length_known_ = false;
  // Compact encodings: the sampled elements as the blob holds them (8
  // bytes each for an intset), and the widest integer seen.
  std::string compact_sample_;
  uint64_t intset_width_ = 2;
  // Streams: the first and last entries' IDs, once both are known.
  bool stream_ends_asked_ = false;
  storages::StreamEntry stream_first_;
  storages::StreamEntry stream_last_;
};

}  // namespace quarn

#endif  // QUARN_SOURCES_ESTIMATE_H_
