// The terminal table, in-process on plain values: at every width each line
// fits, names are cut with an ellipsis, and columns go from the right only
// when cutting the names is not enough.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "reports/report.h"

namespace quarn {
namespace {

size_t Columns(const std::string& line) {
  size_t n = 0;
  for (const char c : line) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(Table, FitsEveryWidth) {
  std::vector<Report> groups;
  const std::string long_name = std::string(70, 'x') + "\xc3\xa9:*";
  for (const std::string& name : {long_name, std::string("user:*"), std::string("s:*")}) {
    Report r;
    r.Key = name;
    r.Count = 1000;
    r.Size = 1 << 20;
    r.NeverExpire = 250;
    r.TtlSum = 750 * uint128{7200};
    r.Finish();
    groups.push_back(r);
  }
  groups[2].Size = 10;
  SortReports::Sort(&groups);
  const SortedGroups sorted(&groups);
  DatabaseReport db;
  db.db = 0;
  db.groups = &sorted;

  for (const size_t width : {24, 40, 60, 80, 200}) {
    std::string text;
    ASSERT_TRUE(FormatTable(RunInfo(), {db}, 2, width, &text).ok());
    const std::vector<std::string> lines = Lines(text);
    ASSERT_GE(lines.size(), 5u) << text;
    for (const std::string& line : lines) EXPECT_LE(Columns(line), width) << width << ": " << line;
    // Two groups shown, the third counted.
    EXPECT_NE(text.find("1 more groups"), std::string::npos) << text;
    if (width >= 80) {
      EXPECT_NE(lines[1].find("avg TTL"), std::string::npos) << text;
      EXPECT_NE(lines[2].find("2.0h"), std::string::npos) << text;
      EXPECT_NE(lines[2].find("25.0%"), std::string::npos) << text;
    }
    if (width >= 200) {
      EXPECT_NE(text.find(long_name), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("\xe2\x80\xa6"), std::string::npos) << width << ": " << text;
    }
    if (width <= 40) {
      EXPECT_EQ(lines[1].find("avg TTL"), std::string::npos) << text;
    }
  }
}

TEST(Table, AShareThatIsNeitherNoneNorAllReadsSo) {
  // The table said 0.0% of a group's keys never expire where one of 10,000
  // did, and 100.0% where one did expire (beside its average TTL), as the
  // page did not.
  const auto group = [](const std::string& name, uint64_t count, uint64_t size, uint64_t never) {
    Report r;
    r.Key = name;
    r.Count = count;
    r.Size = size;
    r.NeverExpire = never;
    r.TtlSum = 3600 * uint128{count - never};
    r.Finish();
    return r;
  };
  std::vector<Report> groups = {group("most:*", 10000, 1 << 30, 1),
                                group("all:*", 10000, 1 << 10, 9999), group("tiny:*", 1, 10, 0)};
  SortReports::Sort(&groups);
  const SortedGroups sorted(&groups);
  DatabaseReport db;
  db.groups = &sorted;
  std::string text;
  ASSERT_TRUE(FormatTable(RunInfo(), {db}, 3, 200, &text).ok());
  // name, keys, size and its unit, share of the size, share never expiring
  std::map<std::string, std::vector<std::string>> rows;
  for (const std::string& line : Lines(text)) {
    std::istringstream words(line);
    std::vector<std::string> cells;
    for (std::string w; words >> w;) cells.push_back(w);
    if (cells.size() >= 6) rows[cells[0]] = {cells[4], cells[5]};
  }
  EXPECT_EQ(rows["most:*"], (std::vector<std::string>{">99.9%", "<0.1%"})) << text;
  EXPECT_EQ(rows["all:*"], (std::vector<std::string>{"<0.1%", ">99.9%"})) << text;
  EXPECT_EQ(rows["tiny:*"], (std::vector<std::string>{"<0.1%", "0.0%"})) << text;
}

}  // namespace
}  // namespace quarn
