#include "sources/estimate.h"

#include <algorithm>
#include <cmath>

#include "defaults.h"
#include "storages/rdb_encoding.h"
#include "storages/redis.h"

namespace quarn {

using storages::AppendListpackEntry;
using storages::ListpackBlob;
using storages::LzfBytes;
using storages::RdbLengthBytes;
using storages::RdbLzfBytes;
using storages::RdbStringBytes;

namespace {

// Server time per element or byte, in microseconds, erring high. DEBUG
// OBJECT walks every element and, with rdbcompression, runs LZF over every
// string longer than 20 bytes; MEMORY USAGE SAMPLES 0 asks the allocator
// for the size of every element. Measured on Redis 7.0.15 (keys of a
// million elements, 10 to 60 bytes each): DEBUG OBJECT of a hash took
// 0.41 us an element without compression, a sorted set 0.56, a set 0.21;
// LZF took 7 ns a byte of memory; MEMORY USAGE 0.26 to 0.37 us an element.
constexpr double kHashElementMicros = 0.6;
constexpr double kZsetElementMicros = 0.8;
constexpr double kSetElementMicros = 0.35;
constexpr double kListElementMicros = 0.02;
constexpr double kLzfByteMicros = 0.01;
constexpr double kCopyByteMicros = 0.001;
constexpr double kOpaqueByteMicros = 0.015;  // a stream or a module's value
constexpr double kMemoryElementMicros = 0.5;
constexpr double kMemoryByteMicros = 0.005;
// Any key: the most time per byte of memory over the kinds above.
constexpr double kWorstByteMicros = 0.025;
// One SCAN COUNT unit, MATCH included: COUNT 1000 took 1.5 to 2.5 ms on a
// million keys, COUNT 3000 5 to 9 ms.
constexpr double kScanCountMicros = 2.5;

// The sample of a big key: reply bytes kept small per request (the server
// copies them into its output buffer), and enough elements for an error of
// a few percent on keys whose elements differ in size.
constexpr uint64_t kReplyBudget = 256 * 1024;
constexpr uint64_t kSampleElements = 4096;
constexpr uint64_t kFirstSample = 16;
constexpr uint64_t kMaxPerRequest = 128;
constexpr uint64_t kMaxRequests = 48;
constexpr uint64_t kSampleNodes = 32;
constexpr uint64_t kStringWindow = 256 * 1024;
constexpr uint64_t kStringWindows = 8;
constexpr uint64_t kStringHead = 16 * 1024;
// A random pick costs a few microseconds on a large table.
constexpr double kPickMicros = 5;

// The byte limit of a quicklist node for list-max-listpack-size < 0.
uint64_t NodeByteLimit(int64_t fill) {
  static constexpr uint64_t kLevels[] = {4096, 8192, 16384, 32768, 65536};
  const uint64_t level = static_cast<uint64_t>(-fill) - 1;
  return level < 5 ? kLevels[level] : kLevels[4];
}

// What LZF makes of s, or its own size where LZF does not shrink it.
uint64_t LzfOrRaw(std::string_view s) {
  const uint64_t lzf = LzfBytes(s);
  return lzf > 0 ? lzf : s.size();
}

}  // namespace

storages::Status ReadServerTraits(storages::RedisClient* redis, ServerTraits* traits,
                                  std::string* refused) {
  *traits = ServerTraits();
  refused->clear();
  auto get = [&](std::string_view name, std::string* value, bool* found) {
    storages::Status s = redis->ConfigGet(name, value, found);
    if (!s.ok() && !s.IsFault() && refused->empty()) *refused = s.ToString();
    return s.IsFault() ? s : storages::Status::OK();
  };
  std::string value;
  bool found = false;
  storages::Status s = get("rdbcompression", &value, &found);
  if (!s.ok()) return s;
  if (found) traits->rdb_compression = value != "no";
  // The listpack name since Redis 7.0, the ziplist one before.
  for (const char* name : {"list-max-listpack-size", "list-max-ziplist-size"}) {
    s = get(name, &value, &found);
    if (!s.ok()) return s;
    int64_t fill = 0;
    if (found && storages::ParseInt64(value, &fill) && fill != 0) {
      traits->list_fill = fill;
      break;
    }
  }
  s = get("list-compress-depth", &value, &found);
  if (!s.ok()) return s;
  int64_t depth = 0;
  if (found && storages::ParseInt64(value, &depth)) traits->list_compress_depth = depth;
  return storages::Status::OK();
}

const char* LengthCommand(KeyType type) {
  switch (type) {
    case KeyType::kHash:
      return "HLEN";
    case KeyType::kSet:
      return "SCARD";
    case KeyType::kZset:
      return "ZCARD";
    case KeyType::kList:
      return "LLEN";
    case KeyType::kStream:
      return "XLEN";
    default:
      return "STRLEN";
  }
}

bool CompactEncoding(std::string_view encoding) {
  return encoding == "int" || encoding == "embstr" || encoding == "listpack" ||
         encoding == "ziplist" || encoding == "intset" || encoding == "zipmap";
}

double SerializedCostMicros(const KeyShape& shape, const ServerTraits& traits) {
  const double n = static_cast<double>(shape.length);
  const double bytes = static_cast<double>(shape.memory);
  const double lzf = traits.rdb_compression ? bytes * kLzfByteMicros : 0;
  // A compact value is written as one blob: LZF or a copy over its bytes.
  if (CompactEncoding(shape.encoding)) return bytes * kLzfByteMicros;
  switch (shape.type) {
    case KeyType::kString:
      return traits.rdb_compression ? n * kLzfByteMicros : 1;
    case KeyType::kHash:
      return n * kHashElementMicros + lzf;
    case KeyType::kZset:
      return n * kZsetElementMicros + lzf;
    case KeyType::kSet:
      return n * kSetElementMicros + lzf;
    case KeyType::kList:
      return n * kListElementMicros +
             bytes * (traits.rdb_compression || traits.list_compress_depth > 0 ? kLzfByteMicros
                                                                               : kCopyByteMicros);
    default:
      return bytes * kOpaqueByteMicros;
  }
}

double MemoryCostMicros(const KeyShape& shape) {
  switch (shape.type) {
    case KeyType::kString:
      return 1;
    case KeyType::kHash:
    case KeyType::kZset:
    case KeyType::kSet:
      return static_cast<double>(shape.length) * kMemoryElementMicros;
    case KeyType::kList:
      // The nodes are measured, not the elements.
      return static_cast<double>(shape.length) * kListElementMicros / 10;
    default:
      return static_cast<double>(shape.memory) * kMemoryByteMicros;
  }
}

uint64_t CheapMemoryBytes(uint64_t max_block_ms) {
  return static_cast<uint64_t>(static_cast<double>(max_block_ms) * 1000 / kWorstByteMicros);
}

uint64_t ScanCountWithin(uint64_t max_block_ms) {
  if (max_block_ms == 0) return kScanCount;
  return ScanCountFor(std::chrono::milliseconds(max_block_ms) / 2);
}

uint64_t ScanCountFor(std::chrono::microseconds busy) {
  const double count = static_cast<double>(busy.count()) / kScanCountMicros;
  return std::clamp<uint64_t>(static_cast<uint64_t>(count), 10, kScanCount);
}

BigKey::BigKey(const ServerTraits* traits, uint64_t max_block_ms, bool serialized, bool memory,
               uint64_t probed_memory, KeyType type, uint64_t seed)
    : traits_(traits),
      max_block_ms_(max_block_ms),
      want_serialized_(serialized),
      want_memory_(memory),
      random_(seed) {
  shape_.type = type;
  shape_.memory = probed_memory;
}

std::vector<Ask> BigKey::Next() {
  switch (stage_) {
    case Stage::kShape:
      stage_ = Stage::kLength;
      if (shape_.type == KeyType::kUnknown) return {{Ask::Kind::kType}, {Ask::Kind::kEncoding}};
      [[fallthrough]];
    case Stage::kLength:
      stage_ = Stage::kSizes;
      if (shape_.type != KeyType::kUnknown && shape_.type != KeyType::kOther &&
          !CompactEncoding(shape_.encoding)) {
        std::vector<Ask> asks = {{Ask::Kind::kLength}};
        if (shape_.encoding.empty()) asks.push_back({Ask::Kind::kEncoding});
        return asks;
      }
      if (shape_.encoding.empty()) return {{Ask::Kind::kEncoding}};
      [[fallthrough]];
    case Stage::kSizes: {
      std::vector<Ask> asks = SizeRequests();
      stage_ = sample_serialized_ ? Stage::kSampling : Stage::kDone;
      if (!asks.empty()) return asks;
      [[fallthrough]];
    }
    case Stage::kSampling:
      if (stage_ == Stage::kSampling && !SampleDone()) return {NextSample()};
      Finish();
      return {};
    case Stage::kDone:
      return {};
  }
  return {};
}

std::vector<Ask> BigKey::SizeRequests() {
  const double bound = static_cast<double>(max_block_ms_) * 1000;
  std::vector<Ask> asks;
  bool memory_asked = false;
  if (want_serialized_) {
    const bool sampleable = shape_.type == KeyType::kHash || shape_.type == KeyType::kZset ||
                            shape_.type == KeyType::kSet || shape_.type == KeyType::kList ||
                            shape_.type == KeyType::kString;
    if (SerializedCostMicros(shape_, *traits_) <= bound) {
      asks.push_back({Ask::Kind::kSerialized});
    } else if (sampleable) {
      sample_serialized_ = true;
      estimated_ = true;
    } else {
      // A stream or a module's value: its memory stands in for its length.
      serialized_from_memory_ = true;
      estimated_ = true;
      memory_asked = true;
    }
  }
  if (want_memory_ || memory_asked) {
    uint64_t samples = 0;
    if (MemoryCostMicros(shape_) > bound) {
      samples = std::max<uint64_t>(5, static_cast<uint64_t>(bound / 2 / kMemoryElementMicros));
      estimated_ = true;
    }
    asks.push_back({Ask::Kind::kMemory, 0, samples});
  }
  return asks;
}

bool BigKey::SampleDone() const {
  if (requests_ >= kMaxRequests || sampled_reply_bytes_ >= 16 * kReplyBudget) return true;
  switch (shape_.type) {
    case KeyType::kList:
      return sampled_nodes_ >= kSampleNodes || sampled_ >= shape_.length;
    case KeyType::kString:
      return requests_ >= kStringWindows;
    default:
      return sampled_ >= kSampleElements;
  }
}

Ask BigKey::NextSample() {
  ++requests_;
  const uint64_t n = shape_.length;
  // Bytes an element takes in a reply, as seen so far.
  const double per_element =
      sampled_ == 0 ? 0 : static_cast<double>(sampled_reply_bytes_) / static_cast<double>(sampled_);
  auto within_budget = [&](uint64_t first, uint64_t most) {
    if (sampled_ == 0) return first;
    const double fit = static_cast<double>(kReplyBudget) / std::max(per_element, 1.0);
    return std::clamp<uint64_t>(static_cast<uint64_t>(fit), 1, most);
  };
  const uint64_t picks = std::min<uint64_t>(
      kMaxPerRequest,
      static_cast<uint64_t>(static_cast<double>(max_block_ms_) * 1000 / 4 / kPickMicros) + 1);
  switch (shape_.type) {
    case KeyType::kHash:
      return {Ask::Kind::kRandomFields, 0, within_budget(kFirstSample, picks)};
    case KeyType::kZset:
      return {Ask::Kind::kRandomScored, 0, within_budget(kFirstSample, picks)};
    case KeyType::kSet:
      return {Ask::Kind::kRandomMembers, 0, within_budget(kFirstSample, picks)};
    case KeyType::kList: {
      // A window of about three nodes' worth of elements, so that the
      // nodes it holds are whole.
      const uint64_t node_bytes = traits_->list_fill < 0 ? NodeByteLimit(traits_->list_fill) : 8192;
      const uint64_t want = sampled_ == 0
                                ? 64
                                : static_cast<uint64_t>(3.0 * static_cast<double>(node_bytes) /
                                                        std::max(per_element, 1.0));
      const uint64_t count =
          std::min<uint64_t>(within_budget(64, 4096), std::max<uint64_t>(want, 16));
      const uint64_t span = n > count ? n - count : 0;
      const uint64_t start = span == 0 ? 0 : random_() % (span + 1);
      return {Ask::Kind::kRange, start, std::min(count, n)};
    }
    default: {
      // Windows spread over the whole string, each at a random place in
      // its share of it.
      const uint64_t share = n / kStringWindows;
      const uint64_t window = std::min(kStringWindow, share);
      const uint64_t slack = share - window;
      const uint64_t start = (requests_ - 1) * share + (slack == 0 ? 0 : random_() % (slack + 1));
      return {Ask::Kind::kStringRange, start, window};
    }
  }
}

void BigKey::OnSample(const Ask& ask, std::vector<std::string> elements) {
  const bool compress = traits_->rdb_compression;
  if (elements.empty()) {
    gone_ = true;
    return;
  }
  for (const std::string& e : elements) sampled_reply_bytes_ += e.size();
  switch (ask.kind) {
    case Ask::Kind::kRandomFields:
    case Ask::Kind::kRandomScored:
      for (size_t i = 0; i + 1 < elements.size(); i += 2) {
        sampled_rdb_bytes_ += RdbStringBytes(elements[i], compress);
        // A score is written as a binary double.
        sampled_rdb_bytes_ +=
            ask.kind == Ask::Kind::kRandomScored ? 8 : RdbStringBytes(elements[i + 1], compress);
        ++sampled_;
      }
      break;
    case Ask::Kind::kRandomMembers:
      for (const std::string& e : elements) sampled_rdb_bytes_ += RdbStringBytes(e, compress);
      sampled_ += elements.size();
      break;
    case Ask::Kind::kRange:
      SampleNodes(elements, elements.size() >= shape_.length);
      sampled_ += elements.size();
      break;
    case Ask::Kind::kStringRange: {
      // LZF reaches back 8 KB at most, so past a window's first 16 KB it
      // compresses as it does in the middle of the whole string: the bytes
      // past the head give the rate, the head what the start costs once.
      const std::string_view window = elements[0];
      const std::string_view head = window.substr(0, std::min(window.size(), kStringHead));
      const uint64_t whole = compress ? LzfOrRaw(window) : window.size();
      const uint64_t start = compress ? LzfOrRaw(head) : head.size();
      if (string_head_ == 0) string_head_ = start;
      sampled_rdb_bytes_ += whole - std::min(whole, start);
      sampled_ += window.size() - head.size();
      break;
    }
    default:
      break;
  }
}

// Packs the window's elements into nodes as a quicklist fills them when
// elements are pushed at its tail, and counts the whole nodes: the last
// one, which the window may have cut short, only when the window holds the
// whole list.
void BigKey::SampleNodes(const std::vector<std::string>& elements, bool whole_list) {
  const bool compress = traits_->rdb_compression || traits_->list_compress_depth > 0;
  const int64_t fill = traits_->list_fill;
  std::string body;
  uint64_t entries = 0;
  auto close_node = [&] {
    sampled_rdb_bytes_ += 1 + RdbStringBytes(ListpackBlob(body, entries), compress);
    ++sampled_nodes_;
    sampled_node_entries_ += entries;
    body.clear();
    entries = 0;
  };
  for (const std::string& e : elements) {
    if (entries > 0) {
      // Redis's own test: the node's bytes, the element's length and 8
      // bytes of overhead against the limit.
      const uint64_t next = body.size() + 7 + e.size() + 8;
      const bool fits = fill < 0 ? next <= NodeByteLimit(fill)
                                 : next <= 8192 && entries < static_cast<uint64_t>(fill);
      if (!fits) close_node();
    }
    AppendListpackEntry(e, &body);
    ++entries;
  }
  if (entries > 0 && (whole_list || sampled_nodes_ == 0)) close_node();
}

uint64_t BigKey::SerializedFromSample() const {
  const uint64_t n = shape_.length;
  if (shape_.type == KeyType::kString) {
    if (sampled_ == 0 || n <= kStringHead) return RdbLengthBytes(n) + n;
    const double ratio = static_cast<double>(sampled_rdb_bytes_) / static_cast<double>(sampled_);
    const uint64_t clen =
        string_head_ +
        static_cast<uint64_t>(std::llround(ratio * static_cast<double>(n - kStringHead)));
    const uint64_t lzf = RdbLzfBytes(clen, n);
    return lzf > 0 ? lzf : RdbLengthBytes(n) + n;
  }
  if (shape_.type == KeyType::kList) {
    if (sampled_nodes_ == 0) return 0;
    const double per_node =
        static_cast<double>(sampled_node_entries_) / static_cast<double>(sampled_nodes_);
    const uint64_t nodes = static_cast<uint64_t>(std::ceil(static_cast<double>(n) / per_node));
    return RdbLengthBytes(nodes) +
           static_cast<uint64_t>(
               std::llround(static_cast<double>(nodes) * static_cast<double>(sampled_rdb_bytes_) /
                            static_cast<double>(sampled_nodes_)));
  }
  if (sampled_ == 0) return 0;
  return RdbLengthBytes(n) + static_cast<uint64_t>(std::llround(
                                 static_cast<double>(n) * static_cast<double>(sampled_rdb_bytes_) /
                                 static_cast<double>(sampled_)));
}

void BigKey::Finish() {
  stage_ = Stage::kDone;
  if (sample_serialized_) serialized_ = SerializedFromSample();
  if (serialized_from_memory_) serialized_ = memory_;
}

}  // namespace quarn
