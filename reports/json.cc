// The JSON report of a run, and the reading of an earlier one as the
// baseline of this run's changes.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "defaults.h"
#include "reports/report.h"
#include "storages/file.h"

namespace quarn {

namespace {

// Appends text as a JSON string, escaping what JSON requires. REQUIRES:
// text is valid UTF-8.
void AppendString(std::string_view text, std::string* out) {
  *out += '"';
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\t':
        *out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          *out += esc;
        } else {
          *out += ch;
        }
    }
  }
  *out += '"';
}

// "name": bytes, as text where the bytes are UTF-8 and as "name_b64":
// base64 where they are not, so that no byte is lost or replaced.
void AppendBytesField(std::string_view name, std::string_view bytes, std::string* out) {
  *out += '"';
  *out += name;
  if (IsUtf8(bytes)) {
    *out += "\":";
    AppendString(bytes, out);
  } else {
    *out += "_b64\":\"";
    *out += Base64(bytes);
    *out += '"';
  }
}

void AppendNumber(std::string_view name, uint64_t value, std::string* out) {
  *out += '"';
  *out += name;
  *out += "\":";
  *out += std::to_string(value);
}

void AppendTextField(std::string_view name, std::string_view value, std::string* out) {
  *out += '"';
  *out += name;
  *out += "\":";
  AppendString(IsUtf8(value) ? value : std::string_view("?"), out);
}

// A sum of 128 bits: a number while it fits 64 bits, its digits as a
// string past them, so that no reader rounds it.
void AppendSum(uint128 value, std::string* out) {
  if (value <= UINT64_MAX) {
    *out += std::to_string(static_cast<uint64_t>(value));
  } else {
    *out += '"' + Uint128Text(value) + '"';
  }
}

// now - before, exact: the difference of two 64-bit counts takes 65 bits,
// which a JSON number holds.
void AppendDifference(uint64_t now, uint64_t before, std::string* out) {
  if (now >= before) {
    *out += std::to_string(now - before);
  } else {
    *out += '-';
    *out += std::to_string(before - now);
  }
}

// The statistics of a group or a tree node, from "count" to "estimated".
void AppendStats(const Report& r, const RunInfo& run, std::string* out) {
  AppendNumber("count", r.Count, out);
  *out += ',';
  AppendNumber("size", r.Size, out);
  if (run.size_metric == "both") {
    *out += ',';
    AppendNumber("memory", r.Memory, out);
  }
  *out += ',';
  AppendNumber("never_expire", r.NeverExpire, out);
  *out += ',';
  AppendNumber("avg_ttl", r.AvgTtl, out);
  // The exact sum behind the average, so that reports merge exactly: a
  // number while it fits 64 bits, its digits as a string past them.
  *out += ",\"ttl_sum\":";
  AppendSum(r.TtlSum, out);
  *out += ",\"ttl_histogram\":{";
  for (size_t i = 0; i < kTtlBuckets; ++i) {
    if (i > 0) *out += ',';
    AppendNumber(TtlBucketName(i), r.TtlHistogram[i], out);
  }
  *out += "},\"biggest_key\":{";
  AppendBytesField("key", r.BiggestKey, out);
  *out += ',';
  AppendNumber("size", r.BiggestSize, out);
  *out += '}';
  if (run.types) {
    *out += ",\"types\":{";
    bool first = true;
    for (size_t i = 1; i < kKeyTypes; ++i) {
      if (r.Types[i] == 0) continue;
      if (!first) *out += ',';
      first = false;
      AppendNumber(KeyTypeName(static_cast<KeyType>(i)), r.Types[i], out);
    }
    *out += '}';
  }
  *out += ',';
  AppendNumber("estimated", r.Estimated, out);
}

// "facts": what a group's keys hold and how they are read. The size
// spread carries its fine buckets beside the percentiles, so that a merge
// of reports adds them up exactly.
void AppendFacts(const GroupFacts& f, std::string* out) {
  *out += ",\"facts\":{\"elements\":{";
  AppendNumber("known", f.ElementsKnown, out);
  *out += ',';
  AppendNumber("sum", f.Elements, out);
  *out += ',';
  AppendNumber("max", f.LargestElements, out);
  *out += ",\"max_key\":{";
  AppendBytesField("key", f.LargestElementsKey, out);
  *out += "}},\"encodings\":{";
  bool first = true;
  for (size_t i = 0; i < kEncodings; ++i) {
    if (f.Encodings[i] == 0) continue;
    if (!first) *out += ',';
    first = false;
    AppendNumber(i == 0 ? std::string_view("unknown") : EncodingName(static_cast<Encoding>(i)),
                 f.Encodings[i], out);
  }
  *out += "},\"sizes\":{";
  AppendNumber("p50", f.Sizes.Percentile(0.5), out);
  *out += ',';
  AppendNumber("p90", f.Sizes.Percentile(0.9), out);
  *out += ',';
  AppendNumber("p99", f.Sizes.Percentile(0.99), out);
  *out += ',';
  AppendNumber("max", f.Sizes.max(), out);
  *out += ",\"log2\":{";
  first = true;
  if (!f.Sizes.empty()) {
    const std::vector<uint64_t> log2 = f.Sizes.Log2Counts();
    for (size_t k = 0; k < log2.size(); ++k) {
      if (log2[k] == 0) continue;
      if (!first) *out += ',';
      first = false;
      AppendNumber(std::to_string(k), log2[k], out);
    }
  }
  *out += "},\"buckets\":[";
  first = true;
  for (const auto& [bucket, n] : f.Sizes.buckets()) {
    if (!first) *out += ',';
    first = false;
    *out += '[' + std::to_string(bucket) + ',' + std::to_string(n) + ']';
  }
  *out += "]}";
  if (f.IdleKnown > 0) {
    *out += ",\"idle\":{";
    AppendNumber("known", f.IdleKnown, out);
    *out += ",\"sum\":";
    AppendSum(f.IdleSum, out);
    *out += ',';
    AppendNumber("avg", RoundedAverage(f.IdleSum, f.IdleKnown), out);
    *out += ",\"histogram\":{";
    for (size_t i = 0; i < kIdleBuckets; ++i) {
      if (i > 0) *out += ',';
      AppendNumber(IdleBucketName(i), f.IdleHistogram[i], out);
    }
    *out += "}}";
  }
  if (f.FreqKnown > 0) {
    *out += ",\"freq\":{";
    AppendNumber("known", f.FreqKnown, out);
    *out += ',';
    AppendNumber("sum", f.FreqSum, out);
    *out += ',';
    AppendNumber("avg", RoundedAverage(f.FreqSum, f.FreqKnown), out);
    *out += ",\"histogram\":{";
    for (size_t i = 0; i < kFreqBuckets; ++i) {
      if (i > 0) *out += ',';
      AppendNumber(FreqBucketName(i), f.FreqHistogram[i], out);
    }
    *out += "}}";
  }
  *out += ',';
  AppendNumber("unmodelled", f.Unmodelled, out);
  *out += '}';
}

void AppendGroup(const Report& r, const RunInfo& run,
                 const std::map<std::string, BaselineGroup>* before, std::string* out) {
  *out += "{";
  AppendBytesField("group", r.Key, out);
  *out += ',';
  AppendStats(r, run, out);
  if (run.facts) {
    // A group merged from a report without facts has none: all unknown.
    static const GroupFacts kNone;
    AppendFacts(r.Facts ? *r.Facts : kNone, out);
  }
  if (before != nullptr) {
    const auto it = before->find(r.Key);
    if (it == before->end()) {
      *out += ",\"before\":null";
    } else {
      *out += ",\"before\":{";
      AppendNumber("count", it->second.count, out);
      *out += ',';
      AppendNumber("size", it->second.size, out);
      *out += "},\"change\":{\"count\":";
      AppendDifference(r.Count, it->second.count, out);
      *out += ",\"size\":";
      AppendDifference(r.Size, it->second.size, out);
      *out += '}';
    }
  }
  *out += '}';
}

// Node i of a tree and its subtree, its path being path.
void AppendNode(const Tree& tree, uint32_t i, const std::string& path, const RunInfo& run,
                std::string* out) {
  const Tree::Node& n = tree.node(i);
  *out += '{';
  AppendBytesField("segment", n.segment, out);
  *out += ',';
  AppendBytesField("path", path, out);
  *out += n.leaf ? ",\"leaf\":true" : ",\"leaf\":false";
  *out += n.folded ? ",\"folded\":true" : ",\"folded\":false";
  // Whether its children are folded by count, which a merge of trees
  // needs: every later child of such a node goes into "*".
  *out += n.folds ? ",\"folds\":true," : ",\"folds\":false,";
  AppendStats(n.stats, run, out);
  *out += ",\"children\":[";
  for (size_t k = 0; k < n.children.size(); ++k) {
    if (k > 0) *out += ',';
    const Tree::Node& c = tree.node(n.children[k]);
    std::string child = path + c.segment;
    if (!c.leaf) child += tree.delimiters()[c.delimiter].text;
    AppendNode(tree, n.children[k], child, run, out);
  }
  *out += "]}";
}

// "tree": the first-level nodes of the prefix tree, each with its subtree;
// written a first-level node at a time.
Status AppendTree(const Tree& tree, const RunInfo& run, storages::BufferedWriter* w) {
  std::string out = ",";
  AppendNumber("tree_depth", tree.depth(), &out);
  // The fold bound, so that trees of several runs merge exactly.
  out += ',';
  AppendNumber("tree_fold", tree.options().fold, &out);
  out += ",\"tree\":[";
  const std::vector<uint32_t>& top = tree.node(Tree::kRoot).children;
  for (size_t k = 0; k < top.size(); ++k) {
    if (k > 0) out += ",\n";
    AppendNode(tree, top[k], tree.Path(top[k]), run, &out);
    Status s = w->Append(out);
    if (!s.ok()) return s;
    out.clear();
  }
  out += ']';
  return w->Append(out);
}

// with_facts: the key's facts where known, as top_by_type lists them.
void AppendTopKey(const TopKey& k, const RunInfo& run, std::string* out, bool with_facts = false) {
  *out += '{';
  AppendBytesField("key", k.key, out);
  *out += ',';
  AppendNumber("size", k.size, out);
  if (run.size_metric == "both") {
    *out += ',';
    AppendNumber("memory", k.memory, out);
  }
  *out += ",\"ttl\":";
  *out += std::to_string(k.ttl);
  if (k.type != KeyType::kUnknown) {
    *out += ",\"type\":";
    AppendString(KeyTypeName(k.type), out);
  }
  if (with_facts) {
    if (k.elements >= 0) {
      *out += ',';
      AppendNumber("elements", static_cast<uint64_t>(k.elements), out);
    }
    if (k.encoding != Encoding::kUnknown) {
      *out += ",\"encoding\":";
      AppendString(EncodingName(k.encoding), out);
    }
    if (k.idle >= 0) {
      *out += ',';
      AppendNumber("idle", static_cast<uint64_t>(k.idle), out);
    }
    if (k.freq >= 0) {
      *out += ',';
      AppendNumber("freq", static_cast<uint64_t>(k.freq), out);
    }
  }
  *out += '}';
}

// "top_by_type" and "least_used_groups" of a database.
void AppendDatabaseFacts(const DatabaseReport& d, const RunInfo& run,
                         const std::vector<IdleGroup>& least_used, std::string* out) {
  *out += ",\"top_by_type\":{";
  bool first = true;
  // From 1: a key whose type is not known is of no type's list.
  for (size_t t = 1; t < kKeyTypes; ++t) {
    if (d.top_by_type[t].empty()) continue;
    if (!first) *out += ',';
    first = false;
    AppendString(KeyTypeName(static_cast<KeyType>(t)), out);
    *out += ":[";
    for (size_t i = 0; i < d.top_by_type[t].size(); ++i) {
      if (i > 0) *out += ',';
      AppendTopKey(d.top_by_type[t][i], run, out, true);
    }
    *out += ']';
  }
  *out += "},\"least_used_groups\":[";
  for (size_t i = 0; i < least_used.size(); ++i) {
    const IdleGroup& g = least_used[i];
    if (i > 0) *out += ',';
    *out += '{';
    AppendBytesField("group", g.group, out);
    *out += ',';
    AppendNumber("count", g.count, out);
    *out += ',';
    AppendNumber("idle_known", g.idle_known, out);
    *out += ',';
    AppendNumber("avg_idle", g.avg_idle, out);
    *out += '}';
  }
  *out += ']';
}

// The groups of the baseline's database that this run no longer has.
void AppendGone(const std::set<std::string_view>& seen,
                const std::map<std::string, BaselineGroup>& before, std::string* out) {
  *out += ",\"gone_groups\":[";
  bool first = true;
  for (const auto& [name, g] : before) {
    if (seen.contains(name)) continue;
    if (!first) *out += ',';
    first = false;
    *out += '{';
    AppendBytesField("group", name, out);
    *out += ',';
    AppendNumber("count", g.count, out);
    *out += ',';
    AppendNumber("size", g.size, out);
    *out += '}';
  }
  *out += ']';
}

// The inputs of a run of several (RDB files, merged reports), each with
// its own totals.
void AppendSources(const std::vector<SourceTotals>& sources, std::string* out) {
  *out += ",\"sources\":[";
  for (size_t i = 0; i < sources.size(); ++i) {
    if (i > 0) *out += ',';
    *out += '{';
    AppendTextField("name", sources[i].name, out);
    // So that a merge of merges still tells two runs of one server apart.
    if (!sources[i].started.empty() && !sources[i].seconds.empty()) {
      *out += ",\"started\":" + sources[i].started + ",\"seconds\":" + sources[i].seconds;
    }
    *out += ",\"databases\":[";
    bool first = true;
    for (const auto& [db, t] : sources[i].databases) {
      if (!first) *out += ',';
      first = false;
      *out += '{';
      AppendNumber("db", db, out);
      *out += ",\"keys\":";
      *out += t.keys_known ? std::to_string(t.keys) : "null";
      *out += ',';
      AppendNumber("matched", t.matched, out);
      *out += ',';
      AppendNumber("size", t.size, out);
      *out += '}';
    }
    *out += "]}";
  }
  *out += ']';
}

Status AppendDatabase(const DatabaseReport& d, const RunInfo& run, const Baseline* baseline,
                      storages::BufferedWriter* w) {
  std::string out = "{";
  AppendNumber("db", d.db, &out);
  out += ",\"keys\":";
  out += d.keys_known ? std::to_string(d.keys) : "null";
  out += ',';
  AppendNumber("matched", d.matched, &out);
  out += ',';
  AppendNumber("group_count", d.groups->size(), &out);
  uint64_t estimated = 0;
  LeastUsedGroups least_used(run.facts ? kLeastUsedGroups : 0);
  Status s = d.groups->ForEach([&](const Report& r) {
    estimated += r.Estimated;
    least_used.Add(r);
    return Status::OK();
  });
  if (!s.ok()) return s;
  out += ',';
  AppendNumber("estimated", estimated, &out);
  out += ",\"top_keys\":[";
  for (size_t i = 0; i < d.top_keys.size(); ++i) {
    if (i > 0) out += ',';
    AppendTopKey(d.top_keys[i], run, &out);
  }
  out += ']';
  if (run.facts) AppendDatabaseFacts(d, run, least_used.Finish(), &out);
  const std::map<std::string, BaselineGroup>* before = nullptr;
  static const std::map<std::string, BaselineGroup> kNone;
  if (baseline != nullptr && baseline->Compares(d.db)) {
    const auto it = baseline->databases.find(d.db);
    before = it == baseline->databases.end() ? &kNone : &it->second;
  }
  out += ",\"groups\":[";
  s = w->Append(out);
  if (!s.ok()) return s;
  std::set<std::string_view> seen;  // of the baseline's groups
  bool first = true;
  s = d.groups->ForEach([&](const Report& r) {
    out.clear();
    if (!first) out += ",\n";
    first = false;
    AppendGroup(r, run, before, &out);
    if (before != nullptr) {
      const auto it = before->find(r.Key);
      if (it != before->end()) seen.insert(it->first);
    }
    return w->Append(out);
  });
  if (!s.ok()) return s;
  out = "]";
  if (before != nullptr) AppendGone(seen, *before, &out);
  if (d.tree != nullptr) {
    s = w->Append(out);
    if (!s.ok()) return s;
    out.clear();
    s = AppendTree(*d.tree, run, w);
    if (!s.ok()) return s;
  }
  out += '}';
  return w->Append(out);
}

}  // namespace

namespace {

// Whether a comes before b among the least used: more idle, or as idle
// and first by name.
bool MoreIdle(uint64_t avg_a, std::string_view a, uint64_t avg_b, std::string_view b) {
  return avg_a != avg_b ? avg_a > avg_b : a < b;
}

bool MoreIdleGroup(const IdleGroup& a, const IdleGroup& b) {
  return MoreIdle(a.avg_idle, a.group, b.avg_idle, b.group);
}

}  // namespace

void LeastUsedGroups::Add(const Report& r) {
  if (limit_ == 0 || !r.Facts || r.Facts->IdleKnown == 0) return;
  const GroupFacts& f = *r.Facts;
  const uint64_t avg = RoundedAverage(f.IdleSum, f.IdleKnown);
  // The heap's top is the group kept that comes last: one that would come
  // after it costs no copy.
  if (heap_.size() == limit_) {
    if (!MoreIdle(avg, r.Key, heap_.front().avg_idle, heap_.front().group)) return;
    std::pop_heap(heap_.begin(), heap_.end(), MoreIdleGroup);
    heap_.pop_back();
  }
  IdleGroup g;
  g.group = r.Key;
  g.count = r.Count;
  g.idle_known = f.IdleKnown;
  g.avg_idle = avg;
  std::copy(std::begin(f.IdleHistogram), std::end(f.IdleHistogram), g.histogram);
  heap_.push_back(std::move(g));
  std::push_heap(heap_.begin(), heap_.end(), MoreIdleGroup);
}

std::vector<IdleGroup> LeastUsedGroups::Finish() {
  std::sort_heap(heap_.begin(), heap_.end(), MoreIdleGroup);
  std::vector<IdleGroup> out;
  out.swap(heap_);
  return out;
}

Status WriteJsonReport(const std::string& folder, const std::string& server_id, const RunInfo& run,
                       const std::vector<DatabaseReport>& dbs, const Baseline* baseline) {
  return storages::WriteWhole(
      folder + "/" + RunReportFileName(server_id, "json"), [&](storages::BufferedWriter* w) {
        std::string out = "{";
        AppendNumber("format", kJsonFormat, &out);
        out += ",\"tool\":\"quarn\",";
        AppendTextField("version", run.version, &out);
        out += ",\"server\":{";
        AppendTextField("address", run.address, &out);
        out += ",\"redis_version\":";
        if (run.redis_version.empty()) {
          out += "null";
        } else {
          AppendString(IsUtf8(run.redis_version) ? run.redis_version : "?", &out);
        }
        out += ',';
        AppendTextField("mode", run.mode, &out);
        out += ',';
        AppendNumber("shards", run.shards, &out);
        out += "},";
        AppendTextField("started", run.started, &out);
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.3f", run.seconds);
        out += ",\"seconds\":";
        out += seconds;
        out += ',';
        AppendTextField("size_metric", run.size_metric, &out);
        out += ",\"delimiters\":[";
        for (size_t i = 0; i < run.delimiters.size(); ++i) {
          if (i > 0) out += ',';
          out += '{';
          AppendBytesField("text", run.delimiters[i], &out);
          out += '}';
        }
        out += "],\"filters\":{";
        if (run.match.empty()) {
          out += "\"match\":null";
        } else {
          AppendBytesField("match", run.match, &out);
        }
        out += ",\"types\":[";
        for (size_t i = 0; i < run.wanted_types.size(); ++i) {
          if (i > 0) out += ',';
          AppendString(run.wanted_types[i], &out);
        }
        out += "],";
        AppendNumber("min_size", run.min_size, &out);
        out += '}';
        // Only for a run of some databases (-db): a report without it is of
        // every database, as those of an earlier quarn are.
        if (!run.all_databases) {
          out += ",\"only_databases\":[";
          for (size_t i = 0; i < run.only_databases.size(); ++i) {
            if (i > 0) out += ',';
            out += std::to_string(run.only_databases[i]);
          }
          out += ']';
        }
        out += ",\"types\":";
        out += run.types ? "true" : "false";
        if (run.facts) {
          out += ",\"facts\":true,";
          AppendTextField("idle_source", run.idle_source, &out);
          if (!run.idle_note.empty()) {
            out += ',';
            AppendTextField("idle_note", run.idle_note, &out);
          }
          out += ',';
          AppendNumber("unmodelled", run.unmodelled, &out);
        }
        out += ',';
        AppendNumber("top", run.top, &out);
        out += ',';
        AppendNumber("estimated", run.estimated, &out);
        if (!run.sources.empty()) AppendSources(run.sources, &out);
        if (baseline != nullptr) {
          out += ",\"baseline\":{";
          AppendTextField("started", baseline->started, &out);
          out += '}';
        }
        out += ",\"databases\":[\n";
        Status s = w->Append(out);
        for (size_t i = 0; s.ok() && i < dbs.size(); ++i) {
          if (i > 0) s = w->Append(",\n");
          if (s.ok()) s = AppendDatabase(dbs[i], run, baseline, w);
        }
        if (s.ok()) s = w->Append("]");
        if (s.ok() && baseline != nullptr && run.all_databases) {
          // A database the baseline had and the server no longer lists
          // holds no keys now: all its groups are gone.
          std::set<uint64_t> now;
          for (const DatabaseReport& d : dbs) now.insert(d.db);
          out = ",\"gone_databases\":[";
          bool first = true;
          for (const auto& [db, groups] : baseline->databases) {
            if (now.contains(db)) continue;
            if (!first) out += ',';
            first = false;
            out += '{';
            AppendNumber("db", db, &out);
            AppendGone({}, groups, &out);
            out += '}';
          }
          out += ']';
          s = w->Append(out);
        }
        if (s.ok()) s = w->Append("}\n");
        return s;
      });
}

namespace {

// A name field of a baseline entry: "group" as text or "group_b64".
bool ReadBytesField(const nlohmann::json& j, const std::string& name, std::string* bytes) {
  if (j.contains(name) && j[name].is_string()) {
    *bytes = j[name].get<std::string>();
    return true;
  }
  const std::string b64 = name + "_b64";
  return j.contains(b64) && j[b64].is_string() && FromBase64(j[b64].get<std::string>(), bytes);
}

bool ReadCount(const nlohmann::json& j, const char* name, uint64_t* value) {
  if (!j.contains(name) || !j[name].is_number_unsigned()) return false;
  *value = j[name].get<uint64_t>();
  return true;
}

}  // namespace

Status ReadBaseline(const std::string& path, Baseline* baseline) {
  *baseline = Baseline();
  std::ifstream in(path, std::ios::binary);
  if (!in) return storages::ErrnoStatus("cannot read the baseline " + path, errno);
  const auto bad = [&](std::string_view why) {
    return Status::InvalidArgument("the baseline " + path + " " + std::string(why));
  };
  nlohmann::json j = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return bad("is not JSON");
  // Each field's type is checked before it is read: nlohmann's value() and
  // get() throw on a field of another type.
  if (!j.is_object() || !j.contains("tool") || j["tool"] != "quarn" || !j.contains("format")) {
    return bad("is not a JSON report of quarn");
  }
  if (!j["format"].is_number_integer() || j["format"].get<int64_t>() != kJsonFormat) {
    return bad("is of a report format this version does not know (" + j["format"].dump() + ")");
  }
  if (!j.contains("server") || !j["server"].is_object() || !j["server"].contains("address") ||
      !j["server"]["address"].is_string()) {
    return bad("names no server");
  }
  baseline->path = path;
  baseline->address = j["server"]["address"].get<std::string>();
  if (j.contains("started") && j["started"].is_string()) {
    baseline->started = j["started"].get<std::string>();
  }
  // The terms its groups depend on, where it states them (an older report
  // may not): a baseline of other terms is refused by BaselineDiffers.
  if (j.contains("size_metric")) {
    if (!j["size_metric"].is_string()) return bad("names a size metric that cannot be read");
    baseline->size_metric = j["size_metric"].get<std::string>();
  }
  if (j.contains("delimiters")) {
    const nlohmann::json& list = j["delimiters"];
    std::vector<std::string> delimiters;
    for (size_t i = 0; list.is_array() && i < list.size(); ++i) {
      std::string text;
      if (!list[i].is_object() || !ReadBytesField(list[i], "text", &text)) break;
      delimiters.push_back(std::move(text));
    }
    if (!list.is_array() || delimiters.size() != list.size()) {
      return bad("holds delimiters that cannot be read");
    }
    baseline->delimiters = std::move(delimiters);
  }
  if (j.contains("filters")) {
    const nlohmann::json& f = j["filters"];
    std::string match;
    std::vector<std::string> types;
    bool ok = f.is_object() &&
              (!f.contains("match") || f["match"].is_null() || ReadBytesField(f, "match", &match));
    if (ok && f.contains("types")) {
      ok = f["types"].is_array();
      for (size_t i = 0; ok && i < f["types"].size(); ++i) {
        ok = f["types"][i].is_string();
        if (ok) types.push_back(f["types"][i].get<std::string>());
      }
    }
    if (!ok) return bad("holds filters that cannot be read");
    // Of an earlier quarn, which kept them: filters that filter nothing.
    if (MatchesEveryKey(match)) match.clear();
    if (NamesEveryType(types)) types.clear();
    baseline->match = std::move(match);
    baseline->wanted_types = std::move(types);
  }
  if (j.contains("only_databases") && !j["only_databases"].is_null()) {
    const nlohmann::json& list = j["only_databases"];
    std::set<uint64_t> only;
    bool ok = list.is_array();
    for (size_t i = 0; ok && i < list.size(); ++i) {
      ok = list[i].is_number_unsigned() && only.insert(list[i].get<uint64_t>()).second;
    }
    if (!ok) return bad("holds only_databases that cannot be read");
    baseline->only_databases = std::move(only);
  }
  if (!j.contains("databases") || !j["databases"].is_array()) return bad("holds no databases");
  for (const nlohmann::json& d : j["databases"]) {
    uint64_t db = 0;
    if (!d.is_object() || !ReadCount(d, "db", &db) || !d.contains("groups") ||
        !d["groups"].is_array()) {
      return bad("holds a database entry that cannot be read");
    }
    // A report lists each database and group once: one edited to list it
    // twice would have one of them silently win.
    const auto [entry, fresh] = baseline->databases.try_emplace(db);
    if (!fresh) return bad("holds database " + std::to_string(db) + " twice");
    auto& groups = entry->second;
    for (const nlohmann::json& g : d["groups"]) {
      std::string name;
      BaselineGroup bg;
      if (!g.is_object() || !ReadBytesField(g, "group", &name) ||
          !ReadCount(g, "count", &bg.count) || !ReadCount(g, "size", &bg.size)) {
        return bad("holds a group entry that cannot be read");
      }
      if (!groups.emplace(name, bg).second) {
        return bad("holds the group " + ShownText(name) + " of database " + std::to_string(db) +
                   " twice");
      }
    }
  }
  return Status::OK();
}

namespace {

std::string Listed(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += ' ';
    text += '"' + ShownText(item) + '"';
  }
  return text.empty() ? "none" : text;
}

// The delimiters that group keys, each once, in order: empty ones group
// nothing, and a repeated one is found where its first is.
std::vector<std::string> Grouping(const std::vector<std::string>& delimiters) {
  std::vector<std::string> kept;
  for (const std::string& d : delimiters) {
    if (!d.empty() && std::find(kept.begin(), kept.end(), d) == kept.end()) kept.push_back(d);
  }
  return kept;
}

// Whether two lists of delimiters group every key alike: the same ones, in
// any order where none begins another (only then can two be found at the
// same place, and the one listed first win).
bool SameGrouping(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> x = Grouping(a), y = Grouping(b);
  if (x == y) return true;
  for (const std::string& d : x) {
    for (const std::string& e : x) {
      if (&d != &e && e.starts_with(d)) return false;
    }
  }
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  return x == y;
}

// What the sizes of a metric are: those of "both" are serialized lengths.
std::string_view SizesOf(std::string_view metric) {
  return metric == "both" ? std::string_view("serialized") : metric;
}

}  // namespace

namespace {

// "every database", "database 0", "databases 0, 3 and 5"; "no database".
std::string DatabasesText(const std::optional<std::set<uint64_t>>& dbs) {
  if (!dbs) return "every database";
  if (dbs->empty()) return "no database";
  std::string text = dbs->size() == 1 ? "database " : "databases ";
  size_t i = 0;
  for (const uint64_t db : *dbs) {
    if (i > 0) text += i + 1 == dbs->size() ? " and " : ", ";
    text += std::to_string(db);
    ++i;
  }
  return text;
}

}  // namespace

std::string DatabasesDiffer(const Baseline& baseline, const RunInfo& run) {
  std::optional<std::set<uint64_t>> now;
  if (!run.all_databases) now.emplace(run.only_databases.begin(), run.only_databases.end());
  if (now == baseline.only_databases) return "";
  std::optional<std::set<uint64_t>> both = now ? now : baseline.only_databases;
  if (now && baseline.only_databases) {
    both->clear();
    for (const uint64_t db : *now) {
      if (baseline.only_databases->contains(db)) both->insert(db);
    }
  }
  // A report of an earlier quarn names no -db either, whatever it swept.
  const std::string before = baseline.only_databases
                                 ? DatabasesText(baseline.only_databases)
                                 : "every database (or of an older quarn, which did not name -db)";
  return "the baseline " + baseline.path + " is of a run of " + before + " and this run is of " +
         DatabasesText(now) +
         (both->empty() ? ": no database is compared with it"
                        : ": the changes are those of " + DatabasesText(both) + " alone");
}

std::string BaselineDiffers(const Baseline& baseline, const RunInfo& run) {
  if (baseline.size_metric && !run.size_metric.empty() &&
      SizesOf(*baseline.size_metric) != SizesOf(run.size_metric)) {
    return "measured sizes as " + *baseline.size_metric + ", this run measures them as " +
           run.size_metric + ": sizes of different metrics do not compare";
  }
  if (baseline.delimiters && !SameGrouping(*baseline.delimiters, run.delimiters)) {
    return "holds the groups of the delimiters " + Listed(*baseline.delimiters) +
           ", this run's are of " + Listed(run.delimiters) + ": its groups are not the same groups";
  }
  if ((baseline.match && *baseline.match != run.match) ||
      (baseline.wanted_types && TypeSet(*baseline.wanted_types) != TypeSet(run.wanted_types))) {
    return "holds the groups of other filters (-match, -type) than this run's: its groups are "
           "not the same groups";
  }
  return "";
}

}  // namespace quarn
