// Addresses as messages show them.
#include "storages/uri.h"

#include <gtest/gtest.h>

namespace {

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

}  // namespace
