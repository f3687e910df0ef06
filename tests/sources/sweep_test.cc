// The walk against servers whose SCAN would keep it going for ever: a
// cursor that comes round again, the same keys returned without end. Such
// a walk ends with status 1 and no report; a walk that asks an old cursor
// again after a dropped connection is no cycle.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

using quarn_test::FakeRedis;
using quarn_test::FakeServer;
using quarn_test::ListDir;
using quarn_test::RunQuarn;
using quarn_test::ScanReply;
using quarn_test::TempDir;

int CountScans(FakeServer& fake) {
  int n = 0;
  for (const auto& c : fake.Commands()) n += c[0] == "SCAN";
  return n;
}

TEST(Walk, EndlessScansAreAProtocolFault) {
  // Without a delimiter: SCAN alone is asked, and the fake stays quick.
  const std::vector<std::string> ten = {"k0", "k1", "k2", "k3", "k4",
                                        "k5", "k6", "k7", "k8", "k9"};
  struct Case {
    std::string name;
    // The next cursor SCAN gives for a cursor; its keys are always `ten`.
    std::function<uint64_t(uint64_t)> next;
    bool dbsize;  // whether DBSIZE answers (10) or is refused
    std::string out_has;
    int most_scans;
  };
  const Case cases[] = {
      {"0, 5, 7, 5, 7, ...", [](uint64_t c) -> uint64_t { return c == 0 ? 5 : c == 5 ? 7 : 5; },
       false, "SCAN 7 gave the cursor 5, which this walk had been given before", 5},
      {"the same cursor again", [](uint64_t) -> uint64_t { return 5; }, true,
       "SCAN 5 gave the cursor 5", 4},
      // Brent's check: found within twice the cycle's length.
      {"a cycle of 300 cursors", [](uint64_t c) -> uint64_t { return c % 300 + 1; }, false,
       "go round in a cycle", 1300},
      // New cursors for ever, the same ten keys each time: past twice
      // DBSIZE and a margin of 10,000 at the 1003rd page.
      {"new cursors, the same keys", [](uint64_t c) -> uint64_t { return c + 1; }, true,
       "SCAN has returned 10030 keys, more than twice the 10 keys the database held", 1100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRedis redis;
    redis.pages[0];
    redis.hook = [&](const std::vector<std::string>& cmd, bool*) -> std::optional<std::string> {
      if (cmd[0] == "SCAN") return ScanReply(std::to_string(c.next(std::stoull(cmd[1]))), ten);
      if (cmd[0] == "DBSIZE") {
        return c.dbsize ? quarn_test::Int(10) : quarn_test::Error("ERR unknown command");
      }
      return std::nullopt;
    };
    FakeServer fake([&](const auto& cmd, bool* close) { return redis.Handle(cmd, close); });
    TempDir dir;
    const quarn_test::Run run = RunQuarn({"-port", fake.port_text(), "-reportPath", dir.path()});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find(c.out_has), std::string::npos) << run.out;
    EXPECT_LE(CountScans(fake), c.most_scans);
    EXPECT_TRUE(ListDir(dir.path()).empty()) << "no report";
  }
}

// Cursors 0, 5, 7: the connection drops at the first SCAN 7, and the walk
// resumes from the oldest page not counted, asking a cursor it was given
// before. That is no cycle: every key is counted once.
TEST(Walk, ResumingFromAnOldCursorIsNoCycle) {
  FakeRedis redis;
  redis.pages[0]["0"] = {"5", {"a:1", "a:2"}};
  redis.pages[0]["5"] = {"7", {"a:3"}};
  redis.pages[0]["7"] = {"0", {"a:4"}};
  std::atomic<int> scans_of_7{0};
  redis.hook = [&](const std::vector<std::string>& cmd, bool* close) -> std::optional<std::string> {
    if (cmd[0] == "SCAN" && cmd[1] == "7" && scans_of_7++ == 0) {
      *close = true;
      return "";
    }
    return std::nullopt;
  };
  FakeServer fake([&](const auto& cmd, bool* close) { return redis.Handle(cmd, close); });
  TempDir dir;
  const quarn_test::Run run = RunQuarn({"-port", fake.port_text(), "-reportPath", dir.path()});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(scans_of_7, 2);
  std::string csv;
  ASSERT_TRUE(quarn_test::ReadFile(
      dir.path() + "/redis-analysis-127.0.0.1-" + fake.port_text() + "-0.csv", &csv));
  EXPECT_NE(csv.find("a:*,4,"), std::string::npos) << csv;
}

}  // namespace
