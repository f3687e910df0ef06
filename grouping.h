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

#include "util.h"

namespace quarn {

// The statistics of one key group.
struct Report {
  std::string Key;           // the group name: prefix + delimiter + "*", as in "user:*"
  uint64_t Count = 0;        // keys counted, with and without expiry
  uint64_t Size = 0;         // sum of the keys' sizes as the server reports them
  uint64_t NeverExpire = 0;  // keys without expiry
  uint64_t AvgTtl = 0;       // mean TTL in seconds of the other keys; set by Finish()
  uint128 TtlSum = 0;        // exact sum of the TTLs behind AvgTtl

  void Finish() { AvgTtl = RoundedAverage(TtlSum, Count - NeverExpire); }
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
};

// Receives every key a source counts, each once.
class KeySink {
 public:
  virtual ~KeySink() = default;
  virtual void Add(const KeyFacts& facts) = 0;
};

// Counts keys into their groups.
class Groups : public KeySink {
 public:
  // delimiters must outlive the Groups and be those the keys were split by.
  explicit Groups(const std::vector<Delimiter>* delimiters) : delimiters_(delimiters) {}

  void Add(const KeyFacts& facts) override;

  // Adds the groups of other to these, as if its keys had been added here.
  // REQUIRES: other's groups are not finished (AvgTtl not yet set).
  void Merge(KeyReports&& other);

  // The groups, finished and sorted by SortReports; the Groups are empty
  // afterwards.
  std::vector<Report> Finish();

  const KeyReports& reports() const { return reports_; }
  KeyReports& mutable_reports() { return reports_; }

 private:
  const std::vector<Delimiter>* delimiters_;
  KeyReports reports_;
  std::string name_;  // scratch space of Add
};

}  // namespace quarn

#endif  // QUARN_GROUPING_H_
