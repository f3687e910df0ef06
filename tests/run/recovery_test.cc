// Faults in front of a real redis-server: dropped connections, a server
// killed and restarted, a keyspace that changes during the sweep, very large
// values, and report folders that cannot take the reports.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "analysis.h"
#include "tests/harness.h"

namespace {

using namespace std::string_literals;
using quarn_test::FaultProxy;
using quarn_test::ListDir;
using quarn_test::ReadFile;
using quarn_test::RedisServer;
using quarn_test::RunQuarn;
using quarn_test::TempDir;

// The reports in folder by database number (the file names hold the port,
// which differs between the server and a proxy in front of it).
std::map<int, std::string> ReportsIn(const std::string& folder) {
  std::map<int, std::string> reports;
  for (const std::string& name : ListDir(folder)) {
    const size_t dash = name.rfind('-');
    const size_t dot = name.rfind(".csv");
    EXPECT_TRUE(dash != std::string::npos && dot != std::string::npos) << name;
    if (dash == std::string::npos || dot == std::string::npos) continue;
    std::string text;
    EXPECT_TRUE(ReadFile(folder + "/" + name, &text));
    reports[std::stoi(name.substr(dash + 1, dot - dash - 1))] = text;
  }
  return reports;
}

// Seeds database 0 with enough keys for several SCAN pages and database 1
// with a few; no expiries, so that every run gives the same bytes.
void Seed(RedisServer* server) {
  for (int i = 0; i < 9000; ++i) {
    server->Command(
        {"SET", "p" + std::to_string(i % 30) + ":" + std::to_string(i), std::string(i % 13, 'v')});
  }
  server->Command({"SELECT", "1"});
  for (int i = 0; i < 500; ++i) server->Command({"HSET", "h#" + std::to_string(i), "f", "v"});
  server->Command({"SELECT", "0"});
}

class Recovery : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new RedisServer();
    Seed(server_);
    TempDir dir;
    const quarn_test::Run run =
        RunQuarn({"-port", server_->port_text(), "-reportPath", dir.path()});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    reference_ = new std::map<int, std::string>(ReportsIn(dir.path()));
    ASSERT_EQ(reference_->size(), 2u);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete reference_;
  }

  static RedisServer* server_;
  static std::map<int, std::string>* reference_;
};

RedisServer* Recovery::server_ = nullptr;
std::map<int, std::string>* Recovery::reference_ = nullptr;

// The proxy serves one connection at a time: no latency probe beside the
// sweep's own connection.
std::vector<std::string> OneConnection(std::vector<std::string> args) {
  args.insert(args.end(), {"-max-latency", "0"});
  return args;
}

FaultProxy::Plan DropWhenSent(const std::string& needle, int occurrence = 1) {
  FaultProxy::Plan plan;
  plan.drop_when_client_sends = needle;
  plan.occurrence = occurrence;
  return plan;
}

FaultProxy::Plan CutAfter(long long server_bytes) {
  FaultProxy::Plan plan;
  plan.drop_after_server_bytes = server_bytes;
  return plan;
}

TEST_F(Recovery, OneDroppedConnectionChangesNothing) {
  struct Case {
    std::string name;
    FaultProxy::Plan plan;
    std::string pipeline;
  };
  const std::vector<Case> cases = {
      {"mid-page, a reply cut short", CutAfter(150000), "256"},
      {"mid-page, one request at a time", CutAfter(40000), "1"},
      {"between two pages", DropWhenSent("SCAN\r\n", 2), "1"},
      {"between two pages, pipelined", DropWhenSent("SCAN\r\n", 3), "256"},
      {"between databases", DropWhenSent("SELECT\r\n$1\r\n1\r\n"), "256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultProxy proxy(server_->port(), [&](int n) { return n == 0 ? c.plan : FaultProxy::Plan{}; });
    TempDir dir;
    const quarn_test::Run run = RunQuarn(OneConnection(
        {"-port", proxy.port_text(), "-reportPath", dir.path(), "-pipeline", c.pipeline}));
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(proxy.connections(), 2);
    EXPECT_EQ(ReportsIn(dir.path()), *reference_);
  }
}

TEST_F(Recovery, DroppedOnEveryAttemptGivesUp) {
  // Every connection breaks when the sweep of database 1 begins.
  FaultProxy proxy(server_->port(), [](int) { return DropWhenSent("SELECT\r\n$1\r\n1\r\n"); });
  TempDir dir;
  const auto start = std::chrono::steady_clock::now();
  const quarn_test::Run run = RunQuarn(
      OneConnection({"-port", proxy.port_text(), "-reportPath", dir.path(), "-retries", "3"}));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out.rfind("something wrong: database 1: ", 0), 0u) << run.out;
  EXPECT_NE(run.out.find("gave up after 3 retries"), std::string::npos) << run.out;
  EXPECT_EQ(proxy.connections(), 4);
  const std::map<int, std::string> reports = ReportsIn(dir.path());
  ASSERT_EQ(reports.size(), 1u);  // database 1 gets no file
  EXPECT_EQ(reports.at(0), reference_->at(0));
  // Waits of 0.1 + 0.2 + 0.4 s: the run does not hang.
  EXPECT_LT(took, std::chrono::seconds(20));
}

TEST_F(Recovery, KeyspaceChangingDuringTheSweep) {
  // Another client writes, expires and deletes keys of one prefix as fast
  // as it can while quarn sweeps; the other prefixes must come out exact.
  std::atomic<bool> stop{false};
  std::atomic<long> written{0};
  std::thread churn([&] {
    redisContext* c = redisConnect("127.0.0.1", server_->port());
    ASSERT_TRUE(c != nullptr && c->err == 0);
    std::mt19937 rng(7);
    // Bounded: it stops when quarn is done, or after this many rounds.
    for (int round = 0; round < 200000 && !stop; ++round) {
      const std::string key = "churn:" + std::to_string(rng() % 5000);
      for (int k = 0; k < 3; ++k) {
        redisAppendCommand(c, "SET %s v PX %d", key.c_str(), 1 + static_cast<int>(rng() % 30));
      }
      redisAppendCommand(c, "DEL %s", key.c_str());
      for (int k = 0; k < 4; ++k) {
        void* r = nullptr;
        if (redisGetReply(c, &r) != REDIS_OK) return;
        freeReplyObject(r);
      }
      written += 3;
    }
    redisFree(c);
  });
  TempDir dir;
  const quarn_test::Run run =
      RunQuarn({"-port", server_->port_text(), "-reportPath", dir.path(), "-pipeline", "16"});
  stop = true;
  churn.join();
  server_->Command({"FLUSHDB"});  // the churn keys, gone again
  Seed(server_);

  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_GT(written.load(), 0);
  std::map<int, std::string> reports = ReportsIn(dir.path());
  ASSERT_EQ(reports.size(), 2u);
  // Database 0 without the churn group is the reference.
  std::string without_churn;
  for (const auto& row : quarn_test::ParseCsv(reports[0])) {
    if (row[0] == "churn:*") {
      EXPECT_LE(std::stol(row[1]), 5000);  // at most one count per churn key
      continue;
    }
    for (size_t i = 0; i < row.size(); ++i) without_churn += (i ? "," : "") + row[i];
    without_churn += "\n";
  }
  EXPECT_EQ(without_churn, reference_->at(0));
  EXPECT_EQ(reports[1], reference_->at(1));
}

TEST(Restart, ServerKilledAndRestartedMidSweep) {
  RedisServer server;
  for (int i = 0; i < 30000; ++i) {
    server.Command({"SET", "k" + std::to_string(i % 17) + ":" + std::to_string(i), "value"});
  }
  server.Command({"SAVE"});  // what the restarted server loads
  TempDir want_dir;
  ASSERT_EQ(RunQuarn({"-port", server.port_text(), "-reportPath", want_dir.path()}).status, 0);

  // One request at a time, so the sweep takes long enough to be cut.
  FaultProxy proxy(server.port(), [](int) { return FaultProxy::Plan{}; });
  TempDir dir;
  quarn_test::QuarnProcess quarn(
      OneConnection({"-port", proxy.port_text(), "-reportPath", dir.path(), "-pipeline", "1"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  server.Kill();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  server.Restart();
  const quarn_test::Run run = quarn.Wait();
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_GE(proxy.connections(), 2);  // it did reconnect
  EXPECT_EQ(ReportsIn(dir.path()), ReportsIn(want_dir.path()));
}

TEST(Restart, PasswordServerDroppedDuringAuthentication) {
  RedisServer server({"requirepass pw-9"});
  server.Command({"AUTH", "pw-9"});
  for (int i = 0; i < 100; ++i) server.Command({"SET", "a:" + std::to_string(i), "v"});
  TempDir want_dir;
  ASSERT_EQ(
      RunQuarn({"-port", server.port_text(), "-password", "pw-9", "-reportPath", want_dir.path()})
          .status,
      0);
  FaultProxy proxy(server.port(),
                   [](int n) { return n == 0 ? DropWhenSent("AUTH") : FaultProxy::Plan{}; });
  TempDir dir;
  const quarn_test::Run run = RunQuarn(
      OneConnection({"-port", proxy.port_text(), "-password", "pw-9", "-reportPath", dir.path()}));
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(proxy.connections(), 2);
  EXPECT_EQ(ReportsIn(dir.path()), ReportsIn(want_dir.path()));
}

TEST(LargeValues, MillionMemberCollectionsHaveTheirSizes) {
  RedisServer server;
  const char* kFill[][2] = {
      {"h:big", "for i=1,1000000 do redis.call('HSET', KEYS[1], i, i) end"},
      {"l:big",
       "for i=1,1000000,1000 do local t={} for j=i,i+999 do t[#t+1]=j end "
       "redis.call('RPUSH', KEYS[1], unpack(t)) end"},
      {"s:big",
       "for i=1,1000000,1000 do local t={} for j=i,i+999 do t[#t+1]=j end "
       "redis.call('SADD', KEYS[1], unpack(t)) end"},
      {"z:big", "for i=1,1000000 do redis.call('ZADD', KEYS[1], i, i) end"},
  };
  std::map<std::string, uint64_t> want;
  for (const auto& [key, script] : kFill) {
    quarn_test::Reply r = server.Command({"EVAL", script, "1", key});
    ASSERT_NE(r->type, REDIS_REPLY_ERROR) << r->str;
    r = server.Command({"DEBUG", "OBJECT", key});
    const std::string text(r->str, r->len);
    const size_t at = text.find("serializedlength:");
    ASSERT_NE(at, std::string::npos) << text;
    want[std::string(1, key[0]) + ":*"] = std::stoull(text.substr(at + 17));
  }
  quarn::RunOptions options;
  options.prefixes = {":"};
  quarn::Analysis analysis(options);
  ASSERT_TRUE(analysis.Open("127.0.0.1", server.port(), "").ok());
  ASSERT_TRUE(analysis.Start().ok());
  std::vector<quarn::Report> groups;
  ASSERT_TRUE(analysis.Reports[0].Load(&groups).ok());
  std::map<std::string, uint64_t> got;
  for (const quarn::Report& r : groups) got[r.Key] = r.Size;
  EXPECT_EQ(got, want);
  for (const auto& [group, size] : want) EXPECT_GT(size, 1000000u) << group;
}

// A small tmpfs as the report folder; needs root (CAP_SYS_ADMIN).
class SmallDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, "size=32k") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here (not root?)";
    }
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount(dir_.path().c_str());
  }
  TempDir dir_;
  bool mounted_ = false;
};

TEST_F(SmallDisk, FullOrReadOnlyFolderLeavesTheOlderReport) {
  RedisServer server;
  // Long group names: the report outgrows the disk.
  for (int i = 0; i < 2000; ++i) {
    server.Command({"SET", std::string(40, 'g') + std::to_string(i) + ":x", "v"});
  }
  const std::string name = "redis-analysis-127.0.0.1-" + server.port_text() + "-0.csv";
  quarn_test::WriteFile(dir_.path() + "/" + name, "older report\n");

  quarn_test::Run run = RunQuarn({"-port", server.port_text(), "-reportPath", dir_.path()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("No space left on device"), std::string::npos) << run.out;
  std::string text;
  ASSERT_TRUE(ReadFile(dir_.path() + "/" + name, &text));
  EXPECT_EQ(text, "older report\n");
  EXPECT_EQ(ListDir(dir_.path()), std::vector<std::string>{name});  // no temporary file

  ASSERT_EQ(::mount("tmpfs", dir_.path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, "size=32k"), 0);
  server.Command({"FLUSHALL"});
  server.Command({"SET", "a:1", "v"});
  run = RunQuarn({"-port", server.port_text(), "-reportPath", dir_.path()});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("Read-only file system"), std::string::npos) << run.out;
  ASSERT_TRUE(ReadFile(dir_.path() + "/" + name, &text));
  EXPECT_EQ(text, "older report\n");
}

}  // namespace
