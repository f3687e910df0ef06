// Addresses as messages show them.
#include "storages/uri.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace {

// Brackets are added when the host is an IPv6 literal that lacks them, and not doubled when it has
// them. Without them, ::1 and its port would read as ::1:6379, where the last colon is ambiguous.
TEST(HostPort, BracketsIpv6LiteralsOnly) {
  struct Case {
    const char* host;
    const char* want;
  };
  const Case cases[] = {
      {"::1", "[::1]:6379"},           {"fe80::1%eth0", "[fe80::1%eth0]:6379"},
      {"[::1]", "[::1]:6379"},         {"127.0.0.1", "127.0.0.1:6379"},
      {"localhost", "localhost:6379"},
  };
  for (const Case& c : cases) EXPECT_EQ(storages::HostPort(c.host, 6379), c.want) << c.host;
}

using namespace std::string_literals;
using storages::ParseRedisUri;
using storages::RedisUri;
// Parts that the text leaves out are compared too: the port becomes 6379, and password and db stay
// unset. The scheme ignores case, and a slash with nothing behind it names no database. In
// u:p@s:s@h:7 the last '@' ends the user part, which leaves p@s:s as the password and h as the
// host.
TEST(ParseRedisUri, ReadsEveryPart) {
  struct Case {
    std::string text;
    bool tls;
    std::string user;
    // sweeper@h has no password, whereas sweeper:@h has an empty one; a plain string could not
    // keep the two apart.
    std::optional<std::string> password;
    std::string host;
    uint16_t port;
    std::optional<uint64_t> db;
  };
  const Case cases[] = {
      {"redis://localhost", false, "", std::nullopt, "localhost", 6379, std::nullopt},
      {"redis://127.0.0.1:6380/3", false, "", std::nullopt, "127.0.0.1", 6380, 3},
      {"REDISS://cache.internal:1/", true, "", std::nullopt, "cache.internal", 1, std::nullopt},
      {"rediss://u:p@h:65535/0", true, "u", "p", "h", 65535, 0},
      {"redis://:secret@h", false, "", "secret", "h", 6379, std::nullopt},
      {"redis://sweeper@h", false, "sweeper", std::nullopt, "h", 6379, std::nullopt},
      {"redis://sweeper:@h", false, "sweeper", "", "h", 6379, std::nullopt},
      // '@' in a password, encoded or raw: the last '@' ends the userinfo.
      {"redis://u:p%40ss@h", false, "u", "p@ss", "h", 6379, std::nullopt},
      {"redis://u:p@s:s@h:7", false, "u", "p@s:s", "h", 7, std::nullopt},
      {"redis://u:a/b@h/2", false, "u", "a/b", "h", 6379, 2},
      // Decoded bytes are bytes, NUL and non-UTF-8 alike; the user ends at
      // the first ':', an encoded one belongs to it.
      {"redis://a%3Ab:%00%ff%2F@h", false, "a:b", "\0\xff/"s, "h", 6379, std::nullopt},
      {"redis://[::1]:6380", false, "", std::nullopt, "::1", 6380, std::nullopt},
      {"rediss://[2001:db8::7]", true, "", std::nullopt, "2001:db8::7", 6379, std::nullopt},
      {"redis://h/18446744073709551615", false, "", std::nullopt, "h", 6379, 18446744073709551615u},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RedisUri u;
    const storages::Status s = ParseRedisUri(c.text, &u);
    ASSERT_TRUE(s.ok()) << s.ToString();
    EXPECT_EQ(u.tls, c.tls);
    EXPECT_EQ(u.user, c.user);
    EXPECT_EQ(u.password, c.password);
    EXPECT_EQ(u.host, c.host);
    EXPECT_EQ(u.port, c.port);
    EXPECT_EQ(u.db, c.db);
  }
}

// Ports are read more strictly than by ParsePort for the -port option: 0 is refused, and so is a
// leading zero, which ParsePort takes as the mark of octal.
TEST(ParseRedisUri, RefusesMalformedInput) {
  struct Case {
    std::string text;
    // Names the part at fault, so a case also settles which check refuses it. In h?db=1 no slash
    // ends the host, so the host is blamed; in h/1?timeout=3 the database is.
    std::string says;  // part of the message
  };
  const Case cases[] = {
      {"", "redis://"},
      {"http://h", "redis://"},
      {"redis:/h", "redis://"},
      {"unix:///tmp/redis.sock", "redis://"},
      {"redis://", "no host"},
      {"redis://:6379", "no host"},
      {"redis://u:p@", "no host"},
      {"redis://h:", "port"},
      {"redis://h:0", "port"},
      {"redis://h:65536", "port"},
      {"redis://h:+80", "port"},
      {"redis://h:080", "port"},
      {"redis://h:80x", "port"},
      {"redis://h:6379:1", "port"},
      {"redis://u:p%4@h", "password"},
      {"redis://u:p%zz@h", "password"},
      {"redis://u:p%@h", "password"},
      {"redis://%g1:p@h", "user name"},
      {"redis://h/x", "database"},
      {"redis://h/1/2", "database"},
      {"redis://h/01", "database"},
      {"redis://h/-1", "database"},
      {"redis://h/18446744073709551616", "database"},
      {"redis://h/1?timeout=3", "database"},
      {"redis://h?db=1", "host"},
      {"redis://h#frag", "host"},
      {"redis://h p", "host"},
      {"redis://::1:6379", "host"},
      {"redis://[::1", "']'"},
      {"redis://[::1]x", "after the IPv6"},
      {"redis://[127.0.0.1]", "IPv6"},
      {"redis://[]", "IPv6"},
      {"redis://[fe80::1%25eth0]", "IPv6"},  // no zones
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    RedisUri u;
    // A marker: on failure the caller's value must stay as it was, even for h/x, where a good host
    // comes before the bad part.
    u.host = "untouched";
    const storages::Status s = ParseRedisUri(c.text, &u);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.code(), storages::Status::Code::kInvalidArgument);
    EXPECT_NE(s.ToString().find(c.says), std::string::npos) << s.ToString();
    EXPECT_EQ(u.host, "untouched");
  }
}

}  // namespace
