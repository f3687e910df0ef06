// The report writers' time on many groups, with -facts and without:
// bench/writers_bench [GROUPS] [RUNS] writes the JSON, HTML and CSV reports
// of GROUPS hand-made groups (default 100,000) into a scratch folder RUNS
// times (default 5) each way and prints the median seconds of each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "grouping/sorted.h"
#include "reports/report.h"
#include "storages/status.h"

namespace {

using quarn::Report;

// The generator has a fixed seed and its raw output is reduced with %, so the same n gives the
// same groups on each call and runs can be compared.
std::vector<Report> MakeGroups(size_t n) {
  std::mt19937_64 random(42);
  std::vector<Report> groups(n);
  for (size_t i = 0; i < n; ++i) {
    Report& r = groups[i];
    r.Key = "group" + std::to_string(i) + ":*";
    // From 1 to 200 keys, never an empty group. With Count 10, NeverExpire is 3, the other 7 keys
    // go to TtlHistogram[3] and TtlSum is 50400, so the histogram adds up to Count.
    r.Count = 1 + random() % 200;
    r.NeverExpire = r.Count / 3;
    r.TtlHistogram[0] = r.NeverExpire;
    r.TtlHistogram[3] = r.Count - r.NeverExpire;
    r.TtlSum = 7200 * (r.Count - r.NeverExpire);
    r.BiggestKey = "group" + std::to_string(i) + ":biggest";
    quarn::GroupFacts& f = r.Facts.Make();
    // Sizes over a few powers of two, as a group of similar keys has them.
    const uint64_t base = 16 + random() % 4000;
    // A base of 100 gives sizes from 100 to 150. Size, BiggestSize and f.Sizes are fed from the
    // same draw, so they agree with each other.
    for (uint64_t k = 0; k < r.Count; ++k) {
      const uint64_t size = base + random() % (base / 2 + 1);
      r.Size += size;
      r.BiggestSize = std::max(r.BiggestSize, size);
      (void)f.Sizes.Add(size);
    }
    f.ElementsKnown = r.Count;
    // The mean is 1 to 100 elements a key, so the largest, set to 100 below, is never under the
    // mean.
    f.Elements = r.Count * (1 + random() % 100);
    f.LargestElements = 100;
    f.LargestElementsKey = r.BiggestKey;
    f.Encodings[static_cast<size_t>(quarn::Encoding::kListpack)] = r.Count;
    f.IdleKnown = r.Count;
    for (uint64_t k = 0; k < r.Count; ++k) {
      const uint64_t idle = random() % (40 * 86400);
      f.IdleSum += idle;
      ++f.IdleHistogram[quarn::IdleBucket(idle)];
    }
    r.Finish();
  }
  quarn::SortReports::Sort(&groups);
  return groups;
}

// The clock is read before the status is looked at, so reporting a failure is not timed. A failed
// write ends the process, so no median includes one.
double Seconds(const std::function<quarn::Status()>& write) {
  const auto start = std::chrono::steady_clock::now();
  const quarn::Status s = write();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.ToString().c_str());
    std::exit(1);
  }
  return seconds;
}

// Takes a copy, so sorting leaves the caller's order alone. v must not be empty; of an even count
// the upper middle value is taken: 1, 2, 3, 4 gives 3.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  // mkdtemp replaces the X's in place, so this must be a writable array; afterwards it holds the
  // folder's real path.
  char folder[] = "/tmp/quarn-writers-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  const std::vector<Report> with = MakeGroups(n);
  // Copied after the sort, so both lists hold the same groups in the same order and differ only in
  // their facts.
  std::vector<Report> without = with;
  for (Report& r : without) r.Facts.reset();
  const quarn::SortedGroups sorted_with(&with), sorted_without(&without);
  std::printf("%zu groups, median of %d runs, seconds\n", n, runs);
  std::printf(
      "| report | without -facts | with -facts | MB without | MB with "
      "|\n|---|---:|---:|---:|---:|\n");
  for (const char* format : {"json", "html", "csv"}) {
    std::vector<double> times[2];
    double megabytes[2] = {};
    for (int run = 0; run < runs; ++run) {
      // The two ways alternate within each run, so a slow spell of the machine falls on both
      // rather than on one.
      for (int facts = 0; facts < 2; ++facts) {
        quarn::RunInfo info;
        info.address = "127.0.0.1:6379";
        info.size_metric = "serialized";
        info.facts = facts == 1;
        info.idle_source = facts == 1 ? "idle" : "";
        quarn::DatabaseReport db;
        db.groups = facts == 1 ? &sorted_with : &sorted_without;
        db.matched = n;
        const std::string f = format;
        times[facts].push_back(Seconds([&] {
          if (f == "json") return quarn::WriteJsonReport(folder, "bench:1", info, {db}, nullptr);
          if (f == "html") return quarn::WriteHtmlReport(folder, "bench:1", info, {db}, nullptr);
          return quarn::WriteCsvReport(folder, "bench:1", 0, *db.groups);
        }));
        // The name must match the one the writer chose: CSV is per database, here 0, the others
        // per run.
        const std::string file = f == "csv" ? quarn::ReportFileName("bench:1", 0)
                                            : quarn::RunReportFileName("bench:1", f);
        megabytes[facts] =
            static_cast<double>(std::filesystem::file_size(std::string(folder) + "/" + file)) / 1e6;
      }
    }
    std::printf("| %s | %.3f | %.3f | %.1f | %.1f |\n", format, Median(times[0]), Median(times[1]),
                megabytes[0], megabytes[1]);
  }
  std::string rm = std::string("rm -rf ") + folder;
  // The exit status is that of the removal: 1 if the folder could not be deleted, though the table
  // is already printed.
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
