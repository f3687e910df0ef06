// What a nightly run needs, end to end through the binary against a real
// redis-server: the summary table on a terminal of several widths, the
// metrics file beside the other reports, and a run that fails loudly when
// a group grew past its bounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

using quarn_test::ListDir;
using quarn_test::ReadFile;
using quarn_test::RedisServer;
using quarn_test::RunQuarn;
using quarn_test::TempDir;

size_t Columns(const std::string& line) {
  size_t n = 0;
  for (const char c : line) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

class OperatorDay : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 200; ++i) {
      server_.Command({"SET", "user:" + std::to_string(i), std::string(100, 'u')});
      server_.Command({"SET", "session:" + std::to_string(i), "s", "EX", "3600"});
      server_.Command(
          {"SET", "a-rather-long-group-name-that-will-not-fit:" + std::to_string(i), "v"});
    }
  }
  std::vector<std::string> Args(const std::string& folder) const {
    return {"-port", server_.port_text(), "-reportPath", folder};
  }
  RedisServer server_;
};

TEST_F(OperatorDay, TableFitsTheTerminal) {
  for (const int width : {40, 72, 160}) {
    TempDir dir;
    std::vector<std::string> args = Args(dir.path());
    args.insert(args.end(), {"-format", "table"});
    std::string terminal;
    ASSERT_EQ(quarn_test::RunOnTerminal(args, width, &terminal, true), 0) << terminal;
    size_t start = 0, lines = 0;
    while (start < terminal.size()) {
      size_t end = terminal.find('\n', start);
      if (end == std::string::npos) end = terminal.size();
      std::string line = terminal.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      EXPECT_LE(Columns(line), static_cast<size_t>(width)) << width << ": " << line;
      ++lines;
      start = end + 1;
    }
    // The database, the header, three groups, each with the tree's next
    // level under it: the identifiers folded into one leaf.
    EXPECT_EQ(lines, 8u) << terminal;
    EXPECT_NE(terminal.find("\n    user:*  "), std::string::npos) << terminal;
    EXPECT_NE(terminal.find("user:*"), std::string::npos) << terminal;
    EXPECT_NE(terminal.find("600 keys"), std::string::npos) << terminal;
    EXPECT_EQ(terminal.find("a-rather-long-group-name-that-will-not-fit:*") != std::string::npos,
              width >= 160)
        << terminal;
    // The table is all that is printed, and only on standard output.
    EXPECT_TRUE(ListDir(dir.path()).empty());
  }
  // Without the tree, the groups alone.
  {
    TempDir dir;
    std::vector<std::string> args = Args(dir.path());
    args.insert(args.end(), {"-format", "table", "-depth", "0"});
    std::string terminal;
    ASSERT_EQ(quarn_test::RunOnTerminal(args, 100, &terminal, true), 0) << terminal;
    EXPECT_EQ(terminal.find("\n    user:*"), std::string::npos) << terminal;
  }
  // Nothing on standard output unless asked.
  TempDir dir;
  const quarn_test::Run run = RunQuarn(Args(dir.path()));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "");
}

TEST_F(OperatorDay, FailsOnGrowthAfterWritingEveryReport) {
  TempDir before;
  std::vector<std::string> args = Args(before.path());
  args.insert(args.end(), {"-format", "json"});
  quarn_test::Run run = RunQuarn(args);
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string baseline =
      before.path() + "/redis-analysis-127.0.0.1-" + server_.port_text() + ".json";
  // user:* doubles; session:* grows by a few bytes only.
  for (int i = 200; i < 400; ++i) {
    server_.Command({"SET", "user:" + std::to_string(i), std::string(100, 'u')});
  }
  server_.Command({"SET", "session:new", "s", "EX", "3600"});

  server_.Command({"SET", "fresh:1", "f"});

  struct Case {
    std::string bound;
    int status;
    bool names_user, names_session, names_fresh;
  };
  const Case cases[] = {
      {"50", 3, true, false, true},  // user:* grew by 100%, fresh:* from nothing
      {"50:1KB", 3, true, false, false},   {"0.4", 3, true, true, true},  // session:* grew by 0.5%
      {"150:100", 0, false, false, false}, {"10:100MB", 0, false, false, false},
  };
  for (const Case& c : cases) {
    TempDir after;
    std::vector<std::string> a = Args(after.path());
    a.insert(a.end(),
             {"-format", "csv,json,prom", "-baseline", baseline, "-fail-on-growth", c.bound});
    run = RunQuarn(a);
    EXPECT_EQ(run.status, c.status) << c.bound << ": " << run.err;
    EXPECT_EQ(run.err.find("user:*") != std::string::npos, c.names_user) << c.bound << run.err;
    EXPECT_EQ(run.err.find("session:*") != std::string::npos, c.names_session)
        << c.bound << run.err;
    EXPECT_EQ(run.err.find("fresh:*") != std::string::npos, c.names_fresh) << c.bound << run.err;
    EXPECT_EQ(ListDir(after.path()).size(), 3u) << c.bound;  // CSV, JSON, prom
    std::string prom;
    ASSERT_TRUE(ReadFile(
        after.path() + "/redis-analysis-127.0.0.1-" + server_.port_text() + ".prom", &prom));
    EXPECT_NE(prom.find("quarn_run_status{server=\"127.0.0.1:" + server_.port_text() + "\"} " +
                        std::to_string(c.status) + "\n"),
              std::string::npos)
        << prom;
  }
}

TEST(FailOnGrowth, OptionErrors) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-fail-on-growth", "20"},  // no baseline
           {"-baseline", "x.json", "-fail-on-growth", "abc"},
           {"-baseline", "x.json", "-fail-on-growth", "-5"},
           {"-baseline", "x.json", "-fail-on-growth", "20:lots"},
           {"-baseline", "x.json", "-fail-on-growth", ""},
       }) {
    const quarn_test::Run run = RunQuarn(args);
    EXPECT_EQ(run.status, 2) << args.back() << ": " << run.err;
    EXPECT_NE(run.err.find("fail-on-growth"), std::string::npos) << run.err;
  }
}

}  // namespace
