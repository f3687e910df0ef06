// The JSON report's changes since a baseline on plain values: exact at the
// ends of 64 bits, where a difference takes 65.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "grouping/sorted.h"
#include "reports/report.h"
#include "tests/harness.h"

namespace quarn {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(JsonChange, ExactAtTheEndsOf64Bits) {
  struct Case {
    uint64_t now, before;
    std::string change;  // as the JSON writes it
  };
  const Case cases[] = {
      {0, kMax, "-18446744073709551615"},
      {kMax, 0, "18446744073709551615"},
      {kMax, kMax, "0"},
      {uint64_t{1} << 63, 0, "9223372036854775808"},
      {0, uint64_t{1} << 63, "-9223372036854775808"},
      {5, 7, "-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    Report r;
    r.Key = "g:*";
    r.Count = c.now;
    r.Size = c.now;
    r.NeverExpire = c.now;
    r.TtlHistogram[0] = c.now;
    const std::vector<Report> groups = {r};
    const SortedGroups sorted(&groups);
    DatabaseReport d;
    d.groups = &sorted;
    d.matched = c.now;
    Baseline baseline;
    baseline.address = "127.0.0.1:6379";
    baseline.databases[0]["g:*"] = {c.before, c.before};
    RunInfo run;
    run.address = "127.0.0.1:6379";
    run.size_metric = "serialized";
    quarn_test::TempDir dir;
    ASSERT_TRUE(WriteJsonReport(dir.path(), "127.0.0.1:6379", run, {d}, &baseline).ok());
    std::string text;
    ASSERT_TRUE(quarn_test::ReadFile(dir.path() + "/redis-analysis-127.0.0.1-6379.json", &text));
    EXPECT_NE(text.find("\"change\":{\"count\":" + c.change + ",\"size\":" + c.change + "}"),
              std::string::npos)
        << text;
    // Still JSON, and a number (past -2^63 a parser may read it as a
    // double).
    const nlohmann::json j = nlohmann::json::parse(text);
    EXPECT_TRUE(j["databases"][0]["groups"][0]["change"]["size"].is_number());
  }
}

}  // namespace
}  // namespace quarn
