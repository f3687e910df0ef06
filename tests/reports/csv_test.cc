// The CSV writer's rules, in-process: the report file names.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "analysis.h"
#include "examples/build/options.h"
#include "reports/report.h"
#include "storages/redis.h"
#include "tests/harness.h"
#include "tests/parse_options.h"
#include "tests/reports/facts_fixture.h"
#include "util.h"

namespace quarn {
namespace {

using namespace std::string_literals;

TEST(ReportFileName, ReplacesOnlyTheFirstColon) {
  EXPECT_EQ(ReportFileName("127.0.0.1:6379", 0), "redis-analysis-127.0.0.1-6379-0.csv");
  EXPECT_EQ(ReportFileName("::1:6379", 12), "redis-analysis--:1:6379-12.csv");
}

// A name the operator gives (a Sentinel master name) may hold slashes; the
// reports stay files of the report folder itself, whatever it holds.
TEST(ReportFileName, NamesNoOtherFolder) {
  struct Case {
    std::string id;
    std::string csv, json;
  };
  for (const Case& c : {
           Case{"prod/cache", "redis-analysis-prod-cache-0.csv", "redis-analysis-prod-cache.json"},
           Case{"../../x", "redis-analysis-..-..-x-0.csv", "redis-analysis-..-..-x.json"},
           Case{"/", "redis-analysis---0.csv", "redis-analysis--.json"},
           Case{"a:b/c", "redis-analysis-a-b-c-0.csv", "redis-analysis-a-b-c.json"},
       }) {
    EXPECT_EQ(ReportFileName(c.id, 0), c.csv) << c.id;
    EXPECT_EQ(RunReportFileName(c.id, "json"), c.json) << c.id;
  }
}

// The CSV of groups that carry facts is the CSV of the same groups
// without them.
TEST(CsvReport, FactsLeaveItAsItIs) {
  const auto f = quarn_test::MakeFactsFixture(true);
  std::vector<Report> bare = f->groups;
  for (Report& r : bare) r.Facts.reset();
  const SortedGroups bare_sorted(&bare);
  quarn_test::TempDir with, without;
  ASSERT_TRUE(WriteCsvReport(with.path(), "h:1", 0, *f->sorted).ok());
  ASSERT_TRUE(WriteCsvReport(without.path(), "h:1", 0, bare_sorted).ok());
  std::string a, b;
  ASSERT_TRUE(quarn_test::ReadFile(with.path() + "/" + ReportFileName("h:1", 0), &a));
  ASSERT_TRUE(quarn_test::ReadFile(without.path() + "/" + ReportFileName("h:1", 0), &b));
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.substr(0, a.find('\n')), "Key,Count,Size,NeverExpire,AvgTtl(excluded never expire)");
  EXPECT_NE(a.find("\nuser:*,1000,"), std::string::npos) << a;
}

}  // namespace
}  // namespace quarn
