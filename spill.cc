/*
 * Serves finished groups in report order from whichever of three places holds them: a vector, a
 * shared table read through its sorted index, or a scratch file of records. ForEach is the common
 * walk; Load stops it early, and Render uses it except for a table, which it renders on several
 * threads. EncodeGroup and DecodeGroup define the scratch record between them, so the order of
 * fields must change in both together. MergeRuns decodes sorted runs, picks the next group with a
 * heap and encodes it again, giving one file that ForEach can walk.
 */
#include "spill.h"

#include <algorithm>
#include <cstring>
#include <queue>
#include <thread>

#include "grouping.h"

namespace quarn {

namespace {

// Words are in the host's byte order, so a record can only be read on a machine of the same
// endianness.
void Put64(uint64_t v, std::string* out) {
  char b[8];
  std::memcpy(b, &v, 8);
  out->append(b, 8);
}

uint64_t Get64(const char* p) {
  uint64_t v;
  // The copy makes an unaligned p fine; a cast to uint64_t* would not.
  std::memcpy(&v, p, 8);
  return v;
}

void PutString(std::string_view s, std::string* out) {
  Put64(s.size(), out);
  out->append(s);
}

// The counters of a record, after the name: Count, Size, NeverExpire,
// TtlSum (two words), Memory, Estimated, the histogram, the types,
// BiggestSize.
constexpr size_t kCounters = 7 + kTtlBuckets + kKeyTypes + 1;

}  // namespace

SortedGroups::SortedGroups(const std::vector<Report>* groups)
    : memory_(groups), count_(groups->size()) {}

// The parameter is moved from by the time count_ is set, so the size comes from table_, which must
// be declared before count_.
SortedGroups::SortedGroups(std::shared_ptr<const KeyReports> table)
    : table_(std::move(table)), count_(table_->size()) {}

uint64_t SortedGroups::table_bytes() const { return table_ == nullptr ? 0 : table_->bytes(); }

SortedGroups::SortedGroups(std::shared_ptr<storages::TempFile> file, uint64_t count,
                           uint64_t spilled)
    : file_(std::move(file)), count_(count), spilled_(spilled) {}

Status SortedGroups::ForEach(const std::function<Status(const Report&)>& visit) const {
  if (memory_ != nullptr) {
    for (const Report& r : *memory_) {
      Status s = visit(r);
      if (!s.ok()) return s;
    }
    return Status::OK();
  }
  if (table_ != nullptr) {
    Report r;
    const std::vector<uint32_t>& order = table_->sorted();
    for (size_t k = 0; k < order.size(); ++k) {
      // In report order the groups lie all over memory: their records are
      // fetched some groups ahead, and their names once the record is in.
      if (k + 16 < order.size()) table_->Prefetch(order[k + 16]);
      if (k + 8 < order.size()) table_->PrefetchNames(order[k + 8]);
      table_->Fill(order[k], &r);
      Status s = visit(r);
      if (!s.ok()) return s;
    }
    return Status::OK();
  }
  if (file_ == nullptr) return Status::OK();
  storages::TempFileReader in(file_.get());
  Report r;
  Status s;
  // One Report is reused for every record, so a visitor that keeps a group must copy it. A clean
  // end and a failed read both leave the loop, and s tells them apart.
  while (DecodeGroup(&in, &r.Key, &r, &s)) {
    s = visit(r);
    if (!s.ok()) return s;
  }
  return s;
}

Status SortedGroups::Render(const std::function<void(const Report&, std::string*)>& line,
                            const std::function<Status(std::string_view)>& write) const {
  if (table_ == nullptr) {
    std::string text;
    Status s = ForEach([&](const Report& r) {
      line(r, &text);
      // Text is handed on in pieces of at least 64 KiB; the remainder, possibly empty, goes out
      // after the walk.
      if (text.size() < (1 << 16)) return Status::OK();
      Status w = write(text);
      text.clear();
      return w;
    });
    return s.ok() ? write(text) : s;
  }
  // Rounds of a chunk of groups a thread, each thread rendering its own
  // text; the texts are written in order between rounds. Rendering is
  // mostly waiting for memory, groups in report order being all over it.
  const std::vector<uint32_t>& order = table_->sorted();
  constexpr size_t kChunk = 32768;
  // hardware_concurrency may return 0, which the clamp turns into one thread. As several threads
  // can call line at once, it must not change shared state without locking; write runs on the
  // calling thread alone.
  const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  std::vector<std::string> texts(threads);
  auto render = [&](size_t begin, size_t end, std::string* text) {
    text->clear();
    Report r;
    for (size_t k = begin; k < end; ++k) {
      if (k + 16 < end) table_->Prefetch(order[k + 16]);
      if (k + 8 < end) table_->PrefetchNames(order[k + 8]);
      table_->Fill(order[k], &r);
      line(r, text);
    }
  };
  for (size_t begin = 0; begin < order.size(); begin += kChunk * threads) {
    std::vector<std::thread> workers;
    for (size_t t = 0; t < threads; ++t) {
      const size_t from = std::min(order.size(), begin + t * kChunk);
      const size_t to = std::min(order.size(), from + kChunk);
      if (t == 0 || from == to) continue;
      workers.emplace_back(render, from, to, &texts[t]);
    }
    render(begin, std::min(order.size(), begin + kChunk), &texts[0]);
    for (std::thread& w : workers) w.join();
    // Idle slots come only after the busy ones, so workers.size() bounds the texts filled this
    // round. With 40000 groups and 8 threads, slot 0 takes 32768, slot 1 takes 7232 and the rest
    // none: two texts are written, and leftovers of an earlier round are not.
    for (size_t t = 0; t <= workers.size(); ++t) {
      Status s = write(texts[t]);
      if (!s.ok()) return s;
    }
  }
  return Status::OK();
}

Status SortedGroups::Load(std::vector<Report>* out, uint64_t limit) const {
  uint64_t n = 0;
  if (limit == 0) return Status::OK();
  out->reserve(out->size() + std::min<uint64_t>(limit, count_));
  // A failure of the visit stops the walk; it is not one of the groups'.
  const Status enough = Status::IoError("enough");
  Status s = ForEach([&](const Report& r) {
    out->push_back(r);
    return ++n < limit ? Status::OK() : enough;
  });
  // The count tells a full load from a failure: with limit 2 of 5 groups, the second visit returns
  // enough, n is 2 and the result is OK.
  return n == limit ? Status::OK() : s;
}

void EncodeGroup(std::string_view name, const Report& r, std::string* out) {
  PutString(name, out);
  Put64(r.Count, out);
  Put64(r.Size, out);
  Put64(r.NeverExpire, out);
  Put64(static_cast<uint64_t>(r.TtlSum), out);
  Put64(static_cast<uint64_t>(r.TtlSum >> 64), out);
  Put64(r.Memory, out);
  Put64(r.Estimated, out);
  for (uint64_t v : r.TtlHistogram) Put64(v, out);
  for (uint64_t v : r.Types) Put64(v, out);
  Put64(r.BiggestSize, out);
  PutString(r.BiggestKey, out);
}

bool DecodeGroup(storages::TempFileReader* in, std::string* name, Report* r, Status* status) {
  std::string word;
  // Only here can the file end cleanly, between records; status is left as Read set it.
  if (!in->Read(8, &word, status)) return false;
  // The name's length and the counters are written by this process, but a
  // truncated file must not make it read past what is there.
  const uint64_t name_size = Get64(word.data());
  if (!in->Read(name_size, name, status) || !in->Read(kCounters * 8, &word, status)) {
    if (status->ok()) *status = Status::IoError("a scratch file ends inside a record");
    return false;
  }
  const char* p = word.data();
  auto next = [&p] {
    const uint64_t v = Get64(p);
    p += 8;
    return v;
  };
  r->Count = next();
  r->Size = next();
  r->NeverExpire = next();
  // The low word is read in its own statement because the operands of | have no fixed order of
  // evaluation. Words 5 and then 1 give 2^64 + 5.
  const uint64_t low = next();
  r->TtlSum = static_cast<uint128>(next()) << 64 | low;
  r->Memory = next();
  r->Estimated = next();
  for (uint64_t& v : r->TtlHistogram) v = next();
  for (uint64_t& v : r->Types) v = next();
  r->BiggestSize = next();
  std::string size_word;
  if (!in->Read(8, &size_word, status) ||
      !in->Read(Get64(size_word.data()), &r->BiggestKey, status)) {
    if (status->ok()) *status = Status::IoError("a scratch file ends inside a record");
    return false;
  }
  r->Finish();
  return true;
}

Status MergeRuns(const std::vector<const storages::TempFile*>& runs, storages::TempFile* out,
                 uint64_t* count) {
  *count = 0;
  struct Head {
    Report report;
    size_t run;
  };
  std::vector<std::unique_ptr<storages::TempFileReader>> readers;
  std::vector<Head> heads(runs.size());
  // The next group in report order on top.
  auto later = [&heads](size_t a, size_t b) {
    // A priority_queue keeps its greatest element on top, so the arguments are swapped to bring up
    // the least.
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
  std::string record;
  while (!queue.empty()) {
    const size_t i = queue.top();
    // The index leaves the queue before its head is overwritten, since the comparator reads heads
    // and a change in place would break the heap.
    queue.pop();
    record.clear();
    EncodeGroup(heads[i].report.Key, heads[i].report, &record);
    s = out->Append(record);
    if (!s.ok()) return s;
    ++*count;
    if (DecodeGroup(readers[i].get(), &heads[i].report.Key, &heads[i].report, &s)) {
      queue.push(i);
    } else if (!s.ok()) {
      return s;
    }
  }
  return out->Flush();
}

}  // namespace quarn
