// Tests of sources/offline: TTLs measured from the file's ctime for any
// expiry a file may hold, the note of a file whose keys had all expired,
// and the binary's status for a value broken inside a valid checksum.
#include "sources/offline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "storages/rdb.h"
#include "storages/rdb_encoding.h"
#include "tests/harness.h"

namespace {

using quarn_test::ParseCsv;
using quarn_test::ReadFile;
using quarn_test::RunQuarn;
using quarn_test::TempDir;

constexpr int64_t kCtime = 1700000000;  // seconds
constexpr int64_t kWritten = kCtime * 1000;

std::string Le(uint64_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return s;
}

std::string Str(std::string_view s) {
  std::string out;
  storages::AppendRdbString(s, false, &out);
  return out;
}

// A key of type string, with an expiry record before it when given.
std::string StringKey(const std::string& key, std::optional<int64_t> expire_ms) {
  std::string r;
  if (expire_ms) r += "\xfc" + Le(static_cast<uint64_t>(*expire_ms), 8);
  return r + std::string(1, '\0') + Str(key) + Str("v");
}

// A file of database 0 holding the records, with aux ctime, and its CRC64.
std::string File(const std::string& records, int64_t ctime = kCtime) {
  std::string f = "REDIS0010\xfa" + Str("ctime") + Str(std::to_string(ctime)) +
                  std::string("\xfe\x00", 2) + records + "\xff";
  return f + Le(storages::Crc64(0, f.data(), f.size()), 8);
}

TEST(TtlAt, EveryPairOfTimesHasADefinedTtl) {
  struct Case {
    int64_t expire_ms, now_ms;
    std::optional<int64_t> ttl;
  };
  const Case cases[] = {
      {kWritten, kWritten, std::nullopt},  // its time has come
      {kWritten + 1, kWritten, 0},
      {kWritten + 1499, kWritten, 1},
      {kWritten + 1500, kWritten, 2},
      {kWritten - 1, kWritten, std::nullopt},
      {INT64_MIN, kWritten, std::nullopt},  // long past, and no overflow
      {INT64_MIN, INT64_MAX, std::nullopt},
      {INT64_MAX, kWritten, (INT64_MAX - kWritten + 500) / 1000},
      {INT64_MAX, INT64_MIN, 18446744073709552},  // 2^64 - 1 ms
      {0, -1000, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quarn::TtlAt(c.expire_ms, c.now_ms), c.ttl) << c.expire_ms << " at " << c.now_ms;
  }
}

// The reports of a file through the binary: its status, what it printed,
// and the database 0 CSV's rows (empty when there is none).
struct Outcome {
  int status;
  std::string out;
  std::vector<std::vector<std::string>> rows;
};

Outcome Read(const std::string& bytes) {
  TempDir dir;
  const std::string path = dir.path() + "/crafted.rdb";
  quarn_test::WriteFile(path, bytes);
  const quarn_test::Run run = RunQuarn({"-rdb", path, "-reportPath", dir.path()});
  Outcome o{run.status, run.out + run.err, {}};
  std::string csv;
  if (ReadFile(dir.path() + "/redis-analysis-crafted.rdb-0.csv", &csv)) o.rows = ParseCsv(csv);
  return o;
}

TEST(OfflineExpiry, ExtremeExpiriesAreExpiredOrFarAhead) {
  // a:1 expired at -2^63, long before the file; b:1 at the last ms an
  // int64 holds; c:1 an hour after the file was written.
  const Outcome o = Read(File(StringKey("a:1", INT64_MIN) + StringKey("a:2", std::nullopt) +
                              StringKey("b:1", INT64_MAX) + StringKey("c:1", kWritten + 3600000)));
  ASSERT_EQ(o.status, 0) << o.out;
  ASSERT_EQ(o.rows.size(), 4u) << o.out;  // the header and three groups
  std::map<std::string, std::vector<std::string>> by_group;
  for (size_t i = 1; i < o.rows.size(); ++i) by_group[o.rows[i][0]] = o.rows[i];
  EXPECT_EQ(by_group["a:*"][1], "1");  // a:2 alone
  EXPECT_EQ(by_group["a:*"][3], "1");
  EXPECT_EQ(by_group["b:*"][4], std::to_string((INT64_MAX - kWritten + 500) / 1000));
  EXPECT_EQ(by_group["c:*"][4], "3600");
}

TEST(OfflineExpiry, CtimeBeyondAnyTimeIsAnError) {
  const Outcome o = Read(File(StringKey("a:1", std::nullopt), INT64_MAX / 100));
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.out.find("ctime " + std::to_string(INT64_MAX / 100) + " s is beyond any time"),
            std::string::npos)
      << o.out;
}

TEST(OfflineExpiry, EveryKeyExpiredWhenWrittenIsSaidSo) {
  struct Case {
    std::string records;
    std::string note;
  };
  const Case cases[] = {
      {StringKey("a:1", kWritten - 1000) + StringKey("a:2", 1),
       "nothing to report: the file holds 2 keys and every one had expired when the file was "
       "written"},
      {StringKey("a:1", kWritten - 1000),
       "nothing to report: the file holds 1 key and it had expired when the file was written"},
      {StringKey("a:1", kWritten - 1000) + StringKey("nodelimiter", std::nullopt),
       "nothing to report: the file holds 2 keys: 1 had expired when it was written and none of "
       "the others holds a delimiter of -prefixes"},
  };
  for (const Case& c : cases) {
    const Outcome o = Read(File(c.records));
    EXPECT_EQ(o.status, 0) << o.out;
    EXPECT_NE(o.out.find(c.note), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("none of them holds a delimiter"), std::string::npos) << o.out;
  }
}

TEST(OfflineFile, ContainerBrokenInsideAValidChecksumFailsTheRun) {
  std::string body;
  for (const char* e : {"f", "v", "g"}) storages::AppendListpackEntry(e, &body);
  std::string value;
  storages::AppendRdbString(storages::ListpackBlob(body, 3), false, &value);
  const Outcome o = Read(
      File(std::string(1, static_cast<char>(storages::kRdbTypeHashListpack)) + Str("h:1") + value));
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.out.find("odd number of elements where fields and values alternate"),
            std::string::npos)
      << o.out;
  // The value's string follows the header, aux ctime, SELECTDB and the key.
  const size_t at = 9 + 1 + 6 + 1 + 4 + 2 + 1 + 4;
  EXPECT_NE(o.out.find("whose string starts at byte " + std::to_string(at)), std::string::npos)
      << o.out;
  EXPECT_TRUE(o.rows.empty());
}

}  // namespace
