// quarn: breaks the keys of a Redis server down by key prefix.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "analysis.h"
#include "examples/build/console.h"
#include "examples/build/options.h"

namespace {

int Fail(const std::string& error) {
  std::printf("something wrong: %s\n", error.c_str());
  return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  // A server that drops the connection while requests are being written
  // must give a write error to recover from, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  quarn::Options options;
  std::string error;
  switch (quarn::ParseOptions(argc, argv, &options, &error)) {
    case quarn::ParseOutcome::kRun:
      break;
    case quarn::ParseOutcome::kHelp:
      std::fputs(quarn::Usage(argv[0]).c_str(), stderr);
      return 2;
    case quarn::ParseOutcome::kError:
      std::fprintf(stderr, "%s\n%s", error.c_str(), quarn::Usage(argv[0]).c_str());
      return 2;
  }

  // The password may come from the environment, as for the Redis tools,
  // which keeps it out of the process list.
  std::string password = options.password;
  if (!options.password_given) {
    if (const char* env = std::getenv("REDISCLI_AUTH")) password = env;
  }

  quarn::Console console(
      stderr, options.progress == quarn::Progress::kAlways ||
                  (options.progress == quarn::Progress::kAuto && ::isatty(STDERR_FILENO)));
  quarn::RunOptions sweep;
  sweep.pipeline = options.pipeline;
  sweep.retries = options.retries;
  sweep.timeout = std::chrono::seconds(options.timeout);
  sweep.user = options.user;
  sweep.size = options.size;
  sweep.rate = options.rate;
  sweep.databases = options.databases;
  sweep.observer = &console;
  quarn::Analysis analysis(sweep);  // its destructor closes the connection on every path
  quarn::Status s = analysis.Open(options.ip, options.port, password);
  if (!s.ok()) return Fail(s.ToString());

  const quarn::Status swept = analysis.Start(options.prefixes);
  // The databases finished before a failed sweep are still written.
  const quarn::Status saved = analysis.SaveReports(options.reportPath);
  console.Clear();
  for (const std::string& line : analysis.Warnings()) {
    std::fprintf(stderr, "warning: %s\n", line.c_str());
  }
  analysis.Close();
  std::string failure = swept.ToString();
  if (!saved.ok()) {
    if (!failure.empty()) failure += "; also ";
    failure += "cannot write the reports: " + saved.ToString();
  }
  if (!failure.empty()) return Fail(failure);
  return 0;
}
