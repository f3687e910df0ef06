// Which groups grew past -fail-on-growth against a baseline: the bound is
// the percent as written, exactly, at its edge too.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "reports/report.h"

namespace quarn {
namespace {

TEST(Growth, APercentIsReadAsWritten) {
  struct Case {
    std::string text;
    bool valid;
    uint64_t whole;
    std::string fraction;
  };
  const Case cases[] = {
      {"20", true, 20, ""},
      {"0.57", true, 0, "57"},
      {".5", true, 0, "5"},
      {"5.", true, 5, ""},
      {"007.250", true, 7, "250"},
      {"", false, 0, ""},
      {".", false, 0, ""},
      {"-5", false, 0, ""},
      {"+5", false, 0, ""},
      {"1e5", false, 0, ""},
      {"1.2.3", false, 0, ""},
      {"inf", false, 0, ""},
      {"99999999999999999999999", false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<GrowthPercent> p = ParsePercent(c.text);
    ASSERT_EQ(p.has_value(), c.valid);
    if (!p) continue;
    EXPECT_EQ(p->whole, c.whole);
    EXPECT_EQ(p->fraction, c.fraction);
  }
}

TEST(Growth, AGroupGrownByExactlyTheBoundIsNotPastIt) {
  // The bound was a double: 0.57 is a hair below 57 hundredths, so a group
  // of 10000 bytes that grew by exactly 57 was past "more than 0.57
  // percent", and the run ended with status 3.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::string percent;
    uint64_t min;
    std::optional<uint64_t> before;  // none: the baseline lacks the group
    uint64_t now;
    bool grew;
  };
  const Case cases[] = {
      {"0.57", 0, 10000, 10057, false},
      {"0.57", 0, 10000, 10058, true},
      {"1.13", 0, 10000, 10113, false},
      {"2.01", 0, 1000000000000, 1020100000000, false},
      {"2.01", 0, 1000000000000, 1020100000001, true},
      {"10", 0, 1000, 1100, false},
      {"10", 0, 1000, 1101, true},
      {"33.333", 0, 3000, 3999, false},  // grew by 33.3%
      {"33.333", 0, 3000, 4000, true},   // by 33.333...%
      {"0", 0, 100, 100, false},
      {"0", 0, 100, 101, true},
      {"50", 0, 100, 90, false},  // shrank
      {"50", 0, 0, 1, true},      // from 0, more than any percent
      {"50", 0, 0, 0, false},
      {"1000000000", 0, std::nullopt, 1, true},
      {"10", 200, 1000, 1200, false},  // by exactly MIN bytes
      {"10", 200, 1000, 1201, true},
      {"10", 200, std::nullopt, 200, false},
      {"10", 200, std::nullopt, 201, true},
      // Near 2^64, where a product wraps and a double is far too coarse:
      // 2^63 - 1 more than 2^63 is 99.999999999999999989...%.
      {"99.99999999999999999", 0, uint64_t{1} << 63, kMax, false},
      {"99.9999999999999999", 0, uint64_t{1} << 63, kMax, true},
      {"100", 0, uint64_t{1} << 63, kMax, false},
      // 1 byte more than 2^64 - 2 is 5.42e-18%.
      {"0.00000000000000001", 0, kMax - 1, kMax, false},
      {"0.000000000000000005", 0, kMax - 1, kMax, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.percent + " from " + (c.before ? std::to_string(*c.before) : "none") + " to " +
                 std::to_string(c.now) + ", MIN " + std::to_string(c.min));
    const std::optional<GrowthPercent> percent = ParsePercent(c.percent);
    ASSERT_TRUE(percent.has_value());
    Report group;
    group.Key = "user:*";
    group.Count = 1;
    group.NeverExpire = 1;
    group.Size = c.now;
    const std::vector<Report> groups = {group};
    const SortedGroups sorted(&groups);
    DatabaseReport d;
    d.groups = &sorted;
    Baseline baseline;
    baseline.databases[0];
    if (c.before) baseline.databases[0]["user:*"] = BaselineGroup{1, *c.before};
    std::vector<Growth> grown;
    ASSERT_TRUE(GrewPast({d}, baseline, *percent, c.min, &grown).ok());
    EXPECT_EQ(grown.size(), c.grew ? 1u : 0u);
    if (c.grew && grown.size() == 1) {
      EXPECT_EQ(grown[0].group, "user:*");
      EXPECT_EQ(grown[0].before, c.before.value_or(0));
      EXPECT_EQ(grown[0].now, c.now);
    }
  }
}

}  // namespace
}  // namespace quarn
