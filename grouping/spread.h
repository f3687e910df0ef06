// How values (sizes, element counts, idle times) spread over the keys of a
// group: a log-linear histogram, exact below 16 and within 1/16 (6.25%) of
// the value above, so that percentiles cost a few buckets per group and
// merge exactly across sources.
#ifndef QUARN_GROUPING_SPREAD_H_
#define QUARN_GROUPING_SPREAD_H_

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace quarn {

class Spread {
 public:
  // The fine bucket of a value: the value itself below 16; above, 16 per
  // power of two, by the value's four bits after its highest one.
  static uint16_t BucketOf(uint64_t value);
  // The least and the largest value of a fine bucket.
  static uint64_t LowOf(uint16_t bucket);
  static uint64_t HighOf(uint16_t bucket);
  // The power-of-two bucket of a value: 0 for 0, k for [2^(k-1), 2^k).
  static size_t Log2BucketOf(uint64_t value);
  static constexpr size_t kLog2Buckets = 65;

  // Counts value n times; true when a count saturated.
  bool Add(uint64_t value, uint64_t n = 1);
  // Counts every value of other; true when a count saturated.
  bool Merge(const Spread& other);
  // Counts n values into fine bucket b, as a decoded report holds them; the
  // largest value is set apart (set_max). false for a bucket out of range.
  [[nodiscard]] bool AddBucket(uint16_t bucket, uint64_t n);
  void set_max(uint64_t max) { max_ = max; }

  uint64_t count() const { return count_; }
  uint64_t max() const { return max_; }
  bool empty() const { return count_ == 0; }
  // The value at rank ceil(fraction * count) (nearest rank), as the high
  // end of its fine bucket and never above max(); 0 when empty.
  // REQUIRES: 0 < fraction <= 1.
  uint64_t Percentile(double fraction) const;
  // The counts by power-of-two bucket.
  std::vector<uint64_t> Log2Counts() const;
  // The fine buckets counted, ascending, with their counts.
  const std::vector<std::pair<uint16_t, uint64_t>>& buckets() const { return buckets_; }
  void clear() { *this = Spread(); }

  friend bool operator==(const Spread&, const Spread&) = default;

 private:
  std::vector<std::pair<uint16_t, uint64_t>> buckets_;
  uint64_t count_ = 0;
  uint64_t max_ = 0;
};

}  // namespace quarn

#endif  // QUARN_GROUPING_SPREAD_H_
