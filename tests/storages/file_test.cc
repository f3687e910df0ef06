// Files made under temporary names: never through a link planted at one of
// them, and those a killed run left behind removed by the next run in the
// folder, nothing else.
#include "storages/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace storages {
namespace {

using quarn_test::ListDir;
using quarn_test::ReadFile;
using quarn_test::TempDir;
using quarn_test::WriteFile;

std::string Pid() { return std::to_string(::getpid()); }

// The pid of a process that was and is gone.
pid_t DeadPid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// A file that the user may write, elsewhere, and links to it planted at
// names in a folder quarn writes to.
class Planted : public ::testing::Test {
 protected:
  void SetUp() override {
    victim_ = elsewhere_.path() + "/victim";
    WriteFile(victim_, "precious\n");
  }
  void Plant(const std::string& name) {
    ASSERT_EQ(::symlink(victim_.c_str(), (dir_.path() + "/" + name).c_str()), 0) << name;
    planted_.push_back(name);
  }
  // The victim is as it was, and so is every link.
  void ExpectUntouched() {
    std::string text;
    ASSERT_TRUE(ReadFile(victim_, &text));
    EXPECT_EQ(text, "precious\n");
    for (const std::string& name : planted_) {
      struct stat st {};
      EXPECT_EQ(::lstat((dir_.path() + "/" + name).c_str(), &st), 0) << name;
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << name;
    }
  }

  TempDir dir_, elsewhere_;
  std::string victim_;
  std::vector<std::string> planted_;
};

TEST_F(Planted, ProbeCreatesAFileOfItsOwn) {
  Plant(".quarn-probe." + Pid() + ".tmp");
  Plant(".quarn-probe." + Pid() + "-1.tmp");
  ASSERT_TRUE(ProbeWritable(dir_.path()).ok());
  ExpectUntouched();
  // The probe's own file is gone again.
  std::vector<std::string> want = planted_;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ListDir(dir_.path()), want);
}

TEST_F(Planted, ReportIsWrittenBesideTheLinks) {
  const std::string report = "redis-analysis-127.0.0.1-6379-0.csv";
  Plant("." + report + "." + Pid() + ".tmp");
  Plant("." + report + "." + Pid() + "-1.tmp");
  Plant("." + report + "." + Pid() + "-2.tmp");
  ASSERT_TRUE(WriteWhole(dir_.path() + "/" + report, [](BufferedWriter* w) {
                return w->Append("Key,Count\n");
              }).ok());
  ExpectUntouched();
  std::string text;
  ASSERT_TRUE(ReadFile(dir_.path() + "/" + report, &text));
  EXPECT_EQ(text, "Key,Count\n");
  struct stat st {};
  ASSERT_EQ(::lstat((dir_.path() + "/" + report).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(Planted, ScratchFilesPassOverTheLinks) {
  // Scratch names are numbered from 1 in a process: the first ones planted.
  for (int i = 1; i <= 40; ++i) Plant(".quarn-spill." + Pid() + "-" + std::to_string(i) + ".tmp");
  for (int n = 0; n < 3; ++n) {
    std::unique_ptr<TempFile> file;
    ASSERT_TRUE(TempFile::Create(dir_.path(), &file).ok());
    ASSERT_TRUE(file->Append("scratch " + std::to_string(n)).ok());
    ASSERT_TRUE(file->Flush().ok());
    char buf[32];
    size_t got = 0;
    ASSERT_TRUE(file->ReadAt(0, buf, sizeof buf, &got).ok());
    EXPECT_EQ(std::string(buf, got), "scratch " + std::to_string(n));
  }
  ExpectUntouched();
}

TEST(TemporaryName, OnlyQuarnsOwnNames) {
  struct Case {
    std::string name;
    pid_t pid;  // 0: not one of quarn's names
  };
  const Case cases[] = {
      {".quarn-probe.123.tmp", 123},
      {".quarn-probe.123-4.tmp", 123},
      {".quarn-spill.77-100.tmp", 77},
      {".redis-analysis-127.0.0.1-6379-0.csv.4242.tmp", 4242},
      {".redis-analysis-redis.sock-3.csv.9.tmp", 9},
      {".redis-analysis-10.0.0.1-6379.json.9.tmp", 9},
      {".redis-analysis-10.0.0.1-6379.html.9-1.tmp", 9},
      {".redis-analysis-10.0.0.1-6379.prom.31.tmp", 31},
      {"quarn-probe.123.tmp", 0},  // not hidden
      {".quarn-probe.123.tmp.bak", 0},
      {".quarn-probe.tmp", 0},
      {".quarn-probe..tmp", 0},
      {".quarn-probe.12a.tmp", 0},
      {".quarn-probe.123-.tmp", 0},
      {".quarn-probe.-1.tmp", 0},
      {".quarn-probe.0.tmp", 0},
      {".quarn-probe.99999999999.tmp", 0},
      {".quarn-other.123.tmp", 0},
      {".notes.123.tmp", 0},
      {".redis-analysis-x.txt.123.tmp", 0},
      {".report.csv.123.tmp", 0},
      {".quarn-spill-AbC123", 0},  // mkstemp's pattern
  };
  for (const Case& c : cases) {
    pid_t pid = 0;
    EXPECT_EQ(ParseTemporaryName(c.name, &pid), c.pid != 0) << c.name;
    if (c.pid != 0) {
      EXPECT_EQ(pid, c.pid) << c.name;
    }
  }
}

void SetAge(const std::string& path, time_t seconds) {
  const struct timespec times[2] = {{std::time(nullptr) - seconds, 0},
                                    {std::time(nullptr) - seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(Stale, ADeadRunsFilesGoAndNothingElse) {
  TempDir dir, elsewhere;
  const std::string d = dir.path() + "/";
  const std::string dead = std::to_string(DeadPid());
  const std::string live = std::to_string(::getppid());  // alive while the test runs
  const std::string victim = elsewhere.path() + "/victim";
  WriteFile(victim, "precious\n");

  const std::vector<std::string> gone = {
      ".quarn-probe." + dead + ".tmp",
      ".quarn-spill." + dead + "-3.tmp",
      ".redis-analysis-127.0.0.1-6379-0.csv." + dead + ".tmp",
      ".redis-analysis-127.0.0.1-6379.json." + dead + "-1.tmp",
      // A live pid, but unwritten for two days: the pid was reused.
      ".redis-analysis-127.0.0.1-6379.html." + live + ".tmp",
  };
  for (const std::string& name : gone) WriteFile(d + name, "half a report");
  SetAge(d + gone.back(), 2 * 86400);

  std::vector<std::string> kept = {
      ".quarn-probe." + live + ".tmp",  // a run that is writing now
      ".redis-analysis-127.0.0.1-6379-0.csv." + live + ".tmp",
      ".notes." + dead + ".tmp",
      ".redis-analysis-x.txt." + dead + ".tmp",
      "redis-analysis-127.0.0.1-6379-0.csv",
      ".quarn-probe." + dead + ".tmp.bak",
  };
  for (const std::string& name : kept) WriteFile(d + name, "keep");
  SetAge(d + kept[0], 3600);
  // A link and a folder under quarn's names are not quarn's files.
  ASSERT_EQ(::symlink(victim.c_str(), (d + ".quarn-probe." + dead + "-1.tmp").c_str()), 0);
  kept.push_back(".quarn-probe." + dead + "-1.tmp");
  ASSERT_EQ(::mkdir((d + ".quarn-spill." + dead + ".tmp").c_str(), 0700), 0);
  kept.push_back(".quarn-spill." + dead + ".tmp");
  std::sort(kept.begin(), kept.end());

  int removed = 0;
  ASSERT_TRUE(RemoveStaleTemporaryFiles(dir.path(), &removed).ok());
  EXPECT_EQ(removed, static_cast<int>(gone.size()));
  EXPECT_EQ(ListDir(dir.path()), kept);
  std::string text;
  ASSERT_TRUE(ReadFile(victim, &text));
  EXPECT_EQ(text, "precious\n");

  EXPECT_FALSE(RemoveStaleTemporaryFiles(dir.path() + "/none", &removed).ok());
}

// Through the binary: a report file a killed run left is gone after the
// next run in its folder, the one of a run still alive is not.
TEST(Stale, NextRunRemovesWhatAKilledRunLeft) {
  quarn_test::RedisServer server;
  server.Command({"SET", "a:1", "v"});
  TempDir dir;
  const std::string report = "redis-analysis-127.0.0.1-" + server.port_text() + "-0.csv";
  const std::string left = "." + report + "." + std::to_string(DeadPid()) + ".tmp";
  const std::string writing = "." + report + "." + std::to_string(::getpid()) + ".tmp";
  WriteFile(dir.path() + "/" + left, std::string(1 << 20, 'x'));
  WriteFile(dir.path() + "/" + writing, "a run that is writing");
  const quarn_test::Run run = quarn_test::RunQuarn(
      {"-port", server.port_text(), "-reportPath", dir.path(), "-max-latency", "0"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{writing, report}));
}

// A folder that cannot be opened as one is a failure naming it, never a
// sync that seems done.
TEST(SyncFolder, AFolderSyncsAndAnythingElseFailsNamingIt) {
  TempDir dir;
  WriteFile(dir.path() + "/file", "x");
  struct Case {
    std::string path;
    std::string error;  // empty: synced
  };
  for (const Case& c :
       {Case{dir.path(), ""}, Case{dir.path() + "/missing", "No such file or directory"},
        Case{dir.path() + "/file", "Not a directory"}}) {
    SCOPED_TRACE(c.path);
    const Status s = SyncFolder(c.path);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.ToString();
    } else {
      EXPECT_EQ(s.ToString(), "cannot sync the folder " + c.path + ": " + c.error);
    }
  }
}

// Reads the first byte of path through a mapping after the file is
// truncated to nothing, as another program may truncate it, with standard
// output going to out. Registered, the mapping names path.
void ReadTruncatedMapping(const std::string& path, const std::string& out, bool registered) {
  const rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  const int fd = ::open(path.c_str(), O_RDWR);
  void* p = ::mmap(nullptr, 8192, PROT_READ, MAP_PRIVATE, fd, 0);
  if (fd < 0 || p == MAP_FAILED) ::_exit(3);
  if (registered) (void)RegisterMapping(p, 8192, path);
  HandleMappedFileFaults();
  const int shown = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(shown, STDOUT_FILENO);
  if (::ftruncate(fd, 0) != 0) ::_exit(4);
  const volatile char first = *static_cast<const char*>(p);
  (void)first;
  ::_exit(0);
}

// A file cut short under a registered mapping ends the process with status
// 1 and a line naming it; a SIGBUS anywhere else is a fault of quarn's own
// and keeps its signal (and core).
TEST(MappedFileFaults, ATruncatedMappingIsAFailureNamingItAndAnyOtherKeepsItsSignal) {
  TempDir dir;
  const std::string path = dir.path() + "/report\x01.json";
  const std::string out = dir.path() + "/out";
  WriteFile(path, std::string(8192, '{'));
  EXPECT_EXIT(ReadTruncatedMapping(path, out, true), ::testing::ExitedWithCode(1), "");
  std::string shown;
  ASSERT_TRUE(ReadFile(out, &shown));
  EXPECT_EQ(shown, "something wrong: cannot read " + dir.path() +
                       "/report\\x01.json: it was cut short while it was read (another program "
                       "truncated it, or its storage failed)\n");
  WriteFile(path, std::string(8192, '{'));
  EXPECT_EXIT(ReadTruncatedMapping(path, out, false), ::testing::KilledBySignal(SIGBUS), "");
}

}  // namespace
}  // namespace storages
