// The memory ceiling end to end, through the binary against real
// redis-servers: keyspaces of one group per key swept with a small
// -max-memory give the reports of an unlimited run, stay within the ceiling,
// and leave no scratch file behind, also when stopped by a signal or when
// the scratch disk fills; the same for an RDB file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"

namespace {

using quarn_test::ListDir;
using quarn_test::QuarnProcess;
using quarn_test::ReadFile;
using quarn_test::RedisServer;
using quarn_test::RunQuarn;
using quarn_test::TempDir;

// What a run may take beyond its ceiling: about 6 MB for the process with
// no groups at all (the binary and its libraries, the replies of a pipeline
// of 1024 keys, the page of SCAN), the write buffers of the 64 scratch
// partitions and the read buffers of the runs being merged (64 KB each,
// 4 MB apiece), and room for what the allocator keeps aside. An unlimited
// run of the same keys takes over 150 MB, so the bound tells the two apart
// by far.
constexpr long kSlackKb = 16 << 10;

// Under AddressSanitizer (quarn_test::kSanitized) only the reports and
// files are checked, not the resident size.
using quarn_test::kSanitized;

// count keys of one group each into database db: "<unique part>:field",
// values of a few dozen lengths (so that many groups tie on size and the
// names decide), no expiry (so that two runs give the same bytes).
void SeedUnique(RedisServer* server, int db, int count, int salt) {
  std::string resp;
  const std::string select = std::to_string(db);
  quarn_test::AppendCommand({"SELECT", select}, &resp);
  char key[64];
  const std::string values(40, 'v');
  for (int i = 0; i < count; ++i) {
    const uint64_t h = (static_cast<uint64_t>(i) * 0x9e3779b97f4a7c15ULL) ^ (salt * 0x51afd7ed5ULL);
    const int n =
        std::snprintf(key, sizeof key, "%08x-%04x-%06x:field", static_cast<unsigned>(h >> 32),
                      static_cast<unsigned>(h & 0xffff), static_cast<unsigned>(i));
    quarn_test::AppendCommand(
        {"SET", std::string_view(key, n), std::string_view(values).substr(0, 1 + i % 37)}, &resp);
  }
  quarn_test::PipeCommands(server->port(), resp);
}

// The scratch files quarn holds open now: unlinked at once, they show only
// among its descriptors, as "PATH (deleted)".
int OpenScratchFiles(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(e.path(), link_ec).string();
    if (target.find("/.quarn-spill.") != std::string::npos) ++n;
  }
  return n;
}

// Database 0 and 2 hold one group per key, far more than the ceiling
// allows; database 1 between them a thousand, which fit and are kept
// in memory for the run's report while database 2 is swept.
class Unique : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new RedisServer();
    SeedUnique(server_, 0, 150000, 1);
    SeedUnique(server_, 1, 1000, 2);
    SeedUnique(server_, 2, 80000, 3);
  }
  static void TearDownTestSuite() { delete server_; }
  static RedisServer* server_;
};

RedisServer* Unique::server_ = nullptr;

TEST_F(Unique, SmallCeilingGivesTheReportsOfAnUnlimitedRun) {
  struct Case {
    std::string ceiling;
    long ceiling_kb;
  };
  const Case cases[] = {
      {"0", 0},
      // Database 1 fits beside the ceiling and is kept in memory for the
      // JSON report while database 2 is swept.
      {"8M", 8 << 10},
      // The least ceiling allowed: every database but the small one goes
      // to scratch files many times over, and database 1 waits in one.
      {"4M", 4 << 10},
  };
  // Every run first, the reports read only then: the test's own memory
  // stays small, and so does its share in what each run's peak shows.
  struct Done {
    TempDir dir, tmp;
    quarn_test::Run run;
  };
  std::vector<std::unique_ptr<Done>> done;
  for (const Case& c : cases) {
    done.push_back(std::make_unique<Done>());
    Done& d = *done.back();
    d.run = RunQuarn({"-port", server_->port_text(), "-reportPath", d.dir.path(), "-max-memory",
                      c.ceiling, "-format", "csv,json"},
                     {"TMPDIR=" + d.tmp.path()});
  }

  const quarn_test::Run& unlimited = done[0]->run;
  ASSERT_EQ(unlimited.status, 0) << unlimited.out << unlimited.err;
  EXPECT_EQ(unlimited.err.find("outgrew"), std::string::npos) << unlimited.err;
  // Well above the largest bound checked below, or that bound would tell
  // nothing.
  EXPECT_GT(unlimited.max_rss_kb, cases[1].ceiling_kb + kSlackKb + (16 << 10))
      << "the bound below would tell nothing";
  EXPECT_EQ(ListDir(done[0]->tmp.path()), std::vector<std::string>{});
  const std::map<std::string, std::string> want = quarn_test::ReportsOf(done[0]->dir.path());
  ASSERT_EQ(want.size(), 4u);  // three CSV files and the JSON one

  for (size_t i = 1; i < done.size(); ++i) {
    SCOPED_TRACE("-max-memory " + cases[i].ceiling);
    const quarn_test::Run& run = done[i]->run;
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(quarn_test::ReportsOf(done[i]->dir.path()), want);
    // The two large databases went through scratch files; the small one
    // did not.
    EXPECT_NE(run.err.find("database 0: the groups outgrew -max-memory"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("database 2: the groups outgrew -max-memory"), std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("database 1: the groups outgrew"), std::string::npos) << run.err;
    // Over the whole run, the groups kept for the JSON report included.
    if (!kSanitized) {
      EXPECT_LE(run.max_rss_kb, cases[i].ceiling_kb + kSlackKb);
    }
    EXPECT_EQ(ListDir(done[i]->tmp.path()), std::vector<std::string>{});
  }
}

TEST_F(Unique, RdbFileWithASmallCeiling) {
  server_->Command({"SAVE"});
  quarn_test::Reply dir_reply = server_->Command({"CONFIG", "GET", "dir"});
  ASSERT_EQ(dir_reply->elements, 2u);
  const std::string rdb = std::string(dir_reply->element[1]->str) + "/dump.rdb";

  // Every run before any report is read into this process: a child's peak
  // RSS starts from what it was forked from.
  TempDir unlimited_dir, dir, tmp, wide_dir, wide_tmp;
  const quarn_test::Run unlimited = RunQuarn({"-rdb", rdb, "-reportPath", unlimited_dir.path(),
                                              "-max-memory", "0", "-format", "csv,json"});
  const quarn_test::Run run =
      RunQuarn({"-rdb", rdb, "-reportPath", dir.path(), "-max-memory", "8M", "-format", "csv,json"},
               {"TMPDIR=" + tmp.path()});
  // A second ceiling, where the large databases go to disk fewer times.
  const quarn_test::Run wide = RunQuarn(
      {"-rdb", rdb, "-reportPath", wide_dir.path(), "-max-memory", "32M", "-format", "csv,json"},
      {"TMPDIR=" + wide_tmp.path()});
  ASSERT_EQ(unlimited.status, 0) << unlimited.out << unlimited.err;
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_EQ(wide.status, 0) << wide.out << wide.err;
  if (!kSanitized) {
    EXPECT_LE(run.max_rss_kb, (8 << 10) + kSlackKb);
    EXPECT_LE(wide.max_rss_kb, (32 << 10) + kSlackKb);
  }
  const std::map<std::string, std::string> want = quarn_test::ReportsOf(unlimited_dir.path());
  ASSERT_EQ(want.size(), 4u);
  EXPECT_EQ(quarn_test::ReportsOf(dir.path()), want);
  EXPECT_EQ(quarn_test::ReportsOf(wide_dir.path()), want);
  EXPECT_NE(run.err.find("database 0: the groups outgrew -max-memory"), std::string::npos)
      << run.err;
  EXPECT_EQ(ListDir(tmp.path()), std::vector<std::string>{});
  EXPECT_EQ(ListDir(wide_tmp.path()), std::vector<std::string>{});
}

// Database 0 finishes at once; database 1 holds one group per key and is
// swept slowly enough (-rate) to be cut while it spills.
class Stopped : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new RedisServer();
    for (int i = 0; i < 100; ++i) server_->Command({"SET", "a:" + std::to_string(i), "v"});
    SeedUnique(server_, 1, 60000, 4);
  }
  static void TearDownTestSuite() { delete server_; }
  static std::string ReportName(int db) {
    return "redis-analysis-127.0.0.1-" + server_->port_text() + "-" + std::to_string(db) + ".csv";
  }
  static RedisServer* server_;
};

RedisServer* Stopped::server_ = nullptr;

TEST_F(Stopped, InterruptWhileSpillingLeavesNoScratchFile) {
  TempDir dir, tmp;
  const std::string older = dir.path() + "/" + ReportName(1);
  quarn_test::WriteFile(older, "an older report\n");
  QuarnProcess quarn({"-port", server_->port_text(), "-reportPath", dir.path(), "-max-memory", "4M",
                      "-rate", "20000"},
                     {"TMPDIR=" + tmp.path()});
  // Signalled once it holds scratch files: the ceiling was reached.
  bool spilling = false;
  for (int i = 0; i < 2000 && !spilling; ++i) {
    spilling = OpenScratchFiles(quarn.pid()) > 0;
    if (!spilling) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(spilling);
  quarn.Signal(SIGINT);
  const quarn_test::Run run = quarn.Wait();
  EXPECT_EQ(run.status, 130) << run.out << run.err;
  EXPECT_EQ(run.out, "something wrong: interrupted\n");
  EXPECT_EQ(ListDir(tmp.path()), std::vector<std::string>{});
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{ReportName(0), ReportName(1)}));
  std::string text;
  ASSERT_TRUE(ReadFile(older, &text));
  EXPECT_EQ(text, "an older report\n");
  ASSERT_TRUE(ReadFile(dir.path() + "/" + ReportName(0), &text));
  const auto rows = quarn_test::ParseCsv(text);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1][0], "a:*");
  EXPECT_EQ(rows[1][1], "100");
}

TEST_F(Stopped, FullScratchDiskFailsAndFreesIt) {
  // The scratch folder on a tmpfs far smaller than what database 1 spills.
  TempDir tmp;
  if (::mount("tmpfs", tmp.path().c_str(), "tmpfs", 0, "size=256k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here (not root?)";
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount(path.c_str()); }
  } unmount{tmp.path()};
  TempDir dir;
  const std::string older = dir.path() + "/" + ReportName(1);
  quarn_test::WriteFile(older, "an older report\n");
  const quarn_test::Run run =
      RunQuarn({"-port", server_->port_text(), "-reportPath", dir.path(), "-max-memory", "4M"},
               {"TMPDIR=" + tmp.path()});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_EQ(run.out.rfind("something wrong: database 1: ", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("No space left on device"), std::string::npos) << run.out;
  // Nothing left in the folder, and its space given back: no file held it
  // past the run.
  EXPECT_EQ(ListDir(tmp.path()), std::vector<std::string>{});
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(tmp.path().c_str(), &fs), 0);
  EXPECT_EQ(fs.f_bfree, fs.f_blocks);
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{ReportName(0), ReportName(1)}));
  std::string text;
  ASSERT_TRUE(ReadFile(older, &text));
  EXPECT_EQ(text, "an older report\n");
}

}  // namespace
