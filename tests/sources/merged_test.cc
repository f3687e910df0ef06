// The reading of JSON reports for -merge (ReadJsonReports): reports
// written by the JSON writer from keys split among runs, and reports built
// by hand where the writer would not write what a test needs (malformed
// bytes, fields in another order, key facts).
#include "sources/merged.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "reports/report.h"
#include "tests/grouping/expect_groups.h"
#include "tests/harness.h"

namespace quarn {
namespace {

using nlohmann::json;
using quarn_test::ReadFile;
using quarn_test::TempDir;
using quarn_test::WriteFile;

const std::vector<std::string> kDelimiterTexts = {":"};

const std::vector<Delimiter>& Delims() {
  static const std::vector<Delimiter> d = MakeDelimiters(kDelimiterTexts);
  return d;
}

RunInfo Info() {
  RunInfo run;
  run.version = "test";
  run.address = "shard";
  run.mode = "standalone";
  run.started = "2026-12-20T00:00:00Z";
  run.size_metric = "serialized";
  run.delimiters = kDelimiterTexts;
  run.top = 5;
  return run;
}

// Writes the JSON report of one run over keys (sizes and TTLs of each
// key's bytes, whatever run counts it) with a tree of the options (none
// with depth 0) into dir as NAME, and returns its path.
std::string WriteReport(const std::string& dir, const std::string& name,
                        const std::vector<std::string>& keys, const TreeOptions& tree) {
  Groups groups(&Delims(), 5, nullptr, tree.depth > 0 ? &tree : nullptr);
  for (size_t i = 0; i < keys.size(); ++i) {
    KeyFacts f;
    f.key = keys[i];
    const std::optional<Split> split = FindSplit(keys[i], Delims());
    if (!split) continue;
    f.split = *split;
    const size_t h = std::hash<std::string>()(keys[i]);
    f.size = 10 + h % 1000;
    f.ttl = h % 3 == 0 ? -1 : static_cast<int64_t>(h % 100000);
    groups.Add(f);
  }
  DatabaseReport d;
  d.matched = groups.keys();
  d.keys = d.matched;
  d.keys_known = true;
  d.top_keys = groups.top().Finish();
  SortedGroups sorted;
  EXPECT_TRUE(groups.Finish(&sorted).ok());
  d.groups = &sorted;
  if (groups.tree().enabled()) d.tree = &groups.tree();
  RunInfo run = Info();
  run.address = name;  // each report a server's of its own
  run.keys_swept = d.matched;
  EXPECT_TRUE(WriteJsonReport(dir, name, run, {d}, nullptr).ok());
  return dir + "/" + RunReportFileName(name, "json");
}

// The "tree" of database 0 that a run over merged's groups and tree writes.
json MergedTree(MergedReports* merged, const std::string& dir) {
  MergedDatabase& m = merged->databases.at(0);
  if (m.tree != nullptr) m.groups->tree() = std::move(*m.tree);
  DatabaseReport d;
  d.matched = m.groups->keys();
  SortedGroups sorted;
  EXPECT_TRUE(m.groups->Finish(&sorted).ok());
  d.groups = &sorted;
  if (m.groups->tree().enabled()) d.tree = &m.groups->tree();
  EXPECT_TRUE(WriteJsonReport(dir, "merged", Info(), {d}, nullptr).ok());
  std::string text;
  EXPECT_TRUE(ReadFile(dir + "/" + RunReportFileName("merged", "json"), &text));
  const json j = json::parse(text);
  const json& db = j["databases"][0];
  return db.contains("tree") ? json{{"tree", db["tree"]},
                                    {"tree_depth", db["tree_depth"]},
                                    {"tree_fold", db["tree_fold"]}}
                             : json();
}

json TreeOfReport(const std::string& path) {
  std::string text;
  EXPECT_TRUE(ReadFile(path, &text));
  const json db = json::parse(text)["databases"][0];
  return json{
      {"tree", db["tree"]}, {"tree_depth", db["tree_depth"]}, {"tree_fold", db["tree_fold"]}};
}

// Keys whose tree folds by count only once the runs' keys are together:
// each run sees 3 kinds under app:, all of them 6.
std::vector<std::string> Keys() {
  std::vector<std::string> keys;
  for (const char* kind : {"user", "cart", "sess", "feed", "mail", "note"}) {
    for (int i = 0; i < 4; ++i) {
      keys.push_back(std::string("app:") + kind + ":" + std::to_string(i) + ":data");
      keys.push_back(std::string("app:") + kind + ":x" + std::to_string(i));
    }
  }
  keys.push_back("plain");  // no delimiter: in no group
  keys.push_back("app:");   // ends at a node
  return keys;
}

TEST(MergedTrees, MergeExactlyAsOneRunOverAllTheKeysWhateverTheirDepthAndFold) {
  struct Case {
    const char* what;
    std::vector<TreeOptions> runs;  // one report each, the keys dealt among them
    TreeOptions one;                // the run over all the keys they equal
    const char* note;               // in the merge's notes; "" for none
  };
  const std::vector<Case> cases = {
      {"the same options, folding only once together",
       {{4, 4, 0}, {4, 4, 0}, {4, 4, 0}},
       {4, 4, 0},
       ""},
      {"-fold 0 (nothing folded) folds into the other's -fold",
       {{4, 0, 0}, {4, 4, 0}, {4, 0, 0}},
       {4, 4, 0},
       "fold at -fold 4"},
      {"a larger -fold folds into the least",
       {{4, 50, 0}, {4, 4, 0}, {4, 1000, 0}},
       {4, 4, 0},
       "fold at -fold 4"},
      {"all -fold 0", {{4, 0, 0}, {4, 0, 0}, {4, 0, 0}}, {4, 0, 0}, ""},
      {"different depths: the shallowest",
       {{2, 4, 0}, {4, 4, 0}, {3, 4, 0}},
       {2, 4, 0},
       "2 levels deep"},
  };
  const std::vector<std::string> keys = Keys();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    std::vector<std::vector<std::string>> dealt(c.runs.size());
    // Each run sees only some kinds under app: (two kinds a run, whole).
    for (size_t i = 0; i < keys.size(); ++i) dealt[(i / 8) % c.runs.size()].push_back(keys[i]);
    std::vector<std::string> paths;
    for (size_t r = 0; r < c.runs.size(); ++r) {
      paths.push_back(WriteReport(dir.path(), "run" + std::to_string(r), dealt[r], c.runs[r]));
    }
    const std::string one = WriteReport(dir.path(), "one", keys, c.one);
    MergedReports merged;
    ASSERT_TRUE(ReadJsonReports(paths, 5, 2, &merged).ok());
    EXPECT_EQ(MergedTree(&merged, dir.path()).dump(1), TreeOfReport(one).dump(1));
    std::string notes;
    for (const std::string& n : merged.notes) notes += n + "\n";
    if (*c.note == '\0') {
      EXPECT_EQ(notes, "");
    } else {
      EXPECT_NE(notes.find(c.note), std::string::npos) << notes;
    }
  }
}

TEST(MergedTrees, AReportWithoutATreeThatMergesLeavesTheMergeWithoutOne) {
  TempDir dir;
  const std::vector<std::string> keys = Keys();
  const std::string with = WriteReport(dir.path(), "with", keys, {4, 4, 0});
  const std::string without = WriteReport(dir.path(), "without", keys, {0, 0, 0});
  // A tree written before trees merged: no -fold, no "folds".
  std::string text;
  ASSERT_TRUE(ReadFile(with, &text));
  json old = json::parse(text);
  old["databases"][0].erase("tree_fold");
  old["server"]["address"] = "older";
  const std::string older = dir.path() + "/older.json";
  WriteFile(older, old.dump());
  struct Case {
    std::string other;
    const char* says;
  };
  for (const Case& c : {Case{without, "-depth 0"}, Case{older, "did not merge trees"}}) {
    SCOPED_TRACE(c.other);
    MergedReports merged;
    ASSERT_TRUE(ReadJsonReports({with, c.other}, 5, 0, &merged).ok());
    EXPECT_EQ(merged.databases.at(0).tree, nullptr);
    ASSERT_EQ(merged.notes.size(), 1u);
    EXPECT_NE(merged.notes[0].find(c.other), std::string::npos) << merged.notes[0];
    EXPECT_NE(merged.notes[0].find(c.says), std::string::npos) << merged.notes[0];
    // The groups merge all the same.
    EXPECT_EQ(merged.databases.at(0).groups->keys(), 2 * (keys.size() - 1));
  }
}

TEST(MergedTrees, ANodeThatDoesNotFitItsPathOrDepthFailsTheReport) {
  TempDir dir;
  const std::string good = WriteReport(dir.path(), "good", Keys(), {3, 4, 0});
  std::string text;
  ASSERT_TRUE(ReadFile(good, &text));
  const json report = json::parse(text);
  struct Case {
    const char* what;
    void (*spoil)(json& db);
  };
  const std::vector<Case> cases = {
      {"a path that is not its parent's and its segment",
       [](json& d) { d["tree"][0]["children"][0]["path"] = "other:x:"; }},
      {"a node's path ending in no delimiter", [](json& d) { d["tree"][0]["path"] = "app"; }},
      {"a leaf with children", [](json& d) { d["tree"][0]["leaf"] = true; }},
      {"a node twice", [](json& d) { d["tree"].push_back(d["tree"][0]); }},
      {"deeper than its depth", [](json& d) { d["tree_depth"] = 2; }},
      {"a count that is text", [](json& d) { d["tree"][0]["count"] = "3"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json spoilt = report;
    c.spoil(spoilt["databases"][0]);
    const std::string path = dir.path() + "/spoilt.json";
    WriteFile(path, spoilt.dump());
    MergedReports merged;
    const Status s = ReadJsonReports({good, path}, 5, 0, &merged);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.ToString().find(path), std::string::npos) << s.ToString();
    EXPECT_NE(s.ToString().find("prefix tree"), std::string::npos) << s.ToString();
    EXPECT_NE(s.ToString().find("at byte "), std::string::npos) << s.ToString();
  }
}

// Adds n keys that never expire to a group or node as a report holds it.
void AddKeys(json& g, uint64_t n) {
  for (const char* field : {"count", "never_expire"}) g[field] = g[field].get<uint64_t>() + n;
  g["ttl_histogram"]["none"] = g["ttl_histogram"]["none"].get<uint64_t>() + n;
}

// A report a run wrote, edited so that it no longer agrees with itself: a
// group listed twice, a count raised, a tree that counts other keys than
// the groups. Each merged as it was, and passed for keys no run counted.
TEST(MergedReader, AReportThatDisagreesWithItselfFails) {
  TempDir dir;
  const std::string good = WriteReport(dir.path(), "good", Keys(), {3, 4, 0});
  std::string text;
  ASSERT_TRUE(ReadFile(good, &text));
  const json report = json::parse(text);
  ASSERT_GE(report["databases"][0]["groups"].size(), 1u);
  ASSERT_GE(report["databases"][0]["tree"][0]["children"].size(), 1u);
  struct Case {
    const char* what;
    void (*spoil)(json& db);
    const char* says;
  };
  const std::vector<Case> cases = {
      {"a group listed twice", [](json& d) { d["groups"].push_back(d["groups"][0]); },
       "whose groups count 98 keys, not the 49 it says it counted"},
      {"a group listed twice, the count of groups raised too",
       [](json& d) {
         d["groups"].push_back(d["groups"][0]);
         d["group_count"] = d["groups"].size();
       },
       "whose groups count 98 keys, not the 49 it says it counted"},
      {"a group's count raised", [](json& d) { AddKeys(d["groups"][0], 1); },
       "whose groups count 50 keys, not the 49"},
      {"a count of groups that is not the groups'",
       [](json& d) { d["group_count"] = d["groups"].size() + 1; },
       "that lists 1 groups, not the 2 it says it has"},
      {"a first-level node's count raised", [](json& d) { AddKeys(d["tree"][0], 1); },
       "that counts 50 keys of"},
      {"a first-level node's size lowered",
       [](json& d) { d["tree"][0]["size"] = d["tree"][0]["size"].get<uint64_t>() - 1; },
       "that counts 49 keys of 24554 bytes where its groups count 49 of 24555"},
      {"a node's children counting more than it",
       [](json& d) {
         json& child = d["tree"][0]["children"][0];
         AddKeys(child, d["tree"][0]["count"].get<uint64_t>() + 1 - child["count"].get<uint64_t>());
       },
       "holds a prefix tree node whose children count more keys or bytes than it (at byte "},
      // A group's own figures: its TTL histogram counts every key, those
      // that never expire as "none", and its average is its sum's.
      {"a TTL histogram short of a key",
       [](json& d) { d["groups"][0]["ttl_histogram"]["none"] = 0; }, "holds a group that cannot"},
      {"a key that never expires in a TTL bucket",
       [](json& d) {
         json& h = d["groups"][0]["ttl_histogram"];
         ASSERT_GT(h["none"].get<uint64_t>(), 0u);
         h["none"] = h["none"].get<uint64_t>() - 1;
         h["lt_1m"] = h["lt_1m"].get<uint64_t>() + 1;
       },
       "holds a group that cannot"},
      {"more keys in the histogram than in the group",
       [](json& d) { d["groups"][0]["ttl_histogram"]["lt_1m"] = 1000; },
       "holds a group that cannot"},
      {"an average TTL other than its sum's",
       [](json& d) { d["groups"][0]["avg_ttl"] = d["groups"][0]["avg_ttl"].get<uint64_t>() + 1; },
       "holds a group that cannot"},
      {"a TTL sum doubled",
       [](json& d) { d["groups"][0]["ttl_sum"] = 2 * d["groups"][0]["ttl_sum"].get<uint64_t>(); },
       "holds a group that cannot"},
      {"a node's average TTL other than its sum's",
       [](json& d) { d["tree"][0]["avg_ttl"] = d["tree"][0]["avg_ttl"].get<uint64_t>() + 1; },
       "holds a prefix tree node that cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json spoilt = report;
    c.spoil(spoilt["databases"][0]);
    const std::string path = dir.path() + "/spoilt.json";
    WriteFile(path, spoilt.dump());
    MergedReports merged;
    const Status s = ReadJsonReports({path}, 5, 0, &merged);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.ToString().find("cannot merge " + path + ": it holds a "), std::string::npos)
        << s.ToString();
    EXPECT_NE(s.ToString().find(c.says), std::string::npos) << s.ToString();
  }
  // A database listed twice, each agreeing with itself: its keys twice.
  json twice = report;
  twice["databases"].push_back(twice["databases"][0]);
  const std::string path = dir.path() + "/twice.json";
  WriteFile(path, twice.dump());
  MergedReports merged;
  Status s = ReadJsonReports({path}, 5, 0, &merged);
  EXPECT_NE(s.ToString().find("cannot merge " + path + ": it holds database 0 twice (at byte "),
            std::string::npos)
      << s.ToString();
  s = ReadJsonReports({good}, 5, 0, &merged);
  EXPECT_TRUE(s.ok()) << s.ToString();
}

// A report built by hand: one database of the groups given.
json HandReport(const json& groups) {
  // The keys counted are those its groups count, as in a report a run wrote.
  uint64_t matched = 0;
  for (const json& g : groups) matched += g.value("count", uint64_t{0});
  return json{{"format", 1},
              {"tool", "quarn"},
              {"server", {{"address", "h"}, {"redis_version", nullptr}, {"shards", 1}}},
              {"size_metric", "serialized"},
              {"delimiters", json::array({{{"text", ":"}}})},
              {"filters", {{"match", nullptr}, {"types", json::array()}, {"min_size", 0}}},
              {"types", false},
              {"top", 5},
              {"estimated", 0},
              {"databases", json::array({{{"db", 0},
                                          {"keys", matched},
                                          {"matched", matched},
                                          {"top_keys", json::array()},
                                          {"groups", groups}}})}};
}

json HandGroup(const std::string& name, uint64_t count) {
  return json{{"group", name},
              {"count", count},
              {"size", 10 * count},
              {"never_expire", count},
              {"avg_ttl", 0},
              {"ttl_sum", 0},
              {"ttl_histogram",
               {{"none", count},
                {"lt_1m", 0},
                {"lt_1h", 0},
                {"lt_1d", 0},
                {"lt_7d", 0},
                {"lt_30d", 0},
                {"ge_30d", 0}}},
              {"biggest_key", {{"key", name.substr(0, name.size() - 1) + "1"}, {"size", 10}}},
              {"estimated", 0}};
}

TEST(MergedReader, BytesThatAreNotJsonFailNamingTheFileAndTheByte) {
  TempDir dir;
  const std::string good = HandReport(json::array({HandGroup("a:*", 2)})).dump();
  // The keys of a document are written sorted: "avg_ttl" begins a group.
  const size_t group_at = good.find("{\"avg_ttl\"");
  ASSERT_NE(group_at, std::string::npos);
  struct Case {
    const char* what;
    std::string text;
    std::string says;
  };
  const auto replaced = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    const size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return t.replace(at, from.size(), to);
  };
  const std::vector<Case> cases = {
      {"empty", "", "is not JSON (a value expected at byte 0)"},
      {"not an object", "[1,2]", "not a JSON report of quarn"},
      {"trailing comma", replaced("\"ttl_sum\":0}", "\"ttl_sum\":0,}"), "is not JSON"},
      {"bytes after the document", good + "x",
       "the end expected at byte " + std::to_string(good.size())},
      {"a leading zero", replaced("\"count\":2", "\"count\":02"), "is not JSON"},
      {"a bad escape", replaced("\"a:*\"", "\"a:\\q\""), "an escape expected"},
      {"a lone surrogate", replaced("\"a:*\"", "\"a:\\udc00\""), "surrogate"},
      {"bytes that are not UTF-8", replaced("\"a:*\"", "\"a:\xc0\xaf\""), "UTF-8 expected"},
      {"a raw control byte", replaced("\"a:*\"", "\"a:\x01\""), "control character"},
      {"an unterminated string", good.substr(0, group_at + 20), "is not JSON"},
      {"a count that is text", replaced("\"count\":2", "\"count\":\"2\""),
       "holds a group that cannot be read (at byte " + std::to_string(group_at) + ")"},
      {"a negative count", replaced("\"count\":2", "\"count\":-2"), "holds a group"},
      {"a fractional size", replaced("\"size\":20", "\"size\":20.0"), "holds a group"},
      {"a count past 64 bits", replaced("\"count\":2", "\"count\":18446744073709551616"),
       "holds a group"},
      {"a histogram bucket missing", replaced("\"lt_1m\":0,", ""), "holds a group"},
      {"bad base64", replaced("\"group\":\"a:*\"", "\"group_b64\":\"YT*=\""), "holds a group"},
      {"more never-expiring keys than keys", replaced("\"never_expire\":2", "\"never_expire\":3"),
       "holds a group"},
      {"group types in a run without -types",
       replaced("\"ttl_sum\":0}", "\"ttl_sum\":0,\"types\":{\"string\":2}}"),
       "of a run without -types"},
      {"facts in a run without facts", replaced("\"ttl_sum\":0}", "\"ttl_sum\":0,\"facts\":{}}"),
       "holds a group"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir.path() + "/r.json";
    WriteFile(path, c.text);
    MergedReports merged;
    const Status s = ReadJsonReports({path}, 5, 0, &merged);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.ToString().find("cannot merge " + path + ": it "), std::string::npos)
        << s.ToString();
    EXPECT_NE(s.ToString().find(c.says), std::string::npos) << s.ToString();
  }
  // What a document accepts, this accepts: white space, escapes, the
  // fields in any order, "db" after the groups, unknown fields.
  json moved = HandReport(json::array({HandGroup("a:*", 2), HandGroup("\xc3\xa9\t\"/:*", 1)}));
  moved["databases"][0]["extra"] = {{"nested", json::array({1.5, -2, true, nullptr})}};
  std::string text = moved.dump(2);
  const size_t db = text.find("\"db\": 0,");
  ASSERT_NE(db, std::string::npos);
  text.erase(db, 8);
  text.insert(text.rfind("\"top_keys\""), "\"db\": 0, ");
  const std::string path = dir.path() + "/moved.json", other = dir.path() + "/other.json";
  WriteFile(path, text);
  // The same groups of another server.
  const size_t address = text.find("\"address\": \"h\"");
  ASSERT_NE(address, std::string::npos);
  WriteFile(other, text.replace(address, 14, "\"address\": \"h2\""));
  MergedReports merged;
  const Status s = ReadJsonReports({path, other}, 5, 0, &merged);
  ASSERT_TRUE(s.ok()) << s.ToString();
  const std::vector<Report> groups = merged.databases.at(0).groups->Finish();
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].Key, "a:*");
  EXPECT_EQ(groups[0].Count, 4u);
  EXPECT_EQ(groups[1].Key, "\xc3\xa9\t\"/:*");
  EXPECT_EQ(groups[1].Count, 2u);
}

// A group's facts as the JSON report writes them, for spread s.
json FactsJson(const Spread& s) {
  json buckets = json::array();
  for (const auto& [b, n] : s.buckets()) buckets.push_back(json::array({b, n}));
  json log2 = json::object();
  const std::vector<uint64_t> counts = s.Log2Counts();
  for (size_t k = 0; k < counts.size(); ++k) {
    if (counts[k] > 0) log2[std::to_string(k)] = counts[k];
  }
  return json{
      {"elements", {{"known", 3}, {"sum", 40}, {"max", 30}, {"max_key", {{"key_b64", "/w=="}}}}},
      {"encodings", {{"listpack", 2}, {"hashtable", 1}, {"unknown", 1}}},
      {"sizes",
       {{"p50", s.Percentile(0.5)},
        {"p90", s.Percentile(0.9)},
        {"p99", s.Percentile(0.99)},
        {"max", s.max()},
        {"log2", log2},
        {"buckets", buckets}}},
      {"idle",
       {{"known", 2},
        {"sum", "36893488147419103232"},
        {"avg", 18446744073709551615ULL},
        {"histogram", {{"lt_1m", 0}, {"ge_30d", 2}}}}},
      {"freq", {{"known", 3}, {"sum", 20}, {"avg", 7}, {"histogram", {{"lt_5", 1}, {"lt_10", 2}}}}},
      {"unmodelled", 1}};
}

Spread Sizes() {
  Spread s;
  for (const uint64_t v : {3, 100, 1000, 1000000}) (void)s.Add(v);
  return s;
}

TEST(MergedFacts, AGroupsFactsReadBackExactly) {
  json g = HandGroup("a:*", 4);
  g["facts"] = FactsJson(Sizes());
  Report r;
  const Status s = ReadJsonGroup(g.dump(), &r);
  ASSERT_TRUE(s.ok()) << s.ToString();
  ASSERT_TRUE(r.Facts);
  const GroupFacts& f = *r.Facts;
  EXPECT_EQ(f.ElementsKnown, 3u);
  EXPECT_EQ(f.Elements, 40u);
  EXPECT_EQ(f.LargestElements, 30u);
  EXPECT_EQ(f.LargestElementsKey, "\xff");
  EXPECT_EQ(f.Encodings[static_cast<size_t>(Encoding::kListpack)], 2u);
  EXPECT_EQ(f.Encodings[static_cast<size_t>(Encoding::kHashtable)], 1u);
  EXPECT_EQ(f.Encodings[static_cast<size_t>(Encoding::kUnknown)], 1u);
  EXPECT_EQ(f.Sizes, Sizes());
  EXPECT_EQ(f.IdleKnown, 2u);
  EXPECT_TRUE(f.IdleSum == uint128{1} << 65);
  EXPECT_EQ(f.IdleHistogram[5], 2u);
  EXPECT_EQ(f.FreqKnown, 3u);
  EXPECT_EQ(f.FreqSum, 20u);
  EXPECT_EQ(f.FreqHistogram[0], 1u);
  EXPECT_EQ(f.FreqHistogram[1], 2u);
  EXPECT_EQ(f.Unmodelled, 1u);
  // Without idle or LFU facts, as a run that knew none writes them.
  g["facts"].erase("idle");
  g["facts"].erase("freq");
  ASSERT_TRUE(ReadJsonGroup(g.dump(), &r).ok());
  EXPECT_EQ(r.Facts->IdleKnown, 0u);
  EXPECT_EQ(r.Facts->FreqKnown, 0u);
}

TEST(MergedFacts, FactsThatDoNotAgreeWithThemselvesFail) {
  struct Case {
    const char* what;
    void (*spoil)(json& facts);
  };
  const std::vector<Case> cases = {
      {"a percentile not of its buckets", [](json& f) { f["sizes"]["p50"] = 4; }},
      {"a log2 count not of its buckets", [](json& f) { f["sizes"]["log2"]["2"] = 5; }},
      {"a max outside the last bucket", [](json& f) { f["sizes"]["max"] = 5; }},
      {"buckets out of order",
       [](json& f) {
         json& b = f["sizes"]["buckets"];
         std::swap(b[0], b[1]);
       }},
      {"a bucket past the last", [](json& f) { f["sizes"]["buckets"][0][0] = 60000; }},
      {"an encoding this quarn does not know", [](json& f) { f["encodings"]["zipped"] = 1; }},
      {"an idle histogram that is not its known keys",
       [](json& f) { f["idle"]["histogram"]["lt_1m"] = 1; }},
      {"an average that is not its sum's", [](json& f) { f["freq"]["avg"] = 6; }},
      {"an idle bucket this quarn does not know",
       [](json& f) { f["idle"]["histogram"]["lt_1y"] = 0; }},
      {"a largest element count past the sum", [](json& f) { f["elements"]["max"] = 41; }},
      {"no sizes", [](json& f) { f.erase("sizes"); }},
      {"no unmodelled", [](json& f) { f.erase("unmodelled"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json g = HandGroup("a:*", 4);
    g["facts"] = FactsJson(Sizes());
    c.spoil(g["facts"]);
    Report r;
    EXPECT_FALSE(ReadJsonGroup(g.dump(), &r).ok());
  }
}

// A report of a run with facts, its groups' facts and a database's biggest
// keys by type.
json FactsReport(const std::string& key, uint64_t size, const std::string& idle_source) {
  json g = HandGroup("a:*", 4);
  g["facts"] = FactsJson(Sizes());
  json r = HandReport(json::array({g}));
  r["facts"] = true;
  r["idle_source"] = idle_source;
  r["unmodelled"] = 1;
  r["server"]["address"] = key;
  r["databases"][0]["top_by_type"] = {{"hash", json::array({{{"key", key},
                                                             {"size", size},
                                                             {"ttl", -1},
                                                             {"type", "hash"},
                                                             {"elements", 3},
                                                             {"encoding", "listpack"},
                                                             {"idle", 60}}})}};
  return r;
}

TEST(MergedFacts, RunsWithFactsMergeTheirBiggestKeysByTypeAndTheirTotals) {
  TempDir dir;
  const std::string a = dir.path() + "/a.json", b = dir.path() + "/b.json";
  WriteFile(a, FactsReport("a:1", 50, "idle").dump());
  WriteFile(b, FactsReport("a:2", 70, "idle").dump());
  MergedReports merged;
  Status s = ReadJsonReports({a, b}, 5, 0, &merged);
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_TRUE(merged.facts);
  EXPECT_EQ(merged.idle_source, "idle");
  EXPECT_EQ(merged.unmodelled, 2u);
  MergedDatabase& d = merged.databases.at(0);
  const std::vector<TopKey> hashes = d.top_by_type[static_cast<size_t>(KeyType::kHash)].Finish();
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes[0].key, "a:2");
  EXPECT_EQ(hashes[0].size, 70u);
  EXPECT_EQ(hashes[0].elements, 3);
  EXPECT_EQ(hashes[0].encoding, Encoding::kListpack);
  EXPECT_EQ(hashes[0].idle, 60);
  EXPECT_EQ(hashes[1].key, "a:1");

  // Idle facts of different sources merge, said so.
  WriteFile(b, FactsReport("a:2", 70, "freq").dump());
  s = ReadJsonReports({a, b}, 5, 0, &merged);
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(merged.idle_source, "");
  EXPECT_NE(merged.idle_note.find("different ways"), std::string::npos) << merged.idle_note;

  // A biggest key of another type under a type.
  json wrong = FactsReport("a:2", 70, "idle");
  wrong["databases"][0]["top_by_type"]["hash"][0]["type"] = "set";
  WriteFile(b, wrong.dump());
  s = ReadJsonReports({a, b}, 5, 0, &merged);
  EXPECT_NE(s.ToString().find("biggest key"), std::string::npos) << s.ToString();
}

TEST(MergedFacts, RunsWithAndWithoutFactsDoNotMerge) {
  TempDir dir;
  const std::string with = dir.path() + "/with.json", without = dir.path() + "/without.json";
  WriteFile(with, FactsReport("a:1", 50, "idle").dump());
  WriteFile(without, HandReport(json::array({HandGroup("a:*", 2)})).dump());
  for (const auto& [first, second] : {std::pair{with, without}, std::pair{without, with}}) {
    MergedReports merged;
    const Status s = ReadJsonReports({first, second}, 5, 0, &merged);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.ToString().find("cannot merge " + second), std::string::npos) << s.ToString();
    EXPECT_NE(s.ToString().find("counted key facts (-facts)"), std::string::npos) << s.ToString();
  }
  // A run with facts whose group has none.
  json r = FactsReport("a:1", 50, "idle");
  r["databases"][0]["groups"][0].erase("facts");
  WriteFile(with, r.dump());
  MergedReports merged;
  const Status s = ReadJsonReports({with}, 5, 0, &merged);
  EXPECT_NE(s.ToString().find("without its facts"), std::string::npos) << s.ToString();
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// Groups as the writer lays them out are read by a quicker path than any
// other JSON: both readings must give the same groups.
TEST(MergedReader, GroupsAsTheWriterLaysThemOutReadAsAnyJson) {
  const std::string groups =
      R"([{"group":"a:*","count":3,"size":30,"memory":90,"never_expire":1,"avg_ttl":5,)"
      R"("ttl_sum":10,"ttl_histogram":{"none":1,"lt_1m":2,"lt_1h":0,"lt_1d":0,"lt_7d":0,)"
      R"("lt_30d":0,"ge_30d":0},"biggest_key":{"key":"a:\"1\"","size":12},)"
      R"("types":{"string":2,"hash":1},"estimated":1},)"
      R"({"group_b64":"/zoq","count":2,"size":8,"memory":9,"never_expire":0,)"
      R"("avg_ttl":18446744073709551615,)"
      R"("ttl_sum":"36893488147419103232","ttl_histogram":{"none":0,"lt_1m":0,"lt_1h":0,)"
      R"("lt_1d":0,"lt_7d":0,"lt_30d":0,"ge_30d":2},"biggest_key":{"key_b64":"/zox","size":5},)"
      R"("types":{"set":2},"estimated":0}])";
  json report = HandReport(json::array());
  report["databases"][0]["matched"] = 5;  // the groups' counts
  report["size_metric"] = "both";
  report["types"] = true;
  std::string quick = report.dump();
  const std::string empty = "\"groups\":[]";
  quick.replace(quick.find(empty), empty.size(), "\"groups\":" + groups);
  TempDir dir;
  const std::string a = dir.path() + "/quick.json", b = dir.path() + "/any.json";
  WriteFile(a, quick);
  WriteFile(b, json::parse(quick).dump(1));
  std::vector<std::vector<Report>> read;
  for (const std::string& path : {a, b}) {
    MergedReports merged;
    const Status s = ReadJsonReports({path}, 5, 0, &merged);
    ASSERT_TRUE(s.ok()) << s.ToString();
    read.push_back(merged.databases.at(0).groups->Finish());
  }
  ASSERT_EQ(read[0].size(), 2u);
  ASSERT_EQ(read[1].size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const Report& x = read[0][i];
    const Report& y = read[1][i];
    EXPECT_EQ(x.Key, y.Key);
    EXPECT_EQ(x.Count, y.Count);
    EXPECT_EQ(x.Size, y.Size);
    EXPECT_EQ(x.Memory, y.Memory);
    EXPECT_EQ(x.NeverExpire, y.NeverExpire);
    EXPECT_TRUE(x.TtlSum == y.TtlSum);
    EXPECT_EQ(x.Estimated, y.Estimated);
    EXPECT_EQ(x.BiggestKey, y.BiggestKey);
    EXPECT_EQ(x.BiggestSize, y.BiggestSize);
    for (size_t k = 0; k < kTtlBuckets; ++k) EXPECT_EQ(x.TtlHistogram[k], y.TtlHistogram[k]);
    for (size_t k = 0; k < kKeyTypes; ++k) EXPECT_EQ(x.Types[k], y.Types[k]);
  }
  EXPECT_EQ(read[0][0].Key, "a:*");
  EXPECT_EQ(read[0][0].Memory, 90u);
  EXPECT_EQ(read[0][0].BiggestKey, "a:\"1\"");
  EXPECT_EQ(read[0][0].Types[static_cast<size_t>(KeyType::kHash)], 1u);
  EXPECT_EQ(read[0][1].Key, "\xff:*");
  EXPECT_TRUE(read[0][1].TtlSum == uint128{1} << 65);
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// A report that comes through a pipe (-merge <(ssh host cat r.json)) is
// read as it comes, not mapped.
TEST(MergedReader, AReportThroughAPipeReadsAsAFile) {
  TempDir dir;
  const std::string file = dir.path() + "/file.json", fifo = dir.path() + "/pipe.json";
  json report = HandReport(json::array({HandGroup("a:*", 2)}));
  WriteFile(file, report.dump());
  report["server"]["address"] = "another";
  const std::string text = report.dump();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] { WriteFile(fifo, text); });
  MergedReports merged;
  const Status s = ReadJsonReports({file, fifo}, 5, 0, &merged);
  writer.join();
  ASSERT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(merged.databases.at(0).groups->keys(), 4u);
  ASSERT_EQ(merged.inputs.size(), 2u);
}

// Writes report r of a set: databases 0 to 2, each of groups keys of
// groups of their own (two keys each) and a few that every report shares.
std::string WriteManyGroups(const std::string& dir, int r, int groups) {
  std::vector<std::unique_ptr<Groups>> all;
  std::vector<SortedGroups> sorted(3);
  std::vector<DatabaseReport> dbs;
  std::string key;
  for (uint64_t db = 0; db < 3; ++db) {
    auto g = std::make_unique<Groups>(&Delims(), 5);
    for (int i = 0; i < 2 * groups; ++i) {
      key = (i % 10 == 0 ? "shared" : "r" + std::to_string(r)) + "d" + std::to_string(db) + "g" +
            std::to_string(i / 2) + ":" + std::to_string(i % 2);
      KeyFacts f;
      f.key = key;
      f.split = *FindSplit(key, Delims());
      f.size = 1 + static_cast<uint64_t>(i % 300);
      f.ttl = i % 3 == 0 ? -1 : i;
      g->Add(f);
    }
    DatabaseReport d;
    d.db = db;
    d.matched = g->keys();
    d.keys = d.matched;
    d.keys_known = true;
    d.top_keys = g->top().Finish();
    EXPECT_TRUE(g->Finish(&sorted[db]).ok());
    d.groups = &sorted[db];
    dbs.push_back(d);
    all.push_back(std::move(g));
  }
  RunInfo run = Info();
  for (const DatabaseReport& d : dbs) run.keys_swept += d.matched;
  const std::string name = "many" + std::to_string(r);
  run.address = name;
  EXPECT_TRUE(WriteJsonReport(dir, name, run, dbs, nullptr).ok());
  return dir + "/" + RunReportFileName(name, "json");
}

// The groups of each database of merged, finished, in report order.
std::map<uint64_t, std::vector<Report>> GroupsOf(MergedReports* merged) {
  std::map<uint64_t, std::vector<Report>> groups;
  for (auto& [db, m] : merged->databases) {
    SortedGroups sorted;
    EXPECT_TRUE(m.groups->Finish(&sorted).ok());
    EXPECT_TRUE(sorted.Load(&groups[db]).ok());
  }
  return groups;
}

// Under a ceiling, the threads reading the reports keep the groups of all
// their databases together within their share: what they hold in memory
// once read stays within the ceiling, the rest went to scratch files, and
// the groups are those read without a ceiling.
TEST(MergedCeiling, ThreadsKeepTheGroupsOfEveryDatabaseWithinTheCeiling) {
  TempDir dir;
  std::vector<std::string> paths;
  for (int r = 0; r < 4; ++r) paths.push_back(WriteManyGroups(dir.path(), r, 40000));
  MergedReports unlimited;
  ASSERT_TRUE(ReadJsonReports(paths, 5, 2, &unlimited).ok());
  uint64_t unlimited_bytes = 0;
  for (const auto& [db, m] : unlimited.databases) unlimited_bytes += m.groups->reports().bytes();

  const uint64_t ceiling = 32 << 20;  // two threads of 16 MB each
  // Past the ceiling without it, so that keeping to it means spilling.
  ASSERT_GT(unlimited_bytes, 2 * ceiling);
  SpillOptions spill{.ceiling = ceiling, .folder = dir.path()};
  MergedReports merged;
  ASSERT_TRUE(ReadJsonReports(paths, 5, 2, &merged, &spill).ok());
  ASSERT_EQ(merged.databases.size(), 3u);
  uint64_t held = 0;
  for (const auto& [db, m] : merged.databases) {
    SCOPED_TRACE("database " + std::to_string(db));
    EXPECT_TRUE(m.groups->spilled());
    EXPECT_EQ(m.groups->keys(), unlimited.databases.at(db).groups->keys());
    held += m.groups->reports().bytes();
  }
  EXPECT_LE(held, ceiling);

  const auto want = GroupsOf(&unlimited);
  const auto got = GroupsOf(&merged);
  for (uint64_t db = 0; db < 3; ++db) {
    SCOPED_TRACE("database " + std::to_string(db));
    quarn_test::ExpectSameGroups(got.at(db), want.at(db));
  }
}

// The threads take the reports largest first and fold their groups into
// each other as they run out of reports: whatever the mix of sizes and
// the count of threads (more than the reports too), the groups and the
// sources, in the order given, are those one thread reads.
TEST(MergedThreads, ReportsOfUnevenSizesMergeOnAnyCountOfThreadsAsOnOne) {
  TempDir dir;
  struct Case {
    const char* what;
    std::vector<int> groups;  // of each report, in the order given
  };
  const std::vector<Case> cases = {
      {"one report", {300}},
      {"one far larger than the rest, last", {5, 40, 7, 12, 3, 6000}},
      {"one far larger than the rest, first", {6000, 5, 40, 7}},
      {"an uneven mix", {900, 10, 2500, 1, 60, 1400, 300, 4}},
  };
  int next = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> paths;
    for (const int groups : c.groups) paths.push_back(WriteManyGroups(dir.path(), next++, groups));
    MergedReports one;
    ASSERT_TRUE(ReadJsonReports(paths, 5, 1, &one).ok());
    const auto want = GroupsOf(&one);
    ASSERT_EQ(want.size(), 3u);
    for (const size_t parallel : {2, 3, 16}) {
      SCOPED_TRACE("threads " + std::to_string(parallel));
      MergedReports merged;
      const Status s = ReadJsonReports(paths, 5, parallel, &merged);
      ASSERT_TRUE(s.ok()) << s.ToString();
      ASSERT_EQ(merged.inputs.size(), paths.size());
      for (size_t i = 0; i < paths.size(); ++i) {
        EXPECT_EQ(merged.inputs[i].databases.at(0).matched, 2u * c.groups[i]) << "source " << i;
      }
      for (const auto& [db, m] : merged.databases) {
        EXPECT_EQ(m.keys, one.databases.at(db).keys) << "database " << db;
      }
      const auto got = GroupsOf(&merged);
      ASSERT_EQ(got.size(), want.size());
      for (const auto& [db, groups] : want) {
        SCOPED_TRACE("database " + std::to_string(db));
        quarn_test::ExpectSameGroups(got.at(db), groups);
      }
    }
  }
}

// The largest report is read first; when it fails and one before it in
// the order given fails too, the failure told is the earlier one's, on
// any count of threads.
TEST(MergedThreads, TheFailureToldIsThatOfTheFirstReportInTheOrderGiven) {
  TempDir dir;
  const std::string small = WriteManyGroups(dir.path(), 0, 10);
  const std::string broken_small = dir.path() + "/broken-small.json";
  std::string text;
  ASSERT_TRUE(ReadFile(small, &text));
  WriteFile(broken_small, text.substr(0, text.size() / 2));
  const std::string large = WriteManyGroups(dir.path(), 1, 4000);
  const std::string broken_large = dir.path() + "/broken-large.json";
  ASSERT_TRUE(ReadFile(large, &text));
  WriteFile(broken_large, text.substr(0, text.size() - 10));
  const std::vector<std::string> paths = {small, broken_small, small + ".json", broken_large};
  // The third is a copy of the first under another name, so that it
  // counts as a report of its own.
  ASSERT_TRUE(ReadFile(small, &text));
  WriteFile(paths[2], text);
  for (const size_t parallel : {1, 2, 4}) {
    SCOPED_TRACE("threads " + std::to_string(parallel));
    MergedReports merged;
    const Status s = ReadJsonReports(paths, 5, parallel, &merged);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.ToString().find("cannot merge " + broken_small + ": "), std::string::npos)
        << s.ToString();
    EXPECT_TRUE(merged.refused);
  }
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// A report of one database whose groups are laid out as the writer lays
// them (groups the quick reading takes), the groups last in it, so that
// the last group's last number ends a few bytes before the file does.
std::string WriterLayoutReport(const std::vector<std::string>& groups) {
  std::string text =
      R"({"format":1,"tool":"quarn","server":{"address":"h","redis_version":null,"shards":1},)"
      R"("size_metric":"serialized","delimiters":[{"text":":"}],)"
      R"("filters":{"match":null,"types":[],"min_size":0},"types":false,"top":5,"estimated":0,)"
      R"("databases":[{"db":0,"keys":2,"matched":)" +
      std::to_string(2 * groups.size()) + R"(,"top_keys":[],"groups":[)";
  for (size_t i = 0; i < groups.size(); ++i) text += (i > 0 ? ",\n" : "") + groups[i];
  return text + "]}]}";
}

// A group in the writer's layout; name and biggest are JSON string bodies
// (escapes as they are), size and estimated the numbers' text.
std::string WriterLayoutGroup(const std::string& name, const std::string& size,
                              const std::string& estimated, const std::string& biggest = "b") {
  return R"({"group":")" + name + R"(","count":2,"size":)" + size +
         R"(,"never_expire":1,"avg_ttl":7,"ttl_sum":7,"ttl_histogram":{"none":1,"lt_1m":1,)"
         R"("lt_1h":0,"lt_1d":0,"lt_7d":0,"lt_30d":0,"ge_30d":0},"biggest_key":{"key":")" +
         biggest + R"(","size":5},"estimated":)" + estimated + "}";
}

// Reads text as a report: its groups finished, or the failure.
Status ReadText(const std::string& text, std::vector<Report>* groups) {
  TempDir dir;
  const std::string path = dir.path() + "/r.json";
  WriteFile(path, text);
  MergedReports merged;
  const Status s = ReadJsonReports({path}, 5, 1, &merged);
  if (s.ok()) *groups = merged.databases.at(0).groups->Finish();
  return s;
}

// The digits of a count are read up to eight at a time: every length from
// one to twenty, the bounds of 64 bits, and what follows digits that makes
// them no integer, mid-file and a few bytes before its end.
TEST(MergedReader, CountsOfEveryLengthReadExactlyOrFail) {
  struct Case {
    std::string text;
    bool ok;
    uint64_t value;  // when ok
    const char* says = "";
  };
  std::vector<Case> cases = {
      {"0", true, 0},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0, "holds a group that cannot be read"},
      {"99999999999999999999", false, 0, "holds a group that cannot be read"},
      {"184467440737095516150", false, 0, "holds a group that cannot be read"},
      {"12345678.5", false, 0, "holds a group that cannot be read"},
      {"1234567e1", false, 0, "holds a group that cannot be read"},
      {"123456789E1", false, 0, "holds a group that cannot be read"},
      {"1.", false, 0, "a digit expected"},
      {"-1", false, 0, "holds a group that cannot be read"},
      {"007", false, 0, "is not JSON"},
      {"12345678x", false, 0, "is not JSON"},
      // The bytes just past '9' are no digits either.
      {"1234567:", false, 0, "is not JSON"},
      {"1?", false, 0, "is not JSON"},
  };
  // 1, 12, ..., 12345678901234567890 (past 2^64 only at twenty digits:
  // 12345678901234567890 < 2^64), and 9, 99, ... for the carries.
  uint64_t v = 0, nines = 0;
  for (int n = 1; n <= 20; ++n) {
    v = v * 10 + static_cast<uint64_t>(n % 10);
    cases.push_back({std::to_string(v), true, v});
    if (n <= 19) {
      nines = nines * 10 + 9;
      cases.push_back({std::to_string(nines), true, nines});
    }
  }
  for (const Case& c : cases) {
    for (const bool last : {false, true}) {
      SCOPED_TRACE(c.text + (last ? " ending the file" : " mid-file"));
      // The size is read mid-file; the estimated keys of the last group end
      // it but for "}]}]}".
      const std::string at = last ? "3" : c.text, end = last ? c.text : "3";
      std::vector<Report> groups;
      const Status s = ReadText(WriterLayoutReport({WriterLayoutGroup("x:*", "4", "1"),
                                                    WriterLayoutGroup("a:*", at, end)}),
                                &groups);
      if (!c.ok) {
        ASSERT_FALSE(s.ok());
        EXPECT_NE(s.ToString().find(c.says), std::string::npos) << s.ToString();
        continue;
      }
      ASSERT_TRUE(s.ok()) << s.ToString();
      ASSERT_EQ(groups.size(), 2u);
      const Report& a = groups[0].Key == "a:*" ? groups[0] : groups[1];
      EXPECT_EQ(a.Size, last ? 3 : c.value);
      EXPECT_EQ(a.Estimated, last ? c.value : 3);
      EXPECT_EQ(a.Count, 2u);
      EXPECT_EQ(a.BiggestSize, 5u);
    }
  }
}

// A string is looked at eight bytes at once until what ends its plain run:
// its quote, an escape, a control byte or one past ASCII, at every place in
// and across those eight bytes.
TEST(MergedReader, AStringsEscapesAndBytesPastAsciiReadWhereverTheyFall) {
  struct Kind {
    const char* what;
    std::string json;   // as written in the string
    std::string bytes;  // what it reads as; "" for a failure
    const char* says;
  };
  const std::vector<Kind> kinds = {
      {"an escaped quote", "\\\"", "\"", ""},
      {"an escaped backslash", "\\\\", "\\", ""},
      {"an escaped code point", "\\u00e9", "\xc3\xa9", ""},
      {"a surrogate pair", "\\ud83d\\ude00", "\xf0\x9f\x98\x80", ""},
      {"UTF-8 of two bytes", "\xc3\xa9", "\xc3\xa9", ""},
      {"UTF-8 of four bytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", ""},
      {"DEL, which is plain", "\x7f", "\x7f", ""},
      {"a space, the least plain byte", " ", " ", ""},
      {"a raw control byte", "\x1f", "", "control character"},
      {"a raw tab", "\t", "", "control character"},
      {"a byte that is no UTF-8", "\xff", "", "UTF-8 expected"},
      {"a lone continuation byte", "\x80", "", "UTF-8 expected"},
      {"an escape of nothing known", "\\x", "", "an escape expected"},
  };
  for (const Kind& k : kinds) {
    for (size_t before = 0; before <= 17; ++before) {
      SCOPED_TRACE(std::string(k.what) + " after " + std::to_string(before) + " bytes");
      const std::string plain(before, 'p');
      std::vector<Report> groups;
      const Status s = ReadText(WriterLayoutReport({WriterLayoutGroup(
                                    plain + k.json + "q:*", "4", "0", plain + k.json + "q:1")}),
                                &groups);
      if (k.bytes.empty()) {
        ASSERT_FALSE(s.ok());
        EXPECT_NE(s.ToString().find(k.says), std::string::npos) << s.ToString();
        continue;
      }
      ASSERT_TRUE(s.ok()) << s.ToString();
      ASSERT_EQ(groups.size(), 1u);
      EXPECT_EQ(groups[0].Key, plain + k.bytes + "q:*");
      EXPECT_EQ(groups[0].BiggestKey, plain + k.bytes + "q:1");
    }
  }
  // A plain name of every length up to a few words, ending at every place
  // in them; and cut off at every byte, the file ending within the string.
  for (size_t n = 0; n <= 25; ++n) {
    SCOPED_TRACE("a plain name of " + std::to_string(n) + " bytes");
    const std::string name = std::string(n, 'n') + ":*";
    std::vector<Report> groups;
    const std::string text =
        WriterLayoutReport({WriterLayoutGroup(name, "4", "0", std::string(n, 'k'))});
    ASSERT_TRUE(ReadText(text, &groups).ok());
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].Key, name);
    EXPECT_EQ(groups[0].BiggestKey, std::string(n, 'k'));
    const size_t opened = text.find("\"group\":\"") + 9;
    const Status cut = ReadText(text.substr(0, opened + n), &groups);
    ASSERT_FALSE(cut.ok());
    EXPECT_NE(cut.ToString().find("is not JSON ('\"' expected at byte " +
                                  std::to_string(opened + n) + ")"),
              std::string::npos)
        << cut.ToString();
  }
}

// A database's key count, and each source's, is a count or null (not
// learnt); anything else is a report that cannot be read, not a count
// unknown.
TEST(MergedReader, KeyCountsAreCountsOrNull) {
  TempDir dir;
  struct Case {
    json keys;
    bool ok;
  };
  const std::vector<Case> cases = {
      {2, true},    {nullptr, true}, {-2, false},           {2.0, false},
      {"2", false}, {true, false},   {json::array(), false}};
  for (const bool in_source : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.keys.dump() + (in_source ? " in a source" : " in a database"));
      json r = HandReport(json::array({HandGroup("a:*", 2)}));
      if (in_source) {
        r["sources"] = json::array(
            {{{"name", "x"},
              {"databases",
               json::array({{{"db", 0}, {"keys", c.keys}, {"matched", 2}, {"size", 20}}})}}});
      } else {
        r["databases"][0]["keys"] = c.keys;
      }
      const std::string path = dir.path() + "/r.json";
      WriteFile(path, r.dump());
      MergedReports merged;
      const Status s = ReadJsonReports({path}, 5, 1, &merged);
      if (!c.ok) {
        EXPECT_FALSE(s.ok());
        EXPECT_TRUE(merged.refused);
        continue;
      }
      ASSERT_TRUE(s.ok()) << s.ToString();
      if (in_source) {
        ASSERT_EQ(merged.inputs.size(), 1u);
        EXPECT_EQ(merged.inputs[0].databases.at(0).keys_known, !c.keys.is_null());
      } else {
        EXPECT_EQ(merged.databases.at(0).keys_known, !c.keys.is_null());
      }
    }
  }
}

// The run's own counts are counts: one that is not fails the report, not
// reads as 0 (a -min-size read as 0 would merge runs of other filters).
TEST(MergedReader, RunCountsThatAreNoCountsFail) {
  TempDir dir;
  struct Case {
    json::json_pointer at;
    json value;
    std::string says;
  };
  const std::vector<Case> cases = {
      {json::json_pointer("/filters/min_size"), "1MB", "holds a -min-size that cannot be read"},
      {json::json_pointer("/filters/min_size"), -1, "holds a -min-size that cannot be read"},
      {json::json_pointer("/estimated"), -1, "holds a count of estimated keys"},
      {json::json_pointer("/unmodelled"), 0.5, "holds a count of unmodelled keys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at.to_string() + " " + c.value.dump());
    json r = HandReport(json::array({HandGroup("a:*", 2)}));
    r[c.at] = c.value;
    const std::string path = dir.path() + "/r.json";
    WriteFile(path, r.dump());
    MergedReports merged;
    const Status s = ReadJsonReports({path}, 5, 1, &merged);
    EXPECT_FALSE(s.ok());
    EXPECT_TRUE(merged.refused);
    EXPECT_NE(s.ToString().find(c.says), std::string::npos) << s.ToString();
  }
}

// Database key counts near 2^64 add up exactly, or fail: a sum that
// wrapped would report a handful of keys with status 0.
TEST(MergedReader, KeyCountsThatAddUpPast64BitsFail) {
  TempDir dir;
  const uint64_t top = std::numeric_limits<uint64_t>::max();
  struct Case {
    uint64_t first, second;
    bool past;
  };
  const std::vector<Case> cases = {{top - 2, 2, false}, {top - 2, 3, true}, {top, top, true}};
  for (const Case& c : cases) {
    for (const size_t parallel : {1, 2}) {
      SCOPED_TRACE(std::to_string(c.first) + " + " + std::to_string(c.second) + ", " +
                   std::to_string(parallel) + " threads");
      std::vector<std::string> paths;
      for (const uint64_t keys : {c.first, c.second}) {
        json r = HandReport(json::array({HandGroup("a:*", 2)}));
        r["databases"][0]["keys"] = keys;
        r["server"]["address"] = "h" + std::to_string(paths.size());
        paths.push_back(dir.path() + "/" + std::to_string(paths.size()) + ".json");
        WriteFile(paths.back(), r.dump());
      }
      MergedReports merged;
      const Status s = ReadJsonReports(paths, 5, parallel, &merged);
      if (c.past) {
        EXPECT_FALSE(s.ok());
        EXPECT_TRUE(merged.refused);
        EXPECT_NE(s.ToString().find("database 0: the key counts of the reports add up past 2^64"),
                  std::string::npos)
            << s.ToString();
      } else {
        ASSERT_TRUE(s.ok()) << s.ToString();
        EXPECT_EQ(merged.databases.at(0).keys, top);
        EXPECT_EQ(merged.databases.at(0).groups->keys(), 4u);
      }
    }
  }
}

// Standard input as '-' beside the files named: redirected from one of
// them, it is that file named twice; a pipe is none of them.
TEST(MergedInputs, StandardInputThatIsAFileNamedIsThatFileTwice) {
  TempDir dir;
  const std::string a = dir.path() + "/a.rdb", b = dir.path() + "/b.rdb";
  WriteFile(a, "a");
  WriteFile(b, "b");
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  const auto stdin_from = [](int fd) {
    ASSERT_EQ(::dup2(fd, STDIN_FILENO), STDIN_FILENO);
    ::close(fd);
  };
  struct Case {
    const char* what;
    std::vector<std::string> inputs;
    std::string says;  // empty: no error
  };
  const std::vector<Case> cases = {
      {"after its file", {a, "-"}, a + " and standard input ('-') are the same file"},
      {"before its file",
       {"-", dir.path()},
       "standard input ('-') and " + a + " are the same file"},
      {"another file", {b, "-"}, ""},
      {"twice", {"-", b, "-"}, "standard input ('-') is named twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    stdin_from(::open(a.c_str(), O_RDONLY));
    std::vector<std::string> files;
    const Status s = ExpandInputs(c.inputs, ".rdb", &files);
    if (c.says.empty()) {
      EXPECT_TRUE(s.ok()) << s.ToString();
    } else {
      EXPECT_EQ(s.code(), Status::Code::kInvalidArgument) << s.ToString();
      EXPECT_NE(s.ToString().find(c.says), std::string::npos) << s.ToString();
    }
  }
  // A pipe beside the very file it carries is no file named.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  stdin_from(fds[0]);
  ::close(fds[1]);
  std::vector<std::string> files;
  const Status s = ExpandInputs({a, "-"}, ".rdb", &files);
  EXPECT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(files, (std::vector<std::string>{a, "-"}));
  // ... but twice, it is itself twice.
  EXPECT_NE(ExpandInputs({"-", "-"}, ".rdb", &files)
                .ToString()
                .find("standard input ('-') is named twice"),
            std::string::npos);
  ASSERT_EQ(::dup2(saved, STDIN_FILENO), STDIN_FILENO);
  ::close(saved);
}

}  // namespace
}  // namespace quarn
