// The small formatting rules, in-process: averages, human sizes, CSV fields.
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
#include "util.h"

namespace quarn {
namespace {

using namespace std::string_literals;

TEST(RoundedAverage, RoundsOnceHalfToEven) {
  struct Case {
    uint128 sum;
    uint64_t n;
    uint64_t want;
  };
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  const Case cases[] = {
      {0, 0, 0},
      {10, 1, 10},
      {31, 2, 16},                                  // TTLs 10 and 21: 15.5
      {3, 2, 2},                                    // 1 and 2: 1.5
      {5, 2, 2},                                    // 2 and 3: 2.5 goes to the even neighbour
      {7, 2, 4},                                    // 3.5
      {10, 3, 3},                                   // 3.33
      {11, 3, 4},                                   // 3.67
      {static_cast<uint128>(max) * 3, 3, max},      // no overflow in the sum
      {static_cast<uint128>(max) * 2 + 1, 2, max},  // max + 0.5, to even: max is odd
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RoundedAverage(c.sum, c.n), c.want) << static_cast<uint64_t>(c.sum) << "/" << c.n;
  }
}

TEST(RoundedAverage, DoesNotFreezeOnLongGroups) {
  // A group of 1000 keys with TTL 100 and 1000 with TTL 1000: the true mean
  // is 550. Rounding after every key would stick near 100.
  uint128 sum = 0;
  for (int i = 0; i < 1000; ++i) sum += 100;
  for (int i = 0; i < 1000; ++i) sum += 1000;
  EXPECT_EQ(RoundedAverage(sum, 2000), 550u);
}

TEST(HumanSize, Edges) {
  struct Case {
    uint64_t bytes;
    std::string text;
  };
  const Case cases[] = {
      {0, "0.000 Bytes"},
      {1023, "1023.000 Bytes"},
      {1024, "1.000 KB"},
      {1536, "1.500 KB"},
      {1024 * 1024 - 1, "1023.999 KB"},
      {1024 * 1024, "1.000 MB"},
      {1024ull * 1024 * 1024 - 1, "1024.000 MB"},  // the unit is chosen before rounding
      {1024ull * 1024 * 1024, "1.000 GB"},
      {std::numeric_limits<uint64_t>::max(), "16.000 EB"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatHumanSize(c.bytes), c.text) << c.bytes;
}

// The report line's size column is worked out in whole numbers: it must
// say what printf says of the same value, ties and carries included.
TEST(HumanSize, ReportColumnAgreesWithPrintf) {
  auto printed = [](uint64_t bytes) {
    const HumanSizeValue h = HumanSize(bytes);
    char text[64];
    std::snprintf(text, sizeof text, "%0.3f %s", h.value, std::string(h.unit).c_str());
    return std::string(text);
  };
  std::vector<uint64_t> values;
  for (uint64_t b = 0; b < (1 << 21); ++b) values.push_back(b);  // every KB tie and carry
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) values.push_back(rng() >> (rng() % 64));
  for (unsigned unit = 1; unit <= 5; ++unit) {
    const uint64_t step = uint64_t{1} << (10 * unit);
    for (uint64_t m : {1ull, 2ull, 1000ull, 1023ull}) {
      for (int64_t d = -3; d <= 3; ++d) values.push_back(m * step + static_cast<uint64_t>(d));
      // Exact halves of a thousandth: frac * 1000 = step / 2 (mod step),
      // that is 125 * frac = step / 16 (mod step / 8).
      uint64_t inverse = 125;  // of 125, modulo 2^64, by Newton's steps
      for (int k = 0; k < 6; ++k) inverse *= 2 - 125 * inverse;
      const uint64_t modulus = step / 8;
      const uint64_t frac = (inverse * (step / 16)) & (modulus - 1);
      for (uint64_t f = frac; f < step; f += modulus) {
        EXPECT_EQ((f * 1000) % step, step / 2);
        values.push_back(m * step + f);
      }
    }
  }
  for (uint64_t v : {(1ull << 53) - 1, 1ull << 53, (1ull << 53) + 1, ~0ull}) values.push_back(v);
  size_t wrong = 0;
  for (uint64_t b : values) {
    std::string got;
    AppendHumanSize(b, &got);
    if (got != printed(b) && ++wrong <= 5)
      ADD_FAILURE() << b << ": " << got << " vs " << printed(b);
  }
  EXPECT_EQ(wrong, 0u);
}

TEST(CsvField, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"user:*", "user:*"},
      {"", ""},
      {"a,b:*", "\"a,b:*\""},
      {"say \"hi\":*", "\"say \"\"hi\"\":*\""},
      {"line\nbreak:*", "\"line\nbreak:*\""},
      {"cr\r:*", "\"cr\r:*\""},
      {"nul\0:*"s, "nul\0:*"s},
      {"\xff:*", "\xff:*"},
  };
  for (const Case& c : cases) EXPECT_EQ(CsvField(c.in), c.out);
}

}  // namespace
}  // namespace quarn
