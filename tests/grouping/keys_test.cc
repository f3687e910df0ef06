// Key names in-process: the glob patterns of -match, read as the server's
// SCAN MATCH reads them.
#include <gtest/gtest.h>

#include <string>

#include "grouping/keys.h"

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
      {"", "", true},
      {"", "a", false},
      {"a", "", false},
      {std::string("k\0*", 3), std::string("k\0x", 3), true},  // bytes, not C strings
      {"USER:*", "user:1", false},                              // case counts
      {"****x", "abcx", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GlobMatch(c.pattern, c.key), c.match) << c.pattern << " / " << c.key;
  }
}

}  // namespace
}  // namespace quarn
