// The filters end to end through the binary, on a real redis-server and on
// the RDB file it saves: -match and -type count exactly the keys the test
// itself knows pass them, the server's own MATCH agrees with the one quarn
// applies to files, and every report says which filters made it.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "grouping/keys.h"
#include "tests/harness.h"

namespace {

using quarn_test::ReadFile;
using quarn_test::RedisServer;
using quarn_test::RunQuarn;
using quarn_test::TempDir;

// n bytes that do not compress, so that their serialized size grows with n.
std::string Noise(int n) {
  std::string s;
  uint32_t x = 2463534242u + static_cast<uint32_t>(n);
  for (int i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s += static_cast<char>('a' + x % 26);
  }
  return s;
}

// Group name -> key count, from a CSV report.
std::map<std::string, uint64_t> Counts(const std::string& path) {
  std::string csv;
  EXPECT_TRUE(ReadFile(path, &csv)) << path;
  std::map<std::string, uint64_t> counts;
  size_t start = csv.find('\n') + 1;
  while (start < csv.size()) {
    const size_t end = csv.find('\n', start);
    const std::string line = csv.substr(start, end - start);
    const size_t comma = line.find(',');
    counts[line.substr(0, comma)] = std::stoull(line.substr(comma + 1));
    start = end + 1;
  }
  return counts;
}

class Filters : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new RedisServer();
    for (int i = 0; i < 300; ++i) {
      const std::string n = std::to_string(i);
      Add("string", "user:" + n, {"SET", "user:" + n, Noise(i)});
      Add("hash", "user:" + n + ":profile", {"HSET", "user:" + n + ":profile", "f", "v"});
      Add("zset", "rank:" + n, {"ZADD", "rank:" + n, "1", "m"});
      Add("list", "queue:" + n, {"RPUSH", "queue:" + n, "a", "b"});
      Add("hash", "uxer:" + n, {"HSET", "uxer:" + n, "f", "v"});
    }
    server_->Command({"SAVE"});
    quarn_test::Reply r = server_->Command({"CONFIG", "GET", "dir"});
    rdb_ = std::string(r->element[1]->str, r->element[1]->len) + "/dump.rdb";
  }
  static void TearDownTestSuite() { delete server_; }

  static void Add(const std::string& type, const std::string& key,
                  const std::vector<std::string>& command) {
    server_->Command(command);
    keys_[key] = type;
  }

  // The groups and counts the keys that pass give, by the test's own
  // reading of them.
  static std::map<std::string, uint64_t> Expected(const std::string& match,
                                                  const std::set<std::string>& types) {
    std::map<std::string, uint64_t> counts;
    for (const auto& [key, type] : keys_) {
      if (!match.empty() && !quarn::GlobMatch(match, key)) continue;
      if (!types.empty() && types.count(type) == 0) continue;
      ++counts[key.substr(0, key.find(':')) + ":*"];
    }
    return counts;
  }

  static RedisServer* server_;
  static std::map<std::string, std::string> keys_;  // key -> type
  static std::string rdb_;
};

RedisServer* Filters::server_ = nullptr;
std::map<std::string, std::string> Filters::keys_;
std::string Filters::rdb_;

TEST_F(Filters, CountExactlyTheKeysThatPassLiveAndFromAFile) {
  struct Case {
    std::string match;
    std::string type;
    std::set<std::string> types;
  };
  const Case cases[] = {
      {"user:*", "", {}},
      {"u?er:*", "", {}},
      {"*:1[0-4]*", "", {}},
      {"", "hash", {"hash"}},
      {"", "hash,zset", {"hash", "zset"}},
      {"u*", "hash", {"hash"}},
      {"nothing:*", "", {}},
  };
  for (const Case& c : cases) {
    for (const bool offline : {false, true}) {
      SCOPED_TRACE(c.match + " " + c.type + (offline ? " rdb" : " live"));
      TempDir dir;
      std::vector<std::string> args = {"-reportPath", dir.path(), "-format", "csv,json"};
      if (offline) {
        args.insert(args.end(), {"-rdb", rdb_});
      } else {
        args.insert(args.end(), {"-port", server_->port_text()});
      }
      if (!c.match.empty()) args.insert(args.end(), {"-match", c.match});
      if (!c.type.empty()) args.insert(args.end(), {"-type", c.type});
      const quarn_test::Run run = RunQuarn(args);
      ASSERT_EQ(run.status, 0) << run.out << run.err;
      const std::string stem =
          dir.path() + "/redis-analysis-" +
          (offline ? std::string("dump.rdb") : "127.0.0.1-" + server_->port_text());
      EXPECT_EQ(Counts(stem + "-0.csv"), Expected(c.match, c.types));
      std::string text;
      ASSERT_TRUE(ReadFile(stem + ".json", &text));
      const nlohmann::json filters = nlohmann::json::parse(text)["filters"];
      EXPECT_EQ(filters["match"], c.match.empty() ? nlohmann::json() : nlohmann::json(c.match));
      EXPECT_EQ(filters["types"].size(), c.types.size());
    }
  }
}

TEST_F(Filters, ServerMatchAgreesWithTheFilesMatch) {
  // The same patterns through SCAN MATCH on the server and through the
  // matcher that -match applies to RDB files.
  for (const std::string pattern : {"user:*", "*:profile", "u[sx]er:1?", "[^u]*:2*", "*e*:*9",
                                    "queue:\\*", "[r-u]*:3", "u[s-]er:*"}) {
    std::set<std::string> server_keys;
    std::string cursor = "0";
    do {
      quarn_test::Reply r = server_->Command({"SCAN", cursor, "MATCH", pattern, "COUNT", "1000"});
      cursor.assign(r->element[0]->str, r->element[0]->len);
      for (size_t i = 0; i < r->element[1]->elements; ++i) {
        server_keys.emplace(r->element[1]->element[i]->str, r->element[1]->element[i]->len);
      }
    } while (cursor != "0");
    std::set<std::string> ours;
    for (const auto& [key, type] : keys_) {
      if (quarn::GlobMatch(pattern, key)) ours.insert(key);
    }
    EXPECT_EQ(ours, server_keys) << pattern;
  }
}

TEST_F(Filters, MinSizeBoundsTheBiggestKeys) {
  TempDir dir;
  const quarn_test::Run run = RunQuarn({"-port", server_->port_text(), "-reportPath", dir.path(),
                                        "-format", "json,html", "-min-size", "30", "-top", "1000"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string stem = dir.path() + "/redis-analysis-127.0.0.1-" + server_->port_text();
  std::string text;
  ASSERT_TRUE(ReadFile(stem + ".json", &text));
  const nlohmann::json j = nlohmann::json::parse(text);
  EXPECT_EQ(j["filters"]["min_size"], 30);
  const nlohmann::json& top = j["databases"][0]["top_keys"];
  // Some keys pass, and most do not (hashes, sorted sets and lists of one
  // or two short elements are smaller).
  ASSERT_FALSE(top.empty());
  EXPECT_LT(top.size(), keys_.size() / 2);
  for (const nlohmann::json& k : top) EXPECT_GE(k["size"].get<uint64_t>(), 30u) << k;
  // The groups still count every key.
  EXPECT_EQ(j["databases"][0]["matched"], keys_.size());
  std::string html;
  ASSERT_TRUE(ReadFile(stem + ".html", &html));
  EXPECT_NE(html.find("biggest keys of at least 30.000 Bytes"), std::string::npos);
}

// -match '*' and -type naming every type let every key through: such a
// run is the run without them, its reports the same (their "filters"
// too), against a baseline made without them, and a report of an earlier
// quarn that kept them serves as a baseline and merges as one without.
TEST_F(Filters, FiltersThatFilterNothingAreTheRunWithout) {
  TempDir dir;
  const std::string plain = dir.path() + "/plain";
  const std::vector<std::string> common = {"-port",    server_->port_text(), "-format",
                                           "csv,json", "-max-latency",       "0"};
  std::vector<std::string> args = common;
  args.insert(args.end(), {"-reportPath", plain});
  ASSERT_EQ(RunQuarn(args).status, 0);
  const std::string name = "/redis-analysis-127.0.0.1-" + server_->port_text();
  std::string text;
  ASSERT_TRUE(ReadFile(plain + name + ".json", &text));
  const nlohmann::json without = nlohmann::json::parse(text);
  const std::string all_types = "stream,hash,zset,set,list,string";
  // A baseline of an earlier quarn, which kept such filters as given.
  nlohmann::json kept = without;
  kept["filters"]["match"] = "*";
  kept["filters"]["types"] =
      nlohmann::json::parse(R"(["string","list","set","zset","hash","stream"])");
  const std::string older = dir.path() + "/older.json";
  quarn_test::WriteFile(older, kept.dump());
  struct Case {
    const char* name;
    std::vector<std::string> filters;
    std::string baseline;
  };
  for (const Case& c : {Case{"-match '*'", {"-match", "*"}, plain + name + ".json"},
                        Case{"every type", {"-type", all_types}, plain + name + ".json"},
                        Case{"both", {"-match", "*", "-type", all_types}, plain + name + ".json"},
                        Case{"no filter, a baseline that kept them", {}, older}}) {
    SCOPED_TRACE(c.name);
    TempDir out;
    std::vector<std::string> run_args = common;
    run_args.insert(run_args.end(), {"-reportPath", out.path(), "-baseline", c.baseline});
    run_args.insert(run_args.end(), c.filters.begin(), c.filters.end());
    const quarn_test::Run run = RunQuarn(run_args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::string csv, want;
    ASSERT_TRUE(ReadFile(out.path() + name + "-0.csv", &csv));
    ASSERT_TRUE(ReadFile(plain + name + "-0.csv", &want));
    EXPECT_EQ(csv, want);
    ASSERT_TRUE(ReadFile(out.path() + name + ".json", &text));
    const nlohmann::json j = nlohmann::json::parse(text);
    EXPECT_EQ(j["filters"], without["filters"]);
    EXPECT_EQ(j["databases"][0]["matched"], keys_.size());
  }
  // Merged beside the report without them, as another run of the server.
  kept["started"] = "2000-01-01T00:00:00Z";
  const std::string another = dir.path() + "/another.json";
  quarn_test::WriteFile(another, kept.dump());
  TempDir merged;
  const quarn_test::Run merge = RunQuarn({"-merge", plain + name + ".json", "-merge", another,
                                          "-reportPath", merged.path(), "-format", "json"});
  EXPECT_EQ(merge.status, 0) << merge.out << merge.err;
}

TEST(FilterOptions, Errors) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-type", "hashes"},
           {"-type", ""},
           {"-type", "hash,other"},
           {"-min-size", "big"},
       }) {
    const quarn_test::Run run = RunQuarn(args);
    EXPECT_EQ(run.status, 2) << args[1] << ": " << run.err;
  }
}

}  // namespace
