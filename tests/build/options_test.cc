// The command line: every value each option refuses, the edges it accepts,
// and the defaults: the usage text, the README and the parser agree on the
// options and their defaults, and the tool does with no option what it does
// with the default spelled out.
#include "examples/build/options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "analysis.h"
#include "reports/report.h"
#include "storages/redis.h"
#include "tests/harness.h"
#include "tests/parse_options.h"
#include "util.h"

namespace quarn {
namespace {

using quarn_test::FakeRedis;
using quarn_test::FakeServer;

using quarn_test::Parse;
using quarn_test::Parsed;

// Pieces are joined as they are, with no escaping, so {"", "|"} becomes ",|". An empty list and a
// list of one empty piece both give "", and a comparison of joined text cannot tell the two apart.
std::string Joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) out += (i > 0 ? "," : "") + pieces[i];
  return out;
}

// Options as the text an option's value would be, by option name.
std::map<std::string, std::string> Fields(const Options& o) {
  // The lookups in this map and in the progress map go through at(), which throws for an
  // enumerator that has no entry. A new size metric or progress mode needs its text here before
  // Fields can show it.
  const std::map<SizeMetric, std::string> sizes = {{SizeMetric::kSerialized, "serialized"},
                                                   {SizeMetric::kMemory, "memory"},
                                                   {SizeMetric::kAuto, "auto"},
                                                   {SizeMetric::kBoth, "both"}};
  const std::map<Progress, std::string> progress = {
      {Progress::kAuto, "auto"}, {Progress::kAlways, "always"}, {Progress::kNever, "never"}};
  std::vector<std::string> dbs;
  for (uint64_t db : o.databases) dbs.push_back(std::to_string(db));
  // The keys are the long option names without a dash. They must match the usage text and the
  // README's synopsis, because UsageListsEveryOptionWithTheDefaultTheParserUses compares the sets,
  // so a new option needs a row here. A switch shows as "on" or "", and a parallel of 0, the unset
  // value, as "", the same as a usage entry with no default. Of the sentinels and the wanted types
  // just the first is shown, so a difference in a later one does not show in a comparison of two
  // maps.
  return {
      {"ip", o.ip},
      {"port", std::to_string(o.port)},
      {"password", o.password},
      {"prefixes", Joined(o.prefixes)},
      {"reportPath", o.reportPath},
      {"pipeline", std::to_string(o.pipeline)},
      {"retries", std::to_string(o.retries)},
      {"timeout", std::to_string(o.timeout)},
      {"user", o.user},
      {"size", sizes.at(o.size)},
      {"rate", std::to_string(o.rate)},
      {"db", Joined(dbs)},
      {"progress", progress.at(o.progress)},
      {"rdb", o.rdb},
      {"merge", Joined(o.merges)},
      {"format", Joined(o.formats)},
      {"top", std::to_string(o.top)},
      {"top-groups", std::to_string(o.top_groups)},
      {"fail-on-growth",
       o.fail_on_growth ? std::to_string(o.growth_percent.whole) + "." + o.growth_percent.fraction
                        : ""},
      {"sentinel", o.sentinels.empty() ? "" : o.sentinels[0].first},
      {"master", o.master},
      {"sentinel-user", o.sentinel_user},
      {"sentinel-password", o.sentinel_password},
      {"match", o.match},
      {"type", o.wanted_types.empty() ? "" : std::string(KeyTypeName(o.wanted_types[0]))},
      {"min-size", std::to_string(o.min_size)},
      {"types", o.types ? "on" : ""},
      {"facts", o.facts ? "on" : ""},
      {"max-memory", std::to_string(o.max_memory)},
      {"baseline", o.baseline},
      {"socket", o.socket},
      {"uri", o.uri},
      {"tls", o.tls ? "on" : ""},
      {"cacert", o.cacert},
      {"cacertdir", o.cacertdir},
      {"cert", o.cert},
      {"key", o.key},
      {"sni", o.sni},
      {"insecure", o.insecure ? "on" : ""},
      {"cluster", o.cluster == ClusterMode::kAuto  ? "auto"
                  : o.cluster == ClusterMode::kYes ? "yes"
                                                   : "no"},
      {"replicas", o.replicas ? "on" : ""},
      {"parallel", o.parallel == 0 ? "" : std::to_string(o.parallel)},
      {"max-block", std::to_string(o.max_block)},
      {"max-latency", std::to_string(o.max_latency)},
      {"depth", std::to_string(o.depth)},
      {"fold", std::to_string(o.fold)},
      {"csv-depth", std::to_string(o.csv_depth)},
  };
}

// The options that take no value.
bool IsFlag(const std::string& name) {
  // This list has to agree with the switches that Fields shows. A name missing here would be
  // expected to demand a value in AMissingValueIsAnErrorNamingTheOption, and its usage entry would
  // be refused for having no type.
  return name == "types" || name == "facts" || name == "tls" || name == "insecure" ||
         name == "replicas";
}

// Parse is called directly, so these rows test the parser's refusal and its message without
// running the tool. The message must use the long name even when an alias was typed: -s with an
// empty value has to be reported as -socket.
TEST(Options, EveryBadValueIsAnErrorNamingTheOption) {
  struct Case {
    std::vector<std::string> args;
    std::string option;  // the error must name it
  };
  // Many rows sit one step past a bound that EdgesThatAreAccepted takes: 65536 against 65535 for
  // -port, 100001 against 100000 for -pipeline, 101 against 100 for -retries, 86401 against 86400
  // for -timeout. 18446744073709551616 is 2^64, one more than an unsigned 64-bit number holds.
  // When a bound moves, change both tables.
  const std::vector<Case> cases = {
      {{"-port", "65536"}, "-port"},
      {{"-port", "-1"}, "-port"},
      {{"-port", "6379x"}, "-port"},
      {{"-port="}, "-port"},
      {{"-pipeline", "0"}, "-pipeline"},
      {{"-pipeline", "100001"}, "-pipeline"},
      {{"-pipeline", "-1"}, "-pipeline"},
      {{"-pipeline", "1e3"}, "-pipeline"},
      {{"-pipeline="}, "-pipeline"},
      {{"-retries", "101"}, "-retries"},
      {{"-retries", "-1"}, "-retries"},
      {{"-retries", "4294967301"}, "-retries"},  // 5 once cut to 32 bits
      {{"-retries", "18446744073709551616"}, "-retries"},
      {{"-timeout", "86401"}, "-timeout"},
      {{"-timeout", "-1"}, "-timeout"},
      {{"-timeout", "1.5"}, "-timeout"},
      {{"-rate", "-1"}, "-rate"},
      {{"-rate", "abc"}, "-rate"},
      {{"-rate", " 5"}, "-rate"},
      {{"-rate", "18446744073709551616"}, "-rate"},
      {{"-size", "bogus"}, "-size"},
      {{"-size", "Memory"}, "-size"},
      {{"-size", ""}, "-size"},
      {{"-progress", "bogus"}, "-progress"},
      {{"-progress", ""}, "-progress"},
      {{"-db", "1,,2"}, "-db"},
      {{"-db", "x"}, "-db"},
      {{"-db", ""}, "-db"},
      {{"-db", "1,"}, "-db"},
      {{"-db", "-1"}, "-db"},
      {{"-db", "18446744073709551616"}, "-db"},
      {{"-prefixes", ","}, "-prefixes"},
      {{"-prefixes", ",,"}, "-prefixes"},
      {{"-prefixes", ""}, "-prefixes"},
      {{"-reportPath", ""}, "-reportPath"},
      {{"--reportPath="}, "-reportPath"},
      // An empty name (a shell variable left empty) is no name: without a
      // file -rdb would sweep the server at the default address, -socket
      // connect over TCP, and -baseline compare with nothing.
      {{"-rdb", ""}, "-rdb"},
      {{"--rdb="}, "-rdb"},
      {{"-rdb", "a.rdb", "-rdb", ""}, "-rdb"},
      {{"-socket", ""}, "-socket"},
      {{"-s", ""}, "-socket"},
      {{"-baseline", ""}, "-baseline"},
      {{"-max-memory", "1T"}, "-max-memory"},
      {{"-max-memory", "17179869184G"}, "-max-memory"},  // past 2^64 bytes
      {{"-max-memory", "-1"}, "-max-memory"},
      {{"-nosuch", "1"}, "-nosuch"},
      // A bad value is an error also after good options.
      {{"-port", "6380", "-pipeline", "0"}, "-pipeline"},
  };
  for (const Case& c : cases) {
    const Parsed p = Parse(c.args);
    const std::string shown = Joined(c.args);
    EXPECT_EQ(p.outcome, ParseOutcome::kError) << shown;
    EXPECT_NE(p.error.find(c.option), std::string::npos) << shown << ": " << p.error;
  }
}

// The names come from Fields, so an option added there is tested here without another row.
// Switches are skipped because they are complete without a value.
TEST(Options, AMissingValueIsAnErrorNamingTheOption) {
  // Fields returns a map that owns its strings, so the walk stays valid although the Parsed it was
  // built from is gone once the loop starts.
  for (const auto& [name, value] : Fields(Parse({}).options)) {
    if (IsFlag(name)) continue;
    for (const std::string& spelled : {"-" + name, "--" + name}) {
      const Parsed p = Parse({spelled});
      EXPECT_EQ(p.outcome, ParseOutcome::kError) << spelled;
      // The message has to repeat the option as typed: for "--port" both dashes must be in it,
      // where the bad-value test is content with the long name after one dash.
      EXPECT_NE(p.error.find(spelled), std::string::npos) << spelled << ": " << p.error;
    }
  }
}

TEST(Options, EdgesThatAreAccepted) {
  struct Case {
    std::vector<std::string> args;
    // A key of the map Fields returns, without the dash. A misspelled one makes at() throw instead
    // of failing a comparison.
    std::string field;
    std::string value;  // as Fields shows it
  };
  // The expected value is the text Fields makes of the parsed option, not the text typed: 4M is 4
  // * 1048576 = 4194304, and 512mb is 512 * 1048576 = 536870912. 4194304 is also the least ceiling
  // above zero that -max-memory takes, while 0 is accepted although it is below that floor. The
  // list 3,0,15 keeps the order given and is not sorted.
  const std::vector<Case> cases = {
      {{"-port", "0"}, "port", "0"},
      {{"-port", "65535"}, "port", "65535"},
      {{"-pipeline", "1"}, "pipeline", "1"},
      {{"-pipeline", "100000"}, "pipeline", "100000"},
      {{"-retries", "0"}, "retries", "0"},
      {{"-retries", "100"}, "retries", "100"},
      {{"-timeout", "0"}, "timeout", "0"},
      {{"-timeout", "86400"}, "timeout", "86400"},
      {{"-rate", "0"}, "rate", "0"},
      {{"-rate", "18446744073709551615"}, "rate", "18446744073709551615"},
      {{"-db", "0"}, "db", "0"},
      {{"-db", "3,0,15"}, "db", "3,0,15"},
      {{"-db", "1", "-db", "2"}, "db", "2"},  // the last one given
      {{"-size", "memory"}, "size", "memory"},
      {{"-size=auto"}, "size", "auto"},
      {{"-progress", "always"}, "progress", "always"},
      {{"--progress", "never"}, "progress", "never"},
      {{"-prefixes", ",|"}, "prefixes", ",|"},  // empty pieces are kept, one is enough
      {{"-prefixes", "-"}, "prefixes", "-"},    // a value may start with a dash
      {{"-password", "-p"}, "password", "-p"},
      {{"-user", ""}, "user", ""},
      {{"-max-memory", "0"}, "max-memory", "0"},
      {{"-max-memory", "4M"}, "max-memory", "4194304"},
      {{"-max-memory", "4194304"}, "max-memory", "4194304"},
      {{"-max-memory", "512mb"}, "max-memory", "536870912"},
  };
  for (const Case& c : cases) {
    const Parsed p = Parse(c.args);
    const std::string shown = Joined(c.args);
    // A refused row ends the whole test here, since the fields of a failed parse would say nothing
    // about the edge.
    ASSERT_EQ(p.outcome, ParseOutcome::kRun) << shown << ": " << p.error;
    EXPECT_EQ(Fields(p.options).at(c.field), c.value) << shown;
  }
}

// A ceiling the scratch files cannot keep to is refused, and a bare number
// that reads as megabytes to a person is told to carry its unit.
TEST(Options, MaxMemoryBelowTheSpillsFloorIsAnError) {
  struct Case {
    std::string value;
    bool suggests_unit;  // the error offers VALUE + "M"
  };
  // A unit is suggested up to 1048575 and no longer from 1048576 on, where the number reads as a
  // count of bytes. Values that already carry a unit get no suggestion either. The largest refused
  // rows lie just under the floor of 4194304: 4194303 is one byte short, and 4095K is 4193280
  // bytes.
  const Case cases[] = {
      {"1", true},        {"512", true},
      {"1048575", true},  {"1048576", false},  // 1 MB in bytes: the unit was meant
      {"4194303", false}, {"1M", false},
      {"3MB", false},     {"4095K", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const Parsed p = Parse({"-max-memory", c.value});
    ASSERT_EQ(p.outcome, ParseOutcome::kError);
    EXPECT_NE(p.error.find("-max-memory"), std::string::npos) << p.error;
    EXPECT_NE(p.error.find("below the least ceiling, 4.000 MB"), std::string::npos) << p.error;
    // Two booleans are compared, so a suggestion that appears where it should not fails as well as
    // one that is missing. For 512 the text looked for is "512M for megabytes?".
    EXPECT_EQ(p.error.find(c.value + "M for megabytes?") != std::string::npos, c.suggests_unit)
        << p.error;
  }
}

// Beside -rdb, an option only a live server uses would be ignored: each is
// an error that names it, whatever its value.
TEST(Options, ServerOptionsBesideAnRdbFileAreErrors) {
  // Each row starts with the option itself, because the check below builds the expected message
  // from the first element. The rows for -uri cover an address with and without a database, and
  // those for -cluster show that "no" is refused just as "yes" is.
  const std::vector<std::vector<std::string>> server_options = {
      {"-ip", "10.0.0.1"},
      {"-port", "6380"},
      {"-password", "x"},
      {"-user", "u"},
      {"-pipeline", "10"},
      {"-retries", "1"},
      {"-timeout", "3"},
      {"-rate", "10"},
      {"-db", "3"},
      {"-max-block", "5"},
      {"-max-latency", "5"},
      {"-uri", "redis://127.0.0.1:6379"},
      {"-uri", "redis://127.0.0.1:6379/3"},
      {"-socket", "/tmp/redis.sock"},
      {"-tls"},
      {"-cacert", "/etc/hosts"},
      {"-cacertdir", "/etc"},
      {"-cert", "/etc/hosts"},
      {"-key", "/etc/hosts"},
      {"-sni", "redis.internal"},
      {"-insecure"},
      {"-cluster", "yes"},
      {"-cluster", "no"},
      {"-replicas"},
      {"-types"},
  };
  for (const std::vector<std::string>& option : server_options) {
    std::vector<std::string> args = {"-rdb", "dump.rdb"};
    args.insert(args.end(), option.begin(), option.end());
    const Parsed p = Parse(args);
    SCOPED_TRACE(Joined(args));
    EXPECT_EQ(p.outcome, ParseOutcome::kError);
    // Position 0 means the message begins with the option's name, so an error about some other
    // option that mentions this one further on does not pass.
    EXPECT_EQ(p.error.find(option[0] + " does not go with -rdb"), 0u) << p.error;
  }
  // What a file's reports use is still taken.
  const Parsed p = Parse({"-rdb", "dump.rdb", "-format", "csv,json", "-top", "5", "-prefixes", ":",
                          "-max-memory", "64M", "-size", "serialized", "-progress", "never"});
  // This is the counterpart to the loop above: without it, a parser that refused every option
  // beside -rdb would pass the test.
  EXPECT_EQ(p.outcome, ParseOutcome::kRun) << p.error;
  // A file's memory is modelled, and its facts cost nothing.
  const std::pair<std::string, SizeMetric> sizes[] = {{"memory", SizeMetric::kMemory},
                                                      {"both", SizeMetric::kBoth},
                                                      {"auto", SizeMetric::kAuto},
                                                      {"serialized", SizeMetric::kSerialized}};
  // -facts is given with each metric, so a rule that let the two go together for just some sizes
  // would be caught.
  for (const auto& [name, metric] : sizes) {
    const Parsed q = Parse({"-rdb", "dump.rdb", "-size", name, "-facts"});
    EXPECT_EQ(q.outcome, ParseOutcome::kRun) << name << ": " << q.error;
    EXPECT_EQ(q.options.size, metric) << name;
    EXPECT_TRUE(q.options.facts) << name;
  }
}

// A file where the report folder should be fails the start and the save
// alike, and is said once.
TEST(Options, ReportPathThatIsAFileIsSaidOnce) {
  FakeRedis redis;
  // The page stored under cursor 0 names 0 as the next cursor, which ends a Redis SCAN, so the
  // sweep sees the one key and is done.
  redis.pages[0]["0"] = {"0", {"a:1"}};
  // The handler holds a reference to redis. The server is declared after it and so destroyed
  // first, which keeps that reference valid for as long as the server exists; keep this order.
  FakeServer fake([&](const auto& cmd, bool* close) { return redis.Handle(cmd, close); });
  quarn_test::TempDir dir;
  const std::string file = dir.path() + "/reports";
  quarn_test::WriteFile(file, "x");
  const quarn_test::Run run =
      quarn_test::RunQuarn({"-port", fake.port_text(), "-reportPath", file, "-max-latency", "0"});
  EXPECT_EQ(run.status, 1);
  // The whole output is compared, not searched, so the same failure printed a second time by the
  // save would fail the test.
  EXPECT_EQ(run.out, "something wrong: cannot write the reports: cannot create the report folder " +
                         file + ": Not a directory\n");
}

// One option as the usage text lists it.
struct Listed {
  // Either "string", "uint" or empty; empty stands for a switch.
  std::string type;
  // Just the first line of text below the heading, with the default cut off. The default must
  // therefore end that line to be recognised.
  std::string description;
  // No value means the usage text names no default, which is kept apart from a default written as
  // an empty string.
  std::optional<std::string> default_value;  // unquoted
};

// Reads "  -name[, -alias] [type]\n        description (default X)\n"
// entries; a flag has no type.
std::map<std::string, Listed> ListedOptions(const std::string& usage) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < usage.size();) {
    // Clipping to the size handles a last line without a newline: start then becomes size + 1 and
    // the loop ends. Left as npos, eol + 1 would wrap to 0 and the loop would start over without
    // end.
    const size_t eol = std::min(usage.find('\n', start), usage.size());
    lines.push_back(usage.substr(start, eol - start));
    start = eol + 1;
  }
  std::map<std::string, Listed> listed;
  const std::string indent(8, ' ');
  // An entry needs the line after its heading, so the last line cannot be one. Writing the bound
  // as i + 1 also keeps an empty list from wrapping below zero.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const std::string& head = lines[i];
    // "  -h, -help" and "  -version" are checked on their own.
    if (!head.starts_with("  -") || head.starts_with("  -h, ") || head == "  -version" ||
        !lines[i + 1].starts_with(indent)) {
      continue;
    }
    // Position 3 is just after the two spaces and the dash. In "  -port, -p uint" the comma is at
    // 7, so the name is the 4 characters from 3, "port". A switch without an alias, such as "
    // -tls", has no comma or space left, and its name runs to the end of the line.
    const size_t name_end = std::min(head.find_first_of(", ", 3), head.size());
    const size_t last_space = head.rfind(' ');
    const std::string last = head.substr(last_space + 1);
    // For a switch the last word is the option name itself, which is neither type, so the type
    // stays empty.
    const std::string type = last == "string" || last == "uint" ? last : "";
    Listed l{type, lines[i + 1].substr(indent.size()), std::nullopt};
    // The search runs from the end, so that the word in brackets earlier in a description is not
    // taken for the default.
    const size_t d = l.description.rfind(" (default ");
    if (d != std::string::npos && l.description.ends_with(")")) {
      // The opening " (default " is 10 characters, and the closing bracket makes 11 to leave out.
      // In "The port of redis (default 6379)" d is 17 and the length 32, so the value is the 32 -
      // 17 - 11 = 4 characters from 27, "6379".
      std::string value = l.description.substr(d + 10, l.description.size() - d - 11);
      // Strings are quoted in the usage text and the parser's values are not, so "#,:" loses its
      // quotes before the two are compared. The size check keeps a single quote character from
      // counting as both the opening and the closing one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      l.default_value = value;
      l.description.resize(d);
    }
    listed[head.substr(3, name_end - 3)] = l;
  }
  return listed;
}

// The option names of the README's synopsis.
std::set<std::string> ReadmeOptions() {
  std::string readme;
  EXPECT_TRUE(quarn_test::ReadFile(QUARN_SOURCE_DIR "/README.md", &readme));
  const size_t start = readme.find("\nquarn [");
  const size_t end = readme.find("```", start);
  EXPECT_NE(start, std::string::npos);
  const std::string synopsis = readme.substr(start, end - start);
  std::set<std::string> names;
  // The name runs from after "[-" to the next space or closing bracket, so both "[-port uint]" and
  // "[-tls]" give a bare name. Moving at past the "[-" is also what makes the next search find the
  // following option and not the same one again.
  for (size_t at = synopsis.find("[-"); at != std::string::npos; at = synopsis.find("[-", at)) {
    at += 2;
    names.insert(synopsis.substr(at, synopsis.find_first_of(" ]", at) - at));
  }
  return names;
}

// Three lists of names must be equal: the usage text, the options Fields shows and the README's
// synopsis. An option added to one of them alone fails here. The defaults are then checked both
// ways, by leaving the option out and by giving the stated default.
TEST(Options, UsageListsEveryOptionWithTheDefaultTheParserUses) {
  const std::string usage = Usage("quarn");
  const std::map<std::string, Listed> listed = ListedOptions(usage);
  const std::map<std::string, std::string> defaults = Fields(Parse({}).options);

  std::set<std::string> listed_names, parsed_names;
  for (const auto& [name, l] : listed) listed_names.insert(name);
  for (const auto& [name, v] : defaults) parsed_names.insert(name);
  EXPECT_EQ(listed_names, parsed_names);
  EXPECT_EQ(listed_names, ReadmeOptions());
  // ListedOptions skips the help entry, so it is looked for directly.
  EXPECT_NE(usage.find("\n  -h, -help\n"), std::string::npos);

  for (const auto& [name, l] : listed) {
    SCOPED_TRACE(name);
    // An entry may lack a type just when IsFlag knows it as a switch; an option that takes a value
    // but does not say which kind fails.
    EXPECT_TRUE(l.type == "string" || l.type == "uint" || (l.type.empty() && IsFlag(name)))
        << l.type;
    EXPECT_FALSE(l.description.empty());
    // Without the option, the parser leaves what the usage text says, or
    // nothing where it names no default.
    ASSERT_TRUE(defaults.count(name));
    std::string want = l.default_value.value_or("");
    uint64_t bytes = 0;
    // The usage text may state this default with a unit while Fields shows bytes, so the text is
    // converted first: 64M, for example, would become 67108864. Other options are compared as
    // written.
    if (name == "max-memory" && ParseByteSize(want, &bytes)) want = std::to_string(bytes);
    EXPECT_EQ(defaults.at(name), want);
    if (l.default_value) {
      // Given as written, the default changes nothing.
      const Parsed p = Parse({"-" + name, *l.default_value});
      ASSERT_EQ(p.outcome, ParseOutcome::kRun) << p.error;
      // The whole map is compared, so giving one default must leave the other options alone too.
      EXPECT_EQ(Fields(p.options), defaults);
    }
  }
  const Parsed none = Parse({});
  // Fields shows the password's text but not whether one was given, so an empty default and an
  // empty password that was typed look alike there. This flag tells them apart.
  EXPECT_FALSE(none.options.password_given);
}

// Every SCAN, TTL and DEBUG OBJECT in the order the fake received them.
std::vector<std::vector<std::string>> SweepCommands(const std::vector<std::string>& options) {
  FakeRedis redis;
  std::vector<std::string> keys;
  // One index in three is divisible by 3, so of the 3000 keys 1000 start with "b#" and 2000 with
  // "a:". The two prefixes use the two default delimiters, and "nodelimiter" contains neither.
  for (int i = 0; i < 3000; ++i) keys.push_back((i % 3 ? "a:" : "b#") + std::to_string(i));
  keys.push_back("nodelimiter");
  // The first page points to cursor 9 and the page at 9 back to 0, so the sweep has to make a
  // second SCAN. The large first page gives a pipeline enough keys for its depth to show in the
  // order of commands.
  redis.pages[0]["0"] = {"9", keys};
  redis.pages[0]["9"] = {"0", {"c:1", "c|2"}};
  FakeServer fake([&](const auto& cmd, bool* close) { return redis.Handle(cmd, close); });
  quarn_test::TempDir dir;
  // The fake serves one connection at a time: no latency probe beside it.
  std::vector<std::string> args = {"-port",    fake.port_text(), "-reportPath",
                                   dir.path(), "-max-latency",   "0"};
  args.insert(args.end(), options.begin(), options.end());
  const quarn_test::Run run = quarn_test::RunQuarn(args);
  // These checks are EXPECT because the function returns a value, and an ASSERT can be used only
  // where the function returns void.
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");  // no progress line when stderr is not a terminal
  std::string report;
  EXPECT_TRUE(quarn_test::ReadFile(
      dir.path() + "/redis-analysis-127.0.0.1-" + fake.port_text() + "-0.csv", &report));
  // This proves that the sweep really ran before its commands are compared. 2000 keys at 10 bytes
  // each are 20,000 bytes, and 20,000 / 1024 is 19.531 KB.
  EXPECT_NE(report.find("\na:*,2000,19.531 KB,2000,0\n"), std::string::npos) << report;
  std::vector<std::vector<std::string>> commands = fake.Commands();
  // The size probe's key carries the process id.
  std::erase_if(commands, [](const auto& c) {
    // What remains must be identical between two runs with the same settings. A probe key left in
    // would differ with each process, and the equality test would fail for a reason that has
    // nothing to do with the options.
    return c[0] == "INFO" || c[0] == "SELECT" ||
           (c.size() == 3 && c[2].starts_with("quarn:probe:"));
  });
  return commands;
}

TEST(Options, TheToolDoesWithoutAnOptionWhatItsDefaultSays) {
  // The binary's own usage text, with each default spelled out, except the
  // address and folder the test must choose.
  const quarn_test::Run help = quarn_test::RunQuarn({"-h"});
  std::vector<std::string> spelled_out;
  for (const auto& [name, l] : ListedOptions(help.err)) {
    // Options without a stated default have nothing to spell out. -max-latency is left out because
    // SweepCommands has to set it to 0 for a fake that serves one connection.
    if (!l.default_value || name == "port" || name == "reportPath" || name == "max-latency") {
      continue;
    }
    spelled_out.push_back("-" + name);
    spelled_out.push_back(*l.default_value);
  }
  // Each option adds two entries, so this asks for at least 8 options. Without it, a usage text
  // that could not be read would give an empty list, and the comparison below would be of two
  // equal runs.
  ASSERT_GE(spelled_out.size(), 2 * 8u) << help.err;
  const auto without = SweepCommands({});
  EXPECT_EQ(without, SweepCommands(spelled_out));
  // The order of requests shows the depth of the pipeline, so a default
  // that differed would show.
  EXPECT_NE(without, SweepCommands({"-pipeline", "1023"}));
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

using namespace std::string_literals;
TEST(SplitDelimiters, CommasUnlessEscaped) {
  struct Case {
    std::string value;
    std::vector<std::string> delimiters;
  };
  // In the C++ source a backslash is doubled, so "\\,,:" is the text \,,: and splits into a comma
  // and a colon: the first comma is escaped, the second separates. Two commas in a row give an
  // empty delimiter, which is kept. A backslash before "[" is dropped, and a delimiter of several
  // bytes stays in one piece.
  const Case cases[] = {
      {"#,:", {"#", ":"}}, {"|,,;", {"|", "", ";"}},
      {"\\,", {","}},      {"\\,,:", {",", ":"}},
      {"\\\\", {"\\"}},    {"\\", {"\\"}},  // a lone trailing backslash is itself
      {"a\\", {"a\\"}},    {"\\[,:", {"[", ":"}},
      {"]", {"]"}},        {"\xe2\x86\x92", {"\xe2\x86\x92"}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitDelimiters(c.value), c.delimiters) << c.value;
}

using quarn_test::Parse;
using quarn_test::Parsed;

// The expected values are written out here, where UsageListsEveryOptionWithTheDefaultTheParserUses
// takes them from the usage text. A default changed in the parser and the usage text together
// passes there and fails here.
TEST(ParseOptions, Defaults) {
  const Parsed p = Parse({});
  ASSERT_EQ(p.outcome, ParseOutcome::kRun);
  EXPECT_EQ(p.options.ip, "127.0.0.1");
  EXPECT_EQ(p.options.port, 6379);
  EXPECT_EQ(p.options.password, "");
  EXPECT_EQ(p.options.prefixes, (std::vector<std::string>{"#", ":"}));
  EXPECT_EQ(p.options.reportPath, "./reports");
}

// One command line mixes one and two dashes with values given after "=" and as the next argument.
// The port is hexadecimal, 0x1A0B or 6667, and the empty piece in "|,,;" is kept as a delimiter.
TEST(ParseOptions, EveryForm) {
  const Parsed p = Parse({"-ip", "::1", "-port=0x1A0B", "--password", "s3cret", "--prefixes=|,,;",
                          "-reportPath", "/tmp/r"});
  ASSERT_EQ(p.outcome, ParseOutcome::kRun) << p.error;
  EXPECT_EQ(p.options.ip, "::1");
  EXPECT_EQ(p.options.port, 0x1A0B);
  EXPECT_EQ(p.options.password, "s3cret");
  EXPECT_EQ(p.options.prefixes, (std::vector<std::string>{"|", "", ";"}));
  EXPECT_EQ(p.options.reportPath, "/tmp/r");
}

// The shell expands `-rdb /backups/*.rdb` into one -rdb and the files
// after it: they are all read, and a stray word elsewhere is still an error.
TEST(ParseOptions, FilesAfterRdbOrMergeAreMoreOfThem) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> rdbs;
    std::vector<std::string> merges;
  };
  // File names are collected until the next option begins. Giving -rdb again adds to the list,
  // unlike -db, where the last one given replaces the earlier.
  const Case cases[] = {
      {{"-rdb", "a.rdb", "b.rdb", "c.rdb", "-format", "json"}, {"a.rdb", "b.rdb", "c.rdb"}, {}},
      {{"-format", "json", "-rdb=a.rdb", "b.rdb"}, {"a.rdb", "b.rdb"}, {}},
      {{"-rdb", "a.rdb", "-rdb", "b.rdb", "c.rdb"}, {"a.rdb", "b.rdb", "c.rdb"}, {}},
      {{"--merge", "x.json", "y.json", "-top", "3"}, {}, {"x.json", "y.json"}},
  };
  for (const Case& c : cases) {
    const Parsed p = Parse(c.args);
    ASSERT_EQ(p.outcome, ParseOutcome::kRun) << c.args[0] << ": " << p.error;
    EXPECT_EQ(p.options.rdbs, c.rdbs) << c.args[0];
    EXPECT_EQ(p.options.merges, c.merges) << c.args[0];
  }
  // The stray word is last in each row, since the check takes it from args.back(). In the second
  // row -format has ended the list of files. In the third -types takes no value, so b.rdb is not
  // its argument; -types is itself refused beside -rdb, yet the stray word is what must be
  // reported.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-format", "json", "a.rdb"},
                                             {"-rdb", "a.rdb", "-format", "json", "b.rdb"},
                                             {"-rdb", "a.rdb", "-types", "b.rdb"}}) {
    const Parsed p = Parse(args);
    EXPECT_EQ(p.outcome, ParseOutcome::kError) << args.back();
    EXPECT_NE(p.error.find("unexpected argument: " + args.back()), std::string::npos) << p.error;
  }
}

TEST(ParseOptions, NamesAreExactAndAliasesAreRedisClis) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
  };
  // A beginning of a name is refused even when it fits a single option, so a script cannot come to
  // depend on a short form that a later option would make ambiguous. -version=1 fails because the
  // option takes no value.
  const Case cases[] = {
      {{"-p", "6380"}, ParseOutcome::kRun},        {{"-a", "pw"}, ParseOutcome::kRun},
      {{"-n", "3"}, ParseOutcome::kRun},           {{"-version"}, ParseOutcome::kVersion},
      {{"--version"}, ParseOutcome::kVersion},     {{"-version=1"}, ParseOutcome::kError},
      {{"-po", "6380"}, ParseOutcome::kError},    // a prefix of -port
      {{"-pass", "pw"}, ParseOutcome::kError},    // of -password
      {{"-prefix", ":"}, ParseOutcome::kError},   // of -prefixes
      {{"-si", "memory"}, ParseOutcome::kError},  // of -size
      {{"-Port", "6380"}, ParseOutcome::kError},  // names are case-sensitive
      {{"---port", "6380"}, ParseOutcome::kError}, {{"-", "x"}, ParseOutcome::kError},
  };
  for (const Case& c : cases) {
    const Parsed p = Parse(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << c.args[0] << " " << p.error;
  }
  // The aliases must fill the same fields as the long names, including the flag that records that
  // a password was given.
  const Parsed p = Parse({"-p", "6380", "-a", "pw", "-n", "3,4"});
  EXPECT_EQ(p.options.port, 6380);
  EXPECT_EQ(p.options.password, "pw");
  EXPECT_TRUE(p.options.password_given);
  EXPECT_EQ(p.options.databases, (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(Parse({"-po", "1"}).error, "option not defined: -po (did you mean -port?)");
}

// A name not defined is still an error, but one that names the option it
// most likely meant: the same in other case, the only one it begins, or
// the one a typo or two away; none where nothing is near, or two are as
// near.
TEST(ParseOptions, ANameNotDefinedNamesTheOptionItLikelyMeant) {
  // The second string is the suggestion expected, and an empty one means the message must end
  // without any. -hepl shows that the help option is suggested too, although it is not among the
  // options Fields shows.
  const std::pair<std::string, std::string> cases[] = {
      {"-prot", "-port"},
      {"-Port", "-port"},
      {"-reportpath", "-reportPath"},
      {"--pipe", "-pipeline"},
      {"-paswword", "-password"},
      {"-formt", "-format"},
      {"-max-memroy", "-max-memory"},
      {"-fail-on-grow", "-fail-on-growth"},
      {"-hepl", "-help"},
      {"-xyz", ""},
      {"-tl", "-tls"},
      {"-to", ""},       // begins -top and -top-groups
      {"-ratexyz", ""},  // three edits from -rate
  };
  for (const auto& [arg, meant] : cases) {
    const Parsed p = Parse({arg, "1"});
    EXPECT_EQ(p.outcome, ParseOutcome::kError) << arg;
    // The full message is compared, so an unwanted suggestion fails as well. The suggestion has
    // one dash even where two were typed: --pipe is answered with -pipeline.
    EXPECT_EQ(p.error, "option not defined: " + arg +
                           (meant.empty() ? "" : " (did you mean " + meant + "?)"));
  }
}

TEST(ParseByteSize, UnitsAndBounds) {
  struct Case {
    std::string text;
    std::optional<uint64_t> want;
  };
  // Units are powers of 1024 in either case, with an optional B. 17179869183 is 2^34 - 1, so with
  // G it comes to 2^64 - 2^30 and still fits; one more G gives exactly 2^64, which does not.
  // Signs, spaces, fractions and a unit without a number are refused.
  const Case cases[] = {
      {"1024", 1024},
      {"1K", 1024},
      {"1k", 1024},
      {"1KB", 1024},
      {"1kb", 1024},
      {"512MB", 512ull << 20},
      {"1G", 1ull << 30},
      {"1g", 1ull << 30},
      {"0", 0},
      {"0G", 0},
      {"7B", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"17179869183G", 17179869183ull << 30},  // the largest count of G that fits
      {"17179869184G", std::nullopt},
      {"18446744073709551615G", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"1T", std::nullopt},
      {"1KK", std::nullopt},
      {"1BB", std::nullopt},
      {"1 K", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"", std::nullopt},
      {"B", std::nullopt},
      {"K", std::nullopt},
      {"1.5G", std::nullopt},
  };
  for (const Case& c : cases) {
    // No row expects 12345, so a parser that reports success without storing a value is caught.
    // What the variable holds after a refusal is not checked.
    uint64_t bytes = 12345;
    const bool ok = ParseByteSize(c.text, &bytes);
    EXPECT_EQ(ok, c.want.has_value()) << "'" << c.text << "'";
    if (ok && c.want) {
      EXPECT_EQ(bytes, *c.want) << c.text;
    }
  }
}

TEST(ParsePort, Bases) {
  struct Case {
    std::string text;
    std::optional<uint16_t> want;
  };
  // The base follows the prefix as in C: 0x18eb is 4096 + 2048 + 224 + 11 = 6379, and 014353 is
  // octal for the same number. That is why "08" is refused, 8 being no octal digit. 0x10000 is
  // 65536, one past the largest port.
  const Case cases[] = {
      {"6379", 6379},
      {"0x18eb", 6379},
      {"0X18EB", 6379},
      {"014353", 6379},
      {"0", 0},
      {"65535", 65535},
      {"65536", std::nullopt},
      {"0x10000", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"+1", std::nullopt},
      {"63 79", std::nullopt},
      {"08", std::nullopt},
      {"0x", std::nullopt},
      {"6379x", std::nullopt},
  };
  for (const Case& c : cases) {
    // The start value 1 appears in no row, so a port reported as parsed but not stored would show,
    // also in the row that expects 0.
    uint16_t port = 1;
    const bool ok = ParsePort(c.text, &port);
    EXPECT_EQ(ok, c.want.has_value()) << c.text;
    if (ok && c.want) {
      EXPECT_EQ(port, *c.want) << c.text;
    }
  }
}

TEST(ParseOptions, Errors) {
  struct Case {
    std::vector<std::string> args;
    ParseOutcome outcome;
  };
  const Case cases[] = {
      {{"-h"}, ParseOutcome::kHelp},
      {{"-help"}, ParseOutcome::kHelp},
      {{"--help"}, ParseOutcome::kHelp},
      {{"-nosuch", "1"}, ParseOutcome::kError},
      {{"-port"}, ParseOutcome::kError},
      {{"-port", "70000"}, ParseOutcome::kError},
      {{"-port", "abc"}, ParseOutcome::kError},
      {{"-prefixes", ","}, ParseOutcome::kError},
      {{"-prefixes="}, ParseOutcome::kError},
      {{"-reportPath="}, ParseOutcome::kError},
      {{"stray"}, ParseOutcome::kError},
  };
  for (const Case& c : cases) {
    const Parsed p = Parse(c.args);
    EXPECT_EQ(p.outcome, c.outcome) << c.args[0];
    // Help is an outcome of its own and not an error, so a message is asked for only where parsing
    // failed.
    if (c.outcome == ParseOutcome::kError) {
      EXPECT_FALSE(p.error.empty()) << c.args[0];
    }
  }
}

TEST(Usage, ListsEveryOptionWithDescriptionAndDefault) {
  const std::string u = Usage("quarn");
  // The strings are looked for anywhere in the text, so their order is not tested. "The password
  // of redis" is wanted a second time with a newline directly after it, which shows that no
  // default is printed for the password.
  for (const char* want :
       {"-ip string",
        "The host of redis (default \"127.0.0.1\")",
        "-port, -p uint",
        "The port of redis (default 6379)",
        "-password, -a string",
        "The password of redis",
        "-prefixes string",
        "The prefixes list of redis key, be split by ',', special pattern characters need to "
        "escape by '\\' (default \"#,:\")",
        "-reportPath string",
        "The csv file path of analysis result (default \"./reports\")",
        "The password of redis\n",
        "-pipeline uint",
        "-retries uint",
        "-timeout uint",
        "-user string",
        "-size string",
        "-rate uint",
        "-db, -n string",
        "-progress string",
        "REDISCLI_AUTH"}) {
    EXPECT_NE(u.find(want), std::string::npos) << want;
  }
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

// Asking for help ends like a wrong option: status 2, the usage on standard error and nothing on
// standard output, so a caller that reads the output gets no usage text mixed into it.
TEST(Binary, OptionErrorsAndHelpExitTwoWithTheUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"-help"}, {"-nosuch"}, {"-port", "65536"}, {"-port"}, {"-prefixes", ""}};
  for (const auto& args : cases) {
    const quarn_test::Run run = quarn_test::RunQuarn(args);
    EXPECT_EQ(run.status, 2) << args[0];
    EXPECT_EQ(run.out, "") << args[0];
    EXPECT_NE(run.err.find("-reportPath string"), std::string::npos) << args[0];
  }
  const quarn_test::Run run = quarn_test::RunQuarn({"-port", "0x10000"});
  // The message must open standard error, ahead of the usage text, and show the value as it was
  // typed rather than as 65536.
  EXPECT_EQ(run.err.rfind("invalid value \"0x10000\" for -port", 0), 0u) << run.err;
}

TEST(ParseOptions, ClusterOptions) {
  Parsed p = Parse({});
  EXPECT_EQ(p.options.cluster, ClusterMode::kAuto);
  EXPECT_FALSE(p.options.replicas);
  EXPECT_EQ(p.options.parallel, 0u) << "every shard";
  // 256 is the largest number -parallel takes; the refused 257 below is one past it.
  p = Parse({"-cluster", "no", "-replicas", "-parallel=256"});
  ASSERT_EQ(p.outcome, ParseOutcome::kRun) << p.error;
  EXPECT_EQ(p.options.cluster, ClusterMode::kNo);
  EXPECT_TRUE(p.options.replicas);
  EXPECT_EQ(p.options.parallel, 256u);
  EXPECT_EQ(Parse({"-cluster", "yes"}).options.cluster, ClusterMode::kYes);
  // A typed 0 is refused although 0 is what the field holds by default, so "every shard" is asked
  // for by leaving -parallel out. The first row names its vector type because a list made of
  // nothing but braced rows would give the loop no element type to deduce.
  for (const std::vector<std::string>& bad : {std::vector<std::string>{"-cluster", "maybe"},
                                              {"-replicas=1"},
                                              {"-parallel", "0"},
                                              {"-parallel", "257"},
                                              {"-cluster"}}) {
    const Parsed q = Parse(bad);
    EXPECT_EQ(q.outcome, ParseOutcome::kError) << bad[0];
    EXPECT_FALSE(q.error.empty());
  }
}

}  // namespace
}  // namespace quarn
