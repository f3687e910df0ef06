#include "analysis.h"

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <thread>

#include "report.h"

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
  if (s.ok()) server_id_ = redis_->Id();
  return s;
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
    s = Recover(redis_.get(), s, options_.retries, &failures);
    if (!s.ok()) return s;
  }
}

Status Analysis::Start(const std::vector<std::string>& delimiters) {
  if (redis_ == nullptr) return Status::InvalidArgument("not connected");
  const std::vector<Delimiter> delims = MakeDelimiters(delimiters);
  if (delims.empty()) return Status::InvalidArgument("no delimiter to group keys by");

  std::vector<uint64_t> databases = options_.databases;
  if (databases.empty()) {
    std::map<uint64_t, std::string> listed;
    Status s = WithRetries([&] { return redis_->GetDatabases(&listed); });
    if (!s.ok()) return s.Prefixed("cannot list the databases (INFO keyspace)");
    for (const auto& [db, summary] : listed) databases.push_back(db);
  }
  std::sort(databases.begin(), databases.end());
  databases.erase(std::unique(databases.begin(), databases.end()), databases.end());

  Status s = WithRetries([&] { return ChooseSizeMetric(); });
  if (!s.ok()) return s.Prefixed("cannot choose the size metric");
  if (options_.observer != nullptr && options_.size == SizeMetric::kAuto) {
    options_.observer->SizeChosen(size_metric_);
  }

  RateLimiter rate(options_.rate);
  SweepOptions sweep_options;
  sweep_options.pipeline = options_.pipeline;
  sweep_options.retries = options_.retries;
  sweep_options.size = size_metric_;
  sweep_options.pattern = MatchPattern(delims);
  sweep_options.delimiters = &delims;
  sweep_options.rate = &rate;
  sweep_options.progress = options_.observer;
  for (size_t i = 0; i < databases.size(); ++i) {
    const uint64_t db = databases[i];
    if (options_.observer != nullptr) options_.observer->DatabaseStarted(db, i, databases.size());
    Groups groups(&delims);
    Sweep sweep(redis_.get(), db, sweep_options, &absorbed_, &groups);
    s = sweep.Run();
    if (!s.ok()) return s.Prefixed("database " + std::to_string(db));
    if (options_.observer != nullptr) options_.observer->DatabaseDone(sweep.keys());
    Reports[db] = groups.Finish();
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
  if (!allowed) size_metric_ = SizeMetric::kMemory;
  return Status::OK();
}

std::vector<std::string> Analysis::Warnings() const {
  std::vector<std::string> lines;
  if (!absorbed_.size_refused.empty()) {
    std::string line = std::string("the server refuses ") + SizeCommand(size_metric_) + " (" +
                       absorbed_.size_refused + "), so every size is reported as 0";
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

Status Analysis::SaveReports(const std::string& folder) {
  if (server_id_.empty()) return Status::InvalidArgument("not connected");
  Status s = MakeReportFolder(folder);
  if (!s.ok()) return s;
  for (const auto& [db, groups] : Reports) {
    s = WriteCsvReport(folder, server_id_, db, groups);
    if (!s.ok()) return s;
  }
  return Status::OK();
}

}  // namespace quarn
