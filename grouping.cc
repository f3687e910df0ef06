#include "grouping.h"

#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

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

void KeyReports::Unmap::operator()(void* p) const {
  if (p != nullptr) ::munmap(p, bytes);
}

template <typename T>
KeyReports::Block<T> KeyReports::Allocate(size_t n, bool huge) {
  const size_t bytes = (n * sizeof(T) + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
  // One block more than asked for, so that an aligned one lies within;
  // the rest is given back at once.
  const size_t mapped = bytes + kBlockBytes;
  void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
  if (aligned > start) ::munmap(p, aligned - start);
  if (const uintptr_t end = start + mapped; end > aligned + bytes) {
    ::munmap(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
  }
  // Only past the first blocks: a small table keeps to small pages, which
  // are taken only as they are touched.
  if (huge) (void)::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  return Block<T>(reinterpret_cast<T*>(aligned), Unmap{bytes});
}

uint32_t KeyReports::FindOrAdd(std::string_view name, bool* added) {
  const uint64_t hash = std::hash<std::string_view>()(name);
  const uint64_t tag = hash >> 32 << 32;
  if ((size_ + 1) * 4 > capacity_ * 3) Resize(capacity_ == 0 ? 64 : capacity_ * 2);
  const size_t mask = capacity_ - 1;
  for (size_t pos = hash & mask;; pos = (pos + 1) & mask) {
    const uint64_t slot = slots_[pos];
    if (slot == 0) break;
    if ((slot & ~uint64_t{0xffffffff}) != tag) continue;
    const auto i = static_cast<uint32_t>((slot & 0xffffffff) - 1);
    const Entry& e = at(i);
    if (e.hash == hash && e.Name() == name) {
      *added = false;
      return i;
    }
  }
  const auto i = static_cast<uint32_t>(size_);
  if (i % kBlockEntries == 0) blocks_.push_back(Allocate<Entry>(kBlockEntries, !blocks_.empty()));
  Entry& e = at(i);
  e = Entry{};
  e.hash = hash;
  char* bytes = Bytes(name.size());
  if (!name.empty()) std::memcpy(bytes, name.data(), name.size());
  e.name = bytes;
  e.name_size = static_cast<uint32_t>(name.size());
  ++size_;
  Place(hash, i);
  *added = true;
  return i;
}

void KeyReports::Place(uint64_t hash, uint32_t i) {
  const size_t mask = capacity_ - 1;
  size_t pos = hash & mask;
  while (slots_[pos] != 0) pos = (pos + 1) & mask;
  slots_[pos] = (hash >> 32 << 32) | (uint64_t{i} + 1);
}

void KeyReports::Resize(size_t capacity) {
  while ((size_ + 1) * 4 > capacity * 3) capacity *= 2;
  slots_ = Allocate<uint64_t>(capacity, capacity * sizeof(uint64_t) >= kBlockBytes);
  capacity_ = capacity;
  for (uint32_t i = 0; i < size_; ++i) Place(at(i).hash, i);
}

void KeyReports::Reserve(size_t n) {
  size_t capacity = capacity_ == 0 ? 64 : capacity_;
  while (n * 4 > capacity * 3) capacity *= 2;
  if (capacity != capacity_) Resize(capacity);
}

char* KeyReports::Bytes(size_t n) {
  if (n > free_size_) {
    // A name longer than a block gets a block of its own; what is left of
    // the current one stays for the next names.
    const size_t block = std::max(n, kBlockBytes);
    bytes_.push_back(Allocate<char>(block, !bytes_.empty()));
    byte_blocks_size_ += block;
    if (block > kBlockBytes) return bytes_.back().get();
    free_ = bytes_.back().get();
    free_size_ = block;
  }
  char* p = free_;
  free_ += n;
  free_size_ -= n;
  return p;
}

const uint64_t* KeyReports::TypesOf(uint32_t i) const {
  const size_t block = i / kTypeBlockEntries;
  if (block >= types_.size() || types_[block] == nullptr) return nullptr;
  return &types_[block][i % kTypeBlockEntries * kKeyTypes];
}

void KeyReports::AddType(uint32_t i, KeyType type, uint64_t n) {
  const size_t block = i / kTypeBlockEntries;
  if (types_.size() <= block) types_.resize(block + 1);
  if (types_[block] == nullptr) {
    types_[block] = std::make_unique<uint64_t[]>(kTypeBlockEntries * kKeyTypes);
  }
  types_[block][i % kTypeBlockEntries * kKeyTypes + static_cast<size_t>(type)] += n;
}

void KeyReports::SetBiggest(uint32_t i, std::string_view key) {
  Entry& e = at(i);
  if (key.size() > e.biggest_capacity) {
    // The old bytes stay unused in their block: a group's biggest key
    // changes seldom, and mostly for one of about the same length.
    e.biggest = Bytes(key.size());
    e.biggest_capacity = static_cast<uint32_t>(key.size());
  }
  if (!key.empty()) std::memcpy(e.biggest, key.data(), key.size());
  e.biggest_size = static_cast<uint32_t>(key.size());
}

namespace {

// Adds the counters of o, a Report or a KeyReports::Entry, to *e, and
// whether o's biggest key is e's now.
template <typename Counters>
bool AddCounters(const Counters& o, std::string_view o_biggest, KeyReports::Entry* e) {
  const bool bigger = o.Count > 0 && (e->Count == 0 || BiggerKey(o.BiggestSize, o_biggest,
                                                                 e->BiggestSize, e->Biggest()));
  if (bigger) e->BiggestSize = o.BiggestSize;
  e->Count += o.Count;
  e->Size += o.Size;
  e->NeverExpire += o.NeverExpire;
  e->TtlSum += o.TtlSum;
  e->Memory += o.Memory;
  e->Estimated += o.Estimated;
  for (size_t k = 0; k < kTtlBuckets; ++k) e->TtlHistogram[k] += o.TtlHistogram[k];
  return bigger;
}

}  // namespace

void KeyReports::Merge(uint32_t i, const Report& r) {
  if (AddCounters(r, r.BiggestKey, &at(i))) SetBiggest(i, r.BiggestKey);
  // Keys of no known type are what is left of Count.
  for (size_t k = 1; k < kKeyTypes; ++k) {
    if (r.Types[k] > 0) AddType(i, static_cast<KeyType>(k), r.Types[k]);
  }
}

void KeyReports::Merge(uint32_t i, const KeyReports& other, uint32_t j) {
  const Entry& o = other.at(j);
  if (AddCounters(o, o.Biggest(), &at(i))) SetBiggest(i, o.Biggest());
  if (const uint64_t* types = other.TypesOf(j); types != nullptr) {
    for (size_t k = 1; k < kKeyTypes; ++k) {
      if (types[k] > 0) AddType(i, static_cast<KeyType>(k), types[k]);
    }
  }
}

uint64_t KeyReports::bytes() const {
  // Sort takes a sort key of 24 bytes a group, as much again to merge the
  // parts sorted side by side, and leaves an index of 4.
  constexpr uint64_t kSorting = 24 + 24 + 4;
  // The blocks' memory is touched, and so taken, only as far as it is
  // used, but for the types' blocks, which start zeroed.
  uint64_t types = 0;
  for (const auto& block : types_) {
    types += block == nullptr ? 0 : kTypeBlockEntries * kKeyTypes * sizeof(uint64_t);
  }
  return size_ * (sizeof(Entry) + kSorting) + types + (byte_blocks_size_ - free_size_) +
         capacity_ * sizeof(uint64_t) + blocks_.capacity() * sizeof(void*);
}

void KeyReports::Fill(uint32_t i, Report* r) const {
  const Entry& e = at(i);
  r->Key.assign(e.name, e.name_size);
  r->Count = e.Count;
  r->Size = e.Size;
  r->NeverExpire = e.NeverExpire;
  r->TtlSum = e.TtlSum;
  r->Memory = e.Memory;
  r->Estimated = e.Estimated;
  std::copy(std::begin(e.TtlHistogram), std::end(e.TtlHistogram), r->TtlHistogram);
  std::fill(std::begin(r->Types), std::end(r->Types), 0);
  uint64_t typed = 0;
  if (const uint64_t* types = TypesOf(i); types != nullptr) {
    for (size_t k = 1; k < kKeyTypes; ++k) {
      r->Types[k] = types[k];
      typed += types[k];
    }
  }
  r->Types[static_cast<size_t>(KeyType::kUnknown)] = e.Count - typed;
  r->BiggestKey.assign(e.biggest == nullptr ? "" : e.biggest, e.biggest_size);
  r->BiggestSize = e.BiggestSize;
  r->Finish();
}

namespace {

// The first eight bytes of a name read as one big-endian number: it orders
// names as their bytes do, as far as it goes.
uint64_t NamePrefix(std::string_view name) {
  uint64_t prefix = 0;
  for (size_t i = 0; i < 8; ++i) {
    prefix = prefix << 8 | (i < name.size() ? static_cast<uint8_t>(name[i]) : 0);
  }
  return prefix;
}

// Fills data[0, n) with fill(begin, end) and sorts it, on a few threads
// once it is long: parts filled and sorted side by side, then merged
// pairwise into scratch and back, the pairs of a round side by side too.
// Returns where the sorted elements are, data or scratch. REQUIRES: scratch
// has room for n.
template <typename T, typename Fill, typename Less>
T* ParallelSort(T* data, T* scratch, size_t n, Fill fill, Less less) {
  size_t parts = std::min<size_t>(std::thread::hardware_concurrency(), 8);
  while ((parts & (parts - 1)) != 0) parts &= parts - 1;
  if (n < (1 << 16) || parts < 2) {
    fill(0, n);
    std::sort(data, data + n, less);
    return data;
  }
  std::vector<size_t> bounds(parts + 1);
  for (size_t i = 0; i <= parts; ++i) bounds[i] = n * i / parts;
  {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < parts; ++i) {
      threads.emplace_back([&, i] {
        fill(bounds[i], bounds[i + 1]);
        std::sort(data + bounds[i], data + bounds[i + 1], less);
      });
    }
    for (std::thread& t : threads) t.join();
  }
  T* from = data;
  T* to = scratch;
  for (size_t width = 1; width < parts; width *= 2) {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < parts; i += 2 * width) {
      threads.emplace_back([&, i] {
        const size_t mid = bounds[i + width], end = bounds[std::min(i + 2 * width, parts)];
        std::merge(from + bounds[i], from + mid, from + mid, from + end, to + bounds[i], less);
      });
    }
    for (std::thread& t : threads) t.join();
    std::swap(from, to);
  }
  return from;
}

}  // namespace

void KeyReports::Sort() {
  slots_.reset();
  capacity_ = 0;
  // Sizes first; then the names' first eight bytes as one number; the rest
  // of the names only where those tie, so that long names that differ
  // early are never compared byte by byte.
  struct SortKey {
    uint64_t size;
    uint64_t prefix;
    uint32_t index;
  };
  // Neither array is zeroed first: every element is written before it is
  // read.
  auto keys = std::make_unique_for_overwrite<SortKey[]>(size_);
  auto scratch = std::make_unique_for_overwrite<SortKey[]>(size_ >= (1 << 16) ? size_ : 0);
  const SortKey* sorted = ParallelSort(
      keys.get(), scratch.get(), size_,
      [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i) {
          const Entry& e = at(static_cast<uint32_t>(i));
          keys[i] = {e.Size, NamePrefix(e.Name()), static_cast<uint32_t>(i)};
        }
      },
      [this](const SortKey& a, const SortKey& b) {
        if (a.size != b.size) return a.size > b.size;
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        return at(a.index).Name() < at(b.index).Name();
      });
  order_.resize(size_);
  for (size_t i = 0; i < size_; ++i) order_[i] = sorted[i].index;
}

SinkThread::SinkThread(KeySink* sink) : sink_(sink), thread_([this] { Loop(); }) {}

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
  current_.offsets.push_back(current_.keys.size());
  current_.keys.append(facts.key);
  current_.facts.push_back(facts);
  if (current_.facts.size() >= kBatchKeys || current_.keys.size() >= kBatchBytes) Hand();
}

void SinkThread::Hand() {
  if (current_.facts.empty()) return;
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
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return !queue_.empty() || closing_; });
    if (queue_.empty()) return;
    Batch batch = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    lock.unlock();
    cv_.notify_all();
    for (size_t i = 0; i < batch.facts.size(); ++i) {
      KeyFacts& f = batch.facts[i];
      f.key = std::string_view(batch.keys.data() + batch.offsets[i], f.key.size());
      sink_->Add(f);
    }
    Status s = sink_->status();
    batch.facts.clear();
    batch.offsets.clear();
    batch.keys.clear();
    lock.lock();
    busy_ = false;
    if (!s.ok() && status_.ok()) {
      status_ = s;
      failed_.store(true, std::memory_order_release);
    }
    // A batch of long keys is not kept: its memory would stay taken.
    if (spare_.size() < 2 && batch.keys.capacity() <= 2 * kBatchBytes) {
      spare_.push_back(std::move(batch));
    }
    cv_.notify_all();
  }
}

Groups::Groups(const std::vector<Delimiter>* delimiters, size_t top, const SpillOptions* spill)
    : delimiters_(delimiters), spill_(spill), top_(top) {}

Groups::~Groups() = default;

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
  if (spill_ != nullptr && spill_->ceiling > 0 && reports_.bytes() > spill_->ceiling &&
      status_.ok()) {
    status_ = SpillAll();
  }
}

void Groups::Add(const KeyFacts& facts) {
  GroupName(facts.key, facts.split, *delimiters_, &name_);
  bool added = false;
  const uint32_t i = reports_.FindOrAdd(name_, &added);
  KeyReports::Entry& r = reports_.at(i);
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
  if (facts.type != KeyType::kUnknown) reports_.AddType(i, facts.type);
  bool grew = added;
  if (r.Count == 1 || BiggerKey(facts.size, facts.key, r.BiggestSize, r.Biggest())) {
    grew = grew || facts.key.size() > r.biggest_capacity;
    reports_.SetBiggest(i, facts.key);
    r.BiggestSize = facts.size;
  }
  top_.Add(facts);
  ++keys_;
  if (grew) Grew();
}

void Groups::Merge(Groups&& other) {
  if (!other.status_.ok() && status_.ok()) status_ = other.status_;
  for (uint32_t j = 0; j < other.reports_.size(); ++j) {
    bool added = false;
    const uint32_t i = reports_.FindOrAdd(other.reports_.at(j).Name(), &added);
    reports_.Merge(i, other.reports_, j);
    Grew();
  }
  other.reports_ = KeyReports();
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

// Writes every group of table to the partitions of a depth; counts the
// records of each partition into *records when it is not null.
Status Partition(const KeyReports& table, int depth,
                 std::vector<std::unique_ptr<storages::TempFile>>* parts, uint64_t* written,
                 std::vector<uint64_t>* records = nullptr) {
  std::string record;
  Report r;
  for (uint32_t i = 0; i < table.size(); ++i) {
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
  Status s = Partition(reports_, 0, &partitions_, &spilled_bytes_, &partition_records_);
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
  uint64_t unused = 0;
  while (DecodeGroup(&in, &name, &r, &s)) {
    if (!parts.empty()) {
      record.clear();
      EncodeGroup(name, r, &record);
      s = parts[PartitionOf(name, depth + 1)]->Append(record);
      if (!s.ok()) return s;
      continue;
    }
    bool added = false;
    merged.Merge(merged.FindOrAdd(name, &added), r);
    if (added && merged.bytes() > budget && depth < 4) {
      s = MakePartitions(*spill_, &parts);
      if (!s.ok()) return s;
      ++splits_;
      s = Partition(merged, depth + 1, &parts, &unused);
      if (!s.ok()) return s;
      merged = KeyReports();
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
  *sorted = SortedGroups(std::move(files), count, spilled_bytes_);
  return Status::OK();
}

Status Groups::MergePartitions(std::vector<std::vector<std::unique_ptr<storages::TempFile>>>* runs,
                               std::vector<uint64_t>* groups) {
  // Partitions are merged side by side as long as what they may take in
  // memory together stays under the ceiling: a group takes at most its
  // record's bytes and a fixed part (record, sort keys, index, types) in a
  // table. One that may take more than the ceiling is merged alone, and
  // split again as it fills.
  constexpr uint64_t kGroupMemory = sizeof(KeyReports::Entry) + 52 + 24 + 64;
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
        ceiling, partition_records_[p] * kGroupMemory + partitions_[p]->size() + kMergeMemory);
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] {
      return !first.ok() || running == 0 || (running < most && reserved + need <= ceiling);
    });
    if (!first.ok()) break;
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
  for (Report& r : *groups) entries.push_back({r.Size, NamePrefix(r.Key), &r});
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
