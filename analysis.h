// The analysis of one server: the sweep over its databases that groups keys
// by prefix, and the CSV reports written from the groups.
#ifndef QUARN_ANALYSIS_H_
#define QUARN_ANALYSIS_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storages/redis.h"
#include "storages/status.h"
#include "util.h"

namespace quarn {

using storages::Status;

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

// One delimiter of the -prefixes option.
struct Delimiter {
  std::string pattern;  // as the user wrote it, for the MATCH pattern: "\["
  std::string text;     // with the escapes removed, for the substring search: "["
};

// Turns the delimiters as written into Delimiters, dropping empty ones (an
// empty delimiter would split every key before its first byte).
std::vector<Delimiter> MakeDelimiters(const std::vector<std::string>& written);

// The SCAN MATCH pattern that keeps keys holding a character of some
// delimiter: "*[" + the written delimiters + "]*", "*[#:]*" by default.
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

// The name of the report of database db: "redis-analysis-" + the server id
// with its first ':' replaced by '-' + "-" + db + ".csv".
std::string ReportFileName(const std::string& server_id, uint64_t db);

// Which number a group's Size adds up.
enum class SizeMetric {
  kSerialized,  // DEBUG OBJECT's serializedlength: the key's size in an RDB file
  kMemory,      // MEMORY USAGE key SAMPLES 0: the bytes it takes in the server's memory
  kAuto,        // serialized where the server allows DEBUG, memory otherwise
};

// Told how the sweep advances, for a progress display. Called on the
// sweep's thread.
class SweepObserver {
 public:
  virtual ~SweepObserver() = default;
  // The size metric is decided (-size auto), before any database.
  virtual void SizeChosen(SizeMetric metric) { (void)metric; }
  // Database db, the index-th of count, is about to be swept.
  virtual void DatabaseStarted(uint64_t db, size_t index, size_t count) = 0;
  // Of the database's hash table, the fraction `covered` (0 to below 1) has
  // been walked and counted, holding `keys` counted keys. Never goes back.
  virtual void Advanced(double covered, uint64_t keys) = 0;
  // The database is done: all of it walked, `keys` keys counted.
  virtual void DatabaseDone(uint64_t keys) = 0;
};

// The fraction of a hash table that SCAN has walked before it is asked for
// cursor: Redis advances cursors in reversed-bit order, so the reversed
// cursor read as a binary fraction grows from 0 towards 1.
double CoveredBefore(uint64_t cursor);

struct SweepOptions {
  // How many keys' TTL and DEBUG OBJECT requests may be in flight at once;
  // 1 sends one request at a time and waits for each reply.
  size_t pipeline = 1024;
  // How often a failed connection or page is tried again, waiting 100 ms,
  // then twice as long each time up to 5 s; the count starts anew after
  // every page counted.
  int retries = 5;
  // Bounds the connect and every wait for a reply; 0 waits for ever.
  std::chrono::milliseconds timeout{30000};
  // For AUTH with an ACL user name; empty sends AUTH with the password alone.
  std::string user;
  SizeMetric size = SizeMetric::kSerialized;
  // At most this many keys asked about per second, over the whole run; 0
  // for no limit.
  uint64_t rate = 0;
  // The databases to sweep; empty for every database the server lists.
  std::vector<uint64_t> databases;
  SweepObserver* observer = nullptr;  // not owned; may be null
};

class Analysis {
 public:
  explicit Analysis(const SweepOptions& options = {}) : options_(options) {}
  Analysis(const Analysis&) = delete;
  Analysis& operator=(const Analysis&) = delete;
  ~Analysis() { Close(); }

  // Connects and authenticates, trying again after a transport failure
  // (options.retries). On failure returns the client's error unchanged and
  // holds no client.
  [[nodiscard]] Status Open(const std::string& host, uint16_t port, const std::string& password);

  // Closes the connection, if there is one. Safe after a failed Open.
  void Close();

  // Sweeps every database the server lists and fills Reports.
  // REQUIRES: a successful Open; delimiters holds a non-empty delimiter.
  // Server error replies to a key's TTL or DEBUG OBJECT are absorbed (the
  // TTL counts as 0, the size as 0) and summed up in Warnings(). A broken
  // connection, a LOADING or BUSY server or a refused page is waited for,
  // the connection made anew and the walk resumed where it stopped, within
  // options.retries. Any other failure, or one that outlasts the retries,
  // stops the sweep: the databases finished before it stay in Reports, the
  // one being swept is left out, and the failure names it.
  [[nodiscard]] Status Start(const std::vector<std::string>& delimiters);

  // Writes one CSV file per database of Reports into folder, creating the
  // folder and its parents when missing. Each file is written under a
  // temporary name and renamed over the final one, so an older report is
  // replaced whole or not at all. Stops at the first failure and returns it;
  // files finished before it stay.
  [[nodiscard]] Status SaveReports(const std::string& folder);

  // Lines for the operator about absorbed failures, such as a server that
  // refuses DEBUG; empty when nothing was absorbed.
  std::vector<std::string> Warnings() const;

  // Which size the sweep used: kSerialized or kMemory (kAuto is decided at
  // the start of Start).
  SizeMetric size_metric() const { return size_metric_; }

  DBReports Reports;

 private:
  // The outcome of asking about one key.
  struct KeyFacts {
    int64_t ttl = 0;
    uint64_t size = 0;
    bool vanished = false;
    bool ttl_failed = false;   // absorbed: counts as TTL 0
    bool size_failed = false;  // absorbed: counts as 0 bytes
    std::string failure;       // what was absorbed, for Warnings()
  };

  Status SweepDatabase(uint64_t db, std::vector<Report>* groups);
  Status Walk(uint64_t* cursor, bool* progressed, bool* retry, KeyReports* reports);
  // Decides kAuto: DEBUG OBJECT of a key that does not exist says whether
  // the server runs DEBUG at all.
  Status ChooseSizeMetric();
  // The command behind the size metric in use, for messages.
  std::string SizeCommand() const;
  // How long to wait before the next key may be asked about under
  // options_.rate; zero when it may be asked about now.
  std::chrono::steady_clock::duration RateWait();
  // Waits and reconnects after fault, until it works or *failures reaches
  // options_.retries; then returns the fault.
  Status Recover(Status fault, int* failures);
  // Apply the rules for absorbed failures to a TTL or DEBUG OBJECT answer;
  // return only the failures that the key cannot be counted through.
  Status AbsorbTtl(const Status& s, KeyFacts* facts);
  Status AbsorbSize(const Status& s, KeyFacts* facts);
  void CountKey(std::string_view key, const Split& split, const KeyFacts& facts,
                KeyReports* reports);

  std::unique_ptr<storages::RedisClient> redis_;
  std::vector<Delimiter> delimiters_;
  std::string pattern_;
  SweepOptions options_;
  std::string group_name_;  // scratch space of CountKey

  // Absorbed failures, for Warnings().
  uint64_t ttl_failures_ = 0;
  std::string first_ttl_failure_;
  uint64_t size_failures_ = 0;
  std::string first_size_failure_;
  std::string size_refused_;  // the server's message once the size command is refused
  SizeMetric size_metric_ = SizeMetric::kSerialized;
  std::chrono::steady_clock::time_point rate_start_;
  uint64_t rate_asked_ = 0;  // keys asked about since rate_start_
  uint64_t db_keys_ = 0;     // keys counted in the database being swept
};

}  // namespace quarn

#endif  // QUARN_ANALYSIS_H_
