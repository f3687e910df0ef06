#include "grouping.h"

#include <algorithm>

namespace quarn {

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
}

void Groups::Merge(KeyReports&& other) {
  while (!other.empty()) {
    auto node = other.extract(other.begin());
    auto it = reports_.find(std::string_view(node.key()));
    if (it == reports_.end()) {
      reports_.insert(std::move(node));
      continue;
    }
    Report& into = it->second;
    const Report& from = node.mapped();
    into.Count += from.Count;
    into.Size += from.Size;
    into.NeverExpire += from.NeverExpire;
    into.TtlSum += from.TtlSum;
  }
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
