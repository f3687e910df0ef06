#include "analysis.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "storages/file.h"

namespace quarn {

namespace {

constexpr uint64_t kScanCount = 3000;

// A page that the server refuses with an error reply is asked for again this
// many times, after 100 ms, 200 ms, 400 ms. Transport failures are not retried.
constexpr int kScanRetries = 3;
constexpr std::chrono::milliseconds kScanBackoff(100);

// Whether an error reply to DEBUG OBJECT means the server will not run DEBUG
// at all (Redis 7's enable-debug-command, an ACL, a renamed command), rather
// than something about this one key.
bool RefusesCommand(std::string_view msg) {
  return msg.starts_with("NOPERM") || msg.starts_with("ERR unknown command") ||
         msg.find("not allowed") != std::string_view::npos;
}

bool IsNoSuchKey(std::string_view msg) { return msg == "ERR no such key"; }

std::string Unescape(std::string_view written) {
  std::string text;
  text.reserve(written.size());
  for (size_t i = 0; i < written.size(); ++i) {
    if (written[i] == '\\' && i + 1 < written.size()) ++i;
    text += written[i];
  }
  return text;
}

}  // namespace

void SortReports::Sort(std::vector<Report>* reports) {
  std::sort(reports->begin(), reports->end(), Less);
}

std::vector<Delimiter> MakeDelimiters(const std::vector<std::string>& written) {
  std::vector<Delimiter> delimiters;
  for (const std::string& w : written) {
    Delimiter d{w, Unescape(w)};
    if (!d.text.empty()) delimiters.push_back(std::move(d));
  }
  return delimiters;
}

std::string MatchPattern(const std::vector<Delimiter>& delimiters) {
  std::string pattern = "*[";
  for (const Delimiter& d : delimiters) pattern += d.pattern;
  pattern += "]*";
  return pattern;
}

std::optional<Split> FindSplit(std::string_view key, const std::vector<Delimiter>& delimiters) {
  std::optional<Split> best;
  for (size_t i = 0; i < delimiters.size(); ++i) {
    const size_t pos = key.find(delimiters[i].text);
    if (pos == std::string_view::npos) continue;
    if (!best || pos < best->position) best = Split{pos, i};
  }
  return best;
}

std::optional<std::string> GroupOf(std::string_view key, const std::vector<Delimiter>& delimiters) {
  const std::optional<Split> split = FindSplit(key, delimiters);
  if (!split) return std::nullopt;
  std::string name(key.substr(0, split->position));
  name += delimiters[split->delimiter].text;
  name += '*';
  return name;
}

Status Analysis::Open(const std::string& host, uint16_t port, const std::string& password) {
  return storages::RedisClient::NewRedisClient(host, port, password, &redis_);
}

void Analysis::Close() {
  if (redis_ == nullptr) return;
  (void)redis_->Close();
  redis_.reset();
}

Status Analysis::Start(const std::vector<std::string>& delimiters) {
  if (redis_ == nullptr) return Status::InvalidArgument("not connected");
  delimiters_ = MakeDelimiters(delimiters);
  if (delimiters_.empty()) return Status::InvalidArgument("no delimiter to group keys by");
  pattern_ = MatchPattern(delimiters_);

  std::map<uint64_t, std::string> databases;
  Status s = redis_->GetDatabases(&databases);
  if (!s.ok()) return s.Prefixed("cannot list the databases (INFO keyspace)");

  for (const auto& [db, summary] : databases) {
    std::vector<Report> groups;
    s = SweepDatabase(db, &groups);
    if (!s.ok()) return s.Prefixed("database " + std::to_string(db));
    Reports[db] = std::move(groups);
  }
  return Status::OK();
}

Status Analysis::SweepDatabase(uint64_t db, std::vector<Report>* groups) {
  // Sweeping another database under this one's number would be a lie, so a
  // refused SELECT ends the sweep.
  Status s = redis_->Select(db);
  if (!s.ok()) return s.Prefixed("SELECT failed");

  KeyReports reports;
  std::vector<std::string> keys;
  uint64_t cursor = 0;
  do {
    s = ScanPage(&cursor, &keys);
    if (!s.ok()) return s;
    for (const std::string& key : keys) {
      const std::optional<Split> split = FindSplit(key, delimiters_);
      if (!split) continue;
      KeyFacts facts;
      s = AskKey(key, &facts);
      if (!s.ok()) return s;
      if (facts.vanished) continue;

      std::string name = key.substr(0, split->position);
      name += delimiters_[split->delimiter].text;
      name += '*';
      auto [it, inserted] = reports.try_emplace(name);
      Report& r = it->second;
      if (inserted) r.Key = std::move(name);
      if (facts.ttl == -1) {
        ++r.NeverExpire;
      } else {
        r.TtlSum += static_cast<uint64_t>(facts.ttl);
      }
      ++r.Count;
      r.Size += facts.size;
    }
  } while (cursor != 0);

  groups->clear();
  groups->reserve(reports.size());
  for (auto& [name, report] : reports) {
    report.Finish();
    groups->push_back(std::move(report));
  }
  SortReports::Sort(groups);
  return Status::OK();
}

Status Analysis::ScanPage(uint64_t* cursor, std::vector<std::string>* keys) {
  std::chrono::milliseconds backoff = kScanBackoff;
  for (int attempt = 0;; ++attempt) {
    Status s = redis_->Scan(cursor, pattern_, kScanCount, keys);
    if (s.ok()) return s;
    if (!s.IsServerReply() || attempt == kScanRetries) {
      return s.Prefixed("SCAN " + std::to_string(*cursor) + " failed");
    }
    std::this_thread::sleep_for(backoff);
    backoff *= 2;
  }
}

Status Analysis::AskKey(std::string_view key, KeyFacts* facts) {
  Status s = redis_->Ttl(key, &facts->ttl);
  if (s.IsTransport()) return s.Prefixed("TTL failed");
  if (!s.ok() || facts->ttl < -2) {
    // An unreadable TTL counts as a key with an expiry and a TTL of 0.
    if (ttl_failures_++ == 0) {
      first_ttl_failure_ = s.ok() ? "TTL " + std::to_string(facts->ttl) : s.ToString();
    }
    facts->ttl = 0;
  }
  if (facts->ttl == -2) {
    facts->vanished = true;
    return Status::OK();
  }

  if (!debug_refused_.empty()) return Status::OK();
  s = redis_->SerializedLength(key, &facts->size);
  if (s.ok()) return s;
  if (s.IsTransport()) return s.Prefixed("DEBUG OBJECT failed");
  if (s.IsServerReply() && IsNoSuchKey(s.ToString())) {
    // Deleted between TTL and DEBUG OBJECT: like a TTL of -2, no trace.
    facts->vanished = true;
    return Status::OK();
  }
  if (s.IsServerReply() && RefusesCommand(s.ToString())) {
    // Every later DEBUG would be refused the same way; asking again would
    // only load the server.
    debug_refused_ = s.ToString();
    return Status::OK();
  }
  if (size_failures_++ == 0) first_size_failure_ = s.ToString();
  return Status::OK();
}

std::vector<std::string> Analysis::Warnings() const {
  std::vector<std::string> lines;
  if (!debug_refused_.empty()) {
    lines.push_back("the server refuses DEBUG OBJECT (" + debug_refused_ +
                    "), so every size is reported as 0");
  }
  if (size_failures_ > 0) {
    lines.push_back("the size of " + std::to_string(size_failures_) +
                    " keys could not be read (first: " + first_size_failure_ +
                    "); they count as 0 bytes");
  }
  if (ttl_failures_ > 0) {
    lines.push_back("the TTL of " + std::to_string(ttl_failures_) +
                    " keys could not be read (first: " + first_ttl_failure_ +
                    "); they count as expiring with a TTL of 0");
  }
  return lines;
}

namespace {

// Buffers report lines and hands them to the file in large writes.
class ReportWriter {
 public:
  explicit ReportWriter(storages::File* file) : file_(file) {}

  [[nodiscard]] Status Add(std::string_view text) {
    buffer_ += text;
    if (buffer_.size() >= kFlushAt) return Flush();
    return Status::OK();
  }

  [[nodiscard]] Status Flush() {
    Status s = file_->Append(buffer_);
    buffer_.clear();
    return s;
  }

 private:
  static constexpr size_t kFlushAt = 1 << 16;
  storages::File* file_;
  std::string buffer_;
};

std::string ReportLine(const Report& r) {
  std::string line = CsvField(r.Key);
  line += ',';
  line += std::to_string(r.Count);
  line += ',';
  line += FormatHumanSize(r.Size);
  line += ',';
  line += std::to_string(r.NeverExpire);
  line += ',';
  line += std::to_string(r.AvgTtl);
  line += '\n';
  return line;
}

Status WriteReport(const std::string& path, const std::string& temp,
                   const std::vector<Report>& reports) {
  // The temporary name holds this process's id, so a file under it can only
  // be left from a killed run that had the same id.
  ::unlink(temp.c_str());
  std::unique_ptr<storages::File> file;
  Status s = storages::File::NewFile(temp, O_WRONLY | O_CREAT | O_EXCL, 0666, &file);
  if (!s.ok()) return s;

  ReportWriter writer(file.get());
  s = writer.Add("Key,Count,Size,NeverExpire,AvgTtl(excluded never expire)\n");
  for (size_t i = 0; s.ok() && i < reports.size(); ++i) s = writer.Add(ReportLine(reports[i]));
  if (s.ok()) s = writer.Flush();
  if (s.ok()) s = file->Sync();
  Status closed = file->Close();
  if (s.ok()) s = closed;
  if (s.ok() && ::rename(temp.c_str(), path.c_str()) != 0) {
    s = storages::ErrnoStatus("cannot rename " + temp + " to " + path, errno);
  }
  if (!s.ok()) ::unlink(temp.c_str());
  return s;
}

}  // namespace

Status Analysis::SaveReports(const std::string& folder) {
  if (redis_ == nullptr) return Status::InvalidArgument("not connected");
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Status::IoError("cannot create the report folder " + folder + ": " + ec.message());

  for (const auto& [db, reports] : Reports) {
    const std::string name = ReportFileName(redis_->Id(), db);
    const std::string path = folder + "/" + name;
    const std::string temp = folder + "/." + name + "." + std::to_string(::getpid()) + ".tmp";
    Status s = WriteReport(path, temp, reports);
    if (!s.ok()) return s;
  }
  return Status::OK();
}

std::string ReportFileName(const std::string& server_id, uint64_t db) {
  std::string id = server_id;
  const size_t colon = id.find(':');
  if (colon != std::string::npos) id[colon] = '-';
  return "redis-analysis-" + id + "-" + std::to_string(db) + ".csv";
}

}  // namespace quarn
