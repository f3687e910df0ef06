// The groups past the memory ceiling, in-process on plain values: the
// scratch record, the merge of sorted runs, the sort of the groups, and
// Groups with a ceiling against Groups without one.
#include "grouping/spill.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "grouping/groups.h"
#include "storages/file.h"
#include "tests/grouping/expect_groups.h"
#include "tests/harness.h"

namespace quarn {
namespace {

using namespace std::string_literals;
using storages::TempFile;
using storages::TempFileReader;
using quarn_test::ExpectSame;
using quarn_test::ExpectSameGroups;

// A finished group with every counter filled from rng.
Report RandomGroup(std::string name, uint64_t size, std::mt19937_64* rng) {
  Report r;
  r.Key = std::move(name);
  r.Size = size;
  r.Count = 1 + (*rng)() % 1000;
  r.NeverExpire = (*rng)() % (r.Count + 1);
  r.TtlSum = static_cast<uint128>((*rng)()) << ((*rng)() % 40) | (*rng)();
  r.Memory = (*rng)();
  r.Estimated = (*rng)() % 3;
  for (uint64_t& v : r.TtlHistogram) v = (*rng)() % 100;
  for (uint64_t& v : r.Types) v = (*rng)() % 100;
  r.BiggestKey = r.Key + std::to_string((*rng)());
  r.BiggestSize = (*rng)() % 5000;
  r.Finish();
  return r;
}

class Scratch : public ::testing::Test {
 protected:
  std::unique_ptr<TempFile> NewFile() {
    std::unique_ptr<TempFile> f;
    EXPECT_TRUE(TempFile::Create(dir_.path(), &f).ok());
    return f;
  }
  // A run holding groups, in the order given.
  std::unique_ptr<TempFile> RunOf(const std::vector<Report>& groups) {
    std::unique_ptr<TempFile> f = NewFile();
    std::string record;
    for (const Report& r : groups) {
      record.clear();
      EncodeGroup(r.Key, r, &record);
      EXPECT_TRUE(f->Append(record).ok());
    }
    EXPECT_TRUE(f->Flush().ok());
    return f;
  }
  // Every group of a file, and whether it read to a clean end.
  static std::vector<Report> Read(const TempFile* f, Status* status) {
    std::vector<Report> groups;
    TempFileReader in(f, 64);  // a small buffer: records cross its edge
    Report r;
    while (DecodeGroup(&in, &r.Key, &r, status)) groups.push_back(r);
    return groups;
  }
  // MergeRuns of runs against a std::sort of all their groups.
  void ExpectMergeSorts(const std::vector<std::vector<Report>>& runs) {
    std::vector<std::unique_ptr<TempFile>> files;
    std::vector<const TempFile*> inputs;
    std::vector<Report> want;
    for (std::vector<Report> run : runs) {
      std::sort(run.begin(), run.end(), SortReports::Less);
      files.push_back(RunOf(run));
      inputs.push_back(files.back().get());
      want.insert(want.end(), run.begin(), run.end());
    }
    std::sort(want.begin(), want.end(), SortReports::Less);
    std::unique_ptr<TempFile> out = NewFile();
    uint64_t count = 7;
    ASSERT_TRUE(MergeRuns(inputs, out.get(), &count).ok());
    EXPECT_EQ(count, want.size());
    Status s;
    const std::vector<Report> got = Read(out.get(), &s);
    EXPECT_TRUE(s.ok()) << s.ToString();
    ExpectSameGroups(got, want);
  }

  quarn_test::TempDir dir_;
};

TEST_F(Scratch, RecordKeepsEveryField) {
  Report full;
  full.Key = "a\0b\xff:*"s;
  full.Count = std::numeric_limits<uint64_t>::max();
  full.Size = 1ull << 63;
  full.NeverExpire = 12345;
  full.TtlSum = (static_cast<uint128>(0xfedcba9876543210ull) << 64) | 0x0123456789abcdefull;
  full.Memory = 0xffffffff00000001ull;
  full.Estimated = 3;
  for (size_t i = 0; i < kTtlBuckets; ++i) full.TtlHistogram[i] = 1000 + i;
  for (size_t i = 0; i < kKeyTypes; ++i) full.Types[i] = (1ull << 40) + i;
  full.BiggestKey = "\xff\0\0key"s + std::string(300, '\xfe');
  full.BiggestSize = 99;
  full.Finish();
  Report empty;  // no name, no biggest key, nothing counted
  empty.Finish();
  Report long_name = full;
  long_name.Key = std::string(70000, '\0') + ":*";  // longer than the reader's buffer
  // Facts of every field at its widest, a spread of many buckets, and
  // facts counted over no known figure at all.
  Report with_facts = full;
  GroupFacts& facts = with_facts.Facts.Make();
  facts.ElementsKnown = 17;
  facts.Elements = std::numeric_limits<uint64_t>::max();
  facts.LargestElements = 1ull << 62;
  facts.LargestElementsKey = "\0big\xff"s + std::string(200, 'e');
  for (size_t i = 0; i < kEncodings; ++i) facts.Encodings[i] = i * 1000 + 1;
  for (const uint64_t v : {0ull, 1ull, 15ull, 16ull, 1000ull, 1ull << 40, ~0ull}) {
    EXPECT_FALSE(facts.Sizes.Add(v, v % 7 + 1));
  }
  facts.IdleKnown = 5;
  facts.IdleSum = (static_cast<uint128>(3) << 64) | 9;
  for (size_t i = 0; i < kIdleBuckets; ++i) facts.IdleHistogram[i] = i + 100;
  facts.FreqKnown = 6;
  facts.FreqSum = 1500;
  for (size_t i = 0; i < kFreqBuckets; ++i) facts.FreqHistogram[i] = i + 200;
  facts.Unmodelled = 4;
  Report no_figures = empty;
  no_figures.Facts.Make().Encodings[0] = 1;

  const std::vector<Report> groups = {full,       empty, with_facts, long_name,
                                      no_figures, full,  with_facts};
  std::unique_ptr<TempFile> f = RunOf(groups);
  Status s;
  ExpectSameGroups(Read(f.get(), &s), groups);
  EXPECT_TRUE(s.ok()) << s.ToString();
  // Read again from the start: a file is read any number of times.
  ExpectSameGroups(Read(f.get(), &s), groups);
}

TEST_F(Scratch, TruncatedRecordIsAFailureNotAnEnd) {
  Report r;
  r.Key = "user:*";
  r.BiggestKey = "user:1";
  Report with_facts = r;
  with_facts.Facts.Make().LargestElementsKey = "user:2";
  EXPECT_FALSE(with_facts.Facts->Sizes.Add(300));
  EXPECT_FALSE(with_facts.Facts->Sizes.Add(5));
  for (const Report* group : {&r, &with_facts}) {
    std::string record;
    EncodeGroup(group->Key, *group, &record);
    // Cut anywhere inside the record: within its length, its name, its
    // counters, its biggest key or its facts. Only a cut at 0 would be a
    // clean end.
    for (size_t cut = 1; cut < record.size(); ++cut) {
      SCOPED_TRACE(cut);
      std::unique_ptr<TempFile> f = NewFile();
      ASSERT_TRUE(f->Append(record).ok());
      ASSERT_TRUE(f->Append(std::string_view(record).substr(0, cut)).ok());
      ASSERT_TRUE(f->Flush().ok());
      Status s;
      EXPECT_EQ(Read(f.get(), &s).size(), 1u);
      EXPECT_FALSE(s.ok());
    }
  }
}

// A record whose facts are not as EncodeGroup writes them: a flag neither 0
// nor 1, spread buckets out of order or out of range, more buckets than
// bytes.
TEST_F(Scratch, BrokenFactsAreAFailure) {
  Report r;
  r.Key = "g:*";
  std::string plain;
  EncodeGroup(r.Key, r, &plain);
  ASSERT_EQ(plain.back(), '\0');  // the flag: no facts
  // The record's body, its facts' flag and what follows replaced.
  auto with_tail = [&](const std::string& tail) {
    std::string record = plain.substr(0, plain.size() - 1) + tail;
    const auto body = static_cast<uint32_t>(record.size() - 4);
    std::memcpy(record.data(), &body, 4);
    return record;
  };
  // The facts up to the spread: three counts, an empty key, 15 encodings.
  const std::string head = "\x01"s + "\x00\x00\x00"s + "\x00"s + std::string(15, '\0');
  // After the spread: its max, idle known, two halves of the sum, six
  // buckets, freq known and sum, five buckets, unmodelled.
  const std::string rest(1 + 1 + 2 + 6 + 2 + 5 + 1, '\0');
  struct Case {
    const char* name;
    std::string tail;
    bool good;
  };
  const Case cases[] = {
      {"as written", head + "\x02\x01\x01\x05\x01"s + rest, true},
      {"flag 2", "\x02"s, false},
      {"buckets out of order", head + "\x02\x05\x01\x01\x01"s + rest, false},
      {"a bucket twice", head + "\x02\x05\x01\x05\x01"s + rest, false},
      {"a bucket past the last", head + "\x01\xff\x7f\x01"s + rest, false},
      {"more buckets than bytes", head + "\xff\xff\x03"s + rest, false},
      {"a byte left over", head + "\x00"s + rest + "\x00"s, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TempFile> f = NewFile();
    ASSERT_TRUE(f->Append(with_tail(c.tail)).ok());
    ASSERT_TRUE(f->Flush().ok());
    Status s;
    const std::vector<Report> got = Read(f.get(), &s);
    EXPECT_EQ(s.ok(), c.good) << s.ToString();
    EXPECT_EQ(got.size(), c.good ? 1u : 0u);
    if (c.good) {
      ASSERT_TRUE(got[0].Facts);
      EXPECT_EQ(got[0].Facts->Sizes.count(), 2u);
      EXPECT_EQ(got[0].Facts->Sizes.Percentile(1.0), 0u);  // the max read, not a bucket's end
    }
  }
}

TEST_F(Scratch, MergeOrdersAsOneSortWould) {
  std::mt19937_64 rng(11);
  auto group = [&](std::string name, uint64_t size) {
    return RandomGroup(std::move(name), size, &rng);
  };
  {
    SCOPED_TRACE("no run at all");
    ExpectMergeSorts({});
  }
  {
    SCOPED_TRACE("empty runs only");
    ExpectMergeSorts({{}, {}, {}});
  }
  {
    SCOPED_TRACE("one run");
    ExpectMergeSorts({{group("b:*", 5), group("a:*", 5), group("c:*", 9)}});
  }
  {
    SCOPED_TRACE("equal sizes: the names decide, across runs");
    ExpectMergeSorts({{group("b:*", 5), group("d:*", 5), group("aa:*", 1)},
                      {},
                      {group("a:*", 5), group("c:*", 5), group("a\0:*"s, 5)},
                      {group("a\xff:*", 5), group(":*", 5), group("", 5)}});
  }
  {
    SCOPED_TRACE("100 runs of random lengths");
    std::vector<std::vector<Report>> runs(100);
    uint64_t serial = 0;
    for (auto& run : runs) {
      const size_t n = rng() % 60;  // some runs stay empty
      for (size_t i = 0; i < n; ++i) {
        // Few distinct sizes, so that many groups tie on size.
        run.push_back(group(
            "g" + std::to_string(rng() % 1000) + "-" + std::to_string(serial++) + ":*", rng() % 8));
      }
    }
    ExpectMergeSorts(runs);
  }
}

// Random keys fed to two Groups, one with a ceiling of a few KB: the
// finished groups are the same, field by field.
class Ceiling : public ::testing::Test {
 protected:
  struct Key {
    std::string key;
    int64_t ttl;
    uint64_t size;
    KeyType type;
    // Facts, counted where the run asks for them.
    int64_t elements;
    Encoding encoding;
    int64_t idle;
    int freq;
  };
  static std::vector<Key> RandomKeys(size_t n, size_t groups, uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::string> prefixes;
    for (size_t i = 0; i < groups; ++i) {
      // Binary, and of every length around the inline buffer of a string.
      std::string p;
      const size_t len = rng() % 40;
      for (size_t j = 0; j < len; ++j) {
        char c = static_cast<char>(rng() % 256);
        if (c == ':') c = '\0';
        p += c;
      }
      prefixes.push_back(p + std::to_string(i));
    }
    std::vector<Key> keys;
    for (size_t i = 0; i < n; ++i) {
      Key k;
      // Half of the keys in a tenth of the groups: groups with many keys
      // and groups with one, spilled in several rounds.
      const size_t g = rng() % 2 == 0 ? rng() % (groups / 10 + 1) : rng() % groups;
      k.key = prefixes[g] + ":" + std::to_string(rng() % 100000);
      const uint64_t pick = rng() % 4;
      k.ttl = pick == 0   ? -1
              : pick == 1 ? static_cast<int64_t>(rng() % 120)
              : pick == 2 ? static_cast<int64_t>(rng() % (40 * 86400))
                          : static_cast<int64_t>(rng() >> 1);  // sums past 64 bits
      k.size = rng() % 8 == 0 ? 0 : rng() % 3000;              // many groups tie on size
      k.type = static_cast<KeyType>(rng() % kKeyTypes);
      k.elements = rng() % 4 == 0 ? -1 : static_cast<int64_t>(rng() % 3000);
      k.encoding = static_cast<Encoding>(rng() % kEncodings);
      k.idle = rng() % 3 == 0 ? -1 : static_cast<int64_t>(rng() % (40 * 86400));
      k.freq = rng() % 3 == 0 ? -1 : static_cast<int>(rng() % 256);
      keys.push_back(std::move(k));
    }
    return keys;
  }

  static void AddAll(const std::vector<Key>& keys, const std::vector<Delimiter>& delims,
                     Groups* groups, bool with_facts = false) {
    for (const Key& k : keys) {
      KeyFacts f;
      f.key = k.key;
      f.split = *FindSplit(k.key, delims);
      f.ttl = k.ttl;
      f.size = k.size;
      f.memory = k.size * 3;
      f.type = k.type;
      f.estimated = k.size % 5 == 0;
      f.with_facts = with_facts;
      f.elements = k.elements;
      f.encoding = k.encoding;
      f.idle = k.idle;
      f.freq = k.freq;
      f.unmodelled = k.size % 7 == 0;
      groups->Add(f);
    }
  }

  // The groups of keys through a ceiling (0 for none), as the writers see
  // them; *splits and *spilled tell how they went.
  std::vector<Report> Through(const std::vector<Key>& keys, uint64_t ceiling, uint64_t* splits,
                              uint64_t* spilled, bool with_facts = false) {
    const std::vector<Delimiter> delims = MakeDelimiters({":"});
    SpillOptions spill;
    spill.ceiling = ceiling;
    spill.folder = dir_.path();
    Groups groups(&delims, 3, &spill);
    AddAll(keys, delims, &groups, with_facts);
    EXPECT_TRUE(groups.status().ok()) << groups.status().ToString();
    SortedGroups sorted;
    Status s = groups.Finish(&sorted);
    EXPECT_TRUE(s.ok()) << s.ToString();
    std::vector<Report> got;
    s = sorted.ForEach([&](const Report& r) {
      got.push_back(r);
      return Status::OK();
    });
    EXPECT_TRUE(s.ok()) << s.ToString();
    EXPECT_EQ(sorted.size(), got.size());
    *splits = groups.splits();
    *spilled = sorted.spilled_bytes();
    return got;
  }

  struct Case {
    std::string name;
    uint64_t ceiling;
    bool spills;
    bool splits;  // a partition outgrows the ceiling and is split again
  };
  // Random keys through each ceiling give the groups of no ceiling.
  void ExpectSpilledSame(const std::vector<Case>& cases, bool with_facts) {
    std::vector<Key> keys = RandomKeys(5000, 1500, 5);
    // Without types, so that the facts decide where a partition splits:
    // the types' first block alone takes 64 KB.
    if (with_facts) {
      for (Key& k : keys) k.type = KeyType::kUnknown;
    }
    const std::vector<Delimiter> delims = MakeDelimiters({":"});
    Groups unlimited(&delims);
    AddAll(keys, delims, &unlimited, with_facts);
    const std::vector<Report> want = unlimited.Finish();
    ASSERT_GT(want.size(), 1000u);
    ASSERT_EQ(static_cast<bool>(want[0].Facts), with_facts);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      uint64_t splits = 0, spilled = 0;
      const std::vector<Report> got = Through(keys, c.ceiling, &splits, &spilled, with_facts);
      ExpectSameGroups(got, want);
      EXPECT_EQ(spilled > 0, c.spills) << spilled;
      EXPECT_EQ(splits > 0, c.splits) << splits;
    }
    // Scratch files are unlinked as they are made: nothing is left.
    EXPECT_EQ(quarn_test::ListDir(dir_.path()), std::vector<std::string>{});
  }

  quarn_test::TempDir dir_;
};

TEST_F(Ceiling, SpilledGroupsEqualThoseInMemory) {
  ExpectSpilledSame({{"no ceiling", 0, false, false},
                     {"a ceiling never reached", 1ull << 30, false, false},
                     {"spilled, each partition fits", 256 << 10, true, false},
                     {"spilled, partitions split again", 4 << 10, true, true}},
                    false);
}

// Each group's facts and size spread go through the scratch files too.
TEST_F(Ceiling, SpilledFactsEqualThoseInMemory) {
  ExpectSpilledSame({{"no ceiling", 0, false, false},
                     {"spilled, each partition fits", 256 << 10, true, false},
                     {"spilled, partitions split again", 8 << 10, true, true}},
                    true);
}

// Groups that went to scratch files merge into others, spilled or not,
// with a ceiling or without one, as if their keys had been added there.
TEST_F(Ceiling, SpilledGroupsMergeAsTheirKeysWould) {
  for (const bool with_facts : {false, true}) {
    std::vector<Key> keys = RandomKeys(6000, 1500, 11);
    const std::vector<Delimiter> delims = MakeDelimiters({":"});
    Groups unlimited(&delims);
    AddAll(keys, delims, &unlimited, with_facts);
    const uint64_t all_keys = unlimited.keys();
    const std::vector<Report> want = unlimited.Finish();
    const std::vector<Key> first(keys.begin(), keys.begin() + 3000);
    const std::vector<Key> second(keys.begin() + 3000, keys.end());
    struct Case {
      std::string name;
      uint64_t ceiling;  // of the groups merged into; 0 for none
      bool spills;       // they spilled of their own before the merge
    };
    for (const Case& c : std::vector<Case>{{"into groups without a ceiling", 0, false},
                                           {"into groups that stayed in memory", 1 << 30, false},
                                           {"into groups that spilled too", 128 << 10, true}}) {
      SCOPED_TRACE(c.name + (with_facts ? ", with facts" : ""));
      SpillOptions small{.ceiling = 128 << 10, .folder = dir_.path()};
      SpillOptions theirs{.ceiling = c.ceiling, .folder = dir_.path()};
      Groups from(&delims, 3, &small);
      AddAll(first, delims, &from, with_facts);
      ASSERT_TRUE(from.status().ok()) << from.status().ToString();
      ASSERT_TRUE(from.spilled());
      Groups into(&delims, 3, c.ceiling > 0 ? &theirs : nullptr);
      AddAll(second, delims, &into, with_facts);
      ASSERT_EQ(into.spilled(), c.spills);
      into.Merge(std::move(from));
      ASSERT_TRUE(into.status().ok()) << into.status().ToString();
      EXPECT_EQ(into.keys(), all_keys);
      EXPECT_FALSE(from.spilled());
      SortedGroups sorted;
      ASSERT_TRUE(into.Finish(&sorted).ok());
      std::vector<Report> got;
      ASSERT_TRUE(sorted.Load(&got).ok());
      ExpectSameGroups(got, want);
      // What the merged-in groups wrote counts with what these wrote.
      EXPECT_EQ(sorted.spilled_bytes() > 0, c.ceiling > 0);
    }
  }
  EXPECT_EQ(quarn_test::ListDir(dir_.path()), std::vector<std::string>{});
}

// Finished groups moved to a scratch file to leave the next databases
// room read back as they were, facts and all.
TEST_F(Ceiling, OffloadedGroupsKeepTheirFacts) {
  const std::vector<Key> keys = RandomKeys(3000, 500, 8);
  const std::vector<Delimiter> delims = MakeDelimiters({":"});
  for (const bool with_facts : {false, true}) {
    SCOPED_TRACE(with_facts ? "with facts" : "without facts");
    Groups groups(&delims);
    AddAll(keys, delims, &groups, with_facts);
    SortedGroups sorted;
    ASSERT_TRUE(groups.Finish(&sorted).ok());
    std::vector<Report> want;
    ASSERT_TRUE(sorted.Load(&want).ok());
    ASSERT_EQ(static_cast<bool>(want[0].Facts), with_facts);
    ASSERT_GT(sorted.table_bytes(), 0u);
    ASSERT_TRUE(sorted.Offload(dir_.path()).ok());
    EXPECT_EQ(sorted.table_bytes(), 0u);
    std::vector<Report> got;
    ASSERT_TRUE(sorted.Load(&got).ok());
    ExpectSameGroups(got, want);
  }
}

// The memory the process holds now, from /proc/self/status.
long ResidentKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A table that fills and spills again and again gives its memory back each
// time: what the groups hold never adds up past the ceiling.
TEST_F(Ceiling, RepeatedSpillsGiveTheirMemoryBack) {
  if (quarn_test::kSanitized) GTEST_SKIP() << "the sanitizer holds freed memory back";
  const std::vector<Delimiter> delims = MakeDelimiters({":"});
  SpillOptions spill;
  spill.ceiling = 16 << 20;
  spill.folder = dir_.path();
  Groups groups(&delims, 0, &spill);
  groups.ExpectKeys(1000000);
  const long before = ResidentKb();
  ASSERT_GT(before, 0);
  long most = 0;
  std::string key;
  for (int i = 0; i < 1000000; ++i) {  // about 250 MB of groups: a dozen spills
    key = "0123456789" + std::to_string(i) + ":field";
    KeyFacts f;
    f.key = key;
    f.split = *FindSplit(key, delims);
    f.size = 10;
    groups.Add(f);
    if (i % 50000 == 0) most = std::max(most, ResidentKb() - before);
  }
  ASSERT_TRUE(groups.status().ok()) << groups.status().ToString();
  EXPECT_LE(most, (16 << 10) + (16 << 10)) << "KB above the start, at most";
  SortedGroups sorted;
  ASSERT_TRUE(groups.Finish(&sorted).ok());
  EXPECT_EQ(sorted.size(), 1000000u);
  EXPECT_GT(sorted.spilled_bytes(), 0u);
}

// A reader of finished groups sizes the index ahead for as many groups as
// its bytes could hold: without a ceiling for all of them at once, under
// one no larger than the ceiling leaves room for, so that the few groups
// that come do not go to scratch files for the room asked.
TEST_F(Ceiling, AnIndexSizedAheadKeepsWithinTheCeiling) {
  const std::vector<Delimiter> delims = MakeDelimiters({":"});
  struct Case {
    uint64_t ceiling;  // 0: none
    uint64_t expected;
  };
  for (const Case c : {Case{0, 1 << 20}, Case{16 << 20, 1 << 20}, Case{16 << 20, 1ull << 40}}) {
    SCOPED_TRACE("ceiling " + std::to_string(c.ceiling) + ", groups " + std::to_string(c.expected));
    SpillOptions spill;
    spill.ceiling = c.ceiling;
    spill.folder = dir_.path();
    Groups groups(&delims, 0, c.ceiling > 0 ? &spill : nullptr);
    groups.ExpectGroups(c.expected);
    const uint64_t sized = groups.reports().bytes();
    if (c.ceiling == 0) {
      EXPECT_GE(sized, c.expected * 8) << "an index slot for each group at once";
    } else {
      EXPECT_LE(sized, c.ceiling / 8);
    }
    std::string key;
    for (int i = 0; i < 1000; ++i) {
      key = "g" + std::to_string(i) + ":k";
      KeyFacts f;
      f.key = key;
      f.split = *FindSplit(key, delims);
      f.size = 10;
      groups.Add(f);
    }
    ASSERT_TRUE(groups.status().ok()) << groups.status().ToString();
    EXPECT_FALSE(groups.spilled());
    SortedGroups sorted;
    ASSERT_TRUE(groups.Finish(&sorted).ok());
    EXPECT_EQ(sorted.size(), 1000u);
  }
}

// n groups of one key each under a ceiling, and the bytes of one copy of
// their scratch records.
struct UniqueGroups {
  std::vector<Delimiter> delims = MakeDelimiters({":"});
  SpillOptions spill;
  std::unique_ptr<Groups> groups;
  uint64_t record_bytes = 0;

  UniqueGroups(const std::string& folder, uint64_t ceiling, int n,
               const std::atomic<int>* stop = nullptr) {
    spill.ceiling = ceiling;
    spill.folder = folder;
    spill.stop = stop;
    groups = std::make_unique<Groups>(&delims, 0, &spill);
    std::string key, record;
    for (int i = 0; i < n; ++i) {
      key = "u" + std::to_string(i * 7919) + ":x";
      KeyFacts f;
      f.key = key;
      f.split = *FindSplit(key, delims);
      f.size = 1 + i % 50;
      groups->Add(f);
      Report r;
      r.Key = key.substr(0, key.size() - 1) + "*";
      r.Count = 1;
      r.Size = f.size;
      r.NeverExpire = 1;
      r.TtlHistogram[0] = 1;
      r.Types[0] = 1;
      r.BiggestKey = key;
      r.BiggestSize = f.size;
      record.clear();
      EncodeGroup(r.Key, r, &record);
      record_bytes += record.size();
    }
  }
};

// The scratch work stays a small multiple of the groups' own bytes, at the
// least ceiling a run may set and above it: each group is written out once
// and once more in its sorted run, and a partition split again is one
// more pass over its part only.
TEST_F(Ceiling, ScratchBytesStayProportionalToTheGroups) {
  for (const uint64_t ceiling : {kMinSpillCeiling, kMinSpillCeiling * 2, kMinSpillCeiling * 4}) {
    SCOPED_TRACE("ceiling " + std::to_string(ceiling));
    UniqueGroups u(dir_.path(), ceiling, 100000);
    ASSERT_TRUE(u.groups->status().ok());
    SortedGroups sorted;
    ASSERT_TRUE(u.groups->Finish(&sorted).ok());
    EXPECT_EQ(sorted.size(), 100000u);
    EXPECT_GE(sorted.spilled_bytes(), 2 * u.record_bytes);
    EXPECT_LE(sorted.spilled_bytes(), 3 * u.record_bytes);
  }
}

// The first stop ends a spill or a merge at once, with Interrupted, and
// leaves no scratch file: asked before the merge, and while the groups
// still go to scratch files key by key.
TEST_F(Ceiling, StopEndsSpillAndMerge) {
  std::atomic<int> stop{0};
  UniqueGroups u(dir_.path(), kMinSpillCeiling, 200000, &stop);
  ASSERT_TRUE(u.groups->status().ok());
  stop = 2;
  const auto start = std::chrono::steady_clock::now();
  SortedGroups sorted;
  const Status s = u.groups->Finish(&sorted);
  EXPECT_EQ(s.code(), Status::Code::kInterrupted) << s.ToString();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(quarn_test::ListDir(dir_.path()), std::vector<std::string>{});

  // Asked while keys are added: the next spill ends, and so does the sink.
  stop = 0;
  UniqueGroups adding(dir_.path(), kMinSpillCeiling, 30000, &stop);
  ASSERT_TRUE(adding.groups->status().ok());
  stop = 2;
  std::string key;
  for (int i = 0; i < 100000 && adding.groups->status().ok(); ++i) {
    key = "v" + std::to_string(i) + ":x";
    KeyFacts f;
    f.key = key;
    f.split = *FindSplit(key, adding.delims);
    adding.groups->Add(f);
  }
  EXPECT_EQ(adding.groups->status().code(), Status::Code::kInterrupted);
}

TEST_F(Ceiling, ScratchFolderThatCannotBeWrittenIsAFailure) {
  const std::vector<Key> keys = RandomKeys(500, 200, 9);
  const std::vector<Delimiter> delims = MakeDelimiters({":"});
  SpillOptions spill;
  spill.ceiling = 4 << 10;
  spill.folder = dir_.path() + "/missing";
  Groups groups(&delims, 0, &spill);
  AddAll(keys, delims, &groups);
  EXPECT_FALSE(groups.status().ok());
  EXPECT_NE(groups.status().ToString().find("missing"), std::string::npos)
      << groups.status().ToString();
  SortedGroups sorted;
  EXPECT_FALSE(groups.Finish(&sorted).ok());
}

}  // namespace
}  // namespace quarn
