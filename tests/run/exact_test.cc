// The numbers of a whole run against the test's own computation: a real
// redis-server holds names that stress the grouping (delimiters at the
// start, at the end, doubled or alone, bytes that are not UTF-8, NUL,
// names longer than any buffer, long shared prefixes), each key's TTL and
// serialized length are asked one key at a time, and the groups, the
// prefix tree and the groups at a tree level that the test works out from
// them must be what the CSV, the JSON and the HTML report say, under
// delimiters of several bytes that overlap, at the depths' limits.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "reports/text.h"
#include "tests/harness.h"
#include "util.h"

namespace {

using json = nlohmann::json;
using quarn_test::ReadFile;
using quarn_test::RedisServer;
using quarn_test::Reply;
using quarn_test::RunQuarn;
using quarn_test::TempDir;

// A key as the server answers for it, asked one request at a time.
struct Key {
  std::string name;
  int64_t ttl = -1;  // seconds; -1: never expires
  uint64_t size = 0;
};

// What a group (or a node of the tree) must hold.
struct Row {
  uint64_t count = 0, size = 0, never_expire = 0, ttl_sum = 0;
  void Add(const Key& k) {
    ++count;
    size += k.size;
    if (k.ttl == -1) {
      ++never_expire;
    } else {
      ttl_sum += static_cast<uint64_t>(k.ttl);
    }
  }
  // Without the TTLs, which move with the clock between two readings.
  bool operator==(const Row& o) const {
    return count == o.count && size == o.size && never_expire == o.never_expire;
  }
};

std::ostream& operator<<(std::ostream& os, const Row& r) {
  return os << "{count " << r.count << ", size " << r.size << ", never " << r.never_expire
            << ", ttl_sum " << r.ttl_sum << "}";
}

// The test's own reading of the rules: where the earliest delimiter at or
// after from begins, the earlier listed on a tie; npos for none.
std::pair<size_t, size_t> Earliest(const std::string& key, size_t from,
                                   const std::vector<std::string>& delimiters) {
  size_t best = std::string::npos, which = 0;
  for (size_t i = 0; i < delimiters.size(); ++i) {
    const size_t at = key.find(delimiters[i], from);
    if (at < best) {
      best = at;
      which = i;
    }
  }
  return {best, which};
}

// The prefixes of key that end at a delimiter, at most depth of them, and
// its leaf (the rest), empty where the key ends at a node.
struct Path {
  std::vector<std::string> nodes;
  std::string leaf;
  bool has_leaf = false;
};
Path PathOf(const std::string& key, const std::vector<std::string>& delimiters, size_t depth) {
  Path p;
  size_t at = 0;
  while (true) {
    const auto [found, which] = Earliest(key, at, delimiters);
    if (found == std::string::npos) break;
    at = found + delimiters[which].size();
    p.nodes.push_back(key.substr(0, at));
    if (p.nodes.size() == depth) return p;
  }
  if (at < key.size() && p.nodes.size() < depth) {
    p.leaf = key;
    p.has_leaf = true;
  }
  return p;
}

// a / b rounded to the nearest, an exact half to the even.
uint64_t Rounded(uint64_t a, uint64_t b) {
  if (b == 0) return 0;
  uint64_t q = a / b;
  const uint64_t r = a % b;
  if (2 * r > b || (2 * r == b && q % 2 == 1)) ++q;
  return q;
}

std::string Bytes(const json& j, const std::string& field) {
  if (j.contains(field)) return j[field].get<std::string>();
  std::string bytes;
  EXPECT_TRUE(quarn::FromBase64(j[field + "_b64"].get<std::string>(), &bytes)) << j;
  return bytes;
}

// "<" "&" and quotes as the page writes them, back to the text.
std::string Unescaped(std::string text) {
  const std::pair<const char*, const char*> entities[] = {
      {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
  for (const auto& [from, to] : entities) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + 1)) {
      text.replace(at, std::string(from).size(), to);
    }
  }
  return text;
}

class Exact : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new RedisServer();
    const std::string a5000(5000, 'A');
    std::vector<std::string> names = {":a",
                                      "a:",
                                      "a::b",
                                      "::",
                                      ":::",
                                      "#",
                                      ":",
                                      "##",
                                      "#:",
                                      ":#",
                                      "x#y:z",
                                      "x:y#z",
                                      "nodelim",
                                      std::string("a\0b:c", 5),
                                      std::string("\0:", 2),
                                      std::string("\0\0", 2),
                                      "\xff\xfe:x",
                                      "\xc3:y",
                                      "\xed\xa0\x80:s",  // not UTF-8: a lone byte, a surrogate
                                      "\xe2\x80\xa8:ls",
                                      std::string(70000, 'L') + ":x",
                                      a5000 + "1:x",
                                      a5000 + "2:x",
                                      "a,b:1",
                                      "q\"x:1",
                                      "n\nl:1",
                                      "c\rr:1",
                                      "<b>&amp;:1",
                                      "</script>:1",
                                      "a:b:c:d:e:f:g",
                                      "a:b:c:d:e:f:g:",
                                      "a:b:c",
                                      "a:b",
                                      "a:b:",
                                      "a:b::c",
                                      "a:::b",
                                      "ab",
                                      "aba",
                                      "abab",
                                      "bab",
                                      "aaa",
                                      "aaaa",
                                      "xaay",
                                      "a:aa:b",
                                      "#a#b#",
                                      "a#:b",
                                      std::string(600, ':') + "deep"};
    // Groups of several keys, two of them tied on size.
    for (int i = 0; i < 40; ++i) names.push_back("user:" + std::to_string(i) + ":cart");
    for (int i = 0; i < 5; ++i) names.push_back("tie1:" + std::to_string(i));
    for (int i = 0; i < 5; ++i) names.push_back("tie2:" + std::to_string(i));
    for (size_t i = 0; i < names.size(); ++i) {
      const bool tie = names[i].starts_with("tie");
      const std::string value(tie ? 10 : i * 7 % 300, 'v');
      quarn_test::Ok(*server_, {"SET", names[i], value});
      if (i % 3 == 0) {
        quarn_test::Ok(*server_, {"EXPIRE", names[i], std::to_string(1000000 + i * 37)});
      }
    }
  }
  static void TearDownTestSuite() { delete server_; }

  // Every key with its TTL and serialized length, one request at a time.
  static std::vector<Key> Keys() {
    std::vector<Key> keys;
    std::string cursor = "0";
    do {
      Reply r = server_->Command({"SCAN", cursor, "COUNT", "1000"});
      cursor.assign(r->element[0]->str, r->element[0]->len);
      for (size_t i = 0; i < r->element[1]->elements; ++i) {
        keys.push_back(
            Key{std::string(r->element[1]->element[i]->str, r->element[1]->element[i]->len)});
      }
    } while (cursor != "0");
    for (Key& k : keys) {
      k.ttl = server_->Command({"TTL", k.name})->integer;
      const std::string debug =
          quarn_test::ReplyText(server_->Command({"DEBUG", "OBJECT", k.name}));
      const size_t at = debug.find("serializedlength:");
      EXPECT_NE(at, std::string::npos) << debug;
      k.size = std::stoull(debug.substr(at + 17));
    }
    return keys;
  }

  static RedisServer* server_;
};

RedisServer* Exact::server_ = nullptr;

TEST_F(Exact, EveryReportSaysWhatTheKeysHold) {
  struct Case {
    std::string prefixes;  // as given to -prefixes
    std::vector<std::string> delimiters;
    size_t depth, csv_depth;
  };
  const Case cases[] = {
      {"#,:", {"#", ":"}, 4, 0},     {"::,:", {"::", ":"}, 2, 1}, {":,::", {":", "::"}, 255, 3},
      {"ab,ba", {"ab", "ba"}, 3, 2}, {"aa", {"aa"}, 1, 1},        {":", {":"}, 255, 255},
  };
  const auto read = std::chrono::steady_clock::now();
  const std::vector<Key> keys = Keys();
  ASSERT_GT(keys.size(), 60u);
  for (const Case& c : cases) {
    SCOPED_TRACE("-prefixes " + c.prefixes + " -depth " + std::to_string(c.depth) + " -csv-depth " +
                 std::to_string(c.csv_depth));
    // The test's own groups, tree and groups at the CSV's level.
    std::map<std::string, Row> groups, level;
    std::map<std::pair<std::string, bool>, Row> tree;  // (path, leaf)
    for (const Key& k : keys) {
      const auto [at, which] = Earliest(k.name, 0, c.delimiters);
      if (at == std::string::npos) continue;
      groups[k.name.substr(0, at) + c.delimiters[which] + "*"].Add(k);
      const Path p = PathOf(k.name, c.delimiters, c.depth);
      for (const std::string& node : p.nodes) tree[{node, false}].Add(k);
      if (p.has_leaf) tree[{p.leaf, true}].Add(k);
      if (c.csv_depth == 0) continue;
      if (p.nodes.size() >= c.csv_depth) {
        level[p.nodes[c.csv_depth - 1] + "*"].Add(k);
      } else {
        level[p.has_leaf ? p.leaf : p.nodes.back()].Add(k);
      }
    }
    TempDir dir;
    const quarn_test::Run run =
        RunQuarn({"-port", server_->port_text(), "-reportPath", dir.path(), "-format",
                  "csv,json,html", "-size", "serialized", "-fold", "0", "-prefixes", c.prefixes,
                  "-depth", std::to_string(c.depth), "-csv-depth", std::to_string(c.csv_depth)});
    // The TTLs quarn read are those the test read, less the seconds since
    // it read them.
    const auto slack = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - read)
            .count() +
        2);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const std::string stem = dir.path() + "/redis-analysis-127.0.0.1-" + server_->port_text();

    std::string text;
    ASSERT_TRUE(ReadFile(stem + ".json", &text));
    const json db = json::parse(text)["databases"][0];
    uint64_t matched = 0;
    for (const auto& [name, g] : groups) matched += g.count;
    EXPECT_EQ(db["matched"], matched);
    EXPECT_EQ(db["group_count"], groups.size());
    std::map<std::string, Row> reported;
    std::map<std::string, uint64_t> avg_ttl;
    std::vector<std::pair<uint64_t, std::string>> order;
    for (const json& g : db["groups"]) {
      const std::string name = Bytes(g, "group");
      Row& r = reported[name];
      EXPECT_EQ(r.count, 0u) << "listed twice: " << name;
      r = Row{g["count"].get<uint64_t>(), g["size"].get<uint64_t>(),
              g["never_expire"].get<uint64_t>(), std::stoull(g["ttl_sum"].dump())};
      avg_ttl[name] = g["avg_ttl"].get<uint64_t>();
      order.emplace_back(r.size, name);
      EXPECT_EQ(g["avg_ttl"], Rounded(r.ttl_sum, r.count - r.never_expire)) << name;
      const json& h = g["ttl_histogram"];
      // Every TTL the keyspace has lies between 11 and 12 days.
      EXPECT_EQ(h["none"], r.never_expire) << name;
      EXPECT_EQ(h["lt_30d"], r.count - r.never_expire) << name;
      const auto want = groups.find(name);
      if (want == groups.end()) continue;
      EXPECT_LE(r.ttl_sum, want->second.ttl_sum) << name;
      EXPECT_GE(r.ttl_sum + slack * r.count, want->second.ttl_sum) << name;
    }
    EXPECT_EQ(reported, groups);
    for (size_t i = 1; i < order.size(); ++i) {
      EXPECT_TRUE(order[i - 1].first > order[i].first ||
                  (order[i - 1].first == order[i].first && order[i - 1].second < order[i].second))
          << "out of order: " << order[i - 1].second << " before " << order[i].second;
    }

    std::map<std::pair<std::string, bool>, Row> nodes;
    std::vector<const json*> stack;
    for (const json& n : db["tree"]) stack.push_back(&n);
    while (!stack.empty()) {
      const json& n = *stack.back();
      stack.pop_back();
      Row& r = nodes[{Bytes(n, "path"), n["leaf"].get<bool>()}];
      EXPECT_EQ(r.count, 0u) << "listed twice: " << Bytes(n, "path");
      r = Row{n["count"].get<uint64_t>(), n["size"].get<uint64_t>(),
              n["never_expire"].get<uint64_t>(), std::stoull(n["ttl_sum"].dump())};
      EXPECT_EQ(n["avg_ttl"], Rounded(r.ttl_sum, r.count - r.never_expire));
      for (const json& child : n["children"]) stack.push_back(&child);
    }
    EXPECT_EQ(db["tree_depth"], c.depth);
    EXPECT_EQ(nodes, tree);

    // The CSV: the groups (or those at -csv-depth), with the JSON's
    // average TTLs, names quoted so that they parse back to their bytes.
    ASSERT_TRUE(ReadFile(stem + "-0.csv", &text));
    const std::vector<std::vector<std::string>> csv = quarn_test::ParseCsv(text);
    ASSERT_FALSE(csv.empty());
    EXPECT_EQ(csv[0], (std::vector<std::string>{"Key", "Count", "Size", "NeverExpire",
                                                "AvgTtl(excluded never expire)"}));
    const std::map<std::string, Row>& want_csv = c.csv_depth == 0 ? groups : level;
    std::map<std::string, Row> rows;
    for (size_t i = 1; i < csv.size(); ++i) {
      ASSERT_EQ(csv[i].size(), 5u) << i;
      const std::string& name = csv[i][0];
      Row& r = rows[name];
      EXPECT_EQ(r.count, 0u) << "listed twice: " << name;
      r.count = std::stoull(csv[i][1]);
      r.never_expire = std::stoull(csv[i][3]);
      const auto want = want_csv.find(name);
      if (want == want_csv.end()) continue;
      r.size = want->second.size;
      EXPECT_EQ(csv[i][2], quarn::FormatHumanSize(want->second.size)) << name;
      if (c.csv_depth == 0) {
        EXPECT_EQ(std::stoull(csv[i][4]), avg_ttl[name]) << name;
      }
    }
    EXPECT_EQ(rows, want_csv);
    // RFC 4180 by the test's own hand: a name holding a comma, a quote, CR
    // or LF is quoted, its quotes doubled; so a stricter reader than the
    // one above (which takes a bare CR as text) splits no line.
    for (const auto& [name, r] : want_csv) {
      if (name.find_first_of(",\"\r\n") == std::string::npos) continue;
      std::string quoted = "\"";
      for (const char ch : name) quoted += ch == '"' ? std::string("\"\"") : std::string(1, ch);
      EXPECT_NE(text.find("\n" + quoted + "\","), std::string::npos) << quoted;
    }

    // The HTML table of groups: the JSON's numbers, row by row, and every
    // name escaped (a "</script>" in a name would end the page's script).
    ASSERT_TRUE(ReadFile(stem + ".html", &text));
    EXPECT_EQ(text.find("</script>:"), std::string::npos);
    const size_t table = text.find("id=\"groups-0\"");
    ASSERT_NE(table, std::string::npos);
    const std::string body = text.substr(table, text.find("</table>", table) - table);
    size_t i = 0;
    const std::string start = "<tr><td class=\"key\" title=\"";
    for (size_t at = body.find(start); at != std::string::npos && i < db["groups"].size();
         at = body.find(start, at + 1), ++i) {
      const json& g = db["groups"][i];
      const size_t title = at + start.size();
      const std::string shown = Unescaped(body.substr(title, body.find('"', title) - title));
      const std::string want = quarn::ShownText(Bytes(g, "group"));
      const std::string ellipsis = "\xe2\x80\xa6";  // a long name is cut
      if (shown.ends_with(ellipsis)) {
        EXPECT_TRUE(want.starts_with(shown.substr(0, shown.size() - ellipsis.size()))) << shown;
      } else {
        EXPECT_EQ(shown, want);
      }
      const auto number = [&](size_t* from) {
        *from = body.find("data-v=\"", *from) + 8;
        return std::stoull(body.substr(*from, body.find('"', *from) - *from));
      };
      size_t cell = title;
      EXPECT_EQ(number(&cell), g["count"].get<uint64_t>()) << want;
      EXPECT_EQ(number(&cell), g["size"].get<uint64_t>()) << want;
    }
    EXPECT_EQ(i, db["groups"].size());
  }
}

}  // namespace
