#include "grouping/groups.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "util.h"

namespace quarn {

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
  if (n_ == 0 || f.size < min_size_) return;
  // Most keys are smaller than the smallest kept: no copy for them.
  if (heap_.size() == n_ && !BiggerKey(f.size, f.key, heap_.front().size, heap_.front().key)) {
    return;
  }
  Push(TopKey{std::string(f.key), f.size, f.memory, f.ttl, f.type, f.elements, f.encoding, f.idle,
              f.freq});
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

namespace {

// A key's facts as a batch holds them, its bytes right after; facts that
// most keys leave at their defaults follow only when a flag says so, so
// that a batch is about the size of its keys plus a few words, which is
// what the grouping thread's core has to fetch.
struct PackedKey {
  int64_t ttl;
  uint64_t size;
  uint64_t key_size;
  uint64_t position;
  uint64_t delimiter;
  KeyType type;
  uint8_t flags;
};
struct PackedFacts {
  int64_t elements;
  int64_t idle;
  int32_t freq;
  Encoding encoding;
};
constexpr uint8_t kPackedMemory = 1;  // a uint64_t memory follows
constexpr uint8_t kPackedFacts = 2;   // a PackedFacts follows
constexpr uint8_t kPackedEstimated = 4;
constexpr uint8_t kPackedUnmodelled = 8;

// Every field of KeyFacts is packed: one added there must be added here.
static_assert(sizeof(KeyFacts) == 96, "pack the new field of KeyFacts in SinkThread");

}  // namespace

SinkThread::SinkThread(KeySink* sink) : sink_(sink), thread_([this] { Loop(); }) {
  current_.bytes.reserve(kBatchBytes + 256);
}

SinkThread::~SinkThread() {
  (void)Finish();
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void SinkThread::Add(const KeyFacts& facts) {
  uint8_t flags = 0;
  if (facts.memory != 0) flags |= kPackedMemory;
  if (facts.with_facts) flags |= kPackedFacts;
  if (facts.estimated) flags |= kPackedEstimated;
  if (facts.unmodelled) flags |= kPackedUnmodelled;
  std::string& bytes = current_.bytes;
  AppendRaw(&bytes, PackedKey{facts.ttl, facts.size, facts.key.size(), facts.split.position,
                              facts.split.delimiter, facts.type, flags});
  if (flags & kPackedMemory) AppendRaw(&bytes, facts.memory);
  if (flags & kPackedFacts) {
    AppendRaw(&bytes, PackedFacts{facts.elements, facts.idle, facts.freq, facts.encoding});
  }
  bytes.append(facts.key);
  if (bytes.size() >= kBatchBytes) Hand();
}

void SinkThread::Hand() {
  if (current_.bytes.empty()) return;
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return queue_.size() < kQueued; });
  queue_.push_back(std::move(current_));
  current_ = Batch();
  if (!spare_.empty()) {
    current_ = std::move(spare_.back());
    spare_.pop_back();
  }
  lock.unlock();
  cv_.notify_all();
  if (current_.bytes.capacity() < kBatchBytes) current_.bytes.reserve(kBatchBytes + 256);
}

Status SinkThread::status() const {
  if (!failed_.load(std::memory_order_acquire)) return Status::OK();
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

Status SinkThread::Finish() {
  Hand();
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return queue_.empty() && !busy_; });
  return status_;
}

void SinkThread::Loop() {
  // Read once: the source writes its batch beside this object's fields.
  KeySink* const sink = sink_;
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return !queue_.empty() || closing_; });
    if (queue_.empty()) return;
    Batch batch = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    cv_.notify_all();
    const char* p = batch.bytes.data();
    const char* const end = p + batch.bytes.size();
    while (p < end) {
      PackedKey head;
      p = TakeRaw(p, &head);
      KeyFacts f;
      f.ttl = head.ttl;
      f.size = head.size;
      f.split = Split{head.position, head.delimiter};
      f.type = head.type;
      f.estimated = (head.flags & kPackedEstimated) != 0;
      f.unmodelled = (head.flags & kPackedUnmodelled) != 0;
      if (head.flags & kPackedMemory) p = TakeRaw(p, &f.memory);
      if (head.flags & kPackedFacts) {
        PackedFacts more;
        p = TakeRaw(p, &more);
        f.with_facts = true;
        f.elements = more.elements;
        f.idle = more.idle;
        f.freq = more.freq;
        f.encoding = more.encoding;
      }
      f.key = std::string_view(p, head.key_size);
      p += head.key_size;
      sink->Add(f);
    }
    Status s = sink->status();
    batch.bytes.clear();
    lock.lock();
    busy_ = false;
    if (!s.ok() && status_.ok()) {
      status_ = s;
      failed_.store(true, std::memory_order_release);
    }
    // A batch of long keys is not kept: its memory would stay taken.
    if (spare_.size() < 2 && batch.bytes.capacity() <= 2 * kBatchBytes) {
      spare_.push_back(std::move(batch));
    }
    cv_.notify_all();
  }
}

namespace {

// The tree's share of the ceiling: a quarter, but no less than a tree
// folding a node's thousand children takes at its peak, so that a small
// ceiling does not cut every tree.
constexpr uint64_t kTreeLeast = 1 << 20;

TreeOptions TreeWithin(const TreeOptions* tree, const SpillOptions* spill) {
  TreeOptions t = tree != nullptr ? *tree : TreeOptions{};
  if (spill != nullptr && spill->ceiling > 0) t.budget = std::max(spill->ceiling / 4, kTreeLeast);
  return t;
}

}  // namespace

Groups::Groups(const std::vector<Delimiter>* delimiters, size_t top, const SpillOptions* spill,
               const TreeOptions* tree)
    : delimiters_(delimiters),
      spill_(spill),
      tree_options_(tree != nullptr ? *tree : TreeOptions{}),
      tree_(delimiters, TreeWithin(tree, spill)),
      top_(top),
      top_by_type_(kKeyTypes, TopKeys(top)) {}

Groups::~Groups() = default;

void Groups::ExpectGroups(uint64_t groups) {
  if (spill_ != nullptr && spill_->ceiling > 0) {
    groups = std::min<uint64_t>(groups, spill_->ceiling / 256);  // as Grew sizes it
  }
  reports_.Reserve(groups);
  reports_.ReserveRecords(groups);
}

void Groups::Grew() {
  if (!sized_ && expected_keys_ > 0 && reports_.size() >= (1 << 16)) {
    // Many groups: most likely about one per key. Sized once now, the index
    // skips a dozen rounds of growth; bounded by what the ceiling leaves
    // room for.
    sized_ = true;
    uint64_t want = expected_keys_;
    if (spill_ != nullptr && spill_->ceiling > 0) {
      // About what a group of short names takes, all told.
      want = std::min<uint64_t>(want, spill_->ceiling / 256);
    }
    reports_.Reserve(want);
  }
  if (spill_ != nullptr && spill_->ceiling > 0 &&
      reports_.bytes() + std::min(tree_.bytes(), spill_->ceiling / 2) > spill_->ceiling &&
      status_.ok()) {
    status_ = SpillAll();
  }
}

void Groups::Add(const KeyFacts& facts) {
  GroupName(facts.key, facts.split, *delimiters_, &name_);
  bool added = false;
  const uint32_t i = reports_.FindOrAdd(name_, &added);
  KeyReports::Entry& r = reports_.at(i);
  // A TTL below -1 (a key that expired while it was asked about) has no
  // time left: it counts as 0 seconds, never as 2^64 - 2.
  const int64_t ttl = facts.ttl < -1 ? 0 : facts.ttl;
  if (ttl == -1) {
    ++r.NeverExpire;
  } else {
    r.TtlSum += static_cast<uint64_t>(ttl);
  }
  // A count cannot pass 2^64 one key at a time; the sizes are as the
  // source read them, and a sum past 2^64 - 1 bytes is no real server's.
  ++r.Count;
  // Both sums are added, whichever saturates.
  const bool size_full = AddSaturating(&r.Size, facts.size);
  const bool memory_full = AddSaturating(&r.Memory, facts.memory);
  if (size_full || memory_full) Saturated();
  if (facts.estimated) ++r.Estimated;
  ++r.TtlHistogram[TtlBucket(ttl)];
  if (facts.type != KeyType::kUnknown) (void)reports_.AddType(i, facts.type);
  bool grew = added;
  if (r.Count == 1 || BiggerKey(facts.size, facts.key, r.BiggestSize, r.Biggest())) {
    grew = grew || facts.key.size() > r.biggest_capacity;
    reports_.SetBiggest(i, facts.key);
    r.BiggestSize = facts.size;
  }
  if (tree_.Add(facts)) grew = true;
  if (tree_.saturated()) Saturated();
  top_.Add(facts);
  if (facts.with_facts) [[unlikely]] {
    facts_ = true;
    if (reports_.AddFacts(i, facts.key, facts.size, facts.elements, facts.encoding, facts.idle,
                          facts.freq, facts.unmodelled, &grew)) {
      Saturated();
    }
    if (facts.type != KeyType::kUnknown && facts.size >= top_.min_size()) {
      top_of(facts.type).Add(facts);
    }
  }
  ++keys_;
  if (grew) Grew();
}

namespace {

Status SaturatedStatus() {
  return Status::BadReply(
      "the sizes of a group add up past 2^64 - 1 bytes, more than any server holds: a size the "
      "source read is not believable");
}

}  // namespace

void Groups::Saturated() {
  if (status_.ok()) status_ = SaturatedStatus();
}

void Groups::Merge(Groups&& other) {
  if (!other.status_.ok() && status_.ok()) status_ = other.status_;
  // Each group's index slot, record and name are asked for a few groups
  // ahead of its merge (see KeyReports::PrefetchFind): two large tables
  // merge without waiting for memory at every group. A record keeps its
  // name's hash.
  const KeyReports& from = other.reports_;
  const auto n = static_cast<uint32_t>(from.size());
  for (uint32_t j = 0; j < n; ++j) {
    if (j + 12 < n) reports_.PrefetchFind(from.at(j + 12).hash, 0);
    if (j + 8 < n) reports_.PrefetchFind(from.at(j + 8).hash, 1);
    if (j + 4 < n) reports_.PrefetchFind(from.at(j + 4).hash, 2);
    bool added = false;
    const uint32_t i = reports_.FindOrAdd(from.at(j).Name(), from.at(j).hash, &added);
    if (reports_.Merge(i, from, j)) Saturated();
    Grew();
  }
  other.reports_ = KeyReports();
  if (!other.partitions_.empty() && status_.ok()) status_ = TakeSpilled(&other);
  tree_.Merge(other.tree_);
  if (tree_.saturated()) Saturated();
  top_.Merge(std::move(other.top_));
  for (size_t t = 0; t < kKeyTypes; ++t) top_by_type_[t].Merge(std::move(other.top_by_type_[t]));
  keys_ += other.keys_;
  other.keys_ = 0;
  facts_ = facts_ || other.facts_;
}

void Groups::Merge(const Report& group, uint64_t hash) {
  bool added = false;
  const uint32_t i = reports_.FindOrAdd(group.Key, hash, &added);
  if (reports_.Merge(i, group)) Saturated();
  if (group.Facts) facts_ = true;
  keys_ += group.Count;
  Grew();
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

// How many groups a spill or merge handles between two looks at the stop
// flag: a few milliseconds' worth.
constexpr uint32_t kStopEvery = 4096;

bool StopAsked(const SpillOptions& spill) {
  return spill.stop != nullptr && spill.stop->load(std::memory_order_relaxed) != 0;
}

// Writes every group of table to the partitions of a depth; counts the
// records of each partition into *records when it is not null.
Status Partition(const KeyReports& table, int depth, const SpillOptions& spill,
                 std::vector<std::unique_ptr<storages::TempFile>>* parts, uint64_t* written,
                 std::vector<uint64_t>* records = nullptr) {
  std::string record;
  Report r;
  for (uint32_t i = 0; i < table.size(); ++i) {
    if (i % kStopEvery == kStopEvery - 1 && StopAsked(spill)) return Status::Interrupted();
    table.Fill(i, &r);
    record.clear();
    EncodeGroup(r.Key, r, &record);
    *written += record.size();
    const size_t part = PartitionOf(r.Key, depth);
    if (records != nullptr) ++(*records)[part];
    Status s = (*parts)[part]->Append(record);
    if (!s.ok()) return s;
  }
  return Status::OK();
}

}  // namespace

Status Groups::SpillAll() {
  if (partitions_.empty()) {
    Status s = MakePartitions(*spill_, &partitions_);
    if (!s.ok()) return s;
  }
  partition_records_.resize(partitions_.size());
  Status s = Partition(reports_, 0, *spill_, &partitions_, &spilled_bytes_, &partition_records_);
  if (!s.ok()) return s;
  // The partitions' buffers go too: they would sit beside the table as it
  // fills again, outside the ceiling.
  for (auto& p : partitions_) {
    s = p->Flush();
    if (!s.ok()) return s;
  }
  reports_ = KeyReports();
  sized_ = true;
  return Status::OK();
}

Status Groups::Spill() {
  if (status_.ok() && reports_.size() > 0) status_ = SpillAll();
  return status_;
}

Status Groups::TakeSpilled(Groups* other) {
  for (auto& p : other->partitions_) {
    Status s = p->Flush();
    if (!s.ok()) return s;
  }
  if (spill_ == nullptr) {
    // No scratch files of their own: the groups come back into memory.
    std::string name;
    Report r;
    Status s;
    for (auto& p : other->partitions_) {
      storages::TempFileReader in(p.get());
      while (DecodeGroup(&in, &name, &r, &s)) {
        bool added = false;
        if (reports_.Merge(reports_.FindOrAdd(name, &added), r)) Saturated();
      }
      if (!s.ok()) return s;
      p.reset();
    }
    other->partitions_.clear();
    return Status::OK();
  }
  if (partitions_.empty()) {
    Status s = MakePartitions(*spill_, &partitions_);
    if (!s.ok()) return s;
  }
  partition_records_.resize(partitions_.size());
  // A group goes to the same partition whichever Groups wrote it: the
  // records are copied as they are, and merge with these when finished.
  std::string chunk(1 << 16, '\0');
  for (size_t p = 0; p < partitions_.size(); ++p) {
    if (p % 8 == 7 && Stopped()) return Status::Interrupted();
    const storages::TempFile& from = *other->partitions_[p];
    uint64_t offset = 0;
    while (true) {
      size_t got = 0;
      Status s = from.ReadAt(offset, chunk.data(), chunk.size(), &got);
      if (!s.ok()) return s;
      if (got == 0) break;
      s = partitions_[p]->Append(std::string_view(chunk.data(), got));
      if (!s.ok()) return s;
      offset += got;
    }
    merge_bytes_ += offset;
    partition_records_[p] += other->partition_records_[p];
    Status s = partitions_[p]->Flush();
    if (!s.ok()) return s;
    other->partitions_[p].reset();
  }
  spilled_bytes_ += other->spilled_bytes_;
  merge_bytes_ += other->merge_bytes_;
  other->partitions_.clear();
  other->partition_records_.clear();
  sized_ = true;
  return Status::OK();
}

// Merges the records of one partition into one finished, sorted run, added
// to *runs: in memory when its groups fit under the ceiling; otherwise it is
// split again by another hash, each part merged in turn and their runs
// merged.
Status Groups::SpillPartition(storages::TempFile* file, int depth, uint64_t budget,
                              std::vector<std::unique_ptr<storages::TempFile>>* runs,
                              uint64_t* groups) {
  Status s = file->Flush();
  if (!s.ok()) return s;
  KeyReports merged;
  std::vector<std::unique_ptr<storages::TempFile>> parts;
  storages::TempFileReader in(file);
  std::string name, record;
  Report r;
  uint64_t written = 0;  // to scratch files here, but for the runs
  uint64_t read = 0;
  while (DecodeGroup(&in, &name, &r, &s)) {
    if (++read % kStopEvery == 0 && Stopped()) return Status::Interrupted();
    if (!parts.empty()) {
      record.clear();
      EncodeGroup(name, r, &record);
      written += record.size();
      s = parts[PartitionOf(name, depth + 1)]->Append(record);
      if (!s.ok()) return s;
      continue;
    }
    bool added = false;
    // Partitions merge side by side: the failure is returned, not kept.
    if (merged.Merge(merged.FindOrAdd(name, &added), r)) return SaturatedStatus();
    if (added && merged.bytes() > budget && depth < 4) {
      s = MakePartitions(*spill_, &parts);
      if (!s.ok()) return s;
      ++splits_;
      s = Partition(merged, depth + 1, *spill_, &parts, &written);
      if (!s.ok()) return s;
      merged = KeyReports();
    }
  }
  merge_bytes_ += written;
  if (!s.ok()) return s;
  s = file->Truncate();
  if (!s.ok()) return s;
  if (!parts.empty()) {
    // The parts' runs merged into one: a partition gives one run however
    // often it was split, so that the last merge reads (and holds open) no
    // more runs than there are partitions.
    std::vector<std::unique_ptr<storages::TempFile>> part_runs;
    for (auto& p : parts) {
      s = SpillPartition(p.get(), depth + 1, budget, &part_runs, groups);
      if (!s.ok()) return s;
      p.reset();
    }
    std::unique_ptr<storages::TempFile> run;
    s = storages::TempFile::Create(spill_->folder, &run);
    if (!s.ok()) return s;
    std::vector<const storages::TempFile*> inputs;
    for (const auto& part : part_runs) inputs.push_back(part.get());
    uint64_t count = 0;  // the parts' groups, counted already
    s = MergeRuns(inputs, run.get(), &count);
    if (!s.ok()) return s;
    merge_bytes_ += run->size();
    runs->push_back(std::move(run));
    return Status::OK();
  }
  std::unique_ptr<storages::TempFile> run;
  s = storages::TempFile::Create(spill_->folder, &run);
  if (!s.ok()) return s;
  merged.Sort();
  *groups += merged.size();
  for (uint32_t i : merged.sorted()) {
    merged.Fill(i, &r);
    record.clear();
    EncodeGroup(r.Key, r, &record);
    s = run->Append(record);
    if (!s.ok()) return s;
  }
  s = run->Flush();
  if (!s.ok()) return s;
  merge_bytes_ += run->size();
  runs->push_back(std::move(run));
  return Status::OK();
}

std::vector<Report> Groups::Finish() {
  reports_.Sort();
  std::vector<Report> groups(reports_.size());
  for (size_t i = 0; i < groups.size(); ++i) reports_.Fill(reports_.sorted()[i], &groups[i]);
  reports_ = KeyReports();
  return groups;
}

Status Groups::Finish(SortedGroups* sorted) {
  if (!status_.ok()) return status_;
  tree_.Finish();
  if (partitions_.empty()) {
    reports_.Sort();
    *sorted = SortedGroups(std::make_shared<const KeyReports>(std::move(reports_)));
    reports_ = KeyReports();
    return Status::OK();
  }
  Status s = SpillAll();
  if (!s.ok()) return s;
  std::vector<std::vector<std::unique_ptr<storages::TempFile>>> runs(partitions_.size());
  std::vector<uint64_t> groups(partitions_.size());
  s = MergePartitions(&runs, &groups);
  partitions_.clear();
  if (!s.ok()) return s;
  // The runs are merged as they are read, by the writers: one pass over
  // every group less.
  std::vector<std::shared_ptr<storages::TempFile>> files;
  for (auto& part : runs) {
    for (auto& r : part) files.push_back(std::move(r));
  }
  uint64_t count = 0;
  for (uint64_t n : groups) count += n;
  // What went to scratch files all told: the groups, their partitions
  // split again, and the sorted runs.
  *sorted = SortedGroups(std::move(files), count, spilled_bytes_ + merge_bytes_);
  return Status::OK();
}

Status Groups::MergePartitions(std::vector<std::vector<std::unique_ptr<storages::TempFile>>>* runs,
                               std::vector<uint64_t>* groups) {
  // Partitions are merged side by side as long as what they may take in
  // memory together stays under the ceiling: a group takes at most its
  // record's bytes and a fixed part (record, sort keys, index, types) in a
  // table. One that may take more than the ceiling is merged alone, and
  // split again as it fills.
  // With facts, each group has its GroupFacts too.
  const uint64_t group_memory =
      sizeof(KeyReports::Entry) + 52 + 24 + 64 + (facts_ ? sizeof(GroupFacts) + 32 : 0);
  // Beside its groups a merge takes its buffers, and its thread the heap
  // the allocator keeps for it.
  constexpr uint64_t kMergeMemory = 4 << 20;
  const uint64_t ceiling = spill_->ceiling;
  const size_t most = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  std::mutex mu;
  std::condition_variable cv;
  uint64_t reserved = 0;
  size_t running = 0;
  Status first;
  std::vector<std::thread> threads;
  for (size_t p = 0; p < partitions_.size(); ++p) {
    const uint64_t need = std::min(
        ceiling, partition_records_[p] * group_memory + partitions_[p]->size() + kMergeMemory);
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] {
      return !first.ok() || running == 0 || (running < most && reserved + need <= ceiling);
    });
    if (!first.ok()) break;
    if (Stopped()) {
      first = Status::Interrupted();
      break;
    }
    reserved += need;
    ++running;
    lock.unlock();
    threads.emplace_back([this, p, need, runs, groups, &mu, &cv, &reserved, &running, &first] {
      Status st = SpillPartition(partitions_[p].get(), 0, need, &(*runs)[p], &(*groups)[p]);
      partitions_[p].reset();
      std::lock_guard<std::mutex> done(mu);
      reserved -= need;
      --running;
      if (!st.ok() && first.ok()) first = st;
      cv.notify_all();
    });
  }
  for (std::thread& t : threads) t.join();
  return first;
}

}  // namespace quarn
