// The manual page, the bash completion and the README: every option of the
// usage text is in the manual page as the usage text states it and in the
// README's option table, the completion offers what the option table says
// each option takes, and the manual page and the README state the least ACL
// rights and the reading of -prefixes alike, the rights as a real server
// takes them.
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "defaults.h"
#include "examples/build/manual.h"
#include "examples/build/options.h"
#include "gtest/gtest.h"
#include "nlohmann/json.hpp"
#include "reports/report.h"
#include "tests/harness.h"

namespace quarn {
namespace {

using quarn_test::RedisServer;
using quarn_test::TempDir;

TEST(Roff, EscapesWhatRoffWouldReadAsMarkup) {
  struct Case {
    std::string text, text_roff, literal_roff;
  };
  const Case cases[] = {
      {"plain words", "plain words", "plain words"},
      {"a \\ b", "a \\e b", "a \\e b"},
      {"'\\\\'", "\\&'\\e\\e'", "\\&'\\e\\e'"},
      {".starts a request", "\\&.starts a request", "\\&.starts a request"},
      {"ends.\n.next\n'quoted", "ends.\n\\&.next\n\\&'quoted", "ends.\n\\&.next\n\\&'quoted"},
      {"mid . and ' stay", "mid . and ' stay", "mid . and ' stay"},
      {"-port and --port", "\\-port and \\-\\-port", "\\-port and \\-\\-port"},
      {"bit-reversed (-1)", "bit-reversed (\\-1)", "bit\\-reversed (\\-1)"},
      {"trailing-", "trailing\\-", "trailing\\-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RoffText(c.text), c.text_roff) << c.text;
    EXPECT_EQ(RoffLiteral(c.text), c.literal_roff) << c.text;
  }
}

std::string Read(const std::string& path) {
  std::string content;
  EXPECT_TRUE(quarn_test::ReadFile(path, &content)) << path;
  return content;
}

std::string Quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

// Runs command in sh and returns its standard output; fails the test unless
// it exits with 0.
std::string Output(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "popen: " << command;
    return "";
  }
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string Squeezed(const std::string& text) {
  std::istringstream in(text);
  std::string out;
  for (std::string word; in >> word;) out += (out.empty() ? "" : " ") + word;
  return out;
}

// An option list: its heading line ("-port, -p uint") to its text with
// runs of white space made single spaces.
using Entries = std::map<std::string, std::string>;

// The options of the usage text: a heading indented by two spaces, its
// text indented by eight.
Entries UsageEntries() {
  Entries entries;
  std::string heading;
  for (const std::string& line : Lines(Usage("quarn"))) {
    if (line.starts_with("  -")) {
      heading = line.substr(2);
      entries[heading];
    } else if (line.starts_with("        ") && !heading.empty()) {
      entries[heading] = Squeezed(entries[heading] + " " + line);
    } else {
      heading.clear();
    }
  }
  return entries;
}

// The manual page rendered as plain text, wide and without hyphenation;
// fails the test on any warning of groff.
std::string RenderedManPage() {
  TempDir dir;
  const std::string errors = dir.path() + "/groff.err";
  std::string text = Output("groff -man -Tascii -ww -rLL=200n -rHY=0 -P-cbou " +
                            Quote(QUARN_MAN_PAGE) + " 2>" + Quote(errors));
  EXPECT_EQ(Read(errors), "");
  return text;
}

// The lines of section name of a rendered page, up to the next section.
std::vector<std::string> Section(const std::string& page, const std::string& name) {
  std::vector<std::string> lines;
  bool in = false;
  for (const std::string& line : Lines(page)) {
    const bool heading = !line.empty() && line[0] != ' ';
    if (heading) in = line == name;
    if (in && !heading) lines.push_back(line);
  }
  return lines;
}

// Section name of a rendered page as one line of words.
std::string SectionText(const std::string& page, const std::string& name) {
  std::string text;
  for (const std::string& line : Section(page, name)) text += line + "\n";
  return Squeezed(text);
}

// The entries of a rendered OPTIONS section: a heading indented by seven
// columns, its text further in (on the heading's line too when the heading
// is narrower than the indent).
Entries ManEntries(const std::vector<std::string>& lines) {
  Entries entries;
  std::string heading;
  for (const std::string& line : lines) {
    const size_t first = line.find_first_not_of(' ');
    if (first == std::string::npos) continue;
    if (first == 7 && line[7] == '-') {
      // The heading: the names ("-port, -p"), then the value's type when
      // it takes one; what follows on the line is text.
      size_t end = 7;
      while (true) {
        const size_t space = line.find(' ', end);
        const std::string token =
            line.substr(end, space == std::string::npos ? space : space - end);
        const bool name = token.starts_with("-");
        const bool type = token == "string" || token == "uint";
        if (!name && !type) break;
        end = space == std::string::npos ? line.size() : space;
        if (type || !token.ends_with(",")) {
          if (!type && end < line.size()) {
            const size_t next = line.find_first_not_of(' ', end);
            const std::string after =
                next == std::string::npos ? "" : line.substr(next, line.find(' ', next) - next);
            if (after == "string" || after == "uint") {
              end = next + after.size();
            }
          }
          break;
        }
        end = line.find_first_not_of(' ', end);
        if (end == std::string::npos) break;
      }
      heading = line.substr(7, end - 7);
      entries[heading] = end >= line.size() ? "" : Squeezed(line.substr(end));
    } else if (first > 7 && !heading.empty()) {
      entries[heading] = Squeezed(entries[heading] + " " + line);
    } else {
      heading.clear();
    }
  }
  return entries;
}

TEST(ManPage, HoldsEveryOptionAsTheUsageTextStatesIt) {
  const Entries usage = UsageEntries();
  ASSERT_EQ(usage.size(), OptionTable().size() + StandaloneOptions().size());
  const Entries man = ManEntries(Section(RenderedManPage(), "OPTIONS"));
  for (const auto& [heading, text] : usage) {
    const auto it = man.find(heading);
    if (it == man.end()) {
      ADD_FAILURE() << "not in the manual page: " << heading;
    } else {
      EXPECT_EQ(it->second, text) << heading;
    }
  }
  for (const auto& [heading, text] : man) {
    EXPECT_TRUE(usage.contains(heading)) << "not in the usage text: " << heading;
  }
}

TEST(ManPage, ShowsTheReportAsItIsWritten) {
  TempDir dir;
  ASSERT_TRUE(WriteCsvReport(dir.path(), "HOST:PORT", 7, {}).ok());
  std::string name = ReportFileName("HOST:PORT", 7);
  ASSERT_TRUE(name.ends_with("-7.csv")) << name;
  const std::string header = Lines(Read(dir.path() + "/" + name)).at(0);
  name.replace(name.size() - 5, 1, "DB");

  const std::vector<std::string> reports = Section(RenderedManPage(), "REPORTS");
  auto has = [&](const std::string& text) {
    return std::any_of(reports.begin(), reports.end(),
                       [&](const std::string& line) { return Squeezed(line) == text; });
  };
  EXPECT_TRUE(has("DIR/" + name)) << name;
  EXPECT_TRUE(has(header)) << header;
}

TEST(ManPage, NamesTheVersionOfTheBinary) {
  EXPECT_NE(Read(QUARN_MAN_PAGE).find("\"" + VersionLine() + "\""), std::string::npos);
}

std::string Readme();

// A script decides by the exit status: every status the README's table
// lists is one the manual page and the usage text state too.
TEST(ExitStatus, TheManualPageAndTheUsageTextStateEveryStatusOfTheReadme) {
  std::vector<std::string> statuses;
  bool in_table = false;
  for (const std::string& line : Lines(Readme())) {
    if (line.starts_with("### ")) in_table = line == "### Exit status";
    if (!in_table || !line.starts_with("| ") || line.starts_with("| status")) continue;
    const std::string cell = line.substr(2, line.find(" |", 2) - 2);
    std::istringstream words(cell);
    for (std::string word; words >> word;) {
      if (word.ends_with(",")) word.pop_back();
      if (word.find_first_not_of("0123456789") == std::string::npos) statuses.push_back(word);
    }
  }
  ASSERT_GE(statuses.size(), 4u) << "the README's table of exit statuses was not found";
  const std::vector<std::string> man = Section(RenderedManPage(), "EXIT STATUS");
  const std::string usage = Usage("quarn");
  const std::string said = Squeezed(usage.substr(usage.find("Exit status:")));
  for (const std::string& status : statuses) {
    SCOPED_TRACE(status);
    // An entry of the page starts with its statuses ("130, 143").
    EXPECT_TRUE(std::any_of(man.begin(), man.end(), [&](const std::string& line) {
      std::istringstream words(line);
      for (std::string word; words >> word;) {
        if (word.ends_with(",")) word.pop_back();
        if (word == status) return true;
        if (word.find_first_not_of("0123456789") != std::string::npos) return false;
      }
      return false;
    }));
    std::istringstream words(said);
    bool in_usage = false;
    for (std::string word; words >> word && !in_usage;) {
      while (!word.empty() && (word.back() == ',' || word.back() == ':')) word.pop_back();
      in_usage = word == status;
    }
    EXPECT_TRUE(in_usage) << said;
  }
}

// What the installed completion offers for the command line words, the
// cursor at the end of the last word.
std::set<std::string> Complete(const std::vector<std::string>& words) {
  std::string command =
      "bash -c 'source \"$0\" && f=$(complete -p quarn) && f=${f#*-F } && f=${f%% *} && "
      "COMP_WORDS=(\"$@\") && COMP_CWORD=$(($# - 1)) && \"$f\"; "
      "for c in \"${COMPREPLY[@]}\"; do printf \"%s\\n\" \"$c\"; done' " +
      Quote(QUARN_COMPLETION);
  for (const std::string& w : words) command += " " + Quote(w);
  const std::vector<std::string> lines = Lines(Output(command));
  return {lines.begin(), lines.end()};
}

// Every name of the usage text's headings, after dashes.
std::set<std::string> UsageNames(const std::string& dashes) {
  std::set<std::string> names;
  for (const auto& [heading, text] : UsageEntries()) {
    std::istringstream in(heading);
    for (std::string word; in >> word;) {
      if (word.ends_with(",")) word.pop_back();
      if (word.starts_with("-")) names.insert(dashes + word.substr(1));
    }
  }
  return names;
}

std::vector<std::string> NamesOf(const OptionSpec& o) {
  std::vector<std::string> names = {o.name};
  names.insert(names.end(), o.aliases.begin(), o.aliases.end());
  return names;
}

std::string Readme() { return Read(QUARN_SOURCE_DIR "/README.md"); }

// The README's option table: each row's cells, by the option names of its
// first cell ("-port", "-p").
std::map<std::string, std::vector<std::string>> ReadmeOptionRows() {
  std::map<std::string, std::vector<std::string>> rows;
  for (const std::string& line : Lines(Readme())) {
    if (!line.starts_with("| `-")) continue;
    std::vector<std::string> cells;
    for (size_t at = 1; at < line.size();) {
      const size_t bar = line.find('|', at);
      if (bar == std::string::npos) break;
      cells.push_back(Squeezed(line.substr(at, bar - at)));
      at = bar + 1;
    }
    EXPECT_EQ(cells.size(), 4u) << line;
    std::istringstream names(cells.at(0));
    for (std::string word; names >> word;) {
      if (word.ends_with(",")) word.pop_back();
      EXPECT_TRUE(word.size() > 3 && word.starts_with("`-") && word.ends_with("`")) << line;
      rows[word.substr(1, word.size() - 2)] = cells;
    }
  }
  return rows;
}

std::string WithoutBackticks(std::string s) {
  std::erase(s, '`');
  return s;
}

TEST(Readme, ListsEveryOptionWithTheChoicesItTakes) {
  const std::map<std::string, std::vector<std::string>> rows = ReadmeOptionRows();
  std::set<std::string> listed;
  for (const auto& [name, cells] : rows) listed.insert(name);
  EXPECT_EQ(listed, UsageNames("-"));
  for (const OptionSpec& o : OptionTable()) {
    const auto row = rows.find("-" + o.name);
    if (row == rows.end()) continue;  // reported above
    for (const std::string& c : o.choices) {
      EXPECT_NE(row->second.at(1).find("`" + c + "`"), std::string::npos)
          << "-" << o.name << " takes " << c << ": " << row->second.at(1);
    }
  }
}

TEST(Readme, ReadsPrefixesAsTheManualPageDoes) {
  const auto rows = ReadmeOptionRows();
  ASSERT_TRUE(rows.contains("-prefixes"));
  EXPECT_EQ(WithoutBackticks(rows.at("-prefixes").at(3)), kPrefixesRule);
  const std::string description = SectionText(RenderedManPage(), "DESCRIPTION");
  EXPECT_NE(description.find("-prefixes: " + std::string(kPrefixesRule) + "."), std::string::npos)
      << description;
}

// The command that gives a user the least rights a sweep needs.
std::string LeastRightsCommand() {
  return "ACL SETUSER sweeper on >PASSWORD ~* -@all " + std::string(kSweepRights);
}

TEST(Readme, StatesTheLeastRightsAsTheManualPageDoes) {
  const std::string readme = Readme();
  EXPECT_NE(readme.find("`" + LeastRightsCommand() + "`"), std::string::npos);
  EXPECT_NE(readme.find("`" + std::string(kEstimateRights) + "`"), std::string::npos);
  EXPECT_NE(readme.find("`" + std::string(kFactsRights) + "`"), std::string::npos);
  const std::string acl = SectionText(RenderedManPage(), "ACL");
  EXPECT_NE(acl.find(LeastRightsCommand()), std::string::npos) << acl;
  EXPECT_NE(acl.find(std::string(kEstimateRights)), std::string::npos) << acl;
  EXPECT_NE(acl.find(std::string(kFactsRights)), std::string::npos) << acl;
}

TEST(Completion, OffersEveryOptionOfTheUsageText) {
  const std::set<std::string> single = UsageNames("-");
  ASSERT_TRUE(single.contains("-port") && single.contains("-p") && single.contains("-version"));
  EXPECT_EQ(Complete({"quarn", ""}), single);
  EXPECT_EQ(Complete({"quarn", "-"}), single);
  EXPECT_EQ(Complete({"quarn", "--"}), UsageNames("--"));
  EXPECT_EQ(Complete({"quarn", "-port", "6380", "-"}), single);
  EXPECT_EQ(Complete({"quarn", "-size", "memory", ""}), single);
  EXPECT_EQ(Complete({"quarn", "-reportP"}), std::set<std::string>{"-reportPath"});
  EXPECT_EQ(Complete({"quarn", "-nosuch"}), std::set<std::string>{});
}

TEST(Completion, OffersTheChoicesOfAnOption) {
  int seen = 0;
  for (const OptionSpec& o : OptionTable()) {
    if (o.choices.empty()) continue;
    ++seen;
    const std::set<std::string> all(o.choices.begin(), o.choices.end());
    const std::string first = o.choices[0].substr(0, 1);
    std::set<std::string> starting;
    for (const std::string& c : o.choices) {
      if (c.starts_with(first)) starting.insert(c);
    }
    for (const std::string& n : NamesOf(o)) {
      EXPECT_EQ(Complete({"quarn", "-" + n, ""}), all) << n;
      EXPECT_EQ(Complete({"quarn", "--" + n, ""}), all) << n;
      EXPECT_EQ(Complete({"quarn", "-" + n, first}), starting) << n;
      // -name=value, split at '=' by bash's default COMP_WORDBREAKS.
      EXPECT_EQ(Complete({"quarn", "-" + n, "="}), all) << n;
      EXPECT_EQ(Complete({"quarn", "-" + n, "=", first}), starting) << n;
      // The same in one word, when COMP_WORDBREAKS does not hold '='.
      const std::string assigned = "-" + n + "=";
      std::set<std::string> joined;
      for (const std::string& c : starting) joined.insert(assigned + c);
      EXPECT_EQ(Complete({"quarn", assigned + first}), joined) << n;
    }
  }
  EXPECT_GE(seen, 1) << "no option with choices in the table";
}

TEST(Completion, OffersFileNamesForAPathAndNothingForOtherValues) {
  TempDir dir;
  quarn_test::WriteFile(dir.path() + "/a.csv", "");
  ASSERT_EQ(::mkdir((dir.path() + "/my reports").c_str(), 0700), 0);
  const std::set<std::string> files = {dir.path() + "/a.csv", dir.path() + "/my reports"};
  int paths = 0;
  for (const OptionSpec& o : OptionTable()) {
    if (o.type.empty() || !o.choices.empty()) continue;
    for (const std::string& n : NamesOf(o)) {
      if (o.path) {
        ++paths;
        EXPECT_EQ(Complete({"quarn", "-" + n, dir.path() + "/"}), files) << n;
        EXPECT_EQ(Complete({"quarn", "--" + n, dir.path() + "/my"}),
                  std::set<std::string>{dir.path() + "/my reports"})
            << n;
        EXPECT_EQ(Complete({"quarn", "-" + n, "=", dir.path() + "/"}), files) << n;
        EXPECT_EQ(Complete({"quarn", "-" + n + "=" + dir.path() + "/my"}),
                  std::set<std::string>{"-" + n + "=" + dir.path() + "/my reports"})
            << n;
      } else {
        EXPECT_EQ(Complete({"quarn", "-" + n, ""}), std::set<std::string>{}) << n;
      }
    }
  }
  EXPECT_GE(paths, 1) << "no option with a path in the table";
}

// Fills a big key of each type with Lua, 20,000 elements each (the string
// about 1 MB of text), so that -max-block 1 estimates every one, and one
// small key.
void FillBigKeys(RedisServer* server) {
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"h:big", "for i=1,20000 do redis.call('HSET',KEYS[1],'field-'..i,'value-'..i) end"},
      {"z:big", "for i=1,20000 do redis.call('ZADD',KEYS[1],i*0.5,'member-'..i) end"},
      {"s:big", "for i=1,20000 do redis.call('SADD',KEYS[1],'m-'..i) end"},
      {"l:big", "for i=1,20000 do redis.call('RPUSH',KEYS[1],'item-'..i) end"},
      {"x:big", "for i=1,20000 do redis.call('XADD',KEYS[1],'*','f',i) end"},
      {"str:big",
       "local t={} for i=1,200000 do t[#t+1]='w'..(i*7919%1000) end "
       "redis.call('SET',KEYS[1],table.concat(t,' '))"},
  };
  for (const auto& [key, script] : keys) {
    quarn_test::Reply r = server->Command({"EVAL", script, "1", key});
    ASSERT_NE(r->type, REDIS_REPLY_ERROR) << key << ": " << r->str;
  }
  server->Command({"SET", "a:1", "small"});
}

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// A user with the rights the manual page and the README state sweeps big keys
// of every type without a refusal, every one of them estimated; without any
// one of those rights the run fails or says more: every one is used.
TEST(LeastRights, SweepBigKeysOfEveryTypeAndEachIsUsed) {
  RedisServer server;
  FillBigKeys(&server);
  std::vector<std::string> rights = Words(kSweepRights);
  for (const std::string& r : Words(kEstimateRights)) rights.push_back(r);

  // Runs quarn as a user of exactly these rights.
  auto run_as = [&](const std::string& user, const std::vector<std::string>& granted,
                    const std::string& folder) {
    std::vector<std::string> cmd = {"ACL", "SETUSER",   user, "reset",
                                    "on",  ">pw-least", "~*", "-@all"};
    cmd.insert(cmd.end(), granted.begin(), granted.end());
    quarn_test::Reply r = server.Command(cmd);
    EXPECT_NE(r->type, REDIS_REPLY_ERROR) << r->str;
    return quarn_test::RunQuarn({"-port", server.port_text(), "-user", user, "-password",
                                 "pw-least", "-reportPath", folder, "-max-block", "1", "-format",
                                 "csv,json"});
  };

  TempDir dir;
  const quarn_test::Run clean = run_as("sweeper", rights, dir.path());
  ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_EQ(clean.out, "");
  EXPECT_EQ(clean.err.find("NOPERM"), std::string::npos) << clean.err;
  EXPECT_EQ(clean.err.find("warning"), std::string::npos) << clean.err;
  const nlohmann::json report = nlohmann::json::parse(
      Read(dir.path() + "/redis-analysis-127.0.0.1-" + server.port_text() + ".json"));
  std::map<std::string, uint64_t> estimated;
  for (const nlohmann::json& g : report["databases"][0]["groups"]) {
    estimated[g["group"].get<std::string>()] = g["estimated"].get<uint64_t>();
  }
  const std::map<std::string, uint64_t> every_big_key_estimated = {
      {"a:*", 0}, {"h:*", 1}, {"l:*", 1}, {"s:*", 1}, {"str:*", 1}, {"x:*", 1}, {"z:*", 1}};
  EXPECT_EQ(estimated, every_big_key_estimated);

  for (size_t i = 0; i < rights.size(); ++i) {
    SCOPED_TRACE("without " + rights[i]);
    std::vector<std::string> fewer = rights;
    fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i));
    TempDir other;
    const quarn_test::Run run = run_as("without" + std::to_string(i), fewer, other.path());
    EXPECT_TRUE(run.status != clean.status || run.err != clean.err) << run.err;
  }
}

// With -facts, a user with the sweep's rights and the facts' sweeps keys
// of every type without a refusal; without any one of the facts' rights
// the run fails or says more. -size memory: no DEBUG OBJECT tells the
// encodings and idle times, OBJECT does.
TEST(LeastRights, FactsOfEveryTypeAndEachIsUsed) {
  RedisServer server;
  FillBigKeys(&server);
  std::vector<std::string> rights = Words(kSweepRights);
  const std::vector<std::string> facts = Words(kFactsRights);
  rights.insert(rights.end(), facts.begin(), facts.end());

  auto run_as = [&](const std::string& user, const std::vector<std::string>& granted) {
    std::vector<std::string> cmd = {"ACL", "SETUSER",   user, "reset",
                                    "on",  ">pw-least", "~*", "-@all"};
    cmd.insert(cmd.end(), granted.begin(), granted.end());
    quarn_test::Reply r = server.Command(cmd);
    EXPECT_NE(r->type, REDIS_REPLY_ERROR) << r->str;
    TempDir dir;
    return quarn_test::RunQuarn({"-port", server.port_text(), "-user", user, "-password",
                                 "pw-least", "-reportPath", dir.path(), "-max-block", "0", "-size",
                                 "memory", "-facts"});
  };

  const quarn_test::Run clean = run_as("facts", rights);
  ASSERT_EQ(clean.status, 0) << clean.out << clean.err;
  EXPECT_EQ(clean.err.find("NOPERM"), std::string::npos) << clean.err;
  EXPECT_EQ(clean.err.find("warning"), std::string::npos) << clean.err;
  for (size_t i = 0; i < facts.size(); ++i) {
    SCOPED_TRACE("without " + facts[i]);
    std::vector<std::string> fewer = rights;
    std::erase(fewer, facts[i]);
    const quarn_test::Run run = run_as("facts" + std::to_string(i), fewer);
    EXPECT_TRUE(run.status != clean.status || run.err != clean.err) << run.err;
    // A length or OBJECT ENCODING refused ends the run, naming the right.
    if (run.status != 0) {
      EXPECT_NE((run.out + run.err).find(facts[i] + " right"), std::string::npos)
          << run.out << run.err;
    }
  }
}

}  // namespace
}  // namespace quarn
