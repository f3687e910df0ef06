// Big keys of every type and the encodings a big key can have, estimated
// with the defaults and compared with the server's own DEBUG OBJECT
// serializedlength, asked by the test on a real server.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sources/estimate.h"
#include "storages/redis.h"
#include "tests/harness.h"
#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <thread>
#include "sources/pace.h"
#include "sources/sweep.h"

namespace {

using quarn_test::ReadFile;
using quarn_test::RedisServer;
using quarn_test::Reply;
using quarn_test::RunQuarn;
using quarn_test::TempDir;

// Elements of 10 to 60 bytes, some of them integers, so that every RDB
// string encoding occurs; a thousand a call.
const char* const kFillHash =
    "for i=1,ARGV[1],1000 do local t={} for j=i,i+999 do t[#t+1]='field:'..j "
    "t[#t+1]=(j%7==0) and tostring(j) or ('value-'..j..string.rep('x',j%50)) end "
    "redis.call('HSET',KEYS[1],unpack(t)) end";
const char* const kFillZset =
    "for i=1,ARGV[1],1000 do local t={} for j=i,i+999 do t[#t+1]=j*0.37 "
    "t[#t+1]='member:'..j..string.rep('y',j%25) end redis.call('ZADD',KEYS[1],unpack(t)) end";
const char* const kFillSet =
    "for i=1,ARGV[1],1000 do local t={} for j=i,i+999 do "
    "t[#t+1]=(j%3==0) and tostring(j) or ('m'..j..'-'..string.rep('z',j%20)) end "
    "redis.call('SADD',KEYS[1],unpack(t)) end";
const char* const kFillIntSet =
    "for i=1,ARGV[1],1000 do local t={} for j=i,i+999 do t[#t+1]=j*7919 end "
    "redis.call('SADD',KEYS[1],unpack(t)) end";
const char* const kFillList =
    "for i=1,ARGV[1],1000 do local t={} for j=i,i+999 do "
    "t[#t+1]=(j%5==0) and tostring(j) or ('item-'..j..'-'..string.rep('w',j%40)) end "
    "redis.call('RPUSH',KEYS[1],unpack(t)) end";
// Words drawn from a vocabulary: text about as compressible as real text.
const char* const kFillString =
    "local w={} for i=1,4000 do local t={} for j=1,3+i%7 do t[j]=string.char(97+(i*j*31)%26) "
    "end w[i]=table.concat(t) end local x=12345 local t={} for i=1,ARGV[1]/7 do "
    "x=(x*1103515245+12345)%2147483648 t[#t+1]=w[x%4000+1] end "
    "redis.call('SET',KEYS[1],table.concat(t,' '))";
// Few elements of a few hundred bytes: a listpack's every insert moves
// what follows it, so a compact key is filled with few elements.
const char* const kFillCompactHash =
    "for i=1,ARGV[1] do redis.call('HSET',KEYS[1],'field:'..i,"
    "(i%7==0) and tostring(i) or ('value-'..i..string.rep('x',200+i%200))) end";
const char* const kFillCompactZset =
    "for i=1,ARGV[1] do redis.call('ZADD',KEYS[1],i*0.37,'member:'..i..string.rep('y',200+i%200)) end";

// Entries of one to three fields, most with the node's first entry's
// fields (stored as values alone), some with other fields, integers among
// the values; IDs a millisecond or so apart, some sharing one.
const char* const kFillStream =
    "for i=1,ARGV[1] do local ms=1700000000000+math.floor(i*1.3) "
    "if i%11==0 then redis.call('XADD',KEYS[1],ms..'-'..i,'user',i,'action','login-'..(i%17),"
    "'extra',string.rep('e',i%30)) "
    "elseif i%13==0 then redis.call('XADD',KEYS[1],ms..'-'..i,'n',i) "
    "else redis.call('XADD',KEYS[1],ms..'-'..i,'user',i,'action','view:'..string.rep('p',i%40)) "
    "end end";

void Fill(RedisServer* server, const std::string& key, const char* script, int elements) {
  Reply r = server->Command({"EVAL", script, "1", key, std::to_string(elements)});
  ASSERT_NE(r->type, REDIS_REPLY_ERROR) << key << ": " << std::string(r->str, r->len);
}

std::string Field(RedisServer* server, const std::string& key, const std::string& field) {
  Reply r = server->Command({"DEBUG", "OBJECT", key});
  const std::string text(r->str, r->len);
  const size_t at = text.find(" " + field + ":");
  if (at == std::string::npos) return "";
  const std::string rest = text.substr(at + field.size() + 2);
  return rest.substr(0, rest.find(' '));
}

struct Group {
  uint64_t size = 0;
  uint64_t estimated = 0;
  uint64_t count = 0;
};

// Runs quarn with the defaults (and extra) and reads each group of
// database 0 from its JSON report.
std::map<std::string, Group> Sweep(RedisServer* server, const std::vector<std::string>& extra,
                                   std::string* err) {
  TempDir dir;
  std::vector<std::string> args = {"-port", server->port_text(), "-reportPath", dir.path(),
                                   "-format", "json"};
  args.insert(args.end(), extra.begin(), extra.end());
  const quarn_test::Run run = RunQuarn(args);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  *err = run.err;
  std::string text;
  std::map<std::string, Group> groups;
  if (!ReadFile(dir.path() + "/redis-analysis-127.0.0.1-" + server->port_text() + ".json",
                &text)) {
    ADD_FAILURE() << "no JSON report";
    return groups;
  }
  const nlohmann::json j = nlohmann::json::parse(text);
  for (const nlohmann::json& g : j["databases"][0]["groups"]) {
    groups[g["group"].get<std::string>()] = {g["size"].get<uint64_t>(),
                                             g["estimated"].get<uint64_t>(),
                                             g["count"].get<uint64_t>()};
  }
  return groups;
}

struct BigKey {
  std::string key;  // alone in its group, key's text before ':' + ":*"
  const char* fill;
  int elements;
  std::string encoding;  // what the server must hold it as
};

// One big key of each type, each in the encoding a big key has by default;
// every estimate within 3% of the server's serializedlength, with
// rdbcompression on and off.
TEST(BigKeyEstimate, EveryTypeWithinThreePercentOfDebugObject) {
  RedisServer server;
  const std::vector<BigKey> keys = {
      {"hash:k", kFillHash, 200000, "hashtable"},
      {"zset:k", kFillZset, 150000, "skiplist"},
      {"set:k", kFillSet, 200000, "hashtable"},
      {"list:k", kFillList, 300000, "quicklist"},
      {"string:k", kFillString, 8000000, "raw"},
      {"stream:k", kFillStream, 150000, "stream"},
  };
  for (const BigKey& k : keys) {
    Fill(&server, k.key, k.fill, k.elements);
    ASSERT_EQ(Field(&server, k.key, "encoding"), k.encoding) << k.key;
  }
  for (int i = 0; i < 200; ++i) server.Command({"SET", "small:" + std::to_string(i), "v"});
  for (const char* compression : {"yes", "no"}) {
    SCOPED_TRACE(std::string("rdbcompression ") + compression);
    server.Command({"CONFIG", "SET", "rdbcompression", compression});
    std::string err;
    const std::map<std::string, Group> groups = Sweep(&server, {}, &err);
    for (const BigKey& k : keys) {
      const std::string group = k.key.substr(0, k.key.find(':')) + ":*";
      ASSERT_TRUE(groups.count(group)) << group;
      const Group& got = groups.at(group);
      const double exact = std::stod(Field(&server, k.key, "serializedlength"));
      EXPECT_EQ(got.count, 1u) << k.key;
      // A string without compression: its length says it all, and is asked.
      const bool asked = k.key == "string:k" && std::string(compression) == "no";
      EXPECT_EQ(got.estimated, asked ? 0u : 1u) << k.key;
      const double error = (static_cast<double>(got.size) - exact) / exact;
      EXPECT_LE(std::abs(error), 0.03) << k.key << " " << got.size << " vs " << exact;
      std::printf("rdbcompression %-3s %-9s %12.0f %12llu %+6.2f%%\n", compression,
                  k.key.c_str(), exact, static_cast<unsigned long long>(got.size), error * 100);
    }
    EXPECT_EQ(groups.at("small:*").estimated, 0u);
  }
}

// With the server's listpack and intset limits raised, a hash, sorted set
// and set stay compact however big: each is written as one blob, and
// estimated as one, within 3% without compression. With compression the
// random sample compresses worse than the blob's neighbouring elements
// do: the estimate errs high, by up to a half.
TEST(BigKeyEstimate, CompactEncodingsKeptBigByRaisedLimits) {
  RedisServer server({"hash-max-listpack-entries 1000000", "hash-max-listpack-value 1024",
                      "zset-max-listpack-entries 1000000", "zset-max-listpack-value 1024",
                      "set-max-intset-entries 1000000"});
  const std::vector<BigKey> keys = {
      {"hash:k", kFillCompactHash, 4000, "listpack"},
      {"zset:k", kFillCompactZset, 4000, "listpack"},
      {"set:k", kFillIntSet, 400000, "intset"},
  };
  for (const BigKey& k : keys) {
    Fill(&server, k.key, k.fill, k.elements);
    ASSERT_EQ(Field(&server, k.key, "encoding"), k.encoding) << k.key;
  }
  for (const char* compression : {"yes", "no"}) {
    SCOPED_TRACE(std::string("rdbcompression ") + compression);
    server.Command({"CONFIG", "SET", "rdbcompression", compression});
    std::string err;
    const std::map<std::string, Group> groups = Sweep(&server, {}, &err);
    for (const BigKey& k : keys) {
      const std::string group = k.key.substr(0, k.key.find(':')) + ":*";
      ASSERT_TRUE(groups.count(group)) << group;
      const Group& got = groups.at(group);
      const double exact = std::stod(Field(&server, k.key, "serializedlength"));
      EXPECT_EQ(got.estimated, 1u) << k.key;
      const double error = (static_cast<double>(got.size) - exact) / exact;
      if (std::string(compression) == "no") {
        EXPECT_LE(std::abs(error), 0.03) << k.key << " " << got.size << " vs " << exact;
      } else {
        EXPECT_GE(error, -0.03) << k.key << " " << got.size << " vs " << exact;
        EXPECT_LE(error, 0.5) << k.key << " " << got.size << " vs " << exact;
      }
      std::printf("rdbcompression %-3s %-9s %12.0f %12llu %+6.2f%%\n", compression,
                  k.key.c_str(), exact, static_cast<unsigned long long>(got.size), error * 100);
    }
  }
}

// A key whose name is far bigger than its value: the sampled MEMORY USAGE
// counts the name, DEBUG OBJECT only the value, which costs nothing to
// ask. Asked exactly, with no GETRANGE (whose range once ran to 2^64-1).
TEST(BigKeyEstimate, AHugeNameWithATinyValueIsAskedExactly) {
  RedisServer server;
  const std::string name(1 << 20, 'k');
  server.Command({"SET", "n:" + name, "x"});
  server.Command({"SET", "i:" + name, "7"});
  server.Command({"RPUSH", "l:" + name, "a", "b"});
  server.Command({"CONFIG", "RESETSTAT"});
  std::string err;
  const std::map<std::string, Group> groups = Sweep(&server, {}, &err);
  for (const std::string group : {"n:*", "i:*", "l:*"}) {
    ASSERT_TRUE(groups.count(group)) << group;
    const std::string key = group.substr(0, 2) + name;
    EXPECT_EQ(groups.at(group).size, std::stoull(Field(&server, key, "serializedlength"))) << group;
    EXPECT_EQ(groups.at(group).estimated, 0u) << group;
  }
  Reply stats = server.Command({"INFO", "commandstats"});
  const std::string text(stats->str, stats->len);
  EXPECT_EQ(text.find("cmdstat_getrange"), std::string::npos) << text;
}

// The stream's packing on its own: fed every entry at once from the
// first, the nodes are the server's, and the estimate is DEBUG OBJECT's
// figure but for the consumer groups, of which there are none.
TEST(BigKeyEstimate, EveryStreamEntryOnceGivesTheExactSerializedLength) {
  RedisServer server;
  const struct {
    const char* fill;
    std::vector<std::string> config;
  } streams[] = {
      {kFillStream, {}},
      {"for i=1,ARGV[1] do redis.call('XADD',KEYS[1],'*','user',i,'action',"
       "string.rep('p',i%40)) end",
       {}},
      // Nodes closed by their bytes rather than their entries.
      {kFillStream, {"stream-node-max-bytes", "1024", "stream-node-max-entries", "1000"}},
  };
  for (const auto& st : streams) {
    for (const char* compression : {"yes", "no"}) {
      SCOPED_TRACE(std::string(st.fill).substr(0, 60) + " rdbcompression " + compression);
      server.Command({"DEL", "x"});
      quarn::ServerTraits traits;
      traits.rdb_compression = std::string(compression) == "yes";
      server.Command({"CONFIG", "SET", "rdbcompression", compression});
      if (!st.config.empty()) {
        server.Command({"CONFIG", "SET", st.config[0], st.config[1], st.config[2], st.config[3]});
        traits.stream_node_bytes = std::stoll(st.config[1]);
        traits.stream_node_entries = std::stoll(st.config[3]);
      } else {
        server.Command({"CONFIG", "SET", "stream-node-max-bytes", "4096",
                        "stream-node-max-entries", "100"});
      }
      Fill(&server, "x", st.fill, 20000);
      std::unique_ptr<storages::RedisClient> redis;
      ASSERT_TRUE(storages::RedisClient::NewRedisClient("127.0.0.1", server.port(), "", &redis).ok());
      std::vector<storages::StreamEntry> all;
      redis->SendStreamRange("x", "-", 100000);
      ASSERT_TRUE(redis->ReceiveStreamEntries(&all).ok());
      ASSERT_EQ(all.size(), 20000u);
      quarn::BigKey big(&traits, 1, true, false, 1 << 30, quarn::KeyType::kStream, 1);
      ASSERT_EQ(big.Next().size(), 2u);  // its encoding and length
      big.OnEncoding("stream");
      big.OnLength(all.size());
      std::vector<quarn::Ask> asks = big.Next();
      ASSERT_EQ(asks.size(), 2u);  // the first and the last entry
      big.OnStreamSample(asks[0], {all.front()});
      big.OnStreamSample(asks[1], {all.back()});
      asks = big.Next();
      ASSERT_EQ(asks.size(), 1u);
      ASSERT_EQ(asks[0].kind, quarn::Ask::Kind::kStreamRange);
      big.OnStreamSample(asks[0], all);
      EXPECT_TRUE(big.Next().empty());
      EXPECT_EQ(big.serialized(), std::stoull(Field(&server, "x", "serializedlength")));
    }
  }
}

using std::chrono::microseconds;
using std::chrono::milliseconds;
uint64_t DebugSize(RedisServer* server, const std::string& key) {
  Reply r = server->Command({"DEBUG", "OBJECT", key});
  const std::string text(r->str, r->len);
  const size_t at = text.find("serializedlength:");
  EXPECT_NE(at, std::string::npos) << text;
  return at == std::string::npos ? 0 : std::stoull(text.substr(at + 17));
}

// The groups (size and estimated-key count) of a run's JSON.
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
      // The elements sampled are the server's own random pick
      // (SRANDMEMBER and the like), and what they compress to varies: the
      // set's estimate ranged from -0.95% to +1.87% over 16 runs, and
      // once came to -3.22%.
      {"serialized, rdbcompression yes", "yes", {}, all, 0.05},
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

// A big list trimmed, or deleted, between its LLEN and its sample's
// LRANGE windows: the windows past its new end come back empty, and the
// list is counted as gone only when it is.
TEST(Estimate, AListTrimmedWhileSampledIsNotCountedAsGone) {
  RedisServer server;
  struct Case {
    std::string name;
    std::vector<std::string> change;  // run after the LLEN
    bool gone;
  };
  const std::vector<Case> cases = {
      {"trimmed to 10 elements", {"LTRIM", "l", "0", "9"}, false},
      {"trimmed to its last 3000", {"LTRIM", "l", "-3000", "-1"}, false},
      {"deleted", {"DEL", "l"}, true},
  };
  const quarn::ServerTraits traits{true, -2, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fill(&server, "l", kFillList, 200000);
    quarn::BigKey big(&traits, 1, true, false, 1 << 30, quarn::KeyType::kList, 1);
    std::vector<quarn::Ask> asks = big.Next();
    ASSERT_EQ(asks.size(), 2u);  // its encoding and length
    big.OnEncoding("quicklist");
    big.OnLength(static_cast<uint64_t>(server.Command({"LLEN", "l"})->integer));
    server.Command(c.change);
    int requests = 0;
    for (asks = big.Next(); !asks.empty(); asks = big.Next()) {
      ASSERT_LT(++requests, 1000) << "the sample never ends";
      ASSERT_EQ(asks.size(), 1u);
      ASSERT_EQ(asks[0].kind, quarn::Ask::Kind::kRange);
      Reply window = server.Command({"LRANGE", "l", std::to_string(asks[0].start),
                                     std::to_string(asks[0].start + asks[0].count - 1)});
      std::vector<std::string> elements;
      for (size_t i = 0; i < window->elements; ++i) {
        elements.emplace_back(window->element[i]->str, window->element[i]->len);
      }
      big.OnSample(asks[0], std::move(elements));
    }
    EXPECT_EQ(big.vanished(), c.gone);
    if (!c.gone) {
      EXPECT_EQ(big.shape().length, static_cast<uint64_t>(server.Command({"LLEN", "l"})->integer))
          << "the sample found the list's new end";
      // Scaled to the new length, not to the 200,000 elements LLEN said
      // (some 70 times more); windows cut short by the trim weigh in.
      const uint64_t exact = DebugSize(&server, "l");
      EXPECT_NEAR(static_cast<double>(big.serialized()), static_cast<double>(exact),
                  0.2 * static_cast<double>(exact));
    }
    server.Command({"DEL", "l"});
  }
}

// Answers a big key's MEMORY USAGE ask from the server, with the ask's
// samples; true when the reply is nil: the key is gone, as the sweep reads
// it.
bool AnswerMemory(RedisServer* server, const std::string& key, const quarn::Ask& ask,
                  quarn::BigKey* big) {
  EXPECT_GT(ask.count, 0u) << "bounded, whatever is there now";
  Reply memory = server->Command({"MEMORY", "USAGE", key, "SAMPLES", std::to_string(ask.count)});
  if (memory->type == REDIS_REPLY_NIL) return true;
  big->OnMemory(static_cast<uint64_t>(memory->integer));
  return false;
}

// A big string deleted or shortened between its STRLEN and its sample's
// GETRANGE windows: GETRANGE answers a deleted string as an empty one, so
// a window cut short has MEMORY USAGE asked, whose nil says it is gone.
TEST(Estimate, AStringCutShortWhileSampledIsAskedWhetherItIsGone) {
  RedisServer server;
  const char* const kCut =
      "redis.call('SET',KEYS[1],string.sub(redis.call('GET',KEYS[1]),1,tonumber(ARGV[1])))";
  struct Case {
    std::string name;
    std::vector<std::string> change;  // run after the STRLEN
    bool gone;
  };
  const std::vector<Case> cases = {
      {"deleted", {"DEL", "str"}, true},
      {"cut to its first 100 bytes", {"EVAL", kCut, "1", "str", "100"}, false},
      {"cut to its first 300 KB", {"EVAL", kCut, "1", "str", "300000"}, false},
  };
  const quarn::ServerTraits traits{true, -2, 0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fill(&server, "str", kFillString, 2000000);
    quarn::BigKey big(&traits, 1, true, false, 1 << 30, quarn::KeyType::kString, 1);
    std::vector<quarn::Ask> asks = big.Next();
    ASSERT_EQ(asks.size(), 2u);  // its encoding and length
    big.OnEncoding("raw");
    big.OnLength(static_cast<uint64_t>(server.Command({"STRLEN", "str"})->integer));
    server.Command(c.change);
    bool gone = false;
    int requests = 0;
    for (asks = big.Next(); !asks.empty() && !gone; asks = big.Next()) {
      ASSERT_LT(++requests, 100) << "the sample never ends";
      ASSERT_EQ(asks.size(), 1u);
      const quarn::Ask& ask = asks[0];
      if (ask.kind == quarn::Ask::Kind::kMemory) {
        gone = AnswerMemory(&server, "str", ask, &big);
        continue;
      }
      ASSERT_EQ(ask.kind, quarn::Ask::Kind::kStringRange);
      Reply window = server.Command({"GETRANGE", "str", std::to_string(ask.start),
                                     std::to_string(ask.start + ask.count - 1)});
      big.OnSample(ask, {std::string(window->str, window->len)});
    }
    EXPECT_EQ(gone, c.gone);
    if (!c.gone) {
      EXPECT_EQ(big.shape().length,
                static_cast<uint64_t>(server.Command({"STRLEN", "str"})->integer));
      const uint64_t exact = DebugSize(&server, "str");
      EXPECT_NEAR(static_cast<double>(big.serialized()), static_cast<double>(exact),
                  0.2 * static_cast<double>(exact));
    }
    server.Command({"DEL", "str"});
  }
}

// A big stream deleted, emptied or cut back while sampled: XRANGE answers
// all three with no entries, so MEMORY USAGE tells a stream gone from one
// still there, which is counted (its memory standing in where no node was
// sampled), not dropped.
TEST(Estimate, AStreamEmptiedWhileSampledIsAskedWhetherItIsGone) {
  RedisServer server;
  struct Case {
    std::string name;
    std::vector<std::string> change;
    quarn::Ask::Kind before;  // run before the first request of this kind
    bool gone;
  };
  const char* const kKeepFirst =
      "local r=redis.call('XRANGE',KEYS[1],'-','+') "
      "for i=2,#r do redis.call('XDEL',KEYS[1],r[i][1]) end";
  const std::vector<Case> cases = {
      {"deleted", {"DEL", "x"}, quarn::Ask::Kind::kStreamFirst, true},
      {"emptied", {"XTRIM", "x", "MAXLEN", "0"}, quarn::Ask::Kind::kStreamFirst, false},
      {"all but its first entry deleted",
       {"EVAL", kKeepFirst, "1", "x"},
       quarn::Ask::Kind::kStreamRange,
       false},
  };
  const quarn::ServerTraits traits;
  std::unique_ptr<storages::RedisClient> redis;
  ASSERT_TRUE(storages::RedisClient::NewRedisClient("127.0.0.1", server.port(), "", &redis).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fill(&server, "x", kFillStream, 20000);
    quarn::BigKey big(&traits, 1, true, false, 1 << 30, quarn::KeyType::kStream, 1);
    ASSERT_EQ(big.Next().size(), 2u);  // its encoding and length
    big.OnEncoding("stream");
    big.OnLength(static_cast<uint64_t>(server.Command({"XLEN", "x"})->integer));
    bool changed = false;
    bool gone = false;
    int requests = 0;
    for (std::vector<quarn::Ask> asks = big.Next(); !asks.empty() && !gone; asks = big.Next()) {
      ASSERT_LT(++requests, 100) << "the sample never ends";
      for (const quarn::Ask& ask : asks) {
        if (!changed && ask.kind == c.before) {
          server.Command(c.change);
          changed = true;
        }
        if (ask.kind == quarn::Ask::Kind::kMemory) {
          gone = AnswerMemory(&server, "x", ask, &big);
          continue;
        }
        if (ask.kind == quarn::Ask::Kind::kStreamFirst) {
          redis->SendStreamRange("x", "-", 1);
        } else if (ask.kind == quarn::Ask::Kind::kStreamLast) {
          redis->SendStreamLast("x");
        } else {
          ASSERT_EQ(ask.kind, quarn::Ask::Kind::kStreamRange);
          redis->SendStreamRange("x", std::to_string(ask.start) + "-" + std::to_string(ask.seq),
                                 ask.count);
        }
        std::vector<storages::StreamEntry> entries;
        ASSERT_TRUE(redis->ReceiveStreamEntries(&entries).ok());
        big.OnStreamSample(ask, entries);
      }
    }
    ASSERT_TRUE(changed);
    EXPECT_EQ(gone || big.vanished(), c.gone);
    if (!c.gone) {
      EXPECT_GT(big.serialized(), 0u) << "counted with a size";
    }
    server.Command({"DEL", "x"});
  }
}

}  // namespace
