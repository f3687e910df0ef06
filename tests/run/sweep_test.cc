// The tool against a real redis-server started for these tests.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "analysis.h"
#include "tests/harness.h"
#include "util.h"

namespace {

using namespace std::string_literals;
using quarn_test::Exists;
using quarn_test::ListDir;
using quarn_test::ReadFile;
using quarn_test::RedisServer;
using quarn_test::Reply;
using quarn_test::RunQuarn;
using quarn_test::TempDir;

// Keep this an array and not a pointer: the sweep test uses sizeof to get the header's length and
// takes off one for the closing NUL.
const char kHeader[] = "Key,Count,Size,NeverExpire,AvgTtl(excluded never expire)\n";

// What a report must say about one group, worked out apart from the tool.
struct Expected {
  std::string key;
  uint64_t count = 0;
  uint64_t size = 0;
  uint64_t never_expire = 0;
  quarn::uint128 ttl_sum_before = 0;  // TTLs read before the run...
  quarn::uint128 ttl_sum_after = 0;   // ...and after it: the run's lie between
};

// The group by the plainest reading of the rule: walk the key byte by byte
// and take the first delimiter that starts there, the earlier in the list on
// a tie.
std::optional<std::string> NaiveGroup(const std::string& key,
                                      const std::vector<std::string>& delims) {
  for (size_t i = 0; i < key.size(); ++i) {
    for (const std::string& d : delims) {
      // An empty delimiter would match at byte 0 and put the key in the group "*", so it is
      // skipped. Near the end of the key, compare() looks only at the bytes that are left, so a
      // longer delimiter cannot match there. With "#" and ":", "a#b:7" gives "a#*" and "::double"
      // gives ":*".
      if (!d.empty() && key.compare(i, d.size(), d) == 0) return key.substr(0, i) + d + "*";
    }
  }
  // No delimiter at all, as in "nodelim": callers leave such a key out of the counts and sums.
  return std::nullopt;
}

// The tests of this suite share one server and one connection to it, so the selected database is
// state that carries over from call to call. Write, DebugSize and Ttl act on whichever database
// was selected last; a test that uses several must send SELECT first.
class Sweep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new RedisServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Runs before each test. FLUSHALL drops the keys of the test before, and SELECT 0 undoes its
  // last SELECT; the sweep test, for one, leaves the connection on another database.
  void SetUp() override {
    Cmd({"FLUSHALL"});
    Cmd({"SELECT", "0"});
  }

  static Reply Cmd(const std::vector<std::string>& args) {
    Reply r = server_->Command(args);
    // The text after << is built only when the check fails. That matters because an integer reply
    // has no string to read, while an error reply does.
    EXPECT_NE(r->type, REDIS_REPLY_ERROR) << args[0] << ": " << std::string(r->str, r->len);
    return r;
  }

  // Writes a key of the given kind with a value of roughly `weight` bytes.
  static void Write(const std::string& key, int kind, int weight) {
    // A weight of 0 gives an empty string, which still creates a key in each of the six cases.
    const std::string v(static_cast<size_t>(weight), 'v');
    switch (kind % 6) {
      case 0:
        Cmd({"SET", key, v});
        break;
      case 1:
        Cmd({"HSET", key, "f1", v, "f2", "x"});
        break;
      case 2:
        Cmd({"RPUSH", key, v, "a", "b"});
        break;
      case 3:
        Cmd({"SADD", key, v, "m1", "m2"});
        break;
      case 4:
        Cmd({"ZADD", key, "1", v, "2", "z"});
        break;
      case 5:
        Cmd({"XADD", key, "*", "field", v});
        break;
    }
  }

  // Reads the size from the server's own DEBUG OBJECT reply, a line of name:value tokens parted by
  // spaces, so that the expected sizes do not come from the tool.
  static uint64_t DebugSize(const std::string& key) {
    Reply r = Cmd({"DEBUG", "OBJECT", key});
    const std::string text(r->str, r->len);
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find(' ', start);
      if (end == std::string::npos) end = text.size();
      const std::string token = text.substr(start, end - start);
      // rfind with position 0 is a "starts with" test, and 17 is the length of
      // "serializedlength:", so the number begins right there.
      if (token.rfind("serializedlength:", 0) == 0) return std::stoull(token.substr(17));
      start = end + 1;
    }
    ADD_FAILURE() << "no serializedlength in " << text;
    return 0;
  }

  // Whole seconds left, or -1 for a key without expiry; the callers branch on that value.
  static long long Ttl(const std::string& key) { return Cmd({"TTL", key})->integer; }

  static std::string Port() { return server_->port_text(); }

  static RedisServer* server_;
};

RedisServer* Sweep::server_ = nullptr;

// The server's TTLs only count down while the test runs, so no exact average can be expected.
// Reading them before and after both runs gives an upper and a lower bound; counts, sizes and
// group names must match exactly.
TEST_F(Sweep, ReportsMatchAnIndependentComputation) {
  // The command line run below gets no -prefixes, so the tool's default has to group these keys as
  // this list does.
  const std::vector<std::string> delims = {"#", ":"};
  std::map<uint64_t, std::vector<std::string>> written;
  // The seed is fixed so that a failure comes back with the same keys when the same build runs
  // again.
  std::mt19937 rng(20261220);
  const std::vector<std::string> prefixes = {
      "user:", "order#", "sess:", "cache:v2:", "a#b:", ":lead", "#hash", "img:", "q#", "x"};
  for (uint64_t db : {0u, 2u}) {
    Cmd({"SELECT", std::to_string(db)});
    // Enough keys in database 0 for SCAN to need several pages.
    for (int i = 0; i < (db == 0 ? 12000 : 1500); ++i) {
      // The running number keeps keys unique within a database; a repeat would be counted twice
      // here but exist once on the server. It also varies the groups: "x5" has none, while
      // "x5:tail#x" makes a group "x5:*" of its own.
      const std::string key =
          prefixes[rng() % prefixes.size()] + std::to_string(i) + (rng() % 4 == 0 ? ":tail#x" : "");
      Write(key, static_cast<int>(rng() % 6), static_cast<int>(rng() % 300));
      // About a third of the keys expire, the earliest after 1000 seconds, so that none vanishes
      // between the first and the last reading.
      if (rng() % 3 == 0) Cmd({"EXPIRE", key, std::to_string(1000 + rng() % 100000)});
      written[db].push_back(key);
    }
    // Names that need quoting in a CSV, hold a NUL or are not UTF-8. The s suffix keeps the full
    // length; without it the NUL key would end at "nul".
    for (const std::string& key :
         {"comma,key:1"s, "quote\"key:1"s, "cr\rkey:1"s, "lf\nkey:1"s, "nul\0key:1"s, "\xff\xfe:1"s,
          "nodelim"s, "::double"s, "multi#a:b"s}) {
      Cmd({"SET", key, "value"});
      written[db].push_back(key);
    }
  }
  // Listed by the server, but no key holds a delimiter.
  Cmd({"SELECT", "7"});
  Cmd({"SET", "plain1", "v"});
  Cmd({"SET", "plain2", "v"});
  written[7] = {"plain1", "plain2"};

  // Work out every group before the run...
  std::map<uint64_t, std::map<std::string, Expected>> expected;
  for (const auto& [db, keys] : written) {
    Cmd({"SELECT", std::to_string(db)});
    for (const std::string& key : keys) {
      const std::optional<std::string> group = NaiveGroup(key, delims);
      if (!group) continue;
      Expected& e = expected[db][*group];
      e.key = *group;
      ++e.count;
      e.size += DebugSize(key);
      const long long ttl = Ttl(key);
      if (ttl == -1) {
        ++e.never_expire;
      } else {
        e.ttl_sum_before += static_cast<uint64_t>(ttl);
      }
    }
  }
  // The loop skipped both keys of database 7, so it made no entry for it. The empty one added here
  // makes the test expect a report with no groups, and a CSV with just its header.
  expected.try_emplace(7);

  // ...run the tool twice, once in-process for exact sizes, once as operators do...
  quarn::RunOptions options;
  options.prefixes = delims;
  quarn::Analysis analysis(options);
  ASSERT_TRUE(analysis.Open("127.0.0.1", server_->port(), "").ok());
  ASSERT_TRUE(analysis.Start().ok());
  analysis.Close();
  TempDir dir;
  const quarn_test::Run run = RunQuarn({"-port", Port(), "-reportPath", dir.path() + "/r"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");

  // ...and read the TTLs again after it.
  for (const auto& [db, keys] : written) {
    Cmd({"SELECT", std::to_string(db)});
    for (const std::string& key : keys) {
      const std::optional<std::string> group = NaiveGroup(key, delims);
      if (!group) continue;
      const long long ttl = Ttl(key);
      // Keys without expiry answer -1 and must not lower the sum; they were counted as
      // never_expire in the first pass.
      if (ttl >= 0) expected[db][*group].ttl_sum_after += static_cast<uint64_t>(ttl);
    }
  }

  ASSERT_EQ(analysis.Reports.size(), expected.size());
  for (auto& [db, groups] : expected) {
    std::vector<Expected> order;
    for (auto& [name, e] : groups) order.push_back(e);
    // The report's order: largest size first, equal sizes by name. Names are unique within a
    // database, so exactly one order is right and the rows can be compared by index.
    std::sort(order.begin(), order.end(), [](const Expected& a, const Expected& b) {
      return a.size != b.size ? a.size > b.size : a.key < b.key;
    });

    std::vector<quarn::Report> got;
    ASSERT_TRUE(analysis.Reports[db].Load(&got).ok());
    ASSERT_EQ(got.size(), order.size()) << "database " << db;
    std::string text;
    ASSERT_TRUE(ReadFile(
        dir.path() + "/r/redis-analysis-127.0.0.1-" + Port() + "-" + std::to_string(db) + ".csv",
        &text));
    const auto rows = quarn_test::ParseCsv(text);
    ASSERT_EQ(rows.size(), order.size() + 1) << "database " << db;
    // Compared with the raw text, as parsing would hide how the header line is ended.
    EXPECT_EQ(text.substr(0, sizeof kHeader - 1), kHeader);

    for (size_t i = 0; i < order.size(); ++i) {
      const Expected& e = order[i];
      // Say a group has 3 keys, one without expiry, and the others read 100 and 200 seconds before
      // and 99 and 199 after. Then with_ttl is 2, and the average must lie from 149 to 150.
      const uint64_t with_ttl = e.count - e.never_expire;
      const uint64_t avg_high = quarn::RoundedAverage(e.ttl_sum_before, with_ttl);
      const uint64_t avg_low = quarn::RoundedAverage(e.ttl_sum_after, with_ttl);
      SCOPED_TRACE("database " + std::to_string(db) + " group " + e.key);
      EXPECT_EQ(got[i].Key, e.key);
      EXPECT_EQ(got[i].Count, e.count);
      EXPECT_EQ(got[i].Size, e.size);
      EXPECT_EQ(got[i].NeverExpire, e.never_expire);
      EXPECT_GE(got[i].AvgTtl, avg_low);
      EXPECT_LE(got[i].AvgTtl, avg_high);

      const std::vector<std::string>& row = rows[i + 1];
      ASSERT_EQ(row.size(), 5u);
      EXPECT_EQ(row[0], e.key);
      EXPECT_EQ(row[1], std::to_string(e.count));
      // The CSV holds a size formatted for people, so the exact number can be checked only on the
      // in-process result above.
      EXPECT_EQ(row[2], quarn::FormatHumanSize(e.size));
      EXPECT_EQ(row[3], std::to_string(e.never_expire));
      EXPECT_GE(std::stoull(row[4]), avg_low);
      EXPECT_LE(std::stoull(row[4]), avg_high);
    }
  }
  // Nothing but the reports: no temporary file is left behind.
  EXPECT_EQ(ListDir(dir.path() + "/r").size(), 3u);

  // One request at a time, and a pipeline far smaller than a page, give the
  // same bytes (the TTLs counted down meanwhile, so compare with TTLs cut).
  auto without_ttls = [](const std::string& folder) {
    std::string all;
    for (const std::string& name : ListDir(folder)) {
      std::string text;
      EXPECT_TRUE(ReadFile(folder + "/" + name, &text));
      for (const auto& row : quarn_test::ParseCsv(text)) {
        all += name;
        // Leaves out the last column, the average TTL. Written as i + 1 < size so that an empty
        // row does not wrap around below zero.
        for (size_t i = 0; i + 1 < row.size(); ++i) all += "|" + row[i];
        all += "\n";
      }
    }
    return all;
  };
  const std::string want = without_ttls(dir.path() + "/r");
  for (const char* pipeline : {"1", "7"}) {
    TempDir other;
    const quarn_test::Run r =
        RunQuarn({"-port", Port(), "-reportPath", other.path(), "-pipeline", pipeline});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(without_ttls(other.path()), want) << "-pipeline " << pipeline;
  }
}

TEST_F(Sweep, PipelineDepthDoesNotChangeAByte) {
  // No expiries, so every byte must be the same, TTL column included.
  for (int i = 0; i < 9000; ++i) {
    Cmd({"SET", "g" + std::to_string(i % 37) + ":" + std::to_string(i), std::string(i % 11, 'x')});
  }
  // These numbers are 3, 40, 77 and so on up to 3666, each 3 modulo 37, so every DEL hits a key.
  // Group g3 shrinks from 244 keys to 144 but stays in the report.
  for (int i = 0; i < 100; ++i) Cmd({"DEL", "g3:" + std::to_string(i * 37 + 3)});
  std::string want;
  for (const std::string pipeline : {"1", "2", "256", "default", "100000"}) {
    TempDir dir;
    std::vector<std::string> args = {"-port", Port(), "-reportPath", dir.path()};
    // "default" is no value for the tool: it stands for a run without the option.
    if (pipeline != "default") args.insert(args.end(), {"-pipeline", pipeline});
    const quarn_test::Run run = RunQuarn(args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::string text;
    ASSERT_TRUE(ReadFile(dir.path() + "/redis-analysis-127.0.0.1-" + Port() + "-0.csv", &text));
    // The first depth, 1, supplies the reference that the deeper ones are compared with.
    if (want.empty()) {
      want = text;
      // The header and one row for each of the 37 groups.
      EXPECT_EQ(quarn_test::ParseCsv(text).size(), 38u);
    }
    EXPECT_EQ(text, want) << "-pipeline " << pipeline;
  }
}

TEST_F(Sweep, RerunReplacesAStaleReportAndGivesIdenticalFiles) {
  for (int i = 0; i < 200; ++i) {
    Cmd({"SET", "k" + std::to_string(i % 7) + ":" + std::to_string(i), std::string(i % 5, 'x')});
  }
  TempDir dir;
  // Two levels below the temporary folder, so the first run has to create both.
  const std::string folder = dir.path() + "/nested/reports";
  const std::string file = folder + "/redis-analysis-127.0.0.1-" + Port() + "-0.csv";
  ASSERT_EQ(RunQuarn({"-port", Port(), "-reportPath", folder}).status, 0);
  std::string first;
  ASSERT_TRUE(ReadFile(file, &first));

  // The stale file is longer than the new report, so writing over it without cutting it off would
  // leave the z's at the end.
  quarn_test::WriteFile(file, first + std::string(100000, 'z') + "\n");
  ASSERT_EQ(RunQuarn({"-port", Port(), "-reportPath", folder}).status, 0);
  std::string second;
  ASSERT_TRUE(ReadFile(file, &second));
  EXPECT_EQ(second, first);
  // Compares the listing with a one-element list of its own first name, which holds only if the
  // folder has a single entry.
  EXPECT_EQ(ListDir(folder), std::vector<std::string>{ListDir(folder)[0]});

  // A report is data, not a program.
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);
}

TEST_F(Sweep, DelimiterOptions) {
  Cmd({"SET", "arr[1]", "v"});
  Cmd({"SET", "arr[2]", "v"});
  Cmd({"SET", "a:b", "v"});
  Cmd({"SET", "a::b", "v"});
  Cmd({"SET", "c::d::e", "v"});
  struct Case {
    std::string prefixes;
    std::vector<std::string> groups;  // in report order: equal sizes by name
  };
  // The backslash does not show up in the group name "arr[*". In the first case a:* and arr[* hold
  // two keys each and c:* one, so size puts c:* last, and ':' sorts before 'r'. The last case
  // matches nothing, yet its CSV must still exist.
  const Case cases[] = {
      {"\\[,:", {"a:*", "arr[*", "c:*"}},  // a:b and a::b both fall into a:*
      {"::", {"a::*", "c::*"}},            // a:b is scanned but holds no "::"
      {"#", {}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const quarn_test::Run run =
        RunQuarn({"-port", Port(), "-prefixes", c.prefixes, "-reportPath", dir.path()});
    ASSERT_EQ(run.status, 0) << c.prefixes << run.out << run.err;
    std::string text;
    ASSERT_TRUE(ReadFile(dir.path() + "/redis-analysis-127.0.0.1-" + Port() + "-0.csv", &text));
    const auto rows = quarn_test::ParseCsv(text);
    std::vector<std::string> groups;
    for (size_t i = 1; i < rows.size(); ++i) groups.push_back(rows[i][0]);
    EXPECT_EQ(groups, c.groups) << c.prefixes;
  }
}

// Differs from a database whose keys hold no delimiter: that one gets a file with a header, while
// a server without keys gets none.
TEST_F(Sweep, EmptyServerCreatesTheFolderAndNoFile) {
  TempDir dir;
  const quarn_test::Run run = RunQuarn({"-port", Port(), "-reportPath", dir.path() + "/r"});
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(Exists(dir.path() + "/r"));
  EXPECT_TRUE(ListDir(dir.path() + "/r").empty());
}

TEST_F(Sweep, UnwritableReportFolderFails) {
  Cmd({"SET", "a:1", "v"});
  TempDir dir;
  // A regular file sits where the folder should be. Unlike a folder without write permission, this
  // stops root as well.
  const std::string folder = dir.path() + "/file";
  quarn_test::WriteFile(folder, "not a folder");
  const quarn_test::Run run = RunQuarn({"-port", Port(), "-reportPath", folder});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out.rfind("something wrong: ", 0), 0u) << run.out;
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1);
  std::string content;
  ASSERT_TRUE(ReadFile(folder, &content));
  EXPECT_EQ(content, "not a folder");
}

TEST(Server, RefusesDebug) {
  // Needs a server of its own: the suite's shared one has to allow DEBUG, which DebugSize calls.
  RedisServer server({"enable-debug-command no"});
  server.Command({"SET", "a:1", "value"});
  server.Command({"SET", "a:2", "value"});
  TempDir dir;
  const quarn_test::Run run =
      RunQuarn({"-port", server.port_text(), "-reportPath", dir.path(), "-size", "serialized"});
  // Every size would be 0: no report, and the -size that works.
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("the server refuses DEBUG OBJECT"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("-size memory or -size auto works without it"), std::string::npos)
      << run.out;
  EXPECT_TRUE(ListDir(dir.path()).empty());
}

TEST(Server, Password) {
  const std::string password = "pw-7f3a-secret";
  RedisServer server({"requirepass " + password});
  // The password applies to the test's own connection too, so it must log in before it can write
  // the key.
  server.Command({"AUTH", password});
  server.Command({"SET", "a:1", "v"});
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out_start;
    std::string out_end;  // what to give, after the server's words
  };
  const Case cases[] = {
      {{"-password", password}, 0, "", ""},
      {{"-password", "wrong-guess"},
       1,
       "something wrong: WRONGPASS",
       " (check -user and -password, or REDISCLI_AUTH)\n"},
      {{},
       1,
       "something wrong: cannot list the databases (INFO keyspace): NOAUTH",
       " (the server needs a password: -password, or REDISCLI_AUTH, and -user for an ACL user)\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> args = {"-port", server.port_text(), "-reportPath", dir.path() + "/r"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const quarn_test::Run run = RunQuarn(args);
    SCOPED_TRACE(c.out_start);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out.rfind(c.out_start, 0), 0u) << run.out;
    EXPECT_TRUE(run.out.ends_with(c.out_end)) << run.out;
    EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), c.status == 0 ? 0 : 1) << run.out;
    // Checked in every case, the successful one included: the server's password must not appear in
    // either output.
    EXPECT_EQ(run.out.find(password), std::string::npos);
    EXPECT_EQ(run.err.find(password), std::string::npos);
    if (c.status == 0) {
      // Only database 0 has a key, so one report is expected.
      EXPECT_EQ(ListDir(dir.path() + "/r").size(), 1u);
    } else if (c.args.size() == 2) {
      EXPECT_FALSE(Exists(dir.path() + "/r"));  // a refused login writes nothing
    }
  }
}

TEST(Server, RefusedConnection) {
  TempDir dir;
  // Stays in scope while the tool runs, so the port is still held by this object when the
  // connection is tried.
  const quarn_test::RefusingPort refusing;
  const uint16_t port = refusing.port();
  const quarn_test::Run run =
      RunQuarn({"-port", std::to_string(port), "-reportPath", dir.path() + "/r"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "something wrong: cannot connect to 127.0.0.1:" + std::to_string(port) +
                         ": Connection refused\n");
  // The connection has to come before the folder is made, so a failed one leaves nothing on disk.
  EXPECT_FALSE(Exists(dir.path() + "/r"));
}

}  // namespace
