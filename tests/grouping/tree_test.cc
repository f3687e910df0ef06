// The prefix tree, in-process on plain values: which segments are folded
// by their shape, the tree key shapes give, folding by count, the same
// tree whatever the order of the keys or the sources they came from, and
// every node's totals against the keys below it.
#include "grouping/tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "grouping/groups.h"
#include "reports/report.h"
#include "tests/harness.h"

namespace quarn {
namespace {

// One key as the tests write it. The defaults let a test give a name alone: Key{"a:b"} is one key
// of size 1 with no expiry (a TTL of -1) and an unknown type, so tests about the tree's shape can
// leave the rest out.
struct Key {
  std::string name;
  uint64_t size = 1;
  int64_t ttl = -1;
  KeyType type = KeyType::kUnknown;
};

// Memory and the estimated flag are worked out from the size, so a key brings the same facts
// whatever order or source it comes by: size 6 gives memory 12 and is flagged estimated, size 7
// gives 14 and is not. The split stays unset; the test that feeds Groups fills it in itself before
// adding.
KeyFacts FactsOf(const Key& k) {
  KeyFacts f;
  f.key = k.name;
  f.size = k.size;
  f.ttl = k.ttl;
  f.type = k.type;
  f.memory = k.size * 2;
  f.estimated = k.size % 3 == 0;
  return f;
}

// Builds a finished tree from keys in the order given, which is what the order tests vary. The
// delimiters go in by pointer, and each caller keeps its vector alive for as long as it reads the
// tree.
Tree MakeTree(const std::vector<Key>& keys, const std::vector<Delimiter>* delimiters,
              TreeOptions options) {
  Tree tree(delimiters, options);
  for (const Key& k : keys) tree.Add(FactsOf(k));
  tree.Finish();
  return tree;
}

// Every node's path and key count, "*" marking the folded ones.
std::map<std::string, uint64_t> Shape(const Tree& tree) {
  std::map<std::string, uint64_t> shape;
  // Starting from the root's children leaves the root itself out of the map, so a test that cares
  // about the total checks the root's count apart. The map sorts by path, so the order of the walk
  // does not show in the result.
  std::vector<uint32_t> stack = tree.node(Tree::kRoot).children;
  while (!stack.empty()) {
    const uint32_t i = stack.back();
    stack.pop_back();
    const Tree::Node& n = tree.node(i);
    // The suffix tells a folded node from one kept under its own name, which the path alone would
    // not do for a segment that is a literal star.
    shape[tree.Path(i) + (n.folded ? " folded" : "")] = n.stats.Count;
    for (uint32_t c : n.children) stack.push_back(c);
  }
  return shape;
}

// Every field of every node, in the order the tree is read: two trees with
// the same dump are the same.
std::string Dump(const Tree& tree) {
  std::string out;
  std::vector<uint32_t> stack = {Tree::kRoot};
  while (!stack.empty()) {
    const uint32_t i = stack.back();
    stack.pop_back();
    const Tree::Node& n = tree.node(i);
    const Report& r = n.stats;
    // TtlSum is 128 bits wide, which std::to_string does not take, hence the cast. It loses
    // nothing here: 20,000 keys with TTLs under 100,000 s add up to less than 2^31.
    out += tree.Path(i) + (n.leaf ? " leaf" : "") + (n.folded ? " folded" : "") + " " +
           std::to_string(r.Count) + " " + std::to_string(r.Size) + " " +
           std::to_string(r.NeverExpire) + " " + std::to_string(r.AvgTtl) + " " +
           std::to_string(static_cast<uint64_t>(r.TtlSum)) + " " + std::to_string(r.Memory) + " " +
           std::to_string(r.Estimated) + " " + r.BiggestKey + " " + std::to_string(r.BiggestSize);
    for (uint64_t h : r.TtlHistogram) out += " " + std::to_string(h);
    for (uint64_t t : r.Types) out += " " + std::to_string(t);
    out += "\n";
    // Pushed in reverse, the children come off the stack in the order the node holds them. The
    // dump therefore also shows a difference in the order of children, not only in their values.
    for (auto it = n.children.rbegin(); it != n.children.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

TEST(IsIdentifier, FoldsIdentifiersAndKeepsNames) {
  const struct {
    std::string segment;
    bool folded;
  } cases[] = {
      {"123", true},
      {"0", true},
      {"1734700000000", true},  // a timestamp in ms
      {"550e8400-e29b-41d4-a716-446655440000", true},
      {"550e8400e29b41d4a716446655440000", true},
      {"9f86d081", true},       // 8 hex
      {"9f86d08", false},       // 7 hex
      {"deadbeefcafe", false},  // hex letters only: a word as likely as an id
      {"eyJhbGciOiJIUzI1NiJ9", true},
      {"aGVsbG8gd29ybGQxMjM0NQ==", true},
      {"k3J9xQ2mZ7pL4vB8", true},
      {"customer_profile_v2", false},
      {"ProductCatalogue", false},
      {"2024-01-15", true},
      {"2024/01", true},
      {"20240115T103000Z", true},
      {"2024-01-15T10", true},
      {"15.01.2024", true},
      {"2024-13-01", false},
      {"10.0.0.1", true},
      {"192.168.1.255", true},
      {"256.1.1.1", false},
      {"1.2.3", false},
      {"v2", false},
      {"user", false},
      {"", false},
      {"*", false},
      {"user42", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsIdentifier(c.segment), c.folded) << c.segment;
}

// A path that ends in a delimiter is a node that keys pass through or end at; one without is a
// leaf. The two are counted apart even under one name: user:123 goes to the leaf "user:*" and
// user:456:x to the node "user:*:". A key that ends in a delimiter, such as a:b:, adds to the node
// and makes no leaf below it.
TEST(Tree, KeyShapesGiveTheirTree) {
  using Shape_ = std::map<std::string, uint64_t>;
  const struct {
    std::string name;
    std::vector<std::string> keys;
    Shape_ tree;
    // Rows that stop after the tree get these defaults. The fields are filled by position, so a
    // row that names its own delimiters has to spell out the depth as well.
    size_t depth = 4;
    std::vector<std::string> delimiters = {"#", ":"};
  } cases[] = {
      {"a shared namespace",
       {"app:user:1:profile", "app:user:2:profile", "app:user:2:sessions",
        "app:session:9f8e7d6c5b4a3f2e:data", "app:cart:3"},
       {{"app:", 5},
        {"app:user:", 3},
        {"app:user:*: folded", 3},
        {"app:user:*:profile", 2},
        {"app:user:*:sessions", 1},
        {"app:session:", 1},
        {"app:session:*: folded", 1},
        {"app:session:*:data", 1},
        {"app:cart:", 1},
        {"app:cart:* folded", 1}}},
      {"an identifier first",
       {"550e8400-e29b-41d4-a716-446655440000:profile", "6ba7b810-9dad-11d1-80b4-00c04fd430c8:cart",
        "6ba7b810-9dad-11d1-80b4-00c04fd430c8:profile"},
       {{"*: folded", 3}, {"*:profile", 2}, {"*:cart", 1}}},
      {"digits as node and as leaf",
       {"user:123", "user:456:x", "order:42"},
       {{"user:", 2},
        {"user:* folded", 1},
        {"user:*: folded", 1},
        {"user:*:x", 1},
        {"order:", 1},
        {"order:* folded", 1}}},
      {"hex and words",
       {"s:deadbeef12:v", "s:cafe:v"},
       {{"s:", 2}, {"s:*: folded", 1}, {"s:*:v", 1}, {"s:cafe:", 1}, {"s:cafe:v", 1}}},
      {"dates and timestamps",
       {"log:2024-01-15:errors", "log:20240116:errors", "log:15.01.2024:errors",
        "log:1734700000:errors"},
       {{"log:", 4}, {"log:*: folded", 4}, {"log:*:errors", 4}}},
      {"base64 tokens",
       {"tok:eyJhbGciOiJIUzI1NiJ9", "tok:customer_profile_v2"},
       {{"tok:", 2}, {"tok:* folded", 1}, {"tok:customer_profile_v2", 1}}},
      {"mixed: an address, a version, a literal star",
       {"ip:10.0.0.1:hits", "v:1.2:x", "ip:*:hits"},
       {{"ip:", 2},
        {"ip:*: folded", 2},
        {"ip:*:hits", 2},
        {"v:", 1},
        {"v:1.2:", 1},
        {"v:1.2:x", 1}}},
      {"no delimiter", {"plain", "plain", "42"}, {{"plain", 2}, {"* folded", 1}}},
      {"a delimiter first", {":a", "::b"}, {{":", 2}, {":a", 1}, {"::", 1}, {"::b", 1}}},
      {"a delimiter last", {"a:b:", "a:b:c"}, {{"a:", 2}, {"a:b:", 2}, {"a:b:c", 1}}},
      {"cut by the depth", {"a:b:c:d", "a:b"}, {{"a:", 2}, {"a:b:", 1}, {"a:b", 1}}, 2},
      {"one level", {"a:b:c", "a:x"}, {{"a:", 2}}, 1},
      {"several delimiters",
       {"a#b:c", "a:b#c"},
       {{"a#", 1}, {"a#b:", 1}, {"a#b:c", 1}, {"a:", 1}, {"a:b#", 1}, {"a:b#c", 1}}},
      {"a delimiter of several bytes",
       {"a::b::c", "a:b"},
       {{"a::", 1}, {"a::b::", 1}, {"a::b::c", 1}, {"a:b", 1}},
       4,
       {"::"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Delimiter> delimiters = MakeDelimiters(c.delimiters);
    std::vector<Key> keys;
    for (const std::string& k : c.keys) keys.push_back(Key{k});
    // A bound of 1000 is far above the number of children in any row, so what folds here folds by
    // the shape of its segment alone.
    const Tree tree = MakeTree(keys, &delimiters, {.depth = c.depth, .fold = 1000});
    EXPECT_EQ(Shape(tree), c.tree);
    // The root counts keys, not distinct names: "plain" given twice and "42" once make 3.
    EXPECT_EQ(tree.node(Tree::kRoot).stats.Count, c.keys.size());
  }
}

// With depth 0 the tree is off: Add refuses the key, and not even the root counts it.
TEST(Tree, NoDepthNoTree) {
  const std::vector<Delimiter> delimiters = MakeDelimiters({":"});
  Tree tree(&delimiters, {.depth = 0, .fold = 1000});
  EXPECT_FALSE(tree.Add(FactsOf({"a:b"})));
  EXPECT_FALSE(tree.enabled());
  EXPECT_EQ(tree.node(Tree::kRoot).stats.Count, 0u);
}

// The bound is on distinct children, not on keys, and has to be passed: at 3, a, b and c stay, and
// a fourth name folds them all. Nodes and leaves count together towards it but fold into one child
// of each kind. In the row that folds twice, three nodes pass a bound of 2 and become one, whose
// leaves x, y, z and w pass it again. A bound of 0 turns off folding by shape too, so n:42 keeps
// its name.
TEST(Tree, FoldsByCountIntoOneChild) {
  const std::vector<Delimiter> delimiters = MakeDelimiters({":"});
  const struct {
    std::string name;
    std::vector<std::string> keys;
    size_t fold;
    std::map<std::string, uint64_t> tree;
  } cases[] = {
      {"at the bound: kept",
       {"n:a", "n:b", "n:c"},
       3,
       {{"n:", 3}, {"n:a", 1}, {"n:b", 1}, {"n:c", 1}}},
      {"past it: folded", {"n:a", "n:b", "n:c", "n:d", "n:a"}, 3, {{"n:", 5}, {"n:* folded", 5}}},
      {"nodes and leaves fold apart",
       {"n:a:x", "n:b:y", "n:c", "n:d"},
       3,
       {{"n:", 4}, {"n:*: folded", 2}, {"n:*:x", 1}, {"n:*:y", 1}, {"n:* folded", 2}}},
      // Two children of few children each, whose children together are
      // too many: the folded child folds in turn.
      {"merged children fold again",
       {"p:a:x", "p:a:y", "p:b:z", "p:c:w"},
       2,
       {{"p:", 4}, {"p:*: folded", 4}, {"p:*:* folded", 4}}},
      {"0 keeps every segment",
       {"n:a", "n:b", "n:c", "n:42"},
       0,
       {{"n:", 4}, {"n:a", 1}, {"n:b", 1}, {"n:c", 1}, {"n:42", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Key> keys;
    for (const std::string& k : c.keys) keys.push_back(Key{k});
    EXPECT_EQ(Shape(MakeTree(keys, &delimiters, {.depth = 4, .fold = c.fold})), c.tree);
  }
}

// A keyspace with a namespace, entities, identifiers in the middle and at
// the end, names that fold only by their count, sizes, TTLs and types.
std::vector<Key> Keyspace(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  const std::vector<std::string> entities = {"user", "session", "cart", "order", "feed"};
  const std::vector<std::string> tails = {"profile", "items", "meta", "history"};
  std::vector<Key> keys;
  for (size_t i = 0; i < n; ++i) {
    Key k;
    const std::string& entity = entities[random() % entities.size()];
    // Each branch serves a different fold. The plain numbers fold by shape; name0 to name39 and w0
    // to w299 pass the bounds of 5 and 30 used below but not 1000; the branch ending in a:b:c has
    // six segments, so a depth of 4 cuts it. The q names, split by "#" rather than ":", put up to
    // 30 more children at the root beside app: and cache:.
    switch (random() % 5) {
      case 0:
        k.name = "app:" + entity + ":" + std::to_string(random() % 500) + ":" +
                 tails[random() % tails.size()];
        break;
      case 1:
        k.name = "app:" + entity + ":name" + std::to_string(random() % 40) + ":" +
                 tails[random() % tails.size()];
        break;
      case 2:
        k.name = "cache:" + entity + ":w" + std::to_string(random() % 300);
        break;
      case 3:
        k.name = "app:" + entity + ":" + std::to_string(random() % 9) + ":a:b:c";
        break;
      default:
        k.name = "q" + std::to_string(random() % 30) + "#" + entity;
    }
    // Sizes run from 1 to 1000, so among thousands of keys many tie for the biggest. The dumps
    // hold the biggest key's name, so a tie has to be settled in a way that does not depend on
    // which key came first.
    k.size = 1 + random() % 1000;
    k.ttl = random() % 3 == 0 ? -1 : static_cast<int64_t>(random() % 100000);
    k.type = static_cast<KeyType>(random() % kKeyTypes);
    keys.push_back(std::move(k));
  }
  return keys;
}

TEST(Tree, SameTreeInEveryOrder) {
  const std::vector<Delimiter> delimiters = MakeDelimiters({"#", ":"});
  const std::vector<Key> keys = Keyspace(20000, 7);
  // Small bounds, so that nodes fold at different moments in each order.
  for (const size_t fold : {size_t{5}, size_t{30}, size_t{1000}}) {
    SCOPED_TRACE("fold " + std::to_string(fold));
    const TreeOptions options{.depth = 4, .fold = fold};
    // The tree of the unshuffled keys is the reference for the other orders. A key that arrives
    // before its parent folds is first counted under its own name and has to end up in the folded
    // child with the same totals as one that arrives after.
    const std::string first = Dump(MakeTree(keys, &delimiters, options));
    std::mt19937 random(11);
    for (int round = 0; round < 4; ++round) {
      std::vector<Key> shuffled = keys;
      std::shuffle(shuffled.begin(), shuffled.end(), random);
      EXPECT_EQ(Dump(MakeTree(shuffled, &delimiters, options)), first) << "round " << round;
    }
    // Sorted orders bring the children of a node together, one after the
    // other: the folds come at other moments again.
    std::vector<Key> sorted = keys;
    std::sort(sorted.begin(), sorted.end(),
              [](const Key& a, const Key& b) { return a.name < b.name; });
    EXPECT_EQ(Dump(MakeTree(sorted, &delimiters, options)), first);
    std::reverse(sorted.begin(), sorted.end());
    EXPECT_EQ(Dump(MakeTree(sorted, &delimiters, options)), first);
  }
}

// The JSON report's tree of a database holding keys, as the writer gives
// it: from "tree_depth" on.
std::string JsonTree(const std::vector<Key>& keys, const std::vector<Delimiter>* delimiters,
                     TreeOptions options) {
  const Tree tree = MakeTree(keys, delimiters, options);
  const std::vector<Report> none;
  const SortedGroups groups(&none);
  // The report holds pointers to the groups and the tree, so both are locals that outlive the call
  // to the writer. The list of groups is empty because only the tree's part of the text is
  // compared.
  DatabaseReport d;
  d.groups = &groups;
  d.tree = &tree;
  RunInfo run;
  run.types = true;
  quarn_test::TempDir dir;
  EXPECT_TRUE(WriteJsonReport(dir.path(), "host:1", run, {d}, nullptr).ok());
  std::string text;
  EXPECT_TRUE(quarn_test::ReadFile(dir.path() + "/" + RunReportFileName("host:1", "json"), &text));
  const size_t at = text.find("\"tree_depth\"");
  EXPECT_NE(at, std::string::npos);
  // EXPECT does not stop the function, and substr would throw on npos, so a missing tree gives an
  // empty string after the failure is noted. ASSERT cannot be used here, as the function returns a
  // value.
  return at == std::string::npos ? "" : text.substr(at);
}

TEST(Tree, SameJsonInEveryOrder) {
  const std::vector<Delimiter> delimiters = MakeDelimiters({"#", ":"});
  std::vector<Key> keys = Keyspace(5000, 17);
  // JSON text cannot carry the byte 0xff as it is, so this key makes the writer use its base64
  // field. The check below makes sure that path is really taken before the orders are compared.
  keys.push_back({"app:\xff:bin"});  // a segment that is no UTF-8
  const TreeOptions options{.depth = 4, .fold = 20};
  const std::string first = JsonTree(keys, &delimiters, options);
  EXPECT_NE(first.find("\"segment_b64\""), std::string::npos);
  std::mt19937 random(2);
  for (int round = 0; round < 3; ++round) {
    std::shuffle(keys.begin(), keys.end(), random);
    EXPECT_EQ(JsonTree(keys, &delimiters, options), first) << "round " << round;
  }
}

TEST(Tree, MergedSourcesGiveTheTreeOfAllTheirKeys) {
  const std::vector<Delimiter> delimiters = MakeDelimiters({"#", ":"});
  const std::vector<Key> keys = Keyspace(12000, 3);
  for (const size_t fold : {size_t{5}, size_t{30}, size_t{1000}}) {
    SCOPED_TRACE("fold " + std::to_string(fold));
    const TreeOptions options{.depth = 4, .fold = fold};
    const std::string whole = Dump(MakeTree(keys, &delimiters, options));
    // Three sources, split unevenly by the key's hash, as shards are.
    std::vector<Tree> sources;
    for (int i = 0; i < 3; ++i) sources.emplace_back(&delimiters, options);
    // Taking the hash modulo 7 and then 3 sends remainders 0, 3 and 6 to the first source, 1 and 4
    // to the second, 2 and 5 to the third: about 3/7, 2/7 and 2/7 of the names. Keys of one name
    // share a source.
    for (const Key& k : keys) sources[std::hash<std::string>()(k.name) % 7 % 3].Add(FactsOf(k));
    Tree merged(&delimiters, options);
    // The sources are merged unfinished, and only the result is finished. Children that stay
    // within the bound in each source may pass it together, so merging has to fold as adding does.
    for (const Tree& source : sources) merged.Merge(source);
    merged.Finish();
    EXPECT_EQ(Dump(merged), whole);
  }
}

// The shallower tree knows nothing below its second level, so levels 3 and 4 of the merged tree
// would hold one source's keys only. They are dropped: both keys count in a:b:, and cut_from keeps
// the depth of 4 that the tree had before.
TEST(Tree, MergeCutsToTheShallowerDepth) {
  const std::vector<Delimiter> delimiters = MakeDelimiters({":"});
  Tree deep(&delimiters, {.depth = 4, .fold = 1000});
  Tree shallow(&delimiters, {.depth = 2, .fold = 1000});
  deep.Add(FactsOf({"a:b:c:d"}));
  shallow.Add(FactsOf({"a:b:c:e"}));
  deep.Merge(shallow);
  deep.Finish();
  EXPECT_EQ(deep.depth(), 2u);
  EXPECT_EQ(deep.cut_from(), 4u);
  EXPECT_EQ(Shape(deep), (std::map<std::string, uint64_t>{{"a:", 2}, {"a:b:", 2}}));
}

// Adds key's counters to *r, as the tree counts a key.
void AddKey(const Key& k, Report* r) {
  const KeyFacts f = FactsOf(k);
  Report add;
  add.Count = 1;
  add.Size = f.size;
  add.Memory = f.memory;
  add.Estimated = f.estimated ? 1 : 0;
  add.NeverExpire = f.ttl == -1 ? 1 : 0;
  // Only a TTL of exactly -1 is no expiry, and it adds nothing to the sum; cast as it is, it would
  // add 2^64 - 1. The tests that call this make no TTL below -1.
  add.TtlSum = f.ttl == -1 ? 0 : static_cast<uint64_t>(f.ttl);
  add.TtlHistogram[TtlBucket(f.ttl)] = 1;
  add.Types[static_cast<size_t>(f.type)] = 1;
  add.BiggestKey = k.name;
  add.BiggestSize = f.size;
  // Merge returns true when a counter saturates, which would make the expected totals meaningless.
  // It also picks the biggest key, so the expected value follows the rule of Report itself.
  ASSERT_FALSE(r->Merge(add));
}

// Subtracts b's additive counters from *a.
void Subtract(const Report& b, Report* a) {
  // The average TTL and the biggest key cannot be taken back out of a total, so they stay as they
  // were in *a. The counters are unsigned: a child that holds more than its parent wraps round to
  // a huge number, which the comparison then shows.
  a->Count -= b.Count;
  a->Size -= b.Size;
  a->NeverExpire -= b.NeverExpire;
  a->TtlSum -= b.TtlSum;
  a->Memory -= b.Memory;
  a->Estimated -= b.Estimated;
  for (size_t i = 0; i < kTtlBuckets; ++i) a->TtlHistogram[i] -= b.TtlHistogram[i];
  for (size_t i = 0; i < kKeyTypes; ++i) a->Types[i] -= b.Types[i];
}

// Holds just the fields that Subtract changes, so it can compare a remainder as well as a whole
// node.
std::string Counters(const Report& r) {
  std::string out = std::to_string(r.Count) + " " + std::to_string(r.Size) + " " +
                    std::to_string(r.NeverExpire) + " " +
                    std::to_string(static_cast<uint64_t>(r.TtlSum)) + " " +
                    std::to_string(r.Memory) + " " + std::to_string(r.Estimated);
  for (uint64_t h : r.TtlHistogram) out += " " + std::to_string(h);
  for (uint64_t t : r.Types) out += " " + std::to_string(t);
  return out;
}

TEST(Tree, EveryNodeHoldsTheKeysBelowIt) {
  // Names that no rule folds, and no fold by count: each key's path is its
  // own prefixes, which the test computes by itself.
  const std::vector<Delimiter> delimiters = MakeDelimiters({":"});
  std::mt19937 random(5);
  // The empty word makes keys with "::" in them, keys that begin or end with a delimiter, and now
  // and then a key with no name at all.
  const std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", ""};
  std::vector<Key> keys;
  for (int i = 0; i < 3000; ++i) {
    Key k;
    const size_t segments = 1 + random() % 6;
    for (size_t s = 0; s < segments; ++s) {
      if (s > 0) k.name += ':';
      k.name += words[random() % words.size()];
    }
    k.size = random() % 5000;
    k.ttl = random() % 2 == 0 ? -1 : static_cast<int64_t>(random() % 5000000);
    k.type = static_cast<KeyType>(random() % kKeyTypes);
    keys.push_back(std::move(k));
  }
  const size_t depth = 3;
  const Tree tree = MakeTree(keys, &delimiters, {.depth = depth, .fold = 0});
  // By path: the keys below each node, and those that end at it.
  std::map<std::string, Report> below, ends;
  for (const Key& k : keys) {
    size_t start = 0;
    for (size_t level = 1;; ++level) {
      const size_t colon = k.name.find(':', start);
      // Past the last level, what remains of the key is cut off and the key ends at the node
      // reached so far. At depth 3, alpha:beta:gamma:delta counts below alpha:, alpha:beta: and
      // alpha:beta:gamma:, and ends at the last of these.
      if (level > depth) {
        AddKey(k, &ends[k.name.substr(0, start)]);
        break;
      }
      if (colon == std::string::npos) {
        // No delimiter is left. If nothing follows the last one, as in "alpha:", the key ends at
        // that node; otherwise the rest is a leaf, as in "alpha:beta". The empty key also has
        // nothing left, but at level 1 there is no node for it to end at, so it counts as a leaf
        // with an empty path.
        if (start == k.name.size() && level > 1) {
          AddKey(k, &ends[k.name]);
        } else {
          AddKey(k, &below[k.name]);
        }
        break;
      }
      AddKey(k, &below[k.name.substr(0, colon + 1)]);
      start = colon + 1;
    }
  }
  size_t nodes = 0;
  std::vector<uint32_t> stack = tree.node(Tree::kRoot).children;
  while (!stack.empty()) {
    const uint32_t i = stack.back();
    stack.pop_back();
    ++nodes;
    const Tree::Node& n = tree.node(i);
    const std::string path = tree.Path(i);
    SCOPED_TRACE(path);
    // This has to come before the lookup, since operator[] would add an empty entry for an unknown
    // path and upset the count of nodes at the end.
    ASSERT_TRUE(below.contains(path));
    Report want = below[path];
    // AddKey leaves the average TTL unset, so the expected report is finished before its average
    // is compared.
    want.Finish();
    EXPECT_EQ(Counters(n.stats), Counters(want));
    EXPECT_EQ(n.stats.AvgTtl, want.AvgTtl);
    EXPECT_EQ(n.stats.BiggestKey, want.BiggestKey);
    EXPECT_EQ(n.stats.BiggestSize, want.BiggestSize);
    if (n.leaf) continue;
    // Its totals less its children's are the keys that end at it.
    Report own = n.stats;
    for (uint32_t c : n.children) {
      Subtract(tree.node(c).stats, &own);
      stack.push_back(c);
    }
    // For a node where no key ends, operator[] gives an empty report, and all zeros is just what
    // should remain.
    EXPECT_EQ(Counters(own), Counters(ends[path]));
  }
  // Each node was found among the expected paths; equal numbers show that no expected path is
  // missing from the tree either.
  EXPECT_EQ(nodes, below.size());
}

// Each level covers all the keys, with sizes that add up to 25, because a leaf above the level
// asked for stays in the list: app:cart is there from level 2 on. A "*" at the end stands for what
// lies below a node. The key app:x: is in app:x:* at level 2 and stands as app:x: from level 3,
// where nothing is left below. A level past the depth gives the deepest one.
TEST(Tree, LevelGivesTheGroupsAtIt) {
  const std::vector<Delimiter> delimiters = MakeDelimiters({":"});
  const Tree tree = MakeTree(
      {{"app:user:1:p", 10}, {"app:user:2:p", 5}, {"app:cart", 7}, {"app:x:", 1}, {"b:c:d:e:f", 2}},
      &delimiters, {.depth = 4, .fold = 1000});
  const struct {
    size_t level;
    std::vector<std::pair<std::string, uint64_t>> groups;  // name, size
  } cases[] = {
      {1, {{"app:*", 23}, {"b:*", 2}}},
      {2, {{"app:user:*", 15}, {"app:cart", 7}, {"b:c:*", 2}, {"app:x:*", 1}}},
      {3, {{"app:user:*:*", 15}, {"app:cart", 7}, {"b:c:d:*", 2}, {"app:x:", 1}}},
      {4, {{"app:user:*:p", 15}, {"app:cart", 7}, {"b:c:d:e:*", 2}, {"app:x:", 1}}},
      {9, {{"app:user:*:p", 15}, {"app:cart", 7}, {"b:c:d:e:*", 2}, {"app:x:", 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("level " + std::to_string(c.level));
    std::vector<std::pair<std::string, uint64_t>> got;
    for (const Report& r : tree.Level(c.level)) got.emplace_back(r.Key, r.Size);
    EXPECT_EQ(got, c.groups);
  }
}

// The hint skips levels that leave the keys together: in a:b:c:1 and its like, levels 1 and 2 have
// one node each, so level 3 is named. Nodes are listed by falling count, then by name, three at
// most: user: and z: have 3 keys each, cart: has 2, and x: and y: become the dots.
TEST(BreakdownHint, NamesTheLevelWhereTheTreeSplitsTheKeys) {
  const std::vector<Delimiter> delimiters = MakeDelimiters({":"});
  const struct {
    std::string name;
    std::vector<std::string> keys;
    std::string hint;  // what it holds; "" for no hint
  } cases[] = {
      {"a shared namespace",
       {"app:user:1", "app:user:2", "app:user:3", "app:cart:1", "app:cart:2", "app:x:1",
        "app:y:1", "app:z:1", "app:z:2", "app:z:3"},
       "100% of the keys are in one first-level group (app:*); the prefix tree, identifiers "
       "folded, breaks them down at level 2 (app:user:, app:z:, app:cart:, ...): -format json or "
       "html shows the tree, -csv-depth 2 its groups in the CSV"},
      {"two namespaces deep",
       {"a:b:c:1", "a:b:c:2", "a:b:c:3", "a:b:c:4", "a:b:c:5", "a:b:d:1", "a:b:d:2", "a:b:d:3",
        "a:b:d:4", "a:b:d:5"},
       "breaks them down at level 3 (a:b:c:, a:b:d:)"},
      {"identifiers first",
       {"1:profile", "2:profile", "3:profile", "4:profile", "5:profile", "6:cart", "7:cart",
        "8:cart", "9:cart", "10:x"},
       "10 first-level groups for 10 keys; the prefix tree, identifiers folded, breaks them "
       "down at level 2 (*:profile, *:cart, *:x)"},
      {"groups that split the keys already",
       {"a:1", "a:2", "a:3", "b:1", "b:2", "b:3", "c:1", "c:2", "c:3", "c:4"},
       ""},
      {"one kind of key", {"1:f", "2:f", "3:f", "4:f", "5:f", "6:f", "7:f", "8:f", "9:f", "10:f"}, ""},
      {"too few keys", {"app:a:1", "app:b:1"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Key> keys;
    std::set<std::string> groups;
    for (const std::string& k : c.keys) {
      keys.push_back(Key{k});
      // The groups are counted from the raw first segments, not taken from the tree: 1:profile to
      // 10:x are 10 groups, while the tree folds them into a single first-level node.
      groups.insert(k.substr(0, k.find(':')));
    }
    const Tree tree = MakeTree(keys, &delimiters, {.depth = 4, .fold = 1000});
    const std::string hint = BreakdownHint(tree, keys.size(), groups.size());
    // An empty hint needs its own branch, since find("") succeeds on any string and would let an
    // unwanted hint pass.
    if (c.hint.empty()) {
      EXPECT_EQ(hint, "");
    } else {
      EXPECT_NE(hint.find(c.hint), std::string::npos) << hint;
    }
  }
}

TEST(Tree, OutgrownBudgetCutsTheDeepestLevels) {
  const std::vector<Delimiter> delimiters = MakeDelimiters({":"});
  const std::vector<Key> keys = Keyspace(20000, 9);
  const TreeOptions unbounded{.depth = 4, .fold = 0};
  const Tree whole = MakeTree(keys, &delimiters, unbounded);
  // Measured from the full tree rather than written as a number, the budget stays too small for
  // all four levels even if the size of a node changes.
  const uint64_t budget = whole.bytes() / 3;
  const Tree cut = MakeTree(keys, &delimiters, {.depth = 4, .fold = 0, .budget = budget});
  EXPECT_LE(cut.bytes(), budget);
  EXPECT_LT(cut.depth(), 4u);
  // The cut has to leave at least the first level; a depth of 0 would meet the budget too, by
  // having no tree.
  EXPECT_GT(cut.depth(), 0u);
  EXPECT_EQ(cut.cut_from(), 4u);
  EXPECT_EQ(whole.cut_from(), 0u);
  // What is left is the tree of that depth, exactly.
  EXPECT_EQ(Dump(cut), Dump(MakeTree(keys, &delimiters, {.depth = cut.depth(), .fold = 0})));
}

TEST(Tree, GroupsCountTheTreeBesideTheGroups) {
  const std::vector<Delimiter> delimiters = MakeDelimiters({":"});
  const TreeOptions options{.depth = 4, .fold = 1000};
  Groups a(&delimiters, 0, nullptr, &options);
  // Taking its options from a gives b a tree of the same depth and bound, so the merge has no
  // reason to cut either.
  Groups b(&delimiters, 0, nullptr, a.tree_options());
  std::vector<Key> keys = Keyspace(3000, 1);
  for (size_t i = 0; i < keys.size(); ++i) {
    KeyFacts f = FactsOf(keys[i]);
    const std::optional<Split> split = FindSplit(f.key, delimiters);
    // The names with "#" have no ":" to split at, so they belong to no group. They are left out of
    // both sides, or the root would count keys that the groups do not.
    if (!split) continue;
    f.split = *split;
    (i % 2 == 0 ? a : b).Add(f);
  }
  a.Merge(std::move(b));
  SortedGroups sorted;
  ASSERT_TRUE(a.Finish(&sorted).ok());
  uint64_t grouped = 0;
  ASSERT_TRUE(sorted
                  .ForEach([&](const Report& r) {
                    grouped += r.Count;
                    return Status::OK();
                  })
                  .ok());
  // The number of first-level nodes matches the number of groups only because the first segments
  // here, app and cache, do not fold. Keys that begin with identifiers would give many groups and
  // one folded node.
  EXPECT_EQ(a.tree().node(Tree::kRoot).stats.Count, grouped);
  EXPECT_EQ(a.tree().Level(1).size(), sorted.size());
}

}  // namespace
}  // namespace quarn
