#include "grouping/keys.h"

namespace quarn {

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

}  // namespace quarn
