// Grouping in-process: keys counted on a thread of their own beside the
// network loop.
#include "grouping/groups.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "grouping/spill.h"
#include "storages/file.h"
#include "tests/grouping/expect_groups.h"
#include "tests/harness.h"

namespace quarn {
namespace {

using namespace std::string_literals;
using storages::TempFile;
using storages::TempFileReader;

// A sink that remembers what it got, and fails once it has seen `fail_at`
// keys.
class Recorder : public KeySink {
 public:
  explicit Recorder(size_t fail_at = SIZE_MAX) : fail_at_(fail_at) {}
  void Add(const KeyFacts& f) override {
    keys.emplace_back(f.key);
    sizes.push_back(f.size);
  }
  Status status() const override {
    return keys.size() >= fail_at_ ? Status::IoError("disk full") : Status::OK();
  }
  std::vector<std::string> keys;
  std::vector<uint64_t> sizes;

 private:
  size_t fail_at_;
};

// Keys handed to the thread arrive in order, bytes intact, across many
// batches, also when the source's own buffer is reused at once; a failure
// of the sink reaches the source and Finish.
TEST(SinkThread, HandsOverEveryKeyInOrderAndTheSinksFailure) {
  Recorder got;
  {
    SinkThread beside(&got);
    std::string key;
    for (uint64_t i = 0; i < 20000; ++i) {
      key = "k" + std::to_string(i) + std::string(i % 40, '\0') + ":x";
      KeyFacts f;
      f.key = key;
      f.size = i;
      beside.Add(f);
      key.assign(key.size(), '#');  // the source's bytes change right away
    }
    EXPECT_TRUE(beside.Finish().ok());
    ASSERT_EQ(got.keys.size(), 20000u);
  }
  for (uint64_t i = 0; i < 20000; ++i) {
    ASSERT_EQ(got.keys[i], "k" + std::to_string(i) + std::string(i % 40, '\0') + ":x") << i;
    ASSERT_EQ(got.sizes[i], i);
  }

  // Long keys: a batch is handed over by its bytes too, and each key
  // arrives whole.
  Recorder long_keys;
  {
    SinkThread beside(&long_keys);
    for (int i = 0; i < 64; ++i) {
      const std::string key = std::string(100000 + i, static_cast<char>('a' + i % 26)) + ":x";
      KeyFacts f;
      f.key = key;
      beside.Add(f);
    }
    EXPECT_TRUE(beside.Finish().ok());
  }
  ASSERT_EQ(long_keys.keys.size(), 64u);
  for (int i = 0; i < 64; ++i) {
    EXPECT_EQ(long_keys.keys[i], std::string(100000 + i, static_cast<char>('a' + i % 26)) + ":x");
  }

  Recorder failing(5000);
  SinkThread beside(&failing);
  KeyFacts f;
  f.key = "a:b";
  bool seen = false;
  for (int i = 0; i < 100000 && !seen; ++i) {
    beside.Add(f);
    seen = !beside.status().ok();
  }
  EXPECT_TRUE(seen) << "the source would go on for ever";
  const Status s = beside.Finish();
  EXPECT_EQ(s.ToString().find("disk full") != std::string::npos, true) << s.ToString();
}

// Keys with facts, as a source hands them over, in a few groups: element
// counts that tie, unknown ones, every encoding, idle and LFU figures where
// known and not, a few keys the memory model could not size.
struct FactKey {
  std::string key;
  uint64_t size;
  KeyType type;
  int64_t elements;
  Encoding encoding;
  int64_t idle;
  int freq;
  bool unmodelled;
};

std::vector<FactKey> RandomFactKeys(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const std::string groups[] = {"user", "session", "a\0b"s, "", "big"};
  std::vector<FactKey> keys;
  for (size_t i = 0; i < n; ++i) {
    FactKey k;
    // Names that sort against their numbers, so that ties on elements are
    // broken by bytes, not by order of arrival.
    k.key = groups[rng() % std::size(groups)] + ":" + std::to_string(rng() % 100000) + "." +
            std::to_string(i);
    k.size = rng() % 5 == 0 ? rng() % 16 : rng() % 5000000;
    k.type = static_cast<KeyType>(rng() % kKeyTypes);
    k.elements = rng() % 6 == 0 ? -1 : static_cast<int64_t>(rng() % 4) * 1000;  // many ties
    k.encoding = static_cast<Encoding>(rng() % kEncodings);
    k.idle = rng() % 3 == 0 ? -1 : static_cast<int64_t>(rng() % (60 * 86400));
    k.freq = rng() % 3 == 0 ? -1 : static_cast<int>(rng() % 256);
    k.unmodelled = rng() % 10 == 0;
    keys.push_back(std::move(k));
  }
  return keys;
}

KeyFacts FactsOf(const FactKey& k, const std::vector<Delimiter>& delims, bool with_facts = true) {
  KeyFacts f;
  f.key = k.key;
  f.split = *FindSplit(k.key, delims);
  f.size = k.size;
  f.type = k.type;
  f.with_facts = with_facts;
  f.elements = k.elements;
  f.encoding = k.encoding;
  f.idle = k.idle;
  f.freq = k.freq;
  f.unmodelled = k.unmodelled;
  return f;
}

// Each group's facts computed straight from its keys, by a plain loop over
// them.
std::map<std::string, GroupFacts> DirectFacts(const std::vector<FactKey>& keys) {
  std::map<std::string, GroupFacts> want;
  std::map<std::string, std::vector<uint64_t>> sizes;
  for (const FactKey& k : keys) {
    const std::string group = k.key.substr(0, k.key.find(':')) + ":*";
    GroupFacts& f = want[group];
    sizes[group].push_back(k.size);
    if (k.elements >= 0) {
      const auto n = static_cast<uint64_t>(k.elements);
      if (f.ElementsKnown == 0 || n > f.LargestElements ||
          (n == f.LargestElements && k.key < f.LargestElementsKey)) {
        f.LargestElements = n;
        f.LargestElementsKey = k.key;
      }
      ++f.ElementsKnown;
      f.Elements += n;
    }
    ++f.Encodings[static_cast<size_t>(k.encoding)];
    if (k.idle >= 0) {
      ++f.IdleKnown;
      f.IdleSum += static_cast<uint64_t>(k.idle);
      const uint64_t idle = static_cast<uint64_t>(k.idle);
      ++f.IdleHistogram[idle < 60           ? 0
                        : idle < 3600       ? 1
                        : idle < 86400      ? 2
                        : idle < 7 * 86400  ? 3
                        : idle < 30 * 86400 ? 4
                                            : 5];
    }
    if (k.freq >= 0) {
      ++f.FreqKnown;
      f.FreqSum += static_cast<uint64_t>(k.freq);
      ++f.FreqHistogram[k.freq < 5 ? 0 : k.freq < 10 ? 1 : k.freq < 20 ? 2 : k.freq < 50 ? 3 : 4];
    }
    if (k.unmodelled) ++f.Unmodelled;
  }
  // The spread of a group: its sizes sorted, each counted once per run of
  // equal values.
  for (auto& [group, values] : sizes) {
    std::sort(values.begin(), values.end());
    for (size_t i = 0; i < values.size();) {
      size_t j = i;
      while (j < values.size() && values[j] == values[i]) ++j;
      EXPECT_FALSE(want[group].Sizes.Add(values[i], j - i));
      i = j;
    }
  }
  return want;
}

class Facts : public ::testing::Test {
 protected:
  void AddAll(const std::vector<FactKey>& keys, Groups* groups, bool with_facts = true) {
    for (const FactKey& k : keys) groups->Add(FactsOf(k, delims_, with_facts));
  }
  const std::vector<Delimiter> delims_ = MakeDelimiters({":"});
};

TEST_F(Facts, CountedPerGroupAsTheirKeysSay) {
  const std::vector<FactKey> keys = RandomFactKeys(20000, 3);
  Groups groups(&delims_);
  AddAll(keys, &groups);
  ASSERT_TRUE(groups.status().ok()) << groups.status().ToString();
  const std::map<std::string, GroupFacts> want = DirectFacts(keys);
  const std::vector<Report> got = groups.Finish();
  ASSERT_EQ(got.size(), want.size());
  for (const Report& r : got) {
    SCOPED_TRACE(r.Key);
    ASSERT_TRUE(r.Facts);
    quarn_test::ExpectSameFacts(*r.Facts, want.at(r.Key));
    EXPECT_EQ(r.Facts->Sizes.count(), r.Count);
  }

  // One key: its facts alone; a key of no known figure counts only as a
  // key of unknown encoding, with its size.
  Groups one(&delims_);
  one.Add(FactsOf({"k:1", 7, KeyType::kString, -1, Encoding::kUnknown, -1, -1, false}, delims_));
  const std::vector<Report> single = one.Finish();
  ASSERT_EQ(single.size(), 1u);
  ASSERT_TRUE(single[0].Facts);
  EXPECT_EQ(single[0].Facts->ElementsKnown, 0u);
  EXPECT_EQ(single[0].Facts->LargestElementsKey, "");
  EXPECT_EQ(single[0].Facts->Encodings[0], 1u);
  EXPECT_EQ(single[0].Facts->IdleKnown, 0u);
  EXPECT_EQ(single[0].Facts->FreqKnown, 0u);
  EXPECT_EQ(single[0].Facts->Sizes.max(), 7u);
}

// A run that counts no facts makes none: no group gets any, no type keeps
// its biggest keys, and the table takes no more memory than before facts.
TEST_F(Facts, KeysWithoutFactsLeaveThemNull) {
  const std::vector<FactKey> keys = RandomFactKeys(5000, 4);
  Groups without(&delims_, 5), with(&delims_, 5);
  AddAll(keys, &without, false);
  AddAll(keys, &with);
  EXPECT_LT(without.reports().bytes(), with.reports().bytes());
  for (size_t t = 0; t < kKeyTypes; ++t) {
    EXPECT_TRUE(without.top_of(static_cast<KeyType>(t)).Finish().empty()) << t;
  }
  EXPECT_EQ(without.top().Finish().size(), 5u);
  const std::vector<Report> plain = without.Finish();
  const std::vector<Report> counted = with.Finish();
  ASSERT_EQ(plain.size(), counted.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    EXPECT_FALSE(plain[i].Facts) << plain[i].Key;
    // Beside the facts, the groups are the same.
    Report stripped = counted[i];
    stripped.Facts.reset();
    quarn_test::ExpectSame(plain[i], stripped);
  }
}

// The biggest keys of each type, as deep as -top, above -min-size, ties by
// bytes; keys of no known type go to none.
TEST_F(Facts, BiggestKeysOfEachType) {
  const std::vector<FactKey> keys = RandomFactKeys(20000, 5);
  struct Case {
    size_t top;
    uint64_t min_size;  // the last: a few keys of each type above it, fewer than top
  };
  for (const Case c : {Case{7, 0}, Case{1, 0}, Case{7, 4990000}}) {
    SCOPED_TRACE("top " + std::to_string(c.top) + ", min size " + std::to_string(c.min_size));
    const size_t kTop = c.top;
    const uint64_t kMinSize = c.min_size;
    Groups groups(&delims_, kTop);
    groups.top().set_min_size(kMinSize);
    AddAll(keys, &groups);
    size_t short_of_top = 0;
    for (size_t t = 0; t < kKeyTypes; ++t) {
      SCOPED_TRACE(t);
      std::vector<const FactKey*> of_type;
      for (const FactKey& k : keys) {
        if (static_cast<size_t>(k.type) == t && k.size >= kMinSize) of_type.push_back(&k);
      }
      std::sort(of_type.begin(), of_type.end(), [](const FactKey* a, const FactKey* b) {
        return a->size != b->size ? a->size > b->size : a->key < b->key;
      });
      if (of_type.size() > kTop) of_type.resize(kTop);
      if (t == static_cast<size_t>(KeyType::kUnknown)) of_type.clear();
      if (t != 0 && of_type.size() < kTop) ++short_of_top;
      const std::vector<TopKey> got = groups.top_of(static_cast<KeyType>(t)).Finish();
      ASSERT_EQ(got.size(), of_type.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].key, of_type[i]->key) << i;
        EXPECT_EQ(got[i].size, of_type[i]->size);
        EXPECT_EQ(got[i].elements, of_type[i]->elements);
        EXPECT_EQ(got[i].encoding, of_type[i]->encoding);
        EXPECT_EQ(got[i].idle, of_type[i]->idle);
        EXPECT_EQ(got[i].freq, of_type[i]->freq);
      }
    }
    // The least size leaves some types fewer keys than -top; none without it.
    EXPECT_EQ(short_of_top > 0, kMinSize > 0);
  }
}

// The keys split between sources (cluster shards, several files) and
// merged, or a source's finished groups merged back in, give what one
// source holding every key gives: groups, facts and biggest keys of each
// type.
TEST_F(Facts, MergedSourcesEqualOneHoldingEveryKey) {
  const std::vector<FactKey> keys = RandomFactKeys(20000, 6);
  Groups one(&delims_, 5);
  AddAll(keys, &one);
  std::vector<std::vector<TopKey>> want_top;
  for (size_t t = 0; t < kKeyTypes; ++t) {
    want_top.push_back(one.top_of(static_cast<KeyType>(t)).Finish());
  }
  const std::vector<Report> want = one.Finish();

  std::mt19937_64 rng(7);
  std::vector<FactKey> parts[3];
  for (const FactKey& k : keys) parts[rng() % 3].push_back(k);
  Groups merged(&delims_, 5);
  AddAll(parts[0], &merged);
  for (int p = 1; p < 3; ++p) {
    Groups shard(&delims_, 5);
    AddAll(parts[p], &shard);
    merged.Merge(std::move(shard));
  }
  ASSERT_TRUE(merged.status().ok()) << merged.status().ToString();
  for (size_t t = 0; t < kKeyTypes; ++t) {
    const std::vector<TopKey> got = merged.top_of(static_cast<KeyType>(t)).Finish();
    ASSERT_EQ(got.size(), want_top[t].size()) << t;
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].key, want_top[t][i].key);
  }
  quarn_test::ExpectSameGroups(merged.Finish(), want);

  // Finished groups merged back in, as a report read again is.
  Groups first(&delims_), second(&delims_);
  AddAll(parts[0], &first);
  AddAll(parts[1], &second);
  AddAll(parts[2], &second);
  Groups from_reports(&delims_);
  for (const Report& r : first.Finish()) from_reports.Merge(r);
  for (const Report& r : second.Finish()) from_reports.Merge(r);
  quarn_test::ExpectSameGroups(from_reports.Finish(), want);
}

// Element counts that add up past 2^64 - 1 fail the groups, key by key
// and merged, as sizes do.
TEST_F(Facts, ElementsPastTheTopFailTheGroups) {
  constexpr int64_t kMost = std::numeric_limits<int64_t>::max();
  Groups groups(&delims_);
  for (int i = 0; i < 2; ++i) {
    groups.Add(FactsOf(
        {"e:" + std::to_string(i), 1, KeyType::kList, kMost, Encoding::kQuicklist, -1, -1, false},
        delims_));
  }
  EXPECT_TRUE(groups.status().ok()) << "2^64 - 2 is a sum";
  groups.Add(FactsOf({"e:x", 1, KeyType::kList, 2, Encoding::kQuicklist, -1, -1, false}, delims_));
  EXPECT_NE(groups.status().ToString().find("add up past 2^64 - 1"), std::string::npos)
      << groups.status().ToString();

  Groups a(&delims_), b(&delims_);
  for (int i = 0; i < 2; ++i) {
    a.Add(FactsOf(
        {"e:a" + std::to_string(i), 1, KeyType::kSet, kMost, Encoding::kHashtable, -1, -1, false},
        delims_));
  }
  b.Add(FactsOf({"e:b", 1, KeyType::kSet, 2, Encoding::kIntset, -1, -1, false}, delims_));
  ASSERT_TRUE(a.status().ok());
  a.Merge(std::move(b));
  EXPECT_FALSE(a.status().ok());
}

// A batch holds each key's facts packed, the rarer ones only where a key
// has them: every field arrives as it was handed over, whichever of them a
// key has, next to keys that have none.
TEST(SinkThread, HandsOverEveryFactOfEachKey) {
  struct Got : KeySink {
    void Add(const KeyFacts& f) override {
      keys.emplace_back(f.key);
      facts.push_back(f);
    }
    std::vector<std::string> keys;
    std::vector<KeyFacts> facts;
  };
  std::vector<KeyFacts> cases(6);
  cases[1].ttl = 0;
  cases[1].size = UINT64_MAX;
  cases[1].memory = 7;
  cases[1].split = Split{3, 1};
  cases[1].type = KeyType::kZset;
  cases[2].with_facts = true;
  cases[2].elements = INT64_MAX;
  cases[2].encoding = Encoding::kListpack;
  cases[2].idle = 86400;
  cases[2].freq = 255;
  cases[3].estimated = true;
  cases[3].unmodelled = true;
  cases[3].memory = UINT64_MAX;
  cases[3].ttl = INT64_MAX;
  cases[4].with_facts = true;  // asked for, none known
  cases[5] = cases[2];
  cases[5].memory = 1;
  cases[5].estimated = true;
  cases[5].split = Split{SIZE_MAX, SIZE_MAX};
  const std::vector<std::string> names = {"a:b",   "",   "x#y:z", std::string(70000, 'k'),
                                          "k\0:"s, "zz:"};
  Got got;
  SinkThread beside(&got);
  for (int round = 0; round < 3000; ++round) {
    for (size_t c = 0; c < cases.size(); ++c) {
      KeyFacts f = cases[c];
      f.key = names[c];
      f.size += static_cast<uint64_t>(round);
      beside.Add(f);
    }
  }
  ASSERT_TRUE(beside.Finish().ok());
  ASSERT_EQ(got.facts.size(), 3000 * cases.size());
  for (size_t i = 0; i < got.facts.size(); ++i) {
    const KeyFacts& want = cases[i % cases.size()];
    const KeyFacts& f = got.facts[i];
    SCOPED_TRACE(i);
    ASSERT_EQ(got.keys[i], names[i % cases.size()]);
    ASSERT_EQ(f.size, want.size + i / cases.size());
    ASSERT_EQ(f.ttl, want.ttl);
    ASSERT_EQ(f.memory, want.memory);
    ASSERT_EQ(f.split.position, want.split.position);
    ASSERT_EQ(f.split.delimiter, want.split.delimiter);
    ASSERT_EQ(f.type, want.type);
    ASSERT_EQ(f.estimated, want.estimated);
    ASSERT_EQ(f.unmodelled, want.unmodelled);
    ASSERT_EQ(f.with_facts, want.with_facts);
    ASSERT_EQ(f.elements, want.elements);
    ASSERT_EQ(f.encoding, want.encoding);
    ASSERT_EQ(f.idle, want.idle);
    ASSERT_EQ(f.freq, want.freq);
  }
}

}  // namespace
}  // namespace quarn
