// How gently quarn treats a production server: no request over -max-block
// (checked in the server's SLOWLOG), estimates of big keys close to their
// exact sizes, and a pace that narrows when the server gets slow and widens
// again when it recovers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "sources/estimate.h"
#include "sources/pace.h"
#include "sources/sweep.h"
#include "tests/harness.h"

namespace {

using quarn_test::ReadFile;
using quarn_test::RedisServer;
using quarn_test::Reply;
using quarn_test::RunQuarn;
using quarn_test::TempDir;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// Fills big keys with Lua, a thousand elements a call; values of 10 to 60
// bytes, some of them integers, so that every RDB string encoding occurs.
const char* const kFillHash =
    "for i=ARGV[1],ARGV[2],1000 do local t={} for j=i,i+999 do t[#t+1]='field:'..j "
    "t[#t+1]=(j%7==0) and tostring(j) or ('value-'..j..string.rep('x',j%50)) end "
    "redis.call('HSET',KEYS[1],unpack(t)) end";
const char* const kFillZset =
    "for i=ARGV[1],ARGV[2],1000 do local t={} for j=i,i+999 do t[#t+1]=j*0.37 "
    "t[#t+1]='member:'..j..string.rep('y',j%25) end redis.call('ZADD',KEYS[1],unpack(t)) end";
const char* const kFillSet =
    "for i=ARGV[1],ARGV[2],1000 do local t={} for j=i,i+999 do "
    "t[#t+1]=(j%3==0) and tostring(j) or ('m'..j..'-'..string.rep('z',j%20)) end "
    "redis.call('SADD',KEYS[1],unpack(t)) end";
const char* const kFillList =
    "for i=ARGV[1],ARGV[2],1000 do local t={} for j=i,i+999 do "
    "t[#t+1]=(j%5==0) and tostring(j) or ('item-'..j..'-'..string.rep('w',j%40)) end "
    "redis.call('RPUSH',KEYS[1],unpack(t)) end";
// Text of words drawn at random from a vocabulary, compressible about as
// well as real text.
const char* const kFillString =
    "local w={} for i=1,4000 do local t={} for j=1,3+i%7 do t[j]=string.char(97+(i*j*31)%26) "
    "end w[i]=table.concat(t) end local x=12345 local t={} for i=1,ARGV[2]/7 do "
    "x=(x*1103515245+12345)%2147483648 t[#t+1]=w[x%4000+1] end "
    "redis.call('SET',KEYS[1],table.concat(t,' '))";

void Fill(RedisServer* server, const std::string& key, const char* script, int elements) {
  Reply r = server->Command({"EVAL", script, "1", key, "1", std::to_string(elements)});
  ASSERT_NE(r->type, REDIS_REPLY_ERROR) << key << ": " << std::string(r->str, r->len);
}

uint64_t DebugSize(RedisServer* server, const std::string& key) {
  Reply r = server->Command({"DEBUG", "OBJECT", key});
  const std::string text(r->str, r->len);
  const size_t at = text.find("serializedlength:");
  EXPECT_NE(at, std::string::npos) << text;
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + 17));
}

// A group's size and estimated-key count, by group, from a run's JSON.
struct Group {
  uint64_t size = 0;
  uint64_t estimated = 0;
};
struct JsonRun {
  std::map<std::string, Group> groups;
  uint64_t estimated = 0;  // the database's
};

JsonRun ReadJson(const std::string& folder, uint16_t port) {
  std::string text;
  EXPECT_TRUE(
      ReadFile(folder + "/redis-analysis-127.0.0.1-" + std::to_string(port) + ".json", &text));
  JsonRun run;
  if (text.empty()) return run;
  const nlohmann::json j = nlohmann::json::parse(text);
  const nlohmann::json& db = j["databases"][0];
  run.estimated = db["estimated"].get<uint64_t>();
  for (const nlohmann::json& g : db["groups"]) {
    run.groups[g["group"].get<std::string>()] = {g["size"].get<uint64_t>(),
                                                 g["estimated"].get<uint64_t>()};
  }
  return run;
}

// SLOWLOG entries over 10 ms that did not come from the test's own
// connection (named "seed"): what quarn made the server do.
std::vector<std::string> SlowRequests(RedisServer* server) {
  std::vector<std::string> slow;
  Reply r = server->Command({"SLOWLOG", "GET", "100000"});
  for (size_t i = 0; i < r->elements; ++i) {
    const redisReply* e = r->element[i];
    const std::string client = e->elements > 5 ? std::string(e->element[5]->str) : "";
    if (client == "seed") continue;
    std::string line = std::to_string(e->element[2]->integer) + " us:";
    for (size_t a = 0; a < e->element[3]->elements; ++a) {
      line += " " + std::string(e->element[3]->element[a]->str).substr(0, 40);
    }
    slow.push_back(line);
  }
  return slow;
}

// Every command the server runs while it lives, as MONITOR shows them:
// the arguments of each, unquoted. It ends when its own connection's
// closing ECHO comes through.
class Monitor {
 public:
  explicit Monitor(RedisServer* server) : server_(server) {
    context_ = redisConnect("127.0.0.1", server->port());
    EXPECT_TRUE(context_ != nullptr && context_->err == 0);
    redisReply* ok = static_cast<redisReply*>(redisCommand(context_, "MONITOR"));
    if (ok != nullptr) freeReplyObject(ok);
    thread_ = std::thread([this] {
      void* r = nullptr;
      while (redisGetReply(context_, &r) == REDIS_OK) {
        const redisReply* reply = static_cast<redisReply*>(r);
        std::vector<std::string> args = Parse(std::string(reply->str, reply->len));
        freeReplyObject(r);
        if (args.size() == 2 && args[0] == "ECHO" && args[1] == kEnd) break;
        commands_.push_back(std::move(args));
      }
    });
  }
  ~Monitor() {
    if (thread_.joinable()) Stop();
    redisFree(context_);
  }
  // Waits until every command before this call has been seen.
  const std::vector<std::vector<std::string>>& Stop() {
    server_->Command({"ECHO", kEnd});
    thread_.join();
    return commands_;
  }

 private:
  static constexpr const char* kEnd = "quarn-test-monitor-end";
  // `1734700000.123456 [0 127.0.0.1:5000] "DEBUG" "OBJECT" "h:big"`
  static std::vector<std::string> Parse(const std::string& line) {
    std::vector<std::string> args;
    size_t i = line.find("] ");
    if (i == std::string::npos) return args;
    for (i += 2; i < line.size(); ++i) {
      if (line[i] != '"') continue;
      std::string arg;
      for (++i; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        arg += line[i];
      }
      args.push_back(std::move(arg));
    }
    return args;
  }

  RedisServer* server_;
  redisContext* context_ = nullptr;
  std::thread thread_;
  std::vector<std::vector<std::string>> commands_;
};

uint64_t Number(const std::string& text) { return std::stoull(text[0] == '-' ? text.substr(1) : text); }

// One server with a big key of every kind beside small ones, shared by the
// end-to-end cases: filling it takes a few seconds.
class BigKeys : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new RedisServer({"slowlog-log-slower-than 10000", "slowlog-max-len 100000"});
    server_->Command({"CLIENT", "SETNAME", "seed"});
    Fill(server_, "h:big", kFillHash, 300000);
    Fill(server_, "z:big", kFillZset, 200000);
    Fill(server_, "s:big", kFillSet, 300000);
    Fill(server_, "l:big", kFillList, 500000);
    Fill(server_, "str:big", kFillString, 20000000);
    for (int i = 0; i < 2000; ++i) {
      server_->Command({"HSET", "small:" + std::to_string(i), "f", "v" + std::to_string(i)});
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // Runs quarn with a JSON report and returns it, with what the run made
  // the server's SLOWLOG hold and what it printed on stderr; with asked,
  // also every command the run sent and the DEBUG commands among them
  // (MONITOR leaves those out).
  static JsonRun Sweep(const std::vector<std::string>& extra, std::vector<std::string>* slow,
                       std::string* err, std::vector<std::vector<std::string>>* asked = nullptr,
                       uint64_t* debugs = nullptr) {
    server_->Command({"SLOWLOG", "RESET"});
    server_->Command({"CONFIG", "RESETSTAT"});
    TempDir dir;
    std::vector<std::string> args = {
        "-port", server_->port_text(), "-reportPath", dir.path(), "-format", "json"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::optional<Monitor> monitor;
    if (asked != nullptr) monitor.emplace(server_);
    const quarn_test::Run run = RunQuarn(args);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    if (asked != nullptr) *asked = monitor->Stop();
    if (debugs != nullptr) {
      Reply stats = server_->Command({"INFO", "commandstats"});
      const std::string text(stats->str, stats->len);
      const size_t at = text.find("cmdstat_debug:calls=");
      *debugs = at == std::string::npos ? 0 : std::stoull(text.substr(at + 20));
    }
    *slow = SlowRequests(server_);
    *err = run.err;
    return ReadJson(dir.path(), server_->port());
  }

  static RedisServer* server_;
};

RedisServer* BigKeys::server_ = nullptr;

// The requests a big key's estimate sends, each bounded in what it makes
// the server do, and never the exact one whose cost the model put above
// the bound: checked on what the server ran (MONITOR), not on how long it
// took, which tells of the machine's load as much as of quarn.
void ExpectBoundedRequests(const std::vector<std::vector<std::string>>& asked,
                           const std::set<std::string>& estimated, bool memory) {
  const uint64_t scan_most = quarn::ScanCountWithin(10);
  std::map<std::string, int> per_key;
  for (const std::vector<std::string>& c : asked) {
    if (c.empty()) continue;
    const std::string line = c[0] + (c.size() > 1 ? " " + c[1] : "") + (c.size() > 2 ? " " + c[2] : "");
    if (c[0] == "SCAN") {
      ASSERT_EQ(c.size(), 6u) << line;
      EXPECT_LE(Number(c[5]), scan_most) << line;
      continue;
    }
    const bool two_words = c[0] == "DEBUG" || c[0] == "MEMORY" || c[0] == "OBJECT";
    const size_t at = two_words ? 2 : 1;
    if (c.size() <= at || !estimated.count(c[at])) continue;
    ++per_key[c[at]];
    if (c[0] == "MEMORY" && c.size() == 5) {
      EXPECT_GT(Number(c[4]), 0u) << "the exact memory of " << c[at];
      EXPECT_LE(Number(c[4]), 10000u) << line;
      EXPECT_TRUE(memory) << "a memory estimate beside the serialized one";
    }
    if (c[0] == "HRANDFIELD" || c[0] == "ZRANDMEMBER" || c[0] == "SRANDMEMBER") {
      EXPECT_LE(Number(c[2]), 128u) << line;
    }
    if (c[0] == "LRANGE") {
      EXPECT_LT(Number(c[3]) - Number(c[2]), 4096u) << line;
    }
    if (c[0] == "GETRANGE") {
      EXPECT_LT(Number(c[3]) - Number(c[2]), 256u * 1024) << line;
    }
  }
  EXPECT_EQ(per_key.size(), estimated.size());
  for (const auto& [key, n] : per_key) {
    // The probe, the type, encoding and length, a memory request and at
    // most 48 samples.
    EXPECT_LE(n, 53) << key;
  }
}

TEST_F(BigKeys, DefaultsStayWithinTheBoundAndEstimateClosely) {
  struct Case {
    std::string name;
    std::string compression;
    std::vector<std::string> size;  // -size, when not the default
    std::set<std::string> estimated;  // big keys whose exact size costs too much
    double error;                     // the largest relative error allowed
  };
  const std::set<std::string> all = {"h:big", "z:big", "s:big", "l:big", "str:big"};
  const Case cases[] = {
      {"serialized, rdbcompression yes", "yes", {}, all, 0.03},
      // Without compression a string's length costs nothing to ask.
      {"serialized, rdbcompression no", "no", {}, {"h:big", "z:big", "s:big", "l:big"}, 0.03},
      // MEMORY USAGE measures a list's nodes and a string at once; the
      // others by its own sample of their elements.
      {"memory", "yes", {"-size", "memory"}, {"h:big", "z:big", "s:big"}, 0.05},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->Command({"CONFIG", "SET", "rdbcompression", c.compression});
    std::vector<std::string> slow;
    std::string err;
    std::vector<std::vector<std::string>> asked;
    uint64_t exact_debugs = 0, gentle_debugs = 0;
    const bool memory = !c.size.empty();
    std::vector<std::string> exact_args = {"-max-block", "0", "-max-latency", "0"};
    exact_args.insert(exact_args.end(), c.size.begin(), c.size.end());
    const JsonRun exact = Sweep(exact_args, &slow, &err, &asked, &exact_debugs);
    EXPECT_EQ(exact.estimated, 0u);
    // The checks below could fail: the exact run asks what the gentle one
    // must not.
    size_t exact_memory = 0;
    for (const auto& a : asked) {
      exact_memory += a.size() == 5 && a[0] == "MEMORY" && a[4] == "0" && c.estimated.count(a[2]);
    }
    EXPECT_EQ(exact_memory, memory ? c.estimated.size() : 0u);

    const JsonRun gentle = Sweep(c.size, &slow, &err, &asked, &gentle_debugs);
    ExpectBoundedRequests(asked, c.estimated, memory);
    // DEBUG OBJECT of every key but the estimated ones (and, for both,
    // of the probe's key that does not exist).
    EXPECT_EQ(gentle_debugs, memory ? 0u : exact_debugs - c.estimated.size());
    EXPECT_EQ(exact_debugs, memory ? 0u : 2000u + 5 + 1);
    const uint64_t want_estimated = c.estimated.size();
    ASSERT_EQ(gentle.groups.size(), exact.groups.size());
    EXPECT_EQ(gentle.estimated, want_estimated);
    EXPECT_NE(err.find("the sizes of " + std::to_string(want_estimated) + " keys are estimates"),
              std::string::npos)
        << err;
    for (const auto& [name, want] : exact.groups) {
      const Group& got = gentle.groups.at(name);
      if (name == "small:*") {
        EXPECT_EQ(got.size, want.size) << "small keys are asked exactly";
        EXPECT_EQ(got.estimated, 0u);
        continue;
      }
      EXPECT_LE(got.estimated, 1u) << name;
      const double error = (static_cast<double>(got.size) - static_cast<double>(want.size)) /
                           static_cast<double>(want.size);
      EXPECT_LE(std::abs(error), c.error) << name << " " << got.size << " vs " << want.size;
      std::printf("%-32s %-8s %12llu %12llu %+6.2f%%\n", c.name.c_str(), name.c_str(),
                  static_cast<unsigned long long>(want.size),
                  static_cast<unsigned long long>(got.size), error * 100);
    }
  }
  server_->Command({"CONFIG", "SET", "rdbcompression", "yes"});
}

TEST_F(BigKeys, MaxBlockZeroGivesTheServersOwnSizes) {
  std::vector<std::string> slow;
  std::string err;
  const JsonRun run = Sweep({"-max-block", "0"}, &slow, &err);
  for (const char* key : {"h:big", "z:big", "s:big", "l:big", "str:big"}) {
    const std::string group = std::string(key).substr(0, std::string(key).find(':') + 1) + "*";
    EXPECT_EQ(run.groups.at(group).size, DebugSize(server_, key)) << key;
    EXPECT_EQ(run.groups.at(group).estimated, 0u) << key;
  }
  EXPECT_EQ(err.find("estimates"), std::string::npos) << err;
}

// The estimate's arithmetic on its own: fed every element of a key once,
// it must give exactly what DEBUG OBJECT says, so that the only error left
// in a real estimate is the sample's.
TEST(Estimate, EveryElementOnceGivesTheExactSerializedLength) {
  RedisServer server;
  struct Case {
    std::string key;
    const char* fill;
    int elements;
    quarn::KeyType type;
    std::vector<std::string> read;  // the command that lists every element
  };
  const Case cases[] = {
      {"h", kFillHash, 5000, quarn::KeyType::kHash, {"HGETALL", "h"}},
      {"z", kFillZset, 5000, quarn::KeyType::kZset, {"ZRANGE", "z", "0", "-1", "WITHSCORES"}},
      {"s", kFillSet, 5000, quarn::KeyType::kSet, {"SMEMBERS", "s"}},
      {"l", kFillList, 20000, quarn::KeyType::kList, {"LRANGE", "l", "0", "-1"}},
      {"str", kFillString, 2000000, quarn::KeyType::kString, {"GET", "str"}},
  };
  for (const char* compression : {"yes", "no"}) {
    server.Command({"CONFIG", "SET", "rdbcompression", compression});
    const quarn::ServerTraits traits{std::string(compression) == "yes", -2, 0};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.key + std::string(" rdbcompression ") + compression);
      Fill(&server, c.key, c.fill, c.elements);
      Reply all = server.Command(c.read);
      std::vector<std::string> elements;
      if (all->type == REDIS_REPLY_STRING) elements.emplace_back(all->str, all->len);
      for (size_t i = 0; i < all->elements; ++i) {
        elements.emplace_back(all->element[i]->str, all->element[i]->len);
      }
      Reply length = server.Command({quarn::LengthCommand(c.type), c.key});
      // A bound of 1 ms sends every one of these keys to the sample.
      quarn::BigKey big(&traits, 1, true, false, 1 << 30, c.type, 1);
      std::vector<quarn::Ask> asks = big.Next();
      ASSERT_EQ(asks.size(), 2u);  // its encoding and length
      big.OnEncoding(c.type == quarn::KeyType::kString ? "raw" : "hashtable");
      big.OnLength(static_cast<uint64_t>(length->integer));
      asks = big.Next();
      if (c.type == quarn::KeyType::kString && std::string(compression) == "no") {
        // Without compression a string's length is known without DEBUG.
        ASSERT_EQ(asks.size(), 1u);
        EXPECT_EQ(asks[0].kind, quarn::Ask::Kind::kSerialized);
        continue;
      }
      ASSERT_EQ(asks.size(), 1u);
      EXPECT_NE(asks[0].kind, quarn::Ask::Kind::kSerialized) << "sampled, not asked";
      if (c.type == quarn::KeyType::kString) {
        // One window of the whole string.
        quarn::Ask whole = asks[0];
        whole.start = 0;
        whole.count = elements[0].size();
        while (!big.Next().empty()) big.OnSample(whole, elements);
      } else {
        big.OnSample(asks[0], elements);
        EXPECT_TRUE(big.Next().empty());
      }
      EXPECT_TRUE(big.estimated());
      const uint64_t exact = DebugSize(&server, c.key);
      if (c.type == quarn::KeyType::kString) {
        // Compressed window by window, LZF loses what it would have found
        // across the windows' seams.
        EXPECT_NEAR(static_cast<double>(big.serialized()), static_cast<double>(exact),
                    0.002 * static_cast<double>(exact));
      } else {
        EXPECT_EQ(big.serialized(), exact);
      }
      server.Command({"DEL", c.key});
    }
  }
}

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
