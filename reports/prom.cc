// The metrics of a run in the Prometheus text format, for dashboards fed by
// node_exporter's textfile collector or a push gateway.
#include <cinttypes>
#include <cstdio>

#include "reports/report.h"
#include "storages/file.h"

namespace quarn {

namespace {

// One family: its name, help and series. Every series of a family is
// written under its one HELP and TYPE lines, as the format requires.
struct Family {
  const char* name;
  const char* help;
  // Finished lines, each ending in a newline, so they can be copied out as they stand; empty means
  // the family has no series yet.
  std::string samples;
};

// Writes labels as given, so their values must already be escaped, as AppendLabel does. With
// labels db="0" and value 42, the family quarn_group_keys gains the line quarn_group_keys{db="0"}
// 42.
void AppendSample(Family* f, std::string_view labels, uint64_t value) {
  f->samples += f->name;
  f->samples += '{';
  f->samples += labels;
  f->samples += "} ";
  f->samples += std::to_string(value);
  f->samples += '\n';
}

void AppendLabel(std::string_view name, std::string_view bytes, std::string* out) {
  // The comma goes before a label, not after it, so out must hold nothing but labels, or be empty
  // for the first.
  if (!out->empty()) *out += ',';
  *out += name;
  *out += "=\"";
  *out += PromLabelValue(bytes);
  *out += '"';
}

void AppendFamily(const Family& f, const char* type, std::string* out) {
  // HELP and TYPE lines are left out too when there are no series, as for the memory family unless
  // the size metric is "both".
  if (f.samples.empty()) return;
  *out += "# HELP ";
  *out += f.name;
  *out += ' ';
  *out += f.help;
  *out += "\n# TYPE ";
  *out += f.name;
  *out += ' ';
  *out += type;
  *out += '\n';
  *out += f.samples;
}

}  // namespace

std::string PromLabelValue(std::string_view bytes) {
  const std::string shown = ShownText(bytes);
  std::string out;
  out.reserve(shown.size());
  for (const char c : shown) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// Samples arrive database by database, but the format wants a family's lines together. So one pass
// over dbs collects them per family, and the text is joined and written only at the end.
Status WritePromReport(const std::string& folder, const std::string& server_id, const RunInfo& run,
                       const std::vector<DatabaseReport>& dbs, size_t top_groups) {
  Family keys{"quarn_group_keys", "Keys in the group.", {}};
  Family size{"quarn_group_size_bytes",
              "Sum of the group's key sizes, by the run's size metric (label metric).",
              {}};
  Family memory{"quarn_group_memory_bytes",
                "Sum of the group's MEMORY USAGE, beside the serialized size.",
                {}};
  Family never{"quarn_group_never_expire_keys", "Keys of the group without expiry.", {}};
  Family ttl_sum{
      "quarn_group_ttl_seconds_sum", "Sum of the TTLs of the group's expiring keys.", {}};
  Family ttl_count{"quarn_group_ttl_seconds_count", "Keys of the group with a TTL.", {}};
  Family db_keys{"quarn_database_keys", "Keys in the database, as the server counts them.", {}};
  const bool both = run.size_metric == "both";
  const std::string metric = both ? "serialized" : run.size_metric;

  Status s;
  for (const DatabaseReport& d : dbs) {
    std::string db_labels;
    AppendLabel("server", server_id, &db_labels);
    AppendLabel("db", std::to_string(d.db), &db_labels);
    // Comes before the check for groups, so a database without any still reports its key count.
    if (d.keys_known) AppendSample(&db_keys, db_labels, d.keys);
    if (d.groups == nullptr) continue;
    // Both start afresh for each database, so top_groups and the group "other" apply per database.
    Report other;
    uint64_t n = 0;
    auto add = [&](std::string_view group, const Report& r) {
      std::string labels = db_labels;
      AppendLabel("group", group, &labels);
      AppendSample(&keys, labels, r.Count);
      std::string size_labels = labels;
      AppendLabel("metric", metric, &size_labels);
      AppendSample(&size, size_labels, r.Size);
      if (both) AppendSample(&memory, labels, r.Memory);
      AppendSample(&never, labels, r.NeverExpire);
      ttl_sum.samples += ttl_sum.name;
      // Built by hand because the sum goes through Uint128Text, while AppendSample takes a
      // uint64_t.
      ttl_sum.samples += '{' + labels + "} " + Uint128Text(r.TtlSum) + '\n';
      // Unsigned, so NeverExpire must not exceed Count. Of 10 keys with 4 that never expire, 6 are
      // counted.
      AppendSample(&ttl_count, labels, r.Count - r.NeverExpire);
    };
    s = d.groups->ForEach([&](const Report& r) {
      // Relies on ForEach giving the largest groups first. With top_groups 2 and sizes 9, 5, 3 and
      // 1, the first two get their own series and "other" has size 4; with 0, every group goes
      // there.
      if (n++ < top_groups) {
        add(r.Key, r);
      } else {
        // Saturates, as every group sum does.
        (void)other.Merge(r);
      }
      return Status::OK();
    });
    // Nothing has been written yet, so a failed read of the groups leaves an earlier report
    // untouched.
    if (!s.ok()) return s;
    if (other.Count > 0) add("other", other);
  }

  std::string run_labels;
  AppendLabel("server", server_id, &run_labels);
  Family duration{"quarn_run_duration_seconds", "How long the run took.", {}};
  char seconds[32];
  // Formatted here since AppendSample takes whole numbers only; 1.5 is written as 1.500.
  std::snprintf(seconds, sizeof seconds, "%.3f", run.seconds);
  duration.samples = std::string(duration.name) + '{' + run_labels + "} " + seconds + '\n';
  Family swept{"quarn_run_keys_swept", "Keys counted in groups.", {}};
  AppendSample(&swept, run_labels, run.keys_swept);
  Family estimated{"quarn_run_estimated_keys", "Keys whose size is an estimate.", {}};
  AppendSample(&estimated, run_labels, run.estimated);
  Family status{"quarn_run_status", "The run's exit status (0: success).", {}};
  AppendSample(&status, run_labels, static_cast<uint64_t>(run.status));

  std::string out;
  for (const Family* f : {&keys, &size, &memory, &never, &db_keys}) AppendFamily(*f, "gauge", &out);
  // The TTLs as a summary without quantiles: its _sum and _count.
  if (!ttl_sum.samples.empty()) {
    // The header carries the base name, without _sum or _count, because a summary's two series
    // belong to one family; AppendFamily would give each its own header.
    out += "# HELP quarn_group_ttl_seconds TTLs of the group's expiring keys.\n";
    out += "# TYPE quarn_group_ttl_seconds summary\n";
    out += ttl_sum.samples;
    out += ttl_count.samples;
  }
  for (const Family* f : {&duration, &swept, &estimated, &status}) AppendFamily(*f, "gauge", &out);
  return storages::WriteWhole(folder + "/" + RunReportFileName(server_id, "prom"),
                              [&](storages::BufferedWriter* w) { return w->Append(out); });
}

}  // namespace quarn
