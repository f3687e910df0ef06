// The HTML report beside a baseline says what the JSON report of the same
// run says: the totals then and now, the groups gone (those of databases
// gone too), and the change, exact at the ends of 64 bits.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "grouping/groups.h"
#include "grouping/keys.h"
#include "grouping/sorted.h"
#include "grouping/spill.h"
#include "reports/report.h"
#include "tests/harness.h"

namespace quarn {
namespace {

using json = nlohmann::json;
using quarn_test::ReadFile;
using quarn_test::RunQuarn;
using quarn_test::TempDir;

std::string Thousands(uint64_t v) {
  const std::string digits = std::to_string(v);
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The value of the card with this label in the page's part from `from`.
std::string Card(const std::string& page, size_t from, const std::string& label) {
  const size_t l = page.find("<div class=\"l\">" + label + "</div>", from);
  if (l == std::string::npos) return "no card " + label;
  const size_t v = page.rfind("<div class=\"v\">", l);
  return page.substr(v + 15, l - v - 15 - 6);  // less "</div>"
}

// A size card's exact bytes, as its title says them.
std::string Bytes(const std::string& card) {
  const size_t t = card.find("title=\"");
  if (t == std::string::npos) return "no title in " + card;
  return card.substr(t + 7, card.find('"', t + 7) - t - 7);
}

TEST(HtmlBaseline, AgreesWithTheJsonOfTheSameRuns) {
  quarn_test::RedisServer server;
  const auto put = [&](int db, const std::string& prefix, int n, size_t bytes) {
    server.Command({"SELECT", std::to_string(db)});
    for (int i = 0; i < n; ++i) {
      server.Command({"SET", prefix + std::to_string(i), std::string(bytes + i % 7, 'v')});
    }
  };
  put(0, "grow:", 10, 50);
  put(0, "shrink:", 30, 80);
  put(0, "gone:", 5, 20);
  // Twenty groups in a database that is emptied before the second run.
  for (int g = 0; g < 20; ++g) put(1, "old" + std::to_string(g) + ":", 2, 10);

  TempDir dir;
  const std::string port = server.port_text();
  const std::string stem = "/redis-analysis-127.0.0.1-" + port;
  ASSERT_EQ(RunQuarn({"-port", port, "-reportPath", dir.path() + "/first", "-format", "json",
                      "-max-latency", "0"})
                .status,
            0);
  put(0, "grow:", 25, 60);
  server.Command({"SELECT", "0"});
  for (int i = 0; i < 5; ++i) server.Command({"DEL", "gone:" + std::to_string(i)});
  for (int i = 0; i < 20; ++i) server.Command({"DEL", "shrink:" + std::to_string(i)});
  put(0, "fresh:", 3, 10);
  server.Command({"SELECT", "1"});
  server.Command({"FLUSHDB"});
  const quarn_test::Run run =
      RunQuarn({"-port", port, "-reportPath", dir.path() + "/second", "-format", "json,html",
                "-baseline", dir.path() + "/first" + stem + ".json", "-max-latency", "0"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;

  std::string first_text, second_text, page;
  ASSERT_TRUE(ReadFile(dir.path() + "/first" + stem + ".json", &first_text));
  ASSERT_TRUE(ReadFile(dir.path() + "/second" + stem + ".json", &second_text));
  ASSERT_TRUE(ReadFile(dir.path() + "/second" + stem + ".html", &page));
  const json first = json::parse(first_text), second = json::parse(second_text);

  // The totals as the two JSON reports give them.
  uint64_t size_then = 0, size_now = 0, gone = 0, fresh = 0;
  for (const json& d : first["databases"]) {
    for (const json& g : d["groups"]) size_then += g["size"].get<uint64_t>();
  }
  for (const json& d : second["databases"]) {
    for (const json& g : d["groups"]) {
      size_now += g["size"].get<uint64_t>();
      if (g["before"].is_null()) ++fresh;
    }
    gone += d["gone_groups"].size();
  }
  ASSERT_EQ(second["gone_databases"].size(), 1u);
  EXPECT_EQ(second["gone_databases"][0]["db"], 1);
  for (const json& d : second["gone_databases"]) gone += d["gone_groups"].size();
  ASSERT_EQ(gone, 21u);  // gone:* and the twenty of database 1
  ASSERT_EQ(fresh, 1u);
  ASSERT_LT(size_now, size_then);

  const size_t grew = page.find("<section id=\"grew\">");
  ASSERT_NE(grew, std::string::npos);
  EXPECT_EQ(Bytes(Card(page, grew, "size then")), Thousands(size_then) + " bytes");
  EXPECT_EQ(Bytes(Card(page, grew, "size now")), Thousands(size_now) + " bytes");
  EXPECT_EQ(Bytes(Card(page, grew, "change")),
            "\xe2\x88\x92" + Thousands(size_then - size_now) + " bytes");
  EXPECT_EQ(Card(page, grew, "groups gone"), "21");
  EXPECT_EQ(Card(page, grew, "new groups"), "1");

  // The gone database has a section of its own, with its groups.
  const size_t db1 = page.find("id=\"db1\"");
  ASSERT_NE(db1, std::string::npos);
  EXPECT_NE(page.find("Groups gone (20)", db1), std::string::npos);
  EXPECT_NE(page.find(">old7:*<span class=\"badge gone\">", db1), std::string::npos);
  uint64_t db1_then = 0;
  for (const json& g : second["gone_databases"][0]["gone_groups"])
    db1_then += g["size"].get<uint64_t>();
  EXPECT_EQ(Bytes(Card(page, db1, "size then")), Thousands(db1_then) + " bytes");
  const size_t db0 = page.find("id=\"db0\"");
  ASSERT_NE(db0, std::string::npos);
  EXPECT_NE(page.find("Groups gone (1)", db0), std::string::npos);

  // With -db, the databases not swept are not said to be gone, as in the
  // JSON report.
  const quarn_test::Run one = RunQuarn(
      {"-port", port, "-db", "0", "-reportPath", dir.path() + "/third", "-format", "json,html",
       "-baseline", dir.path() + "/first" + stem + ".json", "-max-latency", "0"});
  ASSERT_EQ(one.status, 0) << one.out << one.err;
  ASSERT_TRUE(ReadFile(dir.path() + "/third" + stem + ".html", &page));
  EXPECT_EQ(page.find("id=\"db1\""), std::string::npos);
  EXPECT_EQ(Card(page, page.find("<section id=\"grew\">"), "groups gone"), "1");
}

// More groups than the page loads (it holds the largest million): those
// it leaves out still count in its totals and are not said to be gone.
TEST(HtmlBaseline, GroupsThePageDoesNotLoadAreNotGone) {
  const std::vector<Delimiter> delims = MakeDelimiters({":"});
  TempDir scratch, dir;
  SpillOptions spill;
  spill.ceiling = 16 << 20;
  spill.folder = scratch.path();
  Groups groups(&delims, 0, &spill);
  constexpr int kGroups = 1000005;
  std::string key;
  uint64_t size_now = 0;
  for (int i = 0; i < kGroups; ++i) {
    key = "g" + std::to_string(1000000 + i) + ":x";
    KeyFacts f;
    f.key = key;
    f.split = *FindSplit(key, delims);
    f.size = i < 10 ? 1000 : 10;  // the last names are the smallest groups
    size_now += f.size;
    groups.Add(f);
  }
  SortedGroups sorted;
  ASSERT_TRUE(groups.Finish(&sorted).ok());
  ASSERT_GT(sorted.spilled_bytes(), 0u);
  DatabaseReport d;
  d.groups = &sorted;
  d.matched = kGroups;
  Baseline baseline;
  baseline.address = "127.0.0.1:6379";
  // The last group in report order, then the same size; and one gone.
  baseline.databases[0]["g" + std::to_string(1000000 + kGroups - 1) + ":*"] = {1, 10};
  baseline.databases[0]["gone:*"] = {3, 300};
  RunInfo run;
  run.address = "127.0.0.1:6379";
  run.size_metric = "serialized";
  ASSERT_TRUE(WriteHtmlReport(dir.path(), "127.0.0.1:6379", run, {d}, &baseline).ok());
  std::string page;
  ASSERT_TRUE(ReadFile(dir.path() + "/redis-analysis-127.0.0.1-6379.html", &page));
  const size_t grew = page.find("<section id=\"grew\">");
  EXPECT_EQ(Card(page, grew, "groups gone"), "1");
  EXPECT_EQ(Card(page, grew, "new groups"), Thousands(kGroups - 1));
  EXPECT_EQ(Bytes(Card(page, grew, "size now")), Thousands(size_now) + " bytes");
  EXPECT_NE(page.find("Groups gone (1)"), std::string::npos);
}

// A baseline count or size of 2^64 - 1 against 0 now: the change is that
// much less, not a wrapped +1.
TEST(HtmlBaseline, ChangeIsExactAtTheEndsOf64Bits) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  Report r;
  r.Key = "g:*";
  r.Count = 0;
  const std::vector<Report> groups = {r};
  const SortedGroups sorted(&groups);
  DatabaseReport d;
  d.groups = &sorted;
  Baseline baseline;
  baseline.address = "127.0.0.1:6379";
  baseline.databases[0]["g:*"] = {kMax, kMax};
  RunInfo run;
  run.address = "127.0.0.1:6379";
  run.size_metric = "serialized";
  TempDir dir;
  ASSERT_TRUE(WriteHtmlReport(dir.path(), "127.0.0.1:6379", run, {d}, &baseline).ok());
  std::string page;
  ASSERT_TRUE(ReadFile(dir.path() + "/redis-analysis-127.0.0.1-6379.html", &page));
  EXPECT_NE(page.find("data-v=\"-18446744073709551615\""), std::string::npos);
  EXPECT_NE(page.find("\xe2\x88\x92"
                      "18,446,744,073,709,551,615"),
            std::string::npos);
  EXPECT_NE(page.find("title=\"\xe2\x88\x92"
                      "18,446,744,073,709,551,615 bytes\""),
            std::string::npos);
  EXPECT_EQ(page.find("+1<"), std::string::npos);
  EXPECT_EQ(page.find("data-v=\"1\""), std::string::npos);
}

}  // namespace
}  // namespace quarn
