// Which groups grew past the bounds a nightly run is given, against the
// baseline of an earlier run.
#include <algorithm>

#include "reports/report.h"

namespace quarn {

// Splits at the first '.', so "12.5" gives whole 12 and fraction "5". Either side may be empty, as
// in "5." or ".5", but not both. A second point lands in the fraction and fails the digit check,
// as a sign or a space does.
std::optional<GrowthPercent> ParsePercent(std::string_view text) {
  GrowthPercent p;
  const size_t point = text.find('.');
  const std::string_view whole = text.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
  if (whole.empty() && fraction.empty()) return std::nullopt;
  const auto digits = [](std::string_view d) {
    return std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(whole) || !digits(fraction)) return std::nullopt;
  for (const char c : whole) {
    // Past any bound worth giving; and so no overflow.
    if (p.whole > uint64_t{1} << 59) return std::nullopt;
    p.whole = p.whole * 10 + static_cast<uint64_t>(c - '0');
  }
  p.fraction = fraction;
  return p;
}

// Strictly more: growth equal to the bound does not count. For part 1, whole 8 and 12.5 percent,
// scaled is 100, integral 12 and rest 4; the next decimal is 40 / 8 = 5 with nothing left, so the
// answer is false.
bool MoreThanPercent(uint64_t part, uint64_t whole, const GrowthPercent& percent) {
  if (whole == 0) return part > 0;
  // part * 100 / whole against the percent's digits, one decimal at a
  // time: exact, whatever the number of digits, and no product wraps.
  const uint128 scaled = static_cast<uint128>(part) * 100;
  const uint128 integral = scaled / whole;
  if (integral != percent.whole) return integral > percent.whole;
  uint128 rest = scaled % whole;
  for (const char c : percent.fraction) {
    rest *= 10;
    const auto digit = static_cast<unsigned>(rest / whole);
    rest %= whole;
    const auto written = static_cast<unsigned>(c - '0');
    if (digit != written) return digit > written;
  }
  // The written digits all matched, so a remainder is what still puts the share above the bound.
  return rest > 0;
}

Status GrewPast(const std::vector<DatabaseReport>& dbs, const Baseline& baseline,
                const GrowthPercent& percent, uint64_t min_bytes, std::vector<Growth>* grown) {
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
      // The first test also keeps the subtraction from wrapping when a group shrank. Growth of
      // exactly min_bytes is dropped.
      if (r.Size <= was || r.Size - was <= min_bytes) return Status::OK();
      // A group the baseline lacks has no percentage, so min_bytes alone decides for it.
      if (b != before.end() && !MoreThanPercent(r.Size - was, was, percent)) return Status::OK();
      grown->push_back(Growth{d.db, r.Key, was, r.Size});
      return Status::OK();
    });
    if (!s.ok()) return s;
    // Sorts just this database's part, so the databases stay in the order of dbs.
    std::stable_sort(grown->begin() + first, grown->end(), [](const Growth& a, const Growth& b) {
      return a.now - a.before > b.now - b.before;
    });
  }
  return Status::OK();
}

}  // namespace quarn
