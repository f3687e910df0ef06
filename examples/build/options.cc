#include "examples/build/options.h"

#include <getopt.h>

#include <charconv>
#include <cstdint>
#include <initializer_list>
#include <utility>

#include "analysis.h"
#include "defaults.h"

namespace quarn {

namespace {

enum OptionId {
  kIp = 1,
  kPort,
  kPassword,
  kPrefixes,
  kReportPath,
  kPipeline,
  kRetries,
  kTimeout,
  kUser,
  kSize,
  kRate,
  kDb,
  kProgress,
  kHelp
};

constexpr uint64_t kMaxPipeline = 100000;
constexpr uint64_t kMaxRetries = 100;
constexpr uint64_t kMaxTimeout = 86400;

// Reads a whole number from low to high for the option called name.
bool ParseBounded(const char* text, const char* name, uint64_t low, uint64_t high, uint64_t* value,
                  std::string* error) {
  uint64_t n = 0;
  if (!storages::ParseUint64(text, &n) || n < low || n > high) {
    *error = "invalid value \"" + std::string(text) + "\" for -" + name + ": a number from " +
             std::to_string(low) + " to " + std::to_string(high) + " is needed";
    return false;
  }
  *value = n;
  return true;
}

std::vector<std::string> SplitAtCommas(std::string_view value) {
  std::vector<std::string> pieces;
  while (true) {
    const size_t comma = value.find(',');
    pieces.emplace_back(value.substr(0, comma));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return pieces;
}

// Reads one of the named choices for the option called name.
template <typename T>
bool ParseChoice(std::string_view text, const char* name,
                 std::initializer_list<std::pair<std::string_view, T>> choices, T* value,
                 std::string* error) {
  std::string names;
  for (const auto& [choice, v] : choices) {
    if (text == choice) {
      *value = v;
      return true;
    }
    if (!names.empty()) names += ", ";
    names += choice;
  }
  *error = "invalid value \"" + std::string(text) + "\" for -" + name + ": one of " + names +
           " is needed";
  return false;
}

bool ParseSize(std::string_view text, SizeMetric* size, std::string* error) {
  return ParseChoice(text, "size",
                     {{"serialized", SizeMetric::kSerialized},
                      {"memory", SizeMetric::kMemory},
                      {"auto", SizeMetric::kAuto}},
                     size, error);
}

bool ParseProgress(std::string_view text, Progress* progress, std::string* error) {
  return ParseChoice(
      text, "progress",
      {{"auto", Progress::kAuto}, {"always", Progress::kAlways}, {"never", Progress::kNever}},
      progress, error);
}

}  // namespace

bool ParsePort(std::string_view text, uint16_t* port) {
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.size() > 1 && text[0] == '0') {
    base = 8;
    text.remove_prefix(1);
  }
  uint64_t value = 0;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, value, base);
  if (text.empty() || ec != std::errc() || p != end || value > 65535) return false;
  *port = static_cast<uint16_t>(value);
  return true;
}

ParseOutcome ParseOptions(int argc, char* const argv[], Options* options, std::string* error) {
  static const option kLongOptions[] = {
      {"ip", required_argument, nullptr, kIp},
      {"port", required_argument, nullptr, kPort},
      {"password", required_argument, nullptr, kPassword},
      {"prefixes", required_argument, nullptr, kPrefixes},
      {"reportPath", required_argument, nullptr, kReportPath},
      {"pipeline", required_argument, nullptr, kPipeline},
      {"retries", required_argument, nullptr, kRetries},
      {"timeout", required_argument, nullptr, kTimeout},
      {"user", required_argument, nullptr, kUser},
      {"size", required_argument, nullptr, kSize},
      {"rate", required_argument, nullptr, kRate},
      {"db", required_argument, nullptr, kDb},
      {"progress", required_argument, nullptr, kProgress},
      {"h", no_argument, nullptr, kHelp},
      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0},
  };
  *options = Options();
  options->ip = kDefaultIp;
  options->port = kDefaultPort;
  options->prefixes = SplitAtCommas(kDefaultPrefixes);
  options->reportPath = kDefaultReportPath;
  options->pipeline = kDefaultPipeline;
  options->retries = kDefaultRetries;
  options->timeout = kDefaultTimeoutSeconds;
  options->rate = kDefaultRate;
  if (!ParseSize(kDefaultSize, &options->size, error) ||
      !ParseProgress(kDefaultProgress, &options->progress, error)) {
    return ParseOutcome::kError;
  }
  error->clear();
  optind = 0;  // a full rescan, also when called more than once
  opterr = 0;  // the messages are ours
  while (true) {
    const int previous = optind == 0 ? 1 : optind;
    const int c = getopt_long_only(argc, argv, ":", kLongOptions, nullptr);
    if (c == -1) break;
    const std::string given = previous < argc ? argv[previous] : "";
    switch (c) {
      case kIp:
        options->ip = optarg;
        break;
      case kPort:
        if (!ParsePort(optarg, &options->port)) {
          *error = "invalid value \"" + std::string(optarg) +
                   "\" for -port: a number from 0 to 65535 is needed";
          return ParseOutcome::kError;
        }
        break;
      case kPassword:
        options->password = optarg;
        options->password_given = true;
        break;
      case kUser:
        options->user = optarg;
        break;
      case kSize:
        if (!ParseSize(optarg, &options->size, error)) return ParseOutcome::kError;
        break;
      case kProgress:
        if (!ParseProgress(optarg, &options->progress, error)) return ParseOutcome::kError;
        break;
      case kRate:
        if (!ParseBounded(optarg, "rate", 0, UINT64_MAX, &options->rate, error)) {
          return ParseOutcome::kError;
        }
        break;
      case kDb:
        options->databases.clear();
        for (const std::string& piece : SplitAtCommas(optarg)) {
          uint64_t db = 0;
          if (!storages::ParseUint64(piece, &db)) {
            *error = "invalid value \"" + std::string(optarg) +
                     "\" for -db: database numbers separated by ',' are needed";
            return ParseOutcome::kError;
          }
          options->databases.push_back(db);
        }
        break;
      case kPrefixes:
        options->prefixes = SplitAtCommas(optarg);
        if (MakeDelimiters(options->prefixes).empty()) {
          *error = "invalid value \"" + std::string(optarg) +
                   "\" for -prefixes: no delimiter to group keys by";
          return ParseOutcome::kError;
        }
        break;
      case kReportPath:
        options->reportPath = optarg;
        if (options->reportPath.empty()) {
          *error = "invalid value \"\" for -reportPath: a folder is needed";
          return ParseOutcome::kError;
        }
        break;
      case kPipeline:
        if (!ParseBounded(optarg, "pipeline", 1, kMaxPipeline, &options->pipeline, error)) {
          return ParseOutcome::kError;
        }
        break;
      case kRetries: {
        uint64_t n = 0;
        if (!ParseBounded(optarg, "retries", 0, kMaxRetries, &n, error)) {
          return ParseOutcome::kError;
        }
        options->retries = static_cast<int>(n);
        break;
      }
      case kTimeout:
        if (!ParseBounded(optarg, "timeout", 0, kMaxTimeout, &options->timeout, error)) {
          return ParseOutcome::kError;
        }
        break;
      case kHelp:
        return ParseOutcome::kHelp;
      case ':':
        *error = "option needs a value: " + given;
        return ParseOutcome::kError;
      default:
        *error = "option not defined: " + given;
        return ParseOutcome::kError;
    }
  }
  if (optind < argc) {
    *error = "unexpected argument: " + std::string(argv[optind]);
    return ParseOutcome::kError;
  }
  return ParseOutcome::kRun;
}

namespace {

// One option as the usage text shows it.
struct OptionHelp {
  const char* name;
  const char* type;  // "string" or "uint"
  const char* description;
  std::string default_value;  // as shown after "default "; empty for none
};

std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

std::vector<OptionHelp> OptionHelps() {
  return {
      {"ip", "string", "The host of redis", Quoted(kDefaultIp)},
      {"port", "uint", "The port of redis", std::to_string(kDefaultPort)},
      {"password", "string", "The password of redis", ""},
      {"prefixes", "string",
       "The prefixes list of redis key, be split by ',', special pattern characters need to "
       "escape by '\\'",
       Quoted(kDefaultPrefixes)},
      {"reportPath", "string", "The csv file path of analysis result", Quoted(kDefaultReportPath)},
      {"pipeline", "uint",
       "How many keys' TTL and DEBUG OBJECT requests may be in flight at once; 1 sends one "
       "request at a time and waits for each reply",
       std::to_string(kDefaultPipeline)},
      {"retries", "uint",
       "How often a dropped connection, a loading or busy server or a refused page is tried "
       "again, waiting 0.1 s, then twice as long each time up to 5 s; the count starts anew "
       "after each page",
       std::to_string(kDefaultRetries)},
      {"timeout", "uint", "Seconds to wait for the connection and for each reply; 0 waits for ever",
       std::to_string(kDefaultTimeoutSeconds)},
      {"user", "string",
       "The ACL user of redis: AUTH sends it with the password (Redis 6 and later)", ""},
      {"size", "string",
       "What a group's Size adds up: serialized (DEBUG OBJECT's serialized length), memory "
       "(MEMORY USAGE with all elements, which works where DEBUG is refused) or auto "
       "(serialized where the server allows DEBUG, memory otherwise)",
       Quoted(kDefaultSize)},
      {"rate", "uint",
       "At most this many keys asked about per second, to keep the load on a busy server "
       "known; 0 is no limit",
       std::to_string(kDefaultRate)},
      {"db", "string",
       "The databases to sweep, as numbers separated by ','; by default every database the "
       "server lists",
       ""},
      {"progress", "string",
       "A live progress line on stderr: auto (when stderr is a terminal), always or never",
       Quoted(kDefaultProgress)},
  };
}

}  // namespace

std::string Usage(std::string_view program) {
  std::string u = "Usage of ";
  u += program;
  u += R"(:
Breaks the keys of a Redis server down by key prefix and writes one CSV
report per database.

)";
  for (const OptionHelp& o : OptionHelps()) {
    u += "  -";
    u += o.name;
    u += ' ';
    u += o.type;
    u += "\n        ";
    u += o.description;
    if (!o.default_value.empty()) u += " (default " + o.default_value + ")";
    u += '\n';
  }
  u += R"(  -h, -help
        Print this text and exit

Environment: when -password is not given, the password is taken from
REDISCLI_AUTH if it is set, which keeps it out of the process list (ps).

Exit status: 0 when every database was swept and every report written,
1 when the tool cannot connect, sweep or write, 2 for option errors and help.
)";
  return u;
}

}  // namespace quarn
