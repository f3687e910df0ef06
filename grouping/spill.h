// Groups past the memory ceiling: they go to scratch files as records,
// partitioned by a hash of the group name, and come back merged and in
// report order through an external merge sort, so that the reports are
// those of an unlimited run.
#ifndef QUARN_GROUPING_SPILL_H_
#define QUARN_GROUPING_SPILL_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "grouping/sorted.h"
#include "grouping/table.h"
#include "storages/file.h"
#include "storages/status.h"

namespace quarn {

using storages::Status;

// The least ceiling a run may set: the scratch files' buffers (64 partitions
// of 32 KB while the groups are written out) and a merge's own buffers take
// a few MB beside the groups, so a lower ceiling could not be held and would
// only make the merge split partitions again and again.
inline constexpr uint64_t kMinSpillCeiling = uint64_t{4} << 20;

// How far the groups of a database may grow in memory.
struct SpillOptions {
  uint64_t ceiling = 0;  // bytes; 0 for no ceiling
  std::string folder;    // where scratch files go
  // Set (not 0) when the operator asks the run to stop: a spill or merge
  // then ends within a few thousand groups, as Status::Interrupted. Not
  // owned; may be null.
  const std::atomic<int>* stop = nullptr;
};

// The one memory ceiling of a run (-max-memory), shared by the groups of
// the database being counted and the finished groups kept for the run's
// reports: finished groups stay in memory within half the ceiling, and
// those that would crowd the next databases' groups out wait in a scratch
// file.
class MemoryCeiling {
 public:
  // max_memory in bytes, 0 for no ceiling; scratch files go into folder.
  void Set(uint64_t max_memory, std::string folder);
  // A spill or merge ends soon after *stop gets set (see SpillOptions).
  void set_stop(const std::atomic<int>* stop) { spill_.stop = stop; }

  // What the groups being counted may take: the ceiling less the finished
  // groups kept in memory. Lives as long as this; follows every Keep.
  const SpillOptions* spill() const { return &spill_; }
  // The whole ceiling, as -max-memory gave it; 0 for none.
  uint64_t max_memory() const { return max_memory_; }

  // Keeps finished groups for the run's reports, in memory or, past half
  // the ceiling, moved to a scratch file (SortedGroups::Offload).
  [[nodiscard]] Status Keep(SortedGroups* groups);
  // Keeps a finished prefix tree of so many bytes in memory for the run's
  // reports; it leaves the groups still to come at least a quarter of the
  // ceiling.
  void KeepTree(uint64_t bytes);

 private:
  uint64_t max_memory_ = 0;
  uint64_t kept_bytes_ = 0;  // of finished groups held in memory
  SpillOptions spill_;
};

// A group as its scratch record: the name, then every counter.
void EncodeGroup(std::string_view name, const Report& r, std::string* out);
// Reads the next record; false at a clean end (*status ok) or on failure.
bool DecodeGroup(storages::TempFileReader* in, std::string* name, Report* r, Status* status);

// Visits the groups of sorted runs of group records (each in SortReports's
// order, each group in one run only) in that order; stops at visit's first
// failure.
[[nodiscard]] Status VisitMerged(const std::vector<const storages::TempFile*>& runs,
                                 const std::function<Status(const Report&)>& visit);

// Merges sorted runs of group records (each in SortReports's order, each
// group in one run only) into one file in that order.
[[nodiscard]] Status MergeRuns(const std::vector<const storages::TempFile*>& runs,
                               storages::TempFile* out, uint64_t* count);

}  // namespace quarn

#endif  // QUARN_GROUPING_SPILL_H_
