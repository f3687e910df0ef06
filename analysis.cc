#include "analysis.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <thread>

#include "reports/report.h"
#include "sources/offline.h"
#include "storages/file.h"
#include "storages/uri.h"

namespace quarn {

namespace {

// 2999812 as "2,999,812".
std::string GroupCount(uint64_t n) {
  std::string digits = std::to_string(n);
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(i, ",");
  return digits;
}

std::string_view MetricName(SizeMetric metric) {
  return metric == SizeMetric::kMemory ? "memory"
         : metric == SizeMetric::kBoth ? "both"
                                       : "serialized";
}

}  // namespace

std::string ServerId(const std::string& host, uint16_t port, const std::string& socket,
                     const std::string& rdb) {
  if (!rdb.empty()) return RdbReportId(rdb);
  // A socket's reports are named after its file: /run/redis/redis.sock
  // gives redis-analysis-redis.sock-0.csv.
  if (!socket.empty()) return FileNameOf(socket);
  return host + ":" + std::to_string(port);
}

Status Analysis::Open(const std::string& host, uint16_t port, const std::string& password) {
  storages::ConnectOptions connect;
  connect.timeout = std::chrono::seconds(options_.timeout);
  connect.user = options_.user;
  connect.unix_path = options_.socket;
  connect.tls = TlsOptionsOf(options_);
  connect.stop = options_.stop;
  // A server that refuses the connection may be restarting, and one that
  // drops it during AUTH may be busy: both are worth another try. A host
  // that does not answer within the time-out is more likely the wrong one,
  // and trying again would keep the operator waiting for minutes.
  Retry retry(options_.retries, options_.stop);
  Status s;
  while (true) {
    s = storages::RedisClient::NewRedisClient(host, port, password, &redis_, connect);
    if (!Retry::Worth(s, false)) break;
    if (Status next = retry.Next(s); !next.ok()) {
      // The client's error as it came, unless the operator stopped the run.
      if (next.code() == Status::Code::kInterrupted) s = next;
      break;
    }
  }
  if (s.ok()) {
    server_id_ =
        options_.server_id.empty() ? ServerId(host, port, options_.socket, "") : options_.server_id;
  } else if (!s.IsServerReply() && s.code() != Status::Code::kInterrupted) {
    s = s.Prefixed("cannot connect to " +
                   (options_.socket.empty() ? storages::HostPort(host, port) : options_.socket));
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
    // A failover moves the server: every reconnect asks the Sentinels
    // again, and a server that is not the one a walk began on has that
    // database swept again from the start.
    redis_->set_resolver([this](std::string* host, uint16_t* port) {
      std::string ignored;
      return FindServer(*sentinel_, host, port, &ignored);
    });
  }
  return s;
}

RdbRun Analysis::BeginRdb(const std::vector<Delimiter>* delimiters) {
  // A file holds no memory sizes: memory is modelled, and auto takes the
  // length the file gives.
  size_metric_ = options_.size == SizeMetric::kMemory || options_.size == SizeMetric::kBoth
                     ? options_.size
                     : SizeMetric::kSerialized;
  if (options_.observer != nullptr) {
    options_.observer->RunStarted(0);
    options_.observer->DatabaseStarted(0, 0, 1, 0);
  }
  RdbRun run;
  run.delimiters = delimiters;
  run.top = options_.top;
  run.min_size = options_.min_size;
  run.match = options_.match;
  run.wanted_types = options_.wanted_types;
  run.spill = ceiling_.spill();
  run.tree = &tree_options_;
  run.size = size_metric_;
  run.facts = options_.facts;
  run.stop = options_.stop;
  SweepObserver* observer = options_.observer;
  run.progress = [observer](uint64_t read, uint64_t size, uint64_t keys) {
    if (observer != nullptr && size > 0) {
      observer->Advanced(static_cast<double>(read) / static_cast<double>(size), keys);
    }
  };
  return run;
}

Status Analysis::StartRdb(const std::vector<Delimiter>& delimiters) {
  RdbRun run = BeginRdb(&delimiters);
  if (Status s = CheckBaseline(); !s.ok()) return s;
  // A file read alone takes up to -parallel threads: the reader, and the
  // grouping threads beside it.
  const size_t threads =
      options_.parallel > 0
          ? static_cast<size_t>(options_.parallel)
          : std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), kDefaultRdbThreads);
  run.beside = threads - 1;
  // A database is finished as soon as the file has moved past it (at the
  // end, one whose keys hold no delimiter); its report is written only
  // once the whole file has been read and checked.
  run.finish_database = [this](uint64_t db, Groups* groups, uint64_t keys) {
    server_keys_ += keys;
    counted_keys_ += groups->keys();
    return FinishDatabase(db, groups, keys, true);
  };
  RdbResult result;
  Status s = ReadRdbFile(options_.rdb, run, &result);
  if (!s.ok()) {
    // Nothing of a broken file is reported.
    Reports.clear();
    Databases.clear();
    notes_.clear();
    return s;
  }
  keys_known_ = true;
  rdb_expired_ = result.expired;
  rdb_ctime_known_ = result.ctime_known;
  redis_version_ = result.redis_version;
  TakeRdbFacts(result.idle_records, result.freq_records, result.unmodelled);
  if (options_.observer != nullptr) options_.observer->DatabaseDone(counted_keys_);
  std::vector<uint64_t> dbs;
  for (const auto& [db, groups] : Reports) dbs.push_back(db);
  return WriteReports(dbs, false);
}

void Analysis::TakeRdbFacts(uint64_t idle_records, uint64_t freq_records, uint64_t unmodelled) {
  rdb_unmodelled_ = unmodelled;
  if (idle_records == 0 && freq_records == 0) {
    idle_source_.clear();
    idle_note_ = std::string(rdb_files_.size() > 1 ? "the files hold" : "the file holds") +
                 " no LRU or LFU records (the server writes them only under an LRU or LFU "
                 "maxmemory-policy)";
    return;
  }
  // Files saved under different policies: the records most keys carry
  // name the source, and each key keeps whichever it has.
  idle_source_ = idle_records >= freq_records ? "idle" : "freq";
  idle_note_.clear();
  if (idle_records > 0 && freq_records > 0) {
    idle_note_ = "the files hold LRU records for " + std::to_string(idle_records) +
                 " keys and LFU records for " + std::to_string(freq_records) +
                 " (saved under different maxmemory-policies)";
  }
}

void Analysis::Close() {
  cluster_.reset();
  if (redis_ == nullptr) return;
  (void)redis_->Close();
  redis_.reset();
}

Status Analysis::WithRetries(const std::function<Status()>& step) {
  Retry retry(options_.retries, options_.stop);
  while (true) {
    Status s = step();
    if (s.ok() || !s.IsFault()) return s;
    s = Recover(redis_.get(), s, &retry);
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
  cluster.max_latency = std::chrono::milliseconds(options_.max_latency);
  cluster.retries = options_.retries;
  cluster.progress = options_.observer;
  cluster.stop = options_.stop;
  cluster.tls = options_.tls;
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
  Status s = WithRetries([&] { return redis_->ServerVersion(&redis_version_, &run_id_); });
  if (s.IsFault()) return s.Prefixed("cannot read the server's version (INFO server)");
  s = WithRetries([&] { return ChooseSizeMetric(); });
  if (!s.ok()) return s.Prefixed("cannot choose the size metric");
  if (options_.observer != nullptr && options_.size != size_metric_) {
    options_.observer->SizeChosen(size_metric_);
  }
  if (options_.facts) {
    // Once for the server: its policy says whether OBJECT IDLETIME or
    // OBJECT FREQ tells of its keys' use.
    s = WithRetries([&] { return ReadIdleFact(redis_.get(), &idle_fact_, &policy_refused_); });
    if (!s.ok()) return s.Prefixed("cannot read the maxmemory-policy (CONFIG GET)");
  }
  return Status::OK();
}

SweepOptions Analysis::MakeSweepOptions(const std::vector<Delimiter>& delims, RateLimiter* rate) {
  SweepOptions sweep_options;
  sweep_options.pipeline = options_.pipeline;
  sweep_options.retries = options_.retries;
  sweep_options.size = size_metric_;
  sweep_options.types = options_.types;
  sweep_options.facts = options_.facts;
  sweep_options.idle = idle_fact_;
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
  sweep_options.max_block_ms = options_.max_block;
  sweep_options.run_id = run_id_;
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
  if (options_.max_latency == 0 || cluster_ != nullptr) return Status::OK();
  std::string note;
  Status s = Pace::StartOrGoUnpaced(*redis_, std::chrono::milliseconds(options_.max_latency),
                                    options_.pipeline, pace, &note);
  if (!note.empty()) notes_.push_back(std::move(note));
  return s;
}

Status Analysis::Start() {
  if (redis_ == nullptr && options_.rdb.empty() && merged_ == nullptr) {
    return Status::InvalidArgument("not connected");
  }
  const std::vector<Delimiter> delims = MakeDelimiters(options_.prefixes);
  if (delims.empty()) return Status::InvalidArgument("no delimiter to group keys by");
  if (!options_.rdb.empty()) server_id_ = ServerId("", 0, "", options_.rdb);
  if (!options_.server_id.empty()) server_id_ = options_.server_id;

  const std::string& folder = options_.reportPath;
  if (!folder.empty()) {
    struct stat st;
    made_folder_ = ::stat(folder.c_str(), &st) != 0 && errno == ENOENT;
    Status s = MakeReportFolder(folder);
    if (s.ok()) s = storages::ProbeWritable(folder);
    if (!s.ok()) return s.Prefixed("cannot write the reports");
  }
  const char* tmpdir = std::getenv("TMPDIR");
  ceiling_.Set(options_.max_memory, tmpdir != nullptr && *tmpdir != '\0' ? tmpdir
                                    : folder.empty()                     ? "/tmp"
                                                                         : folder);
  ceiling_.set_stop(options_.stop);
  Status s = rdb_files_.size() > 1  ? StartRdbFiles(delims)
             : merged_ != nullptr   ? StartMerged()
             : options_.rdb.empty() ? StartServer(delims)
                                    : StartRdb(delims);
  if (s.ok()) s = EmptyGoneDatabases();
  if (s.ok()) s = WriteReports({}, true);
  run_reported_ = s.ok();
  if (!s.ok() && !wrote_ && made_folder_) {
    // A run that failed before any report leaves no folder of its own
    // making; one holding anything else stays.
    (void)::rmdir(folder.c_str());
  }
  return s;
}

Status Analysis::StartServer(const std::vector<Delimiter>& delims) {
  std::map<uint64_t, uint64_t> databases;
  Status s = ListDatabases(&databases);
  if (!s.ok()) return s;
  s = OpenCluster(&databases);
  if (!s.ok()) return s;
  s = LearnServer();
  if (!s.ok()) return s;
  s = CheckBaseline();
  if (!s.ok()) return s;

  server_keys_ = 0;
  for (const auto& [db, keys] : databases) server_keys_ += keys;
  if (databases.empty() && cluster_ == nullptr) {
    // No walk reads the replica's link: one that lists no keys may be a
    // replica that never synced, whose "no keys" is not the data's.
    NoteReplicaLink();
    link_down_unswept_ = link_down_;
  }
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
    std::unique_ptr<Groups> groups;
    uint64_t listed = keys;
    uint64_t counted = 0;
    s = SweepDatabase(db, &sweep_options, &listed, &groups, &counted);
    if (s.code() == Status::Code::kInterrupted) return s;
    if (!s.ok()) return s.Prefixed("database " + std::to_string(db));
    if (options_.observer != nullptr) options_.observer->DatabaseDone(counted);
    counted_keys_ += counted;
    s = FinishDatabase(db, groups.get(), listed, keys_known_);
    if (!s.ok()) return s.Prefixed("database " + std::to_string(db));
    s = WriteReports({db}, false);
    if (!s.ok()) return s;
  }
  return Status::OK();
}

Status Analysis::FinishDatabase(uint64_t db, Groups* groups, uint64_t keys, bool keys_known) {
  DatabaseFacts facts;
  facts.keys = keys;
  facts.keys_known = keys_known;
  facts.matched = groups->keys();
  facts.top_keys = groups->top().Finish();
  for (size_t t = 0; t < kKeyTypes; ++t) {
    facts.top_by_type[t] = groups->top_of(static_cast<KeyType>(t)).Finish();
  }
  SortedGroups sorted;
  Status s = groups->Finish(&sorted);
  if (!s.ok()) return s.Prefixed("cannot finish the groups");
  // A tree cut to nothing stays, to say so.
  if (groups->tree().enabled() || groups->tree().cut_from() > 0) {
    facts.tree = std::make_shared<const Tree>(std::move(groups->tree()));
  }
  // The groups stay for the run's reports at the end.
  s = ceiling_.Keep(&sorted);
  if (!s.ok()) return s.Prefixed("cannot keep the groups");
  const std::string where = "database " + std::to_string(db) + ": ";
  if (facts.tree != nullptr && facts.tree->cut_from() > 0) {
    notes_.push_back(where + "the prefix tree outgrew its share of -max-memory and was cut from " +
                     "depth " + std::to_string(facts.tree->cut_from()) + " to " +
                     std::to_string(facts.tree->depth()) +
                     "; a higher -max-memory or a lower -depth or -fold keeps it whole");
  }
  if (facts.tree != nullptr) {
    std::string hint = BreakdownHint(*facts.tree, facts.matched, sorted.size());
    if (!hint.empty()) notes_.push_back(where + hint);
  }
  if (sorted.spilled_bytes() > 0) {
    // The groups of a later database have what those kept of earlier ones
    // leave them: the note names both, not the share as the ceiling.
    const uint64_t share = ceiling_.spill()->ceiling;
    std::string ceiling = FormatHumanSize(ceiling_.max_memory());
    if (share < ceiling_.max_memory()) {
      ceiling +=
          "; " + FormatHumanSize(share) + " of it beside the groups kept of earlier databases";
    }
    notes_.push_back(where + "the groups outgrew -max-memory (" + ceiling +
                     ") and went through scratch files (" +
                     FormatHumanSize(sorted.spilled_bytes()) + " written); the reports are exact");
  }
  if (facts.matched >= 10 && sorted.size() > facts.matched / 10) {
    notes_.push_back(where + GroupCount(sorted.size()) + " groups for " +
                     GroupCount(facts.matched) +
                     " keys: the first delimiter seems to follow a unique part of each key; "
                     "-prefixes with a delimiter that comes earlier groups them");
  }
  // The finished tree stays in memory for the run's reports, and leaves
  // the next databases that much less.
  if (facts.tree != nullptr) ceiling_.KeepTree(facts.tree->bytes());
  // Only a finished database gets a place in Reports, and so a report.
  Databases[db] = std::move(facts);
  Reports[db] = std::move(sorted);
  return Status::OK();
}

Status Analysis::SweepDatabase(uint64_t db, SweepOptions* sweep_options, uint64_t* listed,
                               std::unique_ptr<Groups>* groups, uint64_t* counted) {
  // Begun anew after a restart under the same policy as any retry.
  Retry resweeps(options_.retries, options_.stop);
  if (restarted_) {
    // Listed by the server before it restarted.
    Status s = RecountKeys(db, listed);
    if (!s.ok()) return s;
  }
  while (true) {
    *groups = std::make_unique<Groups>(sweep_options->delimiters, options_.top, ceiling_.spill(),
                                       &tree_options_);
    (*groups)->top().set_min_size(options_.min_size);
    (*groups)->ExpectKeys(*listed);
    Absorbed absorbed;
    bool restarted = false;
    Status s = SweepOnce(db, *sweep_options, groups->get(), &absorbed, counted, &restarted);
    if (!restarted) {
      absorbed_.Merge(absorbed);
      // What OBJECT's replies taught the sweep, the next database's sweep
      // knows from the start.
      if (sweep_options->idle == IdleFact::kUnknown) sweep_options->idle = absorbed.idle;
      if (!absorbed.idle_refused.empty()) sweep_options->idle = IdleFact::kNone;
      return s;
    }
    // What was counted is of a server that is gone: its groups, top keys
    // and absorbed failures are dropped with it.
    groups->reset();
    if (Status next = resweeps.Next(s); !next.ok()) return next;
    notes_.push_back("database " + std::to_string(db) +
                     ": swept again from the start: " + s.ToString());
    restarted_ = true;
    s = WithRetries([&] { return redis_->ServerVersion(&redis_version_, &sweep_options->run_id); });
    if (s.IsFault()) return s.Prefixed("cannot read the server's version (INFO server)");
    s = RecountKeys(db, listed);
    if (!s.ok()) return s;
  }
}

Status Analysis::RecountKeys(uint64_t db, uint64_t* listed) {
  // A cluster's count is its shards', read when they were found.
  if (!keys_known_ || cluster_ != nullptr) return Status::OK();
  uint64_t keys = 0;
  Status s = WithRetries([&] {
    Status selected = redis_->Select(db);
    return selected.ok() ? redis_->DbSize(&keys) : selected;
  });
  if (!s.ok()) return s.Prefixed("DBSIZE after the restart failed");
  server_keys_ = server_keys_ - *listed + keys;
  *listed = keys;
  return Status::OK();
}

Status Analysis::SweepOnce(uint64_t db, const SweepOptions& sweep_options, Groups* groups,
                           Absorbed* absorbed, uint64_t* keys, bool* restarted) {
  if (cluster_ != nullptr) {
    // Keys moved between shards while they are swept are counted on both
    // sides or on neither: the layout before and after tells.
    ClusterRun::Layout before;
    const bool layout_known = WithRetries([&] { return cluster_->ReadLayout(&before); }).ok();
    Status s = cluster_->SweepDatabase(db, sweep_options, groups, absorbed, keys);
    if (s.ok() && layout_known) s = NoKeysMoved(before, restarted);
    return s;
  }
  uint64_t swaps = 0;
  const bool swaps_known = SwapsBefore(&swaps);
  // The groups are counted beside the network loop, which so keeps the
  // server busy however long a key takes to group.
  SinkThread beside(groups);
  Sweep sweep(redis_.get(), db, sweep_options, absorbed, &beside);
  Status s = sweep.Run();
  *keys = sweep.keys();
  *restarted = sweep.restarted();
  const Status counted = beside.Finish();
  if (s.ok() && counted.ok() && !*restarted && swaps_known) s = NoSwapSince(swaps, restarted);
  if (s.ok() && counted.ok() && !*restarted) s = StillThePrimary(restarted);
  if (s.ok() && counted.ok() && !*restarted) NoteReplicaLink();
  return s.ok() ? counted : s;
}

void Analysis::NoteReplicaLink() {
  // A replica cut off from its primary still answers, with the keys it
  // held when the link dropped (replica-serve-stale-data), or none before
  // its first sync: its reports are of those, and the run says so.
  bool down = false;
  int64_t seconds = -1;
  if (!WithRetries([&] { return redis_->ReplicaLinkDown(&down, &seconds); }).ok() || !down) return;
  link_down_ = true;
  link_down_seconds_ = std::max(link_down_seconds_, seconds);
}

bool Analysis::SwapsBefore(uint64_t* swaps) {
  // A server that will not say (INFO refused) leaves a swap unseen; one
  // whose connection fails here fails again in the sweep, and is retried
  // there.
  return WithRetries([&] { return redis_->CommandCalls("swapdb", swaps); }).ok();
}

Status Analysis::NoKeysMoved(const ClusterRun::Layout& before, bool* moved) {
  ClusterRun::Layout after;
  const Status s = WithRetries([&] { return cluster_->ReadLayout(&after); });
  if (s.IsFault()) return s.Prefixed("cannot read the cluster's layout again");
  if (!s.ok() || after.SameAs(before)) return Status::OK();
  *moved = true;
  return Status::IoError(
      "keys moved between the cluster's shards during the sweep (a resharding: MIGRATE, or slots "
      "that changed hands), which may so have counted some twice and missed others");
}

Status Analysis::NoSwapSince(uint64_t before, bool* swapped) {
  // SWAPDB hands the walk's cursor another database's keys, and no reply
  // says so: what was counted may hold keys of two databases and miss
  // some of either. The server's count of swaps tells; any change (a
  // CONFIG RESETSTAT too) has the database swept again.
  uint64_t after = 0;
  const Status s = WithRetries([&] { return redis_->CommandCalls("swapdb", &after); });
  if (s.IsFault()) return s.Prefixed("cannot read the count of SWAPDB (INFO commandstats)");
  if (!s.ok() || after == before) return Status::OK();
  *swapped = true;
  return Status::IoError(
      "SWAPDB ran during the walk, which may so have counted keys of another database");
}

Status Analysis::StillThePrimary(bool* moved) {
  // A failover need not drop the connection: the old primary, now a
  // replica, still answers reads, but may resync from the new one under
  // the walk. So the walk is counted only when the Sentinels still name
  // the server it was made on.
  if (!sentinel_ || sentinel_->replica) return Status::OK();
  std::string host, note;
  uint16_t port = 0;
  if (!FindServer(*sentinel_, &host, &port, &note).ok() ||
      (host == redis_->Host() && port == redis_->Port())) {
    return Status::OK();
  }
  *moved = true;
  const Status s = WithRetries([&] { return redis_->Reconnect(); });
  if (!s.ok()) return s.Prefixed("cannot reach the new primary of " + sentinel_->master);
  return Status::IoError(sentinel_->master + " failed over to " + storages::HostPort(host, port) +
                         " during the sweep");
}

Status Analysis::ChooseSizeMetric() {
  size_metric_ = options_.size == SizeMetric::kAuto ? SizeMetric::kSerialized : options_.size;
  if (options_.size == SizeMetric::kMemory) return Status::OK();
  uint64_t length;
  Status s = redis_->SerializedLength("quarn:probe:" + std::to_string(::getpid()), &length);
  if (s.IsFault()) return s;
  // "no such key" (or a real key of that name) means DEBUG runs here; a
  // key the user's key patterns leave out tells nothing of DEBUG.
  const bool allowed = s.ok() || s.reason() == Status::Reason::kNoSuchKey ||
                       s.reason() == Status::Reason::kKeyRefused;
  if (allowed) return Status::OK();
  debug_refused_ = s.ToString();
  debug_unreadable_ = s.code() == Status::Code::kBadReply;
  if (options_.size == SizeMetric::kSerialized) {
    // Every size would be 0.
    return Status::InvalidArgument(
        (debug_unreadable_ ? "DEBUG OBJECT answered without a serialized length ("
                           : "the server refuses DEBUG OBJECT (") +
        debug_refused_ +
        "): -size serialized needs it; -size memory or -size auto works without it");
  }
  // -size auto and -size both: the bytes in memory stand in.
  size_metric_ = SizeMetric::kMemory;
  return Status::OK();
}

Status Analysis::CheckBaseline() {
  const Baseline* baseline = options_.baseline_report;
  if (baseline == nullptr) return Status::OK();
  RunInfo terms;
  terms.size_metric = MetricName(size_metric_);
  terms.delimiters = options_.prefixes;
  terms.match = options_.match;
  for (const KeyType t : options_.wanted_types) terms.wanted_types.emplace_back(KeyTypeName(t));
  const std::string why = BaselineDiffers(*baseline, terms);
  if (why.empty()) {
    // Other databases are no other terms: a database's groups are the same
    // groups whichever others were swept beside it, so those both runs
    // asked for compare exactly, and the others are not compared at all.
    const std::optional<std::set<uint64_t>> only = OnlyDatabases();
    terms.all_databases = !only.has_value();
    if (only) terms.only_databases.assign(only->begin(), only->end());
    if (std::string note = DatabasesDiffer(*baseline, terms); !note.empty()) {
      notes_.push_back(std::move(note));
    }
    return Status::OK();
  }
  baseline_refused_ = true;
  return Status::InvalidArgument("the baseline " + baseline->path + " " + why);
}

std::string Analysis::LiveIdleSource(std::string* note) const {
  note->clear();
  if (absorbed_.idle_mixed) {
    *note =
        "the servers told how their keys are read in different ways (idle times on some, LFU "
        "counters on others): their groups' idle and LFU facts are each of the keys they were "
        "known for";
    return "";
  }
  // What the keys' replies gave; with no key asked, what the policy says.
  const IdleFact had = absorbed_.idle != IdleFact::kUnknown ? absorbed_.idle : idle_fact_;
  if (absorbed_.idle_refused.empty() || absorbed_.idle != IdleFact::kUnknown) {
    if (had == IdleFact::kIdle) return "idle";
    if (had == IdleFact::kFreq) return "freq";
  }
  if (!absorbed_.idle_refused.empty()) {
    *note = "the server refuses " + absorbed_.idle_refused + ": the user needs the +object right";
  } else if (!policy_refused_.empty()) {
    *note = "the maxmemory-policy could not be read (" + policy_refused_ +
            ") and no key's OBJECT IDLETIME or OBJECT FREQ was answered";
  } else {
    *note = "no key's idle time or LFU counter was answered";
  }
  return "";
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
  if (!absorbed_.memory_refused.empty()) {
    lines.push_back("the server refuses MEMORY USAGE (" + absorbed_.memory_refused +
                    "), so every memory size beside the serialized one (-size both) is "
                    "reported as 0 (the user needs +memory)");
  }
  if (!absorbed_.type_refused.empty()) {
    lines.push_back("the server refuses TYPE (" + absorbed_.type_refused +
                    (options_.facts ? "), so the keys' types and element counts are reported as "
                                      "unknown (-types and -facts need +type)"
                                    : "), so the keys' types are reported as unknown (-types "
                                      "needs +type)"));
  }
  if (!absorbed_.idle_refused.empty()) {
    lines.push_back("the server refuses " + absorbed_.idle_refused +
                    ", so no key's idle time or LFU counter is reported (-facts needs +object)");
  }
  if (!absorbed_.cost_refused.empty()) {
    lines.push_back("the server refuses MEMORY USAGE (" + absorbed_.cost_refused +
                    "), which tells what a key's size costs to ask: every size was asked "
                    "exactly, without the -max-block bound (the user needs +memory)");
  }
  if (link_down_unswept_) {
    lines.push_back(
        "the server is a replica whose link to its primary is down" +
        (link_down_seconds_ >= 0 ? " (for " + std::to_string(link_down_seconds_) + " s)"
                                 : std::string()) +
        " and it lists no keys: it may not have synced yet, and the reports hold none of its "
        "primary's keys");
  } else if (link_down_) {
    lines.push_back(
        "the server is a replica whose link to its primary was down when a database was swept" +
        (link_down_seconds_ >= 0 ? " (for " + std::to_string(link_down_seconds_) + " s)"
                                 : std::string()) +
        ": the reports are of the keys it held, which may be stale (none before its first sync)");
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
  if (!options_.rdb.empty() && !rdb_ctime_known_) {
    lines.push_back("the file holds no ctime: TTLs are measured from now");
  }
  if (rdb_unmodelled_ > 0) {
    lines.push_back(rdb_unmodelled_ == 1
                        ? std::string("the memory of 1 key (a module type) is not known: its "
                                      "serialized length stands in")
                        : "the memory of " + std::to_string(rdb_unmodelled_) +
                              " keys (module types) is not known: their serialized length "
                              "stands in");
  }
  if (options_.facts && !options_.rdb.empty() && !idle_note_.empty()) {
    lines.push_back(idle_source_.empty() ? idle_note_ + ": no key has an idle time or LFU counter"
                                         : idle_note_);
  }
  if (absorbed_.estimated > 0) {
    lines.push_back("the sizes of " + std::to_string(absorbed_.estimated) +
                    " keys are estimates from a sample of their elements: asking them exactly "
                    "would keep the server busy longer than -max-block " +
                    std::to_string(options_.max_block) + " ms (-max-block 0 asks exactly)");
  }
  if (options_.facts && !policy_refused_.empty() && absorbed_.idle_learnt &&
      absorbed_.idle != IdleFact::kUnknown) {
    lines.push_back("the maxmemory-policy could not be read (" + policy_refused_ +
                    "): OBJECT's replies told that the server tracks " +
                    (absorbed_.idle == IdleFact::kFreq ? "LFU counters (OBJECT FREQ)"
                                                       : "idle times (OBJECT IDLETIME)"));
  }
  if (!absorbed_.config_refused.empty() && absorbed_.estimated > 0) {
    lines.push_back("the server refuses CONFIG GET (" + absorbed_.config_refused +
                    "): the estimates assume rdbcompression yes");
  }
  if (!debug_refused_.empty() && absorbed_.size_refused.empty()) {
    lines.push_back(std::string("size: MEMORY USAGE, the bytes in memory") +
                    (options_.size == SizeMetric::kBoth ? ", for -size both's sizes too" : "") +
                    (debug_unreadable_ ? " (DEBUG OBJECT answered without a serialized length)"
                                       : " (the server refuses DEBUG OBJECT, which gives the "
                                         "serialized length)"));
  }
  if (counted_keys_ == 0) {
    std::string line = "nothing to report: ";
    if (Reports.empty()) {
      line += "the server holds no keys";
    } else if (!keys_known_) {
      line += "no key of the databases swept holds a delimiter of -prefixes";
    } else if (rdb_expired_ > 0) {
      // The file's keys that had expired are left out, as the server
      // leaves them out when it loads the file.
      const std::string n = std::to_string(server_keys_);
      line += rdb_expired_ == server_keys_
                  ? (server_keys_ == 1 ? "the file holds 1 key and it"
                                       : "the file holds " + n + " keys and every one") +
                        std::string(" had expired when the file was written")
                  : "the file holds " + n + " keys: " + std::to_string(rdb_expired_) +
                        " had expired when it was written and none of the others holds a "
                        "delimiter of -prefixes";
    } else if (server_keys_ > 0 && (!options_.match.empty() || !options_.wanted_types.empty())) {
      // The filters left the keys out as much as the delimiters did.
      std::string wanted = !options_.match.empty() ? "matches -match, " : "";
      if (!options_.wanted_types.empty()) wanted += "is of a type of -type, ";
      line += "the databases swept hold " +
              (server_keys_ == 1 ? std::string("1 key") : std::to_string(server_keys_) + " keys") +
              " and none that " + wanted + "and holds a delimiter of -prefixes";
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

Status Analysis::EmptyGoneDatabases() {
  const std::string& folder = options_.reportPath;
  // With -db the other databases were not swept: their reports stay as
  // they are; so too when the merged runs were of some databases only.
  if (folder.empty() || !Wants("csv") || OnlyDatabases()) return Status::OK();
  std::vector<uint64_t> found;
  Status s = CsvReportsIn(folder, server_id_, &found);
  const std::vector<Report> none;
  for (size_t i = 0; s.ok() && i < found.size(); ++i) {
    if (Reports.contains(found[i])) continue;
    wrote_ = true;
    s = WriteCsvReport(folder, server_id_, found[i], SortedGroups(&none));
  }
  return s.ok() ? s : s.Prefixed("cannot write the reports");
}

bool Analysis::Wants(std::string_view format) const {
  return std::find(options_.formats.begin(), options_.formats.end(), format) !=
         options_.formats.end();
}

Status Analysis::WriteReports(const std::vector<uint64_t>& dbs, bool run_reports) {
  const std::string& folder = options_.reportPath;
  if (folder.empty()) return Status::OK();
  Status s;
  for (uint64_t db : dbs) {
    if (!Wants("csv")) break;
    wrote_ = true;
    const DatabaseFacts& facts = Databases[db];
    // A tree cut to nothing leaves the CSV its groups, the cut said on stderr.
    if (options_.csv_depth > 0 && facts.tree != nullptr && facts.tree->depth() > 0) {
      s = WriteCsvReport(folder, server_id_, db, *facts.tree, options_.csv_depth);
    } else {
      s = WriteCsvReport(folder, server_id_, db, Reports[db]);
    }
    if (!s.ok()) return s.Prefixed("cannot write the reports");
  }
  if (!run_reports || (!Wants("json") && !Wants("html") && !Wants("prom") && !Wants("table") &&
                       !options_.fail_on_growth)) {
    return Status::OK();
  }
  wrote_ = true;
  RunInfo run;
  run.version = options_.version;
  run.address = server_id_;
  run.redis_version = redis_version_;
  run.mode = merged_ != nullptr      ? "merge"
             : !options_.rdb.empty() ? "rdb"
             : cluster_ != nullptr   ? "cluster"
                                     : "standalone";
  run.shards = merged_ != nullptr    ? merged_->shards
               : !rdb_files_.empty() ? rdb_files_.size()
               : cluster_ != nullptr ? cluster_->shards()
                                     : 1;
  run.top = std::min<uint64_t>(options_.top, report_top_);
  run.sources = sources_;
  run.started = Rfc3339(started_);
  run.seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started_steady_).count();
  run.size_metric = MetricName(size_metric_);
  run.delimiters = options_.prefixes;
  run.types = options_.types;
  run.facts = options_.facts;
  run.idle_source = idle_source_;
  run.idle_note = idle_note_;
  run.unmodelled = rdb_unmodelled_;
  if (options_.facts && options_.rdb.empty() && merged_ == nullptr) {
    run.idle_source = LiveIdleSource(&run.idle_note);
  }
  if (merged_ != nullptr) {
    run.facts = merged_->facts;
    run.idle_source = merged_->idle_source;
    run.idle_note = merged_->idle_note;
    run.unmodelled = merged_->unmodelled;
  }
  const std::optional<std::set<uint64_t>> only = OnlyDatabases();
  run.all_databases = !only.has_value();
  if (only) run.only_databases.assign(only->begin(), only->end());
  run.keys_swept = counted_keys_;
  run.match = options_.match;
  for (const KeyType t : options_.wanted_types) run.wanted_types.emplace_back(KeyTypeName(t));
  run.min_size = options_.min_size;
  run.estimated = absorbed_.estimated + (merged_ != nullptr ? merged_->estimated : 0);
  const std::vector<DatabaseReport> reports = DatabaseReports();
  if (options_.fail_on_growth && options_.baseline_report != nullptr) {
    s = GrewPast(reports, *options_.baseline_report, options_.growth_percent, options_.growth_bytes,
                 &grown_);
    if (!grown_.empty()) run.status = kGrowthStatus;
  }
  if (s.ok() && Wants("json")) {
    s = WriteJsonReport(folder, server_id_, run, reports, options_.baseline_report);
  }
  if (s.ok() && Wants("html")) {
    s = WriteHtmlReport(folder, server_id_, run, reports, options_.baseline_report);
  }
  if (s.ok() && Wants("table")) {
    s = FormatTable(run, reports, options_.top_groups, options_.table_width, &table_);
  }
  run_info_ = std::move(run);
  return s.ok() ? s : s.Prefixed("cannot write the reports");
}

std::optional<std::set<uint64_t>> Analysis::OnlyDatabases() const {
  if (!options_.databases.empty()) {
    return std::set<uint64_t>(options_.databases.begin(), options_.databases.end());
  }
  if (merged_ != nullptr && merged_->only_databases) {
    return std::set<uint64_t>(merged_->only_databases->begin(), merged_->only_databases->end());
  }
  return std::nullopt;
}

std::vector<DatabaseReport> Analysis::DatabaseReports() {
  std::vector<DatabaseReport> reports;
  for (const auto& [db, groups] : Reports) {
    DatabaseReport d;
    d.db = db;
    const DatabaseFacts& facts = Databases[db];
    d.groups = &groups;
    d.keys = facts.keys;
    d.keys_known = facts.keys_known;
    d.matched = facts.matched;
    d.top_keys = facts.top_keys;
    for (size_t t = 0; t < kKeyTypes; ++t) d.top_by_type[t] = facts.top_by_type[t];
    d.tree = facts.tree.get();
    reports.push_back(std::move(d));
  }
  return reports;
}

Status Analysis::Finish() {
  const std::string& folder = options_.reportPath;
  if (folder.empty() || !run_reported_ || !wrote_) return Status::OK();
  // Written last, once the table is shown: its quarn_run_status is the
  // run's own, never a success that the table's failure then took back.
  if (Wants("prom")) {
    Status s =
        WritePromReport(folder, server_id_, run_info_, DatabaseReports(), options_.top_groups);
    if (!s.ok()) return s.Prefixed("cannot write the reports");
  }
  // Each report is synced before its rename, but its name is the folder's:
  // without this a crash just after the run could lose a report it said
  // it wrote. Once for the run, after its last rename; the parent too when
  // the run made the folder, whose name is the parent's.
  Status s = storages::SyncFolder(folder);
  if (s.ok() && made_folder_) s = storages::SyncFolder(folder + "/..");
  if (!s.ok() && Wants("prom")) {
    // Its quarn_run_status would claim a success the run does not have.
    (void)::unlink((folder + "/" + RunReportFileName(server_id_, "prom")).c_str());
  }
  return s.ok() ? s : s.Prefixed("cannot write the reports");
}

storages::TlsOptions TlsOptionsOf(const RunOptions& options) {
  storages::TlsOptions tls;
  tls.enabled = options.tls;
  tls.ca_file = options.cacert;
  tls.ca_dir = options.cacertdir;
  tls.cert_file = options.cert;
  tls.key_file = options.key;
  tls.sni = options.sni;
  tls.insecure = options.insecure;
  return tls;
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
