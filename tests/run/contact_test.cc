// The first contact with a server, end to end through the binary and
// against real redis-servers: which size is reported, a refused TTL,
// delimiters written as text, exact option names, failures to connect,
// what is checked before the sweep, reports written as databases finish,
// stop signals, the rate limit after a stall, nothing to report, and the
// progress line on a narrow terminal. A fake server only where a real one
// cannot misbehave on demand.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/harness.h"

namespace {

using namespace std::string_literals;
using quarn_test::Exists;
using quarn_test::FakeServer;
using quarn_test::ListDir;
using quarn_test::QuarnProcess;
using quarn_test::ReadFile;
using quarn_test::RedisServer;
using quarn_test::RunQuarn;
using quarn_test::TempDir;
using Clock = std::chrono::steady_clock;

const std::string kHeader = "Key,Count,Size,NeverExpire,AvgTtl(excluded never expire)\n";

std::string ReportName(const std::string& port, int db) {
  return "redis-analysis-127.0.0.1-" + port + "-" + std::to_string(db) + ".csv";
}

std::string Report(const std::string& folder, const std::string& port, int db) {
  std::string text;
  EXPECT_TRUE(ReadFile(folder + "/" + ReportName(port, db), &text)) << "database " << db;
  return text;
}

// The groups of a report and their key counts.
std::map<std::string, std::string> GroupCounts(const std::string& report) {
  std::map<std::string, std::string> counts;
  const auto rows = quarn_test::ParseCsv(report);
  for (size_t i = 1; i < rows.size(); ++i) counts[rows[i][0]] = rows[i][1];
  return counts;
}

// How often the server ran a command (lower case, as INFO commandstats
// names it) since its statistics were last reset; nothing when it never
// did.
std::optional<long long> Calls(RedisServer& server, const std::string& command) {
  quarn_test::Reply r = server.Command({"INFO", "commandstats"});
  const std::string info(r->str, r->len);
  const std::string field = "cmdstat_" + command + ":calls=";
  const size_t at = info.find(field);
  if (at == std::string::npos) return std::nullopt;
  return std::stoll(info.substr(at + field.size()));
}

// A loopback port just taken back from the kernel, with nothing listening.
uint16_t UnusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Waits until path exists; false when it does not within the deadline.
bool AwaitFile(const std::string& path, std::chrono::seconds deadline) {
  const auto until = Clock::now() + deadline;
  while (!Exists(path)) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(Size, AutoIsSerializedWhereDebugRunsAndMemoryWhereRefused) {
  struct Case {
    std::string config;         // one line of the server's configuration
    std::string explicit_size;  // the -size the default must agree with
    std::string err;            // what the default run says on stderr
  };
  const Case cases[] = {
      {"enable-debug-command yes", "serialized", ""},
      {"enable-debug-command no", "memory",
       "size: MEMORY USAGE, the bytes in memory (the server refuses DEBUG OBJECT, which gives the "
       "serialized length)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    RedisServer server({c.config});
    // Several types and two databases: the choice is made once, not per
    // database, and said once.
    for (int i = 0; i < 20; ++i) {
      server.Command({"SET", "s:" + std::to_string(i), std::string(i * 7, 'v')});
      server.Command({"RPUSH", "l:" + std::to_string(i), "a", "bb", std::to_string(i)});
    }
    server.Command({"SELECT", "1"});
    for (int i = 0; i < 20; ++i) {
      server.Command({"HSET", "h#" + std::to_string(i), "f", std::string(i, 'x'), "g", "1"});
      server.Command({"ZADD", "z#" + std::to_string(i), "1", "m", std::to_string(i), "n"});
    }
    server.Command({"SELECT", "0"});

    TempDir by_default, chosen;
    const quarn_test::Run run =
        RunQuarn({"-port", server.port_text(), "-reportPath", by_default.path()});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    const quarn_test::Run want = RunQuarn(
        {"-port", server.port_text(), "-reportPath", chosen.path(), "-size", c.explicit_size});
    EXPECT_EQ(want.status, 0) << want.out;
    EXPECT_EQ(want.err, "");
    for (int db : {0, 1}) {
      const std::string report = Report(by_default.path(), server.port_text(), db);
      EXPECT_EQ(GroupCounts(report).size(), 2u) << report;
      EXPECT_EQ(report, Report(chosen.path(), server.port_text(), db)) << "database " << db;
    }
  }
}

TEST(Ttl, RefusedTtlEndsTheRunWithoutAReport) {
  struct Case {
    std::vector<std::string> config;
    std::vector<std::string> login;  // the options that log in
    std::string refusal;             // part of the server's message
  };
  const Case cases[] = {
      {{}, {"-user", "nottl", "-password", "pw-ttl"}, "NOPERM"},
      {{"rename-command TTL \"\""}, {}, "ERR unknown command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refusal);
    RedisServer server(c.config);
    quarn_test::Reply r = server.Command({"ACL", "SETUSER", "nottl", "on", ">pw-ttl", "~*", "-@all",
                                          "+info", "+select", "+scan", "+debug", "+memory"});
    ASSERT_NE(r->type, REDIS_REPLY_ERROR) << r->str;
    server.Command({"SET", "a:1", "v"});
    server.Command({"SELECT", "1"});
    server.Command({"SET", "b:1", "v"});
    server.Command({"SELECT", "0"});
    TempDir dir;
    std::vector<std::string> args = {"-port", server.port_text(), "-reportPath", dir.path()};
    args.insert(args.end(), c.login.begin(), c.login.end());
    const auto start = Clock::now();
    const quarn_test::Run run = RunQuarn(args);
    const std::string head = "something wrong: database 0: the server refuses TTL (";
    const std::string tail = "): the user needs the +ttl right\n";
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.rfind(head, 0), 0u) << run.out;
    EXPECT_TRUE(run.out.ends_with(tail)) << run.out;
    EXPECT_NE(run.out.find(c.refusal, head.size()), std::string::npos) << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    // No report rather than one where every key seems to expire; and the
    // run ends there: database 1 is not swept either.
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{});
    EXPECT_LT(SecondsSince(start), 2.5) << "a refusal is not retried";
  }
}

TEST(Delimiters, EachGroupsTheKeysThatHoldIt) {
  RedisServer server;
  struct Case {
    std::string prefixes;  // as given to -prefixes
    std::vector<std::string> keys;
    std::map<std::string, std::string> groups;  // group: key count
  };
  // Every case has keys that hold none of the delimiters: they are not
  // counted, whatever the server's MATCH lets through.
  const Case cases[] = {
      {"]", {"a]1", "a]2", "b1"}, {{"a]*", "2"}}},
      {"\\\\", {"a\\1", "c\\\\d", "b1"}, {{"a\\*", "1"}, {"c\\*", "1"}}},
      {"\\", {"a\\1", "b1"}, {{"a\\*", "1"}}},  // a lone trailing backslash is one
      {"#,\\", {"a\\1", "h#1", "b1"}, {{"a\\*", "1"}, {"h#*", "1"}}},
      {"\\,", {"x,1", "x,2", "x\\1", "b1"}, {{"x,*", "2"}}},  // the backslash only escapes
      {"x\\,y", {"kx,y1", "kx,1", "ky1"}, {{"kx,y*", "1"}}},  // a comma inside a delimiter
      {"[", {"arr[1]", "arr1"}, {{"arr[*", "1"}}},
      {"\\[", {"arr[1]", "a\\b", "arr1"}, {{"arr[*", "1"}}},
      {"^", {"a^1", "b1"}, {{"a^*", "1"}}},
      // Unescaped, '^' first would negate the class and miss "::".
      {"^,:", {"::", "^x", "b1"}, {{":*", "1"}, {"^*", "1"}}},
      {"-", {"a-1", "b1"}, {{"a-*", "1"}}},
      // Unescaped, "x-z" would be a range without '-'.
      {"x,-,z", {"p-1", "pq"}, {{"p-*", "1"}}},
      // Three bytes; "←" shares the first two.
      {"→", {"a→1", "→b", "a←1", "b1"}, {{"a→*", "1"}, {"→*", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("-prefixes " + c.prefixes);
    server.Command({"FLUSHDB"});
    for (const std::string& key : c.keys) server.Command({"SET", key, "v"});
    TempDir dir;
    const quarn_test::Run run =
        RunQuarn({"-port", server.port_text(), "-reportPath", dir.path(), "-prefixes", c.prefixes});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const std::string report = Report(dir.path(), server.port_text(), 0);
    EXPECT_EQ(report.rfind(kHeader, 0), 0u) << report;
    EXPECT_EQ(GroupCounts(report), c.groups) << report;
  }
}

TEST(Options, MatchedExactlyThroughTheBinary) {
  RedisServer server({"requirepass pw-opt"});
  server.Command({"AUTH", "pw-opt"});
  server.Command({"SET", "a:1", "v"});
  server.Command({"SELECT", "3"});
  server.Command({"SET", "d:1", "v"});
  server.Command({"SELECT", "0"});
  const std::string port = server.port_text();
  struct Case {
    std::vector<std::string> args;  // and -reportPath
    int status;
    std::string out;           // all of stdout, or its start when it has no newline
    std::string err;           // the first line of stderr, before the usage text
    std::vector<int> reports;  // the databases reported
  };
  const std::string v = "quarn " QUARN_PROJECT_VERSION "\n";
  const Case cases[] = {
      // Neither a URL nor a prefix nor another case of a name is an option.
      {{"-ur", "redis://127.0.0.1:" + port},
       2,
       "",
       "option not defined: -ur (did you mean -uri?)",
       {}},
      {{"-po", port}, 2, "", "option not defined: -po (did you mean -port?)", {}},
      {{"-so", "x"}, 2, "", "option not defined: -so (did you mean -socket?)", {}},
      {{"-s", "x", "-port", port},
       2,
       "",
       "-socket does not go with -ip, -port or -uri: it names the server itself",
       {}},
      {{"--pipe", "5", "-port", port},
       2,
       "",
       "option not defined: --pipe (did you mean -pipeline?)",
       {}},
      {{"-Port", port}, 2, "", "option not defined: -Port (did you mean -port?)", {}},
      {{"-port", port, "-prefixes", ","},
       2,
       "",
       "invalid value \",\" for -prefixes: no delimiter to group keys by",
       {}},
      {{"-version=1"}, 2, "", "option takes no value: -version=1", {}},
      {{"-h"}, 2, "", "", {}},
      // The aliases reach the server and mean what they stand for.
      {{"-p", port, "-a", "pw-opt"}, 0, "", "", {0, 3}},
      {{"-u", "redis://:pw-opt@127.0.0.1:" + port + "/3"}, 0, "", "", {3}},
      {{"--port=" + port, "--password=pw-opt", "-n", "3"}, 0, "", "", {3}},
      {{"-port", port, "-a", "pw-wrong"}, 1, "something wrong: WRONGPASS", "", {}},
      {{"-version"}, 0, v, "", {}},
      {{"--version", "-port", port}, 0, v, "", {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string folder = dir.path() + "/r";
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-reportPath", folder});
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    const quarn_test::Run run = RunQuarn(args);
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    if (c.out.empty() || c.out.ends_with("\n")) {
      EXPECT_EQ(run.out, c.out);
    } else {
      EXPECT_EQ(run.out.rfind(c.out, 0), 0u) << run.out;
    }
    if (c.status == 2) {
      const std::string first = c.err.empty() ? "" : c.err + "\n";
      EXPECT_EQ(run.err.rfind(first + "Usage of ", 0), 0u) << run.err;
      // Said again last, where a terminal still shows it.
      EXPECT_TRUE(run.err.ends_with("SIGTERM.\n" + first)) << run.err;
    } else {
      EXPECT_EQ(run.err, "");
    }
    std::vector<std::string> want;
    for (int db : c.reports) want.push_back(ReportName(port, db));
    if (!c.reports.empty()) {
      EXPECT_EQ(ListDir(folder), want);
    } else {
      EXPECT_FALSE(Exists(folder)) << "nothing written without a server's yes";
    }
  }
}

TEST(Connect, RefusedAndUnresolvableFailAtOnceNamingTheAddress) {
  const std::string unused = std::to_string(UnusedPort());
  struct Case {
    std::vector<std::string> args;
    std::string out_start;
    double seconds;  // a loose bound: five retries' back-off alone take 3.1 s
  };
  const Case cases[] = {
      {{"-port", unused, "-retries", "0"},
       "something wrong: cannot connect to 127.0.0.1:" + unused + ": Connection refused\n",
       10},
      {{"-ip", "no-such-host.invalid", "-port", "6379"},
       "something wrong: cannot connect to no-such-host.invalid:6379: ",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    TempDir dir;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-reportPath", dir.path() + "/r"});
    const auto start = Clock::now();
    const quarn_test::Run run = RunQuarn(args);
    EXPECT_LT(SecondsSince(start), c.seconds);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.rfind(c.out_start, 0), 0u) << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    EXPECT_FALSE(Exists(dir.path() + "/r"));
  }
}

TEST(Connect, SilentPeerFailsAfterOneTimeOut) {
  // With the default five retries, each with its own time-out of 1 s and
  // 3.1 s of back-off between them, a retried run would take over 9 s.
  for (const std::vector<std::string>& login :
       {std::vector<std::string>{}, std::vector<std::string>{"-password", "pw"}}) {
    SCOPED_TRACE(login.empty() ? "no password" : "AUTH unanswered");
    quarn_test::SilentServer peer;
    TempDir dir;
    std::vector<std::string> args = {"-port", peer.port_text(), "-timeout",
                                     "1",     "-reportPath",    dir.path()};
    args.insert(args.end(), login.begin(), login.end());
    const auto start = Clock::now();
    const quarn_test::Run run = RunQuarn(args);
    EXPECT_LT(SecondsSince(start), 5.0) << "one time-out, not six";
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.rfind("something wrong: ", 0), 0u) << run.out;
    EXPECT_NE(run.out.find("timed out"), std::string::npos) << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    EXPECT_EQ(peer.connections(), 1);
  }
}

TEST(Connect, TimeOutNamesTheOldestAwaitedCommand) {
  struct Case {
    std::string name;
    // The first command the fake leaves unanswered, with all after it.
    std::function<bool(const std::vector<std::string>&)> silent_from;
    std::string out;
  };
  const Case cases[] = {
      {"TTL", [](const auto& c) { return c[0] == "TTL"; },
       "something wrong: database 0: TTL failed: timed out\n"},
      {"DEBUG OBJECT",
       [](const auto& c) { return c[0] == "DEBUG" && !c[2].starts_with("quarn:probe"); },
       "something wrong: database 0: DEBUG OBJECT failed: timed out\n"},
      // The next page is asked for before the first page's keys.
      {"second page", [](const auto& c) { return c[0] == "SCAN" && c[1] == "7"; },
       "something wrong: database 0: SCAN 7 failed: timed out\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> silent{false};
    FakeServer fake([&](const std::vector<std::string>& cmd, bool*) -> std::string {
      if (silent || c.silent_from(cmd)) {
        silent = true;
        return "";
      }
      if (cmd[0] == "INFO") return quarn_test::KeyspaceReply({0});
      if (cmd[0] == "SELECT") return "+OK\r\n";
      if (cmd[0] == "SCAN" && cmd[1] == "0") return quarn_test::ScanReply("7", {"a:1", "a:2"});
      if (cmd[0] == "SCAN") return quarn_test::ScanReply("0", {"a:3"});
      if (cmd[0] == "TTL") return quarn_test::Int(-1);
      if (cmd[0] == "DEBUG" && cmd[2].starts_with("quarn:probe")) {
        return quarn_test::Error("ERR no such key");
      }
      if (cmd[0] == "DEBUG") return quarn_test::DebugReply(10);
      return quarn_test::Error("ERR unknown command");
    });
    TempDir dir;
    // -max-block 0: the fake knows no MEMORY USAGE to tell a key's cost.
    const quarn_test::Run run =
        RunQuarn({"-port", fake.port_text(), "-reportPath", dir.path(), "-timeout", "1",
                  "-retries", "0", "-max-block", "0"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, c.out);
    EXPECT_TRUE(silent) << "the fake never went silent";
  }
}

TEST(BeforeTheSweep, DatabaseOutOfRangeFailsBeforeAnyScan) {
  RedisServer server;  // 16 databases
  server.Command({"SET", "a:1", "v"});
  server.Command({"CONFIG", "RESETSTAT"});
  TempDir dir;
  const quarn_test::Run run =
      RunQuarn({"-port", server.port_text(), "-reportPath", dir.path(), "-db", "0,99"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "something wrong: database 99: SELECT failed: ERR DB index is out of range\n");
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{}) << "no report for database 0";
  EXPECT_EQ(Calls(server, "scan"), std::nullopt);
  EXPECT_GE(Calls(server, "select").value_or(0), 2) << "both databases were tried";
}

TEST(BeforeTheSweep, UnwritableFolderFailsBeforeAnyScan) {
  RedisServer server;
  server.Command({"SET", "a:1", "v"});
  TempDir dir;
  const std::string file = dir.path() + "/file";
  quarn_test::WriteFile(file, "not a folder");
  // A folder that exists but where no one may create a file, root
  // included; and a folder that cannot be created.
  std::vector<std::string> folders = {file, file + "/sub"};
  if (Exists("/proc/self/fd")) folders.push_back("/proc/self");
  for (const std::string& folder : folders) {
    SCOPED_TRACE(folder);
    server.Command({"CONFIG", "RESETSTAT"});
    const quarn_test::Run run = RunQuarn({"-port", server.port_text(), "-reportPath", folder});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out.rfind("something wrong: cannot write the reports", 0), 0u) << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
    EXPECT_EQ(Calls(server, "scan"), std::nullopt);
  }
  std::string content;
  ASSERT_TRUE(ReadFile(file, &content));
  EXPECT_EQ(content, "not a folder");
}

// Databases 0 and 2 finish at once; database 1 holds enough keys for the
// rate to keep it busy for a while.
class Busy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new RedisServer();
    server_->Command({"DEBUG", "POPULATE", "50", "a"});
    server_->Command({"SELECT", "1"});
    server_->Command({"DEBUG", "POPULATE", "20000", "b"});
    server_->Command({"SELECT", "2"});
    server_->Command({"DEBUG", "POPULATE", "50", "c"});
    server_->Command({"SELECT", "0"});
  }
  static void TearDownTestSuite() { delete server_; }
  static std::string Port() { return server_->port_text(); }
  static RedisServer* server_;
};

RedisServer* Busy::server_ = nullptr;

TEST_F(Busy, EachReportIsWrittenWhenItsDatabaseIsDone) {
  TempDir dir;
  // 20000 keys at 10000 a second: two seconds on database 1.
  QuarnProcess quarn({"-port", Port(), "-reportPath", dir.path(), "-rate", "10000"});
  ASSERT_TRUE(AwaitFile(dir.path() + "/" + ReportName(Port(), 0), std::chrono::seconds(20)));
  EXPECT_FALSE(Exists(dir.path() + "/" + ReportName(Port(), 1)));
  EXPECT_FALSE(Exists(dir.path() + "/" + ReportName(Port(), 2)));
  EXPECT_EQ(GroupCounts(Report(dir.path(), Port(), 0)),
            (std::map<std::string, std::string>{{"a:*", "50"}}));
  const quarn_test::Run run = quarn.Wait();
  EXPECT_EQ(run.status, 0) << run.out;
  // The three reports, and neither the probe of the folder nor a
  // temporary file left beside them.
  EXPECT_EQ(ListDir(dir.path()),
            (std::vector<std::string>{ReportName(Port(), 0), ReportName(Port(), 1),
                                      ReportName(Port(), 2)}));
  EXPECT_EQ(GroupCounts(Report(dir.path(), Port(), 1)),
            (std::map<std::string, std::string>{{"b:*", "20000"}}));
}

TEST_F(Busy, StopSignalKeepsFinishedReportsOnly) {
  struct Case {
    int signo;
    int status;
  };
  for (const Case& c : {Case{SIGINT, 130}, Case{SIGTERM, 143}}) {
    SCOPED_TRACE(strsignal(c.signo));
    TempDir dir;
    const std::string older = dir.path() + "/" + ReportName(Port(), 1);
    quarn_test::WriteFile(older, "an older report\n");
    QuarnProcess quarn(
        {"-port", Port(), "-reportPath", dir.path(), "-rate", "4000", "-progress", "always"});
    ASSERT_TRUE(AwaitFile(dir.path() + "/" + ReportName(Port(), 0), std::chrono::seconds(20)));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // well into database 1
    quarn.Signal(c.signo);
    const quarn_test::Run run = quarn.Wait();
    EXPECT_EQ(run.status, c.status) << run.out;
    EXPECT_EQ(run.out, "something wrong: interrupted\n");
    EXPECT_TRUE(run.err.ends_with("\r\033[K")) << "the progress line is cleared";
    EXPECT_EQ(ListDir(dir.path()),
              (std::vector<std::string>{ReportName(Port(), 0), ReportName(Port(), 1)}))
        << "no temporary file, nothing for database 2";
    std::string text;
    ASSERT_TRUE(ReadFile(older, &text));
    EXPECT_EQ(text, "an older report\n");
    EXPECT_EQ(GroupCounts(Report(dir.path(), Port(), 0)),
              (std::map<std::string, std::string>{{"a:*", "50"}}));
  }
}

TEST(Signals, SecondSignalEndsTheRunAtOnce) {
  RedisServer server;
  server.Command({"DEBUG", "POPULATE", "20000", "k"});
  TempDir dir;
  QuarnProcess quarn({"-port", server.port_text(), "-reportPath", dir.path(), "-rate", "4000"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The server stalls: quarn waits for a reply that comes only after the
  // stall, a wait the first signal need not cut short; the second must.
  std::thread stall([&] { server.Command({"DEBUG", "SLEEP", "4"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  quarn.Signal(SIGINT);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto second = Clock::now();
  quarn.Signal(SIGINT);
  const quarn_test::Run run = quarn.Wait();
  const double took = SecondsSince(second);
  stall.join();
  EXPECT_EQ(run.status, 130) << run.out;
  EXPECT_LT(took, 2.0) << "not waiting for the stall to end";
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{}) << "no temporary file left";
}

TEST(Rate, NoSecondExceedsTheRateEvenAfterAStall) {
  RedisServer server;
  server.Command({"DEBUG", "POPULATE", "6000", "k"});
  server.Command({"CONFIG", "RESETSTAT"});
  constexpr long long kRate = 2000;
  // The server's own count of TTL calls, read over a second connection.
  redisContext* sampler = redisConnect("127.0.0.1", server.port());
  ASSERT_TRUE(sampler != nullptr && sampler->err == 0);
  // When a count arrived: the server took it just before, also when a
  // stall held the request back.
  struct Sample {
    double at;
    long long calls;
  };
  std::vector<Sample> samples;
  const auto start = Clock::now();
  auto sample = [&] {
    quarn_test::Reply r(static_cast<redisReply*>(redisCommand(sampler, "INFO commandstats")));
    if (r == nullptr) return false;
    const std::string info(r->str, r->len);
    const std::string field = "cmdstat_ttl:calls=";
    const size_t at = info.find(field);
    samples.push_back({SecondsSince(start),
                       at == std::string::npos ? 0 : std::stoll(info.substr(at + field.size()))});
    return true;
  };
  std::atomic<bool> done{false};
  std::thread sampling([&] {
    while (!done && sample()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  TempDir dir;
  QuarnProcess quarn(
      {"-port", server.port_text(), "-reportPath", dir.path(), "-rate", std::to_string(kRate)});
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  quarn_test::Reply slept = server.Command({"DEBUG", "SLEEP", "1"});
  EXPECT_EQ(slept->type, REDIS_REPLY_STATUS);
  const quarn_test::Run run = quarn.Wait();
  done = true;
  sampling.join();
  sample();  // after the end
  redisFree(sampler);
  EXPECT_EQ(run.status, 0) << run.out;
  ASSERT_GE(samples.size(), 10u);
  EXPECT_EQ(samples.back().calls, 6000);
  // Every pair of counts at most a second apart: at most the rate, and a
  // fifth more for the sampling, whose moments are the test's and not the
  // server's (the limiter's own bound is checked on a simulated clock).
  long long busiest = 0;
  std::string when;
  for (size_t i = 0; i < samples.size(); ++i) {
    for (size_t j = i + 1; j < samples.size() && samples[j].at - samples[i].at <= 1.0; ++j) {
      if (samples[j].calls - samples[i].calls <= busiest) continue;
      busiest = samples[j].calls - samples[i].calls;
      when =
          "from " + std::to_string(samples[i].at) + " s to " + std::to_string(samples[j].at) + " s";
    }
  }
  EXPECT_LE(busiest, kRate * 12 / 10) << when;
  EXPECT_GE(busiest, kRate / 2) << "the samples saw the sweep";
}

TEST(NothingToReport, SaysHowManyKeysTheServerHolds) {
  RedisServer server;
  {
    TempDir dir;
    const quarn_test::Run run = RunQuarn({"-port", server.port_text(), "-reportPath", dir.path()});
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "nothing to report: the server holds no keys\n");
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{});
  }
  server.Command({"SET", "plain", "v"});
  server.Command({"SET", "a:1", "v"});
  server.Command({"SELECT", "2"});
  server.Command({"SET", "other", "v"});
  server.Command({"SELECT", "0"});
  struct Case {
    std::vector<std::string> args;
    std::string err;
    std::vector<int> header_only;  // the databases with a report of no group
  };
  const Case cases[] = {
      {{"-prefixes", "#"},
       "nothing to report: the databases swept hold 3 keys and none of them holds a delimiter of "
       "-prefixes\n",
       {0, 2}},
      {{"-prefixes", "#", "-db", "0"},
       "nothing to report: the databases swept hold 2 keys and none of them holds a delimiter of "
       "-prefixes\n",
       {0}},
      {{}, "", {2}},  // a:1 is reported
      // a:1 holds a delimiter: what left it out is said
      {{"-match", "b*"},
       "nothing to report: the databases swept hold 3 keys and none that matches -match, and "
       "holds a delimiter of -prefixes\n",
       {0, 2}},
      {{"-type", "list"},
       "nothing to report: the databases swept hold 3 keys and none that is of a type of -type, "
       "and holds a delimiter of -prefixes\n",
       {0, 2}},
      {{"-match", "a*", "-type", "hash,set"},
       "nothing to report: the databases swept hold 3 keys and none that matches -match, is of a "
       "type of -type, and holds a delimiter of -prefixes\n",
       {0, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "defaults" : c.args.back());
    TempDir dir;
    std::vector<std::string> args = {"-port", server.port_text(), "-reportPath", dir.path()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const quarn_test::Run run = RunQuarn(args);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
    for (int db : c.header_only) EXPECT_EQ(Report(dir.path(), server.port_text(), db), kHeader);
  }
}

TEST(Progress, NeverWiderThanTheTerminal) {
  RedisServer server;
  server.Command({"DEBUG", "POPULATE", "3000", "p"});
  for (int columns : {40, 20}) {
    SCOPED_TRACE(std::to_string(columns) + " columns");
    TempDir dir;
    std::string shown;
    // About a second: several redraws of a line of some 50 characters.
    const int status = quarn_test::RunOnTerminal(
        {"-port", server.port_text(), "-reportPath", dir.path(), "-rate", "3000"}, columns, &shown);
    ASSERT_EQ(status, 0) << shown;
    size_t drawn = 0;
    size_t widest = 0;
    size_t from = 0;
    while (from <= shown.size()) {
      const size_t cr = std::min(shown.find('\r', from), shown.size());
      std::string segment = shown.substr(from, cr - from);
      from = cr + 1;
      if (segment.starts_with("\033[K")) segment.erase(0, 3);
      if (segment.empty()) continue;
      ++drawn;
      widest = std::max(widest, segment.size());
      EXPECT_LT(segment.size(), static_cast<size_t>(columns)) << segment;
      EXPECT_EQ(segment.find('\n'), std::string::npos) << segment;
    }
    EXPECT_GE(drawn, 3u) << shown;
    // The line is cut, not dropped.
    EXPECT_GE(widest + 3, static_cast<size_t>(columns)) << shown;
  }
}

}  // namespace
