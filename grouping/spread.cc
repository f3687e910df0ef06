/*
 * Holds a histogram as a sparse list of counted buckets, with a total and a largest value beside
 * it. Add, AddBucket and Merge keep the list ascending with no bucket twice, which the binary
 * searches, the linear merge and Percentile's walk all rely on. Counts saturate instead of
 * wrapping. AddBucket leaves the maximum alone, so a spread rebuilt from buckets needs set_max as
 * well, or Percentile caps its answers at 0.
 */
#include "grouping/spread.h"

#include <algorithm>
#include <cmath>


namespace quarn {

namespace {

// A count that would pass 2^64 - 1 stays there: true then.
bool AddSaturating(uint64_t* a, uint64_t b) {
  if (__builtin_add_overflow(*a, b, a)) [[unlikely]] {
    *a = UINT64_MAX;
    return true;
  }
  return false;
}

}  // namespace

uint16_t Spread::BucketOf(uint64_t value) {
  if (value < 16) return static_cast<uint16_t>(value);
  // Small values returned above, so the builtin never sees 0, for which it is undefined. For 1000,
  // e is 9 and sub is 15, giving bucket 111, which spans 992 to 1023.
  const int e = 63 - __builtin_clzll(value);  // 4..63
  const uint64_t sub = (value >> (e - 4)) & 15;
  return static_cast<uint16_t>(16 + (e - 4) * 16 + sub);
}

uint64_t Spread::LowOf(uint16_t bucket) {
  if (bucket < 16) return bucket;
  const int e = (bucket - 16) / 16 + 4;
  const uint64_t sub = (bucket - 16) % 16;
  return (16 + sub) << (e - 4);
}

uint64_t Spread::HighOf(uint16_t bucket) {
  if (bucket < 16) return bucket;
  const int e = (bucket - 16) / 16 + 4;
  return LowOf(bucket) + ((uint64_t{1} << (e - 4)) - 1);
}

size_t Spread::Log2BucketOf(uint64_t value) {
  // Zero is set apart because the builtin is undefined for it; 1 gives 1, 1000 gives 10, and
  // values from 2^63 up give 64.
  return value == 0 ? 0 : static_cast<size_t>(64 - __builtin_clzll(value));
}

namespace {
// The bucket of 2^64 - 1, where e is 63 and sub is 15; a higher one would make LowOf shift bits
// out.
constexpr uint16_t kLastBucket = 16 + 59 * 16 + 15;
}  // namespace

bool Spread::AddBucket(uint16_t bucket, uint64_t n) {
  if (bucket > kLastBucket) return false;
  auto it = std::lower_bound(buckets_.begin(), buckets_.end(), bucket,
                             [](const auto& b, uint16_t v) { return b.first < v; });
  if (it == buckets_.end() || it->first != bucket) it = buckets_.insert(it, {bucket, 0});
  (void)AddSaturating(&it->second, n);
  (void)AddSaturating(&count_, n);
  return true;
}

bool Spread::Add(uint64_t value, uint64_t n) {
  const uint16_t bucket = BucketOf(value);
  auto it = std::lower_bound(buckets_.begin(), buckets_.end(), bucket,
                             [](const auto& b, uint16_t v) { return b.first < v; });
  if (it == buckets_.end() || it->first != bucket) it = buckets_.insert(it, {bucket, 0});
  // Two separate statements, so that a saturated bucket doesn't short-circuit the addition to the
  // total.
  const bool full = AddSaturating(&it->second, n);
  const bool count_full = AddSaturating(&count_, n);
  max_ = std::max(max_, value);
  return full || count_full;
}

bool Spread::Merge(const Spread& other) {
  std::vector<std::pair<uint16_t, uint64_t>> merged;
  merged.reserve(buckets_.size() + other.buckets_.size());
  bool saturated = false;
  auto a = buckets_.cbegin();
  auto b = other.buckets_.cbegin();
  while (a != buckets_.cend() || b != other.buckets_.cend()) {
    if (b == other.buckets_.cend() || (a != buckets_.cend() && a->first < b->first)) {
      merged.push_back(*a++);
    } else if (a == buckets_.cend() || b->first < a->first) {
      merged.push_back(*b++);
    } else {
      // Both lists have this bucket: its counts are summed and both sides advance.
      merged.push_back(*a++);
      saturated |= AddSaturating(&merged.back().second, b++->second);
    }
  }
  buckets_ = std::move(merged);
  saturated |= AddSaturating(&count_, other.count_);
  max_ = std::max(max_, other.max_);
  return saturated;
}

uint64_t Spread::Percentile(double fraction) const {
  if (count_ == 0) return 0;
  // The rank in integers, the fraction taken in millionths: 0.9 is no
  // double, and the product of the nearest one with 100 keys is a hair
  // above 90, whose ceiling would be rank 91.
  __extension__ typedef unsigned __int128 Wide;
  const auto millionths = static_cast<Wide>(std::llround(fraction * 1e6));
  const auto product = millionths * count_;
  uint64_t rank = static_cast<uint64_t>(product / 1000000 + (product % 1000000 != 0 ? 1 : 0));
  // A tiny fraction rounds to 0 millionths, and still means the first rank.
  rank = std::clamp<uint64_t>(rank, 1, count_);
  uint64_t seen = 0;
  for (const auto& [bucket, n] : buckets_) {
    seen += n;
    // With 1000 as the only value, the bucket's end 1023 is cut to 1000.
    if (seen >= rank) return std::min(HighOf(bucket), max_);
  }
  return max_;
}

std::vector<uint64_t> Spread::Log2Counts() const {
  std::vector<uint64_t> counts(kLog2Buckets, 0);
  // A fine bucket lies within one power of two: its low end's.
  for (const auto& [bucket, n] : buckets_)
    (void)AddSaturating(&counts[Log2BucketOf(LowOf(bucket))], n);
  return counts;
}

}  // namespace quarn
