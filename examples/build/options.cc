/*
 * Turns the command line into a filled Options, and holds the one table from which the parser, the
 * usage text, the manual page and the completion are all made. Each table entry carries its names,
 * its texts and a reader that checks a value and stores it. ParseOptions first runs the defaults
 * through those readers, then the arguments from left to right, noting the main name of each
 * option given. Only after the last argument are combinations checked and the parts of a URI
 * filled in, so the order of the options does not matter to either. Readers report a refusal by
 * returning false with the message in error, and parsing stops at the first one.
 */
#include "examples/build/options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <utility>

#include "analysis.h"
#include "defaults.h"
#include "grouping/spill.h"
#include "sources/sentinel.h"
#include "storages/uri.h"

#ifndef QUARN_VERSION
// Used when the build defines no version; VersionLine then gives "quarn unknown".
#define QUARN_VERSION "unknown"
#endif

namespace quarn {

namespace {

// The limits here are inclusive and appear in the error message as they stand.
constexpr uint64_t kMaxPipeline = 100000;
constexpr uint64_t kMaxRetries = 100;
// In seconds, so a day at most.
constexpr uint64_t kMaxTimeout = 86400;
constexpr uint64_t kMaxTop = 100000;
constexpr uint64_t kMaxTopGroups = 100000;
constexpr uint64_t kMaxParallel = 256;
// In milliseconds, as is the limit on latency below: a minute at most.
constexpr uint64_t kMaxBlock = 60000;
constexpr uint64_t kMaxLatency = 60000;

// The last argument has to be a noun phrase, as " is needed" follows it: invalid value "x" for
// -port: a number from 0 to 65535 is needed.
std::string Invalid(std::string_view value, std::string_view name, std::string_view needed) {
  std::string e = "invalid value \"";
  e += value;
  e += "\" for -";
  e += name;
  e += ": ";
  e += needed;
  e += " is needed";
  return e;
}

// Reads a whole number from low to high for the option called name.
bool ParseBounded(std::string_view text, std::string_view name, uint64_t low, uint64_t high,
                  uint64_t* value, std::string* error) {
  // Read into a local, so that a refused text leaves the caller's value as it was.
  uint64_t n = 0;
  if (!storages::ParseUint64(text, &n) || n < low || n > high) {
    *error =
        Invalid(text, name, "a number from " + std::to_string(low) + " to " + std::to_string(high));
    return false;
  }
  *value = n;
  return true;
}

// Keeps empty pieces: "0,,3" gives "0", "" and "3", and an empty value gives one empty piece, so
// the result has at least one element. It knows no escapes; SplitDelimiters does.
std::vector<std::string> SplitAtCommas(std::string_view value) {
  std::vector<std::string> pieces;
  while (true) {
    const size_t comma = value.find(',');
    // With no comma left, the length is npos and substr takes the whole rest, so the last piece is
    // stored before the loop ends.
    pieces.emplace_back(value.substr(0, comma));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return pieces;
}

// Reads one of the named choices for the option called name.
template <typename T>
bool ParseChoice(std::string_view text, std::string_view name,
                 std::initializer_list<std::pair<std::string_view, T>> choices, T* value,
                 std::string* error) {
  // Collected during the search for the error message, so the message lists the choices in the
  // order the caller gave them.
  std::string names;
  for (const auto& [choice, v] : choices) {
    // The comparison is exact, case included: "Auto" is refused where "auto" is a choice.
    if (text == choice) {
      *value = v;
      return true;
    }
    if (!names.empty()) names += ", ";
    names += choice;
  }
  *error = Invalid(text, name, "one of " + names);
  return false;
}

// Puts quotes around a text default for display. SetDefaults takes them off again before it hands
// the value to the reader.
std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// A text option stored as it is.
OptionSpec Text(std::string name, std::string description, std::string_view default_value,
                std::string Options::*field) {
  // A caller may pass nullptr as field when it replaces set before the entry is used, as -prefixes
  // and -reportPath do; the reader made here would dereference it.
  OptionSpec o;
  o.name = std::move(name);
  o.type = "string";
  o.description = std::move(description);
  // Without a default the member stays empty, and then no "(default ...)" is printed and
  // SetDefaults skips the option.
  if (!default_value.empty()) o.default_value = Quoted(default_value);
  o.set = [field](std::string_view v, Options* options, std::string*) {
    options->*field = v;
    return true;
  };
  return o;
}

// A whole number from low to high.
template <typename T>
OptionSpec Number(std::string name, std::string description, T default_value, uint64_t low,
                  uint64_t high, T Options::*field) {
  OptionSpec o;
  o.name = std::move(name);
  o.type = "uint";
  o.description = std::move(description);
  // The default is not compared with low and high here, but SetDefaults reads it back through set,
  // so one outside the range would make every parse fail.
  o.default_value = std::to_string(default_value);
  // The reader outlives this function, so it keeps its own copy of the name. It is copied from
  // o.name, as name was moved from above.
  o.set = [field, low, high, n = o.name](std::string_view v, Options* options, std::string* error) {
    uint64_t value = 0;
    if (!ParseBounded(v, n, low, high, &value, error)) return false;
    // The caller has to choose a high that fits T, or the cast would change the value. For
    // -retries, an int, it is 100.
    options->*field = static_cast<T>(value);
    return true;
  };
  return o;
}

// The table of every option, in the order the usage text lists them. Long,
// because it is the one place each option is stated: one entry each.
std::vector<OptionSpec> MakeTable() {
  // The order of the entries is also their order in the usage text, the manual page and the
  // completion.
  std::vector<OptionSpec> t;
  t.push_back(Text("ip", "The host of redis", kDefaultIp, &Options::ip));

  OptionSpec port;
  port.name = "port";
  port.aliases = {"p"};
  port.type = "uint";
  port.description = "The port of redis";
  port.default_value = std::to_string(kDefaultPort);
  // The port has a reader of its own because ParsePort also takes hexadecimal and octal: 0x18EB is
  // 6379.
  port.set = [](std::string_view v, Options* o, std::string* error) {
    if (ParsePort(v, &o->port)) return true;
    *error = Invalid(v, "port", "a number from 0 to 65535");
    return false;
  };
  t.push_back(std::move(port));

  OptionSpec password = Text("password", "The password of redis", "", &Options::password);
  password.aliases = {"a"};
  password.set = [](std::string_view v, Options* o, std::string*) {
    o->password = v;
    // Kept apart from the text, because an empty password given on purpose is not the same as
    // none: with none, the environment is asked.
    o->password_given = true;
    return true;
  };
  t.push_back(std::move(password));

  OptionSpec prefixes = Text("prefixes",
                             "The prefixes list of redis key, be split by ',', special pattern "
                             "characters need to escape by '\\'",
                             kDefaultPrefixes, nullptr);
  prefixes.set = [](std::string_view v, Options* o, std::string* error) {
    // Split with escapes honoured, so that a comma can itself be a delimiter.
    o->prefixes = SplitDelimiters(v);
    // A value can split into pieces and still leave no delimiter to use. It is refused here,
    // before a sweep that could group nothing.
    if (MakeDelimiters(o->prefixes).empty()) {
      *error =
          "invalid value \"" + std::string(v) + "\" for -prefixes: no delimiter to group keys by";
      return false;
    }
    return true;
  };
  t.push_back(std::move(prefixes));

  OptionSpec report_path =
      Text("reportPath", "The csv file path of analysis result", kDefaultReportPath, nullptr);
  // Marks the value as a path, for which the completion offers file and folder names.
  report_path.path = true;
  report_path.set = [](std::string_view v, Options* o, std::string* error) {
    if (v.empty()) {
      *error = "invalid value \"\" for -reportPath: a folder is needed";
      return false;
    }
    o->reportPath = v;
    return true;
  };
  t.push_back(std::move(report_path));

  // The least is 1, not 0: one request at a time is the slowest mode there is.
  t.push_back(Number<uint64_t>("pipeline",
                               "How many keys' TTL and DEBUG OBJECT requests may be in flight at "
                               "once; 1 sends one request at a time and waits for each reply",
                               kDefaultPipeline, 1, kMaxPipeline, &Options::pipeline));
  t.push_back(Number<int>("retries",
                          "How often a dropped connection, a loading or busy server, a replica "
                          "that serves nothing while its link is down, or a refused page is tried "
                          "again, waiting 0.1 s, then twice as long each time up to 5 s; the count "
                          "starts anew after each page",
                          kDefaultRetries, 0, kMaxRetries, &Options::retries));
  t.push_back(Number<uint64_t>(
      "timeout", "Seconds to wait for the connection and for each reply; 0 waits for ever",
      kDefaultTimeoutSeconds, 0, kMaxTimeout, &Options::timeout));
  t.push_back(Text("user",
                   "The ACL user of redis: AUTH sends it with the password (Redis 6 and later)", "",
                   &Options::user));

  OptionSpec size;
  size.name = "size";
  size.type = "string";
  size.description =
      "What a group's Size adds up: serialized (DEBUG OBJECT's serialized length), memory "
      "(MEMORY USAGE with all elements, which works where DEBUG is refused; from an RDB file, "
      "modelled), auto (serialized where the server allows DEBUG, memory otherwise; from an RDB "
      "file, serialized) or both (serialized, with memory beside it in the JSON and HTML "
      "reports)";
  size.default_value = Quoted(kDefaultSize);
  // The names stand twice, here for the manual page and the completion and below for the reader. A
  // new choice has to be added to both, or it is shown but refused, or accepted but not shown.
  size.choices = {"serialized", "memory", "auto", "both"};
  size.set = [](std::string_view v, Options* o, std::string* error) {
    return ParseChoice(v, "size",
                       {{"serialized", SizeMetric::kSerialized},
                        {"memory", SizeMetric::kMemory},
                        {"auto", SizeMetric::kAuto},
                        {"both", SizeMetric::kBoth}},
                       &o->size, error);
  };
  t.push_back(std::move(size));

  t.push_back(Number<uint64_t>(
      "max-block",
      "No request keeps the server busy longer than this many milliseconds: a key whose exact "
      "size would cost more is estimated from a bounded sample of its elements, and SCAN asks "
      "for fewer keys at a time; 0 asks every size exactly",
      kDefaultMaxBlockMs, 0, kMaxBlock, &Options::max_block));
  t.push_back(Number<uint64_t>(
      "max-latency",
      "Other clients' latency rises by at most about this many milliseconds: the keys in "
      "flight follow the server's queue, read from the sweep's own round trips and a second "
      "connection's PING every few milliseconds; 0 is full speed",
      kDefaultMaxLatencyMs, 0, kMaxLatency, &Options::max_latency));
  // The upper bound is the whole range of the type, so only a text that is no such number is
  // refused.
  t.push_back(Number<uint64_t>("rate",
                               "At most this many keys asked about per second (on each node of a "
                               "cluster), to keep the load on a busy server known; 0 is no limit",
                               kDefaultRate, 0, UINT64_MAX, &Options::rate));

  OptionSpec db;
  db.name = "db";
  db.aliases = {"n"};
  db.type = "string";
  db.description =
      "The databases to sweep, as numbers separated by ','; by default every database the server "
      "lists";
  db.set = [](std::string_view v, Options* o, std::string* error) {
    // Cleared first, so that a later -db replaces an earlier one: "-db 0 -db 3" leaves only 3.
    // With the option not given, the list stays empty, which stands for every database.
    o->databases.clear();
    for (const std::string& piece : SplitAtCommas(v)) {
      uint64_t n = 0;
      // The message shows the whole list and not only the piece that failed, as that is what the
      // user typed.
      if (!storages::ParseUint64(piece, &n)) {
        *error = Invalid(v, "db", "database numbers separated by ','");
        return false;
      }
      o->databases.push_back(n);
    }
    return true;
  };
  t.push_back(std::move(db));

  OptionSpec progress;
  progress.name = "progress";
  progress.type = "string";
  progress.description =
      "A live progress line on stderr: auto (when stderr is a terminal), always or never";
  progress.default_value = Quoted(kDefaultProgress);
  progress.choices = {"auto", "always", "never"};
  progress.set = [](std::string_view v, Options* o, std::string* error) {
    return ParseChoice(
        v, "progress",
        {{"auto", Progress::kAuto}, {"always", Progress::kAlways}, {"never", Progress::kNever}},
        &o->progress, error);
  };
  t.push_back(std::move(progress));

  OptionSpec rdb = Text("rdb",
                        "Read this RDB file instead of asking a server ('-' for standard input, "
                        "a pipe such as <(redis-cli --rdb -) as it comes); TTLs are those left "
                        "when the file was written. Given more than once, followed by more files "
                        "(as the shell expands a glob), or a folder (its *.rdb files), or a "
                        "quoted glob: the files are read side by side (-parallel) "
                        "and their groups merged into one report per database",
                        "", &Options::rdb);
  rdb.path = true;
  rdb.set = [](std::string_view v, Options* o, std::string* error) {
    // An empty name (a shell variable left empty) must not read as no
    // -rdb at all: the run would sweep the server at the default address.
    if (v.empty()) {
      *error = "invalid value \"\" for -rdb: a file, '-', a folder or a glob is needed";
      return false;
    }
    // The first name is stored twice: rdb says that files are read at all, which is what
    // CheckCombinations tests, and rdbs holds all of them. For "-rdb a.rdb b.rdb", rdb is a.rdb
    // and rdbs holds both. The test must come before the line below, which ends the emptiness.
    if (o->rdbs.empty()) o->rdb = v;
    o->rdbs.emplace_back(v);
    return true;
  };
  t.push_back(std::move(rdb));

  OptionSpec merge;
  merge.name = "merge";
  merge.type = "string";
  merge.description =
      "Read this JSON report of an earlier run instead of asking a server; given more than once, "
      "followed by more reports (as the shell expands a glob), or a folder (its *.json files), or "
      "a quoted glob: the reports are merged into the reports "
      "one run over all of them would write. Runs of other size metrics, delimiters or filters "
      "do not merge";
  merge.path = true;
  merge.set = [](std::string_view v, Options* o, std::string*) {
    // Adds and does not replace, unlike most repeated options, because each further report on the
    // command line comes through this reader too.
    o->merges.emplace_back(v);
    return true;
  };
  t.push_back(std::move(merge));

  OptionSpec format;
  format.name = "format";
  format.type = "string";
  format.description =
      "The reports to write, separated by ',': csv (one file per database), json, html and prom "
      "(one file per run; prom: metrics in the Prometheus text format), table (the largest "
      "groups on standard output)";
  format.default_value = Quoted(kDefaultFormat);
  format.choices = {"csv", "json", "html", "prom", "table"};
  format.set = [](std::string_view v, Options* o, std::string* error) {
    // The default has already been through this reader, so without the clearing "-format json"
    // would write the CSV reports as well.
    o->formats.clear();
    for (const std::string& f : SplitAtCommas(v)) {
      // An empty piece, as in "csv,,json", equals none of the names and is refused too.
      if (f != "csv" && f != "json" && f != "html" && f != "prom" && f != "table") {
        *error = Invalid(v, "format", "a list of csv, json, html, prom and table");
        return false;
      }
      // A format named twice is kept once, at its first place: "json,csv,json" gives json and csv.
      if (std::find(o->formats.begin(), o->formats.end(), f) == o->formats.end()) {
        o->formats.push_back(f);
      }
    }
    return true;
  };
  t.push_back(std::move(format));

  t.push_back(Number<uint64_t>(
      "top", "How many of each database's biggest keys the JSON and HTML reports list", kDefaultTop,
      0, kMaxTop, &Options::top));

  // At least 1, where -top may be 0.
  t.push_back(Number<uint64_t>(
      "top-groups",
      "How many of each database's largest groups are series of their own in the prom report "
      "(the others add up in the group \"other\") and rows of the table",
      kDefaultTopGroups, 1, kMaxTopGroups, &Options::top_groups));

  t.push_back(Text("match",
                   "Only keys matching this glob pattern (as SCAN MATCH reads it: * ? [abc] \\x), "
                   "asked of the server as its MATCH; the delimiters still apply; * alone is no "
                   "filter",
                   "", &Options::match));

  OptionSpec type;
  type.name = "type";
  type.type = "string";
  // The value is a list, but the choices name single types, and the completion offers those.
  type.choices = {"string", "list", "set", "zset", "hash", "stream"};
  type.description =
      "Only keys of these types, separated by ',': string, list, set, zset, hash, stream (one "
      "type is asked of the server as SCAN ... TYPE; several, or a server before Redis 6, have "
      "each key's TYPE asked); all six is no filter";
  type.set = [](std::string_view v, Options* o, std::string* error) {
    // Starts afresh, so that a second -type replaces the first.
    o->wanted_types.clear();
    for (const std::string& name : SplitAtCommas(v)) {
      const KeyType t = KeyTypeOf(name);
      // KeyTypeOf answers with one of these two for a name that is none of the six types, so it is
      // not a valid filter.
      if (t == KeyType::kOther || t == KeyType::kUnknown) {
        *error = Invalid(v, "type", "a list of string, list, set, zset, hash and stream");
        return false;
      }
      if (std::find(o->wanted_types.begin(), o->wanted_types.end(), t) == o->wanted_types.end()) {
        o->wanted_types.push_back(t);
      }
    }
    if (o->wanted_types.empty()) {
      *error = Invalid(v, "type", "a list of string, list, set, zset, hash and stream");
      return false;
    }
    return true;
  };
  t.push_back(std::move(type));

  OptionSpec min_size;
  min_size.name = "min-size";
  min_size.type = "string";
  min_size.description =
      "The biggest keys the JSON and HTML reports list are of at least this size (such as 1MB)";
  // Written without quotes, as the numbers are; SetDefaults reads both forms.
  min_size.default_value = "0";
  min_size.set = [](std::string_view v, Options* o, std::string* error) {
    // ParseByteSize writes its result only when it succeeds, so the member can be passed directly.
    if (!ParseByteSize(v, &o->min_size)) {
      *error = Invalid(v, "min-size", "a size such as 4096, 512KB or 1MB");
      return false;
    }
    return true;
  };
  t.push_back(std::move(min_size));

  OptionSpec types;
  types.name = "types";
  // No type is set in this entry. An empty type marks a flag: ParseOptions then refuses a value
  // and calls the reader with an empty one.
  types.description =
      "Also ask each key's TYPE, for the types of each group in the JSON and HTML reports (one "
      "more command per key)";
  types.set = [](std::string_view, Options* o, std::string*) {
    o->types = true;
    return true;
  };
  t.push_back(std::move(types));

  OptionSpec facts;
  facts.name = "facts";
  facts.description =
      "Also learn each key's element count, encoding and idle time or LFU counter, and each "
      "group's size spread, for the JSON and HTML reports (live: a few more commands per key; "
      "from an RDB file: free)";
  facts.set = [](std::string_view, Options* o, std::string*) {
    o->facts = true;
    return true;
  };
  t.push_back(std::move(facts));

  OptionSpec max_memory;
  max_memory.name = "max-memory";
  max_memory.type = "string";
  max_memory.description =
      "How much memory the groups of a database (with -merge, those of the reports being read) "
      "may take before they go through scratch files (in TMPDIR, or the report folder), in "
      "bytes or with K, M or G (powers of 1024, B optional: 512MB, 1G), at least 4M; 0 for no "
      "limit. The reports stay exact";
  max_memory.default_value = Quoted(kDefaultMaxMemory);
  max_memory.set = [](std::string_view v, Options* o, std::string* error) {
    // Held in a local until it has passed both checks, as a size can be well formed and still too
    // small.
    uint64_t bytes = 0;
    if (!ParseByteSize(v, &bytes)) {
      *error = Invalid(v, "max-memory", "a size such as 1G, 512MB or 67108864");
      return false;
    }
    // Zero is below the least ceiling but means no limit, so it has to be let through by name.
    if (bytes == 0 || bytes >= kMinSpillCeiling) {
      o->max_memory = bytes;
      return true;
    }
    // Below it the scratch files' own buffers would take more than the
    // groups are allowed, and the spill would only split and split again.
    std::string e = "invalid value \"" + std::string(v) + "\" for -max-memory: below the least " +
                    "ceiling, " + FormatHumanSize(kMinSpillCeiling) +
                    ", under which the scratch files' own buffers would not fit";
    // Tells "512", where a unit was probably forgotten, from "512K", where one was meant. The
    // first gets the hint "512M for megabytes?", the second only the message about the least
    // ceiling.
    const bool bare = v.find_first_not_of("0123456789") == std::string_view::npos;
    // The hint stops at a bare number of 1048576, which looks like a count of bytes written on
    // purpose.
    if (bare && bytes < (uint64_t{1} << 20)) {
      e += " (a bare number is bytes: " + std::string(v) + "M for megabytes?)";
    }
    *error = e + "; 0 for no limit";
    return false;
  };
  t.push_back(std::move(max_memory));

  t.push_back(Number<uint64_t>(
      "depth",
      "How many segments of the key names the prefix tree of the JSON and HTML reports keeps, "
      "the last one included (a key with more counts at its deepest kept node); 0 for no tree",
      kDefaultDepth, 0, 255, &Options::depth));
  t.push_back(Number<uint64_t>(
      "fold",
      "A node of the prefix tree with more children than this has them all folded into one "
      "child *, as identifiers (digits, UUIDs, hex, tokens, dates, IPv4) always are; 0 folds "
      "nothing and keeps every segment as it is",
      kDefaultFold, 0, UINT32_MAX, &Options::fold));
  // How deep this may go depends on -depth, which can come later on the command line, so
  // CheckCombinations compares the two.
  t.push_back(Number<uint64_t>(
      "csv-depth",
      "The CSV reports hold the groups at this level of the prefix tree instead (a key with "
      "fewer levels counts at its last one), in the same columns; 0 for the groups by the "
      "earliest delimiter",
      uint64_t{0}, 0, 255, &Options::csv_depth));

  OptionSpec socket =
      Text("socket", "A Unix socket of redis to connect to, instead of -ip and -port", "",
           &Options::socket);
  socket.aliases = {"s"};
  socket.path = true;
  socket.set = [](std::string_view v, Options* o, std::string* error) {
    // Empty, it would read as no -socket: TCP to the default address.
    if (v.empty()) {
      *error = "invalid value \"\" for -socket: the path of a Unix socket is needed";
      return false;
    }
    o->socket = v;
    return true;
  };
  t.push_back(std::move(socket));

  OptionSpec uri = Text("uri",
                        "The server as a URI: redis://[[user][:password]@]host[:port][/db], or "
                        "rediss:// for TLS; options given beside it override its parts",
                        "", &Options::uri);
  uri.aliases = {"u"};
  uri.set = [](std::string_view v, Options* o, std::string* error) {
    // Parsed here only to refuse a bad URI at once. The parts are not stored yet, because options
    // that come later still have to win over them; ApplyUri parses it again at the end.
    storages::RedisUri parsed;
    // The value may hold a password: it is not repeated in the message.
    if (Status s = storages::ParseRedisUri(v, &parsed); !s.ok()) {
      *error = "invalid value for -uri: " + s.ToString();
      return false;
    }
    o->uri = v;
    return true;
  };
  t.push_back(std::move(uri));

  // Makes an entry without a type, which is how the rest of the code knows a flag. The member is
  // captured by value, since the reader is called long after this function has returned.
  auto flag = [](std::string name, std::string description, bool Options::*field) {
    OptionSpec o;
    o.name = std::move(name);
    o.description = std::move(description);
    o.set = [field](std::string_view, Options* options, std::string*) {
      options->*field = true;
      return true;
    };
    return o;
  };
  t.push_back(flag("tls", "Connect with TLS", &Options::tls));
  // A text option whose value is also completed as a path; its reader is the plain one and accepts
  // what it is given.
  auto file = [](std::string name, std::string description, std::string Options::*field) {
    OptionSpec o = Text(std::move(name), std::move(description), "", field);
    o.path = true;
    return o;
  };
  t.push_back(file("cacert", "A file of the CA certificates to trust (default: the system's store)",
                   &Options::cacert));
  t.push_back(file("cacertdir",
                   "A folder of the CA certificates to trust (hashed, as c_rehash makes it)",
                   &Options::cacertdir));
  t.push_back(file("cert",
                   "A client certificate, for servers that require one (tls-auth-clients yes)",
                   &Options::cert));
  t.push_back(file("key", "The private key of the client certificate", &Options::key));
  t.push_back(Text("sni", "The server name sent in TLS (default: the host, when it is a name)", "",
                   &Options::sni));
  t.push_back(flag("insecure",
                   "Skip the checks of the server's certificate (its CA, name and dates)",
                   &Options::insecure));

  OptionSpec baseline = Text("baseline",
                             "A JSON report of an earlier run of the same server: this run's JSON "
                             "and HTML reports then show what changed since",
                             "", &Options::baseline);
  baseline.path = true;
  baseline.set = [](std::string_view v, Options* o, std::string* error) {
    // Empty, it would read as no -baseline: nothing compared, and said so
    // nowhere.
    if (v.empty()) {
      *error = "invalid value \"\" for -baseline: a JSON report of an earlier run is needed";
      return false;
    }
    o->baseline = v;
    return true;
  };
  t.push_back(std::move(baseline));

  OptionSpec growth;
  growth.name = "fail-on-growth";
  growth.type = "string";
  growth.description =
      "With -baseline: after writing every report, end with status 3 when a group grew by more "
      "than PCT percent and more than MIN bytes (PCT[:MIN], MIN a size such as 10MB; a group the "
      "baseline lacks grew from 0)";
  growth.set = [](std::string_view v, Options* o, std::string* error) {
    // Without a colon the position is npos, so the percentage is the whole value and the bound in
    // bytes stays 0. "20:10MB" gives 20 percent and 10485760 bytes.
    const size_t colon = v.find(':');
    // Kept as written: a double holds no 0.57, and a group that grew by
    // exactly the bound would be past it.
    const std::optional<GrowthPercent> percent = ParsePercent(v.substr(0, colon));
    uint64_t min = 0;
    // The ceiling of 1000000000 percent is inclusive, and the fraction is a string of digits, so
    // it needs a look of its own: 1000000000.0 passes and 1000000000.5 does not. The size is read
    // only when there is a colon.
    if (!percent || percent->whole > 1000000000 ||
        (percent->whole == 1000000000 &&
         percent->fraction.find_first_not_of('0') != std::string::npos) ||
        (colon != std::string_view::npos && !ParseByteSize(v.substr(colon + 1), &min))) {
      *error = Invalid(v, "fail-on-growth", "PCT[:MIN], such as 20 or 20:10MB");
      return false;
    }
    // The three members are set together after all checks. fail_on_growth is needed beside the
    // bounds because "0" is a valid bound and cannot stand for not given.
    o->growth_percent = *percent;
    o->growth_bytes = min;
    o->fail_on_growth = true;
    return true;
  };
  t.push_back(std::move(growth));
  OptionSpec cluster;
  cluster.name = "cluster";
  cluster.type = "string";
  cluster.description =
      "Whether a Redis Cluster node given is swept with its whole cluster, every shard at once, "
      "into one report per database: auto (when the server is a cluster node), yes (fails when "
      "it is none) or no (the node alone)";
  cluster.default_value = Quoted(kDefaultCluster);
  cluster.choices = {"auto", "yes", "no"};
  cluster.set = [](std::string_view v, Options* o, std::string* error) {
    return ParseChoice(
        v, "cluster",
        {{"auto", ClusterMode::kAuto}, {"yes", ClusterMode::kYes}, {"no", ClusterMode::kNo}},
        &o->cluster, error);
  };
  t.push_back(std::move(cluster));

  OptionSpec replicas;
  replicas.name = "replicas";
  replicas.description =
      "In a cluster, sweep each shard on one of its replicas (READONLY), or on its primary when "
      "it has no online replica, to keep the load off the primaries";
  replicas.set = [](std::string_view, Options* o, std::string*) {
    o->replicas = true;
    return true;
  };
  t.push_back(std::move(replicas));

  OptionSpec sentinel;
  sentinel.name = "sentinel";
  sentinel.type = "string";
  sentinel.description =
      "Find the server through these Redis Sentinels (HOST:PORT, separated by ','; [::1]:26379 "
      "for IPv6), asked in turn for the primary named by -master (with -replicas, a healthy "
      "replica); a failover mid-sweep asks them again";
  // Whether -master came with it cannot be known here, as it may still follow; CheckCombinations
  // asks for the pair.
  sentinel.set = [](std::string_view v, Options* o, std::string* error) {
    if (!ParseSentinels(v, &o->sentinels)) {
      *error = Invalid(v, "sentinel", "HOST:PORT[,HOST:PORT...]");
      return false;
    }
    return true;
  };
  t.push_back(std::move(sentinel));
  t.push_back(Text("master",
                   "With -sentinel: the name the Sentinels monitor the primary by; the "
                   "reports are named after it",
                   "", &Options::master));
  t.push_back(Text("sentinel-user", "With -sentinel: an ACL user for AUTH to the Sentinels", "",
                   &Options::sentinel_user));
  t.push_back(Text("sentinel-password",
                   "With -sentinel: the Sentinels' password (when not given, the environment "
                   "variable QUARN_SENTINEL_PASSWORD if it is set)",
                   "", &Options::sentinel_password));

  // The least value is 1 although the default is 0: the user cannot type the 0 that stands for the
  // choice made at run time.
  OptionSpec parallel = Number<uint64_t>(
      "parallel",
      "In a cluster, how many shards are swept at once, each on its own connection; by default "
      "all of them, at most " +
          std::to_string(kDefaultParallelShards) +
          ". With several -rdb files or -merge reports, how many are read at once; by default as "
          "many as there are cores (-merge reads fewer when -max-memory would leave each less "
          "than 16 MB). With one -rdb file, how many threads read it and count its keys; by "
          "default " +
          std::to_string(kDefaultRdbThreads) + " (1: the reader alone)",
      0, 1, kMaxParallel, &Options::parallel);
  // The line also keeps SetDefaults away from this option. Left at "0", the default would go to a
  // reader that starts at 1, and every run would end with an error.
  parallel.default_value.clear();  // 0 stands for "all shards", not a value to give
  t.push_back(std::move(parallel));
  return t;
}

// Looks for an exact name or alias and returns the entry itself, which stays valid because the
// table is static; nullptr when there is none. The options of StandaloneOptions are not found
// here, and ParseOptions deals with them before it calls.
const OptionSpec* Find(std::string_view name) {
  for (const OptionSpec& o : OptionTable()) {
    if (o.name == name) return &o;
    for (const std::string& a : o.aliases) {
      if (a == name) return &o;
    }
  }
  return nullptr;
}

// The edits (a byte added, dropped, changed, or two side by side swapped)
// that make a into b.
size_t Edits(std::string_view a, std::string_view b) {
  // d[i][j] is the number of edits between the first i characters of a and the first j of b. The
  // extra row and column stand for the empty beginnings.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  // Reaching an empty text from i characters takes i removals, and the next line is the same for
  // additions.
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      // The three ways to get here are to drop a character of a, to add one of b, or to pair the
      // two, which costs nothing when they are equal.
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // A swap covers two characters on each side, so it starts from two steps back. For "prot"
      // and "port" it makes d[3][3] one more than d[1][1], which is 0, and the result is 1; as two
      // changes it would be 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// The one option name that a name not defined most likely meant: the same
// name in other case, the only one it begins, or the nearest by a typo or
// two (one for a short name); empty when none is near, when it begins
// several, or when several are as near.
std::string Nearest(std::string_view name) {
  // Reached for an argument such as "-=5", where nothing stands before the equals sign.
  if (name.empty()) return "";
  // The views point into the static tables and outlive this function.
  std::vector<std::string_view> names;
  for (const auto* list : {&OptionTable(), &StandaloneOptions()}) {
    for (const OptionSpec& o : *list) {
      names.push_back(o.name);
      for (const std::string& a : o.aliases) names.push_back(a);
    }
  }
  const auto lower = [](std::string_view s) {
    std::string l(s);
    for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return l;
  };
  // The first of three passes, from the surest guess to the least: "-PORT" gives port and
  // "-reportpath" gives reportPath, with no count of edits.
  for (const std::string_view n : names) {
    if (lower(n) == lower(name)) return std::string(n);
  }
  std::vector<std::string_view> begun;
  for (const std::string_view n : names) {
    // One letter begins too many names to tell anything, so at least two are asked for.
    if (name.size() >= 2 && n.starts_with(name)) begun.push_back(n);
  }
  // Several names begun end the search without a guess: "max" begins max-block, max-latency and
  // max-memory. The pass for typos must not pick one of them by its length.
  if (!begun.empty()) return begun.size() == 1 ? std::string(begun[0]) : "";
  // In a name of four characters or fewer two edits would change half of it or more, and unrelated
  // names would be near.
  const size_t most = name.size() <= 4 ? 1 : 2;
  std::string_view best;
  // Starting one above the limit means that only a name within it can become best. Ties counted
  // before that do no harm, as the first such name sets them back to 0.
  size_t best_edits = most + 1, ties = 0;
  for (const std::string_view n : names) {
    // One edit turns any letter into any other, so a mistyped single letter would be equally near
    // to each of these aliases.
    if (n.size() < 2) continue;
    const size_t e = Edits(lower(name), n);
    if (e < best_edits) {
      best = n;
      best_edits = e;
      ties = 0;
    } else if (e == best_edits) {
      // For "tos" both top and tls are one edit away: the first becomes best, the second makes a
      // tie, and nothing is suggested.
      ++ties;
    }
  }
  return best_edits <= most && ties == 0 ? std::string(best) : "";
}

// Sets every option to its default, through the same readers as the
// command line, so that a default reads exactly as if it were given.
bool SetDefaults(Options* options, std::string* error) {
  *options = Options();
  // The names are not added to given, so a default does not count as something the user asked for.
  for (const OptionSpec& o : OptionTable()) {
    std::string value = o.default_value;
    // Takes off the quotes that Quoted added for display: "\"csv\"" becomes "csv". Numbers have
    // none and pass as they are.
    if (value.size() >= 2 && value.front() == '"') value = value.substr(1, value.size() - 2);
    // An option without a default keeps the value that a fresh Options has.
    if (value.empty()) continue;
    // A default that its own reader refuses fails here, on every run and before any argument is
    // looked at.
    if (!o.set(value, options, error)) return false;
  }
  // The password's reader marks it as given, and a default must not do that, or the environment
  // would not be asked.
  options->password_given = false;
  return true;
}

// Expects the main name, not an alias: ParseOptions records -p as "port", so asking for "p" finds
// nothing.
bool Given(const Options& o, std::string_view name) {
  return std::find(o.given.begin(), o.given.end(), name) != o.given.end();
}

// Options that only make sense together, or not at all together.
bool CheckCombinations(Options* o, std::string* error) {
  // The checks below ask what was given and not what is set wherever an option has a default,
  // since ip and port hold a value on every run.
  if (!o->rdb.empty()) {
    // A file needs no server: an option about one would be silently
    // ignored, which is worse than saying so.
    for (const char* name :
         {"ip",      "port",     "password", "user",      "pipeline",    "retries",
          "timeout", "rate",     "db",       "max-block", "max-latency", "uri",
          "socket",  "tls",      "cacert",   "cacertdir", "cert",        "key",
          "sni",     "insecure", "cluster",  "replicas"}) {
      if (Given(*o, name)) {
        *error = std::string("-") + name + " does not go with -rdb: a file needs no server";
        return false;
      }
    }
    // Kept out of the list above because the reason differs, and the message with it.
    if (Given(*o, "types")) {
      *error =
          "-types does not go with -rdb: a file names every key's type, and the reports "
          "show them without it";
      return false;
    }
  }
  // This also catches -rdb together with -merge, as rdb is in the list below.
  if (!o->merges.empty()) {
    // The merged reports say how they were made: an option that would make
    // this run differ is a mistake, not a wish.
    for (const char* name :
         {"ip",       "port",    "password",  "user",        "pipeline", "retries", "timeout",
          "rate",     "db",      "max-block", "max-latency", "rdb",      "socket",  "uri",
          "sentinel", "master",  "prefixes",  "size",        "types",    "match",   "type",
          "min-size", "cluster", "replicas",  "tls",         "depth",    "fold",    "facts"}) {
      if (Given(*o, name)) {
        *error = std::string("-") + name +
                 " does not go with -merge: the merged reports say how their runs were made";
        return false;
      }
    }
  }
  // A second address would have to be ignored, so it is refused. As -uri is among them, ApplyUri
  // cannot bring in TLS or a host beside a socket.
  if (!o->socket.empty() && (Given(*o, "ip") || Given(*o, "port") || Given(*o, "uri"))) {
    *error = "-socket does not go with -ip, -port or -uri: it names the server itself";
    return false;
  }
  if (!o->socket.empty() && o->tls) {
    *error = "-tls does not go with -socket: TLS is spoken over TCP";
    return false;
  }
  if (!o->sentinels.empty() || !o->master.empty()) {
    // Entered when at least one of the two is set, so this is true exactly when the other is
    // missing.
    if (o->sentinels.empty() || o->master.empty()) {
      *error =
          "-sentinel and -master go together: the Sentinels are asked for the primary of a name";
      return false;
    }
    // The check for -rdb above does not list the Sentinel options, so that pair is refused here.
    for (const char* name : {"ip", "port", "socket", "uri", "rdb"}) {
      if (Given(*o, name)) {
        *error =
            std::string("-") + name + " does not go with -sentinel: the Sentinels name the server";
        return false;
      }
    }
    // Only an explicit yes conflicts; auto, the default, has to pass or -sentinel could not be
    // used alone.
    if (o->cluster == ClusterMode::kYes) {
      *error =
          "-cluster yes does not go with -sentinel: Sentinels watch servers that are no cluster";
      return false;
    }
  } else {
    // Without Sentinels these two would have no effect, and a password that is ignored is easily
    // overlooked.
    for (const char* name : {"sentinel-user", "sentinel-password"}) {
      if (Given(*o, name)) {
        *error = std::string("-") + name + " goes only with -sentinel";
        return false;
      }
    }
  }
  if (o->fail_on_growth && o->baseline.empty()) {
    *error = "-fail-on-growth needs -baseline: growth is measured against an earlier run";
    return false;
  }
  // With the default of 0 this does not hold for any depth. "-csv-depth 5 -depth 3" is refused
  // with the advice to give -depth 5 or more, and so is a positive level with -depth 0, which
  // keeps no tree.
  if (o->csv_depth > o->depth) {
    *error = "-csv-depth " + std::to_string(o->csv_depth) +
             " needs a prefix tree that deep: -depth " + std::to_string(o->csv_depth) + " or more";
    return false;
  }
  // Comes last because it fills in host, port and TLS, and the checks above are about what the
  // user typed.
  if (!o->uri.empty()) ApplyUri(o);
  return true;
}

}  // namespace

// Needs given to be complete, as that list decides which parts of the URI still count. It does not
// add to the list itself.
void ApplyUri(Options* o) {
  storages::RedisUri uri;
  // The reader of -uri has already refused a bad one, so there is no error to report here; a text
  // that does not parse leaves everything as it is.
  if (!storages::ParseRedisUri(o->uri, &uri).ok()) return;
  // What is given beside the URI wins over the URI's part.
  if (!Given(*o, "ip")) o->ip = uri.host;
  if (!Given(*o, "port")) o->port = uri.port;
  // A URI without a user must not wipe out the value already there.
  if (!Given(*o, "user") && !uri.user.empty()) o->user = uri.user;
  // The password is optional in the parsed form, so an empty one that the URI does state is stored
  // and counts as given.
  if (!Given(*o, "password") && uri.password) {
    o->password = *uri.password;
    o->password_given = true;
  }
  // The URI can name a single database, which then is the whole list.
  if (!Given(*o, "db") && uri.db) o->databases = {*uri.db};
  if (uri.tls) o->tls = true;
}

const std::vector<OptionSpec>& OptionTable() {
  // Built on the first call and then shared. The pointers that Find returns and the views in
  // Nearest rely on the table not being changed or moved afterwards.
  static const std::vector<OptionSpec> table = MakeTable();
  return table;
}

// Kept apart from OptionTable because these end the run instead of setting anything. They have no
// reader, so they must not reach code that calls set; the texts that list options go through both
// tables.
const std::vector<OptionSpec>& StandaloneOptions() {
  static const std::vector<OptionSpec> options = [] {
    std::vector<OptionSpec> o(2);
    o[0].name = "h";
    o[0].aliases = {"help"};
    o[0].description = "Print this text and exit";
    o[1].name = "version";
    o[1].description = "Print the version and exit";
    return o;
  }();
  return options;
}

// Reads digits, then an optional K, M or G in either case, then an optional B. "1MB" has the
// digits 1, a shift of 20 and nothing left after the B, which makes 1048576.
bool ParseByteSize(std::string_view text, uint64_t* bytes) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  uint64_t n = 0;
  if (!storages::ParseUint64(text.substr(0, digits), &n)) return false;
  std::string_view unit = text.substr(digits);
  int shift = 0;
  if (!unit.empty() && (unit[0] == 'K' || unit[0] == 'k')) {
    shift = 10;
  } else if (!unit.empty() && (unit[0] == 'M' || unit[0] == 'm')) {
    shift = 20;
  } else if (!unit.empty() && (unit[0] == 'G' || unit[0] == 'g')) {
    shift = 30;
  }
  // Removed only when it was one of the known letters; any other is still there for the check
  // below.
  if (shift > 0) unit.remove_prefix(1);
  if (unit == "B" || unit == "b") unit.remove_prefix(1);
  // What is left was not understood, as the "iB" of "1MiB" or the ".5G" of "1.5G".
  if (!unit.empty()) return false;
  // Checked before shifting, because the shift would drop the high bits without a sign. For G the
  // largest number that passes is 17179869183, one less than 2 to the power of 34.
  if (shift > 0 && n > (UINT64_MAX >> shift)) return false;
  *bytes = n << shift;
  return true;
}

// The base follows from the prefix as in C: 0x for hexadecimal, a leading 0 for octal, decimal
// otherwise.
bool ParsePort(std::string_view text, uint16_t* port) {
  int base = 10;
  // More than two characters are needed, so that "0x" alone does not become an empty number. It
  // goes to the octal branch, where the x is refused.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    // std::from_chars does not accept the 0x prefix itself, not even for base 16.
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    // "010" is port 8, and "08" is refused as 8 is no octal digit. A single "0" is too short for
    // this branch and is read as decimal.
    base = 8;
    text.remove_prefix(1);
  }
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, value, base);
  // from_chars stops at the first character it cannot use, so p has to be at the end or "6379x"
  // would pass as 6379. The limit makes the cast below lossless.
  if (text.empty() || ec != std::errc() || p != end || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

std::vector<std::string> SplitDelimiters(std::string_view value) {
  // Begins with one empty piece, so that back() is valid from the first character on. An empty
  // value therefore gives one empty piece.
  std::vector<std::string> pieces(1);
  for (size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    // The character after a backslash is taken as it is and skipped, so "a\,b,c" gives "a,b" and
    // "c". A backslash at the very end has nothing to escape and is kept by the last branch.
    if (c == '\\' && i + 1 < value.size()) {
      pieces.back() += value[++i];
    } else if (c == ',') {
      pieces.emplace_back();
    } else {
      pieces.back() += c;
    }
  }
  return pieces;
}

// On any outcome but kRun the options may be only partly filled, as reading stops where the error
// or the request for help was found.
ParseOutcome ParseOptions(int argc, char* const argv[], Options* options, std::string* error) {
  error->clear();
  if (!SetDefaults(options, error)) return ParseOutcome::kError;
  // The option whose value the last argument was, when it takes further
  // files (-rdb, -merge): the shell expands `-rdb /backups/*.rdb` into
  // one -rdb and the files after it.
  const OptionSpec* inputs = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    std::string_view name = arg;
    // One dash or two mean the same, and only those are removed: "---port" leaves "-port", which
    // no option is called.
    if (name.starts_with("--")) {
      name.remove_prefix(2);
    } else if (name.starts_with("-")) {
      name.remove_prefix(1);
    }
    // Equal sizes mean that no dash was removed, so this is a plain argument. After "-rdb a.rdb"
    // the next one, b.rdb, goes to the same reader; it is not added to given, where rdb already
    // stands.
    if (name.size() == arg.size() && inputs != nullptr) {
      if (!inputs->set(arg, options, error)) return ParseOutcome::kError;
      continue;
    }
    // An argument with a dash ends the run of files: in "-rdb a.rdb -top 5 b.rdb" the last one is
    // unexpected.
    inputs = nullptr;
    // A lone "-" or "--" has an empty name and ends here. The "-" of "-rdb -" does not, because it
    // is taken as the value further down.
    if (name.size() == arg.size() || name.empty()) {
      *error = "unexpected argument: " + std::string(arg);
      return ParseOutcome::kError;
    }
    std::optional<std::string_view> value;
    // Split at the first equals sign, so that the value may hold more of them: "-prefixes==" has
    // the value "=".
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Help and version end the parsing at once, without the check of combinations, though an error
    // in an earlier argument is reported first.
    if (name == "h" || name == "help" || name == "version") {
      if (value) {
        *error = "option takes no value: " + std::string(arg);
        return ParseOutcome::kError;
      }
      return name == "version" ? ParseOutcome::kVersion : ParseOutcome::kHelp;
    }
    const OptionSpec* option = Find(name);
    // The suggestion is made from the name alone, without the dashes and the value, but the
    // message shows the argument as typed.
    if (option == nullptr) {
      *error = "option not defined: " + std::string(arg);
      if (const std::string meant = Nearest(name); !meant.empty()) {
        *error += " (did you mean -" + meant + "?)";
      }
      return ParseOutcome::kError;
    }
    if (option->type.empty()) {
      if (value) {
        *error = "option takes no value: " + std::string(arg);
        return ParseOutcome::kError;
      }
      // Gives the call of set below something to dereference; the reader of a flag ignores it.
      value = "";
    } else if (!value) {
      if (i + 1 >= argc) {
        *error = "option needs a value: " + std::string(arg);
        return ParseOutcome::kError;
      }
      // Taken whatever it looks like, even with a dash in front, so that "-rdb -" can name
      // standard input. It also steps over the value, which must not be read as an option.
      value = argv[++i];
    }
    if (!option->set(*value, options, error)) return ParseOutcome::kError;
    // Recorded after the reader has accepted the value and under the main name, whichever alias
    // was typed.
    options->given.push_back(option->name);
    // The pointer goes into the static table. It is set only once the first file has been read by
    // the option itself.
    if (option->name == "rdb" || option->name == "merge") inputs = option;
  }
  // Also fills in the URI's parts, so the options are not complete before this call.
  if (!CheckCombinations(options, error)) return ParseOutcome::kError;
  // A filter that lets every key through is no filter: such a run is the
  // run without it, its reports (their "filters" included) and the
  // baselines and reports it goes with the same.
  if (MatchesEveryKey(options->match)) options->match.clear();
  // NamesEveryType works on names, so the types are turned back into them.
  std::vector<std::string> types;
  for (const KeyType t : options->wanted_types) types.emplace_back(KeyTypeName(t));
  // Naming all six types leaves the list empty, the same as without -type, so that no TYPE is
  // asked for a filter that drops nothing.
  if (NamesEveryType(types)) options->wanted_types.clear();
  return ParseOutcome::kRun;
}

// Goes through both tables, so a new entry shows up here without any change. The fixed text around
// it repeats the exit statuses and the password's environment variable, which have to be kept in
// step with the manual page by hand.
std::string Usage(std::string_view program) {
  std::string u = "Usage of ";
  u += program;
  u += R"(:
Breaks the keys of a Redis server down by key prefix and writes one CSV
report per database.

)";
  for (const auto* list : {&OptionTable(), &StandaloneOptions()}) {
    for (const OptionSpec& o : *list) {
      u += "  -";
      u += o.name;
      for (const std::string& a : o.aliases) u += ", -" + a;
      if (!o.type.empty()) u += " " + o.type;
      u += "\n        ";
      u += o.description;
      // The default has its quotes already where it is a text, and the brackets are left out when
      // it is empty, as for -parallel.
      if (!o.default_value.empty()) u += " (default " + o.default_value + ")";
      u += '\n';
    }
  }
  u += R"(
Options are written in full, with one dash or two.

Environment: when -password is not given, the password is taken from
REDISCLI_AUTH if it is set, which keeps it out of the process list (ps).

Exit status: 0 when every database was swept and every report written,
1 when the tool cannot connect, sweep or write, 2 for option errors and help,
3 with -fail-on-growth when every report was written and a group grew past
its bounds, 130 or 143 when interrupted by SIGINT or SIGTERM.
)";
  return u;
}

// Starting from a std::string makes the plus an append; the version itself is a string literal
// here. The header of the manual page uses the same line.
std::string VersionLine() { return std::string("quarn ") + QUARN_VERSION; }

}  // namespace quarn
