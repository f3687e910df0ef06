// Rules that need no server: grouping, averages, sizes, CSV, file names,
// the reading of server texts and the command line.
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

// The group is the key up to and including the earliest delimiter, followed by '*'. In a:b#c the
// ':' at 1 comes before the '#' at 3, so the group is a:* whatever the order of the list. The
// order only settles ties at one position. In a-->b the '-' at 1 beats the '->' at 2.
TEST(GroupOf, EarliestDelimiterWins) {
  struct Case {
    std::string key;
    std::vector<std::string> delimiters;
    // Unset when no delimiter occurs in the key; such a key belongs to no group.
    std::optional<std::string> group;
  };
  const Case cases[] = {
      {"a:b#c", {"#", ":"}, "a:*"},
      {"a#b:c", {"#", ":"}, "a#*"},
      {"user:42", {"#", ":"}, "user:*"},
      {"a::b", {":", "::"}, "a:*"},   // same position: the earlier delimiter
      {"a::b", {"::", ":"}, "a::*"},  // and the other way round
      {"a:b", {"::"}, std::nullopt},  // the class matches ':', the search does not
      {"a::b:c", {"::"}, "a::*"},     // multi-byte delimiter
      {"plain", {"#", ":"}, std::nullopt},
      {":lead", {"#", ":"}, ":*"},  // a match at the first byte counts
      {"#x:y", {":", "#"}, "#*"},   // and wins over a later one
      {"a:b", {"", ":"}, "a:*"},    // an empty delimiter never splits
      {"arr[1]", {"[", ":"}, "arr[*"},
      {"a\\b", {"\\"}, "a\\*"},
      {"x\0y:z"s, {":"}, "x\0y:*"s},  // keys are bytes
      {"\xff\xfe:1", {":"}, "\xff\xfe:*"},
      {"a-->b", {"->", "-"}, "a-*"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GroupOf(c.key, MakeDelimiters(c.delimiters)), c.group) << c.key;
  }
}

// The pattern is coarser than GroupOf. A class matches a single byte, so for "::" it also lets a:b
// through, and GroupOf then gives that key no group. Characters with a meaning inside the class
// are escaped: a-z left as it is would be a range that matches each lower-case letter.
TEST(MatchPattern, EscapesWhatIsSpecialInAClass) {
  struct Case {
    std::vector<std::string> delimiters;
    std::string pattern;
  };
  const Case cases[] = {
      {{"#", ":"}, "*[#:]*"}, {{"[", ":"}, "*[\\[:]*"}, {{"]"}, "*[\\]]*"},    {{"\\"}, "*[\\\\]*"},
      {{"^"}, "*[\\^]*"},     {{"a-z"}, "*[a\\-z]*"},   {{"", "::"}, "*[:]*"},  // each byte once
      {{"*", "?"}, "*[*?]*"},  // plain inside a class
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MatchPattern(MakeDelimiters(c.delimiters)), c.pattern) << c.pattern;
  }
  // Empty delimiters are dropped, so a list of nothing else comes out empty. The option parser
  // refuses such a list, as the cases with "," and "" for -prefixes show.
  EXPECT_TRUE(MakeDelimiters({"", ""}).empty());
}

// A backslash makes the next character literal and is itself removed. The value \,,: gives "," and
// ":", since the first comma is escaped and the second one splits. Empty pieces are kept here;
// MakeDelimiters is the step that drops them.
TEST(SplitDelimiters, CommasUnlessEscaped) {
  struct Case {
    std::string value;
    std::vector<std::string> delimiters;
  };
  const Case cases[] = {
      {"#,:", {"#", ":"}}, {"|,,;", {"|", "", ";"}},
      {"\\,", {","}},      {"\\,,:", {",", ":"}},
      {"\\\\", {"\\"}},    {"\\", {"\\"}},  // a lone trailing backslash is itself
      {"a\\", {"a\\"}},    {"\\[,:", {"[", ":"}},
      {"]", {"]"}},        {"\xe2\x86\x92", {"\xe2\x86\x92"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitDelimiters(c.value), c.delimiters) << c.value;
}

TEST(RoundedAverage, RoundsOnceHalfToEven) {
  struct Case {
    // Wider than the values summed, because three keys of the largest 64-bit value already exceed
    // 64 bits.
    uint128 sum;
    // Zero keys give an average of 0, with no division.
    uint64_t n;
    uint64_t want;
  };
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Halves go to the even neighbour: 2.5 becomes 2 and 3.5 becomes 4. In the last case that
  // neighbour would be 2^64, which the result type cannot hold, so the answer stays at max and
  // does not wrap to 0.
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
    // The cast cuts the sum to its low 64 bits, but only in the message that a failure prints; the
    // comparison uses the full value.
    EXPECT_EQ(RoundedAverage(c.sum, c.n), c.want) << static_cast<uint64_t>(c.sum) << "/" << c.n;
  }
}

TEST(RoundedAverage, DoesNotFreezeOnLongGroups) {
  // A group of 1000 keys with TTL 100 and 1000 with TTL 1000: the true mean
  // is 550. Rounding after every key would stick near 100.
  uint128 sum = 0;
  for (int i = 0; i < 1000; ++i) sum += 100;
  for (int i = 0; i < 1000; ++i) sum += 1000;
  // 1000 * 100 + 1000 * 1000 = 1100000, and over 2000 keys that is exactly 550. The sum is kept
  // whole and divided once, so the order of the keys has no say in the result.
  EXPECT_EQ(RoundedAverage(sum, 2000), 550u);
}

// Units step by 1024 and three decimals are printed, even for plain bytes. 1048575 / 1024 is
// 1023.99902, hence 1023.999 KB, and the largest 64-bit value lies so close under 16 EB that it
// prints as 16.000.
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
  // The reference: the C library rounds the double from HumanSize to three decimals. The unit
  // passes through a std::string so that %s gets terminated text.
  auto printed = [](uint64_t bytes) {
    const HumanSizeValue h = HumanSize(bytes);
    char text[64];
    std::snprintf(text, sizeof text, "%0.3f %s", h.value, std::string(h.unit).c_str());
    return std::string(text);
  };
  std::vector<uint64_t> values;
  // Up to 2^21 this takes in all values shown in Bytes and KB, and those from 1 MB to just under 2
  // MB.
  for (uint64_t b = 0; b < (1 << 21); ++b) values.push_back(b);  // every KB tie and carry
  // The seed is fixed, so a failing value turns up again in the next run.
  std::mt19937_64 rng(7);
  // The shift of 0 to 63 bits spreads the values over all magnitudes. Unshifted, fifteen in
  // sixteen would be 2^60 or more and would test little besides EB.
  for (int i = 0; i < 200000; ++i) values.push_back(rng() >> (rng() % 64));
  for (unsigned unit = 1; unit <= 5; ++unit) {
    const uint64_t step = uint64_t{1} << (10 * unit);
    for (uint64_t m : {1ull, 2ull, 1000ull, 1023ull}) {
      // A negative d wraps when cast, and the unsigned addition wraps back, so m * step - 3 comes
      // out as meant. These are the values where a carry or a change of unit happens.
      for (int64_t d = -3; d <= 3; ++d) values.push_back(m * step + static_cast<uint64_t>(d));
      // Exact halves of a thousandth: frac * 1000 = step / 2 (mod step),
      // that is 125 * frac = step / 16 (mod step / 8).
      uint64_t inverse = 125;  // of 125, modulo 2^64, by Newton's steps
      // 125 * 125 = 15625 = 8 * 1953 + 1, so 125 is its own inverse for the lowest 3 bits. Each
      // step doubles the number of correct bits: 6, 12, 24, 48, 96. Six rounds are therefore more
      // than enough for 64 bits.
      for (int k = 0; k < 6; ++k) inverse *= 2 - 125 * inverse;
      // A power of two, which is why the mask on the next line can stand for the remainder. For
      // step 1024 it is 128, the low bits of the inverse are 85, and 85 * 64 = 5440 leaves frac =
      // 64: 64 / 1024 is 0.0625, halfway between 0.062 and 0.063.
      const uint64_t modulus = step / 8;
      const uint64_t frac = (inverse * (step / 16)) & (modulus - 1);
      // Solutions repeat every step / 8, so each unit has eight of them: for 1024 they are 64,
      // 192, 320 and so on up to 960.
      for (uint64_t f = frac; f < step; f += modulus) {
        // Confirms the derivation before the value is used: 64 * 1000 = 62 * 1024 + 512. Were it
        // wrong, the ties would go untested without anyone noticing.
        EXPECT_EQ((f * 1000) % step, step / 2);
        values.push_back(m * step + f);
      }
    }
  }
  // From 2^53 on a double no longer holds each whole number, so here integer arithmetic and printf
  // are the most likely to part. ~0ull is the top of the range.
  for (uint64_t v : {(1ull << 53) - 1, 1ull << 53, (1ull << 53) + 1, ~0ull}) values.push_back(v);
  size_t wrong = 0;
  for (uint64_t b : values) {
    std::string got;
    // The call appends to its argument, so got has to start empty for each value.
    AppendHumanSize(b, &got);
    // More than two million values are compared, so only the first five mismatches are printed.
    // The counter goes up for each one, and the check after the loop fails on the total.
    if (got != printed(b) && ++wrong <= 5)
      ADD_FAILURE() << b << ": " << got << " vs " << printed(b);
  }
  EXPECT_EQ(wrong, 0u);
}

// Commas, double quotes, CR and LF make a field quoted, and a quote inside it is doubled. Other
// bytes pass as they are, NUL and non-UTF-8 included, since keys need not be text.
TEST(CsvField, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string in, out;
  };
  // The NUL case needs the s suffix: a plain literal would end at the NUL, and the bytes behind it
  // would go untested.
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

// For host:port the one colon becomes a dash. An IPv6 address keeps the rest of its colons:
// ::1:6379 turns into -:1:6379. The database number goes last, which gives databases of one server
// separate files.
TEST(ReportFileName, ReplacesOnlyTheFirstColon) {
  EXPECT_EQ(ReportFileName("127.0.0.1:6379", 0), "redis-analysis-127.0.0.1-6379-0.csv");
  EXPECT_EQ(ReportFileName("::1:6379", 12), "redis-analysis--:1:6379-12.csv");
}

// b:* is put in before a:* with the same size of 10, yet has to come out after it. The name
// settles ties, so the order of a report does not depend on the order in which groups were
// gathered.
TEST(SortReports, LargestFirstThenByName) {
  auto group = [](std::string name, uint64_t size) {
    Report r;
    r.Key = std::move(name);
    r.Count = 1;
    r.Size = size;
    return r;
  };
  std::vector<Report> reports = {group("b:*", 10), group("a:*", 10), group("c:*", 30),
                                 group("d:*", 0)};
  SortReports::Sort(&reports);
  std::vector<std::string> order;
  for (const Report& r : reports) order.push_back(r.Key);
  EXPECT_EQ(order, (std::vector<std::string>{"c:*", "a:*", "b:*", "d:*"}));
}

// The number between db and the colon must be strict decimal. Twenty nines exceed 64 bits and the
// line is dropped; a wrapped value would file its text under a database that the server never
// named.
TEST(ParseKeyspace, ReadsOnlyDatabaseLines) {
  using Map = std::map<uint64_t, std::string>;
  struct Case {
    std::string info;
    Map want;
  };
  const Case cases[] = {
      {"# Keyspace\r\n", {}},
      {"", {}},
      {"# Keyspace\r\ndb0:keys=3,expires=1,avg_ttl=0\r\ndb3:keys=1,expires=0,avg_ttl=0\r\n",
       {{0, "keys=3,expires=1,avg_ttl=0"}, {3, "keys=1,expires=0,avg_ttl=0"}}},
      {"db12:keys=1\n", {{12, "keys=1"}}},  // no header, bare LF
      {"# Keyspace\r\ndbx:keys=1\r\ndb:keys=1\r\ndb-1:k\r\ndb1\r\ndb 2:k\r\n", {}},
      {"# Keyspace\r\ndb99999999999999999999:keys=1\r\n", {}},         // overflow
      {"db06:keys=1\r\ndb0:keys=2\r\n", {{0, "keys=2"}}},              // one spelling per number
      {"garbage\r\ndb5:keys=2,expires=0", {{5, "keys=2,expires=0"}}},  // no final line end
  };
  for (const Case& c : cases) EXPECT_EQ(storages::ParseKeyspace(c.info), c.want) << c.info;
}

// The fields are those of a DEBUG OBJECT reply. What follows serializedlength varies with the
// encoding, such as ql_nodes for a quicklist, so nothing may depend on the position of later
// fields.
TEST(ParseSerializedLength, ReadsTheNamedField) {
  struct Case {
    std::string text;
    bool ok;
    uint64_t want;
  };
  const Case cases[] = {
      {"Value at:0x7f refcount:1 encoding:embstr serializedlength:6 lru:1 lru_seconds_idle:2", true,
       6},
      {"Value at:0x7f refcount:1 encoding:quicklist serializedlength:123456 lru:1 ql_nodes:1", true,
       123456},
      {"Value at:0x7f refcount:1 encoding:embstr", false, 0},  // too few fields
      {"Value at:0x7f refcount:1 encoding:x serializedlength:", false, 0},
      {"Value at:0x7f refcount:1 encoding:x serializedlength:-1 lru:1", false, 0},
      {"Value at:0x7f refcount:1 encoding:x serializedlength:12x lru:1", false, 0},
      {"Value at:0x7f xserializedlength:5 encoding:x", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    // Preset to a number outside the table, so that each 0 expected on failure must come from the
    // call.
    uint64_t n = 99;
    const storages::Status s = storages::ParseSerializedLength(c.text, &n);
    EXPECT_EQ(s.ok(), c.ok) << c.text;
    EXPECT_EQ(n, c.want) << c.text;
  }
}

TEST(ParseNumbers, Strict) {
  uint64_t u = 7;
  int64_t i = 7;
  EXPECT_TRUE(storages::ParseUint64("18446744073709551615", &u));
  EXPECT_EQ(u, std::numeric_limits<uint64_t>::max());
  // Only the return value is checked for these texts; nothing is asked about what u holds
  // afterwards.
  for (const char* bad : {"", "-1", "+1", " 1", "1 ", "18446744073709551616", "0x10", "01"}) {
    EXPECT_FALSE(storages::ParseUint64(bad, &u)) << bad;
  }
  EXPECT_TRUE(storages::ParseInt64("-2", &i));
  EXPECT_EQ(i, -2);
  for (const char* bad : {"", "--1", "9223372036854775808", "1.5", "-01", "-0", "007"}) {
    EXPECT_FALSE(storages::ParseInt64(bad, &i)) << bad;
  }
}

using quarn_test::Parse;
using quarn_test::Parsed;

// The same defaults are printed by Usage and checked by its test, so a change to one of them has
// to be made in both places.
TEST(ParseOptions, Defaults) {
  const Parsed p = Parse({});
  ASSERT_EQ(p.outcome, ParseOutcome::kRun);
  EXPECT_EQ(p.options.ip, "127.0.0.1");
  EXPECT_EQ(p.options.port, 6379);
  EXPECT_EQ(p.options.password, "");
  EXPECT_EQ(p.options.prefixes, (std::vector<std::string>{"#", ":"}));
  EXPECT_EQ(p.options.reportPath, "./reports");
}

// One dash or two, and a value either in the next argument or behind '=', all mean the same. The
// port goes by base: 0x1A0B is 6667. An empty piece between two delimiters is kept in the options,
// as SplitDelimiters leaves it.
TEST(ParseOptions, EveryForm) {
  const Parsed p = Parse({"-ip", "::1", "-port=0x1A0B", "--password", "s3cret", "--prefixes=|,,;",
                          "-reportPath", "/tmp/r"});
  ASSERT_EQ(p.outcome, ParseOutcome::kRun) << p.error;
  EXPECT_EQ(p.options.ip, "::1");
  EXPECT_EQ(p.options.port, 0x1A0B);
  EXPECT_EQ(p.options.password, "s3cret");
  EXPECT_EQ(p.options.prefixes, (std::vector<std::string>{"|", "", ";"}));
  EXPECT_EQ(p.options.reportPath, "/tmp/r");
}

// Options are not completed from a prefix, so -po fails even though it could only mean -port. A
// flag such as -version refuses a value, and three dashes or a lone one name no option.
TEST(ParseOptions, NamesAreExactAndAliasesAreRedisClis) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
  };
  const Case cases[] = {
      {{"-p", "6380"}, ParseOutcome::kRun},        {{"-a", "pw"}, ParseOutcome::kRun},
      {{"-n", "3"}, ParseOutcome::kRun},           {{"-version"}, ParseOutcome::kVersion},
      {{"--version"}, ParseOutcome::kVersion},     {{"-version=1"}, ParseOutcome::kError},
      {{"-po", "6380"}, ParseOutcome::kError},    // a prefix of -port
      {{"-pass", "pw"}, ParseOutcome::kError},    // of -password
      {{"-prefix", ":"}, ParseOutcome::kError},   // of -prefixes
      {{"-si", "memory"}, ParseOutcome::kError},  // of -size
      {{"-Port", "6380"}, ParseOutcome::kError},  // names are case-sensitive
      {{"---port", "6380"}, ParseOutcome::kError}, {{"-", "x"}, ParseOutcome::kError},
  };
  for (const Case& c : cases) {
    const Parsed p = Parse(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << c.args[0] << " " << p.error;
  }
  const Parsed p = Parse({"-p", "6380", "-a", "pw", "-n", "3,4"});
  EXPECT_EQ(p.options.port, 6380);
  EXPECT_EQ(p.options.password, "pw");
  // Kept beside the password because the default password is the empty string, which cannot show
  // whether the option was used.
  EXPECT_TRUE(p.options.password_given);
  // -n takes a list of numbers separated by commas, not just one database.
  EXPECT_EQ(p.options.databases, (std::vector<uint64_t>{3, 4}));
  // The message repeats the option as it was typed, dash included.
  EXPECT_EQ(Parse({"-po", "1"}).error, "option not defined: -po");
}

// Units are powers of 1024, in either case and with or without a B behind the letter. 17179869184
// is 2^34, so that many G would be 2^64, one past the top. The multiplication has to be checked as
// well as the digits, since 17179869184 alone is a fine number.
TEST(ParseByteSize, UnitsAndBounds) {
  struct Case {
    std::string text;
    std::optional<uint64_t> want;
  };
  const Case cases[] = {
      {"1024", 1024},
      {"1K", 1024},
      {"1k", 1024},
      {"1KB", 1024},
      {"1kb", 1024},
      {"512MB", 512ull << 20},
      {"1G", 1ull << 30},
      {"1g", 1ull << 30},
      {"0", 0},
      {"0G", 0},
      {"7B", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"17179869183G", 17179869183ull << 30},  // the largest count of G that fits
      {"17179869184G", std::nullopt},
      {"18446744073709551615G", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"1T", std::nullopt},
      {"1KK", std::nullopt},
      {"1BB", std::nullopt},
      {"1 K", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"", std::nullopt},
      {"B", std::nullopt},
      {"K", std::nullopt},
      {"1.5G", std::nullopt},
  };
  for (const Case& c : cases) {
    // The preset is never compared: on a failure only the return value counts here.
    uint64_t bytes = 12345;
    const bool ok = ParseByteSize(c.text, &bytes);
    EXPECT_EQ(ok, c.want.has_value()) << "'" << c.text << "'";
    if (ok && c.want) {
      EXPECT_EQ(bytes, *c.want) << c.text;
    }
  }
}

// The prefix picks the base. 0x18eb is 4096 + 2048 + 224 + 11 = 6379, and the leading zero of
// 014353 makes it octal: 4096 + 2048 + 192 + 40 + 3 = 6379 too. That is why 08 is refused, 8 being
// no octal digit, and why 0x without digits fails.
TEST(ParsePort, Bases) {
  struct Case {
    std::string text;
    std::optional<uint16_t> want;
  };
  const Case cases[] = {
      {"6379", 6379},
      {"0x18eb", 6379},
      {"0X18EB", 6379},
      {"014353", 6379},
      {"0", 0},
      {"65535", 65535},
      {"65536", std::nullopt},
      {"0x10000", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"63 79", std::nullopt},
      {"08", std::nullopt},
      {"0x", std::nullopt},
      {"6379x", std::nullopt},
  };
  for (const Case& c : cases) {
    uint16_t port = 1;
    const bool ok = ParsePort(c.text, &port);
    EXPECT_EQ(ok, c.want.has_value()) << c.text;
    if (ok && c.want) {
      EXPECT_EQ(port, *c.want) << c.text;
    }
  }
}

// Asking for help is an outcome of its own, apart from errors and from a run. A comma alone as
// -prefixes splits into two empty delimiters, which leaves none to group by, so it fails like an
// empty value. An argument that belongs to no option is refused, not ignored.
TEST(ParseOptions, Errors) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
  };
  const Case cases[] = {
      {{"-h"}, ParseOutcome::kHelp},
      {{"-help"}, ParseOutcome::kHelp},
      {{"--help"}, ParseOutcome::kHelp},
      {{"-nosuch", "1"}, ParseOutcome::kError},
      {{"-port"}, ParseOutcome::kError},
      {{"-port", "70000"}, ParseOutcome::kError},
      {{"-port", "abc"}, ParseOutcome::kError},
      {{"-prefixes", ","}, ParseOutcome::kError},
      {{"-prefixes="}, ParseOutcome::kError},
      {{"-reportPath="}, ParseOutcome::kError},
      {{"stray"}, ParseOutcome::kError},
  };
  for (const Case& c : cases) {
    const Parsed p = Parse(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << c.args[0];
    // An error must bring a message for the user; for help nothing is asked of the error text.
    if (c.outcome == ParseOutcome::kError) {
      EXPECT_FALSE(p.error.empty()) << c.args[0];
    }
  }
}

// Texts are searched for one by one, so their order is not checked. The password's description
// appears a second time with a line end behind it: that one shows that no default is printed after
// it, which the shorter text could not.
TEST(Usage, ListsEveryOptionWithDescriptionAndDefault) {
  const std::string u = Usage("quarn");
  for (const char* want :
       {"-ip string",
        "The host of redis (default \"127.0.0.1\")",
        "-port, -p uint",
        "The port of redis (default 6379)",
        "-password, -a string",
        "The password of redis",
        "-prefixes string",
        "The prefixes list of redis key, be split by ',', special pattern characters need to "
        "escape by '\\' (default \"#,:\")",
        "-reportPath string",
        "The csv file path of analysis result (default \"./reports\")",
        "The password of redis\n",
        "-pipeline uint",
        "-retries uint",
        "-timeout uint",
        "-user string",
        "-size string",
        "-rate uint",
        "-db, -n string",
        "-progress string",
        "REDISCLI_AUTH"}) {
    EXPECT_NE(u.find(want), std::string::npos) << want;
  }
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// Runs the program itself, so it also covers what becomes of a parse outcome. Help exits with 2
// just like an error, and the usage goes to standard error in both cases: standard output must
// stay empty for whoever reads it.
TEST(Binary, OptionErrorsAndHelpExitTwoWithTheUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"-help"}, {"-nosuch"}, {"-port", "65536"}, {"-port"}, {"-prefixes", ""}};
  for (const auto& args : cases) {
    const quarn_test::Run run = quarn_test::RunQuarn(args);
    EXPECT_EQ(run.status, 2) << args[0];
    EXPECT_EQ(run.out, "") << args[0];
    EXPECT_NE(run.err.find("-reportPath string"), std::string::npos) << args[0];
  }
  const quarn_test::Run run = quarn_test::RunQuarn({"-port", "0x10000"});
  // A result of 0 from rfind with position 0 means that the text starts with the message, so the
  // error precedes the usage. It quotes the value as typed, 0x10000, and not as 65536.
  EXPECT_EQ(run.err.rfind("invalid value \"0x10000\" for -port", 0), 0u) << run.err;
}

using quarn_test::Array;
using quarn_test::Bulk;
using quarn_test::Int;
using storages::ClusterNode;
using storages::ClusterShard;
using storages::SlotRange;

// The null bulk string of the protocol, announced by a length of -1 and without a payload.
const std::string kNil = "$-1\r\n";

// A CLUSTER SLOTS node entry: endpoint, port, and optionally id and metadata.
std::string SlotsNode(const std::string& endpoint, int port, const std::string& id = "",
                      const std::vector<std::string>& meta = {}) {
  // The smallest entry the parser accepts: one element less, and the case of a node without a port
  // expects a failure.
  std::vector<std::string> e = {endpoint, Int(port)};
  if (!id.empty()) e.push_back(Bulk(id));
  // The fourth element of an entry from newer servers. Left out when empty, so entries of both
  // ages come from this one helper.
  if (!meta.empty()) {
    std::vector<std::string> m;
    for (const std::string& x : meta) m.push_back(Bulk(x));
    e.push_back(Array(m));
  }
  return Array(e);
}

// Builds the expected node and not reply text, so it can be compared with what the parsers return.
// It leaves online at the default of ClusterNode, which ChooseNode's cases rely on being true: the
// replica r2 is chosen without its being set.
ClusterNode Node(std::string id, std::string endpoint, uint16_t port, bool primary,
                 std::string ip = "", std::string hostname = "") {
  ClusterNode n;
  n.id = std::move(id);
  n.endpoint = std::move(endpoint);
  n.ip = std::move(ip);
  n.hostname = std::move(hostname);
  // One number fills both ports, as the CLUSTER SLOTS cases expect, where an entry has a single
  // port. Tests that need them to differ set tls_port afterwards.
  n.port = n.tls_port = port;
  n.primary = primary;
  return n;
}

// Ranges include both ends, so 7-7 is one slot and valid. The range 200-300 lies inside 101-16383
// and is still accepted: overlap is no fault at this stage. Without node names, host and port
// together identify a primary.
TEST(ParseClusterSlotsReply, GathersTheRangesOfEachPrimary) {
  struct Case {
    const char* name;
    std::string raw;
    bool ok;
    std::vector<ClusterShard> want;
  };
  const std::string a = SlotsNode(Bulk("10.0.0.1"), 7000, "aaa", {"hostname", "a.redis"});
  const std::string a2 = SlotsNode(Bulk("10.0.0.2"), 7001, "aab", {"ip", "10.0.0.2"});
  const std::string b = SlotsNode(Bulk("10.0.0.3"), 7002, "bbb");
  const ClusterNode na = Node("aaa", "10.0.0.1", 7000, true, "", "a.redis");
  const ClusterNode na2 = Node("aab", "10.0.0.2", 7001, false, "10.0.0.2");
  const ClusterNode nb = Node("bbb", "10.0.0.3", 7002, true);
  // The malformed replies each break one rule: slot bounds, order of a range, presence of a node,
  // its port, pairs in the metadata. Port 70000 must be refused before it is narrowed, since in 16
  // bits it would become 4464.
  const Case cases[] = {
      {"Redis 7: two ranges of one primary with its replica, and another primary",
       Array({Array({Int(0), Int(100), a, a2}), Array({Int(101), Int(16383), b}),
              Array({Int(200), Int(300), a, a2})}),
       true,
       {{{{0, 100}, {200, 300}}, {na, na2}}, {{{101, 16383}}, {nb}}}},
      {"Redis 3: no node names, primaries told apart by address",
       Array({Array({Int(0), Int(8000), SlotsNode(Bulk("h1"), 1), SlotsNode(Bulk("h2"), 2)}),
              Array({Int(8001), Int(16383), SlotsNode(Bulk("h2"), 3)})}),
       true,
       {{{{0, 8000}}, {Node("", "h1", 1, true), Node("", "h2", 2, false)}},
        {{{8001, 16383}}, {Node("", "h2", 3, true)}}}},
      {"unknown endpoint (nil) and an empty one",
       Array({Array({Int(7), Int(7), SlotsNode(kNil, 1, "x"), SlotsNode(Bulk(""), 2, "y")})}),
       true,
       {{{{7, 7}}, {Node("x", "?", 1, true), Node("y", "", 2, false)}}}},
      {"no slots served at all", Array({}), true, {}},
      {"a slot beyond 16383", Array({Array({Int(0), Int(16384), b})}), false, {}},
      {"a range that ends before it begins", Array({Array({Int(9), Int(8), b})}), false, {}},
      {"a range without a node", Array({Array({Int(0), Int(5)})}), false, {}},
      {"a node without a port", Array({Array({Int(0), Int(5), Array({Bulk("h")})})}), false, {}},
      {"a port beyond 65535",
       Array({Array({Int(0), Int(5), SlotsNode(Bulk("h"), 70000)})}),
       false,
       {}},
      {"metadata that is no map",
       Array({Array({Int(0), Int(5), SlotsNode(Bulk("h"), 1, "x", {"hostname"})})}),
       false,
       {}},
      {"not an array", Bulk("slots"), false, {}},
      {"cut short", Array({Array({Int(0), Int(5), b})}).substr(0, 20), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One shard too many from the start, so the empty results expected below cannot come from an
    // output that was never touched.
    std::vector<ClusterShard> got = {ClusterShard{}};
    const storages::Status s = storages::ParseClusterSlotsReply(c.raw, &got);
    EXPECT_EQ(s.ok(), c.ok) << s.ToString();
    EXPECT_EQ(got, c.want);
  }
  std::vector<ClusterShard> got;
  const storages::Status s =
      storages::ParseClusterSlotsReply("-CLUSTERDOWN The cluster is down\r\n", &got);
  // Only the reason is compared. A cluster that is down answers with an error where the slot map
  // should be, which has to differ from a malformed map.
  EXPECT_EQ(s.reason(), storages::Status::Reason::kClusterDown);
}

// Fields are found by name, so their order is free and unknown ones do no harm. Known ones are
// strict: a wrong type, an odd number of elements or a backward range fails the whole reply.
TEST(ParseClusterShardsReply, ReadsSlotsAndNodesSkippingUnknownFields) {
  auto map = [](const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<std::string> e;
    for (const auto& [k, v] : fields) {
      e.push_back(Bulk(k));
      e.push_back(v);
    }
    // Nested calls work because the result is itself encoded text: a shard's map takes an array of
    // node maps as a value.
    return Array(e);
  };
  const std::string primary = map({{"id", Bulk("p1")},
                                   {"port", Int(0)},
                                   {"tls-port", Int(7443)},
                                   {"ip", Bulk("10.1.1.1")},
                                   {"endpoint", Bulk("p.redis")},
                                   {"hostname", Bulk("p.redis")},
                                   {"role", Bulk("master")},
                                   {"replication-offset", Int(72156)},
                                   {"health", Bulk("online")},
                                   {"shiny-new-field", Array({Int(1)})}});
  const std::string failed = map({{"id", Bulk("r1")},
                                  {"port", Int(7001)},
                                  {"ip", Bulk("10.1.1.2")},
                                  {"endpoint", Bulk("10.1.1.2")},
                                  {"role", Bulk("replica")},
                                  {"health", Bulk("failed")}});
  ClusterNode p = Node("p1", "p.redis", 0, true, "10.1.1.1", "p.redis");
  // Node has put the plain port 0 into both fields, so the TLS port needs its own value here.
  p.tls_port = 7443;
  ClusterNode r = Node("r1", "10.1.1.2", 7001, false, "10.1.1.2");
  // The reply names no tls-port for this node, and absence is expected as 0, not as a copy of the
  // plain port.
  r.tls_port = 0;
  r.online = false;
  std::vector<ClusterShard> got;
  storages::Status s = storages::ParseClusterShardsReply(
      Array({map({{"slots", Array({Int(0), Int(99), Int(200), Int(16383)})},
                  {"nodes", Array({primary, failed})}}),
             map({{"slots", Array({})}, {"nodes", Array({})}})}),
      &got);
  ASSERT_TRUE(s.ok()) << s.ToString();
  const std::vector<ClusterShard> want = {{{{0, 99}, {200, 16383}}, {p, r}}, {{}, {}}};
  EXPECT_EQ(got, want);

  // The port sent as a bulk string shows that types are not converted: "1" is text where an
  // integer is due.
  for (const std::string& bad : {
           Array({Array({Bulk("slots")})}),                     // a map cut in half
           Array({map({{"slots", Array({Int(0)})}})}),          // a range without its end
           Array({map({{"slots", Array({Int(5), Int(4)})}})}),  // backwards
           Array({map({{"nodes", Array({map({{"port", Bulk("1")}})})}})}),  // a port as text
           Array({map({{"nodes", Bulk("none")}})}),
       }) {
    got = {ClusterShard{}};
    EXPECT_FALSE(storages::ParseClusterShardsReply(bad, &got).ok()) << bad;
    // A shard read before the fault must not be left behind, or a caller could take part of a
    // cluster for the whole.
    EXPECT_TRUE(got.empty());
  }
}

// Slots run from 0 to 16383, and gaps come out as inclusive ranges. One shard ending at 5460 and
// the next starting at 10923 leave 5461-10922. A gap of one slot prints as a single number, and no
// shards at all leave everything uncovered.
TEST(UncoveredSlots, ListsTheGapsInOrder) {
  struct Case {
    std::vector<std::vector<SlotRange>> shards;
    std::string missing;
  };
  const Case cases[] = {
      {{{{0, 16383}}}, ""},
      {{{{0, 5460}}, {{10923, 16383}}}, "5461-10922"},
      {{{{1, 16382}}}, "0, 16383"},
      {{{{0, 100}, {50, 200}}, {{202, 16383}}}, "201"},  // overlaps count once
      {{}, "0-16383"},
  };
  for (const Case& c : cases) {
    std::vector<ClusterShard> shards;
    // The shards get no nodes, since coverage depends on the slots alone.
    for (const auto& slots : c.shards) shards.push_back(ClusterShard{slots, {}});
    EXPECT_EQ(FormatSlots(UncoveredSlots(shards)), c.missing);
  }
}

// With replicas false the primary is taken. With true, an online replica is taken wherever it
// stands in the list, and failing that the primary, with fell_back set. A shard without a primary
// gives no node at all when the primary is asked for.
TEST(ChooseNode, PrimaryUnlessAnOnlineReplicaIsWanted) {
  ClusterNode primary = Node("p", "h", 1, true);
  ClusterNode loading = Node("r1", "h", 2, false);
  loading.online = false;
  const ClusterNode online = Node("r2", "h", 3, false);
  struct Case {
    std::vector<ClusterNode> nodes;
    bool replicas;
    const char* chosen;  // id, or nullptr for none
    bool fell_back;
  };
  const Case cases[] = {
      {{primary, loading, online}, false, "p", false},
      {{loading, online, primary}, true, "r2", false},
      {{primary, loading}, true, "p", true},  // a replica still syncing is not used
      {{primary}, true, "p", true},
      {{loading}, false, nullptr, false},
  };
  for (const Case& c : cases) {
    // Starts as the opposite of what is expected, so ChooseNode has to write it on each path, the
    // one that finds no node included.
    bool fell_back = !c.fell_back;
    const ClusterShard shard{{{0, 16383}}, c.nodes};  // outlives the node chosen
    const ClusterNode* got = ChooseNode(shard, c.replicas, &fell_back);
    // The null test comes first so that got is not dereferenced when there is no node; "(none)"
    // then stands for null on both sides.
    EXPECT_EQ(got == nullptr ? "(none)" : got->id, c.chosen == nullptr ? "(none)" : c.chosen);
    EXPECT_EQ(fell_back, c.fell_back);
  }
}

// An announced endpoint is used as it is. An empty one means the host that was asked, here
// seed.host, and "?" falls back to the ip and then to the hostname. The tls flag picks the port,
// so a.redis gets 7443 and not 7000.
TEST(NodeAddress, TheEndpointAnnouncedOrWhatStandsForIt) {
  struct Case {
    std::string endpoint, ip, hostname;
    uint16_t port, tls_port;
    bool tls;
    bool ok;
    std::string host;
    uint16_t want_port;
  };
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1", "", 7000, 0, false, true, "10.0.0.1", 7000},
      {"a.redis", "10.0.0.1", "a.redis", 7000, 7443, true, true, "a.redis", 7443},
      {"", "10.0.0.1", "", 7000, 0, false, true, "seed.host", 7000},  // the host asked
      {"?", "10.0.0.1", "", 7000, 0, false, true, "10.0.0.1", 7000},
      {"?", "", "b.redis", 7000, 0, false, true, "b.redis", 7000},
      {"?", "", "", 7000, 0, false, false, "", 7000},
      {"10.0.0.1", "", "", 7000, 0, true, false, "10.0.0.1", 0},  // no TLS port
  };
  for (const Case& c : cases) {
    ClusterNode n = Node("x", c.endpoint, c.port, true, c.ip, c.hostname);
    // Node copied the plain port into this field; without the line, the case without a TLS port
    // would find 7000 and succeed.
    n.tls_port = c.tls_port;
    std::string host;
    uint16_t port = 1;
    EXPECT_EQ(NodeAddress(n, "seed.host", c.tls, &host, &port), c.ok) << c.endpoint;
    EXPECT_EQ(host, c.host) << c.endpoint;
    EXPECT_EQ(port, c.want_port) << c.endpoint;
  }
}

TEST(ParseOptions, ClusterOptions) {
  Parsed p = Parse({});
  EXPECT_EQ(p.options.cluster, ClusterMode::kAuto);
  EXPECT_FALSE(p.options.replicas);
  // 0 stands for no limit and can only come from leaving the option out, as -parallel 0 is refused
  // below.
  EXPECT_EQ(p.options.parallel, 0u) << "every shard";
  // -replicas is a flag: the argument behind it is read as the next option, not as its value. 256
  // is the largest number of parallel shards taken.
  p = Parse({"-cluster", "no", "-replicas", "-parallel=256"});
  ASSERT_EQ(p.outcome, ParseOutcome::kRun) << p.error;
  EXPECT_EQ(p.options.cluster, ClusterMode::kNo);
  EXPECT_TRUE(p.options.replicas);
  EXPECT_EQ(p.options.parallel, 256u);
  EXPECT_EQ(Parse({"-cluster", "yes"}).options.cluster, ClusterMode::kYes);
  // Just outside the range of -parallel on both sides, a value for a flag that takes none, an
  // unknown cluster mode, and an option whose value is missing.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"-cluster", "maybe"},
                                              {"-replicas=1"},
                                              {"-parallel", "0"},
                                              {"-parallel", "257"},
                                              {"-cluster"}}) {
    const Parsed q = Parse(bad);
    EXPECT_EQ(q.outcome, ParseOutcome::kError) << bad[0];
    EXPECT_FALSE(q.error.empty());
  }
}

}  // namespace
}  // namespace quarn
