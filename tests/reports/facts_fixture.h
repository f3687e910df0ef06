// A database of hand-built groups that carry every kind of fact, for the
// writers' tests: keys and group names that are not UTF-8 or that hold
// markup, an idle sum past 2^64, groups with idle times, with LFU counters,
// with neither, and one without facts at all (as a merged older report
// gives it), and more idle groups than the report lists.
#ifndef QUARN_TESTS_REPORTS_FACTS_FIXTURE_H_
#define QUARN_TESTS_REPORTS_FACTS_FIXTURE_H_

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "grouping/groups.h"
#include "grouping/sorted.h"
#include "reports/report.h"

namespace quarn_test {

struct FactsFixture {
  std::vector<quarn::Report> groups;
  std::unique_ptr<quarn::SortedGroups> sorted;
  quarn::DatabaseReport db;
  quarn::RunInfo run;
  // The sizes put into each group's spread, by group name.
  std::map<std::string, std::vector<uint64_t>> sizes;
};

inline quarn::uint128 Past64(uint64_t extra) {
  return (static_cast<quarn::uint128>(1) << 64) + extra;
}

// The fixture; with_facts sets run.facts (the groups carry their facts
// either way).
inline std::unique_ptr<FactsFixture> MakeFactsFixture(bool with_facts) {
  using quarn::Encoding;
  auto f = std::make_unique<FactsFixture>();
  const auto add = [&](const std::string& name, uint64_t count, uint64_t size,
                       const std::vector<uint64_t>& sizes) {
    quarn::Report r;
    r.Key = name;
    r.Count = count;
    r.Size = size;
    r.NeverExpire = count / 2;
    r.TtlHistogram[0] = r.NeverExpire;
    r.TtlHistogram[3] = count - r.NeverExpire;
    r.TtlSum = 7200 * (count - r.NeverExpire);
    r.Memory = size * 2;
    r.BiggestKey = name.substr(0, name.size() - 1) + "big";
    r.BiggestSize = sizes.empty() ? 0 : sizes.back();
    r.Types[static_cast<size_t>(quarn::KeyType::kHash)] = count;
    r.Finish();
    quarn::GroupFacts& g = r.Facts.Make();
    for (const uint64_t s : sizes) (void)g.Sizes.Add(s);
    f->groups.push_back(std::move(r));
    f->sizes[name] = sizes;
    return &g;
  };
  // A thousand sizes spread over six powers of ten, for the percentiles.
  std::vector<uint64_t> spread;
  std::mt19937_64 random(20261220);
  for (int i = 0; i < 1000; ++i) {
    const int digits = static_cast<int>(random() % 6);
    uint64_t v = random() % 10;
    for (int d = 0; d < digits; ++d) v = v * 10 + random() % 10;
    spread.push_back(v);
  }
  std::sort(spread.begin(), spread.end());
  uint64_t total = 0;
  for (const uint64_t v : spread) total += v;

  quarn::GroupFacts* user = add("user:*", 1000, total, spread);
  user->ElementsKnown = 999;
  user->Elements = 123456;
  user->LargestElements = 70000;
  user->LargestElementsKey = std::string("user:\xff\x00<b>", 10);
  user->Encodings[static_cast<size_t>(Encoding::kListpack)] = 600;
  user->Encodings[static_cast<size_t>(Encoding::kHashtable)] = 399;
  user->Encodings[0] = 1;
  user->IdleKnown = 4;
  user->IdleSum = Past64(6);
  user->IdleHistogram[5] = 4;
  user->Unmodelled = 3;

  // A name that is not UTF-8, read by LFU counters.
  quarn::GroupFacts* bin = add(std::string("bin\xfe:*"), 3, 3000, {10, 990, 2000});
  bin->ElementsKnown = 3;
  bin->Elements = 30;
  bin->LargestElements = 20;
  bin->LargestElementsKey = "bin\xfe:2";
  bin->Encodings[static_cast<size_t>(Encoding::kQuicklist)] = 2;
  bin->Encodings[static_cast<size_t>(Encoding::kOther)] = 1;
  bin->FreqKnown = 3;
  bin->FreqSum = 70;
  bin->FreqHistogram[1] = 1;
  bin->FreqHistogram[4] = 2;
  bin->IdleKnown = 2;
  bin->IdleSum = 200;
  bin->IdleHistogram[1] = 2;

  // Markup in a name, idle as long on average as "tie:*" (ties by name).
  quarn::GroupFacts* markup = add("<script>x</script>:*", 2, 100, {0, 100});
  markup->IdleKnown = 2;
  markup->IdleSum = 7200;
  markup->IdleHistogram[2] = 2;
  quarn::GroupFacts* tie = add("tie:*", 1, 90, {90});
  tie->IdleKnown = 1;
  tie->IdleSum = 3600;
  tie->IdleHistogram[2] = 1;

  // No fact known beyond the size spread.
  add("plain:*", 2, 80, {40, 40});
  // More idle groups than the least used list holds.
  for (int i = 0; i < 24; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "g%02d:*", i);
    quarn::GroupFacts* g =
        add(name, 1, static_cast<uint64_t>(50 - i), {static_cast<uint64_t>(50 - i)});
    g->IdleKnown = 1;
    g->IdleSum = static_cast<uint64_t>(i % 5) * 100;  // 0 for g00: known, not idle
    g->IdleHistogram[quarn::IdleBucket(static_cast<uint64_t>(i % 5) * 100)] = 1;
  }
  // Merged from a report of a run without facts.
  {
    quarn::Report r;
    r.Key = "old:*";
    r.Count = 1;
    r.Size = 1;
    r.NeverExpire = 1;
    r.TtlHistogram[0] = 1;
    r.BiggestKey = "old:1";
    r.BiggestSize = 1;
    f->groups.push_back(std::move(r));
  }
  quarn::SortReports::Sort(&f->groups);
  f->sorted = std::make_unique<quarn::SortedGroups>(&f->groups);

  f->db.db = 0;
  f->db.keys = 1100;
  f->db.keys_known = true;
  f->db.matched = 1060;
  f->db.groups = f->sorted.get();
  quarn::TopKey big;
  big.key = "user:big";
  big.size = spread.back();
  big.memory = spread.back() * 2;
  big.ttl = -1;
  big.type = quarn::KeyType::kHash;
  f->db.top_keys = {big};
  big.elements = 70000;
  big.encoding = Encoding::kHashtable;
  big.idle = 4000000;
  quarn::TopKey small = big;
  small.key = "user:<i>small</i>";
  small.size = 5;
  small.memory = 10;
  small.ttl = 300;
  small.elements = 2;
  small.encoding = Encoding::kListpack;
  small.idle = 0;
  f->db.top_by_type[static_cast<size_t>(quarn::KeyType::kHash)] = {big, small};
  quarn::TopKey text;
  text.key = "bin\xfe:s";
  text.size = 2000;
  text.memory = 4000;
  text.type = quarn::KeyType::kString;
  text.elements = 1990;
  text.encoding = Encoding::kRaw;
  text.freq = 12;
  f->db.top_by_type[static_cast<size_t>(quarn::KeyType::kString)] = {text};

  f->run.version = "0.2.0";
  f->run.address = "127.0.0.1:6379";
  f->run.redis_version = "7.2.4";
  f->run.mode = "standalone";
  f->run.started = "2026-12-20T00:00:00Z";
  f->run.seconds = 1.25;
  f->run.size_metric = "both";
  f->run.delimiters = {":"};
  f->run.types = true;
  f->run.top = 20;
  f->run.facts = with_facts;
  f->run.idle_source = with_facts ? "idle" : "";
  f->run.idle_note = with_facts ? "some keys were \"read\" by LFU" : "";
  f->run.unmodelled = with_facts ? 3 : 0;
  return f;
}

}  // namespace quarn_test

#endif  // QUARN_TESTS_REPORTS_FACTS_FIXTURE_H_
