// The prefix tree of a database: a key's name split at every delimiter,
// each prefix that ends at a delimiter a node ("app:", "app:user:"), the
// last segment a leaf ("app:user:*:profile"), every node and leaf with the
// statistics of a group. Identifier segments are folded into "*", by their
// shape and by their count, so that the tree shows the kinds of keys, not
// the keys.
#ifndef QUARN_GROUPING_TREE_H_
#define QUARN_GROUPING_TREE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "grouping/keys.h"
#include "grouping/table.h"

namespace quarn {

struct KeyFacts;

// How deep a tree goes and when it folds.
struct TreeOptions {
  // Segments kept, leaves included; 0 for no tree. A key with more counts
  // at its deepest kept node.
  size_t depth = 0;
  // A node with more than this many distinct children has them all folded
  // into one child "*"; 0 folds nothing, by count or by shape.
  size_t fold = 0;
  // Bytes the tree may take; past them it is cut at its deepest level. 0
  // for no bound.
  uint64_t budget = 0;
};

// Whether a segment looks like an identifier: all digits, a UUID, a hex
// run of 8 or more (with a digit), a base64 or base62 token of 16 or more
// mixing letters and digits, a date or timestamp, an IPv4 address. Such a
// segment is folded into "*".
bool IsIdentifier(std::string_view segment);

// The tree of one database. A node's statistics are those of every key
// below it, exactly; the keys that end at a node (one cut by the depth, or
// ending with a delimiter) count there and in no child. The tree depends
// only on the keys counted, not on their order: a node folds by count when
// the distinct children that the keys give it are more than the bound,
// however they came.
class Tree {
 public:
  struct Node {
    std::string segment;     // without its delimiter; "*" when folded
    uint32_t parent = 0;     // the root is its own parent
    uint8_t level = 0;       // 0 for the root, 1 for the first segment
    uint16_t delimiter = 0;  // the index of the delimiter after a node's segment
    bool leaf = false;       // the key's last segment, with no delimiter after it
    bool folded = false;     // the segment was folded (by shape or by count)
    bool folds = false;      // its children are folded by count: every new one is "*"
    bool live = false;       // in use, not freed by a fold or a cut
    uint64_t hash = 0;       // of its place in the index
    Report stats;            // Key is unused
    std::vector<uint32_t> children;
  };

  // delimiters: those the keys are split by (copied).
  Tree(const std::vector<Delimiter>* delimiters, const TreeOptions& options);
  Tree(Tree&&) noexcept = default;
  Tree& operator=(Tree&&) noexcept = default;

  // Counts a key; facts.split is where it first splits. Returns whether the
  // tree took more memory.
  bool Add(const KeyFacts& facts);
  // Adds other's keys, as if they had been counted here. Both were made
  // with the same delimiters; the deeper is cut to the shallower's depth.
  void Merge(const Tree& other);
  // Adds a node of a finished tree as a report gives it back: under parent
  // (kRoot for the first level), with its statistics, whether it was
  // folded and whether its children are folded by count. The root's
  // statistics are those of its children added up. Returns the node, or
  // kRoot when parent already has such a child or the node would pass the
  // depth. The nodes are taken as they are: nothing folds or is cut.
  uint32_t AddFinished(uint32_t parent, std::string_view segment, uint16_t delimiter, bool leaf,
                       bool folded, bool folds, const Report& stats);
  // Sorts every node's children (largest Size first, then by segment,
  // nodes before leaves) and finishes the averages; frees the index. The
  // tree is read only afterwards.
  void Finish();

  // Whether keys are counted at all (a depth above 0).
  bool enabled() const { return depth_ > 0; }
  // Whether a node's sum saturated (see AddSaturating).
  bool saturated() const { return saturated_; }
  // The depth kept: the one asked for, less what a cut took.
  size_t depth() const { return depth_; }
  // The depth asked for, when a cut took some; 0 when none did.
  size_t cut_from() const { return cut_from_; }
  const TreeOptions& options() const { return options_; }
  const std::vector<Delimiter>& delimiters() const { return delimiters_; }

  static constexpr uint32_t kRoot = 0;
  const Node& node(uint32_t i) const { return nodes_[i]; }
  // The path of node i: its ancestors' segments with their delimiters, then
  // its own, with its delimiter unless it is a leaf ("app:user:*:").
  std::string Path(uint32_t i) const;

  // The bytes held, as near as the allocator allows.
  uint64_t bytes() const;

  // The groups at a level: each node at that level a group named by its
  // path and "*"; a leaf above it the group of its keys, named by its path;
  // keys that end at a node above it a group named by the node's path.
  // A level below depth() counts as depth(). Sorted as SortReports orders
  // groups. REQUIRES: Finish() was called; level > 0.
  std::vector<Report> Level(size_t level) const;

 private:
  uint32_t NewNode(uint32_t parent, std::string_view segment, uint16_t delimiter, bool leaf,
                   bool folded);
  // The child of parent for a segment, made when missing; folds parent's
  // children when that makes them too many. *grew when a node was made.
  uint32_t Child(uint32_t parent, std::string_view segment, uint16_t delimiter, bool leaf,
                 bool* grew);
  uint32_t Find(uint32_t parent, std::string_view segment, uint16_t delimiter, bool leaf) const;
  // Folds every child of i into "*" children, one for nodes of each
  // delimiter and one for leaves.
  void Fold(uint32_t i);
  // Adds node j of tree from, and its subtree, into node i.
  void MergeNode(uint32_t i, const Tree& from, uint32_t j);
  // Frees node i and its subtree.
  void Free(uint32_t i);
  // Frees every node below depth.
  void Cut(size_t depth);
  // Moves the live nodes together, giving back the freed ones; drops the
  // index.
  void Compact();
  size_t IndexCapacity() const;
  // Cuts the deepest level while the tree takes more than its budget.
  void Bound();
  // Counts a key into node i.
  void Count(uint32_t i, const KeyFacts& facts);
  // The bytes a node holds beside its record.
  static uint64_t HeapOf(const Node& n);

  // The index: open addressing on (parent, delimiter, leaf, segment).
  uint64_t HashOf(uint32_t parent, std::string_view segment, uint16_t delimiter, bool leaf) const;
  void Place(uint64_t hash, uint32_t i);
  void Unplace(uint32_t i);
  void Resize(size_t capacity);

  // The nodes in blocks: they grow a block at a time, not by doubling, and
  // stay where they are as they grow.
  class Nodes {
   public:
    Node& operator[](uint32_t i) { return blocks_[i / kBlock][i % kBlock]; }
    const Node& operator[](uint32_t i) const { return blocks_[i / kBlock][i % kBlock]; }
    uint32_t size() const { return size_; }
    void emplace_back() {
      if (size_ % kBlock == 0) blocks_.push_back(std::make_unique<Node[]>(kBlock));
      ++size_;
    }
    uint64_t bytes() const {
      return blocks_.size() * kBlock * sizeof(Node) + blocks_.capacity() * sizeof(void*);
    }

   private:
    static constexpr uint32_t kBlock = 64;
    std::vector<std::unique_ptr<Node[]>> blocks_;
    uint32_t size_ = 0;
  };

  std::vector<Delimiter> delimiters_;
  TreeOptions options_;
  size_t depth_ = 0;
  bool saturated_ = false;
  size_t cut_from_ = 0;
  Nodes nodes_;
  std::vector<uint32_t> free_;
  std::vector<uint64_t> slots_;  // hash's high 32 bits, node index + 1; 0: empty
  size_t live_ = 0;
  uint64_t heap_bytes_ = 0;  // names, biggest keys and child lists beyond the nodes
};

// A line for the operator when the first-level groups do not break a
// database's keys down (one of them holds 80% or more of the keys, or there
// are more groups than half the keys) and the tree does: the level where
// it splits them, its largest nodes there, and how to see it. Empty
// otherwise. keys: the keys counted; groups: the first-level groups. The
// nodes' names are their bytes, as the keys had them: the line is made safe
// for a terminal where it is shown.
std::string BreakdownHint(const Tree& tree, uint64_t keys, uint64_t groups);

}  // namespace quarn

#endif  // QUARN_GROUPING_TREE_H_
