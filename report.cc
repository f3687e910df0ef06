#include "report.h"

#include <charconv>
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

namespace {

void AppendNumber(uint64_t v, std::string* out) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, v);
  (void)ec;
  out->append(digits, end);
}

}  // namespace

void AppendReportLine(const Report& r, std::string* out) {
  AppendCsvField(r.Key, out);
  *out += ',';
  AppendNumber(r.Count, out);
  *out += ',';
  AppendHumanSize(r.Size, out);
  *out += ',';
  AppendNumber(r.NeverExpire, out);
  *out += ',';
  AppendNumber(r.AvgTtl, out);
  *out += '\n';
}

std::string ReportLine(const Report& r) {
  std::string line;
  AppendReportLine(r, &line);
  return line;
}

Status MakeReportFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Status::IoError("cannot create the report folder " + folder + ": " + ec.message());
  return Status::OK();
}

Status WriteCsvReport(const std::string& folder, const std::string& server_id, uint64_t db,
                      const SortedGroups& groups) {
  return storages::WriteWhole(
      folder + "/" + ReportFileName(server_id, db), [&](storages::BufferedWriter* out) {
        Status s = out->Append("Key,Count,Size,NeverExpire,AvgTtl(excluded never expire)\n");
        std::string lines;
        if (s.ok()) {
          s = groups.ForEach([&](const Report& r) {
            AppendReportLine(r, &lines);
            if (lines.size() < (1 << 16)) return Status::OK();
            Status w = out->Append(lines);
            lines.clear();
            return w;
          });
        }
        if (s.ok()) s = out->Append(lines);
        return s;
      });
}

}  // namespace quarn
