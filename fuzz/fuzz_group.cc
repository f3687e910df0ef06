// Any key with any delimiters: the split must match a plain byte-by-byte
// reading of the rule, the pattern must keep exactly the keys holding a
// byte of some delimiter, and the prefix tree of the key must spell it.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analysis.h"

namespace {

// The earliest position where some delimiter starts; on a tie the earlier
// delimiter in the list.
std::optional<quarn::Split> Naive(std::string_view key, const std::vector<quarn::Delimiter>& ds) {
  for (size_t i = 0; i < key.size(); ++i) {
    for (size_t d = 0; d < ds.size(); ++d) {
      if (key.substr(i).starts_with(ds[d].text)) return quarn::Split{i, d};
    }
  }
  return std::nullopt;
}

// The bytes a glob class body (between "[" and "]") matches, read the way
// Redis's stringmatchlen reads one: "^" first negates, "\\x" is x, "a-c" a
// range, "]" ends it.
std::array<bool, 256> ClassBytes(std::string_view body) {
  std::array<bool, 256> in{};
  bool negate = false;
  size_t i = 0;
  if (i < body.size() && body[i] == '^') {
    negate = true;
    ++i;
  }
  for (; i < body.size(); ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c == '\\' && i + 1 < body.size()) {
      in[static_cast<unsigned char>(body[++i])] = true;
    } else if (c == ']') {
      std::abort();  // the class would end before the pattern says
    } else if (i + 2 < body.size() && body[i + 1] == '-') {
      unsigned char lo = c;
      unsigned char hi = static_cast<unsigned char>(body[i + 2]);
      if (lo > hi) std::swap(lo, hi);
      for (unsigned v = lo; v <= hi; ++v) in[v] = true;
      i += 2;
    } else {
      in[c] = true;
    }
  }
  if (negate) {
    for (bool& b : in) b = !b;
  }
  return in;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Input: the delimiters as written, separated by NUL, then NUL NUL, then
  // the key.
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t end = in.find(std::string_view("\0\0", 2));
  if (end == std::string_view::npos) return 0;
  std::vector<std::string> written;
  std::string_view list = in.substr(0, end);
  while (true) {
    const size_t nul = list.find('\0');
    written.emplace_back(list.substr(0, nul));
    if (nul == std::string_view::npos) break;
    list.remove_prefix(nul + 1);
  }
  const std::string_view key = in.substr(end + 2);

  const std::vector<quarn::Delimiter> ds = quarn::MakeDelimiters(written);
  for (const quarn::Delimiter& d : ds) {
    if (d.text.empty()) std::abort();
  }
  const std::string pattern = quarn::MatchPattern(ds);
  if (!ds.empty()) {
    // Read as the server reads a glob class, the pattern keeps exactly the
    // keys that hold a byte of some delimiter.
    if (!pattern.starts_with("*[") || !pattern.ends_with("]*")) std::abort();
    std::array<bool, 256> want_bytes{};
    for (const quarn::Delimiter& d : ds) {
      for (unsigned char c : d.text) want_bytes[c] = true;
    }
    if (ClassBytes(std::string_view(pattern).substr(2, pattern.size() - 4)) != want_bytes) {
      std::abort();
    }
  }
  const std::optional<quarn::Split> got = quarn::FindSplit(key, ds);
  const std::optional<quarn::Split> want = Naive(key, ds);
  if (got.has_value() != want.has_value()) std::abort();
  if (got && (got->position != want->position || got->delimiter != want->delimiter)) std::abort();
  const std::optional<std::string> group = quarn::GroupOf(key, ds);
  if (group.has_value() != got.has_value()) std::abort();
  if (group &&
      *group != std::string(key.substr(0, got->position)) + ds[got->delimiter].text + "*") {
    std::abort();
  }
  if (!ds.empty()) {
    // The prefix tree of the one key: a chain of nodes each holding it.
    // With nothing folded, the deepest one's path is the key (its start,
    // past the depth); folded, no longer than the key.
    quarn::KeyFacts facts;
    facts.key = key;
    facts.size = size;
    for (const quarn::TreeOptions options :
         {quarn::TreeOptions{.depth = 255, .fold = 0}, quarn::TreeOptions{.depth = 4, .fold = 1}}) {
      quarn::Tree tree(&ds, options);
      tree.Add(facts);
      tree.Finish();
      uint32_t at = quarn::Tree::kRoot;
      size_t levels = 0;
      while (!tree.node(at).children.empty()) {
        if (tree.node(at).children.size() != 1) std::abort();
        at = tree.node(at).children[0];
        ++levels;
        if (tree.node(at).stats.Count != 1 || tree.node(at).stats.Size != size) std::abort();
      }
      const std::string path = tree.Path(at);
      if (options.fold == 0 ? !key.starts_with(path) || (levels < 255 && path != key)
                            : path.size() > key.size()) {
        std::abort();
      }
    }
  }
  return 0;
}
