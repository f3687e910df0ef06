// Grouping in-process: keys counted on a thread of their own beside the
// network loop.
#include "grouping/spill.h"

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

#include "grouping/groups.h"
#include "storages/file.h"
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
