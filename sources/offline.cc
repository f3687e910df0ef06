#include "sources/offline.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <set>

#include "storages/file.h"
#include "util.h"

namespace quarn {

std::string RdbReportId(const std::string& path) {
  return path == "-" ? "stdin" : FileNameOf(path);
}

std::optional<int64_t> TtlAt(int64_t expire_ms, int64_t now_ms) {
  // The server drops a key whose time has come, and TTL rounds to the
  // nearest second. Two times may lie further apart than an int64 holds
  // (an expiry at -2^63 is long past); the distance then fits a uint64.
  uint64_t left;
  int64_t signed_left;
  if (!__builtin_sub_overflow(expire_ms, now_ms, &signed_left)) {
    if (signed_left <= 0) return std::nullopt;
    left = static_cast<uint64_t>(signed_left);
  } else {
    if (expire_ms < now_ms) return std::nullopt;
    left = static_cast<uint64_t>(expire_ms) - static_cast<uint64_t>(now_ms);
  }
  return static_cast<int64_t>(left / 1000 + (left % 1000 >= 500 ? 1 : 0));
}

namespace {

// A count from the file as KeyFacts holds it: none comes near 2^63, but a
// file's lengths may claim so.
int64_t Signed(uint64_t n) {
  return static_cast<int64_t>(std::min<uint64_t>(n, std::numeric_limits<int64_t>::max()));
}

KeyType TypeOfName(std::string_view name) {
  if (name == "module") return KeyType::kOther;
  return KeyTypeOf(name);
}

class Collector : public storages::RdbSink {
 public:
  Collector(const RdbRun& run, RdbResult* result) : run_(run), result_(result) {}

  Status OnHeader(const storages::RdbHeader& header) override {
    if (header.ctime) {
      if (__builtin_mul_overflow(*header.ctime, 1000, &result_->written_ms)) {
        return Status::Protocol("RDB file: its ctime " + std::to_string(*header.ctime) +
                                " s is beyond any time the server can write");
      }
      result_->ctime_known = true;
    } else {
      result_->written_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    }
    if (header.redis_ver) result_->redis_version = *header.redis_ver;
    return Status::OK();
  }

  Status OnKey(const storages::RdbEntry& e) override {
    if (!keys_db_ || *keys_db_ != e.db) {
      FlushKeys();
      keys_db_ = e.db;
    }
    ++db_keys_;
    if (e.idle_seconds) ++result_->idle_records;
    if (e.freq) ++result_->freq_records;
    KeyFacts facts;
    if (e.expire_ms) {
      const std::optional<int64_t> ttl = TtlAt(*e.expire_ms, result_->written_ms);
      if (!ttl) {
        ++result_->expired;
        return Status::OK();
      }
      facts.ttl = *ttl;
    }
    const std::optional<Split> split = FindSplit(e.key, *run_.delimiters);
    if (!split) return Status::OK();
    const KeyType type = TypeOfName(e.type_name);
    if (!run_.match.empty() && !GlobMatch(run_.match, e.key)) return Status::OK();
    if (!run_.wanted_types.empty() &&
        std::find(run_.wanted_types.begin(), run_.wanted_types.end(), type) ==
            run_.wanted_types.end()) {
      return Status::OK();
    }
    if (groups_ == nullptr || db_ != e.db) {
      // The file holds each database's keys together: the one before is
      // done, and finished now so that its groups leave room for the next.
      if (Status s = FinishCurrent(); !s.ok()) return s;
      db_ = e.db;
      std::unique_ptr<Groups>& g = result_->databases[e.db];
      if (g == nullptr) {
        g = std::make_unique<Groups>(run_.delimiters, run_.top, run_.spill, run_.tree);
        g->top().set_min_size(run_.min_size);
      }
      groups_ = g.get();
      if (run_.beside) beside_ = std::make_unique<SinkThread>(groups_);
    }
    facts.key = e.key;
    facts.split = *split;
    facts.type = type;
    TakeEntryFacts(e, run_, &facts);
    if (facts.unmodelled) ++result_->unmodelled;
    ++counted_;
    if (beside_ != nullptr) {
      beside_->Add(facts);
      return beside_->status();
    }
    groups_->Add(facts);
    return groups_->status();
  }

  void OnProgress(uint64_t read, std::optional<uint64_t> size) override {
    if (run_.progress) run_.progress(read, size.value_or(0), counted_);
  }

  // Adds the keys counted since the last time to result_->keys.
  void FlushKeys() {
    if (keys_db_) result_->keys[*keys_db_] += db_keys_;
    db_keys_ = 0;
  }

  // Hands the groups of the database being read to run.finish_database.
  Status FinishCurrent() {
    FlushKeys();
    if (beside_ != nullptr) {
      // Every key handed over is counted before the groups are handed on.
      Status s = beside_->Finish();
      beside_.reset();
      if (!s.ok()) return s;
    }
    if (groups_ == nullptr || !run_.finish_database) return Status::OK();
    Status s = run_.finish_database(db_, groups_, result_->keys[db_]);
    result_->databases.erase(db_);
    result_->finished.insert(db_);
    groups_ = nullptr;
    return s;
  }

 private:
  const RdbRun& run_;
  RdbResult* result_;
  Groups* groups_ = nullptr;
  std::unique_ptr<SinkThread> beside_;  // with run.beside, counts into groups_
  // The keys of database *keys_db_ read since they were last added to
  // result_->keys: counted here, on the reader's own stack, rather than in
  // a map node beside memory the grouping thread writes.
  std::optional<uint64_t> keys_db_;
  uint64_t db_keys_ = 0;
  uint64_t db_ = 0;
  uint64_t counted_ = 0;
};

}  // namespace

void TakeEntryFacts(const storages::RdbEntry& entry, const RdbRun& run, KeyFacts* facts) {
  facts->size = entry.serialized_length;
  if (run.size == SizeMetric::kMemory || run.size == SizeMetric::kBoth) {
    facts->unmodelled = !entry.memory.has_value();
    const uint64_t memory = entry.memory.value_or(entry.serialized_length);
    if (run.size == SizeMetric::kMemory) {
      facts->size = memory;
    } else {
      facts->memory = memory;
    }
  }
  if (!run.facts) return;
  facts->with_facts = true;
  if (entry.elements) facts->elements = Signed(*entry.elements);
  if (!entry.encoding.empty()) facts->encoding = EncodingOf(entry.encoding);
  if (entry.idle_seconds) facts->idle = Signed(*entry.idle_seconds);
  if (entry.freq) facts->freq = *entry.freq;
}

Status ReadRdbFile(const std::string& path, const RdbRun& run, RdbResult* result) {
  int fd = STDIN_FILENO;
  if (path != "-") {
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return storages::ErrnoStatus("cannot open " + path, errno);
  }
  Collector collector(run, result);
  storages::RdbSummary summary;
  storages::RdbOptions options;
  options.model_memory = run.size == SizeMetric::kMemory || run.size == SizeMetric::kBoth;
  options.encodings = run.facts;
  Status s = storages::ReadRdb(fd, &collector, &summary, options);
  if (fd != STDIN_FILENO) ::close(fd);
  if (s.ok()) s = collector.FinishCurrent();
  // Every database of the file has a report, also one whose keys hold no
  // delimiter, as a live sweep gives one to every database it lists.
  for (auto it = result->keys.begin(); s.ok() && it != result->keys.end(); ++it) {
    const auto& [db, keys] = *it;
    if (result->finished.contains(db)) continue;
    std::unique_ptr<Groups>& g = result->databases[db];
    if (g == nullptr) {
      g = std::make_unique<Groups>(run.delimiters, run.top, run.spill, run.tree);
      g->top().set_min_size(run.min_size);
    }
    if (!run.finish_database) continue;
    s = run.finish_database(db, g.get(), keys);
    result->databases.erase(db);
    result->finished.insert(db);
  }
  return s.Prefixed(path == "-" ? "standard input" : path);
}

}  // namespace quarn
