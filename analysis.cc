#include "analysis.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <deque>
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

Status Analysis::Start(const std::vector<std::string>& delimiters, const SweepOptions& options) {
  if (redis_ == nullptr) return Status::InvalidArgument("not connected");
  delimiters_ = MakeDelimiters(delimiters);
  if (delimiters_.empty()) return Status::InvalidArgument("no delimiter to group keys by");
  pattern_ = MatchPattern(delimiters_);
  options_ = options;
  if (options_.pipeline == 0) options_.pipeline = 1;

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
  s = options_.pipeline > 1 ? WalkPipelined(&reports) : WalkOneByOne(&reports);
  if (!s.ok()) return s;

  groups->clear();
  groups->reserve(reports.size());
  // Node by node, so that a database of many groups is not held twice.
  while (!reports.empty()) {
    auto node = reports.extract(reports.begin());
    node.mapped().Finish();
    groups->push_back(std::move(node.mapped()));
  }
  SortReports::Sort(groups);
  return Status::OK();
}

// One request at a time: SCAN, then per key TTL and, unless the key has
// vanished, DEBUG OBJECT, each answered before the next goes out.
Status Analysis::WalkOneByOne(KeyReports* reports) {
  std::vector<std::string> keys;
  uint64_t cursor = 0;
  do {
    Status s = ScanPage(&cursor, &keys);
    if (!s.ok()) return s;
    for (const std::string& key : keys) {
      const std::optional<Split> split = FindSplit(key, delimiters_);
      if (!split) continue;
      KeyFacts facts;
      s = AbsorbTtl(redis_->Ttl(key, &facts.ttl), &facts);
      if (!s.ok()) return s;
      if (!facts.vanished && debug_refused_.empty()) {
        s = AbsorbSize(redis_->SerializedLength(key, &facts.size), &facts);
        if (!s.ok()) return s;
      }
      CountKey(key, *split, facts, reports);
    }
  } while (cursor != 0);
  return Status::OK();
}

// Keeps up to options_.pipeline keys' TTL and DEBUG OBJECT requests in
// flight and asks for the next page as soon as its cursor is known and the
// keys waiting to be sent run low, so the server always has work queued.
// Replies come back in request order, so the keys are counted in the same
// order, with the same rules, as one request at a time.
Status Analysis::WalkPipelined(KeyReports* reports) {
  struct Pending {
    std::string key;
    Split split;
  };
  struct Asked {
    std::string key;
    Split split;
    KeyFacts facts;
    bool size_asked;
  };
  enum class Kind { kScan, kTtl, kSize };
  struct Request {
    Kind kind;
    uint64_t seq;  // for kTtl and kSize: the key's place among the asked ones
  };

  const size_t window = options_.pipeline;
  std::deque<Pending> unsent;  // keys of received pages, not yet asked about
  std::deque<Asked> asked;     // keys asked about and not yet counted, oldest first
  uint64_t first_seq = 0;      // the seq of asked.front()
  std::deque<Request> in_flight;
  uint64_t cursor = 0;
  bool scan_in_flight = false;
  bool scan_done = false;
  int scan_retries = 0;
  std::chrono::milliseconds backoff = kScanBackoff;
  std::vector<std::string> keys;

  while (true) {
    while (asked.size() < window && !unsent.empty()) {
      Pending p = std::move(unsent.front());
      unsent.pop_front();
      const uint64_t seq = first_seq + asked.size();
      redis_->SendTtl(p.key);
      in_flight.push_back({Kind::kTtl, seq});
      const bool size_asked = debug_refused_.empty();
      if (size_asked) {
        redis_->SendSerializedLength(p.key);
        in_flight.push_back({Kind::kSize, seq});
      }
      asked.push_back(Asked{std::move(p.key), p.split, KeyFacts{}, size_asked});
    }
    if (!scan_done && !scan_in_flight && unsent.size() <= window) {
      redis_->SendScan(cursor, pattern_, kScanCount);
      in_flight.push_back({Kind::kScan, 0});
      scan_in_flight = true;
    }
    if (in_flight.empty()) break;

    const Request request = in_flight.front();
    in_flight.pop_front();
    if (request.kind == Kind::kScan) {
      scan_in_flight = false;
      const uint64_t asked_cursor = cursor;
      Status s = redis_->ReceiveScan(&cursor, &keys);
      if (!s.ok()) {
        if (!s.IsServerReply() || scan_retries == kScanRetries) {
          return s.Prefixed("SCAN " + std::to_string(asked_cursor) + " failed");
        }
        ++scan_retries;
        std::this_thread::sleep_for(backoff);
        backoff *= 2;
        continue;  // the same cursor is asked for again
      }
      scan_retries = 0;
      backoff = kScanBackoff;
      if (cursor == 0) scan_done = true;
      for (std::string& key : keys) {
        const std::optional<Split> split = FindSplit(key, delimiters_);
        if (split) unsent.push_back(Pending{std::move(key), *split});
      }
      continue;
    }

    Asked& a = asked[request.seq - first_seq];
    Status s;
    bool complete;
    if (request.kind == Kind::kTtl) {
      s = AbsorbTtl(redis_->ReceiveTtl(&a.facts.ttl), &a.facts);
      complete = !a.size_asked;
    } else if (a.facts.vanished) {
      // Asked before the TTL said the key is gone: its reply ("no such key",
      // or a new key of the same name) tells nothing about the old key.
      uint64_t ignored;
      s = redis_->ReceiveSerializedLength(&ignored);
      if (!s.IsTransport()) s = Status::OK();
      complete = true;
    } else {
      s = AbsorbSize(redis_->ReceiveSerializedLength(&a.facts.size), &a.facts);
      complete = true;
    }
    if (!s.ok()) return s;
    if (complete) {
      // Replies come in request order, so the key completed is the oldest.
      CountKey(a.key, a.split, a.facts, reports);
      asked.pop_front();
      ++first_seq;
    }
  }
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

Status Analysis::AbsorbTtl(const Status& s, KeyFacts* facts) {
  if (s.IsTransport()) return s.Prefixed("TTL failed");
  if (!s.ok() || facts->ttl < -2) {
    // An unreadable TTL counts as a key with an expiry and a TTL of 0.
    if (ttl_failures_++ == 0) {
      first_ttl_failure_ = s.ok() ? "TTL " + std::to_string(facts->ttl) : s.ToString();
    }
    facts->ttl = 0;
  }
  if (facts->ttl == -2) facts->vanished = true;
  return Status::OK();
}

Status Analysis::AbsorbSize(const Status& s, KeyFacts* facts) {
  if (s.ok()) return s;
  facts->size = 0;
  if (s.IsTransport()) return s.Prefixed("DEBUG OBJECT failed");
  if (s.IsServerReply() && IsNoSuchKey(s.ToString())) {
    // Deleted between TTL and DEBUG OBJECT: like a TTL of -2, no trace.
    facts->vanished = true;
  } else if (s.IsServerReply() && RefusesCommand(s.ToString())) {
    // Every later DEBUG would be refused the same way; asking again would
    // only load the server.
    if (debug_refused_.empty()) debug_refused_ = s.ToString();
  } else if (size_failures_++ == 0) {
    first_size_failure_ = s.ToString();
  }
  return Status::OK();
}

void Analysis::CountKey(std::string_view key, const Split& split, const KeyFacts& facts,
                        KeyReports* reports) {
  if (facts.vanished) return;
  group_name_.assign(key.substr(0, split.position));
  group_name_ += delimiters_[split.delimiter].text;
  group_name_ += '*';
  auto it = reports->find(std::string_view(group_name_));
  if (it == reports->end()) {
    it = reports->emplace(group_name_, Report{}).first;
    it->second.Key = group_name_;
  }
  Report& r = it->second;
  if (facts.ttl == -1) {
    ++r.NeverExpire;
  } else {
    r.TtlSum += static_cast<uint64_t>(facts.ttl);
  }
  ++r.Count;
  r.Size += facts.size;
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
