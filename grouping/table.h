// The group table: the statistics of one key group (Report), the flat table
// of a database's groups as they are counted (KeyReports) and the order the
// finished groups are reported in.
#ifndef QUARN_GROUPING_TABLE_H_
#define QUARN_GROUPING_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "grouping/spread.h"
#include "util.h"

namespace quarn {

// The value types a key's TYPE names; kOther for module types.
enum class KeyType : uint8_t { kUnknown, kString, kList, kSet, kZset, kHash, kStream, kOther };
inline constexpr size_t kKeyTypes = 8;
// "string", "list", ...; "" for kUnknown.
std::string_view KeyTypeName(KeyType type);
// The type of a TYPE reply's text ("none" and unknown names give kOther).
KeyType KeyTypeOf(std::string_view name);

// The filters that filter nothing, and so are no filter at all: a glob that
// every key matches ("*"), and type names (as -type takes them) that name
// every type a filter can name, string to stream.
bool MatchesEveryKey(std::string_view glob);
bool NamesEveryType(const std::vector<std::string>& names);
// The type names of a filter as a set, sorted and each once: -type lists
// them in the order given, and hash,zset is zset,hash.
std::vector<std::string> TypeSet(std::vector<std::string> names);

// How a value is laid out in the server's memory, as OBJECT ENCODING
// names it; kUnknown where it was not asked or cannot be known.
enum class Encoding : uint8_t {
  kUnknown,
  kRaw,
  kEmbstr,
  kInt,
  kListpack,
  kListpackEx,  // a hash with field TTLs, in a listpack (Redis 7.4+)
  kQuicklist,
  kIntset,
  kHashtable,
  kSkiplist,
  kStream,
  kZiplist,     // servers before 7.0
  kLinkedlist,  // servers before 3.2
  kZipmap,      // servers before 2.6
  kOther,       // a name this tool does not know (a module's, a later server's)
};
inline constexpr size_t kEncodings = 15;
// "raw", "embstr", ...; "" for kUnknown, "other" for kOther.
std::string_view EncodingName(Encoding encoding);
// The encoding an OBJECT ENCODING reply names (unknown names give kOther).
Encoding EncodingOf(std::string_view name);

// How long a group's keys have gone unread (OBJECT IDLETIME, or an RDB
// file's LRU record), where known: under a minute, an hour, a day, 7 days,
// 30 days, and longer.
inline constexpr size_t kIdleBuckets = 6;
// "lt_1m", "lt_1h", "lt_1d", "lt_7d", "lt_30d", "ge_30d".
std::string_view IdleBucketName(size_t bucket);
// The bucket of an idle time in seconds (>= 0).
size_t IdleBucket(uint64_t idle);

// How often a group's keys are read, by the server's LFU counter (OBJECT
// FREQ, or an RDB file's LFU record; 0..255, logarithmic, 5 for a new
// key): below 5 (cooled since written), 5-9, 10-19, 20-49, 50 and over.
inline constexpr size_t kFreqBuckets = 5;
// "lt_5", "lt_10", "lt_20", "lt_50", "ge_50".
std::string_view FreqBucketName(size_t bucket);
size_t FreqBucket(uint64_t freq);

// How the remaining lives of a group's keys are spread: no expiry, under a
// minute, an hour, a day, 7 days, 30 days, and longer.
inline constexpr size_t kTtlBuckets = 7;
// "none", "lt_1m", "lt_1h", "lt_1d", "lt_7d", "lt_30d", "ge_30d".
std::string_view TtlBucketName(size_t bucket);
// The bucket of a TTL in seconds (-1: no expiry).
size_t TtlBucket(int64_t ttl);

// Adds b to *a, or leaves *a at the type's largest value where the sum would
// pass it; true then. Every count and byte sum of a group adds this way:
// no sum wraps, and a sum that saturates tells of input no server holds
// (a group past 2^64 - 1 bytes), which the grouping reports as a failure.
template <typename T>
[[nodiscard]] inline bool AddSaturating(T* a, T b) {
  if (__builtin_add_overflow(*a, b, a)) [[unlikely]] {
    *a = ~T{0};
    return true;
  }
  return false;
}

// What a group's keys hold and how they are read, with -facts (and from
// RDB files, where most of it costs nothing). Each fact is counted over the
// keys where it is known, which its own count says.
struct GroupFacts {
  uint64_t ElementsKnown = 0;    // keys whose element count is known
  uint64_t Elements = 0;         // their elements (fields, members, entries; a string's bytes)
  uint64_t LargestElements = 0;  // the most elements of one key
  std::string LargestElementsKey;
  uint64_t Encodings[kEncodings] = {};  // keys by Encoding; [0]: not known
  Spread Sizes;                         // the keys' sizes (by the metric in use)
  uint64_t IdleKnown = 0;               // keys whose idle time is known
  uint128 IdleSum = 0;                  // their idle seconds
  uint64_t IdleHistogram[kIdleBuckets] = {};
  uint64_t FreqKnown = 0;  // keys whose LFU counter is known
  uint64_t FreqSum = 0;
  uint64_t FreqHistogram[kFreqBuckets] = {};
  // Keys whose memory the RDB model cannot know (module types): their
  // serialized length stands in.
  uint64_t Unmodelled = 0;

  // Adds other's facts, as if its keys had been counted here; true when a
  // sum saturated.
  [[nodiscard]] bool Merge(const GroupFacts& other);
};

// A value held apart, copied with its holder: a group without facts costs
// a pointer, not their few hundred bytes (the prefix tree holds a Report
// per node).
template <typename T>
class Boxed {
 public:
  Boxed() = default;
  Boxed(const Boxed& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  Boxed& operator=(const Boxed& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(Boxed&&) noexcept = default;

  explicit operator bool() const { return p_ != nullptr; }
  T* get() const { return p_.get(); }
  T* operator->() const { return p_.get(); }
  T& operator*() const { return *p_; }
  // The value, made (empty) when there is none yet.
  T& Make() {
    if (!p_) p_ = std::make_unique<T>();
    return *p_;
  }
  void reset() { p_.reset(); }

 private:
  std::unique_ptr<T> p_;
};

// The statistics of one key group. The CSV shows the first five; the
// others feed the JSON and HTML reports.
struct Report {
  std::string Key;           // the group name: prefix + delimiter + "*", as in "user:*"
  uint64_t Count = 0;        // keys counted, with and without expiry
  uint64_t Size = 0;         // sum of the keys' sizes as the server reports them
  uint64_t NeverExpire = 0;  // keys without expiry
  uint64_t AvgTtl = 0;       // mean TTL in seconds of the other keys; set by Finish()
  uint128 TtlSum = 0;        // exact sum of the TTLs behind AvgTtl
  uint64_t Memory = 0;       // sum of the keys' MEMORY USAGE, with -size both
  uint64_t Estimated = 0;    // keys whose size is an estimate
  uint64_t TtlHistogram[kTtlBuckets] = {};
  uint64_t Types[kKeyTypes] = {};  // by KeyType, with -types
  std::string BiggestKey;          // the largest key (by Size; equal sizes: by bytes)
  uint64_t BiggestSize = 0;

  // With -facts: see GroupFacts; null without.
  Boxed<GroupFacts> Facts;

  void Finish() { AvgTtl = RoundedAverage(TtlSum, Count > NeverExpire ? Count - NeverExpire : 0); }
  // Adds other's counts, as if its keys had been counted here; true when a
  // sum saturated (see AddSaturating).
  [[nodiscard]] bool Merge(const Report& other);
};

// The groups of one database as they are counted: a map from group name to
// the group's counters. It is flat, so that a keyspace of one group per key
// costs no allocation per group: the counters sit in blocks of fixed
// records, the names and biggest keys in blocks of bytes, and an
// open-addressing index finds a name's record. Once sorted, it is the
// finished, ordered list of a database's groups, read through Fill.
class KeyReports {
 public:
  // One group's counters; its name and biggest key are held by the
  // KeyReports. Types are held apart, only once a key's type is known, and
  // so are facts, only for a group that gets them.
  struct Entry {
    uint64_t hash;
    const char* name;
    char* biggest;
    uint32_t name_size;
    uint32_t biggest_size;
    uint32_t biggest_capacity;
    uint32_t facts;  // the group's GroupFacts' index + 1; 0: none (in what was padding)
    uint64_t Count;
    uint64_t Size;
    uint64_t NeverExpire;
    uint128 TtlSum;
    uint64_t Memory;
    uint64_t Estimated;
    uint64_t TtlHistogram[kTtlBuckets];
    uint64_t BiggestSize;

    std::string_view Name() const { return {name, name_size}; }
    std::string_view Biggest() const { return {biggest, biggest_size}; }
  };

  KeyReports() = default;
  KeyReports(KeyReports&&) noexcept = default;
  KeyReports& operator=(KeyReports&&) noexcept = default;
  KeyReports(const KeyReports&) = delete;
  KeyReports& operator=(const KeyReports&) = delete;

  // The index of the group named name, added with zero counters when it is
  // not there yet (*added then). REQUIRES: not sorted; fewer than 2^32 - 1
  // groups (a terabyte of them).
  uint32_t FindOrAdd(std::string_view name, bool* added) {
    return FindOrAdd(name, HashOf(name), added);
  }
  // The same, for a name whose HashOf is known already.
  uint32_t FindOrAdd(std::string_view name, uint64_t hash, bool* added);
  // The hash the index files a name under: its words multiplied into each
  // other, 128 bits folded to 64 (as wyhash does), inline; a name of up to
  // 16 bytes, most of them, in two loads.
  static uint64_t HashOf(std::string_view name) {
    const auto* p = reinterpret_cast<const unsigned char*>(name.data());
    size_t n = name.size();
    uint64_t seed = kHashSeed ^ Mix(n ^ kHashMul1, kHashMul0);
    uint64_t a = 0, b = 0;
    if (n <= 16) {
      if (n >= 8) {
        a = Load(p, 8);
        b = Load(p + n - 8, 8);
      } else if (n >= 4) {
        a = Load(p, 4);
        b = Load(p + n - 4, 4);
      } else if (n > 0) {
        a = uint64_t{p[0]} << 16 | uint64_t{p[n >> 1]} << 8 | p[n - 1];
      }
    } else {
      const unsigned char* const end = p + n;
      for (; n > 16; n -= 16, p += 16) seed = Mix(Load(p, 8) ^ kHashMul1, Load(p + 8, 8) ^ seed);
      a = Load(end - 16, 8);
      b = Load(end - 8, 8);
    }
    return Mix(kHashMul1 ^ name.size(), Mix(a ^ kHashMul1, b ^ seed));
  }
  Entry& at(uint32_t i) { return BlockOf(i)[i % kBlockEntries]; }
  const Entry& at(uint32_t i) const { return BlockOf(i)[i % kBlockEntries]; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Counts a key of a known type (not kUnknown) in group i; true when the
  // count saturated.
  bool AddType(uint32_t i, KeyType type, uint64_t n = 1);
  // Makes key group i's biggest key.
  void SetBiggest(uint32_t i, std::string_view key);
  // Counts one key's facts into group i's GroupFacts, made when the group
  // has none yet: its size into the spread; elements (< 0: not known) with
  // the key as the largest where it holds the most; its encoding; idle
  // seconds and LFU counter (< 0: not known); whether the memory model
  // could not size it. True when a sum saturated; *grew set when the facts
  // took more memory.
  bool AddFacts(uint32_t i, std::string_view key, uint64_t size, int64_t elements,
                Encoding encoding, int64_t idle, int freq, bool unmodelled, bool* grew);
  // Group i's facts; null when none of its keys had any.
  const GroupFacts* FactsOf(uint32_t i) const {
    const uint32_t f = at(i).facts;
    return f == 0 ? nullptr : &facts_[(f - 1) / kFactsBlockEntries][(f - 1) % kFactsBlockEntries];
  }
  // Adds a finished or decoded Report's counters to group i, as if its keys
  // had been counted here; true when a sum saturated.
  [[nodiscard]] bool Merge(uint32_t i, const Report& r);
  // Adds group j of other to group i; true when a sum saturated.
  [[nodiscard]] bool Merge(uint32_t i, const KeyReports& other, uint32_t j);

  // Room for n groups in the index at once, so that it is not grown step by
  // step.
  void Reserve(size_t n);
  // Room for the records of n groups mapped at once, in one mapping: taken
  // only as the records are added (and not counted by bytes() before), but
  // mapped without a call per block that holds the process's lock of its
  // mappings while other threads' tables grow too.
  void ReserveRecords(size_t n);
  // The bytes held, as near as the allocator allows, including what Sort
  // will take: the ceiling on the groups counts this.
  uint64_t bytes() const;

  // Orders the groups as SortReports does and frees the index: the table is
  // finished then, and read in order through sorted().
  void Sort();
  // The groups' indexes in report order. REQUIRES: Sort() was called.
  const std::vector<uint32_t>& sorted() const { return order_; }

  // Sets *r to group i, finished (AvgTtl set), its name as Key.
  void Fill(uint32_t i, Report* r) const;
  // Asks the processor to fetch group i's record, or its name and biggest
  // key, ahead of a Fill.
  //
  // The prefetches are inlined wherever they are asked for, whatever the
  // optimization level: to GCC a function that only prefetches has no
  // effect (it finds it pure), and a call to one that it did not inline is
  // deleted. At -O2, which inlines less than -O3, the records' and names'
  // prefetches of a merge and of the writers' walk were all gone, and a
  // -merge took twice the CPU.
  [[gnu::always_inline]] void Prefetch(uint32_t i) const {
    const char* p = reinterpret_cast<const char*>(&at(i));
    __builtin_prefetch(p);
    __builtin_prefetch(p + 64);
    __builtin_prefetch(p + 128);
  }
  [[gnu::always_inline]] void PrefetchNames(uint32_t i) const {
    __builtin_prefetch(at(i).name);
    __builtin_prefetch(at(i).biggest);
  }
  // Asks the processor to fetch what FindOrAdd(name) reads, a while ahead
  // of it, in steps some groups apart: 0 the index slot, 1 (once that has
  // come) the record it points to, 2 the record's name and biggest key
  // (which a merge compares). A reader of many
  // finished groups that asks ahead for each does not wait for memory at
  // every group.
  [[gnu::always_inline]] void PrefetchFind(std::string_view name, int step) const {
    PrefetchFind(HashOf(name), step);
  }
  // The same, by the name's HashOf: a reader that hashes each name once.
  [[gnu::always_inline]] void PrefetchFind(uint64_t hash, int step) const {
    if (capacity_ == 0) return;
    const uint64_t* slot = &slots_[hash & (capacity_ - 1)];
    if (step == 0) {
      __builtin_prefetch(slot);
      return;
    }
    if (*slot == 0 || (*slot & ~uint64_t{0xffffffff}) != (hash >> 32 << 32)) return;
    const auto i = static_cast<uint32_t>((*slot & 0xffffffff) - 1);
    if (step == 1) {
      Prefetch(i);
    } else {
      PrefetchNames(i);
    }
  }

 private:
  // Blocks of 2 MB, the size of a huge page: a large table is spread all
  // over memory, and read out of order it would miss the TLB at every
  // group.
  static constexpr size_t kBlockBytes = 2 << 20;
  static constexpr size_t kBlockEntries = kBlockBytes / sizeof(Entry);
  // Mapped from the system and given back to it whole when freed: blocks
  // from the allocator's heap, freed at a spill, would stay taken, and
  // aligned ones would not be reused but add up.
  struct Unmap {
    size_t bytes;  // mapped, from lead bytes before the block
    size_t lead;
    void operator()(void* p) const;
  };
  template <typename T>
  using Block = std::unique_ptr<T[], Unmap>;
  // Zeroed room for n Ts, 2 MB aligned, in huge pages when huge and the
  // system offers them.
  template <typename T>
  static Block<T> Allocate(size_t n, bool huge);

  // The types are counted in smaller blocks, zeroed when made.
  static constexpr size_t kTypeBlockEntries = 1024;
  // Facts sit in blocks of their own, in the order groups first get them:
  // a run without facts makes none, and one with them a record per group
  // that has some. A block's room is taken as it fills, so that the
  // ceiling counts only the records made.
  static constexpr size_t kFactsBlockEntries = 256;

  Entry* BlockOf(uint32_t i) const { return blocks_[i / kBlockEntries].get(); }

  static constexpr uint64_t kHashSeed = 0xa0761d6478bd642fULL;
  static constexpr uint64_t kHashMul0 = 0xe7037ed1a0b428dbULL;
  static constexpr uint64_t kHashMul1 = 0x8ebc6af09c88c6e3ULL;
  static uint64_t Load(const unsigned char* p, size_t k) {
    uint64_t v = 0;
    std::memcpy(&v, p, k);
    return v;
  }
  static uint64_t Mix(uint64_t a, uint64_t b) {
    const uint128 m = static_cast<uint128>(a) * b;
    return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
  }
  // Group i's counts by KeyType; null while none of its keys had a type.
  const uint64_t* TypesOf(uint32_t i) const;
  // Group i's facts, made empty when it has none yet.
  GroupFacts& MakeFacts(uint32_t i);
  // Group i's facts merged with other; true when a sum saturated.
  bool MergeFacts(uint32_t i, const GroupFacts& other);
  char* Bytes(size_t n);
  void Resize(size_t capacity);
  void Place(uint64_t hash, uint32_t i);

  std::vector<Block<Entry>> blocks_;
  std::vector<std::unique_ptr<uint64_t[]>> types_;  // per block, once a type is known
  uint64_t type_blocks_ = 0;                        // of types_ that are made
  std::vector<std::vector<GroupFacts>> facts_;      // each reserved whole: never moved
  uint32_t facts_size_ = 0;
  // What the facts hold on the heap beyond their records (the spreads'
  // buckets, the largest keys' bytes), as near as their capacities tell.
  uint64_t facts_heap_ = 0;
  std::vector<Block<char>> bytes_;  // names and biggest keys
  uint64_t byte_blocks_size_ = 0;   // bytes in bytes_'s blocks
  char* free_ = nullptr;            // of the last block of bytes_
  size_t free_size_ = 0;
  // An index slot: the hash's high 32 bits, then the entry's index + 1 (0:
  // empty). The capacity is a power of two.
  Block<uint64_t> slots_;
  size_t capacity_ = 0;
  size_t size_ = 0;
  std::vector<uint32_t> order_;
};

// Orders groups largest Size first; groups of equal Size by name, byte by
// byte, so that two runs on the same data write the same files.
struct SortReports {
  static bool Less(const Report& a, const Report& b) {
    if (a.Size != b.Size) return a.Size > b.Size;
    return a.Key < b.Key;
  }
  static void Sort(std::vector<Report>* reports);
};

// Orders keys largest size first, equal sizes by their bytes.
bool BiggerKey(uint64_t size_a, std::string_view a, uint64_t size_b, std::string_view b);

// Sorts groups as SortReports orders them, comparing names only where the
// sizes and the names' first bytes tie.
void SortGroups(std::vector<Report>* groups);

}  // namespace quarn

#endif  // QUARN_GROUPING_TABLE_H_
