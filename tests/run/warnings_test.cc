// The warnings a whole run prints about requests the server refused while
// the keys were swept: each refusal that leaves numbers out is said.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

using quarn_test::RedisServer;
using quarn_test::RunQuarn;
using quarn_test::TempDir;

TEST(Warnings, RefusedRequestsBesideTheSizeAreSaid) {
  RedisServer server;
  for (int i = 0; i < 50; ++i) server.Command({"SET", "k:" + std::to_string(i), "v"});
  struct Case {
    const char* name;
    const char* refused;  // the command the user may not run
    std::vector<std::string> args;
    std::string warning;
  };
  const Case cases[] = {
      {"MEMORY USAGE beside DEBUG OBJECT",
       "-memory",
       {"-size", "both", "-max-block", "0"},
       "warning: the server refuses MEMORY USAGE ("},
      {"TYPE under -types",
       "-type",
       {"-types", "-max-block", "0"},
       "warning: the server refuses TYPE ("},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Command({"ACL", "SETUSER", "limited", "reset", "on", ">pw", "~*", "+@all", c.refused});
    TempDir dir;
    std::vector<std::string> args = {"-port", server.port_text(), "-user",   "limited", "-password",
                                     "pw",    "-reportPath",      dir.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const quarn_test::Run run = RunQuarn(args);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.err.find(c.warning), std::string::npos) << run.err;
    // With every right the same run has nothing to warn about.
    std::vector<std::string> full_args = {"-port", server.port_text(), "-reportPath", dir.path()};
    full_args.insert(full_args.end(), c.args.begin(), c.args.end());
    const quarn_test::Run full = RunQuarn(full_args);
    EXPECT_EQ(full.status, 0) << full.out << full.err;
    EXPECT_EQ(full.err.find("warning"), std::string::npos) << full.err;
  }
}

}  // namespace
