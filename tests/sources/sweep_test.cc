// The sweep's tallies of absorbed failures: Absorbed::Merge, by which a
// cluster adds each shard's to the run's.
#include "sources/sweep.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using quarn::Absorbed;

// One field of Absorbed: how to set it to a value of its own, and how to
// read it back as text.
struct Field {
  const char* name;
  std::function<void(Absorbed*, int)> set;  // the value is a small number
  std::function<std::string(const Absorbed&)> get;
  bool count;  // summed by a merge; else kept when set
};

const std::vector<Field>& Fields() {
  static const std::vector<Field> fields = {
      {"ttl_failures", [](Absorbed* a, int v) { a->ttl_failures = v; },
       [](const Absorbed& a) { return std::to_string(a.ttl_failures); }, true},
      {"first_ttl_failure",
       [](Absorbed* a, int v) { a->first_ttl_failure = "ttl " + std::to_string(v); },
       [](const Absorbed& a) { return a.first_ttl_failure; }, false},
      {"size_failures", [](Absorbed* a, int v) { a->size_failures = v; },
       [](const Absorbed& a) { return std::to_string(a.size_failures); }, true},
      {"first_size_failure",
       [](Absorbed* a, int v) { a->first_size_failure = "size " + std::to_string(v); },
       [](const Absorbed& a) { return a.first_size_failure; }, false},
      {"size_refused", [](Absorbed* a, int v) { a->size_refused = "debug " + std::to_string(v); },
       [](const Absorbed& a) { return a.size_refused; }, false},
      {"memory_refused",
       [](Absorbed* a, int v) { a->memory_refused = "memory " + std::to_string(v); },
       [](const Absorbed& a) { return a.memory_refused; }, false},
      {"type_refused", [](Absorbed* a, int v) { a->type_refused = "type " + std::to_string(v); },
       [](const Absorbed& a) { return a.type_refused; }, false},
      {"estimated", [](Absorbed* a, int v) { a->estimated = v; },
       [](const Absorbed& a) { return std::to_string(a.estimated); }, true},
      {"cost_refused", [](Absorbed* a, int v) { a->cost_refused = "cost " + std::to_string(v); },
       [](const Absorbed& a) { return a.cost_refused; }, false},
      {"config_refused",
       [](Absorbed* a, int v) { a->config_refused = "config " + std::to_string(v); },
       [](const Absorbed& a) { return a.config_refused; }, false},
  };
  return fields;
}

// Every field set, each to a value no other field has: base + its place.
Absorbed Filled(int base) {
  Absorbed a;
  for (size_t i = 0; i < Fields().size(); ++i) Fields()[i].set(&a, base + static_cast<int>(i));
  return a;
}

TEST(Absorbed, MergeCarriesEveryField) {
  struct Case {
    const char* name;
    bool into_filled;  // the tallies merged into are set, else empty
    bool from_filled;  // the tallies merged are set, else empty
  };
  const Case cases[] = {
      {"into empty tallies: every field arrives", false, true},
      {"empty tallies merged: every field stays", true, false},
      {"both set: counts add up, the first failures and refusals stay", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Absorbed into = c.into_filled ? Filled(10) : Absorbed();
    const Absorbed from = c.from_filled ? Filled(100) : Absorbed();
    into.Merge(from);
    for (size_t i = 0; i < Fields().size(); ++i) {
      const Field& f = Fields()[i];
      SCOPED_TRACE(f.name);
      const int mine = 10 + static_cast<int>(i);
      const int theirs = 100 + static_cast<int>(i);
      Absorbed want;
      if (f.count) {
        f.set(&want, (c.into_filled ? mine : 0) + (c.from_filled ? theirs : 0));
      } else {
        f.set(&want, c.into_filled ? mine : theirs);
      }
      EXPECT_EQ(f.get(into), f.get(want));
    }
  }
}

// A first failure belongs with its count: tallies that had none take the
// other's first failure, even where they held a stale text.
TEST(Absorbed, FirstFailureFollowsTheFirstCountedFailure) {
  Absorbed into;
  into.first_ttl_failure = "left over";
  Absorbed from;
  from.ttl_failures = 2;
  from.first_ttl_failure = "ERR ttl";
  into.Merge(from);
  EXPECT_EQ(into.ttl_failures, 2u);
  EXPECT_EQ(into.first_ttl_failure, "ERR ttl");
}

}  // namespace
