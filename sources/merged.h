// Sources of many inputs merged into one run: the JSON reports of earlier
// runs (other shards, machines, regions), and several RDB files read side
// by side. Their groups merge with Groups::Merge, as a cluster's shards'
// do, so that the run reports exactly what one run over all of them would.
#ifndef QUARN_SOURCES_MERGED_H_
#define QUARN_SOURCES_MERGED_H_

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "grouping/groups.h"
#include "sources/offline.h"
#include "storages/status.h"

namespace quarn {

using storages::Status;

// The files an input names: a file itself, every file ending in extension
// (".rdb", ".json") in a folder, sorted by name, or the files a glob
// matches, sorted. An input naming nothing is an error saying so, and so
// is a file named twice (its keys would count twice) or '-' twice.
[[nodiscard]] Status ExpandInputs(const std::vector<std::string>& inputs,
                                  const std::string& extension, std::vector<std::string>* files);

// Whether inputs name more than one file: several, a folder, or a glob
// that names no file itself. One file, "-" or a pipe is read alone.
bool NamesManyInputs(const std::vector<std::string>& inputs);

// The name a run of several inputs gives its reports: the folder's name
// when the only input is a folder, otherwise first + "+" + the count of
// the others ("dump-1.rdb+2").
std::string ManyInputsId(const std::vector<std::string>& inputs, const std::string& first,
                         size_t count);

// One input's own totals in one of its databases.
struct InputDatabase {
  uint64_t keys = 0;
  bool keys_known = true;
  uint64_t matched = 0;  // keys counted in groups
  uint64_t size = 0;     // of those
};
struct InputTotals {
  std::string name;
  std::map<uint64_t, InputDatabase> databases;
  // When its run started and how long it took, as the report wrote them
  // (JSON text); empty where no report said (an RDB file, an older merge).
  std::string started, seconds;
};

// One database of the merged inputs.
struct MergedDatabase {
  uint64_t keys = 0;  // the inputs' key counts added up
  bool keys_known = true;
  bool keys_past = false;  // they added up past 2^64 - 1: keys is not their sum
  // With a ceiling, what the groups keep to (a share of the run's, by the
  // reading threads); lives as long as they do. Null without one.
  std::unique_ptr<SpillOptions> spill;
  std::unique_ptr<Groups> groups;
  // The prefix trees merged, unfinished; null when some report of this
  // database holds none that merges (see ReadJsonReports).
  std::unique_ptr<Tree> tree;
  // With facts: the biggest keys of each type (by KeyType), as many as
  // groups->top() keeps.
  std::vector<TopKeys> top_by_type;
};

// What the merged JSON reports say, and what they hold together.
struct MergedReports {
  // What every report agrees on.
  std::string size_metric;
  std::vector<std::string> delimiters;
  bool types = false;
  bool facts = false;  // the runs counted key facts (-facts)
  std::string match;
  std::vector<std::string> wanted_types;
  uint64_t min_size = 0;
  // The databases the merged runs were limited to (-db), all of them
  // together, ascending; none when some run asked for every database.
  std::optional<std::vector<uint64_t>> only_databases;
  size_t top = 0;             // the fewest biggest keys a report kept, at most the run's
  std::string redis_version;  // empty unless every report names the same
  size_t shards = 0;          // added up
  uint64_t estimated = 0;     // keys whose size is an estimate, added up
  uint64_t keys_swept = 0;
  // With facts: where the idle facts came from, when every report says the
  // same ("" with a note otherwise), and the keys the memory model could
  // not size, added up.
  std::string idle_source;
  std::string idle_note;
  uint64_t unmodelled = 0;
  std::vector<InputTotals> inputs;  // a report of several inputs gives each of them
  std::map<uint64_t, MergedDatabase> databases;
  // Lines for the operator: what of the reports the merge could not keep
  // (a prefix tree), or kept at the least any report had, and a ceiling
  // the reading went past.
  std::vector<std::string> notes;
  // On failure: whether it is the reports' (one cannot be read, or cannot
  // merge), not the scratch files' or a stop's.
  bool refused = false;
};

// Reads the JSON reports at paths, up to parallel at once (0: as many as
// there are cores), each with a strict reader of its own over the file's
// bytes (no document of it is built), and merges their groups, biggest
// keys (at most top per database) and prefix trees into *merged. A report
// that cannot be read, is not JSON, lacks what an exact merge needs (one
// of an older quarn), or differs from the first in size metric,
// delimiters, types, facts or filters is an error naming the file and
// what differs (and for bytes that are not what a report holds, the byte
// offset); *merged must not be reported then.
//
// The prefix trees merge exactly: at the least depth any report's tree
// has, and folded by the least -fold any report's run used (a tree of a
// larger -fold, or of -fold 0, which folds nothing, folds into it as its
// keys would have). A database for which some report holds no tree that
// merges (a run of -depth 0, an older quarn) has none; notes say so.
//
// spill (may be null: no ceiling; must outlive *merged) bounds the groups
// while they are read and merged: the reading threads share its ceiling,
// fewer of them when it is small, the prefix trees they build counting
// against it; past it the groups go to scratch files in its folder, so
// that they stay exact. The merged groups keep to the share their spill
// names until the caller points it at its own ceiling.
// The JSON report format these readers know (reports/report.h has the
// writer's).
inline constexpr int kMergedJsonFormat = 1;
[[nodiscard]] Status ReadJsonReports(const std::vector<std::string>& paths, size_t top,
                                     size_t parallel, MergedReports* merged,
                                     const SpillOptions* spill = nullptr);

// Reads one group object of a JSON report (as in a database's "groups")
// into *group: its name, statistics and, when present, its facts. An
// error says what cannot be read, and where in text.
[[nodiscard]] Status ReadJsonGroup(std::string_view text, Report* group);

// What reading several RDB files found: the groups of each database, all
// files merged, and each file's own totals.
struct RdbFilesResult {
  std::map<uint64_t, std::unique_ptr<Groups>> databases;
  std::map<uint64_t, uint64_t> keys;  // in the files, by database
  std::vector<InputTotals> inputs;    // in the order of the files
  std::vector<std::string> redis_versions;
  bool ctime_known = true;  // every file holds its ctime
  uint64_t expired = 0;
  // Over every file, as RdbResult counts them.
  uint64_t idle_records = 0;
  uint64_t freq_records = 0;
  uint64_t unmodelled = 0;
};

// Reads the RDB files at paths, up to parallel at once (0: as many as
// there are cores), each file's groups counted apart and merged into
// *result as each file ends (run.finish_database is not called; run.spill
// bounds the merged groups). A broken file is an error naming it and the
// byte offset; *result must then not be reported.
[[nodiscard]] Status ReadRdbFiles(const std::vector<std::string>& paths, const RdbRun& run,
                                  size_t parallel, RdbFilesResult* result);

}  // namespace quarn

#endif  // QUARN_SOURCES_MERGED_H_
