#include "grouping/spread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace quarn {
namespace {

TEST(Spread, BucketsTileTheValuesWithinASixteenth) {
  // Every value falls into the bucket whose ends hold it, the buckets
  // follow each other without a gap, and no bucket is wider than 1/16 of
  // its low end.
  for (uint16_t b = 0; b + 1 <= 975; ++b) {
    ASSERT_LE(Spread::LowOf(b), Spread::HighOf(b));
    if (b < 975) {
      ASSERT_EQ(Spread::HighOf(b) + 1, Spread::LowOf(b + 1)) << b;
    }
    if (b >= 16) {
      ASSERT_LE(Spread::HighOf(b) - Spread::LowOf(b) + 1, Spread::LowOf(b) / 16) << b;
    }
  }
  EXPECT_EQ(Spread::HighOf(975), UINT64_MAX);
  for (uint64_t v : std::vector<uint64_t>{0ull, 1ull, 15ull, 16ull, 17ull, 31ull, 32ull, 1000ull,
                                          65535ull, 1ull << 40, (1ull << 48) + 12345, UINT64_MAX}) {
    const uint16_t b = Spread::BucketOf(v);
    EXPECT_LE(Spread::LowOf(b), v);
    EXPECT_GE(Spread::HighOf(b), v);
  }
  EXPECT_EQ(Spread::Log2BucketOf(0), 0u);
  EXPECT_EQ(Spread::Log2BucketOf(1), 1u);
  EXPECT_EQ(Spread::Log2BucketOf(1023), 10u);
  EXPECT_EQ(Spread::Log2BucketOf(1024), 11u);
  EXPECT_EQ(Spread::Log2BucketOf(UINT64_MAX), 64u);
}

// The nearest-rank percentile of values, sorted.
uint64_t NearestRank(const std::vector<uint64_t>& sorted, double fraction) {
  const auto rank = static_cast<size_t>(std::ceil(fraction * sorted.size()));
  return sorted[std::max<size_t>(rank, 1) - 1];
}

// Values each in a fine bucket of its own, so that one rank off shows:
// the percentile is the high end of the nearest rank's bucket, exactly,
// with the rank counted in integers (ceil(p * n)).
TEST(Spread, PercentileTakesTheNearestRankNotTheNextOne) {
  for (const uint64_t n : {7, 10, 100, 200}) {
    std::vector<uint64_t> sorted;
    double v = 1;
    Spread spread;
    for (uint64_t i = 0; i < n; ++i) {
      sorted.push_back(static_cast<uint64_t>(v));
      spread.Add(sorted.back());
      v = v < 16 ? v + 1 : v * 1.07;  // past 16, a step wider than a bucket
    }
    for (const uint64_t percent : {50, 90, 99}) {
      SCOPED_TRACE(std::to_string(n) + " values, p" + std::to_string(percent));
      const uint64_t rank = std::max<uint64_t>(1, (percent * n + 99) / 100);
      const uint64_t exact = sorted[rank - 1];
      EXPECT_EQ(spread.Percentile(static_cast<double>(percent) / 100),
                std::min(Spread::HighOf(Spread::BucketOf(exact)), sorted.back()));
    }
  }
}

TEST(Spread, PercentilesAreWithinASixteenthOfTheNearestRank) {
  std::mt19937_64 random(7);
  struct Case {
    const char* name;
    std::vector<uint64_t> values;
  };
  std::vector<Case> cases;
  cases.push_back({"one value", {12345}});
  cases.push_back({"small exact values", {1, 2, 2, 3, 9, 15, 15}});
  std::vector<uint64_t> wide;
  std::lognormal_distribution<double> lognormal(6, 3);
  for (int i = 0; i < 100000; ++i) wide.push_back(static_cast<uint64_t>(lognormal(random)));
  cases.push_back({"lognormal", wide});
  std::vector<uint64_t> skewed(9999, 48);
  skewed.push_back(uint64_t{2} << 30);  // one 2 GB key among small ones
  cases.push_back({"one huge key", skewed});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spread spread;
    for (uint64_t v : c.values) spread.Add(v);
    std::vector<uint64_t> sorted = c.values;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(spread.count(), sorted.size());
    EXPECT_EQ(spread.max(), sorted.back());
    EXPECT_EQ(spread.Percentile(1.0), sorted.back());
    for (double p : {0.5, 0.9, 0.99}) {
      const uint64_t exact = NearestRank(sorted, p);
      const uint64_t got = spread.Percentile(p);
      EXPECT_GE(got, exact) << p;
      EXPECT_LE(got - exact, exact / 16) << p;
    }
    uint64_t total = 0;
    const std::vector<uint64_t> log2 = spread.Log2Counts();
    for (size_t k = 0; k < log2.size(); ++k) total += log2[k];
    EXPECT_EQ(total, sorted.size());
    const size_t top = Spread::Log2BucketOf(sorted.back());
    EXPECT_GT(log2[top], 0u);
  }
}

TEST(Spread, MergingEqualsCountingEverythingInOne) {
  std::mt19937_64 random(11);
  Spread a, b, all;
  for (int i = 0; i < 5000; ++i) {
    const uint64_t v = random() >> (random() % 64);
    ((i % 3 == 0) ? a : b).Add(v);
    all.Add(v);
  }
  Spread merged = a;
  EXPECT_FALSE(merged.Merge(b));
  EXPECT_EQ(merged, all);
  // Rebuilt from its buckets, as a report read back holds it.
  Spread rebuilt;
  for (const auto& [bucket, n] : all.buckets()) ASSERT_TRUE(rebuilt.AddBucket(bucket, n));
  rebuilt.set_max(all.max());
  EXPECT_EQ(rebuilt, all);
  EXPECT_FALSE(rebuilt.AddBucket(976, 1));
}

}  // namespace
}  // namespace quarn
