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
#include "util.h"

namespace quarn {
namespace {

using namespace std::string_literals;

TEST(ReportFileName, ReplacesOnlyTheFirstColon) {
  EXPECT_EQ(ReportFileName("127.0.0.1:6379", 0), "redis-analysis-127.0.0.1-6379-0.csv");
  EXPECT_EQ(ReportFileName("::1:6379", 12), "redis-analysis--:1:6379-12.csv");
}

}  // namespace
}  // namespace quarn
