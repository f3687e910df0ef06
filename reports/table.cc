// The run's summary on the terminal: the largest groups of each database,
// fitted to the terminal's width.
#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "grouping/tree.h"
#include "reports/report.h"

namespace quarn {

namespace {

constexpr char kEllipsis[] = "\xe2\x80\xa6";
constexpr size_t kNameMin = 8;
// The tree's children shown under each group.
constexpr size_t kChildren = 3;

std::string Percent(uint64_t part, uint64_t whole) {
  if (whole == 0) return "-";
  return ShareText(part, whole);
}

// A duration in the largest unit that keeps it at least 1: "45s", "12m",
// "3.5h", "2.1d".
std::string Duration(uint64_t seconds) {
  char text[32];
  // A unit is kept while its value rounds below the next unit's 1.
  if (seconds < 60) {
    std::snprintf(text, sizeof text, "%" PRIu64 "s", seconds);
  } else if (seconds / 60.0 < 59.95) {
    std::snprintf(text, sizeof text, "%.1fm", seconds / 60.0);
  } else if (seconds / 3600.0 < 23.95) {
    std::snprintf(text, sizeof text, "%.1fh", seconds / 3600.0);
  } else {
    std::snprintf(text, sizeof text, "%.1fd", seconds / 86400.0);
  }
  return text;
}

// Characters of valid UTF-8 text, as a terminal of one cell a character
// shows them.
size_t Width(std::string_view text) {
  size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return n;
}

// text cut to at most width characters, ending in an ellipsis when cut.
std::string Fit(const std::string& text, size_t width) {
  if (Width(text) <= width) return text;
  std::string out;
  size_t n = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    while (i + len < text.size() && (static_cast<unsigned char>(text[i + len]) & 0xc0) == 0x80) {
      ++len;
    }
    if (n + 1 >= width) break;
    out.append(text, i, len);
    ++n;
    i += len;
  }
  return width == 0 ? "" : out + kEllipsis;
}

struct Row {
  std::string cells[6];
};

void AppendRows(const std::vector<Row>& rows, size_t width, std::string* out) {
  constexpr size_t kColumns = 6;
  size_t widths[kColumns] = {};
  for (const Row& r : rows) {
    for (size_t c = 0; c < kColumns; ++c) widths[c] = std::max(widths[c], Width(r.cells[c]));
  }
  // The name column gives way first, down to kNameMin; then the columns
  // go from the right.
  size_t columns = kColumns;
  auto total = [&] {
    size_t t = 2;  // the indent
    for (size_t c = 0; c < columns; ++c) t += widths[c] + (c > 0 ? 2 : 0);
    return t;
  };
  if (total() > width) {
    const size_t over = total() - width;
    widths[0] -= std::min(over, widths[0] > kNameMin ? widths[0] - kNameMin : 0);
  }
  while (columns > 1 && total() > width) --columns;
  if (total() > width) widths[0] = width > 2 ? width - 2 : 0;
  for (const Row& r : rows) {
    std::string line = "  ";
    for (size_t c = 0; c < columns; ++c) {
      const std::string cell = c == 0 ? Fit(r.cells[c], widths[c]) : r.cells[c];
      const size_t pad = widths[c] - std::min(widths[c], Width(cell));
      if (c > 0) line += "  ";
      if (c == 0) {
        line += cell;
        if (c + 1 < columns) line.append(pad, ' ');
      } else {
        line.append(pad, ' ');
        line += cell;
      }
    }
    *out += line;
    *out += '\n';
  }
}

}  // namespace

std::string FiltersText(const RunInfo& run) {
  std::string text;
  if (!run.match.empty()) text = "keys matching " + ShownText(run.match);
  if (!run.wanted_types.empty()) {
    text += text.empty() ? "keys of type " : ", of type ";
    for (size_t i = 0; i < run.wanted_types.size(); ++i) {
      if (i > 0) text += i + 1 == run.wanted_types.size() ? " or " : ", ";
      text += run.wanted_types[i];
    }
  }
  if (run.min_size > 0) {
    if (!text.empty()) text += "; ";
    text += "biggest keys of at least " + FormatHumanSize(run.min_size);
  }
  return text;
}

namespace {

// The largest children of the tree's first-level node that a group stands
// for (the group "user:*" and the node "user:"), a few at most; none when
// no node is that group (the first segment was folded).
std::vector<uint32_t> NextLevel(const Tree* tree, const std::string& group, size_t most) {
  if (tree == nullptr || tree->depth() < 2) return {};
  for (const uint32_t i : tree->node(Tree::kRoot).children) {
    const Tree::Node& n = tree->node(i);
    if (n.leaf || tree->Path(i) + "*" != group) continue;
    const size_t k = std::min(most, n.children.size());
    return {n.children.begin(), n.children.begin() + static_cast<std::ptrdiff_t>(k)};
  }
  return {};
}

}  // namespace

Status FormatTable(const RunInfo& run, const std::vector<DatabaseReport>& dbs, size_t rows,
                   size_t width, std::string* out) {
  if (const std::string filters = FiltersText(run); !filters.empty()) {
    *out += Fit("filters: " + filters, width);
    *out += '\n';
  }
  for (const DatabaseReport& d : dbs) {
    if (d.groups == nullptr) continue;
    uint64_t total_size = 0, total_keys = 0;
    std::vector<Report> top;
    Status s = d.groups->ForEach([&](const Report& r) {
      total_size += r.Size;
      total_keys += r.Count;
      if (top.size() < rows) top.push_back(r);
      return Status::OK();
    });
    if (!s.ok()) return s;
    std::string head = "db " + std::to_string(d.db) + ": " +
                       Thousands(d.keys_known ? d.keys : total_keys) + " keys, " +
                       Thousands(d.groups->size()) + " groups, " + FormatHumanSize(total_size);
    *out += Fit(head, width);
    *out += '\n';
    std::vector<Row> table;
    table.push_back({{"group", "keys", "size", "share", "no expiry", "avg TTL"}});
    const auto row = [&](const std::string& name, const Report& r) {
      table.push_back(
          {{name, Thousands(r.Count), FormatHumanSize(r.Size), Percent(r.Size, total_size),
            Percent(r.NeverExpire, r.Count), r.Count == r.NeverExpire ? "-" : Duration(r.AvgTtl)}});
    };
    for (const Report& r : top) {
      row(ShownText(r.Key), r);
      // The tree's next level: where in the group the keys and bytes are.
      for (const uint32_t c : NextLevel(d.tree, r.Key, kChildren)) {
        const Tree::Node& n = d.tree->node(c);
        row("  " + ShownText(d.tree->Path(c)) + (n.leaf ? "" : "*"), n.stats);
      }
    }
    AppendRows(table, width, out);
    if (d.groups->size() > top.size()) {
      *out += Fit("  ... and " + Thousands(d.groups->size() - top.size()) + " more groups", width);
      *out += '\n';
    }
  }
  return Status::OK();
}

}  // namespace quarn
