// The pace's percentile helper, by nearest rank, at the sample counts where
// the rank's rounding shows.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "sources/pace.h"

namespace {

using std::chrono::microseconds;

TEST(Percentile, NearestRankAtFewAndManySamples) {
  struct Case {
    int n;       // samples: n, n-1, ..., 1 us, unsorted on purpose
    double p;
    long want;   // us
  };
  const Case cases[] = {
      {0, 99, 0},      // none: 0
      {1, 99, 1},      {1, 50, 1},   {1, 0, 1},
      {2, 99, 2},      // ceil(1.98) = 2: the larger
      {2, 50, 1},      // ceil(1.0) = 1: the smaller, not their mean
      {10, 99, 10},    // ceil(9.9) = 10: the largest
      {10, 90, 9},     {10, 50, 5},  {10, 0, 1},
      {101, 99, 100},  // ceil(99.99) = 100: one below the largest
      {101, 100, 101}, {101, 50, 51},
  };
  for (const Case& c : cases) {
    std::vector<microseconds> values;
    for (int i = c.n; i >= 1; --i) values.push_back(microseconds(i));
    EXPECT_EQ(quarn::Percentile(values, c.p), microseconds(c.want))
        << "p" << c.p << " of " << c.n;
  }
}

}  // namespace
