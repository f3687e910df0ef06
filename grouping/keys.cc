#include "grouping/keys.h"

#include <utility>

namespace quarn {

std::vector<Delimiter> MakeDelimiters(const std::vector<std::string>& texts) {
  std::vector<Delimiter> delimiters;
  for (const std::string& t : texts) {
    if (!t.empty()) delimiters.push_back(Delimiter{t});
  }
  return delimiters;
}

namespace {

// The glob match of pattern[p..] against key[k..]. A star tries every
// rest of the key, but only the last star: once the part after it
// matches, an earlier star never needs to take more.
bool GlobFrom(std::string_view pattern, std::string_view key) {
  size_t p = 0, k = 0;
  size_t star = std::string_view::npos, star_key = 0;
  while (k < key.size()) {
    if (p < pattern.size()) {
      const char c = pattern[p];
      if (c == '*') {
        while (p < pattern.size() && pattern[p] == '*') ++p;
        if (p == pattern.size()) return true;
        star = p;
        star_key = k;
        continue;
      }
      if (c == '?') {
        ++p;
        ++k;
        continue;
      }
      if (c == '[') {
        size_t q = p + 1;
        const bool negate = q < pattern.size() && pattern[q] == '^';
        if (negate) ++q;
        bool matched = false;
        const auto byte = static_cast<unsigned char>(key[k]);
        while (q < pattern.size() && pattern[q] != ']') {
          if (pattern[q] == '\\' && q + 1 < pattern.size()) {
            ++q;
            if (static_cast<unsigned char>(pattern[q]) == byte) matched = true;
            ++q;
          } else if (q + 2 < pattern.size() && pattern[q + 1] == '-') {
            // A ']' after the '-' ends the range, not the class: the server
            // reads [a-] as a range from a to ']' and the class going on.
            // Its bounds and the key's byte are compared as the server's
            // own code compares them, as plain chars: signed where it is
            // built for x86-64, so that [a-\xe9] is \xe9 to a there (bytes
            // 0xe9 to 0xff and 0 to 'a'), unsigned on ARM. A dump read on a
            // machine of the other kind may differ for ranges over bytes
            // above 0x7f.
            char lo = pattern[q];
            char hi = pattern[q + 2];
            const char c = key[k];
            if (lo > hi) std::swap(lo, hi);
            if (c >= lo && c <= hi) matched = true;
            q += 3;
          } else {
            if (static_cast<unsigned char>(pattern[q]) == byte) matched = true;
            ++q;
          }
        }
        // An unclosed class ends with the pattern, as the server reads it.
        if (q < pattern.size()) ++q;
        if (matched != negate) {
          p = q;
          ++k;
          continue;
        }
      } else {
        size_t q = p;
        if (c == '\\' && q + 1 < pattern.size()) ++q;
        if (pattern[q] == key[k]) {
          p = q + 1;
          ++k;
          continue;
        }
      }
    }
    if (star == std::string_view::npos) return false;
    p = star;
    k = ++star_key;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view key) { return GlobFrom(pattern, key); }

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

}  // namespace quarn
