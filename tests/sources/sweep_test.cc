// The sweep: its tallies of absorbed failures (Absorbed::Merge, by which a
// cluster adds each shard's to the run's), and the walk against servers
// whose SCAN would keep it going for ever: a cursor that comes round again,
// the same keys returned without end. Such a walk ends with status 1 and no
// report; a walk that asks an old cursor again after a dropped connection
// is no cycle.
#include "sources/sweep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

using quarn::Absorbed;

// One field of Absorbed: how to set it to a value of its own, and how to
// read it back as text.
struct Field {
  const char* name;
  std::function<void(Absorbed*, int)> set;  // the value is a small number
  std::function<std::string(const Absorbed&)> get;
  bool count;  // summed by a merge; else kept when set
};

const std::vector<Field>& Fields() {
  static const std::vector<Field> fields = {
      {"ttl_failures", [](Absorbed* a, int v) { a->ttl_failures = v; },
       [](const Absorbed& a) { return std::to_string(a.ttl_failures); }, true},
      {"first_ttl_failure",
       [](Absorbed* a, int v) { a->first_ttl_failure = "ttl " + std::to_string(v); },
       [](const Absorbed& a) { return a.first_ttl_failure; }, false},
      {"size_failures", [](Absorbed* a, int v) { a->size_failures = v; },
       [](const Absorbed& a) { return std::to_string(a.size_failures); }, true},
      {"first_size_failure",
       [](Absorbed* a, int v) { a->first_size_failure = "size " + std::to_string(v); },
       [](const Absorbed& a) { return a.first_size_failure; }, false},
      {"size_refused", [](Absorbed* a, int v) { a->size_refused = "debug " + std::to_string(v); },
       [](const Absorbed& a) { return a.size_refused; }, false},
      {"memory_refused",
       [](Absorbed* a, int v) { a->memory_refused = "memory " + std::to_string(v); },
       [](const Absorbed& a) { return a.memory_refused; }, false},
      {"type_refused", [](Absorbed* a, int v) { a->type_refused = "type " + std::to_string(v); },
       [](const Absorbed& a) { return a.type_refused; }, false},
      {"estimated", [](Absorbed* a, int v) { a->estimated = v; },
       [](const Absorbed& a) { return std::to_string(a.estimated); }, true},
      {"cost_refused", [](Absorbed* a, int v) { a->cost_refused = "cost " + std::to_string(v); },
       [](const Absorbed& a) { return a.cost_refused; }, false},
      {"config_refused",
       [](Absorbed* a, int v) { a->config_refused = "config " + std::to_string(v); },
       [](const Absorbed& a) { return a.config_refused; }, false},
  };
  return fields;
}

// Every field set, each to a value no other field has: base + its place.
Absorbed Filled(int base) {
  Absorbed a;
  for (size_t i = 0; i < Fields().size(); ++i) Fields()[i].set(&a, base + static_cast<int>(i));
  return a;
}

TEST(Absorbed, MergeCarriesEveryField) {
  struct Case {
    const char* name;
    bool into_filled;  // the tallies merged into are set, else empty
    bool from_filled;  // the tallies merged are set, else empty
  };
  const Case cases[] = {
      {"into empty tallies: every field arrives", false, true},
      {"empty tallies merged: every field stays", true, false},
      {"both set: counts add up, the first failures and refusals stay", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Absorbed into = c.into_filled ? Filled(10) : Absorbed();
    const Absorbed from = c.from_filled ? Filled(100) : Absorbed();
    into.Merge(from);
    for (size_t i = 0; i < Fields().size(); ++i) {
      const Field& f = Fields()[i];
      SCOPED_TRACE(f.name);
      const int mine = 10 + static_cast<int>(i);
      const int theirs = 100 + static_cast<int>(i);
      Absorbed want;
      if (f.count) {
        f.set(&want, (c.into_filled ? mine : 0) + (c.from_filled ? theirs : 0));
      } else {
        f.set(&want, c.into_filled ? mine : theirs);
      }
      EXPECT_EQ(f.get(into), f.get(want));
    }
  }
}

// A first failure belongs with its count: tallies that had none take the
// other's first failure, even where they held a stale text.
TEST(Absorbed, FirstFailureFollowsTheFirstCountedFailure) {
  Absorbed into;
  into.first_ttl_failure = "left over";
  Absorbed from;
  from.ttl_failures = 2;
  from.first_ttl_failure = "ERR ttl";
  into.Merge(from);
  EXPECT_EQ(into.ttl_failures, 2u);
  EXPECT_EQ(into.first_ttl_failure, "ERR ttl");
}

}  // namespace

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
