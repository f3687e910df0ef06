#include "sources/cluster.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

namespace quarn {

using storages::ClusterNode;
using storages::ClusterShard;
using storages::RedisClient;
using storages::SlotRange;
using Reason = Status::Reason;

namespace {

// A failure after which the shard may be swept on the node serving it now:
// the node was lost, redirects its keys or serves none.
bool WorthSweepingAgain(const Status& s) {
  return s.IsFault() || s.reason() == Reason::kMoved || s.reason() == Reason::kAsk ||
         s.reason() == Reason::kClusterDown;
}

bool HasSlot(const ClusterShard& shard, uint32_t slot) {
  for (const SlotRange& r : shard.slots) {
    if (r.first <= slot && slot <= r.last) return true;
  }
  return false;
}

// Whether the two views share a node, by name.
bool SharesNode(const ClusterShard& a, const ClusterShard& b) {
  for (const ClusterNode& x : a.nodes) {
    if (x.id.empty()) continue;
    for (const ClusterNode& y : b.nodes) {
      if (x.id == y.id) return true;
    }
  }
  return false;
}

const ClusterNode* PrimaryOf(const ClusterShard& shard) {
  for (const ClusterNode& n : shard.nodes) {
    if (n.primary) return &n;
  }
  return nullptr;
}

}  // namespace

std::vector<SlotRange> UncoveredSlots(const std::vector<ClusterShard>& shards) {
  std::vector<bool> served(kClusterSlots, false);
  for (const ClusterShard& shard : shards) {
    for (const SlotRange& r : shard.slots) {
      for (uint32_t s = r.first; s <= r.last && s < kClusterSlots; ++s) served[s] = true;
    }
  }
  std::vector<SlotRange> missing;
  for (uint32_t s = 0; s < kClusterSlots; ++s) {
    if (served[s]) continue;
    if (!missing.empty() && missing.back().last + 1 == s) {
      missing.back().last = s;
    } else {
      missing.push_back(SlotRange{s, s});
    }
  }
  return missing;
}

std::string FormatSlots(const std::vector<SlotRange>& ranges) {
  std::string text;
  for (const SlotRange& r : ranges) {
    if (!text.empty()) text += ", ";
    text += std::to_string(r.first);
    if (r.last != r.first) text += "-" + std::to_string(r.last);
  }
  return text;
}

const ClusterNode* ChooseNode(const ClusterShard& shard, bool replicas, bool* fell_back) {
  *fell_back = false;
  if (replicas) {
    for (const ClusterNode& n : shard.nodes) {
      if (!n.primary && n.online) return &n;
    }
    *fell_back = true;
  }
  return PrimaryOf(shard);
}

bool NodeAddress(const ClusterNode& node, const std::string& asked_host, bool tls,
                 std::string* host, uint16_t* port) {
  if (node.endpoint.empty()) {
    *host = asked_host;
  } else if (node.endpoint != "?") {
    *host = node.endpoint;
  } else {
    *host = !node.ip.empty() ? node.ip : node.hostname;
  }
  *port = tls ? node.tls_port : node.port;
  return !host->empty() && *port != 0;
}

// Forwards one shard's progress to the run, which adds up the database's.
class ClusterRun::ShardProgress : public SweepProgress {
 public:
  ShardProgress(ClusterRun* run, size_t shard) : run_(run), shard_(shard) {}
  void Advanced(double covered, uint64_t keys) override {
    std::lock_guard<std::mutex> lock(run_->mu_);
    run_->shards_[shard_].covered = covered;
    run_->shards_[shard_].keys = keys;
    run_->Publish();
  }

 private:
  ClusterRun* run_;
  size_t shard_;
};

ClusterRun::ClusterRun(RedisClient* seed, const ClusterOptions& options)
    : seed_(seed), options_(options) {}

ClusterRun::~ClusterRun() = default;

Status ClusterRun::Open(RedisClient* seed, const ClusterOptions& options,
                        std::unique_ptr<ClusterRun>* run) {
  run->reset();
  bool enabled = false;
  Status s = seed->ClusterEnabled(&enabled);
  if (s.IsServerReply() && options.mode != ClusterMode::kYes) {
    // INFO refused (a user without +info, a server that disables it): no
    // cluster can be told apart, and the server is swept as before.
    return Status::OK();
  }
  if (!s.ok()) return s.Prefixed("INFO cluster failed");
  if (!enabled) {
    if (options.mode != ClusterMode::kYes) return Status::OK();
    return Status::InvalidArgument(storages::HostPort(seed->Host(), seed->Port()) +
                                   " is no cluster node (INFO cluster: cluster_enabled is not 1), "
                                   "as -cluster yes needs");
  }
  if (options.mode == ClusterMode::kNo) {
    s = seed->ReadOnly();
    return s.ok() ? s : s.Prefixed("READONLY failed");
  }
  std::unique_ptr<ClusterRun> cluster(new ClusterRun(seed, options));
  s = cluster->Discover();
  if (!s.ok()) return s;
  *run = std::move(cluster);
  return Status::OK();
}

Status ClusterRun::Discover() {
  std::vector<ClusterShard> topology;
  Status s = seed_->ClusterTopology(&topology);
  if (!s.ok()) return s.Prefixed("cannot read the cluster's shards");
  // A primary without slots (a node just added, or a failed one replaced)
  // holds no keys to sweep.
  std::erase_if(topology, [](const ClusterShard& shard) { return shard.slots.empty(); });
  const std::vector<SlotRange> missing = UncoveredSlots(topology);
  if (!missing.empty()) {
    return Status::InvalidArgument(
        "slots " + FormatSlots(missing) + " " +
        (missing.size() == 1 && missing[0].first == missing[0].last ? "is" : "are") +
        " served by no node");
  }
  topology_host_ = seed_->Host();
  SetShards(std::move(topology));
  return Status::OK();
}

void ClusterRun::SetShards(std::vector<ClusterShard> topology) {
  shards_.clear();
  for (ClusterShard& view : topology) {
    Shard& shard = shards_.emplace_back();
    shard.name = "slots " + FormatSlots(view.slots);
    shard.view = std::move(view);
    shard.rate = std::make_unique<RateLimiter>(options_.rate);
  }
}

namespace {

// The shards as the slots they serve, each shard's ranges in order and
// the shards in order: equal when the same slots go together.
std::vector<std::vector<SlotRange>> Partition(const std::vector<const ClusterShard*>& shards) {
  std::vector<std::vector<SlotRange>> partition;
  for (const ClusterShard* shard : shards) {
    if (shard->slots.empty()) continue;
    std::vector<SlotRange> slots = shard->slots;
    std::sort(slots.begin(), slots.end(),
              [](const SlotRange& a, const SlotRange& b) { return a.first < b.first; });
    // Ranges that meet are one: 0-1999 and 2000-5460 are 0-5460.
    std::vector<SlotRange> joined;
    for (const SlotRange& range : slots) {
      if (!joined.empty() && range.first <= joined.back().last + 1) {
        joined.back().last = std::max(joined.back().last, range.last);
      } else {
        joined.push_back(range);
      }
    }
    partition.push_back(std::move(joined));
  }
  std::sort(partition.begin(), partition.end(), [](const auto& a, const auto& b) {
    return a.front().first < b.front().first ||
           (a.front().first == b.front().first && a.size() < b.size());
  });
  return partition;
}

}  // namespace

void ClusterRun::Refresh(const Target* first) {
  std::lock_guard<std::mutex> refreshing(refresh_mu_);
  std::vector<std::pair<std::string, uint16_t>> candidates;
  if (first != nullptr) candidates.emplace_back(first->host, first->port);
  candidates.emplace_back(seed_->Host(), seed_->Port());
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Shard& shard : shards_) {
      for (const ClusterNode& node : shard.view.nodes) {
        std::string host;
        uint16_t port = 0;
        if (NodeAddress(node, topology_host_, options_.tls, &host, &port)) {
          candidates.emplace_back(host, port);
        }
      }
    }
  }
  std::set<std::pair<std::string, uint16_t>> tried;
  for (const auto& [host, port] : candidates) {
    if (!tried.emplace(host, port).second) continue;
    if (cancel_.load() != 0) return;
    std::unique_ptr<RedisClient> client;
    std::vector<ClusterShard> topology;
    if (!seed_->ConnectPeer(host, port, &client).ok()) continue;
    if (!client->ClusterTopology(&topology).ok()) continue;
    std::erase_if(topology, [](const ClusterShard& shard) { return shard.slots.empty(); });
    if (topology.empty()) continue;
    std::lock_guard<std::mutex> lock(mu_);
    topology_host_ = host;
    for (Shard& shard : shards_) {
      // A shard is its slots: they stay with it when its primary fails
      // over and when its nodes are replaced, while a node of it may leave
      // to follow another shard's primary (and then shares no key with it).
      // By a node only when no shard serves its first slot now.
      auto it = std::find_if(topology.begin(), topology.end(), [&](const ClusterShard& s) {
        return HasSlot(s, shard.view.slots.front().first);
      });
      if (it == topology.end()) {
        it = std::find_if(topology.begin(), topology.end(),
                          [&](const ClusterShard& s) { return SharesNode(s, shard.view); });
      }
      if (it != topology.end()) shard.view = *it;
    }
    return;
  }
}

bool ClusterRun::Pick(size_t i, Target* target, std::string* problem) {
  std::lock_guard<std::mutex> lock(mu_);
  Shard& shard = shards_[i];
  bool fell_back = false;
  // A replica found cut off from its primary, or lost, is no more chosen
  // than one that is down.
  ClusterShard view = shard.view;
  for (ClusterNode& each : view.nodes) {
    if (shard.stale.contains(each.id)) each.online = false;
  }
  const ClusterNode* node = ChooseNode(view, options_.replicas, &fell_back);
  if (node == nullptr) {
    *problem = "no node serves them";
    return false;
  }
  *target = Target();
  if (!NodeAddress(*node, topology_host_, options_.tls, &target->host, &target->port)) {
    *problem = "their node " + node->id + " announces no address to reach it by";
    return false;
  }
  target->id = node->id;
  target->replica = !node->primary;
  if (const ClusterNode* primary = PrimaryOf(shard.view)) target->primary_id = primary->id;
  if (fell_back && !shard.fallback_noted) {
    shard.fallback_noted = true;
    notes_.push_back("cluster: " + shard.name + " have no online replica; swept on their primary " +
                     target->Address());
  }
  return true;
}

Status ClusterRun::ListDatabases(std::map<uint64_t, uint64_t>* databases, bool* known) {
  databases->clear();
  *known = true;
  std::map<uint64_t, uint64_t> found;
  for (size_t i = 0; i < shards_.size(); ++i) {
    std::map<uint64_t, std::string> listed;
    // Where INFO is refused: database 0, the only one a cluster has, and
    // its keys if DBSIZE tells them.
    bool refused = false;
    std::optional<uint64_t> zero;
    // A node lost or replaced since the topology was read is looked for
    // anew, as when a shard is swept.
    Retry retry(options_.retries, options_.stop);
    Status s;
    while (true) {
      Target target;
      std::string problem;
      if (!Pick(i, &target, &problem)) {
        s = Status::IoError(shards_[i].name + ": " + problem);
      } else {
        std::unique_ptr<RedisClient> client;
        s = seed_->ConnectPeer(target.host, target.port, &client);
        if (s.ok()) s = client->GetDatabases(&listed);
        refused = s.reason() == Status::Reason::kRefused;
        if (refused) {
          uint64_t keys = 0;
          s = client->DbSize(&keys);
          if (s.ok()) zero = keys;
          if (!s.IsFault()) s = Status::OK();
        }
        if (s.IsFault() && target.replica) PassOver(i, target, s);
        if (!s.ok()) s = s.Prefixed(shards_[i].name + ": " + target.Address());
      }
      if (s.ok() || !s.IsFault()) break;
      if (Status next = retry.Next(s); !next.ok()) return next;
      Refresh(nullptr);
    }
    if (!s.ok()) return s;
    std::lock_guard<std::mutex> lock(mu_);
    shards_[i].listed.clear();
    if (refused) {
      if (!zero) *known = false;
      shards_[i].listed[0] = zero.value_or(0);
      found[0] += zero.value_or(0);
      continue;
    }
    for (const auto& [db, summary] : listed) {
      uint64_t keys = 0;
      if (!storages::ParseKeyCount(summary, &keys)) *known = false;
      shards_[i].listed[db] = keys;
      found[db] += keys;
    }
  }
  listed_ = true;
  *databases = std::move(found);
  return Status::OK();
}

size_t ClusterRun::Parallel() const {
  if (options_.parallel > 0) return options_.parallel;
  return std::min(shards_.size(), kDefaultParallelShards);
}

void ClusterRun::Publish() {
  if (options_.progress == nullptr) return;
  double weights = 0;
  double covered = 0;
  uint64_t keys = 0;
  for (const Shard& shard : shards_) {
    if (!shard.in_database) continue;
    weights += shard.weight;
    covered += shard.weight * (shard.done ? 1.0 : shard.covered);
    keys += shard.keys;
  }
  options_.progress->Advanced(weights > 0 ? covered / weights : 0, keys);
}

Status ClusterRun::SweepDatabase(uint64_t db, const SweepOptions& sweep, Groups* groups,
                                 Absorbed* absorbed, uint64_t* keys) {
  *keys = 0;
  std::vector<size_t> todo;
  size_t total = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    uint64_t listed_keys = 0;
    for (size_t i = 0; i < shards_.size(); ++i) {
      Shard& shard = shards_[i];
      shard.in_database = !listed_ || shard.listed.contains(db);
      shard.covered = 0;
      shard.keys = 0;
      shard.done = false;
      if (!shard.in_database) continue;
      todo.push_back(i);
      listed_keys += listed_ ? shard.listed[db] : 0;
    }
    // Each shard weighs in the progress by its share of the keys, or all
    // alike when the nodes did not say.
    for (size_t i : todo) {
      shards_[i].weight =
          listed_keys > 0 ? static_cast<double>(shards_[i].listed[db]) / listed_keys : 1.0;
    }
    groups_ = groups;
    absorbed_ = absorbed;
    keys_ = 0;
    failure_ = Status::OK();
    total = todo.size();
    if (options_.progress != nullptr) options_.progress->ShardsAdvanced(0, total);
  }
  cancel_.store(0);

  std::atomic<size_t> next{0};
  const size_t workers = std::min(Parallel(), todo.size());
  running_ = workers;
  std::vector<std::thread> threads;
  for (size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      while (cancel_.load() == 0) {
        const size_t k = next++;
        if (k >= todo.size()) break;
        Status s = SweepShard(todo[k], db, sweep);
        if (s.ok() || s.code() == Status::Code::kInterrupted) continue;
        std::lock_guard<std::mutex> lock(mu_);
        if (failure_.ok()) failure_ = s.Prefixed(shards_[todo[k]].name);
        cancel_.store(1);
      }
      std::lock_guard<std::mutex> lock(mu_);
      --running_;
      finished_.notify_all();
    });
  }
  {
    // The operator's stop reaches the shards through cancel_, which a
    // failed shard sets too.
    std::unique_lock<std::mutex> lock(mu_);
    while (running_ > 0) {
      finished_.wait_for(lock, std::chrono::milliseconds(50));
      if (options_.stop != nullptr && options_.stop->load() != 0) cancel_.store(1);
    }
  }
  for (std::thread& t : threads) t.join();
  std::lock_guard<std::mutex> lock(mu_);
  groups_ = nullptr;
  absorbed_ = nullptr;
  if (options_.stop != nullptr && options_.stop->load() != 0) return Status::Interrupted();
  if (!failure_.ok()) return failure_;
  *keys = keys_;
  return Status::OK();
}

Status ClusterRun::SweepShard(size_t i, uint64_t db, const SweepOptions& sweep) {
  Retry resweeps(options_.retries, &cancel_);
  Status last;
  Target target;
  for (bool first = true;; first = false) {
    if (!first) {
      if (Status next = resweeps.Next(last); !next.ok()) return next;
      Refresh(target.host.empty() ? nullptr : &target);
    }
    std::string problem;
    if (!Pick(i, &target, &problem)) {
      last = Status::IoError(problem);
      target = Target();
      continue;
    }
    Status s = SweepOnce(i, db, target, sweep);
    if (s.ok() || s.code() == Status::Code::kInterrupted) return s;
    if (!WorthSweepingAgain(s)) return s.Prefixed(target.Address());
    if (s.IsFault() && target.replica) PassOver(i, target, s);
    if (target.replica && (s.reason() == Reason::kMoved || s.reason() == Reason::kAsk)) {
      // A replica redirects the keys its primary imports, which it may not
      // be asked for: the primary is, after ASKING. Said on stderr, since
      // the shard's load goes to its primary for the rest of the run.
      PassOver(i, target, s);
    }
    last = s.Prefixed(target.Address());
    std::lock_guard<std::mutex> lock(mu_);
    notes_.push_back("cluster: database " + std::to_string(db) + ", " + shards_[i].name +
                     ": swept again from the start after " + last.ToString());
  }
}

Status ClusterRun::SweepOnce(size_t i, uint64_t db, const Target& target,
                             const SweepOptions& sweep) {
  std::unique_ptr<RedisClient> client;
  Status s = seed_->ConnectPeer(target.host, target.port, &client);
  if (!s.ok()) return s.IsTransport() ? s.Prefixed("cannot connect") : s;
  client->set_stop(&cancel_);
  {
    // Every node a sweep began on counts as used, also one whose sweep is
    // begun anew elsewhere.
    std::lock_guard<std::mutex> lock(mu_);
    swept_nodes_.insert(target.Address());
  }
  if (target.replica) {
    s = client->ReadOnly();
    if (!s.ok()) return s.Prefixed("READONLY failed");
    s = CutOff(i, target, client.get());
    if (!s.ok()) return s;
  } else {
    // A slot whose migration to this node is open (one that failed half
    // way stays so until fixed) has its keys moved so far here, and the
    // rest on the node it comes from, which answers for those: each key is
    // counted once where it is, asked for after ASKING here. A node that
    // will not say redirects them, and its shard is swept again.
    bool importing = false;
    if (client->ImportingSlots(&importing).ok() && importing) client->set_asking(true);
  }
  SweepOptions options = sweep;
  // The node's own run_id: its walk resumes after a reconnect only on it.
  std::string version;
  s = client->ServerVersion(&version, &options.run_id);
  if (s.IsFault()) return s.Prefixed("INFO server failed");
  if (options.facts && options.idle != IdleFact::kNone) {
    // The node's own policy: a shard may keep LFU counters where the first
    // node keeps idle times, and DEBUG OBJECT's idle time is then no time.
    std::string refused;
    IdleFact fact = IdleFact::kUnknown;
    s = ReadIdleFact(client.get(), &fact, &refused);
    if (s.IsFault()) return s.Prefixed("cannot read the maxmemory-policy (CONFIG GET)");
    options.idle = fact;
  }
  // The database's own groups hold the scratch-file ceiling; a shard's
  // groups are merged into them when its sweep completes.
  Groups groups(sweep.delimiters, groups_->top().limit(), nullptr, groups_->tree_options());
  groups.top().set_min_size(groups_->top().min_size());
  Absorbed absorbed;
  ShardProgress progress(this, i);
  options.rate = shards_[i].rate.get();  // set at Discover, used by this shard's thread alone
  options.progress = &progress;
  options.stop = &cancel_;
  // Paced by the latency of the node it sweeps, not by the first node's.
  std::unique_ptr<Pace> pace;  // after client: stopped before it is closed
  options.pace = nullptr;
  if (options_.max_latency.count() > 0) {
    std::string note;
    s = Pace::StartOrGoUnpaced(*client, options_.max_latency, sweep.pipeline, &pace, &note);
    if (!s.ok()) return s;
    if (!note.empty()) {
      std::lock_guard<std::mutex> lock(mu_);
      notes_.push_back("cluster: " + target.Address() + ": " + note);
    }
    options.pace = pace.get();
  }
  SinkThread beside(&groups);
  Sweep walk(client.get(), db, options, &absorbed, &beside);
  s = walk.Run();
  if (Status counted = beside.Finish(); s.ok() && !counted.ok()) s = counted;
  if (s.ok() && target.replica) s = CutOff(i, target, client.get());
  if (s.ok() && target.replica && !StillReplica(target)) {
    // Promoted, the replica may have taken writes under the cursor; made
    // to follow another primary, it may have reloaded its data.
    s = Status::ServerReply("the replica was promoted or follows another primary now",
                            Reason::kMoved);
  }
  std::lock_guard<std::mutex> lock(mu_);
  Shard& shard = shards_[i];
  if (!s.ok()) {
    shard.covered = 0;
    shard.keys = 0;
    Publish();
    return s;
  }
  groups_->Merge(std::move(groups));
  absorbed_->Merge(absorbed);
  keys_ += walk.keys();
  shard.done = true;
  shard.keys = walk.keys();
  // The count of shards first: the line is redrawn by Publish.
  if (options_.progress != nullptr) {
    size_t done = 0;
    size_t total = 0;
    for (const Shard& each : shards_) {
      total += each.in_database ? 1 : 0;
      done += each.in_database && each.done ? 1 : 0;
    }
    options_.progress->ShardsAdvanced(done, total);
  }
  Publish();
  return Status::OK();
}

Status ClusterRun::ReadLayout(Layout* layout) {
  *layout = Layout();
  std::vector<ClusterShard> topology;
  Status s = seed_->ClusterTopology(&topology);
  if (!s.ok()) return s.Prefixed("cannot read the cluster's shards");
  std::erase_if(topology, [](const ClusterShard& shard) { return shard.slots.empty(); });
  {
    // A shard is followed by its first slot across failovers; once slots
    // changed hands, that slot may be another shard's, and two shards the
    // same node's while a third is swept on none. So the shards are found
    // anew, each swept whatever database its node lists.
    std::vector<const ClusterShard*> now, known;
    for (const ClusterShard& shard : topology) now.push_back(&shard);
    layout->partition = Partition(now);
    std::lock_guard<std::mutex> lock(mu_);
    for (const Shard& shard : shards_) known.push_back(&shard.view);
    if (!topology.empty() && UncoveredSlots(topology).empty() &&
        layout->partition != Partition(known)) {
      SetShards(topology);
      topology_host_ = seed_->Host();
      listed_ = false;
    }
  }
  for (const ClusterShard& shard : topology) {
    for (const ClusterNode& node : shard.nodes) {
      std::string host;
      uint16_t port = 0;
      std::unique_ptr<RedisClient> client;
      if (!node.online || !NodeAddress(node, seed_->Host(), options_.tls, &host, &port) ||
          !seed_->ConnectPeer(host, port, &client).ok()) {
        continue;
      }
      // A key moved leaves its primary by MIGRATE, which hands it to the
      // other by RESTORE-ASKING; a replica counts what its primary took in.
      uint64_t out = 0;
      uint64_t in = 0;
      if (client->CommandCalls("migrate", &out).ok() &&
          client->CommandCalls("restore-asking", &in).ok()) {
        layout->moves[node.id] = out + in;
      }
    }
  }
  return Status::OK();
}

bool ClusterRun::Layout::SameAs(const Layout& other) const {
  if (partition != other.partition) return false;
  for (const auto& [id, moved] : moves) {
    const auto it = other.moves.find(id);
    if (it != other.moves.end() && it->second != moved) return false;
  }
  return true;
}

Status ClusterRun::CutOff(size_t i, const Target& target, RedisClient* client) {
  // A replica whose link to its primary is down answers with the keys it
  // held when the link dropped, and CLUSTER SHARDS still calls it online.
  bool down = false;
  int64_t seconds = -1;
  if (!client->ReplicaLinkDown(&down, &seconds).ok() || !down) return Status::OK();
  std::lock_guard<std::mutex> lock(mu_);
  shards_[i].stale.insert(target.id);
  return Status::ServerReply("the replica's link to its primary is down: its keys may be stale",
                             Reason::kMoved);
}

void ClusterRun::PassOver(size_t i, const Target& target, const Status& fault) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!shards_[i].stale.insert(target.id).second) return;
  notes_.push_back("cluster: " + shards_[i].name + ": the replica " + target.Address() +
                   " is passed over after " + fault.ToString());
}

bool ClusterRun::StillReplica(const Target& target) {
  Refresh(&target);
  std::lock_guard<std::mutex> lock(mu_);
  for (const Shard& shard : shards_) {
    for (const ClusterNode& node : shard.view.nodes) {
      if (node.id != target.id) continue;
      const ClusterNode* primary = PrimaryOf(shard.view);
      return !node.primary && primary != nullptr && primary->id == target.primary_id;
    }
  }
  return false;
}

std::vector<std::string> ClusterRun::Notes() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> lines;
  lines.push_back("cluster: " + std::to_string(shards_.size()) + " shards, swept on " +
                  std::to_string(swept_nodes_.size()) + " nodes");
  lines.insert(lines.end(), notes_.begin(), notes_.end());
  return lines;
}

}  // namespace quarn
