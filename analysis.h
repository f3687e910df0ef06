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

#include "defaults.h"
#include "grouping/groups.h"
#include "reports/report.h"
#include "sources/cluster.h"
#include "sources/merged.h"
#include "sources/offline.h"
#include "sources/sentinel.h"
#include "sources/sweep.h"
#include "storages/redis.h"
#include "storages/status.h"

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

// What the run learnt of one database beside its groups (in Reports).
struct DatabaseFacts {
  uint64_t keys = 0;  // as the server (or the file) counts them
  bool keys_known = false;
  uint64_t matched = 0;  // keys counted in groups
  std::vector<TopKey> top_keys;
  std::vector<TopKey> top_by_type[kKeyTypes];  // with -facts: by KeyType, biggest first
  std::shared_ptr<const Tree> tree;            // finished; null without one
};

// What a run is asked to do. The command line's options (Options in
// examples/build/options.h) are these fields, as the parser stores them,
// and the few only the command line uses: the run takes them whole.
struct RunOptions {
  // Not empty: read this RDB file ("-": standard input) instead of
  // sweeping a server; its reports are named after the file.
  std::string rdb;
  // How many keys' TTL and size requests may be in flight at once; 1 sends
  // one request at a time and waits for each reply.
  uint64_t pipeline = kDefaultPipeline;
  // How often a failed connection or page is tried again (see Retry).
  int retries = kDefaultRetries;
  // Seconds for the connect and every wait for a reply; 0 waits for ever.
  uint64_t timeout = kDefaultTimeoutSeconds;
  // For AUTH with an ACL user name; empty sends AUTH with the password alone.
  std::string user;
  // Not empty: connect to this Unix socket instead of host:port; the
  // reports are named after the socket file.
  std::string socket;
  // TLS, with the CA file or folder to check the server against, the
  // client's certificate and key, the name asked for (SNI), and whether
  // the server's certificate goes unchecked.
  bool tls = false;
  std::string cacert, cacertdir, cert, key, sni;
  bool insecure = false;
  SizeMetric size = SizeMetric::kSerialized;
  // At most this many keys asked about per second, over the whole run (on
  // each node of a cluster); 0 for no limit.
  uint64_t rate = kDefaultRate;
  // Whether a cluster node given is swept with its whole cluster, each
  // shard on a replica (replicas), `parallel` shards at once (0: all, at
  // most kDefaultParallelShards). See ClusterRun.
  ClusterMode cluster = ClusterMode::kAuto;
  bool replicas = false;
  uint64_t parallel = 0;
  // The databases to sweep; empty for every database the server lists.
  std::vector<uint64_t> databases;
  // Biggest keys kept per database.
  uint64_t top = 0;
  // Bytes the groups of the run may take in memory before they go to
  // scratch files (in TMPDIR, or the report folder); 0 for no ceiling.
  uint64_t max_memory = 0;
  // Also ask each key's TYPE.
  bool types = false;
  // Also learn each key's element count, encoding and idle time or LFU
  // counter (live: a few requests more per key; from an RDB file: free),
  // and each group's size, element and idle spreads.
  bool facts = false;
  // Filters: only keys matching the glob match (empty: all) and of the
  // wanted types (empty: all) are counted; the biggest keys are those of
  // at least min_size bytes.
  std::string match;
  std::vector<KeyType> wanted_types;
  uint64_t min_size = 0;
  // No request keeps the server busy longer than this many ms (sizes
  // estimated where needed); 0 asks every size exactly.
  uint64_t max_block = 0;
  // Other clients' latency may rise by at most this many ms: a probe
  // connection paces the sweep; 0 for full speed and no probe.
  uint64_t max_latency = 0;
  // The reports to write: "csv" (one per database, as soon as it is done),
  // "json" and "html" (one per run, when it is done).
  std::vector<std::string> formats = {"csv"};
  // With a baseline: the groups that grew by more than growth_percent
  // percent and more than growth_bytes are found after the reports (Grown).
  bool fail_on_growth = false;
  GrowthPercent growth_percent;
  uint64_t growth_bytes = 0;
  // The prom report's series and the table's rows, per database.
  uint64_t top_groups = kDefaultTopGroups;
  // The delimiters as given (the keys are grouped by them), unescaped.
  std::vector<std::string> prefixes = {"#", ":"};
  // The prefix tree counted beside the groups: the segments it keeps (0:
  // none) and the children of a node before they fold into one "*".
  uint64_t depth = kDefaultDepth;
  uint64_t fold = kDefaultFold;
  // The CSV reports hold the tree's groups at this level; 0: the groups.
  uint64_t csv_depth = 0;
  // When set, Start proves the folder writable before the sweep and writes
  // the reports into it; empty writes none (they stay in Reports).
  std::string reportPath;

  // Set by the caller, not by the command line.
  // The name the reports carry (ServerId); empty: host:port as given to
  // Open, or the RDB file's.
  std::string server_id;
  // An earlier run's JSON report, to show the changes since; may be null.
  const Baseline* baseline_report = nullptr;
  std::string version;                // quarn's, for the run's reports
  SweepObserver* observer = nullptr;  // not owned; may be null
  const StopFlag* stop = nullptr;     // not owned; may be null
  // The width of the table's lines ("table" in formats).
  size_t table_width = 80;
};

// The name the reports of a run carry: the RDB file's (RdbReportId) when
// rdb is set, else the socket file's name when socket is set, else
// host:port as given.
std::string ServerId(const std::string& host, uint16_t port, const std::string& socket,
                     const std::string& rdb);

// The TLS the options ask for, as a connection takes it.
storages::TlsOptions TlsOptionsOf(const RunOptions& options);

// t in UTC, as RFC 3339 gives it: "2026-12-20T06:40:00Z".
std::string Rfc3339(std::chrono::system_clock::time_point t);

class Analysis {
 public:
  explicit Analysis(const RunOptions& options = {})
      : options_(options),
        tree_options_{.depth = static_cast<size_t>(options.depth),
                      .fold = static_cast<size_t>(options.fold)} {}
  Analysis(const Analysis&) = delete;
  Analysis& operator=(const Analysis&) = delete;
  ~Analysis() { Close(); }

  // Connects and authenticates, trying again after a refused connection or
  // one dropped during AUTH (options.retries). On failure returns the
  // client's error unchanged and holds no client. Not for a run of an RDB
  // file (options.rdb).
  [[nodiscard]] Status Open(const std::string& host, uint16_t port, const std::string& password);

  // Asks the Sentinels where the server is (see FindServer), then Open:
  // the reports are named after sentinel.master. A failover later in the
  // run asks them again.
  [[nodiscard]] Status OpenSentinel(const SentinelOptions& sentinel, const std::string& password);

  // Reads the RDB files at paths (at least two; "-" and pipes are read as
  // they come) in Start, up to options.parallel at once, their groups
  // merged into one report per database, named id (see ManyInputsId).
  void OpenRdbFiles(const std::vector<std::string>& paths, const std::string& id);

  // Reads the JSON reports of earlier runs at files (ReadJsonReports) in
  // Start, within -max-memory, and reports their groups merged, under
  // their size metric, delimiters and filters, named id. When Start fails
  // for the reports themselves, MergeRefused says so.
  void OpenMerged(std::vector<std::string> files, const std::string& id);
  // Whether Start failed because a report to merge cannot be read or
  // cannot merge with the others: a mistake of the command line.
  bool MergeRefused() const { return merged_ != nullptr && merged_->refused; }
  // Whether Start failed because options.baseline_report is of other terms
  // than the run's (see BaselineDiffers), found before the first sweep.
  bool BaselineRefused() const { return baseline_refused_; }

  // Closes the connection, if there is one. Safe after a failed Open.
  void Close();

  // Sweeps every database the server lists (or options.databases), or
  // reads the RDB file of options.rdb, and fills Reports, as Sweep::Run
  // describes. Before the first sweep, the report folder
  // (options.reportPath) is proven writable, and each database of
  // options.databases selected once. The reports are written into the
  // folder from here alone: a database's CSV as soon as it is done (for a
  // file, once all of it is read and checked), the run's JSON and HTML at
  // the end; each file whole or not at all. A failure stops the run: the
  // databases finished before it stay in Reports (and their reports
  // written), the one being swept is left out, and the failure names it.
  // When the run fails before any report was written, a report folder it
  // created is removed again (when empty).
  // The prom report is not written here but by Finish.
  // REQUIRES: a successful Open, or options.rdb; options.prefixes holds a
  // non-empty delimiter.
  [[nodiscard]] Status Start();

  // After a Start that succeeded and once the table (Table) is shown: writes
  // the prom report, which states the run's exit status (0, or kGrowthStatus
  // when a group grew past -fail-on-growth), then syncs the report folder
  // once, so that the names of the reports the run wrote last through a
  // crash; its failure is the run's. Nothing after a failed Start.
  [[nodiscard]] Status Finish();

  // Lines for the operator about absorbed failures, such as a server that
  // refuses DEBUG; empty when nothing was absorbed.
  std::vector<std::string> Warnings() const;

  // Lines for the operator that are no warning: the size -size auto chose
  // when the server refuses DEBUG, and that there is nothing to report.
  std::vector<std::string> Notes() const;

  // Which size the sweep used: kSerialized or kMemory (kAuto is decided at
  // the start of Start).
  SizeMetric size_metric() const { return size_metric_; }

  // The finished groups of each database: their one owner.
  DBReports Reports;
  // Beside Reports, by database.
  std::map<uint64_t, DatabaseFacts> Databases;

  // With fail_on_growth: the groups that grew past its bounds, once the
  // reports are written.
  const std::vector<Growth>& Grown() const { return grown_; }
  // With "table" in formats: the table for standard output, once the
  // reports are written.
  const std::string& Table() const { return table_; }
  // What the JSON and HTML reports say of the run, once written (with
  // json, html, prom or table in formats).
  const RunInfo& run_info() const { return run_info_; }

  // The server's redis_version; empty when it did not say.
  const std::string& redis_version() const { return redis_version_; }

 private:
  // Runs step, reconnecting and trying again after a fault within
  // options_.retries.
  Status WithRetries(const std::function<Status()>& step);
  // Finishes a database's groups into Reports and Databases, with the
  // notes about spilling and about grouping that does not group.
  Status FinishDatabase(uint64_t db, Groups* groups, uint64_t keys, bool keys_known);
  // Sweeps the server's databases, writing each one's CSV as it is done.
  Status StartServer(const std::vector<Delimiter>& delimiters);
  // Start for an RDB file: all of the file is read and checked before any
  // report is written.
  Status StartRdb(const std::vector<Delimiter>& delimiters);
  // What reading RDB files takes from the run's options, the progress
  // display told that a file is being read.
  RdbRun BeginRdb(const std::vector<Delimiter>* delimiters);
  // Keeps what the RDB files said of their keys' idle facts and memory:
  // how many keys carried LRU and LFU records, and how many the memory
  // model could not size.
  void TakeRdbFacts(uint64_t idle_records, uint64_t freq_records, uint64_t unmodelled);
  // Start for several RDB files, and for merged reports (analysis_many.cc).
  Status StartRdbFiles(const std::vector<Delimiter>& delimiters);
  Status StartMerged();
  // The CSV reports of every database in Reports (the run's come from Start).
  Status WriteFinished();
  // Decides kAuto: DEBUG OBJECT of a key that does not exist says whether
  // the server runs DEBUG at all.
  Status ChooseSizeMetric();
  // Once every database is written: a CSV report in the folder of a
  // database of the server that holds no keys now (it is listed no more)
  // is written anew with the header line only, as one of a database
  // without a group is, so that no report of keys that are gone is left
  // looking current. Not with options.databases, where the others were
  // not swept.
  Status EmptyGoneDatabases();
  // Refuses options.baseline_report when it is of other terms than the
  // run's, once they are all known (the metric -size auto chose, the
  // merged reports' terms): the changes would set other figures side by
  // side. Sets baseline_refused_ then.
  Status CheckBaseline();
  // A live run's RunInfo::idle_source, and its idle_note where it is empty.
  std::string LiveIdleSource(std::string* note) const;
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
  // Sweeps database db of the server, or of every shard of the cluster,
  // into *groups, made anew for each sweep. A server that restarted under
  // the sweep has the database swept again from the start, within
  // options.retries, what was counted dropped, *listed set to its key count
  // now (DBSIZE) and sweep_options->run_id to its new run_id. *counted is
  // set to the keys counted.
  Status SweepDatabase(uint64_t db, SweepOptions* sweep_options, uint64_t* listed,
                       std::unique_ptr<Groups>* groups, uint64_t* counted);
  // The keys of db now (DBSIZE) into *listed, and into server_keys_, once
  // the server restarted: its listing was of the server before.
  Status RecountKeys(uint64_t db, uint64_t* listed);
  // One sweep of database db into groups and absorbed; *restarted is set
  // when it ended because the server may have restarted under it.
  Status SweepOnce(uint64_t db, const SweepOptions& sweep_options, Groups* groups,
                   Absorbed* absorbed, uint64_t* keys, bool* restarted);
  // Writes into the report folder, if there is one, the CSV reports of
  // dbs and, with run, the run's JSON and HTML reports, where asked for.
  Status WriteReports(const std::vector<uint64_t>& dbs, bool run);
  // The databases the run was limited to: -db's, or those of the merged
  // reports' runs; none for every database.
  std::optional<std::set<uint64_t>> OnlyDatabases() const;
  // The finished databases of Reports and Databases, for the writers.
  std::vector<DatabaseReport> DatabaseReports();
  bool Wants(std::string_view format) const;
  // With Sentinel: whether the Sentinels still name the swept server as
  // the primary; when not, reconnects to the one they name and sets *moved,
  // the walk's status then saying so.
  Status StillThePrimary(bool* moved);
  // Notes, for a warning, a replica whose link to its primary is down.
  void NoteReplicaLink();
  // Sets *moved, with an IoError to note, when the cluster's layout has
  // changed since before: the database must be swept again.
  Status NoKeysMoved(const ClusterRun::Layout& before, bool* moved);
  // The server's count of SWAPDB before a walk; false when it will not say.
  bool SwapsBefore(uint64_t* swaps);
  // Sets *swapped, with an IoError to note, when the count has changed
  // since before: the walk must be made again.
  Status NoSwapSince(uint64_t before, bool* swapped);
  // The server's major version from redis_version; 0 when it did not say.
  int ServerMajorVersion() const;

  RunOptions options_;
  TreeOptions tree_options_;  // of options_.depth and .fold
  std::unique_ptr<storages::RedisClient> redis_;
  std::unique_ptr<ClusterRun> cluster_;  // null unless a whole cluster is swept
  std::string server_id_;                // names the reports (see RunOptions::server_id)
  std::string redis_version_;
  std::string run_id_;  // INFO server's, when the run learnt the server (see WalkOrigin)
  std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();
  std::chrono::steady_clock::time_point started_steady_ = std::chrono::steady_clock::now();
  SizeMetric size_metric_ = SizeMetric::kSerialized;
  bool baseline_refused_ = false;
  std::string debug_refused_;      // why -size auto or both left DEBUG OBJECT
  bool debug_unreadable_ = false;  // ...its reply held no serialized length
  // With -facts: the server's maxmemory-policy as CONFIG GET told it, or
  // why it did not (the sweeps learn it from OBJECT's replies then).
  IdleFact idle_fact_ = IdleFact::kUnknown;
  std::string policy_refused_;
  Absorbed absorbed_;
  bool made_folder_ = false;  // the report folder did not exist before Start
  bool wrote_ = false;        // a report was written (or tried)
  uint64_t server_keys_ = 0;  // keys the swept databases hold, as the server said
  uint64_t rdb_expired_ = 0;  // keys of the RDB file that had expired when it was written
  bool keys_known_ = false;
  bool restarted_ = false;          // the server restarted under a sweep (see SweepDatabase)
  bool link_down_ = false;          // a replica cut off from its primary (see NoteReplicaLink)
  bool link_down_unswept_ = false;  // ...found so where it listed no database to sweep
  int64_t link_down_seconds_ = -1;  // the longest it said, -1 where it said none
  bool rdb_ctime_known_ = true;
  // From RDB files: RunInfo's idle_source and idle_note, and the keys
  // whose memory the model could not know.
  std::string idle_source_;
  std::string idle_note_;
  uint64_t rdb_unmodelled_ = 0;
  uint64_t counted_keys_ = 0;  // keys counted in groups
  MemoryCeiling ceiling_;
  std::vector<std::string> notes_;  // said as they happen, kept for Notes()
  std::vector<Growth> grown_;
  std::optional<SentinelOptions> sentinel_;  // set by OpenSentinel
  std::string table_;
  RunInfo run_info_;
  bool run_reported_ = false;  // Start wrote every report but prom (see Finish)
  // A run of several inputs: the RDB files, or the merged reports, and
  // each input's own totals for the reports.
  std::vector<std::string> rdb_files_;
  std::unique_ptr<MergedReports> merged_;
  std::vector<std::string> merge_files_;
  std::vector<SourceTotals> sources_;
  size_t report_top_ = SIZE_MAX;  // the biggest keys the reports hold, when fewer than -top
};

}  // namespace quarn

#endif  // QUARN_ANALYSIS_H_
