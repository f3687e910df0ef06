#include "analysis.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <map>
#include <thread>

#include "offline.h"
#include "report.h"
#include "storages/file.h"

namespace quarn {

Status Analysis::Open(const std::string& host, uint16_t port, const std::string& password) {
  storages::ConnectOptions connect;
  connect.timeout = options_.timeout;
  connect.user = options_.user;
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
  if (s.ok()) {
    server_id_ = redis_->Id();
  } else if (s.IsTransport()) {
    s = s.Prefixed("cannot connect to " + host + ":" + std::to_string(port));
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
  SweepObserver* observer = options_.observer;
  run.progress = [observer](uint64_t read, uint64_t size, uint64_t keys) {
    if (observer != nullptr && size > 0) {
      observer->Advanced(static_cast<double>(read) / static_cast<double>(size), keys);
    }
  };
  RdbResult result;
  Status s = ReadRdbFile(rdb_path_, run, &result);
  if (!s.ok()) return s;
  keys_known_ = true;
  rdb_ctime_known_ = result.ctime_known;
  redis_version_ = result.redis_version;
  for (auto& [db, groups] : result.databases) {
    server_keys_ += result.keys[db];
    counted_keys_ += groups->keys();
    DatabaseFacts& facts = Databases[db];
    facts.keys = result.keys[db];
    facts.keys_known = true;
    facts.matched = groups->keys();
    facts.top_keys = groups->top().Finish();
    Reports[db] = groups->Finish();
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

Status Analysis::Start(const std::vector<std::string>& delimiters) {
  if (redis_ == nullptr && rdb_path_.empty()) return Status::InvalidArgument("not connected");
  const std::vector<Delimiter> delims = MakeDelimiters(delimiters);
  if (delims.empty()) return Status::InvalidArgument("no delimiter to group keys by");

  if (!options_.report_folder.empty()) {
    Status s = MakeReportFolder(options_.report_folder);
    if (s.ok()) s = storages::ProbeWritable(options_.report_folder);
    if (!s.ok()) return s.Prefixed("cannot write the reports");
  }
  if (!rdb_path_.empty()) return StartRdb(delims);
  std::map<uint64_t, uint64_t> databases;
  Status s = ListDatabases(&databases);
  if (!s.ok()) return s;

  // Only for the run's reports: a server that refuses INFO still has its
  // keys swept.
  s = WithRetries([&] { return redis_->ServerVersion(&redis_version_); });
  if (s.IsFault()) return s.Prefixed("cannot read the server's version (INFO server)");
  s = WithRetries([&] { return ChooseSizeMetric(); });
  if (!s.ok()) return s.Prefixed("cannot choose the size metric");
  if (options_.observer != nullptr && options_.size == SizeMetric::kAuto) {
    options_.observer->SizeChosen(size_metric_);
  }

  server_keys_ = 0;
  for (const auto& [db, keys] : databases) server_keys_ += keys;
  if (options_.observer != nullptr) options_.observer->RunStarted(keys_known_ ? server_keys_ : 0);

  RateLimiter rate(options_.rate);
  SweepOptions sweep_options;
  sweep_options.pipeline = options_.pipeline;
  sweep_options.retries = options_.retries;
  sweep_options.size = size_metric_;
  sweep_options.types = options_.types;
  sweep_options.pattern = MatchPattern(delims);
  sweep_options.delimiters = &delims;
  sweep_options.rate = &rate;
  sweep_options.progress = options_.observer;
  sweep_options.stop = options_.stop;
  sweep_options.max_block_ms = options_.max_block_ms;
  std::unique_ptr<Pace> pace;
  if (options_.max_latency_ms > 0) {
    Pace::Options pace_options;
    pace_options.max_latency = std::chrono::milliseconds(options_.max_latency_ms);
    pace_options.most = options_.pipeline;
    s = Pace::Start(*redis_, pace_options, &pace);
    if (!s.ok()) return s;
    sweep_options.pace = pace.get();
  }
  size_t index = 0;
  for (const auto& [db, keys] : databases) {
    if (options_.observer != nullptr) {
      options_.observer->DatabaseStarted(db, index, databases.size(), keys_known_ ? keys : 0);
    }
    ++index;
    Groups groups(&delims, options_.top);
    Sweep sweep(redis_.get(), db, sweep_options, &absorbed_, &groups);
    s = sweep.Run();
    if (s.code() == Status::Code::kInterrupted) return s;
    if (!s.ok()) return s.Prefixed("database " + std::to_string(db));
    if (options_.observer != nullptr) options_.observer->DatabaseDone(sweep.keys());
    counted_keys_ += sweep.keys();
    DatabaseFacts& facts = Databases[db];
    facts.keys = keys;
    facts.keys_known = keys_known_;
    facts.matched = groups.keys();
    facts.top_keys = groups.top().Finish();
    Reports[db] = groups.Finish();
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

Status Analysis::ChooseSizeMetric() {
  size_metric_ =
      options_.size == SizeMetric::kMemory ? SizeMetric::kMemory : SizeMetric::kSerialized;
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
  std::vector<std::string> lines;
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
      line += "the databases swept hold " + std::to_string(server_keys_) +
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
  return WriteCsvReport(folder, server_id_, db, Reports[db]);
}

Status Analysis::SaveRunReports(const std::string& folder) {
  if (run_saved_ || (!Wants("json") && !Wants("html"))) return Status::OK();
  run_saved_ = true;
  RunInfo run;
  run.version = options_.version;
  run.address = server_id_;
  run.redis_version = redis_version_;
  run.mode = rdb_path_.empty() ? "standalone" : "rdb";
  run.shards = 1;
  run.started = Rfc3339(started_);
  run.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_steady_).count();
  run.size_metric = size_metric_ == SizeMetric::kMemory ? "memory"
                    : size_metric_ == SizeMetric::kBoth ? "both"
                                                        : "serialized";
  run.delimiters = options_.delimiters;
  run.types = options_.types;
  std::vector<DatabaseReport> dbs;
  for (const auto& [db, groups] : Reports) {
    DatabaseReport d;
    d.db = db;
    d.groups = &groups;
    const auto it = Databases.find(db);
    if (it != Databases.end()) {
      d.keys = it->second.keys;
      d.keys_known = it->second.keys_known;
      d.matched = it->second.matched;
      d.top_keys = it->second.top_keys;
    }
    dbs.push_back(std::move(d));
  }
  Status s;
  if (Wants("json")) s = WriteJsonReport(folder, server_id_, run, dbs, options_.baseline);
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
