// What operators of real servers use: progress on a terminal, sizes without
// DEBUG, ACL users, the password from the environment, a rate limit and a
// chosen set of databases; each against a real redis-server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "tests/harness.h"
#include "util.h"

namespace {

using quarn_test::ListDir;
using quarn_test::ReadFile;
using quarn_test::RedisServer;
using quarn_test::RunQuarn;
using quarn_test::TempDir;

const std::string kHeader = "Key,Count,Size,NeverExpire,AvgTtl(excluded never expire)\n";

std::string ReportOf(const std::string& folder, const RedisServer& server, int db) {
  std::string text;
  EXPECT_TRUE(ReadFile(folder + "/redis-analysis-127.0.0.1-" + server.port_text() + "-" +
                           std::to_string(db) + ".csv",
                       &text))
      << "database " << db;
  return text;
}

// Runs quarn with its stderr on a pseudo-terminal of the size it comes
// with; returns the exit status and what the terminal showed.
int RunOnTerminal(const std::vector<std::string>& args, std::string* terminal) {
  return quarn_test::RunOnTerminal(args, 0, terminal);
}

class Operator : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new RedisServer();
    for (int i = 0; i < 6000; ++i) {
      server_->Command({"SET", "k" + std::to_string(i % 9) + ":" + std::to_string(i), "value"});
    }
    server_->Command({"SELECT", "2"});
    for (int i = 0; i < 300; ++i) server_->Command({"HSET", "h#" + std::to_string(i), "f", "v"});
    server_->Command({"SELECT", "0"});
  }
  static void TearDownTestSuite() { delete server_; }
  static RedisServer* server_;
};

RedisServer* Operator::server_ = nullptr;

TEST_F(Operator, ProgressOnATerminal) {
  TempDir dir;
  std::string shown;
  // A rate that makes the sweep last about two seconds.
  const int status = RunOnTerminal(
      {"-port", server_->port_text(), "-reportPath", dir.path(), "-rate", "3000"}, &shown);
  ASSERT_EQ(status, 0) << shown;
  // Each redraw starts with CR and "erase line"; the last one only clears.
  const std::string kRedraw = "\r\033[K";
  ASSERT_GE(shown.size(), kRedraw.size());
  EXPECT_EQ(shown.substr(shown.size() - kRedraw.size()), kRedraw)
      << "the line is cleared at the end";
  std::map<std::string, std::vector<double>> percents;  // by database
  size_t lines = 0;
  for (size_t at = 0; (at = shown.find(kRedraw, at)) != std::string::npos; at += kRedraw.size()) {
    const size_t start = at + kRedraw.size();
    const std::string text = shown.substr(start, shown.find('\r', start) - start);
    // "db 0 (1/2)   44.6%  9001 keys ..."
    if (text.rfind("db ", 0) != 0) continue;
    const size_t percent = text.find('%');
    ASSERT_NE(percent, std::string::npos) << text;
    const size_t number = text.rfind(' ', percent) + 1;
    ++lines;
    percents[text.substr(3, text.find(' ', 3) - 3)].push_back(
        std::stod(text.substr(number, percent - number)));
    EXPECT_NE(text.find("/2)"), std::string::npos) << text;
    EXPECT_NE(text.find(" keys"), std::string::npos) << text;
  }
  ASSERT_EQ(percents.size(), 2u) << shown;
  for (const auto& [db, p] : percents) {
    SCOPED_TRACE("database " + db);
    for (size_t i = 1; i < p.size(); ++i) EXPECT_LE(p[i - 1], p[i]) << "never backwards";
    for (double v : p) EXPECT_LE(v, 100.0);
    EXPECT_EQ(p.back(), 100.0) << "done is 100%";
    for (size_t i = 0; i + 1 < p.size(); ++i) EXPECT_LT(p[i], 100.0) << "100% only when done";
  }
  // At least the start and the end of each database; at most about ten
  // redraws a second over two seconds, plus those.
  EXPECT_GE(lines, 4u);
  EXPECT_LE(lines, 60u);
}

TEST_F(Operator, NoProgressUnlessAskedWhenNotATerminal) {
  TempDir dir;
  quarn_test::Run run = RunQuarn({"-port", server_->port_text(), "-reportPath", dir.path()});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  run = RunQuarn({"-port", server_->port_text(), "-reportPath", dir.path(), "-progress", "always"});
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.err.find("100.0%"), std::string::npos) << run.err;
  std::string shown;
  EXPECT_EQ(
      RunOnTerminal(
          {"-port", server_->port_text(), "-reportPath", dir.path(), "-progress", "never"}, &shown),
      0);
  EXPECT_EQ(shown, "");
}

TEST_F(Operator, RateHoldsWithinAWideMargin) {
  TempDir dir;
  const auto start = std::chrono::steady_clock::now();
  const quarn_test::Run run = RunQuarn(
      {"-port", server_->port_text(), "-reportPath", dir.path(), "-rate", "2000", "-db", "0"});
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(run.status, 0) << run.out;
  // 6000 keys at 2000 a second: three seconds, less one second's burst at
  // most; without the limit it takes a small fraction of a second.
  EXPECT_GE(took, 2.0);
  EXPECT_LE(took, 30.0);
}

TEST_F(Operator, ChosenDatabases) {
  TempDir dir;
  const quarn_test::Run run =
      RunQuarn({"-port", server_->port_text(), "-reportPath", dir.path(), "-db", "2,7"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(ListDir(dir.path()).size(), 2u);  // not database 0
  EXPECT_EQ(ReportOf(dir.path(), *server_, 2), kHeader + "h#*,300,4.102 KB,300,0\n");
  EXPECT_EQ(ReportOf(dir.path(), *server_, 7), kHeader);  // not listed by the server: header only
  const quarn_test::Run bad =
      RunQuarn({"-port", server_->port_text(), "-reportPath", dir.path(), "-db", "99999"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.out.find("database 99999: SELECT failed"), std::string::npos) << bad.out;
}

TEST(Size, MemoryUsageWorksWithoutDebug) {
  RedisServer server({"enable-debug-command no"});
  uint64_t want = 0;
  for (int i = 0; i < 50; ++i) {
    const std::string key = "m:" + std::to_string(i);
    server.Command({"RPUSH", key, "a", "b", std::string(i * 10, 'c')});
    want +=
        static_cast<uint64_t>(server.Command({"MEMORY", "USAGE", key, "SAMPLES", "0"})->integer);
  }
  const std::string want_line = "m:*,50," + std::to_string(want) + " Bytes";
  struct Case {
    std::string size;
    std::string err_has;  // what stderr says; empty for nothing at all
  };
  const std::string chosen =
      "size: MEMORY USAGE, the bytes in memory (the server refuses DEBUG OBJECT, which gives the "
      "serialized length)\n";
  const std::vector<Case> cases = {
      {"memory", ""}, {"auto", chosen}, {"", chosen},  // the default is auto
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    TempDir dir;
    std::vector<std::string> args = {"-port", server.port_text(), "-reportPath", dir.path()};
    if (!c.size.empty()) args.insert(args.end(), {"-size", c.size});
    const quarn_test::Run run = RunQuarn(args);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.err, c.err_has);
    const auto rows = quarn_test::ParseCsv(ReportOf(dir.path(), server, 0));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1][1], "50");
    EXPECT_EQ(rows[1][2], quarn::FormatHumanSize(want)) << want_line;
  }
}

TEST(Size, AutoKeepsSerializedWhereDebugRuns) {
  RedisServer server;
  server.Command({"SET", "a:1", "value"});
  TempDir dir;
  for (const std::vector<std::string>& size :
       {std::vector<std::string>{"-size", "auto"}, std::vector<std::string>{}}) {
    std::vector<std::string> args = {"-port", server.port_text(), "-reportPath", dir.path()};
    args.insert(args.end(), size.begin(), size.end());
    const quarn_test::Run run = RunQuarn(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(ReportOf(dir.path(), server, 0), kHeader + "a:*,1,6.000 Bytes,1,0\n");
  }
}

TEST(Acl, UsersWithAndWithoutTheRightsTheSweepNeeds) {
  RedisServer server;
  server.Command({"SET", "a:1", "value"});
  server.Command({"SETEX", "a:2", "1000", "value"});
  const std::vector<std::string> base = {"ACL", "SETUSER", "", "on", ">pw-acl", "~*", "-@all"};
  const std::map<std::string, std::vector<std::string>> users = {
      // What a sweep of small keys needs with the cost of each size bounded.
      {"sweeper", {"+info", "+select", "+scan", "+ttl", "+debug", "+memory"}},
      {"nomemory", {"+info", "+select", "+scan", "+ttl", "+debug"}},
      {"noinfo", {"+select", "+scan", "+ttl", "+debug", "+memory"}},
      {"noscan", {"+info", "+select", "+ttl", "+debug"}},
      {"nodebug", {"+info", "+select", "+scan", "+ttl", "+memory"}},
      {"nosize", {"+info", "+select", "+scan", "+ttl"}},
      {"nottl", {"+info", "+select", "+scan", "+debug"}},
  };
  for (const auto& [name, rights] : users) {
    std::vector<std::string> cmd = base;
    cmd[2] = name;
    cmd.insert(cmd.end(), rights.begin(), rights.end());
    quarn_test::Reply r = server.Command(cmd);
    ASSERT_NE(r->type, REDIS_REPLY_ERROR) << r->str;
  }
  struct Case {
    std::string user, password;
    int status;
    std::string out_has, err_has;
  };
  const std::vector<Case> cases = {
      {"sweeper", "pw-acl", 0, "", ""},
      {"sweeper", "wrong", 1, "something wrong: WRONGPASS", ""},
      // Without INFO the databases are found with SELECT and DBSIZE.
      {"noinfo", "pw-acl", 0, "", "INFO is refused (NOPERM"},
      // Without MEMORY USAGE a key's cost is unknown: asked exactly, a big
      // key could stall the server past -max-block.
      {"nomemory", "pw-acl", 1, "database 0: the server refuses MEMORY USAGE (NOPERM", ""},
      {"noscan", "pw-acl", 1, "database 0: SCAN 0 failed: NOPERM", ""},
      {"nodebug", "pw-acl", 0, "", "size: MEMORY USAGE, the bytes in memory"},
      {"nosize", "pw-acl", 0, "",
       "warning: the server refuses DEBUG OBJECT (NOPERM this user has no permissions to run the "
       "'debug' command) and MEMORY USAGE (NOPERM"},
      {"nottl", "pw-acl", 1, "database 0: the server refuses TTL (NOPERM", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user + "/" + c.password);
    TempDir dir;
    const auto start = std::chrono::steady_clock::now();
    const quarn_test::Run run = RunQuarn({"-port", server.port_text(), "-reportPath", dir.path(),
                                          "-user", c.user, "-password", c.password});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    if (c.out_has.empty()) {
      EXPECT_EQ(run.out, "");
    } else {
      EXPECT_NE(run.out.find(c.out_has), std::string::npos) << run.out;
      EXPECT_LT(took, std::chrono::seconds(2)) << "a missing right is not retried";
    }
    if (c.err_has.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(c.err_has), std::string::npos) << run.err;
    }
    EXPECT_EQ(run.out.find("pw-acl"), std::string::npos);
    EXPECT_EQ(run.err.find("pw-acl"), std::string::npos);
  }
}

TEST(Password, FromTheEnvironmentWhenNotGiven) {
  RedisServer server({"requirepass env-secret"});
  server.Command({"AUTH", "env-secret"});
  server.Command({"SET", "a:1", "v"});
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
  };
  const std::vector<Case> cases = {
      {{}, {"REDISCLI_AUTH=env-secret"}, 0},
      {{"-password", "wrong"}, {"REDISCLI_AUTH=env-secret"}, 1},  // the option wins
      {{"-password", "env-secret"}, {"REDISCLI_AUTH=wrong"}, 0},
      {{}, {}, 1},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> args = {"-port", server.port_text(), "-reportPath", dir.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<std::string> env = c.env;
    if (env.empty()) env.push_back("REDISCLI_AUTH=");  // set, but empty: no AUTH
    const quarn_test::Run run = RunQuarn(args, env);
    EXPECT_EQ(run.status, c.status) << run.out;
    EXPECT_EQ(run.out.find("env-secret"), std::string::npos);
  }
}

}  // namespace
