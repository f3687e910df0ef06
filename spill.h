// Groups past the memory ceiling: they go to scratch files partitioned by a
// hash of the group name, and come back merged and in report order through
// an external merge sort, so that the reports are those of an unlimited run.
#ifndef QUARN_SPILL_H_
#define QUARN_SPILL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storages/file.h"
#include "storages/status.h"

namespace quarn {

using storages::Status;

struct Report;

// How far the groups of a database may grow in memory.
struct SpillOptions {
  uint64_t ceiling = 0;  // bytes; 0 for no ceiling
  std::string folder;    // where scratch files go
};

// The finished groups of a database, in SortReports's order: in memory, or
// past the ceiling in a scratch file.
class SortedGroups {
 public:
  SortedGroups() = default;
  // The groups in memory, not owned: *groups must outlive this.
  explicit SortedGroups(const std::vector<Report>* groups);
  SortedGroups(std::shared_ptr<storages::TempFile> file, uint64_t count, uint64_t spilled);

  uint64_t size() const { return count_; }
  // The groups when they are in memory; null when they are in a file.
  const std::vector<Report>* memory() const { return memory_; }
  // Bytes that went to scratch files; 0 when the groups stayed in memory.
  uint64_t spilled_bytes() const { return spilled_; }

  // Visits each group in order; stops at the first failure of visit and
  // returns it.
  [[nodiscard]] Status ForEach(const std::function<Status(const Report&)>& visit) const;

 private:
  const std::vector<Report>* memory_ = nullptr;
  std::shared_ptr<storages::TempFile> file_;
  uint64_t count_ = 0;
  uint64_t spilled_ = 0;
};

// A group as its scratch record: the name, then every counter.
void EncodeGroup(std::string_view name, const Report& r, std::string* out);
// Reads the next record; false at a clean end (*status ok) or on failure.
bool DecodeGroup(storages::TempFileReader* in, std::string* name, Report* r, Status* status);

// Merges sorted runs of group records (each in SortReports's order, each
// group in one run only) into one file in that order.
[[nodiscard]] Status MergeRuns(const std::vector<const storages::TempFile*>& runs,
                               storages::TempFile* out, uint64_t* count);

}  // namespace quarn

#endif  // QUARN_SPILL_H_
