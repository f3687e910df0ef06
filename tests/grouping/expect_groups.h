// Checks shared by the grouping tests: two groups, or two lists of them,
// alike in every field.
#ifndef QUARN_TESTS_GROUPING_EXPECT_GROUPS_H_
#define QUARN_TESTS_GROUPING_EXPECT_GROUPS_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grouping/table.h"

namespace quarn_test {

// Every field of two groups, named in the failure.
inline void ExpectSame(const quarn::Report& got, const quarn::Report& want) {
  SCOPED_TRACE("group " + want.Key);
  EXPECT_EQ(got.Key, want.Key);
  EXPECT_EQ(got.Count, want.Count);
  EXPECT_EQ(got.Size, want.Size);
  EXPECT_EQ(got.NeverExpire, want.NeverExpire);
  EXPECT_EQ(got.AvgTtl, want.AvgTtl);
  EXPECT_TRUE(got.TtlSum == want.TtlSum);
  EXPECT_EQ(got.Memory, want.Memory);
  EXPECT_EQ(got.Estimated, want.Estimated);
  for (size_t i = 0; i < quarn::kTtlBuckets; ++i)
    EXPECT_EQ(got.TtlHistogram[i], want.TtlHistogram[i]) << i;
  for (size_t i = 0; i < quarn::kKeyTypes; ++i) EXPECT_EQ(got.Types[i], want.Types[i]) << i;
  EXPECT_EQ(got.BiggestKey, want.BiggestKey);
  EXPECT_EQ(got.BiggestSize, want.BiggestSize);
}

inline void ExpectSameGroups(const std::vector<quarn::Report>& got, const std::vector<quarn::Report>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("at " + std::to_string(i));
    ExpectSame(got[i], want[i]);
  }
}

}  // namespace quarn_test

#endif  // QUARN_TESTS_GROUPING_EXPECT_GROUPS_H_
