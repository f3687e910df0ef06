// The tool reading an RDB file: the reports a live sweep of the same server
// gives, from the file a SAVE wrote just after it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace {

using quarn_test::ParseCsv;
using quarn_test::ReadFile;
using quarn_test::RedisServer;
using quarn_test::RunQuarn;
using quarn_test::TempDir;

const std::string kHeader = "Key,Count,Size,NeverExpire,AvgTtl(excluded never expire)\n";

void Ok(RedisServer& s, const std::vector<std::string>& cmd) {
  quarn_test::Reply r = s.Command(cmd);
  ASSERT_NE(r->type, REDIS_REPLY_ERROR) << cmd[0] << ": " << std::string(r->str, r->len);
}

// Every value type in small and large encodings, expiries, binary and long
// keys that LZF compresses, integer keys, in databases 0, 2 and 5.
void Seed(RedisServer& s) {
  std::mt19937 rng(11);
  auto random_bytes = [&](size_t n) {
    std::string v(n, '\0');
    for (char& c : v) c = static_cast<char>(rng());
    return v;
  };
  for (const int db : {0, 2, 5}) {
    Ok(s, {"SELECT", std::to_string(db)});
    for (int i = 0; i < 300; ++i) {
      const std::string n = std::to_string(i);
      Ok(s, {"SET", "str:" + n, std::string(static_cast<size_t>(i % 90), 'v')});
      if (i % 3 == 0) Ok(s, {"EXPIRE", "str:" + n, std::to_string(3600 + i * 10)});
      Ok(s, {"SET", "rnd#" + n, random_bytes(static_cast<size_t>(50 + i))});
      Ok(s, {"HSET", "hash:" + n, "a", n, "b", std::string(static_cast<size_t>(i % 70), 'h')});
      Ok(s, {"RPUSH", "list:" + n, "x", "y", n});
      Ok(s, {"SADD", "iset:" + n, "1", "2", n});
      Ok(s, {"SADD", "set:" + n, "m" + n, "k"});
      Ok(s, {"ZADD", "zset:" + n, "1", "a", "2.5", n});
    }
    std::vector<std::string> big_hash = {"HSET", "big:hash"};
    std::vector<std::string> big_set = {"SADD", "big:set"};
    std::vector<std::string> big_zset = {"ZADD", "big:zset"};
    std::vector<std::string> big_list = {"RPUSH", "big:list"};
    for (int i = 0; i < 2000; ++i) {
      const std::string n = std::to_string(i);
      big_hash.insert(big_hash.end(), {"f" + n, "value-" + n});
      big_set.push_back("member-" + n);
      big_zset.insert(big_zset.end(), {std::to_string(i * 0.5), "z" + n});
      big_list.push_back("element-" + n);
    }
    for (const auto& cmd : {big_hash, big_set, big_zset, big_list}) Ok(s, cmd);
    Ok(s, {"EXPIRE", "big:list", "86400"});
    for (int i = 0; i < 30; ++i) {
      Ok(s, {"XADD", "stream:events", "*", "n", std::to_string(i)});
    }
    Ok(s, {"XGROUP", "CREATE", "stream:events", "g", "0"});
    Ok(s, {"XREADGROUP", "GROUP", "g", "c", "COUNT", "5", "STREAMS", "stream:events", ">"});
    Ok(s, {"SET", "long:" + std::string(400, 'k'), "a long key LZF shrinks"});
    Ok(s, {"SET", std::string("bin\0\xff:1", 6), "binary"});
    Ok(s, {"SET", "12345", "an integer key with no delimiter"});
    Ok(s, {"SET", "str:big", std::string(100000, 'a')});
  }
}

std::string RdbFile(RedisServer& s) {
  quarn_test::Reply r = s.Command({"CONFIG", "GET", "dir"});
  return std::string(r->element[1]->str, r->element[1]->len) + "/dump.rdb";
}

using Rows = std::map<std::string, std::vector<std::string>>;

// The rows of a report by group, and the header checked.
Rows ReportRows(const std::string& path) {
  std::string text;
  EXPECT_TRUE(ReadFile(path, &text)) << path;
  EXPECT_TRUE(text.starts_with(kHeader)) << path;
  Rows rows;
  const auto csv = ParseCsv(text);
  for (size_t i = 1; i < csv.size(); ++i) rows[csv[i][0]] = csv[i];
  return rows;
}

class Offline : public ::testing::TestWithParam<bool> {};

TEST_P(Offline, ReportsEqualALiveSweepOfTheSameServer) {
  const bool compression = GetParam();
  RedisServer server({std::string("rdbcompression ") + (compression ? "yes" : "no")});
  Seed(server);
  TempDir live;
  const quarn_test::Run swept =
      RunQuarn({"-port", server.port_text(), "-reportPath", live.path(), "-size", "serialized"});
  ASSERT_EQ(swept.status, 0) << swept.out << swept.err;
  Ok(server, {"SAVE"});
  const std::string file = RdbFile(server);

  TempDir offline;
  const quarn_test::Run read = RunQuarn({"-rdb", file, "-reportPath", offline.path()});
  ASSERT_EQ(read.status, 0) << read.out << read.err;
  EXPECT_EQ(read.out, "");
  EXPECT_EQ(read.err, "");
  for (const int db : {0, 2, 5}) {
    SCOPED_TRACE("database " + std::to_string(db));
    const Rows want = ReportRows(live.path() + "/redis-analysis-127.0.0.1-" + server.port_text() +
                                 "-" + std::to_string(db) + ".csv");
    const Rows got =
        ReportRows(offline.path() + "/redis-analysis-dump.rdb-" + std::to_string(db) + ".csv");
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [group, row] : want) {
      SCOPED_TRACE(group);
      ASSERT_TRUE(got.contains(group));
      const std::vector<std::string>& g = got.at(group);
      EXPECT_EQ(g[1], row[1]);  // count
      EXPECT_EQ(g[2], row[2]);  // size, as the server's DEBUG OBJECT gives it
      EXPECT_EQ(g[3], row[3]);  // never expire
      // The file's TTLs are those left when it was written, a few seconds
      // after the live sweep read them.
      const long avg_live = std::stol(row[4]);
      const long avg_file = std::stol(g[4]);
      EXPECT_LE(avg_file, avg_live + 1);
      EXPECT_GE(avg_file, avg_live - 10);
    }
  }

  // The same file through a pipe, as redis-cli --rdb - hands it over.
  TempDir piped;
  const std::string cmd = "cat '" + file + "' | '" + quarn_test::QuarnBinary() +
                          "' -rdb - -reportPath '" + piped.path() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string a, b;
  ASSERT_TRUE(ReadFile(offline.path() + "/redis-analysis-dump.rdb-0.csv", &a));
  ASSERT_TRUE(ReadFile(piped.path() + "/redis-analysis-stdin-0.csv", &b));
  EXPECT_EQ(a, b);
}

INSTANTIATE_TEST_SUITE_P(Compression, Offline, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Compressed" : "Plain"; });

TEST(OfflineFile, KeysExpiredWhenWrittenAreLeftOut) {
  RedisServer server;
  // A key whose time has come stays in memory until it is touched or the
  // active expiry finds it, and SAVE writes it with its past expiry.
  Ok(server, {"DEBUG", "SET-ACTIVE-EXPIRE", "0"});
  Ok(server, {"SET", "a:gone", "x"});
  Ok(server, {"PEXPIRE", "a:gone", "50"});
  ::usleep(1100 * 1000);  // past the gone key's time, and into the next second of ctime
  Ok(server, {"SET", "a:live", "x"});
  Ok(server, {"SET", "a:soon", "x"});
  Ok(server, {"PEXPIRE", "a:soon", "1500"});
  Ok(server, {"SAVE"});
  // Read after the key's time has come: it still counts, as it was alive
  // when the file was written.
  ::usleep(1600 * 1000);
  TempDir dir;
  ASSERT_EQ(RunQuarn({"-rdb", RdbFile(server), "-reportPath", dir.path()}).status, 0);
  std::string text;
  ASSERT_TRUE(ReadFile(dir.path() + "/redis-analysis-dump.rdb-0.csv", &text));
  EXPECT_EQ(ParseCsv(text)[1][1], "2") << text;  // a:live and a:soon
}

TEST(OfflineFile, BrokenFilesFailAndLeaveTheOlderReports) {
  RedisServer server;
  for (int i = 0; i < 200; ++i) Ok(server, {"SET", "k:" + std::to_string(i), "value"});
  Ok(server, {"SAVE"});
  std::string good;
  ASSERT_TRUE(ReadFile(RdbFile(server), &good));
  ASSERT_GT(good.size(), 100u);
  TempDir dir;
  const std::string older = dir.path() + "/redis-analysis-broken.rdb-0.csv";
  quarn_test::WriteFile(older, "older report\n");

  struct Case {
    std::string name;
    std::string bytes;
  };
  std::string flipped = good;
  flipped[flipped.size() / 2] ^= 0x20;
  std::string future = good;
  future.replace(5, 4, "0099");
  const Case cases[] = {
      {"cut in the header", good.substr(0, 7)},
      {"cut in a key", good.substr(0, good.size() / 2)},
      {"cut before the checksum", good.substr(0, good.size() - 8)},
      {"a flipped byte", flipped},
      {"a future version", future},
      {"not an RDB file", "hello world, this is text"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quarn_test::WriteFile(dir.path() + "/broken.rdb", c.bytes);
    const quarn_test::Run run =
        RunQuarn({"-rdb", dir.path() + "/broken.rdb", "-reportPath", dir.path()});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.starts_with("something wrong: " + dir.path() + "/broken.rdb: RDB file"))
        << run.out;
    EXPECT_NE(run.out.find("byte"), std::string::npos) << run.out;
    std::string text;
    ASSERT_TRUE(ReadFile(older, &text));
    EXPECT_EQ(text, "older report\n");
  }
}

TEST(OfflineFile, ServerOptionsAreOptionErrors) {
  const std::vector<std::vector<std::string>> cases = {
      {"-rdb", "x.rdb", "-port", "6380"}, {"-rdb", "x.rdb", "-ip", "10.0.0.1"},
      {"-rdb", "x.rdb", "-a", "pw"},      {"-rdb", "x.rdb", "-size", "memory"},
      {"-rdb", "x.rdb", "-size", "both"}, {"-rdb", "x.rdb", "-pipeline", "1"},
  };
  for (const auto& args : cases) {
    const quarn_test::Run run = RunQuarn(args);
    EXPECT_EQ(run.status, 2) << args[2];
    EXPECT_NE(run.err.find("-rdb"), std::string::npos) << run.err;
  }
}

}  // namespace
