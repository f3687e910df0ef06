#include "analysis.h"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <thread>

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
  if (redis_ == nullptr) return Status::InvalidArgument("not connected");
  const std::vector<Delimiter> delims = MakeDelimiters(delimiters);
  if (delims.empty()) return Status::InvalidArgument("no delimiter to group keys by");

  if (!options_.report_folder.empty()) {
    Status s = MakeReportFolder(options_.report_folder);
    if (s.ok()) s = storages::ProbeWritable(options_.report_folder);
    if (!s.ok()) return s.Prefixed("cannot write the reports");
  }
  std::map<uint64_t, uint64_t> databases;
  Status s = ListDatabases(&databases);
  if (!s.ok()) return s;
  ClusterOptions cluster;
  cluster.mode = options_.cluster;
  cluster.replicas = options_.replicas;
  cluster.parallel = options_.parallel;
  cluster.rate = options_.rate;
  cluster.retries = options_.retries;
  cluster.progress = options_.observer;
  cluster.stop = options_.stop;
  s = WithRetries([&] { return ClusterRun::Open(redis_.get(), cluster, &cluster_); });
  if (!s.ok()) return s.Prefixed("cluster");
  if (cluster_ != nullptr && options_.databases.empty()) {
    // Each node lists the databases it holds keys in.
    s = cluster_->ListDatabases(&databases, &keys_known_);
    if (!s.ok()) return s.Prefixed("cannot list the databases (INFO keyspace)");
  }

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
  sweep_options.pattern = MatchPattern(delims);
  sweep_options.delimiters = &delims;
  sweep_options.rate = &rate;
  sweep_options.progress = options_.observer;
  sweep_options.stop = options_.stop;
  size_t index = 0;
  for (const auto& [db, keys] : databases) {
    if (options_.observer != nullptr) {
      options_.observer->DatabaseStarted(db, index, databases.size(), keys_known_ ? keys : 0);
    }
    ++index;
    Groups groups(&delims);
    uint64_t counted = 0;
    s = SweepDatabase(db, sweep_options, &groups, &counted);
    if (s.code() == Status::Code::kInterrupted) return s;
    if (!s.ok()) return s.Prefixed("database " + std::to_string(db));
    if (options_.observer != nullptr) options_.observer->DatabaseDone(counted);
    counted_keys_ += counted;
    Reports[db] = groups.Finish();
    if (!options_.report_folder.empty()) {
      s = SaveDatabase(options_.report_folder, db);
      if (!s.ok()) return s.Prefixed("cannot write the reports");
    }
  }
  return Status::OK();
}

Status Analysis::SweepDatabase(uint64_t db, const SweepOptions& sweep_options, Groups* groups,
                               uint64_t* keys) {
  if (cluster_ != nullptr)
    return cluster_->SweepDatabase(db, sweep_options, groups, &absorbed_, keys);
  Sweep sweep(redis_.get(), db, sweep_options, &absorbed_, groups);
  Status s = sweep.Run();
  *keys = sweep.keys();
  return s;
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
  if (cluster_ != nullptr) lines = cluster_->Notes();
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

Status Analysis::SaveDatabase(const std::string& folder, uint64_t db) {
  if (!saved_.insert(db).second) return Status::OK();
  return WriteCsvReport(folder, server_id_, db, Reports[db]);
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

}  // namespace quarn
