// The command line of quarn.
#ifndef QUARN_EXAMPLES_BUILD_OPTIONS_H_
#define QUARN_EXAMPLES_BUILD_OPTIONS_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "analysis.h"

namespace quarn {

// When the progress line is shown.
enum class Progress { kAuto, kAlways, kNever };  // kAuto: when stderr is a terminal

struct Options {
  // The defaults are set by ParseOptions from defaults.h.
  std::string ip;
  uint16_t port = 0;
  std::string password;
  std::vector<std::string> prefixes;  // the -prefixes value cut at ','
  std::string reportPath;
  uint64_t pipeline = 0;        // keys whose requests may be in flight at once
  int retries = 0;              // attempts after a fault
  uint64_t timeout = 0;         // seconds for the connect and each reply; 0: none
  bool password_given = false;  // -password was on the command line
  std::string user;             // ACL user for AUTH
  SizeMetric size = SizeMetric::kSerialized;
  uint64_t rate = 0;                // keys per second; 0: no limit
  std::vector<uint64_t> databases;  // -db; empty: every database listed
  Progress progress = Progress::kAuto;
};

enum class ParseOutcome {
  kRun,    // *options holds what to do
  kHelp,   // -h or -help was given
  kError,  // *error says what is wrong with the command line
};

// Reads single-dash long options (-port 6380, -port=6380, --port 6380) into
// *options, every option not given set to its default. argv[0] is the
// program name.
ParseOutcome ParseOptions(int argc, char* const argv[], Options* options, std::string* error);

// Reads a port: decimal, hexadecimal after 0x, octal after a leading 0; at
// most 65535.
bool ParsePort(std::string_view text, uint16_t* port);

// Every option with its value type, description and default.
std::string Usage(std::string_view program);

}  // namespace quarn

#endif  // QUARN_EXAMPLES_BUILD_OPTIONS_H_
