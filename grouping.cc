#include "grouping.h"

#include <algorithm>

namespace quarn {

std::string_view KeyTypeName(KeyType type) {
  static constexpr std::string_view kNames[kKeyTypes] = {"",     "string", "list",   "set",
                                                         "zset", "hash",   "stream", "other"};
  return kNames[static_cast<size_t>(type)];
}

KeyType KeyTypeOf(std::string_view name) {
  for (size_t i = 1; i + 1 < kKeyTypes; ++i) {
    if (name == KeyTypeName(static_cast<KeyType>(i))) return static_cast<KeyType>(i);
  }
  return KeyType::kOther;
}

std::string_view TtlBucketName(size_t bucket) {
  static constexpr std::string_view kNames[kTtlBuckets] = {"none",  "lt_1m",  "lt_1h", "lt_1d",
                                                           "lt_7d", "lt_30d", "ge_30d"};
  return kNames[bucket];
}

size_t TtlBucket(int64_t ttl) {
  if (ttl < 0) return 0;
  static constexpr int64_t kBounds[] = {60, 3600, 86400, 7 * 86400, 30 * 86400};
  for (size_t i = 0; i < std::size(kBounds); ++i) {
    if (ttl < kBounds[i]) return i + 1;
  }
  return kTtlBuckets - 1;
}

bool BiggerKey(uint64_t size_a, std::string_view a, uint64_t size_b, std::string_view b) {
  if (size_a != size_b) return size_a > size_b;
  return a < b;
}

void Report::Merge(const Report& o) {
  if (o.Count > 0 &&
      (Count == 0 || BiggerKey(o.BiggestSize, o.BiggestKey, BiggestSize, BiggestKey))) {
    BiggestKey = o.BiggestKey;
    BiggestSize = o.BiggestSize;
  }
  Count += o.Count;
  Size += o.Size;
  NeverExpire += o.NeverExpire;
  TtlSum += o.TtlSum;
  Memory += o.Memory;
  Estimated += o.Estimated;
  for (size_t i = 0; i < kTtlBuckets; ++i) TtlHistogram[i] += o.TtlHistogram[i];
  for (size_t i = 0; i < kKeyTypes; ++i) Types[i] += o.Types[i];
}

namespace {

// Heap order: the smallest of the kept keys on top.
bool HeapLess(const TopKey& a, const TopKey& b) { return BiggerKey(a.size, a.key, b.size, b.key); }

}  // namespace

void TopKeys::Push(TopKey key) {
  heap_.push_back(std::move(key));
  std::push_heap(heap_.begin(), heap_.end(), HeapLess);
  if (heap_.size() > n_) {
    std::pop_heap(heap_.begin(), heap_.end(), HeapLess);
    heap_.pop_back();
  }
}

void TopKeys::Add(const KeyFacts& f) {
  if (n_ == 0) return;
  // Most keys are smaller than the smallest kept: no copy for them.
  if (heap_.size() == n_ && !BiggerKey(f.size, f.key, heap_.front().size, heap_.front().key)) {
    return;
  }
  Push(TopKey{std::string(f.key), f.size, f.memory, f.ttl, f.type});
}

void TopKeys::Merge(TopKeys&& other) {
  for (TopKey& k : other.heap_) {
    if (heap_.size() == n_ && !BiggerKey(k.size, k.key, heap_.front().size, heap_.front().key)) {
      continue;
    }
    Push(std::move(k));
  }
  other.heap_.clear();
}

std::vector<TopKey> TopKeys::Finish() {
  std::vector<TopKey> keys = std::move(heap_);
  heap_.clear();
  std::sort(keys.begin(), keys.end(), HeapLess);
  return keys;
}

void SortReports::Sort(std::vector<Report>* reports) { SortGroups(reports); }

std::vector<Delimiter> MakeDelimiters(const std::vector<std::string>& texts) {
  std::vector<Delimiter> delimiters;
  for (const std::string& t : texts) {
    if (!t.empty()) delimiters.push_back(Delimiter{t});
  }
  return delimiters;
}

std::string MatchPattern(const std::vector<Delimiter>& delimiters) {
  std::string pattern = "*[";
  std::string seen;
  for (const Delimiter& d : delimiters) {
    for (char c : d.text) {
      if (seen.find(c) != std::string::npos) continue;
      seen += c;
      if (c == '\\' || c == '[' || c == ']' || c == '^' || c == '-') pattern += '\\';
      pattern += c;
    }
  }
  pattern += "]*";
  return pattern;
}

std::optional<Split> FindSplit(std::string_view key, const std::vector<Delimiter>& delimiters) {
  std::optional<Split> best;
  for (size_t i = 0; i < delimiters.size(); ++i) {
    const size_t pos = key.find(delimiters[i].text);
    if (pos == std::string_view::npos) continue;
    if (!best || pos < best->position) best = Split{pos, i};
  }
  return best;
}

void GroupName(std::string_view key, const Split& split, const std::vector<Delimiter>& delimiters,
               std::string* name) {
  name->assign(key.substr(0, split.position));
  *name += delimiters[split.delimiter].text;
  *name += '*';
}

std::optional<std::string> GroupOf(std::string_view key, const std::vector<Delimiter>& delimiters) {
  const std::optional<Split> split = FindSplit(key, delimiters);
  if (!split) return std::nullopt;
  std::string name;
  GroupName(key, *split, delimiters, &name);
  return name;
}

Groups::Groups(const std::vector<Delimiter>* delimiters, size_t top, const SpillOptions* spill)
    : delimiters_(delimiters), spill_(spill), top_(top) {}

Groups::~Groups() = default;

uint64_t Groups::GroupBytes(size_t name, size_t biggest) {
  // A node of the map (its link, cached hash, key and Report) with the
  // allocator's header, a bucket, and the strings that outgrow their
  // inline buffer, each rounded to the allocator's 16-byte steps.
  // A finished group also takes its place in the sorted list, which is
  // built while the map is emptied and the allocator keeps the nodes'
  // memory: both count, so that the ceiling holds to the end.
  auto heap = [](size_t n) -> uint64_t { return n < 16 ? 0 : (n + 1 + 8 + 15) / 16 * 16; };
  constexpr uint64_t kNode = (sizeof(KeyReports::value_type) + 16 + 8 + 15) / 16 * 16;
  constexpr uint64_t kFinished = sizeof(Report) + 24;
  return kNode + 16 + kFinished + heap(name) + heap(biggest);
}

void Groups::Grew(uint64_t bytes) {
  bytes_ += bytes;
  if (!sized_ && expected_keys_ > 0 && reports_.size() >= (1 << 16)) {
    // Many groups: most likely about one per key. Sized once now, the map
    // skips a dozen rehashes of everything it holds; bounded by what the
    // ceiling leaves room for.
    sized_ = true;
    uint64_t want = expected_keys_;
    if (spill_ != nullptr && spill_->ceiling > 0) {
      want = std::min<uint64_t>(want, spill_->ceiling / GroupBytes(0, 0));
    }
    if (want > reports_.size()) {
      reports_.reserve(want);
      bytes_ += (reports_.bucket_count() - reports_.size()) * 8;
    }
  }
  if (spill_ != nullptr && spill_->ceiling > 0 && bytes_ > spill_->ceiling && status_.ok()) {
    status_ = SpillAll();
  }
}

void Groups::Add(const KeyFacts& facts) {
  GroupName(facts.key, facts.split, *delimiters_, &name_);
  auto it = reports_.find(std::string_view(name_));
  uint64_t grew = 0;
  if (it == reports_.end()) {
    it = reports_.emplace(name_, Report{}).first;
    grew = GroupBytes(name_.size(), 0);
  }
  Report& r = it->second;
  if (facts.ttl == -1) {
    ++r.NeverExpire;
  } else {
    r.TtlSum += static_cast<uint64_t>(facts.ttl);
  }
  ++r.Count;
  r.Size += facts.size;
  r.Memory += facts.memory;
  if (facts.estimated) ++r.Estimated;
  ++r.TtlHistogram[TtlBucket(facts.ttl)];
  ++r.Types[static_cast<size_t>(facts.type)];
  if (r.Count == 1 || BiggerKey(facts.size, facts.key, r.BiggestSize, r.BiggestKey)) {
    const uint64_t before = GroupBytes(0, r.BiggestKey.capacity());
    r.BiggestKey.assign(facts.key);
    r.BiggestSize = facts.size;
    grew += GroupBytes(0, r.BiggestKey.capacity()) - before;
  }
  top_.Add(facts);
  ++keys_;
  if (grew > 0) Grew(grew);
}

void Groups::Merge(KeyReports&& other) {
  while (!other.empty()) {
    auto node = other.extract(other.begin());
    auto it = reports_.find(std::string_view(node.key()));
    if (it == reports_.end()) {
      const uint64_t bytes = GroupBytes(node.key().size(), node.mapped().BiggestKey.size());
      reports_.insert(std::move(node));
      Grew(bytes);
      continue;
    }
    it->second.Merge(node.mapped());
  }
}

void Groups::Merge(Groups&& other) {
  if (!other.status_.ok() && status_.ok()) status_ = other.status_;
  Merge(std::move(other.reports_));
  top_.Merge(std::move(other.top_));
  keys_ += other.keys_;
  other.keys_ = 0;
}

namespace {

constexpr size_t kPartitions = 64;

// Which partition a group goes to at a depth of partitioning; each depth
// mixes the hash differently, so that a partition split again spreads.
size_t PartitionOf(std::string_view name, int depth) {
  uint64_t h = std::hash<std::string_view>()(name) + 0x9e3779b97f4a7c15ULL * (depth + 1);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return static_cast<size_t>(h % kPartitions);
}

Status MakePartitions(const SpillOptions& spill,
                      std::vector<std::unique_ptr<storages::TempFile>>* parts) {
  parts->resize(kPartitions);
  for (auto& p : *parts) {
    Status s = storages::TempFile::Create(spill.folder, &p);
    if (!s.ok()) return s;
  }
  return Status::OK();
}

// The finished groups of a map, sorted, node by node so that they are not
// held twice; the map's keys become the groups' names.
std::vector<Report> Drain(KeyReports* reports) {
  std::vector<Report> groups;
  groups.reserve(reports->size());
  while (!reports->empty()) {
    auto node = reports->extract(reports->begin());
    Report& r = node.mapped();
    r.Key = std::move(node.key());
    r.Finish();
    groups.push_back(std::move(r));
  }
  SortGroups(&groups);
  return groups;
}

}  // namespace

Status Groups::SpillAll() {
  if (partitions_.empty()) {
    Status s = MakePartitions(*spill_, &partitions_);
    if (!s.ok()) return s;
  }
  std::string record;
  for (const auto& [name, r] : reports_) {
    record.clear();
    EncodeGroup(name, r, &record);
    spilled_bytes_ += record.size();
    Status s = partitions_[PartitionOf(name, 0)]->Append(record);
    if (!s.ok()) return s;
  }
  // The partitions' buffers go too: they would sit beside the map as it
  // fills again, outside the ceiling.
  for (auto& p : partitions_) {
    Status s = p->Flush();
    if (!s.ok()) return s;
  }
  // A new map, so that the buckets go too.
  KeyReports().swap(reports_);
  bytes_ = 0;
  sized_ = true;
  return Status::OK();
}

// Merges the records of one partition into one finished, sorted run, added
// to *runs: in memory when its groups fit under the ceiling; otherwise it is
// split again by another hash, each part merged in turn and their runs
// merged.
Status Groups::SpillPartition(storages::TempFile* file, int depth,
                              std::vector<std::unique_ptr<storages::TempFile>>* runs) {
  Status s = file->Flush();
  if (!s.ok()) return s;
  KeyReports merged;
  uint64_t bytes = 0;
  std::vector<std::unique_ptr<storages::TempFile>> parts;
  storages::TempFileReader in(file);
  std::string name, record;
  Report r;
  while (DecodeGroup(&in, &name, &r, &s)) {
    if (!parts.empty()) {
      record.clear();
      EncodeGroup(name, r, &record);
      s = parts[PartitionOf(name, depth + 1)]->Append(record);
      if (!s.ok()) return s;
      continue;
    }
    auto it = merged.find(std::string_view(name));
    if (it != merged.end()) {
      it->second.Merge(r);
      continue;
    }
    bytes += GroupBytes(name.size(), r.BiggestKey.size());
    merged.emplace(name, r);
    if (bytes > spill_->ceiling && depth < 4) {
      s = MakePartitions(*spill_, &parts);
      if (!s.ok()) return s;
      ++splits_;
      for (const auto& [n, g] : merged) {
        record.clear();
        EncodeGroup(n, g, &record);
        s = parts[PartitionOf(n, depth + 1)]->Append(record);
        if (!s.ok()) return s;
      }
      KeyReports().swap(merged);
    }
  }
  if (!s.ok()) return s;
  s = file->Truncate();
  if (!s.ok()) return s;
  if (!parts.empty()) {
    // The parts' runs merged into one: a partition gives one run however
    // often it was split, so that the last merge reads (and holds open) no
    // more runs than there are partitions.
    std::vector<std::unique_ptr<storages::TempFile>> part_runs;
    for (auto& p : parts) {
      s = SpillPartition(p.get(), depth + 1, &part_runs);
      if (!s.ok()) return s;
      p.reset();
    }
    std::unique_ptr<storages::TempFile> run;
    s = storages::TempFile::Create(spill_->folder, &run);
    if (!s.ok()) return s;
    std::vector<const storages::TempFile*> inputs;
    for (const auto& r : part_runs) inputs.push_back(r.get());
    uint64_t count = 0;
    s = MergeRuns(inputs, run.get(), &count);
    if (!s.ok()) return s;
    runs->push_back(std::move(run));
    return Status::OK();
  }
  std::unique_ptr<storages::TempFile> run;
  s = storages::TempFile::Create(spill_->folder, &run);
  if (!s.ok()) return s;
  for (const Report& g : Drain(&merged)) {
    record.clear();
    EncodeGroup(g.Key, g, &record);
    s = run->Append(record);
    if (!s.ok()) return s;
  }
  s = run->Flush();
  if (!s.ok()) return s;
  runs->push_back(std::move(run));
  return Status::OK();
}

std::vector<Report> Groups::Finish() { return Drain(&reports_); }

Status Groups::Finish(std::vector<Report>* memory, SortedGroups* sorted) {
  memory->clear();
  if (!status_.ok()) return status_;
  if (partitions_.empty()) {
    *memory = Drain(&reports_);
    *sorted = SortedGroups(memory);
    return Status::OK();
  }
  Status s = SpillAll();
  if (!s.ok()) return s;
  std::vector<std::unique_ptr<storages::TempFile>> runs;
  for (auto& p : partitions_) {
    s = SpillPartition(p.get(), 0, &runs);
    if (!s.ok()) return s;
    p.reset();
  }
  partitions_.clear();
  std::unique_ptr<storages::TempFile> merged;
  s = storages::TempFile::Create(spill_->folder, &merged);
  if (!s.ok()) return s;
  std::vector<const storages::TempFile*> inputs;
  for (const auto& r : runs) inputs.push_back(r.get());
  uint64_t count = 0;
  s = MergeRuns(inputs, merged.get(), &count);
  if (!s.ok()) return s;
  *sorted =
      SortedGroups(std::shared_ptr<storages::TempFile>(std::move(merged)), count, spilled_bytes_);
  return Status::OK();
}

void SortGroups(std::vector<Report>* groups) {
  // Sizes first; then the names' first eight bytes read as one big-endian
  // number, which orders them as their bytes do; the rest of the names
  // only where those tie. Long names that differ early are never compared
  // byte by byte.
  struct Entry {
    uint64_t size;
    uint64_t prefix;
    Report* report;
  };
  std::vector<Entry> entries;
  entries.reserve(groups->size());
  for (Report& r : *groups) {
    uint64_t prefix = 0;
    for (size_t i = 0; i < 8; ++i) {
      prefix = prefix << 8 | (i < r.Key.size() ? static_cast<uint8_t>(r.Key[i]) : 0);
    }
    entries.push_back({r.Size, prefix, &r});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.size != b.size) return a.size > b.size;
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return a.report->Key < b.report->Key;
  });
  // Put in place by following the permutation's cycles, so that the
  // groups are never held twice.
  Report* base = groups->data();
  std::vector<uint32_t> from(entries.size());
  for (size_t i = 0; i < entries.size(); ++i)
    from[i] = static_cast<uint32_t>(entries[i].report - base);
  entries.clear();
  entries.shrink_to_fit();
  for (size_t i = 0; i < from.size(); ++i) {
    if (from[i] == i) continue;
    Report held = std::move(base[i]);
    size_t at = i;
    while (from[at] != i) {
      const size_t next = from[at];
      base[at] = std::move(base[next]);
      from[at] = static_cast<uint32_t>(at);
      at = next;
    }
    base[at] = std::move(held);
    from[at] = static_cast<uint32_t>(at);
  }
}

}  // namespace quarn
