// The sums of a group on plain values: no count, size or TTL wraps, and a
// sum past what any server holds fails the grouping with a clear status,
// whether it is reached key by key, by merging two sources' groups or by
// merging the scratch records of one group.
#include "grouping/table.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "grouping/groups.h"
#include "grouping/keys.h"
#include "tests/grouping/expect_groups.h"
#include "tests/harness.h"
#include <cstdio>
#include <optional>
#include <random>
#include "analysis.h"
#include "examples/build/options.h"
#include "reports/report.h"
#include "storages/redis.h"
#include "tests/parse_options.h"
#include "util.h"
#include "grouping/spill.h"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <memory>
#include "storages/file.h"

namespace quarn {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kHalf = uint64_t{1} << 63;

TEST(AddSaturating, StopsAtTheLargestValue) {
  struct Case {
    uint64_t a, b, sum;
    bool saturated;
  };
  const Case cases[] = {
      {0, 0, 0, false},           {1, 2, 3, false},      {kMax, 0, kMax, false},
      {kMax - 1, 1, kMax, false}, {kMax, 1, kMax, true}, {kHalf, kHalf, kMax, true},
      {kMax, kMax, kMax, true},
  };
  for (const Case& c : cases) {
    uint64_t a = c.a;
    EXPECT_EQ(AddSaturating(&a, c.b), c.saturated) << c.a << " + " << c.b;
    EXPECT_EQ(a, c.sum) << c.a << " + " << c.b;
  }
  uint128 t = ~uint128{0} - 1;
  EXPECT_TRUE(AddSaturating(&t, uint128{2}));
  EXPECT_TRUE(t == ~uint128{0});
}

Report Filled(uint64_t v) {
  Report r;
  r.Key = "g:*";
  r.Count = r.Size = r.NeverExpire = r.Memory = r.Estimated = v;
  r.TtlSum = v;
  for (uint64_t& h : r.TtlHistogram) h = v;
  for (uint64_t& t : r.Types) t = v;
  return r;
}

// Each counter on its own past the top: each saturates, and says so.
TEST(ReportMerge, EveryCounterSaturates) {
  uint64_t Report::*counters[] = {&Report::Count, &Report::Size, &Report::NeverExpire,
                                  &Report::Memory, &Report::Estimated};
  for (uint64_t Report::*counter : counters) {
    Report a, b;
    a.*counter = kMax - 5;
    b.*counter = 6;
    EXPECT_TRUE(a.Merge(b));
    EXPECT_EQ(a.*counter, kMax);
  }
  for (size_t i = 0; i < kTtlBuckets; ++i) {
    Report a, b;
    a.TtlHistogram[i] = kMax;
    b.TtlHistogram[i] = 1;
    EXPECT_TRUE(a.Merge(b)) << i;
    EXPECT_EQ(a.TtlHistogram[i], kMax);
  }
  for (size_t i = 0; i < kKeyTypes; ++i) {
    Report a, b;
    a.Types[i] = kMax;
    b.Types[i] = 1;
    EXPECT_TRUE(a.Merge(b)) << i;
    EXPECT_EQ(a.Types[i], kMax);
  }
  // Sums that fit are exact and say nothing.
  Report a = Filled(kMax - 7), b = Filled(7);
  EXPECT_FALSE(a.Merge(b));
  EXPECT_EQ(a.Size, kMax);
  EXPECT_EQ(a.Count, kMax);
}

TEST(KeyReportsMerge, SaturatesAndSays) {
  KeyReports table, other;
  bool added = false;
  const uint32_t i = table.FindOrAdd("g:*", &added);
  EXPECT_FALSE(table.Merge(i, Filled(kHalf)));
  EXPECT_TRUE(table.Merge(i, Filled(kHalf)));
  Report r;
  table.Fill(i, &r);
  EXPECT_EQ(r.Size, kMax);
  EXPECT_EQ(r.Count, kMax);
  EXPECT_EQ(r.Types[static_cast<size_t>(KeyType::kString)], kMax);

  const uint32_t j = other.FindOrAdd("g:*", &added);
  other.at(j).Count = 1;
  other.at(j).Size = 1;
  EXPECT_TRUE(table.Merge(i, other, j));
  table.Fill(i, &r);
  EXPECT_EQ(r.Size, kMax);
}

// Records reserved ahead, on an empty table or one partly filled, hold
// every group added, those within the room reserved and those past it;
// and each block gives back only its own stretch of the mapping when the
// table goes: a table mapped beside it keeps its records.
TEST(KeyReportsReserve, RecordsReservedAheadHoldEveryGroupWithinAndPastTheRoom) {
  constexpr size_t kPerBlock = (2 << 20) / sizeof(KeyReports::Entry);
  struct Case {
    size_t before;    // groups added before the room is reserved
    size_t reserved;  // groups the room is reserved for
  };
  const Case cases[] = {
      {0, 0}, {0, 1}, {0, kPerBlock}, {0, 3 * kPerBlock + 5}, {kPerBlock + 3, 2 * kPerBlock},
      {5, 4}};
  const auto name = [](size_t i) { return "g" + std::to_string(i) + ":*"; };
  for (const Case& c : cases) {
    SCOPED_TRACE("before " + std::to_string(c.before) + ", reserved " + std::to_string(c.reserved));
    KeyReports neighbour;
    {
      KeyReports table;
      const size_t total = std::max(c.before, c.reserved) + kPerBlock + 7;
      bool added = false;
      for (size_t i = 0; i < total; ++i) {
        if (i == c.before) {
          table.ReserveRecords(c.reserved);
          neighbour.ReserveRecords(kPerBlock + 1);
          for (size_t k = 0; k < kPerBlock + 1; ++k)
            neighbour.at(neighbour.FindOrAdd(name(k), &added)).Count = k;
        }
        const uint32_t at = table.FindOrAdd(name(i), &added);
        ASSERT_TRUE(added);
        ASSERT_EQ(at, i);
        EXPECT_EQ(table.at(at).Count, 0u) << "a record starts empty";
        table.at(at).Count = i + 1;
      }
      for (size_t i = 0; i < total; ++i) {
        const uint32_t at = table.FindOrAdd(name(i), &added);
        ASSERT_FALSE(added) << name(i);
        ASSERT_EQ(table.at(at).Count, i + 1) << name(i);
        ASSERT_EQ(table.at(at).Name(), name(i));
      }
    }
    bool added = true;
    for (size_t k = 0; k < kPerBlock + 1; k += 97) {
      ASSERT_EQ(neighbour.at(neighbour.FindOrAdd(name(k), &added)).Count, k);
      ASSERT_FALSE(added);
    }
  }
}

// Each sum of a group's facts on its own past the top: each saturates, and
// says so, through Report::Merge as through GroupFacts::Merge.
TEST(FactsMerge, EveryCounterSaturates) {
  uint64_t GroupFacts::*counters[] = {&GroupFacts::ElementsKnown, &GroupFacts::Elements,
                                      &GroupFacts::IdleKnown,     &GroupFacts::FreqKnown,
                                      &GroupFacts::FreqSum,       &GroupFacts::Unmodelled};
  for (uint64_t GroupFacts::*counter : counters) {
    Report a, b;
    a.Facts.Make().*counter = kMax - 5;
    b.Facts.Make().*counter = 6;
    EXPECT_TRUE(a.Merge(b));
    EXPECT_EQ(a.Facts.get()->*counter, kMax);
  }
  struct Array {
    const char* name;
    uint64_t* (*of)(GroupFacts*);
    size_t n;
  };
  const Array arrays[] = {
      {"encodings", [](GroupFacts* f) { return f->Encodings; }, kEncodings},
      {"idle", [](GroupFacts* f) { return f->IdleHistogram; }, kIdleBuckets},
      {"freq", [](GroupFacts* f) { return f->FreqHistogram; }, kFreqBuckets},
  };
  for (const Array& array : arrays) {
    for (size_t i = 0; i < array.n; ++i) {
      GroupFacts a, b;
      array.of(&a)[i] = kMax;
      array.of(&b)[i] = 1;
      EXPECT_TRUE(a.Merge(b)) << array.name << " " << i;
      EXPECT_EQ(array.of(&a)[i], kMax);
    }
  }
  GroupFacts a, b;
  a.IdleSum = ~uint128{0};
  b.IdleSum = 1;
  EXPECT_TRUE(a.Merge(b));
  EXPECT_TRUE(a.IdleSum == ~uint128{0});
  GroupFacts c, d;
  EXPECT_FALSE(c.Sizes.Add(10, kMax));
  EXPECT_FALSE(d.Sizes.Add(10, 1));
  EXPECT_TRUE(c.Merge(d));
  // A report without facts takes those of the other, and saturates none.
  Report plain, with;
  with.Facts.Make().Elements = kMax;
  EXPECT_FALSE(plain.Merge(with));
  ASSERT_TRUE(plain.Facts);
  EXPECT_EQ(plain.Facts->Elements, kMax);
}

// Facts are held apart from a group's counters, only for the groups that
// get them, and the table's bytes count them; merged, they go along.
TEST(KeyReports, HoldsFactsApartForTheGroupsThatHaveThem) {
  KeyReports plain, with;
  bool added = false;
  for (int i = 0; i < 3000; ++i) {
    const std::string name = "g" + std::to_string(i) + ":*";
    plain.FindOrAdd(name, &added);
    const uint32_t j = with.FindOrAdd(name, &added);
    if (i % 2 == 0) {
      bool grew = false;
      EXPECT_FALSE(with.AddFacts(j, name, 100 + i, i, Encoding::kListpack, i, -1, false, &grew));
      EXPECT_TRUE(grew);  // a new record
      grew = false;
      EXPECT_FALSE(with.AddFacts(j, name, 100 + i, i, Encoding::kListpack, i, -1, false, &grew));
      EXPECT_FALSE(grew) << "the same bucket again takes no more";
    }
  }
  EXPECT_GE(with.bytes(), plain.bytes() + 1500 * sizeof(GroupFacts));
  Report r;
  with.Fill(2, &r);
  ASSERT_TRUE(r.Facts);
  EXPECT_EQ(r.Facts->ElementsKnown, 2u);
  EXPECT_EQ(r.Facts->Elements, 4u);
  EXPECT_EQ(r.Facts->LargestElementsKey, "g2:*");
  EXPECT_EQ(r.Facts->Encodings[static_cast<size_t>(Encoding::kListpack)], 2u);
  EXPECT_EQ(r.Facts->Sizes.count(), 2u);
  with.Fill(3, &r);  // the same Report again: no facts of the group before
  EXPECT_FALSE(r.Facts);
  with.Fill(4, &r);
  ASSERT_TRUE(r.Facts);
  EXPECT_EQ(r.Facts->LargestElementsKey, "g4:*");

  // Merged into a group without facts, and into one with them.
  EXPECT_FALSE(plain.Merge(2, with, 2));
  EXPECT_FALSE(plain.Merge(2, with, 4));
  plain.Fill(2, &r);
  ASSERT_TRUE(r.Facts);
  EXPECT_EQ(r.Facts->ElementsKnown, 4u);
  EXPECT_EQ(r.Facts->LargestElements, 4u);
  EXPECT_EQ(r.Facts->LargestElementsKey, "g4:*");
  plain.Fill(3, &r);
  EXPECT_FALSE(r.Facts);
  Report past;
  past.Facts.Make().Elements = kMax;
  EXPECT_TRUE(plain.Merge(2, past));
  plain.Fill(2, &r);
  EXPECT_EQ(r.Facts->Elements, kMax);
}

class Sums : public ::testing::Test {
 protected:
  void Add(Groups* groups, const std::string& key, uint64_t size, int64_t ttl = -1,
           uint64_t memory = 0) {
    KeyFacts f;
    f.key = key;
    f.split = *FindSplit(key, delims_);
    f.size = size;
    f.memory = memory;
    f.ttl = ttl;
    groups->Add(f);
  }
  static void ExpectSaturated(const Status& s) {
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.ToString().find("add up past 2^64 - 1 bytes"), std::string::npos) << s.ToString();
  }
  const std::vector<Delimiter> delims_ = MakeDelimiters({":"});
};

// A serialized length of 2^64 - 1 in a reply and another key beside it,
// or ten of 2^63 - 1: the group would wrap to a small size.
TEST_F(Sums, SizesPastTheTopFailTheGroups) {
  struct Case {
    const char* name;
    std::vector<uint64_t> sizes;
    std::vector<uint64_t> memory;
  };
  const Case cases[] = {
      {"2^64 - 1 and 1", {kMax, 1}, {}},
      {"ten of 2^63 - 1", std::vector<uint64_t>(10, kHalf - 1), {}},
      {"memory: 2^64 - 1 and 1", {0, 0}, {kMax, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Groups groups(&delims_);
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      Add(&groups, "big:" + std::to_string(i), c.sizes[i], -1,
          i < c.memory.size() ? c.memory[i] : 0);
    }
    ExpectSaturated(groups.status());
    const std::vector<Report> got = groups.Finish();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(c.memory.empty() ? got[0].Size : got[0].Memory, kMax);
  }
  // Up to the top exactly is a sum, not a fault.
  Groups groups(&delims_);
  Add(&groups, "big:1", kMax - 1);
  Add(&groups, "big:2", 1);
  EXPECT_TRUE(groups.status().ok());
  EXPECT_EQ(groups.Finish()[0].Size, kMax);
}

TEST_F(Sums, MergedSourcesPastTheTopFail) {
  Groups a(&delims_), b(&delims_);
  Add(&a, "big:1", kHalf);
  Add(&b, "big:2", kHalf);
  EXPECT_TRUE(a.status().ok());
  EXPECT_TRUE(b.status().ok());
  a.Merge(std::move(b));
  ExpectSaturated(a.status());
}

// The two halves of one group in two scratch records, one from before a
// spill and one after: their merge is where the sum passes the top.
TEST_F(Sums, ScratchRecordsPastTheTopFail) {
  quarn_test::TempDir dir;
  SpillOptions spill;
  spill.ceiling = 64 << 10;
  spill.folder = dir.path();
  Groups groups(&delims_, 0, &spill);
  Add(&groups, "big:1", kHalf);
  for (int i = 0; i < 2000; ++i) Add(&groups, "u" + std::to_string(i) + ":x", 1);
  Add(&groups, "big:2", kHalf);
  ASSERT_TRUE(groups.status().ok()) << groups.status().ToString();
  SortedGroups sorted;
  ExpectSaturated(groups.Finish(&sorted));
}

// Element counts of one group past the top, in two scratch records.
TEST_F(Sums, ScratchRecordsOfFactsPastTheTopFail) {
  quarn_test::TempDir dir;
  SpillOptions spill;
  spill.ceiling = 64 << 10;
  spill.folder = dir.path();
  Groups groups(&delims_, 0, &spill);
  auto add = [&](const std::string& key, int64_t elements) {
    KeyFacts f;
    f.key = key;
    f.split = *FindSplit(key, delims_);
    f.size = 1;
    f.with_facts = true;
    f.elements = elements;
    groups.Add(f);
  };
  add("big:1", std::numeric_limits<int64_t>::max());
  add("big:2", std::numeric_limits<int64_t>::max());
  for (int i = 0; i < 2000; ++i) add("u" + std::to_string(i) + ":x", 1);
  add("big:3", 2);
  ASSERT_TRUE(groups.status().ok()) << groups.status().ToString();
  SortedGroups sorted;
  ExpectSaturated(groups.Finish(&sorted));
}

// A TTL below -1 (the key expired while it was asked about) counts as no
// time left, not as 2^64 - 2 seconds.
TEST_F(Sums, TtlBelowMinusOneCountsAsExpired) {
  Groups groups(&delims_);
  Add(&groups, "t:1", 10, 100);
  Add(&groups, "t:2", 10, -2);
  Add(&groups, "t:3", 10, std::numeric_limits<int64_t>::min());
  Add(&groups, "t:4", 10, -1);
  EXPECT_TRUE(groups.status().ok());
  const std::vector<Report> got = groups.Finish();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Count, 4u);
  EXPECT_EQ(got[0].NeverExpire, 1u);
  EXPECT_TRUE(got[0].TtlSum == 100);
  EXPECT_EQ(got[0].AvgTtl, 33u);  // 100 s over three keys with an expiry
  EXPECT_EQ(got[0].TtlHistogram[0], 1u);
  EXPECT_EQ(got[0].TtlHistogram[1], 2u);  // under a minute
  EXPECT_EQ(got[0].TtlHistogram[2], 1u);
}

// TTLs of every key near the top of int64 add up exactly past 64 bits.
TEST_F(Sums, TtlSumsPast64BitsAreExact) {
  Groups groups(&delims_);
  constexpr int64_t kTtl = std::numeric_limits<int64_t>::max();
  for (int i = 0; i < 4; ++i) Add(&groups, "t:" + std::to_string(i), 1, kTtl);
  EXPECT_TRUE(groups.status().ok());
  const std::vector<Report> got = groups.Finish();
  EXPECT_TRUE(got[0].TtlSum == uint128{4} * kTtl);
  EXPECT_EQ(got[0].AvgTtl, static_cast<uint64_t>(kTtl));
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

using namespace std::string_literals;
TEST(SortReports, LargestFirstThenByName) {
  auto group = [](std::string name, uint64_t size) {
    Report r;
    r.Key = std::move(name);
    r.Count = 1;
    r.Size = size;
    return r;
  };
  std::vector<Report> reports = {group("b:*", 10), group("a:*", 10), group("c:*", 30),
                                 group("d:*", 0)};
  SortReports::Sort(&reports);
  std::vector<std::string> order;
  for (const Report& r : reports) order.push_back(r.Key);
  EXPECT_EQ(order, (std::vector<std::string>{"c:*", "a:*", "b:*", "d:*"}));
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

using namespace std::string_literals;
using storages::TempFile;
using storages::TempFileReader;
using quarn_test::ExpectSameGroups;


TEST(SortGroups, OrdersAsSortReports) {
  // Names around the eight bytes compared as one number: shorter, longer,
  // equal up to eight bytes, NUL bytes (which read as the padding of a
  // shorter name) and 0xff.
  const std::vector<std::string> names = {
      "",
      "a",
      "a\0"s,
      "a\0\0"s,
      "a\0\0\0\0\0\0\0"s,
      "a\0\0\0\0\0\0\0\0"s,
      "a\0\0\0\0\0\0\0b"s,
      "abcdefgh",
      "abcdefg",
      "abcdefgh\0"s,
      "abcdefghi",
      "abcdefghij:*",
      "abcdefghia:*",
      "abcdefgh:*",
      "\xff",
      "\xff\xff\xff\xff\xff\xff\xff\xff",
      "\xff\xff\xff\xff\xff\xff\xff\xff\xff",
      "\xff\xff\xff\xff\xff\xff\xff\xfe\xff",
      "\x7f",
      "\x80",
      "user:*",
      "user1:*",
      "user10:*",
      "user2:*",
      "A:*",
      "a:*",
  };
  std::vector<Report> groups;
  for (uint64_t size : {0ull, 7ull, 1ull << 40}) {
    for (const std::string& n : names) {
      Report r;
      r.Key = n;
      r.Size = size;
      r.BiggestKey = n + "x";
      groups.push_back(r);
    }
  }
  std::mt19937_64 rng(3);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(groups.begin(), groups.end(), rng);
    std::vector<Report> want = groups;
    std::sort(want.begin(), want.end(), SortReports::Less);
    std::vector<Report> got = groups;
    SortGroups(&got);
    ExpectSameGroups(got, want);
  }
}

// The flat table against a plain map of the same groups: names of every
// length (empty, inline-short, past a whole block), found again after the
// index has grown many times; a biggest key that grows and shrinks; types
// counted apart; and the merge of two tables.
TEST(KeyReports, FindsEveryNameAgainAndKeepsEveryCounter) {
  const std::string huge(5 << 20, 'h');  // longer than a block of names
  std::vector<std::string> names = {"", "a", std::string(1, '\0'), "a\0b"s, huge};
  for (int i = 0; i < 100000; ++i) names.push_back("n" + std::to_string(i) + ":*");
  KeyReports table;
  std::map<std::string, uint32_t> index;
  for (const std::string& n : names) {
    bool added = false;
    const uint32_t i = table.FindOrAdd(n, &added);
    EXPECT_TRUE(added) << n.size();
    index[n] = i;
    KeyReports::Entry& e = table.at(i);
    e.Count = n.size() + 1;
    e.Size = 7;
    table.SetBiggest(i, n.substr(0, 3));
  }
  ASSERT_EQ(table.size(), names.size());
  for (const std::string& n : names) {
    bool added = true;
    EXPECT_EQ(table.FindOrAdd(n, &added), index[n]);
    EXPECT_FALSE(added);
    EXPECT_EQ(table.at(index[n]).Name(), n);
    EXPECT_EQ(table.at(index[n]).Count, n.size() + 1);
  }
  // The biggest key grows past its room and shrinks into it again.
  const uint32_t a = index["a"];
  table.SetBiggest(a, "a much longer biggest key than before");
  EXPECT_EQ(table.at(a).Biggest(), "a much longer biggest key than before");
  table.SetBiggest(a, "ab");
  EXPECT_EQ(table.at(a).Biggest(), "ab");
  EXPECT_EQ(table.at(index[huge]).Name(), huge);  // untouched by the rest

  table.AddType(a, KeyType::kHash, 2);
  Report r;
  table.Fill(a, &r);
  EXPECT_EQ(r.Key, "a");
  EXPECT_EQ(r.Types[static_cast<size_t>(KeyType::kHash)], 2u);
  EXPECT_EQ(r.Types[static_cast<size_t>(KeyType::kUnknown)], 0u);  // Count 2, both typed
  table.Fill(index["n5:*"], &r);
  EXPECT_EQ(r.Types[static_cast<size_t>(KeyType::kUnknown)], r.Count);
  EXPECT_EQ(r.Types[static_cast<size_t>(KeyType::kHash)], 0u);
  EXPECT_EQ(r.BiggestKey, "n5:");

  KeyReports other;
  bool added = false;
  const uint32_t o = other.FindOrAdd("a", &added);
  other.at(o).Count = 3;
  other.at(o).Size = 100;
  other.at(o).BiggestSize = 100;
  other.SetBiggest(o, "a-big");
  other.AddType(o, KeyType::kHash, 1);
  other.AddType(o, KeyType::kSet, 2);
  EXPECT_FALSE(table.Merge(a, other, o));
  table.Fill(a, &r);
  EXPECT_EQ(r.Count, 5u);
  EXPECT_EQ(r.Size, 107u);
  EXPECT_EQ(r.BiggestKey, "a-big");
  EXPECT_EQ(r.Types[static_cast<size_t>(KeyType::kHash)], 3u);
  EXPECT_EQ(r.Types[static_cast<size_t>(KeyType::kSet)], 2u);
  EXPECT_EQ(r.Types[static_cast<size_t>(KeyType::kUnknown)], 0u);
}

// Names whose hashes are equal are told apart by their bytes alone: names
// of every length to a few words, each beside every name that differs from
// it in one byte, at every place (short names are compared a word or two
// at a time, whose loads overlap in the middle).
TEST(KeyReports, NamesOfOneHashDifferingInAnyByteAreDifferentGroups) {
  constexpr uint64_t kHash = 0x123456789abcdefULL;
  KeyReports table;
  std::map<std::string, uint32_t> index;
  const auto add = [&](const std::string& n) {
    bool added = false;
    const uint32_t i = table.FindOrAdd(n, kHash, &added);
    EXPECT_TRUE(added) << n.size();
    index[n] = i;
  };
  for (size_t size = 0; size <= 20; ++size) {
    std::string name;
    for (size_t k = 0; k < size; ++k) name += static_cast<char>('a' + k);
    add(name);
    for (size_t at = 0; at < size; ++at) {
      std::string other = name;
      other[at] = static_cast<char>(other[at] ^ 0x80);
      add(other);
    }
  }
  ASSERT_EQ(table.size(), index.size());
  for (const auto& [n, i] : index) {
    bool added = true;
    EXPECT_EQ(table.FindOrAdd(n, kHash, &added), i) << n;
    EXPECT_FALSE(added);
    EXPECT_EQ(table.at(i).Name(), n);
  }
}

// The index's hash reads every byte of a name, whatever its length (to a
// few of its words: the short ones in two loads, longer ones sixteen bytes
// at a time), and spreads names that differ little over the low bits that
// place them.
TEST(KeyReports, TheHashOfANameTellsAnyOneByteApart) {
  std::set<uint64_t> hashes;
  size_t names = 0;
  for (size_t size = 0; size <= 40; ++size) {
    std::string name;
    for (size_t k = 0; k < size; ++k) name += static_cast<char>('a' + k % 26);
    hashes.insert(KeyReports::HashOf(name));
    ++names;
    for (size_t at = 0; at < size; ++at) {
      for (const char flip : {'\x01', '\x80'}) {
        std::string other = name;
        other[at] = static_cast<char>(other[at] ^ flip);
        hashes.insert(KeyReports::HashOf(other));
        ++names;
      }
    }
  }
  EXPECT_EQ(hashes.size(), names);
  // 100,000 names of one pattern over 65,536 places: a hash of random
  // bits fills about 51,300 of them.
  std::set<uint64_t> places;
  for (int i = 0; i < 100000; ++i) {
    places.insert(KeyReports::HashOf("n" + std::to_string(i) + ":*") & 0xffff);
  }
  EXPECT_GT(places.size(), 45000u);
}

}  // namespace
}  // namespace quarn
