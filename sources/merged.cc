#include "sources/merged.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>

#include "sources/json_in.h"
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
  // A file named twice (by a folder and by its name, by two globs, as
  // itself and through a link, or '-' twice) would count its keys twice.
  // Standard input may be one of the files named (-rdb a.rdb -rdb - <
  // a.rdb); a pipe is no file named, so it matches none but itself.
  std::vector<std::tuple<dev_t, ino_t, size_t>> seen;
  for (size_t i = 0; i < files->size(); ++i) {
    const std::string& file = (*files)[i];
    struct stat st {};
    // One that cannot be looked at fails where it is opened.
    const int rc = file == "-" ? ::fstat(STDIN_FILENO, &st) : ::stat(file.c_str(), &st);
    if (rc == 0) seen.emplace_back(st.st_dev, st.st_ino, i);
  }
  std::sort(seen.begin(), seen.end());
  for (size_t i = 1; i < seen.size(); ++i) {
    const auto& [dev, ino, at] = seen[i];
    const auto& [first_dev, first_ino, first_at] = seen[i - 1];
    if (dev == first_dev && ino == first_ino) {
      const auto name = [&](size_t k) {
        return (*files)[k] == "-" ? std::string("standard input ('-')") : (*files)[k];
      };
      const std::string a = name(std::min(at, first_at));
      const std::string b = name(std::max(at, first_at));
      return Status::InvalidArgument(
          (a == b ? a + " is named twice" : a + " and " + b + " are the same file") +
          ": its keys would count twice");
    }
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

using json::Boolean;
using json::DecodeBase64;
using json::Is;
using json::IsDigit;
using json::JsonIn;
using json::Kind;
using json::Signed;
using json::Sum;
using json::Text;
using json::Unsigned;
using json::UnsignedOrNull;

// A field of bytes, "name" as text or "name_b64" as base64: the text wins
// when both are there, as a document's lookup had it.
class BytesField {
 public:
  explicit BytesField(std::string_view name) : name_(name) {}
  // Reads key's value when key is this field; false when it is not (nothing
  // read).
  bool Take(JsonIn& in, std::string_view key) {
    if (key.size() == name_.size() && std::memcmp(key.data(), name_.data(), key.size()) == 0) {
      if (const auto s = Text(in)) {
        text_.assign(*s);
        have_text_ = true;
      }
      return true;
    }
    if (key.size() == name_.size() + 4 && key.ends_with("_b64") && key.starts_with(name_)) {
      if (const auto s = Text(in)) {
        b64_.assign(*s);
        have_b64_ = true;
      }
      return true;
    }
    return false;
  }
  // The bytes into *bytes: false when the field is missing or its base64
  // is not.
  bool Get(std::string* bytes) {
    if (have_text_) {
      *bytes = std::move(text_);
      return true;
    }
    return have_b64_ && DecodeBase64(b64_, bytes);
  }
  bool present() const { return have_text_ || have_b64_; }

 private:
  std::string_view name_;
  std::string text_, b64_;
  bool have_text_ = false, have_b64_ = false;
};

// An object of counts by name ("ttl_histogram", "encodings"), each name
// given to set, which says whether it knows it.
template <typename Set>
bool CountsObject(JsonIn& in, Set set) {
  if (in.Peek() != '{') {
    (void)in.Skip();
    return false;
  }
  (void)in.Expect('{', "'{'");
  bool ok = true, first = true;
  std::string_view key;
  while (in.Member(&first, &key)) {
    // A number is read without a string: the key's view stays valid.
    const std::optional<uint64_t> n = Unsigned(in);
    if (!n || !set(key, *n)) ok = false;
  }
  return ok && !in.failed();
}

// The histogram of bucket names: every bucket named once or not at all (0),
// and no other name.
template <size_t N>
bool Histogram(JsonIn& in, std::string_view (*name_of)(size_t), uint64_t (&counts)[N], bool all) {
  bool seen[N] = {};
  size_t next = 0;
  const bool ok = CountsObject(in, [&](std::string_view name, uint64_t n) {
    // The buckets come in their order, as quarn writes them.
    if (next < N && name_of(next) == name) {
      counts[next] = n;
      seen[next++] = true;
      return true;
    }
    for (size_t i = 0; i < N; ++i) {
      if (name_of(i) == name) {
        counts[i] = n;
        seen[i] = true;
        return true;
      }
    }
    // The TTL histogram's other names are passed over, as a document's
    // lookup of its buckets did; the facts' histograms know all of theirs.
    return all;
  });
  if (!ok) return false;
  if (all) {
    for (size_t i = 0; i < N; ++i) {
      if (!seen[i]) return false;
    }
  }
  return true;
}

// A group's key facts, as the JSON report writes them: false for anything
// missing, unknown or inconsistent (a percentile that is not its spread's).
bool ReadFacts(JsonIn& in, GroupFacts* f) {
  if (in.Peek() != '{') {
    (void)in.Skip();
    return false;
  }
  (void)in.Expect('{', "'{'");
  bool ok = true, elements = false, encodings = false, sizes = false, unmodelled = false;
  bool first = true;
  std::string_view key;
  while (ok && in.Member(&first, &key)) {
    if (key == "elements") {
      if (in.Peek() != '{') return false;
      (void)in.Expect('{', "'{'");
      bool known = false, sum = false, max = false, f1 = true;
      BytesField max_key("key");
      std::string_view k;
      while (in.Member(&f1, &k)) {
        if (k == "known" || k == "sum" || k == "max") {
          const std::optional<uint64_t> v = Unsigned(in);
          if (!v) ok = false;
          const uint64_t n = v.value_or(0);
          if (k == "known") {
            f->ElementsKnown = n;
            known = true;
          } else if (k == "sum") {
            f->Elements = n;
            sum = true;
          } else {
            f->LargestElements = n;
            max = true;
          }
        } else if (k == "max_key") {
          if (in.Peek() != '{') return false;
          (void)in.Expect('{', "'{'");
          bool f2 = true;
          std::string_view kk;
          while (in.Member(&f2, &kk)) {
            if (!max_key.Take(in, kk)) (void)in.Skip();
          }
        } else {
          (void)in.Skip();
        }
      }
      if (!known || !sum || !max) ok = false;
      if (max_key.present()) {
        if (!max_key.Get(&f->LargestElementsKey)) ok = false;
      } else if (f->ElementsKnown > 0) {
        ok = false;
      }
      if (f->LargestElements > f->Elements) ok = false;
      elements = true;
    } else if (key == "encodings") {
      encodings = true;
      ok = CountsObject(in, [&](std::string_view name, uint64_t n) {
        const Encoding e = name == "unknown" ? Encoding::kUnknown : EncodingOf(name);
        if (e == Encoding::kUnknown ? name != "unknown" : EncodingName(e) != name) return false;
        f->Encodings[static_cast<size_t>(e)] = n;
        return true;
      });
    } else if (key == "sizes") {
      if (in.Peek() != '{') return false;
      (void)in.Expect('{', "'{'");
      std::optional<uint64_t> p50, p90, p99, max;
      bool log2_ok = false, buckets_ok = false;
      std::vector<uint64_t> log2(Spread::kLog2Buckets, 0);
      bool f1 = true;
      std::string_view k;
      while (in.Member(&f1, &k)) {
        if (k == "p50") {
          p50 = Unsigned(in);
        } else if (k == "p90") {
          p90 = Unsigned(in);
        } else if (k == "p99") {
          p99 = Unsigned(in);
        } else if (k == "max") {
          max = Unsigned(in);
        } else if (k == "log2") {
          log2_ok = CountsObject(in, [&](std::string_view name, uint64_t n) {
            size_t b = 0;
            if (name.empty() || name.size() > 2 || (name.size() > 1 && name[0] == '0'))
              return false;
            for (const char c : name) {
              if (!IsDigit(c)) return false;
              b = b * 10 + static_cast<size_t>(c - '0');
            }
            if (b >= Spread::kLog2Buckets || n == 0) return false;
            log2[b] = n;
            return true;
          });
        } else if (k == "buckets") {
          if (in.Peek() != '[') return false;
          (void)in.Expect('[', "'['");
          buckets_ok = true;
          bool f2 = true;
          int last = -1;
          while (in.Item(&f2)) {
            if (in.Peek() != '[') return false;
            (void)in.Expect('[', "'['");
            const std::optional<uint64_t> b = Unsigned(in);
            if (!in.Expect(',', "','")) return false;
            const std::optional<uint64_t> n = Unsigned(in);
            if (!in.Expect(']', "']'")) return false;
            // Ascending, each once, none empty.
            if (!b || !n || *n == 0 || *b > UINT16_MAX || static_cast<int>(*b) <= last ||
                !f->Sizes.AddBucket(static_cast<uint16_t>(*b), *n)) {
              buckets_ok = false;
            } else {
              last = static_cast<int>(*b);
            }
          }
        } else {
          (void)in.Skip();
        }
      }
      sizes = true;
      if (!p50 || !p90 || !p99 || !max || !log2_ok || !buckets_ok) {
        ok = false;
      } else {
        f->Sizes.set_max(*max);
        const auto& b = f->Sizes.buckets();
        // What the spread says of itself must be what the report says.
        ok = (b.empty() ? *max == 0
                        : *max >= Spread::LowOf(b.back().first) &&
                              *max <= Spread::HighOf(b.back().first)) &&
             f->Sizes.Percentile(0.5) == *p50 && f->Sizes.Percentile(0.9) == *p90 &&
             f->Sizes.Percentile(0.99) == *p99 && f->Sizes.Log2Counts() == log2;
      }
    } else if (key == "idle" || key == "freq") {
      const bool idle = key == "idle";
      if (in.Peek() != '{') return false;
      (void)in.Expect('{', "'{'");
      std::optional<uint64_t> known, avg;
      std::optional<uint128> sum;
      bool histogram = false;
      uint64_t counts[kIdleBuckets] = {};
      uint64_t freq_counts[kFreqBuckets] = {};
      bool f1 = true;
      std::string_view k;
      while (in.Member(&f1, &k)) {
        if (k == "known") {
          known = Unsigned(in);
        } else if (k == "sum") {
          sum = Sum(in);
        } else if (k == "avg") {
          avg = Unsigned(in);
        } else if (k == "histogram") {
          histogram = idle ? Histogram(in, IdleBucketName, counts, false)
                           : Histogram(in, FreqBucketName, freq_counts, false);
        } else {
          (void)in.Skip();
        }
      }
      if (!known || !sum || !avg || !histogram || *avg != RoundedAverage(*sum, *known)) {
        ok = false;
        continue;
      }
      uint64_t counted = 0;
      if (idle) {
        f->IdleKnown = *known;
        f->IdleSum = *sum;
        for (size_t i = 0; i < kIdleBuckets; ++i) {
          f->IdleHistogram[i] = counts[i];
          counted += counts[i];
        }
      } else {
        if (*sum > UINT64_MAX) ok = false;
        f->FreqKnown = *known;
        f->FreqSum = static_cast<uint64_t>(*sum);
        for (size_t i = 0; i < kFreqBuckets; ++i) {
          f->FreqHistogram[i] = freq_counts[i];
          counted += freq_counts[i];
        }
      }
      // The histogram counts every key whose fact is known.
      if (counted != *known) ok = false;
    } else if (key == "unmodelled") {
      const std::optional<uint64_t> n = Unsigned(in);
      if (!n) ok = false;
      f->Unmodelled = n.value_or(0);
      unmodelled = true;
    } else {
      (void)in.Skip();
    }
  }
  return ok && elements && encodings && sizes && unmodelled && !in.failed();
}

// Which of the statistics a group and a tree node share were read.
struct StatsSeen {
  bool count = false, size = false, never_expire = false, ttl_sum = false, histogram = false;
  bool avg_ttl = false;
  bool biggest = false;
  bool types = false;  // "types" was there
  bool facts = false;  // "facts" was there
};

// Reads key's value into *r when key is one of the statistics a group and
// a tree node share: false when it is none of them (nothing read). *ok
// turns false when the value is not what it must be.
bool StatsMember(JsonIn& in, std::string_view key, Report* r, StatsSeen* seen, bool* ok) {
  const auto count = [&](uint64_t* into, bool* flag) {
    const std::optional<uint64_t> v = Unsigned(in);
    if (!v) *ok = false;
    *into = v.value_or(0);
    if (flag != nullptr) *flag = true;
  };
  switch (key.size()) {
    case 4:
      if (Is(key, "size")) return count(&r->Size, &seen->size), true;
      break;
    case 5:
      if (Is(key, "count")) return count(&r->Count, &seen->count), true;
      if (Is(key, "types")) {
        seen->types = true;
        uint64_t types[kKeyTypes] = {};
        if (!CountsObject(in, [&](std::string_view name, uint64_t n) {
              const KeyType type = KeyTypeOf(name);
              if (KeyTypeName(type) != name) return false;
              types[static_cast<size_t>(type)] = n;
              return true;
            })) {
          *ok = false;
        }
        std::copy(std::begin(types), std::end(types), r->Types);
        return true;
      }
      if (Is(key, "facts")) {
        seen->facts = true;
        if (!ReadFacts(in, &r->Facts.Make())) *ok = false;
        return true;
      }
      break;
    case 6:
      if (Is(key, "memory")) return count(&r->Memory, nullptr), true;
      break;
    case 7:
      if (Is(key, "ttl_sum")) {
        const std::optional<uint128> v = Sum(in);
        if (!v) *ok = false;
        r->TtlSum = v.value_or(0);
        seen->ttl_sum = true;
        return true;
      }
      if (Is(key, "avg_ttl")) return count(&r->AvgTtl, &seen->avg_ttl), true;
      break;
    case 9:
      if (Is(key, "estimated")) return count(&r->Estimated, nullptr), true;
      break;
    case 11:
      if (Is(key, "biggest_key")) {
        seen->biggest = true;
        if (in.Peek() != '{') {
          (void)in.Skip();
          *ok = false;
          return true;
        }
        (void)in.Expect('{', "'{'");
        BytesField name("key");
        bool size = false, first = true;
        std::string_view k;
        while (in.Member(&first, &k)) {
          if (name.Take(in, k)) continue;
          if (k == "size") {
            count(&r->BiggestSize, &size);
          } else {
            (void)in.Skip();
          }
        }
        if (!size || !name.Get(&r->BiggestKey)) *ok = false;
        return true;
      }
      break;
    case 12:
      if (Is(key, "never_expire")) return count(&r->NeverExpire, &seen->never_expire), true;
      break;
    case 13:
      if (Is(key, "ttl_histogram")) {
        seen->histogram = true;
        if (!Histogram(in, TtlBucketName, r->TtlHistogram, true)) *ok = false;
        return true;
      }
      break;
  }
  return false;
}

// Whether the statistics read are whole and agree with each other: the
// TTL histogram counts every key, those that never expire as "none", and
// the average TTL is that of the sum (a run writes nothing else; an edited
// one would be merged as its sum says, unlike what it shows).
bool StatsWhole(const Report& r, const StatsSeen& seen) {
  if (!seen.count || !seen.size || !seen.never_expire || !seen.ttl_sum || !seen.histogram ||
      !seen.biggest || r.NeverExpire > r.Count || r.TtlHistogram[0] != r.NeverExpire) {
    return false;
  }
  uint64_t bucketed = 0;
  for (const uint64_t n : r.TtlHistogram) {
    if (__builtin_add_overflow(bucketed, n, &bucketed)) return false;
  }
  if (bucketed != r.Count) return false;
  const uint64_t expiring = r.Count - r.NeverExpire;
  if (expiring == 0 ? r.TtlSum != 0 || r.AvgTtl != 0
                    : seen.avg_ttl && r.AvgTtl != RoundedAverage(r.TtlSum, expiring)) {
    return false;
  }
  uint64_t typed = 0;
  for (const uint64_t n : r.Types) {
    if (__builtin_add_overflow(typed, n, &typed)) return false;
  }
  return typed <= r.Count;
}

// Reads a group object at the reader as quarn writes it (its fields in
// their order, no white space), which most groups are, without looking
// its keys up; false, the reader left anywhere, at the first byte that
// differs: the group is then read again as any JSON. A failure of the
// reader (bytes that are not JSON) is final.
bool QuickGroup(JsonIn& in, Report* r, StatsSeen* seen) {
  // What the layout sets is set below; the rest is emptied here, keeping
  // the names' room (a Report() would free it, at every group).
  r->AvgTtl = 0;
  r->Memory = 0;
  std::fill(std::begin(r->Types), std::end(r->Types), 0);
  r->Facts.reset();
  *seen = StatsSeen();
  std::string_view s;
  if (in.Take("{\"group\":\"")) {
    in.Rewind(in.offset() - 1);
    if (!in.String(&s)) return false;
    r->Key.assign(s);
  } else {
    return false;
  }
  if (!in.Take(",\"count\":") || !in.TakeUnsigned(&r->Count) || !in.Take(",\"size\":") ||
      !in.TakeUnsigned(&r->Size)) {
    return false;
  }
  if (in.Take(",\"memory\":") && !in.TakeUnsigned(&r->Memory)) return false;
  uint64_t sum;
  if (!in.Take(",\"never_expire\":") || !in.TakeUnsigned(&r->NeverExpire) ||
      !in.Take(",\"avg_ttl\":") || !in.TakeUnsigned(&r->AvgTtl) || !in.Take(",\"ttl_sum\":") ||
      !in.TakeUnsigned(&sum)) {
    return false;
  }
  r->TtlSum = sum;
  uint64_t* h = r->TtlHistogram;
  static_assert(kTtlBuckets == 7, "the buckets as the writer names them");
  if (!in.Take(",\"ttl_histogram\":{\"none\":") || !in.TakeUnsigned(&h[0]) ||
      !in.Take(",\"lt_1m\":") || !in.TakeUnsigned(&h[1]) || !in.Take(",\"lt_1h\":") ||
      !in.TakeUnsigned(&h[2]) || !in.Take(",\"lt_1d\":") || !in.TakeUnsigned(&h[3]) ||
      !in.Take(",\"lt_7d\":") || !in.TakeUnsigned(&h[4]) || !in.Take(",\"lt_30d\":") ||
      !in.TakeUnsigned(&h[5]) || !in.Take(",\"ge_30d\":") || !in.TakeUnsigned(&h[6])) {
    return false;
  }
  if (!in.Take("},\"biggest_key\":{\"key\":\"")) return false;
  in.Rewind(in.offset() - 1);
  if (!in.String(&s)) return false;
  r->BiggestKey.assign(s);
  if (!in.Take(",\"size\":") || !in.TakeUnsigned(&r->BiggestSize) || !in.Take("}")) return false;
  bool ok = true;
  if (in.Take(",\"types\":")) (void)StatsMember(in, "types", r, seen, &ok);
  if (!ok || !in.Take(",\"estimated\":") || !in.TakeUnsigned(&r->Estimated)) return false;
  if (in.Take(",\"facts\":")) (void)StatsMember(in, "facts", r, seen, &ok);
  if (!ok || !in.Take("}")) return false;
  seen->count = seen->size = seen->never_expire = seen->ttl_sum = seen->histogram = true;
  seen->avg_ttl = true;
  seen->biggest = true;
  return StatsWhole(*r, *seen);
}

// Reads a group object into *r (emptied first); *seen says which of its
// optional parts were there. False when it cannot be read (in.failed()
// for bytes that are not JSON).
bool ReadGroupObject(JsonIn& in, Report* r, StatsSeen* seen) {
  *r = Report();
  *seen = StatsSeen();
  if (in.Peek() != '{') {
    (void)in.Skip();
    return false;
  }
  (void)in.Expect('{', "'{'");
  BytesField name("group");
  bool ok = true, first = true;
  std::string_view key;
  while (in.Member(&first, &key)) {
    if (StatsMember(in, key, r, seen, &ok) || name.Take(in, key)) continue;
    (void)in.Skip();
  }
  return !in.failed() && ok && name.Get(&r->Key) && StatsWhole(*r, *seen);
}

bool ReadTopKeyObject(JsonIn& in, KeyFacts* facts, std::string* key) {
  *facts = KeyFacts();
  if (in.Peek() != '{') {
    (void)in.Skip();
    return false;
  }
  (void)in.Expect('{', "'{'");
  BytesField name("key");
  bool ok = true, size = false, ttl = false, first = true;
  std::string_view k;
  while (in.Member(&first, &k)) {
    if (name.Take(in, k)) continue;
    if (k == "size" || k == "memory") {
      const std::optional<uint64_t> v = Unsigned(in);
      if (!v) ok = false;
      (k == "size" ? facts->size : facts->memory) = v.value_or(0);
      if (k == "size") size = true;
    } else if (k == "ttl") {
      const std::optional<int64_t> v = Signed(in);
      if (!v) ok = false;
      facts->ttl = v.value_or(-1);
      ttl = true;
    } else if (k == "type") {
      const auto t = Text(in);
      if (!t) ok = false;
      facts->type = t ? KeyTypeOf(*t) : KeyType::kUnknown;
    } else if (k == "elements" || k == "idle") {
      const std::optional<uint64_t> v = Unsigned(in);
      if (!v || *v > INT64_MAX) ok = false;
      (k == "elements" ? facts->elements : facts->idle) = static_cast<int64_t>(v.value_or(0));
    } else if (k == "freq") {
      const std::optional<uint64_t> v = Unsigned(in);
      if (!v || *v > 255) ok = false;
      facts->freq = static_cast<int>(v.value_or(0));
    } else if (k == "encoding") {
      const auto t = Text(in);
      const Encoding e = t ? EncodingOf(*t) : Encoding::kUnknown;
      if (!t || EncodingName(e) != *t) ok = false;
      facts->encoding = e;
    } else {
      (void)in.Skip();
    }
  }
  return !in.failed() && ok && size && ttl && name.Get(key);
}

// What the reports of a merge must agree on, as one report states it.
struct Terms {
  std::string size_metric;
  std::vector<std::string> delimiters;
  bool types = false;
  bool facts = false;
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
  if (a.facts != b.facts) {
    return std::string(b.facts ? "it" : "the first") + " counted key facts (-facts) and " +
           (b.facts ? "the first" : "it") +
           " did not: the merged groups would hold facts of only some of their keys";
  }
  if (a.match != b.match || TypeSet(a.wanted_types) != TypeSet(b.wanted_types) ||
      a.min_size != b.min_size) {
    return "its filters (-match, -type, -min-size) differ from those of the first";
  }
  return "";
}

// A prefix tree node as a report gives it, its subtree after it.
struct NodeRead {
  uint32_t parent;  // index into the nodes read; kNoParent for the first level
  std::string segment;
  std::string delimiter;  // the text after its segment in its path; empty for a leaf
  bool leaf = false, folded = false, folds = false;
  Report stats;
};
constexpr uint32_t kNoParent = UINT32_MAX;

// One "databases" entry of a report, as read.
struct DatabaseRead {
  std::optional<uint64_t> db;
  std::optional<uint64_t> matched;
  std::optional<uint64_t> group_count;
  size_t at = 0;             // where it begins
  uint64_t counted = 0;      // the keys its groups count
  uint64_t group_items = 0;  // its groups listed
  uint64_t keys = 0;
  bool keys_known = false;
  bool groups = false, top_keys = false;
  uint64_t size = 0;  // of its groups
  // Its groups, when "db" came after them (a report rewritten by another
  // tool); merged into the thread's once "db" is known.
  std::unique_ptr<Groups> staged;
  std::vector<std::pair<KeyFacts, std::string>> top;
  std::vector<std::pair<KeyFacts, std::string>> top_by_type[kKeyTypes];
  bool has_tree = false;  // "tree" was there
  std::optional<uint64_t> tree_depth, tree_fold;
  bool folds_known = true;         // every node says whether it folds
  std::vector<NodeRead> nodes;     // parents before their children
  std::vector<std::string> paths;  // of each node, checked once the delimiters are known
  std::vector<size_t> offsets;     // where each node begins
};

// What a thread gathers of the reports it reads: their groups merged, by
// database, and beside them what each report said of itself.
struct Gathered {
  std::map<uint64_t, MergedDatabase> databases;
  // With a ceiling: the run's spill (its folder and stop flag), what this
  // thread's groups of every database and the prefix trees it built may
  // take together, and those trees' bytes.
  const SpillOptions* spill = nullptr;
  uint64_t share = 0;
  uint64_t tree_bytes = 0;

  // Leaves the groups of db what the thread's other groups and trees leave
  // of the share, and at least a quarter of it: when the other databases'
  // groups hold more than half, they go to their scratch files first, so
  // that the one being merged into is not made to spill at every few
  // groups.
  void Balance(uint64_t db) {
    if (share == 0) return;
    const auto others = [&] {
      uint64_t bytes = 0;
      for (const auto& [k, m] : databases) {
        if (k != db) bytes += m.groups->reports().bytes();
      }
      return bytes;
    };
    if (others() > share / 2) {
      for (auto& [k, m] : databases) {
        // A failure stays in the groups' status, which fails the run.
        if (k != db) (void)m.groups->Spill();
      }
    }
    databases.at(db).spill->ceiling = share - std::min(others() + tree_bytes, share * 3 / 4);
  }
};

// The fewest bytes a group of a report takes: its name, the counts, the
// TTL histogram and its biggest key, each empty or 0.
constexpr size_t kLeastGroupBytes = 184;

// The least share of the ceiling a reading thread is given: with less, its
// groups would go to scratch files every few thousand groups; a small
// ceiling is read by fewer threads instead.
constexpr uint64_t kLeastShare = 4 * kMinSpillCeiling;

// What one report says of itself, beside its groups.
struct ReportRead {
  std::string path;
  bool read = false;  // begun and ended
  Status status;
  Terms terms;
  std::string address, version;
  std::string started, seconds;  // as written
  size_t merged_inputs = 0;      // its "sources": 0 for a report of one run
  std::optional<uint64_t> shards;
  std::optional<std::set<uint64_t>> only_databases;  // its run's -db; none for every database
  uint64_t estimated = 0, kept = 0, unmodelled = 0, keys_swept = 0;
  std::string idle_source, idle_note;
  std::vector<InputTotals> inputs;
  // Its databases' prefix trees, built, by database; a database of its
  // without one that merges is here with null, and why in tree_why.
  std::map<uint64_t, std::unique_ptr<Tree>> trees;
  std::map<uint64_t, std::string> tree_why;
  std::map<uint64_t, uint64_t> tree_fold;
};

}  // namespace

namespace {

// A file's bytes: mapped when it is a regular file, read whole otherwise
// (a pipe).
class FileBytes {
 public:
  FileBytes() = default;
  ~FileBytes() {
    storages::UnregisterMapping(mapping_);
    if (map_ != nullptr) ::munmap(map_, size_);
  }
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;

  // Maps path when it is a regular file that is not empty; anything else
  // (and any failure) is left to Open, which says what went wrong.
  //
  // Mapping and unmapping hold the lock of the process's mappings, and so
  // does a table's growth: the reports are mapped before the threads that
  // read them start, and unmapped after they end (each emptied of its
  // pages by Release once read, under the lock shared with the other
  // readers).
  void Map(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    (void)MapOpen(fd, path);
    ::close(fd);
  }

  // The bytes of path: those mapped by Map, or else mapped or read now.
  Status Open(const std::string& path) {
    if (map_ != nullptr) return Status::OK();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return storages::ErrnoStatus("cannot read " + path, errno);
    if (MapOpen(fd, path)) {
      ::close(fd);
      return Status::OK();
    }
    char buffer[1 << 16];
    while (true) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        ::close(fd);
        return storages::ErrnoStatus("cannot read " + path, error);
      }
      read_.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return Status::OK();
  }
  std::string_view bytes() const {
    return map_ != nullptr ? std::string_view(map_, size_) : std::string_view(read_);
  }
  // Gives back the memory of the bytes, which are not read again: the
  // pages of the mapping (it stays mapped, empty), or what was read.
  void Release() {
    if (map_ != nullptr) (void)::madvise(map_, size_, MADV_DONTNEED);
    std::string().swap(read_);
  }

 private:
  // Maps the file open at fd when it is a regular file that is not empty:
  // false otherwise, or when it cannot be mapped. Neither populated nor
  // advised: both hold the lock (MAP_POPULATE while it reads in the whole
  // file). A page of a mapped file is faulted in under the lock of its
  // mapping alone, some pages around it at a time.
  // Registered, so that a truncation of the file under the reading ends the
  // run with a failure naming it, not with SIGBUS's core.
  bool MapOpen(int fd, const std::string& path) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return false;
    void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) return false;
    map_ = static_cast<char*>(p);
    size_ = static_cast<size_t>(st.st_size);
    mapping_ = storages::RegisterMapping(map_, size_, path);
    return true;
  }

  char* map_ = nullptr;
  size_t size_ = 0;
  size_t mapping_ = storages::kNoMapping;
  std::string read_;
};

// Reads a "sources" entry of a report of several inputs.
bool ReadSource(JsonIn& in, InputTotals* input) {
  if (in.Peek() != '{') return (void)in.Skip(), false;
  (void)in.Expect('{', "'{'");
  bool ok = true, name = false, databases = false, first = true;
  std::string_view key;
  while (in.Member(&first, &key)) {
    if (key == "name") {
      const auto t = Text(in);
      if (t) input->name.assign(*t);
      name = t.has_value();
    } else if (key == "started" || key == "seconds") {
      std::string_view raw;
      if (in.Raw(&raw)) (key == "started" ? input->started : input->seconds).assign(raw);
    } else if (key == "databases") {
      if (in.Peek() != '[') {
        (void)in.Skip();
        continue;
      }
      databases = true;
      (void)in.Expect('[', "'['");
      bool f1 = true;
      while (in.Item(&f1)) {
        if (in.Peek() != '{') {
          (void)in.Skip();
          ok = false;
          continue;
        }
        (void)in.Expect('{', "'{'");
        std::optional<uint64_t> db, matched, size;
        InputDatabase t;
        t.keys_known = false;
        bool f2 = true;
        std::string_view k;
        while (in.Member(&f2, &k)) {
          if (k == "db") {
            db = Unsigned(in);
          } else if (k == "matched") {
            matched = Unsigned(in);
          } else if (k == "size") {
            size = Unsigned(in);
          } else if (k == "keys") {
            std::optional<uint64_t> keys;
            if (!UnsignedOrNull(in, &keys)) ok = false;
            t.keys_known = keys.has_value();
            t.keys = keys.value_or(0);
          } else {
            (void)in.Skip();
          }
        }
        if (!db || !matched || !size) {
          ok = false;
          continue;
        }
        t.matched = *matched;
        t.size = *size;
        input->databases[*db] = t;
      }
    } else {
      (void)in.Skip();
    }
  }
  return ok && name && databases && !in.failed();
}

// The prefix tree's node at the reader and its subtree, into d->nodes.
bool ReadNode(JsonIn& in, uint32_t parent, DatabaseRead* d, int level) {
  const size_t at = in.offset();
  if (in.Peek() != '{' || level > 255) return (void)in.Skip(), false;
  (void)in.Expect('{', "'{'");
  const auto index = static_cast<uint32_t>(d->nodes.size());
  d->nodes.emplace_back();
  d->nodes.back().parent = parent;
  d->paths.emplace_back();
  d->offsets.push_back(at);
  NodeRead n;
  n.parent = parent;
  BytesField segment("segment"), path("path");
  StatsSeen seen;
  std::optional<bool> leaf, folded, folds;
  bool ok = true, first = true, children = false;
  size_t kids = 0;
  std::string_view key;
  while (in.Member(&first, &key)) {
    if (StatsMember(in, key, &n.stats, &seen, &ok) || segment.Take(in, key) || path.Take(in, key)) {
      continue;
    }
    if (key == "leaf") {
      leaf = Boolean(in);
    } else if (key == "folded") {
      folded = Boolean(in);
    } else if (key == "folds") {
      folds = Boolean(in);
    } else if (key == "children") {
      if (in.Peek() != '[') return (void)in.Skip(), false;
      (void)in.Expect('[', "'['");
      children = true;
      bool f1 = true;
      while (in.Item(&f1)) {
        if (!ReadNode(in, index, d, level + 1)) return false;
        ++kids;
      }
    } else {
      (void)in.Skip();
    }
  }
  if (in.failed() || !ok || !leaf || !folded || !children || (*leaf && kids > 0) ||
      !StatsWhole(n.stats, seen) || seen.facts || !segment.Get(&n.segment) ||
      !path.Get(&d->paths[index])) {
    return false;
  }
  n.leaf = *leaf;
  n.folded = *folded;
  n.folds = folds.value_or(false);
  if (!folds) d->folds_known = false;
  d->nodes[index] = std::move(n);
  return true;
}

// What one thread reads: reports into its Gathered.
class ReportReader {
 public:
  ReportReader(size_t top, Gathered* into) : top_(top), into_(into) {}

  // Reads the report at r->path, of the bytes of file (see
  // FileBytes::Open), its groups into the Gathered and the rest into *r;
  // r->status says how it went. The bytes are released then.
  void Read(ReportRead* r, FileBytes* file) {
    r->status = ReadOne(r, *file);
    file->Release();
    r->read = true;
  }

 private:
  MergedDatabase& Database(uint64_t db) {
    MergedDatabase& m = into_->databases[db];
    if (m.groups == nullptr) {
      if (into_->share > 0) {
        m.spill = std::make_unique<SpillOptions>(*into_->spill);
        m.spill->ceiling = into_->share;
      }
      m.groups = std::make_unique<Groups>(nullptr, top_, m.spill.get());
      m.top_by_type.clear();
      for (size_t t = 0; t < kKeyTypes; ++t) m.top_by_type.emplace_back(top_);
    }
    into_->Balance(db);
    return m;
  }

  Status ReadOne(ReportRead* r, FileBytes& file) {
    const std::string& path = r->path;
    const auto bad = [&](const std::string& why) {
      return Status::InvalidArgument("cannot merge " + path + ": it " + why);
    };
    Status s = file.Open(path);
    if (!s.ok()) return s;
    JsonIn in(file.bytes());
    if (in.Peek() != '{') {
      if (in.Skip() && in.End()) return bad("is not a JSON report of quarn");
      return bad(in.why());
    }
    (void)in.Expect('{', "'{'");
    std::optional<std::string> tool, size_metric;
    std::string_view format_raw;
    std::optional<int64_t> format;
    bool delimiters = false, delimiter_bad = false, filters = false, match_bad = false;
    bool databases = false, sources_bad = false;
    std::string_view count_bad;  // the first count of the run that is no count
    std::optional<bool> types, facts;
    std::optional<uint64_t> top;
    std::vector<InputTotals> sources;
    InputTotals own;
    // Counted as the groups are met, checked once the run's flags are known.
    uint64_t typed = 0, untyped = 0, with_facts = 0, without_facts = 0;
    size_t untyped_at = 0, typed_at = 0, facts_at = 0, no_facts_at = 0;
    std::vector<DatabaseRead> dbs;
    bool first = true;
    std::string_view key;
    while (in.Member(&first, &key)) {
      if (key == "databases") {
        if (in.Peek() != '[') {
          (void)in.Skip();
          continue;
        }
        databases = true;
        (void)in.Expect('[', "'['");
        bool f1 = true;
        while (in.Item(&f1)) {
          DatabaseRead d;
          const size_t at = in.offset();
          d.at = at;
          if (!ReadDatabase(in, &d, &typed, &untyped, &with_facts, &without_facts, &untyped_at,
                            &typed_at, &facts_at, &no_facts_at) &&
              !in.failed()) {
            (void)in.Bad("holds a database entry that cannot be read", at);
          }
          dbs.push_back(std::move(d));
        }
      } else if (key == "format") {
        const char c = in.Peek();
        std::string_view raw;
        if (c == '-' || IsDigit(c)) {
          const size_t before = in.offset();
          const std::optional<int64_t> v = Signed(in);
          raw = file.bytes().substr(before, in.offset() - before);
          format = v;
        } else {
          (void)in.Raw(&raw);
        }
        format_raw = raw;
      } else if (key == "tool") {
        const auto t = Text(in);
        tool = t ? std::optional<std::string>(std::string(*t)) : std::string(1, '\0');
      } else if (key == "server") {
        if (in.Peek() != '{') {
          (void)in.Skip();
          continue;
        }
        (void)in.Expect('{', "'{'");
        bool f1 = true;
        std::string_view k;
        while (in.Member(&f1, &k)) {
          if (k == "address" || k == "redis_version") {
            const auto t = Text(in);
            if (t) (k == "address" ? r->address : r->version).assign(*t);
          } else if (k == "shards") {
            r->shards = Unsigned(in);
          } else {
            (void)in.Skip();
          }
        }
      } else if (key == "size_metric") {
        const auto t = Text(in);
        if (t) size_metric = std::string(*t);
      } else if (key == "started" || key == "seconds") {
        std::string_view raw;
        if (in.Raw(&raw)) (key == "started" ? r->started : r->seconds).assign(raw);
      } else if (key == "delimiters") {
        if (in.Peek() != '[') {
          (void)in.Skip();
          continue;
        }
        delimiters = true;
        (void)in.Expect('[', "'['");
        bool f1 = true;
        while (in.Item(&f1)) {
          std::string text;
          if (in.Peek() != '{') {
            (void)in.Skip();
            delimiter_bad = true;
            continue;
          }
          (void)in.Expect('{', "'{'");
          BytesField field("text");
          bool f2 = true;
          std::string_view k;
          while (in.Member(&f2, &k)) {
            if (!field.Take(in, k)) (void)in.Skip();
          }
          if (!field.Get(&text)) delimiter_bad = true;
          r->terms.delimiters.push_back(std::move(text));
        }
      } else if (key == "filters") {
        if (in.Peek() != '{') {
          (void)in.Skip();
          continue;
        }
        filters = true;
        (void)in.Expect('{', "'{'");
        BytesField match("match");
        bool match_null = false, f1 = true;
        std::string_view k;
        while (in.Member(&f1, &k)) {
          if (k == "match" && in.Peek() == 'n') {
            bool is_null = false, value = false;
            (void)in.Literal(&is_null, &value);
            match_null = is_null;
          } else if (match.Take(in, k)) {
          } else if (k == "types") {
            if (in.Peek() != '[') {
              (void)in.Skip();
              continue;
            }
            (void)in.Expect('[', "'['");
            bool f2 = true;
            while (in.Item(&f2)) {
              if (in.Peek() == '"') {
                const auto t = Text(in);
                if (t) r->terms.wanted_types.emplace_back(*t);
              } else {
                (void)in.Skip();
              }
            }
          } else if (k == "min_size") {
            const std::optional<uint64_t> v = Unsigned(in);
            if (!v && count_bad.empty()) count_bad = "-min-size";
            r->terms.min_size = v.value_or(0);
          } else {
            (void)in.Skip();
          }
        }
        r->terms.match = std::string(1, '\0') + "none";
        if (!match_null && !match.Get(&r->terms.match)) match_bad = true;
        // An earlier quarn kept filters that filter nothing: no filter.
        if (MatchesEveryKey(r->terms.match)) r->terms.match = std::string(1, '\0') + "none";
        if (NamesEveryType(r->terms.wanted_types)) r->terms.wanted_types.clear();
      } else if (key == "types") {
        types = Boolean(in);
      } else if (key == "facts") {
        facts = Boolean(in);
        if (!facts) facts = false;
      } else if (key == "top") {
        top = Unsigned(in);
      } else if (key == "only_databases") {
        bool is_null = false, value = false;
        if (in.Peek() == '[') {
          (void)in.Expect('[', "'['");
          r->only_databases.emplace();
          bool f1 = true;
          while (in.Item(&f1)) {
            const std::optional<uint64_t> db = Unsigned(in);
            if (db) r->only_databases->insert(*db);
            if (!db && count_bad.empty()) count_bad = "database of only_databases";
          }
        } else if (in.Peek() != 'n' || !in.Literal(&is_null, &value) || !is_null) {
          (void)in.Skip();
          if (count_bad.empty()) count_bad = "list of only_databases";
        }
      } else if (key == "estimated") {
        const std::optional<uint64_t> v = Unsigned(in);
        if (!v && count_bad.empty()) count_bad = "count of estimated keys";
        r->estimated = v.value_or(0);
      } else if (key == "unmodelled") {
        const std::optional<uint64_t> v = Unsigned(in);
        if (!v && count_bad.empty()) count_bad = "count of unmodelled keys";
        r->unmodelled = v.value_or(0);
      } else if (key == "idle_source" || key == "idle_note") {
        const auto t = Text(in);
        if (t) (key == "idle_source" ? r->idle_source : r->idle_note).assign(*t);
      } else if (key == "sources") {
        if (in.Peek() != '[') {
          (void)in.Skip();
          continue;
        }
        (void)in.Expect('[', "'['");
        bool f1 = true;
        while (in.Item(&f1)) {
          InputTotals input;
          if (!ReadSource(in, &input)) sources_bad = true;
          sources.push_back(std::move(input));
        }
      } else {
        (void)in.Skip();
      }
    }
    if (!in.failed()) (void)in.End();
    if (in.failed()) {
      // Bytes that are not what a report holds may be those of a file
      // that is no report of this quarn at all: that is said first, as
      // reading the whole of it would.
      const std::string why = Precedes(file.bytes());
      return bad(why.empty() ? in.why() : why);
    }

    // The checks a document of the file would have met, in its order.
    if (!tool || *tool != "quarn" || format_raw.empty())
      return bad("is not a JSON report of quarn");
    if (!format || *format != kMergedJsonFormat) {
      return bad("is of a report format this version does not know (" + std::string(format_raw) +
                 ")");
    }
    Terms& terms = r->terms;
    if (!size_metric) return bad("names no size metric");
    terms.size_metric = *size_metric;
    if (!delimiters) return bad("names no delimiters");
    if (delimiter_bad) return bad("holds a delimiter that cannot be read");
    if (!types || !top) {
      return bad(
          "was written by an older quarn and lacks what an exact merge needs (the TTL sums): "
          "run it again");
    }
    terms.types = *types;
    terms.facts = facts.value_or(false);
    if (!filters) return bad("names no filters");
    if (match_bad) return bad("holds a -match that cannot be read");
    if (!count_bad.empty())
      return bad("holds a " + std::string(count_bad) + " that cannot be read");
    r->kept = *top;
    if (!databases) return bad("holds no databases");
    // Groups carry types and facts where their run counted them, and only
    // there.
    if (terms.types && untyped > 0) {
      return bad("holds a group without its types, of a run of -types (at byte " +
                 std::to_string(untyped_at) + ")");
    }
    if (!terms.types && typed > 0) {
      return bad("holds a group with types, of a run without -types (at byte " +
                 std::to_string(typed_at) + ")");
    }
    if (terms.facts && without_facts > 0) {
      return bad("holds a group without its facts, of a run that counted them (at byte " +
                 std::to_string(no_facts_at) + ")");
    }
    if (!terms.facts && with_facts > 0) {
      return bad("holds a group with facts, of a run that counted none (at byte " +
                 std::to_string(facts_at) + ")");
    }
    if (sources_bad) return bad("holds a source that cannot be read");

    const std::vector<Delimiter> delims = MakeDelimiters(terms.delimiters);
    own.name = r->address.empty() ? FileNameOf(path) : r->address;
    own.started = r->started;
    own.seconds = r->seconds;
    // A run writes each database once; a report that holds one twice is
    // refused, as a baseline that does is.
    std::set<uint64_t> listed;
    for (const DatabaseRead& d : dbs) {
      if (!listed.insert(*d.db).second) {
        return bad("holds database " + std::to_string(*d.db) + " twice (at byte " +
                   std::to_string(d.at) + ")");
      }
    }
    for (DatabaseRead& d : dbs) {
      const uint64_t db = *d.db;
      MergedDatabase& m = Database(db);
      if (d.staged != nullptr) m.groups->Merge(std::move(*d.staged));
      for (auto& [facts_of, key_bytes] : d.top) {
        facts_of.key = key_bytes;
        m.groups->top().set_min_size(terms.min_size);
        m.groups->top().Add(facts_of);
      }
      for (size_t t = 0; t < kKeyTypes; ++t) {
        m.top_by_type[t].set_min_size(terms.min_size);
        for (auto& [facts_of, key_bytes] : d.top_by_type[t]) {
          facts_of.key = key_bytes;
          m.top_by_type[t].Add(facts_of);
        }
      }
      InputDatabase& totals = own.databases[db];
      totals.size += d.size;
      totals.matched = *d.matched;
      totals.keys = d.keys;
      totals.keys_known = d.keys_known;
      if (d.keys_known) {
        m.keys_past |= __builtin_add_overflow(m.keys, d.keys, &m.keys);
      } else {
        m.keys_known = false;
      }
      r->keys_swept += *d.matched;
      // A group listed twice, or a count edited, is no report a run wrote:
      // merged, it would pass for keys no run counted.
      if (d.counted != *d.matched) {
        return bad("holds a database (" + std::to_string(db) + ", at byte " + std::to_string(d.at) +
                   ") whose groups count " + std::to_string(d.counted) + " keys, not the " +
                   std::to_string(*d.matched) + " it says it counted");
      }
      if (d.group_count && *d.group_count != d.group_items) {
        return bad("holds a database (" + std::to_string(db) + ", at byte " + std::to_string(d.at) +
                   ") that lists " + std::to_string(d.group_items) + " groups, not the " +
                   std::to_string(*d.group_count) + " it says it has");
      }
      s = BuildTree(&d, delims, db, r);
      if (!s.ok()) return bad(s.ToString());
    }
    // A report of several inputs names each with its totals: those show the
    // skew, not the report that gathered them.
    if (!sources.empty()) {
      r->merged_inputs = sources.size();
      r->inputs = std::move(sources);
    } else {
      r->inputs.push_back(std::move(own));
    }
    return Status::OK();
  }

  // What a failure of the reading gives way to: that the file is not JSON
  // (further on), not a report of quarn, of another format, or of an older
  // quarn; empty when it is none of these. Read again from its start, only
  // once the reading failed.
  static std::string Precedes(std::string_view bytes) {
    JsonIn in(bytes);
    if (in.Peek() != '{') return "";
    (void)in.Expect('{', "'{'");
    bool quarn = false, format = false, types = false, top = false, first = true;
    std::string_view key;
    while (in.Member(&first, &key)) {
      if (key == "tool") {
        const auto t = Text(in);
        quarn = t && *t == "quarn";
      } else if (key == "format") {
        const std::optional<int64_t> v = Signed(in);
        format = v && *v == kMergedJsonFormat;
      } else if (key == "types") {
        types = Boolean(in).has_value();
      } else if (key == "top") {
        top = Unsigned(in).has_value();
      } else {
        (void)in.Skip();
      }
    }
    if (!in.failed()) (void)in.End();
    if (in.failed()) return in.why();
    if (!quarn) return "is not a JSON report of quarn";
    if (!format) return "is of a report format this version does not know";
    if (!types || !top) {
      return "was written by an older quarn and lacks what an exact merge needs (the TTL sums): "
             "run it again";
    }
    return "";
  }

  bool ReadDatabase(JsonIn& in, DatabaseRead* d, uint64_t* typed, uint64_t* untyped,
                    uint64_t* with_facts, uint64_t* without_facts, size_t* untyped_at,
                    size_t* typed_at, size_t* facts_at, size_t* no_facts_at) {
    if (in.Peek() != '{') return (void)in.Skip(), false;
    (void)in.Expect('{', "'{'");
    bool ok = true, first = true;
    std::string_view key;
    StatsSeen seen;
    while (in.Member(&first, &key)) {
      if (key == "groups") {
        if (in.Peek() != '[') {
          (void)in.Skip();
          continue;
        }
        d->groups = true;
        (void)in.Expect('[', "'['");
        // Merged as they are read, into the thread's groups of the
        // database when it is known already (quarn writes "db" first).
        Groups* into = nullptr;
        if (d->db) {
          into = Database(*d->db).groups.get();
        } else {
          if (d->staged == nullptr) d->staged = std::make_unique<Groups>(nullptr, top_);
          into = d->staged.get();
        }
        // A thread's first groups of the database: its index is sized at
        // once for as many as the rest of the file could hold. Grown step
        // by step, each step mapped the next index and unmapped the last,
        // holding the process's lock of its mappings while every thread
        // grew its own.
        if (into->reports().size() == 0) into->ExpectGroups(in.left() / kLeastGroupBytes);
        // A group is merged some groups after it is read, the memory its
        // merge reads asked for meanwhile (see KeyReports::PrefetchFind).
        const KeyReports& table = into->reports();
        // What the groups count is told by the keys the table counted.
        const uint64_t keys_before = into->keys();
        size_t read = 0;
        bool f1 = true;
        while (in.Item(&f1)) {
          Report& r = ring_[read % kRing];
          if (read >= kRing - 1) {
            into->Merge(ring_[(read + 1) % kRing], ring_hash_[(read + 1) % kRing]);
          }
          in.Peek();
          const size_t at = in.offset();
          if (!QuickGroup(in, &r, &seen) && !in.failed()) {
            in.Rewind(at);
            if (!ReadGroupObject(in, &r, &seen)) {
              if (!in.failed()) (void)in.Bad("holds a group that cannot be read", at);
              return false;
            }
          }
          if (in.failed()) return false;
          if (seen.types) {
            if ((*typed)++ == 0) *typed_at = at;
          } else if ((*untyped)++ == 0) {
            *untyped_at = at;
          }
          if (seen.facts) {
            if ((*with_facts)++ == 0) *facts_at = at;
          } else if ((*without_facts)++ == 0) {
            *no_facts_at = at;
          }
          d->size += r.Size;
          // Each name is hashed once, for its prefetches and its merge.
          ring_hash_[read % kRing] = KeyReports::HashOf(r.Key);
          table.PrefetchFind(ring_hash_[read % kRing], 0);
          if (read >= 4) table.PrefetchFind(ring_hash_[(read - 4) % kRing], 1);
          if (read >= 8) table.PrefetchFind(ring_hash_[(read - 8) % kRing], 2);
          ++read;
        }
        for (size_t k = read < kRing - 1 ? 0 : read - (kRing - 1); k < read; ++k) {
          into->Merge(ring_[k % kRing], ring_hash_[k % kRing]);
        }
        d->counted += into->keys() - keys_before;
        d->group_items += read;
      } else if (key == "db") {
        d->db = Unsigned(in);
        if (!d->db) ok = false;
      } else if (key == "matched") {
        d->matched = Unsigned(in);
      } else if (key == "group_count") {
        d->group_count = Unsigned(in);
        if (!d->group_count) ok = false;
      } else if (key == "keys") {
        std::optional<uint64_t> keys;
        if (!UnsignedOrNull(in, &keys)) ok = false;
        d->keys_known = keys.has_value();
        d->keys = keys.value_or(0);
      } else if (key == "top_keys") {
        if (in.Peek() != '[') {
          (void)in.Skip();
          continue;
        }
        d->top_keys = true;
        (void)in.Expect('[', "'['");
        bool f1 = true;
        while (in.Item(&f1)) {
          const size_t at = in.offset();
          std::pair<KeyFacts, std::string> k;
          if (!ReadTopKeyObject(in, &k.first, &k.second)) {
            if (!in.failed()) (void)in.Bad("holds a biggest key that cannot be read", at);
            return false;
          }
          d->top.push_back(std::move(k));
        }
      } else if (key == "top_by_type") {
        const size_t at = in.offset();
        if (in.Peek() != '{') return (void)in.Skip(), false;
        (void)in.Expect('{', "'{'");
        bool f1 = true;
        std::string_view name;
        while (in.Member(&f1, &name)) {
          const KeyType type = KeyTypeOf(name);
          if (KeyTypeName(type) != name || in.Peek() != '[') {
            (void)in.Bad("holds biggest keys of a type that cannot be read", at);
            return false;
          }
          (void)in.Expect('[', "'['");
          bool f2 = true;
          while (in.Item(&f2)) {
            const size_t key_at = in.offset();
            std::pair<KeyFacts, std::string> k;
            if (!ReadTopKeyObject(in, &k.first, &k.second) || k.first.type != type) {
              if (!in.failed()) (void)in.Bad("holds a biggest key that cannot be read", key_at);
              return false;
            }
            d->top_by_type[static_cast<size_t>(type)].push_back(std::move(k));
          }
        }
      } else if (key == "tree_depth") {
        d->tree_depth = Unsigned(in);
        if (!d->tree_depth) ok = false;
      } else if (key == "tree_fold") {
        d->tree_fold = Unsigned(in);
        if (!d->tree_fold) ok = false;
      } else if (key == "tree") {
        if (in.Peek() != '[') return (void)in.Skip(), false;
        (void)in.Expect('[', "'['");
        d->has_tree = true;
        bool f1 = true;
        while (in.Item(&f1)) {
          const size_t node_at = in.offset();
          if (!ReadNode(in, kNoParent, d, 1)) {
            if (!in.failed()) (void)in.Bad("holds a prefix tree node that cannot be read", node_at);
            return false;
          }
        }
      } else {
        (void)in.Skip();
      }
    }
    if (in.failed()) return false;
    return ok && d->db && d->matched && d->groups && d->top_keys;
  }

  // Builds the prefix tree of d into r->trees[db], or null with why.
  Status BuildTree(DatabaseRead* d, const std::vector<Delimiter>& delims, uint64_t db,
                   ReportRead* r) {
    if (!d->has_tree) {
      if (!r->trees.contains(db)) {
        r->trees[db] = nullptr;
        r->tree_why[db] = "holds none (its run had -depth 0)";
      }
      return Status::OK();
    }
    if (!d->tree_depth) return Status::InvalidArgument("holds a prefix tree without its depth");
    if (!d->tree_fold || !d->folds_known) {
      r->trees[db] = nullptr;
      r->tree_why[db] = "was written by a quarn that did not merge trees";
      return Status::OK();
    }
    if (Status s = TreeAgrees(*d); !s.ok()) return s;
    auto tree =
        std::make_unique<Tree>(&delims, TreeOptions{.depth = static_cast<size_t>(*d->tree_depth),
                                                    .fold = static_cast<size_t>(*d->tree_fold),
                                                    .budget = 0});
    std::vector<uint32_t> placed(d->nodes.size(), Tree::kRoot);
    for (size_t i = 0; i < d->nodes.size(); ++i) {
      const NodeRead& n = d->nodes[i];
      const std::string& path = d->paths[i];
      const std::string parent_path = n.parent == kNoParent ? "" : d->paths[n.parent];
      const auto broken = [&] {
        return Status::InvalidArgument("holds a prefix tree node that cannot be read (at byte " +
                                       std::to_string(d->offsets[i]) + ")");
      };
      // A path is its parent's, its segment, and for a node its delimiter.
      if (!path.starts_with(parent_path) ||
          std::string_view(path).substr(parent_path.size()).substr(0, n.segment.size()) !=
              n.segment) {
        return broken();
      }
      const std::string_view after =
          std::string_view(path).substr(parent_path.size() + n.segment.size());
      size_t delimiter = 0;
      if (n.leaf) {
        if (!after.empty()) return broken();
      } else {
        while (delimiter < delims.size() && delims[delimiter].text != after) ++delimiter;
        if (delimiter == delims.size()) return broken();
      }
      const uint32_t parent = n.parent == kNoParent ? Tree::kRoot : placed[n.parent];
      if (n.parent != kNoParent && d->nodes[n.parent].leaf) return broken();
      placed[i] = tree->AddFinished(parent, n.segment, static_cast<uint16_t>(delimiter), n.leaf,
                                    n.folded, n.folds, n.stats);
      if (placed[i] == Tree::kRoot) return broken();
    }
    if (tree->saturated())
      return Status::InvalidArgument("holds a prefix tree whose sums pass 2^64");
    r->trees[db] = std::move(tree);
    r->tree_fold[db] = *d->tree_fold;
    return Status::OK();
  }

  // Whether d's prefix tree counts what its groups count: a node's keys
  // are those below it and those that end at it, so its children count
  // no more than it, and the first level counts every key of the groups.
  static Status TreeAgrees(const DatabaseRead& d) {
    const size_t n = d.nodes.size();
    std::vector<uint64_t> count(n, 0), size(n, 0);  // of each node's children
    uint64_t first_count = 0, first_size = 0;
    bool past = false;
    for (size_t i = 0; i < n; ++i) {
      const NodeRead& node = d.nodes[i];
      uint64_t* c = node.parent == kNoParent ? &first_count : &count[node.parent];
      uint64_t* z = node.parent == kNoParent ? &first_size : &size[node.parent];
      past |= __builtin_add_overflow(*c, node.stats.Count, c);
      past |= __builtin_add_overflow(*z, node.stats.Size, z);
    }
    if (past) return Status::InvalidArgument("holds a prefix tree whose sums pass 2^64");
    for (size_t i = 0; i < n; ++i) {
      const Report& node = d.nodes[i].stats;
      if (count[i] > node.Count || size[i] > node.Size) {
        return Status::InvalidArgument(
            "holds a prefix tree node whose children count more keys or bytes than it (at "
            "byte " +
            std::to_string(d.offsets[i]) + ")");
      }
    }
    // A tree cut to nothing to fit -max-memory holds no node.
    if ((n > 0 || *d.tree_depth > 0) && (first_count != d.counted || first_size != d.size)) {
      return Status::InvalidArgument("holds a prefix tree (database " + std::to_string(*d.db) +
                                     ", at byte " + std::to_string(d.at) + ") that counts " +
                                     std::to_string(first_count) + " keys of " +
                                     std::to_string(first_size) + " bytes where its groups count " +
                                     std::to_string(d.counted) + " of " + std::to_string(d.size));
    }
    return Status::OK();
  }

  static constexpr size_t kRing = 12;
  size_t top_;
  Gathered* into_;
  Report ring_[kRing];              // groups read, not merged yet
  uint64_t ring_hash_[kRing] = {};  // their names' KeyReports::HashOf
};

// Merges the prefix trees of the reports into each database of merged
// (see ReadJsonReports), with notes for what differs.
void MergeTrees(std::vector<ReportRead>& reads, MergedReports* merged) {
  // The least -fold of any report's run that folds at all: the others'
  // trees fold into it exactly; -fold 0 keeps every segment, and folds into
  // any.
  size_t fold = 0;
  const std::string* fold_of = nullptr;
  bool folds_differ = false;
  for (const ReportRead& r : reads) {
    for (const auto& [db, f] : r.tree_fold) {
      if (fold != 0 && f != fold) folds_differ = true;
      if (f > 0 && (fold == 0 || f < fold)) {
        if (fold != 0 || fold_of != nullptr) folds_differ = true;
        fold = f;
        fold_of = &r.path;
      }
    }
  }
  if (folds_differ && fold_of != nullptr) {
    merged->notes.push_back("the merged prefix trees fold at -fold " + std::to_string(fold) +
                            ", the least of the reports' runs (" + *fold_of +
                            "); the others' trees fold into it as their keys would");
  }
  const std::vector<Delimiter> delims = MakeDelimiters(merged->delimiters);
  for (auto& [db, m] : merged->databases) {
    const std::string where = "database " + std::to_string(db) + ": ";
    size_t depth = 256;
    const ReportRead* shallowest = nullptr;
    bool depths_differ = false, none = false;
    for (const ReportRead& r : reads) {
      const auto it = r.trees.find(db);
      if (it == r.trees.end()) continue;  // no keys in this database
      if (it->second == nullptr) {
        merged->notes.push_back(where + "the merged reports hold no prefix tree: " + r.path +
                                "'s tree " + r.tree_why.at(db));
        none = true;
        break;
      }
      if (shallowest != nullptr && it->second->depth() != depth) depths_differ = true;
      if (it->second->depth() < depth) {
        depth = it->second->depth();
        shallowest = &r;
      }
    }
    if (none || shallowest == nullptr) continue;
    if (depths_differ) {
      merged->notes.push_back(where + "the merged prefix tree goes " + std::to_string(depth) +
                              " levels deep, as the shallowest of the reports' trees (" +
                              shallowest->path + ")");
    }
    m.tree =
        std::make_unique<Tree>(&delims, TreeOptions{.depth = depth, .fold = fold, .budget = 0});
    for (const ReportRead& r : reads) {
      const auto it = r.trees.find(db);
      if (it != r.trees.end()) m.tree->Merge(*it->second);
    }
  }
}

}  // namespace

Status ReadJsonGroup(std::string_view text, Report* group) {
  JsonIn in(text);
  StatsSeen seen;
  const bool ok = ReadGroupObject(in, group, &seen);
  if (ok && in.End()) return Status::OK();
  if (in.failed()) return Status::InvalidArgument("the group " + in.why());
  return Status::InvalidArgument("the group cannot be read");
}

namespace {

// What tells a run apart: the server (or file) it was of, and its totals
// in every database; empty for one that counted no key, which counts
// nothing twice.
std::string RunPrint(const InputTotals& input) {
  std::string print = input.name;
  bool counted = false;
  for (const auto& [db, t] : input.databases) {
    print += '\0';
    for (const uint64_t n : {db, t.keys, uint64_t{t.keys_known}, t.matched, t.size}) {
      print.append(reinterpret_cast<const char*>(&n), sizeof n);
    }
    counted |= t.matched > 0;
  }
  return counted ? print : "";
}

// A run held by two of the reports (a report and its copy, a report beside
// a merge of it, a merge and its copy): its keys would count twice. A run
// is known by its print, and where both reports say when it started and
// how long it took (a report of one run, a merge of such reports for each
// of them), by those too: two servers of one address (each machine's own
// 127.0.0.1:6379) may hold alike keys, but are not swept alike to the
// millisecond, and a merge of merges holds the runs its reports held.
Status SameRunTwice(const std::vector<ReportRead>& reads) {
  struct Holder {
    size_t report;
    std::string when;  // started and seconds of the run; empty where the report says none
  };
  std::map<std::string, std::vector<Holder>> held;
  for (size_t i = 0; i < reads.size(); ++i) {
    const ReportRead& r = reads[i];
    const bool one = r.inputs.size() == 1 && r.merged_inputs == 0;
    std::set<std::string> own;
    for (const InputTotals& input : r.inputs) {
      std::string print = RunPrint(input);
      if (print.empty() || !own.insert(print).second) continue;
      const std::string when = input.started.empty() || input.seconds.empty()
                                   ? ""
                                   : input.started + '\0' + input.seconds;
      std::vector<Holder>& holders = held[std::move(print)];
      for (const Holder& h : holders) {
        if (!when.empty() && !h.when.empty() && h.when != when) continue;
        const ReportRead& first = reads[h.report];
        const bool first_one = first.inputs.size() == 1 && first.merged_inputs == 0;
        return Status::InvalidArgument(
            "cannot merge " + r.path + ": " +
            (one && first_one ? "it is the same run as " + first.path
                              : "it and " + first.path + " both hold the run of " + input.name) +
            " (the same server, key counts and sizes in every database): its keys would count "
            "twice");
      }
      holders.push_back(Holder{i, when});
    }
  }
  return Status::OK();
}

uint64_t TreeBytes(const ReportRead& r) {
  uint64_t bytes = 0;
  for (const auto& [db, tree] : r.trees) {
    if (tree != nullptr) bytes += tree->bytes();
  }
  return bytes;
}

}  // namespace

// The most reports mapped before they are read (see FileBytes::Map).
constexpr size_t kMappedAhead = 4096;

Status ReadJsonReports(const std::vector<std::string>& paths, size_t top, size_t parallel,
                       MergedReports* merged, const SpillOptions* spill) {
  *merged = MergedReports();
  merged->refused = true;
  if (paths.empty()) return Status::InvalidArgument("no report to merge");
  // Every report is read side by side, each thread merging the groups of
  // those it reads into its own; the threads' groups merge as they run out
  // of reports, as a cluster's shards' do. What the reports must agree on is checked
  // once all are read: a report that differs fails the run, and nothing
  // read is reported then.
  if (parallel == 0) parallel = std::max(1u, std::thread::hardware_concurrency());
  parallel = std::min(parallel, paths.size());
  // Under a ceiling each thread keeps its groups, of every database, and
  // the trees it built within an even share of it.
  const uint64_t ceiling = spill != nullptr ? spill->ceiling : 0;
  if (ceiling > 0) parallel = std::clamp<uint64_t>(ceiling / kLeastShare, 1, parallel);
  std::vector<ReportRead> reads(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) reads[i].path = paths[i];
  std::vector<Gathered> gathered(parallel);
  for (Gathered& g : gathered) {
    if (ceiling == 0) break;
    g.spill = spill;
    g.share = ceiling / parallel;
  }
  // The reports are handed out largest first, so that a large one begun
  // last does not keep the others' threads waiting at the end; those
  // whose size is not known (a pipe) first of all.
  std::vector<std::pair<uint64_t, size_t>> order;
  for (size_t i = 0; i < paths.size(); ++i) {
    struct stat st {};
    const bool sized = paths[i] != "-" && ::stat(paths[i].c_str(), &st) == 0 && S_ISREG(st.st_mode);
    order.emplace_back(sized ? static_cast<uint64_t>(st.st_size) : UINT64_MAX, i);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  // Mapped ahead, each one a mapping of the process's until the reading
  // ends: so many reports that they would crowd its count of mappings
  // are mapped as they are read instead.
  std::vector<FileBytes> files(paths.size());
  for (size_t i = 0; i < paths.size() && paths.size() <= kMappedAhead; ++i) {
    if (order[i].first != UINT64_MAX) files[order[i].second].Map(paths[order[i].second]);
  }
  std::atomic<size_t> next{0};
  // The first report, in the order given, that failed: the reports after
  // it are passed over, those before it still read, so that the failure
  // told is that of the first one that fails, whichever thread met it.
  std::atomic<size_t> failed_at{paths.size()};
  const auto stopped = [spill] {
    return spill != nullptr && spill->stop != nullptr &&
           spill->stop->load(std::memory_order_relaxed) != 0;
  };
  // The threads' groups merge as the threads run out of reports, each
  // into the next that does, side by side with the reading still going
  // on; the last one holds them all.
  const auto fold = [](Gathered* into, Gathered* from) {
    for (auto& [db, d] : from->databases) {
      auto it = into->databases.find(db);
      if (it == into->databases.end()) {
        into->databases.emplace(db, std::move(d));
        continue;
      }
      MergedDatabase& m = it->second;
      m.keys_past |= d.keys_past || __builtin_add_overflow(m.keys, d.keys, &m.keys);
      m.keys_known = m.keys_known && d.keys_known;
      // The pair's groups keep to the two threads' shares: these grow to
      // what this thread's share leaves them while the other's still hold
      // theirs.
      into->Balance(db);
      m.groups->Merge(std::move(*d.groups));
      for (size_t k = 0; k < kKeyTypes; ++k) m.top_by_type[k].Merge(std::move(d.top_by_type[k]));
    }
    from->databases.clear();
    into->tree_bytes += from->tree_bytes;
  };
  std::mutex folded_mu;
  Gathered* folded = nullptr;  // a thread's groups, waiting for the next thread to fold them
  const auto work = [&](size_t t) {
    ReportReader reader(top, &gathered[t]);
    while (!stopped()) {
      const size_t k = next.fetch_add(1);
      if (k >= order.size()) break;
      const size_t i = order[k].second;
      if (i > failed_at.load(std::memory_order_relaxed)) continue;
      reader.Read(&reads[i], &files[i]);
      if (!reads[i].status.ok()) {
        size_t at = failed_at.load();
        while (i < at && !failed_at.compare_exchange_weak(at, i)) {
        }
      }
      gathered[t].tree_bytes += TreeBytes(reads[i]);
    }
    Gathered* mine = &gathered[t];
    while (failed_at.load() == paths.size() && !stopped()) {
      Gathered* other;
      {
        std::lock_guard<std::mutex> lock(folded_mu);
        if (folded == nullptr) {
          folded = mine;
          return;
        }
        other = folded;
        folded = nullptr;
      }
      fold(mine, other);
    }
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < parallel; ++t) pool.emplace_back(work, t);
  work(0);
  for (std::thread& t : pool) t.join();
  if (stopped()) {
    merged->refused = false;
    return Status::Interrupted();
  }
  // The first report that fails or differs from the first, in the order
  // given; those after a failure are passed over.
  const bool failed = failed_at.load() < paths.size();
  for (size_t i = 0; i < reads.size(); ++i) {
    if (!reads[i].read) continue;
    if (!reads[i].status.ok()) return reads[i].status;
    if (i > 0 && !failed) {
      if (const std::string differs = Differs(reads[0].terms, reads[i].terms); !differs.empty()) {
        return Status::InvalidArgument("cannot merge " + paths[i] +
                                       ": it cannot be merged with the first report: " + differs);
      }
    }
  }
  if (failed) return Status::InvalidArgument("a report cannot be merged");
  if (Status twice = SameRunTwice(reads); !twice.ok()) return twice;

  Gathered& all = *folded;
  for (auto& [db, m] : all.databases) {
    if (m.keys_past) {
      merged->refused = true;
      return Status::InvalidArgument(
          "database " + std::to_string(db) +
          ": the key counts of the reports add up past 2^64 - 1, more than any server holds: a "
          "report's count is not believable");
    }
    if (!m.groups->status().ok()) {
      // Sums past 2^64 are the reports'; the scratch files or a stop are not.
      merged->refused = m.groups->status().code() == Status::Code::kBadReply;
      return m.groups->status().Prefixed("database " + std::to_string(db));
    }
  }
  merged->refused = false;
  merged->databases = std::move(all.databases);
  if (ceiling > 0 && all.tree_bytes > ceiling * 3 / 4) {
    // The trees merge exactly, so they are not cut to fit.
    merged->notes.push_back(
        "the prefix trees of the merged reports took " + FormatHumanSize(all.tree_bytes) +
        ", more than -max-memory (" + FormatHumanSize(ceiling) +
        ") leaves beside the groups: the merge went past it; a higher -max-memory keeps to it");
  }

  const Terms& first = reads[0].terms;
  // Of the databases any merged run asked for: a run over all of them
  // would ask for those; every database when one run asked for all.
  std::set<uint64_t> only;
  bool every = false;
  for (const ReportRead& r : reads) {
    every = every || !r.only_databases;
    if (r.only_databases) only.insert(r.only_databases->begin(), r.only_databases->end());
  }
  if (!every) merged->only_databases.emplace(only.begin(), only.end());
  merged->size_metric = first.size_metric;
  merged->delimiters = first.delimiters;
  merged->types = first.types;
  merged->facts = first.facts;
  if (first.match != std::string(1, '\0') + "none") merged->match = first.match;
  merged->wanted_types = first.wanted_types;
  merged->min_size = first.min_size;
  merged->top = top;
  merged->redis_version = reads[0].version;
  merged->idle_source = reads[0].idle_source;
  merged->idle_note = reads[0].idle_note;
  bool idle_differs = false;
  for (ReportRead& r : reads) {
    if (r.shards) merged->shards += *r.shards;
    merged->estimated += r.estimated;
    merged->keys_swept += r.keys_swept;
    merged->unmodelled += r.unmodelled;
    merged->top = std::min<size_t>(merged->top, r.kept);
    if (r.version != merged->redis_version) merged->redis_version.clear();
    if (r.idle_source != reads[0].idle_source) idle_differs = true;
    if (merged->idle_note.empty()) merged->idle_note = r.idle_note;
    for (InputTotals& input : r.inputs) merged->inputs.push_back(std::move(input));
  }
  if (merged->facts && idle_differs) {
    merged->idle_source.clear();
    merged->idle_note =
        "the merged runs learnt how their keys are read in different ways (idle times, LFU "
        "counters, or neither): their groups' idle and LFU facts are each of the keys they "
        "were known for";
  }
  if (!merged->facts) {
    merged->idle_source.clear();
    merged->idle_note.clear();
  }
  MergeTrees(reads, merged);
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

// The first two of the files whose marks are the same (a default-made
// mark, none), each's index.
template <typename Mark>
std::optional<std::pair<size_t, size_t>> FirstTwice(const std::vector<Mark>& marks) {
  std::map<Mark, size_t> seen;
  for (size_t i = 0; i < marks.size(); ++i) {
    if (marks[i] == Mark()) continue;
    const auto [it, added] = seen.emplace(marks[i], i);
    if (!added) return std::pair{it->second, i};
  }
  return std::nullopt;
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
  std::vector<std::string> repl_ids(paths.size());
  std::vector<std::pair<uint64_t, uint64_t>> crcs(paths.size());  // CRC64 and bytes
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
      repl_ids[i] = std::move(file.repl_id);
      // Dumps of no key count nothing twice; nor is a dump of no checksum
      // known by one.
      if (!file.keys.empty() && file.crc != 0) crcs[i] = {file.crc, file.bytes};
      result->ctime_known = result->ctime_known && file.ctime_known;
      result->expired += file.expired;
      result->idle_records += file.idle_records;
      result->freq_records += file.freq_records;
      result->unmodelled += file.unmodelled;
      for (const auto& [db, keys] : file.keys) result->keys[db] += keys;
      for (auto& [db, groups] : file.databases) {
        std::unique_ptr<Groups>& into = result->databases[db];
        if (into == nullptr) {
          into = std::make_unique<Groups>(run.delimiters, run.top, run.spill, run.tree);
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
  // A copy of a dump is another file of the same bytes: the same CRC64
  // and length.
  if (const auto two = FirstTwice(crcs)) {
    result->databases.clear();
    return Status::InvalidArgument(paths[two->first] + " and " + paths[two->second] +
                                   " are the same dump (the same bytes and checksum): its keys "
                                   "would count twice");
  }
  // A primary and its replicas share a replication ID, and so do one
  // server's dumps at two moments: their keys are the same keys.
  if (const auto two = FirstTwice(repl_ids)) {
    result->databases.clear();
    return Status::InvalidArgument(
        paths[two->first] + " and " + paths[two->second] +
        " are dumps of the same data (replication ID " + repl_ids[two->second] +
        "): a primary's and its replica's, or one server's at two moments; its keys would count "
        "twice");
  }
  return Status::OK();
}

}  // namespace quarn
