#include "sources/merged.h"

#include <glob.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <thread>

#include "util.h"

namespace quarn {

Status ExpandInputs(const std::vector<std::string>& inputs, const std::string& extension,
                    std::vector<std::string>* files) {
  files->clear();
  for (const std::string& input : inputs) {
    std::error_code ec;
    // A name that is no glob is read as it is: one that is missing fails
    // where it is opened, with the system's words.
    if (input == "-" || std::filesystem::exists(input, ec) ||
        input.find_first_of("*?[") == std::string::npos) {
      if (input != "-" && std::filesystem::is_directory(input, ec)) {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator(input, ec)) {
          const std::string path = entry.path().string();
          if (entry.path().extension() == extension && !entry.is_directory()) {
            found.push_back(path);
          }
        }
        if (ec) return Status::IoError("cannot list " + input + ": " + ec.message());
        if (found.empty()) {
          return Status::InvalidArgument("the folder " + input + " holds no *" + extension +
                                         " file");
        }
        std::sort(found.begin(), found.end());
        files->insert(files->end(), found.begin(), found.end());
      } else {
        // A file, or a pipe (<(redis-cli --rdb -)), read as it is.
        files->push_back(input);
      }
      continue;
    }
    // Not a path: a glob the shell did not expand (it was quoted).
    glob_t matches{};
    const int rc = ::glob(input.c_str(), 0, nullptr, &matches);
    if (rc == 0) {
      for (size_t i = 0; i < matches.gl_pathc; ++i) files->emplace_back(matches.gl_pathv[i]);
    }
    ::globfree(&matches);
    if (rc == GLOB_NOMATCH || (rc == 0 && matches.gl_pathc == 0)) {
      return Status::InvalidArgument("no file is named " + input);
    }
    if (rc != 0) return Status::IoError("cannot expand " + input);
  }
  return Status::OK();
}

bool NamesManyInputs(const std::vector<std::string>& inputs) {
  if (inputs.size() != 1) return inputs.size() > 1;
  const std::string& input = inputs[0];
  if (input == "-") return false;
  std::error_code ec;
  if (std::filesystem::exists(input, ec)) return std::filesystem::is_directory(input, ec);
  return input.find_first_of("*?[") != std::string::npos;
}

std::string ManyInputsId(const std::vector<std::string>& inputs, const std::string& first,
                         size_t count) {
  std::error_code ec;
  if (inputs.size() == 1 && inputs[0] != "-" && std::filesystem::is_directory(inputs[0], ec)) {
    std::string folder = inputs[0];
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    const std::string name = FileNameOf(folder);
    return name.empty() || name == "." || name == ".." ? "folder" : name;
  }
  return count <= 1 ? first : first + "+" + std::to_string(count - 1);
}

namespace {

using Json = nlohmann::json;

// Base64 as the JSON report writes it (RFC 4648, padded): false on
// anything else.
bool DecodeBase64(std::string_view text, std::string* bytes) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  bytes->clear();
  if (text.size() % 4 != 0) return false;
  uint32_t acc = 0;
  int bits = 0;
  size_t padding = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '=') {
      if (i + 2 < text.size()) return false;
      ++padding;
      continue;
    }
    if (padding > 0) return false;
    const size_t v = kAlphabet.find(text[i]);
    if (v == std::string_view::npos) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes->push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return true;
}

// "name" as text, or "name_b64" as base64.
bool ReadBytes(const Json& j, const std::string& name, std::string* bytes) {
  if (const auto it = j.find(name); it != j.end() && it->is_string()) {
    *bytes = it->get<std::string>();
    return true;
  }
  const auto it = j.find(name + "_b64");
  return it != j.end() && it->is_string() && DecodeBase64(it->get<std::string>(), bytes);
}

bool ReadCount(const Json& j, const char* name, uint64_t* value) {
  const auto it = j.find(name);
  if (it == j.end() || !it->is_number_unsigned()) return false;
  *value = it->get<uint64_t>();
  return true;
}

// A count that a report of -size both or -types holds, and others do not.
bool ReadOptionalCount(const Json& j, const char* name, uint64_t* value) {
  *value = 0;
  return !j.contains(name) || ReadCount(j, name, value);
}

// The TTL sum: a number, or its digits as a string past 64 bits.
bool ReadTtlSum(const Json& j, uint128* sum) {
  const auto it = j.find("ttl_sum");
  if (it == j.end()) return false;
  if (it->is_number_unsigned()) {
    *sum = it->get<uint64_t>();
    return true;
  }
  if (!it->is_string()) return false;
  const std::string digits = it->get<std::string>();
  if (digits.empty() || digits.size() > 39) return false;
  uint128 v = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  *sum = v;
  return true;
}

bool ReadGroup(const Json& g, bool types, Report* r) {
  if (!g.is_object() || !ReadBytes(g, "group", &r->Key) || !ReadCount(g, "count", &r->Count) ||
      !ReadCount(g, "size", &r->Size) || !ReadOptionalCount(g, "memory", &r->Memory) ||
      !ReadCount(g, "never_expire", &r->NeverExpire) || !ReadTtlSum(g, &r->TtlSum) ||
      !ReadOptionalCount(g, "estimated", &r->Estimated) || r->NeverExpire > r->Count) {
    return false;
  }
  const auto h = g.find("ttl_histogram");
  if (h == g.end() || !h->is_object()) return false;
  for (size_t i = 0; i < kTtlBuckets; ++i) {
    if (!ReadCount(*h, std::string(TtlBucketName(i)).c_str(), &r->TtlHistogram[i])) return false;
  }
  const auto b = g.find("biggest_key");
  if (b == g.end() || !b->is_object() || !ReadBytes(*b, "key", &r->BiggestKey) ||
      !ReadCount(*b, "size", &r->BiggestSize)) {
    return false;
  }
  if (types) {
    const auto t = g.find("types");
    if (t == g.end() || !t->is_object()) return false;
    uint64_t typed = 0;
    for (const auto& [name, n] : t->items()) {
      const KeyType type = KeyTypeOf(name);
      if (!n.is_number_unsigned() || KeyTypeName(type) != name) return false;
      r->Types[static_cast<size_t>(type)] += n.get<uint64_t>();
      typed += n.get<uint64_t>();
    }
    if (typed > r->Count) return false;
  }
  return true;
}

bool ReadTopKey(const Json& k, KeyFacts* facts, std::string* key) {
  if (!k.is_object() || !ReadBytes(k, "key", key) || !ReadCount(k, "size", &facts->size) ||
      !ReadOptionalCount(k, "memory", &facts->memory)) {
    return false;
  }
  const auto ttl = k.find("ttl");
  if (ttl == k.end() || !ttl->is_number_integer()) return false;
  facts->ttl = ttl->get<int64_t>();
  facts->type = KeyType::kUnknown;
  if (const auto t = k.find("type"); t != k.end()) {
    if (!t->is_string()) return false;
    facts->type = KeyTypeOf(t->get<std::string>());
  }
  return true;
}

// What the reports of a merge must agree on, as one report states it.
struct Terms {
  std::string size_metric;
  std::vector<std::string> delimiters;
  bool types = false;
  std::string match;  // "\0" + "none" when the report has no -match
  std::vector<std::string> wanted_types;
  uint64_t min_size = 0;
};

std::string Listed(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += ' ';
    text += '"' + item + '"';
  }
  return text.empty() ? "none" : text;
}

// Why two reports' terms keep them from merging; empty when they agree.
std::string Differs(const Terms& a, const Terms& b) {
  if (a.size_metric != b.size_metric) {
    return "its sizes are " + b.size_metric + ", those of the first are " + a.size_metric +
           ": sizes of different metrics do not add up";
  }
  if (a.delimiters != b.delimiters) {
    return "its delimiters are " + Listed(b.delimiters) + ", those of the first are " +
           Listed(a.delimiters) + ": its groups are not the same groups";
  }
  if (a.types != b.types) return "one of them was run with -types and the other not";
  if (a.match != b.match || a.wanted_types != b.wanted_types || a.min_size != b.min_size) {
    return "its filters (-match, -type, -min-size) differ from those of the first";
  }
  return "";
}

bool ReadTerms(const Json& j, Terms* terms, std::string* why) {
  if (!j.contains("size_metric") || !j["size_metric"].is_string()) {
    *why = "names no size metric";
    return false;
  }
  terms->size_metric = j["size_metric"].get<std::string>();
  if (!j.contains("delimiters") || !j["delimiters"].is_array()) {
    *why = "names no delimiters";
    return false;
  }
  for (const Json& d : j["delimiters"]) {
    std::string text;
    if (!d.is_object() || !ReadBytes(d, "text", &text)) {
      *why = "holds a delimiter that cannot be read";
      return false;
    }
    terms->delimiters.push_back(text);
  }
  // Written since reports carry what a merge needs.
  if (!j.contains("types") || !j["types"].is_boolean() || !j.contains("top") ||
      !j["top"].is_number_unsigned()) {
    *why =
        "was written by an older quarn and lacks what an exact merge needs (the TTL sums): "
        "run it again";
    return false;
  }
  terms->types = j["types"].get<bool>();
  const auto f = j.find("filters");
  if (f == j.end() || !f->is_object()) {
    *why = "names no filters";
    return false;
  }
  terms->match = std::string(1, '\0') + "none";
  if (!(f->contains("match") && (*f)["match"].is_null()) &&
      !ReadBytes(*f, "match", &terms->match)) {
    *why = "holds a -match that cannot be read";
    return false;
  }
  if (f->contains("types") && (*f)["types"].is_array()) {
    for (const Json& t : (*f)["types"]) {
      if (t.is_string()) terms->wanted_types.push_back(t.get<std::string>());
    }
  }
  (void)ReadCount(*f, "min_size", &terms->min_size);
  return true;
}

// Reads one report into *merged, which holds nothing else yet: its terms
// into *terms, which must agree with *first unless it is null (the first
// report).
Status ReadOne(const std::string& path, size_t top, const Terms* first, Terms* terms,
               MergedReports* merged) {
  const auto bad = [&](const std::string& why) {
    return Status::InvalidArgument("cannot merge " + path + ": it " + why);
  };
  std::ifstream in(path, std::ios::binary);
  if (!in) return storages::ErrnoStatus("cannot read " + path, errno);
  // The groups are most of a report: they are merged as the parser meets
  // each, and left out of the document, which would take longer to build
  // and free than the merge takes. That needs the run's "types" and the
  // database's "db" ahead of its groups, as quarn writes them; groups met
  // without them stay in the document and are read from it below.
  std::string head_key, db_key;  // the last keys of a report and of a database
  std::optional<bool> types;
  std::optional<uint64_t> db;
  std::map<uint64_t, uint64_t> streamed_size;
  bool bad_group = false;
  Report r;
  const auto streamed = [&](int depth, Json::parse_event_t event, Json& parsed) {
    using Event = Json::parse_event_t;
    if (event == Event::key && depth == 1) head_key = parsed.get<std::string>();
    if (event == Event::value && depth == 1 && head_key == "types" && parsed.is_boolean()) {
      types = parsed.get<bool>();
    }
    if (head_key != "databases") return true;
    if (event == Event::object_start && depth == 2) db.reset();
    if (event == Event::key && depth == 3) db_key = parsed.get<std::string>();
    if (event == Event::value && depth == 3 && db_key == "db" && parsed.is_number_unsigned()) {
      db = parsed.get<uint64_t>();
    }
    if (event != Event::object_end || depth != 4 || db_key != "groups" || !db || !types) {
      return true;
    }
    r = Report();
    if (!ReadGroup(parsed, *types, &r)) {
      bad_group = true;
      return false;
    }
    std::unique_ptr<Groups>& g = merged->databases[*db].groups;
    if (g == nullptr) g = std::make_unique<Groups>(nullptr, top);
    streamed_size[*db] += r.Size;
    g->Merge(r);
    return false;
  };
  const Json j = Json::parse(in, streamed, /*allow_exceptions=*/false);
  if (bad_group) return bad("holds a group that cannot be read");
  if (j.is_discarded()) return bad("is not JSON");
  if (!j.is_object() || !j.contains("tool") || j["tool"] != "quarn" || !j.contains("format")) {
    return bad("is not a JSON report of quarn");
  }
  if (!j["format"].is_number_integer() || j["format"].get<int64_t>() != kMergedJsonFormat) {
    return bad("is of a report format this version does not know (" + j["format"].dump() + ")");
  }
  std::string why;
  if (!ReadTerms(j, terms, &why)) return bad(why);
  if (first != nullptr) {
    if (const std::string differs = Differs(*first, *terms); !differs.empty()) {
      return bad("cannot be merged with the first report: " + differs);
    }
  }
  const Json& server = j.contains("server") && j["server"].is_object() ? j["server"] : Json();
  std::string address, version;
  if (server.is_object()) {
    if (server.contains("address") && server["address"].is_string()) {
      address = server["address"].get<std::string>();
    }
    if (server.contains("redis_version") && server["redis_version"].is_string()) {
      version = server["redis_version"].get<std::string>();
    }
    uint64_t shards = 1;
    if (ReadCount(server, "shards", &shards)) merged->shards += shards;
  }
  merged->redis_version = version;
  uint64_t estimated = 0;
  if (ReadCount(j, "estimated", &estimated)) merged->estimated += estimated;
  uint64_t kept = 0;
  (void)ReadCount(j, "top", &kept);
  merged->top = std::min<size_t>(top, kept);

  if (!j.contains("databases") || !j["databases"].is_array()) return bad("holds no databases");
  InputTotals own;
  own.name = address.empty() ? FileNameOf(path) : address;
  for (const Json& d : j["databases"]) {
    uint64_t db = 0, matched = 0;
    if (!d.is_object() || !ReadCount(d, "db", &db) || !ReadCount(d, "matched", &matched) ||
        !d.contains("groups") || !d["groups"].is_array() || !d.contains("top_keys") ||
        !d["top_keys"].is_array()) {
      return bad("holds a database entry that cannot be read");
    }
    MergedDatabase& m = merged->databases[db];
    if (m.groups == nullptr) m.groups = std::make_unique<Groups>(nullptr, top);
    m.groups->top().set_min_size(terms->min_size);
    InputDatabase& totals = own.databases[db];
    totals.size = streamed_size[db];
    uint64_t keys = 0;
    if (ReadCount(d, "keys", &keys)) {
      m.keys += keys;
      totals.keys = keys;
    } else {
      m.keys_known = false;
      totals.keys_known = false;
    }
    totals.matched = matched;
    for (const Json& g : d["groups"]) {
      r = Report();
      if (!ReadGroup(g, terms->types, &r)) return bad("holds a group that cannot be read");
      totals.size += r.Size;
      m.groups->Merge(r);
    }
    merged->keys_swept += matched;
    std::string key;
    for (const Json& k : d["top_keys"]) {
      KeyFacts facts;
      if (!ReadTopKey(k, &facts, &key)) return bad("holds a biggest key that cannot be read");
      facts.key = key;
      m.groups->top().Add(facts);
    }
  }
  // A report of several inputs names each with its totals: those show the
  // skew, not the report that gathered them.
  const auto sources = j.find("sources");
  if (sources != j.end() && sources->is_array() && !sources->empty()) {
    for (const Json& s : *sources) {
      InputTotals input;
      if (!s.is_object() || !s.contains("name") || !s["name"].is_string() ||
          !s.contains("databases") || !s["databases"].is_array()) {
        return bad("holds a source that cannot be read");
      }
      input.name = s["name"].get<std::string>();
      for (const Json& d : s["databases"]) {
        uint64_t db = 0;
        InputDatabase t;
        if (!d.is_object() || !ReadCount(d, "db", &db) || !ReadCount(d, "matched", &t.matched) ||
            !ReadCount(d, "size", &t.size)) {
          return bad("holds a source that cannot be read");
        }
        t.keys_known = ReadCount(d, "keys", &t.keys);
        input.databases[db] = t;
      }
      merged->inputs.push_back(std::move(input));
    }
  } else {
    merged->inputs.push_back(std::move(own));
  }
  return Status::OK();
}

// Adds part, one report read by ReadOne, to *merged.
void Fold(MergedReports&& part, MergedReports* merged) {
  merged->shards += part.shards;
  merged->estimated += part.estimated;
  merged->keys_swept += part.keys_swept;
  merged->top = std::min(merged->top, part.top);
  if (merged->redis_version != part.redis_version) merged->redis_version.clear();
  for (auto& [db, d] : part.databases) {
    MergedDatabase& m = merged->databases[db];
    if (m.groups == nullptr) {
      m = std::move(d);
      continue;
    }
    m.keys += d.keys;
    m.keys_known = m.keys_known && d.keys_known;
    // The hook for whatever else a database's report carries that merges
    // (a prefix tree's nodes): beside its groups, here.
    m.groups->Merge(std::move(*d.groups));
  }
}

}  // namespace

Status ReadJsonReports(const std::vector<std::string>& paths, size_t top, MergedReports* merged) {
  *merged = MergedReports();
  if (paths.empty()) return Status::InvalidArgument("no report to merge");
  // The first report sets the terms the others must agree on; the others
  // are read side by side, a report of many groups taking long to parse,
  // and folded in as each is done.
  Terms first;
  Status s = ReadOne(paths[0], top, nullptr, &first, merged);
  if (!s.ok()) return s;
  std::vector<std::vector<InputTotals>> inputs(paths.size());
  inputs[0] = std::move(merged->inputs);
  std::mutex mu;
  size_t next = 1;
  Status failure;
  size_t failed_at = paths.size();
  const auto work = [&] {
    while (true) {
      size_t i;
      {
        std::lock_guard<std::mutex> lock(mu);
        if (next == paths.size() || !failure.ok()) return;
        i = next++;
      }
      MergedReports part;
      Terms terms;
      const Status read = ReadOne(paths[i], top, &first, &terms, &part);
      std::lock_guard<std::mutex> lock(mu);
      if (!read.ok()) {
        if (i < failed_at) {
          failure = read;
          failed_at = i;
        }
        return;
      }
      inputs[i] = std::move(part.inputs);
      Fold(std::move(part), merged);
    }
  };
  const size_t threads =
      std::min<size_t>(std::max(1u, std::thread::hardware_concurrency()), paths.size() - 1);
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  if (!failure.ok()) {
    *merged = MergedReports();
    return failure;
  }
  merged->inputs.clear();
  for (auto& list : inputs) {
    for (InputTotals& input : list) merged->inputs.push_back(std::move(input));
  }
  merged->size_metric = first.size_metric;
  merged->delimiters = first.delimiters;
  merged->types = first.types;
  if (first.match != std::string(1, '\0') + "none") merged->match = first.match;
  merged->wanted_types = first.wanted_types;
  merged->min_size = first.min_size;
  return Status::OK();
}

namespace {

// The totals of one file's database, from its groups.
InputDatabase TotalsOf(const Groups& groups, uint64_t keys) {
  InputDatabase t;
  t.keys = keys;
  t.matched = groups.keys();
  const KeyReports& reports = groups.reports();
  for (uint32_t i = 0; i < reports.size(); ++i) t.size += reports.at(i).Size;
  return t;
}

}  // namespace

Status ReadRdbFiles(const std::vector<std::string>& paths, const RdbRun& run, size_t parallel,
                    RdbFilesResult* result) {
  *result = RdbFilesResult();
  result->inputs.resize(paths.size());
  result->redis_versions.resize(paths.size());
  // Each file's groups stay in memory until they are merged: the merged
  // ones alone go to scratch files past the ceiling.
  RdbRun own = run;
  own.spill = nullptr;
  own.finish_database = nullptr;
  // Progress is of all the files together: the bytes read of all their
  // bytes, known when every file is a file (no pipe), and the keys counted.
  own.progress = nullptr;
  uint64_t total = 0;
  for (const std::string& path : paths) {
    std::error_code ec;
    const bool regular = path != "-" && std::filesystem::is_regular_file(path, ec);
    const uintmax_t size = regular ? std::filesystem::file_size(path, ec) : 0;
    if (!regular || ec) {
      total = 0;
      break;
    }
    total += size;
  }
  std::mutex progress_mu;
  std::vector<uint64_t> read(paths.size()), counted(paths.size());
  if (parallel == 0) parallel = std::max(1u, std::thread::hardware_concurrency());
  parallel = std::min(parallel, paths.size());

  std::mutex mu;
  size_t next = 0;
  Status first;  // the first failure, in the order of the files
  size_t first_index = paths.size();
  const auto work = [&] {
    while (true) {
      size_t i;
      {
        std::lock_guard<std::mutex> lock(mu);
        // A failure stops the files not yet begun: the run fails anyway.
        if (next == paths.size() || !first.ok()) return;
        i = next++;
      }
      RdbRun mine = own;
      if (run.progress) {
        mine.progress = [&, i](uint64_t bytes, uint64_t, uint64_t keys) {
          std::lock_guard<std::mutex> lock(progress_mu);
          read[i] = bytes;
          counted[i] = keys;
          uint64_t all_read = 0, all_keys = 0;
          for (size_t f = 0; f < paths.size(); ++f) {
            all_read += read[f];
            all_keys += counted[f];
          }
          run.progress(all_read, total, all_keys);
        };
      }
      RdbResult file;
      Status s = ReadRdbFile(paths[i], mine, &file);
      InputTotals totals;
      totals.name = RdbReportId(paths[i]);
      if (s.ok()) {
        for (const auto& [db, keys] : file.keys) {
          const auto g = file.databases.find(db);
          totals.databases[db] = g == file.databases.end() ? InputDatabase{keys, true, 0, 0}
                                                           : TotalsOf(*g->second, keys);
        }
      }
      std::lock_guard<std::mutex> lock(mu);
      if (!s.ok()) {
        if (i < first_index) {
          first = s;
          first_index = i;
        }
        return;
      }
      result->inputs[i] = std::move(totals);
      result->redis_versions[i] = file.redis_version;
      result->ctime_known = result->ctime_known && file.ctime_known;
      result->expired += file.expired;
      result->idle_records += file.idle_records;
      result->freq_records += file.freq_records;
      result->unmodelled += file.unmodelled;
      for (const auto& [db, keys] : file.keys) result->keys[db] += keys;
      for (auto& [db, groups] : file.databases) {
        std::unique_ptr<Groups>& into = result->databases[db];
        if (into == nullptr) {
          into = std::make_unique<Groups>(run.delimiters, run.top, run.spill);
          into->top().set_min_size(run.min_size);
        }
        into->Merge(std::move(*groups));
        if (!into->status().ok() && first.ok()) {
          first = into->status();
          first_index = i;
        }
      }
    }
  };
  std::vector<std::thread> threads;
  for (size_t t = 1; t < parallel; ++t) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  if (!first.ok()) {
    result->databases.clear();
    return first;
  }
  return Status::OK();
}

}  // namespace quarn
