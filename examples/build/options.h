// The command line of quarn: one table of options, from which the parser,
// the usage text, the manual page and the shell completion are all made.
#ifndef QUARN_EXAMPLES_BUILD_OPTIONS_H_
#define QUARN_EXAMPLES_BUILD_OPTIONS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "analysis.h"

namespace quarn {

// When the progress line is shown.
enum class Progress { kAuto, kAlways, kNever };  // kAuto: when stderr is a terminal

// The command line: the run's options (RunOptions, which the run takes
// whole) and those that only the command line uses.
struct Options : RunOptions {
  // Every field is set by ParseOptions, to the option's value or to its
  // default from defaults.h.
  std::string ip;
  uint16_t port = 0;
  std::string password;
  bool password_given = false;  // -password was on the command line
  Progress progress = Progress::kAuto;
  std::string baseline;            // -baseline: an earlier run's JSON report
  std::string uri;                 // -uri, as given (its parts are applied)
  std::vector<std::string> rdbs;    // every -rdb given, in order (rdb is the first)
  std::vector<std::string> merges;  // -merge: JSON reports of earlier runs, in order
  std::vector<std::string> given;  // the names of the options on the command line
  std::vector<std::pair<std::string, uint16_t>> sentinels;  // -sentinel
  std::string master;                                       // -master
  std::string sentinel_user, sentinel_password;
};

// One option of the command line.
struct OptionSpec {
  std::string name;                  // without dashes: "port"
  std::vector<std::string> aliases;  // other names: "p"
  std::string type;                  // "string", "uint"; empty for a flag without value
  std::string description;           // as the usage text shows it
  std::string default_value;         // as shown after "default "; empty for none
  std::vector<std::string> choices;  // the values it takes, when it is a choice
  bool path = false;                 // its value is a file or folder name
  // Stores value into *options; on failure says why in *error.
  std::function<bool(std::string_view value, Options* options, std::string* error)> set;
};

// Every option, in the order the usage text lists them (-h, -help and
// -version are not in it).
const std::vector<OptionSpec>& OptionTable();

// -h (alias -help) and -version: they take no value, are not in the table
// above because they end the parse instead of setting an option, and are
// listed after it in the usage text, the manual page and the completion.
const std::vector<OptionSpec>& StandaloneOptions();

enum class ParseOutcome {
  kRun,      // *options holds what to do
  kHelp,     // -h or -help was given
  kVersion,  // -version was given
  kError,    // *error says what is wrong with the command line
};

// Reads options written in full with one or two dashes, their value as the
// next argument or after '=' (-port 6380, -port=6380, --port 6380) into
// *options, every option not given set to its default. argv[0] is the
// program name.
ParseOutcome ParseOptions(int argc, char* const argv[], Options* options, std::string* error);

// Reads a port: decimal, hexadecimal after 0x, octal after a leading 0; at
// most 65535.
bool ParsePort(std::string_view text, uint16_t* port);

// Sets the parts of options->uri that no option given beside it sets.
void ApplyUri(Options* options);

// Reads a size in bytes: digits, then K, M or G (powers of 1024, either
// case) and an optional B: "1048576", "512MB", "1G", "64k".
bool ParseByteSize(std::string_view text, uint64_t* bytes);

// Cuts a -prefixes value into delimiters at every comma that is not
// escaped; "\x" stands for x ("\," a comma, "\\" a backslash) and a lone
// trailing backslash for itself. Empty pieces stay in the list.
std::vector<std::string> SplitDelimiters(std::string_view value);

// Every option with its value type, description and default.
std::string Usage(std::string_view program);

// "quarn <version>".
std::string VersionLine();

}  // namespace quarn

#endif  // QUARN_EXAMPLES_BUILD_OPTIONS_H_
