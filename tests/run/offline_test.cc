// The tool reading an RDB file: the reports a live sweep of the same server
// gives, from the file a SAVE wrote just after it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "analysis.h"
#include "storages/rdb.h"
#include "storages/rdb_encoding.h"
#include "tests/harness.h"

namespace {

using quarn_test::Ok;
using quarn_test::ParseCsv;
using quarn_test::ReadFile;
using quarn_test::RedisServer;
using quarn_test::RunQuarn;
using quarn_test::TempDir;

const std::string kHeader = "Key,Count,Size,NeverExpire,AvgTtl(excluded never expire)\n";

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

// However many threads count a file's keys (-parallel; 1: the reader's
// own), the reports are the same, of a file and of a pipe; a broken file
// fails at its offset with none written.
TEST(OfflineFile, ReportsAreTheSameOnAnyNumberOfThreads) {
  RedisServer server;
  Seed(server);
  // Enough keys for many batches of every database, some in groups of
  // their own.
  for (const int db : {0, 3}) {
    std::string resp;
    quarn_test::AppendCommand({"SELECT", std::to_string(db)}, &resp);
    for (int i = 0; i < 40000; ++i) {
      const std::string n = std::to_string(i);
      const std::string key = (i % 9 == 0 ? "own" + n : "k" + std::to_string(i % 40)) + ":" + n;
      quarn_test::AppendCommand({"SET", key, std::string(static_cast<size_t>(i % 50), 'v')}, &resp);
      if (i % 4 == 0) quarn_test::AppendCommand({"EXPIRE", key, std::to_string(600 + i)}, &resp);
    }
    quarn_test::PipeCommands(server.port(), resp);
  }
  Ok(server, {"SAVE"});
  const std::string file = RdbFile(server);

  std::map<std::string, std::map<std::string, std::string>> reports;
  for (const std::string parallel : {"1", "2", "4", ""}) {
    SCOPED_TRACE("-parallel " + parallel);
    TempDir dir;
    std::vector<std::string> args = {"-rdb",     file,     "-reportPath", dir.path(), "-format",
                                     "csv,json", "-facts", "-size",       "both"};
    if (!parallel.empty()) args.insert(args.end(), {"-parallel", parallel});
    const quarn_test::Run run = RunQuarn(args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    reports[parallel] = quarn_test::ReportsOf(dir.path());
  }
  ASSERT_EQ(reports["1"].size(), 5u);  // databases 0, 2, 3 and 5, and the JSON
  const std::string& db3 = reports["1"]["redis-analysis-dump.rdb-3.csv"];
  EXPECT_NE(db3.find("\nk8:*,889,"), std::string::npos) << db3;
  EXPECT_NE(db3.find("\nown9000:*,1,"), std::string::npos) << db3;
  for (const std::string parallel : {"2", "4", ""}) {
    EXPECT_EQ(reports[parallel], reports["1"]) << "-parallel " << parallel;
  }

  TempDir piped;
  const std::string cmd = "cat '" + file + "' | '" + quarn_test::QuarnBinary() +
                          "' -rdb - -parallel 3 -reportPath '" + piped.path() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::string from_pipe;
  ASSERT_TRUE(ReadFile(piped.path() + "/redis-analysis-stdin-3.csv", &from_pipe));
  EXPECT_EQ(from_pipe, db3);

  std::string bytes;
  ASSERT_TRUE(ReadFile(file, &bytes));
  TempDir broken;
  const std::string cut = broken.path() + "/cut.rdb";
  quarn_test::WriteFile(cut, bytes.substr(0, bytes.size() * 3 / 4));
  for (const std::string parallel : {"1", "4"}) {
    const quarn_test::Run run =
        RunQuarn({"-rdb", cut, "-reportPath", broken.path(), "-parallel", parallel});
    EXPECT_EQ(run.status, 1);
    EXPECT_TRUE(run.out.starts_with("something wrong: " + cut + ": RDB file: ends at byte "))
        << run.out;
    EXPECT_EQ(quarn_test::ListDir(broken.path()), std::vector<std::string>{"cut.rdb"});
  }
}

// Writes all of bytes to fd; false on a failure.
bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The dump of a server holding keys SET k0:0 ... in 30 groups.
std::string DumpOfKeys(int keys) {
  RedisServer server;
  std::string resp;
  for (int i = 0; i < keys; ++i) {
    quarn_test::AppendCommand({"SET", "k" + std::to_string(i % 30) + ":" + std::to_string(i), "v"},
                              &resp);
  }
  quarn_test::PipeCommands(server.port(), resp);
  Ok(server, {"SAVE"});
  std::string bytes;
  EXPECT_TRUE(ReadFile(RdbFile(server), &bytes));
  return bytes;
}

// The writing end of fifo, blocking, once the run has opened its reading
// end (before that, opening it is ENXIO); -1 when it never does.
int OpenFifoWriter(const std::string& fifo) {
  int fd = -1;
  for (int i = 0; i < 1000 && fd < 0; ++i) {
    fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (fd >= 0 && ::fcntl(fd, F_SETFL, 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// -parallel bounds the threads one file takes: read through a FIFO, the
// run is stopped in the middle of the file, when it has made every thread
// it makes, and they are counted; -parallel 1 is the reader alone.
TEST(OfflineFile, ParallelBoundsTheThreadsOfOneFile) {
  const std::string bytes = DumpOfKeys(60000);
  ASSERT_GT(bytes.size(), 4u << 16);  // its half many times what a pipe holds
  struct Case {
    const char* parallel;
    size_t threads;
  };
  const Case cases[] = {
      {"1", 1},
      {"2", 2},  // the reader and one counting
      {"3", 4},  // the reader, two counting, and the checksum
      {"4", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("-parallel ") + c.parallel);
    TempDir dir;
    const std::string fifo = dir.path() + "/dump.rdb";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    quarn_test::QuarnProcess quarn(
        {"-rdb", fifo, "-reportPath", dir.path(), "-parallel", c.parallel});
    const int fd = OpenFifoWriter(fifo);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // Returns once the run has read most of it: its threads are made
    // before its first read.
    ASSERT_TRUE(WriteAll(fd, std::string_view(bytes).substr(0, bytes.size() / 2)));
    size_t threads = 0;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(quarn.pid()) + "/task")) {
      (void)task;
      ++threads;
    }
    EXPECT_EQ(threads, c.threads);
    ASSERT_TRUE(WriteAll(fd, std::string_view(bytes).substr(bytes.size() / 2)));
    ::close(fd);
    const quarn_test::Run run = quarn.Wait();
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::string csv;
    ASSERT_TRUE(ReadFile(dir.path() + "/redis-analysis-dump.rdb-0.csv", &csv));
    EXPECT_NE(csv.find("\nk7:*,2000,"), std::string::npos) << csv;
  }
}

// The operator's signal ends a read that waits on a pipe for the rest of
// the file, on the reader's thread alone and beside grouping threads, and
// no report is written of the half read.
TEST(OfflineFile, ASignalEndsAReadWaitingOnAPipe) {
  const std::string bytes = DumpOfKeys(20000);
  ASSERT_FALSE(bytes.empty());
  for (const char* parallel : {"1", "4"}) {
    SCOPED_TRACE(std::string("-parallel ") + parallel);
    TempDir dir;
    const std::string fifo = dir.path() + "/dump.rdb";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    quarn_test::QuarnProcess quarn(
        {"-rdb", fifo, "-reportPath", dir.path(), "-parallel", parallel, "-format", "csv,json"});
    int fd = OpenFifoWriter(fifo);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_TRUE(WriteAll(fd, std::string_view(bytes).substr(0, bytes.size() / 2)));
    // The pipe stays open: a run that does not stop would wait for ever;
    // it is given the end of the file after a while, and fails then.
    std::mutex mu;
    bool ended = false;
    std::thread closer([&] {
      for (int i = 0; i < 100; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::lock_guard<std::mutex> lock(mu);
        if (ended) return;
      }
      std::lock_guard<std::mutex> lock(mu);
      ::close(fd);
      fd = -1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto signalled = std::chrono::steady_clock::now();
    quarn.Signal(SIGINT);
    const quarn_test::Run run = quarn.Wait();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    {
      std::lock_guard<std::mutex> lock(mu);
      ended = true;
      if (fd >= 0) ::close(fd);
    }
    closer.join();
    EXPECT_LT(took, 5.0) << "went on waiting for the pipe";
    EXPECT_EQ(run.status, 130) << run.out << run.err;
    EXPECT_EQ(run.out, "something wrong: interrupted\n");
    EXPECT_EQ(quarn_test::ListDir(dir.path()), std::vector<std::string>{"dump.rdb"});
  }
}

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
      // cat a.rdb b.rdb: the report would lack every key of the second.
      {"two dumps run together", good + good},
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
      {"-rdb", "x.rdb", "-port", "6380"},
      {"-rdb", "x.rdb", "-ip", "10.0.0.1"},
      {"-rdb", "x.rdb", "-a", "pw"},
      {"-rdb", "x.rdb", "-pipeline", "1"},
  };
  for (const auto& args : cases) {
    const quarn_test::Run run = RunQuarn(args);
    EXPECT_EQ(run.status, 2) << args[2];
    EXPECT_NE(run.err.find("-rdb"), std::string::npos) << run.err;
  }
}

// The JSON report of a run's file: the run level and database 0's groups,
// by name.
struct JsonReport {
  nlohmann::json run;
  std::map<std::string, nlohmann::json> groups;
};

JsonReport ReadJson(const std::string& path) {
  std::string text;
  EXPECT_TRUE(ReadFile(path, &text)) << path;
  JsonReport r;
  r.run = nlohmann::json::parse(text, nullptr, false);
  EXPECT_FALSE(r.run.is_discarded()) << text;
  for (const auto& db : r.run["databases"]) {
    if (db["db"] != 0) continue;
    for (const auto& g : db["groups"]) r.groups[g["group"].get<std::string>()] = g;
  }
  return r;
}

// From a file, -size memory gives the modelled bytes and -size both the
// file's lengths with them beside; -facts costs the file nothing and says
// when the file holds no idle times.
TEST(OfflineFile, MemoryAndFactsFromAFile) {
  const std::string no_records =
      "the file holds no LRU or LFU records (the server writes them only under an LRU or LFU "
      "maxmemory-policy): no key has an idle time or LFU counter";
  for (const std::string policy : {"noeviction", "allkeys-lru", "allkeys-lfu"}) {
    SCOPED_TRACE(policy);
    RedisServer server({"maxmemory-policy " + policy});
    for (int i = 0; i < 50; ++i) {
      const std::string n = std::to_string(i);
      Ok(server, {"SET", "str:" + n, std::string(static_cast<size_t>(i * 3), 'v')});
      Ok(server, {"RPUSH", "list:" + n, "a", "b", n});
      Ok(server, {"HSET", "hash:" + n, "f", n});
    }
    Ok(server, {"SAVE"});
    const std::string file = RdbFile(server);
    std::map<std::string, JsonReport> by_size;
    for (const std::string size : {"serialized", "memory", "both"}) {
      SCOPED_TRACE(size);
      TempDir dir;
      const quarn_test::Run run = RunQuarn({"-rdb", file, "-size", size, "-facts", "-format",
                                            "csv,json", "-reportPath", dir.path()});
      ASSERT_EQ(run.status, 0) << run.out << run.err;
      EXPECT_EQ(run.out, "");
      // Said once, and only of a file without the records.
      const size_t said = run.err.find(no_records);
      EXPECT_EQ(said != std::string::npos, policy == "noeviction") << run.err;
      if (said != std::string::npos) {
        EXPECT_EQ(run.err.find(no_records, said + 1), std::string::npos) << run.err;
      }
      by_size[size] = ReadJson(dir.path() + "/redis-analysis-dump.rdb.json");
      EXPECT_EQ(by_size[size].run["size_metric"], size);
      EXPECT_EQ(by_size[size].groups.size(), 3u);
    }
    for (const char* group : {"str:*", "list:*", "hash:*"}) {
      SCOPED_TRACE(group);
      const nlohmann::json& serialized = by_size["serialized"].groups[group];
      const nlohmann::json& memory = by_size["memory"].groups[group];
      const nlohmann::json& both = by_size["both"].groups[group];
      EXPECT_EQ(both["size"], serialized["size"]);
      EXPECT_EQ(both["memory"], memory["size"]);
      EXPECT_GT(memory["size"].get<uint64_t>(), 0u);
      EXPECT_FALSE(serialized.contains("memory"));
    }
  }
}

// A file of database 0 holding the records, with its CRC64.
std::string CraftedFile(const std::string& records) {
  std::string f = "REDIS0010" + std::string("\xfe\x00", 2) + records + "\xff";
  const uint64_t crc = storages::Crc64(0, f.data(), f.size());
  for (int i = 0; i < 8; ++i) f.push_back(static_cast<char>(crc >> (8 * i)));
  return f;
}

// A module value of 32 bytes in the file, which no memory model can size.
std::string ModuleKey(const std::string& key) {
  std::string r(1, '\x07');
  storages::AppendRdbString(key, false, &r);
  return r +
         std::string("\x81\x01\x02\x03\x04\x05\x06\x07\x08\x02\x05\x01\x00\x03\x01\x02\x03\x04\x04",
                     19) +
         std::string(8, '\x01') + std::string("\x05\x02hi\x00", 5);
}

// The memory of a module value is not known: its length stands in, and the
// run says so once, of all its files together.
TEST(OfflineFile, KeysTheModelCannotSizeAreSaidOnce) {
  TempDir dir;
  const std::string one = dir.path() + "/one.rdb";
  const std::string two = dir.path() + "/two.rdb";
  quarn_test::WriteFile(one, CraftedFile(ModuleKey("m:1")));
  quarn_test::WriteFile(two, CraftedFile(ModuleKey("m:2") + ModuleKey("m:3")));
  struct Case {
    std::vector<std::string> args;
    std::string note;  // empty: none
    std::string csv;   // the report whose m:* row is checked
    std::string size;  // as the CSV gives it
  };
  const std::string some = " keys (module types) is not known: their serialized length stands in";
  const Case cases[] = {
      {{"-rdb", one, "-size", "memory"},
       "the memory of 1 key (a module type) is not known: its serialized length stands in",
       "one.rdb-0",
       "32.000 Bytes"},
      {{"-rdb", two, "-size", "both"}, "the memory of 2" + some, "two.rdb-0", "64.000 Bytes"},
      {{"-rdb", one, "-rdb", two, "-size", "memory"},
       "the memory of 3" + some,
       "one.rdb+1-0",
       "96.000 Bytes"},
      {{"-rdb", two, "-size", "serialized"}, "", "two.rdb-0", "64.000 Bytes"},
  };
  for (const Case& c : cases) {
    TempDir reports;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-reportPath", reports.path()});
    SCOPED_TRACE(args[args.size() - 3]);
    const quarn_test::Run run = RunQuarn(args);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const size_t said = run.err.find("the memory of ");
    if (c.note.empty()) {
      EXPECT_EQ(said, std::string::npos) << run.err;
    } else {
      EXPECT_EQ(run.err.substr(said, c.note.size() + 1), c.note + "\n") << run.err;
      EXPECT_EQ(run.err.find("the memory of ", said + 1), std::string::npos) << run.err;
    }
    const Rows rows = ReportRows(reports.path() + "/redis-analysis-" + c.csv + ".csv");
    ASSERT_TRUE(rows.contains("m:*"));
    EXPECT_EQ(rows.at("m:*")[2], c.size);
  }
}

// Where the run's idle facts come from: the records the files carry.
TEST(OfflineFile, RunSaysWhereIdleFactsComeFrom) {
  TempDir files;
  std::map<std::string, std::string> dumps;  // by policy, and a second server's of noeviction
  for (const std::string name : {"noeviction", "noeviction-2", "allkeys-lru", "allkeys-lfu"}) {
    const std::string policy = name.substr(0, name.find('-', 8));
    RedisServer server({"maxmemory-policy " + policy});
    // More keys under LFU, so that it outweighs LRU when both are read.
    for (int i = 0; i < (policy == "allkeys-lfu" ? 5 : 3); ++i) {
      Ok(server, {"SET", name + ":" + std::to_string(i), "v"});
    }
    Ok(server, {"SAVE"});
    std::string bytes;
    ASSERT_TRUE(ReadFile(RdbFile(server), &bytes));
    dumps[name] = files.path() + "/" + name + ".rdb";
    quarn_test::WriteFile(dumps[name], bytes);
  }
  const std::string none =
      "no LRU or LFU records (the server writes them only under an LRU or LFU maxmemory-policy)";
  struct Case {
    std::vector<std::string> policies;
    bool facts;
    std::string source;
    std::string note;
  };
  const Case cases[] = {
      {{"allkeys-lru"}, true, "idle", ""},
      {{"allkeys-lfu"}, true, "freq", ""},
      {{"noeviction"}, true, "", "the file holds " + none},
      {{"noeviction"}, false, "", "the file holds " + none},
      {{"noeviction", "noeviction-2"}, true, "", "the files hold " + none},
      {{"allkeys-lru", "noeviction"}, true, "idle", ""},
      {{"allkeys-lru", "allkeys-lfu"},
       true,
       "freq",
       "the files hold LRU records for 3 keys and LFU records for 5 (saved under different "
       "maxmemory-policies)"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> paths;
    for (const std::string& p : c.policies) paths.push_back(dumps[p]);
    SCOPED_TRACE(::testing::PrintToString(c.policies) + (c.facts ? " -facts" : ""));
    TempDir reports;
    quarn::RunOptions options;
    options.prefixes = {":"};
    options.formats = {"json"};
    options.reportPath = reports.path();
    options.facts = c.facts;
    options.rdb = paths[0];
    quarn::Analysis analysis(options);
    if (paths.size() > 1) analysis.OpenRdbFiles(paths, "dumps");
    const storages::Status s = analysis.Start();
    ASSERT_TRUE(s.ok()) << s.ToString();
    const quarn::RunInfo& run = analysis.run_info();
    EXPECT_EQ(run.mode, "rdb");
    EXPECT_EQ(run.facts, c.facts);
    EXPECT_EQ(run.idle_source, c.source);
    EXPECT_EQ(run.idle_note, c.note);
    EXPECT_EQ(run.unmodelled, 0u);  // -size serialized asks no model
  }
  // Keys the model cannot size, over the run.
  const std::string modules = files.path() + "/modules.rdb";
  quarn_test::WriteFile(modules, CraftedFile(ModuleKey("m:1") + ModuleKey("m:2")));
  for (const auto size : {quarn::SizeMetric::kMemory, quarn::SizeMetric::kBoth}) {
    TempDir reports;
    quarn::RunOptions options;
    options.prefixes = {":"};
    options.formats = {"json"};
    options.reportPath = reports.path();
    options.rdb = modules;
    options.size = size;
    quarn::Analysis analysis(options);
    ASSERT_TRUE(analysis.Start().ok());
    EXPECT_EQ(analysis.run_info().unmodelled, 2u);
    EXPECT_EQ(analysis.size_metric(), size);
  }
}

}  // namespace
