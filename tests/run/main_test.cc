// What the binary's exit status promises of standard output: the table
// (-format table) is a report, and a status of 0 means it was shown.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"

extern char** environ;

namespace {

using quarn_test::RedisServer;
using quarn_test::TempDir;

struct Outcome {
  int status = -1;
  std::string err;
};

// Starts quarn with args, its standard descriptors as `descriptors` sets
// them; returns its pid, or -1 (a failure added) when it cannot start.
pid_t StartQuarn(const std::vector<std::string>& args,
                 const std::function<void(posix_spawn_file_actions_t*)>& descriptors) {
  std::vector<std::string> argv = {quarn_test::QuarnBinary()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  descriptors(&actions);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot start " << cargv[0];
    return -1;
  }
  return pid;
}

// The exit status of the quarn started as pid, as a shell gives it (128 +
// the signal that ended it).
int ExitStatus(pid_t pid) {
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

// Runs quarn with stdout on the descriptor `out` and stderr in a file.
Outcome RunWithStdout(const std::vector<std::string>& args, int out) {
  TempDir dir;
  const std::string err_path = dir.path() + "/err";
  const pid_t pid = StartQuarn(args, [&](posix_spawn_file_actions_t* actions) {
    posix_spawn_file_actions_adddup2(actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(actions, STDERR_FILENO, err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  });
  Outcome outcome;
  if (pid < 0) return outcome;
  outcome.status = ExitStatus(pid);
  quarn_test::ReadFile(err_path, &outcome.err);
  return outcome;
}

TEST(Stdout, ATableStandardOutputDoesNotTakeFailsTheRun) {
  RedisServer server;
  server.Command({"SET", "user:1", "v"});
  TempDir reports;
  const std::vector<std::string> args = {"-port",        server.port_text(), "-reportPath",
                                         reports.path(), "-format",          "csv,table"};
  const std::string report =
      reports.path() + "/redis-analysis-127.0.0.1-" + server.port_text() + "-0.csv";
  {
    SCOPED_TRACE("a file takes it");
    const std::string shown_path = reports.path() + "/shown";
    const int file = ::open(shown_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(file, 0);
    const Outcome run = RunWithStdout(args, file);
    ::close(file);
    EXPECT_EQ(run.status, 0) << run.err;
    std::string shown;
    ASSERT_TRUE(quarn_test::ReadFile(shown_path, &shown));
    EXPECT_NE(shown.find("user:*"), std::string::npos) << shown;
    ::unlink(shown_path.c_str());
  }
  {
    SCOPED_TRACE("a full disk");
    const int full = ::open("/dev/full", O_WRONLY);
    ASSERT_GE(full, 0);
    const Outcome run = RunWithStdout(args, full);
    ::close(full);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "something wrong: cannot write on standard output: No space left on "
              "device\n");
    EXPECT_TRUE(quarn_test::Exists(report)) << "the files are written before the table";
  }
  {
    SCOPED_TRACE("a pipe nobody reads any more");
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ::close(pipe_fds[0]);
    const Outcome run = RunWithStdout(args, pipe_fds[1]);
    ::close(pipe_fds[1]);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "something wrong: cannot write on standard output: Broken pipe\n");
  }
}

// The prom file states the run's exit status: written before a table that
// then failed, it claimed a success the run did not have. An older prom
// file stays as it was when the run fails.
TEST(Stdout, ThePromFileIsWrittenOnlyOnceTheTableIsShown) {
  RedisServer server;
  server.Command({"SET", "user:1", "v"});
  struct Case {
    const char* name;
    const char* stdout_to;  // a path to open, or "pipe" for a pipe nobody reads
    int status;
  };
  for (const Case& c : {Case{"a file takes it", "file", 0}, Case{"a full disk", "/dev/full", 1},
                        Case{"a pipe nobody reads any more", "pipe", 1}}) {
    SCOPED_TRACE(c.name);
    TempDir reports;
    const std::string prom =
        reports.path() + "/redis-analysis-127.0.0.1-" + server.port_text() + ".prom";
    quarn_test::WriteFile(prom, "older\n");
    int out = -1;
    int pipe_fds[2] = {-1, -1};
    const std::string where = c.stdout_to;
    if (where == "pipe") {
      ASSERT_EQ(::pipe(pipe_fds), 0);
      ::close(pipe_fds[0]);
      out = pipe_fds[1];
    } else {
      const std::string path = where == "file" ? reports.path() + "/shown" : where;
      out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    }
    ASSERT_GE(out, 0);
    const Outcome run = RunWithStdout({"-port", server.port_text(), "-reportPath", reports.path(),
                                       "-format", "prom,table", "-max-latency", "0"},
                                      out);
    ::close(out);
    EXPECT_EQ(run.status, c.status) << run.err;
    std::string written;
    ASSERT_TRUE(quarn_test::ReadFile(prom, &written));
    if (c.status == 0) {
      EXPECT_NE(written.find("quarn_run_status{server=\"127.0.0.1:" + server.port_text() + "\"} 0"),
                std::string::npos)
          << written;
    } else {
      EXPECT_EQ(written, "older\n") << "the failed run replaced the metrics";
    }
  }
}

// Started with standard output closed (quarn >&-), the run's first
// descriptor was its connection to the server: what it printed on standard
// output went to the server, and a table "shown" into a scratch file held
// at descriptor 1 ended the run with status 0. Standard output stays held
// by a descriptor that takes nothing, while the run waits on a server.
TEST(Stdout, AClosedStandardOutputIsNotTakenByTheRunsOwnFiles) {
  quarn_test::SilentServer silent;
  TempDir reports;
  const pid_t pid = StartQuarn({"-port", silent.port_text(), "-reportPath", reports.path(),
                                "-timeout", "30", "-format", "csv,table"},
                               [](posix_spawn_file_actions_t* actions) {
                                 posix_spawn_file_actions_addclose(actions, STDOUT_FILENO);
                               });
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (silent.connections() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  char target[256] = {};
  const std::string link = "/proc/" + std::to_string(pid) + "/fd/1";
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  ::kill(pid, SIGTERM);
  const int status = ExitStatus(pid);
  ASSERT_GT(silent.connections(), 0) << "quarn never connected";
  ASSERT_GT(n, 0) << link;
  EXPECT_EQ(std::string(target, static_cast<size_t>(n)), "/dev/null");
  EXPECT_EQ(status, 128 + SIGTERM);
}

// Runs quarn with the standard descriptor `closed` closed (as `2>&-`
// does) and the other two on /dev/null; returns the exit status.
int RunWithClosed(const std::vector<std::string>& args, int closed) {
  const pid_t pid = StartQuarn(args, [closed](posix_spawn_file_actions_t* actions) {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
      if (fd == closed) {
        posix_spawn_file_actions_addclose(actions, fd);
      } else {
        posix_spawn_file_actions_addopen(actions, fd, "/dev/null", O_RDWR, 0);
      }
    }
  });
  return pid < 0 ? -1 : ExitStatus(pid);
}

// A closed descriptor's number goes to the next file opened: the lines
// meant for it must not reach the server's connection or a report.
TEST(Stdout, AClosedStandardDescriptorTakesNoneOfTheRunsFiles) {
  struct Case {
    std::string name;
    int closed;
    std::vector<std::string> config;  // of the server
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      {"stderr, with the progress line", STDERR_FILENO, {}, {"-progress", "always"}, 0},
      {"stderr, with the note that DEBUG is refused",
       STDERR_FILENO,
       {"enable-debug-command no"},
       {"-progress", "never"},
       0},
      {"stdout, with the table it cannot show", STDOUT_FILENO, {}, {"-format", "csv,table"}, 1},
      {"stdin", STDIN_FILENO, {}, {"-progress", "always"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RedisServer server(c.config);
    for (int i = 0; i < 3000; ++i) server.Command({"SET", "user:" + std::to_string(i), "v"});
    TempDir reports;
    std::vector<std::string> args = {"-port",        server.port_text(), "-reportPath",
                                     reports.path(), "-max-latency",     "0"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(RunWithClosed(args, c.closed), c.status);
    std::string csv;
    ASSERT_TRUE(quarn_test::ReadFile(
        reports.path() + "/redis-analysis-127.0.0.1-" + server.port_text() + "-0.csv", &csv));
    EXPECT_EQ(csv.rfind("Key,Count,Size,NeverExpire,AvgTtl(excluded never expire)\n", 0), 0u)
        << csv;
    EXPECT_NE(csv.find("\nuser:*,3000,"), std::string::npos) << csv;
  }
}

}  // namespace
