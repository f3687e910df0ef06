// The HTML report beside a baseline says what the JSON report of the same
// run says: the totals then and now, the groups gone (those of databases
// gone too), and the change, exact at the ends of 64 bits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "grouping/groups.h"
#include "grouping/keys.h"
#include "grouping/sorted.h"
#include "grouping/spill.h"
#include "reports/report.h"
#include "tests/harness.h"
#include "tests/reports/facts_fixture.h"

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

namespace {

using quarn_test::ReadFile;
using quarn_test::RedisServer;
using quarn_test::RunQuarn;
using quarn_test::TempDir;
// What every squarified layout must be: one cell per positive value, each
// of its value's share of the area, inside the rectangle, none overlapping.
void ExpectTiling(const std::vector<uint64_t>& values, double width, double height) {
  const std::vector<quarn::TreemapCell> cells = quarn::Squarify(values, width, height);
  double total = 0;
  size_t positive = 0;
  for (const uint64_t v : values) {
    total += static_cast<double>(v);
    positive += v > 0 ? 1 : 0;
  }
  ASSERT_EQ(cells.size(), positive);
  std::vector<bool> seen(values.size(), false);
  const double eps = 1e-6 * width * height;
  for (size_t i = 0; i < cells.size(); ++i) {
    const quarn::TreemapCell& c = cells[i];
    ASSERT_LT(c.item, values.size());
    EXPECT_FALSE(seen[c.item]) << "item " << c.item << " twice";
    seen[c.item] = true;
    EXPECT_NEAR(c.width * c.height, static_cast<double>(values[c.item]) / total * width * height,
                eps)
        << "item " << c.item;
    EXPECT_GE(c.x, -1e-9);
    EXPECT_GE(c.y, -1e-9);
    EXPECT_LE(c.x + c.width, width + 1e-9);
    EXPECT_LE(c.y + c.height, height + 1e-9);
    for (size_t j = 0; j < i; ++j) {
      const quarn::TreemapCell& d = cells[j];
      const double ox = std::min(c.x + c.width, d.x + d.width) - std::max(c.x, d.x);
      const double oy = std::min(c.y + c.height, d.y + d.height) - std::max(c.y, d.y);
      EXPECT_FALSE(ox > 1e-9 && oy > 1e-9) << "items " << c.item << " and " << d.item;
    }
  }
}

TEST(Squarify, TilesTheRectangle) {
  struct Case {
    std::vector<uint64_t> values;
    double width, height;
  };
  const Case cases[] = {
      {{1}, 1200, 400},
      {{5, 5, 5, 5}, 100, 100},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 1200, 400},
      {{1000000000000, 1, 1, 1}, 1200, 400},  // slivers beside one giant
      {{7, 0, 3, 0}, 300, 500},               // zeros get no cell; taller than wide
      {{3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3,
        2, 3, 8, 4, 6, 2, 6, 4, 3, 3, 8, 3, 2, 7, 9},
       1200,
       400},
  };
  for (const Case& c : cases) ExpectTiling(c.values, c.width, c.height);
  EXPECT_TRUE(quarn::Squarify({0, 0}, 100, 100).empty());
  EXPECT_TRUE(quarn::Squarify({}, 100, 100).empty());
}

TEST(Squarify, KeepsCellsNearSquare) {
  // The example of Bruls, Huizing and van Wijk: 6,6,4,3,2,2,1 in 6 x 4.
  // The first row is the two 6s stacked in a column of width 3.
  const std::vector<quarn::TreemapCell> cells = quarn::Squarify({6, 6, 4, 3, 2, 2, 1}, 6, 4);
  ASSERT_EQ(cells.size(), 7u);
  EXPECT_NEAR(cells[0].width, 3, 1e-9);
  EXPECT_NEAR(cells[0].height, 2, 1e-9);
  EXPECT_NEAR(cells[1].x, 0, 1e-9);
  EXPECT_NEAR(cells[1].y, 2, 1e-9);
  double worst = 1;
  for (const auto& c : cells)
    worst = std::max(worst, std::max(c.width / c.height, c.height / c.width));
  EXPECT_LT(worst, 3);  // a slice layout would give 1 x 4 strips and worse
  // Four equal values in a square are four squares.
  for (const auto& c : quarn::Squarify({1, 1, 1, 1}, 10, 10)) {
    EXPECT_NEAR(c.width, 5, 1e-9);
    EXPECT_NEAR(c.height, 5, 1e-9);
  }
}

quarn::Report Group(const std::string& key, uint64_t count, uint64_t size, uint64_t never) {
  quarn::Report r;
  r.Key = key;
  r.Count = count;
  r.Size = size;
  r.NeverExpire = never;
  r.TtlHistogram[0] = never;
  r.TtlHistogram[2] = count - never;
  r.TtlSum = 600 * (count - never);
  r.BiggestKey = key.substr(0, key.size() - 1) + "1";
  r.BiggestSize = size / std::max<uint64_t>(count, 1);
  r.Finish();
  return r;
}

quarn::RunInfo Run() {
  quarn::RunInfo run;
  run.version = "0.2.0";
  run.address = "127.0.0.1:6379";
  run.redis_version = "7.0.15";
  run.mode = "standalone";
  run.started = "2026-01-02T03:04:05Z";
  run.seconds = 1.5;
  run.size_metric = "serialized";
  run.delimiters = {"#", ":"};
  return run;
}

std::string WritePage(const TempDir& dir, const std::vector<quarn::DatabaseReport>& dbs,
                      const quarn::Baseline* baseline = nullptr) {
  const quarn::Status s =
      quarn::WriteHtmlReport(dir.path(), "127.0.0.1:6379", Run(), dbs, baseline);
  EXPECT_TRUE(s.ok()) << s.ToString();
  std::string page;
  EXPECT_TRUE(ReadFile(dir.path() + "/redis-analysis-127.0.0.1-6379.html", &page));
  return page;
}

// The body of the table with this id.
std::string TableBody(const std::string& page, const std::string& id) {
  const size_t table = page.find("id=\"" + id + "\"");
  if (table == std::string::npos) return "";
  const size_t body = page.find("<tbody>", table);
  const size_t end = page.find("</tbody>", body);
  return page.substr(body, end - body);
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// References that would make a browser ask for something: none may be in
// the page, whatever the keys hold.
void ExpectSelfContained(const std::string& page) {
  for (const char* bad :
       {"http:", "https:", "url(", "@import", " src=", "<link", "<img", "<iframe", "//"}) {
    EXPECT_EQ(page.find(bad), std::string::npos) << bad;
  }
  for (size_t at = page.find("href=\""); at != std::string::npos;
       at = page.find("href=\"", at + 1)) {
    EXPECT_EQ(page[at + 6], '#') << page.substr(at, 40);
  }
}

TEST(HtmlReport, TableStopsAtItsLimitAndSaysHowManyMore) {
  std::vector<quarn::Report> groups;
  for (size_t i = 0; i < quarn::kHtmlTableRows + 3; ++i) {
    groups.push_back(Group("g" + std::to_string(100000 + i) + ":*", 1, 5000000 - i, 1));
  }
  const quarn::SortedGroups sorted(&groups);
  quarn::DatabaseReport d;
  d.db = 3;
  d.groups = &sorted;
  d.matched = groups.size();
  TempDir dir;
  const std::string page = WritePage(dir, {d});
  const std::string body = TableBody(page, "groups-3");
  EXPECT_EQ(Occurrences(body, "<tr>"), quarn::kHtmlTableRows);
  EXPECT_NE(body.find(">g100000:*<"), std::string::npos);  // the largest come first
  EXPECT_EQ(body.find(">g" + std::to_string(100000 + quarn::kHtmlTableRows) + ":*<"),
            std::string::npos);
  EXPECT_NE(page.find("3 more groups, smaller than these, in the CSV and JSON reports"),
            std::string::npos);
  // The charts name only the biggest groups: the treemap 30 and one cell
  // for the rest.
  EXPECT_NE(page.find("1,973 other groups"), std::string::npos);
  ExpectSelfContained(page);
}

TEST(HtmlReport, AShareThatIsNeitherNoneNorAllReadsSo) {
  // The page and the table round a share alike: one never-expiring key of
  // 10,000 is "<0.1%", not "0.0%", and one expiring key of them leaves
  // ">99.9%", not "100.0%".
  std::vector<quarn::Report> groups = {Group("most:*", 10000, 1 << 30, 1),
                                       Group("all:*", 10000, 1 << 10, 9999)};
  const quarn::SortedGroups sorted(&groups);
  quarn::DatabaseReport d;
  d.groups = &sorted;
  d.matched = 20000;
  TempDir dir;
  const std::string body = TableBody(WritePage(dir, {d}), "groups-0");
  EXPECT_NE(body.find(">&gt;99.9%<"), std::string::npos) << body;  // most:*'s size
  EXPECT_NE(body.find("title=\"&lt;0.1% never expire\""), std::string::npos) << body;
  EXPECT_NE(body.find("title=\"&gt;99.9% never expire\""), std::string::npos) << body;
  EXPECT_EQ(body.find("100.0%"), std::string::npos) << body;
  EXPECT_EQ(body.find(">0.0%"), std::string::npos) << body;
}

TEST(HtmlReport, WithABaselineLeadsWithWhatGrew) {
  const std::vector<quarn::Report> groups = {
      Group("cache:*", 100, 900000, 100),  // +800000
      Group("user:*", 50, 500000, 0),      // shrank
      Group("fresh:*", 10, 300000, 10),    // new: +300000
      Group("same:*", 5, 1000, 5),         // unchanged
  };
  const quarn::SortedGroups sorted(&groups);
  quarn::DatabaseReport d;
  d.groups = &sorted;
  d.matched = 165;
  quarn::Baseline baseline;
  baseline.address = "127.0.0.1:6379";
  baseline.started = "2025-12-01T00:00:00Z";
  baseline.databases[0] = {{"cache:*", {40, 100000}},
                           {"user:*", {60, 700000}},
                           {"same:*", {5, 1000}},
                           {"old<b>:*", {7, 4096}}};
  TempDir dir;
  const std::string page = WritePage(dir, {d}, &baseline);
  const size_t grew = page.find("What grew since the baseline");
  ASSERT_NE(grew, std::string::npos);
  EXPECT_LT(grew, page.find("id=\"db0\""));
  const std::string most = TableBody(page, "grew-most");
  const size_t cache = most.find(">cache:*<"), fresh = most.find(">fresh:*<");
  ASSERT_NE(cache, std::string::npos);
  ASSERT_NE(fresh, std::string::npos);
  EXPECT_LT(cache, fresh);
  EXPECT_EQ(most.find("user:*"), std::string::npos);   // it shrank
  EXPECT_EQ(most.find("same:*"), std::string::npos);   // it did not grow
  EXPECT_NE(most.find("+781 KB"), std::string::npos);  // 800,000 bytes
  EXPECT_NE(most.find("+60"), std::string::npos);      // keys of cache:*
  EXPECT_NE(page.find("New groups (1)"), std::string::npos);
  EXPECT_NE(page.find("Groups gone (1)"), std::string::npos);
  EXPECT_NE(page.find(">old&lt;b&gt;:*<span class=\"badge gone\">"), std::string::npos);
  // The table of all groups has each group's numbers then and the change.
  const std::string all = TableBody(page, "groups-0");
  const size_t user = all.find(">user:*<");
  ASSERT_NE(user, std::string::npos);
  const std::string row = all.substr(user, all.find("</tr>", user) - user);
  EXPECT_NE(row.find("data-v=\"60\""), std::string::npos);
  EXPECT_NE(row.find("data-v=\"-10\""), std::string::npos);
  EXPECT_NE(row.find("data-v=\"-200000\""), std::string::npos);
  EXPECT_NE(row.find("title=\"\xe2\x88\x92"
                     "200,000 bytes\""),
            std::string::npos);
}

TEST(HtmlReport, EmptyRunsAndZeroSizes) {
  TempDir dir;
  EXPECT_NE(WritePage(dir, {}).find("The server holds no keys"), std::string::npos);
  // A server that refused every size request: the treemap goes by count.
  const std::vector<quarn::Report> groups = {Group("a:*", 30, 0, 0), Group("b:*", 10, 0, 10)};
  const std::vector<quarn::Report> none;
  const quarn::SortedGroups sorted(&groups), sorted_none(&none);
  quarn::DatabaseReport d0, d1;
  d0.groups = &sorted;
  d0.matched = 40;
  d1.db = 1;
  d1.groups = &sorted_none;
  const std::string page = WritePage(dir, {d0, d1});
  EXPECT_NE(page.find("Where the keys are"), std::string::npos);
  EXPECT_NE(page.find("Every size is 0, so the cells are by key count"), std::string::npos);
  EXPECT_EQ(Occurrences(page, "<rect "), 2u);
  EXPECT_NE(page.find("No key of this database holds a delimiter"), std::string::npos);
}

// ---------------------------------------------------------------------------
// The page of a real run, in a real browser.

const char kChromium[] = "/usr/bin/chromium";

struct Browser {
  bool finished = false;
  int status = -1;
  std::string out, err;
};

// Runs headless Chromium with a fresh profile and no way out to a network;
// kills it (and the processes it started) when it takes more than 60 s.
Browser RunChromium(const std::vector<std::string>& extra) {
  TempDir profile;
  std::vector<std::string> args = {kChromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--no-first-run",
                                   "--hide-scrollbars",
                                   "--host-resolver-rules=MAP * ~NOTFOUND",
                                   "--proxy-server=127.0.0.1:1",
                                   "--user-data-dir=" + profile.path() + "/profile",
                                   "--enable-logging=stderr",
                                   "--v=0"};
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.insert(args.end(), extra.begin(), extra.end());
  const std::string out = profile.path() + "/out", err = profile.path() + "/err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);  // its own group, so that its helpers can be ended with it
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(o, STDOUT_FILENO);
    ::dup2(e, STDERR_FILENO);
    ::dup2(in, STDIN_FILENO);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(kChromium, argv.data());
    ::_exit(127);
  }
  Browser b;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int wstatus = 0;
  while (true) {
    const pid_t done = ::waitpid(pid, &wstatus, WNOHANG);
    if (done == pid) {
      b.finished = true;
      b.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &wstatus, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ReadFile(out, &b.out);
  ReadFile(err, &b.err);
  return b;
}

std::string Thousands(uint64_t v) {
  std::string digits = std::to_string(v), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

// The rows of a table of the dumped page: each row's first cell's text and
// its data-v values in order.
struct Row {
  std::string name;
  std::vector<std::string> values;
  std::string html;
};
std::vector<Row> Rows(const std::string& dom, const std::string& id) {
  std::vector<Row> rows;
  const std::string body = TableBody(dom, id);
  for (size_t at = body.find("<tr>"); at != std::string::npos; at = body.find("<tr>", at + 1)) {
    Row r;
    r.html = body.substr(at, body.find("</tr>", at) - at);
    const size_t cell = r.html.find("<td class=\"key\"");
    const size_t text = r.html.find('>', cell) + 1;
    r.name = r.html.substr(text, r.html.find('<', text) - text);
    for (size_t v = r.html.find("data-v=\""); v != std::string::npos;
         v = r.html.find("data-v=\"", v + 1)) {
      const size_t start = v + 8;
      r.values.push_back(r.html.substr(start, r.html.find('"', start) - start));
    }
    rows.push_back(std::move(r));
  }
  return rows;
}

class BrowserPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new RedisServer();
    // Values that do not compress, so that their serialized length stays
    // large.
    std::string big(3000, ' ');
    uint32_t x = 12345;
    for (char& c : big) {
      x = x * 1103515245 + 12345;
      c = static_cast<char>('!' + (x >> 16) % 90);
    }
    for (int i = 0; i < 40; ++i) server_->Command({"SET", "blob:" + std::to_string(i), big});
    for (int i = 0; i < 1200; ++i) {
      server_->Command({"SET", "user:" + std::to_string(i), "u" + std::to_string(i)});
      if (i % 3 == 0) server_->Command({"EXPIRE", "user:" + std::to_string(i), "7200"});
    }
    for (int i = 0; i < 300; ++i) {
      server_->Command({"HSET", "order#" + std::to_string(i), "id", std::to_string(i)});
      server_->Command({"EXPIRE", "order#" + std::to_string(i), "1800"});
    }
    for (int i = 0; i < 50; ++i) server_->Command({"SADD", "tag:" + std::to_string(i), "x", "y"});
    server_->Command({"SET", "<script>alert(1)</script>:x", "gotcha"});
    server_->Command({"SET", std::string("bin\xff\xfe:1"), "raw"});
    run_ = new quarn_test::Run(RunQuarn({"-port", server_->port_text(), "-reportPath", dir_.path(),
                                         "-format", "csv,json,html", "-types", "-top", "5"}));
    const std::string base = dir_.path() + "/redis-analysis-127.0.0.1-" + server_->port_text();
    html_path_ = base + ".html";
    ReadFile(html_path_, &html_);
    std::string json;
    ReadFile(base + ".json", &json);
    json_ = nlohmann::json::parse(json, nullptr, false);
  }
  static void TearDownTestSuite() {
    delete run_;
    delete server_;
  }
  void SetUp() override {
    ASSERT_EQ(run_->status, 0) << run_->out << run_->err;
    ASSERT_FALSE(html_.empty());
    ASSERT_TRUE(json_.is_object());
  }

  static std::string Url(const std::string& fragment = "") {
    return "file://" + html_path_ + fragment;
  }

  static inline TempDir dir_;
  static inline RedisServer* server_ = nullptr;
  static inline quarn_test::Run* run_ = nullptr;
  static inline std::string html_path_, html_;
  static inline nlohmann::json json_;
};

TEST_F(BrowserPage, FileIsSelfContainedAndEscapesKeys) {
  ExpectSelfContained(html_);
  EXPECT_TRUE(quarn::IsUtf8(html_));
  EXPECT_NE(html_.find("&lt;script&gt;alert(1)&lt;/script&gt;:*"), std::string::npos);
  EXPECT_EQ(html_.find("<script>alert"), std::string::npos);
  EXPECT_EQ(Occurrences(html_, "<script"), 1u);  // the page's own
  EXPECT_NE(html_.find(">bin\\xff\\xfe:*<"), std::string::npos);
}

TEST_F(BrowserPage, MemoryBesideTheSizeWithSizeBoth) {
  TempDir dir;
  const quarn_test::Run r = RunQuarn({"-port", server_->port_text(), "-reportPath", dir.path(),
                                      "-format", "json,html", "-size", "both"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string base = dir.path() + "/redis-analysis-127.0.0.1-" + server_->port_text();
  std::string page, text;
  ASSERT_TRUE(ReadFile(base + ".html", &page));
  ASSERT_TRUE(ReadFile(base + ".json", &text));
  const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
  ASSERT_TRUE(json.is_object());
  EXPECT_EQ(json["size_metric"], "both");
  EXPECT_NE(page.find("data-col=\"memory\""), std::string::npos);
  // keys, size, share, memory: the fourth number of a row is its memory.
  const nlohmann::json& first = json["databases"][0]["groups"][0];
  const std::vector<Row> rows = Rows(page, "groups-0");
  ASSERT_FALSE(rows.empty());
  ASSERT_GE(rows[0].values.size(), 4u);
  EXPECT_EQ(rows[0].name, first["group"].get<std::string>());
  EXPECT_EQ(rows[0].values[3], std::to_string(first["memory"].get<uint64_t>()));
  EXPECT_GT(first["memory"].get<uint64_t>(), first["size"].get<uint64_t>());
}

TEST_F(BrowserPage, ShowsTheGroupsOfTheJsonReport) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
  const Browser b = RunChromium({"--dump-dom", Url()});
  ASSERT_TRUE(b.finished) << "Chromium did not finish within 60 s";
  ASSERT_EQ(b.status, 0) << b.err;
  const std::string& dom = b.out;
  EXPECT_EQ(b.err.find("Uncaught"), std::string::npos) << b.err;
  // The script ran to its end, and no other one did.
  EXPECT_NE(dom.find("data-sorting=\"ready\""), std::string::npos);
  EXPECT_EQ(Occurrences(dom, "<script"), 1u);
  EXPECT_NE(dom.find("&lt;script&gt;alert(1)&lt;/script&gt;:*"), std::string::npos);

  const nlohmann::json& db = json_["databases"][0];
  EXPECT_NE(dom.find(json_["server"]["redis_version"].get<std::string>()), std::string::npos);
  EXPECT_NE(dom.find(json_["started"].get<std::string>()), std::string::npos);
  const std::vector<Row> rows = Rows(dom, "groups-0");
  const nlohmann::json& groups = db["groups"];
  ASSERT_EQ(rows.size(), groups.size());
  // The table in the JSON's order, largest first, with the same numbers.
  for (size_t i = 0; i < 4; ++i) {
    const nlohmann::json& g = groups[i];
    SCOPED_TRACE(g.dump());
    ASSERT_TRUE(g.contains("group"));
    const uint64_t count = g["count"], size = g["size"], never = g["never_expire"];
    EXPECT_EQ(rows[i].name, g["group"].get<std::string>());
    ASSERT_GE(rows[i].values.size(), 4u);
    EXPECT_EQ(rows[i].values[0], std::to_string(count));
    EXPECT_EQ(rows[i].values[1], std::to_string(size));
    EXPECT_EQ(rows[i].values[3], std::to_string(never));
    EXPECT_NE(rows[i].html.find(">" + Thousands(count) + "<"), std::string::npos);
    EXPECT_NE(rows[i].html.find("title=\"" + Thousands(size) + " bytes\""), std::string::npos);
  }
  EXPECT_EQ(rows[0].name, "blob:*");
  // The spread of expiries over the database, bucket by bucket.
  uint64_t never = 0, hour = 0, day = 0;
  for (const nlohmann::json& g : groups) {
    never += g["ttl_histogram"]["none"].get<uint64_t>();
    hour += g["ttl_histogram"]["lt_1h"].get<uint64_t>();
    day += g["ttl_histogram"]["lt_1d"].get<uint64_t>();
  }
  EXPECT_EQ(hour, 300u);  // the orders
  EXPECT_EQ(day, 400u);   // a third of the users
  EXPECT_NE(dom.find("never: " + Thousands(never) + " ("), std::string::npos);
  EXPECT_NE(dom.find("&lt; 1 h: " + Thousands(hour) + " ("), std::string::npos);
  EXPECT_NE(dom.find("&lt; 1 day: " + Thousands(day) + " ("), std::string::npos);
  // The biggest keys, as the JSON lists them.
  const std::vector<Row> top = Rows(dom, "top-0");
  ASSERT_EQ(top.size(), db["top_keys"].size());
  for (size_t i = 0; i < top.size(); ++i) {
    EXPECT_EQ(top[i].name, db["top_keys"][i]["key"].get<std::string>());
    EXPECT_NE(top[i].html.find(">string<"), std::string::npos);
  }
}

TEST_F(BrowserPage, SortsATableByTheColumnInTheAddress) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
  const Browser b = RunChromium({"--dump-dom", Url("#groups-0/keys/asc")});
  ASSERT_TRUE(b.finished) << "Chromium did not finish within 60 s";
  const std::vector<Row> rows = Rows(b.out, "groups-0");
  ASSERT_GT(rows.size(), 3u);
  for (size_t i = 1; i < rows.size(); ++i) {
    EXPECT_LE(std::stoull(rows[i - 1].values[0]), std::stoull(rows[i].values[0]))
        << rows[i - 1].name << " before " << rows[i].name;
  }
  EXPECT_EQ(rows.back().name, "user:*");
  const auto header = [&](const std::string& col) {
    const size_t at = b.out.find("data-col=\"" + col + "\"", b.out.find("id=\"groups-0\""));
    return at == std::string::npos ? "" : b.out.substr(at, b.out.find('>', at) - at);
  };
  EXPECT_NE(header("keys").find("aria-sort=\"ascending\""), std::string::npos) << header("keys");
  EXPECT_EQ(header("size").find("aria-sort"), std::string::npos) << header("size");
}

// The page with a script of the test's after its own, which clicks what
// the selectors name in turn, as a reader would: the first element matching
// each, or the first treemap cell whose title starts with it after
// "cell:". Dumped once the clicks are done.
Browser ClickThrough(const std::string& page, const std::vector<std::string>& targets) {
  std::string script = "<script>(function(){var clicks=";
  script += nlohmann::json(targets).dump();
  script += R"js(;
clicks.forEach(function (t) {
  var el = null;
  if (t.indexOf('cell:') === 0) {
    var cells = document.querySelectorAll('.tview:not([hidden]) g[data-go]');
    for (var i = 0; i < cells.length && !el; ++i) {
      if (cells[i].querySelector('title').textContent.indexOf(t.slice(5) + ':') === 0) el = cells[i];
    }
  } else {
    el = document.querySelector(t);
  }
  if (!el) { document.documentElement.setAttribute('data-missing', t); return; }
  (el.querySelector('rect') || el).dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true}));
});
document.documentElement.setAttribute('data-clicked', 'done');
})();</script>)js";
  std::string html = page;
  html.insert(html.rfind("</body>"), script);
  TempDir dir;
  const std::string path = dir.path() + "/page.html";
  quarn_test::WriteFile(path, html);
  return RunChromium({"--dump-dom", "file://" + path});
}

// Whether the element with this id is shown (has no hidden attribute).
std::optional<bool> Shown(const std::string& dom, const std::string& id) {
  const size_t at = dom.find("id=\"" + id + "\"");
  if (at == std::string::npos) return std::nullopt;
  const size_t start = dom.rfind('<', at), end = dom.find('>', at);
  return dom.substr(start, end - start).find(" hidden") == std::string::npos;
}

// The text of the element with this id, up to the next element of the
// same kind (its own content for the views and levels, which do not nest).
std::string ElementText(const std::string& dom, const std::string& id, const std::string& next) {
  const size_t at = dom.find("id=\"" + id + "\"");
  if (at == std::string::npos) return "";
  return dom.substr(at, dom.find(next, at + 1) - at);
}

TEST_F(BrowserPage, TreemapOpensAGroupOnAClickAndTheTrailLeadsBack) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
  // Before any click: the first level of the tree alone.
  const Browser before = ClickThrough(html_, {});
  ASSERT_TRUE(before.finished) << "Chromium did not finish within 60 s";
  EXPECT_EQ(Shown(before.out, "tv0-0"), true);
  EXPECT_EQ(Shown(before.out, "tv0-1"), false);

  const Browser b = ClickThrough(html_, {"cell:user"});
  ASSERT_TRUE(b.finished) << "Chromium did not finish within 60 s";
  EXPECT_EQ(b.err.find("Uncaught"), std::string::npos) << b.err;
  EXPECT_NE(b.out.find("data-clicked=\"done\""), std::string::npos);
  EXPECT_EQ(b.out.find("data-missing=\""), std::string::npos);
  // The first level hidden, the view of user: drawn in its place: its one
  // child, the identifiers folded, and the trail back up.
  EXPECT_EQ(Shown(b.out, "tv0-0"), false);
  std::string open;
  for (size_t k = 1; Shown(b.out, "tv0-" + std::to_string(k)).has_value(); ++k) {
    if (Shown(b.out, "tv0-" + std::to_string(k)) == true) {
      EXPECT_TRUE(open.empty()) << "one view at a time";
      open = ElementText(b.out, "tv0-" + std::to_string(k), "class=\"tview\"");
    }
  }
  ASSERT_FALSE(open.empty()) << "no view opened";
  EXPECT_NE(open.find("<b>user:</b>"), std::string::npos) << open;
  EXPECT_NE(open.find("data-go=\"tv0-0\">all keys</a>"), std::string::npos) << open;
  EXPECT_NE(open.find("<title>user:*: "), std::string::npos) << open;
  EXPECT_NE(open.find("<rect "), std::string::npos) << open;

  // The trail's first step leads back to the first level.
  const Browser back = ClickThrough(html_, {"cell:user", ".tview:not([hidden]) nav a"});
  ASSERT_TRUE(back.finished) << "Chromium did not finish within 60 s";
  EXPECT_EQ(back.out.find("data-missing=\""), std::string::npos);
  EXPECT_EQ(Shown(back.out, "tv0-0"), true);
}

TEST_F(BrowserPage, GroupsAtAnyLevelOfTheTree) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
  const Browser b = ClickThrough(html_, {"button[data-go=\"tl0-2\"]"});
  ASSERT_TRUE(b.finished) << "Chromium did not finish within 60 s";
  EXPECT_EQ(b.out.find("data-missing=\""), std::string::npos);
  EXPECT_EQ(Shown(b.out, "tl0-1"), false);
  EXPECT_EQ(Shown(b.out, "tl0-2"), true);
  // At level 1 a key's first segment, at level 2 its second.
  const std::vector<Row> level1 = Rows(b.out, "level-0-1"), level2 = Rows(b.out, "level-0-2");
  const auto has = [](const std::vector<Row>& rows, const std::string& name) {
    return std::any_of(rows.begin(), rows.end(), [&](const Row& r) { return r.name == name; });
  };
  EXPECT_TRUE(has(level1, "&lt;script&gt;alert(1)&lt;/script&gt;:*"));
  EXPECT_TRUE(has(level2, "&lt;script&gt;alert(1)&lt;/script&gt;:x"));
  EXPECT_FALSE(has(level2, "&lt;script&gt;alert(1)&lt;/script&gt;:*"));
  uint64_t keys = 0;
  for (const Row& r : level2) keys += std::stoull(r.values[0]);
  EXPECT_EQ(keys, json_["databases"][0]["matched"].get<uint64_t>());
}

TEST_F(BrowserPage, DrawsSomething) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
  TempDir shots;
  const std::string page = shots.path() + "/page.png", blank = shots.path() + "/blank.png";
  const Browser p = RunChromium({"--screenshot=" + page, "--window-size=1280,2000", Url()});
  const Browser q =
      RunChromium({"--screenshot=" + blank, "--window-size=1280,2000", "about:blank"});
  ASSERT_TRUE(p.finished && q.finished) << "Chromium did not finish within 60 s";
  std::string png, none;
  ASSERT_TRUE(ReadFile(page, &png)) << p.err;
  ASSERT_TRUE(ReadFile(blank, &none)) << q.err;
  ASSERT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // A blank page compresses to almost nothing; charts, tables and text do not.
  EXPECT_GT(png.size(), 4 * none.size()) << png.size() << " vs " << none.size();
  EXPECT_EQ(p.err.find("Uncaught"), std::string::npos) << p.err;
}

// ---------------------------------------------------------------------------
// With -facts: the sizes' spread, the idle times and the biggest keys of
// each type, on hand-built groups.

// A name as the page shows it, by the plainest rule for the fixture's
// names: markup escaped, a byte that is not ASCII as \xNN.
std::string Escaped(const std::string& bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else if (c == '&') {
      out += "&amp;";
    } else if (b >= 0x80) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", b);
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

std::string FactsPage(const TempDir& dir, bool facts, nlohmann::json* json = nullptr) {
  const auto f = quarn_test::MakeFactsFixture(facts);
  EXPECT_TRUE(quarn::WriteHtmlReport(dir.path(), "127.0.0.1:6379", f->run, {f->db}, nullptr).ok());
  std::string page;
  EXPECT_TRUE(ReadFile(dir.path() + "/redis-analysis-127.0.0.1-6379.html", &page));
  if (json != nullptr) {
    EXPECT_TRUE(
        quarn::WriteJsonReport(dir.path(), "127.0.0.1:6379", f->run, {f->db}, nullptr).ok());
    std::string text;
    EXPECT_TRUE(ReadFile(dir.path() + "/redis-analysis-127.0.0.1-6379.json", &text));
    *json = nlohmann::json::parse(text);
  }
  return page;
}

TEST(HtmlFacts, OnlyWithFactsAndEscaped) {
  TempDir without_dir, with_dir;
  const std::string without = FactsPage(without_dir, false);
  for (const char* part :
       {"id=\"spread-0\"", "id=\"idle-0\"", "id=\"top-0-hash\"", "median size", "Idle time"}) {
    EXPECT_EQ(without.find(part), std::string::npos) << part;
  }
  const std::string page = FactsPage(with_dir, true);
  for (const char* part : {"id=\"spread-0\"", "id=\"idle-0\"", "id=\"top-0-hash\"",
                           "id=\"top-0-string\"", "median size"}) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(page.find("id=\"top-0-list\""), std::string::npos);  // no list among them
  ExpectSelfContained(page);
  EXPECT_TRUE(quarn::IsUtf8(page));
  EXPECT_EQ(Occurrences(page, "<script"), 1u);
  EXPECT_EQ(page.find("<i>small"), std::string::npos);
  EXPECT_NE(page.find(">user:&lt;i&gt;small&lt;/i&gt;<"), std::string::npos);
  // The largest element count's key, in a title: not UTF-8, a NUL, markup.
  EXPECT_NE(page.find("user:\\xff\\x00&lt;b&gt;"), std::string::npos);
  EXPECT_NE(page.find("some keys were &quot;read&quot; by LFU"), std::string::npos);
}

// Idle times where the server keeps them, LFU counters where it keeps
// those instead, and why neither where neither could be had.
TEST(HtmlFacts, SaysWhereTheIdleTimesCameFrom) {
  struct Case {
    const char* source;
    bool idle, freq;  // the groups keep their idle times, their LFU counters
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {"idle",
       true,
       true,
       {"When the keys were last read", "\xe2\x89\xa5 30 days: 4 (", "since the last read"}},
      {"freq",
       false,
       true,
       {"How often the keys are read", "\xe2\x89\xa5 50: 2 (", "5&ndash;9: 1 (", "LFU counters"}},
      {"",
       false,
       false,
       {"No key's idle time is known: OBJECT &lt;IDLETIME&gt; was refused", "not known"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const auto f = quarn_test::MakeFactsFixture(true);
    f->run.idle_source = c.source;
    f->run.idle_note = *c.source == '\0' ? "OBJECT <IDLETIME> was refused" : "";
    for (quarn::Report& r : f->groups) {
      if (!r.Facts) continue;
      if (!c.idle) {
        r.Facts->IdleKnown = 0;
        r.Facts->IdleSum = 0;
        for (uint64_t& n : r.Facts->IdleHistogram) n = 0;
      }
      if (!c.freq) {
        r.Facts->FreqKnown = 0;
        for (uint64_t& n : r.Facts->FreqHistogram) n = 0;
      }
    }
    TempDir dir;
    ASSERT_TRUE(quarn::WriteHtmlReport(dir.path(), "h:1", f->run, {f->db}, nullptr).ok());
    std::string page;
    ASSERT_TRUE(ReadFile(dir.path() + "/" + quarn::RunReportFileName("h:1", "html"), &page));
    for (const std::string& text : c.shown) EXPECT_NE(page.find(text), std::string::npos) << text;
    // The least used groups go by idle time alone.
    EXPECT_EQ(page.find("id=\"idle-0\"") != std::string::npos, c.idle);
  }
}

TEST(HtmlFacts, ThePageShowsTheFactsOfTheJson) {
  if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
  TempDir dir;
  nlohmann::json json;
  FactsPage(dir, true, &json);
  const Browser b =
      RunChromium({"--dump-dom", "file://" + dir.path() + "/redis-analysis-127.0.0.1-6379.html"});
  ASSERT_TRUE(b.finished) << "Chromium did not finish within 60 s";
  ASSERT_EQ(b.status, 0) << b.err;
  const std::string& dom = b.out;
  EXPECT_EQ(b.err.find("Uncaught"), std::string::npos) << b.err;
  EXPECT_NE(dom.find("data-sorting=\"ready\""), std::string::npos);
  const nlohmann::json& db = json["databases"][0];
  const auto name_of = [](const nlohmann::json& j, const std::string& field) {
    if (j.contains(field)) return j[field].get<std::string>();
    std::string bytes;
    EXPECT_TRUE(quarn::FromBase64(j[field + "_b64"].get<std::string>(), &bytes));
    return bytes;
  };

  // The biggest keys of each type, a table each, as the JSON lists them.
  for (const auto& [type, keys] : db["top_by_type"].items()) {
    SCOPED_TRACE(type);
    const std::vector<Row> rows = Rows(dom, "top-0-" + type);
    ASSERT_EQ(rows.size(), keys.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      const nlohmann::json& k = keys[i];
      EXPECT_EQ(rows[i].name, Escaped(name_of(k, "key")));
      // size, memory, elements, TTL, then idle or LFU
      ASSERT_GE(rows[i].values.size(), 5u);
      EXPECT_EQ(rows[i].values[0], std::to_string(k["size"].get<uint64_t>()));
      EXPECT_EQ(rows[i].values[2], std::to_string(k["elements"].get<uint64_t>()));
      EXPECT_NE(rows[i].html.find(">" + k["encoding"].get<std::string>() + "<"), std::string::npos);
      if (k.contains("freq")) {
        EXPECT_EQ(rows[i].values.back(), std::to_string(k["freq"].get<uint64_t>()));
      }
      if (k.contains("idle")) {
        EXPECT_EQ(rows[i].values.back(), std::to_string(k["idle"].get<uint64_t>()));
      }
    }
  }

  // The least used groups in the JSON's order, each with its idle spread.
  const std::vector<Row> idle = Rows(dom, "idle-0");
  ASSERT_EQ(idle.size(), db["least_used_groups"].size());
  std::map<std::string, const nlohmann::json*> groups;
  for (const nlohmann::json& g : db["groups"]) groups[name_of(g, "group")] = &g;
  for (size_t i = 0; i < idle.size(); ++i) {
    const nlohmann::json& g = db["least_used_groups"][i];
    SCOPED_TRACE(g.dump());
    EXPECT_EQ(idle[i].name, Escaped(name_of(g, "group")));
    ASSERT_EQ(idle[i].values.size(), 3u);
    EXPECT_EQ(idle[i].values[0], std::to_string(g["count"].get<uint64_t>()));
    EXPECT_EQ(idle[i].values[1], std::to_string(g["idle_known"].get<uint64_t>()));
    EXPECT_EQ(idle[i].values[2], std::to_string(g["avg_idle"].get<uint64_t>()));
    const nlohmann::json& histogram = (*groups[name_of(g, "group")])["facts"]["idle"]["histogram"];
    size_t buckets = 0;
    for (const auto& [bucket, n] : histogram.items()) buckets += n.get<uint64_t>() > 0 ? 1 : 0;
    EXPECT_EQ(Occurrences(idle[i].html, "<i class=\"i"), buckets);
  }

  // The spread of idle times over the database, bucket by bucket.
  uint64_t idle_total[6] = {};
  const char* const kIdleNames[] = {"lt_1m", "lt_1h", "lt_1d", "lt_7d", "lt_30d", "ge_30d"};
  const char* const kIdleShown[] = {"&lt; 1 min",  "&lt; 1 h",     "&lt; 1 day",
                                    "&lt; 7 days", "&lt; 30 days", "\xe2\x89\xa5 30 days"};
  for (const nlohmann::json& g : db["groups"]) {
    if (!g["facts"].contains("idle")) continue;
    for (size_t k = 0; k < 6; ++k)
      idle_total[k] += g["facts"]["idle"]["histogram"][kIdleNames[k]].get<uint64_t>();
  }
  const std::string spread_panel = dom.substr(dom.find("id=\"idle-spread-0\""));
  for (size_t k = 0; k < 6; ++k) {
    EXPECT_NE(
        spread_panel.find(std::string(kIdleShown[k]) + ": " + Thousands(idle_total[k]) + " ("),
        std::string::npos)
        << kIdleShown[k];
  }

  // The size spread of the largest groups: the JSON's percentiles, and a
  // bar for each power of two from the smallest size to the largest, the
  // keys in the bars adding up to the group's.
  const std::vector<Row> spread = Rows(dom, "spread-0");
  ASSERT_FALSE(spread.empty());
  EXPECT_EQ(spread[0].name, "user:*");
  for (const Row& row : spread) {
    SCOPED_TRACE(row.name);
    const nlohmann::json* g = nullptr;
    for (const auto& [name, j] : groups) {
      if (Escaped(name) == row.name) g = j;
    }
    ASSERT_NE(g, nullptr);
    const nlohmann::json& sizes = (*g)["facts"]["sizes"];
    ASSERT_EQ(row.values.size(), 5u);
    EXPECT_EQ(row.values[1], std::to_string(sizes["p50"].get<uint64_t>()));
    EXPECT_EQ(row.values[2], std::to_string(sizes["p90"].get<uint64_t>()));
    EXPECT_EQ(row.values[3], std::to_string(sizes["p99"].get<uint64_t>()));
    EXPECT_EQ(row.values[4], std::to_string(sizes["max"].get<uint64_t>()));
    size_t lo = 65, hi = 0;
    for (const auto& [k, n] : sizes["log2"].items()) {
      lo = std::min<size_t>(lo, std::stoul(k));
      hi = std::max<size_t>(hi, std::stoul(k));
    }
    const std::string chart = row.html.substr(row.html.find("class=\"hist\""));
    EXPECT_EQ(Occurrences(chart, "<i "), hi - lo + 1);
    uint64_t keys = 0;
    for (size_t at = chart.find(": "); at != std::string::npos; at = chart.find(": ", at + 1)) {
      const size_t end = chart.find(" keys", at);
      std::string digits;
      for (size_t i = at + 2; i < end; ++i) {
        if (chart[i] != ',') digits += chart[i];
      }
      keys += std::stoull(digits);
    }
    EXPECT_EQ(keys, (*g)["count"].get<uint64_t>());
  }

  // The table of all groups: elements, median and p99 last, then the
  // encodings.
  const std::vector<Row> all = Rows(dom, "groups-0");
  ASSERT_EQ(all.size(), db["groups"].size());
  ASSERT_EQ(all[0].name, "user:*");
  const nlohmann::json& user = db["groups"][0]["facts"];
  const std::vector<std::string>& v = all[0].values;
  ASSERT_GE(v.size(), 3u);
  EXPECT_EQ(v[v.size() - 3], std::to_string(user["elements"]["sum"].get<uint64_t>()));
  EXPECT_EQ(v[v.size() - 2], std::to_string(user["sizes"]["p50"].get<uint64_t>()));
  EXPECT_EQ(v[v.size() - 1], std::to_string(user["sizes"]["p99"].get<uint64_t>()));
  EXPECT_NE(all[0].html.find(">listpack 600, hashtable 399, unknown 1</td>"), std::string::npos);
}

}  // namespace
