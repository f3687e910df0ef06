// The metrics file, in-process on plain values, read back by a parser of
// the Prometheus text format written here: every series once, labels
// escaped as the format requires, the cardinality bounded.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "reports/report.h"
#include "tests/harness.h"

namespace quarn {
namespace {

using quarn_test::ReadFile;
using quarn_test::TempDir;

struct Sample {
  std::string name;
  std::map<std::string, std::string> labels;
  std::string value;
};

// Reads one sample line; false on anything the format does not allow
// (an unknown escape, an unquoted value, a label name twice).
bool ParseSample(const std::string& line, Sample* s) {
  size_t i = line.find('{');
  if (i == std::string::npos) return false;
  s->name = line.substr(0, i);
  ++i;
  while (i < line.size() && line[i] != '}') {
    const size_t eq = line.find('=', i);
    if (eq == std::string::npos || eq + 1 >= line.size() || line[eq + 1] != '"') return false;
    const std::string key = line.substr(i, eq - i);
    std::string value;
    size_t j = eq + 2;
    for (; j < line.size() && line[j] != '"'; ++j) {
      if (line[j] != '\\') {
        value += line[j];
        continue;
      }
      if (++j >= line.size()) return false;
      if (line[j] == '\\') {
        value += '\\';
      } else if (line[j] == '"') {
        value += '"';
      } else if (line[j] == 'n') {
        value += '\n';
      } else {
        return false;
      }
    }
    if (j >= line.size()) return false;
    if (!s->labels.emplace(key, value).second) return false;
    i = j + 1;
    if (i < line.size() && line[i] == ',') ++i;
  }
  if (i + 2 > line.size() || line[i] != '}' || line[i + 1] != ' ') return false;
  s->value = line.substr(i + 2);
  return !s->value.empty();
}

// The file's samples; fails the test where a line breaks the format, a
// family's samples are not together under their HELP and TYPE, or a series
// comes twice.
std::vector<Sample> Parse(const std::string& text) {
  std::vector<Sample> samples;
  std::set<std::string> typed, closed, series;
  std::string current;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "the last line has no newline";
    if (end == std::string::npos) break;
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.rfind("# HELP ", 0) == 0) continue;
    if (line.rfind("# TYPE ", 0) == 0) {
      const std::string family = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(typed.insert(family).second) << "TYPE twice: " << line;
      if (!current.empty()) closed.insert(current);
      current = family;
      continue;
    }
    Sample s;
    EXPECT_TRUE(ParseSample(line, &s)) << line;
    EXPECT_TRUE(s.name == current || s.name == current + "_sum" || s.name == current + "_count")
        << s.name << " outside its family " << current;
    std::string id = s.name;
    for (const auto& [k, v] : s.labels) id += "\x01" + k + "=" + v;
    EXPECT_TRUE(series.insert(id).second) << "series twice: " << line;
    samples.push_back(std::move(s));
  }
  return samples;
}

Report Group(std::string name, uint64_t count, uint64_t size, uint64_t never, uint128 ttl_sum) {
  Report r;
  r.Key = std::move(name);
  r.Count = count;
  r.Size = size;
  r.NeverExpire = never;
  r.TtlSum = ttl_sum;
  r.Finish();
  return r;
}

TEST(PromReport, EverySeriesOnceEscapedAndBounded) {
  // Names the format must escape, one that is not UTF-8, and more groups
  // than the bound.
  const std::vector<std::string> odd = {"quote\":*", "back\\slash:*", "new\nline:*",
                                        std::string("bin\xff:*", 6), "plain:*"};
  std::vector<Report> groups;
  uint64_t size = 1'000'000;
  for (const std::string& name : odd) groups.push_back(Group(name, 10, size--, 4, 600));
  for (int i = 0; i < 20; ++i)
    groups.push_back(Group("g" + std::to_string(i) + ":*", 3, 100, 1, 7));
  // A TTL sum past 2^64, written exactly.
  const uint128 big = (uint128{1} << 64) * 3 + 5;
  groups[0].TtlSum = big;
  SortReports::Sort(&groups);
  const SortedGroups sorted(&groups);
  DatabaseReport db;
  db.db = 3;
  db.keys = 110;
  db.keys_known = true;
  db.groups = &sorted;
  RunInfo run;
  run.size_metric = "both";
  run.seconds = 1.5;
  run.keys_swept = 110;
  run.estimated = 2;
  run.status = 3;

  TempDir dir;
  ASSERT_TRUE(WritePromReport(dir.path(), "127.0.0.1:6379", run, {db}, 7).ok());
  std::string text;
  ASSERT_TRUE(ReadFile(dir.path() + "/" + RunReportFileName("127.0.0.1:6379", "prom"), &text));
  const std::vector<Sample> samples = Parse(text);

  std::map<std::string, const Sample*> keys, ttl_sum;
  std::map<std::string, std::string> run_values;
  for (const Sample& s : samples) {
    if (s.name.rfind("quarn_run_", 0) == 0) {
      EXPECT_EQ(s.labels.size(), 1u);
      run_values[s.name] = s.value;
      continue;
    }
    EXPECT_EQ(s.labels.at("server"), "127.0.0.1:6379");
    EXPECT_EQ(s.labels.at("db"), "3");
    if (s.name == "quarn_group_keys") keys[s.labels.at("group")] = &s;
    if (s.name == "quarn_group_ttl_seconds_sum") ttl_sum[s.labels.at("group")] = &s;
    if (s.name == "quarn_group_size_bytes") {
      EXPECT_EQ(s.labels.at("metric"), "serialized");
    }
  }
  // Seven groups of their own, the other eighteen as one.
  ASSERT_EQ(keys.size(), 8u);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(keys.count(ShownText(groups[i].Key)), 1u) << groups[i].Key;
  }
  EXPECT_EQ(keys.count("bin\\xff:*"), 1u);
  EXPECT_EQ(keys.count("new\\x0aline:*"), 1u);
  EXPECT_EQ(keys.count("back\\\\slash:*"), 1u);
  ASSERT_EQ(keys.count("other"), 1u);
  EXPECT_EQ(keys["other"]->value, std::to_string(18 * 3));
  EXPECT_EQ(ttl_sum[ShownText(groups[0].Key)]->value, "55340232221128654853");
  EXPECT_EQ(run_values["quarn_run_duration_seconds"], "1.500");
  EXPECT_EQ(run_values["quarn_run_keys_swept"], "110");
  EXPECT_EQ(run_values["quarn_run_estimated_keys"], "2");
  EXPECT_EQ(run_values["quarn_run_status"], "3");
}

TEST(PromReport, LabelValues) {
  struct Case {
    std::string bytes, label;
  };
  const Case cases[] = {
      {"user:*", "user:*"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\\\\\b"},  // the shown backslash doubled, then escaped
      {"a\nb", "a\\\\x0ab"},   // a control byte is shown by its code
      {std::string("\xc3\xa9t\xe9", 4), "\xc3\xa9t\\\\xe9"},
  };
  for (const Case& c : cases) EXPECT_EQ(PromLabelValue(c.bytes), c.label) << c.bytes;
}

}  // namespace
}  // namespace quarn
