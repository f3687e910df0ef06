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

}  // namespace
