// Checks shared by the grouping tests: two groups, or two lists of them,
// alike in every field.
#ifndef QUARN_TESTS_GROUPING_EXPECT_GROUPS_H_
#define QUARN_TESTS_GROUPING_EXPECT_GROUPS_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grouping/table.h"

namespace quarn_test {

// Every fact of two groups.
inline void ExpectSameFacts(const quarn::GroupFacts& got, const quarn::GroupFacts& want) {
  // Each check is an EXPECT, so a mismatch doesn't stop the rest and one run shows every field
  // that differs.
  EXPECT_EQ(got.ElementsKnown, want.ElementsKnown);
  EXPECT_EQ(got.Elements, want.Elements);
  EXPECT_EQ(got.LargestElements, want.LargestElements);
  EXPECT_EQ(got.LargestElementsKey, want.LargestElementsKey);
  // The index is the Encoding value cast to size_t, so "encoding 0" in a failure means kUnknown.
  for (size_t i = 0; i < quarn::kEncodings; ++i)
    EXPECT_EQ(got.Encodings[i], want.Encodings[i]) << "encoding " << i;
  // The message gives only count and max, so two spreads can differ while the printed numbers
  // agree.
  EXPECT_TRUE(got.Sizes == want.Sizes)
      << "sizes: " << got.Sizes.count() << " keys, max " << got.Sizes.max() << " against "
      << want.Sizes.count() << ", " << want.Sizes.max();
  EXPECT_EQ(got.IdleKnown, want.IdleKnown);
  EXPECT_TRUE(got.IdleSum == want.IdleSum);
  // Buckets are half-open: an idle of 3600 is past the second bound and counts in "idle 2", which
  // ends at 86399.
  for (size_t i = 0; i < quarn::kIdleBuckets; ++i)
    EXPECT_EQ(got.IdleHistogram[i], want.IdleHistogram[i]) << "idle " << i;
  EXPECT_EQ(got.FreqKnown, want.FreqKnown);
  EXPECT_EQ(got.FreqSum, want.FreqSum);
  for (size_t i = 0; i < quarn::kFreqBuckets; ++i)
    EXPECT_EQ(got.FreqHistogram[i], want.FreqHistogram[i]) << "freq " << i;
  EXPECT_EQ(got.Unmodelled, want.Unmodelled);
}

// Every field of two groups, named in the failure.
inline void ExpectSame(const quarn::Report& got, const quarn::Report& want) {
  // The trace lasts to the end of the function, so failures inside ExpectSameFacts name the group
  // too.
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
  // Facts may be null. ASSERT leaves the function when only one side has them, so got.Facts is
  // never dereferenced while null; two nulls count as alike.
  ASSERT_EQ(static_cast<bool>(got.Facts), static_cast<bool>(want.Facts));
  if (want.Facts) ExpectSameFacts(*got.Facts, *want.Facts);
}

// Groups are paired by position, so the same groups in another order fail.
inline void ExpectSameGroups(const std::vector<quarn::Report>& got, const std::vector<quarn::Report>& want) {
  // The loop indexes got by want's size, so unequal lengths must return here first.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("at " + std::to_string(i));
    // An ASSERT failing in ExpectSame ends only that call; later groups are still compared.
    ExpectSame(got[i], want[i]);
  }
}

}  // namespace quarn_test

#endif  // QUARN_TESTS_GROUPING_EXPECT_GROUPS_H_
