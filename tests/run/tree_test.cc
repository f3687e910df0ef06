// The prefix tree through the binary, against a real redis-server holding a
// keyspace as applications lay them out: a shared namespace, several
// entity types, identifiers in the middle and at the end, names that fold
// only by their count. The JSON tree, the CSV at a tree level and the hint
// on stderr are checked against the test's own reading of every key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "reports/text.h"
#include "tests/harness.h"

namespace {

using json = nlohmann::json;
using quarn_test::ReadFile;
using quarn_test::RedisServer;
using quarn_test::Reply;
using quarn_test::RunQuarn;
using quarn_test::TempDir;

// One key as the test made it: its segments as the tree should show them
// (identifiers already "*"), its type, TTL and size.
struct Made {
  std::string name;
  std::vector<std::string> segments;  // split at ':', identifiers as "*"
  std::string type;
  bool expires = false;
  uint64_t size = 0;
};

// What a node of the tree should hold, by the test's own count.
struct Expected {
  uint64_t count = 0, size = 0, never_expire = 0;
  std::map<std::string, uint64_t> types;
  std::string biggest;
  uint64_t biggest_size = 0;
  bool leaf = false, folded = false;
  void Add(const Made& k) {
    if (count == 0 || k.size > biggest_size || (k.size == biggest_size && k.name < biggest)) {
      biggest = k.name;
      biggest_size = k.size;
    }
    ++count;
    size += k.size;
    if (!k.expires) ++never_expire;
    ++types[k.type];
  }
};

constexpr size_t kDepth = 4;

// A text field of the JSON report, from name or, for bytes that are not
// UTF-8, name_b64.
std::string Bytes(const json& node, const std::string& name) {
  if (node.contains(name)) return node[name].get<std::string>();
  std::string bytes;
  EXPECT_TRUE(quarn::FromBase64(node[name + "_b64"].get<std::string>(), &bytes)) << node.dump();
  return bytes;
}
constexpr int64_t kTtl = 200000;  // seconds: between a day and 7 days

class TreeRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new RedisServer();
    std::mt19937 random(23);
    const auto hex = [&](size_t n) {
      std::string s;
      for (size_t i = 0; i < n; ++i) s += "0123456789abcdef"[random() % 16];
      return s;
    };
    const auto uuid = [&] {
      return hex(8) + "-" + hex(4) + "-4" + hex(3) + "-a" + hex(3) + "-" + hex(12);
    };
    const auto word = [](size_t i) {
      // Letters only: no rule folds it, only the count of its siblings.
      std::string w = "flag";
      for (size_t n = i + 1; n > 0; n /= 26) w += static_cast<char>('a' + n % 26);
      return w;
    };
    std::string resp;
    const auto make = [&](std::string name, std::vector<std::string> segments, std::string type,
                          bool expires) {
      const std::string value(1 + random() % 200, 'v');
      if (type == "string") {
        quarn_test::AppendCommand({"SET", name, value}, &resp);
      } else if (type == "hash") {
        quarn_test::AppendCommand({"HSET", name, "f", value, "g", "x"}, &resp);
      } else if (type == "list") {
        quarn_test::AppendCommand({"RPUSH", name, value, "a"}, &resp);
      } else {
        quarn_test::AppendCommand({"SADD", name, value, "m"}, &resp);
      }
      if (expires) quarn_test::AppendCommand({"EXPIRE", name, std::to_string(kTtl)}, &resp);
      keys_.push_back({std::move(name), std::move(segments), std::move(type), expires, 0});
    };
    for (int i = 0; i < 600; ++i) {
      const std::string id = std::to_string(100000 + i * 13);
      make("app:user:" + id + ":profile", {"app", "user", "*", "profile"}, "hash", false);
      if (i % 2 == 0) {
        make("app:user:" + id + ":sessions", {"app", "user", "*", "sessions"}, "set", true);
      }
      make("app:session:" + uuid(), {"app", "session", "*"}, "string", i % 3 == 0);
      make("app:cart:" + std::to_string(i) + ":items", {"app", "cart", "*", "items"}, "list",
           i % 5 == 0);
      // Deeper than the tree: counted at app:order:*:*:.
      make("app:order:2026-12-" + std::to_string(10 + i % 20) + ":" + std::to_string(i) +
               ":line:" + std::to_string(i % 3),
           {"app", "order", "*", "*", "line", "*"}, "string", false);
    }
    for (size_t i = 0; i < 1200; ++i) {
      make("app:feature:" + word(i), {"app", "feature", "*"}, "string", false);
    }
    for (int i = 0; i < 150; ++i) {
      make("cache:page:" + hex(16), {"cache", "page", "*"}, "string", true);
    }
    // Bytes that are no UTF-8 in a segment, and a name that ends with a
    // delimiter.
    make("app:\xff\xfe:x", {"app", "\xff\xfe", "x"}, "string", false);
    make("app:user:", {"app", "user", ""}, "string", false);
    quarn_test::PipeCommands(server_->port(), resp);
    for (Made& k : keys_) k.size = SerializedLength(k.name);
    // Database 1: names that fold neither by shape nor, with -fold 0, by
    // count: a tree of a node and a leaf a key.
    std::string wide;
    quarn_test::AppendCommand({"SELECT", "1"}, &wide);
    for (size_t i = 0; i < 2000; ++i) {
      quarn_test::AppendCommand({"SET", word(i) + ":" + word(i + 7), "v"}, &wide);
    }
    quarn_test::PipeCommands(server_->port(), wide);
  }
  static void TearDownTestSuite() { delete server_; }

  static uint64_t SerializedLength(const std::string& key) {
    const Reply r = server_->Command({"DEBUG", "OBJECT", key});
    const std::string text(r->str, r->len);
    const size_t at = text.find(" serializedlength:");
    EXPECT_NE(at, std::string::npos) << text;
    return at == std::string::npos ? 0 : std::stoull(text.substr(at + 18));
  }

  // Every node of the tree by path, as the test reads the keys: a node for
  // each prefix up to the depth, the last segment a leaf unless the key is
  // cut by the depth or ends with the delimiter.
  static std::map<std::string, Expected> ExpectedTree() {
    std::map<std::string, Expected> tree;
    for (const Made& k : keys_) {
      std::string path;
      for (size_t level = 1; level <= k.segments.size() && level <= kDepth; ++level) {
        const bool last = level == k.segments.size();
        if (last && k.segments.back().empty()) break;
        path += k.segments[level - 1];
        if (!last) path += ':';
        Expected& e = tree[path];
        e.Add(k);
        e.leaf = last;
        e.folded = k.segments[level - 1] == "*";
      }
    }
    return tree;
  }

  static RedisServer* server_;
  static std::vector<Made> keys_;
};

RedisServer* TreeRun::server_ = nullptr;
std::vector<Made> TreeRun::keys_;

// Checks a JSON node and its subtree against *want, taking what it saw
// out of it.
void CheckNode(const json& node, const std::string& parent, std::map<std::string, Expected>* want) {
  const std::string bytes_path = Bytes(node, "path");
  const std::string segment = Bytes(node, "segment");
  SCOPED_TRACE(bytes_path);
  const auto it = want->find(bytes_path);
  ASSERT_NE(it, want->end()) << "a node the keys do not make";
  const Expected& e = it->second;
  EXPECT_EQ(bytes_path, parent + segment + (e.leaf ? "" : ":"));
  EXPECT_EQ(node["leaf"].get<bool>(), e.leaf);
  EXPECT_EQ(node["folded"].get<bool>(), e.folded);
  EXPECT_EQ(node["count"].get<uint64_t>(), e.count);
  EXPECT_EQ(node["size"].get<uint64_t>(), e.size);
  EXPECT_EQ(node["never_expire"].get<uint64_t>(), e.never_expire);
  EXPECT_EQ(node["ttl_histogram"]["none"].get<uint64_t>(), e.never_expire);
  EXPECT_EQ(node["ttl_histogram"]["lt_7d"].get<uint64_t>(), e.count - e.never_expire);
  const uint64_t avg = node["avg_ttl"].get<uint64_t>();
  if (e.count > e.never_expire) {
    EXPECT_LE(avg, static_cast<uint64_t>(kTtl));
    EXPECT_GE(avg, static_cast<uint64_t>(kTtl - 120));
  } else {
    EXPECT_EQ(avg, 0u);
  }
  std::map<std::string, uint64_t> types;
  for (const auto& [name, n] : node["types"].items()) types[name] = n.get<uint64_t>();
  EXPECT_EQ(types, e.types);
  const json& biggest = node["biggest_key"];
  EXPECT_EQ(Bytes(biggest, "key"), e.biggest);
  EXPECT_EQ(biggest["size"].get<uint64_t>(), e.biggest_size);
  want->erase(it);
  uint64_t last = UINT64_MAX;
  for (const json& child : node["children"]) {
    EXPECT_LE(child["size"].get<uint64_t>(), last) << "children by size, largest first";
    last = child["size"].get<uint64_t>();
    CheckNode(child, bytes_path, want);
  }
}

// The groups at a level of the tree, by the test's reading of the keys:
// name to count and never-expire.
std::map<std::string, std::pair<uint64_t, uint64_t>> ExpectedLevel(const std::vector<Made>& keys,
                                                                   size_t level) {
  std::map<std::string, std::pair<uint64_t, uint64_t>> groups;
  for (const Made& k : keys) {
    // Where the key ends: a leaf at its last segment, or the node before
    // an empty one.
    const bool ends_at_node = k.segments.back().empty();
    const size_t levels = k.segments.size() - (ends_at_node ? 1 : 0);
    std::string name;
    for (size_t i = 0; i < std::min(levels, std::min(level, kDepth)); ++i) {
      if (i > 0) name += ':';
      name += k.segments[i];
    }
    if (levels > level || (levels == level && ends_at_node) || levels > kDepth) {
      name += ":*";
    } else if (ends_at_node) {
      name += ':';
    }
    auto& g = groups[name];
    ++g.first;
    if (!k.expires) ++g.second;
  }
  return groups;
}

TEST_F(TreeRun, JsonTreeIsThatOfTheKeys) {
  TempDir dir;
  const quarn_test::Run run =
      RunQuarn({"-port", server_->port_text(), "-reportPath", dir.path(), "-format", "json",
                "-types", "-max-block", "0", "-max-latency", "0"});
  ASSERT_EQ(run.status, 0) << run.err;
  std::string text;
  ASSERT_TRUE(
      ReadFile(dir.path() + "/redis-analysis-127.0.0.1-" + server_->port_text() + ".json", &text));
  const json report = json::parse(text);
  const json& db = report["databases"][0];
  ASSERT_EQ(db["db"].get<int>(), 0);
  EXPECT_EQ(db["tree_depth"].get<size_t>(), kDepth);
  std::map<std::string, Expected> want = ExpectedTree();
  ASSERT_EQ(want.size(), 20u);  // a node for each kind of key, not one a key
  uint64_t last = UINT64_MAX;
  for (const json& node : db["tree"]) {
    EXPECT_LE(node["size"].get<uint64_t>(), last);
    last = node["size"].get<uint64_t>();
    CheckNode(node, "", &want);
  }
  for (const auto& [path, e] : want) ADD_FAILURE() << "missing node " << path;
}

TEST_F(TreeRun, CsvAtATreeLevelAndUnchangedWithout) {
  TempDir plain, flat, level2, level9;
  const std::string file = "/redis-analysis-127.0.0.1-" + server_->port_text() + "-0.csv";
  const std::vector<std::string> common = {"-port", server_->port_text(), "-max-block",
                                           "0",     "-max-latency",       "0"};
  const auto run = [&](const TempDir& dir, std::vector<std::string> args) {
    args.insert(args.end(), common.begin(), common.end());
    args.insert(args.end(), {"-reportPath", dir.path()});
    const quarn_test::Run r = RunQuarn(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    std::string text;
    EXPECT_TRUE(ReadFile(dir.path() + file, &text));
    return text;
  };
  // Without -csv-depth the CSV is that of a run without a tree; the
  // averages of the TTLs move with the clock between the two runs.
  const std::vector<std::vector<std::string>> with = quarn_test::ParseCsv(run(plain, {}));
  const std::vector<std::vector<std::string>> without =
      quarn_test::ParseCsv(run(flat, {"-depth", "0"}));
  ASSERT_EQ(with.size(), without.size());
  for (size_t i = 0; i < with.size(); ++i) {
    ASSERT_EQ(with[i].size(), 5u);
    ASSERT_EQ(without[i].size(), 5u);
    EXPECT_EQ(std::vector<std::string>(with[i].begin(), with[i].end() - 1),
              std::vector<std::string>(without[i].begin(), without[i].end() - 1));
    if (i == 0) {
      EXPECT_EQ(with[i].back(), without[i].back());
    } else {
      EXPECT_LE(std::abs(std::stoll(with[i].back()) - std::stoll(without[i].back())), 2);
    }
  }

  for (const size_t level : {size_t{2}, size_t{3}}) {
    SCOPED_TRACE("level " + std::to_string(level));
    TempDir dir;
    const std::vector<std::vector<std::string>> rows =
        quarn_test::ParseCsv(run(dir, {"-csv-depth", std::to_string(level)}));
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], (std::vector<std::string>{"Key", "Count", "Size", "NeverExpire",
                                                 "AvgTtl(excluded never expire)"}));
    std::map<std::string, std::pair<uint64_t, uint64_t>> got;
    for (size_t i = 1; i < rows.size(); ++i) {
      ASSERT_EQ(rows[i].size(), 5u);
      got[rows[i][0]] = {std::stoull(rows[i][1]), std::stoull(rows[i][3])};
    }
    EXPECT_EQ(got, ExpectedLevel(keys_, level));
  }
  const quarn_test::Run too_deep =
      RunQuarn({"-port", server_->port_text(), "-depth", "2", "-csv-depth", "3"});
  EXPECT_EQ(too_deep.status, 2);
  EXPECT_NE(too_deep.err.find("-csv-depth 3 needs a prefix tree that deep: -depth 3 or more"),
            std::string::npos)
      << too_deep.err;
}

TEST_F(TreeRun, HintNamesTheLevelWhereTheKeysBreakDown) {
  TempDir dir, flat;
  const quarn_test::Run run = RunQuarn({"-port", server_->port_text(), "-reportPath", dir.path()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("database 0: 9"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("% of the keys are in one first-level group (app:*); the prefix tree, "
                         "identifiers folded, breaks them down at level 2 (app:"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("-csv-depth 2 its groups in the CSV"), std::string::npos) << run.err;
  const quarn_test::Run without =
      RunQuarn({"-port", server_->port_text(), "-reportPath", flat.path(), "-depth", "0"});
  ASSERT_EQ(without.status, 0) << without.err;
  EXPECT_EQ(without.err.find("prefix tree"), std::string::npos) << without.err;
}

TEST_F(TreeRun, TreeThatOutgrowsItsShareIsCutAndSaysSo) {
  TempDir dir, whole_dir;
  const std::vector<std::string> args = {"-port", server_->port_text(), "-format", "json",
                                         "-fold", "0", "-db", "1"};
  std::vector<std::string> capped = args, unlimited = args;
  capped.insert(capped.end(), {"-reportPath", dir.path(), "-max-memory", "4M"});
  unlimited.insert(unlimited.end(), {"-reportPath", whole_dir.path(), "-max-memory", "0"});
  const quarn_test::Run cut = RunQuarn(capped), whole = RunQuarn(unlimited);
  ASSERT_EQ(cut.status, 0) << cut.err;
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_NE(cut.err.find("database 1: the prefix tree outgrew its share of -max-memory and was "
                         "cut from depth 4 to "),
            std::string::npos)
      << cut.err;
  EXPECT_EQ(whole.err.find("prefix tree outgrew"), std::string::npos) << whole.err;
  const auto tree_of = [&](const TempDir& d) {
    std::string text;
    EXPECT_TRUE(ReadFile(d.path() + "/redis-analysis-127.0.0.1-" + server_->port_text() + ".json",
                         &text));
    return json::parse(text)["databases"][0];
  };
  const json small = tree_of(dir), full = tree_of(whole_dir);
  EXPECT_EQ(full["tree_depth"].get<size_t>(), 4u);
  EXPECT_EQ(full["tree"].size(), 2000u);
  // 2,000 nodes and as many leaves take more than 1 MB, the nodes alone
  // less: the leaves go. What is left is exact, the first level of the
  // unlimited run.
  EXPECT_EQ(small["tree_depth"].get<size_t>(), 1u);
  ASSERT_EQ(small["tree"].size(), full["tree"].size());
  for (size_t i = 0; i < full["tree"].size(); ++i) {
    EXPECT_EQ(small["tree"][i]["path"], full["tree"][i]["path"]);
    EXPECT_EQ(small["tree"][i]["count"], full["tree"][i]["count"]);
    EXPECT_EQ(small["tree"][i]["size"], full["tree"][i]["size"]);
    EXPECT_EQ(small["tree"][i]["children"].size(), 0u);
    EXPECT_EQ(full["tree"][i]["children"].size(), 1u);
  }
}

}  // namespace
