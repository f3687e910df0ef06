// The speed of -merge, in process (bench/merge_run drives it):
//   merge_bench write DIR REPORTS GROUPS
//     writes REPORTS JSON reports of GROUPS groups each into DIR (the same
//     group names in each, as a cluster's shards have, each with a prefix
//     tree as the default -depth counts), and prints the time to write one
//     (finishing its groups and tree, then the JSON report);
//   merge_bench split FILE...
//     merges the reports, and prints the time to read their bytes alone,
//     to read and merge them (ReadJsonReports), and to finish the merged
//     groups and write the merged JSON report.
//   merge_bench touch FILE...
//     the floor under the merge's reading: the files mapped as the merge
//     maps them and every word of them read, on PARALLEL threads (default
//     the cores) taking the files in turn, and on one; prints the times
//     and the bytes a second.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "grouping/groups.h"
#include "reports/report.h"
#include "sources/merged.h"

namespace {

using quarn::Status;

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

quarn::RunInfo Info() {
  quarn::RunInfo run;
  run.version = "bench";
  run.address = "127.0.0.1:6379";
  run.mode = "standalone";
  run.started = "2026-12-20T00:00:00Z";
  run.size_metric = "serialized";
  run.delimiters = {"#", ":"};
  run.top = 20;
  return run;
}

const std::vector<quarn::Delimiter>& Delimiters() {
  static const std::vector<quarn::Delimiter> kDelimiters = quarn::MakeDelimiters({"#", ":"});
  return kDelimiters;
}

// Report r of the set: group g holds a few keys whose count, sizes and
// TTLs vary with r and g.
Status WriteOne(const std::string& dir, size_t r, size_t groups, double* seconds) {
  const quarn::TreeOptions tree{.depth = 4, .fold = 1000, .budget = 256 << 20};
  quarn::Groups g(&Delimiters(), 20, nullptr, &tree);
  std::string key;
  uint64_t x = 88172645463325252ULL + r;
  for (size_t i = 0; i < groups; ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const size_t keys = 1 + x % 3;
    for (size_t k = 0; k < keys; ++k) {
      char name[64];
      std::snprintf(name, sizeof name, "group%07zu:item:%zu", i, r * 4 + k);
      key = name;
      quarn::KeyFacts f;
      f.key = key;
      f.split = *quarn::FindSplit(key, Delimiters());
      f.size = 40 + (x >> 8) % 5000 + k;
      f.ttl = k == 0 ? -1 : static_cast<int64_t>((x >> 20) % 1000000);
      f.type = quarn::KeyType::kString;
      g.Add(f);
    }
  }
  const uint64_t matched = g.keys();
  const auto start = std::chrono::steady_clock::now();
  std::vector<quarn::TopKey> top = g.top().Finish();
  quarn::SortedGroups sorted;
  Status s = g.Finish(&sorted);
  if (!s.ok()) return s;
  quarn::DatabaseReport d;
  d.db = 0;
  d.keys = matched;
  d.keys_known = true;
  d.matched = matched;
  d.groups = &sorted;
  d.top_keys = std::move(top);
  d.tree = &g.tree();
  quarn::RunInfo run = Info();
  run.keys_swept = matched;
  run.address = "shard" + std::to_string(r);
  s = quarn::WriteJsonReport(dir, "shard-" + std::to_string(r), run, {d}, nullptr);
  *seconds = Since(start);
  return s;
}

int Write(const std::string& dir, size_t reports, size_t groups) {
  std::filesystem::create_directories(dir);
  // The reports are written side by side; the time printed is that of the
  // first, written alone.
  double one = 0;
  Status s = WriteOne(dir, 0, groups, &one);
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.ToString().c_str());
    return 1;
  }
  std::vector<std::thread> threads;
  const size_t parallel = std::max(1u, std::thread::hardware_concurrency() / 2);
  std::atomic<size_t> next{1};
  std::atomic<bool> failed{false};
  for (size_t t = 0; t < parallel; ++t) {
    threads.emplace_back([&] {
      for (size_t r; (r = next++) < reports;) {
        double ignored = 0;
        if (!WriteOne(dir, r, groups, &ignored).ok()) failed = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed) return 1;
  std::printf("write one report of %zu groups: %.3f s\n", groups, one);
  return 0;
}

int Split(const std::vector<std::string>& files) {
  auto start = std::chrono::steady_clock::now();
  uint64_t bytes = 0;
  std::vector<char> buffer(1 << 20);
  for (const std::string& f : files) {
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 1;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) bytes += n;
    ::close(fd);
  }
  const double read = Since(start);
  start = std::chrono::steady_clock::now();
  quarn::MergedReports merged;
  const char* parallel = std::getenv("PARALLEL");
  Status s = quarn::ReadJsonReports(files, 20, parallel ? std::strtoull(parallel, nullptr, 10) : 0,
                                    &merged);
  const double merge = Since(start);
  if (!s.ok()) {
    std::fprintf(stderr, "%s\n", s.ToString().c_str());
    return 1;
  }
  start = std::chrono::steady_clock::now();
  std::vector<quarn::DatabaseReport> dbs;
  std::vector<quarn::SortedGroups> sorted(merged.databases.size());
  size_t i = 0;
  for (auto& [db, m] : merged.databases) {
    quarn::DatabaseReport d;
    d.db = db;
    d.keys = m.keys;
    d.keys_known = m.keys_known;
    d.matched = m.groups->keys();
    d.top_keys = m.groups->top().Finish();
    s = m.groups->Finish(&sorted[i]);
    if (!s.ok()) return 1;
    d.groups = &sorted[i++];
    if (m.groups->tree().enabled()) d.tree = &m.groups->tree();
    dbs.push_back(std::move(d));
  }
  const std::string out = std::filesystem::temp_directory_path() / "quarn-merge-bench-out";
  std::filesystem::create_directories(out);
  s = quarn::WriteJsonReport(out, "merged", Info(), dbs, nullptr);
  const double write = Since(start);
  std::filesystem::remove_all(out);
  if (!s.ok()) return 1;
  std::printf(
      "read bytes %.3f s (%.0f MB/s on one core), read and merge %.3f s (%.0f MB/s), "
      "finish and write %.3f s, of %zu reports, %.1f MB\n",
      read, bytes / read / 1e6, merge, bytes / merge / 1e6, write, files.size(), bytes / 1e6);
  return 0;
}

// Maps each of files (taken in turn by `parallel` threads), reads every
// word of it, and unmaps it; the seconds it took, *bytes their bytes.
double Touch(const std::vector<std::string>& files, size_t parallel, uint64_t* bytes) {
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> total{0}, sum{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (size_t t = 0; t < parallel; ++t) {
    threads.emplace_back([&] {
      uint64_t mine = 0;
      for (size_t i; (i = next++) < files.size();) {
        const int fd = ::open(files[i].c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || st.st_size == 0) {
          if (fd >= 0) ::close(fd);
          continue;
        }
        const auto size = static_cast<size_t>(st.st_size);
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        ::close(fd);
        if (p == MAP_FAILED) continue;
        const auto* words = static_cast<const uint64_t*>(p);
        for (size_t w = 0; w < size / 8; ++w) mine += words[w];
        ::munmap(p, size);
        total += size;
      }
      sum += mine;
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = Since(start);
  *bytes = total;
  if (sum == 42) std::printf(" ");  // keeps the reads
  return seconds;
}

int TouchAll(const std::vector<std::string>& files) {
  const char* env = std::getenv("PARALLEL");
  size_t parallel = env != nullptr ? std::strtoull(env, nullptr, 10) : 0;
  if (parallel == 0) parallel = std::max(1u, std::thread::hardware_concurrency());
  uint64_t bytes = 0;
  const double many = Touch(files, parallel, &bytes);
  const double one = Touch(files, 1, &bytes);
  std::printf(
      "touch mapped %.3f s on %zu threads (%.1f GB/s), %.3f s on one (%.1f GB/s), of %zu "
      "files, %.1f MB\n",
      many, parallel, bytes / many / 1e9, one, bytes / one / 1e9, files.size(), bytes / 1e6);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "write" && argc == 5) {
    return Write(argv[2], std::strtoull(argv[3], nullptr, 10), std::strtoull(argv[4], nullptr, 10));
  }
  if (what == "split" && argc > 2) return Split(std::vector<std::string>(argv + 2, argv + argc));
  if (what == "touch" && argc > 2) return TouchAll(std::vector<std::string>(argv + 2, argv + argc));
  std::fprintf(stderr, "usage: %s write DIR REPORTS GROUPS | split FILE... | touch FILE...\n",
               argv[0]);
  return 2;
}
