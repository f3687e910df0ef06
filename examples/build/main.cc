// quarn: breaks the keys of a Redis server down by key prefix.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cinttypes>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "analysis.h"
#include "examples/build/console.h"
#include "examples/build/options.h"
#include "sources/merged.h"
#include "sources/offline.h"
#include "sources/sentinel.h"
#include "reports/report.h"
#include "storages/file.h"

namespace {

// The signal that asked the run to stop; 0 while none did.
quarn::StopFlag stop_signal{0};

// The first SIGINT or SIGTERM asks the run to stop: it stops asking for
// keys, keeps the reports written and removes its temporary files on its
// way out. A second one ends the process at once.
void OnStopSignal(int signo) {
  int expected = 0;
  if (stop_signal.compare_exchange_strong(expected, signo)) return;
  storages::RemoveTemporaryFiles();
  const char clear[] = "\r\033[K";
  if (::isatty(STDERR_FILENO)) (void)!::write(STDERR_FILENO, clear, sizeof clear - 1);
  _exit(128 + signo);
}

void HandleStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a wait for the server ends early
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

// The width of standard output's terminal; COLUMNS, or 80, when it is none.
size_t TerminalWidth() {
  struct winsize ws {};
  if (::isatty(STDOUT_FILENO) && ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
    return ws.ws_col;
  }
  if (const char* columns = std::getenv("COLUMNS"); columns != nullptr) {
    size_t n = 0;
    const std::string_view text(columns);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size() && n >= 20 && n <= 10000) return n;
  }
  return 80;
}

// The run's options from the command line's.
quarn::RunOptions RunOptionsOf(const quarn::Options& options) {
  quarn::RunOptions run;
  run.pipeline = options.pipeline;
  run.retries = options.retries;
  run.timeout = std::chrono::seconds(options.timeout);
  run.user = options.user;
  run.size = options.size;
  run.rate = options.rate;
  run.max_block_ms = options.max_block;
  run.max_latency_ms = options.max_latency;
  run.databases = options.databases;
  run.cluster = options.cluster;
  run.replicas = options.replicas;
  run.parallel = options.parallel;
  run.report_folder = options.reportPath;
  run.unix_path = options.socket;
  run.tls.enabled = options.tls;
  run.tls.ca_file = options.cacert;
  run.tls.ca_dir = options.cacertdir;
  run.tls.cert_file = options.cert;
  run.tls.key_file = options.key;
  run.tls.sni = options.sni;
  run.tls.insecure = options.insecure;
  run.top = options.top;
  run.max_memory = options.max_memory;
  run.types = options.types;
  run.formats = options.formats;
  run.fail_on_growth = options.fail_on_growth;
  run.growth_percent = options.growth_percent;
  run.growth_bytes = options.growth_bytes;
  run.top_groups = options.top_groups;
  run.match = options.match;
  run.wanted_types = options.wanted_types;
  run.min_size = options.min_size;
  run.table_width = TerminalWidth();
  run.delimiters = options.prefixes;
  run.version = quarn::VersionLine().substr(6);
  return run;
}

// The name the reports of this run get: the server as given, the socket
// file's name, or the RDB file's.
std::string ServerId(const quarn::Options& options) {
  if (!options.rdb.empty()) return quarn::RdbReportId(options.rdb);
  if (!options.socket.empty()) return quarn::FileNameOf(options.socket);
  if (!options.master.empty()) return options.master;
  return options.ip + ":" + std::to_string(options.port);
}

// Reads the -baseline report, and checks it is of the same server (id).
quarn::Status ReadUsableBaseline(const quarn::Options& options, const std::string& id,
                                 quarn::Baseline* baseline) {
  quarn::Status s = quarn::ReadBaseline(options.baseline, baseline);
  if (s.ok() && baseline->address != id) {
    s = quarn::Status::InvalidArgument("the baseline " + options.baseline + " is of " +
                                       baseline->address + ", not of " + id);
  }
  return s;
}

// The name a merged report's file gives the merge: the file's name
// without "redis-analysis-" and ".json" ("127.0.0.1-7001").
std::string MergedReportId(const std::string& path) {
  std::string name = quarn::FileNameOf(path);
  if (name.starts_with("redis-analysis-")) name = name.substr(15);
  if (name.size() > 5 && name.ends_with(".json")) name.resize(name.size() - 5);
  return name;
}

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
    case quarn::ParseOutcome::kVersion:
      std::printf("%s\n", quarn::VersionLine().c_str());
      return 0;
    case quarn::ParseOutcome::kHelp:
      std::fputs(quarn::Usage(argv[0]).c_str(), stderr);
      return 2;
    case quarn::ParseOutcome::kError:
      std::fprintf(stderr, "%s\n%s", error.c_str(), quarn::Usage(argv[0]).c_str());
      return 2;
  }
  HandleStopSignals();

  std::string id = ServerId(options);
  // Reports of earlier runs to merge are read and checked now: reports
  // that cannot merge are a mistake of the command line.
  quarn::MergedReports merged;
  if (!options.merges.empty()) {
    std::vector<std::string> files;
    quarn::Status s = quarn::ExpandInputs(options.merges, ".json", &files);
    if (s.ok()) s = quarn::ReadJsonReports(files, options.top, &merged);
    if (!s.ok()) {
      std::fprintf(stderr, "%s\n", s.ToString().c_str());
      return 2;
    }
    id = quarn::ManyInputsId(options.merges, MergedReportId(files[0]), files.size());
  }
  // Several RDB files, a folder of them or a glob are read side by side.
  std::vector<std::string> rdb_files;
  if (quarn::NamesManyInputs(options.rdbs)) {
    const quarn::Status s = quarn::ExpandInputs(options.rdbs, ".rdb", &rdb_files);
    if (!s.ok()) return Fail(s.ToString());
    id = quarn::ManyInputsId(options.rdbs, quarn::RdbReportId(rdb_files[0]), rdb_files.size());
  }

  // A baseline that cannot be used is found now, not after the sweep.
  quarn::Baseline baseline;
  if (!options.baseline.empty()) {
    const quarn::Status s = ReadUsableBaseline(options, id, &baseline);
    if (!s.ok()) {
      std::fprintf(stderr, "%s\n", s.ToString().c_str());
      return 2;
    }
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
  quarn::RunOptions run = RunOptionsOf(options);
  run.baseline = options.baseline.empty() ? nullptr : &baseline;
  run.observer = &console;
  run.stop = &stop_signal;
  std::vector<std::string> delimiters = options.prefixes;
  quarn::Analysis analysis(run);  // its destructor closes the connection on every path
  if (!options.sentinels.empty()) {
    quarn::SentinelOptions sentinel;
    sentinel.sentinels = options.sentinels;
    sentinel.master = options.master;
    sentinel.password = options.sentinel_password;
    if (const char* env = std::getenv("QUARN_SENTINEL_PASSWORD");
        env != nullptr && std::find(options.given.begin(), options.given.end(),
                                    "sentinel-password") == options.given.end()) {
      sentinel.password = env;
    }
    sentinel.connect.user = options.sentinel_user;
    sentinel.connect.timeout = run.timeout;
    sentinel.connect.tls = run.tls;
    sentinel.replica = options.replicas;
    quarn::Status s = analysis.OpenSentinel(sentinel, password);
    if (!s.ok()) return Fail(s.ToString());
  } else if (!options.merges.empty()) {
    delimiters = merged.delimiters;
    analysis.OpenMerged(std::move(merged), id);
  } else if (!rdb_files.empty()) {
    analysis.OpenRdbFiles(rdb_files, id);
  } else if (options.rdb.empty()) {
    quarn::Status s = analysis.Open(options.ip, options.port, password);
    if (!s.ok()) return Fail(s.ToString());
  } else {
    analysis.OpenRdb(options.rdb);
  }

  const quarn::Status swept = analysis.Start(delimiters);
  // The databases finished before a failed sweep are written already.
  const quarn::Status saved =
      stop_signal.load() != 0 ? quarn::Status::OK() : analysis.SaveReports(options.reportPath);
  console.Clear();
  for (const std::string& line : analysis.Warnings()) {
    std::fprintf(stderr, "warning: %s\n", line.c_str());
  }
  if (swept.ok() && saved.ok()) {
    for (const std::string& line : analysis.Notes()) std::fprintf(stderr, "%s\n", line.c_str());
  }
  analysis.Close();
  if (const int signo = stop_signal.load(); signo != 0) {
    Fail("interrupted");
    return 128 + signo;
  }
  std::string failure = swept.ToString();
  if (!saved.ok()) {
    if (!failure.empty()) failure += "; also ";
    failure += "cannot write the reports: " + saved.ToString();
  }
  if (!failure.empty()) return Fail(failure);
  std::fputs(analysis.Table().c_str(), stdout);
  if (!analysis.Grown().empty()) {
    for (const quarn::Growth& g : analysis.Grown()) {
      std::fprintf(stderr, "grew past -fail-on-growth: db %" PRIu64 " %s from %s to %s\n", g.db,
                   quarn::ShownText(g.group).c_str(), quarn::FormatHumanSize(g.before).c_str(),
                   quarn::FormatHumanSize(g.now).c_str());
    }
    return quarn::kGrowthStatus;
  }
  return 0;
}
