// Replies a real server will not give on demand, from a scripted fake
// server: refused pages, error replies, odd texts, dropped connections.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

using namespace std::string_literals;
using quarn_test::Array;
using quarn_test::Bulk;
using quarn_test::DebugReply;
using quarn_test::Error;
using quarn_test::Exists;
using quarn_test::FakeServer;
using quarn_test::Int;
using quarn_test::ListDir;
using quarn_test::ReadFile;
using quarn_test::RunQuarn;
using quarn_test::ScanReply;
using quarn_test::TempDir;

// A report opens with this line even when its database yields no group, so tests compare whole
// files by appending the expected rows to it.
const std::string kHeader = "Key,Count,Size,NeverExpire,AvgTtl(excluded never expire)\n";

using FakeRedis = quarn_test::FakeRedis;

// The fake answers one connection at a time and only the requests of an
// exact sweep: no latency probe beside the sweep, no cost probe per key.
std::vector<std::string> Exact(std::vector<std::string> args) {
  args.insert(args.end(), {"-max-block", "0", "-max-latency", "0"});
  return args;
}

// Each TEST_F gets its own fixture object and so its own dir_. Tests that loop over several fakes
// mostly make a TempDir per case instead, so that one case's reports can't satisfy the next.
class Fault : public ::testing::Test {
 protected:
  // Runs quarn against the fake with the extra args.
  quarn_test::Run RunAgainst(FakeServer& fake, const std::vector<std::string>& extra = {}) {
    // The extra args go after the fixed ones, so what a test adds stands last on the command line.
    std::vector<std::string> args = Exact({"-port", fake.port_text(), "-reportPath", dir_.path()});
    args.insert(args.end(), extra.begin(), extra.end());
    return RunQuarn(args);
  }

  std::string ReportPath(FakeServer& fake, int db) {
    return dir_.path() + "/redis-analysis-127.0.0.1-" + fake.port_text() + "-" +
           std::to_string(db) + ".csv";
  }

  // Uses EXPECT rather than ASSERT because a function that returns a value can't hold a fatal
  // assertion; the test goes on after a missing file.
  std::string Report(FakeServer& fake, int db) {
    std::string text;
    EXPECT_TRUE(ReadFile(ReportPath(fake, db), &text)) << "database " << db;
    return text;
  }

  // Matches on leading arguments only, so {"SCAN", "5"} counts each SCAN at cursor 5 whatever its
  // MATCH and COUNT. The count covers all the fake has received so far, over several runs if a
  // test makes them.
  static int CountCommands(FakeServer& fake, const std::vector<std::string>& prefix) {
    int n = 0;
    for (const auto& c : fake.Commands()) {
      // The size check must come first: std::equal reads as many elements of c as the prefix has,
      // and would run past the end of a shorter command.
      if (c.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), c.begin())) ++n;
    }
    return n;
  }

  static void ExpectFailureLine(const quarn_test::Run& run, const std::string& part) {
    EXPECT_EQ(run.status, 1);
    // With a start position of 0, rfind can match only at index 0, so this tests that the output
    // begins with the text. Together with the newline count below it holds the output to a single
    // failure line.
    EXPECT_EQ(run.out.rfind("something wrong: ", 0), 0u) << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    EXPECT_NE(run.out.find(part), std::string::npos) << run.out;
  }

  TempDir dir_;
};

// Database 0 completes before database 1 fails, which shows both halves of the rule: a finished
// database keeps its new report, and a failed one leaves the file already on disk as it was.
TEST_F(Fault, RefusedPageStopsTheSweepAfterRetries) {
  FakeRedis redis;
  redis.pages[0]["0"] = {"0", {"a:1"}};  // the last page's keys still count
  // A page maps a cursor to the next cursor and its keys. Cursor 5 needs no page here, because the
  // hook refuses it each time.
  redis.pages[1]["0"] = {"5", {"b:1"}};
  redis.hook = [](const std::vector<std::string>& c, bool*) -> std::optional<std::string> {
    if (c[0] == "SCAN" && c[1] == "5") return Error("ERR try again later");
    return std::nullopt;
  };
  // The handler refers to redis, so redis must be declared first: locals are destroyed in reverse
  // order, and the fake goes before what it uses.
  FakeServer fake([&](const auto& c, bool* close) { return redis.Handle(c, close); });
  // Written at the very path a successful sweep of database 1 would use, so an overwrite by the
  // partial result (b:1 alone) would show.
  quarn_test::WriteFile(ReportPath(fake, 1), "older report\n");

  const quarn_test::Run run = RunAgainst(fake, {"-retries", "3"});
  ExpectFailureLine(run, "database 1");
  EXPECT_NE(run.out.find("ERR try again later"), std::string::npos);
  EXPECT_EQ(CountCommands(fake, {"SCAN", "5"}), 4);  // one try and three retries
  EXPECT_EQ(Report(fake, 0), kHeader + "a:*,1,10.000 Bytes,1,0\n");
  EXPECT_EQ(Report(fake, 1), "older report\n");
  EXPECT_EQ(ListDir(dir_.path()).size(), 2u);  // no temporary file left
}

TEST_F(Fault, RefusedPageRetriedUntilItComes) {
  FakeRedis redis;
  redis.pages[0]["0"] = {"5", {"b:1"}};
  redis.pages[0]["5"] = {"0", {"c:1", "c:2"}};
  int refusals = 2;
  redis.hook = [&](const std::vector<std::string>& c, bool*) -> std::optional<std::string> {
    // The && order matters: only a SCAN at cursor 5 reaches the decrement. Two such requests are
    // refused and the third falls through to the real page. No -retries is given, so the default
    // has to allow at least two.
    if (c[0] == "SCAN" && c[1] == "5" && refusals-- > 0) return Error("LOADING");
    return std::nullopt;
  };
  FakeServer fake([&](const auto& c, bool* close) { return redis.Handle(c, close); });
  const quarn_test::Run run = RunAgainst(fake);
  EXPECT_EQ(run.status, 0) << run.out;
  // The larger group comes first although b:1 was scanned first: 2 keys of 10 bytes make 20
  // against 10. b:1 counted once shows that the retries repeated only the refused page.
  EXPECT_EQ(Report(fake, 0), kHeader + "c:*,2,20.000 Bytes,2,0\nb:*,1,10.000 Bytes,1,0\n");
}

TEST_F(Fault, PersistentFailuresEndTheRun) {
  struct Case {
    std::string name;
    // The returned string goes out as raw protocol bytes; nullopt leaves the answer to FakeRedis.
    // Setting the bool closes the connection after whatever was returned.
    std::function<std::optional<std::string>(const std::vector<std::string>&, bool*)> hook;
    std::string in_line;  // part of the failure line
    int scans;            // SCAN requests the run sends: one, and one per retry
  };
  // INFO and SELECT come before any SCAN, so their cases expect 0. The others fail within the
  // page, and each attempt asks for the whole page again: one try and two retries make 3, even
  // where the fault is at a TTL or DEBUG.
  const Case cases[] = {
      {"INFO refused",
       [](const auto& c, bool*) -> std::optional<std::string> {
         if (c[0] == "INFO") return Error("ERR INFO is disabled");
         return std::nullopt;
       },
       "cannot list the databases (INFO keyspace): ERR INFO is disabled", 0},
      {"SELECT refused",
       [](const auto& c, bool*) -> std::optional<std::string> {
         if (c[0] == "SELECT") return Error("ERR DB index is out of range");
         return std::nullopt;
       },
       "database 0: SELECT failed: ERR DB index is out of range", 0},
      {"connection dropped at a TTL",
       [](const auto& c, bool* close) -> std::optional<std::string> {
         // The second of three keys, so the page breaks off with one key already answered.
         if (c[0] == "TTL" && c[1] == "a:2") {
           *close = true;
           return ""s;
         }
         return std::nullopt;
       },
       "database 0: TTL failed", 3},
      {"reply cut short",
       [](const auto& c, bool* close) -> std::optional<std::string> {
         // In DEBUG OBJECT <key> the key is the third word, hence c[2] where TTL has c[1].
         if (c[0] == "DEBUG" && c[2] == "a:2") {
           *close = true;
           // The header promises 100 bytes and 8 follow before the close, so the reply can never
           // be completed.
           return "$100\r\nValue at"s;
         }
         return std::nullopt;
       },
       "database 0: DEBUG OBJECT failed", 3},
      {"SCAN answered with an integer",
       [](const auto& c, bool*) -> std::optional<std::string> {
         if (c[0] == "SCAN") return Int(3);
         return std::nullopt;
       },
       "unexpected integer reply to SCAN", 3},
      {"SCAN reply without a cursor",
       [](const auto& c, bool*) -> std::optional<std::string> {
         // An integer 0 is not taken as a final cursor: Redis sends the cursor as a string, and
         // accepting this would end the sweep as if it had succeeded.
         if (c[0] == "SCAN") return Array({Int(0), Array({})});
         return std::nullopt;
       },
       "SCAN reply holds no readable cursor", 3},
      {"garbage instead of a reply",
       [](const auto& c, bool*) -> std::optional<std::string> {
         // No reply type starts with '?', so the client library itself reports a protocol error.
         if (c[0] == "TTL") return "?what\r\n"s;
         return std::nullopt;
       },
       "database 0: TTL failed: Protocol error", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeRedis redis;
    redis.pages[0]["0"] = {"0", {"a:1", "a:2", "a:3"}};
    redis.hook = c.hook;
    FakeServer fake([&](const auto& cmd, bool* close) { return redis.Handle(cmd, close); });
    // Every attempt fails the same way, so the run ends after the retries.
    const quarn_test::Run run = RunQuarn(
        Exact({"-port", fake.port_text(), "-reportPath", dir.path() + "/r", "-retries", "2"}));
    ExpectFailureLine(run, c.in_line);
    EXPECT_EQ(CountCommands(fake, {"SCAN"}), c.scans);
    // An empty listing rules out a temporary file left behind as well as a partial report.
    EXPECT_TRUE(ListDir(dir.path() + "/r").empty());
  }
}

// The same faults must give the same report and warnings whether keys are asked one by one or in
// batches, so a change to either path has to keep the two in step.
TEST_F(Fault, AbsorbedKeyFailuresAreCountedAndWarned) {
  for (const char* pipeline : {"1", "64"}) {
    SCOPED_TRACE(std::string("-pipeline ") + pipeline);
    FakeRedis redis;
    redis.pages[0]["0"] = {"0", {"t:1", "t:2", "s:1", "s:2", "gone:1", "gone:2"}};
    // A TTL of -2 is Redis's answer for a key that doesn't exist. Keys left out of this map count
    // as never expiring.
    redis.ttl = {{"t:1", 50}, {"gone:1", -2}};
    redis.hook = [](const std::vector<std::string>& c, bool*) -> std::optional<std::string> {
      if (c[0] == "TTL" && c[1] == "t:2") return Error("ERR odd");
      if (c[0] == "DEBUG" && c[2] == "s:1") return "+Value at:0x1 refcount:1\r\n"s;
      if (c[0] == "DEBUG" && c[2] == "gone:2") return Error("ERR no such key");
      return std::nullopt;
    };
    FakeServer fake([&](const auto& cmd, bool* close) { return redis.Handle(cmd, close); });
    const quarn_test::Run run = RunAgainst(fake, {"-pipeline", pipeline});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "");
    // t:2's unreadable TTL counts as 0 beside t:1's 50; s:1's size as 0; the
    // keys that vanished between SCAN and TTL or DEBUG leave no group.
    EXPECT_EQ(Report(fake, 0), kHeader + "t:*,2,20.000 Bytes,0,25\ns:*,2,10.000 Bytes,2,0\n");
    // One key, not two: gone:2's "no such key" means the key vanished, which is no failure to read
    // a size. Only s:1, whose reply lacks the length, counts.
    EXPECT_NE(run.err.find("warning: the size of 1 keys could not be read"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("warning: the TTL of 1 keys could not be read (first: ERR odd)"),
              std::string::npos)
        << run.err;
    if (std::string(pipeline) == "1") {
      // One at a time, a key whose TTL says it is gone is not asked further.
      EXPECT_EQ(CountCommands(fake, {"DEBUG", "OBJECT", "gone:1"}), 0);
    }
  }
}

TEST_F(Fault, RefusedDebugIsNotAskedAgain) {
  std::vector<std::string> keys;
  for (int i = 0; i < 50; ++i) keys.push_back("a:" + std::to_string(i));
  // The second number is the most DEBUG requests the sweep may have sent before it sees the first
  // refusal, which is the pipeline's depth.
  for (const auto& [pipeline, most_debugs] : {std::pair{"1", 1}, std::pair{"8", 8}}) {
    SCOPED_TRACE(std::string("-pipeline ") + pipeline);
    TempDir dir;
    FakeRedis redis;
    redis.pages[0]["0"] = {"0", keys};
    redis.hook = [](const std::vector<std::string>& c, bool*) -> std::optional<std::string> {
      // The probe before the sweep passes: the refusal comes mid-sweep.
      if (c[0] == "DEBUG" && c[2].starts_with("quarn:probe")) return Error("ERR no such key");
      // Must stay below the probe's check, which would otherwise never be reached. "No such key"
      // tells the probe that the command is allowed; this refusal then applies to the keys of the
      // sweep.
      if (c[0] == "DEBUG") {
        return Error("NOPERM this user has no permissions to run the 'debug' command");
      }
      return std::nullopt;
    };
    FakeServer fake([&](const auto& cmd, bool* close) { return redis.Handle(cmd, close); });
    const quarn_test::Run run =
        RunQuarn(Exact({"-port", fake.port_text(), "-reportPath", dir.path(), "-pipeline", pipeline,
                        "-size", "serialized"}));
    EXPECT_EQ(run.status, 0);
    // Only the requests already in flight when the refusal came back, and
    // the probe.
    EXPECT_GE(CountCommands(fake, {"DEBUG"}), 2);
    // With a pipeline of 8 that is at most 9 requests for 50 keys. The lower bound of 2 shows that
    // the refusal did come mid-sweep, after the probe.
    EXPECT_LE(CountCommands(fake, {"DEBUG"}), most_debugs + 1);
    std::string text;
    ASSERT_TRUE(
        ReadFile(dir.path() + "/redis-analysis-127.0.0.1-" + fake.port_text() + "-0.csv", &text));
    // Losing the sizes costs nothing else: all 50 keys are still counted and their TTLs read.
    EXPECT_EQ(text, kHeader + "a:*,50,0.000 Bytes,50,0\n");
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find("NOPERM"), std::string::npos) << run.err;
  }
}

TEST_F(Fault, KeyspaceListingAndAuth) {
  FakeRedis redis;
  redis.hook = [](const std::vector<std::string>& c, bool*) -> std::optional<std::string> {
    if (c[0] == "INFO") {
      // Only db3 is a usable entry. The line without a database and the one whose number is not
      // numeric must be skipped without failing the run, which the single SELECT below confirms.
      return Bulk("# Keyspace\r\ndb3:keys=1,expires=0\r\ngarbage\r\ndbx:keys=1\r\n\r\n");
    }
    return std::nullopt;
  };
  redis.pages[3]["0"] = {"0", {"nomatch"}};
  FakeServer fake([&](const auto& cmd, bool* close) { return redis.Handle(cmd, close); });

  quarn_test::Run run = RunAgainst(fake);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(CountCommands(fake, {"AUTH"}), 0);  // no password, no AUTH
  EXPECT_EQ(fake.Commands().at(0), (std::vector<std::string>{"INFO", "Keyspace"}));
  EXPECT_EQ(CountCommands(fake, {"SELECT"}), 1);
  // The full argument list is pinned, default COUNT included; the pattern asks only for keys that
  // hold a '#' or a ':'.
  EXPECT_EQ(CountCommands(fake, {"SCAN", "0", "MATCH", "*[#:]*", "COUNT", "3000"}), 1);
  EXPECT_EQ(ListDir(dir_.path()).size(), 1u);
  EXPECT_EQ(Report(fake, 3), kHeader);  // listed, nothing matched: header only

  run = RunAgainst(fake, {"-password", "pw"});
  EXPECT_EQ(run.status, 0) << run.out;
  // The fake has now seen both runs, but the first sent no AUTH, so the total is this run's.
  // Without a user the command carries the password alone.
  EXPECT_EQ(CountCommands(fake, {"AUTH", "pw"}), 1);
}

}  // namespace

namespace {

// Each fault here is temporary, so the run must end as if it had never happened: same report, no
// warning. An error such as BUSY at a TTL is therefore retried, not absorbed as a TTL of 0.
TEST_F(Fault, OneBadReplyIsRecoveredFrom) {
  struct Case {
    std::string name;
    std::string command;  // the first requests of this command get `reply`...
    std::string reply;
    bool close;
    int times = 1;  // ...this many of them
  };
  // The truncated replies also close the connection; left open, the client would wait for the
  // remaining bytes until its timeout.
  const std::vector<Case> cases = {
      {"SCAN reply cut short", "SCAN", "*2\r\n$1\r\n0\r\n*3\r\n$3\r\na:1", true},
      {"SCAN answered with an integer", "SCAN", ":7\r\n", false},
      {"SCAN reply announcing 288888888 elements", "SCAN", "*288888888\r\n", true},
      {"TTL answered with garbage", "TTL", "?what\r\n", false},
      {"TTL answered with a list", "TTL", "*1\r\n:5\r\n", false},
      {"DEBUG OBJECT answered with an integer", "DEBUG", ":5\r\n", false},
      {"DEBUG OBJECT reply cut short", "DEBUG", "+Value at:0x1 refcount:1 enc", true},
      {"INFO cut short", "INFO", "$200\r\n# Keyspace\r\n", true},
      {"LOADING at INFO", "INFO", "-LOADING Redis is loading the dataset in memory\r\n", false},
      {"LOADING at SELECT", "SELECT", "-LOADING Redis is loading the dataset in memory\r\n", false},
      {"LOADING for a while", "INFO", "-LOADING Redis is loading the dataset in memory\r\n", false,
       4},
      {"BUSY for a while", "SCAN", "-BUSY Redis is busy running a script.\r\n", false, 4},
      {"BUSY at TTL", "TTL", "-BUSY Redis is busy running a script.\r\n", false},
      {"BUSY at DEBUG", "DEBUG", "-BUSY Redis is busy running a script.\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeRedis redis;
    redis.pages[0]["0"] = {"9", {"a:1", "a:2", "a:3"}};
    redis.pages[0]["9"] = {"0", {"b:1"}};
    redis.ttl = {{"a:2", 100}};
    int fired = 0;
    redis.hook = [&](const std::vector<std::string>& cmd,
                     bool* close) -> std::optional<std::string> {
      // Once the set number of bad replies is spent, everything gets its normal answer. The count
      // runs across reconnects, so a new connection does not start the fault again.
      if (fired == c.times || cmd[0] != c.command) return std::nullopt;
      ++fired;
      *close = c.close;
      return c.reply;
    };
    FakeServer fake([&](const auto& cmd, bool* close) { return redis.Handle(cmd, close); });
    for (const char* pipeline : {"1", "256"}) {
      // Both runs share one fake, so the fault has to be armed again or the second run would meet
      // none.
      fired = 0;
      const quarn_test::Run run = RunQuarn(
          Exact({"-port", fake.port_text(), "-reportPath", dir.path(), "-pipeline", pipeline}));
      EXPECT_EQ(run.status, 0) << pipeline << ": " << run.out;
      EXPECT_EQ(run.err, "") << pipeline;
      std::string text;
      ASSERT_TRUE(
          ReadFile(dir.path() + "/redis-analysis-127.0.0.1-" + fake.port_text() + "-0.csv", &text));
      // Exact counts catch a repeated page added twice, which would give a:* more than 3 keys. The
      // average of 100 comes from a:2 alone, as the two keys without a TTL are left out of it.
      EXPECT_EQ(text, kHeader + "a:*,3,30.000 Bytes,2,100\nb:*,1,10.000 Bytes,1,0\n") << pipeline;
    }
  }
}

TEST_F(Fault, ServerThatStopsAnsweringEndsWithinTheTimeout) {
  FakeRedis redis;
  redis.pages[0]["0"] = {"0", {"a:1"}};
  redis.hook = [](const std::vector<std::string>& c, bool*) -> std::optional<std::string> {
    // An empty reply with the connection left open is silence; with *close set, as in the
    // dropped-connection case, the client would see the end at once and no timeout would be
    // tested.
    if (c[0] == "SCAN") return ""s;  // never answered
    return std::nullopt;
  };
  FakeServer fake([&](const auto& cmd, bool* close) { return redis.Handle(cmd, close); });
  const auto start = std::chrono::steady_clock::now();
  const quarn_test::Run run = RunAgainst(fake, {"-timeout", "1", "-retries", "1"});
  const auto took = std::chrono::steady_clock::now() - start;
  ExpectFailureLine(run, "database 0: SCAN 0 failed: timed out");
  // Two waits of 1 s and one back-off of 0.1 s, with room for a slow machine.
  EXPECT_GE(took, std::chrono::seconds(2));
  EXPECT_LT(took, std::chrono::seconds(15));
}

}  // namespace

namespace {

TEST(Connect, AnUnansweredConnectFailsWithoutRetries) {
  // A listener that never accepts, its backlog filled: the kernel drops
  // further SYNs, so a connect waits until it times out.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one at bind; getsockname reads it back below.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::vector<int> fillers;
  // Linux still queues a connection at a backlog of 0, so several are needed to fill it. They are
  // non-blocking because those that find the queue full would otherwise hang the test here.
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // Kept open until quarn has finished, since the queue has to stay full during its attempt.
    fillers.push_back(fd);
  }
  TempDir dir;
  const auto start = std::chrono::steady_clock::now();
  const quarn_test::Run run = RunQuarn(Exact({"-port", std::to_string(ntohs(addr.sin_port)),
                                              "-reportPath", dir.path() + "/r", "-timeout", "1"}));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "something wrong: cannot connect to 127.0.0.1:" +
                         std::to_string(ntohs(addr.sin_port)) + ": timed out\n");
  EXPECT_LT(took, std::chrono::seconds(5)) << "one attempt of 1 s, not six";
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

}  // namespace
