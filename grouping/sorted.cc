#include "grouping/sorted.h"

#include <algorithm>
#include <thread>

#include "grouping/spill.h"

namespace quarn {

namespace {

// Visits the groups [begin, end) of a sorted table in report order while
// visit returns true. In that order the groups lie all over memory: their
// records are fetched some groups ahead, and their names once the record
// is in.
template <typename Visit>
void VisitTable(const KeyReports& table, size_t begin, size_t end, Visit visit) {
  const std::vector<uint32_t>& order = table.sorted();
  Report r;
  for (size_t k = begin; k < end; ++k) {
    if (k + 16 < end) table.Prefetch(order[k + 16]);
    if (k + 8 < end) table.PrefetchNames(order[k + 8]);
    table.Fill(order[k], &r);
    if (!visit(r)) return;
  }
}

}  // namespace

SortedGroups::SortedGroups(const std::vector<Report>* groups)
    : memory_(groups), count_(groups->size()) {}

SortedGroups::SortedGroups(std::shared_ptr<const KeyReports> table)
    : table_(std::move(table)), count_(table_->size()) {}

uint64_t SortedGroups::table_bytes() const { return table_ == nullptr ? 0 : table_->bytes(); }

Status SortedGroups::Offload(const std::string& folder) {
  std::unique_ptr<storages::TempFile> file;
  Status s = storages::TempFile::Create(folder, &file);
  if (!s.ok()) return s;
  std::string record;
  s = ForEach([&](const Report& r) {
    record.clear();
    EncodeGroup(r.Key, r, &record);
    return file->Append(record);
  });
  if (s.ok()) s = file->Flush();
  if (!s.ok()) return s;
  *this = SortedGroups(std::shared_ptr<storages::TempFile>(std::move(file)), count_, 0);
  return Status::OK();
}

SortedGroups::SortedGroups(std::shared_ptr<storages::TempFile> file, uint64_t count,
                           uint64_t spilled)
    : runs_{std::move(file)}, count_(count), spilled_(spilled) {}

SortedGroups::SortedGroups(std::vector<std::shared_ptr<storages::TempFile>> runs, uint64_t count,
                           uint64_t spilled)
    : runs_(std::move(runs)), count_(count), spilled_(spilled) {}

Status SortedGroups::ForEach(const std::function<Status(const Report&)>& visit) const {
  if (memory_ != nullptr) {
    for (const Report& r : *memory_) {
      Status s = visit(r);
      if (!s.ok()) return s;
    }
    return Status::OK();
  }
  if (table_ != nullptr) {
    Status s;
    VisitTable(*table_, 0, table_->size(), [&](const Report& r) {
      s = visit(r);
      return s.ok();
    });
    return s;
  }
  if (runs_.size() != 1) {
    std::vector<const storages::TempFile*> runs;
    for (const auto& r : runs_) runs.push_back(r.get());
    return VisitMerged(runs, visit);
  }
  storages::TempFileReader in(runs_[0].get());
  Report r;
  Status s;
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
  const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  std::vector<std::string> texts(threads);
  auto render = [&](size_t begin, size_t end, std::string* text) {
    text->clear();
    text->reserve((end - begin) * 48);  // about a line's length, so that it seldom grows
    VisitTable(*table_, begin, end, [&](const Report& r) {
      line(r, text);
      return true;
    });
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
  return n == limit ? Status::OK() : s;
}

}  // namespace quarn
