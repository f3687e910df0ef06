#include "sources/estimate.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

#include "defaults.h"
#include "storages/rdb_encoding.h"
#include "storages/redis.h"

namespace quarn {

using storages::AppendListpackEntry;
using storages::AppendLittleEndian;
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
  for (auto [name, limit] : {std::pair{"stream-node-max-bytes", &traits->stream_node_bytes},
                             std::pair{"stream-node-max-entries", &traits->stream_node_entries}}) {
    s = get(name, &value, &found);
    if (!s.ok()) return s;
    int64_t v = 0;
    if (found && storages::ParseInt64(value, &v) && v >= 0) *limit = v;
  }
  return storages::Status::OK();
}

std::string AskCommand(const Ask& ask, KeyType type) {
  switch (ask.kind) {
    case Ask::Kind::kType:
      return "TYPE";
    case Ask::Kind::kEncoding:
      return "OBJECT ENCODING";
    case Ask::Kind::kLength:
      return LengthCommand(type);
    case Ask::Kind::kSerialized:
      return "DEBUG OBJECT";
    case Ask::Kind::kMemory:
      return "MEMORY USAGE";
    case Ask::Kind::kRandomFields:
      return "HRANDFIELD";
    case Ask::Kind::kRandomScored:
      return "ZRANDMEMBER";
    case Ask::Kind::kRandomMembers:
      return "SRANDMEMBER";
    case Ask::Kind::kRange:
      return "LRANGE";
    case Ask::Kind::kStringRange:
      return "GETRANGE";
    case Ask::Kind::kStreamFirst:
    case Ask::Kind::kStreamRange:
      return "XRANGE";
    case Ask::Kind::kStreamLast:
      return "XREVRANGE";
  }
  return "";
}

std::string AskRight(const Ask& ask, KeyType type) {
  const std::string command = AskCommand(ask, type);
  std::string right = "+" + command.substr(0, command.find(' '));
  std::transform(right.begin(), right.end(), right.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return right;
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
  // A string's cost is its value's bytes, which STRLEN tells: the sampled
  // memory also holds the key's name, which DEBUG OBJECT does not write.
  if (shape.type == KeyType::kString) return traits.rdb_compression ? n * kLzfByteMicros : 1;
  // A compact value is written as one blob: LZF or a copy over its bytes.
  if (CompactEncoding(shape.encoding)) return bytes * kLzfByteMicros;
  switch (shape.type) {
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
      // A compact string is a few bytes; a compact collection this big
      // (its limits raised) is sampled too, and scaled to its length.
      if (!shape_refused_ && shape_.type != KeyType::kUnknown && shape_.type != KeyType::kOther &&
          !(shape_.type == KeyType::kString && CompactEncoding(shape_.encoding))) {
        std::vector<Ask> asks = {{Ask::Kind::kLength}};
        if (shape_.encoding.empty()) asks.push_back({Ask::Kind::kEncoding});
        return asks;
      }
      if (!shape_refused_ && shape_.encoding.empty()) return {{Ask::Kind::kEncoding}};
      [[fallthrough]];
    case Stage::kSizes: {
      // A collection's length is never 0: the key was deleted meanwhile.
      if (length_known_ && shape_.length == 0 && shape_.type != KeyType::kString) {
        gone_ = true;
        stage_ = Stage::kDone;
        return {};
      }
      std::vector<Ask> asks = SizeRequests();
      // The memory that stands in for a serialized length is copied once
      // it is answered.
      stage_ = sample_serialized_ || serialized_from_memory_ ? Stage::kSampling : Stage::kDone;
      if (!asks.empty()) return asks;
      [[fallthrough]];
    }
    case Stage::kSampling:
      if (sample_serialized_ && !gone_ && !SampleDone()) {
        if (shape_.type == KeyType::kStream && !stream_ends_asked_) {
          // Where the stream's IDs begin and end, to place the windows.
          stream_ends_asked_ = true;
          requests_ += 2;
          return {{Ask::Kind::kStreamFirst}, {Ask::Kind::kStreamLast}};
        }
        return {NextSample()};
      }
      if (cut_ && !gone_ && !cut_checked_) {
        // GETRANGE answers a deleted string as an empty one, XRANGE a
        // deleted stream as an emptied one: MEMORY USAGE (a string's
        // costs no more than its header, and a few samples bound a
        // collection's) tells which.
        cut_checked_ = true;
        return {{Ask::Kind::kMemory, 0, 5}};
      }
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
                            shape_.type == KeyType::kString || shape_.type == KeyType::kStream;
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
    // Without the type or the length the cost is not known; a bounded
    // sample costs the same whatever the key.
    if (shape_refused_ || MemoryCostMicros(shape_) > bound) {
      samples = std::max<uint64_t>(5, static_cast<uint64_t>(bound / 2 / kMemoryElementMicros));
      estimated_ = true;
    }
    asks.push_back({Ask::Kind::kMemory, 0, samples});
  }
  return asks;
}

bool BigKey::SampleDone() const {
  if (sample_ended_) return true;
  if (requests_ >= kMaxRequests || sampled_reply_bytes_ >= 16 * kReplyBudget) return true;
  switch (shape_.type) {
    case KeyType::kList:
    case KeyType::kStream:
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
      return {Ask::Kind::kRange, start, std::max<uint64_t>(1, std::min(count, n))};
    }
    case KeyType::kStream:
      return NextStreamSample(per_element);
    default: {
      // Windows spread over the whole string, each at a random place in
      // its share of it; never empty, so that the range's end (start +
      // count - 1) stays within the string.
      const uint64_t share = n / kStringWindows;
      const uint64_t window = std::max<uint64_t>(1, std::min(kStringWindow, share));
      const uint64_t slack = share > window ? share - window : 0;
      const uint64_t start = std::min(
          (requests_ - 1) * share + (slack == 0 ? 0 : random_() % (slack + 1)), n > 0 ? n - 1 : 0);
      return {Ask::Kind::kStringRange, start, window};
    }
  }
}

void BigKey::OnSample(const Ask& ask, std::vector<std::string> elements) {
  const bool compress = traits_->rdb_compression;
  if (ask.kind == Ask::Kind::kRange) {
    // A list trimmed since its LLEN still holds elements: a window past
    // its new end comes back empty, one across it short. Only an empty
    // window from the head means the list is gone.
    if (elements.empty() && ask.start > 0) {
      shape_.length = std::min(shape_.length, ask.start);
      return;
    }
    if (!elements.empty() && elements.size() < ask.count) {
      shape_.length = ask.start + elements.size();
    }
  }
  if (elements.empty()) {
    gone_ = true;
    return;
  }
  for (const std::string& e : elements) sampled_reply_bytes_ += e.size();
  if (CompactEncoding(shape_.encoding) &&
      (ask.kind == Ask::Kind::kRandomFields || ask.kind == Ask::Kind::kRandomScored ||
       ask.kind == Ask::Kind::kRandomMembers)) {
    SampleCompact(ask, elements);
    return;
  }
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
      if (window.size() < ask.count) {
        // Cut short: the string is shorter than its STRLEN said, or gone.
        shape_.length = std::min(shape_.length, ask.start + window.size());
        cut_ = true;
      }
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

// A window from a random ID between the first and the last entry's, of
// about four nodes' worth of entries, so that the nodes it holds are
// whole once the first node's start is moved.
Ask BigKey::NextStreamSample(double per_element) {
  const uint64_t node_entries =
      traits_->stream_node_entries > 0 ? static_cast<uint64_t>(traits_->stream_node_entries) : 1024;
  const uint64_t node_bytes = traits_->stream_node_bytes > 0
                                  ? std::min<uint64_t>(traits_->stream_node_bytes, 1 << 30)
                                  : 1 << 30;
  uint64_t want = 4 * node_entries;
  if (per_element > 0) {
    want = std::min<uint64_t>(
        want, static_cast<uint64_t>(3.0 * static_cast<double>(node_bytes) / per_element) + 1);
  }
  const uint64_t fit =
      per_element > 0 ? static_cast<uint64_t>(static_cast<double>(kReplyBudget) / per_element) : want;
  const uint64_t count = std::clamp<uint64_t>(std::min(want, fit), 16, 4096);
  Ask ask{Ask::Kind::kStreamRange, stream_first_.ms, count, stream_first_.seq};
  if (stream_last_.ms > stream_first_.ms) {
    ask.start += random_() % (stream_last_.ms - stream_first_.ms + 1);
    ask.seq = ask.start == stream_first_.ms ? stream_first_.seq : 0;
  } else if (stream_last_.seq > stream_first_.seq) {
    ask.seq += random_() % (stream_last_.seq - stream_first_.seq + 1);
  }
  return ask;
}

void BigKey::OnStreamSample(const Ask& ask, const std::vector<storages::StreamEntry>& entries) {
  if (entries.empty()) {
    // Deleted, emptied by XTRIM, or its entries past the window's start
    // deleted: the sample ends with what it has.
    cut_ = true;
    sample_ended_ = true;
    return;
  }
  switch (ask.kind) {
    case Ask::Kind::kStreamFirst:
      stream_first_ = entries.front();
      break;
    case Ask::Kind::kStreamLast:
      stream_last_ = entries.front();
      break;
    default:
      for (const storages::StreamEntry& e : entries) {
        sampled_reply_bytes_ += 16;
        for (const std::string& f : e.fields) sampled_reply_bytes_ += f.size();
      }
      SampleStreamNodes(entries, entries.size() >= shape_.length);
      sampled_ += entries.size();
      break;
  }
}

// Packs the window's entries into listpack nodes as XADD fills them: a
// master entry with the node's first entry's fields, then each entry with
// its ID relative to the master's, its values alone where its fields are
// the master's; a new node once the listpack would reach
// stream-node-max-bytes or hold stream-node-max-entries. Counts the whole
// nodes, as SampleNodes does.
void BigKey::SampleStreamNodes(const std::vector<storages::StreamEntry>& entries,
                               bool whole_stream) {
  const bool compress = traits_->rdb_compression;
  const uint64_t max_bytes = traits_->stream_node_bytes > 0
                                 ? std::min<uint64_t>(traits_->stream_node_bytes, 1 << 30)
                                 : 1 << 30;
  const uint64_t max_entries = static_cast<uint64_t>(std::max<int64_t>(0, traits_->stream_node_entries));
  // A window begins at a millisecond's first entry, a node anywhere: the
  // sequence numbers relative to the master's (1 byte below 128, 2 above)
  // would be too high were the nodes to begin where the window does, so
  // they begin up to half the window later.
  size_t first = 0;
  if (!whole_stream && entries.size() > 1) {
    const uint64_t spread = entries.size() / 2;
    first = spread > 0 ? random_() % spread : 0;
  }
  const storages::StreamEntry* master = nullptr;
  std::string body;
  uint64_t count = 0;
  uint64_t elements = 0;  // the body's listpack entries
  auto master_entry = [&] {
    std::string head;
    AppendListpackEntry(std::to_string(count), &head);
    AppendListpackEntry("0", &head);  // deleted entries
    AppendListpackEntry(std::to_string(master->fields.size() / 2), &head);
    for (size_t i = 0; i < master->fields.size(); i += 2) AppendListpackEntry(master->fields[i], &head);
    AppendListpackEntry("0", &head);
    return head;
  };
  auto close_node = [&] {
    const std::string lp = master_entry() + body;
    const uint64_t lp_elements = elements + 4 + master->fields.size() / 2;
    // The node's master ID as a 16-byte string, then its listpack.
    sampled_rdb_bytes_ += 17 + RdbStringBytes(ListpackBlob(lp, lp_elements), compress);
    ++sampled_nodes_;
    sampled_node_entries_ += count;
    body.clear();
    count = 0;
    elements = 0;
  };
  for (size_t i = first; i < entries.size(); ++i) {
    const storages::StreamEntry& e = entries[i];
    uint64_t bytes = 0;
    for (const std::string& f : e.fields) bytes += f.size();
    if (count > 0) {
      const uint64_t lp_bytes = 7 + master_entry().size() + body.size();
      if (lp_bytes + bytes >= max_bytes || (max_entries > 0 && count >= max_entries)) close_node();
    }
    if (count == 0) master = &e;
    const uint64_t fields = e.fields.size() / 2;
    bool same = fields == master->fields.size() / 2;
    for (size_t f = 0; same && f < e.fields.size(); f += 2) same = e.fields[f] == master->fields[f];
    AppendListpackEntry(same ? "2" : "0", &body);  // the flags: same fields as the master's
    AppendListpackEntry(std::to_string(static_cast<int64_t>(e.ms - master->ms)), &body);
    AppendListpackEntry(std::to_string(static_cast<int64_t>(e.seq - master->seq)), &body);
    if (!same) AppendListpackEntry(std::to_string(fields), &body);
    for (size_t f = 0; f < e.fields.size(); f += 2) {
      if (!same) AppendListpackEntry(e.fields[f], &body);
      AppendListpackEntry(e.fields[f + 1], &body);
    }
    const uint64_t pieces = 3 + fields + (same ? 0 : fields + 1);
    AppendListpackEntry(std::to_string(pieces), &body);
    elements += pieces + 1;
    ++count;
  }
  if (count > 0 && (whole_stream || sampled_nodes_ == 0)) close_node();
}

// A hash, sorted set or set kept compact (its *-max-listpack-* or
// set-max-intset-entries raised) is written as one blob, its listpack or
// intset: the sampled elements are encoded as the blob holds them (a
// field then its value, a member then its score), and kept, up to a few
// KB, for what LZF makes of them.
void BigKey::SampleCompact(const Ask& ask, const std::vector<std::string>& elements) {
  constexpr size_t kCompactSample = 64 * 1024;
  std::string body;
  if (shape_.encoding == "intset") {
    for (const std::string& e : elements) {
      int64_t v = 0;
      if (!storages::ParseInt64(e, &v)) continue;
      const uint64_t width = v >= INT16_MIN && v <= INT16_MAX   ? 2
                             : v >= INT32_MIN && v <= INT32_MAX ? 4
                                                                : 8;
      intset_width_ = std::max(intset_width_, width);
      AppendLittleEndian(static_cast<uint64_t>(v), 8, &body);
      ++sampled_;
    }
    if (compact_sample_.size() < kCompactSample) compact_sample_.append(body);
    return;
  }
  const bool pairs = ask.kind != Ask::Kind::kRandomMembers;
  for (size_t i = 0; i < elements.size(); ++i) {
    if (pairs && i + 1 >= elements.size()) break;
    AppendListpackEntry(elements[i], &body);
    if (pairs) AppendListpackEntry(elements[++i], &body);
    ++sampled_;
  }
  sampled_rdb_bytes_ += body.size();
  if (compact_sample_.size() < kCompactSample) compact_sample_.append(body);
}

// The blob's length from the sampled elements' bytes, and, with
// compression, what LZF made of the sample.
uint64_t BigKey::CompactFromSample() const {
  if (sampled_ == 0) return 0;
  const double n = static_cast<double>(shape_.length);
  uint64_t blob = 0;
  std::string sample;
  if (shape_.encoding == "intset") {
    blob = 8 + static_cast<uint64_t>(n) * intset_width_;
    // The sample as the intset holds it: sorted, at its width.
    std::vector<int64_t> values;
    for (size_t i = 0; i + 8 <= compact_sample_.size(); i += 8) {
      uint64_t v = 0;
      for (int b = 0; b < 8; ++b) v |= static_cast<uint64_t>(static_cast<uint8_t>(compact_sample_[i + b])) << (8 * b);
      values.push_back(static_cast<int64_t>(v));
    }
    std::sort(values.begin(), values.end());
    AppendLittleEndian(intset_width_, 4, &sample);
    AppendLittleEndian(values.size(), 4, &sample);
    for (int64_t v : values) AppendLittleEndian(static_cast<uint64_t>(v), static_cast<int>(intset_width_), &sample);
  } else {
    blob = 7 + static_cast<uint64_t>(std::llround(
                   n * static_cast<double>(sampled_rdb_bytes_) / static_cast<double>(sampled_)));
    sample = ListpackBlob(compact_sample_, sampled_);
  }
  if (traits_->rdb_compression && blob > 20) {
    const double ratio = static_cast<double>(LzfOrRaw(sample)) / static_cast<double>(sample.size());
    const uint64_t lzf = RdbLzfBytes(static_cast<uint64_t>(std::llround(ratio * static_cast<double>(blob))), blob);
    if (lzf > 0) return lzf;
  }
  return RdbLengthBytes(blob) + blob;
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
  if (shape_.type == KeyType::kStream) return StreamFromSample();
  if (CompactEncoding(shape_.encoding) && shape_.type != KeyType::kList &&
      shape_.type != KeyType::kString) {
    return CompactFromSample();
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

// The nodes scaled to the entry count, then what follows them: the
// length, the last and first IDs, the greatest deleted ID (none known),
// the entries ever added (the length at least) and no consumer group.
uint64_t BigKey::StreamFromSample() const {
  if (sampled_nodes_ == 0) return 0;
  const uint64_t n = shape_.length;
  const double per_node =
      static_cast<double>(sampled_node_entries_) / static_cast<double>(sampled_nodes_);
  const uint64_t nodes = static_cast<uint64_t>(std::ceil(static_cast<double>(n) / per_node));
  return RdbLengthBytes(nodes) +
         static_cast<uint64_t>(
             std::llround(static_cast<double>(nodes) * static_cast<double>(sampled_rdb_bytes_) /
                          static_cast<double>(sampled_nodes_))) +
         RdbLengthBytes(n) + RdbLengthBytes(stream_last_.ms) + RdbLengthBytes(stream_last_.seq) +
         RdbLengthBytes(stream_first_.ms) + RdbLengthBytes(stream_first_.seq) + 2 +
         RdbLengthBytes(n) + 1;
}

bool BigKey::OnRefused(const Ask& ask) {
  const bool shape = ask.kind == Ask::Kind::kType || ask.kind == Ask::Kind::kEncoding ||
                     ask.kind == Ask::Kind::kLength;
  if (shape && !want_serialized_) {
    shape_refused_ = true;
    return true;
  }
  stage_ = Stage::kDone;
  return false;
}

void BigKey::Finish() {
  stage_ = Stage::kDone;
  if (sample_serialized_) serialized_ = SerializedFromSample();
  // A stream still there whose sample found no node: its memory stands
  // in, as it does for a stream above the bound.
  if (serialized_from_memory_ || (sample_ended_ && sampled_nodes_ == 0)) serialized_ = memory_;
}

}  // namespace quarn
