#include "analysis.h"

#include <charconv>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <thread>

#include "sources/offline.h"
#include "reports/report.h"
#include "storages/file.h"

namespace quarn {

namespace {

// 2999812 as "2,999,812".
std::string GroupCount(uint64_t n) {
  std::string digits = std::to_string(n);
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(i, ",");
  return digits;
}

}  // namespace

Status Analysis::Open(const std::string& host, uint16_t port, const std::string& password) {
  storages::ConnectOptions connect;
  connect.timeout = options_.timeout;
  connect.user = options_.user;
  connect.unix_path = options_.unix_path;
  connect.tls = options_.tls;
  Status s = storages::RedisClient::NewRedisClient(host, port, password, &redis_, connect);
  // A server that refuses the connection may be restarting, and one that
  // drops it during AUTH may be busy: both are worth another try. A host
  // that does not answer within the time-out is more likely the wrong one,
  // and trying again would keep the operator waiting for minutes.
  for (int failures = 1;
       !s.ok() && s.IsFault() && s.code() != Status::Code::kTimeout && failures <= options_.retries;
       ++failures) {
    std::this_thread::sleep_for(Backoff(failures));
    s = storages::RedisClient::NewRedisClient(host, port, password, &redis_, connect);
  }
  const std::string address =
      options_.unix_path.empty() ? host + ":" + std::to_string(port) : options_.unix_path;
  if (s.ok()) {
    // A socket's reports are named after its file: /run/redis/redis.sock
    // gives redis-analysis-redis.sock-0.csv.
    server_id_ = options_.unix_path.empty() ? redis_->Id() : FileNameOf(options_.unix_path);
  } else if (!s.IsServerReply()) {
    s = s.Prefixed("cannot connect to " + address);
  }
  return s;
}

Status Analysis::OpenSentinel(const SentinelOptions& sentinel, const std::string& password) {
  std::string host, note;
  uint16_t port = 0;
  Status s = FindServer(sentinel, &host, &port, &note);
  if (!s.ok()) return s.Prefixed("cannot find the server of " + sentinel.master);
  if (!note.empty()) notes_.push_back(note);
  s = Open(host, port, password);
  if (s.ok()) {
    server_id_ = sentinel.master;
    sentinel_ = sentinel;
  }
  return s;
}

void Analysis::OpenRdb(const std::string& path) {
  rdb_path_ = path;
  server_id_ = RdbReportId(path);
}

Status Analysis::StartRdb(const std::vector<Delimiter>& delimiters) {
  size_metric_ = SizeMetric::kSerialized;
  if (options_.observer != nullptr) {
    options_.observer->RunStarted(0);
    options_.observer->DatabaseStarted(0, 0, 1, 0);
  }
  RdbRun run;
  run.delimiters = &delimiters;
  run.top = options_.top;
  run.min_size = options_.min_size;
  run.match = options_.match;
  run.wanted_types = options_.wanted_types;
  run.spill = &spill_;
  SweepObserver* observer = options_.observer;
  run.progress = [observer](uint64_t read, uint64_t size, uint64_t keys) {
    if (observer != nullptr && size > 0) {
      observer->Advanced(static_cast<double>(read) / static_cast<double>(size), keys);
    }
  };
  // A database is finished as soon as the file has moved past it; its
  // report is written only once the whole file has read and checked.
  run.finish_database = [this](uint64_t db, Groups* groups, uint64_t keys) {
    server_keys_ += keys;
    counted_keys_ += groups->keys();
    return FinishDatabase(db, groups, keys, true);
  };
  RdbResult result;
  Status s = ReadRdbFile(rdb_path_, run, &result);
  if (!s.ok()) {
    // Nothing of a broken file is reported.
    Reports.clear();
    Databases.clear();
    notes_.clear();
    return s;
  }
  keys_known_ = true;
  rdb_ctime_known_ = result.ctime_known;
  redis_version_ = result.redis_version;
  for (auto& [db, groups] : result.databases) {
    server_keys_ += result.keys[db];
    s = FinishDatabase(db, groups.get(), result.keys[db], true);
    if (!s.ok()) return s;
  }
  if (observer != nullptr) observer->DatabaseDone(counted_keys_);
  if (!options_.report_folder.empty()) {
    for (const auto& [db, groups] : Reports) {
      s = SaveDatabase(options_.report_folder, db);
      if (!s.ok()) return s.Prefixed("cannot write the reports");
    }
    s = SaveRunReports(options_.report_folder);
    if (!s.ok()) return s.Prefixed("cannot write the reports");
  }
  return Status::OK();
}

void Analysis::Close() {
  cluster_.reset();
  if (redis_ == nullptr) return;
  (void)redis_->Close();
  redis_.reset();
}

Status Analysis::WithRetries(const std::function<Status()>& step) {
  int failures = 0;
  while (true) {
    Status s = step();
    if (s.ok() || !s.IsFault()) return s;
    s = Recover(redis_.get(), s, options_.retries, &failures, options_.stop);
    if (!s.ok()) return s;
  }
}

Status Analysis::ListDatabases(std::map<uint64_t, uint64_t>* databases) {
  databases->clear();
  keys_known_ = true;
  if (options_.databases.empty()) {
    std::map<uint64_t, std::string> listed;
    Status s = WithRetries([&] { return redis_->GetDatabases(&listed); });
    if (s.reason() == Status::Reason::kRefused) {
      // Managed services advise users without @dangerous, who may not run
      // INFO; the databases can still be found one by one.
      notes_.push_back("INFO is refused (" + s.ToString() +
                       "): the databases were found with SELECT and DBSIZE");
      return ProbeDatabases(databases);
    }
    if (!s.ok()) return s.Prefixed("cannot list the databases (INFO keyspace)");
    for (const auto& [db, summary] : listed) {
      uint64_t keys = 0;
      if (!storages::ParseKeyCount(summary, &keys)) keys_known_ = false;
      (*databases)[db] = keys;
    }
    return Status::OK();
  }
  // Each chosen database is selected once before any sweep, so that one
  // out of range fails the run now rather than after hours of sweeping.
  for (uint64_t db : options_.databases) {
    uint64_t keys = 0;
    Status s = WithRetries([&] {
      Status selected = redis_->Select(db);
      if (!selected.ok()) return selected.Prefixed("SELECT failed");
      return redis_->DbSize(&keys);
    });
    if (!s.ok()) {
      if (s.IsServerReply() && !s.ToString().starts_with("SELECT failed")) {
        keys_known_ = false;  // DBSIZE refused: only the count is lost
      } else {
        return s.Prefixed("database " + std::to_string(db));
      }
    }
    (*databases)[db] = keys;
  }
  return Status::OK();
}

Status Analysis::ProbeDatabases(std::map<uint64_t, uint64_t>* databases) {
  keys_known_ = true;
  for (uint64_t db = 0;; ++db) {
    uint64_t keys = 0;
    Status selected;
    Status s = WithRetries([&] {
      selected = redis_->Select(db);
      if (!selected.ok()) return selected;
      return redis_->DbSize(&keys);
    });
    if (!selected.ok()) {
      if (selected.IsFault()) return selected.Prefixed("database " + std::to_string(db));
      // Out of range: the last database was the one before. Refused for
      // database 0 (a cluster node, or no +select): database 0 alone.
      if (db == 0) {
        (*databases)[0] = 0;
        keys_known_ = false;
      }
      return Status::OK();
    }
    if (!s.ok()) {
      if (s.IsFault()) return s.Prefixed("database " + std::to_string(db));
      keys_known_ = false;  // DBSIZE refused: every database is swept
      (*databases)[db] = 0;
      continue;
    }
    if (keys > 0) (*databases)[db] = keys;
  }
}

Status Analysis::OpenCluster(std::map<uint64_t, uint64_t>* databases) {
  ClusterOptions cluster;
  cluster.mode = options_.cluster;
  cluster.replicas = options_.replicas;
  cluster.parallel = options_.parallel;
  cluster.rate = options_.rate;
  cluster.max_latency = std::chrono::milliseconds(options_.max_latency_ms);
  cluster.retries = options_.retries;
  cluster.progress = options_.observer;
  cluster.stop = options_.stop;
  cluster.tls = options_.tls.enabled;
  Status s = WithRetries([&] { return ClusterRun::Open(redis_.get(), cluster, &cluster_); });
  if (!s.ok()) return s.Prefixed("cluster");
  if (cluster_ != nullptr && options_.databases.empty()) {
    // Each node lists the databases it holds keys in.
    s = cluster_->ListDatabases(databases, &keys_known_);
    if (!s.ok()) return s.Prefixed("cannot list the databases (INFO keyspace)");
  }

  return Status::OK();
}

Status Analysis::LearnServer() {
  // Only for the run's reports: a server that refuses INFO still has its
  // keys swept.
  Status s = WithRetries([&] { return redis_->ServerVersion(&redis_version_); });
  if (s.IsFault()) return s.Prefixed("cannot read the server's version (INFO server)");
  s = WithRetries([&] { return ChooseSizeMetric(); });
  if (!s.ok()) return s.Prefixed("cannot choose the size metric");
  if (options_.observer != nullptr && options_.size == SizeMetric::kAuto) {
    options_.observer->SizeChosen(size_metric_);
  }
  return Status::OK();
}

SweepOptions Analysis::MakeSweepOptions(const std::vector<Delimiter>& delims, RateLimiter* rate) {
  SweepOptions sweep_options;
  sweep_options.pipeline = options_.pipeline;
  sweep_options.retries = options_.retries;
  sweep_options.size = size_metric_;
  sweep_options.types = options_.types;
  // With -match the server's MATCH takes the operator's pattern, and the
  // delimiters are checked here, as they are anyway.
  sweep_options.pattern = options_.match.empty() ? MatchPattern(delims) : options_.match;
  // One type the server can filter itself (SCAN ... TYPE, Redis 6 and
  // later); several, or an older server, have each key's TYPE asked.
  if (options_.wanted_types.size() == 1 && ServerMajorVersion() >= 6) {
    sweep_options.scan_type = KeyTypeName(options_.wanted_types[0]);
  } else {
    sweep_options.wanted_types = options_.wanted_types;
  }
  sweep_options.delimiters = &delims;
  sweep_options.rate = rate;
  sweep_options.progress = options_.observer;
  sweep_options.stop = options_.stop;
  sweep_options.max_block_ms = options_.max_block_ms;
  return sweep_options;
}

int Analysis::ServerMajorVersion() const {
  int major = 0;
  const auto [end, ec] =
      std::from_chars(redis_version_.data(), redis_version_.data() + redis_version_.size(), major);
  return ec == std::errc() ? major : 0;
}

Status Analysis::StartPace(std::unique_ptr<Pace>* pace) {
  // A cluster's nodes are each paced by a probe of their own.
  if (options_.max_latency_ms == 0 || cluster_ != nullptr) return Status::OK();
  std::string note;
  Status s = Pace::StartOrGoUnpaced(*redis_, std::chrono::milliseconds(options_.max_latency_ms),
                                    options_.pipeline, pace, &note);
  if (!note.empty()) notes_.push_back(std::move(note));
  return s;
}

Status Analysis::Start(const std::vector<std::string>& delimiters) {
  if (redis_ == nullptr && rdb_path_.empty() && merged_ == nullptr) return Status::InvalidArgument("not connected");
  const std::vector<Delimiter> delims = MakeDelimiters(delimiters);
  if (delims.empty()) return Status::InvalidArgument("no delimiter to group keys by");

  if (!options_.report_folder.empty()) {
    Status s = MakeReportFolder(options_.report_folder);
    if (s.ok()) s = storages::ProbeWritable(options_.report_folder);
    if (!s.ok()) return s.Prefixed("cannot write the reports");
  }
  spill_.ceiling = options_.max_memory;
  const char* tmpdir = std::getenv("TMPDIR");
  spill_.folder = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir
                  : options_.report_folder.empty()     ? "/tmp"
                                                       : options_.report_folder;
  if (rdb_files_.size() > 1) return StartRdbFiles(delims);
  if (merged_ != nullptr) return StartMerged();
  if (!rdb_path_.empty()) return StartRdb(delims);
  std::map<uint64_t, uint64_t> databases;
  Status s = ListDatabases(&databases);
  if (!s.ok()) return s;
  s = OpenCluster(&databases);
  if (!s.ok()) return s;
  s = LearnServer();
  if (!s.ok()) return s;

  server_keys_ = 0;
  for (const auto& [db, keys] : databases) server_keys_ += keys;
  if (options_.observer != nullptr) options_.observer->RunStarted(keys_known_ ? server_keys_ : 0);

  RateLimiter rate(options_.rate);
  SweepOptions sweep_options = MakeSweepOptions(delims, &rate);
  std::unique_ptr<Pace> pace;
  s = StartPace(&pace);
  if (!s.ok()) return s;
  sweep_options.pace = pace.get();
  size_t index = 0;
  for (const auto& [db, keys] : databases) {
    if (options_.observer != nullptr) {
      options_.observer->DatabaseStarted(db, index, databases.size(), keys_known_ ? keys : 0);
    }
    ++index;
    Groups groups(&delims, options_.top, &spill_);
    groups.top().set_min_size(options_.min_size);
    groups.ExpectKeys(keys);
    uint64_t counted = 0;
    s = SweepDatabase(db, sweep_options, &groups, &counted);
    if (s.code() == Status::Code::kInterrupted) return s;
    if (!s.ok()) return s.Prefixed("database " + std::to_string(db));
    if (options_.observer != nullptr) options_.observer->DatabaseDone(counted);
    counted_keys_ += counted;
    s = FinishDatabase(db, &groups, keys, keys_known_);
    if (!s.ok()) return s.Prefixed("database " + std::to_string(db));
    if (!options_.report_folder.empty()) {
      s = SaveDatabase(options_.report_folder, db);
      if (!s.ok()) return s.Prefixed("cannot write the reports");
    }
  }
  if (!options_.report_folder.empty()) {
    s = SaveRunReports(options_.report_folder);
    if (!s.ok()) return s.Prefixed("cannot write the reports");
  }
  return Status::OK();
}

Status Analysis::FinishDatabase(uint64_t db, Groups* groups, uint64_t keys, bool keys_known) {
  DatabaseFacts& facts = Databases[db];
  facts.keys = keys;
  facts.keys_known = keys_known;
  facts.matched = groups->keys();
  facts.top_keys = groups->top().Finish();
  SortedGroups sorted;
  Status s = groups->Finish(&sorted);
  if (!s.ok()) return s.Prefixed("cannot finish the groups");
  // Only a finished database gets a place in Reports, and so a report.
  Reports[db] = sorted;
  facts.groups = sorted;
  if (options_.max_memory > 0 && sorted.table_bytes() > 0) {
    // The groups stay for the run's reports at the end: those that would
    // crowd the next databases out of the ceiling wait in a scratch file.
    const uint64_t bytes = sorted.table_bytes();
    if (kept_bytes_ + bytes > options_.max_memory / 2) {
      s = Offload(&facts.groups);
      if (!s.ok()) return s.Prefixed("cannot keep the groups");
      Reports[db] = facts.groups;
    } else {
      kept_bytes_ += bytes;
    }
    spill_.ceiling = options_.max_memory - kept_bytes_;
  }
  const std::string where = "database " + std::to_string(db) + ": ";
  if (facts.groups.spilled_bytes() > 0) {
    notes_.push_back(where + "the groups outgrew -max-memory (" + FormatHumanSize(spill_.ceiling) +
                     ") and went through scratch files (" +
                     FormatHumanSize(facts.groups.spilled_bytes()) +
                     " written); the reports are exact");
  }
  if (facts.matched >= 10 && facts.groups.size() > facts.matched / 10) {
    notes_.push_back(where + GroupCount(facts.groups.size()) + " groups for " +
                     GroupCount(facts.matched) +
                     " keys: the first delimiter seems to follow a unique part of each key; "
                     "-prefixes with a delimiter that comes earlier groups them");
  }
  return Status::OK();
}

Status Analysis::Offload(SortedGroups* groups) {
  std::unique_ptr<storages::TempFile> file;
  Status s = storages::TempFile::Create(spill_.folder, &file);
  if (!s.ok()) return s;
  std::string record;
  s = groups->ForEach([&](const Report& r) {
    record.clear();
    EncodeGroup(r.Key, r, &record);
    return file->Append(record);
  });
  if (s.ok()) s = file->Flush();
  if (!s.ok()) return s;
  *groups = SortedGroups(std::shared_ptr<storages::TempFile>(std::move(file)), groups->size(), 0);
  return Status::OK();
}

Status Analysis::SweepDatabase(uint64_t db, const SweepOptions& sweep_options, Groups* groups,
                               uint64_t* keys) {
  if (cluster_ != nullptr)
    return cluster_->SweepDatabase(db, sweep_options, groups, &absorbed_, keys);
  // The groups are counted beside the network loop, which so keeps the
  // server busy however long a key takes to group.
  SinkThread beside(groups);
  Sweep sweep(redis_.get(), db, sweep_options, &absorbed_, &beside);
  Status s = sweep.Run();
  *keys = sweep.keys();
  const Status counted = beside.Finish();
  return s.ok() ? counted : s;
}

Status Analysis::ChooseSizeMetric() {
  size_metric_ = options_.size == SizeMetric::kAuto ? SizeMetric::kSerialized : options_.size;
  if (options_.size != SizeMetric::kAuto) return Status::OK();
  uint64_t length;
  Status s = redis_->SerializedLength("quarn:probe:" + std::to_string(::getpid()), &length);
  if (s.IsFault()) return s;
  // "no such key" (or a real key of that name) means DEBUG runs here.
  const bool allowed = s.ok() || s.reason() == Status::Reason::kNoSuchKey;
  if (!allowed) {
    size_metric_ = SizeMetric::kMemory;
    debug_refused_ = s.ToString();
  }
  return Status::OK();
}

std::vector<std::string> Analysis::Warnings() const {
  std::vector<std::string> lines;
  if (!absorbed_.size_refused.empty()) {
    std::string line = "the server refuses ";
    if (!debug_refused_.empty()) line += "DEBUG OBJECT (" + debug_refused_ + ") and ";
    line += std::string(SizeCommand(size_metric_)) + " (" + absorbed_.size_refused +
            "), so every size is reported as 0";
    if (size_metric_ == SizeMetric::kSerialized) {
      line += "; -size memory or -size auto works without DEBUG";
    }
    lines.push_back(line);
  }
  if (!absorbed_.cost_refused.empty()) {
    lines.push_back("the server refuses MEMORY USAGE (" + absorbed_.cost_refused +
                    "), which tells what a key's size costs to ask: every size was asked "
                    "exactly, without the -max-block bound (the user needs +memory)");
  }
  if (absorbed_.size_failures > 0) {
    lines.push_back("the size of " + std::to_string(absorbed_.size_failures) +
                    " keys could not be read (first: " + absorbed_.first_size_failure +
                    "); they count as 0 bytes");
  }
  if (absorbed_.ttl_failures > 0) {
    lines.push_back("the TTL of " + std::to_string(absorbed_.ttl_failures) +
                    " keys could not be read (first: " + absorbed_.first_ttl_failure +
                    "); they count as expiring with a TTL of 0");
  }
  return lines;
}

std::vector<std::string> Analysis::Notes() const {
  std::vector<std::string> lines = notes_;
  if (cluster_ != nullptr) {
    for (std::string& line : cluster_->Notes()) lines.push_back(std::move(line));
  }
  if (!rdb_path_.empty() && !rdb_ctime_known_) {
    lines.push_back("the file holds no ctime: TTLs are measured from now");
  }
  if (absorbed_.estimated > 0) {
    lines.push_back("the sizes of " + std::to_string(absorbed_.estimated) +
                    " keys are estimates from a sample of their elements: asking them exactly "
                    "would keep the server busy longer than -max-block " +
                    std::to_string(options_.max_block_ms) + " ms (-max-block 0 asks exactly)");
  }
  if (!absorbed_.config_refused.empty() && absorbed_.estimated > 0) {
    lines.push_back("the server refuses CONFIG GET (" + absorbed_.config_refused +
                    "): the estimates assume rdbcompression yes");
  }
  if (!debug_refused_.empty() && absorbed_.size_refused.empty()) {
    lines.push_back(
        "size: MEMORY USAGE, the bytes in memory (the server refuses DEBUG OBJECT, which gives "
        "the serialized length)");
  }
  if (counted_keys_ == 0) {
    std::string line = "nothing to report: ";
    if (Reports.empty()) {
      line += "the server holds no keys";
    } else if (!keys_known_) {
      line += "no key of the databases swept holds a delimiter of -prefixes";
    } else {
      line += server_keys_ == 0 ? "the databases swept hold no keys"
              : server_keys_ == 1
                  ? "the databases swept hold 1 key and it holds no delimiter of -prefixes"
                  : "the databases swept hold " + std::to_string(server_keys_) +
                        " keys and none of them holds a delimiter of -prefixes";
    }
    lines.push_back(line);
  }
  return lines;
}

bool Analysis::Wants(std::string_view format) const {
  return std::find(options_.formats.begin(), options_.formats.end(), format) !=
         options_.formats.end();
}

Status Analysis::SaveDatabase(const std::string& folder, uint64_t db) {
  if (!Wants("csv") || !saved_.insert(db).second) return Status::OK();
  return WriteCsvReport(folder, server_id_, db, Databases[db].groups);
}

Status Analysis::SaveRunReports(const std::string& folder) {
  if (run_saved_ || (!Wants("json") && !Wants("html") && !Wants("prom") && !Wants("table") &&
                     !options_.fail_on_growth)) {
    return Status::OK();
  }
  run_saved_ = true;
  RunInfo run;
  run.version = options_.version;
  run.address = server_id_;
  run.redis_version = redis_version_;
  run.mode = merged_ != nullptr    ? "merge"
             : !rdb_path_.empty() ? "rdb"
             : cluster_ != nullptr ? "cluster"
                                   : "standalone";
  run.shards = merged_ != nullptr      ? merged_->shards
               : !rdb_files_.empty()   ? rdb_files_.size()
               : cluster_ != nullptr   ? cluster_->shards()
                                       : 1;
  run.top = std::min(options_.top, report_top_);
  run.sources = sources_;
  run.started = Rfc3339(started_);
  run.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_steady_).count();
  run.size_metric = size_metric_ == SizeMetric::kMemory ? "memory"
                    : size_metric_ == SizeMetric::kBoth ? "both"
                                                        : "serialized";
  run.delimiters = options_.delimiters;
  run.types = options_.types;
  run.all_databases = options_.databases.empty();
  run.keys_swept = counted_keys_;
  run.match = options_.match;
  for (const KeyType t : options_.wanted_types) run.wanted_types.emplace_back(KeyTypeName(t));
  run.min_size = options_.min_size;
  run.estimated = absorbed_.estimated + (merged_ != nullptr ? merged_->estimated : 0);
  std::vector<DatabaseReport> dbs;
  for (const auto& [db, groups] : Reports) {
    DatabaseReport d;
    d.db = db;
    const DatabaseFacts& facts = Databases[db];
    d.groups = &facts.groups;
    d.keys = facts.keys;
    d.keys_known = facts.keys_known;
    d.matched = facts.matched;
    d.top_keys = facts.top_keys;
    dbs.push_back(std::move(d));
  }
  Status s;
  if (options_.fail_on_growth && options_.baseline != nullptr) {
    s = GrewPast(dbs, *options_.baseline, options_.growth_percent, options_.growth_bytes, &grown_);
    if (!grown_.empty()) run.status = kGrowthStatus;
  }
  if (s.ok() && Wants("json")) s = WriteJsonReport(folder, server_id_, run, dbs, options_.baseline);
  if (s.ok() && Wants("html")) s = WriteHtmlReport(folder, server_id_, run, dbs, options_.baseline);
  if (s.ok() && Wants("prom")) s = WritePromReport(folder, server_id_, run, dbs, options_.top_groups);
  if (s.ok() && Wants("table")) s = FormatTable(run, dbs, options_.top_groups, options_.table_width, &table_);
  return s;
}

Status Analysis::SaveReports(const std::string& folder) {
  if (server_id_.empty()) return Status::InvalidArgument("not connected");
  Status s = MakeReportFolder(folder);
  if (!s.ok()) return s;
  for (const auto& [db, groups] : Reports) {
    s = SaveDatabase(folder, db);
    if (!s.ok()) return s;
  }
  return Status::OK();
}

std::string Rfc3339(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace quarn
