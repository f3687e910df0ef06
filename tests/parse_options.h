// The option parser run on a command line as a test writes it, without the
// program's name.
#ifndef QUARN_TESTS_PARSE_OPTIONS_H_
#define QUARN_TESTS_PARSE_OPTIONS_H_

#include <string>
#include <vector>

#include "examples/build/options.h"

namespace quarn_test {

struct Parsed {
  quarn::ParseOutcome outcome;
  quarn::Options options;
  std::string error;
};

inline Parsed Parse(std::vector<std::string> args) {
  args.insert(args.begin(), "quarn");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Parsed p;
  p.outcome = quarn::ParseOptions(static_cast<int>(args.size()), argv.data(), &p.options, &p.error);
  return p;
}

}  // namespace quarn_test

#endif  // QUARN_TESTS_PARSE_OPTIONS_H_
