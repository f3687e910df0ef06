#include "grouping.h"

#include <algorithm>

namespace quarn {

std::string_view KeyTypeName(KeyType type) {
  static constexpr std::string_view kNames[kKeyTypes] = {"",     "string", "list",   "set",
                                                         "zset", "hash",   "stream", "other"};
  return kNames[static_cast<size_t>(type)];
}

KeyType KeyTypeOf(std::string_view name) {
  for (size_t i = 1; i + 1 < kKeyTypes; ++i) {
    if (name == KeyTypeName(static_cast<KeyType>(i))) return static_cast<KeyType>(i);
  }
  return KeyType::kOther;
}

std::string_view TtlBucketName(size_t bucket) {
  static constexpr std::string_view kNames[kTtlBuckets] = {"none",  "lt_1m",  "lt_1h", "lt_1d",
                                                           "lt_7d", "lt_30d", "ge_30d"};
  return kNames[bucket];
}

size_t TtlBucket(int64_t ttl) {
  if (ttl < 0) return 0;
  static constexpr int64_t kBounds[] = {60, 3600, 86400, 7 * 86400, 30 * 86400};
  for (size_t i = 0; i < std::size(kBounds); ++i) {
    if (ttl < kBounds[i]) return i + 1;
  }
  return kTtlBuckets - 1;
}

bool BiggerKey(uint64_t size_a, std::string_view a, uint64_t size_b, std::string_view b) {
  if (size_a != size_b) return size_a > size_b;
  return a < b;
}

void Report::Merge(const Report& o) {
  if (o.Count > 0 &&
      (Count == 0 || BiggerKey(o.BiggestSize, o.BiggestKey, BiggestSize, BiggestKey))) {
    BiggestKey = o.BiggestKey;
    BiggestSize = o.BiggestSize;
  }
  Count += o.Count;
  Size += o.Size;
  NeverExpire += o.NeverExpire;
  TtlSum += o.TtlSum;
  Memory += o.Memory;
  Estimated += o.Estimated;
  for (size_t i = 0; i < kTtlBuckets; ++i) TtlHistogram[i] += o.TtlHistogram[i];
  for (size_t i = 0; i < kKeyTypes; ++i) Types[i] += o.Types[i];
}

namespace {

// Heap order: the smallest of the kept keys on top.
bool HeapLess(const TopKey& a, const TopKey& b) { return BiggerKey(a.size, a.key, b.size, b.key); }

}  // namespace

void TopKeys::Push(TopKey key) {
  heap_.push_back(std::move(key));
  std::push_heap(heap_.begin(), heap_.end(), HeapLess);
  if (heap_.size() > n_) {
    std::pop_heap(heap_.begin(), heap_.end(), HeapLess);
    heap_.pop_back();
  }
}

void TopKeys::Add(const KeyFacts& f) {
  if (n_ == 0) return;
  // Most keys are smaller than the smallest kept: no copy for them.
  if (heap_.size() == n_ && !BiggerKey(f.size, f.key, heap_.front().size, heap_.front().key)) {
    return;
  }
  Push(TopKey{std::string(f.key), f.size, f.memory, f.ttl, f.type});
}

void TopKeys::Merge(TopKeys&& other) {
  for (TopKey& k : other.heap_) {
    if (heap_.size() == n_ && !BiggerKey(k.size, k.key, heap_.front().size, heap_.front().key)) {
      continue;
    }
    Push(std::move(k));
  }
  other.heap_.clear();
}

std::vector<TopKey> TopKeys::Finish() {
  std::vector<TopKey> keys = std::move(heap_);
  heap_.clear();
  std::sort(keys.begin(), keys.end(), HeapLess);
  return keys;
}

void SortReports::Sort(std::vector<Report>* reports) {
  std::sort(reports->begin(), reports->end(), Less);
}

std::vector<Delimiter> MakeDelimiters(const std::vector<std::string>& texts) {
  std::vector<Delimiter> delimiters;
  for (const std::string& t : texts) {
    if (!t.empty()) delimiters.push_back(Delimiter{t});
  }
  return delimiters;
}

std::string MatchPattern(const std::vector<Delimiter>& delimiters) {
  std::string pattern = "*[";
  std::string seen;
  for (const Delimiter& d : delimiters) {
    for (char c : d.text) {
      if (seen.find(c) != std::string::npos) continue;
      seen += c;
      if (c == '\\' || c == '[' || c == ']' || c == '^' || c == '-') pattern += '\\';
      pattern += c;
    }
  }
  pattern += "]*";
  return pattern;
}

std::optional<Split> FindSplit(std::string_view key, const std::vector<Delimiter>& delimiters) {
  std::optional<Split> best;
  for (size_t i = 0; i < delimiters.size(); ++i) {
    const size_t pos = key.find(delimiters[i].text);
    if (pos == std::string_view::npos) continue;
    if (!best || pos < best->position) best = Split{pos, i};
  }
  return best;
}

void GroupName(std::string_view key, const Split& split, const std::vector<Delimiter>& delimiters,
               std::string* name) {
  name->assign(key.substr(0, split.position));
  *name += delimiters[split.delimiter].text;
  *name += '*';
}

std::optional<std::string> GroupOf(std::string_view key, const std::vector<Delimiter>& delimiters) {
  const std::optional<Split> split = FindSplit(key, delimiters);
  if (!split) return std::nullopt;
  std::string name;
  GroupName(key, *split, delimiters, &name);
  return name;
}

void Groups::Add(const KeyFacts& facts) {
  GroupName(facts.key, facts.split, *delimiters_, &name_);
  auto it = reports_.find(std::string_view(name_));
  if (it == reports_.end()) {
    it = reports_.emplace(name_, Report{}).first;
    it->second.Key = name_;
  }
  Report& r = it->second;
  if (facts.ttl == -1) {
    ++r.NeverExpire;
  } else {
    r.TtlSum += static_cast<uint64_t>(facts.ttl);
  }
  ++r.Count;
  r.Size += facts.size;
  r.Memory += facts.memory;
  if (facts.estimated) ++r.Estimated;
  ++r.TtlHistogram[TtlBucket(facts.ttl)];
  ++r.Types[static_cast<size_t>(facts.type)];
  if (r.Count == 1 || BiggerKey(facts.size, facts.key, r.BiggestSize, r.BiggestKey)) {
    r.BiggestKey.assign(facts.key);
    r.BiggestSize = facts.size;
  }
  top_.Add(facts);
  ++keys_;
}

void Groups::Merge(KeyReports&& other) {
  while (!other.empty()) {
    auto node = other.extract(other.begin());
    auto it = reports_.find(std::string_view(node.key()));
    if (it == reports_.end()) {
      reports_.insert(std::move(node));
      continue;
    }
    it->second.Merge(node.mapped());
  }
}

void Groups::Merge(Groups&& other) {
  Merge(std::move(other.reports_));
  top_.Merge(std::move(other.top_));
  keys_ += other.keys_;
  other.keys_ = 0;
}

std::vector<Report> Groups::Finish() {
  std::vector<Report> groups;
  groups.reserve(reports_.size());
  // Node by node, so that a database of many groups is not held twice.
  while (!reports_.empty()) {
    auto node = reports_.extract(reports_.begin());
    node.mapped().Finish();
    groups.push_back(std::move(node.mapped()));
  }
  SortReports::Sort(&groups);
  return groups;
}

}  // namespace quarn
