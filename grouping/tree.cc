/*
 * Counts keys into a tree of their segments, where segments that look like identifiers, or are too
 * many, become "*". Add walks a key down from the root: Child finds or makes each node and Count
 * adds the key there, so a node's sums cover its subtree. Nodes refer to each other by position,
 * and a hash index finds a child by parent, segment, delimiter and kind. Merge joins trees through
 * the same Child, and Bound cuts levels once bytes() passes the budget. Finish sorts the children
 * and drops the index, so adding and merging come before it, Level after.
 */
#include "grouping/tree.h"

#include <algorithm>
#include <functional>
#include <optional>

#include "grouping/groups.h"

namespace quarn {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads from 1 to most digits at *p as a number.
std::optional<unsigned> Digits(std::string_view s, size_t* p, size_t most) {
  // Reading stops after most digits even when more follow, with *p just past the last one read, so
  // callers must check what comes next. They ask for 4 at most, which keeps value far from
  // overflow.
  unsigned value = 0;
  size_t n = 0;
  while (*p < s.size() && n < most && IsDigit(s[*p])) {
    value = value * 10 + static_cast<unsigned>(s[*p] - '0');
    ++*p;
    ++n;
  }
  if (n == 0) return std::nullopt;
  return value;
}

bool IsIpv4(std::string_view s) {
  size_t p = 0;
  for (int octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (p >= s.size() || s[p] != '.') return false;
      ++p;
    }
    const size_t start = p;
    const std::optional<unsigned> v = Digits(s, &p, 3);
    // A leading zero is allowed only for the octet 0 itself: "0" passes, "01" does not. A fourth
    // digit is left unread and fails at the next dot or at the final length check.
    if (!v || *v > 255 || (p - start > 1 && s[start] == '0')) return false;
  }
  return p == s.size();
}

bool IsUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsHex(s[i])) return false;
  }
  return true;
}

// 2024-01-15, 2024/01, 15.01.2024, 20240115T103000Z, 2024-01-15T10 (a time
// with colons is split by the default delimiter; what stays is its start).
bool IsDate(std::string_view s) {
  // True when a date separator stands at p; a position past the end is simply false, so callers
  // need no length check of their own.
  const auto sep = [&](size_t p) {
    return p < s.size() && (s[p] == '-' || s[p] == '/' || s[p] == '.');
  };
  size_t p = 0;
  // A ninth digit rules this form out, so a longer number is not read as a date with a tail. Eight
  // digits must still make a month and a day: 20241301 fails on month 13.
  if (s.size() >= 8 && std::all_of(s.begin(), s.begin() + 8, IsDigit) &&
      (s.size() == 8 || !IsDigit(s[8]))) {
    // YYYYMMDD
    const unsigned month = (s[4] - '0') * 10 + (s[5] - '0');
    const unsigned day = (s[6] - '0') * 10 + (s[7] - '0');
    if (month < 1 || month > 12 || day < 1 || day > 31) return false;
    p = 8;
  } else if (s.size() >= 7 && sep(4)) {
    // YYYY-MM[-DD]
    const std::optional<unsigned> year = Digits(s, &p, 4);
    if (!year || p != 4 || *year < 1900 || *year > 2199) return false;
    ++p;
    const std::optional<unsigned> month = Digits(s, &p, 2);
    if (!month || *month < 1 || *month > 12) return false;
    // The day is optional, but its separator must be the one after the year. In "2024-01/15" the
    // day is not read, and the '/' then fails as the start of a time.
    if (sep(p) && s[p] == s[4]) {
      ++p;
      const std::optional<unsigned> day = Digits(s, &p, 2);
      if (!day || *day < 1 || *day > 31) return false;
    }
  } else {
    // DD.MM.YYYY
    const std::optional<unsigned> day = Digits(s, &p, 2);
    // The day comes first, so 15.01.2024 passes and 01.15.2024 fails on month 15. The mark read
    // here must also stand before the year.
    if (!day || *day < 1 || *day > 31 || !sep(p)) return false;
    const char mark = s[p++];
    const std::optional<unsigned> month = Digits(s, &p, 2);
    if (!month || *month < 1 || *month > 12 || p >= s.size() || s[p] != mark) return false;
    ++p;
    const size_t start = p;
    if (!Digits(s, &p, 4) || p - start != 4) return false;
  }
  if (p == s.size()) return true;
  if (s[p] != 'T' && s[p] != ' ' && s[p] != '_') return false;
  // The tail needs at least one digit: "2024-01-15T" alone is no date, "2024-01-15T10" is.
  bool digit = false;
  for (size_t i = p + 1; i < s.size(); ++i) {
    const char c = s[i];
    if (IsDigit(c)) {
      digit = true;
    } else if (c != '.' && c != '+' && c != '-' && c != 'Z' && c != ':') {
      return false;
    }
  }
  return digit;
}

// A token of 16 or more base64 or base62 characters that mixes letters and
// digits as random text does: its character class changes at least every
// third character, which words (customer_profile_v2) do not.
bool IsToken(std::string_view s) {
  if (s.size() < 16) return false;
  bool digit = false, letter = false;
  size_t changes = 0;
  // No class has the value -1, so the first character is never counted as a change.
  int last = -1;
  for (const char c : s) {
    int kind;
    if (IsDigit(c)) {
      kind = 0;
      digit = true;
    } else if (IsLower(c)) {
      kind = 1;
      letter = true;
    } else if (IsUpper(c)) {
      kind = 2;
      letter = true;
    } else if (c == '+' || c == '/' || c == '=' || c == '_' || c == '-') {
      kind = 3;
    } else {
      return false;
    }
    if (last >= 0 && kind != last) ++changes;
    last = kind;
  }
  // customer_profile_v2 has 19 characters and 5 changes of class: 15 is less than 19, so it stays
  // a word. A run of 18 characters needs 6 changes to pass.
  return digit && letter && changes * 3 >= s.size();
}

uint64_t StringHeap(const std::string& s) {
  // Short strings sit inside the string itself.
  return s.capacity() > 15 ? s.capacity() + 1 : 0;
}

}  // namespace

std::string BreakdownHint(const Tree& tree, uint64_t keys, uint64_t groups) {
  if (keys < 10) return "";
  // The child with the most keys, the earlier one on a tie. kRoot stands for no child, since the
  // root is never a child itself.
  const auto most = [&](uint32_t i) {
    uint32_t best = Tree::kRoot;
    for (uint32_t c : tree.node(i).children) {
      if (best == Tree::kRoot || tree.node(c).stats.Count > tree.node(best).stats.Count) best = c;
    }
    return best;
  };
  const uint32_t first = most(Tree::kRoot);
  if (first == Tree::kRoot) return "";
  const uint64_t first_keys = tree.node(first).stats.Count;
  // A folded first node (identifiers first) is many groups by the earliest
  // delimiter, not one.
  const bool most_in_first = first_keys * 10 >= keys * 8;
  const bool folded = tree.node(first).folded;
  const bool one_group = most_in_first && !folded;
  const bool group_per_key = groups * 2 > keys || (most_in_first && folded);
  if (!one_group && !group_per_key) return "";
  // Down the node that holds most of its parent's keys, to the first that
  // splits them.
  uint32_t at = Tree::kRoot;
  // Say the root holds 1000 keys, "app:" 950, "app:user:" 900 and its largest child 400. 9500
  // reaches 8000 and 9000 reaches 7600, but 4000 falls short of 7200, so the walk stops at
  // "app:user:" and the hint names level 3, that of its children.
  for (uint32_t c = first; c != Tree::kRoot && !tree.node(c).leaf &&
                           tree.node(c).stats.Count * 10 >= tree.node(at).stats.Count * 8;
       c = most(c)) {
    at = c;
  }
  const auto& children = tree.node(at).children;
  // When at is still the root, the largest first-level node is a leaf or holds under 80% of the
  // keys. With fewer than two children there is no split to show.
  if (at == Tree::kRoot || children.size() < 2) return "";
  const size_t level = tree.node(at).level + 1;
  std::string hint =
      group_per_key ? Thousands(groups) + " first-level groups for " + Thousands(keys) + " keys"
                    : std::to_string(first_keys * 100 / keys) +
                          "% of the keys are in one first-level group (" + tree.Path(first) + "*)";
  hint += "; the prefix tree, identifiers folded, breaks them down at level " +
          std::to_string(level) + " (";
  // The first three children are the largest only once Finish has sorted them.
  for (size_t i = 0; i < children.size() && i < 3; ++i) {
    if (i > 0) hint += ", ";
    hint += tree.Path(children[i]);
  }
  if (children.size() > 3) hint += ", ...";
  hint += "): -format json or html shows the tree, -csv-depth " + std::to_string(level) +
          " its groups in the CSV";
  return hint;
}

bool IsIdentifier(std::string_view s) {
  // all_of is true for an empty range, so without this an empty segment would pass as all digits
  // and be folded.
  if (s.empty()) return false;
  if (std::all_of(s.begin(), s.end(), IsDigit)) return true;
  if (IsUuid(s) || IsIpv4(s) || IsDate(s)) return true;
  // The digit keeps words that happen to be spelled in hex letters: "deadbeef" stays, "deadbee1"
  // is folded.
  if (s.size() >= 8 && std::all_of(s.begin(), s.end(), IsHex) &&
      std::any_of(s.begin(), s.end(), IsDigit)) {
    return true;
  }
  return IsToken(s);
}

Tree::Tree(const std::vector<Delimiter>* delimiters, const TreeOptions& options)
    : delimiters_(delimiters != nullptr ? *delimiters : std::vector<Delimiter>()),
      options_(options),
      // A node keeps its delimiter's index in 16 bits.
      depth_(delimiters_.empty() || delimiters_.size() > UINT16_MAX
                 ? 0
                 : std::min<size_t>(options.depth, 255)) {
  // The root is node 0 for the life of the tree. It counts in live_ but is never placed in the
  // index, which is why Find can return kRoot for "not found".
  nodes_.emplace_back();
  nodes_[kRoot].live = true;
  live_ = 1;
}

// Callers take this before and after changing a node and add the difference to heap_bytes_. The
// arithmetic is unsigned, so a decrease wraps around and still lands on the right sum.
uint64_t Tree::HeapOf(const Node& n) {
  return StringHeap(n.segment) + StringHeap(n.stats.BiggestKey) +
         n.children.capacity() * sizeof(uint32_t);
}

// Nodes are counted by whole blocks, freed ones included, so freeing a node does not lower its
// share until Compact packs the live ones into fewer blocks.
uint64_t Tree::bytes() const {
  return nodes_.bytes() + free_.capacity() * sizeof(uint32_t) +
         slots_.capacity() * sizeof(uint64_t) + heap_bytes_;
}

uint64_t Tree::HashOf(uint32_t parent, std::string_view segment, uint16_t delimiter,
                      bool leaf) const {
  uint64_t h = std::hash<std::string_view>()(segment);
  // The leaf flag takes bit 0, the delimiter bits 1 to 16 and the parent the bits from 17 up, so
  // they never overlap. As the parent's position is part of the hash, renumbering nodes means
  // hashing them again.
  h ^= (uint64_t{parent} << 17 | uint64_t{delimiter} << 1 | (leaf ? 1 : 0)) * 0x9e3779b97f4a7c15ULL;
  // Brings high bits down, because a slot is chosen by the low bits of the hash.
  h ^= h >> 29;
  return h;
}

// Rebuilds the index from the hashes kept in the nodes. capacity must be a power of two, as
// positions are taken with a mask, and must leave a slot empty, as probing stops only at one.
void Tree::Resize(size_t capacity) {
  slots_.assign(capacity, 0);
  for (uint32_t i = 1; i < nodes_.size(); ++i) {
    if (nodes_[i].live) Place(nodes_[i].hash, i);
  }
}

void Tree::Place(uint64_t hash, uint32_t i) {
  const size_t mask = slots_.size() - 1;
  size_t pos = hash & mask;
  while (slots_[pos] != 0) pos = (pos + 1) & mask;
  // The position is stored plus 1, so that a used slot is never 0, the mark of an empty one.
  slots_[pos] = (hash >> 32 << 32) | (uint64_t{i} + 1);
}

void Tree::Unplace(uint32_t i) {
  const size_t mask = slots_.size() - 1;
  // The search follows the node's stored hash, so it must still be the one the node was placed
  // with: callers unplace first and change or clear the node afterwards.
  size_t hole = nodes_[i].hash & mask;
  while ((slots_[hole] & 0xffffffff) != uint64_t{i} + 1) hole = (hole + 1) & mask;
  // Linear probing without tombstones: each entry after the hole that may
  // sit in it moves back into it.
  for (size_t j = (hole + 1) & mask; slots_[j] != 0; j = (j + 1) & mask) {
    const size_t home = nodes_[(slots_[j] & 0xffffffff) - 1].hash & mask;
    // The entry may move only if the hole lies on its way from home to j. With the hole at 5 and j
    // at 7, a home of 4 gives 3 >= 2 and it moves; a home of 6 gives 1 >= 2, and moving it to 5
    // would put it before its home, where Find never looks.
    if (((j - home) & mask) >= ((j - hole) & mask)) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = 0;
}

uint32_t Tree::Find(uint32_t parent, std::string_view segment, uint16_t delimiter,
                    bool leaf) const {
  if (slots_.empty()) return kRoot;
  const uint64_t hash = HashOf(parent, segment, delimiter, leaf);
  const uint64_t tag = hash >> 32 << 32;
  const size_t mask = slots_.size() - 1;
  for (size_t pos = hash & mask; slots_[pos] != 0; pos = (pos + 1) & mask) {
    // The high half of the hash rules out most other entries without reading their nodes; a match
    // is then confirmed on the full hash and every part of the key.
    if ((slots_[pos] & ~uint64_t{0xffffffff}) != tag) continue;
    const auto i = static_cast<uint32_t>((slots_[pos] & 0xffffffff) - 1);
    const Node& n = nodes_[i];
    if (n.hash == hash && n.parent == parent && n.delimiter == delimiter && n.leaf == leaf &&
        n.segment == segment) {
      return i;
    }
  }
  return kRoot;
}

uint32_t Tree::NewNode(uint32_t parent, std::string_view segment, uint16_t delimiter, bool leaf,
                       bool folded) {
  // Keeps the index at most three quarters full, counting the new node: 64 slots serve until live_
  // reaches 48, then 128 are made. This runs before the node exists, so Place below enters it just
  // once.
  if ((live_ + 1) * 4 > slots_.size() * 3) Resize(slots_.empty() ? 64 : slots_.size() * 2);
  uint32_t i;
  if (!free_.empty()) {
    i = free_.back();
    free_.pop_back();
  } else {
    i = static_cast<uint32_t>(nodes_.size());
    nodes_.emplace_back();
  }
  Node& n = nodes_[i];
  n = Node();
  n.segment.assign(segment);
  n.parent = parent;
  n.level = static_cast<uint8_t>(nodes_[parent].level + 1);
  n.delimiter = delimiter;
  n.leaf = leaf;
  n.folded = folded;
  n.live = true;
  n.hash = HashOf(parent, segment, delimiter, leaf);
  heap_bytes_ += HeapOf(n);
  Place(n.hash, i);
  ++live_;
  Node& p = nodes_[parent];
  const uint64_t before = HeapOf(p);
  p.children.push_back(i);
  heap_bytes_ += HeapOf(p) - before;
  return i;
}

uint32_t Tree::Child(uint32_t parent, std::string_view segment, uint16_t delimiter, bool leaf,
                     bool* grew) {
  bool folded = false;
  // Under a parent that folds, every segment becomes "*", whatever its shape.
  if (nodes_[parent].folds || (options_.fold > 0 && IsIdentifier(segment))) {
    segment = "*";
    folded = true;
  }
  uint32_t i = Find(parent, segment, delimiter, leaf);
  if (i != kRoot) {
    // The node found may have been made for a key whose segment really is "*"; from now on it also
    // stands for folded ones.
    if (folded) nodes_[i].folded = true;
    return i;
  }
  i = NewNode(parent, segment, delimiter, leaf, folded);
  *grew = true;
  // With a fold of 2, a third distinct child folds them all. The node just made may have been
  // merged into another and freed by that, so its position is looked up again.
  if (options_.fold > 0 && nodes_[parent].children.size() > options_.fold) {
    Fold(parent);
    i = Find(parent, "*", delimiter, leaf);
  }
  return i;
}

void Tree::Fold(uint32_t i) {
  nodes_[i].folds = true;
  // The list is taken out and rebuilt with only the "*" children, which lets target() search just
  // those already settled.
  std::vector<uint32_t> kids = std::move(nodes_[i].children);
  nodes_[i].children.clear();
  // A "*" child of each kind already there stays as the one the others
  // fold into; otherwise the first of its kind becomes it.
  const auto target = [&](uint32_t c) -> uint32_t {
    for (uint32_t t : nodes_[i].children) {
      if (nodes_[t].leaf == nodes_[c].leaf && nodes_[t].delimiter == nodes_[c].delimiter) return t;
    }
    return kRoot;
  };
  for (uint32_t c : kids) {
    if (nodes_[c].segment == "*") nodes_[i].children.push_back(c);
  }
  for (uint32_t c : kids) {
    if (nodes_[c].segment == "*") continue;
    const uint32_t t = target(c);
    if (t != kRoot) {
      // The statistics and subtree must be in t before c is freed. The merge goes through Child,
      // so t's own children may fold in turn.
      MergeNode(t, *this, c);
      Free(c);
      continue;
    }
    Node& n = nodes_[c];
    // The renamed node keeps its position, so its children stay valid in the index; only its own
    // entry has to be taken out and placed again under the new hash.
    Unplace(c);
    const uint64_t before = HeapOf(n);
    n.segment = "*";
    n.hash = HashOf(i, n.segment, n.delimiter, n.leaf);
    heap_bytes_ += HeapOf(n) - before;
    Place(n.hash, c);
    nodes_[i].children.push_back(c);
  }
  for (uint32_t t : nodes_[i].children) nodes_[t].folded = true;
}

void Tree::MergeNode(uint32_t i, const Tree& from, uint32_t j) {
  {
    Node& n = nodes_[i];
    const Node& o = from.nodes_[j];
    const uint64_t before = HeapOf(n);
    if (n.stats.Merge(o.stats)) saturated_ = true;
    n.folded = n.folded || o.folded;
    heap_bytes_ += HeapOf(n) - before;
  }
  // A node at the depth kept has no children, and so never folds: a
  // deeper tree's node there folded children that are cut here.
  if (nodes_[i].level >= depth_) return;
  // Folding first makes the children below join as "*". Otherwise this node would keep its
  // distinct children beside the other tree's "*".
  if (from.nodes_[j].folds && !nodes_[i].folds) Fold(i);
  // Copied: a child made here may move the nodes of this tree, which from
  // may be.
  const std::vector<uint32_t> kids = from.nodes_[j].children;
  for (uint32_t c : kids) {
    const std::string segment = from.nodes_[c].segment;
    bool grew = false;
    const uint32_t t = Child(i, segment, from.nodes_[c].delimiter, from.nodes_[c].leaf, &grew);
    MergeNode(t, from, c);
  }
}

// Releases a subtree with a stack instead of recursion. The parent's child list is not touched:
// the caller has already taken i out of it, or must not keep it.
void Tree::Free(uint32_t i) {
  std::vector<uint32_t> stack = {i};
  while (!stack.empty()) {
    const uint32_t at = stack.back();
    stack.pop_back();
    Node& n = nodes_[at];
    for (uint32_t c : n.children) stack.push_back(c);
    if (!slots_.empty()) Unplace(at);
    heap_bytes_ -= HeapOf(n);
    n = Node();
    --live_;
    free_.push_back(at);
  }
}

void Tree::Count(uint32_t i, const KeyFacts& f) {
  Report& r = nodes_[i].stats;
  if (f.ttl == -1) {
    // A ttl of -1 means no expiry and stays out of TtlSum, so that it cannot distort the average.
    ++r.NeverExpire;
  } else {
    r.TtlSum += static_cast<uint64_t>(f.ttl);
  }
  // A node sums more keys than any group: it may pass 2^64 where no group
  // does, and must fail the run then as a group's sum does.
  const bool size_full = AddSaturating(&r.Size, f.size);
  const bool memory_full = AddSaturating(&r.Memory, f.memory);
  if (size_full || memory_full) saturated_ = true;
  if (f.estimated) ++r.Estimated;
  ++r.TtlHistogram[TtlBucket(f.ttl)];
  ++r.Types[static_cast<size_t>(f.type)];
  // The first key is taken without comparing, since no biggest key is held yet; the increment
  // inside the test is also what counts the key.
  if (r.Count++ == 0 || BiggerKey(f.size, f.key, r.BiggestSize, r.BiggestKey)) {
    const uint64_t before = StringHeap(r.BiggestKey);
    r.BiggestKey.assign(f.key);
    r.BiggestSize = f.size;
    heap_bytes_ += StringHeap(r.BiggestKey) - before;
  }
}

bool Tree::Add(const KeyFacts& f) {
  if (depth_ == 0) return false;
  bool grew = false;
  Count(kRoot, f);
  uint32_t at = kRoot;
  std::string_view rest = f.key;
  for (size_t level = 1; level <= depth_; ++level) {
    const std::optional<Split> split = FindSplit(rest, delimiters_);
    if (!split) {
      // A key that ends with a delimiter ends at that delimiter's node.
      if (rest.empty() && level > 1) break;
      at = Child(at, rest, 0, true, &grew);
      Count(at, f);
      break;
    }
    at = Child(at, rest.substr(0, split->position), static_cast<uint16_t>(split->delimiter), false,
               &grew);
    Count(at, f);
    rest.remove_prefix(split->position + delimiters_[split->delimiter].text.size());
  }
  // Done after the walk, not during it: a cut renumbers the nodes, and the position in at would no
  // longer hold.
  if (grew) Bound();
  return grew;
}

void Tree::Merge(const Tree& other) {
  if (other.depth_ < depth_) {
    // Only the first cut is noted, so that cut_from_ keeps the larger depth when the tree is cut
    // again.
    if (cut_from_ == 0) cut_from_ = depth_;
    Cut(other.depth_);
  }
  if (other.cut_from_ > 0 && cut_from_ == 0) cut_from_ = other.cut_from_;
  if (depth_ == 0) return;
  MergeNode(kRoot, other, kRoot);
  Bound();
}

uint32_t Tree::AddFinished(uint32_t parent, std::string_view segment, uint16_t delimiter, bool leaf,
                           bool folded, bool folds, const Report& stats) {
  // A delimiter out of range is refused because Path uses it to index delimiters_.
  if (nodes_[parent].level >= depth_ || delimiter >= delimiters_.size() ||
      Find(parent, segment, delimiter, leaf) != kRoot) {
    return kRoot;
  }
  const uint32_t i = NewNode(parent, segment, delimiter, leaf, folded);
  Node& n = nodes_[i];
  const uint64_t before = HeapOf(n);
  n.stats = stats;
  n.folds = folds;
  heap_bytes_ += HeapOf(n) - before;
  // Only first-level nodes add to the root: the statistics of a deeper node are already within
  // those of its ancestor there.
  if (parent == kRoot) {
    Node& root = nodes_[kRoot];
    const uint64_t root_before = HeapOf(root);
    if (root.stats.Merge(stats)) saturated_ = true;
    heap_bytes_ += HeapOf(root) - root_before;
  }
  return i;
}

void Tree::Cut(size_t depth) {
  for (uint32_t i = 0; i < nodes_.size(); ++i) {
    Node& n = nodes_[i];
    // Nothing is added up before freeing, since a node at this depth already counts all the keys
    // below it. Nodes freed on the way are no longer live and are skipped.
    if (!n.live || n.level != depth) continue;
    const std::vector<uint32_t> kids = std::move(n.children);
    n.children.clear();
    n.children.shrink_to_fit();
    heap_bytes_ -= kids.capacity() * sizeof(uint32_t);
    for (uint32_t c : kids) Free(c);
  }
  depth_ = depth;
  Compact();
  // Child needs the index again at once, sized for the nodes that remain: NewNode starts an empty
  // index at 64 slots, which may be too few for them.
  if (depth > 0) Resize(IndexCapacity());
}

size_t Tree::IndexCapacity() const {
  size_t capacity = 64;
  while ((live_ + 1) * 4 > capacity * 3) capacity *= 2;
  return capacity;
}

void Tree::Compact() {
  // The freed nodes are given back: the live ones move together. The index
  // is dropped.
  std::vector<uint32_t> moved(nodes_.size(), kRoot);
  Nodes kept;
  for (uint32_t i = 0; i < nodes_.size(); ++i) {
    if (!nodes_[i].live) continue;
    // Nodes keep their relative order, so the root stays at 0. All new positions must be known
    // before the second loop rewrites parents and children, as a child may come before its parent.
    moved[i] = kept.size();
    kept.emplace_back();
    kept[kept.size() - 1] = std::move(nodes_[i]);
  }
  for (uint32_t i = 0; i < kept.size(); ++i) {
    Node& n = kept[i];
    n.parent = moved[n.parent];
    for (uint32_t& c : n.children) c = moved[c];
    if (i != kRoot) n.hash = HashOf(n.parent, n.segment, n.delimiter, n.leaf);
  }
  nodes_ = std::move(kept);
  free_.clear();
  free_.shrink_to_fit();
  slots_.clear();
  slots_.shrink_to_fit();
}

void Tree::Bound() {
  if (options_.budget == 0) return;
  const size_t asked = depth_;
  while (depth_ > 0 && bytes() > options_.budget) Cut(depth_ - 1);
  if (depth_ < asked && cut_from_ == 0) cut_from_ = options_.depth;
}

void Tree::Finish() {
  for (uint32_t i = 0; i < nodes_.size(); ++i) {
    Node& n = nodes_[i];
    if (!n.live) continue;
    n.stats.Finish();
    // No two siblings share segment, kind and delimiter, so this order has no ties and does not
    // depend on the order in which nodes were made.
    std::sort(n.children.begin(), n.children.end(), [this](uint32_t a, uint32_t b) {
      const Node& x = nodes_[a];
      const Node& y = nodes_[b];
      if (x.stats.Size != y.stats.Size) return x.stats.Size > y.stats.Size;
      if (x.segment != y.segment) return x.segment < y.segment;
      if (x.leaf != y.leaf) return !x.leaf;
      return x.delimiter < y.delimiter;
    });
  }
  Compact();
}

std::string Tree::Path(uint32_t i) const {
  std::vector<uint32_t> chain;
  // The chain runs from the node up and leaves the root out, so the path of the root is empty.
  for (uint32_t at = i; at != kRoot; at = nodes_[at].parent) chain.push_back(at);
  std::string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    const Node& n = nodes_[*it];
    path += n.segment;
    if (!n.leaf) path += delimiters_[n.delimiter].text;
  }
  return path;
}

std::vector<Report> Tree::Level(size_t level) const {
  std::vector<Report> groups;
  std::vector<uint32_t> stack(nodes_[kRoot].children.rbegin(), nodes_[kRoot].children.rend());
  while (!stack.empty()) {
    const uint32_t i = stack.back();
    stack.pop_back();
    const Node& n = nodes_[i];
    if (n.leaf || n.level == level || n.level == depth_) {
      Report r = n.stats;
      r.Key = Path(i);
      if (!n.leaf) r.Key += '*';
      groups.push_back(std::move(r));
      continue;
    }
    // What is left of the node once its children are taken: the keys that
    // end at it.
    Report own = n.stats;
    // The biggest key cannot be subtracted like a sum: it may belong to a child, so it is left
    // empty.
    own.BiggestKey.clear();
    own.BiggestSize = 0;
    for (uint32_t c : n.children) {
      const Report& r = nodes_[c].stats;
      own.Count -= r.Count;
      own.Size -= r.Size;
      own.NeverExpire -= r.NeverExpire;
      own.TtlSum -= r.TtlSum;
      own.Memory -= r.Memory;
      own.Estimated -= r.Estimated;
      for (size_t k = 0; k < kTtlBuckets; ++k) own.TtlHistogram[k] -= r.TtlHistogram[k];
      for (size_t k = 0; k < kKeyTypes; ++k) own.Types[k] -= r.Types[k];
      stack.push_back(c);
    }
    // A node of 10 keys with children of 6 and 3 has 1 key ending at it, reported under the plain
    // path without "*". Its average is worked out anew from the sums left.
    if (own.Count > 0) {
      own.Key = Path(i);
      own.Finish();
      groups.push_back(std::move(own));
    }
  }
  SortGroups(&groups);
  return groups;
}

}  // namespace quarn
