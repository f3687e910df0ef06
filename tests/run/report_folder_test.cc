// The report folder of a run that fails before any report: a folder the
// run made itself is not left behind empty; one that was there stays.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

using quarn_test::RunQuarn;
using quarn_test::TempDir;

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

TEST(ReportFolder, SilentServerLeavesNoFolderOfItsOwnMaking) {
  // Takes connections (the kernel completes them) and never answers.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  struct Case {
    const char* name;
    bool existed;  // the folder was there before the run
  };
  for (const Case c :
       {Case{"made by the run: removed", false}, Case{"there before: stays", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string folder = dir.path() + "/reports";
    if (c.existed) {
      ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    }
    const quarn_test::Run run =
        RunQuarn({"-port", port, "-reportPath", folder, "-timeout", "1", "-max-latency", "0"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("has not answered anything"), std::string::npos) << run.out;
    EXPECT_EQ(Exists(folder), c.existed);
    EXPECT_TRUE(Exists(dir.path()));
  }
  ::close(listener);
}

}  // namespace
