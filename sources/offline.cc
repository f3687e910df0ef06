#include "sources/offline.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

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

// A key as the reader hands it to a grouping thread: what the reader
// knows of it, its facts only when asked for, then its bytes. The TTL,
// split and filters are left to the grouping thread, off the reader.
struct PackedEntry {
  uint64_t size;
  uint32_t key_size;
  KeyType type;
  uint8_t flags;
};
struct PackedMore {  // with kPackedMore: memory and the facts of -facts
  uint64_t memory;
  int64_t elements;
  int64_t idle;
  int32_t freq;
  Encoding encoding;
  bool with_facts;
  bool unmodelled;
};
constexpr uint8_t kPackedExpiry = 1;  // an int64_t expiry in ms follows
constexpr uint8_t kPackedMore = 2;    // a PackedMore follows

// Whether a key counts at all, and with what TTL: not expired when the
// file was written, split by a delimiter, matching the run's glob and
// types. The same on the reader's thread and on a grouping thread.
bool Counts(const RdbRun& run, int64_t written_ms, std::optional<int64_t> expire_ms,
            KeyFacts* facts, uint64_t* expired) {
  if (expire_ms) {
    const std::optional<int64_t> ttl = TtlAt(*expire_ms, written_ms);
    if (!ttl) {
      ++*expired;
      return false;
    }
    facts->ttl = *ttl;
  }
  const std::optional<Split> split = FindSplit(facts->key, *run.delimiters);
  if (!split) return false;
  if (!run.match.empty() && !GlobMatch(run.match, facts->key)) return false;
  if (!run.wanted_types.empty() && std::find(run.wanted_types.begin(), run.wanted_types.end(),
                                             facts->type) == run.wanted_types.end()) {
    return false;
  }
  facts->split = *split;
  return true;
}

// Groups as a file's run makes them, with its ceiling or without.
std::unique_ptr<Groups> NewGroups(const RdbRun& run, const SpillOptions* spill) {
  auto g = std::make_unique<Groups>(run.delimiters, run.top, spill, run.tree);
  g->top().set_min_size(run.min_size);
  return g;
}

// One of the threads that count a file's keys beside its reader: the
// reader hands each a batch of keys in turn, and each counts them into
// groups of its own, merged when the database is done. A group's keys so
// fall to several threads; the merge adds them up as if one had counted
// them all.
class alignas(64) GroupingThread {
 public:
  // A batch is handed over at so many bytes: small enough to stay in the
  // caches of both cores, large enough that handing it over is rare.
  static constexpr size_t kBatchBytes = 64 << 10;

  // run must outlive this.
  explicit GroupingThread(const RdbRun& run) : run_(run), thread_([this] { Loop(); }) {}
  ~GroupingThread() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  GroupingThread(const GroupingThread&) = delete;
  GroupingThread& operator=(const GroupingThread&) = delete;

  // Hands over a batch of keys of database db, TTLs measured from
  // written_ms; *batch is given back empty (a spare one when there is).
  // Waits while a few batches wait already.
  void Hand(uint64_t db, int64_t written_ms, std::string* batch) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return queue_.size() < kQueued; });
    queue_.push_back(Batch{db, written_ms, std::move(*batch)});
    batch->clear();
    if (!spare_.empty()) {
      *batch = std::move(spare_.back());
      spare_.pop_back();
    }
    lock.unlock();
    cv_.notify_all();
  }

  // Waits until every key handed over is counted; then the groups of
  // database db (null when none of its keys counted here) are the
  // caller's, and the keys found expired and those counted unmodelled
  // since the last time are added to *expired and *unmodelled. The
  // thread's failure, if it failed.
  Status Drain(uint64_t db, std::unique_ptr<Groups>* groups, uint64_t* expired,
               uint64_t* unmodelled) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return queue_.empty() && !busy_; });
    if (db_ == db) groups->reset(groups_.release());
    groups_.reset();
    *expired += expired_;
    *unmodelled += unmodelled_;
    expired_ = 0;
    unmodelled_ = 0;
    bytes_.store(0, std::memory_order_relaxed);
    return status_;
  }

  // Whether counting failed (a sum that saturated); Drain then says how.
  bool failed() const { return failed_.load(std::memory_order_relaxed); }
  // Keys counted so far, all databases together.
  uint64_t counted() const { return counted_.load(std::memory_order_relaxed); }
  // The bytes the groups take, as of the last batch.
  uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  struct Batch {
    uint64_t db;
    int64_t written_ms;
    std::string bytes;
  };
  static constexpr size_t kQueued = 4;

  void Loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      cv_.wait(lock, [this] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;
      Batch batch = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      cv_.notify_all();
      const bool ok = Count(batch);
      batch.bytes.clear();
      lock.lock();
      busy_ = false;
      if (!ok && status_.ok()) {
        status_ = groups_->status();
        failed_.store(true, std::memory_order_relaxed);
      }
      // A batch of long keys is not kept: its memory would stay taken.
      if (spare_.size() < 2 && batch.bytes.capacity() <= 2 * kBatchBytes) {
        spare_.push_back(std::move(batch.bytes));
      }
      cv_.notify_all();
    }
  }

  // Counts a batch's keys; false when the groups failed.
  bool Count(const Batch& batch) {
    if (groups_ == nullptr || db_ != batch.db) {
      // Drain took the groups of the database before.
      groups_.reset();
      db_ = batch.db;
    }
    const char* p = batch.bytes.data();
    const char* const end = p + batch.bytes.size();
    uint64_t counted = 0;
    while (p < end) {
      PackedEntry head;
      p = TakeRaw(p, &head);
      std::optional<int64_t> expire_ms;
      if (head.flags & kPackedExpiry) {
        int64_t ms;
        p = TakeRaw(p, &ms);
        expire_ms = ms;
      }
      KeyFacts f;
      f.size = head.size;
      f.type = head.type;
      if (head.flags & kPackedMore) {
        PackedMore more;
        p = TakeRaw(p, &more);
        f.memory = more.memory;
        f.elements = more.elements;
        f.idle = more.idle;
        f.freq = more.freq;
        f.encoding = more.encoding;
        f.with_facts = more.with_facts;
        f.unmodelled = more.unmodelled;
      }
      f.key = std::string_view(p, head.key_size);
      p += head.key_size;
      if (!Counts(run_, batch.written_ms, expire_ms, &f, &expired_)) continue;
      if (groups_ == nullptr) groups_ = NewGroups(run_, nullptr);
      if (f.unmodelled) ++unmodelled_;
      ++counted;
      groups_->Add(f);
    }
    counted_.store(counted_.load(std::memory_order_relaxed) + counted, std::memory_order_relaxed);
    if (groups_ == nullptr) return true;
    bytes_.store(groups_->reports().bytes() + groups_->tree().bytes(), std::memory_order_relaxed);
    return groups_->status().ok();
  }

  const RdbRun& run_;
  // The thread's own.
  std::unique_ptr<Groups> groups_;  // of database db_
  uint64_t db_ = 0;
  uint64_t expired_ = 0;
  uint64_t unmodelled_ = 0;
  // Read by the reader, each in a line of its own.
  alignas(64) std::atomic<uint64_t> counted_{0};
  alignas(64) std::atomic<uint64_t> bytes_{0};
  std::atomic<bool> failed_{false};
  // Shared, under mu_, touched once a batch.
  alignas(64) std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Batch> queue_;
  std::vector<std::string> spare_;
  bool busy_ = false;
  bool closing_ = false;
  Status status_;
  std::thread thread_;
};

// The least -max-memory under which a file's keys are counted on several
// threads.
constexpr uint64_t kLeastShardedCeiling = uint64_t{64} << 20;

class Collector : public storages::RdbSink {
 public:
  Collector(const RdbRun& run, RdbResult* result) : run_(run), result_(result) {
    const uint64_t ceiling = run.spill != nullptr ? run.spill->ceiling : 0;
    // Under a small ceiling the threads' batches and heaps, a few MB, would
    // take a share of what the groups need: one thread counts them all.
    if (run.beside > 0 && (ceiling == 0 || ceiling >= kLeastShardedCeiling)) {
      for (size_t i = 0; i < run.beside; ++i) {
        threads_.push_back(std::make_unique<GroupingThread>(run));
      }
      batch_.reserve(GroupingThread::kBatchBytes + 256);
      // Past this many bytes of groups on all the threads together, one
      // Groups of the ceiling might begin to spill or to cut its tree: the
      // threads' groups are merged into it then, and it counts the rest
      // (with a margin, since the same group on several threads takes
      // more than once).
      if (run.spill != nullptr && run.spill->ceiling > 0) {
        shard_limit_ = run.spill->ceiling / 8;
      } else if (run.tree != nullptr && run.tree->budget > 0) {
        shard_limit_ = run.tree->budget / 2;
      }
    }
  }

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
    if (header.repl_id) result_->repl_id = *header.repl_id;
    return Status::OK();
  }

  Status OnKey(const storages::RdbEntry& e) override {
    if (!keys_db_ || *keys_db_ != e.db) {
      if (!threads_.empty() && keys_db_) {
        // The threads' groups are whole only once the database is done.
        if (Status s = FinishCurrent(); !s.ok()) return s;
      }
      FlushKeys();
      keys_db_ = e.db;
    }
    ++db_keys_;
    if (e.idle_seconds) ++result_->idle_records;
    if (e.freq) ++result_->freq_records;
    if (e.type_name.data() != type_name_.data() || e.type_name.size() != type_name_.size()) {
      type_name_ = e.type_name;
      type_ = TypeOfName(e.type_name);
    }
    if (!threads_.empty()) return Pack(e);
    KeyFacts facts;
    facts.key = e.key;
    facts.type = type_;
    if (!Counts(run_, result_->written_ms, e.expire_ms, &facts, &result_->expired)) {
      return Status::OK();
    }
    if (groups_ == nullptr || db_ != e.db) {
      // The file holds each database's keys together: the one before is
      // done, and finished now so that its groups leave room for the next.
      if (Status s = FinishCurrent(); !s.ok()) return s;
      db_ = e.db;
      std::unique_ptr<Groups>& g = result_->databases[e.db];
      if (g == nullptr) g = NewGroups(run_, run_.spill);
      groups_ = g.get();
      if (run_.beside > 0) beside_ = std::make_unique<SinkThread>(groups_);
    }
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
    if (!run_.progress) return;
    uint64_t counted = counted_;
    for (const auto& t : threads_) counted += t->counted();
    run_.progress(read, size.value_or(0), counted);
  }

  // Adds the keys counted since the last time to result_->keys.
  void FlushKeys() {
    if (keys_db_) result_->keys[*keys_db_] += db_keys_;
    db_keys_ = 0;
  }

  // Hands the groups of the database being read to run.finish_database.
  Status FinishCurrent() {
    if (!threads_.empty() && keys_db_) {
      if (Status s = Gather(); !s.ok()) return s;
    }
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
  // Packs the key for the grouping threads, and hands the batch over once
  // it is full.
  Status Pack(const storages::RdbEntry& e) {
    KeyFacts facts;
    TakeEntryFacts(e, run_, &facts);
    uint8_t flags = 0;
    if (e.expire_ms) flags |= kPackedExpiry;
    const bool more = facts.memory != 0 || facts.with_facts || facts.unmodelled;
    if (more) flags |= kPackedMore;
    AppendRaw(&batch_, PackedEntry{facts.size, static_cast<uint32_t>(e.key.size()), type_, flags});
    if (flags & kPackedExpiry) AppendRaw(&batch_, *e.expire_ms);
    if (more) {
      AppendRaw(&batch_, PackedMore{facts.memory, facts.elements, facts.idle, facts.freq,
                                    facts.encoding, facts.with_facts, facts.unmodelled});
    }
    batch_.append(e.key);
    if (batch_.size() < GroupingThread::kBatchBytes) return Status::OK();
    return HandBatch();
  }

  Status HandBatch() {
    if (batch_.empty()) return Status::OK();
    threads_[next_]->Hand(*keys_db_, result_->written_ms, &batch_);
    next_ = (next_ + 1) % threads_.size();
    if (batch_.capacity() < GroupingThread::kBatchBytes) {
      batch_.reserve(GroupingThread::kBatchBytes + 256);
    }
    uint64_t bytes = 0;
    for (const auto& t : threads_) {
      if (t->failed()) return Gather();
      bytes += t->bytes();
    }
    if (shard_limit_ > 0 && bytes > shard_limit_) return Unshard();
    return Status::OK();
  }

  // Waits until the threads have counted every key of the database being
  // read, and merges their groups into the database's.
  Status Gather() {
    if (!batch_.empty()) {
      threads_[next_]->Hand(*keys_db_, result_->written_ms, &batch_);
      next_ = (next_ + 1) % threads_.size();
    }
    const uint64_t db = *keys_db_;
    Status s;
    std::vector<std::unique_ptr<Groups>> all;
    for (auto& t : threads_) {
      std::unique_ptr<Groups> theirs;
      Status drained = t->Drain(db, &theirs, &result_->expired, &result_->unmodelled);
      if (s.ok()) s = drained;
      if (theirs != nullptr) all.push_back(std::move(theirs));
    }
    if (!s.ok() || all.empty()) return s;
    std::unique_ptr<Groups>& g = result_->databases[db];
    if (g == nullptr) {
      if (run_.spill == nullptr || run_.spill->ceiling == 0) {
        // With no ceiling a thread's groups are as the database's would
        // be: the largest become them, and the others merge into them.
        auto largest = std::max_element(all.begin(), all.end(), [](const auto& a, const auto& b) {
          return a->reports().size() < b->reports().size();
        });
        std::swap(*largest, all.front());
        g = std::move(all.front());
        all.erase(all.begin());
      } else {
        g = NewGroups(run_, run_.spill);
      }
    }
    groups_ = g.get();
    db_ = db;
    for (std::unique_ptr<Groups>& theirs : all) {
      groups_->Merge(std::move(*theirs));
      theirs.reset();
      if (!groups_->status().ok()) return groups_->status();
    }
    return s;
  }

  // The threads' groups grew as large as the ceiling allows: merged into
  // the database's groups, which count the rest of the file beside the
  // reader on one thread, within the ceiling.
  Status Unshard() {
    Status s = Gather();
    threads_.clear();
    if (!s.ok()) return s;
    if (groups_ != nullptr && db_ == *keys_db_) beside_ = std::make_unique<SinkThread>(groups_);
    return Status::OK();
  }

  const RdbRun& run_;
  RdbResult* result_;
  Groups* groups_ = nullptr;
  std::unique_ptr<SinkThread> beside_;  // once the threads' groups are merged, counts into groups_
  // With run.beside, the keys go to these in batches, in turn.
  std::vector<std::unique_ptr<GroupingThread>> threads_;
  std::string batch_;
  size_t next_ = 0;
  uint64_t shard_limit_ = 0;  // 0: no limit
  // The keys of database *keys_db_ read since they were last added to
  // result_->keys: counted here, on the reader's own stack, rather than in
  // a map node beside memory the grouping thread writes.
  std::optional<uint64_t> keys_db_;
  uint64_t db_keys_ = 0;
  uint64_t db_ = 0;
  uint64_t counted_ = 0;
  std::string_view type_name_;  // the last key's, and its type
  KeyType type_ = KeyType::kUnknown;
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
  options.stop = run.stop;
  // With several threads counting the keys, the reader is what the file
  // waits for: its checksum goes beside it too, in two buffers of half the
  // size, which take the memory one did.
  if (run.beside > 1) {
    options.checksum_beside = true;
    options.buffer_size /= 2;
  }
  Status s = storages::ReadRdb(fd, &collector, &summary, options);
  if (fd != STDIN_FILENO) ::close(fd);
  result->crc = summary.crc;
  result->bytes = summary.bytes;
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
