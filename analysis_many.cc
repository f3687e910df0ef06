// The run of several inputs: many RDB files read side by side, or the
// JSON reports of earlier runs merged. Their groups come merged from
// sources/merged, and are finished and written as one server's are.
#include <algorithm>

#include "analysis.h"
#include "reports/report.h"

namespace quarn {

static_assert(kMergedJsonFormat == kJsonFormat, "the merge reads the reports this quarn writes");

namespace {

std::vector<SourceTotals> SourcesOf(const std::vector<InputTotals>& inputs) {
  std::vector<SourceTotals> sources;
  for (const InputTotals& input : inputs) {
    SourceTotals s;
    s.name = input.name;
    s.started = input.started;
    s.seconds = input.seconds;
    for (const auto& [db, t] : input.databases) {
      s.databases[db] = SourceTotals::Database{t.keys, t.keys_known, t.matched, t.size};
    }
    sources.push_back(std::move(s));
  }
  return sources;
}

}  // namespace

Status Analysis::WriteFinished() {
  // The CSV reports of every database, once all the inputs are read and
  // merged; Start writes the run's reports after.
  std::vector<uint64_t> dbs;
  for (const auto& [db, groups] : Reports) dbs.push_back(db);
  return WriteReports(dbs, false);
}

void Analysis::OpenRdbFiles(const std::vector<std::string>& paths, const std::string& id) {
  rdb_files_ = paths;
  options_.rdb = paths.empty() ? "" : paths[0];
  server_id_ = id;
}

void Analysis::OpenMerged(std::vector<std::string> files, const std::string& id) {
  merged_ = std::make_unique<MergedReports>();
  merge_files_ = std::move(files);
  server_id_ = id;
}

Status Analysis::StartMerged() {
  // Read now, so that the groups keep to the run's ceiling, their scratch
  // files where the run's go.
  Status s = ReadJsonReports(merge_files_, options_.top, options_.parallel, merged_.get(),
                             ceiling_.spill());
  if (!s.ok()) return s;
  // The reports are of the merged runs' terms, whatever this run's
  // defaults are.
  options_.prefixes = merged_->delimiters;
  options_.types = merged_->types;
  options_.facts = merged_->facts;
  options_.match = merged_->match;
  options_.wanted_types.clear();
  for (const std::string& t : merged_->wanted_types) options_.wanted_types.push_back(KeyTypeOf(t));
  options_.min_size = merged_->min_size;
  size_metric_ = merged_->size_metric == "memory" ? SizeMetric::kMemory
                 : merged_->size_metric == "both" ? SizeMetric::kBoth
                                                  : SizeMetric::kSerialized;
  redis_version_ = merged_->redis_version;
  report_top_ = merged_->top;
  s = CheckBaseline();
  if (!s.ok()) return s;
  if (options_.observer != nullptr) {
    options_.observer->RunStarted(0);
    options_.observer->DatabaseStarted(0, 0, 1, 0);
  }
  keys_known_ = true;
  for (auto it = merged_->databases.begin(); it != merged_->databases.end(); ++it) {
    const uint64_t db = it->first;
    MergedDatabase& m = it->second;
    if (m.spill != nullptr) {
      // Finished within what the run's ceiling leaves; the databases still
      // to come hold their groups meanwhile, and go to their scratch files
      // when they would crowd these out.
      m.spill->ceiling = ceiling_.spill()->ceiling;
      uint64_t later = 0;
      for (auto next = std::next(it); next != merged_->databases.end(); ++next) {
        later += next->second.groups->reports().bytes();
      }
      if (later > 0 &&
          (m.groups->spilled() || later + m.groups->reports().bytes() > m.spill->ceiling / 2)) {
        for (auto next = std::next(it); next != merged_->databases.end(); ++next) {
          s = next->second.groups->Spill();
          if (!s.ok()) return s.Prefixed("database " + std::to_string(next->first));
        }
      }
    }
    server_keys_ += m.keys;
    keys_known_ = keys_known_ && m.keys_known;
    counted_keys_ += m.groups->keys();
    // The reports' trees, merged, are finished with the groups.
    if (m.tree != nullptr) m.groups->tree() = std::move(*m.tree);
    for (size_t t = 0; t < kKeyTypes && t < m.top_by_type.size(); ++t) {
      m.groups->top_of(static_cast<KeyType>(t)).Merge(std::move(m.top_by_type[t]));
    }
    s = FinishDatabase(db, m.groups.get(), m.keys, m.keys_known);
    if (!s.ok()) return s.Prefixed("database " + std::to_string(db));
    m.groups.reset();
    // A report kept fewer biggest keys than this run would: the merge
    // knows no more than the fewest.
    std::vector<TopKey>& top = Databases[db].top_keys;
    if (top.size() > report_top_) top.resize(report_top_);
    for (std::vector<TopKey>& of_type : Databases[db].top_by_type) {
      if (of_type.size() > report_top_) of_type.resize(report_top_);
    }
  }
  notes_.insert(notes_.end(), merged_->notes.begin(), merged_->notes.end());
  sources_ = SourcesOf(merged_->inputs);
  if (options_.observer != nullptr) options_.observer->DatabaseDone(counted_keys_);
  return WriteFinished();
}

Status Analysis::StartRdbFiles(const std::vector<Delimiter>& delimiters) {
  RdbRun run = BeginRdb(&delimiters);
  if (Status s = CheckBaseline(); !s.ok()) return s;
  RdbFilesResult result;
  // Nothing of a run with a broken file is reported.
  Status s = ReadRdbFiles(rdb_files_, run, options_.parallel, &result);
  if (!s.ok()) return s;
  keys_known_ = true;
  rdb_ctime_known_ = result.ctime_known;
  TakeRdbFacts(result.idle_records, result.freq_records, result.unmodelled);
  const std::vector<std::string>& versions = result.redis_versions;
  redis_version_ = std::all_of(versions.begin(), versions.end(),
                               [&](const std::string& v) { return v == versions[0]; })
                       ? versions[0]
                       : "";
  for (auto& [db, groups] : result.databases) {
    server_keys_ += result.keys[db];
    counted_keys_ += groups->keys();
    s = FinishDatabase(db, groups.get(), result.keys[db], true);
    if (!s.ok()) return s.Prefixed("database " + std::to_string(db));
    groups.reset();
  }
  sources_ = SourcesOf(result.inputs);
  if (options_.observer != nullptr) options_.observer->DatabaseDone(counted_keys_);
  return WriteFinished();
}

}  // namespace quarn
