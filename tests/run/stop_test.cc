// The operator's signal ends every wait on the wire within about a second:
// a peer that never answers, with or without a time-out, a TLS handshake
// that never ends, and a server stalled in DEBUG SLEEP.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"

namespace {

using Clock = std::chrono::steady_clock;
using quarn_test::QuarnProcess;
using quarn_test::TempDir;

// Signals quarn once it has waited for `after`, and returns the seconds it
// took to end after the signal.
double SecondsToStop(QuarnProcess* quarn, std::chrono::milliseconds after, quarn_test::Run* run) {
  std::this_thread::sleep_for(after);
  const auto signalled = Clock::now();
  quarn->Signal(SIGINT);
  *run = quarn->Wait();
  return std::chrono::duration<double>(Clock::now() - signalled).count();
}

TEST(Stop, ASignalEndsAWaitForAPeerThatNeverAnswers) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"no time-out", {"-timeout", "0"}},
      {"the default time-out of 30 s", {}},
      {"no time-out, in the TLS handshake", {"-timeout", "0", "-tls", "-insecure"}},
      {"one request at a time", {"-timeout", "0", "-pipeline", "1", "-max-latency", "0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quarn_test::SilentServer silent;
    TempDir dir;
    std::vector<std::string> args = {"-port", silent.port_text(), "-reportPath", dir.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    QuarnProcess quarn(args);
    quarn_test::Run run;
    const double took = SecondsToStop(&quarn, std::chrono::milliseconds(1000), &run);
    EXPECT_LT(took, 5.0);
    EXPECT_EQ(run.status, 130) << run.out << run.err;
    EXPECT_EQ(run.out, "something wrong: interrupted\n");
    EXPECT_GE(silent.connections(), 1);
    EXPECT_TRUE(quarn_test::ListDir(dir.path()).empty());
  }
}

TEST(Stop, ASignalEndsAWaitForAServerInDebugSleep) {
  quarn_test::RedisServer server;
  server.Command({"DEBUG", "POPULATE", "1000", "k"});
  for (const char* timeout : {"0", "30"}) {
    SCOPED_TRACE(timeout);
    // On a connection of its own: the server answers nobody until the
    // sleep ends.
    std::thread stall([&] {
      redisContext* c = redisConnect("127.0.0.1", server.port());
      ASSERT_TRUE(c != nullptr && c->err == 0);
      quarn_test::Reply r(static_cast<redisReply*>(redisCommand(c, "DEBUG SLEEP 10")));
      redisFree(c);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    TempDir dir;
    QuarnProcess quarn(
        {"-port", server.port_text(), "-reportPath", dir.path(), "-timeout", timeout});
    quarn_test::Run run;
    const double took = SecondsToStop(&quarn, std::chrono::milliseconds(1000), &run);
    stall.join();
    EXPECT_LT(took, 5.0) << "waited for the sleep to end";
    EXPECT_EQ(run.status, 130) << run.out << run.err;
    EXPECT_EQ(run.out, "something wrong: interrupted\n");
    EXPECT_TRUE(quarn_test::ListDir(dir.path()).empty());
  }
}

}  // namespace
