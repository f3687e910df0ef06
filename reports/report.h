// The report writers: turn the finished groups of a database into files
// named after the run's identity. They never talk to a server.
#ifndef QUARN_REPORTS_REPORT_H_
#define QUARN_REPORTS_REPORT_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "grouping/groups.h"
#include "grouping/sorted.h"
#include "reports/text.h"
#include "storages/status.h"

namespace quarn {

using storages::Status;

// The name of the report of database db: "redis-analysis-" + the server id
// with its first ':' and every '/' replaced by '-' + "-" + db + ".csv".
std::string ReportFileName(const std::string& server_id, uint64_t db);

// One input of a run of several (an RDB file, a merged report): its own
// totals, by database, so that skew between them shows.
struct SourceTotals {
  struct Database {
    uint64_t keys = 0;  // the input's key count
    bool keys_known = true;
    uint64_t matched = 0;  // keys counted in groups
    uint64_t size = 0;     // of those
  };
  std::string name;
  std::map<uint64_t, Database> databases;
  // Of a merged report of one run: when that run started and how long it
  // took, as its report wrote them (JSON text); empty where none said.
  std::string started, seconds;
};

// What a run was: the JSON and HTML reports say it first.
struct RunInfo {
  std::string version;        // quarn's
  std::string address;        // the server as the user gave it, or the RDB file
  std::string redis_version;  // empty when the server did not say
  std::string mode;           // "standalone", "cluster" or "rdb"
  size_t shards = 1;
  std::string started;      // UTC, RFC 3339
  double seconds = 0;       // how long the run took
  std::string size_metric;  // "serialized", "memory" or "both"
  std::vector<std::string> delimiters;
  bool types = false;  // the groups carry their types
  bool facts = false;  // the groups carry elements, encodings and spreads
  // Where the idle facts came from: "idle" (OBJECT IDLETIME or an RDB
  // file's LRU records), "freq" (OBJECT FREQ or LFU records), or "" when
  // neither could be had, with idle_note saying why.
  std::string idle_source;
  std::string idle_note;
  // Keys whose memory the RDB model could not know, over every database.
  uint64_t unmodelled = 0;
  bool all_databases = true;  // every database the server lists was swept (no -db)
  // Without all_databases: the databases the run was limited to (-db),
  // ascending, each once.
  std::vector<uint64_t> only_databases;
  // The filters the run's keys passed: a glob (empty: none), type names
  // (empty: all) and the biggest keys' least size (0: none).
  std::string match;
  std::vector<std::string> wanted_types;
  uint64_t min_size = 0;
  uint64_t keys_swept = 0;  // keys counted in groups, over every database
  uint64_t estimated = 0;   // keys whose size is an estimate
  int status = 0;           // the exit status the run ends with
  size_t top = 0;           // biggest keys kept per database
  // The inputs with their own totals, when the run read several; empty
  // otherwise.
  std::vector<SourceTotals> sources;
};

// One database of a run, finished.
struct DatabaseReport {
  uint64_t db = 0;
  uint64_t keys = 0;  // the server's key count for it (or the file's)
  bool keys_known = false;
  uint64_t matched = 0;                  // keys counted in groups
  const SortedGroups* groups = nullptr;  // in the CSV's order
  std::vector<TopKey> top_keys;          // biggest first
  // With -facts: the biggest keys of each type (by KeyType), biggest
  // first, as many as top_keys holds.
  std::vector<TopKey> top_by_type[kKeyTypes];
  const Tree* tree = nullptr;  // finished; null without one
};

// One of the groups least recently used: its keys' average idle time, of
// those whose idle time is known.
struct IdleGroup {
  std::string group;
  uint64_t count = 0;
  uint64_t idle_known = 0;
  uint64_t avg_idle = 0;  // seconds, rounded as RoundedAverage rounds
  uint64_t histogram[kIdleBuckets] = {};
};

// The limit groups with the longest average idle time (equal averages by
// name), of the groups added one at a time: a bounded heap, so that the
// groups may be read from scratch files. Groups whose idle time is known for
// no key are left out.
class LeastUsedGroups {
 public:
  explicit LeastUsedGroups(size_t limit) : limit_(limit) {}
  void Add(const Report& group);
  // Most idle first; empty afterwards.
  std::vector<IdleGroup> Finish();

 private:
  size_t limit_;
  std::vector<IdleGroup> heap_;  // the least idle of those kept on top
};

// The groups of a database in an earlier run, from its JSON report.
struct BaselineGroup {
  uint64_t count = 0;
  uint64_t size = 0;
};
struct Baseline {
  std::string path;  // the file it was read from
  std::string address;
  std::string started;
  // The terms its groups depend on; empty optionals where an older report
  // does not state them. match is "" for none.
  std::optional<std::string> size_metric;
  std::optional<std::vector<std::string>> delimiters;
  std::optional<std::string> match;
  std::optional<std::vector<std::string>> wanted_types;
  // The databases its run was limited to (-db); empty for every database,
  // as a report of an older quarn, which does not say, reads.
  std::optional<std::set<uint64_t>> only_databases;
  std::map<uint64_t, std::map<std::string, BaselineGroup>> databases;

  // Whether database db of a run is set against the baseline: a database
  // its run did not ask for holds no groups of it, not no groups at all,
  // and a run of fewer databases compares those alone.
  bool Compares(uint64_t db) const { return !only_databases || only_databases->contains(db); }
};

// Why the groups of a run of run's terms (its size_metric, delimiters,
// match and wanted_types) cannot be set against the baseline's; empty when
// they can. Sizes of another metric do not compare ("both" sizes are
// serialized ones), nor do groups of other delimiters or filters. A term
// left empty in run (a size metric not chosen yet), or that the baseline
// does not state, is not compared.
std::string BaselineDiffers(const Baseline& baseline, const RunInfo& run);

// When the baseline's run and run (its all_databases and only_databases)
// were of other databases: a line that says which databases the changes are
// of, those both asked for; empty when they asked for the same.
std::string DatabasesDiffer(const Baseline& baseline, const RunInfo& run);

// The name of the run's report in a format: "redis-analysis-" + the server
// id as in the CSV names + "." + extension.
std::string RunReportFileName(const std::string& server_id, std::string_view extension);

// Writes the JSON report of a run into folder, whole or not at all.
// baseline may be null.
[[nodiscard]] Status WriteJsonReport(const std::string& folder, const std::string& server_id,
                                     const RunInfo& run, const std::vector<DatabaseReport>& dbs,
                                     const Baseline* baseline);

// Writes the HTML report of a run into folder, whole or not at all: one
// page that needs nothing but itself (inline style, drawings and a small
// script for sorting the tables). baseline may be null; with one, the page
// leads with the groups that grew most. A database's table of groups stops
// after kHtmlTableRows rows; the charts show only the biggest groups.
[[nodiscard]] Status WriteHtmlReport(const std::string& folder, const std::string& server_id,
                                     const RunInfo& run, const std::vector<DatabaseReport>& dbs,
                                     const Baseline* baseline);
inline constexpr size_t kHtmlTableRows = 2000;

// One cell of a treemap: the index of its value and its rectangle.
struct TreemapCell {
  size_t item;
  double x, y, width, height;
};

// Lays out values as a squarified treemap of the width x height rectangle:
// each positive value gets a cell of area proportional to it, the cells
// tile the rectangle and are kept close to squares; zero values get none.
// Cells come largest first.
std::vector<TreemapCell> Squarify(const std::vector<uint64_t>& values, double width, double height);

// Writes the run's metrics into folder, whole or not at all, in the
// Prometheus text format (which node_exporter's textfile collector and a
// push gateway read): per database and group the keys, the size (and the
// memory beside it), the keys that never expire and the TTLs' sum and
// count; per database its keys; the run's duration, keys swept, estimated
// keys and exit status. Only the top_groups largest groups of a database
// are series of their own; the others add up in the group "other" (no
// group is named so: every group name ends in "*").
[[nodiscard]] Status WritePromReport(const std::string& folder, const std::string& server_id,
                                     const RunInfo& run, const std::vector<DatabaseReport>& dbs,
                                     size_t top_groups);

// The filters of a run in words, "" without any: "keys matching user:*,
// of type hash or zset; biggest keys of at least 1.000 MB".
std::string FiltersText(const RunInfo& run);

// The run as a table for the terminal: per database its keys and size,
// then its `rows` largest groups with their keys, size, share of the
// database's size, share of keys that never expire and average TTL, in
// lines of at most width characters (names are cut to fit, and columns
// dropped from the right where even that is not enough).
[[nodiscard]] Status FormatTable(const RunInfo& run, const std::vector<DatabaseReport>& dbs,
                                 size_t rows, size_t width, std::string* out);

// A label value as the Prometheus text format writes it, without the
// quotes: the bytes as ShownText gives them, then \, \" and \n escaped.
std::string PromLabelValue(std::string_view bytes);

// A group that grew since the baseline past the bounds of -fail-on-growth.
struct Growth {
  uint64_t db = 0;
  std::string group;
  uint64_t before = 0;  // its size in the baseline; 0 when the baseline lacks it
  uint64_t now = 0;
};

// A percent as the operator wrote it, exactly: 0.57 is 57 hundredths,
// which no double holds (the nearest is a hair below), so a group that grew
// by exactly the bound is not past it.
struct GrowthPercent {
  uint64_t whole = 0;
  std::string fraction;  // the decimal digits after the point, as written
};

// The percent of a decimal text: digits with at most one '.' ("20",
// "0.57", ".5", "5."), or nothing when text is none such.
std::optional<GrowthPercent> ParsePercent(std::string_view text);

// Whether part is more than percent percent of whole, exactly.
bool MoreThanPercent(uint64_t part, uint64_t whole, const GrowthPercent& percent);

// The groups of dbs that grew since baseline by more than percent percent
// of their size there and by more than min_bytes, into *grown, by database
// and then by the bytes they grew, most first. A group the baseline lacks
// grew from 0, by more than any percent.
[[nodiscard]] Status GrewPast(const std::vector<DatabaseReport>& dbs, const Baseline& baseline,
                              const GrowthPercent& percent, uint64_t min_bytes,
                              std::vector<Growth>* grown);

// Reads an earlier run's JSON report. A file that cannot be read, is not
// such a report, or is of an unknown format version is an error saying so.
[[nodiscard]] Status ReadBaseline(const std::string& path, Baseline* baseline);

// The format version of the JSON report, which a baseline must match.
inline constexpr int kJsonFormat = 1;

// Creates folder and its parents when missing.
[[nodiscard]] Status MakeReportFolder(const std::string& folder);

// Writes the CSV report of database db of the server server_id into folder,
// whole or not at all: an older report there is replaced whole or stays.
[[nodiscard]] Status WriteCsvReport(const std::string& folder, const std::string& server_id,
                                    uint64_t db, const SortedGroups& groups);

// The databases of the CSV reports of the server server_id in folder: the
// files named exactly as ReportFileName names them, in ascending order.
[[nodiscard]] Status CsvReportsIn(const std::string& folder, const std::string& server_id,
                                  std::vector<uint64_t>* dbs);

// Writes the CSV report of database db as WriteCsvReport does, with the
// groups at a level of the prefix tree instead (see Tree::Level).
[[nodiscard]] Status WriteCsvReport(const std::string& folder, const std::string& server_id,
                                    uint64_t db, const Tree& tree, size_t level);

// Appends the CSV line of a report to *out.
void AppendReportLine(const Report& report, std::string* out);

}  // namespace quarn

#endif  // QUARN_REPORTS_REPORT_H_
