// Tests of sources/offline: TTLs measured from the file's ctime for any
// expiry a file may hold, the note of a file whose keys had all expired,
// the binary's status for a value broken inside a valid checksum, and the
// facts and sizes each key of a file hands its groups.
#include "sources/offline.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sources/merged.h"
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

// ---------------------------------------------------------------- facts and sizes

using quarn::KeyFacts;
using quarn::SizeMetric;
using storages::RdbEntry;
using storages::Status;

TEST(OfflineFacts, EachEntryGivesItsSizeAndFacts) {
  RdbEntry modelled;  // a value the memory model sized
  modelled.serialized_length = 100;
  modelled.memory = 160;
  modelled.elements = 3;
  modelled.encoding = "listpack";
  modelled.idle_seconds = 42;
  RdbEntry module;  // one it could not: a module type
  module.serialized_length = 32;
  module.freq = 7;
  RdbEntry odd;  // what a file may claim
  odd.serialized_length = 1;
  odd.memory = 48;
  odd.elements = std::numeric_limits<uint64_t>::max();
  odd.encoding = "a later server's";
  odd.idle_seconds = std::numeric_limits<uint64_t>::max();
  odd.freq = 255;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* name;
    const RdbEntry* entry;
    SizeMetric size;
    bool facts;
    KeyFacts want;  // of the fields below
  };
  auto want = [](uint64_t size, uint64_t memory, bool unmodelled, bool with_facts, int64_t elements,
                 quarn::Encoding encoding, int64_t idle, int freq) {
    KeyFacts f;
    f.size = size;
    f.memory = memory;
    f.unmodelled = unmodelled;
    f.with_facts = with_facts;
    f.elements = elements;
    f.encoding = encoding;
    f.idle = idle;
    f.freq = freq;
    return f;
  };
  using quarn::Encoding;
  const Case cases[] = {
      {"serialized", &modelled, SizeMetric::kSerialized, false,
       want(100, 0, false, false, -1, Encoding::kUnknown, -1, -1)},
      {"auto is serialized", &modelled, SizeMetric::kAuto, false,
       want(100, 0, false, false, -1, Encoding::kUnknown, -1, -1)},
      {"memory", &modelled, SizeMetric::kMemory, false,
       want(160, 0, false, false, -1, Encoding::kUnknown, -1, -1)},
      {"both", &modelled, SizeMetric::kBoth, false,
       want(100, 160, false, false, -1, Encoding::kUnknown, -1, -1)},
      {"facts", &modelled, SizeMetric::kSerialized, true,
       want(100, 0, false, true, 3, Encoding::kListpack, 42, -1)},
      {"facts, memory", &modelled, SizeMetric::kMemory, true,
       want(160, 0, false, true, 3, Encoding::kListpack, 42, -1)},
      // Unknown to the model: its length stands in, whatever the metric.
      {"module, serialized", &module, SizeMetric::kSerialized, true,
       want(32, 0, false, true, -1, Encoding::kUnknown, -1, 7)},
      {"module, memory", &module, SizeMetric::kMemory, true,
       want(32, 0, true, true, -1, Encoding::kUnknown, -1, 7)},
      {"module, both", &module, SizeMetric::kBoth, false,
       want(32, 32, true, false, -1, Encoding::kUnknown, -1, -1)},
      {"odd claims", &odd, SizeMetric::kBoth, true,
       want(1, 48, false, true, kMax, Encoding::kOther, kMax, 255)},
  };
  for (const Case& c : cases) {
    quarn::RdbRun run;
    run.size = c.size;
    run.facts = c.facts;
    KeyFacts got;
    quarn::TakeEntryFacts(*c.entry, run, &got);
    const KeyFacts& w = c.want;
    EXPECT_EQ(got.size, w.size) << c.name;
    EXPECT_EQ(got.memory, w.memory) << c.name;
    EXPECT_EQ(got.unmodelled, w.unmodelled) << c.name;
    EXPECT_EQ(got.with_facts, w.with_facts) << c.name;
    EXPECT_EQ(got.elements, w.elements) << c.name;
    EXPECT_EQ(got.encoding, w.encoding) << c.name;
    EXPECT_EQ(got.idle, w.idle) << c.name;
    EXPECT_EQ(got.freq, w.freq) << c.name;
  }
}

// A key record with an LRU (idle) or LFU (freq) record before it.
std::string Idle(uint8_t idle, const std::string& record) {
  return "\xf8" + std::string(1, static_cast<char>(idle)) + record;
}
std::string Freq(uint8_t freq, const std::string& record) {
  return "\xf9" + std::string(1, static_cast<char>(freq)) + record;
}

// A module value of 32 bytes in the file, which no memory model can size.
std::string ModuleKey(const std::string& key) {
  const std::string eight(8, '\x01');
  return std::string(1, '\x07') + Str(key) +
         std::string("\x81\x01\x02\x03\x04\x05\x06\x07\x08\x02\x05\x01\x00\x03\x01\x02\x03\x04\x04",
                     19) +
         eight + std::string("\x05\x02hi\x00", 5);
}

// The keys a file hands its database 0's groups, by name.
std::map<std::string, quarn::TopKey> Keys(quarn::Groups* groups) {
  std::map<std::string, quarn::TopKey> keys;
  for (quarn::TopKey& k : groups->top().Finish()) keys[k.key] = k;
  return keys;
}

struct FileRun {
  TempDir dir;
  std::vector<quarn::Delimiter> delimiters = {quarn::Delimiter{":"}};
  quarn::RdbRun run;
  FileRun() {
    run.delimiters = &delimiters;
    run.top = 100;
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    const std::string path = dir.path() + "/" + name;
    quarn_test::WriteFile(path, bytes);
    return path;
  }
};

TEST(OfflineFacts, FileRecordsReachTheKeysWithFacts) {
  FileRun f;
  const std::string path =
      f.Write("lru.rdb", File(Idle(5, StringKey("a:1", {})) + Idle(63, StringKey("a:2", {})) +
                              StringKey("a:3", {}) + Idle(1, StringKey("nodelimiter", {})) +
                              Freq(9, StringKey("b:1", {}))));
  for (const bool facts : {true, false}) {
    SCOPED_TRACE(facts ? "-facts" : "no -facts");
    f.run.facts = facts;
    quarn::RdbResult result;
    const Status s = quarn::ReadRdbFile(path, f.run, &result);
    ASSERT_TRUE(s.ok()) << s.ToString();
    // Every key's record counts, also one that is in no group.
    EXPECT_EQ(result.idle_records, 3u);
    EXPECT_EQ(result.freq_records, 1u);
    EXPECT_EQ(result.unmodelled, 0u);
    std::map<std::string, quarn::TopKey> keys = Keys(result.databases[0].get());
    ASSERT_EQ(keys.size(), 4u);
    const std::map<std::string, std::pair<int64_t, int>> want = {
        {"a:1", {5, -1}}, {"a:2", {63, -1}}, {"a:3", {-1, -1}}, {"b:1", {-1, 9}}};
    for (const auto& [key, recency] : want) {
      EXPECT_EQ(keys[key].idle, facts ? recency.first : -1) << key;
      EXPECT_EQ(keys[key].freq, facts ? recency.second : -1) << key;
      EXPECT_EQ(keys[key].size, 2u) << key;  // its value's length in the file
    }
  }
}

TEST(OfflineFacts, KeysTheModelCannotSizeAreCountedApart) {
  FileRun f;
  const std::string path = f.Write("module.rdb", File(ModuleKey("m:1") + ModuleKey("m:2")));
  for (const SizeMetric metric :
       {SizeMetric::kMemory, SizeMetric::kBoth, SizeMetric::kSerialized}) {
    f.run.size = metric;
    quarn::RdbResult result;
    const Status s = quarn::ReadRdbFile(path, f.run, &result);
    ASSERT_TRUE(s.ok()) << s.ToString();
    EXPECT_EQ(result.unmodelled, metric == SizeMetric::kSerialized ? 0u : 2u);
    std::map<std::string, quarn::TopKey> keys = Keys(result.databases[0].get());
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_EQ(keys["m:1"].size, 32u);
    EXPECT_EQ(keys["m:1"].memory, metric == SizeMetric::kBoth ? 32u : 0u);
  }
}

TEST(OfflineFacts, SeveralFilesCarryTheirFacts) {
  FileRun f;
  f.run.facts = true;
  f.run.size = SizeMetric::kBoth;
  // Module values, which no model sizes, so that the unmodelled keys are
  // known.
  const std::vector<std::string> paths = {
      f.Write("lru.rdb", File(Idle(5, ModuleKey("a:1")) + Idle(7, ModuleKey("a:2")))),
      f.Write("lfu.rdb", File(Freq(200, ModuleKey("b:1")))),
      f.Write("none.rdb", File(ModuleKey("c:1")))};
  for (const size_t parallel : {size_t{1}, size_t{3}}) {
    quarn::RdbFilesResult result;
    const Status s = quarn::ReadRdbFiles(paths, f.run, parallel, &result);
    ASSERT_TRUE(s.ok()) << s.ToString();
    EXPECT_EQ(result.idle_records, 2u);
    EXPECT_EQ(result.freq_records, 1u);
    EXPECT_EQ(result.unmodelled, 4u);
    std::map<std::string, quarn::TopKey> keys = Keys(result.databases[0].get());
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(keys["a:1"].idle, 5);
    EXPECT_EQ(keys["a:2"].idle, 7);
    EXPECT_EQ(keys["b:1"].freq, 200);
    EXPECT_EQ(keys["b:1"].idle, -1);
    EXPECT_EQ(keys["c:1"].idle, -1);
    EXPECT_EQ(keys["c:1"].freq, -1);
    EXPECT_EQ(keys["a:1"].size, 32u);
    EXPECT_EQ(keys["c:1"].memory, 32u);
  }
}

// The files' prefix trees merge into the one a single file of all their
// keys gives, as their groups do.
TEST(OfflineFiles, SeveralFilesCountTheirPrefixTree) {
  FileRun f;
  const quarn::TreeOptions tree{4, 1000, 0};
  f.run.tree = &tree;
  const std::vector<std::string> keys = {"app:user:1", "app:user:2", "app:cart:1", "web:x"};
  std::string all;
  std::vector<std::string> paths;
  for (size_t i = 0; i < keys.size(); ++i) {
    all += StringKey(keys[i], std::nullopt);
    paths.push_back(
        f.Write("part" + std::to_string(i) + ".rdb", File(StringKey(keys[i], std::nullopt))));
  }
  const std::string whole = f.Write("whole.rdb", File(all));
  quarn::RdbResult one;
  const Status s = quarn::ReadRdbFile(whole, f.run, &one);
  ASSERT_TRUE(s.ok()) << s.ToString();
  const auto levels = [](quarn::Groups* groups) {
    quarn::Tree& t = groups->tree();
    t.Finish();
    std::string out = "depth " + std::to_string(t.depth()) + "\n";
    for (size_t level = 1; level <= 2 && t.enabled(); ++level) {
      for (const quarn::Report& r : t.Level(level)) {
        out += r.Key + " " + std::to_string(r.Count) + " " + std::to_string(r.Size) + "\n";
      }
    }
    return out;
  };
  const std::string want = levels(one.databases[0].get());
  ASSERT_EQ(want.substr(0, 8), "depth 4\n");
  quarn::RdbFilesResult result;
  const Status many = quarn::ReadRdbFiles(paths, f.run, 2, &result);
  ASSERT_TRUE(many.ok()) << many.ToString();
  EXPECT_EQ(levels(result.databases[0].get()), want);
}

// What a run found in one database, as the reports would show it.
std::string Shown(quarn::Groups* groups) {
  std::string out;
  for (const quarn::TopKey& k : groups->top().Finish()) {
    out += "top " + k.key + " " + std::to_string(k.size) + " " + std::to_string(k.ttl) + "\n";
  }
  for (const quarn::Report& r : groups->Finish()) {
    out += r.Key + " " + std::to_string(r.Count) + " " + std::to_string(r.Size) + " " +
           std::to_string(r.NeverExpire) + " " + std::to_string(r.AvgTtl) + " " +
           std::to_string(r.Memory) + " " + r.BiggestKey + " " + std::to_string(r.BiggestSize);
    for (const uint64_t n : r.TtlHistogram) out += " " + std::to_string(n);
    out += "\n";
  }
  return out;
}

// Grouping on a thread beside the reader counts what the reader alone
// counts, database by database, also with each database handed on as soon
// as the file moves past it; a broken file still fails at its offset.
TEST(OfflineBeside, CountsWhatTheReaderAloneCounts) {
  FileRun f;
  f.run.top = 5;
  f.run.size = SizeMetric::kBoth;
  std::string db0, db3;
  for (int i = 0; i < 30000; ++i) {
    const std::string key = "g" + std::to_string(i % 37) + ":" + std::to_string(i);
    std::optional<int64_t> expire;
    if (i % 3 == 0) expire = kWritten + 1000 * (i % 500);
    db0 += StringKey(key, expire);
    if (i % 4 == 0) db3 += StringKey("other" + std::to_string(i % 5) + ":" + key, std::nullopt);
  }
  db0 += StringKey("nodelimiter", std::nullopt);
  const std::string bytes = File(db0 + std::string("\xfe\x03", 2) + db3);
  const std::string path = f.Write("two.rdb", bytes);
  const std::string broken = f.Write("broken.rdb", bytes.substr(0, bytes.size() - 5000));

  for (const bool handed_on : {false, true}) {
    SCOPED_TRACE(handed_on ? "handed on" : "kept");
    std::map<size_t, std::map<uint64_t, std::string>> shown;
    std::map<size_t, std::map<uint64_t, uint64_t>> keys;
    std::map<size_t, std::string> failure;
    for (const size_t beside : {size_t{0}, size_t{1}, size_t{3}}) {
      quarn::RdbRun run = f.run;
      run.beside = beside;
      if (handed_on) {
        run.finish_database = [&](uint64_t db, quarn::Groups* groups, uint64_t n) {
          shown[beside][db] = Shown(groups) + std::to_string(n);
          return Status::OK();
        };
      }
      quarn::RdbResult result;
      Status s = quarn::ReadRdbFile(path, run, &result);
      ASSERT_TRUE(s.ok()) << s.ToString();
      for (auto& [db, groups] : result.databases) shown[beside][db] = Shown(groups.get());
      keys[beside] = result.keys;
      quarn::RdbResult broken_result;
      failure[beside] = quarn::ReadRdbFile(broken, run, &broken_result).ToString();
    }
    ASSERT_EQ(shown[0].size(), 2u);
    EXPECT_NE(shown[0][0].find("g11:* 811 1622 541 "), std::string::npos) << shown[0][0];
    EXPECT_EQ(keys[0][0], 30001u);
    EXPECT_NE(failure[0].find("at byte 601022"), std::string::npos) << failure[0];
    EXPECT_NE(failure[0].find("broken.rdb"), std::string::npos) << failure[0];
    for (const size_t beside : {size_t{1}, size_t{3}}) {
      EXPECT_EQ(shown[beside], shown[0]) << beside << " beside";
      EXPECT_EQ(keys[beside], keys[0]) << beside << " beside";
      EXPECT_EQ(failure[beside], failure[0]) << beside << " beside";
    }
  }
}

// Everything a run counts of a file, as its reports would show it: each
// database's groups, biggest keys (also by type), prefix tree, and the
// file's counts.
std::string Counted(quarn::RdbResult* result) {
  std::string out = "expired " + std::to_string(result->expired) + " idle " +
                    std::to_string(result->idle_records) + " freq " +
                    std::to_string(result->freq_records) + " unmodelled " +
                    std::to_string(result->unmodelled) + "\n";
  for (const auto& [db, n] : result->keys) {
    out += "db " + std::to_string(db) + " " + std::to_string(n) + "\n";
  }
  for (auto& [db, groups] : result->databases) {
    out += "database " + std::to_string(db) + " keys " + std::to_string(groups->keys()) + "\n";
    for (size_t t = 1; t < quarn::kKeyTypes; ++t) {
      for (const quarn::TopKey& k : groups->top_of(static_cast<quarn::KeyType>(t)).Finish()) {
        out += "top of " + std::to_string(t) + " " + k.key + " " + std::to_string(k.elements) +
               " " + std::to_string(k.idle) + " " + std::to_string(k.freq) + "\n";
      }
    }
    quarn::Tree& tree = groups->tree();
    tree.Finish();
    out += "depth " + std::to_string(tree.depth()) + "\n";
    for (size_t level = 1; level <= tree.depth(); ++level) {
      for (const quarn::Report& r : tree.Level(level)) {
        out += std::to_string(level) + " " + r.Key + " " + std::to_string(r.Count) + " " +
               std::to_string(r.Size) + " " + std::to_string(r.NeverExpire) + " " +
               std::to_string(r.AvgTtl) + " " + r.BiggestKey + "\n";
      }
    }
    for (const quarn::TopKey& k : groups->top().Finish()) {
      out += "top " + k.key + " " + std::to_string(k.size) + " " + std::to_string(k.ttl) + "\n";
    }
    for (const quarn::Report& r : groups->Finish()) {
      out += r.Key + " " + std::to_string(r.Count) + " " + std::to_string(r.Size) + " " +
             std::to_string(r.NeverExpire) + " " + std::to_string(r.AvgTtl) + " " +
             std::to_string(r.Memory) + " " + r.BiggestKey + " " + std::to_string(r.BiggestSize);
      for (const uint64_t n : r.TtlHistogram) out += " " + std::to_string(n);
      if (r.Facts) {
        const quarn::GroupFacts& g = *r.Facts;
        out += " facts " + std::to_string(g.Elements) + " " + g.LargestElementsKey + " " +
               std::to_string(static_cast<uint64_t>(g.IdleSum)) + " " + std::to_string(g.FreqSum) +
               " " + std::to_string(g.Unmodelled);
      }
      out += "\n";
    }
  }
  return out;
}

// Several grouping threads, each counting batches of keys in turn, count
// what the reader alone counts: groups that fall to several threads, a
// tree whose nodes fold by count only once the threads' children are put
// together, keys expired or filtered out, facts, many databases; under a
// small ceiling, where one thread counts them all; and with a ceiling
// their groups outgrow, when one thread counts the rest.
TEST(OfflineBeside, SeveralThreadsCountWhatOneCounts) {
  FileRun f;
  f.run.top = 7;
  f.run.size = SizeMetric::kBoth;
  const quarn::TreeOptions tree{4, 400, 0};
  f.run.tree = &tree;
  std::string records;
  for (const int db : {0, 2, 9}) {
    records += "\xfe" + std::string(1, static_cast<char>(db));
    for (int i = 0; i < 12000; ++i) {
      // Keys of a hundred groups, of one group per key (folded by shape in
      // the tree), of no group.
      std::string key = "g" + std::to_string(i % 100) + ":id" + std::to_string(i % 120) + ":" +
                        std::to_string(i) + ":x";
      if (i % 11 == 0) key = std::to_string(i * 7919) + ":" + std::to_string(db);
      // Six hundred children, each of keys close together in the file: a
      // thread is handed some of them only.
      if (i % 11 == 1) key = "wide:c" + std::to_string(i / 20) + ":x";
      if (i % 97 == 0) key = "nodelimiter" + std::to_string(i);
      std::optional<int64_t> expire;
      if (i % 3 == 0) expire = kWritten + 1000 * (i % 700);
      if (i % 13 == 0) expire = kWritten - 5;  // expired when written
      std::string record = i % 17 == 0 ? ModuleKey(key) : StringKey(key, expire);
      if (i % 5 == 0) record = Idle(static_cast<uint8_t>(i % 60), record);
      if (i % 7 == 0) record = Freq(static_cast<uint8_t>(i % 250), record);
      records += record;
    }
  }
  const std::string path = f.Write("many.rdb", File(records.substr(2)));
  // And a database of a group per key, whose groups take more than an
  // eighth of 64 MB.
  std::string wide = records;
  wide += "\xfe\x0b";
  for (int i = 0; i < 90000; ++i) wide += StringKey("u" + std::to_string(i) + ":x", std::nullopt);
  const std::string wide_path = f.Write("wide.rdb", File(wide.substr(2)));
  TempDir scratch;
  quarn::SpillOptions small{size_t{4} << 20, scratch.path(), nullptr};
  quarn::SpillOptions larger{size_t{64} << 20, scratch.path(), nullptr};

  struct Case {
    const char* name;
    bool facts;
    std::string match;
    std::vector<quarn::KeyType> types;
    const quarn::SpillOptions* spill;
    const char* tree;  // what the tree shows
    const std::string& file;
  };
  const Case cases[] = {
      {"all keys", false, "", {}, nullptr, "depth 4\n1 wide:* ", path},
      {"facts", true, "", {}, nullptr, "depth 4\n1 wide:* ", path},
      {"a glob and a type",
       true,
       "g1*",
       {quarn::KeyType::kString},
       nullptr,
       "depth 4\n1 g1:* ",
       path},
      // Counted on one thread; the tree passes its share of the ceiling
      // and is cut a level.
      {"a small ceiling", true, "", {}, &small, "depth 3\n1 wide:* ", path},
      {"a ceiling the threads' groups outgrow",
       true,
       "",
       {},
       &larger,
       "depth 4\n1 wide:* ",
       wide_path},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<size_t, std::string> counted;
    for (const size_t beside : {size_t{0}, size_t{2}, size_t{5}}) {
      quarn::RdbRun run = f.run;
      run.facts = c.facts;
      run.match = c.match;
      run.wanted_types = c.types;
      run.spill = c.spill;
      run.beside = beside;
      quarn::RdbResult result;
      const Status s = quarn::ReadRdbFile(c.file, run, &result);
      ASSERT_TRUE(s.ok()) << s.ToString();
      for (auto& [db, groups] : result.databases) {
        ASSERT_EQ(groups->splits(), 0u);
      }
      counted[beside] = Counted(&result);
    }
    EXPECT_NE(counted[0].find(c.tree), std::string::npos) << counted[0];
    if (c.match.empty()) {
      EXPECT_NE(counted[0].find("\n2 wide:*:* "), std::string::npos) << counted[0];
    }
    EXPECT_NE(counted[0].find("database 9 keys"), std::string::npos) << counted[0];
    EXPECT_EQ(counted[2], counted[0]);
    EXPECT_EQ(counted[5], counted[0]);
  }
}

}  // namespace
