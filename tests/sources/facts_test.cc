// The live sweep's facts (-facts) against a real server: every type and
// encoding on both sides of the server's thresholds, swept each way the
// sweep asks sizes (DEBUG OBJECT, MEMORY USAGE, both, and behind the cost
// probe with a big key estimated), reach the sink with the element counts
// and encodings the server itself gives; idle times under an LRU policy and
// LFU counters under an LFU one, asked before the length command that
// counts as a read; a policy learnt from OBJECT's reply where CONFIG is
// refused; OBJECT IDLETIME refused (the run goes on without idle times)
// and the length and OBJECT ENCODING refused (the sweep ends, naming the
// right).
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "defaults.h"
#include "grouping/keys.h"
#include "sources/estimate.h"
#include "sources/sweep.h"
#include "storages/redis.h"
#include "tests/harness.h"
#include "tests/sources/fake_client.h"

namespace {

using quarn::Absorbed;
using quarn::Encoding;
using quarn::IdleFact;
using quarn::KeyFacts;
using quarn::KeySink;
using quarn::KeyType;
using quarn::SizeMetric;
using quarn::Sweep;
using quarn::SweepOptions;
using quarn_test::RedisServer;
using quarn_test::Reply;
using storages::RedisClient;
using storages::Status;

struct Seen {
  KeyType type = KeyType::kUnknown;
  int64_t elements = -1;
  Encoding encoding = Encoding::kUnknown;
  int64_t idle = -1;
  int freq = -1;
  bool with_facts = false;
};

class Recorder : public KeySink {
 public:
  void Add(const KeyFacts& f) override {
    keys[std::string(f.key)] = {f.type, f.elements, f.encoding, f.idle, f.freq, f.with_facts};
  }
  std::map<std::string, Seen> keys;
};

struct Outcome {
  Status status;
  Absorbed absorbed;
  std::map<std::string, Seen> keys;
};

Outcome SweepServer(const RedisServer& server, SweepOptions options, const std::string& user = "",
                    const std::string& password = "", uint64_t db = 0) {
  const std::vector<quarn::Delimiter> delimiters = quarn::MakeDelimiters({":"});
  options.pattern = quarn::MatchPattern(delimiters);
  options.delimiters = &delimiters;
  Outcome out;
  std::unique_ptr<RedisClient> client;
  storages::ConnectOptions connect;
  connect.user = user;
  Status s = RedisClient::NewRedisClient("127.0.0.1", server.port(), password, &client, connect);
  if (!s.ok()) {
    ADD_FAILURE() << s.ToString();
    return out;
  }
  Recorder sink;
  Sweep sweep(client.get(), db, options, &out.absorbed, &sink);
  out.status = sweep.Run();
  out.keys = std::move(sink.keys);
  return out;
}

std::string Text(const Reply& r) { return std::string(r->str, r->len); }

// key, then the command and the arguments that fill it, sent count times
// with {i} in an argument replaced by the round's number.
struct Key {
  std::string key;
  std::vector<std::string> fill;
  int rounds;
  std::string encoding;  // what the server must hold it as (Redis 7.0)
};

void FillKey(RedisServer* server, const Key& k) {
  for (int i = 0; i < k.rounds; ++i) {
    std::vector<std::string> cmd;
    for (const std::string& a : k.fill) {
      std::string arg = a;
      if (const size_t at = arg.find("{i}"); at != std::string::npos) {
        arg.replace(at, 3, std::to_string(i));
      }
      cmd.push_back(arg);
    }
    cmd.insert(cmd.begin() + 1, k.key);
    Reply r = server->Command(cmd);
    ASSERT_NE(r->type, REDIS_REPLY_ERROR) << k.key << ": " << Text(r);
  }
}

// Every type on both sides of the server's default thresholds
// (hash-max-listpack-entries 512, zset-max-listpack-entries 128, both
// -value 64, set-max-intset-entries 512, 44 bytes for an embedded string), and a stream with
// consumer groups.
const std::vector<Key>& Keyspace() {
  static const std::vector<Key> keys = {
      {"str:int", {"SET", "12345"}, 1, "int"},
      {"str:embstr", {"SET", std::string(44, 'e')}, 1, "embstr"},
      {"str:raw", {"SET", std::string(45, 'r')}, 1, "raw"},
      {"str:empty", {"SET", ""}, 1, "embstr"},
      {"list:small", {"RPUSH", "a{i}"}, 3, "quicklist"},
      {"list:long", {"RPUSH", "element-{i}-" + std::string(100, 'l')}, 2000, "quicklist"},
      {"set:intset", {"SADD", "{i}"}, 512, "intset"},
      {"set:past_intset", {"SADD", "{i}"}, 513, "hashtable"},
      {"set:strings", {"SADD", "m{i}"}, 5, "hashtable"},
      {"zset:listpack", {"ZADD", "{i}", "m{i}"}, 128, "listpack"},
      {"zset:skiplist", {"ZADD", "{i}", "m{i}"}, 129, "skiplist"},
      {"zset:long_member", {"ZADD", "1", std::string(65, 'z')}, 1, "skiplist"},
      {"hash:listpack", {"HSET", "f{i}", "v"}, 512, "listpack"},
      {"hash:hashtable", {"HSET", "f{i}", "v"}, 513, "hashtable"},
      {"hash:long_value", {"HSET", "f", std::string(65, 'h')}, 1, "hashtable"},
      {"stream:plain", {"XADD", "*", "f", "{i}"}, 7, "stream"},
      {"stream:groups", {"XADD", "*", "f", "{i}"}, 300, "stream"},
  };
  return keys;
}

// What the server says of each key: its element count (the length of a
// string) and encoding.
struct Truth {
  int64_t elements;
  Encoding encoding;
  KeyType type;
};

std::map<std::string, Truth> FillKeyspace(RedisServer* server) {
  for (const Key& k : Keyspace()) FillKey(server, k);
  Reply r = server->Command({"XGROUP", "CREATE", "stream:groups", "readers", "0"});
  EXPECT_NE(r->type, REDIS_REPLY_ERROR) << Text(r);
  r = server->Command({"XGROUP", "CREATE", "stream:groups", "late", "$"});
  EXPECT_NE(r->type, REDIS_REPLY_ERROR) << Text(r);
  r = server->Command(
      {"XREADGROUP", "GROUP", "readers", "alice", "COUNT", "20", "STREAMS", "stream:groups", ">"});
  EXPECT_NE(r->type, REDIS_REPLY_ERROR) << Text(r);
  const std::map<std::string, std::string> lengths = {{"str", "STRLEN"}, {"list", "LLEN"},
                                                      {"set", "SCARD"},  {"zset", "ZCARD"},
                                                      {"hash", "HLEN"},  {"stream", "XLEN"}};
  std::map<std::string, Truth> truth;
  for (const Key& k : Keyspace()) {
    r = server->Command({"OBJECT", "ENCODING", k.key});
    const std::string encoding = Text(r);
    EXPECT_EQ(encoding, k.encoding) << k.key;
    r = server->Command({lengths.at(k.key.substr(0, k.key.find(':'))), k.key});
    const int64_t elements = r->integer;
    truth[k.key] = {elements, quarn::EncodingOf(encoding),
                    quarn::KeyTypeOf(Text(server->Command({"TYPE", k.key})))};
  }
  return truth;
}

SweepOptions Facts(uint64_t max_block_ms, SizeMetric size, IdleFact idle, bool types = false) {
  SweepOptions o;
  o.types = types;
  o.facts = true;
  o.max_block_ms = max_block_ms;
  o.size = size;
  o.idle = idle;
  return o;
}

struct Way {
  const char* name;
  uint64_t max_block_ms;
  SizeMetric size;
  bool types = false;  // -types: TYPE asked of every key, and not again
};

// The ways a sweep asks sizes, each of which asks the facts its own way.
const Way kWays[] = {
    {"DEBUG OBJECT at full speed", 0, SizeMetric::kSerialized},
    {"MEMORY USAGE at full speed", 0, SizeMetric::kMemory},
    {"both at full speed", 0, SizeMetric::kBoth},
    {"DEBUG OBJECT behind the cost probe", 10, SizeMetric::kSerialized},
    {"MEMORY USAGE behind the cost probe", 10, SizeMetric::kMemory},
    {"DEBUG OBJECT at full speed, -types", 0, SizeMetric::kSerialized, true},
    {"MEMORY USAGE at full speed, -types", 0, SizeMetric::kMemory, true},
};

TEST(Facts, EveryTypeAndEncodingAsTheServerGivesThem) {
  RedisServer server({"maxmemory-policy allkeys-lru"});
  const std::map<std::string, Truth> truth = FillKeyspace(&server);
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    const Outcome out =
        SweepServer(server, Facts(way.max_block_ms, way.size, IdleFact::kIdle, way.types));
    ASSERT_TRUE(out.status.ok()) << out.status.ToString();
    ASSERT_EQ(out.keys.size(), truth.size());
    for (const auto& [key, want] : truth) {
      SCOPED_TRACE(key);
      const Seen& got = out.keys.at(key);
      EXPECT_TRUE(got.with_facts);
      EXPECT_EQ(got.elements, want.elements);
      EXPECT_EQ(quarn::EncodingName(got.encoding), quarn::EncodingName(want.encoding));
      EXPECT_GE(got.idle, 0);
      EXPECT_EQ(got.freq, -1);
      EXPECT_EQ(quarn::KeyTypeName(got.type), quarn::KeyTypeName(want.type));
    }
    EXPECT_EQ(out.absorbed.idle, IdleFact::kIdle);
    EXPECT_FALSE(out.absorbed.idle_learnt);
  }
}

// Without -facts nothing of them is asked or handed on.
TEST(Facts, NotAskedWithoutTheOption) {
  RedisServer server;
  FillKeyspace(&server);
  SweepOptions o;
  const Outcome out = SweepServer(server, o);
  ASSERT_TRUE(out.status.ok()) << out.status.ToString();
  for (const auto& [key, got] : out.keys) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(got.with_facts);
    EXPECT_EQ(got.elements, -1);
    EXPECT_EQ(got.encoding, Encoding::kUnknown);
    EXPECT_EQ(got.idle, -1);
  }
}

// A key too big to be sized within -max-block: its estimate's own TYPE,
// OBJECT ENCODING and length give its facts.
TEST(Facts, ABigKeyEstimatedCarriesItsFacts) {
  RedisServer server;
  Reply r =
      server.Command({"EVAL",
                      "for i=1,ARGV[1],1000 do local t={} for j=i,i+999 do t[#t+1]='field:'..j "
                      "t[#t+1]='value-'..j end redis.call('HSET',KEYS[1],unpack(t)) end",
                      "1", "big:hash", "200000"});
  ASSERT_NE(r->type, REDIS_REPLY_ERROR) << Text(r);
  server.Command({"SET", "small:k", "v"});
  for (const SizeMetric size : {SizeMetric::kSerialized, SizeMetric::kMemory}) {
    const Outcome out = SweepServer(server, Facts(1, size, IdleFact::kIdle));
    ASSERT_TRUE(out.status.ok()) << out.status.ToString();
    ASSERT_EQ(out.absorbed.estimated, 1u);
    const Seen& big = out.keys.at("big:hash");
    EXPECT_EQ(big.elements, 200000);
    EXPECT_EQ(big.encoding, Encoding::kHashtable);
    EXPECT_GE(big.idle, 0);
    EXPECT_EQ(out.keys.at("small:k").elements, 1);
  }
}

// The idle time of a key unread for a while, as OBJECT IDLETIME gave it
// before the sweep: the sweep's own length command, a read, must come
// after it. The LRU clock ticks in seconds; each way sweeps a database of
// its own, unread since it was filled.
TEST(Facts, IdleTimesAreTheKeysBeforeTheSweepReadThem) {
  RedisServer server({"maxmemory-policy allkeys-lru"});
  const size_t ways = std::size(kWays);
  for (size_t db = 0; db < ways; ++db) {
    server.Command({"SELECT", std::to_string(db)});
    FillKeyspace(&server);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  for (size_t db = 0; db < ways; ++db) {
    const Way& way = kWays[db];
    SCOPED_TRACE(way.name);
    server.Command({"SELECT", std::to_string(db)});
    std::map<std::string, int64_t> before;
    for (const Key& k : Keyspace()) {
      before[k.key] = server.Command({"OBJECT", "IDLETIME", k.key})->integer;
    }
    const Outcome out = SweepServer(
        server, Facts(way.max_block_ms, way.size, IdleFact::kIdle, way.types), "", "", db);
    ASSERT_TRUE(out.status.ok()) << out.status.ToString();
    for (const Key& k : Keyspace()) {
      SCOPED_TRACE(k.key);
      ASSERT_GE(before[k.key], 2);
      EXPECT_GE(out.keys.at(k.key).idle, before[k.key]);
      EXPECT_LE(out.keys.at(k.key).idle, before[k.key] + 2);
    }
  }
}

// Under an LFU policy OBJECT FREQ tells each key's counter, as it was
// before the sweep's reads; where CONFIG GET was refused (the sweep is
// given no policy) OBJECT IDLETIME's refusal names the policy and every
// key is asked OBJECT FREQ instead.
TEST(Facts, LfuCountersUnderAnLfuPolicy) {
  RedisServer server({"maxmemory-policy allkeys-lfu", "lfu-log-factor 0", "lfu-decay-time 0"});
  FillKeyspace(&server);
  // With a log factor of 0 each read adds one, up to 255.
  for (int i = 0; i < 30; ++i) server.Command({"GET", "str:raw"});
  for (const IdleFact given : {IdleFact::kFreq, IdleFact::kUnknown}) {
    for (const Way& way : kWays) {
      SCOPED_TRACE(way.name);
      SCOPED_TRACE(given == IdleFact::kFreq ? "policy given" : "policy learnt");
      std::map<std::string, int64_t> before;
      for (const Key& k : Keyspace()) {
        before[k.key] = server.Command({"OBJECT", "FREQ", k.key})->integer;
      }
      const Outcome out = SweepServer(server, Facts(way.max_block_ms, way.size, given, way.types));
      ASSERT_TRUE(out.status.ok()) << out.status.ToString();
      EXPECT_GT(before["str:raw"], 30);
      for (const Key& k : Keyspace()) {
        SCOPED_TRACE(k.key);
        EXPECT_EQ(out.keys.at(k.key).freq, before[k.key]);
        EXPECT_EQ(out.keys.at(k.key).idle, -1);
      }
      EXPECT_EQ(out.absorbed.idle, IdleFact::kFreq);
      EXPECT_EQ(out.absorbed.idle_learnt, given == IdleFact::kUnknown);
    }
  }
}

// A policy changed since it was read: OBJECT FREQ's refusal under an LRU
// policy switches the sweep to idle times, for every key.
TEST(Facts, APolicyChangedSinceItWasRead) {
  RedisServer server({"maxmemory-policy allkeys-lru"});
  FillKeyspace(&server);
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    const Outcome out =
        SweepServer(server, Facts(way.max_block_ms, way.size, IdleFact::kFreq, way.types));
    ASSERT_TRUE(out.status.ok()) << out.status.ToString();
    for (const auto& [key, got] : out.keys) {
      SCOPED_TRACE(key);
      EXPECT_GE(got.idle, 0);
      EXPECT_EQ(got.freq, -1);
    }
    EXPECT_EQ(out.absorbed.idle, IdleFact::kIdle);
    EXPECT_TRUE(out.absorbed.idle_learnt);
  }
}

TEST(Facts, IdleFactOfEveryPolicy) {
  for (const char* lfu : {"allkeys-lfu", "volatile-lfu"}) {
    EXPECT_EQ(quarn::IdleFactOf(lfu), IdleFact::kFreq) << lfu;
  }
  for (const char* other : {"noeviction", "allkeys-lru", "volatile-lru", "allkeys-random",
                            "volatile-random", "volatile-ttl"}) {
    EXPECT_EQ(quarn::IdleFactOf(other), IdleFact::kIdle) << other;
  }
  RedisServer server({"maxmemory-policy volatile-lfu"});
  std::unique_ptr<RedisClient> client;
  ASSERT_TRUE(RedisClient::NewRedisClient("127.0.0.1", server.port(), "", &client).ok());
  IdleFact fact = IdleFact::kUnknown;
  std::string refused;
  ASSERT_TRUE(quarn::ReadIdleFact(client.get(), &fact, &refused).ok());
  EXPECT_EQ(fact, IdleFact::kFreq);
  EXPECT_EQ(refused, "");
}

// A user without a right the facts need: the idle times are done without
// (the sweep says so in idle_refused), the element counts and encodings
// are not (the sweep ends naming the right).
TEST(Facts, RefusedCommands) {
  RedisServer server({"maxmemory-policy allkeys-lfu"});
  FillKeyspace(&server);
  struct Case {
    const char* name;
    std::vector<std::string> without;
    SizeMetric size;
    IdleFact given;
    std::string error;         // empty: the sweep succeeds
    std::string idle_refused;  // with it
  };
  const Case cases[] = {
      {"no +object|freq: no LFU counters",
       {"-object|freq"},
       SizeMetric::kSerialized,
       IdleFact::kFreq,
       "",
       "OBJECT FREQ"},
      {"no +object|idletime, no +config: the policy is never learnt",
       {"-object|idletime", "-config"},
       SizeMetric::kSerialized,
       IdleFact::kUnknown,
       "",
       "OBJECT IDLETIME"},
      {"no +object|encoding where no DEBUG OBJECT tells it",
       {"-object|encoding"},
       SizeMetric::kMemory,
       IdleFact::kFreq,
       "+object right",
       ""},
      {"no +hlen", {"-hlen"}, SizeMetric::kSerialized, IdleFact::kFreq, "+hlen right", ""},
      {"no +xlen", {"-xlen"}, SizeMetric::kMemory, IdleFact::kFreq, "+xlen right", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user = "u" + std::to_string(n++);
    std::vector<std::string> acl = {"ACL", "SETUSER", user, "on", ">pw", "~*", "-@all"};
    for (const std::string_view rights : {quarn::kSweepRights, quarn::kFactsRights}) {
      size_t at = 0;
      while (at < rights.size()) {
        size_t end = rights.find(' ', at);
        if (end == std::string_view::npos) end = rights.size();
        acl.emplace_back(rights.substr(at, end - at));
        at = end + 1;
      }
    }
    acl.insert(acl.end(), c.without.begin(), c.without.end());
    Reply r = server.Command(acl);
    ASSERT_NE(r->type, REDIS_REPLY_ERROR) << Text(r);
    const Outcome out = SweepServer(server, Facts(0, c.size, c.given), user, "pw");
    if (!c.error.empty()) {
      EXPECT_EQ(out.status.code(), Status::Code::kInvalidArgument);
      EXPECT_NE(out.status.ToString().find(c.error), std::string::npos) << out.status.ToString();
      continue;
    }
    ASSERT_TRUE(out.status.ok()) << out.status.ToString();
    EXPECT_TRUE(out.absorbed.idle_refused.starts_with(c.idle_refused)) << out.absorbed.idle_refused;
    EXPECT_EQ(out.absorbed.idle, IdleFact::kUnknown);
    ASSERT_EQ(out.keys.size(), Keyspace().size());
    for (const auto& [key, got] : out.keys) {
      SCOPED_TRACE(key);
      EXPECT_EQ(got.freq, -1);
      EXPECT_EQ(got.idle, -1);
      EXPECT_GT(got.elements, key == "str:empty" ? -1 : 0);
      EXPECT_NE(got.encoding, Encoding::kUnknown);
    }
  }
}

// A string deleted between its size and its STRLEN, which answers a
// missing key as an empty string: the key is not counted, rather than
// counted as a string of no bytes. A real server gives that reply only in
// a race, so a scripted one does, each way the sizes are asked.
TEST(Facts, AStringDeletedBeforeItsLengthIsNotCountedAsEmpty) {
  struct Case {
    std::string key;
    std::string type_after;  // what TYPE says once its STRLEN was asked
    bool counted;
    int64_t elements;
  };
  const std::vector<Case> cases = {
      {"s:gone", "none", false, -1},
      {"s:empty", "string", true, 0},
      {"s:replaced", "hash", true, -1},  // another type took the name
  };
  for (const Way& way : kWays) {
    SCOPED_TRACE(way.name);
    quarn_test::FakeRedis redis;
    for (const Case& c : cases) redis.pages[0]["0"].keys.push_back(c.key);
    redis.pages[0]["0"].next = "0";
    std::set<std::string> measured;
    std::mutex mu;
    redis.hook = [&](const std::vector<std::string>& cmd, bool*) -> std::optional<std::string> {
      std::lock_guard<std::mutex> lock(mu);
      if (cmd[0] == "STRLEN") {
        measured.insert(cmd[1]);
        return quarn_test::Int(0);
      }
      if (cmd[0] == "TYPE") {
        if (!measured.count(cmd[1])) return std::string("+string\r\n");
        for (const Case& c : cases) {
          if (c.key == cmd[1]) return "+" + c.type_after + "\r\n";
        }
      }
      if (cmd[0] == "OBJECT" && cmd[1] == "ENCODING") return quarn_test::Bulk("embstr");
      if (cmd[0] == "OBJECT") return quarn_test::Int(5);
      return std::nullopt;
    };
    quarn_test::FakeServer fake([&](const auto& cmd, bool* close) { return redis.Handle(cmd, close); });
    const std::vector<quarn::Delimiter> delimiters = quarn::MakeDelimiters({":"});
    SweepOptions options = Facts(way.max_block_ms, way.size, IdleFact::kIdle, way.types);
    options.pattern = quarn::MatchPattern(delimiters);
    options.delimiters = &delimiters;
    std::unique_ptr<RedisClient> client = quarn_test::Connect(fake);
    ASSERT_NE(client, nullptr);
    Absorbed absorbed;
    Recorder sink;
    Sweep sweep(client.get(), 0, options, &absorbed, &sink);
    const Status status = sweep.Run();
    ASSERT_TRUE(status.ok()) << status.ToString();
    for (const Case& c : cases) {
      SCOPED_TRACE(c.key);
      ASSERT_EQ(sink.keys.count(c.key), c.counted ? 1u : 0u);
      if (c.counted) {
        EXPECT_EQ(sink.keys[c.key].elements, c.elements);
      }
    }
  }
}

}  // namespace
