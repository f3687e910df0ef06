// Runs of many inputs end to end through the binary: one keyspace split
// over three real redis-servers, and a fourth server holding all of it.
// The JSON reports of the three sweeps merged with -merge, and the three
// servers' dumps read in one run, must report exactly what one run over
// the fourth server reports: the same CSV bytes, the same groups, biggest
// keys and counts in the JSON.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "storages/rdb.h"
#include "tests/harness.h"

namespace {

using quarn_test::QuarnProcess;
using quarn_test::ReadFile;
using quarn_test::RedisServer;
using quarn_test::RunQuarn;
using quarn_test::TempDir;
using quarn_test::WriteFile;

constexpr int kShards = 3;

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Waits until the wall clock's milliseconds are in [from, to): a TTL the
// server gives in seconds then stays the same for the next few hundred ms.
void WaitForMs(int from, int to) {
  while (NowMs() % 1000 < from || NowMs() % 1000 >= to) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string Noise(int n, int seed) {
  std::string s;
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
  for (int i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s += static_cast<char>('a' + x % 26);
  }
  return s;
}

nlohmann::json ReadJson(const std::string& path) {
  std::string text;
  EXPECT_TRUE(ReadFile(path, &text)) << path;
  return nlohmann::json::parse(text, nullptr, false);
}

std::string Csv(const std::string& folder, const std::string& id, int db) {
  std::string text;
  EXPECT_TRUE(ReadFile(folder + "/redis-analysis-" + id + "-" + std::to_string(db) + ".csv", &text))
      << folder << " " << id;
  return text;
}

class Merged : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    all_ = new RedisServer();
    for (int i = 0; i < kShards; ++i) shards_[i] = new RedisServer();
    // The expiry is a whole second, so that a TTL read in seconds changes
    // only when the clock passes the half second.
    const int64_t base = (NowMs() / 1000 + 86400) * 1000;
    for (int i = 0; i < 600; ++i) {
      const std::string n = std::to_string(i);
      RedisServer* shard = shards_[i % kShards];
      std::vector<std::vector<std::string>> commands = {
          {"SET", "user:" + n, Noise(10 + i % 97, i)},
          {"HSET", "order#" + n, "f", Noise(i % 13, i), "g", "v"},
          {"SET", "sess:" + n, "x"},
          {"PEXPIREAT", "sess:" + n, std::to_string(base + (i % 29) * 37000)},
          {"RPUSH", "a,\"b:" + n, "1", "2"},
          {"SET", std::string("\xff\xfe:", 3) + n, Noise(i % 40, i)},
          {"SET", "solo" + std::to_string(i % kShards) + ":" + n, "s"},
      };
      if (i % 5 == 0) {
        commands.push_back({"SELECT", "2"});
        commands.push_back({"SET", "later:" + n, Noise(i % 20, i)});
        commands.push_back({"PEXPIREAT", "later:" + n, std::to_string(base + 5000)});
        commands.push_back({"SELECT", "0"});
      }
      for (const auto& c : commands) {
        shard->Command(c);
        all_->Command(c);
      }
    }
  }
  static void TearDownTestSuite() {
    delete all_;
    for (RedisServer*& s : shards_) {
      delete s;
      s = nullptr;
    }
  }

  static std::string Id(const RedisServer& s) { return "127.0.0.1-" + s.port_text(); }

  // Sweeps the fourth server and the three shards at once into folders
  // all/ and shard<i>/ under dir, each with extra options.
  static void SweepAll(const std::string& dir, const std::vector<std::string>& extra) {
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 4) << "the sweeps took too long for their TTLs to agree";
      // A TTL in seconds of an expiry on a whole second changes as the
      // clock passes the half second: sweeps that start just after one
      // and end before the next read the same TTLs.
      WaitForMs(520, 600);
      const int64_t started = NowMs();
      std::vector<std::unique_ptr<QuarnProcess>> runs;
      const auto start = [&](const RedisServer& s, const std::string& folder) {
        std::vector<std::string> args = {
            "-port", s.port_text(), "-reportPath", dir + "/" + folder, "-format", "csv,json"};
        args.insert(args.end(), extra.begin(), extra.end());
        runs.push_back(std::make_unique<QuarnProcess>(args));
      };
      start(*all_, "all");
      for (int i = 0; i < kShards; ++i) start(*shards_[i], "shard" + std::to_string(i));
      for (auto& r : runs) {
        const quarn_test::Run done = r->Wait();
        ASSERT_EQ(done.status, 0) << done.out << done.err;
      }
      if (NowMs() - started < 880) return;
    }
  }

  // The JSON reports of the first two shards, written into folder.
  static void WriteTwoShardReports(const std::string& folder) {
    for (int i = 0; i < 2; ++i) {
      ASSERT_EQ(RunQuarn({"-port", shards_[i]->port_text(), "-reportPath", folder, "-format",
                          "json", "-max-latency", "0"})
                    .status,
                0);
    }
  }

  // The JSON report of shard i in folder.
  static std::string ShardJson(const std::string& folder, int i) {
    return folder + "/redis-analysis-" + Id(*shards_[i]) + ".json";
  }

  static std::vector<std::string> ShardJsons(const std::string& dir) {
    std::vector<std::string> args;
    for (int i = 0; i < kShards; ++i) {
      args.push_back("-merge");
      args.push_back(ShardJson(dir + "/shard" + std::to_string(i), i));
    }
    return args;
  }

  // The parts of two JSON reports that say what the keyspace holds.
  static void ExpectSameKeyspace(const nlohmann::json& got, const nlohmann::json& want) {
    ASSERT_TRUE(got.is_object() && want.is_object());
    for (const char* field : {"size_metric", "delimiters", "filters", "types", "top"}) {
      EXPECT_EQ(got[field], want[field]) << field;
    }
    ASSERT_EQ(got["databases"].size(), want["databases"].size());
    // Groups, biggest keys and the prefix tree, node by node.
    for (size_t i = 0; i < want["databases"].size(); ++i) {
      EXPECT_EQ(got["databases"][i].dump(1), want["databases"][i].dump(1)) << "database " << i;
    }
  }

  // SAVEs every server within one second of the clock, so that the TTLs
  // of each dump, measured from its ctime in seconds, agree; the dump of
  // the fourth server goes to whole/all.rdb and the shards' to
  // backups/shard<i>.rdb under dir.
  static void SaveAll(const std::string& dir) {
    for (int attempt = 0;; ++attempt) {
      ASSERT_LT(attempt, 5) << "no SAVEs within one second";
      // The server's clock for ctime is the one its event loop caches,
      // up to a tenth of a second behind: the middle of a second is safe.
      WaitForMs(300, 500);
      all_->Command({"SAVE"});
      for (RedisServer* s : shards_) s->Command({"SAVE"});
      const uint32_t ctime = CtimeOf(DumpOf(*all_));
      bool same = ctime != 0;
      for (RedisServer* s : shards_) same = same && CtimeOf(DumpOf(*s)) == ctime;
      if (same) break;
    }
    std::filesystem::create_directories(dir + "/whole");
    std::filesystem::create_directories(dir + "/backups");
    std::filesystem::copy_file(DumpOf(*all_), dir + "/whole/all.rdb");
    for (int i = 0; i < kShards; ++i) {
      std::filesystem::copy_file(DumpOf(*shards_[i]),
                                 dir + "/backups/shard" + std::to_string(i) + ".rdb");
    }
  }

  // The ctime a dump of the servers here holds (a 32-bit integer after its
  // name); 0 when it holds none.
  static uint32_t CtimeOf(const std::string& path) {
    std::string f;
    if (!ReadFile(path, &f)) return 0;
    const std::string field = std::string("\x05") + "ctime" + "\xc2";
    const size_t at = f.find(field);
    if (at == std::string::npos || at + field.size() + 4 > f.size()) return 0;
    uint32_t ctime = 0;
    std::memcpy(&ctime, f.data() + at + field.size(), 4);
    return ctime;
  }

  static std::string DumpOf(RedisServer& s) {
    quarn_test::Reply r = s.Command({"CONFIG", "GET", "dir"});
    return std::string(r->element[1]->str, r->element[1]->len) + "/dump.rdb";
  }

  static RedisServer* all_;
  static RedisServer* shards_[kShards];
};

// A file of RDB version 9 (Redis 5), written by hand, as no server here
// writes that version: three strings in database 0, one of them in a group
// the servers' dumps have too.
std::string OlderVersionFile() {
  std::string f = "REDIS0009";
  f += std::string("\xfe\x00", 2);
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"old:1", "a"}, {"old:2", "bcd"}, {"user:x", "zz"}}) {
    f += '\0';
    f += static_cast<char>(key.size());
    f += key;
    f += static_cast<char>(value.size());
    f += value;
  }
  f += '\xff';
  const uint64_t crc = storages::Crc64(0, f.data(), f.size());
  for (int i = 0; i < 8; ++i) f.push_back(static_cast<char>(crc >> (8 * i)));
  return f;
}

RedisServer* Merged::all_ = nullptr;
RedisServer* Merged::shards_[kShards] = {};

TEST_F(Merged, ReportsOfShardsMergeIntoTheReportOfAllTheirKeys) {
  TempDir dir;
  SweepAll(dir.path(), {"-size", "serialized", "-types", "-top", "7"});
  const std::vector<std::string> jsons = ShardJsons(dir.path());
  std::vector<std::string> args = jsons;
  for (const char* a : {"-reportPath", "", "-format", "csv,json,html", "-top", "7"}) {
    args.push_back(a);
  }
  args[args.size() - 5] = dir.path() + "/merged";
  const quarn_test::Run merged = RunQuarn(args);
  ASSERT_EQ(merged.status, 0) << merged.out << merged.err;

  // Named after the first report, with the count of the others.
  const std::string id = Id(*shards_[0]) + "+2";
  for (int db : {0, 2}) {
    EXPECT_EQ(Csv(dir.path() + "/merged", id, db), Csv(dir.path() + "/all", Id(*all_), db))
        << "db " << db;
  }
  const nlohmann::json got = ReadJson(dir.path() + "/merged/redis-analysis-" + id + ".json");
  const nlohmann::json want = ReadJson(dir.path() + "/all/redis-analysis-" + Id(*all_) + ".json");
  ExpectSameKeyspace(got, want);
  EXPECT_EQ(got["server"]["mode"], "merge");
  EXPECT_EQ(got["server"]["shards"], kShards);
  // Each shard's own totals, so that skew shows.
  ASSERT_EQ(got["sources"].size(), static_cast<size_t>(kShards));
  uint64_t keys = 0;
  for (int i = 0; i < kShards; ++i) {
    const nlohmann::json& s = got["sources"][i];
    EXPECT_EQ(s["name"], "127.0.0.1:" + shards_[i]->port_text());
    EXPECT_EQ(s["databases"][0]["db"], 0);
    keys += s["databases"][0]["keys"].get<uint64_t>();
  }
  EXPECT_EQ(keys, want["databases"][0]["keys"].get<uint64_t>());
  std::string html;
  ASSERT_TRUE(ReadFile(dir.path() + "/merged/redis-analysis-" + id + ".html", &html));
  EXPECT_NE(html.find("127.0.0.1:" + shards_[2]->port_text()), std::string::npos);

  // A merged report merges again, with its shards kept as its sources.
  const quarn_test::Run again =
      RunQuarn({"-merge", dir.path() + "/merged/redis-analysis-" + id + ".json", "-reportPath",
                dir.path() + "/again", "-format", "csv,json"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(Csv(dir.path() + "/again", Id(*shards_[0]) + "+2", 0),
            Csv(dir.path() + "/all", Id(*all_), 0));
  const nlohmann::json twice =
      ReadJson(dir.path() + "/again/redis-analysis-" + Id(*shards_[0]) + "+2.json");
  EXPECT_EQ(twice["sources"], got["sources"]);
}

// The key facts of a report without what the clock changes: the idle
// times, which differ by the second between servers seeded one after the
// other.
nlohmann::json WithoutIdle(nlohmann::json report) {
  for (nlohmann::json& d : report["databases"]) {
    d.erase("least_used_groups");
    for (nlohmann::json& g : d["groups"]) g["facts"].erase("idle");
    for (auto& [type, keys] : d["top_by_type"].items()) {
      for (nlohmann::json& k : keys) k.erase("idle");
    }
  }
  return report;
}

TEST_F(Merged, FactsOfShardsMergeIntoTheFactsOfAllTheirKeys) {
  TempDir dir;
  SweepAll(dir.path(), {"-size", "serialized", "-facts", "-max-block", "0", "-top", "5"});
  std::vector<std::string> args = ShardJsons(dir.path());
  args.insert(args.end(), {"-reportPath", dir.path() + "/merged", "-format", "json"});
  const quarn_test::Run merged = RunQuarn(args);
  ASSERT_EQ(merged.status, 0) << merged.out << merged.err;
  const nlohmann::json got =
      ReadJson(dir.path() + "/merged/redis-analysis-" + Id(*shards_[0]) + "+2.json");
  const nlohmann::json want = ReadJson(dir.path() + "/all/redis-analysis-" + Id(*all_) + ".json");
  ASSERT_TRUE(got["facts"].get<bool>());
  ASSERT_FALSE(want["databases"][0]["groups"][0]["facts"]["encodings"].empty());
  ExpectSameKeyspace(WithoutIdle(got), WithoutIdle(want));
  // The idle times are known for every key all the same.
  for (const nlohmann::json& g : got["databases"][0]["groups"]) {
    EXPECT_EQ(g["facts"]["idle"]["known"], g["count"]) << g["group"];
  }
}

TEST_F(Merged, AFolderOfReportsMergesAndABaselineReadsTheMerge) {
  TempDir dir;
  SweepAll(dir.path(), {"-size", "serialized"});
  const std::string folder = dir.path() + "/reports";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  for (int i = 0; i < kShards; ++i) {
    const std::string name = "redis-analysis-" + Id(*shards_[i]) + ".json";
    std::filesystem::copy_file(dir.path() + "/shard" + std::to_string(i) + "/" + name,
                               folder + "/" + name);
  }
  // A report rewritten by another tool, its fields in another order (the
  // run's "types" after its databases), merges all the same.
  const std::string rewritten = ShardJson(folder, 1);
  WriteFile(rewritten, ReadJson(rewritten).dump());
  WriteFile(folder + "/notes.txt", "not a report: left out, it is no *.json");
  const quarn_test::Run merged =
      RunQuarn({"-merge", folder, "-reportPath", dir.path() + "/m", "-format", "csv,json"});
  ASSERT_EQ(merged.status, 0) << merged.out << merged.err;
  // A folder names the merge.
  EXPECT_EQ(Csv(dir.path() + "/m", "reports", 0), Csv(dir.path() + "/all", Id(*all_), 0));

  // A baseline reads a report carrying the merge's fields, and finds no
  // change in the same keyspace.
  const quarn_test::Run baseline =
      RunQuarn({"-merge", folder, "-reportPath", dir.path() + "/b", "-format", "json", "-baseline",
                dir.path() + "/m/redis-analysis-reports.json", "-fail-on-growth", "0"});
  EXPECT_EQ(baseline.status, 0) << baseline.out << baseline.err;
  // One of another size metric than the merged reports' is refused, once
  // they are read: their sizes do not compare.
  nlohmann::json memory = ReadJson(dir.path() + "/m/redis-analysis-reports.json");
  memory["size_metric"] = "memory";
  WriteFile(dir.path() + "/memory.json", memory.dump());
  const quarn_test::Run other =
      RunQuarn({"-merge", folder, "-reportPath", dir.path() + "/o", "-format", "json", "-baseline",
                dir.path() + "/memory.json"});
  EXPECT_EQ(other.status, 2) << other.out << other.err;
  EXPECT_NE(other.err.find("measured sizes as memory, this run measures them as serialized"),
            std::string::npos)
      << other.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/o"));
}

// A merge written into the folder it merges finds its own report of the
// night before there, among the reports it merges: read, it would count
// every key twice. The run refuses it with status 2 and leaves the reports
// as they were.
TEST_F(Merged, AMergeDoesNotReadItsOwnEarlierReport) {
  TempDir dir;
  const std::string folder = dir.path() + "/reports";
  WriteTwoShardReports(folder);
  const std::vector<std::string> merge = {"-merge", folder,    "-reportPath",
                                          folder,   "-format", "csv,json"};
  const quarn_test::Run first = RunQuarn(merge);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  const std::string csv = Csv(folder, "reports", 0);
  const quarn_test::Run again = RunQuarn(merge);
  EXPECT_EQ(again.status, 2) << again.out << again.err;
  EXPECT_EQ(again.err, "cannot merge " + folder +
                           "/redis-analysis-reports.json: it is the report this merge writes, of "
                           "an earlier run of it: the keys of the reports it merged would count "
                           "twice (-reportPath another folder)\n");
  EXPECT_EQ(Csv(folder, "reports", 0), csv);
  // Into another folder, the same merge reads the same reports as before.
  const quarn_test::Run elsewhere =
      RunQuarn({"-merge", ShardJson(folder, 0), "-merge", ShardJson(folder, 1), "-reportPath",
                dir.path() + "/other"});
  ASSERT_EQ(elsewhere.status, 0) << elsewhere.out << elsewhere.err;
  EXPECT_EQ(Csv(dir.path() + "/other", Id(*shards_[0]) + "+1", 0), csv);
}

// A merge of a glob, or of the files a shell expanded it to, is named
// after its first report with the count of the others ("X" and one more
// give X+1): run again into the folder it merges, it finds there its own
// report of the night before, under a name that the count it now sees no
// longer gives, and counted every key twice with status 0. A report named
// as a merge whose first report is merged beside it is refused with
// status 2, the reports left as they were.
TEST_F(Merged, AMergeOfAGlobDoesNotReadItsOwnEarlierReport) {
  TempDir dir;
  const std::string folder = dir.path() + "/reports";
  WriteTwoShardReports(folder);
  const std::string first = ShardJson(folder, 0);
  const std::string second = ShardJson(folder, 1);
  const std::string earlier = folder + "/redis-analysis-" + Id(*shards_[0]) + "+1.json";
  struct Case {
    std::string name;
    std::vector<std::string> again;  // the -merge arguments of the second run
  };
  const Case cases[] = {
      {"a quoted glob", {"-merge", folder + "/*.json"}},
      {"as the shell expands it", {"-merge", earlier, first, second}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(earlier);  // and its CSVs are written anew
    const quarn_test::Run merged =
        RunQuarn({"-merge", first, second, "-reportPath", folder, "-format", "csv,json"});
    ASSERT_EQ(merged.status, 0) << merged.out << merged.err;
    const std::string csv = Csv(folder, Id(*shards_[0]) + "+1", 0);
    const std::vector<std::string> before = quarn_test::ListDir(folder);
    std::vector<std::string> again = c.again;
    again.insert(again.end(), {"-reportPath", folder, "-format", "csv,json"});
    const quarn_test::Run run = RunQuarn(again);
    EXPECT_EQ(run.status, 2) << run.out << run.err;
    EXPECT_EQ(run.err, "cannot merge " + earlier +
                           ": it is named as a merge of reports whose first is " + first +
                           ", merged beside it: the keys of that report would count twice " +
                           "(-reportPath another folder)\n");
    EXPECT_EQ(quarn_test::ListDir(folder), before) << "a report was written";
    EXPECT_EQ(Csv(folder, Id(*shards_[0]) + "+1", 0), csv);
  }
}

// A run held by two of the reports merged, under other names than the
// same file's: a copy of a report, a report beside a merge of it, a copy
// of a merge. Each counted every key of that run twice, with status 0.
TEST_F(Merged, TheSameRunInTwoReportsIsRefused) {
  TempDir dir;
  const std::string folder = dir.path() + "/reports";
  WriteTwoShardReports(folder);
  const std::string first = ShardJson(folder, 0);
  const std::string second = ShardJson(folder, 1);
  const std::string merged = dir.path() + "/merged/redis-analysis-" + Id(*shards_[0]) + "+1.json";
  ASSERT_EQ(
      RunQuarn({"-merge", first, second, "-reportPath", dir.path() + "/merged", "-format", "json"})
          .status,
      0);
  std::filesystem::copy_file(first, dir.path() + "/copy.json");
  std::filesystem::copy_file(merged, dir.path() + "/merged-copy.json");
  const std::string address = "127.0.0.1:" + shards_[0]->port_text();
  const std::string twice =
      " (the same server, key counts and sizes in every database): its keys would count twice\n";
  struct Case {
    std::string name;
    std::vector<std::string> reports;
    std::string says;
  };
  const Case cases[] = {
      {"a copy of a report",
       {first, second, dir.path() + "/copy.json"},
       "cannot merge " + dir.path() + "/copy.json: it is the same run as " + first + twice},
      {"a report beside a merge of it",
       {merged, second},
       "cannot merge " + second + ": it and " + merged +
           " both hold the run of 127.0.0.1:" + shards_[1]->port_text() + twice},
      {"a copy of a merge",
       {merged, dir.path() + "/merged-copy.json"},
       "cannot merge " + dir.path() + "/merged-copy.json: it and " + merged +
           " both hold the run of " + address + twice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-merge"};
    args.insert(args.end(), c.reports.begin(), c.reports.end());
    args.insert(args.end(), {"-reportPath", dir.path() + "/out", "-format", "csv,json"});
    const quarn_test::Run r = RunQuarn(args);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.err, c.says);
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/out")) << "a report was written";
  }
  // The two shards, and their merge beside a third shard's report, merge.
  ASSERT_EQ(RunQuarn({"-port", shards_[2]->port_text(), "-reportPath", folder, "-format", "json",
                      "-max-latency", "0"})
                .status,
            0);
  const quarn_test::Run r =
      RunQuarn({"-merge", merged, ShardJson(folder, 2), "-reportPath", dir.path() + "/out"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  // Two runs of one server, alike to the byte but a second apart, merge
  // as two reports (each machine's own 127.0.0.1:6379 holding alike keys);
  // a merge of two merges that hold one each merged them alike. The merges
  // kept no times, and it was refused as the same run twice, status 2.
  const std::string again = dir.path() + "/again";
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(RunQuarn({"-port", shards_[2]->port_text(), "-reportPath", again, "-format", "json",
                      "-max-latency", "0"})
                .status,
            0);
  const std::string third = ShardJson(folder, 2);
  const std::string third_again = ShardJson(again, 2);
  ASSERT_EQ(RunQuarn({"-merge", first, third, "-reportPath", dir.path() + "/m1", "-format", "json"})
                .status,
            0);
  ASSERT_EQ(RunQuarn({"-merge", second, third_again, "-reportPath", dir.path() + "/m2", "-format",
                      "json"})
                .status,
            0);
  const quarn_test::Run direct =
      RunQuarn({"-merge", first, third, second, third_again, "-reportPath", dir.path() + "/direct",
                "-format", "csv"});
  EXPECT_EQ(direct.status, 0) << direct.out << direct.err;
  const quarn_test::Run of_merges =
      RunQuarn({"-merge", dir.path() + "/m1", dir.path() + "/m2", "-reportPath",
                dir.path() + "/of-merges", "-format", "csv"});
  EXPECT_EQ(of_merges.status, 0) << of_merges.out << of_merges.err;
  const auto db0 = [](const std::string& folder) {
    for (const std::string& name : quarn_test::ListDir(folder)) {
      std::string text;
      if (name.ends_with("-0.csv") && ReadFile(folder + "/" + name, &text)) return text;
    }
    return std::string("no CSV of database 0 in " + folder);
  };
  EXPECT_EQ(db0(dir.path() + "/of-merges"), db0(dir.path() + "/direct"));
  // Still one run twice: a merge beside its copy made elsewhere.
  std::filesystem::create_directories(dir.path() + "/m1-copy");
  std::filesystem::copy_file(dir.path() + "/m1/redis-analysis-" + Id(*shards_[0]) + "+1.json",
                             dir.path() + "/m1-copy/m.json");
  EXPECT_EQ(RunQuarn({"-merge", dir.path() + "/m1", dir.path() + "/m1-copy/m.json", "-reportPath",
                      dir.path() + "/out2"})
                .status,
            2);
}

TEST_F(Merged, ReportsThatDoNotMergeStopTheRunWithStatus2) {
  TempDir dir;
  const std::string a = dir.path() + "/a", b = dir.path() + "/b";
  ASSERT_EQ(RunQuarn({"-port", shards_[0]->port_text(), "-reportPath", a, "-format", "json",
                      "-size", "serialized"})
                .status,
            0);
  const std::string first = ShardJson(a, 0);
  struct Case {
    const char* what;
    std::vector<std::string> second_run;  // options of the second report's run
    const char* says;
  };
  const std::vector<Case> cases = {
      {"metric", {"-size", "memory"}, "sizes of different metrics do not add up"},
      {"delimiters", {"-size", "serialized", "-prefixes", ":,#,|"}, "its delimiters are"},
      {"types", {"-size", "serialized", "-types"}, "-types"},
      {"filters", {"-size", "serialized", "-match", "user:*"}, "filters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir second;
    std::vector<std::string> args = {
        "-port", shards_[1]->port_text(), "-reportPath", second.path(), "-format", "json"};
    args.insert(args.end(), c.second_run.begin(), c.second_run.end());
    ASSERT_EQ(RunQuarn(args).status, 0);
    const std::string other = ShardJson(second.path(), 1);
    const quarn_test::Run r =
        RunQuarn({"-merge", first, "-merge", other, "-reportPath", b, "-format", "csv"});
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_NE(r.err.find(other), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(b)) << "a report was written";
  }

  // A report of an older quarn lacks the TTL sums: no exact merge.
  nlohmann::json old = ReadJson(first);
  old.erase("types");
  old.erase("top");
  for (auto& d : old["databases"]) {
    for (auto& g : d["groups"]) g.erase("ttl_sum");
  }
  WriteFile(dir.path() + "/old.json", old.dump());
  quarn_test::Run r =
      RunQuarn({"-merge", first, "-merge", dir.path() + "/old.json", "-reportPath", b});
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  EXPECT_NE(r.err.find("older quarn"), std::string::npos) << r.err;
  // ... but a baseline still reads it.
  r = RunQuarn({"-port", shards_[0]->port_text(), "-reportPath", dir.path() + "/c", "-format",
                "json", "-size", "serialized", "-baseline", dir.path() + "/old.json"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  // Not a report, and options the merged reports decide.
  WriteFile(dir.path() + "/x.json", "{\"tool\":\"other\"}");
  r = RunQuarn({"-merge", dir.path() + "/x.json", "-reportPath", b});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("not a JSON report of quarn"), std::string::npos) << r.err;
  for (const char* option : {"-prefixes", "-fold"}) {
    r = RunQuarn({"-merge", first, option, "2", "-reportPath", b});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(std::string(option) + " does not go with -merge"), std::string::npos)
        << r.err;
  }
  r = RunQuarn({"-merge", dir.path() + "/none-*.json", "-reportPath", b});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("no file is named"), std::string::npos) << r.err;
  // The same report twice, once through a link: its keys would count twice.
  std::filesystem::create_symlink(first, dir.path() + "/link.json");
  r = RunQuarn({"-merge", first, dir.path() + "/link.json", "-reportPath", b});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find(" are the same file: its keys would count twice"), std::string::npos)
      << r.err;
  EXPECT_FALSE(std::filesystem::exists(b));
}

// The types of -type are a set: the order they were given in is no
// other filter, while another set still is.
TEST_F(Merged, TypeFiltersInAnotherOrderMerge) {
  TempDir dir;
  auto sweep = [&](int shard, const std::string& types) {
    const std::string folder = dir.path() + "/" + std::to_string(shard) + "-" + types;
    EXPECT_EQ(RunQuarn({"-port", shards_[shard]->port_text(), "-reportPath", folder, "-format",
                        "json", "-size", "serialized", "-type", types})
                  .status,
              0);
    return ShardJson(folder, shard);
  };
  const std::string first = sweep(0, "string,hash");
  struct Case {
    const char* types;
    int status;
  };
  for (const Case& c : {Case{"hash,string", 0}, Case{"string,hash,hash", 0}, Case{"string", 2}}) {
    SCOPED_TRACE(c.types);
    TempDir out;
    const quarn_test::Run r = RunQuarn({"-merge", first, "-merge", sweep(1, c.types), "-reportPath",
                                        out.path(), "-format", "csv"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status != 0) {
      EXPECT_NE(r.err.find("filters"), std::string::npos) << r.err;
    }
  }
}

TEST_F(Merged, DumpsOfShardsReadInOneRunReportAsTheDumpOfAllTheirKeys) {
  TempDir dir;
  const std::string d = dir.path();
  SaveAll(d);
  // Files of different RDB versions go together.
  WriteFile(d + "/backups/old.rdb", OlderVersionFile());
  WriteFile(d + "/whole/old.rdb", OlderVersionFile());
  WriteFile(d + "/backups/readme.txt", "no *.rdb: left out");

  const quarn_test::Run shards = RunQuarn({"-rdb", d + "/backups", "-top", "9", "-reportPath",
                                           d + "/shards", "-format", "csv,json,html"});
  ASSERT_EQ(shards.status, 0) << shards.out << shards.err;
  // The files after -rdb, as the shell gives a glob it expanded.
  const quarn_test::Run whole =
      RunQuarn({"-rdb", d + "/whole/all.rdb", d + "/whole/old.rdb", "-top", "9", "-reportPath",
                d + "/whole-report", "-format", "csv,json"});
  ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
  // A folder names the reports; several files the first with the count
  // of the others.
  for (int db : {0, 2}) {
    EXPECT_EQ(Csv(d + "/shards", "backups", db), Csv(d + "/whole-report", "all.rdb+1", db))
        << "db " << db;
  }
  EXPECT_NE(Csv(d + "/shards", "backups", 0).find("old:*,2,"), std::string::npos);
  const nlohmann::json got = ReadJson(d + "/shards/redis-analysis-backups.json");
  ExpectSameKeyspace(got, ReadJson(d + "/whole-report/redis-analysis-all.rdb+1.json"));
  EXPECT_EQ(got["server"]["mode"], "rdb");
  EXPECT_EQ(got["server"]["shards"], kShards + 1);
  // Each file's own totals, in the folder's order.
  ASSERT_EQ(got["sources"].size(), static_cast<size_t>(kShards + 1));
  EXPECT_EQ(got["sources"][0]["name"], "old.rdb");
  EXPECT_EQ(got["sources"][0]["databases"][0]["keys"], 3);
  // Each value's length in the file: its length byte and its bytes.
  EXPECT_EQ(got["sources"][0]["databases"][0]["size"], 2 + 4 + 3);
  uint64_t keys = 0;
  for (int i = 1; i <= kShards; ++i) {
    EXPECT_EQ(got["sources"][i]["name"], "shard" + std::to_string(i - 1) + ".rdb");
    keys += got["sources"][i]["databases"][0]["keys"].get<uint64_t>();
  }
  EXPECT_EQ(keys + 3, got["databases"][0]["keys"].get<uint64_t>());
  std::string html;
  ASSERT_TRUE(ReadFile(d + "/shards/redis-analysis-backups.html", &html));
  EXPECT_NE(html.find("id=\"source-table\""), std::string::npos);
  EXPECT_NE(html.find("shard2.rdb"), std::string::npos);

  // A quoted glob, one file at a time, reports what merging each dump's
  // own JSON report does.
  const quarn_test::Run glob =
      RunQuarn({"-rdb", d + "/backups/shard*.rdb", "-parallel", "1", "-reportPath", d + "/glob",
                "-format", "csv", "-progress", "always"});
  ASSERT_EQ(glob.status, 0) << glob.out << glob.err;
  // The progress is of all the files' bytes together.
  EXPECT_NE(glob.err.find("100.0%"), std::string::npos) << glob.err;
  std::vector<std::string> merge = {"-reportPath", d + "/merged", "-format", "csv"};
  for (int i = 0; i < kShards; ++i) {
    const std::string name = "shard" + std::to_string(i) + ".rdb";
    const quarn_test::Run one =
        RunQuarn({"-rdb", d + "/backups/" + name, "-reportPath", d + "/each", "-format", "json"});
    ASSERT_EQ(one.status, 0) << one.out << one.err;
    merge.push_back("-merge");
    merge.push_back(d + "/each/redis-analysis-" + name + ".json");
  }
  const quarn_test::Run merged = RunQuarn(merge);
  ASSERT_EQ(merged.status, 0) << merged.out << merged.err;
  EXPECT_EQ(Csv(d + "/glob", "shard0.rdb+2", 0), Csv(d + "/merged", "shard0.rdb+2", 0));
  EXPECT_EQ(Csv(d + "/glob", "shard0.rdb+2", 2), Csv(d + "/merged", "shard0.rdb+2", 2));
}

TEST_F(Merged, ABrokenFileAmongGoodOnesFailsTheRunAndWritesNothing) {
  TempDir dir;
  const std::string d = dir.path();
  SaveAll(d);
  std::string dump;
  ASSERT_TRUE(ReadFile(d + "/backups/shard1.rdb", &dump));
  WriteFile(d + "/backups/shard1.rdb", dump.substr(0, dump.size() / 2));
  struct Case {
    const char* what;
    std::vector<std::string> rdb;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"cut short", {"-rdb", d + "/backups"}, d + "/backups/shard1.rdb"},
      {"missing", {"-rdb", d + "/backups/shard0.rdb", "-rdb", d + "/none.rdb"}, "cannot open"},
      {"no file", {"-rdb", d + "/backups/nothing-*.rdb"}, "no file is named"},
      {"a file twice",
       {"-rdb", d + "/backups/shard0.rdb", "-rdb", d + "/backups/shard2.rdb", "-rdb",
        d + "/backups/shard0.rdb"},
       d + "/backups/shard0.rdb is named twice: its keys would count twice"},
      {"a file in its folder too",
       {"-rdb", d + "/backups/shard2.rdb", "-rdb", d + "/backups"},
       "/backups/shard2.rdb is named twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.rdb;
    for (const char* a : {"-format", "csv,json,html"}) args.push_back(a);
    args.push_back("-reportPath");
    args.push_back(d + "/reports");
    const quarn_test::Run r = RunQuarn(args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
    EXPECT_TRUE(quarn_test::ListDir(d + "/reports").empty()) << "a report was written";
  }
  const quarn_test::Run r = RunQuarn({"-rdb", d + "/backups", "-reportPath", d + "/reports"});
  EXPECT_NE(r.out.find(" at byte "), std::string::npos) << r.out;
}

// The CSV's lines without their last column (AvgTtl): dumps made at
// other moments measure their TTLs from other ctimes.
std::string WithoutAvgTtl(const std::string& csv) {
  std::string out;
  size_t start = 0;
  while (start < csv.size()) {
    const size_t end = csv.find('\n', start);
    const std::string line = csv.substr(start, end - start);
    out += line.substr(0, line.rfind(',')) + "\n";
    start = end == std::string::npos ? csv.size() : end + 1;
  }
  return out;
}

TEST_F(Merged, DumpsReadThroughPipesAsTheyCome) {
  TempDir dir;
  const std::string d = dir.path();
  SaveAll(d);
  // Each live server's dump straight from redis-cli, stored nowhere: a
  // pipe has no size and cannot seek.
  std::string command = "exec bash -c '" + quarn_test::QuarnBinary();
  for (RedisServer* s : shards_) {
    command += " -rdb <(redis-cli -p " + s->port_text() + " --rdb - 2>/dev/null)";
  }
  command += " -reportPath " + d + "/piped -format csv,json' 2>&1";
  std::FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string said;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, p)) said.append(buffer, n);
  const int status = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  const quarn_test::Run files =
      RunQuarn({"-rdb", d + "/backups", "-reportPath", d + "/files", "-format", "csv"});
  ASSERT_EQ(files.status, 0) << files.out << files.err;

  std::vector<std::string> names = quarn_test::ListDir(d + "/piped");
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 3u) << said;  // the CSVs of databases 0 and 2, and the JSON
  for (int db : {0, 2}) {
    const std::string piped = d + "/piped/" + names[db == 0 ? 0 : 1];
    std::string text;
    ASSERT_TRUE(ReadFile(piped, &text));
    EXPECT_EQ(WithoutAvgTtl(text), WithoutAvgTtl(Csv(d + "/files", "backups", db))) << piped;
  }
  const nlohmann::json json = ReadJson(d + "/piped/" + names[2]);
  ASSERT_EQ(json["sources"].size(), static_cast<size_t>(kShards));
  EXPECT_EQ(json["databases"][0]["keys"],
            ReadJson(d + "/piped/" + names[2])["databases"][0]["matched"]);
}

// A copy of a dump, under another name or in another folder, beside the
// dump: a server with no replica writes no replication ID, and its keys
// were counted twice with status 0.
TEST(MergedDumps, ACopyOfADumpIsRefused) {
  RedisServer server;
  for (int i = 0; i < 50; ++i) quarn_test::Ok(server, {"SET", "k:" + std::to_string(i), "v"});
  quarn_test::Ok(server, {"SAVE"});
  const quarn_test::Reply r = server.Command({"CONFIG", "GET", "dir"});
  const std::string dump = std::string(r->element[1]->str, r->element[1]->len) + "/dump.rdb";
  std::string bytes;
  ASSERT_TRUE(ReadFile(dump, &bytes));
  ASSERT_EQ(bytes.find("repl-id"), std::string::npos) << "the dump has a replication ID";
  TempDir dir;
  std::filesystem::create_directory(dir.path() + "/backups");
  WriteFile(dir.path() + "/backups/a.rdb", bytes);
  WriteFile(dir.path() + "/b.rdb", bytes);
  const quarn_test::Run run = RunQuarn(
      {"-rdb", dir.path() + "/backups", dir.path() + "/b.rdb", "-reportPath", dir.path() + "/out"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.out, "something wrong: " + dir.path() + "/backups/a.rdb and " + dir.path() +
                         "/b.rdb are the same dump (the same bytes and checksum): its keys would "
                         "count twice\n");
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/out/redis-analysis-a.rdb+1-0.csv"));
}

// A primary's dump beside its replica's, or one server's dumps of two
// moments: they share a replication ID, and hold the same keys. Read side
// by side, every key counted twice, with status 0.
TEST(MergedDumps, DumpsOfOneReplicationHistoryAreRefused) {
  RedisServer primary;
  RedisServer replica({"replicaof 127.0.0.1 " + primary.port_text()});
  for (int i = 0; i < 50; ++i) quarn_test::Ok(primary, {"SET", "k:" + std::to_string(i), "v"});
  // Bounded: a replica on loopback syncs within a second or two.
  bool synced = false;
  for (int i = 0; i < 100 && !synced; ++i) {
    const std::string info = quarn_test::ReplyText(replica.Command({"INFO", "replication"}));
    const long long keys = replica.Command({"DBSIZE"})->integer;
    synced = info.find("master_link_status:up") != std::string::npos && keys == 50;
    if (!synced) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(synced) << "the replica did not sync";
  TempDir dir;
  const auto dump = [&](RedisServer& s, const std::string& name) {
    quarn_test::Ok(s, {"SAVE"});
    const quarn_test::Reply r = s.Command({"CONFIG", "GET", "dir"});
    std::filesystem::copy_file(std::string(r->element[1]->str, r->element[1]->len) + "/dump.rdb",
                               dir.path() + "/" + name);
    return dir.path() + "/" + name;
  };
  const std::string primary_dump = dump(primary, "primary.rdb");
  const std::string replica_dump = dump(replica, "replica.rdb");
  quarn_test::Ok(primary, {"SET", "k:later", "v"});
  const std::string later_dump = dump(primary, "later.rdb");
  struct Case {
    std::string name;
    std::string first, second;
  };
  const Case cases[] = {
      {"a primary and its replica", primary_dump, replica_dump},
      {"one server at two moments", primary_dump, later_dump},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const quarn_test::Run r =
        RunQuarn({"-rdb", c.first, c.second, "-reportPath", dir.path() + "/out"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(r.out.starts_with("something wrong: " + c.first + " and " + c.second +
                                  " are dumps of the same data (replication ID "))
        << r.out;
    EXPECT_NE(r.out.find("its keys would count twice"), std::string::npos) << r.out;
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/out/redis-analysis-primary.rdb+1-0.csv"));
  }
  // Each alone is read as it is.
  const quarn_test::Run alone =
      RunQuarn({"-rdb", replica_dump, "-reportPath", dir.path() + "/one"});
  EXPECT_EQ(alone.status, 0) << alone.out << alone.err;
}

// An RDB file (version 9, no ctime) of many small groups: shard s holds
// groups "g<j>" that every shard shares and groups of its own in database
// 0, and a few shared groups in database 1; a third of the keys expire.
std::string ManyGroupsFile(int shard, int groups) {
  std::string f = "REDIS0009";
  const auto put = [&f](const std::string& bytes) {  // a string of under 64 bytes
    f += static_cast<char>(bytes.size());
    f += bytes;
  };
  const auto key = [&](const std::string& name, int j) {
    if (j % 3 == 0) {
      f += '\xfc';
      const uint64_t ms = 4102444800000ULL + static_cast<uint64_t>(j) * 1000;  // in 2100
      for (int i = 0; i < 8; ++i) f += static_cast<char>(ms >> (8 * i));
    }
    f += '\0';
    put(name);
    put(Noise(j % 50, j + shard));
  };
  f += std::string("\xfe\x00", 2);
  for (int j = 0; j < groups; ++j) {
    key("g" + std::to_string(j) + ":" + std::to_string(shard), j);
    if (j % 2 == 0) key("s" + std::to_string(shard) + "u" + std::to_string(j) + ":x", j);
  }
  f += std::string("\xfe\x01", 2);
  for (int j = 0; j < groups / 8; ++j)
    key("h" + std::to_string(j) + "#" + std::to_string(shard), j);
  f += '\xff';
  const uint64_t crc = storages::Crc64(0, f.data(), f.size());
  for (int i = 0; i < 8; ++i) f.push_back(static_cast<char>(crc >> (8 * i)));
  return f;
}

// A JSON report without the moment of its run.
std::string Timeless(const std::string& path) {
  nlohmann::json json = ReadJson(path);
  json.erase("started");
  json.erase("seconds");
  return json.dump(1);
}

// Reports merged under a -max-memory their groups outgrow report what a
// merge without a ceiling does, byte for byte: the groups go through
// scratch files, and come back exact, with their facts and prefix trees,
// read by one thread or by several sharing the ceiling.
TEST(MergedCeiling, ReportsMergedPastTheCeilingEqualThoseMergedInMemory) {
  TempDir dir;
  const std::string d = dir.path();
  // The reports of three RDB files, with facts or without, and the merge
  // of each kind without a ceiling.
  struct Kind {
    std::vector<std::string> merge;  // -merge options
    std::string folder, id;
  };
  std::map<bool, Kind> kinds;
  for (const bool facts : {false, true}) {
    Kind& k = kinds[facts];
    const std::string name = facts ? "facts" : "plain";
    for (int s = 0; s < kShards; ++s) {
      const std::string rdb = d + "/" + name + std::to_string(s) + ".rdb";
      WriteFile(rdb, ManyGroupsFile(s, 10000));
      std::vector<std::string> args = {"-rdb",         rdb,       "-reportPath",
                                       d + "/" + name, "-format", "json"};
      // Without facts, trees of every segment: more than the ceilings
      // below leave them.
      if (facts) {
        args.push_back("-facts");
      } else {
        args.insert(args.end(), {"-fold", "0"});
      }
      const quarn_test::Run r = RunQuarn(args);
      ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    std::vector<std::string> reports = quarn_test::ListDir(d + "/" + name);
    std::sort(reports.begin(), reports.end());
    ASSERT_EQ(reports.size(), static_cast<size_t>(kShards));
    for (const std::string& report : reports) {
      k.merge.push_back("-merge");
      k.merge.push_back(d + "/" + name + "/" + report);
    }
    // Named after the first report, with the count of the others.
    k.id = reports[0].substr(0, reports[0].size() - 5) + "+2";
    k.folder = d + "/" + name + "-unlimited";
    std::vector<std::string> args = k.merge;
    args.insert(args.end(), {"-reportPath", k.folder, "-format", "csv,json", "-max-memory", "0"});
    const quarn_test::Run r = RunQuarn(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("outgrew"), std::string::npos) << r.err;
    const nlohmann::json whole = ReadJson(k.folder + "/" + k.id + ".json");
    ASSERT_EQ(whole["databases"].size(), 2u);
    ASSERT_FALSE(whole["databases"][0]["tree"].empty());
    ASSERT_EQ(whole["databases"][0]["groups"][0].contains("facts"), facts);
  }

  struct Case {
    std::string name;
    bool facts;
    std::vector<std::string> options;
    std::string ceiling;  // as the note gives it
  };
  const std::vector<Case> cases = {
      {"one thread", false, {"-max-memory", "4M"}, "4.000 MB"},
      {"one thread, with facts", true, {"-max-memory", "4M"}, "4.000 MB"},
      {"two threads sharing the ceiling, with facts",
       true,
       {"-max-memory", "32M", "-parallel", "2"},
       "32.000 MB"},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    const Kind& k = kinds[c.facts];
    const std::string folder = d + "/case" + std::to_string(n);
    std::vector<std::string> args = k.merge;
    args.insert(args.end(), {"-reportPath", folder, "-format", "csv,json"});
    args.insert(args.end(), c.options.begin(), c.options.end());
    const quarn_test::Run got = RunQuarn(args);
    ASSERT_EQ(got.status, 0) << got.out << got.err;
    // The groups' own count of what went to scratch files says they did.
    EXPECT_NE(got.err.find("database 0: the groups outgrew -max-memory (" + c.ceiling +
                           ") and went through scratch files"),
              std::string::npos)
        << got.err;
    // A later database's note names the ceiling given too, not only what
    // the groups kept of earlier ones leave it.
    const std::string note = "the groups outgrew -max-memory (";
    for (size_t at = got.err.find(note); at != std::string::npos; at = got.err.find(note, at + 1)) {
      EXPECT_EQ(got.err.compare(at + note.size(), c.ceiling.size(), c.ceiling), 0) << got.err;
    }
    EXPECT_NE(got.err.find("database 1: " + note), std::string::npos) << got.err;
    // Trees that do not fit are merged whole, and the run says it went
    // past the ceiling.
    EXPECT_EQ(got.err.find("the prefix trees of the merged reports took") != std::string::npos,
              !c.facts)
        << got.err;
    for (int db : {0, 1}) {
      std::string want, csv;
      const std::string name = k.id + "-" + std::to_string(db) + ".csv";
      ASSERT_TRUE(ReadFile(k.folder + "/" + name, &want));
      ASSERT_TRUE(ReadFile(folder + "/" + name, &csv));
      EXPECT_EQ(csv, want) << "db " << db;
    }
    EXPECT_EQ(Timeless(folder + "/" + k.id + ".json"), Timeless(k.folder + "/" + k.id + ".json"));
  }

  // The groups of each database past the ceiling hold their scratch files
  // open: a soft limit of open files too low for them is raised as far as
  // the hard one allows.
  const Kind& k = kinds[true];
  std::string command = "exec bash -c 'ulimit -Sn 128 && exec " + quarn_test::QuarnBinary();
  for (const std::string& a : k.merge) command += " " + a;
  command += " -reportPath " + d + "/low-limit -format csv -max-memory 4M' 2>&1";
  std::FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string said;
  char buffer[4096];
  while (size_t n = std::fread(buffer, 1, sizeof buffer, p)) said.append(buffer, n);
  const int status = ::pclose(p);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  EXPECT_NE(said.find("went through scratch files"), std::string::npos) << said;
  for (int db : {0, 1}) {
    std::string want, csv;
    const std::string name = k.id + "-" + std::to_string(db) + ".csv";
    ASSERT_TRUE(ReadFile(k.folder + "/" + name, &want));
    ASSERT_TRUE(ReadFile(d + "/low-limit/" + name, &csv));
    EXPECT_EQ(csv, want) << "db " << db;
  }
}

// A report is mapped before it is read; another program that truncates it
// meanwhile took the reading's pages away, and SIGBUS ended quarn with a
// core. A pipe first among the reports holds the reading back until the
// mapped report is truncated: the run fails with status 1, naming the
// report, writes no report and leaves no temporary file.
TEST(MergedReport, AReportTruncatedWhileMappedFailsTheRunNamingIt) {
  RedisServer server;
  for (int i = 0; i < 200; ++i) server.Command({"SET", "user:" + std::to_string(i), "v"});
  TempDir dir;
  ASSERT_EQ(RunQuarn({"-port", server.port_text(), "-reportPath", dir.path(), "-format", "json",
                      "-max-latency", "0"})
                .status,
            0);
  const std::string report = dir.path() + "/cut.json";
  ASSERT_EQ(
      ::rename((dir.path() + "/redis-analysis-127.0.0.1-" + server.port_text() + ".json").c_str(),
               report.c_str()),
      0);
  std::string bytes;
  ASSERT_TRUE(ReadFile(report, &bytes));
  const std::string pipe = dir.path() + "/first.json";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const std::string out = dir.path() + "/merged";
  ASSERT_EQ(::mkdir(out.c_str(), 0777), 0);
  const std::string older = out + "/redis-analysis-first+1-0.csv";
  WriteFile(older, "older\n");
  // Pipes are read first, and every file is mapped before the reading.
  QuarnProcess merge({"-merge", pipe, "-merge", report, "-parallel", "1", "-reportPath", out,
                      "-format", "csv,json,html"});
  const int writer = ::open(pipe.c_str(), O_WRONLY);  // once quarn reads the pipe
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::truncate(report.c_str(), 0), 0);
  ASSERT_EQ(::write(writer, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(writer);
  const quarn_test::Run run = merge.Wait();
  EXPECT_EQ(run.signal, 0) << "ended by a signal";
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.out, "something wrong: cannot read " + report +
                         ": it was cut short while it was read (another program truncated it, or "
                         "its storage failed)\n");
  EXPECT_EQ(quarn_test::ListDir(out), std::vector<std::string>{"redis-analysis-first+1-0.csv"});
  std::string kept;
  ASSERT_TRUE(ReadFile(older, &kept));
  EXPECT_EQ(kept, "older\n");
}

}  // namespace
