// What a key tells, through the whole tool: a live -facts sweep gives every
// group the element counts and encodings the server itself reports, its
// size spread and its idle times; a read of the same server's dump gives
// the same counts, encodings and spreads, and with -size memory the bytes
// MEMORY USAGE reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

using json = nlohmann::json;
using quarn_test::Ok;
using quarn_test::ReadFile;
using quarn_test::RedisServer;
using quarn_test::Reply;
using quarn_test::RunQuarn;
using quarn_test::TempDir;

std::string Text(const Reply& r) { return std::string(r->str, r->len); }

// One group per type and encoding, each of 12 keys whose sizes differ, on
// both sides of the server's thresholds.
void Seed(RedisServer& s) {
  for (int i = 0; i < 12; ++i) {
    const std::string n = std::to_string(i);
    Ok(s, {"SET", "int:" + n, std::to_string(1000 + i * 7919)});
    Ok(s, {"SET", "embstr:" + n, std::string(10 + i, 'e')});
    Ok(s, {"SET", "raw:" + n, std::string(100 + i * 300, 'r')});
    std::vector<std::string> lp_list = {"RPUSH", "lplist:" + n};
    std::vector<std::string> ql_list = {"RPUSH", "qllist:" + n};
    std::vector<std::string> intset = {"SADD", "intset:" + n};
    std::vector<std::string> lp_set = {"SADD", "lpset:" + n};
    std::vector<std::string> ht_set = {"SADD", "htset:" + n};
    std::vector<std::string> lp_zset = {"ZADD", "lpzset:" + n};
    std::vector<std::string> sl_zset = {"ZADD", "slzset:" + n};
    std::vector<std::string> lp_hash = {"HSET", "lphash:" + n};
    std::vector<std::string> ht_hash = {"HSET", "hthash:" + n};
    for (int j = 0; j < 3 + i; ++j) {
      const std::string m = std::to_string(j);
      lp_list.push_back("item-" + m);
      intset.push_back(std::to_string(j * 3));
      lp_set.push_back("member-" + m);
      lp_zset.insert(lp_zset.end(), {std::to_string(j), "z-" + m});
      lp_hash.insert(lp_hash.end(), {"field-" + m, "value-" + m});
    }
    for (int j = 0; j < 200 + i * 50; ++j) {
      const std::string m = std::to_string(j);
      ql_list.push_back("element-number-" + m);
      ht_set.push_back("member-" + m);
      sl_zset.insert(sl_zset.end(), {std::to_string(j * 0.5), "zmember-" + m});
      ht_hash.insert(ht_hash.end(), {"field-" + m, "value-" + m});
    }
    for (const auto& cmd :
         {lp_list, ql_list, intset, lp_set, ht_set, lp_zset, sl_zset, lp_hash, ht_hash}) {
      Ok(s, cmd);
    }
    for (int j = 0; j < 5 + i * 3; ++j) {
      Ok(s, {"XADD", "stream:" + n, "*", "n", std::to_string(j), "payload", std::string(j, 'p')});
    }
    if (i % 2 == 0) {
      Ok(s, {"XGROUP", "CREATE", "stream:" + n, "g", "0"});
      Ok(s, {"XREADGROUP", "GROUP", "g", "c", "COUNT", "3", "STREAMS", "stream:" + n, ">"});
    }
  }
}

// What the server says of each key of database 0.
struct Truth {
  std::string encoding;
  uint64_t elements = 0;
  uint64_t memory = 0;
  uint64_t serialized = 0;
};

std::map<std::string, Truth> AskServer(RedisServer& s) {
  std::map<std::string, Truth> keys;
  Reply all = s.Command({"KEYS", "*"});
  for (size_t i = 0; i < all->elements; ++i) {
    const std::string key(all->element[i]->str, all->element[i]->len);
    Truth t;
    t.encoding = Text(s.Command({"OBJECT", "ENCODING", key}));
    const std::string type = Text(s.Command({"TYPE", key}));
    const char* length = type == "string" ? "STRLEN"
                         : type == "list" ? "LLEN"
                         : type == "set"  ? "SCARD"
                         : type == "zset" ? "ZCARD"
                         : type == "hash" ? "HLEN"
                                          : "XLEN";
    t.elements = static_cast<uint64_t>(s.Command({length, key})->integer);
    t.memory = static_cast<uint64_t>(s.Command({"MEMORY", "USAGE", key, "SAMPLES", "0"})->integer);
    const std::string debug = Text(s.Command({"DEBUG", "OBJECT", key}));
    const size_t at = debug.find("serializedlength:") + 17;
    t.serialized = std::stoull(debug.substr(at));
    keys[key] = t;
  }
  return keys;
}

std::string GroupOf(const std::string& key) { return key.substr(0, key.find(':')) + ":*"; }

// The nearest-rank percentile of values, the fraction in hundredths.
uint64_t NearestRank(std::vector<uint64_t> values, size_t percent) {
  std::sort(values.begin(), values.end());
  const size_t rank = (percent * values.size() + 99) / 100;
  return values[std::max<size_t>(rank, 1) - 1];
}

json Database0(const TempDir& dir, const std::string& name) {
  std::string text;
  EXPECT_TRUE(ReadFile(dir.path() + "/redis-analysis-" + name + ".json", &text)) << name;
  const json report = json::parse(text);
  EXPECT_TRUE(report["facts"].get<bool>());
  return report["databases"][0];
}

class Facts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new RedisServer({"maxmemory-policy allkeys-lru"});
    Seed(*server_);
    Ok(*server_, {"SAVE"});
    // The server's answers are those of the keys as it loads them from
    // its dump, which may differ from those it built key by key (a hash
    // table sized at once, a stream's nodes without their spare room).
    server_->Kill();
    server_->Restart();
    truth_ = new std::map<std::string, Truth>(AskServer(*server_));
    Reply dir = server_->Command({"CONFIG", "GET", "dir"});
    dump_ = new std::string(std::string(dir->element[1]->str, dir->element[1]->len) + "/dump.rdb");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete truth_;
    delete dump_;
  }
  static RedisServer* server_;
  static std::map<std::string, Truth>* truth_;
  static std::string* dump_;
};
RedisServer* Facts::server_ = nullptr;
std::map<std::string, Truth>* Facts::truth_ = nullptr;
std::string* Facts::dump_ = nullptr;

// Each group's facts in a report against the server's own answers.
void ExpectFactsOfServer(const json& db, const std::map<std::string, Truth>& truth,
                         bool sizes_serialized) {
  std::map<std::string, std::vector<const Truth*>> groups;
  for (const auto& [key, t] : truth) groups[GroupOf(key)].push_back(&t);
  ASSERT_EQ(db["groups"].size(), groups.size());
  for (const json& g : db["groups"]) {
    const std::string name = g["group"].get<std::string>();
    SCOPED_TRACE(name);
    ASSERT_TRUE(groups.contains(name));
    const std::vector<const Truth*>& keys = groups[name];
    const json& f = g["facts"];
    uint64_t elements = 0, largest = 0;
    std::map<std::string, uint64_t> encodings;
    std::vector<uint64_t> sizes;
    for (const Truth* t : keys) {
      elements += t->elements;
      largest = std::max(largest, t->elements);
      ++encodings[t->encoding];
      sizes.push_back(t->serialized);
    }
    EXPECT_EQ(f["elements"]["known"].get<uint64_t>(), keys.size());
    EXPECT_EQ(f["elements"]["sum"].get<uint64_t>(), elements);
    EXPECT_EQ(f["elements"]["max"].get<uint64_t>(), largest);
    std::map<std::string, uint64_t> reported;
    for (const auto& [encoding, n] : f["encodings"].items()) reported[encoding] = n.get<uint64_t>();
    EXPECT_EQ(reported, encodings);
    if (sizes_serialized) {
      EXPECT_EQ(f["sizes"]["max"].get<uint64_t>(), *std::max_element(sizes.begin(), sizes.end()));
      for (const auto& [field, p] :
           {std::pair<const char*, size_t>{"p50", 50}, {"p90", 90}, {"p99", 99}}) {
        const uint64_t exact = NearestRank(sizes, p);
        const uint64_t got = f["sizes"][field].get<uint64_t>();
        EXPECT_GE(got, exact) << field;
        EXPECT_LE(got - exact, exact / 16) << field;
      }
    }
  }
}

TEST_F(Facts, LiveSweepTellsWhatTheServerTells) {
  TempDir dir;
  const quarn_test::Run run = RunQuarn({"-port", server_->port_text(), "-facts", "-max-block", "0",
                                        "-format", "json", "-db", "0", "-reportPath", dir.path()});
  ASSERT_EQ(run.status, 0) << run.err;
  const json db = Database0(dir, "127.0.0.1-" + server_->port_text());
  ExpectFactsOfServer(db, *truth_, true);
  // Under an LRU policy every key has an idle time, and none was read a
  // minute ago.
  for (const json& g : db["groups"]) {
    EXPECT_EQ(g["facts"]["idle"]["known"], g["count"]) << g["group"];
    EXPECT_EQ(g["facts"]["idle"]["histogram"]["lt_1m"].get<uint64_t>() +
                  g["facts"]["idle"]["histogram"]["lt_1h"].get<uint64_t>(),
              g["count"].get<uint64_t>())
        << g["group"];
  }
  EXPECT_FALSE(db["least_used_groups"].empty());
  EXPECT_FALSE(db["top_by_type"]["hash"].empty());
}

TEST_F(Facts, DumpTellsWhatTheServerTells) {
  TempDir dir;
  const quarn_test::Run run =
      RunQuarn({"-rdb", *dump_, "-facts", "-format", "json", "-reportPath", dir.path()});
  ASSERT_EQ(run.status, 0) << run.err;
  ExpectFactsOfServer(Database0(dir, "dump.rdb"), *truth_, true);
}

TEST_F(Facts, MemoryFromTheDumpIsWhatMemoryUsageSays) {
  TempDir dir;
  const quarn_test::Run run = RunQuarn(
      {"-rdb", *dump_, "-facts", "-size", "memory", "-format", "json", "-reportPath", dir.path()});
  ASSERT_EQ(run.status, 0) << run.err;
  const json db = Database0(dir, "dump.rdb");
  ExpectFactsOfServer(db, *truth_, false);
  std::map<std::string, uint64_t> memory;
  for (const auto& [key, t] : *truth_) memory[GroupOf(key)] += t.memory;
  for (const json& g : db["groups"]) {
    const std::string name = g["group"].get<std::string>();
    const double got = static_cast<double>(g["size"].get<uint64_t>());
    const double want = static_cast<double>(memory[name]);
    EXPECT_LE(std::abs(got - want), 0.05 * want) << name << ": " << got << " against " << want;
  }
}

// A cluster whose shards keep different facts of use (one under an LFU
// policy) has idle times of some keys and LFU counters of the others: the
// run names no single source, as a merge of the shards' reports does not.
TEST(FactsCluster, ShardsOfDifferentPoliciesNameNoSingleSource) {
  quarn_test::RedisCluster cluster(2, 0);
  Ok(cluster.primary(1), {"CONFIG", "SET", "maxmemory-policy", "allkeys-lfu"});
  for (int i = 0; i < 40; ++i) {
    Reply r = cluster.KeyCommand({"SET", "k:" + std::to_string(i), "v"});
    ASSERT_NE(r->type, REDIS_REPLY_ERROR);
  }
  TempDir dir;
  const quarn_test::Run run = RunQuarn({"-port", cluster.primary(0).port_text(), "-facts",
                                        "-format", "json", "-reportPath", dir.path()});
  ASSERT_EQ(run.status, 0) << run.err;
  std::string text;
  ASSERT_TRUE(ReadFile(
      dir.path() + "/redis-analysis-127.0.0.1-" + cluster.primary(0).port_text() + ".json", &text));
  const json report = json::parse(text);
  const json& facts = report["databases"][0]["groups"][0]["facts"];
  ASSERT_TRUE(facts.contains("idle") && facts.contains("freq")) << text;
  EXPECT_EQ(facts["idle"]["known"].get<uint64_t>() + facts["freq"]["known"].get<uint64_t>(), 40u);
  // Under LFU, DEBUG OBJECT's idle time is the counter's bits read as one.
  EXPECT_EQ(facts["idle"]["histogram"]["lt_1m"].get<uint64_t>(),
            facts["idle"]["known"].get<uint64_t>());
  EXPECT_EQ(report["idle_source"], "");
  EXPECT_NE(report["idle_note"].get<std::string>().find("in different ways"), std::string::npos);
}

}  // namespace
