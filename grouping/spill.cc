#include "grouping/spill.h"

#include <algorithm>
#include <cstring>
#include <queue>
#include <utility>

namespace quarn {

namespace {

// A record is its body's length (4 bytes), then the body: every number as
// a varint (seven bits a byte, low first), the strings after their length.
// Most counters of a group are small, so a record takes about a quarter of
// the bytes of fixed words.
void PutVarint(uint64_t v, std::string* out) {
  while (v >= 0x80) {
    *out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  *out += static_cast<char>(v);
}

void PutString(std::string_view s, std::string* out) {
  PutVarint(s.size(), out);
  out->append(s);
}

// Reads the body's fields in order; any read past its end makes it bad.
class BodyReader {
 public:
  explicit BodyReader(std::string_view body) : p_(body.data()), end_(body.data() + body.size()) {}
  uint64_t Varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (p_ == end_) break;
      const auto b = static_cast<uint8_t>(*p_++);
      v |= uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return v;
    }
    bad_ = true;
    return 0;
  }
  void String(std::string* out) {
    const uint64_t n = Varint();
    if (bad_ || n > static_cast<uint64_t>(end_ - p_)) {
      bad_ = true;
      return;
    }
    out->assign(p_, n);
    p_ += n;
  }
  // Whether every field was there and nothing is left over.
  bool whole() const { return !bad_ && p_ == end_; }
  // Whether a field was missing so far.
  bool bad() const { return bad_; }
  // Bytes not read yet.
  size_t left() const { return static_cast<size_t>(end_ - p_); }

 private:
  const char* p_;
  const char* end_;
  bool bad_ = false;
};
// The facts EncodeGroup wrote into *f, replacing what it held; false for a
// broken record.
bool DecodeFacts(BodyReader* b, GroupFacts* f) {
  *f = GroupFacts();
  f->ElementsKnown = b->Varint();
  f->Elements = b->Varint();
  f->LargestElements = b->Varint();
  b->String(&f->LargestElementsKey);
  for (uint64_t& v : f->Encodings) v = b->Varint();
  const uint64_t buckets = b->Varint();
  // A bucket takes two bytes at least: a broken count is not believed.
  if (b->bad() || buckets > b->left() / 2) return false;
  uint64_t last = 0;
  for (uint64_t k = 0; k < buckets; ++k) {
    const uint64_t bucket = b->Varint();
    const uint64_t n = b->Varint();
    if (b->bad() || bucket > UINT16_MAX || (k > 0 && bucket <= last)) return false;
    if (!f->Sizes.AddBucket(static_cast<uint16_t>(bucket), n)) return false;
    last = bucket;
  }
  f->Sizes.set_max(b->Varint());
  f->IdleKnown = b->Varint();
  const uint64_t low = b->Varint();
  f->IdleSum = static_cast<uint128>(b->Varint()) << 64 | low;
  for (uint64_t& v : f->IdleHistogram) v = b->Varint();
  f->FreqKnown = b->Varint();
  f->FreqSum = b->Varint();
  for (uint64_t& v : f->FreqHistogram) v = b->Varint();
  f->Unmodelled = b->Varint();
  return !b->bad();
}

}  // namespace

void MemoryCeiling::Set(uint64_t max_memory, std::string folder) {
  max_memory_ = max_memory;
  kept_bytes_ = 0;
  spill_.ceiling = max_memory;
  spill_.folder = std::move(folder);
}

void MemoryCeiling::KeepTree(uint64_t bytes) {
  if (max_memory_ == 0) return;
  kept_bytes_ += bytes;
  spill_.ceiling = max_memory_ - std::min(kept_bytes_, max_memory_ * 3 / 4);
}

Status MemoryCeiling::Keep(SortedGroups* groups) {
  const uint64_t bytes = groups->table_bytes();
  if (max_memory_ == 0 || bytes == 0) return Status::OK();
  if (kept_bytes_ + bytes > max_memory_ / 2) {
    Status s = groups->Offload(spill_.folder);
    if (!s.ok()) return s;
  } else {
    kept_bytes_ += bytes;
  }
  spill_.ceiling = max_memory_ - std::min(kept_bytes_, max_memory_);
  return Status::OK();
}

void EncodeGroup(std::string_view name, const Report& r, std::string* out) {
  const size_t start = out->size();
  out->append(4, '\0');
  PutString(name, out);
  PutVarint(r.Count, out);
  PutVarint(r.Size, out);
  PutVarint(r.NeverExpire, out);
  PutVarint(static_cast<uint64_t>(r.TtlSum), out);
  PutVarint(static_cast<uint64_t>(r.TtlSum >> 64), out);
  PutVarint(r.Memory, out);
  PutVarint(r.Estimated, out);
  for (uint64_t v : r.TtlHistogram) PutVarint(v, out);
  for (uint64_t v : r.Types) PutVarint(v, out);
  PutVarint(r.BiggestSize, out);
  PutString(r.BiggestKey, out);
  // Then whether facts follow, and they, the spread as its buckets.
  PutVarint(r.Facts ? 1 : 0, out);
  if (r.Facts) {
    const GroupFacts& f = *r.Facts;
    PutVarint(f.ElementsKnown, out);
    PutVarint(f.Elements, out);
    PutVarint(f.LargestElements, out);
    PutString(f.LargestElementsKey, out);
    for (uint64_t v : f.Encodings) PutVarint(v, out);
    PutVarint(f.Sizes.buckets().size(), out);
    for (const auto& [bucket, n] : f.Sizes.buckets()) {
      PutVarint(bucket, out);
      PutVarint(n, out);
    }
    PutVarint(f.Sizes.max(), out);
    PutVarint(f.IdleKnown, out);
    PutVarint(static_cast<uint64_t>(f.IdleSum), out);
    PutVarint(static_cast<uint64_t>(f.IdleSum >> 64), out);
    for (uint64_t v : f.IdleHistogram) PutVarint(v, out);
    PutVarint(f.FreqKnown, out);
    PutVarint(f.FreqSum, out);
    for (uint64_t v : f.FreqHistogram) PutVarint(v, out);
    PutVarint(f.Unmodelled, out);
  }
  // Names and keys are at most 512 MB each: the body stays below 4 GB.
  const auto body = static_cast<uint32_t>(out->size() - start - 4);
  std::memcpy(out->data() + start, &body, 4);
}

bool DecodeGroup(storages::TempFileReader* in, std::string* name, Report* r, Status* status) {
  std::string word, body;
  if (!in->Read(4, &word, status)) return false;
  // The records are written by this process, but a truncated file must not
  // make it read past what is there.
  uint32_t size = 0;
  std::memcpy(&size, word.data(), 4);
  if (!in->Read(size, &body, status)) {
    if (status->ok()) *status = Status::IoError("a scratch file ends inside a record");
    return false;
  }
  BodyReader b(body);
  b.String(name);
  r->Count = b.Varint();
  r->Size = b.Varint();
  r->NeverExpire = b.Varint();
  const uint64_t low = b.Varint();
  r->TtlSum = static_cast<uint128>(b.Varint()) << 64 | low;
  r->Memory = b.Varint();
  r->Estimated = b.Varint();
  for (uint64_t& v : r->TtlHistogram) v = b.Varint();
  for (uint64_t& v : r->Types) v = b.Varint();
  r->BiggestSize = b.Varint();
  b.String(&r->BiggestKey);
  bool good = true;
  if (const uint64_t flag = b.Varint(); flag == 0) {
    r->Facts.reset();
  } else {
    good = flag == 1 && DecodeFacts(&b, &r->Facts.Make());
  }
  if (!good || !b.whole()) {
    *status = Status::IoError("a scratch file holds a broken record");
    return false;
  }
  r->Finish();
  return true;
}

Status VisitMerged(const std::vector<const storages::TempFile*>& runs,
                   const std::function<Status(const Report&)>& visit) {
  struct Head {
    Report report;
    size_t run;
  };
  std::vector<std::unique_ptr<storages::TempFileReader>> readers;
  std::vector<Head> heads(runs.size());
  // The next group in report order on top.
  auto later = [&heads](size_t a, size_t b) {
    return SortReports::Less(heads[b].report, heads[a].report);
  };
  std::priority_queue<size_t, std::vector<size_t>, decltype(later)> queue(later);
  Status s;
  for (size_t i = 0; i < runs.size(); ++i) {
    readers.push_back(std::make_unique<storages::TempFileReader>(runs[i]));
    heads[i].run = i;
    if (DecodeGroup(readers[i].get(), &heads[i].report.Key, &heads[i].report, &s)) {
      queue.push(i);
    } else if (!s.ok()) {
      return s;
    }
  }
  while (!queue.empty()) {
    const size_t i = queue.top();
    queue.pop();
    s = visit(heads[i].report);
    if (!s.ok()) return s;
    if (DecodeGroup(readers[i].get(), &heads[i].report.Key, &heads[i].report, &s)) {
      queue.push(i);
    } else if (!s.ok()) {
      return s;
    }
  }
  return Status::OK();
}

Status MergeRuns(const std::vector<const storages::TempFile*>& runs, storages::TempFile* out,
                 uint64_t* count) {
  *count = 0;
  std::string record;
  Status s = VisitMerged(runs, [&](const Report& r) {
    record.clear();
    EncodeGroup(r.Key, r, &record);
    ++*count;
    return out->Append(record);
  });
  if (!s.ok()) return s;
  return out->Flush();
}

}  // namespace quarn
