// Tests of the RDB reader: files that real redis-servers save, checked key by
// key against what the same server reports; broken files; and hand-built
// records of types and opcodes that Redis 7.0 does not write.
#include "storages/rdb.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "storages/rdb_encoding.h"
#include "storages/redis.h"
#include "tests/harness.h"

namespace {

using quarn_test::Ok;
using quarn_test::RedisServer;
using quarn_test::ReplyText;
using storages::RdbChecksum;
using storages::RdbEntry;
using storages::RdbSummary;
using storages::Status;

struct Seen {
  uint64_t db;
  std::string key;
  uint8_t type;
  std::string type_name;
  uint64_t length;
  std::optional<int64_t> expire_ms;
  bool operator==(const Seen&) const = default;
};

class CollectSink : public storages::RdbSink {
 public:
  Status OnHeader(const storages::RdbHeader& h) override {
    ++headers;
    header = h;
    return Status::OK();
  }
  Status OnKey(const RdbEntry& e) override {
    elements.push_back(e.elements);
    encodings.emplace_back(e.encoding);
    seen.push_back({e.db, std::string(e.key), e.type, std::string(e.type_name), e.serialized_length,
                    e.expire_ms});
    return Status::OK();
  }
  void OnProgress(uint64_t bytes, std::optional<uint64_t> size) override {
    EXPECT_GE(bytes, last_progress);
    last_progress = bytes;
    file_size = size;
  }

  int headers = 0;
  storages::RdbHeader header;
  std::vector<Seen> seen;
  std::vector<std::optional<uint64_t>> elements;  // by key, as seen
  std::vector<std::string> encodings;
  uint64_t last_progress = 0;
  std::optional<uint64_t> file_size;
};

std::string Random(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Every type and encoding Redis 7.0 writes, around the thresholds, in
// databases 0, 1 and 9; the keys' bytes cover integer forms, NUL and 0xff.
void Fill(RedisServer& s) {
  std::mt19937 rng(7);
  const std::string far = std::to_string(4102444800000LL);  // 2100-01-01 in ms
  Ok(s, {"FUNCTION", "LOAD",
         "#!lua name=quarnlib\nredis.register_function('f', function() return 1 end)"});
  // Elements above this size become plain quicklist nodes (container 1).
  Ok(s, {"DEBUG", "QUICKLIST-PACKED-THRESHOLD", "1000"});
  for (const int db : {0, 1, 9}) {
    Ok(s, {"SELECT", std::to_string(db)});
    const std::string d = std::to_string(db);
    Ok(s, {"SET", "str:small:" + d, "hello"});
    Ok(s, {"SET", "str:int:" + d, "12345"});   // an int-encoded value
    Ok(s, {"SET", "str:neg:" + d, "-70000"});  // needs 4 bytes
    Ok(s, {"SET", "str:random:" + d, Random(rng, 100000)});
    Ok(s, {"SET", "str:repeat:" + d, std::string(5000, 'a')});
    Ok(s, {"SET", "str:empty:" + d, ""});
    Ok(s, {"SET", std::to_string(123456 + db), "integer key"});
    Ok(s, {"SET", "-42", "negative integer key"});
    Ok(s, {"SET", "007", "not canonical, so plain"});
    Ok(s, {"SET", "2147483648", "beyond int32, so plain"});
    Ok(s, {"SET", "long:" + std::string(300, 'k') + d, "a key LZF shrinks"});
    Ok(s, {"SET", std::string("bin:\0\xff\x01:", 8) + d, "binary key"});
    Ok(s, {"RPUSH", "list:small:" + d, "a", "b", "3"});
    std::vector<std::string> big_list = {"RPUSH", "list:big:" + d};
    for (int i = 0; i < 3000; ++i) big_list.push_back("element-" + std::to_string(i * 7919));
    Ok(s, big_list);
    Ok(s, {"RPUSH", "list:plain:" + d, "x", std::string(5000, 'p'), Random(rng, 3000), "y"});
    Ok(s, {"SADD", "set:ints:" + d, "1", "-5", "70000", "5000000000"});
    std::vector<std::string> big_ints = {"SADD", "set:bigints:" + d};
    for (int i = 0; i < 400; ++i) big_ints.push_back(std::to_string(i * 3));
    Ok(s, big_ints);
    Ok(s, {"SADD", "set:small:" + d, "a", "b", "c"});
    std::vector<std::string> big_set = {"SADD", "set:big:" + d};
    for (int i = 0; i < 1000; ++i) big_set.push_back("member-" + std::to_string(i));
    Ok(s, big_set);
    Ok(s, {"ZADD", "zset:small:" + d, "1", "a", "2.5", "b", "-inf", "c"});
    std::vector<std::string> big_zset = {"ZADD", "zset:big:" + d};
    for (int i = 0; i < 500; ++i) {
      big_zset.push_back(std::to_string(i * 0.25));
      big_zset.push_back("m" + std::to_string(i));
    }
    Ok(s, big_zset);
    Ok(s, {"HSET", "hash:small:" + d, "f1", "v1", "f2", "2"});
    std::vector<std::string> big_hash = {"HSET", "hash:big:" + d};
    for (int i = 0; i < 1000; ++i) {
      big_hash.push_back("field" + std::to_string(i));
      big_hash.push_back(std::string(static_cast<size_t>(i % 50), 'v'));
    }
    Ok(s, big_hash);
    Ok(s, {"HSET", "hash:longvalue:" + d, "f", std::string(200, 'z')});  // over 64 bytes: a table
    const std::string st = "stream:" + d;
    for (int i = 0; i < 250; ++i) Ok(s, {"XADD", st, "*", "n", std::to_string(i), "t", "x"});
    Ok(s, {"XGROUP", "CREATE", st, "g1", "0"});
    Ok(s, {"XGROUP", "CREATE", st, "g2", "$"});
    Ok(s, {"XREADGROUP", "GROUP", "g1", "alice", "COUNT", "10", "STREAMS", st, ">"});
    Ok(s, {"XREADGROUP", "GROUP", "g1", "bob", "COUNT", "5", "STREAMS", st, ">"});
    Ok(s, {"XGROUP", "CREATECONSUMER", st, "g2", "carol"});
    Ok(s, {"XGROUP", "CREATE", "stream:empty:" + d, "g", "$", "MKSTREAM"});
    Ok(s, {"XADD", "stream:deleted:" + d, "1-1", "a", "b"});
    Ok(s, {"XDEL", "stream:deleted:" + d, "1-1"});
    // Expiries on several types, all in the future so that none is
    // reclaimed before SAVE.
    Ok(s, {"PEXPIREAT", "str:small:" + d, far});
    Ok(s, {"PEXPIRE", "list:big:" + d, "86400000"});
    Ok(s, {"EXPIRE", "hash:small:" + d, "3600"});
    Ok(s, {"EXPIRE", "stream:" + d, "7200"});
    Ok(s, {"EXPIRE", std::to_string(123456 + db), "100"});
  }
}

std::string RdbPath(RedisServer& s) {
  const auto r = s.Command({"CONFIG", "GET", "dir"});
  EXPECT_EQ(r->type, REDIS_REPLY_ARRAY);
  EXPECT_EQ(r->elements, 2u);
  return std::string(r->element[1]->str, r->element[1]->len) + "/dump.rdb";
}

// Reads path through a pipe, as from `redis-cli --rdb -`, with a tiny
// buffer so that every field meets a buffer boundary somewhere.
Status ReadThroughPipe(const std::string& path, CollectSink* sink, RdbSummary* summary) {
  std::string content;
  EXPECT_TRUE(quarn_test::ReadFile(path, &content));
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  std::thread writer([&] {
    size_t done = 0;
    while (done < content.size()) {
      const ssize_t n = ::write(fds[1], content.data() + done, content.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fds[1]);
  });
  storages::RdbOptions options;
  options.buffer_size = 64;
  Status s = storages::ReadRdb(fds[0], sink, summary, options);
  writer.join();
  ::close(fds[0]);
  return s;
}

struct ServerCase {
  std::string name;
  std::vector<std::string> config;
  bool compression;
  RdbChecksum checksum;
};

void PrintTo(const ServerCase& c, std::ostream* os) { *os << c.name; }

class RdbServerTest : public ::testing::TestWithParam<ServerCase> {};

TEST_P(RdbServerTest, EveryKeyMatchesTheServer) {
  const ServerCase& c = GetParam();
  RedisServer server(c.config);
  Fill(server);
  const int64_t before = ::time(nullptr);
  Ok(server, {"SAVE"});
  const int64_t after = ::time(nullptr);
  const std::string path = RdbPath(server);

  CollectSink sink;
  RdbSummary summary;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const Status s = storages::ReadRdb(fd, &sink, &summary);
  ::close(fd);
  ASSERT_TRUE(s.ok()) << s.ToString();

  std::string content;
  ASSERT_TRUE(quarn_test::ReadFile(path, &content));
  EXPECT_EQ(summary.bytes, content.size());
  EXPECT_EQ(summary.keys, sink.seen.size());
  EXPECT_EQ(summary.checksum, c.checksum);
  EXPECT_EQ(sink.headers, 1);
  EXPECT_EQ(sink.last_progress, content.size());
  EXPECT_EQ(sink.file_size, content.size());
  EXPECT_EQ(summary.header.version, 10);
  EXPECT_FALSE(summary.header.valkey);
  ASSERT_TRUE(summary.header.ctime.has_value());
  EXPECT_GE(*summary.header.ctime, before);
  EXPECT_LE(*summary.header.ctime, after);
  const std::string info = ReplyText(server.Command({"INFO", "server"}));
  ASSERT_TRUE(summary.header.redis_ver.has_value());
  EXPECT_NE(info.find("redis_version:" + *summary.header.redis_ver + "\r\n"), std::string::npos);

  // The same facts through a pipe, 64 bytes at a time.
  CollectSink piped;
  RdbSummary piped_summary;
  const Status ps = ReadThroughPipe(path, &piped, &piped_summary);
  ASSERT_TRUE(ps.ok()) << ps.ToString();
  EXPECT_EQ(piped.seen, sink.seen);
  EXPECT_EQ(piped.file_size, std::nullopt);

  // Each key: in the right database, of the right type, with the server's
  // expiry and serialized length; and no key of the server left out.
  std::map<uint64_t, std::set<std::string>> read_keys;
  std::set<int> types;
  for (const Seen& e : sink.seen) {
    EXPECT_TRUE(read_keys[e.db].insert(e.key).second) << "twice: " << e.key;
    types.insert(e.type);
    Ok(server, {"SELECT", std::to_string(e.db)});
    EXPECT_EQ(ReplyText(server.Command({"TYPE", e.key})), e.type_name) << e.key;
    const auto pexpire = server.Command({"PEXPIRETIME", e.key});
    ASSERT_EQ(pexpire->type, REDIS_REPLY_INTEGER);
    EXPECT_EQ(e.expire_ms.value_or(-1), pexpire->integer) << e.key;
    uint64_t length = 0;
    const Status ls = storages::ParseSerializedLength(
        ReplyText(server.Command({"DEBUG", "OBJECT", e.key})), &length);
    ASSERT_TRUE(ls.ok()) << ls.ToString();
    EXPECT_EQ(e.length, length) << "db " << e.db << " key " << e.key << " type " << int{e.type};
  }
  std::map<uint64_t, std::set<std::string>> server_keys;
  for (const uint64_t db : {0, 1, 9}) {
    Ok(server, {"SELECT", std::to_string(db)});
    const auto keys = server.Command({"KEYS", "*"});
    for (size_t i = 0; i < keys->elements; ++i) {
      server_keys[db].insert(std::string(keys->element[i]->str, keys->element[i]->len));
    }
  }
  EXPECT_EQ(read_keys, server_keys);
  // The fill did reach every encoding Redis 7.0 writes.
  EXPECT_EQ(types, (std::set<int>{0, 2, 4, 5, 11, 16, 17, 18, 19}));

  // A long key of repeated bytes is stored LZF-compressed exactly when
  // compression is on, and comes back whole either way.
  const std::string long_key = "long:" + std::string(300, 'k') + "0";
  EXPECT_TRUE(read_keys[0].count(long_key));
  EXPECT_EQ(content.find(long_key) == std::string::npos, c.compression);
}

INSTANTIATE_TEST_SUITE_P(
    Configs, RdbServerTest,
    ::testing::Values(
        ServerCase{"compressed", {"rdbcompression yes"}, true, RdbChecksum::kVerified},
        ServerCase{"plain", {"rdbcompression no"}, false, RdbChecksum::kVerified},
        // Compressed quicklist nodes are written as LZF even without
        // rdbcompression; LFU adds a FREQ record before each key.
        ServerCase{"lfu_compressed_nodes",
                   {"rdbcompression no", "list-compress-depth 1", "maxmemory-policy allkeys-lfu"},
                   false,
                   RdbChecksum::kVerified},
        // LRU adds an IDLE record before each key; no checksum.
        ServerCase{"lru_no_checksum",
                   {"rdbcompression yes", "rdbchecksum no", "maxmemory-policy allkeys-lru"},
                   true,
                   RdbChecksum::kDisabled}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- broken files

// A small real file, saved once for the tests below.
const std::string& SmallFile() {
  static const std::string* file = [] {
    RedisServer server;
    Ok(server, {"SET", "a:1", "hello"});
    Ok(server, {"SET", "12", "int key"});
    Ok(server, {"SET", "long:" + std::string(100, 'x'), std::string(100, 'y')});
    Ok(server, {"RPUSH", "l:1", "a", "b"});
    Ok(server, {"SADD", "s:1", "1", "2"});
    Ok(server, {"HSET", "h:1", "f", "v"});
    Ok(server, {"ZADD", "z:1", "1", "m"});
    Ok(server, {"XADD", "x:1", "*", "f", "v"});
    Ok(server, {"XGROUP", "CREATE", "x:1", "g", "0"});
    Ok(server, {"XREADGROUP", "GROUP", "g", "c", "STREAMS", "x:1", ">"});
    Ok(server, {"PEXPIRE", "a:1", "100000"});
    Ok(server, {"SELECT", "3"});
    Ok(server, {"SET", "b:1", "x"});
    Ok(server,
       {"FUNCTION", "LOAD", "#!lua name=lib\nredis.register_function('g', function() end)"});
    Ok(server, {"SAVE"});
    auto* content = new std::string;
    EXPECT_TRUE(quarn_test::ReadFile(RdbPath(server), content));
    return content;
  }();
  return *file;
}

Status ReadBytes(std::string_view bytes, CollectSink* sink, RdbSummary* summary = nullptr,
                 size_t buffer = size_t{4} << 20, bool encodings = false) {
  storages::RdbOptions options;
  options.buffer_size = buffer;
  options.encodings = encodings;
  return storages::ReadRdbBytes(bytes, sink, summary, options);
}

TEST(RdbBroken, EveryCutFailsWithAnOffset) {
  const std::string& file = SmallFile();
  CollectSink whole;
  ASSERT_TRUE(ReadBytes(file, &whole).ok());
  ASSERT_EQ(whole.seen.size(), 9u);
  for (size_t cut = 0; cut < file.size(); ++cut) {
    for (const size_t buffer : {size_t{64}, size_t{1} << 20}) {
      CollectSink sink;
      const Status s = ReadBytes(std::string_view(file).substr(0, cut), &sink, nullptr, buffer);
      ASSERT_FALSE(s.ok()) << cut;
      EXPECT_EQ(s.ToString().rfind("RDB file: ", 0), 0u) << s.ToString();
      if (cut >= 9) {
        EXPECT_NE(s.ToString().find("ends at byte " + std::to_string(cut)), std::string::npos)
            << cut << ": " << s.ToString();
      }
      // The keys before the cut were handed over, as they were.
      ASSERT_LE(sink.seen.size(), whole.seen.size());
      for (size_t i = 0; i < sink.seen.size(); ++i) EXPECT_EQ(sink.seen[i], whole.seen[i]);
    }
  }
}

TEST(RdbBroken, EveryFlippedByteFails) {
  const std::string& file = SmallFile();
  for (size_t at = 0; at < file.size(); ++at) {
    for (const uint8_t mask : {0x01, 0x80, 0xff}) {
      std::string bad = file;
      bad[at] = static_cast<char>(bad[at] ^ mask);
      CollectSink sink;
      const Status s = ReadBytes(bad, &sink);
      ASSERT_FALSE(s.ok()) << at;
      EXPECT_NE(s.ToString().find(" at byte "), std::string::npos) << s.ToString();
    }
  }
}

// The checksum taken on a thread beside the reader, buffer by buffer,
// gives the verdicts the reader's own gives: on the whole file, and on the
// file with any byte flipped or cut at any byte, with buffers of many
// stretches and of one.
TEST(RdbChecksum, TakenBesideTheReaderGivesTheSameVerdicts) {
  const std::string& file = SmallFile();
  std::vector<std::string> files = {file};
  for (size_t at = 0; at < file.size(); ++at) {
    std::string bad = file;
    bad[at] = static_cast<char>(bad[at] ^ 0x01);
    files.push_back(bad);
    files.push_back(file.substr(0, at));
  }
  for (const size_t buffer : {size_t{64}, size_t{1} << 20}) {
    SCOPED_TRACE(buffer);
    size_t mismatches = 0;
    for (const std::string& bytes : files) {
      std::map<bool, std::string> verdict;
      std::map<bool, bool> ok;
      std::map<bool, std::vector<Seen>> seen;
      std::map<bool, RdbSummary> summary;
      for (const bool beside : {false, true}) {
        storages::RdbOptions options;
        options.buffer_size = buffer;
        options.checksum_beside = beside;
        CollectSink sink;
        const Status s = storages::ReadRdbBytes(bytes, &sink, &summary[beside], options);
        ok[beside] = s.ok();
        verdict[beside] = s.ToString();
        seen[beside] = sink.seen;
      }
      ASSERT_EQ(ok[true], ok[false]) << verdict[false] << verdict[true];
      ASSERT_EQ(verdict[true], verdict[false]);
      ASSERT_EQ(seen[true], seen[false]);
      if (ok[false]) {
        EXPECT_EQ(summary[true].checksum, summary[false].checksum);
        EXPECT_EQ(summary[true].bytes, summary[false].bytes);
      }
      if (verdict[false].find("checksum mismatch") != std::string::npos) ++mismatches;
    }
    // Most flipped bytes in keys and values are found by the checksum alone.
    EXPECT_GT(mismatches, file.size() / 4);
  }
}

// A file of the given magic and records, with EOF and a valid checksum.
std::string Build(const std::string& magic, const std::string& records) {
  std::string f = magic + records + "\xff";
  const uint64_t crc = storages::Crc64(0, f.data(), f.size());
  for (int i = 0; i < 8; ++i) f.push_back(static_cast<char>(crc >> (8 * i)));
  return f;
}

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (const int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(RdbBroken, ClearErrors) {
  const std::string& file = SmallFile();
  std::string bad_crc = file;
  bad_crc[bad_crc.size() - 1] ^= 0x10;
  std::string future = file;
  future.replace(0, 9, "REDIS0013");
  const std::string key = B({0x00, 0x01, 'k', 0x01, 'v'});  // string k = v
  struct Case {
    std::string name;
    std::string bytes;
    std::string message;
  };
  const Case cases[] = {
      {"empty", "", "RDB file: not an RDB file (shorter than its magic) at byte 0"},
      {"short", "REDIS", "RDB file: not an RDB file (shorter than its magic) at byte 0"},
      {"bad magic", "REDIX0010" + file.substr(9),
       "RDB file: not an RDB file (bad magic) at byte 0"},
      {"bad digits", "REDIS00x0" + file.substr(9), "not an RDB file (bad magic) at byte 0"},
      {"future version", future, "RDB file: version 13 is not one this reader knows"},
      {"version 0", Build("REDIS0000", ""), "version 0 is not one"},
      {"newer valkey", Build("VALKEY081", ""), "version 81 is not one"},
      {"bad checksum", bad_crc, "RDB file: checksum mismatch (stored " /* offset follows */},
      {"bad checksum offset", bad_crc, " at byte " + std::to_string(file.size() - 8)},
      {"unknown type", Build("REDIS0010", B({0xfe, 0x00}) + key + B({42, 0x01, 'k', 0x00})),
       "RDB file: unknown value type 42 at byte 16"},
      {"hash type 24 before Redis 7.4", Build("REDIS0011", B({24, 0x01, 'k'})),
       "unknown value type 24 at byte 9"},
      {"valkey meaning of 25", Build("VALKEY080", B({25, 0x01, 'k'})),
       "unknown value type 25 at byte 9"},
      {"opcode 243 in a Redis file", Build("REDIS0012", B({243, 0x00})),
       "RDB file: unknown opcode 243 at byte 9"},
      {"module pre-GA", Build("REDIS0009", B({6, 0x01, 'k', 0x00})), "(type 6) cannot be skipped"},
      {"bad length byte", Build("REDIS0010", B({0xfe, 0x82})), "bad length byte 130 at byte 10"},
      {"encoding as length", Build("REDIS0010", B({0xfe, 0xc0})),
       "where a length belongs at byte 10"},
      {"unknown string encoding", Build("REDIS0010", B({0x00, 0xc4})),
       "unknown string encoding 196 at byte 10"},
      {"huge key", Build("REDIS0010", B({0x00, 0x81, 0, 0, 1, 0, 0, 0, 0, 0})),
       "string of 1099511627776 bytes (over 512 MiB) at byte 10"},
      {"key longer than the file", Build("REDIS0010", B({0x00, 0x80, 0x10, 0, 0, 0, 'k'})),
       "ends at byte 25, inside the record that starts at byte 9"},
      // An LZF key claiming more than its compressed bytes could inflate to.
      {"lzf ratio", Build("REDIS0010", B({0x00, 0xc3, 0x02, 0x80, 0x10, 0, 0, 0, 0x00, 'a'})),
       "LZF string claims 2 bytes inflating to 268435456 at byte 10"},
      {"lzf garbage", Build("REDIS0010", B({0x00, 0xc3, 0x02, 0x05, 0xe0, 0xff, 0x00, 0x00})),
       "LZF string does not inflate as it claims at byte 10"},
      {"unknown module item", Build("REDIS0010", B({7, 0x01, 'k', 0x01, 0x09})),
       "unknown module item 9 in the module data that starts at byte 12 at byte 13"},
      {"cut between records", Build("REDIS0010", key).substr(0, 14),
       "ends at byte 14, inside the record that starts at byte 14"},
      // Two dumps run together (cat a.rdb b.rdb): the keys of the second
      // would be missing from the report.
      {"two files run together", file + file,
       "more bytes follow its end (its EOF record and checksum): two files run together? at "
       "byte " +
           std::to_string(file.size())},
      {"a byte after the end", file + "\n", "more bytes follow its end"},
      {"bytes after a zero checksum",
       Build("REDIS0010", key).substr(0, 15) + std::string(8, '\0') + "x",
       "more bytes follow its end (its EOF record and checksum): two files run together? at "
       "byte 23"},
      {"a database past any a server can have",
       Build("REDIS0010", B({0xfe, 0x80, 0x7f, 0xff, 0xff, 0xff}) + key),
       "RDB file: database 2147483647 selected, past any a server can have (at most 2147483647 "
       "databases, from 0) at byte 9"},
      // The reports are written as each database is left behind.
      {"a database's keys again after another's",
       Build("REDIS0010", B({0xfe, 0x00}) + key + B({0xfe, 0x01}) + key + B({0xfe, 0x00}) + key),
       "RDB file: keys of database 0 again, after those of another database at byte 25"},
      {"bytes after a file of no checksum", "REDIS0004" + key + "\xff" + key,
       "more bytes follow its end (its EOF record and checksum): two files run together? at "
       "byte 15"},
  };
  for (const Case& c : cases) {
    CollectSink sink;
    const Status s = ReadBytes(c.bytes, &sink);
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_NE(s.ToString().find(c.message), std::string::npos) << c.name << ": " << s.ToString();
  }
}

// ---------------------------------------------------------------- hand-built records

// A listpack of the entries, as the server encodes them.
std::string Listpack(std::initializer_list<std::string_view> entries) {
  std::string body;
  for (const std::string_view e : entries) storages::AppendListpackEntry(e, &body);
  return storages::ListpackBlob(body, entries.size());
}

// A ziplist of short strings (under 64 bytes each).
std::string Ziplist(std::initializer_list<std::string_view> entries) {
  std::string body;
  size_t prev = 0, tail = 10;
  for (const std::string_view e : entries) {
    tail = 10 + body.size();
    body.push_back(static_cast<char>(prev));
    body.push_back(static_cast<char>(e.size()));
    body.append(e);
    prev = 2 + e.size();
  }
  std::string zl;
  for (const uint64_t v : {uint64_t{body.size() + 11}, uint64_t{tail}}) {
    for (int i = 0; i < 4; ++i) zl.push_back(static_cast<char>(v >> (8 * i)));
  }
  zl.push_back(static_cast<char>(entries.size()));
  zl.push_back(0);
  return zl + body + "\xff";
}

// A plain RDB string of s (under 64 bytes).
std::string Short(const std::string& s) { return static_cast<char>(s.size()) + s; }

// Records Redis 7.0 does not write: what the reader makes of each.
TEST(RdbRecords, TypesRedis70DoesNotWrite) {
  const std::string eight(8, '\x01');  // an 8-byte field: min expiry, double, time
  const std::string id16(16, '\x02');
  const std::string hash_zl = Short(Ziplist({"f", "v"}));
  const std::string node_zl = Short(Ziplist({"z"}));
  const std::string set_lp = Short(Listpack({"a", "b"}));
  const std::string hash_ex_lp = Short(Listpack({"f", "v", "0"}));
  // One entry, f = v, with the master entry's fields.
  const std::string stream_lp = Short(Listpack({"1", "0", "1", "f", "0", "2", "0", "0", "v", "4"}));
  struct Case {
    std::string name;
    std::string magic;
    std::string records;  // before EOF
    std::string key;
    std::string type_name;
    uint64_t length;
    std::optional<int64_t> expire_ms;
    // Its element count, and its encoding on the first release that writes
    // files of the magic's version (the files carry no redis-ver).
    std::optional<uint64_t> elements;
    std::string encoding;
  };
  const Case cases[] = {
      {"list v1",
       "REDIS0006",
       B({1, 0x01, 'k', 0x02, 0x01, 'a', 0xc0, 7}),
       "k",
       "list",
       5,
       {},
       2,
       "ziplist"},
      {"zset text scores",
       "REDIS0006",
       B({3, 0x01, 'k', 0x02, 0x01, 'a', 0x01, '1', 0x01, 'b', 253}),
       "k",
       "zset",
       8,
       {},
       2,
       "ziplist"},
      // A score longer than the smallest buffer, which the encoding reads.
      {"zset text score of 100 bytes",
       "REDIS0006",
       B({3, 0x01, 'k', 0x01, 0x01, 'a', 100}) + "1" + std::string(99, '0'),
       "k",
       "zset",
       104,
       {},
       1,
       "ziplist"},
      {"ziplist hash",
       "REDIS0009",
       B({13, 0x01, 'k'}) + hash_zl,
       "k",
       "hash",
       hash_zl.size(),
       {},
       1,
       "ziplist"},
      {"quicklist v1",
       "REDIS0009",
       B({14, 0x01, 'k', 0x01}) + node_zl,
       "k",
       "list",
       1 + node_zl.size(),
       {},
       1,
       "quicklist"},
      {"old seconds expiry", "REDIS0006", B({253, 0x10, 0x27, 0, 0, 0, 0x01, 'k', 0x00}), "k",
       "string", 1, 10000000, 0, "embstr"},
      {"module value",
       "REDIS0010",
       B({7, 0x01, 'k',  0x81, 1,    2,    3, 4, 5, 6, 7,
          8, 0x02, 0x05, 0x01, 0x00, 0x03, 1, 2, 3, 4, 0x04}) +
           eight + B({0x05, 0x02, 'h', 'i', 0x00}),
       "k",
       "module",
       32,
       {},
       {},
       ""},
      {"set listpack",
       "REDIS0011",
       B({20, 0x01, 'k'}) + set_lp,
       "k",
       "set",
       set_lp.size(),
       {},
       2,
       "listpack"},
      {"stream v3 with a consumer",
       "REDIS0011",
       B({21, 0x01, 'k', 0x01, 0x10}) + id16 + stream_lp +
           B({0x01, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}) +     // length, ids, entries added
           B({0x01, 0x01, 'g', 0x02, 0x03, 0x01}) +                  // group g, last ID, read
           B({0x01}) + id16 + eight + B({0x01}) +                    // one pending entry
           B({0x01, 0x01, 'c'}) + eight + eight + B({0x01}) + id16,  // consumer c
       "k",
       "stream",
       94 + stream_lp.size(),
       {},
       1,
       "stream"},
      // Redis 7.4 hashes with field TTLs: the 8-byte minimum expiry is not
      // part of serializedlength.
      {"hash meta (7.4)",
       "REDIS0012",
       B({24, 0x01, 'k'}) + eight + B({0x01, 0x00, 0x01, 'f', 0x01, 'v'}),
       "k",
       "hash",
       6,
       {},
       1,
       "listpackex"},
      {"hash listpack-ex (7.4)",
       "REDIS0012",
       B({25, 0x01, 'k'}) + eight + hash_ex_lp,
       "k",
       "hash",
       hash_ex_lp.size(),
       {},
       1,
       "listpackex"},
      {"valkey hash 2",
       "VALKEY080",
       B({22, 0x01, 'k', 0x01, 0x01, 'f', 0x01, 'v'}) + eight,
       "k",
       "hash",
       13,
       {},
       1,
       "hashtable"},
      {"valkey slot import",
       "VALKEY080",
       B({243, 0x01, 'j', 0x01, 0x00, 0x05, 0x00, 0x01, 'k', 0x00}),
       "k",
       "string",
       1,
       {},
       0,
       "embstr"},
      {"opcodes before a key", "REDIS0012",
       B({244,  0x01, 0x01, 0x00, 247,  0x81, 1,    2,    3,   4,    5,
          6,    7,    8,    0x02, 0x01, 0x02, 0x05, 0x00, 246, 0x01, 'f',
          0x03, 'l',  'u',  'a',  0x01, 0x01, 'd',  0x01, 'c', 252}) +
           std::string("\x00\x10\x00\x00\x00\x00\x00\x00", 8) +
           B({249, 0x05, 0x00, 0xc1, 0x39, 0x30, 0xc0, 0x01}),
       "12345", "string", 2, 4096, 1, "int"},
      {"lzf key",
       "REDIS0010",
       B({0x00, 0xc3, 0x04, 0x06, 0x00, 'a', 0x60, 0x00, 0x01, 'v'}),
       "aaaaaa",
       "string",
       2,
       {},
       1,
       "embstr"},
  };
  for (const Case& c : cases) {
    for (const size_t buffer : {size_t{64}, size_t{1} << 20}) {
      CollectSink sink;
      RdbSummary summary;
      const Status s =
          ReadBytes(Build(c.magic, c.records), &sink, &summary, buffer, /*encodings=*/true);
      ASSERT_TRUE(s.ok()) << c.name << ": " << s.ToString();
      ASSERT_EQ(sink.seen.size(), 1u) << c.name;
      const Seen& e = sink.seen[0];
      EXPECT_EQ(e.key, c.key) << c.name;
      EXPECT_EQ(e.type_name, c.type_name) << c.name;
      EXPECT_EQ(e.length, c.length) << c.name;
      EXPECT_EQ(e.expire_ms, c.expire_ms) << c.name;
      EXPECT_EQ(sink.elements[0], c.elements) << c.name;
      EXPECT_EQ(sink.encodings[0], c.encoding) << c.name;
    }
  }
}

TEST(RdbRecords, AuxFieldsAndChecksums) {
  // Aux before the first key reach OnHeader; those after it only the summary.
  const std::string aux_before =
      B({250, 0x05, 'c', 't', 'i', 'm', 'e', 0xc2, 0x00, 0xf1, 0x53, 0x65, 250, 0x09, 'r',
         'e', 'd',  'i', 's', '-', 'v', 'e', 'r',  0x05, '7',  '.',  '4',  '.', '0'});
  const std::string key = B({0x00, 0x01, 'k', 0x01, 'v'});
  const std::string aux_after = B({250, 0x03, 'l', 'u', 'a', 0x02, 'x', 'y'});
  const std::string file = Build("REDIS0012", aux_before + key + aux_after);
  CollectSink sink;
  RdbSummary summary;
  ASSERT_TRUE(ReadBytes(file, &sink, &summary).ok());
  EXPECT_EQ(sink.header.ctime, 1700000000);
  EXPECT_EQ(sink.header.redis_ver, "7.4.0");
  EXPECT_EQ(summary.header.version, 12);
  EXPECT_EQ(summary.checksum, RdbChecksum::kVerified);
  EXPECT_EQ(summary.bytes, file.size());

  // A zero checksum means the writer had checksums off; a version before 5
  // has none.
  std::string unchecked = file;
  unchecked.replace(unchecked.size() - 8, 8, std::string(8, '\0'));
  CollectSink sink2;
  ASSERT_TRUE(ReadBytes(unchecked, &sink2, &summary).ok());
  EXPECT_EQ(summary.checksum, RdbChecksum::kDisabled);
  EXPECT_EQ(summary.bytes, file.size());
  CollectSink sink3;
  ASSERT_TRUE(ReadBytes("REDIS0004" + key + "\xff", &sink3, &summary).ok());
  EXPECT_EQ(summary.checksum, RdbChecksum::kAbsent);
}

// redis-cli --rdb writing to standard output leaves the 40 hex digits
// that end a diskless transfer after the dump: those alone may follow it.
TEST(RdbRecords, OnlyTheMarkOfADisklessTransferMayFollowTheEnd) {
  const std::string& file = SmallFile();
  const std::string mark = "a45411bef60e87ef4eac25477cca3e6efeaa696c";
  ASSERT_EQ(mark.size(), 40u);
  struct Case {
    std::string name;
    std::string bytes;
    bool ok;
  };
  const Case cases[] = {
      {"the mark", file + mark, true},
      {"digits alone", file + std::string(40, '7'), true},
      {"one digit short", file + mark.substr(1), false},
      {"one digit more", file + mark + "0", false},
      {"upper case", file + "A45411BEF60E87EF4EAC25477CCA3E6EFEAA696C", false},
      {"a line end after it", file + mark + "\n", false},
      {"the next dump after it", file + mark + file + mark, false},
  };
  for (const Case& c : cases) {
    for (const size_t buffer : {size_t{64}, size_t{1} << 20}) {
      CollectSink sink;
      RdbSummary summary;
      const Status s = ReadBytes(c.bytes, &sink, &summary, buffer);
      EXPECT_EQ(s.ok(), c.ok) << c.name << ": " << s.ToString();
      if (c.ok) {
        EXPECT_EQ(summary.bytes, file.size()) << c.name;
      } else {
        EXPECT_NE(s.ToString().find("more bytes follow its end"), std::string::npos)
            << c.name << ": " << s.ToString();
      }
    }
  }
}

// A database selected again, while no other's keys came between, or
// selected before with no keys of its own, reads as the server loads it.
TEST(RdbRecords, DatabasesSelectedAgainWithNoKeysBetween) {
  const std::string key = B({0x00, 0x01, 'k', 0x01, 'v'});
  const std::string select0 = B({0xfe, 0x00}), select1 = B({0xfe, 0x01});
  struct Case {
    std::string name;
    std::string records;
    std::vector<uint64_t> dbs;  // of each key
  };
  const Case cases[] = {
      {"the same twice", select0 + key + select0 + key, {0, 0}},
      {"left before any key", select0 + select1 + key + select0 + select1 + key, {1, 1}},
      {"empty, then another, then it", select1 + select0 + key + select1 + key, {0, 1}},
  };
  for (const Case& c : cases) {
    CollectSink sink;
    const Status s = ReadBytes(Build("REDIS0010", c.records), &sink);
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.ToString();
    std::vector<uint64_t> dbs;
    for (const Seen& seen : sink.seen) dbs.push_back(seen.db);
    EXPECT_EQ(dbs, c.dbs) << c.name;
  }
}

TEST(RdbRecords, SinkStopsTheRead) {
  class StopSink : public storages::RdbSink {
   public:
    Status OnKey(const RdbEntry&) override {
      return ++keys == 2 ? Status::InvalidArgument("enough") : Status::OK();
    }
    int keys = 0;
  } sink;
  const Status s = storages::ReadRdbBytes(SmallFile(), &sink);
  EXPECT_EQ(s.code(), Status::Code::kInvalidArgument);
  EXPECT_EQ(s.ToString(), "enough");
  EXPECT_EQ(sink.keys, 2);
}

// A stop asked for (the operator's signal) ends the read at its next
// refill of the buffer, the checksum taken beside it or not.
TEST(RdbRecords, AStopEndsTheReadAtTheNextRefill) {
  CollectSink whole;
  ASSERT_TRUE(ReadBytes(SmallFile(), &whole).ok());
  ASSERT_GT(whole.seen.size(), 4u);
  for (const bool beside : {false, true}) {
    SCOPED_TRACE(beside ? "checksum beside" : "checksum inline");
    std::atomic<int> stop{0};
    class StopSink : public storages::RdbSink {
     public:
      explicit StopSink(std::atomic<int>* stop) : stop_(stop) {}
      Status OnKey(const RdbEntry&) override {
        if (++keys == 1) stop_->store(2);
        return Status::OK();
      }
      int keys = 0;

     private:
      std::atomic<int>* stop_;
    } sink(&stop);
    storages::RdbOptions options;
    options.buffer_size = 64;  // a few keys a buffer
    options.checksum_beside = beside;
    options.stop = &stop;
    const Status s = storages::ReadRdbBytes(SmallFile(), &sink, nullptr, options);
    EXPECT_EQ(s.code(), Status::Code::kInterrupted) << s.ToString();
    EXPECT_GE(sink.keys, 1);
    EXPECT_LT(static_cast<size_t>(sink.keys), whole.seen.size());
  }
}

// ---------------------------------------------------------------- LRU and LFU records

// Each key's LRU or LFU record, as the reader hands it over.
class RecencySink : public storages::RdbSink {
 public:
  struct Recency {
    std::optional<uint64_t> idle;
    std::optional<uint8_t> freq;
    bool operator==(const Recency&) const = default;
  };
  Status OnKey(const RdbEntry& e) override {
    EXPECT_TRUE(keys.emplace(std::string(e.key), Recency{e.idle_seconds, e.freq}).second)
        << "twice: " << e.key;
    return Status::OK();
  }
  std::map<std::string, Recency> keys;
};

TEST(RdbRecency, RecordsBelongToTheNextKeyOnly) {
  using Recency = RecencySink::Recency;
  const std::string records =
      B({248, 0x05, 0x00, 0x01, 'a', 0x01, 'v'}) +  // IDLE 5
      B({0x00, 0x01, 'b', 0x01, 'v'}) +             // none: a's record is spent
      B({249, 0xff, 0x00, 0x01, 'c', 0x01, 'v'}) +  // FREQ 255
      // IDLE of 2^40 s in a 64-bit length, then an expiry, then the key.
      B({248, 0x81, 0, 0, 1, 0, 0, 0, 0, 0, 252, 0, 0x10, 0, 0, 0, 0, 0, 0}) +
      B({0x00, 0x01, 'd', 0x01, 'v'}) +
      B({249, 0x00, 0x02, 0x01, 'e', 0x01, 0x01, 'x'}) +  // FREQ 0 before a set
      // A record before a SELECTDB still belongs to the key after it.
      B({248, 0x41, 0x00, 0xfe, 0x01, 0x00, 0x01, 'f', 0x01, 'v'});  // IDLE 256 (14-bit)
  const std::map<std::string, Recency> want = {
      {"a", {5, {}}}, {"b", {}},        {"c", {{}, 255}}, {"d", {uint64_t{1} << 40, {}}},
      {"e", {{}, 0}}, {"f", {256, {}}},
  };
  for (const size_t buffer : {size_t{64}, size_t{1} << 20}) {
    RecencySink sink;
    storages::RdbOptions options;
    options.buffer_size = buffer;
    const Status s = storages::ReadRdbBytes(Build("REDIS0010", records), &sink, nullptr, options);
    ASSERT_TRUE(s.ok()) << s.ToString();
    EXPECT_EQ(sink.keys, want) << buffer;
  }
  // A record cut short is a truncated file.
  for (const std::string& cut : {B({249}), B({248}), B({248, 0x81, 0, 0})}) {
    RecencySink sink;
    const Status s = storages::ReadRdbBytes("REDIS0010" + cut, &sink);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.ToString().find("ends at byte " + std::to_string(9 + cut.size())),
              std::string::npos)
        << s.ToString();
  }
}

// A server under an LRU or LFU policy writes each key's idle time or LFU
// counter: the file's equal what OBJECT IDLETIME or OBJECT FREQ said just
// before SAVE; under noeviction it writes neither.
TEST(RdbRecency, ServerRecordsEqualWhatTheServerSaid) {
  {
    RedisServer server({"maxmemory-policy allkeys-lru"});
    for (const char* key : {"old:1", "old:2", "old:3"}) Ok(server, {"SET", key, "v"});
    // Slept here, not with DEBUG SLEEP: the server's LRU clock moves only
    // while it is free to run its timers.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    Ok(server, {"SET", "new:1", "v"});
    Ok(server, {"GET", "old:2"});  // read again: no longer idle
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    std::map<std::string, int64_t> said;
    for (const char* key : {"old:1", "old:2", "old:3", "new:1"}) {
      const auto r = server.Command({"OBJECT", "IDLETIME", key});
      ASSERT_EQ(r->type, REDIS_REPLY_INTEGER) << ReplyText(r);
      said[key] = r->integer;
    }
    Ok(server, {"SAVE"});
    RecencySink sink;
    std::string content;
    ASSERT_TRUE(quarn_test::ReadFile(RdbPath(server), &content));
    ASSERT_TRUE(storages::ReadRdbBytes(content, &sink).ok());
    ASSERT_EQ(sink.keys.size(), said.size());
    for (const auto& [key, idle] : said) {
      const RecencySink::Recency& r = sink.keys[key];
      ASSERT_TRUE(r.idle.has_value()) << key;
      EXPECT_FALSE(r.freq.has_value()) << key;
      // The server's LRU clock ticks in whole seconds.
      EXPECT_NEAR(static_cast<double>(*r.idle), static_cast<double>(idle), 1) << key;
    }
    EXPECT_GE(*sink.keys["old:1"].idle, 3u);
    EXPECT_LE(*sink.keys["old:2"].idle, 2u);
  }
  {
    // Every read adds one to the counter, and it never decays.
    RedisServer server({"maxmemory-policy allkeys-lfu", "lfu-log-factor 0", "lfu-decay-time 0"});
    const std::map<std::string, int> reads = {{"cold", 0}, {"warm", 10}, {"hot", 400}};
    for (const auto& [key, n] : reads) {
      Ok(server, {"SET", key, "v"});
      for (int i = 0; i < n; ++i) Ok(server, {"GET", key});
    }
    std::map<std::string, int64_t> said;
    for (const auto& [key, n] : reads) {
      const auto r = server.Command({"OBJECT", "FREQ", key});
      ASSERT_EQ(r->type, REDIS_REPLY_INTEGER) << ReplyText(r);
      said[key] = r->integer;
    }
    EXPECT_EQ(said["hot"], 255);  // the counter's ceiling
    EXPECT_GT(said["warm"], said["cold"]);
    Ok(server, {"SAVE"});
    RecencySink sink;
    std::string content;
    ASSERT_TRUE(quarn_test::ReadFile(RdbPath(server), &content));
    ASSERT_TRUE(storages::ReadRdbBytes(content, &sink).ok());
    ASSERT_EQ(sink.keys.size(), said.size());
    for (const auto& [key, freq] : said) {
      const RecencySink::Recency& r = sink.keys[key];
      EXPECT_FALSE(r.idle.has_value()) << key;
      EXPECT_EQ(r.freq, std::optional<uint8_t>(static_cast<uint8_t>(freq))) << key;
    }
  }
  {
    RedisServer server({"maxmemory-policy noeviction"});
    Ok(server, {"SET", "a:1", "v"});
    Ok(server, {"RPUSH", "b:1", "x"});
    Ok(server, {"GET", "a:1"});
    Ok(server, {"SAVE"});
    RecencySink sink;
    std::string content;
    ASSERT_TRUE(quarn_test::ReadFile(RdbPath(server), &content));
    ASSERT_TRUE(storages::ReadRdbBytes(content, &sink).ok());
    EXPECT_EQ(sink.keys, (std::map<std::string, RecencySink::Recency>{{"a:1", {}}, {"b:1", {}}}));
  }
}

TEST(Crc64, CheckValueAndContinuation) {
  EXPECT_EQ(storages::Crc64(0, "123456789", 9), 0xe9c6d914c4b8d9caULL);
  // Split anywhere, continued, the same as in one piece, and the same as
  // byte by byte: the three-stream rounds, the 16-byte steps and the byte
  // loop agree.
  std::mt19937 rng(1);
  const std::string data = Random(rng, 3 * 3 * 4096 + 123);
  const uint64_t whole = storages::Crc64(0, data.data(), data.size());
  for (size_t cut = 0; cut <= data.size(); cut += 97) {
    EXPECT_EQ(
        storages::Crc64(storages::Crc64(0, data.data(), cut), data.data() + cut, data.size() - cut),
        whole);
  }
  uint64_t bytewise = 0;
  for (const char c : data) bytewise = storages::Crc64(bytewise, &c, 1);
  EXPECT_EQ(bytewise, whole);
}

}  // namespace
