// Key names in-process: the glob patterns of -match, read as the server's
// SCAN MATCH reads them.
#include "grouping/keys.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <set>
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

TEST(GlobMatch, AsScanMatchReadsIt) {
  struct Case {
    std::string pattern, key;
    bool match;
  };
  const Case cases[] = {
      {"*", "", true},
      {"*", "anything", true},
      {"user:*", "user:1", true},
      {"user:*", "users:1", false},
      {"*:profile", "user:7:profile", true},
      {"*:profile", "user:7:profile:x", false},
      {"u?er:*", "user:1", true},
      {"u?er:*", "uer:1", false},
      {"*a*b*c", "xxaxxbxxbxxc", true},  // a later star takes the rest
      {"*a*b*c", "xxaxxbxxbxx", false},
      {"[abc]:*", "b:1", true},
      {"[abc]:*", "d:1", false},
      {"[^abc]:*", "d:1", true},
      {"[^abc]:*", "a:1", false},
      {"[a-c]x", "bx", true},
      {"[c-a]x", "bx", true},  // a reversed range reads both ways
      {"[a-c]x", "dx", false},
      {"[\\]]", "]", true},
      {"\\*", "*", true},
      {"\\*", "a", false},
      {"\\?", "?", true},
      {"a\\", "a\\", true},  // a trailing backslash is itself
      {"[ab", "a", true},    // an unclosed class ends with the pattern
      // A '-' before ']' makes a range up to ']', and the class goes on
      // to the end of the pattern: u, one of ']' to 's', e, r, : or *.
      {"u[s-]er:*", "user:1", false},
      {"u[s-]er:*", "us", true},
      {"u[s-]er:*", "u:", true},
      {"u[s-]er:*", "u-", false},
      {"", "", true},
      {"", "a", false},
      {"a", "", false},
      {std::string("k\0*", 3), std::string("k\0x", 3), true},  // bytes, not C strings
      {"USER:*", "user:1", false},                             // case counts
      {"****x", "abcx", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GlobMatch(c.pattern, c.key), c.match) << c.pattern << " / " << c.key;
  }
}

// The keys a real server's SCAN MATCH returns for pattern.
std::set<std::string> ServerMatches(quarn_test::RedisServer& server, const std::string& pattern) {
  std::set<std::string> keys;
  std::string cursor = "0";
  do {
    const quarn_test::Reply r =
        server.Command({"SCAN", cursor, "MATCH", pattern, "COUNT", "100000"});
    cursor.assign(r->element[0]->str, r->element[0]->len);
    for (size_t i = 0; i < r->element[1]->elements; ++i) {
      keys.emplace(r->element[1]->element[i]->str, r->element[1]->element[i]->len);
    }
  } while (cursor != "0");
  return keys;
}

// The server is the judge: every shape of class, and patterns drawn from
// the bytes that mean something in one, against keys of one and two bytes
// of them (bytes above 0x7f too, which the server's ranges compare as
// plain chars, signed on x86-64 and unsigned on ARM, as quarn's do on the
// machine it is built for), through SCAN MATCH and through the matcher
// -match applies to RDB files.
TEST(GlobMatch, EveryClassAsARealServerReadsIt) {
  using namespace std::string_literals;
  quarn_test::RedisServer server;
  const std::string bytes = "ab-]^[!\\:*?s\x80\xe9\xff"s + '\0';
  // The empty key is left out: no pattern but "*" and "" matches it on
  // the server, and a key without a delimiter is never counted anyway.
  std::vector<std::string> keys;
  std::string seed;
  for (const char x : bytes) {
    keys.emplace_back(1, x);
    for (const char y : bytes) keys.push_back(std::string(1, x) + y);
  }
  for (const std::string& k : keys) quarn_test::AppendCommand({"SET", k, "1"}, &seed);
  quarn_test::PipeCommands(server.port(), seed);
  std::vector<std::string> patterns = {
      "[]",       "[]a]",     "[!]",       "[!a]",       "[^a]",        "[^]",         "[^]a]",
      "[a-]",     "[a-]]",    "[-a]",      "[--]",       "[a-b-]",      "[\\]",        "[\\]]",
      "[\\",      "[a-\\]",   "[\\-a]",    "[a",         "[^",          "[",           "a[",
      "[b-a]",    "[s-]er",   "[a-\xe9]",  "[\xe9-a]",   "[\x80-\xff]", "[\xff-\x80]", "[\0-a]"s,
      "[a-\xff]", "[\xff-a]", "*[a-\xe9]", "[^a-\xe9]*", "?[-]",        "[^-]?",       "*[]*",
  };
  std::mt19937 random(42);
  for (int i = 0; i < 1500; ++i) {
    std::string p;
    for (size_t n = 1 + random() % 6; n > 0; --n) p += bytes[random() % bytes.size()];
    patterns.push_back(p);
  }
  for (const std::string& pattern : patterns) {
    std::set<std::string> ours;
    for (const std::string& k : keys) {
      if (GlobMatch(pattern, k)) ours.insert(k);
    }
    EXPECT_EQ(ours, ServerMatches(server, pattern)) << ShownText(pattern);
  }
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

using namespace std::string_literals;
TEST(GroupOf, EarliestDelimiterWins) {
  struct Case {
    std::string key;
    std::vector<std::string> delimiters;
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
  EXPECT_TRUE(MakeDelimiters({"", ""}).empty());
}

}  // namespace
}  // namespace quarn
