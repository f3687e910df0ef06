// Grouping: which group a key falls into (the delimiters and the split),
// the statistics of a group (Report), adding a counted key to them, merging
// the groups of two sources and ordering the finished groups.
#ifndef QUARN_GROUPING_H_
#define QUARN_GROUPING_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "spill.h"
#include "storages/file.h"
#include "storages/status.h"
#include "util.h"

namespace quarn {

using storages::Status;

// The value types a key's TYPE names; kOther for module types.
enum class KeyType : uint8_t { kUnknown, kString, kList, kSet, kZset, kHash, kStream, kOther };
inline constexpr size_t kKeyTypes = 8;
// "string", "list", ...; "" for kUnknown.
std::string_view KeyTypeName(KeyType type);
// The type of a TYPE reply's text ("none" and unknown names give kOther).
KeyType KeyTypeOf(std::string_view name);

// How the remaining lives of a group's keys are spread: no expiry, under a
// minute, an hour, a day, 7 days, 30 days, and longer.
inline constexpr size_t kTtlBuckets = 7;
// "none", "lt_1m", "lt_1h", "lt_1d", "lt_7d", "lt_30d", "ge_30d".
std::string_view TtlBucketName(size_t bucket);
// The bucket of a TTL in seconds (-1: no expiry).
size_t TtlBucket(int64_t ttl);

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

  void Finish() { AvgTtl = RoundedAverage(TtlSum, Count - NeverExpire); }
  // Adds other's counts, as if its keys had been counted here.
  void Merge(const Report& other);
};

// Hashes strings and string views alike, so that a group can be looked up
// without building a std::string for every key.
struct GroupNameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

// The groups of one database while it is swept, by group name.
using KeyReports = std::unordered_map<std::string, Report, GroupNameHash, std::equal_to<>>;

// The finished groups of every swept database, largest Size first.
using DBReports = std::map<uint64_t, std::vector<Report>>;

// Orders groups largest Size first; groups of equal Size by name, byte by
// byte, so that two runs on the same data write the same files.
struct SortReports {
  static bool Less(const Report& a, const Report& b) {
    if (a.Size != b.Size) return a.Size > b.Size;
    return a.Key < b.Key;
  }
  static void Sort(std::vector<Report>* reports);
};

// One delimiter: the bytes a key is split at.
struct Delimiter {
  std::string text;
};

// Turns delimiter texts into Delimiters, dropping empty ones (an empty
// delimiter would split every key before its first byte).
std::vector<Delimiter> MakeDelimiters(const std::vector<std::string>& texts);

// The SCAN MATCH pattern that keeps keys holding a byte of some delimiter:
// "*[" + the delimiters' bytes + "]*", "*[#:]*" by default. The bytes that
// are special inside a glob class (\ [ ] ^ -) are escaped, so every
// delimiter matches as the text it is.
std::string MatchPattern(const std::vector<Delimiter>& delimiters);

// Where a key splits: the delimiter whose first occurrence comes earliest,
// the earlier one in the list on a tie. A match at the key's first byte is a
// match: ":a" splits at 0 and falls into the group ":*".
struct Split {
  size_t position;   // byte position of the delimiter in the key
  size_t delimiter;  // index into the delimiter list
};
std::optional<Split> FindSplit(std::string_view key, const std::vector<Delimiter>& delimiters);

// Sets *name to the group of a key split at split: the bytes before the
// delimiter, the delimiter, "*".
void GroupName(std::string_view key, const Split& split, const std::vector<Delimiter>& delimiters,
               std::string* name);

// The group name of a key, or nothing when no delimiter occurs in it.
std::optional<std::string> GroupOf(std::string_view key, const std::vector<Delimiter>& delimiters);

// What a source found out about one key it counts.
struct KeyFacts {
  std::string_view key;  // the key's bytes
  Split split;           // where it splits, by FindSplit
  int64_t ttl = -1;      // seconds to live; -1: no expiry
  uint64_t size = 0;     // bytes, by the size metric in use
  uint64_t memory = 0;   // MEMORY USAGE, with -size both
  KeyType type = KeyType::kUnknown;
  bool estimated = false;  // size is an estimate, not the server's exact figure
};

// One of a database's biggest keys.
struct TopKey {
  std::string key;
  uint64_t size = 0;
  uint64_t memory = 0;
  int64_t ttl = -1;
  KeyType type = KeyType::kUnknown;
};

// Orders keys largest size first, equal sizes by their bytes.
bool BiggerKey(uint64_t size_a, std::string_view a, uint64_t size_b, std::string_view b);

// The N biggest keys of a database: a bounded heap, so that memory does not
// grow with the keyspace.
class TopKeys {
 public:
  explicit TopKeys(size_t n) : n_(n) {}
  void Add(const KeyFacts& facts);
  void Merge(TopKeys&& other);
  // The keys, biggest first; empty afterwards.
  std::vector<TopKey> Finish();
  size_t limit() const { return n_; }

 private:
  void Push(TopKey key);

  size_t n_;
  std::vector<TopKey> heap_;  // the smallest of the kept keys on top
};

// Receives every key a source counts, each once.
class KeySink {
 public:
  virtual ~KeySink() = default;
  virtual void Add(const KeyFacts& facts) = 0;
  // A failure of the sink itself (a scratch file that cannot be written);
  // the source stops at it.
  virtual Status status() const { return Status::OK(); }
};

// Counts keys into their groups, and keeps the database's biggest keys.
// While counting, a group's name is held once, as the key of its entry in
// the map; Report::Key is filled in when the groups are finished.
class Groups : public KeySink {
 public:
  // delimiters must outlive the Groups and be those the keys were split by.
  // top: how many of the biggest keys to keep. spill (may be null, must
  // outlive the Groups): past its ceiling, the groups go to scratch files.
  explicit Groups(const std::vector<Delimiter>* delimiters, size_t top = 0,
                  const SpillOptions* spill = nullptr);
  ~Groups() override;
  Groups(const Groups&) = delete;
  Groups& operator=(const Groups&) = delete;

  void Add(const KeyFacts& facts) override;
  Status status() const override { return status_; }

  // Adds the groups of other to these, as if its keys had been added here.
  // REQUIRES: other's groups are not finished (AvgTtl not yet set).
  void Merge(KeyReports&& other);
  void Merge(Groups&& other);

  // The database holds about `keys` keys: once the groups turn out many,
  // the map is sized for that many at once rather than grown step by step.
  void ExpectKeys(uint64_t keys) { expected_keys_ = keys; }

  // Keys counted.
  uint64_t keys() const { return keys_; }
  TopKeys& top() { return top_; }

  // The groups, finished and sorted by SortReports; the Groups are empty
  // afterwards. REQUIRES: nothing was spilled (no SpillOptions).
  std::vector<Report> Finish();

  // The groups, finished and sorted, into *memory when they stayed in
  // memory, and *sorted either way (pointing into *memory then).
  [[nodiscard]] Status Finish(std::vector<Report>* memory, SortedGroups* sorted);

  const KeyReports& reports() const { return reports_; }
  // Scratch partitions that outgrew the ceiling and were split again.
  uint64_t splits() const { return splits_; }

 private:
  // The bytes a group takes in memory, as near as the allocator allows,
  // rounded up so that the ceiling holds.
  static uint64_t GroupBytes(size_t name, size_t biggest);
  void Grew(uint64_t bytes);
  // Writes every group in memory to the scratch partitions and empties the
  // map.
  Status SpillAll();
  Status SpillPartition(storages::TempFile* file, int depth,
                        std::vector<std::unique_ptr<storages::TempFile>>* runs);

  const std::vector<Delimiter>* delimiters_;
  const SpillOptions* spill_;
  KeyReports reports_;
  TopKeys top_;
  uint64_t keys_ = 0;
  uint64_t bytes_ = 0;  // of the groups in memory
  uint64_t expected_keys_ = 0;
  bool sized_ = false;
  std::vector<std::unique_ptr<storages::TempFile>> partitions_;
  uint64_t spilled_bytes_ = 0;
  uint64_t splits_ = 0;
  Status status_;
  std::string name_;  // scratch space of Add
};

// Sorts groups as SortReports orders them, comparing names only where the
// sizes and the names' first bytes tie.
void SortGroups(std::vector<Report>* groups);

}  // namespace quarn

#endif  // QUARN_GROUPING_H_
