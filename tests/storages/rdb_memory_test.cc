// Tests of what the RDB reader tells of each value beside its length: the
// element count, the encoding a server gives it when it loads the file, and
// the memory model. A real redis-server builds keys of every type and
// encoding around the thresholds, saves them and loads its own file again
// (a restart); each key's facts from the file must then equal the server's
// own STRLEN/LLEN/SCARD/ZCARD/HLEN/XLEN and OBJECT ENCODING, and the model
// must hold MEMORY USAGE key SAMPLES 0, summed per group, within the error
// the table states for the group.
#include "storages/rdb_memory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "storages/rdb.h"
#include "tests/harness.h"

namespace {

using quarn_test::Ok;
using quarn_test::RedisServer;
using quarn_test::ReplyText;
using storages::RdbEntry;
using storages::Status;

long long Int(RedisServer& s, const std::vector<std::string>& cmd) {
  const auto r = s.Command(cmd);
  EXPECT_EQ(r->type, REDIS_REPLY_INTEGER) << cmd[0] << " " << cmd[1] << ": " << ReplyText(r);
  return r->type == REDIS_REPLY_INTEGER ? r->integer : -1;
}

struct FileFacts {
  std::string type;
  std::optional<uint64_t> elements;
  std::string encoding;
  std::optional<uint64_t> memory;
};

class FactsSink : public storages::RdbSink {
 public:
  Status OnKey(const RdbEntry& e) override {
    keys[std::string(e.key)] = {std::string(e.type_name), e.elements, std::string(e.encoding),
                                e.memory};
    return Status::OK();
  }
  std::map<std::string, FileFacts> keys;
};

std::vector<std::string> Args(std::vector<std::string> head, int n,
                              const std::function<std::vector<std::string>(int)>& item) {
  for (int i = 0; i < n; ++i) {
    for (std::string& s : item(i)) head.push_back(std::move(s));
  }
  return head;
}

std::string Text(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

// One group of keys: its name (the keys' prefix), the encoding the server
// gives them when it loads the file, the model's stated error for the
// group's summed memory (a fraction), and how to build its keys.
struct Group {
  std::string name;
  std::string encoding;
  double error;
  std::function<void(RedisServer&, const std::string& prefix, std::mt19937&)> build;
};

// Every type and encoding Redis 7.0 gives a value it loads, each at and
// past its thresholds; ten keys a group unless the group says otherwise.
std::vector<Group> Groups() {
  std::vector<Group> g;
  auto keys = [](int n, auto one) {
    return [n, one](RedisServer& s, const std::string& prefix, std::mt19937& rng) {
      for (int i = 0; i < n; ++i) one(s, prefix + std::to_string(i), i, rng);
    };
  };
  g.push_back(
      {"str-int", "int", 0, keys(12, [](RedisServer& s, const std::string& k, int i, auto&) {
         static const char* kValues[] = {"0",
                                         "7",
                                         "9999",
                                         "10000",
                                         "-1",
                                         "2147483647",
                                         "-70000",
                                         "12345678901",
                                         "-9223372036854775808",
                                         "9223372036854775807",
                                         "100",
                                         "4294967296"};
         Ok(s, {"SET", k, kValues[i]});
       })});
  g.push_back({"str-embstr", "embstr", 0,
               keys(46, [](RedisServer& s, const std::string& k, int i, auto& rng) {
                 // 0 to 44 bytes, and an integer beyond 64 bits, which stays text.
                 Ok(s, {"SET", k, i == 45 ? "92233720368547758070" : Text(rng, i)});
               })});
  g.push_back(
      {"str-raw", "raw", 0, keys(10, [](RedisServer& s, const std::string& k, int i, auto& rng) {
         static const size_t kLengths[] = {45, 46, 100, 255, 256, 1000, 5000, 65535, 70000, 300000};
         // Half of them repeat one byte, which the file holds LZF-compressed.
         Ok(s, {"SET", k, i % 2 ? Text(rng, kLengths[i]) : std::string(kLengths[i], 'r')});
       })});
  g.push_back({"list-small", "quicklist", 0,
               keys(10, [](RedisServer& s, const std::string& k, int i, auto& rng) {
                 Ok(s, Args({"RPUSH", k}, i + 1, [&](int j) {
                      return std::vector<std::string>{j % 2 ? std::to_string(j * 1000)
                                                            : Text(rng, j)};
                    }));
               })});
  g.push_back({"list-nodes", "quicklist", 0,
               keys(5, [](RedisServer& s, const std::string& k, int i, auto& rng) {
                 // Many 8 KiB nodes; repeated bytes, which LZF compresses in the file.
                 Ok(s, Args({"RPUSH", k}, 500 * (i + 1), [&](int j) {
                      return std::vector<std::string>{i % 2 ? Text(rng, 20)
                                                            : "element-" + std::to_string(j % 10)};
                    }));
               })});
  g.push_back({"list-plain", "quicklist", 0,
               keys(3, [](RedisServer& s, const std::string& k, int i, auto& rng) {
                 // Elements past the packed threshold get plain nodes.
                 Ok(s, {"DEBUG", "QUICKLIST-PACKED-THRESHOLD", "1000"});
                 Ok(s, {"RPUSH", k, "a", Text(rng, 2000 + 100 * static_cast<size_t>(i)), "b",
                        Text(rng, 5000)});
                 Ok(s, {"DEBUG", "QUICKLIST-PACKED-THRESHOLD", "1073741824"});
               })});
  g.push_back(
      {"set-intset", "intset", 0, keys(8, [](RedisServer& s, const std::string& k, int i, auto&) {
         // 16-, 32- and 64-bit members, up to the 512 members an intset holds.
         static const int kCounts[] = {1, 3, 10, 100, 511, 512, 5, 50};
         static const long long kScale[] = {1, 1000, 100000, 1, 7, 3, 5000000000LL, -70000};
         Ok(s, Args({"SADD", k}, kCounts[i], [&](int j) {
              return std::vector<std::string>{std::to_string(j * kScale[i])};
            }));
       })});
  g.push_back({"set-table", "hashtable", 0.02,
               keys(8, [](RedisServer& s, const std::string& k, int i, auto& rng) {
                 // 513 integers; strings; integers with one string among them.
                 static const int kCounts[] = {513, 1000, 1, 4, 5, 100, 300, 2000};
                 Ok(s, Args({"SADD", k}, kCounts[i], [&](int j) {
                      if (i == 0 || (i >= 5 && j != kCounts[i] / 2)) {
                        return std::vector<std::string>{std::to_string(j)};
                      }
                      return std::vector<std::string>{Text(rng, 1 + static_cast<size_t>(j % 40))};
                    }));
               })});
  g.push_back(
      {"set-shrunk", "intset", 0, keys(3, [](RedisServer& s, const std::string& k, int i, auto&) {
         // A table that lost members to intset size: the file holds it
         // member by member, and the server loads it as an intset.
         Ok(s, Args({"SADD", k}, 600,
                    [](int j) { return std::vector<std::string>{std::to_string(j)}; }));
         Ok(s, Args({"SREM", k}, 600 - 10 * (i + 1),
                    [](int j) { return std::vector<std::string>{std::to_string(j)}; }));
       })});
  g.push_back({"zset-listpack", "listpack", 0,
               keys(8, [](RedisServer& s, const std::string& k, int i, auto& rng) {
                 static const int kCounts[] = {1, 2, 10, 50, 127, 128, 3, 64};
                 Ok(s, Args({"ZADD", k}, kCounts[i], [&](int j) {
                      const double score = i % 2 ? j : j * 0.1 - 3;
                      char text[32];
                      std::snprintf(text, sizeof text, "%.17g", score);
                      return std::vector<std::string>{
                          text, Text(rng, static_cast<size_t>(i == 7 ? 64 : j % 30 + 1))};
                    }));
               })});
  g.push_back({"zset-skiplist", "skiplist", 0.01,
               keys(6, [](RedisServer& s, const std::string& k, int i, auto& rng) {
                 // 129 members; one member over 64 bytes; thousands.
                 static const int kCounts[] = {129, 1, 5, 500, 3000, 200};
                 Ok(s, Args({"ZADD", k}, kCounts[i], [&](int j) {
                      const size_t len = i == 1 || i == 2 ? 65 : static_cast<size_t>(j % 20 + 1);
                      return std::vector<std::string>{std::to_string(j * 1.5),
                                                      std::to_string(j) + Text(rng, len)};
                    }));
               })});
  g.push_back(
      {"zset-shrunk", "listpack", 0,
       keys(3, [](RedisServer& s, const std::string& k, int i, auto&) {
         Ok(s, Args({"ZADD", k}, 200, [](int j) {
              return std::vector<std::string>{std::to_string(j * 0.5), "m" + std::to_string(j)};
            }));
         Ok(s, {"ZREMRANGEBYRANK", k, "0", std::to_string(200 - 10 * (i + 1) - 1)});
       })});
  g.push_back({"hash-listpack", "listpack", 0,
               keys(8, [](RedisServer& s, const std::string& k, int i, auto& rng) {
                 static const int kCounts[] = {1, 2, 10, 50, 511, 512, 3, 64};
                 Ok(s, Args({"HSET", k}, kCounts[i], [&](int j) {
                      return std::vector<std::string>{
                          "f" + std::to_string(j),
                          j % 3 ? Text(rng, static_cast<size_t>(i == 7 ? 64 : j % 40))
                                : std::to_string(j * 99991)};
                    }));
               })});
  g.push_back({"hash-table", "hashtable", 0.01,
               keys(8, [](RedisServer& s, const std::string& k, int i, auto& rng) {
                 // 513 fields; few fields with a value over 64 bytes (the
                 // table grows as the file is loaded); thousands.
                 static const int kCounts[] = {513, 1, 3, 5, 9, 40, 1000, 5000};
                 Ok(s, Args({"HSET", k}, kCounts[i], [&](int j) {
                      const bool long_value = i >= 1 && i <= 5 && j == kCounts[i] / 2;
                      return std::vector<std::string>{
                          "field:" + std::to_string(j),
                          Text(rng, long_value ? 65 + static_cast<size_t>(j) : j % 30)};
                    }));
               })});
  g.push_back({"hash-shrunk", "listpack", 0,
               keys(3, [](RedisServer& s, const std::string& k, int i, auto&) {
                 Ok(s, Args({"HSET", k}, 600, [](int j) {
                      return std::vector<std::string>{"f" + std::to_string(j), std::to_string(j)};
                    }));
                 Ok(s, Args({"HDEL", k}, 600 - 10 * (i + 1), [](int j) {
                      return std::vector<std::string>{"f" + std::to_string(j)};
                    }));
               })});
  g.push_back({"stream", "stream", 0.01,
               keys(6, [](RedisServer& s, const std::string& k, int i, auto& rng) {
                 // Up to thousands of entries over many nodes, IDs of one
                 // millisecond and of many; consumer groups, PELs, consumers.
                 static const int kCounts[] = {1, 10, 100, 1000, 3000, 0};
                 for (int j = 0; j < kCounts[i]; ++j) {
                   const std::string id =
                       i % 2 ? "*" : std::to_string(1000 + j / 7) + "-" + std::to_string(j % 7);
                   Ok(s, {"XADD", k, id, "name", Text(rng, 10), "n", std::to_string(j)});
                 }
                 if (i == 5) {
                   Ok(s, {"XGROUP", "CREATE", k, "empty", "$", "MKSTREAM"});
                   return;
                 }
                 if (i >= 2) {
                   Ok(s, {"XGROUP", "CREATE", k, "g1", "0"});
                   Ok(s, {"XGROUP", "CREATE", k, "g2", "0"});
                   Ok(s, {"XREADGROUP", "GROUP", "g1", "alice", "COUNT",
                          std::to_string(kCounts[i] / 3), "STREAMS", k, ">"});
                   Ok(s, {"XREADGROUP", "GROUP", "g1", "bob", "COUNT", "7", "STREAMS", k, ">"});
                   Ok(s, {"XREADGROUP", "GROUP", "g2", "carol-with-a-longer-name", "COUNT",
                          std::to_string(kCounts[i]), "STREAMS", k, ">"});
                   Ok(s, {"XGROUP", "CREATECONSUMER", k, "g2", "dave"});
                 }
                 if (i == 3) Ok(s, {"XTRIM", k, "MAXLEN", "500"});
               })});
  return g;
}

TEST(RdbMemory, LoadingServerFromTheFile) {
  struct Case {
    std::optional<std::string> version;
    int rdb;
    bool valkey;
    int server;
  };
  const Case cases[] = {
      {"7.0.15", 10, false, 700},
      {"6.2.14", 9, false, 602},
      {"7.4.1", 12, false, 704},
      {"8.0.1", 12, true, 702},
      {"255.255.255", 11, false, 25599},
      {std::nullopt, 10, false, 700},
      {std::nullopt, 11, false, 702},
      {std::nullopt, 12, false, 704},
      {std::nullopt, 80, true, 702},
      // Unreadable texts fall back on the file's version.
      {"7", 10, false, 700},
      {"x.y", 9, false, 500},
      {"-7.0", 10, false, 700},
      {"99999999999.1", 10, false, 700},
      {"7.-1", 10, false, 700},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(storages::LoadingServer(c.version, c.rdb, c.valkey), c.server)
        << c.version.value_or("(none)");
  }
}

TEST(RdbMemory, JemallocClassesAndSdsHeaders) {
  const std::pair<uint64_t, uint64_t> classes[] = {
      {0, 8},         {1, 8},         {8, 8},           {9, 16},
      {17, 32},       {128, 128},     {129, 160},       {160, 160},
      {161, 192},     {257, 320},     {513, 640},       {4097, 5120},
      {14337, 16384}, {16385, 20480}, {300010, 327680}, {(uint64_t{1} << 30) + 1, 1342177280},
  };
  for (const auto& [n, size] : classes) EXPECT_EQ(storages::MallocSize(n), size) << n;
  // Header bytes 1, 3, 5 and 9 by length, and the terminator.
  const std::pair<uint64_t, uint64_t> sds[] = {
      {0, 8},   {6, 8},     {7, 16},    {31, 48},       {32, 48},       {44, 48},
      {45, 64}, {255, 320}, {256, 320}, {65535, 81920}, {65536, 81920},
  };
  for (const auto& [len, size] : sds) EXPECT_EQ(storages::SdsMallocSize(len), size) << len;
}

std::string LengthCommand(const std::string& type) {
  if (type == "string") return "STRLEN";
  if (type == "list") return "LLEN";
  if (type == "set") return "SCARD";
  if (type == "zset") return "ZCARD";
  if (type == "hash") return "HLEN";
  return "XLEN";
}

TEST(RdbFacts, EveryTypeAndEncodingMatchesTheServerThatLoadsTheFile) {
  RedisServer server;
  std::mt19937 rng(11);
  const std::vector<Group> groups = Groups();
  for (const Group& g : groups) g.build(server, g.name + ":", rng);
  Ok(server, {"SAVE"});
  server.Kill();
  server.Restart();

  const auto dir = server.Command({"CONFIG", "GET", "dir"});
  ASSERT_EQ(dir->elements, 2u);
  const std::string path = std::string(dir->element[1]->str, dir->element[1]->len) + "/dump.rdb";
  auto read = [&](storages::RdbOptions options, FactsSink* sink) {
    options.buffer_size = 4096;  // strings and containers that cross the buffer's end
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const Status s = storages::ReadRdb(fd, sink, nullptr, options);
    ::close(fd);
    ASSERT_TRUE(s.ok()) << s.ToString();
  };
  FactsSink sink, plain, encodings;
  storages::RdbOptions options;
  options.model_memory = true;
  read(options, &sink);
  // Without the options, the same element counts, and neither encoding nor
  // memory; with encodings alone, the same encodings and no memory.
  read({}, &plain);
  options = {};
  options.encodings = true;
  read(options, &encodings);
  ASSERT_EQ(plain.keys.size(), sink.keys.size());
  for (const auto& [key, facts] : sink.keys) {
    SCOPED_TRACE(key);
    EXPECT_EQ(plain.keys[key].elements, facts.elements);
    EXPECT_EQ(plain.keys[key].encoding, "");
    EXPECT_FALSE(plain.keys[key].memory.has_value());
    EXPECT_EQ(encodings.keys[key].encoding, facts.encoding);
    EXPECT_FALSE(encodings.keys[key].memory.has_value());
  }

  std::printf("%-14s %-10s %5s %12s %12s %8s %8s\n", "group", "encoding", "keys", "server", "model",
              "error", "worst");
  for (const Group& g : groups) {
    uint64_t measured = 0, modelled = 0;
    double worst = 0;
    int keys = 0;
    for (const auto& [key, facts] : sink.keys) {
      if (key.compare(0, g.name.size() + 1, g.name + ":") != 0) continue;
      ++keys;
      SCOPED_TRACE(key);
      const auto encoding = server.Command({"OBJECT", "ENCODING", key});
      EXPECT_EQ(facts.encoding, ReplyText(encoding));
      EXPECT_EQ(facts.encoding, g.encoding);
      ASSERT_TRUE(facts.elements.has_value());
      EXPECT_EQ(static_cast<long long>(*facts.elements),
                Int(server, {LengthCommand(facts.type), key}));
      const long long usage = Int(server, {"MEMORY", "USAGE", key, "SAMPLES", "0"});
      ASSERT_TRUE(facts.memory.has_value());
      measured += static_cast<uint64_t>(usage);
      modelled += *facts.memory;
      worst = std::max(worst, std::fabs(static_cast<double>(*facts.memory) - usage) / usage);
    }
    EXPECT_GT(keys, 0) << g.name;
    const double error = (static_cast<double>(modelled) - static_cast<double>(measured)) /
                         static_cast<double>(measured);
    std::printf("%-14s %-10s %5d %12llu %12llu %+7.3f%% %7.3f%%\n", g.name.c_str(),
                g.encoding.c_str(), keys, static_cast<unsigned long long>(measured),
                static_cast<unsigned long long>(modelled), 100 * error, 100 * worst);
    EXPECT_LE(std::fabs(error), g.error)
        << g.name << ": model " << modelled << ", server " << measured;
  }
}

}  // namespace
