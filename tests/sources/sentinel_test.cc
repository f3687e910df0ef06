// Servers found through Redis Sentinel, against a real primary with two
// replicas watched by three Sentinels, all started by the test on loopback:
// the reports of a sweep found through them, a sweep on a replica, a
// Sentinel that does not answer, and a name none of them monitors.
#include "sources/sentinel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"

namespace quarn {
namespace {

using quarn_test::ReadFile;
using quarn_test::RedisServer;
using quarn_test::RefusingPort;
using quarn_test::RunQuarn;
using quarn_test::TempDir;

// An empty want also stands for a false return, and got is compared even then: "a:1," must leave
// it empty although its first entry parses.
TEST(ParseSentinels, Forms) {
  struct Case {
    std::string text;
    std::vector<std::pair<std::string, uint16_t>> want;  // empty: refused
  };
  const Case cases[] = {
      {"127.0.0.1:26379", {{"127.0.0.1", 26379}}},
      {"a:1,b:2,[::1]:3", {{"a", 1}, {"b", 2}, {"::1", 3}}},
      {"", {}},
      {"host", {}},
      {"host:", {}},
      {":26379", {}},
      {"host:0", {}},
      {"host:65536", {}},
      {"host:12x", {}},
      {"a:1,", {}},
      {"::1:26379", {}},  // IPv6 needs brackets
      {"[::1]26379", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, uint16_t>> got;
    EXPECT_EQ(ParseSentinels(c.text, &got), !c.want.empty()) << c.text;
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// Returns what stands between "name:" and the end of its line: from "cmdstat_scan:calls=5,usec=9"
// the name "cmdstat_scan" gives "calls=5,usec=9". A field that is absent gives "". The first match
// in the text wins, so pass a name that no earlier field ends with.
std::string Field(const std::string& info, const std::string& name) {
  const size_t at = info.find(name + ":");
  if (at == std::string::npos) return "";
  const size_t start = at + name.size() + 1;
  // On a last line without a line break find_first_of gives npos; the length is then huge and
  // substr stops at the end of the text.
  return info.substr(start, info.find_first_of("\r\n", start) - start);
}

// No reply, or one that is not a string, gives "", in which Field finds nothing and the counting
// helpers read 0.
std::string Info(RedisServer* server, const std::string& section) {
  quarn_test::Reply r = server->Command({"INFO", section});
  return r != nullptr && r->type == REDIS_REPLY_STRING ? std::string(r->str, r->len) : "";
}

// Waits up to 20 s for done(); false when it never held.
template <typename Done>
bool WaitFor(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The deadline is looked at between calls of done(), so one slow call can stretch the wait past
  // it.
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// One set of servers serves the whole suite, so command counters and roles carry over from test to
// test. Tests that count commands reset the statistics first, and the one that moves the primary
// has to run last.
class Sentinel : public ::testing::Test {
 protected:
  // The order matters: the replicas need the primary's port, and the Sentinels start once the data
  // is in place. A failed wait at the end leaves the setup at once.
  static void SetUpTestSuite() {
    primary_ = new RedisServer();
    for (int i = 0; i < 2; ++i) {
      replicas_[i] = new RedisServer({"replicaof 127.0.0.1 " + primary_->port_text()});
    }
    // Gives 3000 user keys and, for i = 0, 3, ... 2997, 1000 session keys: the 4000 that the tests
    // below expect. The sessions' 900 s must outlast the suite, or the counts would fall short.
    for (int i = 0; i < 3000; ++i) {
      primary_->Command({"SET", "user:" + std::to_string(i), "v"});
      if (i % 3 == 0) primary_->Command({"SET", "session:" + std::to_string(i), "s", "EX", "900"});
    }
    // Blocks until both replicas have acknowledged the writes, for 10 s at most, so that a sweep
    // of a replica finds the same keys as one of the primary.
    primary_->Command({"WAIT", "2", "10000"});
    for (int i = 0; i < 3; ++i) {
      // The 2 that ends the monitor line is the quorum: two of the three Sentinels must agree that
      // the primary is down before they start a failover by themselves.
      sentinels_[i] =
          new RedisServer({"sentinel monitor mymaster 127.0.0.1 " + primary_->port_text() + " 2",
                           "sentinel down-after-milliseconds mymaster 2000",
                           "sentinel failover-timeout mymaster 10000"},
                          false, true);
    }
    // Each Sentinel learns the replicas from the primary, and their links
    // from the replicas themselves.
    for (RedisServer* s : sentinels_) {
      ASSERT_TRUE(WaitFor([&] {
        quarn_test::Reply r = s->Command({"SENTINEL", "REPLICAS", "mymaster"});
        if (r == nullptr || r->type != REDIS_REPLY_ARRAY || r->elements != 2) return false;
        for (size_t i = 0; i < r->elements; ++i) {
          std::map<std::string, std::string> fields;
          const redisReply* e = r->element[i];
          // A replica is described by a flat list of names and values in turn, so k steps by two;
          // k + 1 keeps an odd last element from being read as a pair.
          for (size_t k = 0; k + 1 < e->elements; k += 2) {
            fields[std::string(e->element[k]->str, e->element[k]->len)] =
                std::string(e->element[k + 1]->str, e->element[k + 1]->len);
          }
          // Compared whole, since a replica held to be down carries more flags, as in
          // "s_down,slave". A field not reported reads as "" and keeps the wait going too.
          if (fields["flags"] != "slave" || fields["master-link-status"] != "ok") return false;
        }
        return true;
      }));
    }
  }
  // The Sentinels go first, so that none is left watching servers that vanish and starts a
  // failover. Slots a broken-off setup never filled are still null, and deleting those does
  // nothing.
  static void TearDownTestSuite() {
    for (RedisServer*& s : sentinels_) delete s;
    for (RedisServer*& s : replicas_) delete s;
    delete primary_;
  }

  static std::string SentinelList() {
    std::string list;
    for (RedisServer* s : sentinels_)
      list += (list.empty() ? "" : ",") + ("127.0.0.1:" + s->port_text());
    return list;
  }

  // Reads the number after "calls=", where stoull stops at the comma. A command not run since the
  // last CONFIG RESETSTAT has no line at all, which counts as 0.
  static uint64_t Scans(RedisServer* server) {
    const std::string calls = Field(Info(server, "commandstats"), "cmdstat_scan");
    const size_t at = calls.find("calls=");
    return at == std::string::npos ? 0 : std::stoull(calls.substr(at + 6));
  }

  // The line break before the group and the comma after the count pin both down: 13000 or 30001
  // would not match. The report is named after the master name, not an address. A missing file
  // ends this helper, not the test that called it.
  static void ExpectExactReport(const std::string& folder) {
    std::string csv;
    ASSERT_TRUE(ReadFile(folder + "/redis-analysis-mymaster-0.csv", &csv)) << folder;
    EXPECT_NE(csv.find("\nuser:*,3000,"), std::string::npos) << csv;
    EXPECT_NE(csv.find("\nsession:*,1000,"), std::string::npos) << csv;
  }

  static RedisServer* primary_;
  static RedisServer* replicas_[2];
  static RedisServer* sentinels_[3];
};

RedisServer* Sentinel::primary_ = nullptr;
RedisServer* Sentinel::replicas_[2] = {};
RedisServer* Sentinel::sentinels_[3] = {};

TEST_F(Sentinel, SweepsThePrimaryItNames) {
  // Sweeps of earlier tests have left SCANs in these counters; without the reset the zero expected
  // of the replicas could fail.
  for (RedisServer* s : {primary_, replicas_[0], replicas_[1]}) s->Command({"CONFIG", "RESETSTAT"});
  TempDir dir;
  const quarn_test::Run run =
      RunQuarn({"-sentinel", SentinelList(), "-master", "mymaster", "-reportPath", dir.path()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ExpectExactReport(dir.path());
  EXPECT_GT(Scans(primary_), 0u);
  EXPECT_EQ(Scans(replicas_[0]) + Scans(replicas_[1]), 0u);
}

TEST_F(Sentinel, ReplicasSweepsAHealthyReplica) {
  for (RedisServer* s : {primary_, replicas_[0], replicas_[1]}) s->Command({"CONFIG", "RESETSTAT"});
  TempDir dir;
  const quarn_test::Run run = RunQuarn(
      {"-sentinel", SentinelList(), "-master", "mymaster", "-replicas", "-reportPath", dir.path()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ExpectExactReport(dir.path());
  EXPECT_EQ(Scans(primary_), 0u);
  // Either replica may be chosen, so the sum is checked and not one of them.
  EXPECT_GT(Scans(replicas_[0]) + Scans(replicas_[1]), 0u);
}

// With -facts the server a Sentinel names is asked every key's TYPE and
// length command, here on a replica.
TEST_F(Sentinel, FactsAskedOfTheServerItNames) {
  for (RedisServer* s : {primary_, replicas_[0], replicas_[1]}) s->Command({"CONFIG", "RESETSTAT"});
  TempDir dir;
  const quarn_test::Run run = RunQuarn({"-sentinel", SentinelList(), "-master", "mymaster",
                                        "-replicas", "-facts", "-reportPath", dir.path()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err.find("warning"), std::string::npos) << run.err;
  ExpectExactReport(dir.path());
  auto calls = [](RedisServer* server, const std::string& command) -> uint64_t {
    const std::string stat = Field(Info(server, "commandstats"), "cmdstat_" + command);
    const size_t at = stat.find("calls=");
    return at == std::string::npos ? 0 : std::stoull(stat.substr(at + 6));
  };
  // Summed over both replicas, as either may be swept: 3000 + 1000 keys make 4000 of each kind.
  // Sweeping both would give 8000, and asking a key for two lengths would also exceed the total.
  uint64_t types = 0, lengths = 0;
  for (RedisServer* s : {replicas_[0], replicas_[1]}) {
    types += calls(s, "type");
    for (const char* c : {"strlen", "llen", "scard", "zcard", "hlen", "xlen"})
      lengths += calls(s, c);
  }
  EXPECT_EQ(types, 4000u);
  EXPECT_EQ(lengths, 4000u);
  EXPECT_EQ(calls(primary_, "type"), 0u);
}

TEST_F(Sentinel, PassesOverASentinelThatDoesNotAnswer) {
  RefusingPort dead;
  TempDir dir;
  // The dead address leads the list; at the end of it, a run could succeed without ever trying it.
  const quarn_test::Run run =
      RunQuarn({"-sentinel", "127.0.0.1:" + std::to_string(dead.port()) + "," + SentinelList(),
                "-master", "mymaster", "-reportPath", dir.path()});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ExpectExactReport(dir.path());
}

// Status 1 is for runs that fail after their arguments were accepted, 2 for arguments refused. The
// message may be on either output, so both are searched as one text.
TEST_F(Sentinel, Failures) {
  RefusingPort dead;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {{"-sentinel", SentinelList(), "-master", "other"}, 1, "monitors no primary named other"},
      {{"-sentinel", "127.0.0.1:" + std::to_string(dead.port()), "-master", "mymaster"},
       1,
       "no Sentinel answered for mymaster"},
      {{"-sentinel", SentinelList()}, 2, "-sentinel and -master go together"},
      {{"-master", "mymaster"}, 2, "-sentinel and -master go together"},
      {{"-sentinel", SentinelList(), "-master", "mymaster", "-port", "6379"},
       2,
       "-port does not go with -sentinel"},
      {{"-sentinel-password", "x"}, 2, "-sentinel-password goes only with -sentinel"},
      {{"-sentinel", "nohost", "-master", "mymaster"}, 2, "sentinel"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-reportPath", dir.path()});
    const quarn_test::Run run = RunQuarn(args);
    EXPECT_EQ(run.status, c.status) << c.message << ": " << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(c.message), std::string::npos)
        << c.message << ": " << run.out << run.err;
  }
}

// Last of the suite: the primary it leaves behind is another.
TEST_F(Sentinel, FailoverMidSweepSweepsTheNewPrimaryFromTheStart) {
  TempDir dir;
  // Slow enough that the failover comes in the middle of the sweep.
  quarn_test::QuarnProcess quarn({"-sentinel", SentinelList(), "-master", "mymaster", "-rate",
                                  "1500", "-reportPath", dir.path()});
  // At 1500 keys a second the 4000 keys take about 2.7 s, so 0.8 s in at most some 1200 have been
  // swept.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  // Forces the failover without the other Sentinels' agreement. The status reply says that it has
  // begun, not that it is done.
  quarn_test::Reply r = sentinels_[0]->Command({"SENTINEL", "FAILOVER", "mymaster"});
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->type, REDIS_REPLY_STATUS) << std::string(r->str, r->len);
  const quarn_test::Run run = quarn.Wait();
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  // Keys counted on the old primary must not be added to those of the new one: the counts are
  // still exactly 3000 and 1000.
  ExpectExactReport(dir.path());
  // It was told, and it began that database anew.
  EXPECT_NE(run.err.find("database 0: swept again from the start"), std::string::npos) << run.err;
  // Asks the Sentinel that ran the failover. Its reply is address, then port, and as all servers
  // share the loopback address, the port alone tells whether the primary changed.
  quarn_test::Reply now =
      sentinels_[0]->Command({"SENTINEL", "GET-MASTER-ADDR-BY-NAME", "mymaster"});
  ASSERT_EQ(now->type, REDIS_REPLY_ARRAY);
  EXPECT_NE(std::string(now->element[1]->str, now->element[1]->len), primary_->port_text());
}

}  // namespace
}  // namespace quarn
