// The retry policy against a real redis-server that is killed and started
// again mid-sweep: a walk never resumes its cursor on a server that
// restarted, so the report is exact or the run fails, and an older good
// report is never replaced by a wrong one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"
#include "tests/sources/fake_client.h"
#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include "storages/redis.h"
#include "sources/sweep.h"

namespace {

using quarn_test::ReadFile;
using quarn_test::RedisServer;
using quarn_test::RunQuarn;
using quarn_test::TempDir;

constexpr int kGroups = 12;
constexpr int kKeysEach = 5000;

std::string Text(const quarn_test::Reply& r) {
  return r->str == nullptr ? "" : std::string(r->str, r->len);
}

uint64_t TtlCalls(RedisServer& server) {
  const std::string info = Text(server.Command({"INFO", "commandstats"}));
  const std::string field = "cmdstat_ttl:calls=";
  const size_t at = info.find(field);
  return at == std::string::npos ? 0 : std::stoull(info.substr(at + field.size()));
}

// A loopback port nothing listens on: bound once, then closed.
uint16_t UnusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Group -> count in a CSV report; "missing" when there is no report.
std::map<std::string, uint64_t> Counts(const std::string& path) {
  std::string text;
  if (!ReadFile(path, &text)) return {{"missing", 0}};
  std::map<std::string, uint64_t> counts;
  const auto rows = quarn_test::ParseCsv(text);
  for (size_t i = 1; i < rows.size(); ++i) counts[rows[i][0]] = std::stoull(rows[i][1]);
  return counts;
}

TEST(Restart, SweptAgainFromTheStartOnTheRestartedServer) {
  struct Case {
    const char* name;
    bool saved;  // the restarted server loads the keys again; else it comes up empty
  };
  for (const Case c :
       {Case{"restarted from the same dump", true}, Case{"restarted empty", false}}) {
    SCOPED_TRACE(c.name);
    RedisServer server;
    std::map<std::string, uint64_t> seeded;
    for (int g = 0; g < kGroups; ++g) {
      const std::string prefix = "g" + std::to_string(g);
      server.Command({"DEBUG", "POPULATE", std::to_string(kKeysEach), prefix, "8"});
      seeded[prefix + ":*"] = kKeysEach;
    }
    if (c.saved) server.Command({"SAVE"});
    TempDir dir;
    const std::string report =
        dir.path() + "/redis-analysis-127.0.0.1-" + server.port_text() + "-0.csv";
    ASSERT_EQ(RunQuarn({"-port", server.port_text(), "-reportPath", dir.path()}).status, 0);
    ASSERT_EQ(Counts(report), seeded) << "the older good report";

    // About three seconds for the sweep, cut a third of the way in.
    const uint64_t before = TtlCalls(server);
    quarn_test::QuarnProcess quarn({"-port", server.port_text(), "-reportPath", dir.path(), "-rate",
                                    "20000", "-format", "csv,json"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (TtlCalls(server) < before + 20000) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the sweep did not begin";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_LT(TtlCalls(server), before + kGroups * kKeysEach) << "killed mid-sweep";
    server.Kill();
    server.Restart();
    const quarn_test::Run run = quarn.Wait();

    // What the server holds now, counted apart from quarn.
    const long long now = server.Command({"DBSIZE"})->integer;
    ASSERT_EQ(now, c.saved ? kGroups * kKeysEach : 0);
    const std::map<std::string, uint64_t> expected =
        c.saved ? seeded : std::map<std::string, uint64_t>{};
    if (run.status == 0) {
      EXPECT_EQ(Counts(report), expected) << run.err;
      // The database's key count is the restarted server's too.
      std::string json;
      ASSERT_TRUE(ReadFile(dir.path() + "/redis-analysis-127.0.0.1-" + server.port_text() + ".json",
                           &json));
      const nlohmann::json parsed = nlohmann::json::parse(json);
      const nlohmann::json& db = parsed["databases"][0];
      EXPECT_EQ(db["keys"].get<long long>(), now);
      EXPECT_EQ(db["matched"].get<long long>(), now);
      EXPECT_NE(run.err.find("database 0: swept again from the start: the server restarted"),
                std::string::npos)
          << run.err;
    } else {
      EXPECT_EQ(run.status, 1) << run.out << run.err;
      EXPECT_EQ(Counts(report), seeded) << "the older report stays";
    }
    EXPECT_EQ(run.status, 0) << "the retries outlast a restart: " << run.out << run.err;
  }
}

// Without +info the server cannot prove it is the one the walk began on:
// a reconnect begins the database anew, from cursor 0.
TEST(Restart, WithoutInfoEveryReconnectBeginsAnew) {
  RedisServer server;
  for (int g = 0; g < kGroups; ++g) {
    server.Command({"DEBUG", "POPULATE", std::to_string(kKeysEach), "g" + std::to_string(g), "8"});
  }
  server.Command({"ACL", "SETUSER", "quarn", "on", ">pw", "~*", "+@all", "-info"});
  TempDir dir;
  const std::string report =
      dir.path() + "/redis-analysis-127.0.0.1-" + server.port_text() + "-0.csv";
  const uint64_t before = TtlCalls(server);
  quarn_test::QuarnProcess quarn({"-port", server.port_text(), "-user", "quarn", "-password", "pw",
                                  "-reportPath", dir.path(), "-rate", "20000"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (TtlCalls(server) < before + 20000) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the sweep did not begin";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A client kill drops quarn's connection; the server stays the same.
  server.Command({"CLIENT", "KILL", "USER", "quarn"});
  const quarn_test::Run run = quarn.Wait();
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  std::map<std::string, uint64_t> seeded;
  for (int g = 0; g < kGroups; ++g) seeded["g" + std::to_string(g) + ":*"] = kKeysEach;
  EXPECT_EQ(Counts(report), seeded);
  EXPECT_NE(run.err.find("does not say whether it restarted"), std::string::npos) << run.err;
}

// The operator's stop ends the wait between two connection attempts at
// once, and the run with the status of the signal; no folder is left.
TEST(Retry, StopEndsTheWaitBeforeAnotherConnect) {
  TempDir dir;
  const std::string folder = dir.path() + "/reports";
  // Nothing listens there: five retries would wait 3.1 s in all.
  quarn_test::QuarnProcess quarn({"-port", std::to_string(UnusedPort()), "-reportPath", folder});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto signalled = std::chrono::steady_clock::now();
  quarn.Signal(SIGINT);
  const quarn_test::Run run = quarn.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(2));
  EXPECT_EQ(run.status, 128 + SIGINT) << run.out << run.err;
  EXPECT_EQ(run.out, "something wrong: interrupted\n");
  std::string text;
  EXPECT_FALSE(ReadFile(folder, &text));
}

}  // namespace

namespace quarn {
namespace {

using namespace std::string_literals;
using quarn_test::Error;
using quarn_test::FakeRedis;
using quarn_test::FakeServer;
using quarn_test::Int;
using storages::RedisClient;
using Reason = Status::Reason;
using quarn_test::Connect;


// The keys a limiter lets through on a simulated clock that ticks every
// 50 µs for `seconds`, asking whenever the limiter allows; after `idle`
// seconds of nothing first, as after a stall.
// The times are in the clock's own ticks, so that a key a second after
// another is not taken for one just within it.
std::vector<int64_t> Taken(uint64_t rate, double idle, double seconds) {
  using Clock = quarn::RateLimiter::Clock;
  const Clock::time_point start{};
  quarn::RateLimiter limiter(rate, start);
  std::vector<int64_t> at;
  const auto step = std::chrono::microseconds(50);
  for (Clock::time_point now = start + std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>(idle));
       now < start + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double>(idle + seconds));
       now += step) {
    while (limiter.Wait(now).count() == 0) {
      limiter.Take(now);
      at.push_back((now - start).count());
    }
  }
  return at;
}

// At most the rate in every second, whichever second, the first included
// and one that begins after a stall; and not much less than the rate over
// a long run.
TEST(RateLimiter, AtMostTheRateInEverySecondAndCloseToItOverTime) {
  for (const uint64_t rate : {1u, 7u, 100u, 1000u, 30000u}) {
    for (const double idle : {0.0, 5.0}) {
      SCOPED_TRACE("rate " + std::to_string(rate) + ", after " + std::to_string(idle) + " s idle");
      const std::vector<int64_t> at = Taken(rate, idle, 10);
      const int64_t second = std::chrono::duration_cast<quarn::RateLimiter::Clock::duration>(
                                 std::chrono::seconds(1))
                                 .count();
      size_t most = 0;
      for (size_t i = 0, j = 0; i < at.size(); ++i) {
        while (j < at.size() && at[j] < at[i] + second) ++j;
        most = std::max(most, j - i);
      }
      EXPECT_LE(most, rate) << "keys in the busiest second";
      EXPECT_GE(static_cast<double>(at.size()), 0.98 * 10 * static_cast<double>(rate) - 1)
          << "keys in 10 s";
    }
  }
}

TEST(Backoff, DoublesFrom100MsUpTo5s) {
  const std::pair<int, int> cases[] = {{1, 100},  {2, 200},  {3, 400},  {4, 800},   {5, 1600},
                                       {6, 3200}, {7, 5000}, {8, 5000}, {100, 5000}};
  for (const auto& [n, ms] : cases) EXPECT_EQ(Backoff(n), std::chrono::milliseconds(ms)) << n;
}

TEST(Recover, WaitsByTheScheduleAndCountsTheRetries) {
  using std::chrono::milliseconds;
  struct Case {
    std::string name;
    bool server_up;       // reconnects can succeed
    bool wrong_password;  // a reconnect's AUTH is refused
    int retries;
    int failures_before;
    bool ok;
    int failures_after;
    std::string message;  // of the failure returned
    milliseconds at_least;
  };
  const Case cases[] = {
      {"reconnects at the first retry", true, false, 3, 0, true, 1, "", milliseconds(100)},
      {"the budget continues where it was", true, false, 3, 2, true, 3, "", milliseconds(400)},
      {"no retries: the fault itself", true, false, 0, 0, false, 0, "Server closed the connection",
       milliseconds(0)},
      {"budget used up already", true, false, 2, 2, false, 2,
       "Server closed the connection (gave up after 2 retries)", milliseconds(0)},
      {"server gone: every retry waited for", false, false, 3, 0, false, 3,
       "reconnect failed: Connection refused (gave up after 3 retries)", milliseconds(700)},
      {"password refused on reconnect: at once", true, true, 5, 0, false, 1,
       "WRONGPASS invalid username-password pair", milliseconds(100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> auths{0};
    auto fake = std::make_unique<FakeServer>([&](const auto& cmd, bool*) -> std::string {
      if (cmd[0] == "AUTH" && auths++ > 0 && c.wrong_password) {
        return Error("WRONGPASS invalid username-password pair");
      }
      return "+OK\r\n";
    });
    std::unique_ptr<RedisClient> client = Connect(*fake, "pw");
    ASSERT_NE(client, nullptr);
    if (!c.server_up) fake.reset();  // nothing listens on the port any more
    quarn::Retry retry(c.retries, nullptr);
    for (int i = 0; i < c.failures_before; ++i) ASSERT_TRUE(retry.Next(Status::OK()).ok());
    const auto start = std::chrono::steady_clock::now();
    const Status s = Recover(client.get(), Status::Closed("Server closed the connection"), &retry);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(s.ok(), c.ok) << s.ToString();
    EXPECT_EQ(s.ToString(), c.message);
    EXPECT_EQ(retry.failures(), c.failures_after);
    EXPECT_GE(took, c.at_least);
    if (c.wrong_password) {
      EXPECT_EQ(s.reason(), Reason::kAuth);
      EXPECT_EQ(auths, 2);
    }
    if (c.ok) {
      EXPECT_TRUE(client->Select(0).ok());
    }
  }
}

}  // namespace
}  // namespace quarn
