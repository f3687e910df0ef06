// What the binary says, as an operator reads it: an IPv6 address it cannot
// reach in brackets, so that its port stands apart; and what it prints on
// standard output arrives, or the run fails.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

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

// A table (or the version line) that cannot be written, to a full disk
// here, is not a success: status 1, and stderr says why, since standard
// output is what failed.
TEST(Messages, StandardOutputThatCannotBeWrittenFailsTheRun) {
  quarn_test::RedisServer server;
  server.Command({"SET", "user:1", "v"});
  quarn_test::TempDir dir;
  const std::vector<std::vector<std::string>> cases = {
      {"-version"},
      {"-port", server.port_text(), "-reportPath", dir.path(), "-format", "csv,table",
       "-max-latency", "0"},
  };
  for (const std::vector<std::string>& args : cases) {
    SCOPED_TRACE(args[0]);
    std::string command = "'" + quarn_test::QuarnBinary() + "'";
    for (const std::string& a : args) command += " '" + a + "'";
    const std::string err = dir.path() + "/err";
    const int status = std::system((command + " >/dev/full 2>'" + err + "'").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string text;
    ASSERT_TRUE(quarn_test::ReadFile(err, &text));
    EXPECT_NE(
        text.find("something wrong: cannot write on standard output: No space left on device"),
        std::string::npos)
        << text;
    // The same run to a standard output that takes it succeeds.
    const quarn_test::Run run = quarn_test::RunQuarn(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out, "");
  }
}

}  // namespace
