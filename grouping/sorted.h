// The finished groups of a database, as every writer reads them.
#ifndef QUARN_GROUPING_SORTED_H_
#define QUARN_GROUPING_SORTED_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "grouping/table.h"
#include "storages/file.h"
#include "storages/status.h"

namespace quarn {

using storages::Status;

// The finished groups of a database, in SortReports's order: in memory (a
// sorted KeyReports, or a list of Reports), or past the ceiling in a
// scratch file. Copies share the groups.
class SortedGroups {
 public:
  SortedGroups() = default;
  // The groups in a list, not owned: *groups must outlive this.
  explicit SortedGroups(const std::vector<Report>* groups);
  // REQUIRES: table is sorted.
  explicit SortedGroups(std::shared_ptr<const KeyReports> table);
  SortedGroups(std::shared_ptr<storages::TempFile> file, uint64_t count, uint64_t spilled);
  // Sorted runs in scratch files, each group in one of them only: merged
  // as they are read.
  SortedGroups(std::vector<std::shared_ptr<storages::TempFile>> runs, uint64_t count,
               uint64_t spilled);

  uint64_t size() const { return count_; }
  // The groups when they are a list; null otherwise.
  const std::vector<Report>* memory() const { return memory_; }
  // Bytes the groups hold in memory when they are a sorted KeyReports.
  uint64_t table_bytes() const;
  // Bytes that went to scratch files; 0 when the groups stayed in memory.
  uint64_t spilled_bytes() const { return spilled_; }

  // Visits each group in order; stops at the first failure of visit and
  // returns it. The Report visited lives until visit returns.
  [[nodiscard]] Status ForEach(const std::function<Status(const Report&)>& visit) const;
  // Renders each group with line into text, in order, and hands the text
  // to write in pieces, stopping at write's first failure. Groups in a
  // sorted KeyReports are rendered on a few threads, line must be safe to
  // call from them.
  [[nodiscard]] Status Render(const std::function<void(const Report&, std::string*)>& line,
                              const std::function<Status(std::string_view)>& write) const;
  // Appends the first limit groups to *out, in order.
  [[nodiscard]] Status Load(std::vector<Report>* out, uint64_t limit = UINT64_MAX) const;

  // Moves the groups into a scratch file in folder, as group records in
  // order; their memory is freed once no other copy holds it. On failure
  // the groups stay as they were.
  [[nodiscard]] Status Offload(const std::string& folder);

 private:
  const std::vector<Report>* memory_ = nullptr;
  std::shared_ptr<const KeyReports> table_;
  std::vector<std::shared_ptr<storages::TempFile>> runs_;
  uint64_t count_ = 0;
  uint64_t spilled_ = 0;
};

// The finished groups of every swept database, largest Size first.
using DBReports = std::map<uint64_t, SortedGroups>;

}  // namespace quarn

#endif  // QUARN_GROUPING_SORTED_H_
