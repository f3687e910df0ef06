// Cluster: a Redis Cluster swept as one keyspace. It finds the shards and
// the nodes that hold them, checks that they serve all 16384 slots, sweeps
// each shard of a database on its own connection and thread, begins a
// shard anew when the node serving it changes under the sweep, and merges
// each shard's groups once the shard is complete.
#ifndef QUARN_SOURCES_CLUSTER_H_
#define QUARN_SOURCES_CLUSTER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "defaults.h"
#include "grouping/groups.h"
#include "sources/pace.h"
#include "storages/redis.h"
#include "storages/uri.h"
#include "storages/status.h"
#include "sources/sweep.h"

namespace quarn {

using storages::Status;

// Whether to sweep the whole cluster when the server given is a node of one.
enum class ClusterMode {
  kAuto,  // the whole cluster when the server is a cluster node, else the server
  kYes,   // the whole cluster; a server that is no cluster node is an error
  kNo,    // the server alone, as a plain one
};

inline constexpr uint32_t kClusterSlots = 16384;

// The slot ranges that no shard serves, in order; empty when all are.
std::vector<storages::SlotRange> UncoveredSlots(const std::vector<storages::ClusterShard>& shards);

// Slot ranges as "0-5460, 10923" (a range of one slot as its number).
std::string FormatSlots(const std::vector<storages::SlotRange>& ranges);

// Which node of shard to sweep: its primary; with replicas, its first
// online replica, or the primary when it has none (then *fell_back is
// set). nullptr when the shard has no node to choose.
const storages::ClusterNode* ChooseNode(const storages::ClusterShard& shard, bool replicas,
                                        bool* fell_back);

// Where node is reached: the endpoint it announces; for an unknown one
// ("?") its ip, else its host name; for an empty one asked_host, the host
// the topology was read from. The TLS port when tls. False when the node
// announces no address or no such port.
bool NodeAddress(const storages::ClusterNode& node, const std::string& asked_host, bool tls,
                 std::string* host, uint16_t* port);

// Told how the sweep of a cluster's database advances. Called from the
// shards' threads, one call at a time.
class ClusterProgress : public SweepProgress {
 public:
  // done of the total shards of the database are swept whole.
  virtual void ShardsAdvanced(size_t done, size_t total) {
    (void)done;
    (void)total;
  }
};

struct ClusterOptions {
  ClusterMode mode = ClusterMode::kAuto;
  bool replicas = false;  // sweep each shard on one of its replicas
  // Shards swept at once; 0 for all of them, at most kDefaultParallelShards.
  size_t parallel = 0;
  // Dial the TLS ports the nodes announce: set when the connection to the
  // first node uses TLS.
  bool tls = false;
  uint64_t rate = 0;  // keys asked about per second on each node; 0: no limit
  // Each node's sweep keeps the other clients of that node within this
  // rise of their latency, with a probe connection of its own (see Pace);
  // 0 for full speed. The sweep options' pace is not used.
  std::chrono::milliseconds max_latency{0};
  // How often a shard is begun anew after its node changed or was lost.
  int retries = kDefaultRetries;
  ClusterProgress* progress = nullptr;  // not owned; may be null
  const StopFlag* stop = nullptr;       // not owned; may be null
};

class ClusterRun {
 public:
  // Asks seed (INFO cluster) whether it is a cluster node. When it is and
  // options.mode is not kNo, reads the topology, which must serve every
  // slot, and sets *run to the sweep of the whole cluster. Otherwise leaves
  // *run null, for seed to be swept alone; on a cluster node with kNo,
  // READONLY is sent on seed so that a replica answers for its keys. A
  // server that answers INFO with an error is swept alone, unless
  // options.mode is kYes.
  // seed must outlive *run and not be used while SweepDatabase runs.
  [[nodiscard]] static Status Open(storages::RedisClient* seed, const ClusterOptions& options,
                                   std::unique_ptr<ClusterRun>* run);

  ClusterRun(const ClusterRun&) = delete;
  ClusterRun& operator=(const ClusterRun&) = delete;
  ~ClusterRun();

  // The databases that the nodes to be swept list (each node's INFO
  // keyspace), with their keys summed over the shards; *known is false when
  // a count could not be read. On failure *databases is empty.
  [[nodiscard]] Status ListDatabases(std::map<uint64_t, uint64_t>* databases, bool* known);

  // Sweeps database db of every shard whose node lists it (every shard when
  // ListDatabases was not called), options.parallel shards at a time, each
  // on its own connection and thread with sweep's options and a rate
  // limiter of its own. Each shard counts into groups of its own, merged
  // into *groups, its absorbed failures into *absorbed, once the shard is
  // complete. A shard whose node changes under the sweep (MOVED, ASK,
  // CLUSTERDOWN, a connection that does not come back, a replica swept
  // that was promoted or follows another primary) is swept again from the
  // start, on the node that serves it after the topology is read again,
  // within options.retries; what it had counted is dropped. *keys is set to
  // the keys counted. On failure returns the first shard's failure, naming
  // its slots, and stops the other shards; *groups then holds part of the
  // database. kInterrupted when options.stop is set.
  [[nodiscard]] Status SweepDatabase(uint64_t db, const SweepOptions& sweep, Groups* groups,
                                     Absorbed* absorbed, uint64_t* keys);

  // What tells that keys moved between the shards (a resharding): which
  // slots go together, which a failover leaves as they were, and each
  // node's count of the calls that move keys (MIGRATE out, RESTORE-ASKING
  // in), which tells of keys moved before their slots change hands.
  struct Layout {
    // Each shard's slots, ranges that meet joined, in order.
    std::vector<std::vector<storages::SlotRange>> partition;
    std::map<std::string, uint64_t> moves;  // by node name; absent where unknown
    // Whether no key moved from this layout to other: the same slots go
    // together, and each node counted in both has the same count.
    bool SameAs(const Layout& other) const;
  };
  // Reads the layout now: the seed's topology, and each online node's INFO
  // commandstats on a connection of its own (a node that cannot be reached
  // or will not say has no count). When the slots go together
  // otherwise than in the shards known (slots changed hands), the shards
  // are found anew from that topology, and each is swept whatever
  // databases its node lists. Not while SweepDatabase runs.
  [[nodiscard]] Status ReadLayout(Layout* layout);

  // The shards of the cluster.
  size_t shards() const { return shards_.size(); }

  // Lines for the operator: how many shards, and on how many nodes a sweep
  // began (also those whose sweep was begun anew elsewhere), shards swept
  // on their primary for want of a replica, shards swept again.
  std::vector<std::string> Notes() const;

 private:
  // A node to sweep a shard on.
  struct Target {
    std::string host;
    uint16_t port = 0;
    std::string id;          // the node's name
    bool replica = false;    // READONLY is sent
    std::string primary_id;  // for a replica, the primary it follows
    std::string Address() const { return storages::HostPort(host, port); }
  };
  // A shard as found at Open; followed across topology changes by its nodes.
  struct Shard {
    storages::ClusterShard view;  // as last read
    std::string name;             // "slots 0-5460", of the slots found at Open
    std::unique_ptr<RateLimiter> rate;
    std::map<uint64_t, uint64_t> listed;  // database -> keys, from ListDatabases
    // Replicas passed over: found cut off from their primary, or lost (a
    // connection that failed or did not come back), which CLUSTER SHARDS
    // still calls online until cluster-node-timeout has passed.
    std::set<std::string> stale;
    bool fallback_noted = false;
    // The sweep of the current database.
    bool in_database = false;
    double weight = 1;  // its share of the database's keys, for the progress
    double covered = 0;
    uint64_t keys = 0;
    bool done = false;
  };
  class ShardProgress;

  ClusterRun(storages::RedisClient* seed, const ClusterOptions& options);

  // Reads the topology from seed and keeps the shards that serve slots.
  Status Discover();
  // The shards of topology, each with its name and rate limiter.
  void SetShards(std::vector<storages::ClusterShard> topology);
  // Reads the topology again, from the node at first when given or else
  // from any node known, and follows each shard to its nodes there. Keeps
  // the old view when no node answers.
  void Refresh(const Target* first);
  // The node to sweep shard i on now; false, with *problem, when none.
  bool Pick(size_t i, Target* target, std::string* problem);
  Status SweepShard(size_t i, uint64_t db, const SweepOptions& sweep);
  Status SweepOnce(size_t i, uint64_t db, const Target& target, const SweepOptions& sweep);
  // kMoved when target, a replica, is cut off from its primary (its link
  // is down): it is then not chosen again for shard i.
  Status CutOff(size_t i, const Target& target, storages::RedisClient* client);
  // After fault on target: a replica is not chosen again for shard i, so
  // that its shard goes to another replica or its primary, with a note.
  void PassOver(size_t i, const Target& target, const Status& fault);
  // Whether target, a replica that was swept, still follows the same
  // primary as when the sweep began.
  bool StillReplica(const Target& target);
  // Progress of shard i; shows the database's total. REQUIRES: mu_ held.
  void Publish();
  size_t Parallel() const;

  storages::RedisClient* seed_;
  ClusterOptions options_;
  std::mutex refresh_mu_;  // one topology read at a time
  mutable std::mutex mu_;  // guards everything below, and the calls to options_.progress
  std::condition_variable finished_;
  std::string topology_host_;  // the host the last topology was read from
  std::vector<Shard> shards_;
  bool listed_ = false;  // ListDatabases has filled Shard::listed
  std::set<std::string> swept_nodes_;
  std::vector<std::string> notes_;
  // The database being swept.
  Groups* groups_ = nullptr;
  Absorbed* absorbed_ = nullptr;
  uint64_t keys_ = 0;
  size_t running_ = 0;
  Status failure_;
  StopFlag cancel_{0};  // stops every shard's sweep
};

}  // namespace quarn

#endif  // QUARN_SOURCES_CLUSTER_H_
