#include "report.h"

#include <filesystem>
#include <system_error>

#include "storages/file.h"

namespace quarn {

std::string ReportFileName(const std::string& server_id, uint64_t db) {
  std::string id = server_id;
  const size_t colon = id.find(':');
  if (colon != std::string::npos) id[colon] = '-';
  return "redis-analysis-" + id + "-" + std::to_string(db) + ".csv";
}

std::string ReportLine(const Report& r) {
  std::string line = CsvField(r.Key);
  line += ',';
  line += std::to_string(r.Count);
  line += ',';
  line += FormatHumanSize(r.Size);
  line += ',';
  line += std::to_string(r.NeverExpire);
  line += ',';
  line += std::to_string(r.AvgTtl);
  line += '\n';
  return line;
}

Status MakeReportFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Status::IoError("cannot create the report folder " + folder + ": " + ec.message());
  return Status::OK();
}

Status WriteCsvReport(const std::string& folder, const std::string& server_id, uint64_t db,
                      const std::vector<Report>& groups) {
  return storages::WriteWhole(
      folder + "/" + ReportFileName(server_id, db), [&](storages::BufferedWriter* out) {
        Status s = out->Append("Key,Count,Size,NeverExpire,AvgTtl(excluded never expire)\n");
        for (size_t i = 0; s.ok() && i < groups.size(); ++i) s = out->Append(ReportLine(groups[i]));
        return s;
      });
}

}  // namespace quarn
