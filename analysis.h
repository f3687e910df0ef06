// Analysis: the run. It connects, lists the databases, decides the size
// metric, runs one Sweep per database into its groups, keeps the finished
// groups and hands them to the report writers.
#ifndef QUARN_ANALYSIS_H_
#define QUARN_ANALYSIS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sources/cluster.h"
#include "sources/merged.h"
#include "sources/sentinel.h"
#include "defaults.h"
#include "grouping/groups.h"
#include "reports/report.h"
#include "storages/redis.h"
#include "storages/status.h"
#include "sources/sweep.h"

namespace quarn {

using storages::Status;

// Told how the run advances, for a progress display. Called on the run's
// thread; while a cluster's database is swept, Advanced and ShardsAdvanced
// come from the shards' threads, one call at a time.
class SweepObserver : public ClusterProgress {
 public:
  // The size metric is decided (-size auto), before any database.
  virtual void SizeChosen(SizeMetric metric) { (void)metric; }
  // The databases to sweep hold total_keys keys (0 when not known).
  virtual void RunStarted(uint64_t total_keys) { (void)total_keys; }
  // Database db, the index-th of count, holding about `keys` keys (0 when
  // not known), is about to be swept.
  virtual void DatabaseStarted(uint64_t db, size_t index, size_t count, uint64_t keys) = 0;
  // The database is done: all of it walked, `keys` keys counted.
  virtual void DatabaseDone(uint64_t keys) = 0;
};

// What the run learnt of one database beside its groups.
struct DatabaseFacts {
  uint64_t keys = 0;  // as the server (or the file) counts them
  bool keys_known = false;
  uint64_t matched = 0;  // keys counted in groups
  std::vector<TopKey> top_keys;
  SortedGroups groups;  // in memory (in Reports) or in a scratch file
};

struct RunOptions {
  // How many keys' TTL and size requests may be in flight at once; 1 sends
  // one request at a time and waits for each reply.
  size_t pipeline = kDefaultPipeline;
  // How often a failed connection or page is tried again (see Backoff).
  int retries = kDefaultRetries;
  // Bounds the connect and every wait for a reply; 0 waits for ever.
  std::chrono::milliseconds timeout{kDefaultTimeoutSeconds * 1000};
  // For AUTH with an ACL user name; empty sends AUTH with the password alone.
  std::string user;
  // Not empty: connect to this Unix socket instead of host:port; the
  // reports are named after the socket file.
  std::string unix_path;
  storages::TlsOptions tls;
  SizeMetric size = SizeMetric::kSerialized;
  // At most this many keys asked about per second, over the whole run (on
  // each node of a cluster); 0 for no limit.
  uint64_t rate = kDefaultRate;
  // Whether a cluster node given is swept with its whole cluster, each
  // shard on a replica (replicas), `parallel` shards at once (0: all, at
  // most kDefaultParallelShards). See ClusterRun.
  ClusterMode cluster = ClusterMode::kAuto;
  bool replicas = false;
  size_t parallel = 0;
  // The databases to sweep; empty for every database the server lists.
  std::vector<uint64_t> databases;
  // Biggest keys kept per database.
  size_t top = 0;
  // Bytes the groups of a database may take in memory before they go to
  // scratch files (in TMPDIR, or the report folder); 0 for no ceiling.
  uint64_t max_memory = 0;
  // Also ask each key's TYPE.
  bool types = false;
  // Filters: only keys matching the glob match (empty: all) and of the
  // wanted types (empty: all) are counted; the biggest keys are those of
  // at least min_size bytes.
  std::string match;
  std::vector<KeyType> wanted_types;
  uint64_t min_size = 0;
  // No request keeps the server busy longer than this many ms (sizes
  // estimated where needed); 0 asks every size exactly.
  uint64_t max_block_ms = 0;
  // Other clients' latency may rise by at most this many ms: a probe
  // connection paces the sweep; 0 for full speed and no probe.
  uint64_t max_latency_ms = 0;
  // The reports to write: "csv" (one per database, as soon as it is done),
  // "json" and "html" (one per run, when it is done).
  std::vector<std::string> formats = {"csv"};
  // An earlier run's JSON report, to show the changes since; may be null.
  const Baseline* baseline = nullptr;
  // With a baseline: the groups that grew by more than growth_percent
  // percent and more than growth_bytes are found after the reports (Grown).
  bool fail_on_growth = false;
  double growth_percent = 0;
  uint64_t growth_bytes = 0;
  // The prom report's series and the table's rows, per database.
  size_t top_groups = kDefaultTopGroups;
  // The width of the table's lines ("table" in formats).
  size_t table_width = 80;
  // The delimiters as given, and quarn's version, for the run's reports.
  std::vector<std::string> delimiters;
  std::string version;
  // When set, Start proves the folder writable before the sweep and writes
  // each database's report into it as soon as the database is done.
  std::string report_folder;
  SweepObserver* observer = nullptr;  // not owned; may be null
  const StopFlag* stop = nullptr;     // not owned; may be null
};

// t in UTC, as RFC 3339 gives it: "2026-12-20T06:40:00Z".
std::string Rfc3339(std::chrono::system_clock::time_point t);

class Analysis {
 public:
  explicit Analysis(const RunOptions& options = {}) : options_(options) {}
  Analysis(const Analysis&) = delete;
  Analysis& operator=(const Analysis&) = delete;
  ~Analysis() { Close(); }

  // Connects and authenticates, trying again after a refused connection or
  // one dropped during AUTH (options.retries). On failure returns the
  // client's error unchanged and holds no client.
  [[nodiscard]] Status Open(const std::string& host, uint16_t port, const std::string& password);

  // Asks the Sentinels where the server is (see FindServer), then Open:
  // the reports are named after sentinel.master. A failover later in the
  // run asks them again.
  [[nodiscard]] Status OpenSentinel(const SentinelOptions& sentinel, const std::string& password);

  // Reads the RDB file at path ("-" for standard input) in Start instead
  // of sweeping a server. Its reports are named after the file.
  void OpenRdb(const std::string& path);

  // Reads the RDB files at paths (at least two; "-" and pipes are read as
  // they come) in Start, up to options.parallel at once, their groups
  // merged into one report per database, named id (see ManyInputsId).
  void OpenRdbFiles(const std::vector<std::string>& paths, const std::string& id);

  // Reports the merged groups of earlier runs' JSON reports (taken, read
  // by ReadJsonReports) in Start, under their size metric, delimiters and
  // filters, named id.
  void OpenMerged(MergedReports merged, const std::string& id);

  // Closes the connection, if there is one. Safe after a failed Open.
  void Close();

  // Sweeps every database the server lists (or options.databases) and
  // fills Reports, as Sweep::Run describes. Before the first sweep, the
  // report folder (options.report_folder) is proven writable and each
  // database of options.databases selected once. A failure stops the run:
  // the databases finished before it stay in Reports (and their reports
  // written), the one being swept is left out, and the failure names it.
  // REQUIRES: a successful Open; delimiters holds a non-empty delimiter.
  [[nodiscard]] Status Start(const std::vector<std::string>& delimiters);

  // Writes one CSV file per database of Reports into folder, creating the
  // folder and its parents when missing; each file whole or not at all.
  // The reports Start wrote already are not written again. Stops at the
  // first failure and returns it; files finished before it stay.
  [[nodiscard]] Status SaveReports(const std::string& folder);

  // Lines for the operator about absorbed failures, such as a server that
  // refuses DEBUG; empty when nothing was absorbed.
  std::vector<std::string> Warnings() const;

  // Lines for the operator that are no warning: the size -size auto chose
  // when the server refuses DEBUG, and that there is nothing to report.
  std::vector<std::string> Notes() const;

  // Which size the sweep used: kSerialized or kMemory (kAuto is decided at
  // the start of Start).
  SizeMetric size_metric() const { return size_metric_; }

  DBReports Reports;
  // Beside Reports, by database.
  std::map<uint64_t, DatabaseFacts> Databases;

  // With fail_on_growth: the groups that grew past its bounds, once the
  // reports are written.
  const std::vector<Growth>& Grown() const { return grown_; }
  // With "table" in formats: the table for standard output, once the
  // reports are written.
  const std::string& Table() const { return table_; }

  // The server's redis_version; empty when it did not say.
  const std::string& redis_version() const { return redis_version_; }

 private:
  // Runs step, reconnecting and trying again after a fault within
  // options_.retries.
  Status WithRetries(const std::function<Status()>& step);
  // Finishes a database's groups into Reports and Databases, with the
  // notes about spilling and about grouping that does not group.
  Status FinishDatabase(uint64_t db, Groups* groups, uint64_t keys, bool keys_known);
  // Moves finished groups into a scratch file, freeing their memory.
  Status Offload(SortedGroups* groups);
  // Start for an RDB file: all of the file is read and checked before any
  // report is written.
  Status StartRdb(const std::vector<Delimiter>& delimiters);
  // Start for several RDB files, and for merged reports (analysis_many.cc).
  Status StartRdbFiles(const std::vector<Delimiter>& delimiters);
  Status StartMerged();
  // Decides kAuto: DEBUG OBJECT of a key that does not exist says whether
  // the server runs DEBUG at all.
  Status ChooseSizeMetric();
  // The databases to sweep, each with its key count (0 when unknown).
  Status ListDatabases(std::map<uint64_t, uint64_t>* databases);
  // Learns whether the server is a cluster node and, when it is swept as
  // one, lists the databases of every node.
  Status OpenCluster(std::map<uint64_t, uint64_t>* databases);
  // The server's version, for the reports, and the size metric to use.
  Status LearnServer();
  SweepOptions MakeSweepOptions(const std::vector<Delimiter>& delims, RateLimiter* rate);
  // Starts the latency probe under -max-latency; *pace stays null without.
  Status StartPace(std::unique_ptr<Pace>* pace);
  // Where INFO is refused: the databases by SELECT and DBSIZE from 0 up.
  Status ProbeDatabases(std::map<uint64_t, uint64_t>* databases);
  // Sweeps database db of the server, or of every shard of the cluster.
  Status SweepDatabase(uint64_t db, const SweepOptions& sweep_options, Groups* groups,
                       uint64_t* keys);
  // Writes the CSV report of db into folder, unless it was written
  // already or CSV is not asked for.
  Status SaveDatabase(const std::string& folder, uint64_t db);
  // Writes the run's JSON and HTML reports, where asked for.
  Status SaveRunReports(const std::string& folder);
  bool Wants(std::string_view format) const;
  // The server's major version from redis_version; 0 when it did not say.
  int ServerMajorVersion() const;

  RunOptions options_;
  std::unique_ptr<storages::RedisClient> redis_;
  std::unique_ptr<ClusterRun> cluster_;  // null unless a whole cluster is swept
  std::string server_id_;  // names the reports: the address as dialled, or the file's name
  std::string rdb_path_;   // set by OpenRdb
  std::string redis_version_;
  std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point started_steady_ = std::chrono::steady_clock::now();
  SizeMetric size_metric_ = SizeMetric::kSerialized;
  std::string debug_refused_;  // why -size auto left DEBUG OBJECT
  Absorbed absorbed_;
  std::set<uint64_t> saved_;  // databases whose report was written (or tried)
  bool run_saved_ = false;    // the run's JSON and HTML reports were written (or tried)
  uint64_t server_keys_ = 0;  // keys the swept databases hold, as the server said
  bool keys_known_ = false;
  bool rdb_ctime_known_ = true;
  uint64_t counted_keys_ = 0;  // keys counted in groups
  SpillOptions spill_;
  uint64_t kept_bytes_ = 0;         // of finished groups held in memory for the run's reports
  std::vector<std::string> notes_;  // said as they happen, kept for Notes()
  std::vector<Growth> grown_;
  std::optional<SentinelOptions> sentinel_;  // set by OpenSentinel
  std::string table_;
  // A run of several inputs: the RDB files, or the merged reports, and
  // each input's own totals for the reports.
  std::vector<std::string> rdb_files_;
  std::unique_ptr<MergedReports> merged_;
  std::vector<SourceTotals> sources_;
  size_t report_top_ = SIZE_MAX;  // the biggest keys the reports hold, when fewer than -top
};

}  // namespace quarn

#endif  // QUARN_ANALYSIS_H_
