// Which groups grew past the bounds a nightly run is given, against the
// baseline of an earlier run.
#include <algorithm>

#include "reports/report.h"

namespace quarn {

Status GrewPast(const std::vector<DatabaseReport>& dbs, const Baseline& baseline, double percent,
                uint64_t min_bytes, std::vector<Growth>* grown) {
  grown->clear();
  static const std::map<std::string, BaselineGroup> kNone;
  for (const DatabaseReport& d : dbs) {
    if (d.groups == nullptr || !baseline.Compares(d.db)) continue;
    const auto it = baseline.databases.find(d.db);
    const auto& before = it == baseline.databases.end() ? kNone : it->second;
    const size_t first = grown->size();
    Status s = d.groups->ForEach([&](const Report& r) {
      const auto b = before.find(r.Key);
      const uint64_t was = b == before.end() ? 0 : b->second.size;
      if (r.Size <= was || r.Size - was <= min_bytes) return Status::OK();
      // In doubles: the sizes may be near 2^64, where a product would wrap.
      if (b != before.end() &&
          static_cast<double>(r.Size - was) <= static_cast<double>(was) * percent / 100.0) {
        return Status::OK();
      }
      grown->push_back(Growth{d.db, r.Key, was, r.Size});
      return Status::OK();
    });
    if (!s.ok()) return s;
    std::stable_sort(grown->begin() + first, grown->end(), [](const Growth& a, const Growth& b) {
      return a.now - a.before > b.now - b.before;
    });
  }
  return Status::OK();
}

}  // namespace quarn
