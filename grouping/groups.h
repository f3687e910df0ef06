// Grouping: counting each key a source hands over into its group, keeping
// a database's biggest keys, merging the groups of two sources, and the
// finished groups, in memory or past the ceiling in scratch files.
#ifndef QUARN_GROUPING_GROUPS_H_
#define QUARN_GROUPING_GROUPS_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "grouping/keys.h"
#include "grouping/sorted.h"
#include "grouping/spill.h"
#include "grouping/table.h"
#include "grouping/tree.h"
#include "storages/file.h"
#include "storages/status.h"

namespace quarn {

using storages::Status;

// What a source found out about one key it counts.
struct KeyFacts {
  std::string_view key;  // the key's bytes
  Split split;           // where it splits, by FindSplit
  int64_t ttl = -1;      // seconds to live; -1: no expiry
  uint64_t size = 0;     // bytes, by the size metric in use
  uint64_t memory = 0;   // MEMORY USAGE, with -size both
  KeyType type = KeyType::kUnknown;
  bool estimated = false;  // size is an estimate, not the server's exact figure
  // The run asked for facts (-facts): the key counts into its group's
  // GroupFacts and size spread, whichever of the facts below are known.
  bool with_facts = false;
  // With -facts, where known: the element count (-1: not known), the
  // encoding, the idle seconds (-1: not known), the LFU counter (-1: not
  // known).
  int64_t elements = -1;
  Encoding encoding = Encoding::kUnknown;
  int64_t idle = -1;
  int freq = -1;
  bool unmodelled = false;  // the memory model could not size it: size is its serialized length
};

// One of a database's biggest keys.
struct TopKey {
  std::string key;
  uint64_t size = 0;
  uint64_t memory = 0;
  int64_t ttl = -1;
  KeyType type = KeyType::kUnknown;
  // As in KeyFacts, with -facts.
  int64_t elements = -1;
  Encoding encoding = Encoding::kUnknown;
  int64_t idle = -1;
  int freq = -1;
};

// The N biggest keys of a database: a bounded heap, so that memory does not
// grow with the keyspace.
class TopKeys {
 public:
  explicit TopKeys(size_t n) : n_(n) {}
  // Keys smaller than bytes are left out (-min-size).
  void set_min_size(uint64_t bytes) { min_size_ = bytes; }
  uint64_t min_size() const { return min_size_; }
  void Add(const KeyFacts& facts);
  void Merge(TopKeys&& other);
  // The keys, biggest first; empty afterwards.
  std::vector<TopKey> Finish();
  size_t limit() const { return n_; }

 private:
  void Push(TopKey key);

  size_t n_;
  uint64_t min_size_ = 0;
  std::vector<TopKey> heap_;  // the smallest of the kept keys on top
};

// Receives every key a source counts, each once.
class KeySink {
 public:
  virtual ~KeySink() = default;
  virtual void Add(const KeyFacts& facts) = 0;
  // A failure of the sink itself (a scratch file that cannot be written);
  // the source stops at it.
  virtual Status status() const { return Status::OK(); }
};

// Counts keys into a sink on a thread of its own, so that the network loop
// feeding it never waits for the grouping: a source hands over a page of
// keys at once, and a keyspace of one group per key takes the grouping
// long enough to leave the server without work. The keys are copied into
// batches, handed over whole.
class alignas(64) SinkThread : public KeySink {
 public:
  // sink must outlive this; until Finish returns, only the thread uses it.
  explicit SinkThread(KeySink* sink);
  // Finishes.
  ~SinkThread() override;
  SinkThread(const SinkThread&) = delete;
  SinkThread& operator=(const SinkThread&) = delete;

  // Copies the key into the batch; waits while a few batches wait already.
  void Add(const KeyFacts& facts) override;
  // The sink's failure, once the thread has seen it.
  Status status() const override;
  // Hands over what is left and waits until every key is counted: the
  // sink's status then.
  Status Finish();

 private:
  // Each key's facts packed with its bytes, one key after another.
  struct Batch {
    std::string bytes;
  };
  // A batch is handed over at so many bytes: small enough to stay in the
  // caches of both cores, large enough that handing it over is rare.
  static constexpr size_t kBatchBytes = 64 << 10;
  static constexpr size_t kQueued = 4;

  void Hand();
  void Loop();

  // The source's own, each group of fields in cache lines of its own: a
  // line written on one core and read on the other for every key would
  // cost more than counting the key.
  KeySink* sink_;
  alignas(64) Batch current_;
  // Shared, under mu_, touched once a batch.
  alignas(64) mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Batch> queue_;
  std::vector<Batch> spare_;  // counted batches, kept for their memory
  bool busy_ = false;
  bool closing_ = false;
  std::atomic<bool> failed_{false};
  Status status_;
  std::thread thread_;
};

// Counts keys into their groups, and keeps the database's biggest keys.
// While counting, a group's name is held once, in the KeyReports.
// Aligned to cache lines: a SinkThread's thread writes it for every key,
// and no memory of the source's may share its lines.
class alignas(64) Groups : public KeySink {
 public:
  // delimiters must outlive the Groups and be those the keys were split by.
  // top: how many of the biggest keys to keep. spill (may be null, must
  // outlive the Groups): past its ceiling, the groups go to scratch files.
  // tree (may be null: no tree): the prefix tree counted beside the groups,
  // within a quarter of the ceiling (at least 1 MB), which the groups leave
  // it.
  explicit Groups(const std::vector<Delimiter>* delimiters, size_t top = 0,
                  const SpillOptions* spill = nullptr, const TreeOptions* tree = nullptr);
  ~Groups() override;
  Groups(const Groups&) = delete;
  Groups& operator=(const Groups&) = delete;

  void Add(const KeyFacts& facts) override;
  Status status() const override { return status_; }

  // Adds the groups of other to these, as if its keys had been added here;
  // those it spilled come along in its scratch files.
  void Merge(Groups&& other);
  // Adds a finished group (of an earlier run's report) to these, as if its
  // keys had been added here.
  void Merge(const Report& group) { Merge(group, KeyReports::HashOf(group.Key)); }
  // The same, for a group whose name's KeyReports::HashOf is known.
  void Merge(const Report& group, uint64_t hash);

  // The database holds about `keys` keys: once the groups turn out many,
  // the index is sized for that many at once rather than grown step by step.
  void ExpectKeys(uint64_t keys) { expected_keys_ = keys; }
  // At most about `groups` groups are coming (a reader of finished groups
  // that knows as much): the index is sized for them now, and their
  // records' room mapped, within what the ceiling leaves room for, rather
  // than grown step by step.
  void ExpectGroups(uint64_t groups);

  // Keys counted.
  uint64_t keys() const { return keys_; }
  TopKeys& top() { return top_; }
  // With facts: the biggest keys of a type (not kUnknown), as deep as top()
  // and above its least size.
  TopKeys& top_of(KeyType type) { return top_by_type_[static_cast<size_t>(type)]; }

  // The groups, finished and sorted by SortReports; the Groups are empty
  // afterwards. REQUIRES: nothing was spilled (no SpillOptions).
  std::vector<Report> Finish();

  // The groups, finished and sorted, into *sorted: in memory when they
  // stayed under the ceiling, in a scratch file otherwise. The Groups are
  // empty afterwards.
  [[nodiscard]] Status Finish(SortedGroups* sorted);

  // Writes the groups held in memory to the scratch files now, as past the
  // ceiling (nothing when none is held); the failure is kept in status()
  // too. REQUIRES: a SpillOptions.
  [[nodiscard]] Status Spill();
  // Whether some groups went to scratch files.
  bool spilled() const { return !partitions_.empty(); }

  const KeyReports& reports() const { return reports_; }
  // The prefix tree; finished by Finish(SortedGroups*).
  Tree& tree() { return tree_; }
  // The tree's options as given, for groups to be merged into these.
  const TreeOptions* tree_options() const { return &tree_options_; }
  // Scratch partitions that outgrew the ceiling and were split again.
  uint64_t splits() const { return splits_; }

 private:
  void Grew();
  // A group's sum saturated: the groups fail with a clear status.
  void Saturated();
  // Whether the operator asked the run to stop.
  bool Stopped() const {
    return spill_ != nullptr && spill_->stop != nullptr &&
           spill_->stop->load(std::memory_order_relaxed) != 0;
  }
  // Writes every group in memory to the scratch partitions and empties the
  // table.
  Status SpillAll();
  // Takes the scratch partitions of other into these.
  Status TakeSpilled(Groups* other);
  // Merges the records of a partition into sorted runs, added to *runs,
  // and the number of groups in them to *groups; it may take budget bytes.
  Status SpillPartition(storages::TempFile* file, int depth, uint64_t budget,
                        std::vector<std::unique_ptr<storages::TempFile>>* runs, uint64_t* groups);
  // Every partition through SpillPartition, several side by side: into
  // (*runs)[p] and (*groups)[p].
  Status MergePartitions(std::vector<std::vector<std::unique_ptr<storages::TempFile>>>* runs,
                         std::vector<uint64_t>* groups);

  const std::vector<Delimiter>* delimiters_;
  const SpillOptions* spill_;
  KeyReports reports_;
  TreeOptions tree_options_;
  Tree tree_;
  TopKeys top_;
  std::vector<TopKeys> top_by_type_;  // by KeyType
  uint64_t keys_ = 0;
  bool facts_ = false;  // some group has facts: a merge's groups take more memory
  uint64_t expected_keys_ = 0;
  bool sized_ = false;
  std::vector<std::unique_ptr<storages::TempFile>> partitions_;
  uint64_t spilled_bytes_ = 0;               // by SpillAll
  std::atomic<uint64_t> merge_bytes_{0};     // by the merges: split partitions and runs
  std::vector<uint64_t> partition_records_;  // records written to each partition
  std::atomic<uint64_t> splits_{0};
  Status status_;
  std::string name_;  // scratch space of Add
};

}  // namespace quarn

#endif  // QUARN_GROUPING_GROUPS_H_
