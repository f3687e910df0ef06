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
#include "tests/sources/fake_client.h"
#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include "storages/redis.h"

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
      // The tallies merged into hold small values, the ones merged large.
      {"idle",
       [](Absorbed* a, int v) {
         a->idle = v < 50 ? quarn::IdleFact::kIdle : quarn::IdleFact::kFreq;
       },
       [](const Absorbed& a) { return std::to_string(static_cast<int>(a.idle)); }, false},
      {"idle_learnt", [](Absorbed* a, int) { a->idle_learnt = true; },
       [](const Absorbed& a) { return std::to_string(a.idle_learnt); }, false},
      {"idle_refused",
       [](Absorbed* a, int v) { a->idle_refused = "object " + std::to_string(v); },
       [](const Absorbed& a) { return a.idle_refused; }, false},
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

namespace quarn {
namespace {

using namespace std::string_literals;
using quarn_test::Error;
using quarn_test::FakeRedis;
using quarn_test::FakeServer;
using quarn_test::Int;
using storages::RedisClient;
using Reason = Status::Reason;
// What the sink was given for one key.
struct Counted {
  std::string key;
  int64_t ttl;
  uint64_t size;
  bool operator==(const Counted&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Counted& c) {
  return os << "{" << c.key << " ttl " << c.ttl << " size " << c.size << "}";
}

class Recorder : public KeySink {
 public:
  void Add(const KeyFacts& f) override { keys.push_back({std::string(f.key), f.ttl, f.size}); }
  std::vector<Counted> keys;
};

// Commands the fake received that begin with prefix.
int CountCommands(FakeServer& fake, const std::vector<std::string>& prefix) {
  int n = 0;
  for (const auto& c : fake.Commands()) {
    if (c.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), c.begin())) ++n;
  }
  return n;
}

using quarn_test::Connect;

// One sweep of database 0 of a fake, with what it left.
struct Outcome {
  Status status;
  uint64_t keys = 0;  // Sweep::keys()
  Absorbed absorbed;
  std::vector<Counted> counted;
};

Outcome SweepFake(FakeServer& fake, SweepOptions options, SweepProgress* progress = nullptr) {
  const std::vector<Delimiter> delimiters = MakeDelimiters({"#", ":"});
  options.pattern = MatchPattern(delimiters);
  options.delimiters = &delimiters;
  options.progress = progress;
  options.run_id = quarn_test::kFakeRunId;
  Outcome out;
  std::unique_ptr<RedisClient> client = Connect(fake);
  if (client == nullptr) return out;
  Recorder sink;
  Sweep sweep(client.get(), 0, options, &out.absorbed, &sink);
  out.status = sweep.Run();
  out.keys = sweep.keys();
  out.counted = sink.keys;
  return out;
}

SweepOptions WithPipeline(size_t pipeline, int retries = 5) {
  SweepOptions o;
  o.pipeline = pipeline;
  o.retries = retries;
  return o;
}

// Three pages: a few keys, one without a delimiter, and a page larger than
// the middle pipeline depth.
void ThreePages(FakeRedis* redis) {
  redis->pages[0]["0"] = {"6", {"a:1", "a:2", "b#1", "nodelimiter"}};
  std::vector<std::string> d;
  for (int i = 0; i < 20; ++i) d.push_back("d:" + std::to_string(i));
  redis->pages[0]["6"] = {"1", d};
  redis->pages[0]["1"] = {"0", {"c:1"}};
}

std::vector<Counted> ThreePagesCounted(int64_t ttl = -1, uint64_t size = 10) {
  std::vector<Counted> want = {{"a:1", ttl, size}, {"a:2", ttl, size}, {"b#1", ttl, size}};
  for (int i = 0; i < 20; ++i) want.push_back({"d:" + std::to_string(i), ttl, size});
  want.push_back({"c:1", ttl, size});
  return want;
}

std::vector<Counted> Without(std::vector<Counted> all, const std::string& key) {
  std::erase_if(all, [&](const Counted& c) { return c.key == key; });
  return all;
}

std::vector<Counted> With(std::vector<Counted> all, const std::string& key, int64_t ttl,
                          uint64_t size) {
  for (Counted& c : all) {
    if (c.key == key) c = {key, ttl, size};
  }
  return all;
}

// A hook that answers the first `command arg...` request with reply; each
// call gives a hook of its own state.
std::function<FakeRedis::Hook()> Once(std::vector<std::string> prefix, std::string reply) {
  return [=] {
    auto fired = std::make_shared<bool>(false);
    return [=](const std::vector<std::string>& c, bool*) -> std::optional<std::string> {
      if (*fired || c.size() < prefix.size() ||
          !std::equal(prefix.begin(), prefix.end(), c.begin())) {
        return std::nullopt;
      }
      *fired = true;
      return reply;
    };
  };
}

// A hook that answers every request to which `answer` gives a reply.
std::function<FakeRedis::Hook()> Always(
    std::function<std::optional<std::string>(const std::vector<std::string>&)> answer) {
  return [=] { return [=](const std::vector<std::string>& c, bool*) { return answer(c); }; };
}

TEST(Walk, KeyRulesAtEveryPipelineDepth) {
  struct Case {
    std::string name;
    SizeMetric size = SizeMetric::kSerialized;
    std::map<std::string, long long> ttl = {};
    std::function<FakeRedis::Hook()> hook = {};
    std::vector<Counted> want = {};
    uint64_t ttl_failures = 0;
    std::string first_ttl_failure = {};
    uint64_t size_failures = 0;
    std::string size_refused = {};  // part of Absorbed::size_refused; empty: none
    // Checks of the commands the fake received, at this pipeline depth.
    std::function<void(FakeServer&, size_t pipeline)> commands = {};
    std::vector<size_t> pipelines = {1, 8, 1024};
  };
  const std::vector<Case> cases = {
      {.name = "every key asked once",
       .ttl = {{"a:1", 50}},
       .want = With(ThreePagesCounted(), "a:1", 50, 10),
       .commands =
           [](FakeServer& fake, size_t) {
             EXPECT_EQ(CountCommands(fake, {"SCAN", "0", "MATCH", "*[#:]*", "COUNT", "3000"}), 1);
             EXPECT_EQ(CountCommands(fake, {"SCAN", "6"}), 1);
             EXPECT_EQ(CountCommands(fake, {"SCAN", "1"}), 1);
             EXPECT_EQ(CountCommands(fake, {"TTL"}), 24);
             EXPECT_EQ(CountCommands(fake, {"DEBUG", "OBJECT"}), 24);
             EXPECT_EQ(CountCommands(fake, {"TTL", "nodelimiter"}), 0);
           }},
      {.name = "TTL -2: gone before it was asked about",
       .ttl = {{"a:2", -2}},
       .want = Without(ThreePagesCounted(), "a:2"),
       .commands =
           [](FakeServer& fake, size_t pipeline) {
             // One request at a time, the TTL's answer comes before the
             // size would be asked for.
             if (pipeline == 1) {
               EXPECT_EQ(CountCommands(fake, {"DEBUG", "OBJECT", "a:2"}), 0);
             }
           }},
      {.name = "DEBUG OBJECT says no such key",
       .hook = Once({"DEBUG", "OBJECT", "d:5"}, Error("ERR no such key")),
       .want = Without(ThreePagesCounted(), "d:5")},
      {.name = "MEMORY USAGE says nil: gone",
       .size = SizeMetric::kMemory,
       .hook = Once({"MEMORY", "USAGE", "d:7"}, "$-1\r\n"),
       .want = Without(ThreePagesCounted(), "d:7"),
       .commands =
           [](FakeServer& fake, size_t) {
             EXPECT_EQ(CountCommands(fake, {"DEBUG"}), 0);
             EXPECT_EQ(CountCommands(fake, {"MEMORY", "USAGE", "d:7", "SAMPLES", "0"}), 1);
             EXPECT_EQ(CountCommands(fake, {"MEMORY", "USAGE"}), 24);
           }},
      {.name = "MEMORY USAGE of 0 bytes is counted",
       .size = SizeMetric::kMemory,
       .hook = Once({"MEMORY", "USAGE", "d:7"}, Int(0)),
       .want = With(ThreePagesCounted(), "d:7", -1, 0)},
      {.name = "DEBUG refused: not asked again",
       .hook = Always([](const std::vector<std::string>& c) -> std::optional<std::string> {
         if (c[0] != "DEBUG") return std::nullopt;
         return Error("NOPERM this user has no permissions to run the 'debug' command");
       }),
       .want = ThreePagesCounted(-1, 0),
       .size_refused = "NOPERM this user has no permissions",
       .commands =
           [](FakeServer& fake, size_t pipeline) {
             // Only those already in flight when the refusal came back: at
             // most one per key of the window.
             const int debugs = CountCommands(fake, {"DEBUG"});
             EXPECT_GE(debugs, 1);
             EXPECT_LE(debugs, static_cast<int>(pipeline));
           }},
      {.name = "TTL unreadable: counted as TTL 0",
       .ttl = {{"d:3", -7}},
       .hook = Once({"TTL", "a:2"}, Error("ERR odd")),
       .want = With(With(ThreePagesCounted(), "a:2", 0, 10), "d:3", 0, 10),
       .ttl_failures = 2,
       .first_ttl_failure = "ERR odd"},
      {.name = "size unreadable: counted as 0 bytes",
       .hook = Once({"DEBUG", "OBJECT", "a:1"}, "+Value at:0x1 refcount:1 encoding:embstr\r\n"),
       .want = With(ThreePagesCounted(), "a:1", -1, 0),
       .size_failures = 1},
      {.name = "LOADING and BUSY are waited for",
       .hook =
           [] {
             auto loading = std::make_shared<int>(2);
             auto busy = std::make_shared<int>(1);
             return [=](const std::vector<std::string>& c, bool*) -> std::optional<std::string> {
               if (c[0] == "SCAN" && c[1] == "6" && (*loading)-- > 0) {
                 return Error("LOADING Redis is loading the dataset in memory");
               }
               if (c[0] == "TTL" && c[1] == "c:1" && (*busy)-- > 0) {
                 return Error("BUSY Redis is busy running a script.");
               }
               return std::nullopt;
             };
           },
       .want = ThreePagesCounted(),
       .commands =
           [](FakeServer& fake, size_t) {
             EXPECT_EQ(CountCommands(fake, {"SCAN", "6"}), 3);
             EXPECT_EQ(CountCommands(fake, {"TTL", "c:1"}), 2);
           }},
      // A replica with replica-serve-stale-data no says MASTERDOWN of
      // every key while its link is down: taken for the key's own TTL or
      // size, a blip of the link counted keys as expiring at once, or as
      // 0 bytes, in a report of status 0.
      {.name = "MASTERDOWN is waited for, not taken for the key's TTL or size",
       .hook =
           [] {
             auto ttl = std::make_shared<int>(1);
             auto size = std::make_shared<int>(1);
             return [=](const std::vector<std::string>& c, bool*) -> std::optional<std::string> {
               const std::string down = Error(
                   "MASTERDOWN Link with MASTER is down and replica-serve-stale-data is set "
                   "to 'no'.");
               if (c[0] == "TTL" && c[1] == "a:2" && (*ttl)-- > 0) return down;
               if (c[0] == "DEBUG" && c.size() > 2 && c[2] == "d:3" && (*size)-- > 0) return down;
               return std::nullopt;
             };
           },
       .want = ThreePagesCounted(),
       .commands =
           [](FakeServer& fake, size_t) {
             EXPECT_GE(CountCommands(fake, {"TTL", "a:2"}), 2);
             EXPECT_GE(CountCommands(fake, {"DEBUG", "OBJECT", "d:3"}), 2);
           }},
  };
  for (const Case& c : cases) {
    for (const size_t pipeline : c.pipelines) {
      SCOPED_TRACE(c.name + ", pipeline " + std::to_string(pipeline));
      FakeRedis redis;
      ThreePages(&redis);
      redis.ttl = c.ttl;
      if (c.hook) redis.hook = c.hook();
      FakeServer fake([&](const auto& cmd, bool* close) { return redis.Handle(cmd, close); });
      SweepOptions options = WithPipeline(pipeline);
      options.size = c.size;
      const Outcome out = SweepFake(fake, options);
      ASSERT_TRUE(out.status.ok()) << out.status.ToString();
      EXPECT_EQ(out.counted, c.want);
      EXPECT_EQ(out.keys, c.want.size());
      EXPECT_EQ(out.absorbed.ttl_failures, c.ttl_failures);
      EXPECT_EQ(out.absorbed.first_ttl_failure, c.first_ttl_failure);
      EXPECT_EQ(out.absorbed.size_failures, c.size_failures);
      if (c.size_refused.empty()) {
        EXPECT_EQ(out.absorbed.size_refused, "");
      } else {
        EXPECT_NE(out.absorbed.size_refused.find(c.size_refused), std::string::npos)
            << out.absorbed.size_refused;
      }
      if (c.commands) c.commands(fake, pipeline);
    }
  }
}

TEST(Walk, FailingPages) {
  struct Case {
    std::string name;
    std::string reply;  // to every SCAN of the second page
    int scans;          // SCANs of it sent: once, and once per retry
    std::string message;
    Reason reason;
  };
  const Case cases[] = {
      {"refused: asked again, then given up", Error("ERR try again later"), 3,
       "SCAN 6 failed: ERR try again later (gave up after 2 retries)", Reason::kNone},
      {"LOADING that outlasts the retries", Error("LOADING Redis is loading the dataset"), 3,
       "SCAN 6 failed: LOADING Redis is loading the dataset (gave up after 2 retries)",
       Reason::kLoading},
      {"refused by an ACL: not asked again",
       Error("NOPERM this user has no permissions to run the 'scan' command"), 1,
       "SCAN 6 failed: NOPERM this user has no permissions to run the 'scan' command",
       Reason::kRefused},
      {"unknown (renamed): not asked again", Error("ERR unknown command 'SCAN'"), 1,
       "SCAN 6 failed: ERR unknown command 'SCAN'", Reason::kRefused},
  };
  for (const Case& c : cases) {
    for (const size_t pipeline : {1, 1024}) {
      SCOPED_TRACE(c.name + ", pipeline " + std::to_string(pipeline));
      FakeRedis redis;
      ThreePages(&redis);
      redis.hook = [&](const std::vector<std::string>& cmd, bool*) -> std::optional<std::string> {
        if (cmd[0] == "SCAN" && cmd[1] == "6") return c.reply;
        return std::nullopt;
      };
      FakeServer fake([&](const auto& cmd, bool* close) { return redis.Handle(cmd, close); });
      const Outcome out = SweepFake(fake, WithPipeline(pipeline, 2));
      EXPECT_FALSE(out.status.ok());
      EXPECT_EQ(out.status.ToString(), c.message);
      EXPECT_EQ(out.status.reason(), c.reason);
      EXPECT_EQ(CountCommands(fake, {"SCAN", "6"}), c.scans);
      EXPECT_EQ(CountCommands(fake, {"SCAN", "1"}), 0);
      // Only whole pages before the failure reach the sink: the first page
      // when it was answered before the refusal came, nothing otherwise.
      const std::vector<Counted> all = ThreePagesCounted();
      const std::vector<Counted> first_page(all.begin(), all.begin() + 3);
      EXPECT_EQ(out.keys, out.counted.size());
      if (pipeline == 1) {
        EXPECT_EQ(out.counted, first_page);
      } else {
        EXPECT_TRUE(out.counted.empty() || out.counted == first_page);
      }
    }
  }
}

// Drops the connection, without a reply, at the first `times[key]` TTL
// requests for each key named.
FakeRedis::Hook DropAtTtl(std::map<std::string, int> times) {
  auto left = std::make_shared<std::map<std::string, int>>(std::move(times));
  return [=](const std::vector<std::string>& c, bool* close) -> std::optional<std::string> {
    if (c[0] != "TTL") return std::nullopt;
    auto it = left->find(c[1]);
    if (it == left->end() || it->second == 0) return std::nullopt;
    --it->second;
    *close = true;
    return ""s;
  };
}

TEST(Walk, RetryBudgetStartsAnewAfterEachCountedPage) {
  struct Case {
    std::string name;
    std::map<std::string, int> drops;  // at the TTL of these keys, this often
    bool ok;
  };
  const Case cases[] = {
      // Three faults in one sweep, each followed by a counted page.
      {"dropped once on every page", {{"a:1", 1}, {"d:0", 1}, {"c:1", 1}}, true},
      {"dropped twice in a row on one page", {{"d:0", 2}}, false},
  };
  for (const Case& c : cases) {
    for (const size_t pipeline : {1, 1024}) {
      SCOPED_TRACE(c.name + ", pipeline " + std::to_string(pipeline));
      FakeRedis redis;
      ThreePages(&redis);
      redis.hook = DropAtTtl(c.drops);
      FakeServer fake([&](const auto& cmd, bool* close) { return redis.Handle(cmd, close); });
      const Outcome out = SweepFake(fake, WithPipeline(pipeline, 1));
      const std::vector<Counted> all = ThreePagesCounted();
      if (c.ok) {
        EXPECT_TRUE(out.status.ok()) << out.status.ToString();
        EXPECT_EQ(out.counted, all);  // exact: no key lost, none twice
      } else {
        // Closed or reset, as the peer's close meets requests still unread.
        EXPECT_TRUE(out.status.ToString().starts_with("TTL failed: ")) << out.status.ToString();
        EXPECT_TRUE(out.status.ToString().ends_with(" (gave up after 1 retries)"))
            << out.status.ToString();
        EXPECT_EQ(out.counted, std::vector<Counted>(all.begin(), all.begin() + 3));
      }
      EXPECT_EQ(out.keys, out.counted.size());
    }
  }
}

// Records every report of progress.
class ProgressRecorder : public SweepProgress {
 public:
  void Advanced(double covered, uint64_t keys) override { seen.push_back({covered, keys}); }
  std::vector<std::pair<double, uint64_t>> seen;
};

TEST(Walk, ProgressNeverGoesBackAcrossReconnects) {
  // The cursors of a hash table of 8 buckets in the order Redis walks them:
  // their bit-reversed values grow.
  const std::vector<std::string> order = {"0", "4", "2", "6", "1", "5", "3", "7"};
  for (const size_t pipeline : {1, 1024}) {
    SCOPED_TRACE("pipeline " + std::to_string(pipeline));
    FakeRedis redis;
    std::set<std::string> keyspace;
    for (size_t i = 0; i < order.size(); ++i) {
      std::vector<std::string> keys;
      for (int k = 0; k < 3; ++k) keys.push_back("p" + order[i] + ":" + std::to_string(k));
      keyspace.insert(keys.begin(), keys.end());
      redis.pages[0][order[i]] = {i + 1 < order.size() ? order[i + 1] : "0", keys};
    }
    // Mid-page, on the fourth page and again on the sixth.
    redis.hook = DropAtTtl({{"p6:1", 1}, {"p5:2", 1}});
    FakeServer fake([&](const auto& cmd, bool* close) { return redis.Handle(cmd, close); });
    ProgressRecorder progress;
    const Outcome out = SweepFake(fake, WithPipeline(pipeline), &progress);
    ASSERT_TRUE(out.status.ok()) << out.status.ToString();
    EXPECT_EQ(CountCommands(fake, {"SELECT"}), 3);  // both drops happened

    std::set<std::string> counted;
    for (const Counted& c : out.counted) EXPECT_TRUE(counted.insert(c.key).second) << c.key;
    EXPECT_EQ(counted, keyspace);
    EXPECT_EQ(out.keys, keyspace.size());

    ASSERT_FALSE(progress.seen.empty());
    for (size_t i = 0; i < progress.seen.size(); ++i) {
      const auto [covered, keys] = progress.seen[i];
      EXPECT_GE(covered, 0.0) << i;
      EXPECT_LT(covered, 1.0) << i;
      if (i > 0) {
        EXPECT_GE(covered, progress.seen[i - 1].first) << i;
        EXPECT_GE(keys, progress.seen[i - 1].second) << i;
      }
    }
    EXPECT_EQ(progress.seen.back().second, keyspace.size());
    // Pages up to cursor 1 were counted before the last ones: half the
    // table at least was reported covered.
    EXPECT_GE(progress.seen.back().first, 0.5);
  }
}

// A SCAN reply whose key list holds n keys, of which only the first
// `sent` are in the bytes.
std::string ScanReplyAnnouncing(size_t n, size_t sent) {
  std::string raw = "*2\r\n$1\r\n0\r\n*" + std::to_string(n) + "\r\n";
  for (size_t i = 0; i < sent; ++i) raw += "$3\r\nk:1\r\n";
  return raw;
}

TEST(ReplyBound, ArraysOfMoreThan2To20ElementsAreRefusedAtTheHeader) {
  constexpr size_t kBound = size_t{1} << 20;
  struct Case {
    std::string name;
    std::string raw;
    bool ok;
  };
  const Case cases[] = {
      {"2^20 keys", ScanReplyAnnouncing(kBound, kBound), true},
      {"2^20 + 1 keys", ScanReplyAnnouncing(kBound + 1, kBound + 1), false},
      {"2^20 + 1 announced, 3 sent", ScanReplyAnnouncing(kBound + 1, 3), false},
      {"288888888 announced, 3 sent", ScanReplyAnnouncing(288888888, 3), false},
      {"10^9 announced at the top", "*1000000000\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t cursor = 7;
    std::vector<std::string> keys;
    const Status s = storages::ParseScanReply(c.raw, &cursor, &keys);
    EXPECT_EQ(s.ok(), c.ok) << s.ToString();
    if (c.ok) {
      EXPECT_EQ(keys.size(), kBound);
      EXPECT_EQ(cursor, 0u);
    } else {
      EXPECT_TRUE(s.IsTransport()) << s.ToString();
      // The header alone is refused: the reply is not waited for.
      EXPECT_NE(s.ToString(), "reply cut short");
      EXPECT_TRUE(keys.empty());
      EXPECT_EQ(cursor, 7u);
    }
  }
}

TEST(ReplyBound, AnAbsurdHeaderBreaksTheConnection) {
  FakeServer fake([](const std::vector<std::string>& cmd, bool*) -> std::string {
    if (cmd[0] == "SCAN") return "*1000000000\r\n";  // and nothing more
    return "+OK\r\n";
  });
  std::unique_ptr<RedisClient> client = Connect(fake);
  ASSERT_NE(client, nullptr);
  client->SendScan(0, "*", 10);
  uint64_t cursor = 0;
  std::vector<std::string> keys;
  const Status s = client->ReceiveScan(&cursor, &keys);
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(s.IsTransport()) << s.ToString();  // worth a reconnect, not a wait
  EXPECT_TRUE(s.IsFault());
  EXPECT_EQ(s.code(), Status::Code::kProtocol) << s.ToString();
  EXPECT_EQ(s.ToString().find("Out of memory"), std::string::npos) << s.ToString();
  // Broken: later requests get the same failure without a reply read.
  const Status after = client->Select(0);
  EXPECT_EQ(after.ToString(), s.ToString());
  EXPECT_EQ(CountCommands(fake, {"SELECT"}), 0);
}

// Requests queued and flushed reach the server before any reply is awaited,
// so it works on them while the client takes the replies it already has;
// without a flush they wait for the next reply awaited.
TEST(Pipeline, FlushSendsTheQueuedRequestsAtOnce) {
  FakeServer fake([](const std::vector<std::string>& cmd, bool*) -> std::string {
    return cmd[0] == "TTL" ? Int(cmd[1] == "a:1" ? 5 : -1) : "+OK\r\n";
  });
  std::unique_ptr<RedisClient> client = Connect(fake);
  ASSERT_NE(client, nullptr);
  client->SendTtl("a:1");
  client->SendTtl("a:2");
  const auto ttls = [&fake] { return CountCommands(fake, {"TTL"}); };
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ttls(), 0) << "queued requests went out before a flush";
  client->Flush();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (ttls() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(ttls(), 2) << "the flushed requests did not reach the server unasked";
  int64_t first = 0;
  int64_t second = 0;
  ASSERT_TRUE(client->ReceiveTtl(&first).ok());
  ASSERT_TRUE(client->ReceiveTtl(&second).ok());
  EXPECT_EQ(first, 5);
  EXPECT_EQ(second, -1);
  client->Flush();  // nothing queued: a no-op, the connection still works
  client->SendTtl("a:1");
  ASSERT_TRUE(client->ReceiveTtl(&first).ok());
  EXPECT_EQ(first, 5);
}

// One request at a time, the next page is asked for only once every
// request of the pages received has gone out; a size request skipped as
// the last of them must not end the walk.
TEST(Walk, OneAtATimeASkippedLastSizeRequestDoesNotEndTheWalk) {
  struct Case {
    std::string name;
    std::map<std::string, long long> ttl;
    std::function<FakeRedis::Hook()> hook;
    std::vector<Counted> want;
  };
  const Case cases[] = {
      {"the page's last key is gone (TTL -2)",
       {{"b#1", -2}},
       nullptr,
       Without(ThreePagesCounted(), "b#1")},
      {"DEBUG refused",
       {},
       Always([](const std::vector<std::string>& c) -> std::optional<std::string> {
         if (c[0] != "DEBUG") return std::nullopt;
         return Error("NOPERM this user has no permissions to run the 'debug' command");
       }),
       ThreePagesCounted(-1, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRedis redis;
    ThreePages(&redis);
    redis.ttl = c.ttl;
    if (c.hook) redis.hook = c.hook();
    FakeServer fake([&](const auto& cmd, bool* close) { return redis.Handle(cmd, close); });
    const Outcome out = SweepFake(fake, WithPipeline(1));
    ASSERT_TRUE(out.status.ok()) << out.status.ToString();
    EXPECT_EQ(out.counted, c.want);
    EXPECT_EQ(CountCommands(fake, {"SCAN", "6"}), 1);
    EXPECT_EQ(CountCommands(fake, {"SCAN", "1"}), 1);
  }
}

// A paced page is a quarter of the bound's SCAN time on a short round
// trip, the keys of two round trips at the pace's ceiling rate on a long
// one, and never over half the bound's SCAN time.
TEST(PacedPages, GrowWithTheRoundTripWithinHalfTheBound) {
  using std::chrono::microseconds;
  struct Case {
    int64_t bound_us, round_trip_us;
    uint64_t count;
  } cases[] = {
      {2000, 0, ScanCountFor(microseconds(500))},    // loopback: a quarter of the bound
      {2000, 500, ScanCountFor(microseconds(500))},  // two round trips hold fewer keys
      {2000, 1200, 2 * 1200 * Pace::kKeysPerMs / 1000},
      {2000, 5000, ScanCountFor(microseconds(1000))},  // half the bound at most
      {8000, 1200, ScanCountFor(microseconds(2000))},  // a looser bound's quarter is more
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PacedPageCount(microseconds(c.bound_us), microseconds(c.round_trip_us)), c.count)
        << c.bound_us << " us bound, " << c.round_trip_us << " us round trip";
  }
  EXPECT_LT(ScanCountFor(microseconds(500)), 2 * 1200 * Pace::kKeysPerMs / 1000);
  EXPECT_GT(ScanCountFor(microseconds(1000)), 2 * 1200 * Pace::kKeysPerMs / 1000);
}

// Over a long round trip a page is sized by the SCAN's own round trip, its
// wait behind the window's queue included; on a short one (loopback) by the
// network's, whatever the SCAN's.
TEST(PacedPages, SizedByTheScansRoundTripOverALongOne) {
  using std::chrono::microseconds;
  struct Case {
    int64_t bound_us, rest_us, scan_us, round_trip_us;
  } cases[] = {
      {2000, 30, 1200, 30},      // loopback: the queue's wait does not count
      {2000, 650, 1800, 650},    // 0.65 ms: still the network's
      {2000, 999, 2500, 999},    // just under half the bound
      {2000, 1000, 2500, 2500},  // half of it: the SCAN's
      {2000, 1150, 0, 1150},     // no SCAN timed yet
      {2000, 1150, 900, 1150},   // never below the network's
      {8000, 1150, 2800, 1150},  // a looser bound's half is longer
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        PagedRoundTrip(microseconds(c.bound_us), microseconds(c.rest_us), microseconds(c.scan_us)),
        microseconds(c.round_trip_us))
        << c.bound_us << " us bound, " << c.rest_us << " us at rest, " << c.scan_us << " us SCAN";
  }
  // Through it, such a page is larger than the resting round trip's.
  EXPECT_GT(PacedPageCount(microseconds(2000), microseconds(2500)),
            PacedPageCount(microseconds(2000), microseconds(1150)));
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

using quarn_test::FaultProxy;
using quarn_test::RedisServer;

// The connections a server has accepted so far (INFO stats).
uint64_t ConnectionsReceived(RedisServer& server) {
  const std::string info = quarn_test::ReplyText(server.Command({"INFO", "stats"}));
  const std::optional<std::string> n = storages::ParseInfoField(info, "total_connections_received");
  uint64_t value = 0;
  EXPECT_TRUE(n.has_value() && storages::ParseUint64(*n, &value)) << info;
  return value;
}

// One sweep of database db on port as user (password "pw"), its keys in
// out.counted, and the connections the server accepted meanwhile.
struct RealSweep {
  Outcome out;
  uint64_t connections = 0;
};

RealSweep SweepServer(RedisServer& server, uint16_t port, const std::string& user, uint64_t db,
                      SweepOptions options) {
  const std::vector<Delimiter> delimiters = MakeDelimiters({":"});
  options.pattern = MatchPattern(delimiters);
  options.delimiters = &delimiters;
  RealSweep result;
  storages::ConnectOptions connect;
  connect.user = user;
  connect.timeout = std::chrono::seconds(10);  // against a hang, never reached when all is well
  std::unique_ptr<RedisClient> client;
  const Status dialled =
      RedisClient::NewRedisClient("127.0.0.1", port, user.empty() ? "" : "pw", &client, connect);
  EXPECT_TRUE(dialled.ok()) << dialled.ToString();
  if (!dialled.ok()) return result;
  std::string version;
  EXPECT_TRUE(client->ServerVersion(&version, &options.run_id).ok());
  const uint64_t before = ConnectionsReceived(server);
  Recorder sink;
  Sweep sweep(client.get(), db, options, &result.out.absorbed, &sink);
  result.out.status = sweep.Run();
  result.out.keys = sweep.keys();
  result.out.counted = sink.keys;
  result.connections = ConnectionsReceived(server) - before;
  return result;
}

// Database 3 holds three:0 to three:2999, with TTLs of 1000 s on every
// seventh; database 0 holds others, which a connection that did not
// SELECT 3 would walk instead.
void SeedThreeDatabases(RedisServer& server) {
  Ok(server, {"EVAL",
              "for i=0,2999 do redis.call('SET','three:'..i,'v') if i%7==0 then "
              "redis.call('EXPIRE','three:'..i,1000) end end",
              "0"});
  // EVAL runs in the database of the caller: 0 above, moved to 3 here.
  Ok(server, {"EVAL", "for i=0,2999 do redis.call('MOVE','three:'..i,3) end", "0"});
  Ok(server, {"EVAL", "for i=0,499 do redis.call('SET','zero:'..i,'v') end", "0"});
}

std::set<std::string> KeysOf(const std::vector<Counted>& counted) {
  std::set<std::string> keys;
  for (const Counted& c : counted) EXPECT_TRUE(keys.insert(c.key).second) << c.key << " twice";
  return keys;
}

std::set<std::string> ThreeKeys() {
  std::set<std::string> keys;
  for (int i = 0; i < 3000; ++i) keys.insert("three:" + std::to_string(i));
  return keys;
}

SweepOptions Scans(ScanConnection scans, int retries = 2) {
  SweepOptions o;
  o.scans = scans;
  o.retries = retries;
  o.max_block_ms = 1;  // pages of a few hundred keys: the walk takes many
  return o;
}

// The SCANs' own connection is opened as the keys' is: the same ACL user
// (the default user is off, so a connection without it gets NOAUTH), the
// same database (another one holds other keys), one more connection than
// a sweep on one.
TEST(ScanConnection, OpensAsTheKeysConnectionDoes) {
  RedisServer server({"user sweeper on >pw ~* +@all"});
  SeedThreeDatabases(server);
  Ok(server, {"ACL", "SETUSER", "default", "off"});
  const RealSweep shared =
      SweepServer(server, server.port(), "sweeper", 3, Scans(ScanConnection::kShared));
  ASSERT_TRUE(shared.out.status.ok()) << shared.out.status.ToString();
  const RealSweep own =
      SweepServer(server, server.port(), "sweeper", 3, Scans(ScanConnection::kOwn));
  ASSERT_TRUE(own.out.status.ok()) << own.out.status.ToString();
  EXPECT_EQ(KeysOf(own.out.counted), ThreeKeys());
  EXPECT_EQ(own.out.keys, 3000u);
  EXPECT_EQ(own.connections, shared.connections + 1);
  // The TTLs are those of database 3's keys: every seventh expires.
  for (const Counted& c : own.out.counted) {
    uint64_t i = 0;
    ASSERT_TRUE(storages::ParseUint64(std::string_view(c.key).substr(6), &i)) << c.key;
    if (i % 7 == 0) {
      EXPECT_GE(c.ttl, 990) << c.key;
      EXPECT_LE(c.ttl, 1000) << c.key;
    } else {
      EXPECT_EQ(c.ttl, -1) << c.key;
    }
  }
}

// A server at its connection limit refuses the SCANs' own connection: the
// sweep goes on with one, as exact, with AUTH (refused at it) or without
// (refused at the SELECT).
TEST(ScanConnection, AtMaxclientsTheSweepKeepsOneConnection) {
  // The seeding connection and the sweep's take the two places.
  RedisServer server({"maxclients 2", "user sweeper on >pw ~* +@all"});
  SeedThreeDatabases(server);
  for (const std::string user : {"", "sweeper"}) {
    SCOPED_TRACE(user.empty() ? "no AUTH" : "with AUTH");
    auto rejected = [&] {
      const std::string info = quarn_test::ReplyText(server.Command({"INFO", "stats"}));
      uint64_t n = 0;
      const std::optional<std::string> field =
          storages::ParseInfoField(info, "rejected_connections");
      EXPECT_TRUE(field.has_value() && storages::ParseUint64(*field, &n)) << info;
      return n;
    };
    const uint64_t before = rejected();
    const RealSweep run = SweepServer(server, server.port(), user, 3, Scans(ScanConnection::kOwn));
    ASSERT_TRUE(run.out.status.ok()) << run.out.status.ToString();
    EXPECT_EQ(KeysOf(run.out.counted), ThreeKeys());
    EXPECT_EQ(rejected(), before + 1) << "the SCANs' connection was not tried";
  }
}

// A fault on the SCANs' own connection ends the attempt as one on the
// keys' does: the walk resumes from the oldest page not counted, every key
// counted once; without retries the sweep fails, naming the SCAN, and what
// reached the sink is whole pages only, fewer than the database's keys.
TEST(ScanConnection, AFaultOnItIsRetriedOrReported) {
  RedisServer server;
  SeedThreeDatabases(server);
  struct Case {
    std::string name;
    FaultProxy::Plan plan;  // for the first SCAN connection (the proxy's second)
  };
  FaultProxy::Plan dropped;
  dropped.drop_when_client_sends = "SCAN";
  dropped.occurrence = 4;
  FaultProxy::Plan cut;
  cut.drop_after_server_bytes = 5000;  // within the second page's reply
  const Case cases[] = {{"dropped at its fourth SCAN", dropped}, {"a page's reply cut short", cut}};
  for (const Case& c : cases) {
    for (const int retries : {2, 0}) {
      SCOPED_TRACE(c.name + ", " + std::to_string(retries) + " retries");
      FaultProxy proxy(
          server.port(), [&](int n) { return n == 1 ? c.plan : FaultProxy::Plan{}; },
          /*concurrent=*/true);
      const RealSweep run =
          SweepServer(server, proxy.port(), "", 3, Scans(ScanConnection::kOwn, retries));
      const std::set<std::string> keys = KeysOf(run.out.counted);
      EXPECT_EQ(run.out.keys, run.out.counted.size());
      if (retries > 0) {
        ASSERT_TRUE(run.out.status.ok()) << run.out.status.ToString();
        EXPECT_EQ(keys, ThreeKeys());
        // The keys' connection and the SCANs' both dialled anew.
        EXPECT_EQ(proxy.connections(), 4);
      } else {
        EXPECT_FALSE(run.out.status.ok());
        EXPECT_TRUE(run.out.status.IsFault()) << run.out.status.ToString();
        EXPECT_TRUE(run.out.status.ToString().starts_with("SCAN ")) << run.out.status.ToString();
        EXPECT_NE(run.out.status.ToString().find(" failed: "), std::string::npos)
            << run.out.status.ToString();
        EXPECT_LT(keys.size(), 3000u);
        EXPECT_TRUE(
            std::includes(ThreeKeys().begin(), ThreeKeys().end(), keys.begin(), keys.end()));
        EXPECT_EQ(proxy.connections(), 2);
      }
    }
  }
}

// Pauses the server for 6 s at the first page counted (its own seeding
// connection too), and sets the stop a moment later, while the walk and
// its SCANs wait for replies that do not come.
class PauseThenStop : public SweepProgress {
 public:
  PauseThenStop(RedisServer* server, StopFlag* stop) : server_(server), stop_(stop) {}
  ~PauseThenStop() override {
    if (stopper_.joinable()) stopper_.join();
  }
  void Advanced(double, uint64_t) override {
    if (stopper_.joinable()) return;
    Ok(*server_, {"CLIENT", "PAUSE", "6000", "ALL"});
    stopper_ = std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      *stop_ = 1;
    });
  }

 private:
  RedisServer* server_;
  StopFlag* stop_;
  std::thread stopper_;
};

// The operator's stop ends the sweep within a few seconds also while the
// SCANs' own connection waits for a server that answers nothing: that
// connection is closed with the attempt, not waited for.
TEST(ScanConnection, TheStopEndsTheWaitOnIt) {
  RedisServer server;
  SeedThreeDatabases(server);
  const std::vector<Delimiter> delimiters = MakeDelimiters({":"});
  StopFlag stop{0};
  PauseThenStop pause(&server, &stop);
  SweepOptions options = Scans(ScanConnection::kOwn);
  options.pattern = MatchPattern(delimiters);
  options.delimiters = &delimiters;
  options.stop = &stop;
  options.progress = &pause;
  options.pipeline = 16;  // the walk is still on, its SCANs ahead, at the first page counted
  std::unique_ptr<RedisClient> client;
  ASSERT_TRUE(RedisClient::NewRedisClient("127.0.0.1", server.port(), "", &client).ok());
  client->set_stop(&stop);
  Absorbed absorbed;
  Recorder sink;
  Sweep sweep(client.get(), 3, options, &absorbed, &sink);
  const auto start = std::chrono::steady_clock::now();
  const Status s = sweep.Run();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(s.code(), Status::Code::kInterrupted) << s.ToString();
  EXPECT_LT(took, std::chrono::seconds(4)) << "waited for the paused server";
  EXPECT_LT(sweep.keys(), 3000u);
}

// The SCANs get a connection of their own only where a paced sweep's wait
// behind its window would be its time: the network's round trip at rest a
// quarter of the bound or more; never on one not measured.
TEST(ScanConnection, ApartOverALongRoundTripOnly) {
  using std::chrono::microseconds;
  struct Case {
    int64_t bound_us, rest_us;
    bool apart;
  } cases[] = {
      {2000, 0, false},     // no PING answered
      {2000, 60, false},    // loopback
      {2000, 420, false},   // 0.25 ms through a proxy
      {2000, 500, true},    // a quarter of the bound
      {2000, 1150, true},   // 1 ms
      {8000, 1150, false},  // a looser bound's quarter is longer
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ScansApart(microseconds(c.bound_us), microseconds(c.rest_us)), c.apart)
        << c.bound_us << " us bound, " << c.rest_us << " us at rest";
  }
}

}  // namespace
}  // namespace quarn
