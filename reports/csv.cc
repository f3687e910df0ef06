#include "reports/report.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>

#include "storages/file.h"

namespace quarn {

namespace {

// "redis-analysis-" + the server id with its first ':' replaced by '-', and
// every '/': a name the operator gives (a Sentinel master name may be
// "../../x") must not reach into other folders.
std::string ReportStem(const std::string& server_id) {
  std::string id = server_id;
  const size_t colon = id.find(':');
  if (colon != std::string::npos) id[colon] = '-';
  std::replace(id.begin(), id.end(), '/', '-');
  return "redis-analysis-" + id;
}

}  // namespace

std::string ReportFileName(const std::string& server_id, uint64_t db) {
  return ReportStem(server_id) + "-" + std::to_string(db) + ".csv";
}

std::string RunReportFileName(const std::string& server_id, std::string_view extension) {
  return ReportStem(server_id) + "." + std::string(extension);
}

void AppendReportLine(const Report& r, std::string* out) {
  // The numbers go through one buffer, and the line into *out at once: a
  // report has a line a group, and there may be millions.
  if (NeedsCsvQuotes(r.Key)) {
    AppendCsvField(r.Key, out);
  } else {
    out->append(r.Key);
  }
  char text[3 * 21 + kHumanSizeMax + 8];
  char* end = text;
  *end++ = ',';
  end = std::to_chars(end, end + 20, r.Count).ptr;
  *end++ = ',';
  end = WriteHumanSize(r.Size, end);
  *end++ = ',';
  end = std::to_chars(end, end + 20, r.NeverExpire).ptr;
  *end++ = ',';
  end = std::to_chars(end, end + 20, r.AvgTtl).ptr;
  *end++ = '\n';
  out->append(text, end);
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
        if (!s.ok()) return s;
        return groups.Render(AppendReportLine,
                             [out](std::string_view text) { return out->Append(text); });
      });
}

Status CsvReportsIn(const std::string& folder, const std::string& server_id,
                    std::vector<uint64_t>* dbs) {
  dbs->clear();
  const std::string stem = ReportStem(server_id) + "-";
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(stem) || !name.ends_with(".csv")) continue;
    const std::string_view digits =
        std::string_view(name).substr(stem.size(), name.size() - stem.size() - 4);
    uint64_t db = 0;
    const auto [end_of, parsed] = std::from_chars(digits.data(), digits.data() + digits.size(), db);
    // Only the names this tool gives: "05" or "5x" are someone else's.
    if (parsed != std::errc() || end_of != digits.data() + digits.size() ||
        ReportFileName(server_id, db) != name) {
      continue;
    }
    dbs->push_back(db);
  }
  if (ec) return Status::IoError("cannot list the report folder " + folder + ": " + ec.message());
  std::sort(dbs->begin(), dbs->end());
  return Status::OK();
}

Status WriteCsvReport(const std::string& folder, const std::string& server_id, uint64_t db,
                      const Tree& tree, size_t level) {
  const std::vector<Report> groups = tree.Level(level);
  return WriteCsvReport(folder, server_id, db, SortedGroups(&groups));
}

}  // namespace quarn
