// quarn: breaks the keys of a Redis server down by key prefix.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "analysis.h"
#include "examples/build/console.h"
#include "examples/build/options.h"
#include "reports/report.h"
#include "sources/merged.h"
#include "sources/sentinel.h"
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

// Started with a standard descriptor closed (`2>&-`), the next file
// opened would take its number: the server's connection or a report would
// then receive the progress line, the warnings or the failure line, sent
// to the server as commands or written into the report. Each closed one
// is held by /dev/null opened the other way round, so that it still fails
// every read or write as a closed one does (a table on a closed stdout
// still fails the run).
void HoldClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int held = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
    if (held >= 0 && held != fd) {
      (void)::dup2(held, fd);
      ::close(held);
    }
  }
}

// Groups past -max-memory hold 64 scratch files open, and a merge's
// reading threads each hold theirs for every database: the soft limit of
// open files (often 1024) is raised as far as the hard one allows, which
// the process may do by itself.
void RaiseOpenFileLimit() {
  constexpr rlim_t kEnough = 1 << 16;
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= kEnough) return;
  limit.rlim_cur = std::min(limit.rlim_max, kEnough);
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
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

// Reads the -baseline report, and checks it is of the same server and, but
// for a merge (whose terms are the merged reports'), of the delimiters and
// filters given; the run checks the size metric once it is chosen.
quarn::Status ReadUsableBaseline(const quarn::Options& options, quarn::Baseline* baseline) {
  quarn::Status s = quarn::ReadBaseline(options.baseline, baseline);
  const std::string& id = options.server_id;
  if (s.ok() && baseline->address != id) {
    s = quarn::Status::InvalidArgument("the baseline " + options.baseline + " is of " +
                                       baseline->address + ", not of " + id);
  }
  if (s.ok() && options.merges.empty()) {
    quarn::RunInfo terms;
    terms.delimiters = options.prefixes;
    terms.match = options.match;
    for (const quarn::KeyType t : options.wanted_types) {
      terms.wanted_types.emplace_back(quarn::KeyTypeName(t));
    }
    if (const std::string why = quarn::BaselineDiffers(*baseline, terms); !why.empty()) {
      s = quarn::Status::InvalidArgument("the baseline " + options.baseline + " " + why);
    }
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

// A merge into the folder of the reports it merges finds there its own
// JSON report of an earlier run of it, among the reports: the keys of
// every report would count twice.
quarn::Status NotItsOwnReport(const quarn::Options& options, const std::string& id,
                              const std::vector<std::string>& files) {
  const std::string own = options.reportPath + "/" + quarn::RunReportFileName(id, "json");
  struct stat o {};
  if (options.reportPath.empty() || ::stat(own.c_str(), &o) != 0) return quarn::Status::OK();
  for (const std::string& file : files) {
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0 && st.st_dev == o.st_dev && st.st_ino == o.st_ino) {
      return quarn::Status::InvalidArgument(
          "cannot merge " + file + ": it is the report this merge writes, of an earlier run of " +
          "it: the keys of the reports it merged would count twice (-reportPath another folder)");
    }
  }
  return quarn::Status::OK();
}

// A merge of several reports (but a folder) is named after the first with
// the count of the others: "X" and two more give "X+2". A glob finds the
// merge's own earlier report among them, and the count it now sees names
// another file, so NotItsOwnReport cannot tell: a report named as a merge
// whose first report is merged beside it holds that one's keys.
quarn::Status NoMergeBesideItsFirst(const std::vector<std::string>& files) {
  std::map<std::string, const std::string*> by_id;
  for (const std::string& file : files) by_id.emplace(MergedReportId(file), &file);
  for (const std::string& file : files) {
    const std::string id = MergedReportId(file);
    const size_t plus = id.rfind('+');
    if (plus == std::string::npos || plus + 1 == id.size() ||
        !std::all_of(id.begin() + static_cast<std::ptrdiff_t>(plus) + 1, id.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const auto first = by_id.find(id.substr(0, plus));
    if (first == by_id.end()) continue;
    return quarn::Status::InvalidArgument(
        "cannot merge " + file + ": it is named as a merge of reports whose first is " +
        *first->second +
        ", merged beside it: the keys of that report would count twice (-reportPath another "
        "folder)");
  }
  return quarn::Status::OK();
}

// A refused login, or a server that asks for one, says what to give: the
// server's words alone do not name the options.
quarn::Status WithLoginHint(const quarn::Status& s, bool password) {
  if (s.reason() != quarn::Status::Reason::kAuth) return s;
  return s.Noted(password ? "check -user and -password, or REDISCLI_AUTH"
                          : "the server needs a password: -password, or REDISCLI_AUTH, and -user "
                            "for an ACL user");
}

int Fail(const std::string& error) {
  std::printf("something wrong: %s\n", quarn::TerminalText(error).c_str());
  return 1;
}

// What is printed on standard output must arrive: a table lost to a full
// disk or a closed pipe is a failure, said on stderr (stdout is what
// failed), not a success. errno is cleared before the printing, so that
// the error said is the printing's, or the flush's.
int Flushed(int status) {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  std::fprintf(stderr, "something wrong: cannot write on standard output: %s\n",
               errno != 0 ? std::strerror(errno) : "write error");
  return 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  HoldClosedStandardDescriptors();
  // A server that drops the connection while requests are being written
  // must give a write error to recover from, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  quarn::Options options;
  std::string error;
  switch (quarn::ParseOptions(argc, argv, &options, &error)) {
    case quarn::ParseOutcome::kRun:
      break;
    case quarn::ParseOutcome::kVersion:
      errno = 0;
      std::printf("%s\n", quarn::VersionLine().c_str());
      return Flushed(0);
    case quarn::ParseOutcome::kHelp:
      std::fputs(quarn::Usage(argv[0]).c_str(), stderr);
      return 2;
    case quarn::ParseOutcome::kError:
      // Said again after the usage text, whose hundred lines would push it
      // off a terminal.
      std::fprintf(stderr, "%s\n%s%s\n", quarn::TerminalText(error).c_str(),
                   quarn::Usage(argv[0]).c_str(), quarn::TerminalText(error).c_str());
      return 2;
  }
  HandleStopSignals();
  storages::HandleMappedFileFaults();
  RaiseOpenFileLimit();
  if (options.tls && options.insecure) {
    std::fputs("warning: -insecure: the server's certificate is not checked\n", stderr);
  }
  // Built once, for the baseline's check and the reports' names: a server
  // found through Sentinel is named after its master name.
  options.server_id = !options.master.empty()
                          ? options.master
                          : quarn::ServerId(options.ip, options.port, options.socket, options.rdb);
  options.version = quarn::VersionLine().substr(6);
  options.table_width = TerminalWidth();

  std::string& id = options.server_id;
  // Reports of earlier runs to merge are found now, and read by the run
  // within its ceiling: reports that cannot merge are a mistake of the
  // command line.
  std::vector<std::string> merge_files;
  if (!options.merges.empty()) {
    const quarn::Status s = quarn::ExpandInputs(options.merges, ".json", &merge_files);
    if (!s.ok()) {
      std::fprintf(stderr, "%s\n", quarn::TerminalText(s.ToString()).c_str());
      return 2;
    }
    id = quarn::ManyInputsId(options.merges, MergedReportId(merge_files[0]), merge_files.size());
    quarn::Status own = NotItsOwnReport(options, id, merge_files);
    if (own.ok()) own = NoMergeBesideItsFirst(merge_files);
    if (!own.ok()) {
      std::fprintf(stderr, "%s\n", quarn::TerminalText(own.ToString()).c_str());
      return 2;
    }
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
    const quarn::Status s = ReadUsableBaseline(options, &baseline);
    if (!s.ok()) {
      std::fprintf(stderr, "%s\n", quarn::TerminalText(s.ToString()).c_str());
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
  options.baseline_report = options.baseline.empty() ? nullptr : &baseline;
  options.observer = &console;
  options.stop = &stop_signal;
  quarn::Analysis analysis(options);  // its destructor closes the connection on every path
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
    sentinel.connect.timeout = std::chrono::seconds(options.timeout);
    sentinel.connect.tls = quarn::TlsOptionsOf(options);
    sentinel.replica = options.replicas;
    const quarn::Status s = analysis.OpenSentinel(sentinel, password);
    if (!s.ok() && stop_signal.load() == 0) return Fail(s.ToString());
  } else if (!options.merges.empty()) {
    analysis.OpenMerged(std::move(merge_files), id);
  } else if (!rdb_files.empty()) {
    analysis.OpenRdbFiles(rdb_files, id);
  } else if (options.rdb.empty()) {
    const quarn::Status s = analysis.Open(options.ip, options.port, password);
    if (!s.ok() && stop_signal.load() == 0) {
      return Fail(WithLoginHint(s, !password.empty()).ToString());
    }
  }

  // The databases finished before a failed sweep are written already.
  const quarn::Status swept =
      stop_signal.load() != 0 ? quarn::Status::Interrupted() : analysis.Start();
  console.Clear();
  for (const std::string& line : analysis.Warnings()) {
    std::fprintf(stderr, "warning: %s\n", quarn::TerminalText(line).c_str());
  }
  if (swept.ok()) {
    for (const std::string& line : analysis.Notes()) {
      std::fprintf(stderr, "%s\n", quarn::TerminalText(line).c_str());
    }
  }
  analysis.Close();
  if (const int signo = stop_signal.load(); signo != 0) {
    Fail("interrupted");
    return 128 + signo;
  }
  if (!swept.ok() && (analysis.MergeRefused() || analysis.BaselineRefused())) {
    std::fprintf(stderr, "%s\n", quarn::TerminalText(swept.ToString()).c_str());
    return 2;
  }
  if (!swept.ok()) return Fail(WithLoginHint(swept, !password.empty()).ToString());
  // The table is a report like the files: one that standard output does
  // not take fails the run (see Flushed).
  const std::string& table = analysis.Table();
  errno = 0;
  std::fwrite(table.data(), 1, table.size(), stdout);
  if (const int status = Flushed(0); status != 0) return status;
  if (const quarn::Status s = analysis.Finish(); !s.ok()) return Fail(s.ToString());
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
