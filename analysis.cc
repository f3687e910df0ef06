#include "analysis.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <deque>
#include <filesystem>
#include <thread>

#include "storages/file.h"

namespace quarn {

namespace {

constexpr uint64_t kScanCount = 3000;

// The wait before the n-th attempt after a fault: 100 ms, doubling, at most
// 5 s.
std::chrono::milliseconds Backoff(int n) {
  constexpr std::chrono::milliseconds kFirst(100);
  constexpr std::chrono::milliseconds kCeiling(5000);
  std::chrono::milliseconds wait = kFirst;
  for (int i = 1; i < n && wait < kCeiling; ++i) wait *= 2;
  return std::min(wait, kCeiling);
}

// Replies of a server that will answer once it has loaded its data or
// finished a script.
bool IsBusy(const Status& s) {
  return s.IsServerReply() &&
         (s.ToString().starts_with("LOADING") || s.ToString().starts_with("BUSY"));
}

// Failures after which asking again, on a new connection, can succeed.
bool IsFault(const Status& s) { return s.IsTransport() || IsBusy(s); }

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

void GroupName(std::string_view key, const Split& split, const std::vector<Delimiter>& delimiters,
               std::string* name) {
  name->assign(key.substr(0, split.position));
  *name += delimiters[split.delimiter].text;
  *name += '*';
}

std::optional<std::string> GroupOf(std::string_view key, const std::vector<Delimiter>& delimiters) {
  const std::optional<Split> split = FindSplit(key, delimiters);
  if (!split) return std::nullopt;
  std::string name;
  GroupName(key, *split, delimiters, &name);
  return name;
}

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
       !s.ok() && IsFault(s) && s.code() != Status::Code::kTimeout && failures <= options_.retries;
       ++failures) {
    std::this_thread::sleep_for(Backoff(failures));
    s = storages::RedisClient::NewRedisClient(host, port, password, &redis_, connect);
  }
  return s;
}

void Analysis::Close() {
  if (redis_ == nullptr) return;
  (void)redis_->Close();
  redis_.reset();
}

Status Analysis::Recover(Status fault, int* failures) {
  while (true) {
    if (*failures >= options_.retries) {
      if (options_.retries == 0) return fault;
      return fault.Noted("gave up after " + std::to_string(options_.retries) + " retries");
    }
    ++*failures;
    std::this_thread::sleep_for(Backoff(*failures));
    Status s = redis_->Reconnect();
    if (s.ok()) return s;
    if (!IsFault(s)) return s;  // such as a password the restarted server refuses
    fault = s.Prefixed("reconnect failed");
  }
}

Status Analysis::Start(const std::vector<std::string>& delimiters) {
  if (redis_ == nullptr) return Status::InvalidArgument("not connected");
  delimiters_ = MakeDelimiters(delimiters);
  if (delimiters_.empty()) return Status::InvalidArgument("no delimiter to group keys by");
  pattern_ = MatchPattern(delimiters_);
  rate_start_ = std::chrono::steady_clock::now();
  rate_asked_ = 0;

  std::vector<uint64_t> databases = options_.databases;
  int failures = 0;
  if (databases.empty()) {
    std::map<uint64_t, std::string> listed;
    while (true) {
      Status s = redis_->GetDatabases(&listed);
      if (s.ok()) break;
      if (IsFault(s)) s = Recover(s, &failures);
      if (!s.ok()) return s.Prefixed("cannot list the databases (INFO keyspace)");
    }
    for (const auto& [db, summary] : listed) databases.push_back(db);
  }
  std::sort(databases.begin(), databases.end());
  databases.erase(std::unique(databases.begin(), databases.end()), databases.end());

  failures = 0;
  while (true) {
    Status s = ChooseSizeMetric();
    if (s.ok()) break;
    if (IsFault(s)) s = Recover(s, &failures);
    if (!s.ok()) return s.Prefixed("cannot choose the size metric");
  }
  if (options_.observer != nullptr && options_.size == SizeMetric::kAuto) {
    options_.observer->SizeChosen(size_metric_);
  }

  for (size_t i = 0; i < databases.size(); ++i) {
    const uint64_t db = databases[i];
    if (options_.observer != nullptr) options_.observer->DatabaseStarted(db, i, databases.size());
    std::vector<Report> groups;
    Status s = SweepDatabase(db, &groups);
    if (!s.ok()) return s.Prefixed("database " + std::to_string(db));
    if (options_.observer != nullptr) options_.observer->DatabaseDone(db_keys_);
    Reports[db] = std::move(groups);
  }
  return Status::OK();
}

Status Analysis::ChooseSizeMetric() {
  size_metric_ =
      options_.size == SizeMetric::kMemory ? SizeMetric::kMemory : SizeMetric::kSerialized;
  if (options_.size != SizeMetric::kAuto) return Status::OK();
  uint64_t length;
  Status s = redis_->SerializedLength("quarn:probe:" + std::to_string(::getpid()), &length);
  if (IsFault(s)) return s;
  // "no such key" (or a real key of that name) means DEBUG runs here.
  const bool allowed = s.ok() || (s.IsServerReply() && IsNoSuchKey(s.ToString()));
  if (!allowed) size_metric_ = SizeMetric::kMemory;
  return Status::OK();
}

std::chrono::steady_clock::duration Analysis::RateWait() {
  if (options_.rate == 0) return {};
  const auto due =
      rate_start_ +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(static_cast<double>(rate_asked_) / options_.rate));
  const auto now = std::chrono::steady_clock::now();
  return due > now ? due - now : std::chrono::steady_clock::duration{};
}

double CoveredBefore(uint64_t cursor) {
  uint64_t reversed = 0;
  for (int i = 0; i < 64; ++i) {
    reversed = (reversed << 1) | (cursor & 1);
    cursor >>= 1;
  }
  return std::ldexp(static_cast<double>(reversed), -64);
}

Status Analysis::SweepDatabase(uint64_t db, std::vector<Report>* groups) {
  KeyReports reports;
  db_keys_ = 0;
  uint64_t cursor = 0;
  int failures = 0;  // since the last page was counted
  while (true) {
    // Sweeping another database under this one's number would be a lie, so
    // a refused SELECT ends the sweep.
    Status s = redis_->Select(db);
    bool retry = IsFault(s);
    if (!s.ok()) s = s.Prefixed("SELECT failed");
    if (s.ok()) {
      bool progressed = false;
      s = Walk(&cursor, &progressed, &retry, &reports);
      if (progressed) failures = 0;
      if (s.ok()) break;
    }
    if (!retry) return s;
    s = Recover(s, &failures);
    if (!s.ok()) return s;
  }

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

// Walks the selected database from *cursor. Keys are asked about page by
// page; a page is counted only once every one of its keys has been answered,
// so after a failure the walk can start again from the cursor of the oldest
// page not counted, which is left in *cursor, and no key is counted twice.
//
// With a pipeline of 1, one request at a time: SCAN, then per key TTL and,
// unless the key has vanished, DEBUG OBJECT, each answered before the next
// goes out. Otherwise up to options_.pipeline keys' TTL and DEBUG OBJECT
// requests are in flight, and the next page is asked for as soon as its
// cursor is known and the keys waiting to be sent run low, so the server
// always has work queued. Replies come back in request order either way.
Status Analysis::Walk(uint64_t* cursor, bool* progressed, bool* retry, KeyReports* reports) {
  struct Entry {
    std::string key;
    Split split;
    KeyFacts facts;
    bool size_asked = false;
  };
  struct Page {
    uint64_t asked_cursor;  // the cursor whose SCAN gave this page
    std::vector<Entry> entries;
    size_t answered = 0;
  };
  enum class Kind { kScan, kTtl, kSize };
  struct Request {
    Kind kind;
    uint64_t page;  // for kTtl and kSize: the page's place since the walk began...
    size_t index;   // ...and the key's place in it
  };

  const bool one_by_one = options_.pipeline <= 1;
  const size_t window = std::max<size_t>(options_.pipeline, 1);
  std::deque<Page> pages;  // received and not yet counted, oldest first
  uint64_t first_page = 0;
  uint64_t send_page = 0;  // the next key to ask about
  size_t send_index = 0;
  size_t unsent = 0;
  size_t keys_in_flight = 0;
  std::deque<Request> in_flight;
  uint64_t next_cursor = *cursor;
  bool scan_in_flight = false;
  bool scan_done = false;
  std::vector<std::string> keys;

  auto fail = [&](const Status& s, bool retryable) {
    *cursor = pages.empty() ? next_cursor : pages.front().asked_cursor;
    *retry = retryable;
    return s;
  };
  const bool memory = size_metric_ == SizeMetric::kMemory;
  auto send_size = [&](std::string_view key) {
    if (memory) {
      redis_->SendMemoryUsage(key);
    } else {
      redis_->SendSerializedLength(key);
    }
  };
  // The size of the key asked about, through the metric in use; a missing
  // key is reported as vanished.
  auto receive_size = [&](uint64_t* size, bool* vanished) {
    if (!memory) return redis_->ReceiveSerializedLength(size);
    bool missing = false;
    Status s = redis_->ReceiveMemoryUsage(size, &missing);
    if (s.ok() && missing) *vanished = true;
    return s;
  };
  double covered = 0;  // reported to the observer so far
  auto send_key = [&]() {
    while (send_index == pages[send_page - first_page].entries.size()) {
      ++send_page;
      send_index = 0;
    }
    Entry& e = pages[send_page - first_page].entries[send_index];
    redis_->SendTtl(e.key);
    in_flight.push_back({Kind::kTtl, send_page, send_index});
    if (!one_by_one && size_refused_.empty()) {
      send_size(e.key);
      in_flight.push_back({Kind::kSize, send_page, send_index});
      e.size_asked = true;
    }
    ++send_index;
    --unsent;
    ++keys_in_flight;
    ++rate_asked_;
  };

  while (true) {
    const bool rate_allows = RateWait() == std::chrono::steady_clock::duration{};
    if (one_by_one) {
      if (in_flight.empty() && unsent > 0 && rate_allows) {
        send_key();
      } else if (in_flight.empty() && unsent == 0 && !scan_done) {
        redis_->SendScan(next_cursor, pattern_, kScanCount);
        in_flight.push_back({Kind::kScan, 0, 0});
        scan_in_flight = true;
      }
    } else {
      while (keys_in_flight < window && unsent > 0 && RateWait().count() == 0) send_key();
      if (!scan_done && !scan_in_flight && unsent <= window) {
        redis_->SendScan(next_cursor, pattern_, kScanCount);
        in_flight.push_back({Kind::kScan, 0, 0});
        scan_in_flight = true;
      }
    }
    if (in_flight.empty() && unsent > 0) {
      // Held back by -rate: nothing is in flight, so wait for the next slot.
      std::this_thread::sleep_for(RateWait());
      continue;
    }
    if (in_flight.empty()) break;

    const Request request = in_flight.front();
    in_flight.pop_front();
    if (request.kind == Kind::kScan) {
      scan_in_flight = false;
      uint64_t c = next_cursor;
      Status s = redis_->ReceiveScan(&c, &keys);
      if (!s.ok()) {
        // A refused page may come another time, unless the user lacks the
        // right to SCAN; anything else stands.
        return fail(s.Prefixed("SCAN " + std::to_string(next_cursor) + " failed"),
                    IsFault(s) || (s.IsServerReply() && !s.ToString().starts_with("NOPERM")));
      }
      Page page{next_cursor, {}, 0};
      for (std::string& key : keys) {
        if (std::optional<Split> split = FindSplit(key, delimiters_)) {
          page.entries.push_back(Entry{std::move(key), *split, KeyFacts{}});
        }
      }
      unsent += page.entries.size();
      pages.push_back(std::move(page));
      next_cursor = c;
      if (c == 0) scan_done = true;
    } else {
      Page& page = pages[request.page - first_page];
      Entry& e = page.entries[request.index];
      bool answered = true;
      Status s;
      if (request.kind == Kind::kTtl) {
        s = AbsorbTtl(redis_->ReceiveTtl(&e.facts.ttl), &e.facts);
        if (!s.ok()) return fail(s.Prefixed("TTL failed"), IsFault(s));
        if (e.size_asked) {
          answered = false;
        } else if (one_by_one && !e.facts.vanished && size_refused_.empty()) {
          send_size(e.key);
          in_flight.push_back({Kind::kSize, request.page, request.index});
          e.size_asked = true;
          answered = false;
        }
      } else if (e.facts.vanished) {
        // Asked before the TTL said the key is gone: its reply ("no such
        // key", or a new key of the same name) tells nothing of the old key.
        uint64_t ignored;
        bool gone;
        s = receive_size(&ignored, &gone);
        if (IsFault(s)) return fail(s.Prefixed(SizeCommand() + " failed"), true);
      } else {
        s = AbsorbSize(receive_size(&e.facts.size, &e.facts.vanished), &e.facts);
        if (!s.ok()) return fail(s.Prefixed(SizeCommand() + " failed"), IsFault(s));
      }
      if (answered) {
        ++page.answered;
        --keys_in_flight;
      }
    }

    // Count the oldest pages once all their keys are answered.
    bool counted = false;
    while (!pages.empty() && pages.front().answered == pages.front().entries.size()) {
      for (const Entry& e : pages.front().entries) {
        if (!e.facts.vanished) ++db_keys_;
        CountKey(e.key, e.split, e.facts, reports);
      }
      pages.pop_front();
      ++first_page;
      *progressed = true;
      counted = true;
    }
    if (counted && options_.observer != nullptr) {
      // What is behind the oldest page not yet counted has been counted.
      const uint64_t behind = pages.empty() ? next_cursor : pages.front().asked_cursor;
      if (behind != 0) covered = std::max(covered, CoveredBefore(behind));
      options_.observer->Advanced(covered, db_keys_);
    }
    if (send_page < first_page) {
      send_page = first_page;
      send_index = 0;
    }
  }
  *cursor = 0;
  return Status::OK();
}

Status Analysis::AbsorbTtl(const Status& s, KeyFacts* facts) {
  if (IsFault(s)) return s;
  if (!s.ok() || facts->ttl < -2) {
    // An unreadable TTL counts as a key with an expiry and a TTL of 0.
    facts->failure = s.ok() ? "TTL " + std::to_string(facts->ttl) : s.ToString();
    facts->ttl_failed = true;
    facts->ttl = 0;
  }
  if (facts->ttl == -2) facts->vanished = true;
  return Status::OK();
}

Status Analysis::AbsorbSize(const Status& s, KeyFacts* facts) {
  if (s.ok()) return s;
  facts->size = 0;
  if (IsFault(s)) return s;
  if (s.IsServerReply() && IsNoSuchKey(s.ToString())) {
    // Deleted between TTL and DEBUG OBJECT: like a TTL of -2, no trace.
    facts->vanished = true;
  } else if (s.IsServerReply() && RefusesCommand(s.ToString())) {
    // Every later DEBUG would be refused the same way; asking again would
    // only load the server.
    if (size_refused_.empty()) size_refused_ = s.ToString();
  } else {
    facts->size_failed = true;
    if (facts->failure.empty()) facts->failure = s.ToString();
  }
  return Status::OK();
}

void Analysis::CountKey(std::string_view key, const Split& split, const KeyFacts& facts,
                        KeyReports* reports) {
  if (facts.vanished) return;
  // Absorbed failures are tallied here, when the key is counted, so that a
  // page asked for again after a fault does not count them twice.
  if (facts.ttl_failed && ttl_failures_++ == 0) first_ttl_failure_ = facts.failure;
  if (facts.size_failed && size_failures_++ == 0) first_size_failure_ = facts.failure;
  GroupName(key, split, delimiters_, &group_name_);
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

std::string Analysis::SizeCommand() const {
  return size_metric_ == SizeMetric::kMemory ? "MEMORY USAGE" : "DEBUG OBJECT";
}

std::vector<std::string> Analysis::Warnings() const {
  std::vector<std::string> lines;
  if (!size_refused_.empty()) {
    std::string line = "the server refuses " + SizeCommand() + " (" + size_refused_ +
                       "), so every size is reported as 0";
    if (size_metric_ == SizeMetric::kSerialized) {
      line += "; -size memory or -size auto works without DEBUG";
    }
    lines.push_back(line);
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
    std::string path = folder;
    path += '/';
    path += name;
    // Hidden, in the same folder (a rename cannot cross file systems), and
    // unique to this process.
    std::string temp = folder;
    temp += "/.";
    temp += name;
    temp += '.';
    temp += std::to_string(::getpid());
    temp += ".tmp";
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
