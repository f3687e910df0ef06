/*
 * Names and writes the CSV report of a database, and checks text for UTF-8. WriteCsvReport builds
 * the file name from the server id and database number, writes the header and has the sorted
 * groups rendered through AppendReportLine, one line a group. The report folder must exist by
 * then, which MakeReportFolder sees to.
 */
#include "report.h"

#include <charconv>
#include <filesystem>
#include <system_error>

#include "storages/file.h"

namespace quarn {

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  // A path that ends in '/' gives an empty name.
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

// "redis-analysis-" + the server id with its first ':' replaced by '-'.
std::string ReportStem(const std::string& server_id) {
  std::string id = server_id;
  const size_t colon = id.find(':');
  if (colon != std::string::npos) id[colon] = '-';
  return "redis-analysis-" + id;
}

}  // namespace

std::string ReportFileName(const std::string& server_id, uint64_t db) {
  // For "host:6379" and database 2 this is "redis-analysis-host-6379-2.csv".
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
  // Room for three numbers of up to 20 digits, the size text, four commas and the line end.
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

// Returns the length of the sequence at i, or 0 when it is malformed, and then leaves *code_point
// alone. i must be inside t. For the bytes e2 82 ac, cp goes 2, 0x82, 0x20ac and the result is 3.
size_t Utf8SequenceAt(std::string_view t, size_t i, uint32_t* code_point) {
  const auto c = static_cast<unsigned char>(t[i]);
  size_t n = 0;
  uint32_t cp = 0;
  if (c < 0x80) {
    *code_point = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    n = 1;
    cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    n = 2;
    cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    n = 3;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // i + n is the last byte of the sequence, so one cut off by the end of t is refused before it is
  // read.
  if (i + n >= t.size()) return 0;
  for (size_t k = 1; k <= n; ++k) {
    const auto cc = static_cast<unsigned char>(t[i + k]);
    if ((cc & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3f);
  }
  static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
  // Refuses a character spelled in more bytes than it needs (c0 80 gives 0, below 0x80),
  // surrogates and values past the Unicode range.
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  *code_point = cp;
  return n + 1;
}

bool IsUtf8(std::string_view t) {
  uint32_t cp = 0;
  for (size_t i = 0; i < t.size();) {
    const size_t n = Utf8SequenceAt(t, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

Status MakeReportFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // The error code decides, not the return value, which is also false when the folder already
  // exists.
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

}  // namespace quarn
