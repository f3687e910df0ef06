// Any bytes as a baseline file: ReadBaseline refuses them with a message
// naming the file, or accepts them; it never crashes or hangs. What it
// accepts must come back the same after the JSON writer wrote it, as it
// would when a run's report becomes the next run's baseline.
//
// An input whose first byte is 1 to 14 is spliced into a good report in
// place of one field's value (the rest of the input, as written), so that
// every field meets values of every type; any other input is the file.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "grouping/groups.h"
#include "reports/report.h"

namespace {

// A folder of this process's own: ReadBaseline reads a path, not bytes.
// Never destroyed, so that it outlives the exit handler that removes it.
const std::string& Folder() {
  static const std::string* folder = [] {
    auto* f = new std::string("/tmp/quarn-fuzz-baseline-" + std::to_string(::getpid()));
    if (!quarn::MakeReportFolder(*f).ok()) std::abort();
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(Folder(), ec);
    });
    return f;
  }();
  return *folder;
}

// The report the splices go into: @N@ is field N's value, nested ones
// numbered after the ones that hold them.
constexpr const char* kTemplate =
    R"({"format":@1@,"tool":@2@,"server":@3@,"started":@5@,"databases":@6@})";
constexpr const char* kFields[] = {
    nullptr,
    "1",                                                // 1 format
    R"("quarn")",                                       // 2 tool
    R"({"address":@4@,"mode":"standalone"})",           // 3 server
    R"("127.0.0.1:6379")",                              // 4 address
    R"("2026-12-20T06:45:15Z")",                        // 5 started
    R"([@7@,{"db":1,"groups":[]}])",                    // 6 databases
    R"({"db":@8@,"groups":@9@})",                       // 7 a database
    "0",                                                // 8 db
    R"([@10@,{"group_b64":@12@,"count":1,"size":2}])",  // 9 groups
    R"({"group":@11@,"count":@13@,"size":@14@})",       // 10 a group
    R"("user:*")",                                      // 11 group
    R"("/w==")",                                        // 12 group_b64
    "3",                                                // 13 count
    "42",                                               // 14 size
};

std::string Spliced(size_t field, std::string_view value) {
  std::string text = kTemplate;
  for (size_t i = 1; i < std::size(kFields); ++i) {
    const std::string marker = "@" + std::to_string(i) + "@";
    const size_t at = text.find(marker);
    if (at != std::string::npos) {
      text.replace(at, marker.size(), i == field ? std::string(value) : kFields[i]);
    }
  }
  return text;
}

bool Same(const quarn::Baseline& a, const quarn::Baseline& b) {
  if (a.address != b.address || a.started != b.started || a.databases.size() != b.databases.size())
    return false;
  for (const auto& [db, groups] : a.databases) {
    const auto it = b.databases.find(db);
    if (it == b.databases.end() || it->second.size() != groups.size()) return false;
    for (const auto& [name, g] : groups) {
      const auto other = it->second.find(name);
      if (other == it->second.end() || other->second.count != g.count ||
          other->second.size != g.size) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = Folder() + "/input.json";
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string spliced;
  if (!input.empty() && input[0] >= 1 && static_cast<size_t>(input[0]) < std::size(kFields)) {
    spliced = Spliced(static_cast<size_t>(input[0]), input.substr(1));
    input = spliced;
  }
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (!input.empty() && std::fwrite(input.data(), 1, input.size(), f) != input.size()) {
    std::abort();
  }
  if (std::fclose(f) != 0) std::abort();

  quarn::Baseline baseline;
  const quarn::Status s = quarn::ReadBaseline(path, &baseline);
  if (!s.ok()) {
    if (s.ToString().rfind("the baseline " + path + " ", 0) != 0) std::abort();
    return 0;
  }

  std::map<uint64_t, std::vector<quarn::Report>> groups;
  for (const auto& [db, named] : baseline.databases) {
    std::vector<quarn::Report>& reports = groups[db];
    for (const auto& [name, g] : named) {
      quarn::Report r;
      r.Key = name;
      r.Count = g.count;
      r.Size = g.size;
      reports.push_back(std::move(r));
    }
  }
  std::vector<quarn::DatabaseReport> dbs;
  std::map<uint64_t, quarn::SortedGroups> sorted;
  for (const auto& [db, reports] : groups) {
    quarn::DatabaseReport d;
    d.db = db;
    sorted[db] = quarn::SortedGroups(&reports);
    d.groups = &sorted[db];
    dbs.push_back(std::move(d));
  }
  quarn::RunInfo run;
  run.version = "fuzz";
  run.address = baseline.address;
  run.mode = "standalone";
  run.started = baseline.started;
  run.size_metric = "serialized";
  run.delimiters = {":"};
  if (!quarn::WriteJsonReport(Folder(), "fuzz:1", run, dbs, nullptr).ok()) std::abort();
  quarn::Baseline again;
  const quarn::Status read_back =
      quarn::ReadBaseline(Folder() + "/" + quarn::RunReportFileName("fuzz:1", "json"), &again);
  if (!read_back.ok() || !Same(baseline, again)) std::abort();
  return 0;
}
