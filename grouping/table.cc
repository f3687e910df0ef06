#include "grouping/table.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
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

bool MatchesEveryKey(std::string_view glob) { return glob == "*"; }

bool NamesEveryType(const std::vector<std::string>& names) {
  for (size_t i = 1; i + 1 < kKeyTypes; ++i) {
    if (std::find(names.begin(), names.end(), KeyTypeName(static_cast<KeyType>(i))) ==
        names.end()) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> TypeSet(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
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

std::string_view EncodingName(Encoding encoding) {
  static constexpr std::string_view kNames[kEncodings] = {
      "",           "raw",       "embstr",     "int",       "listpack",
      "listpackex", "quicklist", "intset",     "hashtable", "skiplist",
      "stream",     "ziplist",   "linkedlist", "zipmap",    "other"};
  return kNames[static_cast<size_t>(encoding)];
}

Encoding EncodingOf(std::string_view name) {
  for (size_t i = 1; i + 1 < kEncodings; ++i) {
    if (name == EncodingName(static_cast<Encoding>(i))) return static_cast<Encoding>(i);
  }
  return Encoding::kOther;
}

std::string_view IdleBucketName(size_t bucket) {
  static constexpr std::string_view kNames[kIdleBuckets] = {"lt_1m", "lt_1h",  "lt_1d",
                                                            "lt_7d", "lt_30d", "ge_30d"};
  return kNames[bucket];
}

size_t IdleBucket(uint64_t idle) {
  static constexpr uint64_t kBounds[] = {60, 3600, 86400, 7 * 86400, 30 * 86400};
  for (size_t i = 0; i < std::size(kBounds); ++i) {
    if (idle < kBounds[i]) return i;
  }
  return kIdleBuckets - 1;
}

std::string_view FreqBucketName(size_t bucket) {
  static constexpr std::string_view kNames[kFreqBuckets] = {"lt_5", "lt_10", "lt_20", "lt_50",
                                                            "ge_50"};
  return kNames[bucket];
}

size_t FreqBucket(uint64_t freq) {
  static constexpr uint64_t kBounds[] = {5, 10, 20, 50};
  for (size_t i = 0; i < std::size(kBounds); ++i) {
    if (freq < kBounds[i]) return i;
  }
  return kFreqBuckets - 1;
}

bool BiggerKey(uint64_t size_a, std::string_view a, uint64_t size_b, std::string_view b) {
  if (size_a != size_b) return size_a > size_b;
  return a < b;
}

bool Report::Merge(const Report& o) {
  if (o.Count > 0 &&
      (Count == 0 || BiggerKey(o.BiggestSize, o.BiggestKey, BiggestSize, BiggestKey))) {
    BiggestKey = o.BiggestKey;
    BiggestSize = o.BiggestSize;
  }
  bool saturated = AddSaturating(&Count, o.Count);
  saturated |= AddSaturating(&Size, o.Size);
  saturated |= AddSaturating(&NeverExpire, o.NeverExpire);
  saturated |= AddSaturating(&TtlSum, o.TtlSum);
  saturated |= AddSaturating(&Memory, o.Memory);
  saturated |= AddSaturating(&Estimated, o.Estimated);
  for (size_t i = 0; i < kTtlBuckets; ++i) {
    saturated |= AddSaturating(&TtlHistogram[i], o.TtlHistogram[i]);
  }
  for (size_t i = 0; i < kKeyTypes; ++i) saturated |= AddSaturating(&Types[i], o.Types[i]);
  if (o.Facts) saturated |= Facts.Make().Merge(*o.Facts);
  return saturated;
}

bool GroupFacts::Merge(const GroupFacts& o) {
  if (o.ElementsKnown > 0 &&
      (ElementsKnown == 0 || o.LargestElements > LargestElements ||
       (o.LargestElements == LargestElements && o.LargestElementsKey < LargestElementsKey))) {
    LargestElements = o.LargestElements;
    LargestElementsKey = o.LargestElementsKey;
  }
  bool saturated = AddSaturating(&ElementsKnown, o.ElementsKnown);
  saturated |= AddSaturating(&Elements, o.Elements);
  for (size_t i = 0; i < kEncodings; ++i) saturated |= AddSaturating(&Encodings[i], o.Encodings[i]);
  saturated |= Sizes.Merge(o.Sizes);
  saturated |= AddSaturating(&IdleKnown, o.IdleKnown);
  saturated |= AddSaturating(&IdleSum, o.IdleSum);
  for (size_t i = 0; i < kIdleBuckets; ++i) {
    saturated |= AddSaturating(&IdleHistogram[i], o.IdleHistogram[i]);
  }
  saturated |= AddSaturating(&FreqKnown, o.FreqKnown);
  saturated |= AddSaturating(&FreqSum, o.FreqSum);
  for (size_t i = 0; i < kFreqBuckets; ++i) {
    saturated |= AddSaturating(&FreqHistogram[i], o.FreqHistogram[i]);
  }
  saturated |= AddSaturating(&Unmodelled, o.Unmodelled);
  return saturated;
}

void SortReports::Sort(std::vector<Report>* reports) { SortGroups(reports); }

void KeyReports::Unmap::operator()(void* p) const {
  if (p != nullptr) ::munmap(static_cast<char*>(p) - lead, bytes);
}

template <typename T>
KeyReports::Block<T> KeyReports::Allocate(size_t n, bool huge) {
  const size_t bytes = (n * sizeof(T) + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
  // One block more than asked for, so that an aligned one lies within.
  // The rest stays mapped until the block is freed, never touched (so it
  // takes no memory): giving it back at once took two more calls that
  // hold the process's lock of its mappings, and the threads that read
  // reports side by side each grow their tables at once.
  const size_t mapped = bytes + kBlockBytes;
  void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
  // Only past the first blocks: a small table keeps to small pages, which
  // are taken only as they are touched.
  if (huge) (void)::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
  return Block<T>(reinterpret_cast<T*>(aligned), Unmap{mapped, aligned - start});
}

namespace {

// Whether a and b hold the same bytes: names of up to 16 bytes, most of
// them, compared inline in two loads each, within their bytes.
bool SameName(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n > 16) return std::memcmp(a.data(), b.data(), n) == 0;
  const auto load = [](const char* p, size_t k) {
    uint64_t v = 0;
    std::memcpy(&v, p, k);
    return v;
  };
  if (n >= 8) {
    return ((load(a.data(), 8) ^ load(b.data(), 8)) |
            (load(a.data() + n - 8, 8) ^ load(b.data() + n - 8, 8))) == 0;
  }
  if (n >= 4) {
    return ((load(a.data(), 4) ^ load(b.data(), 4)) |
            (load(a.data() + n - 4, 4) ^ load(b.data() + n - 4, 4))) == 0;
  }
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

uint32_t KeyReports::FindOrAdd(std::string_view name, uint64_t hash, bool* added) {
  const uint64_t tag = hash >> 32 << 32;
  if ((size_ + 1) * 4 > capacity_ * 3) Resize(capacity_ == 0 ? 64 : capacity_ * 2);
  const size_t mask = capacity_ - 1;
  for (size_t pos = hash & mask;; pos = (pos + 1) & mask) {
    const uint64_t slot = slots_[pos];
    if (slot == 0) break;
    if ((slot & ~uint64_t{0xffffffff}) != tag) continue;
    const auto i = static_cast<uint32_t>((slot & 0xffffffff) - 1);
    const Entry& e = at(i);
    if (e.hash == hash && SameName(e.Name(), name)) {
      *added = false;
      return i;
    }
  }
  const auto i = static_cast<uint32_t>(size_);
  if (i % kBlockEntries == 0 && i / kBlockEntries == blocks_.size()) {
    blocks_.push_back(Allocate<Entry>(kBlockEntries, !blocks_.empty()));
  }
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
  // Written before anything reads it: a page of the index read first is
  // the system's shared zero page, copied at its first write, which flushes
  // the TLB on the cores of every thread of the process (a -merge reads on
  // all of them).
  std::memset(slots_.get(), 0, capacity * sizeof(uint64_t));
  capacity_ = capacity;
  for (uint32_t i = 0; i < size_; ++i) Place(at(i).hash, i);
}

void KeyReports::ReserveRecords(size_t n) {
  const size_t want = (n + kBlockEntries - 1) / kBlockEntries;
  if (want <= blocks_.size()) return;
  const size_t count = want - blocks_.size();
  // As Allocate maps a block, with room for all of them: each block frees
  // its own stretch of the mapping, the first with the slack before, the last
  // with the slack after.
  const size_t bytes = count * kBlockBytes;
  const size_t mapped = bytes + kBlockBytes;
  void* p = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(p);
  const uintptr_t aligned = (start + kBlockBytes - 1) / kBlockBytes * kBlockBytes;
  const size_t lead = aligned - start, tail = mapped - lead - bytes;
  // The table's first block on small pages, as Allocate keeps it.
  const size_t small = blocks_.empty() ? kBlockBytes : 0;
  if (bytes > small) {
    (void)::madvise(reinterpret_cast<void*>(aligned + small), bytes - small, MADV_HUGEPAGE);
  }
  for (size_t b = 0; b < count; ++b) {
    const size_t own = kBlockBytes + (b == 0 ? lead : 0) + (b + 1 == count ? tail : 0);
    blocks_.emplace_back(reinterpret_cast<Entry*>(aligned + b * kBlockBytes),
                         Unmap{own, b == 0 ? lead : 0});
  }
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

bool KeyReports::AddType(uint32_t i, KeyType type, uint64_t n) {
  const size_t block = i / kTypeBlockEntries;
  if (types_.size() <= block) types_.resize(block + 1);
  if (types_[block] == nullptr) {
    types_[block] = std::make_unique<uint64_t[]>(kTypeBlockEntries * kKeyTypes);
    ++type_blocks_;
  }
  return AddSaturating(
      &types_[block][i % kTypeBlockEntries * kKeyTypes + static_cast<size_t>(type)], n);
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

// What a group's facts hold on the heap: the spread's buckets and a largest
// key too long for the string's own room.
uint64_t HeapBytes(const GroupFacts& f) {
  const std::string& key = f.LargestElementsKey;
  return f.Sizes.buckets().capacity() * sizeof(f.Sizes.buckets()[0]) +
         (key.capacity() > std::string().capacity() ? key.capacity() + 1 : 0);
}

}  // namespace

GroupFacts& KeyReports::MakeFacts(uint32_t i) {
  Entry& e = at(i);
  if (e.facts == 0) {
    if (facts_size_ % kFactsBlockEntries == 0) {
      facts_.emplace_back().reserve(kFactsBlockEntries);
    }
    facts_.back().emplace_back();
    e.facts = ++facts_size_;
  }
  return facts_[(e.facts - 1) / kFactsBlockEntries][(e.facts - 1) % kFactsBlockEntries];
}

bool KeyReports::AddFacts(uint32_t i, std::string_view key, uint64_t size, int64_t elements,
                          Encoding encoding, int64_t idle, int freq, bool unmodelled, bool* grew) {
  const uint32_t made = facts_size_;
  GroupFacts& f = MakeFacts(i);
  const uint64_t heap = HeapBytes(f);
  bool saturated = f.Sizes.Add(size);
  if (elements >= 0) {
    const auto n = static_cast<uint64_t>(elements);
    if (f.ElementsKnown == 0 || BiggerKey(n, key, f.LargestElements, f.LargestElementsKey)) {
      f.LargestElements = n;
      f.LargestElementsKey.assign(key);
    }
    ++f.ElementsKnown;
    saturated |= AddSaturating(&f.Elements, n);
  }
  ++f.Encodings[static_cast<size_t>(encoding)];
  if (idle >= 0) {
    ++f.IdleKnown;
    saturated |= AddSaturating(&f.IdleSum, static_cast<uint128>(idle));
    ++f.IdleHistogram[IdleBucket(static_cast<uint64_t>(idle))];
  }
  if (freq >= 0) {
    ++f.FreqKnown;
    saturated |= AddSaturating(&f.FreqSum, static_cast<uint64_t>(freq));
    ++f.FreqHistogram[FreqBucket(static_cast<uint64_t>(freq))];
  }
  if (unmodelled) ++f.Unmodelled;
  const uint64_t now = HeapBytes(f);
  if (now != heap || facts_size_ != made) *grew = true;
  facts_heap_ += now - heap;
  return saturated;
}

bool KeyReports::MergeFacts(uint32_t i, const GroupFacts& other) {
  GroupFacts& f = MakeFacts(i);
  const uint64_t heap = HeapBytes(f);
  const bool saturated = f.Merge(other);
  facts_heap_ += HeapBytes(f) - heap;
  return saturated;
}

namespace {

// Adds the counters of o, a Report or a KeyReports::Entry, to *e; sets
// *bigger to whether o's biggest key is e's now. True when a sum saturated.
template <typename Counters>
bool AddCounters(const Counters& o, std::string_view o_biggest, KeyReports::Entry* e,
                 bool* bigger) {
  *bigger = o.Count > 0 &&
            (e->Count == 0 || BiggerKey(o.BiggestSize, o_biggest, e->BiggestSize, e->Biggest()));
  if (*bigger) e->BiggestSize = o.BiggestSize;
  bool saturated = AddSaturating(&e->Count, o.Count);
  saturated |= AddSaturating(&e->Size, o.Size);
  saturated |= AddSaturating(&e->NeverExpire, o.NeverExpire);
  saturated |= AddSaturating(&e->TtlSum, o.TtlSum);
  saturated |= AddSaturating(&e->Memory, o.Memory);
  saturated |= AddSaturating(&e->Estimated, o.Estimated);
  for (size_t k = 0; k < kTtlBuckets; ++k) {
    saturated |= AddSaturating(&e->TtlHistogram[k], o.TtlHistogram[k]);
  }
  return saturated;
}

}  // namespace

bool KeyReports::Merge(uint32_t i, const Report& r) {
  bool bigger = false;
  bool saturated = AddCounters(r, r.BiggestKey, &at(i), &bigger);
  if (bigger) SetBiggest(i, r.BiggestKey);
  // Keys of no known type are what is left of Count.
  for (size_t k = 1; k < kKeyTypes; ++k) {
    if (r.Types[k] > 0) saturated |= AddType(i, static_cast<KeyType>(k), r.Types[k]);
  }
  if (r.Facts) saturated |= MergeFacts(i, *r.Facts);
  return saturated;
}

bool KeyReports::Merge(uint32_t i, const KeyReports& other, uint32_t j) {
  const Entry& o = other.at(j);
  bool bigger = false;
  bool saturated = AddCounters(o, o.Biggest(), &at(i), &bigger);
  if (bigger) SetBiggest(i, o.Biggest());
  if (const uint64_t* types = other.TypesOf(j); types != nullptr) {
    for (size_t k = 1; k < kKeyTypes; ++k) {
      if (types[k] > 0) saturated |= AddType(i, static_cast<KeyType>(k), types[k]);
    }
  }
  if (const GroupFacts* facts = other.FactsOf(j); facts != nullptr) {
    saturated |= MergeFacts(i, *facts);
  }
  return saturated;
}

uint64_t KeyReports::bytes() const {
  // Sort takes a sort key of 24 bytes a group, as much again to merge the
  // parts sorted side by side, and leaves an index of 4.
  constexpr uint64_t kSorting = 24 + 24 + 4;
  // The blocks' memory is touched, and so taken, only as far as it is
  // used, but for the types' blocks, which start zeroed. Counted as they
  // are made: the groups ask this at every new group.
  const uint64_t types = type_blocks_ * kTypeBlockEntries * kKeyTypes * sizeof(uint64_t) +
                         types_.capacity() * sizeof(types_[0]);
  const uint64_t facts = uint64_t{facts_size_} * sizeof(GroupFacts) + facts_heap_ +
                         facts_.capacity() * sizeof(facts_[0]);
  return size_ * (sizeof(Entry) + kSorting) + types + facts + (byte_blocks_size_ - free_size_) +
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
      (void)AddSaturating(&typed, types[k]);
    }
  }
  r->Types[static_cast<size_t>(KeyType::kUnknown)] = e.Count > typed ? e.Count - typed : 0;
  r->BiggestKey.assign(e.biggest == nullptr ? "" : e.biggest, e.biggest_size);
  r->BiggestSize = e.BiggestSize;
  // A Report filled again and again keeps its facts' room.
  if (const GroupFacts* facts = FactsOf(i); facts != nullptr) {
    r->Facts.Make() = *facts;
  } else {
    r->Facts.reset();
  }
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
