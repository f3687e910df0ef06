// The report folder: a run that fails before any report leaves no folder
// of its own making behind empty, one that was there stays; and the
// reports of a run go into the folder itself, whatever names them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

using quarn_test::ListDir;
using quarn_test::RedisServer;
using quarn_test::RunQuarn;
using quarn_test::TempDir;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

TEST(ReportFolder, SilentServerLeavesNoFolderOfItsOwnMaking) {
  // Takes connections (the kernel completes them) and never answers.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  struct Case {
    const char* name;
    bool existed;  // the folder was there before the run
  };
  for (const Case c :
       {Case{"made by the run: removed", false}, Case{"there before: stays", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string folder = dir.path() + "/reports";
    if (c.existed) {
      ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    }
    const quarn_test::Run run =
        RunQuarn({"-port", port, "-reportPath", folder, "-timeout", "1", "-max-latency", "0"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("has not answered anything"), std::string::npos) << run.out;
    EXPECT_EQ(Exists(folder), c.existed);
    EXPECT_TRUE(Exists(dir.path()));
  }
  ::close(listener);
}

// A Sentinel master name names the reports, and may hold slashes: the
// reports are still files of the report folder, named after it with '-'
// for '/', even where a folder of the same stem is there to reach through.
TEST(ReportFolder, MasterNameWithSlashesStaysInTheFolder) {
  RedisServer primary;
  primary.Command({"SET", "user:1", "v"});
  struct Case {
    std::string master;
    std::string stem;  // of the reports' names
  };
  const Case cases[] = {{"../../esc", "redis-analysis-..-..-esc"},
                        {"prod/cache", "redis-analysis-prod-cache"}};
  std::vector<std::string> config;
  for (const Case& c : cases) {
    config.push_back("sentinel monitor " + c.master + " 127.0.0.1 " + primary.port_text() + " 1");
  }
  RedisServer sentinel(config, false, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.master);
    TempDir dir;
    const std::string folder = dir.path() + "/reports";
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    ASSERT_EQ(::mkdir((folder + "/redis-analysis-..").c_str(), 0777), 0);
    const quarn_test::Run run =
        RunQuarn({"-sentinel", "127.0.0.1:" + sentinel.port_text(), "-master", c.master,
                  "-reportPath", folder, "-format", "csv,json", "-max-latency", "0"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::string csv;
    EXPECT_TRUE(quarn_test::ReadFile(folder + "/" + c.stem + "-0.csv", &csv)) << run.out;
    EXPECT_NE(csv.find("\nuser:*,1,"), std::string::npos) << csv;
    EXPECT_TRUE(Exists(folder + "/" + c.stem + ".json"));
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"reports"});
    EXPECT_EQ(ListDir(folder + "/redis-analysis-.."), std::vector<std::string>{});
  }
}

// A database that held keys at the last run and holds none now (the
// server lists it no more) must not keep a report of the keys it had,
// which would look current beside the others: a run of every database
// writes it anew with the header line only, as for a database without a
// group. A run of -db leaves the databases it did not sweep alone, and
// files of other names (another server's, or not named as quarn names
// them) stay as they are.
TEST(ReportFolder, ADatabaseEmptiedSinceTheLastRunHasItsReportEmptied) {
  RedisServer server;
  server.Command({"SET", "user:1", "v"});
  server.Command({"SELECT", "1"});
  server.Command({"SET", "gone:1", "v"});
  server.Command({"SELECT", "0"});
  TempDir dir;
  const std::string stem = dir.path() + "/redis-analysis-127.0.0.1-" + server.port_text() + "-";
  const std::vector<std::string> run = {"-port",    server.port_text(), "-reportPath",
                                        dir.path(), "-max-latency",     "0"};
  ASSERT_EQ(RunQuarn(run).status, 0);
  std::string csv;
  ASSERT_TRUE(quarn_test::ReadFile(stem + "1.csv", &csv));
  ASSERT_NE(csv.find("\ngone:*,1,"), std::string::npos) << csv;
  const std::vector<std::string> others = {stem + "05.csv", stem + "1x.csv",
                                           dir.path() + "/redis-analysis-127.0.0.1-1-1.csv"};
  for (const std::string& path : others) quarn_test::WriteFile(path, "not ours\n");

  server.Command({"SELECT", "1"});
  server.Command({"FLUSHDB"});
  server.Command({"SELECT", "0"});
  std::vector<std::string> only_0 = run;
  only_0.insert(only_0.end(), {"-db", "0"});
  ASSERT_EQ(RunQuarn(only_0).status, 0);
  std::string still;
  ASSERT_TRUE(quarn_test::ReadFile(stem + "1.csv", &still));
  EXPECT_EQ(still, csv);

  const quarn_test::Run all = RunQuarn(run);
  ASSERT_EQ(all.status, 0) << all.out << all.err;
  const std::string header = "Key,Count,Size,NeverExpire,AvgTtl(excluded never expire)\n";
  ASSERT_TRUE(quarn_test::ReadFile(stem + "1.csv", &csv));
  EXPECT_EQ(csv, header);
  ASSERT_TRUE(quarn_test::ReadFile(stem + "0.csv", &csv));
  EXPECT_NE(csv.find("\nuser:*,1,"), std::string::npos) << csv;
  for (const std::string& path : others) {
    ASSERT_TRUE(quarn_test::ReadFile(path, &csv));
    EXPECT_EQ(csv, "not ours\n") << path;
  }
}

// Each report is synced before its rename, but its name lives in the
// folder: a run that ends with status 0 has synced the folder after its
// last rename (and the parent of a folder it made), and one whose folder
// cannot be synced fails. A preloaded library logs the renames and the
// folders' syncs, and fails the sync on demand.
TEST(ReportFolder, TheFolderIsSyncedOnceAfterTheLastRename) {
  RedisServer server;
  server.Command({"SET", "user:1", "v"});
  server.Command({"SELECT", "1"});
  server.Command({"SET", "order#1", "v"});
  struct Case {
    const char* name;
    bool made;       // the run makes the folder
    bool fail_sync;  // the folder's sync fails
  };
  for (const Case c :
       {Case{"a folder that was there", false, false}, Case{"a folder the run makes", true, false},
        Case{"a sync that fails", false, true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string folder = dir.path() + "/reports";
    if (!c.made) {
      ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    }
    const std::string log = dir.path() + "/log";
    std::string asan = "verify_asan_link_order=0";
    if (const char* given = std::getenv("ASAN_OPTIONS"); given != nullptr) {
      asan = std::string(given) + ":" + asan;
    }
    std::vector<std::string> env = {std::string("LD_PRELOAD=") + QUARN_SYNC_SHIM,
                                    "QUARN_SHIM_LOG=" + log, "ASAN_OPTIONS=" + asan};
    if (c.fail_sync) env.push_back("QUARN_SHIM_FAIL_FOLDER_SYNC=1");
    const quarn_test::Run run = RunQuarn({"-port", server.port_text(), "-reportPath", folder,
                                          "-format", "csv,json,html,prom", "-max-latency", "0"},
                                         env);
    std::string logged;
    ASSERT_TRUE(quarn_test::ReadFile(log, &logged)) << "the library was not loaded";
    std::vector<std::string> lines;
    for (size_t at = 0, end; (end = logged.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(logged.substr(at, end - at));
    }
    if (c.fail_sync) {
      EXPECT_EQ(run.status, 1) << run.out << run.err;
      EXPECT_EQ(run.out, "something wrong: cannot write the reports: cannot sync the folder " +
                             folder + ": Input/output error\n");
      EXPECT_EQ(lines.back(), "sync " + folder) << logged;
      EXPECT_FALSE(Exists(folder + "/redis-analysis-127.0.0.1-" + server.port_text() + ".prom"))
          << "the metrics claim a success the run does not have";
      continue;
    }
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::vector<std::string> renames, syncs;
    size_t last_rename = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].starts_with("rename ")) {
        renames.push_back(lines[i]);
        last_rename = i;
      } else {
        syncs.push_back(lines[i]);
      }
    }
    // Two CSV reports, and the JSON, HTML and prom ones.
    EXPECT_EQ(renames.size(), 5u) << logged;
    std::vector<std::string> want = {"sync " + folder};
    if (c.made) want.push_back("sync " + dir.path());
    EXPECT_EQ(syncs, want) << logged;
    EXPECT_EQ(lines.size(), last_rename + 1 + want.size()) << "a rename after the sync: " << logged;
  }
}

}  // namespace
