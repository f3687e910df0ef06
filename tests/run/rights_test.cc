// What a run does with the rights it is given: ACL users of a real server
// holding big keys (each too big to size exactly within -max-block), and
// servers where DEBUG OBJECT is refused or answers without a serialized
// length. A missing right either has a way round it or fails the run,
// naming the right; no key counts as 0 bytes for it, and no big key is
// asked exactly for it.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

using quarn_test::ListDir;
using quarn_test::ReadFile;
using quarn_test::RedisServer;
using quarn_test::Reply;
using quarn_test::RunQuarn;
using quarn_test::TempDir;

const char* const kFillHash =
    "for i=1,ARGV[1],1000 do local t={} for j=i,i+999 do t[#t+1]='field:'..j "
    "t[#t+1]='value-'..j..string.rep('x',j%50) end redis.call('HSET',KEYS[1],unpack(t)) end";
// IDs of their own, a millisecond or so apart: with '*' they would follow
// the clock, and the stream's layout (its estimate too) how long the
// script took on a busy machine.
const char* const kFillStream =
    "for i=1,ARGV[1] do redis.call('XADD',KEYS[1],(1700000000000+math.floor(i*1.3))..'-'..i,"
    "'user',i,'action',string.rep('p',i%40)) end";

std::string DebugField(RedisServer* server, const std::string& key, const std::string& field) {
  Reply r = server->Command({"DEBUG", "OBJECT", key});
  const std::string text(r->str, r->len);
  const size_t at = text.find(" " + field + ":");
  if (at == std::string::npos) return "";
  const std::string rest = text.substr(at + field.size() + 2);
  return rest.substr(0, rest.find(' '));
}

uint64_t CommandCalls(RedisServer* server, const std::string& command) {
  Reply r = server->Command({"INFO", "commandstats"});
  const std::string text(r->str, r->len);
  const size_t at = text.find("cmdstat_" + command + ":calls=");
  if (at == std::string::npos) return 0;
  return std::stoull(text.substr(at + 8 + command.size() + 7));
}

// Each group's size, from the JSON report of database 0.
std::map<std::string, uint64_t> Sizes(const std::string& folder, uint16_t port) {
  std::map<std::string, uint64_t> sizes;
  std::string text;
  if (!ReadFile(folder + "/redis-analysis-127.0.0.1-" + std::to_string(port) + ".json", &text)) {
    return sizes;
  }
  const nlohmann::json report = nlohmann::json::parse(text);
  for (const nlohmann::json& g : report["databases"][0]["groups"]) {
    sizes[g["group"].get<std::string>()] = g["size"].get<uint64_t>();
  }
  return sizes;
}

TEST(Rights, AclUsersOnAServerWithBigKeys) {
  RedisServer server;
  ASSERT_NE(server.Command({"EVAL", kFillHash, "1", "h:big", "100000"})->type, REDIS_REPLY_ERROR);
  ASSERT_NE(server.Command({"EVAL", kFillStream, "1", "x:big", "60000"})->type,
            REDIS_REPLY_ERROR);
  server.Command({"SET", "a:1", "value"});
  server.Command({"SET", "k0:1", "value"});
  const uint64_t hash_serialized = std::stoull(DebugField(&server, "h:big", "serializedlength"));
  const uint64_t stream_serialized = std::stoull(DebugField(&server, "x:big", "serializedlength"));
  const uint64_t hash_memory = static_cast<uint64_t>(
      server.Command({"MEMORY", "USAGE", "h:big", "SAMPLES", "0"})->integer);

  // The README's least rights for a sweep, and what the estimates add.
  const std::vector<std::string> least = {"+info", "+select", "+scan", "+ttl", "+debug",
                                          "+memory"};
  const std::vector<std::string> estimates = {
      "+type",   "+object",      "+hlen",        "+scard",  "+zcard",    "+llen",
      "+strlen", "+xlen",        "+hrandfield",  "+zrandmember", "+srandmember", "+lrange",
      "+getrange", "+xrange",    "+xrevrange",   "+config|get"};
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::string user;
    std::vector<std::string> rights;  // beside on >pw ~* -@all, unless keys is set
    std::string keys;                 // the key pattern, ~* when empty
    int status;
    std::string out_has;   // the failure, on stdout
    std::string err_has;   // a note, on stderr
    bool serialized;       // the sizes are serialized lengths, else memory
  };
  const std::vector<Case> cases = {
      // The big keys' estimates need TYPE: named, not counted as 0.
      {"least", least, "", 1, "the server refuses TYPE (NOPERM", "", true},
      {"estimates", with(least, estimates), "", 0, "", "the sizes of 2 keys are estimates", true},
      // No MEMORY USAGE: the cost of a key's exact size is not known, and
      // asking it anyway could stall the server on the big hash.
      {"nomemory", with({"+info", "+select", "+scan", "+ttl", "+debug"}, estimates), "", 1,
       "the server refuses MEMORY USAGE (NOPERM", "", true},
      // No DEBUG: -size auto measures memory, which needs no TYPE either.
      {"nodebug", {"+info", "+select", "+scan", "+ttl", "+memory"}, "", 0, "",
       "size: MEMORY USAGE", false},
      // Every right, for some keys only.
      {"pattern", with(least, estimates), "~k0:1*", 1, "the user may not read every key", "",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    std::vector<std::string> acl = {"ACL", "SETUSER", c.user, "on", ">pw-rights",
                                    c.keys.empty() ? "~*" : c.keys, "-@all"};
    acl.insert(acl.end(), c.rights.begin(), c.rights.end());
    Reply r = server.Command(acl);
    ASSERT_NE(r->type, REDIS_REPLY_ERROR) << std::string(r->str, r->len);
    server.Command({"CONFIG", "RESETSTAT"});
    TempDir dir;
    const quarn_test::Run run =
        RunQuarn({"-port", server.port_text(), "-reportPath", dir.path(), "-format", "json",
                  "-user", c.user, "-password", "pw-rights"});
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    // The big keys were never asked their exact size (the probe's DEBUG
    // OBJECT of a key that does not exist, and the small keys', are).
    EXPECT_LE(CommandCalls(&server, "debug"), 3u);
    if (c.status != 0) {
      EXPECT_NE(run.out.find(c.out_has), std::string::npos) << run.out;
      EXPECT_TRUE(ListDir(dir.path()).empty()) << "no report";
      continue;
    }
    EXPECT_NE(run.err.find(c.err_has), std::string::npos) << run.err;
    const std::map<std::string, uint64_t> sizes = Sizes(dir.path(), server.port());
    ASSERT_EQ(sizes.size(), 4u);
    EXPECT_GT(sizes.at("a:*"), 0u);
    const uint64_t hash_want = c.serialized ? hash_serialized : hash_memory;
    EXPECT_NEAR(static_cast<double>(sizes.at("h:*")), static_cast<double>(hash_want),
                0.05 * static_cast<double>(hash_want));
    if (c.serialized) {
      EXPECT_NEAR(static_cast<double>(sizes.at("x:*")), static_cast<double>(stream_serialized),
                  0.03 * static_cast<double>(stream_serialized));
    } else {
      EXPECT_GT(sizes.at("x:*"), 0u);
    }
  }
}

// -size where DEBUG OBJECT is refused, or answers without its
// serializedlength field: serialized fails and names the -size that works;
// both and auto report the bytes in memory, and say so.
TEST(Rights, SizeWhereDebugObjectGivesNoSerializedLength) {
  RedisServer refusing({"enable-debug-command no"});
  refusing.Command({"SET", "a:1", "value"});
  const std::string memory_size = std::to_string(
      refusing.Command({"MEMORY", "USAGE", "a:1", "SAMPLES", "0"})->integer);
  quarn_test::FakeRedis redis;
  redis.pages[0]["0"] = {"0", {"a:1"}};
  redis.hook = [](const std::vector<std::string>& c, bool*) -> std::optional<std::string> {
    if (c[0] == "DEBUG") return "+Value at:0x7f00 refcount:1 encoding:embstr lru:1\r\n";
    if (c[0] == "MEMORY") return quarn_test::Int(64);
    return std::nullopt;
  };
  quarn_test::FakeServer fast([&](const auto& cmd, bool* close) { return redis.Handle(cmd, close); });
  struct Case {
    std::string server;
    uint16_t port;
    std::string size;
    int status;
    std::string said;  // on stdout for a failure, else on stderr
    std::string bytes;  // a:*'s size in the CSV
  };
  const std::string refused = "the server refuses DEBUG OBJECT";
  const std::string unreadable = "DEBUG OBJECT answered without a serialized length";
  const std::vector<Case> cases = {
      {"refusing", refusing.port(), "serialized", 1,
       refused + " (ERR DEBUG command not allowed", ""},
      {"refusing", refusing.port(), "both", 0,
       "size: MEMORY USAGE, the bytes in memory, for -size both's sizes too", memory_size},
      {"refusing", refusing.port(), "auto", 0, "size: MEMORY USAGE, the bytes in memory (" + refused,
       memory_size},
      {"fast", fast.port(), "serialized", 1, unreadable, ""},
      {"fast", fast.port(), "auto", 0, "size: MEMORY USAGE, the bytes in memory (" + unreadable,
       "64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server + " -size " + c.size);
    TempDir dir;
    const quarn_test::Run run = RunQuarn({"-port", std::to_string(c.port), "-reportPath",
                                          dir.path(), "-size", c.size, "-format", "csv"});
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    if (c.status != 0) {
      EXPECT_NE(run.out.find(c.said), std::string::npos) << run.out;
      EXPECT_NE(run.out.find("-size memory or -size auto works without it"), std::string::npos)
          << run.out;
      EXPECT_TRUE(ListDir(dir.path()).empty());
      continue;
    }
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    std::string csv;
    ASSERT_TRUE(ReadFile(dir.path() + "/redis-analysis-127.0.0.1-" + std::to_string(c.port) +
                             "-0.csv",
                         &csv));
    const auto rows = quarn_test::ParseCsv(csv);
    ASSERT_EQ(rows.size(), 2u) << csv;
    EXPECT_EQ(rows[1][2], c.bytes + ".000 Bytes") << csv;
  }
}

// -facts without the rights to the idle times or the policy: the run goes
// on (status 0), says what it did without, and the keys are counted all
// the same. Under an LFU policy, where DEBUG OBJECT does not tell them.
TEST(Rights, FactsWithoutTheIdleTimesOrThePolicy) {
  RedisServer server({"maxmemory-policy allkeys-lfu"});
  for (int i = 0; i < 50; ++i) server.Command({"HSET", "h:" + std::to_string(i), "f", "v"});
  struct Case {
    const char* name;
    std::vector<std::string> without;
    std::string says;
  };
  const Case cases[] = {
      {"no OBJECT FREQ",
       {"-object|freq"},
       "the server refuses OBJECT FREQ (NOPERM this user has no permissions to run the "
       "'object|freq' command), so no key's idle time or LFU counter is reported (-facts needs "
       "+object)"},
      {"no CONFIG",
       {"-config"},
       "OBJECT's replies told that the server tracks LFU counters (OBJECT FREQ)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user = "f" + std::to_string(n++);
    std::vector<std::string> acl = {"ACL",   "SETUSER",    user,      "on",      ">pw",
                                    "~*",    "-@all",      "+info",   "+select", "+scan",
                                    "+ttl",  "+debug",     "+memory", "+type",   "+object",
                                    "+hlen", "+config|get"};
    acl.insert(acl.end(), c.without.begin(), c.without.end());
    Reply r = server.Command(acl);
    ASSERT_NE(r->type, REDIS_REPLY_ERROR) << r->str;
    TempDir dir;
    const quarn_test::Run run =
        RunQuarn({"-port", server.port_text(), "-user", user, "-password", "pw", "-reportPath",
                  dir.path(), "-facts", "-max-block", "0"});
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    std::string csv;
    ASSERT_TRUE(
        ReadFile(dir.path() + "/redis-analysis-127.0.0.1-" + server.port_text() + "-0.csv", &csv));
    EXPECT_NE(csv.find("\nh:*,50,"), std::string::npos) << csv;
  }
}

}  // namespace
