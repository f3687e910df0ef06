// What the binary says when it cannot reach a server, as an operator reads
// it: an IPv6 address in brackets, so that its port stands apart.
#include <gtest/gtest.h>

#include <string>

#include "tests/harness.h"

namespace {

TEST(Messages, AnIpv6AddressIsShownInBrackets) {
  quarn_test::RefusingPort refusing;  // nothing listens on this port on ::1 either
  quarn_test::TempDir dir;
  const quarn_test::Run run =
      quarn_test::RunQuarn({"-ip", "::1", "-port", std::to_string(refusing.port()), "-retries", "0",
                            "-reportPath", dir.path()});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.out.find("cannot connect to [::1]:" + std::to_string(refusing.port())),
            std::string::npos)
      << run.out;
}

}  // namespace
