// The report writers: turn the finished groups of a database into files
// named after the run's identity. They never talk to a server.
#ifndef QUARN_REPORT_H_
#define QUARN_REPORT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "grouping.h"
#include "storages/status.h"

namespace quarn {

using storages::Status;

// The name of the report of database db: "redis-analysis-" + the server id
// with its first ':' replaced by '-' + "-" + db + ".csv".
std::string ReportFileName(const std::string& server_id, uint64_t db);

// One line of the CSV report: group, count, size in human units, keys that
// never expire, average TTL; the group quoted where CSV needs it.
std::string ReportLine(const Report& report);

// Creates folder and its parents when missing.
[[nodiscard]] Status MakeReportFolder(const std::string& folder);

// Writes the CSV report of database db of the server server_id into folder,
// whole or not at all: an older report there is replaced whole or stays.
[[nodiscard]] Status WriteCsvReport(const std::string& folder, const std::string& server_id,
                                    uint64_t db, const std::vector<Report>& groups);

}  // namespace quarn

#endif  // QUARN_REPORT_H_
