// The pace: its probe against a real server at its connection limit (the
// refusal is named, and the sweep goes on unpaced); its rule on synthetic
// round trips, in process: what it reads as the server's queue, and how the
// window answers it (no clock there: behaviour, never speed); and its
// percentile helper, by nearest rank, at the counts where the rounding shows.
#include "sources/pace.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storages/redis.h"
#include "tests/harness.h"
#include <atomic>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <thread>
#include "sources/estimate.h"
#include "sources/sweep.h"

namespace {

using quarn::Pace;
using storages::RedisClient;
using storages::Status;

TEST(PaceProbe, AServerAtMaxclientsIsNamedAndTheSweepGoesUnpaced) {
  // The seeding connection and the sweep's take the two places.
  quarn_test::RedisServer server({"maxclients 2", "user sweeper on >pw ~* +@all"});
  for (const std::string user : {"", "sweeper"}) {
    SCOPED_TRACE(user.empty() ? "no AUTH" : "with AUTH");
    storages::ConnectOptions options;
    options.user = user;
    std::unique_ptr<RedisClient> sweep;
    ASSERT_TRUE(RedisClient::NewRedisClient("127.0.0.1", server.port(), user.empty() ? "" : "pw",
                                            &sweep, options)
                    .ok());
    ASSERT_TRUE(sweep->Ping().ok());
    std::unique_ptr<Pace> pace;
    std::string note;
    const Status s = Pace::StartOrGoUnpaced(*sweep, std::chrono::milliseconds(2), 64, &pace, &note);
    EXPECT_TRUE(s.ok()) << s.ToString();
    EXPECT_EQ(pace, nullptr);
    EXPECT_EQ(note,
              "the server refused the latency probe's connection (ERR max number of clients "
              "reached): the pace is not adapted to other clients' latency");
    EXPECT_TRUE(sweep->Ping().ok());
  }
}

using Clock = std::chrono::steady_clock;
using quarn::Aimd;
using quarn::QueueDelay;
using std::chrono::microseconds;
using std::chrono::milliseconds;

constexpr microseconds kBound(2000);
constexpr microseconds kRoundTrip(1000);  // the network's, as over a zone
constexpr microseconds kNone(-1);

// Drives the rule as the probe's thread does: a tick every 5 ms, with the
// probe's round trip and the least of the sweep's own replies of the tick
// (kNone: none).
struct Rule {
  // The probe's PINGs before the sweep, at rest.
  explicit Rule(size_t most) : aimd(most, most / 8) {
    for (int i = 0; i < 25; ++i) queue.Floor(kRoundTrip + microseconds(i % 5 * 20));
  }
  microseconds Tick(microseconds probe, microseconds own) {
    const microseconds queued = queue.Tick(probe == kNone ? std::nullopt : std::optional(probe),
                                           own == kNone ? std::nullopt : std::optional(own));
    now += milliseconds(5);
    aimd.Observe(queued, kBound, now);
    return queued;
  }
  QueueDelay queue;
  Aimd aimd;
  Clock::time_point now{};
};

TEST(QueueDelay, OwnRepliesAgainstTheLeastRoundTripSeen) {
  QueueDelay q;
  EXPECT_EQ(q.floor(), microseconds(0)) << "nothing seen yet";
  q.Floor(microseconds(900));
  EXPECT_EQ(q.floor(), microseconds(900));
  // The least of the last few ticks' own replies, less the floor.
  EXPECT_EQ(q.Tick(std::nullopt, microseconds(2900)), microseconds(2000));
  EXPECT_EQ(q.Tick(std::nullopt, microseconds(3900)), microseconds(2000));
  EXPECT_EQ(q.Tick(std::nullopt, microseconds(1400)), microseconds(500));
  // A quicker reply than ever lowers the floor: that part was the network.
  // What is left is the PING before the sweep, now 200 µs over the floor,
  // counting for a quarter.
  EXPECT_EQ(q.Tick(std::nullopt, microseconds(700)), microseconds(50));
  EXPECT_EQ(q.floor(), microseconds(700));
  // Every tick's replies late: a queue.
  microseconds queued(0);
  for (int i = 0; i < 4; ++i) queued = q.Tick(std::nullopt, microseconds(2700));
  EXPECT_EQ(queued, microseconds(2000));
}

TEST(QueueDelay, TheProbeStandsInWithoutRepliesAndIsABackstopBesideThem) {
  QueueDelay q(8);
  q.Floor(kRoundTrip);
  // Six quick PINGs and then a slow one: the probe's thread, or a late
  // packet.
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(q.Tick(microseconds(1100), std::nullopt), microseconds(100));
  EXPECT_EQ(q.Tick(microseconds(9000), std::nullopt), microseconds(100));
  // A server stalled half the time and more, by anyone: read as a queue.
  microseconds queued(0);
  for (int i = 0; i < 4; ++i) queued = q.Tick(microseconds(6000), std::nullopt);
  EXPECT_EQ(queued, microseconds(5000));
  // Replies again, quick between the stalls: the probe's stalls count for
  // a quarter beside them.
  EXPECT_EQ(q.Tick(std::nullopt, microseconds(1200)), microseconds(1250));
  // Quick PINGs again: the least of the PINGs and replies of the last
  // ticks.
  for (int i = 0; i < 8; ++i) queued = q.Tick(microseconds(1100), microseconds(1200));
  EXPECT_EQ(queued, microseconds(100));
  // One slow PING in four beside them changes nothing.
  for (int i = 0; i < 8; ++i) {
    queued = q.Tick(microseconds(i % 4 == 0 ? 9000 : 1100), microseconds(1200));
  }
  EXPECT_EQ(queued, microseconds(100));
}

TEST(QueueDelay, TheSweepsOwnQueueIsNotWhatTheProbeWaits) {
  QueueDelay q;
  q.Floor(kRoundTrip);
  // The sweep's replies wait behind all its queued requests; a PING on a
  // connection of its own is answered at the server's next turn, as
  // another client's request: the less of the two is the estimate.
  microseconds queued(0);
  for (int i = 0; i < 4; ++i) queued = q.Tick(kRoundTrip + microseconds(300), kRoundTrip * 3);
  EXPECT_EQ(queued, microseconds(300));
  // Both late: a queue others wait behind.
  for (int i = 0; i < 4; ++i) queued = q.Tick(kRoundTrip * 3, kRoundTrip * 3);
  EXPECT_EQ(queued, kRoundTrip * 2);
  // A tick without the probe's answer leaves the replies' alone.
  q.Tick(kRoundTrip, kRoundTrip * 3);
  for (int i = 0; i < 4; ++i) queued = q.Tick(std::nullopt, kRoundTrip * 3);
  EXPECT_EQ(queued, kRoundTrip * 2);
}

TEST(PaceRule, TheWindowGrowsToItsCeilingWhileNothingIsQueued) {
  Rule rule(512);
  size_t before = rule.aimd.window();
  for (int i = 0; i < 40; ++i) {
    rule.Tick(kRoundTrip + microseconds(50), kRoundTrip + microseconds(20));
    EXPECT_GE(rule.aimd.window(), before);
    before = rule.aimd.window();
  }
  EXPECT_EQ(rule.aimd.window(), 512u);
  EXPECT_FALSE(rule.aimd.held_back());
}

TEST(PaceRule, JitterWithoutQueueingDoesNotShrinkTheWindow) {
  // One PING in four late by 5 ms and, every third tick, the sweep's own
  // replies too (a slow moment of the network or of the client's CPU): the
  // least reply of the last ticks is still at the network's round trip.
  Rule rule(512);
  for (int i = 0; i < 200; ++i) {
    const microseconds probe = kRoundTrip + microseconds(i % 4 == 1 ? 5000 : 80);
    const microseconds own = kRoundTrip + microseconds(i % 3 == 2 ? 4000 : 60);
    const microseconds queued = rule.Tick(probe, own);
    EXPECT_LT(queued, kBound / 2) << "tick " << i;
  }
  EXPECT_EQ(rule.aimd.window(), 512u);
}

TEST(PaceRule, TheWindowShrinksWhenQueueingDelayPassesTheBound) {
  Rule rule(512);
  for (int i = 0; i < 40; ++i) rule.Tick(kRoundTrip, kRoundTrip);
  ASSERT_EQ(rule.aimd.window(), 512u);
  // Every reply and PING waits 1.8 ms more: past three quarters of the
  // bound.
  const microseconds late = kRoundTrip + microseconds(1800);
  for (int i = 0; i < 4; ++i) rule.Tick(late, late);
  EXPECT_LT(rule.aimd.window(), 512u);
  EXPECT_TRUE(rule.aimd.held_back());
  // While it lasts the window keeps shrinking, once per hold of 50 ms.
  for (int i = 0; i < 100; ++i) rule.Tick(late, late);
  EXPECT_LE(rule.aimd.window(), 8u);
  EXPECT_GE(rule.aimd.window(), 1u);
  // Within half the bound again, it grows back.
  for (int i = 0; i < 40; ++i) rule.Tick(kRoundTrip, kRoundTrip + microseconds(300));
  EXPECT_EQ(rule.aimd.window(), 512u);
  EXPECT_FALSE(rule.aimd.held_back());
}

TEST(PaceRule, AQueueBetweenHalfAndThreeQuartersOfTheBoundHoldsTheWindow) {
  Rule rule(512);
  // Once the last few ticks all say so.
  const microseconds late = kRoundTrip + microseconds(1200);
  for (int i = 0; i < 4; ++i) rule.Tick(late, late);
  const size_t window = rule.aimd.window();
  ASSERT_LT(window, 512u);
  for (int i = 0; i < 50; ++i) rule.Tick(late, late);
  EXPECT_EQ(rule.aimd.window(), window);
  EXPECT_FALSE(rule.aimd.held_back()) << "never cut";
}

// The ceiling keeps the bound's worth of the server's work queued, and what
// is on the wire for two round trips besides.
TEST(PaceRule, TheCeilingFollowsTheBoundAndTheRoundTrip) {
  struct Case {
    int bound_us, round_trip_us;
    size_t most, ceiling;
  };
  const std::vector<Case> cases = {
      {2000, 0, 1024, 256},                       // loopback: the bound's alone
      {2000, 250, 1024, 320},                     // within a zone
      {2000, 1000, 1024, 512},                    // twice as many keys in flight at 1 ms
      {8000, 1000, 1024, 1024},                   // never past -pipeline
      {2000, 5000, 300, 300},   {1, 0, 1024, 1},  // at least one key
  };
  for (const Case& c : cases) {
    Pace::Options options;
    options.max_latency = microseconds(c.bound_us);
    options.most = c.most;
    EXPECT_EQ(Pace::Ceiling(options, microseconds(c.round_trip_us)), c.ceiling)
        << c.bound_us << " µs bound, " << c.round_trip_us << " µs round trip";
  }
}

TEST(Aimd, ANewCeilingKeepsTheWindowWithinIt) {
  Aimd aimd(512, 400);
  aimd.set_most(256);
  EXPECT_EQ(aimd.most(), 256u);
  EXPECT_EQ(aimd.window(), 256u);
  aimd.set_most(0);
  EXPECT_EQ(aimd.window(), 1u) << "never below one key";
}


TEST(Percentile, NearestRankAtFewAndManySamples) {
  struct Case {
    int n;       // samples: n, n-1, ..., 1 us, unsorted on purpose
    double p;
    long want;   // us
  };
  const Case cases[] = {
      {0, 99, 0},      // none: 0
      {1, 99, 1},      {1, 50, 1},   {1, 0, 1},
      {2, 99, 2},      // ceil(1.98) = 2: the larger
      {2, 50, 1},      // ceil(1.0) = 1: the smaller, not their mean
      {10, 99, 10},    // ceil(9.9) = 10: the largest
      {10, 90, 9},     {10, 50, 5},  {10, 0, 1},
      {101, 99, 100},  // ceil(99.99) = 100: one below the largest
      {101, 100, 101}, {101, 50, 51},
  };
  for (const Case& c : cases) {
    std::vector<microseconds> values;
    for (int i = c.n; i >= 1; --i) values.push_back(microseconds(i));
    EXPECT_EQ(quarn::Percentile(values, c.p), microseconds(c.want))
        << "p" << c.p << " of " << c.n;
  }
}

using quarn_test::ReadFile;
using quarn_test::RedisServer;
using quarn_test::Reply;
using quarn_test::RunQuarn;
using quarn_test::TempDir;
TEST(Aimd, HalvesOnceForOneSlowMomentAndGrowsWhenCalm) {
  using Clock = std::chrono::steady_clock;
  const microseconds bound(2000);
  struct Step {
    int at_ms;
    int queued_us;
    size_t window;  // after the step
  };
  const std::vector<Step> steps = {
      {0, 100, 96},    // calm: + most/32
      {5, 1200, 96},   // past half the bound: held
      {10, 2500, 48},  // past three quarters of it: halved
      {15, 3000, 48},  // again within the hold: not again
      {70, 3000, 24},  // after the hold: halved again
      {75, 1400, 24},  // close to the bound: held
      {80, 900, 56},   // within half of it: grows
  };
  quarn::Aimd aimd(1024, 64);
  const Clock::time_point t0 = Clock::now();
  for (const Step& s : steps) {
    aimd.Observe(microseconds(s.queued_us), bound, t0 + milliseconds(s.at_ms));
    EXPECT_EQ(aimd.window(), s.window) << "at " << s.at_ms << " ms";
  }
  EXPECT_TRUE(aimd.held_back());
  for (int i = 0; i < 40; ++i) aimd.Observe(microseconds(50), bound, t0 + milliseconds(100 + i));
  EXPECT_EQ(aimd.window(), 1024u);
  EXPECT_FALSE(aimd.held_back());
  quarn::Aimd one(1024, 1);
  one.Observe(microseconds(9000), bound, t0);
  EXPECT_EQ(one.window(), 1u) << "never below one key";
}

// Makes the server slow from another connection: DEBUG SLEEP bursts, as a
// slow script or a fork would.
class Slowdown {
 public:
  Slowdown(uint16_t port, milliseconds each, milliseconds gap) {
    thread_ = std::thread([=, this] {
      redisContext* c = redisConnect("127.0.0.1", port);
      const std::string sleep = std::to_string(static_cast<double>(each.count()) / 1000);
      while (!stop_ && c != nullptr && c->err == 0) {
        freeReplyObject(redisCommand(c, "DEBUG SLEEP %s", sleep.c_str()));
        std::this_thread::sleep_for(gap);
      }
      if (c != nullptr) redisFree(c);
    });
  }
  ~Slowdown() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

size_t WindowAt(const std::vector<quarn::PacePoint>& history,
                std::chrono::steady_clock::time_point t) {
  size_t w = 0;
  for (const quarn::PacePoint& p : history) {
    if (p.at <= t) w = p.window;
  }
  return w;
}

// Under AddressSanitizer every PING's round trip is several times slower
// and far noisier than the server's own latency, so the pace reads the
// machine, not the server; the rule itself is checked on fixed series
// above.
TEST(Pace, NarrowsWhileTheServerIsSlowAndWidensAfter) {
  if (quarn_test::kSanitized) GTEST_SKIP() << "timing under the sanitizer tells of the machine";
  RedisServer server;
  std::unique_ptr<storages::RedisClient> redis;
  ASSERT_TRUE(storages::RedisClient::NewRedisClient("127.0.0.1", server.port(), "", &redis).ok());
  quarn::Pace::Options options;
  options.max_latency = milliseconds(2);
  options.most = 512;
  std::unique_ptr<quarn::Pace> pace;
  ASSERT_TRUE(quarn::Pace::Start(*redis, options, &pace).ok());
  // The bound's 256 keys, and a few for the keys on the wire of a loopback
  // round trip.
  ASSERT_GE(pace->most(), 256u);
  ASSERT_LT(pace->most(), 512u);
  const size_t half = pace->most() / 2;
  using Clock = std::chrono::steady_clock;
  // Margins are wide: each phase lasts several times what the rule needs.
  std::this_thread::sleep_for(milliseconds(1500));
  const Clock::time_point calm = Clock::now();
  {
    Slowdown slow(server.port(), milliseconds(20), milliseconds(10));
    std::this_thread::sleep_for(milliseconds(1500));
  }
  const Clock::time_point slowed = Clock::now();
  // Recovery takes the recent p99's half second to forget, then 32 steps.
  size_t widest_after = 0;
  for (int i = 0; i < 100 && widest_after < half; ++i) {
    std::this_thread::sleep_for(milliseconds(100));
    widest_after = std::max(widest_after, pace->window());
  }
  const std::vector<quarn::PacePoint> history = pace->History();
  // The widest the window got while calm, not where it stood at one moment:
  // a loaded test machine (the suite runs in parallel) delays a PING now
  // and then, and each such delay halves the window for a while.
  size_t widest_calm = 0;
  for (const quarn::PacePoint& p : history) {
    if (p.at <= calm) widest_calm = std::max(widest_calm, p.window);
  }
  EXPECT_GE(widest_calm, half) << "an idle server: half the ceiling or more";
  EXPECT_LE(WindowAt(history, slowed), 16u) << "a server busy two thirds of the time";
  EXPECT_GE(widest_after, half) << "recovered";
}

// What a paced sweep tells its progress display about the window.
class WindowSeen : public quarn::SweepProgress {
 public:
  void Advanced(double, uint64_t) override {}
  void Paced(size_t window, size_t ceiling, bool, microseconds) override {
    widest = std::max(widest, window);
    this->ceiling = ceiling;
  }
  size_t widest = 0;
  size_t ceiling = 0;
};

// A whole sweep under a pace, with the server slowed for part of it: the
// report is the one an unpaced sweep gives, the probe's median stays
// within the bound while the server is not slowed by others, and on a calm
// server the keys in flight grow past a page, towards the bound's ceiling.
TEST(Pace, PacedSweepCountsEveryKeyAndKeepsTheProbeWithinTheBound) {
  RedisServer server;
  Reply r = server.Command(
      {"EVAL", "for i=1,200000 do redis.call('SET','k'..(i%50)..':'..i,'v'..i) end", "0"});
  ASSERT_NE(r->type, REDIS_REPLY_ERROR);
  const std::vector<quarn::Delimiter> delims = quarn::MakeDelimiters({":"});
  WindowSeen seen;
  auto sweep = [&](const quarn::Pace* pace, quarn::Groups* groups) {
    std::unique_ptr<storages::RedisClient> redis;
    EXPECT_TRUE(storages::RedisClient::NewRedisClient("127.0.0.1", server.port(), "", &redis).ok());
    quarn::SweepOptions options;
    options.max_block_ms = 10;
    options.pace = pace;
    options.progress = &seen;
    options.pattern = quarn::MatchPattern(delims);
    options.delimiters = &delims;
    quarn::Absorbed absorbed;
    quarn::Sweep s(redis.get(), 0, options, &absorbed, groups);
    EXPECT_TRUE(s.Run().ok());
    return s.keys();
  };
  quarn::Groups plain(&delims);
  ASSERT_EQ(sweep(nullptr, &plain), 200000u);

  std::unique_ptr<storages::RedisClient> probe_owner;
  ASSERT_TRUE(
      storages::RedisClient::NewRedisClient("127.0.0.1", server.port(), "", &probe_owner).ok());
  quarn::Pace::Options options;
  options.max_latency = milliseconds(2);
  std::unique_ptr<quarn::Pace> pace;
  ASSERT_TRUE(quarn::Pace::Start(*probe_owner, options, &pace).ok());
  quarn::Groups paced(&delims);
  {
    Slowdown slow(server.port(), milliseconds(10), milliseconds(30));
    std::this_thread::sleep_for(milliseconds(300));
  }
  ASSERT_EQ(sweep(pace.get(), &paced), 200000u);
  std::vector<quarn::Report> a = plain.Finish(), b = paced.Finish();
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].Key, b[i].Key);
    EXPECT_EQ(a[i].Count, b[i].Count);
    EXPECT_EQ(a[i].Size, b[i].Size);
  }
  const std::vector<microseconds> samples = pace->Samples();
  ASSERT_FALSE(samples.empty());
  EXPECT_LE(quarn::Percentile(samples, 50), pace->baseline() + options.max_latency);
  // The bound's own ceiling, under the pipeline: 128 keys a millisecond,
  // and as many a millisecond of two round trips.
  EXPECT_GE(pace->most(), 256u);
  EXPECT_LT(pace->most(), 512u);
  EXPECT_EQ(seen.ceiling, pace->most());
  EXPECT_LE(seen.widest, seen.ceiling);
  EXPECT_GT(seen.widest, seen.ceiling / 2) << "held to half the ceiling";
}

}  // namespace
