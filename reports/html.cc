// The HTML report of a run: one page that opens in any browser without a
// network. Everything it shows is drawn here: the treemap is laid out in
// C++ into SVG rectangles, the bar charts are sized boxes, and the only
// script sorts the tables and opens the prefix tree's views (the page reads
// the same without it, the tree's first level alone).
#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <set>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "defaults.h"
#include "reports/report.h"
#include "storages/file.h"

namespace quarn {

namespace {

// How many groups the charts name; the treemap puts the rest in one cell.
constexpr size_t kTreemapGroups = 30;
// Nodes of the prefix tree whose children get a treemap, and rows of a
// tree level's table.
constexpr size_t kTreeViews = 200;
constexpr size_t kTreeLevelRows = 500;
// Also bounds the table of size spreads, which covers the same leading groups as the bar chart.
constexpr size_t kBarGroups = 15;
constexpr size_t kTtlGroups = 12;
constexpr size_t kGrewRows = 15;
// Applies to the new groups and the gone ones separately, so a database shows at most 50 of each.
constexpr size_t kChangeRows = 50;
// Longest name shown in a cell; longer ones are cut and end in an ellipsis.
constexpr size_t kNameChars = 120;
// The limit for title attributes: a name cut in its cell can still be read much further on hover,
// while a huge key cannot bloat the page without bound.
constexpr size_t kTitleChars = 1000;

// A key or group name for the page, cut after max_chars.
std::string Name(std::string_view bytes, size_t max_chars = kNameChars) {
  return HtmlText(bytes, max_chars);
}

// Text that is ours (a label, a version, a time): escaped, and shown as
// bytes where it is not UTF-8.
std::string Text(std::string_view text) { return HtmlText(text); }

// A change between two counts or sizes: exact, since the difference of two
// 64-bit numbers takes 65 bits, and totals over many groups more still.
__extension__ typedef __int128 Delta;

// A sum shown where the page has room for 64 bits: the largest value then.
uint64_t Shown(uint128 v) {
  return v > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                  : static_cast<uint64_t>(v);
}

// The sign is flipped while the value is still signed, and the cast comes after. The negation
// would overflow for the smallest 128-bit value alone, which a difference of two 64-bit numbers
// cannot reach.
uint128 Magnitude(Delta v) { return v < 0 ? static_cast<uint128>(-v) : static_cast<uint128>(v); }

// v in decimal with its sign.
std::string DeltaText(Delta v) {
  // Written by hand because std::to_string takes no 128-bit integer. Digits come out lowest first
  // and the sign last, then the whole is reversed: -120 collects "021-" and returns "-120". The
  // loop runs once even for 0, which gives "0" and not an empty string.
  uint128 m = Magnitude(v);
  std::string digits;
  do {
    digits += static_cast<char>('0' + static_cast<int>(m % 10));
    m /= 10;
  } while (m > 0);
  if (v < 0) digits += '-';
  return std::string(digits.rbegin(), digits.rend());
}

// A change with its sign; the minus is U+2212, which lines up with "+".
std::string SignedThousands(Delta v) {
  // Zero gets no sign, so an unchanged count reads "0" and not "+0". Magnitudes beyond 64 bits are
  // shown as the largest 64-bit value.
  if (v == 0) return "0";
  return (v < 0 ? "\xe2\x88\x92" : "+") + Thousands(Shown(Magnitude(v)));
}

// A size in three figures for charts and cards: "1.21 KB", "29.8 MB".
std::string ShortSize(uint64_t bytes) {
  // The number of decimals shrinks as the value grows: two below 10, one below 100, none from
  // there on. Plain bytes are printed as the exact integer. The unit is copied into a std::string
  // because %s needs a terminated string.
  const HumanSizeValue h = HumanSize(bytes);
  char text[64];
  if (h.unit == "Bytes") {
    std::snprintf(text, sizeof text, "%" PRIu64 " B", bytes);
  } else {
    const char* format = h.value < 10 ? "%.2f %s" : h.value < 100 ? "%.1f %s" : "%.0f %s";
    std::snprintf(text, sizeof text, format, h.value, std::string(h.unit).c_str());
  }
  return text;
}

std::string BytesTitle(uint64_t bytes) { return Thousands(bytes) + " bytes"; }

// A size in human units that tells the exact bytes on hover.
std::string SizeSpan(uint64_t bytes) {
  return "<span title=\"" + BytesTitle(bytes) + "\">" + ShortSize(bytes) + "</span>";
}

// Both operands are made signed before the subtraction; subtracting the unsigned values would wrap
// whenever something shrank, and a loss would show as an enormous gain.
Delta Change(uint128 now, uint128 before) {
  return static_cast<Delta>(now) - static_cast<Delta>(before);
}

// The sign, the colour class and the hover text all come from the one change, so they cannot
// disagree. The sign is kept apart from the magnitude because ShortSize and BytesTitle take
// unsigned values.
std::string SignedSizeSpan(Delta change) {
  const uint64_t magnitude = Shown(Magnitude(change));
  const char* sign = change < 0 ? "\xe2\x88\x92" : change > 0 ? "+" : "";
  const char* cls = change < 0 ? "down" : change > 0 ? "up" : "same";
  return std::string("<span class=\"") + cls + "\" title=\"" + sign + BytesTitle(magnitude) +
         "\">" + sign + ShortSize(magnitude) + "</span>";
}

std::string Percent(uint64_t part, uint64_t whole) {
  if (whole == 0) return "0%";
  // "<0.1%" goes into text and attributes alike.
  return Text(ShareText(part, whole));
}

// A share as a CSS width.
std::string Width(double part, double whole) {
  // The result goes straight into a style attribute, as in "33.333%" for 1 of 3. A whole of 0
  // gives "0.000%", which avoids a division by zero and keeps "nan" out of the CSS.
  char text[32];
  std::snprintf(text, sizeof text, "%.3f%%", whole > 0 ? 100.0 * part / whole : 0.0);
  return text;
}

// Each unit is kept until the next one reaches two, so that small values don't round to a bare
// "1": 119 gives "119 s", 120 gives "2 min", 7200 gives "2.0 h" and 172800 gives "2.0 d".
std::string Seconds(uint64_t s) {
  char text[48];
  const auto d = static_cast<double>(s);
  if (s < 120) {
    std::snprintf(text, sizeof text, "%" PRIu64 " s", s);
  } else if (s < 7200) {
    std::snprintf(text, sizeof text, "%.0f min", d / 60);
  } else if (s < uint64_t{2} * 86400) {
    std::snprintf(text, sizeof text, "%.1f h", d / 3600);
  } else {
    std::snprintf(text, sizeof text, "%.1f d", d / 86400);
  }
  return text;
}

// A negative TTL stands for a key without expiry. Callers that hold an unsigned average must clamp
// it to INT64_MAX before the cast, or a huge value would turn negative and read "never".
std::string TtlSpan(int64_t ttl) {
  if (ttl < 0) return "<span class=\"never\">never</span>";
  const auto s = static_cast<uint64_t>(ttl);
  return "<span title=\"" + Thousands(s) + " s\">" + Seconds(s) + "</span>";
}

// What Size adds up, in words.
std::string MetricText(const std::string& metric) {
  if (metric == "serialized") return "serialized length (DEBUG OBJECT)";
  if (metric == "memory") return "memory (MEMORY USAGE)";
  if (metric == "both") return "serialized length, memory beside it";
  return Text(metric);
}

// Shows at most two units and cuts the smaller one off without rounding: 3725 seconds gives "1 h 2
// min", the last 5 seconds being dropped.
std::string Duration(double seconds) {
  char text[48];
  if (seconds < 60) {
    std::snprintf(text, sizeof text, "%.1f s", seconds);
  } else if (seconds < 3600) {
    std::snprintf(text, sizeof text, "%d min %d s", static_cast<int>(seconds / 60),
                  static_cast<int>(std::fmod(seconds, 60)));
  } else {
    std::snprintf(text, sizeof text, "%d h %d min", static_cast<int>(seconds / 3600),
                  static_cast<int>(std::fmod(seconds, 3600) / 60));
  }
  return text;
}

// The expiry buckets as the page names them, and their colours (in the
// style sheet as .b0 to .b6): never in orange, the others from light to
// dark blue as the lives grow longer.
constexpr std::string_view kBucketLabels[kTtlBuckets] = {
    "never", "< 1 min", "< 1 h", "< 1 day", "< 7 days", "< 30 days", "\xe2\x89\xa5 30 days"};

// The treemap's colour of a group, by the share of its keys that never
// expire (.t0 to .t4 in the style sheet).
int NeverClass(const Report& r) {
  // Five steps of 20% each: 3 keys of 4 give 0.75 * 5 = 3.75, so class 3, the legend's 60 to 80%.
  // A share of exactly 1 would give 5, past the last class, which is why the result is held to 4.
  // An empty group counts as class 0, and that also avoids dividing by zero.
  if (r.Count == 0) return 0;
  const double share = static_cast<double>(r.NeverExpire) / static_cast<double>(r.Count);
  return std::min(4, static_cast<int>(share * 5));
}

// The class names are shared with the code below: AppendStack builds b0 to b6, AppendBucketStack
// i0 to i5 and AppendTreemap t0 to t4 and to. Legend entries carry the same classes as the bars,
// so their rules reset the background and pass the colour through --c to the small square drawn
// before the text. A colour changed in one place must be changed in the other too.
constexpr std::string_view kStyle = R"css(
:root{--fg:#1f2328;--muted:#5c6670;--line:#d6dde3;--bg:#f4f6f8;--card:#fff;--accent:#364fc7;--count:#7048e8;--never:#e8590c;--up:#c92a2a;--down:#2b8a3e}
*{box-sizing:border-box}
body{margin:0;font:14px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif;color:var(--fg);background:var(--bg)}
header.run{background:#15232d;color:#e8eef3;padding:18px 32px 20px}
header.run h1{margin:0 0 10px;font-size:21px;font-weight:650}
header.run h1 small{font-weight:400;color:#9fb2c2;font-size:14px;margin-left:8px}
header.run dl{display:flex;flex-wrap:wrap;gap:8px 30px;margin:0}
header.run dt{font-size:11px;text-transform:uppercase;letter-spacing:.06em;color:#93a7b8}
header.run dd{margin:0;font-weight:600}
nav.dbs{margin-top:12px;font-size:13px}
nav.dbs a{color:#a5d8ff;margin-right:14px}
main{max-width:1280px;margin:0 auto;padding:8px 28px 48px}
h2{font-size:20px;margin:30px 0 10px;padding-bottom:6px;border-bottom:2px solid var(--line)}
h3{font-size:15px;margin:0 0 10px}
p.note{color:var(--muted);margin:6px 0;font-size:13px}
.cards{display:grid;grid-template-columns:repeat(auto-fit,minmax(160px,1fr));gap:10px;margin:10px 0}
.card{background:var(--card);border:1px solid var(--line);border-radius:8px;padding:10px 14px}
.card .v{font-size:21px;font-weight:650;font-variant-numeric:tabular-nums}
.card .l{font-size:12px;color:var(--muted)}
.card.warn .v{color:var(--never)}
.panel{background:var(--card);border:1px solid var(--line);border-radius:8px;padding:14px 16px;margin:12px 0}
.two{display:grid;grid-template-columns:1fr 1fr;gap:12px}
.two .panel{margin:0}
@media (max-width:900px){.two{grid-template-columns:1fr}}
.key{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,"DejaVu Sans Mono",monospace;font-size:12.5px;word-break:break-all}
.bars .row{display:grid;grid-template-columns:minmax(0,36%) 1fr 80px;gap:10px;align-items:center;min-height:23px}
.bars .name,.ttl .name{overflow:hidden;text-overflow:ellipsis;white-space:nowrap;word-break:normal}
.track{background:#edf0f3;height:14px;border-radius:3px;overflow:hidden}
.fill{height:100%;background:var(--accent);border-radius:3px}
.bars.count .fill{background:var(--count)}
.n{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}
.stack{display:flex;height:16px;border-radius:3px;overflow:hidden;background:#edf0f3}
.stack i{display:block;height:100%}
.stack.big{height:26px}
.b0{background:#f76707}.b1{background:#a5d8ff}.b2{background:#74c0fc}.b3{background:#4dabf7}.b4{background:#228be6}.b5{background:#1971c2}.b6{background:#1864ab}
.legend{display:flex;flex-wrap:wrap;gap:4px 16px;font-size:12px;color:var(--muted);margin:8px 0}
.legend span::before{content:"";display:inline-block;width:11px;height:11px;border-radius:2px;margin-right:5px;vertical-align:-1px;background:var(--c)}
.ttl .row{display:grid;grid-template-columns:minmax(0,30%) 1fr 70px;gap:10px;align-items:center;min-height:23px}
svg.treemap{display:block;width:100%;height:auto}
svg.treemap rect{stroke:#fff;stroke-width:1.5}
svg.treemap text{font:12px system-ui,-apple-system,"Segoe UI",Roboto,Arial,sans-serif;fill:#fff;pointer-events:none}
svg.treemap text.s{font-size:11px;fill-opacity:.85}
svg.treemap text.b{font-size:15px;font-weight:600}
svg.treemap .other text{fill:#343a40}
svg.treemap g.go{cursor:pointer}
svg.treemap g.go:hover rect{fill-opacity:.8}
nav.crumbs{margin:4px 0 8px;font-size:13px}
div.levels{margin:14px 0 6px;font-size:13px}
div.levels button{font:inherit;margin-left:4px;cursor:pointer}
.t0{fill:#1c7ed6}.t1{fill:#4c6ef5}.t2{fill:#7950f2}.t3{fill:#e64980}.t4{fill:#e8590c}.to{fill:#ced4da}
.legend .t0{--c:#1c7ed6}.legend .t1{--c:#4c6ef5}.legend .t2{--c:#7950f2}.legend .t3{--c:#e64980}.legend .t4{--c:#e8590c}.legend .to{--c:#ced4da}
.legend .b0{--c:#f76707;background:none}.legend .b1{--c:#a5d8ff;background:none}.legend .b2{--c:#74c0fc;background:none}.legend .b3{--c:#4dabf7;background:none}.legend .b4{--c:#228be6;background:none}.legend .b5{--c:#1971c2;background:none}.legend .b6{--c:#1864ab;background:none}
.tablewrap{max-height:760px;overflow:auto;border:1px solid var(--line);border-radius:8px;background:var(--card)}
table{border-collapse:collapse;width:100%}
th,td{padding:4px 9px;border-bottom:1px solid #edf0f3;text-align:left;vertical-align:top}
thead th{position:sticky;top:0;background:#eef2f5;font-size:12px;font-weight:650;white-space:nowrap;z-index:1}
table.sortable thead th{cursor:pointer;user-select:none}
table.sortable thead th:hover{background:#e2e8ee}
th[aria-sort=descending]::after{content:" \25BC";font-size:9px}
th[aria-sort=ascending]::after{content:" \25B2";font-size:9px}
th.n{text-align:right}
tbody tr:hover{background:#f6f9fc}
td.rank{color:var(--muted)}
.up{color:var(--up)}.down{color:var(--down)}.same{color:var(--muted)}
.never{color:var(--never);font-weight:600}
.badge{display:inline-block;font-size:11px;padding:0 6px;border-radius:9px;background:#fff4e6;color:#d9480f;margin-left:6px;font-family:system-ui,sans-serif}
.badge.gone{background:#f1f3f5;color:#495057}
.meter{display:inline-block;width:44px;height:7px;background:#edf0f3;border-radius:2px;margin-left:6px;vertical-align:1px;overflow:hidden}
.meter i{display:block;height:100%;background:var(--never)}
footer{color:var(--muted);font-size:12px;text-align:center;margin:30px 0 10px}
.hist{display:flex;align-items:flex-end;gap:1px;height:26px;min-width:90px;background:#f6f8fa;border-bottom:1px solid var(--line)}
.hist i{display:block;flex:1 1 0;max-width:9px;min-height:1px;background:var(--accent)}
.i0{background:#e8590c}.i1{background:#fab005}.i2{background:#94d82d}.i3{background:#3bc9db}.i4{background:#4c6ef5}.i5{background:#868e96}
.legend .i0{--c:#e8590c;background:none}.legend .i1{--c:#fab005;background:none}.legend .i2{--c:#94d82d;background:none}.legend .i3{--c:#3bc9db;background:none}.legend .i4{--c:#4c6ef5;background:none}.legend .i5{--c:#868e96;background:none}
h4{font-size:13px;margin:12px 0 6px}
td.enc{white-space:nowrap;font-size:12px}
)css";

// Sorts a table when a header is clicked (or given in the address as
// #TABLE/COLUMN/asc or /desc). Numbers sort by their data-v value, text by
// itself; the first click on a number sorts largest first. It marks the
// page when it is set up, so that a test can tell it ran. A click on an
// element with data-go (a treemap cell of the prefix tree, a step of its
// trail, a level's button) shows the element of that id in place of its
// siblings of the same class.
constexpr std::string_view kScript = R"js(
(function () {
  function value(cell, numeric) {
    var v = cell.getAttribute('data-v');
    return numeric ? parseFloat(v === null ? cell.textContent : v) : cell.textContent;
  }
  function sort(th, direction) {
    var table = th.closest('table'), body = table.tBodies[0];
    var column = Array.prototype.indexOf.call(th.parentNode.children, th);
    var numeric = th.hasAttribute('data-num'), sign = direction === 'ascending' ? 1 : -1;
    var rows = Array.prototype.slice.call(body.rows);
    rows.sort(function (a, b) {
      var x = value(a.cells[column], numeric), y = value(b.cells[column], numeric);
      return sign * (numeric ? x - y : (x < y ? -1 : x > y ? 1 : 0));
    });
    var fragment = document.createDocumentFragment();
    rows.forEach(function (r) { fragment.appendChild(r); });
    body.appendChild(fragment);
    Array.prototype.forEach.call(th.parentNode.children, function (h) { h.removeAttribute('aria-sort'); });
    th.setAttribute('aria-sort', direction);
  }
  Array.prototype.forEach.call(document.querySelectorAll('table.sortable thead th'), function (th) {
    th.tabIndex = 0;
    function go() {
      var now = th.getAttribute('aria-sort');
      var direction = now ? (now === 'descending' ? 'ascending' : 'descending')
                          : (th.hasAttribute('data-num') ? 'descending' : 'ascending');
      sort(th, direction);
      try {
        history.replaceState(null, '', '#' + th.closest('table').id + '/' + th.getAttribute('data-col') +
                             '/' + (direction === 'ascending' ? 'asc' : 'desc'));
      } catch (e) {}
    }
    th.addEventListener('click', go);
    th.addEventListener('keydown', function (e) { if (e.key === 'Enter') go(); });
  });
  var m = /^#([\w-]+)\/([\w-]+)\/(asc|desc)$/.exec(location.hash);
  if (m) {
    var table = document.getElementById(m[1]);
    var th = table && table.querySelector('thead th[data-col="' + m[2] + '"]');
    if (th) sort(th, m[3] === 'asc' ? 'ascending' : 'descending');
  }
  document.documentElement.setAttribute('data-sorting', 'ready');
  document.addEventListener('click', function (e) {
    var go = e.target.closest && e.target.closest('[data-go]');
    var view = go && document.getElementById(go.getAttribute('data-go'));
    if (!view) return;
    e.preventDefault();
    Array.prototype.forEach.call(view.parentNode.children, function (c) {
      if (c.className === view.className) c.hidden = c !== view;
    });
  });
})();
)js";

// One group of this run, with what the baseline knew of it.
struct Compared {
  // Points into the groups the database holds in memory, so those must neither move nor go away
  // while the comparison is in use.
  const Report* group;
  // Points into the baseline's own map, which therefore has to outlive the page's drawing.
  const BaselineGroup* before;  // null: new since the baseline
  // For a new group both changes are taken against 0, so they equal its present size and count.
  Delta size_change;
  Delta count_change;
};

// What the baseline says of one database.
struct DatabaseChanges {
  std::vector<Compared> groups;                                  // in the groups' order
  // The names are views of the baseline's map keys, not copies; the figures beside them are
  // copied.
  std::vector<std::pair<std::string_view, BaselineGroup>> gone;  // largest first
  // May be larger than the number of entries in groups without a before, since it counts over the
  // whole database even when just the first groups were loaded.
  uint64_t new_groups = 0;
  // Totals over every group of the baseline's database, whether it is still there or gone.
  uint128 size_before = 0, count_before = 0;
  uint128 size_now = 0;  // over every group, those the page did not load included
};

// The groups of a baseline's database, every one gone.
void AddGone(const std::map<std::string, BaselineGroup>& before,
             const std::unordered_set<std::string_view>& now, DatabaseChanges* c) {
  // Every baseline group goes into the two totals; a group joins gone only if its name is not in
  // now. With an empty now, as for a database that disappeared, all of them are gone. The totals
  // are added to, not set, so c must start out fresh.
  for (const auto& [name, g] : before) {
    c->size_before += g.size;
    c->count_before += g.count;
    if (!now.contains(name)) c->gone.emplace_back(name, g);
  }
  // The map is walked in name order and the sort is stable, so groups of equal size stay in name
  // order and two runs over the same data give the same page.
  std::stable_sort(c->gone.begin(), c->gone.end(),
                   [](const auto& a, const auto& b) { return a.second.size > b.second.size; });
}

// d's groups against the baseline's. all: every group of the database, of
// which d holds the first ones only when there were too many to load: the
// totals, the new groups and the gone ones are then taken over all of
// them, in one more pass, so that they are the JSON report's.
Status CompareWith(const DatabaseReport& d, const SortedGroups& all, const Baseline& baseline,
                   DatabaseChanges* c) {
  // Stands in for a database the baseline doesn't hold, so that the code below needs no special
  // case: each group is then new and nothing is gone. It is static because before is a reference
  // that must stay valid.
  static const std::map<std::string, BaselineGroup> kNone;
  const auto it = baseline.databases.find(d.db);
  const auto& before = it == baseline.databases.end() ? kNone : it->second;
  // What goes in is the baseline's key (b->first), not r.Key, so the views stay valid however long
  // the Report handed to the callback below lives.
  std::unordered_set<std::string_view> now;  // the baseline's names seen now
  // One entry is pushed for each group in memory, in the same order. AppendGroupTable relies on
  // this when it uses one index for both lists.
  c->groups.reserve(d.groups->memory()->size());
  for (const Report& r : *d.groups->memory()) {
    const auto b = before.find(r.Key);
    const BaselineGroup* bg = b == before.end() ? nullptr : &b->second;
    if (bg != nullptr) now.insert(b->first);
    c->size_now += r.Size;
    c->groups.push_back(
        {&r, bg, Change(r.Size, bg ? bg->size : 0), Change(r.Count, bg ? bg->count : 0)});
  }
  // Groups that matched no baseline name are the new ones: 10 groups of which 7 were found leave
  // 3. This counts on group names being distinct within a database.
  c->new_groups = c->groups.size() - now.size();
  // With more groups than were loaded, the second pass starts again from zero, because it visits
  // the loaded ones too and would otherwise count their sizes twice. The entries in c->groups stay
  // those of the loaded groups.
  if (all.size() > d.groups->memory()->size()) {
    now.clear();
    c->size_now = 0;
    uint64_t groups = 0;
    Status s = all.ForEach([&](const Report& r) {
      ++groups;
      c->size_now += r.Size;
      if (const auto b = before.find(r.Key); b != before.end()) now.insert(b->first);
      return Status::OK();
    });
    if (!s.ok()) return s;
    c->new_groups = groups - now.size();
  }
  // Has to come after the second pass: with just the loaded names in now, each baseline group that
  // still exists but was not loaded would be reported as gone.
  AddGone(before, now, c);
  return Status::OK();
}

// A database of the baseline that the server no longer lists, when every
// database was swept: all its groups are gone, as the JSON report says.
struct GoneDatabase {
  uint64_t db;
  DatabaseChanges changes;
};

std::vector<GoneDatabase> GoneDatabases(const RunInfo& run, const std::vector<DatabaseReport>& dbs,
                                        const Baseline& baseline) {
  std::vector<GoneDatabase> gone;
  // If the run covered selected databases, a missing one says nothing about the server, so none is
  // called gone.
  if (!run.all_databases) return gone;
  std::set<uint64_t> now;
  for (const DatabaseReport& d : dbs) now.insert(d.db);
  for (const auto& [db, groups] : baseline.databases) {
    if (now.contains(db)) continue;
    // The entry is pushed first and filled in place, which saves copying the list of gone groups.
    // The empty set of current names makes AddGone treat all the groups as gone.
    gone.push_back({db, {}});
    AddGone(groups, {}, &gone.back().changes);
  }
  return gone;
}

// The run: who, when, how.
void AppendHeader(const RunInfo& run, const std::vector<DatabaseReport>& dbs,
                  const Baseline* baseline, std::string* out) {
  *out += "<header class=\"run\"><h1>Keys of " + Text(run.address) +
          "<small>quarn report</small></h1><dl>";
  // Both label and value go into the page as HTML, so a caller has to escape text that comes from
  // the run before passing it, as the calls below do with Text or HtmlText.
  const auto item = [&](std::string_view label, const std::string& value) {
    *out += "<div><dt>";
    *out += label;
    *out += "</dt><dd>" + value + "</dd></div>";
  };
  item("Address", Text(run.address));
  item("Redis", run.redis_version.empty() ? std::string("unknown") : Text(run.redis_version));
  std::string mode = Text(run.mode);
  if (run.shards > 1) mode += " (" + Thousands(run.shards) + " shards)";
  item("Mode", mode);
  item("Started", "<time>" + Text(run.started) + "</time>");
  item("Took", Duration(run.seconds));
  item("Size", MetricText(run.size_metric));
  std::string delims;
  for (const std::string& d : run.delimiters) {
    // Delimiters are separated by a space outside the code element, so a delimiter that is itself
    // a space or another odd character can still be told apart from the gap.
    if (!delims.empty()) delims += ' ';
    delims += "<code class=\"key\">" + HtmlText(d) + "</code>";
  }
  item("Delimiters", delims);
  if (const std::string filters = FiltersText(run); !filters.empty()) {
    item("Filters", HtmlText(filters));
  }
  if (baseline != nullptr) item("Baseline", "<time>" + Text(baseline->started) + "</time>");
  if (run.facts) {
    // A source other than these two reads as "not known". AppendIdle looks at the same field to
    // decide which histogram to draw.
    item("Idle time", run.idle_source == "idle"   ? std::string("since the last read")
                      : run.idle_source == "freq" ? std::string("LFU counters")
                                                  : std::string("not known"));
    if (run.unmodelled > 0) {
      item("Memory not modelled", Thousands(run.unmodelled) + " keys (serialized length instead)");
    }
  }
  *out += "</dl>";
  // With one database there is nothing to choose between. The targets are the section ids that
  // AppendDatabase writes, "db" and the number, so the two have to change together.
  if (dbs.size() > 1) {
    *out += "<nav class=\"dbs\">";
    for (const DatabaseReport& d : dbs) {
      const std::string n = std::to_string(d.db);
      *out += "<a href=\"#db" + n + "\">db " + n + "</a>";
    }
    *out += "</nav>";
  }
  *out += "</header>";
}

// Neither label nor value is escaped here: values often hold markup such as a SizeSpan. Text from
// outside has to be escaped by the caller. warn changes nothing but the colour of the figure.
void AppendCard(std::string_view label, const std::string& value, std::string* out,
                bool warn = false) {
  *out += warn ? "<div class=\"card warn\">" : "<div class=\"card\">";
  *out += "<div class=\"v\">" + value + "</div><div class=\"l\">";
  *out += label;
  *out += "</div></div>";
}

// The groups that grew most since the baseline, over every database: what
// the page leads with when there is a baseline.
void AppendGrowth(const std::vector<DatabaseReport>& dbs,
                  const std::vector<DatabaseChanges>& changes,
                  const std::vector<GoneDatabase>& gone_dbs, const Baseline& baseline,
                  std::string* out) {
  struct Row {
    uint64_t db;
    // Points into changes, which stays unchanged while the rows are sorted and drawn; sorting
    // moves these small rows and not the comparisons themselves.
    const Compared* c;
  };
  std::vector<Row> grew;
  uint128 size_now = 0, size_before = 0;
  uint64_t new_groups = 0, gone = 0;
  // changes runs parallel to dbs. A database the baseline cannot be compared with has an empty
  // entry there, so it adds nothing to either total and the "change" card doesn't take all its
  // keys for growth.
  for (size_t i = 0; i < dbs.size(); ++i) {
    for (const Compared& c : changes[i].groups) {
      if (c.size_change > 0) grew.push_back({dbs[i].db, &c});
    }
    size_now += changes[i].size_now;
    size_before += changes[i].size_before;
    new_groups += changes[i].new_groups;
    gone += changes[i].gone.size();
  }
  // A vanished database counts on the baseline's side alone, so its whole size appears as a loss
  // in the overall change.
  for (const GoneDatabase& g : gone_dbs) {
    size_before += g.changes.size_before;
    gone += g.changes.gone.size();
  }
  const size_t shown = std::min(grew.size(), kGrewRows);
  // Orders just the rows that will be shown, as there may be a great many groups.
  // std::partial_sort is not stable, so ties are settled by database and then by name to keep the
  // page the same from run to run.
  std::partial_sort(grew.begin(), grew.begin() + static_cast<ptrdiff_t>(shown), grew.end(),
                    [](const Row& a, const Row& b) {
                      if (a.c->size_change != b.c->size_change) {
                        return a.c->size_change > b.c->size_change;
                      }
                      if (a.db != b.db) return a.db < b.db;
                      return a.c->group->Key < b.c->group->Key;
                    });
  *out +=
      "<section id=\"grew\"><h2>What grew since the baseline</h2><p class=\"note\">Compared "
      "with the report of " +
      Text(baseline.address) + " that started at <time>" + Text(baseline.started) +
      "</time>.</p><div class=\"cards\">";
  AppendCard("size now", SizeSpan(Shown(size_now)), out);
  AppendCard("size then", SizeSpan(Shown(size_before)), out);
  AppendCard("change", SignedSizeSpan(Change(size_now, size_before)), out);
  AppendCard("new groups", Thousands(new_groups), out);
  AppendCard("groups gone", Thousands(gone), out);
  *out += "</div>";
  if (shown == 0) {
    *out += "<p class=\"note\">No group grew.</p></section>";
    return;
  }
  // The first row has the largest growth, so its bar is full and the others are measured against
  // it. It is above zero, since rows get in with a positive change alone.
  const double most = static_cast<double>(grew[0].c->size_change);
  *out +=
      "<div class=\"tablewrap\"><table id=\"grew-most\"><thead><tr>"
      "<th class=\"n\">db</th><th>group</th><th class=\"n\">size then</th><th class=\"n\">size "
      "now</th><th class=\"n\">size change</th><th style=\"width:18%\"></th><th class=\"n\">keys "
      "then</th><th class=\"n\">keys now</th><th class=\"n\">key change</th></tr></thead><tbody>";
  for (size_t i = 0; i < shown; ++i) {
    const Compared& c = *grew[i].c;
    *out += "<tr><td class=\"n\">" + std::to_string(grew[i].db) +
            "</td><td class=\"key\" title=\"" + Name(c.group->Key, kTitleChars) + "\">" +
            Name(c.group->Key);
    if (c.before == nullptr) *out += "<span class=\"badge\">new</span>";
    *out += "</td><td class=\"n\">" + (c.before ? SizeSpan(c.before->size) : "&ndash;") +
            "</td><td class=\"n\">" + SizeSpan(c.group->Size) + "</td><td class=\"n\">" +
            SignedSizeSpan(c.size_change) +
            "</td><td><div class=\"track\"><div class=\"fill\" style=\"background:var(--up);"
            "width:" +
            Width(static_cast<double>(c.size_change), most) +
            "\"></div></div></td><td class=\"n\">" +
            (c.before ? Thousands(c.before->count) : "&ndash;") + "</td><td class=\"n\">" +
            Thousands(c.group->Count) + "</td><td class=\"n\">" + SignedThousands(c.count_change) +
            "</td></tr>";
  }
  *out += "</tbody></table></div></section>";
}

// The run's inputs side by side (RDB files, merged reports), each with its
// own keys and size per database, so that skew between them shows.
void AppendSources(const std::vector<SourceTotals>& sources, std::string* out) {
  // One maximum for all sources and databases together, so that the bars can be compared from row
  // to row and not just within a source.
  uint64_t biggest = 0;
  for (const SourceTotals& s : sources) {
    for (const auto& [db, t] : s.databases) biggest = std::max(biggest, t.size);
  }
  *out += "<section id=\"sources\"><h2>Sources</h2><p class=\"note\">The " +
          std::to_string(sources.size()) +
          " inputs of this report, each with its own totals.</p><div class=\"tablewrap\"><table "
          "id=\"source-table\"><thead><tr><th>source</th><th class=\"n\">db</th><th "
          "class=\"n\">keys</th><th class=\"n\">in groups</th><th class=\"n\">size</th><th "
          "style=\"width:18%\"></th></tr></thead><tbody>";
  for (const SourceTotals& s : sources) {
    // A source has a row for each of its databases, so its name may appear several times. Where
    // the number of keys is not known a dash is shown, since 0 would claim an empty database.
    for (const auto& [db, t] : s.databases) {
      *out += "<tr><td class=\"key\">" + Name(s.name) + "</td><td class=\"n\">" +
              std::to_string(db) + "</td><td class=\"n\">" +
              (t.keys_known ? Thousands(t.keys) : "&ndash;") + "</td><td class=\"n\">" +
              Thousands(t.matched) + "</td><td class=\"n\">" + SizeSpan(t.size) +
              "</td><td><div class=\"track\"><div class=\"fill\" style=\"width:" +
              Width(static_cast<double>(t.size), static_cast<double>(biggest)) +
              "\"></div></div></td></tr>";
    }
  }
  *out += "</tbody></table></div></section>";
}

// A treemap of the database's groups by size (by key count when every size
// is 0): the biggest named, the rest in one cell.
// Long, because it draws the whole SVG in one place: the cells, their
// labels and their titles, which share the same layout values.
// links (may be null): for each group, the id of the view its cell opens
// when clicked, or "" for none; with them the treemap is drawn without its
// panel and heading, for the caller's.
void AppendTreemap(const std::vector<Report>& groups, std::string* out,
                   const std::vector<std::string>* links = nullptr) {
  // Decides for the whole drawing: if the sizes add up to 0, weights, labels and the heading all
  // switch to key counts, as areas made from zeros would leave an empty picture.
  uint64_t total_size = 0;
  for (const Report& r : groups) total_size += r.Size;
  const bool by_size = total_size > 0;
  const auto weight = [by_size](const Report& r) { return by_size ? r.Size : r.Count; };
  // Positions into groups, so that links, which is indexed the same way, can still be looked up
  // after sorting.
  std::vector<size_t> order(groups.size());
  std::iota(order.begin(), order.end(), 0);
  // Just the count fallback sorts here. By size, the groups are taken in the order they come in,
  // and the first kTreemapGroups of them get cells of their own.
  if (!by_size) {
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return groups[a].Count > groups[b].Count; });
  }
  const size_t named = std::min(order.size(), kTreemapGroups);
  // values[i] belongs to groups[order[i]] for i below named. Squarify hands these positions back
  // as cell.item, which is how a cell finds its group.
  std::vector<uint64_t> values;
  for (size_t i = 0; i < named; ++i) values.push_back(weight(groups[order[i]]));
  uint64_t rest = 0, rest_count = 0, rest_groups = 0;
  for (size_t i = named; i < order.size(); ++i) {
    rest += weight(groups[order[i]]);
    rest_count += groups[order[i]].Count;
    ++rest_groups;
  }
  // The combined rest goes in last, so its position is exactly named. That is what the test for
  // other below depends on; with no rest, no cell can have that number.
  if (rest_groups > 0) values.push_back(rest);

  constexpr double kWidth = 1200, kHeight = 400;
  if (links == nullptr) {
    *out += "<div class=\"panel\"><h3>";
    *out += by_size ? "Where the bytes are" : "Where the keys are";
    *out += "</h3>";
  }
  *out +=
      "<svg class=\"treemap\" viewBox=\"0 0 1200 400\" role=\"img\" aria-label=\"treemap of "
      "the groups\">";
  for (const TreemapCell& cell : Squarify(values, kWidth, kHeight)) {
    const bool other = cell.item == named;
    // Large cells get a larger label; about 0.57 em a character.
    const bool big = cell.width >= 180 && cell.height >= 80;
    // Estimates how many characters fit, after 12 units of margin: a big cell 186 wide gives 174 /
    // 8.6, so 20. The maximum with 0 matters because a cell narrower than the margin would be
    // negative, and converting that to an unsigned type is undefined.
    const auto fits = static_cast<size_t>(std::max(0.0, (cell.width - 12) / (big ? 8.6 : 6.8)));
    std::string label, title, detail;
    const char* cls = "to";
    if (other) {
      const std::string text =
          Thousands(rest_groups) + (rest_groups == 1 ? " other group" : " other groups");
      title = text + ": " + BytesTitle(by_size ? rest : 0) + ", " + Thousands(rest_count) + " keys";
      // The words are shown whole or left out, since a cut count would mislead; the title still
      // carries them.
      label = text.size() <= fits ? text : "";
      detail = by_size ? ShortSize(rest) : Thousands(rest_count) + " keys";
    } else {
      const Report& r = groups[order[cell.item]];
      static constexpr const char* kClasses[] = {"t0", "t1", "t2", "t3", "t4"};
      cls = kClasses[NeverClass(r)];
      title = Name(r.Key, kTitleChars) + ": " + BytesTitle(r.Size) + ", " + Thousands(r.Count) +
              " keys, " + Percent(r.NeverExpire, r.Count) + " never expire";
      detail = by_size ? ShortSize(r.Size) : Thousands(r.Count) + " keys";
      // One character less than fits leaves room for the ellipsis of a cut name. Below three
      // characters the cell stays blank and the title alone names the group.
      label = fits >= 3 ? Name(r.Key, fits - 1) : "";
    }
    char rect[160];
    std::snprintf(rect, sizeof rect, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"",
                  cell.x, cell.y, cell.width, cell.height);
    std::string link;
    // The cell for the rest stands for many groups and so opens nothing. An empty link marks a
    // group without a view; its cell is drawn without the pointer cursor and the hint in its
    // title.
    if (!other && links != nullptr && !(*links)[order[cell.item]].empty()) {
      link = " data-go=\"" + (*links)[order[cell.item]] + "\"";
      title += " (click for what is in it)";
    }
    *out += std::string(other          ? "<g class=\"other\">"
                        : link.empty() ? "<g>"
                                       : "<g class=\"go\"" + link + ">") +
            "<title>" + title + "</title>" + rect + " class=\"" + cls + "\"/>";
    // Lower cells keep their rectangle and title but get no text, as even the small font would not
    // fit the height.
    if (cell.height >= 20 && !label.empty()) {
      // A nested svg clips the labels to their cell.
      char box[160];
      std::snprintf(box, sizeof box,
                    "<svg x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"><text%s x=\"7\" "
                    "y=\"%d\">",
                    cell.x, cell.y, cell.width, cell.height, big ? " class=\"b\"" : "",
                    big ? 22 : 16);
      *out += std::string(box) + label + "</text>";
      // The second line needs room of its own below the name, hence the larger minimum height, and
      // enough width for a short figure.
      if (cell.height >= 36 && cell.width >= 50) {
        *out += std::string("<text class=\"s\" x=\"7\" y=\"") + (big ? "40" : "31") + "\">" +
                detail + "</text>";
      }
      *out += "</svg>";
    }
    *out += "</g>";
  }
  *out +=
      "</svg><div class=\"legend\">Share of a group's keys that never expire: <span "
      "class=\"t0\">under 20%</span><span class=\"t1\">20&ndash;40%</span><span "
      "class=\"t2\">40&ndash;60%</span><span class=\"t3\">60&ndash;80%</span><span "
      "class=\"t4\">80% and more</span>";
  if (rest_groups > 0) *out += "<span class=\"to\">smaller groups together</span>";
  *out += "</div>";
  if (!by_size) *out += "<p class=\"note\">Every size is 0, so the cells are by key count.</p>";
  // A keyspace whose prefixes differ for nearly every key makes one group
  // per key, and a treemap of them is one grey cell: say why.
  uint64_t all = 0;
  // Adds up what the cells stand for, in bytes or keys. With 1000 in all and 950 in the rest, the
  // rest is over 90% and the note says that the named groups hold only 5%. Inside the prefix tree
  // (links given) the note is left out.
  for (const uint64_t v : values) all += v;
  if (links == nullptr && rest_groups > 0 &&
      static_cast<double>(rest) > 0.9 * static_cast<double>(all)) {
    *out += "<p class=\"note\">The " + Thousands(named) + " largest groups hold only " +
            Percent(all - rest, all) + " of the " + (by_size ? "bytes" : "keys") +
            ": the keys fall into very many small groups. Delimiters (-prefixes) that cut "
            "earlier in the keys make fewer, larger groups.</p>";
  }
  if (links == nullptr) *out += "</div>";
}

// Horizontal bars of the first groups of order by value.
void AppendBars(const std::vector<Report>& groups, const std::vector<size_t>& order, bool by_count,
                std::string* out) {
  *out += by_count ? "<div class=\"panel bars count\"><h3>Most keys</h3>"
                   : "<div class=\"panel bars\"><h3>Largest groups</h3>";
  const size_t n = std::min(order.size(), kBarGroups);
  // The first entry gives the full width, so order has to list the largest value first or later
  // bars would go over 100%. An empty order gives 0 and no row is drawn.
  const uint64_t most = n == 0 ? 0 : (by_count ? groups[order[0]].Count : groups[order[0]].Size);
  for (size_t i = 0; i < n; ++i) {
    const Report& r = groups[order[i]];
    const uint64_t v = by_count ? r.Count : r.Size;
    *out += "<div class=\"row\"><div class=\"name key\" title=\"" + Name(r.Key, kTitleChars) +
            "\">" + Name(r.Key) + "</div><div class=\"track\"><div class=\"fill\" style=\"width:" +
            Width(static_cast<double>(v), static_cast<double>(most)) +
            "\"></div></div><div class=\"n\">" +
            (by_count ? "<span title=\"" + Thousands(v) + " keys\">" + Thousands(v) + "</span>"
                      : SizeSpan(v)) +
            "</div></div>";
  }
  *out += "</div>";
}

// Widths are shares of this histogram's own total, so each bar fills its track however few keys it
// covers: bars can be compared by their make-up, not their length. A histogram of zeros leaves the
// track empty.
void AppendStack(const uint64_t (&histogram)[kTtlBuckets], bool big, std::string* out) {
  uint64_t total = 0;
  for (const uint64_t n : histogram) total += n;
  *out += big ? "<div class=\"stack big\">" : "<div class=\"stack\">";
  for (size_t b = 0; b < kTtlBuckets; ++b) {
    // An empty bucket would be an element of no width; leaving it out doesn't shift the colours,
    // because the class comes from the bucket's number.
    if (histogram[b] == 0) continue;
    *out += "<i class=\"b" + std::to_string(b) + "\" style=\"width:" +
            Width(static_cast<double>(histogram[b]), static_cast<double>(total)) + "\" title=\"";
    *out += kBucketLabels[b];
    *out += ": " + Thousands(histogram[b]) + " keys (" + Percent(histogram[b], total) + ")\"></i>";
  }
  *out += "</div>";
}

// How the keys' remaining lives are spread: over the database, then for
// each of the biggest groups.
void AppendExpiries(const std::vector<Report>& groups, std::string* out) {
  // Added up from the groups, so keys outside the groups handed in are not part of the picture.
  uint64_t sum[kTtlBuckets] = {};
  uint64_t total = 0;
  for (const Report& r : groups) {
    for (size_t b = 0; b < kTtlBuckets; ++b) sum[b] += r.TtlHistogram[b];
  }
  for (const uint64_t n : sum) total += n;
  *out += "<div class=\"panel ttl\"><h3>When the keys expire</h3>";
  AppendStack(sum, true, out);
  *out += "<div class=\"legend\">";
  for (size_t b = 0; b < kTtlBuckets; ++b) {
    *out += "<span class=\"b" + std::to_string(b) + "\">";
    *out += kBucketLabels[b];
    *out += ": " + Thousands(sum[b]) + " (" + Percent(sum[b], total) + ")</span>";
  }
  *out += "</div>";
  // With a single group its bar would repeat the one for the database, so the list starts at two.
  const size_t n = std::min(groups.size(), kTtlGroups);
  if (n > 1) {
    *out += "<p class=\"note\">The largest groups:</p>";
    for (size_t i = 0; i < n; ++i) {
      const Report& r = groups[i];
      *out += "<div class=\"row\"><div class=\"name key\" title=\"" + Name(r.Key, kTitleChars) +
              "\">" + Name(r.Key) + "</div>";
      AppendStack(r.TtlHistogram, false, out);
      *out += "<div class=\"n\" title=\"keys that never expire\">" +
              Percent(r.NeverExpire, r.Count) + "</div></div>";
    }
  }
  *out += "</div>";
}

// A numeric cell that sorts by v.
std::string NumberCell(Delta v, const std::string& shown) {
  // data-v is what the page's script sorts by. The visible text cannot serve: it holds thousands
  // separators, units or a U+2212 minus that parseFloat doesn't read. shown goes in as HTML.
  return "<td class=\"n\" data-v=\"" + DeltaText(v) + "\">" + shown + "</td>";
}
// The two overloads make a plain int argument ambiguous, which is why callers write Delta{-1} or
// uint64_t{0}. Placeholders of -1 sort below a real 0.
std::string NumberCell(uint64_t v, const std::string& shown) {
  return "<td class=\"n\" data-v=\"" + std::to_string(v) + "\">" + shown + "</td>";
}

// What a database's groups' facts add up to, over every group (those the
// page did not load included), with -facts.
struct FactsSummary {
  std::vector<IdleGroup> least_used;
  uint64_t idle[kIdleBuckets] = {};
  uint64_t freq[kFreqBuckets] = {};
  // How many keys the figures rest on, kept apart from the histograms. AppendIdle takes its
  // percentages from these and draws nothing when the one it needs is 0.
  uint64_t idle_known = 0, freq_known = 0;
  uint128 elements = 0;
  uint64_t elements_known = 0;
};

// Walks all the groups once. Groups without facts are passed over, so they lower the known counts
// and don't count as idle for 0 seconds.
Status Summarize(const SortedGroups& groups, FactsSummary* f) {
  LeastUsedGroups least_used(kLeastUsedGroups);
  Status s = groups.ForEach([&](const Report& r) {
    if (!r.Facts) return Status::OK();
    least_used.Add(r);
    const GroupFacts& g = *r.Facts;
    for (size_t b = 0; b < kIdleBuckets; ++b) f->idle[b] += g.IdleHistogram[b];
    for (size_t b = 0; b < kFreqBuckets; ++b) f->freq[b] += g.FreqHistogram[b];
    f->idle_known += g.IdleKnown;
    f->freq_known += g.FreqKnown;
    f->elements += g.Elements;
    f->elements_known += g.ElementsKnown;
    return Status::OK();
  });
  f->least_used = least_used.Finish();
  // The sums may be partial if the walk failed, so f must not be used unless the status is OK;
  // WriteHtmlReport gives up in that case.
  return s;
}

// The idle buckets as the page names them, and the LFU buckets.
constexpr std::string_view kIdleLabels[kIdleBuckets] = {
    "&lt; 1 min", "&lt; 1 h", "&lt; 1 day", "&lt; 7 days", "&lt; 30 days", "\xe2\x89\xa5 30 days"};
// Already HTML, so the labels are appended without another round of escaping, which would show the
// entities as text.
constexpr std::string_view kFreqLabels[kFreqBuckets] = {"&lt; 5", "5&ndash;9", "10&ndash;19",
                                                        "20&ndash;49", "\xe2\x89\xa5 50"};

// A stacked bar of a histogram's buckets, coloured .i0 to .i5.
void AppendBucketStack(const uint64_t* histogram, size_t buckets, const std::string_view* labels,
                       bool big, std::string* out) {
  // The counterpart of AppendStack for histograms of differing lengths: it takes a pointer and a
  // count. Both histogram and labels must hold at least that many entries, since nothing here can
  // check it.
  uint64_t total = 0;
  for (size_t b = 0; b < buckets; ++b) total += histogram[b];
  *out += big ? "<div class=\"stack big\">" : "<div class=\"stack\">";
  for (size_t b = 0; b < buckets; ++b) {
    if (histogram[b] == 0) continue;
    *out += "<i class=\"i" + std::to_string(b) + "\" style=\"width:" +
            Width(static_cast<double>(histogram[b]), static_cast<double>(total)) + "\" title=\"";
    *out += labels[b];
    *out += ": " + Thousands(histogram[b]) + " keys (" + Percent(histogram[b], total) + ")\"></i>";
  }
  *out += "</div>";
}

// Since when the keys go unread (or how often they are read, by the LFU
// counters), over the database; then the groups least recently used, each
// with its own spread.
void AppendIdle(const DatabaseReport& d, const RunInfo& run, const FactsSummary& f,
                std::string* out) {
  // LFU counters are shown if the run used them, and also if no idle time is known while some
  // counters are. The second case helps when idle_source alone doesn't tell which figures exist.
  const bool freq = run.idle_source == "freq" || (f.idle_known == 0 && f.freq_known > 0);
  *out += std::string("<div class=\"panel ttl\" id=\"idle-spread-") + std::to_string(d.db) +
          "\"><h3>" + (freq ? "How often the keys are read" : "When the keys were last read") +
          "</h3>";
  const uint64_t known = freq ? f.freq_known : f.idle_known;
  // Says why there is nothing to draw, with the run's own note if it has one. The panel's element
  // is closed here because the function returns early.
  if (known == 0) {
    *out += "<p class=\"note\">No key's " + std::string(freq ? "LFU counter" : "idle time") +
            " is known" + (run.idle_note.empty() ? std::string(".") : ": " + Text(run.idle_note)) +
            "</p></div>";
    return;
  }
  // Histogram, bucket count and labels are switched together by the same flag; mixing them could
  // read past the end of the shorter array.
  const uint64_t* histogram = freq ? f.freq : f.idle;
  const size_t buckets = freq ? kFreqBuckets : kIdleBuckets;
  const std::string_view* labels = freq ? kFreqLabels : kIdleLabels;
  AppendBucketStack(histogram, buckets, labels, true, out);
  *out += "<div class=\"legend\">";
  *out +=
      freq ? "By the server's LFU counter (logarithmic; 5 for a new key): " : "Keys unread for: ";
  for (size_t b = 0; b < buckets; ++b) {
    *out += "<span class=\"i" + std::to_string(b) + "\">";
    *out += labels[b];
    *out += ": " + Thousands(histogram[b]) + " (" + Percent(histogram[b], known) + ")</span>";
  }
  *out += "</div>";
  if (!run.idle_note.empty()) *out += "<p class=\"note\">" + Text(run.idle_note) + "</p>";
  // The heading marks avg idle as already sorted, so the rows are written in the order Finish gave
  // and the script does not sort them until a header is clicked.
  if (!f.least_used.empty()) {
    *out +=
        "<h4>Least used groups</h4><div class=\"tablewrap\"><table class=\"sortable\" id=\"idle-" +
        std::to_string(d.db) +
        "\"><thead><tr><th data-col=\"group\">group</th><th class=\"n\" data-col=\"keys\" "
        "data-num>keys</th><th class=\"n\" data-col=\"known\" data-num>idle time "
        "known</th><th class=\"n\" data-col=\"avg-idle\" data-num "
        "aria-sort=\"descending\">avg idle</th><th data-col=\"spread\" "
        "style=\"width:35%\">unread for</th></tr></thead><tbody>";
    for (const IdleGroup& g : f.least_used) {
      *out += "<tr><td class=\"key\" title=\"" + Name(g.group, kTitleChars) + "\">" +
              Name(g.group) + "</td>" + NumberCell(g.count, Thousands(g.count)) +
              NumberCell(g.idle_known, Thousands(g.idle_known)) +
              NumberCell(g.avg_idle, "<span title=\"" + Thousands(g.avg_idle) + " s\">" +
                                         Seconds(g.avg_idle) + "</span>") +
              "<td>";
      // The small bars use the idle buckets even if the big one above shows LFU counters, because
      // these rows are about idle time.
      AppendBucketStack(g.histogram, kIdleBuckets, kIdleLabels, false, out);
      *out += "</td></tr>";
    }
    *out += "</tbody></table></div>";
  }
  *out += "</div>";
}

// A small bar chart of a spread's power-of-two buckets, from the first
// counted to the last.
void AppendLog2Chart(const Spread& sizes, std::string* out) {
  // lo starts past the end and hi at 0, so a spread without counts leaves the drawing loop with
  // nothing to do.
  const std::vector<uint64_t> log2 = sizes.Log2Counts();
  size_t lo = log2.size(), hi = 0;
  uint64_t most = 0;
  for (size_t k = 0; k < log2.size(); ++k) {
    if (log2[k] == 0) continue;
    lo = std::min(lo, k);
    hi = k;
    most = std::max(most, log2[k]);
  }
  *out += "<div class=\"hist\">";
  // Empty buckets between the first and last are drawn too, so that a gap in the sizes shows as a
  // gap in the chart.
  for (size_t k = lo; k <= hi && lo < log2.size(); ++k) {
    // Bucket 0 holds the size 0, and bucket k the sizes from 2^(k-1) to 2^k - 1: bucket 4 covers 8
    // to 15 bytes. Bucket 64 ends at UINT64_MAX and needs its own case, since shifting a 64-bit
    // one by 64 is undefined.
    const std::string range = k == 0 ? std::string("0 B")
                                     : ShortSize(uint64_t{1} << (k - 1)) + "\xe2\x80\x93" +
                                           ShortSize(k == 64 ? UINT64_MAX : (uint64_t{1} << k) - 1);
    *out += "<i style=\"height:" + Width(static_cast<double>(log2[k]), static_cast<double>(most)) +
            "\" title=\"" + range + ": " + Thousands(log2[k]) + " keys\"></i>";
  }
  *out += "</div>";
}

// How the key sizes spread inside the largest groups: a chart each, so
// that one 2 GB key shows apart from two million small ones.
void AppendSizeSpreads(const DatabaseReport& d, const std::vector<Report>& groups,
                       std::string* out) {
  const size_t n = std::min(groups.size(), kBarGroups);
  // Groups merged from reports without facts have no spread to draw.
  if (std::none_of(groups.begin(), groups.begin() + static_cast<ptrdiff_t>(n),
                   [](const Report& r) { return r.Facts && !r.Facts->Sizes.empty(); })) {
    return;
  }
  *out +=
      "<div class=\"panel\"><h3>How the sizes spread in the largest groups</h3><div "
      "class=\"tablewrap\"><table class=\"sortable\" id=\"spread-" +
      std::to_string(d.db) +
      "\"><thead><tr><th data-col=\"group\">group</th><th class=\"n\" data-col=\"keys\" "
      "data-num>keys</th><th class=\"n\" data-col=\"p50\" data-num>median</th><th "
      "class=\"n\" data-col=\"p90\" data-num>p90</th><th class=\"n\" data-col=\"p99\" "
      "data-num>p99</th><th class=\"n\" data-col=\"max\" data-num>max</th><th "
      "data-col=\"chart\" style=\"width:30%\">keys by size (powers of "
      "two)</th></tr></thead><tbody>";
  for (size_t i = 0; i < n; ++i) {
    const Report& r = groups[i];
    // A group can lack facts while its neighbours have them; it is left out rather than shown with
    // zeros.
    if (!r.Facts || r.Facts->Sizes.empty()) continue;
    const Spread& sizes = r.Facts->Sizes;
    const uint64_t p50 = sizes.Percentile(0.5), p90 = sizes.Percentile(0.9),
                   p99 = sizes.Percentile(0.99);
    *out += "<tr><td class=\"key\" title=\"" + Name(r.Key, kTitleChars) + "\">" + Name(r.Key) +
            "</td>" + NumberCell(sizes.count(), Thousands(sizes.count())) +
            NumberCell(p50, SizeSpan(p50)) + NumberCell(p90, SizeSpan(p90)) +
            NumberCell(p99, SizeSpan(p99)) + NumberCell(sizes.max(), SizeSpan(sizes.max())) +
            "<td>";
    AppendLog2Chart(sizes, out);
    *out += "</td></tr>";
  }
  *out +=
      "</tbody></table></div><p class=\"note\">A percentile is given to within 6.25% above "
      "the size at its rank.</p></div>";
}

// The biggest keys of each type, a table a type.
void AppendTopByType(const DatabaseReport& d, const RunInfo& run, std::string* out) {
  bool any = false;
  // Slot 0 of the types is not looked at here nor in the loop below, so keys filed there don't
  // make the panel appear.
  for (size_t t = 1; t < kKeyTypes; ++t) any = any || !d.top_by_type[t].empty();
  if (!any) return;
  const bool memory = run.size_metric == "both";
  *out += "<div class=\"panel\"><h3>Biggest keys of each type</h3>";
  for (size_t t = 1; t < kKeyTypes; ++t) {
    const std::vector<TopKey>& keys = d.top_by_type[t];
    if (keys.empty()) continue;
    const std::string type(KeyTypeName(static_cast<KeyType>(t)));
    // A column is written if at least one key of this type has the value; a negative one means it
    // is not known. The flags are worked out anew for each type, so the tables may differ in their
    // columns.
    bool idle = false, freq = false;
    for (const TopKey& k : keys) {
      idle = idle || k.idle >= 0;
      freq = freq || k.freq >= 0;
    }
    *out += "<h4>" + type + "</h4><div class=\"tablewrap\"><table class=\"sortable\" id=\"top-" +
            std::to_string(d.db) + "-" + type +
            "\"><thead><tr><th class=\"n\" data-col=\"rank\" data-num>#</th><th "
            "data-col=\"key\" style=\"width:50%\">key</th><th class=\"n\" data-col=\"size\" "
            "data-num aria-sort=\"descending\">size</th>";
    if (memory) *out += "<th class=\"n\" data-col=\"memory\" data-num>memory</th>";
    *out +=
        "<th class=\"n\" data-col=\"elements\" data-num>elements</th><th "
        "data-col=\"encoding\">encoding</th><th class=\"n\" data-col=\"ttl\" "
        "data-num>TTL</th>";
    if (idle) *out += "<th class=\"n\" data-col=\"idle\" data-num>idle</th>";
    if (freq) *out += "<th class=\"n\" data-col=\"freq\" data-num>LFU</th>";
    *out += "</tr></thead><tbody>";
    for (size_t i = 0; i < keys.size(); ++i) {
      const TopKey& k = keys[i];
      *out += "<tr><td class=\"n rank\">" + std::to_string(i + 1) +
              "</td><td class=\"key\" title=\"" + Name(k.key, kTitleChars) + "\">" + Name(k.key) +
              "</td>" + NumberCell(k.size, SizeSpan(k.size));
      if (memory) *out += NumberCell(k.memory, SizeSpan(k.memory));
      *out += k.elements >= 0 ? NumberCell(static_cast<uint64_t>(k.elements),
                                           Thousands(static_cast<uint64_t>(k.elements)))
                              : NumberCell(Delta{-1}, "&ndash;");
      *out += "<td>" +
              (k.encoding == Encoding::kUnknown ? std::string("&ndash;")
                                                : std::string(EncodingName(k.encoding))) +
              "</td>";
      *out += "<td class=\"n\" data-v=\"" +
              (k.ttl < 0 ? std::string("9e18") : std::to_string(k.ttl)) + "\">" + TtlSpan(k.ttl) +
              "</td>";
      // The test must be the same as the one that wrote the heading. The script finds a cell by
      // its column's position, so a cell too many or too few would make it sort by the wrong
      // figure. Keys without an idle time get a dash that sorts below 0.
      if (idle) {
        *out += k.idle >= 0
                    ? NumberCell(static_cast<uint64_t>(k.idle),
                                 "<span title=\"" + Thousands(static_cast<uint64_t>(k.idle)) +
                                     " s\">" + Seconds(static_cast<uint64_t>(k.idle)) + "</span>")
                    : NumberCell(Delta{-1}, "&ndash;");
      }
      if (freq) {
        *out += k.freq >= 0 ? NumberCell(static_cast<uint64_t>(k.freq), std::to_string(k.freq))
                            : NumberCell(Delta{-1}, "&ndash;");
      }
      *out += "</tr>";
    }
    *out += "</tbody></table></div>";
  }
  *out += "</div>";
}

// A group's encodings with their keys, most first.
std::string EncodingsText(const GroupFacts& f) {
  // Pairs of count and slot, so that sorting by count keeps track of the encoding. Slots without
  // keys are left out, and the stable sort leaves equal counts in slot order.
  std::vector<std::pair<uint64_t, size_t>> encodings;
  for (size_t i = 0; i < kEncodings; ++i) {
    if (f.Encodings[i] > 0) encodings.emplace_back(f.Encodings[i], i);
  }
  std::stable_sort(encodings.begin(), encodings.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string text;
  for (const auto& [n, e] : encodings) {
    if (!text.empty()) text += ", ";
    // Slot 0 gets its word here and is not looked up, so keys whose encoding is unknown are still
    // counted in the list.
    text += e == 0 ? std::string("unknown") : std::string(EncodingName(static_cast<Encoding>(e)));
    text += " " + Thousands(n);
  }
  return text;
}

void AppendTopKeys(const DatabaseReport& d, const RunInfo& run, std::string* out) {
  // Nothing at all is drawn without keys, not even a heading.
  if (d.top_keys.empty()) return;
  const bool memory = run.size_metric == "both";
  bool types = false;
  // The type column appears once at least one key's type is known.
  for (const TopKey& k : d.top_keys) types = types || k.type != KeyType::kUnknown;
  // Table ids have to be unique in the page, because the script finds a table by its id when the
  // address names one. Here it is "top-0" for database 0; AppendTopByType adds the type after
  // another dash.
  const std::string id = "top-" + std::to_string(d.db);
  *out +=
      "<div class=\"panel\"><h3>Biggest keys</h3><div class=\"tablewrap\"><table "
      "class=\"sortable\" id=\"" +
      id +
      "\"><thead><tr><th class=\"n\" data-col=\"rank\" data-num>#</th><th "
      "data-col=\"key\" style=\"width:60%\">key</th><th class=\"n\" data-col=\"size\" data-num "
      "aria-sort=\"descending\">size</th>";
  if (memory) *out += "<th class=\"n\" data-col=\"memory\" data-num>memory</th>";
  *out += "<th class=\"n\" data-col=\"ttl\" data-num>TTL</th>";
  if (types) *out += "<th data-col=\"type\">type</th>";
  *out += "</tr></thead><tbody>";
  for (size_t i = 0; i < d.top_keys.size(); ++i) {
    const TopKey& k = d.top_keys[i];
    *out += "<tr><td class=\"n rank\">" + std::to_string(i + 1) +
            "</td><td class=\"key\" title=\"" + Name(k.key, kTitleChars) + "\">" + Name(k.key) +
            "</td><td class=\"n\" data-v=\"" + std::to_string(k.size) + "\">" + SizeSpan(k.size) +
            "</td>";
    if (memory) {
      *out += "<td class=\"n\" data-v=\"" + std::to_string(k.memory) + "\">" + SizeSpan(k.memory) +
              "</td>";
    }
    // Never expiring sorts above the longest TTL.
    *out += "<td class=\"n\" data-v=\"" +
            (k.ttl < 0 ? std::string("9e18") : std::to_string(k.ttl)) + "\">" + TtlSpan(k.ttl) +
            "</td>";
    if (types) *out += "<td>" + std::string(KeyTypeName(k.type)) + "</td>";
    *out += "</tr>";
  }
  *out += "</tbody></table></div></div>";
}

// Types are listed by number of keys, most first. Counts are added if there are several; a single
// type is given by its name alone. Slot 0 is not listed.
std::string TypesText(const Report& r) {
  std::vector<std::pair<uint64_t, size_t>> types;
  for (size_t i = 1; i < kKeyTypes; ++i) {
    if (r.Types[i] > 0) types.emplace_back(r.Types[i], i);
  }
  std::stable_sort(types.begin(), types.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::string text;
  for (const auto& [n, type] : types) {
    if (!text.empty()) text += ", ";
    text += std::string(KeyTypeName(static_cast<KeyType>(type)));
    if (types.size() > 1) text += " " + Thousands(n);
  }
  return text;
}

// The new groups and those gone since the baseline.
void AppendDatabaseChanges(const DatabaseChanges& c, std::string* out) {
  // Keeps the order of the groups, so the rows shown below are the first kChangeRows new groups
  // among those loaded.
  std::vector<const Compared*> fresh;
  for (const Compared& g : c.groups) {
    if (g.before == nullptr) fresh.push_back(&g);
  }
  // Of the new groups, the page holds those among the groups it loaded.
  *out += "<div class=\"two\"><div class=\"panel\"><h3>New groups (" + Thousands(c.new_groups) +
          ")</h3>";
  // Tests the count over the whole database and not fresh, which may be empty while new groups
  // exist beyond the loaded ones. "None." would then be wrong.
  if (c.new_groups == 0) {
    *out += "<p class=\"note\">None.</p>";
  } else {
    *out +=
        "<table><thead><tr><th>group</th><th class=\"n\">keys</th><th "
        "class=\"n\">size</th></tr></thead><tbody>";
    for (size_t i = 0; i < fresh.size() && i < kChangeRows; ++i) {
      const Report& r = *fresh[i]->group;
      *out += "<tr><td class=\"key\" title=\"" + Name(r.Key, kTitleChars) + "\">" + Name(r.Key) +
              "<span class=\"badge\">new</span></td><td class=\"n\">" + Thousands(r.Count) +
              "</td><td class=\"n\">" + SizeSpan(r.Size) + "</td></tr>";
    }
    *out += "</tbody></table>";
    const uint64_t shown = std::min<uint64_t>(fresh.size(), kChangeRows);
    // Measured against the full count: with 80 new groups of which 60 are loaded, 50 rows are
    // shown and the note says 30 more.
    if (c.new_groups > shown) {
      *out += "<p class=\"note\">" + Thousands(c.new_groups - shown) +
              " more in the CSV and JSON reports.</p>";
    }
  }
  *out += "</div><div class=\"panel\"><h3>Groups gone (" + Thousands(c.gone.size()) + ")</h3>";
  if (c.gone.empty()) {
    *out += "<p class=\"note\">None.</p>";
  } else {
    *out +=
        "<table><thead><tr><th>group</th><th class=\"n\">keys then</th><th class=\"n\">size "
        "then</th></tr></thead><tbody>";
    // Largest first, as AddGone left them, so the cut at kChangeRows drops the smallest.
    for (size_t i = 0; i < c.gone.size() && i < kChangeRows; ++i) {
      const auto& [name, g] = c.gone[i];
      *out += "<tr><td class=\"key\" title=\"" + Name(name, kTitleChars) + "\">" + Name(name) +
              "<span class=\"badge gone\">gone</span></td><td class=\"n\">" + Thousands(g.count) +
              "</td><td class=\"n\">" + SizeSpan(g.size) + "</td></tr>";
    }
    *out += "</tbody></table>";
    if (c.gone.size() > kChangeRows) {
      *out += "<p class=\"note\">" + Thousands(c.gone.size() - kChangeRows) +
              " more in the baseline's JSON report.</p>";
    }
  }
  *out += "</div></div>";
}

// The table of the database's groups, in the CSV's order, up to
// kHtmlTableRows rows.
Status AppendGroupTable(const DatabaseReport& d, const RunInfo& run, const DatabaseChanges* c,
                        storages::BufferedWriter* w) {
  // The groups must be in memory by now; WriteHtmlReport sees to that before any drawing starts.
  const std::vector<Report>& groups = *d.groups->memory();
  const bool memory = run.size_metric == "both";
  // The estimated column is written if at least one group has estimated keys, and otherwise would
  // be a column of zeros.
  bool estimated = false;
  for (const Report& r : groups) estimated = estimated || r.Estimated > 0;
  uint64_t total = 0;
  for (const Report& r : groups) total += r.Size;
  std::string out =
      "<div class=\"panel\"><h3>All groups</h3><div class=\"tablewrap\"><table "
      "class=\"sortable groups\" id=\"groups-" +
      std::to_string(d.db) +
      "\"><thead><tr><th data-col=\"group\" style=\"min-width:160px\">group</th>";
  // The calls below fix the order of the columns. The row loop further down has to write its cells
  // in the same order and under the same conditions, or the headings and the script's sorting no
  // longer match the figures.
  const auto th = [&](std::string_view col, std::string_view label, bool sorted = false) {
    out += "<th class=\"n\" data-col=\"";
    out += col;
    out += "\" data-num";
    if (sorted) out += " aria-sort=\"descending\"";
    out += ">";
    out += label;
    out += "</th>";
  };
  th("keys", "keys");
  if (c) {
    th("keys-then", "keys then");
    th("key-change", "key change");
  }
  th("size", "size", true);
  if (c) {
    th("size-then", "size then");
    th("size-change", "size change");
  }
  th("share", "share of size");
  if (memory) th("memory", "memory");
  th("never", "never expire");
  th("avg-ttl", "avg TTL");
  if (estimated) th("estimated", "estimated");
  out +=
      "<th data-col=\"biggest\">biggest key</th><th class=\"n\" data-col=\"biggest-size\" "
      "data-num>its size</th>";
  if (run.types) out += "<th data-col=\"types\">types</th>";
  if (run.facts) {
    th("elements", "elements");
    th("p50", "median size");
    th("p99", "p99 size");
    out += "<th data-col=\"encodings\">encodings</th>";
  }
  out += "</tr></thead><tbody>\n";
  Status s = w->Append(out);
  const size_t rows = std::min(groups.size(), kHtmlTableRows);
  // Each row is handed to the writer on its own and out is reused, so memory stays small however
  // long the table is. A failed write ends the loop through the test on s.
  for (size_t i = 0; s.ok() && i < rows; ++i) {
    const Report& r = groups[i];
    out = "<tr><td class=\"key\" title=\"" + Name(r.Key, kTitleChars) + "\">" + Name(r.Key);
    // Same index in both lists: CompareWith made one entry for each group in memory, in this
    // order.
    if (c && c->groups[i].before == nullptr) out += "<span class=\"badge\">new</span>";
    out += "</td>" + NumberCell(r.Count, Thousands(r.Count));
    if (c) {
      const Compared& g = c->groups[i];
      // A new group shows a dash for the baseline's figures but sorts as 0, next to groups that
      // were tiny then.
      out += g.before ? NumberCell(g.before->count, Thousands(g.before->count))
                      : NumberCell(uint64_t{0}, "&ndash;");
      const char* cls = g.count_change > 0 ? "up" : g.count_change < 0 ? "down" : "same";
      out += NumberCell(g.count_change, std::string("<span class=\"") + cls + "\">" +
                                            SignedThousands(g.count_change) + "</span>");
    }
    out += NumberCell(r.Size, SizeSpan(r.Size));
    if (c) {
      const Compared& g = c->groups[i];
      out += g.before ? NumberCell(g.before->size, SizeSpan(g.before->size))
                      : NumberCell(uint64_t{0}, "&ndash;");
      out += NumberCell(g.size_change, SignedSizeSpan(g.size_change));
    }
    // Sorts by the bytes, which order the same way as the shares but finer: two groups whose
    // shares print alike still sort correctly, and a text such as "<0.1%" need not be parsed.
    out += NumberCell(r.Size, Percent(r.Size, total));
    if (memory) out += NumberCell(r.Memory, SizeSpan(r.Memory));
    out += "<td class=\"n\" data-v=\"" + std::to_string(r.NeverExpire) + "\">";
    out += r.NeverExpire > 0 ? "<span class=\"never\">" + Thousands(r.NeverExpire) + "</span>"
                             : std::string("0");
    out += "<span class=\"meter\" title=\"" + Percent(r.NeverExpire, r.Count) +
           " never expire\"><i style=\"width:" +
           Width(static_cast<double>(r.NeverExpire), static_cast<double>(r.Count)) +
           "\"></i></span></td>";
    // If all the keys never expire there is no average to show, so a dash that sorts as 0 replaces
    // it. Otherwise the average is held to INT64_MAX, as a larger one would turn negative in the
    // cast and read "never".
    out += r.Count == r.NeverExpire
               ? NumberCell(uint64_t{0}, "&ndash;")
               : NumberCell(r.AvgTtl,
                            TtlSpan(static_cast<int64_t>(std::min<uint64_t>(r.AvgTtl, INT64_MAX))));
    if (estimated) out += NumberCell(r.Estimated, Thousands(r.Estimated));
    out += "<td class=\"key\" title=\"" + Name(r.BiggestKey, kTitleChars) + "\">" +
           Name(r.BiggestKey, 48) + "</td>" + NumberCell(r.BiggestSize, SizeSpan(r.BiggestSize));
    if (run.types) out += "<td>" + TypesText(r) + "</td>";
    if (run.facts) {
      static const GroupFacts kNone;
      const GroupFacts& f = r.Facts ? *r.Facts : kNone;
      // Without known elements the cell is a dash that sorts below groups with 0. Otherwise the
      // hover text tells how many keys the sum rests on and which key holds the most.
      out += f.ElementsKnown == 0
                 ? NumberCell(Delta{-1}, "&ndash;")
                 : "<td class=\"n\" data-v=\"" + std::to_string(f.Elements) + "\" title=\"" +
                       Thousands(f.ElementsKnown) +
                       " keys known; the most in one: " + Thousands(f.LargestElements) + ", " +
                       Name(f.LargestElementsKey, kTitleChars) + "\">" + Thousands(f.Elements) +
                       "</td>";
      const uint64_t p50 = f.Sizes.Percentile(0.5), p99 = f.Sizes.Percentile(0.99);
      out += NumberCell(p50, SizeSpan(p50)) + NumberCell(p99, SizeSpan(p99));
      out += "<td class=\"enc\">" + EncodingsText(f) + "</td>";
    }
    out += "</tr>\n";
    s = w->Append(out);
  }
  if (!s.ok()) return s;
  out = "</tbody></table></div>";
  if (groups.size() > rows) {
    out += "<p class=\"note\">" + Thousands(groups.size() - rows) +
           " more groups, smaller than these, in the CSV and JSON reports.</p>";
  }
  out += "</div>";
  return w->Append(out);
}

// The prefix tree of a database: a treemap of each node's children that
// opens, on a click, the treemap of a child's (the largest nodes first, up
// to kTreeViews of them), with a trail of the nodes above back up; and the
// groups at each level of the tree, one table a level, a level shown at a
// time.
Status AppendTree(const DatabaseReport& d, storages::BufferedWriter* w) {
  // The caller has checked that there is a tree and that it has at least one level.
  const Tree& tree = *d.tree;
  const std::string n = std::to_string(d.db);
  // The views, parents before children, and each node's view.
  std::vector<uint32_t> views = {Tree::kRoot};
  std::map<uint32_t, size_t> view_of = {{Tree::kRoot, 0}};
  // The list grows while it is walked, hence the index: an iterator would not survive push_back.
  // Nodes are taken level by level, so each parent has its view before its children are looked at.
  for (size_t k = 0; k < views.size(); ++k) {
    for (uint32_t c : tree.node(views[k]).children) {
      const Tree::Node& child = tree.node(c);
      // Leaves and childless nodes have nothing to open. Once kTreeViews is reached no more views
      // are added, and the cells of the remaining nodes are drawn without a link.
      if (child.leaf || child.children.empty() || views.size() >= kTreeViews) continue;
      // Recorded before the push, when the size is still the position the node is about to take.
      view_of[c] = views.size();
      views.push_back(c);
    }
  }
  // Ids such as "tv0-3", for database 0 and its fourth view. They serve both as the element's id
  // and as the data-go of whatever opens it.
  const auto view_id = [&](size_t k) { return "tv" + n + "-" + std::to_string(k); };
  std::string out = "<div class=\"panel ptree\" id=\"tree-" + n +
                    "\"><h3>Prefix tree</h3><p class=\"note\">Every prefix of the key names up to "
                    "each delimiter, " +
                    std::to_string(tree.depth()) +
                    " levels deep, identifiers folded into *. Click a group to see what is in "
                    "it.</p>";
  for (size_t k = 0; k < views.size(); ++k) {
    const Tree::Node& node = tree.node(views[k]);
    // The root's view alone starts visible. On a click the script hides the siblings that have the
    // very same class as the view it opens, so all views must share one class string and one
    // parent.
    out += "<div class=\"tview\" id=\"" + view_id(k) + "\"" + (k > 0 ? " hidden" : "") +
           "><nav class=\"crumbs\">";
    std::vector<uint32_t> chain;
    // Collected from the node upwards and read backwards below, so the trail runs from the top
    // down. The root is left out because it has its own "all keys" step.
    for (uint32_t at = views[k]; at != Tree::kRoot; at = tree.node(at).parent) chain.push_back(at);
    out += k == 0 ? std::string("<b>all keys</b>")
                  : "<a href=\"#\" data-go=\"" + view_id(0) + "\">all keys</a>";
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
      out += " &rsaquo; ";
      const std::string name = Name(tree.Path(*it));
      // Looking up view_of with [] adds nothing: a node gets a view only by way of a parent that
      // has one, so all the nodes on the trail are in the map. The last step is the view itself
      // and is not a link.
      out += *it == views[k]
                 ? "<b>" + name + "</b>"
                 : "<a href=\"#\" data-go=\"" + view_id(view_of[*it]) + "\">" + name + "</a>";
    }
    out += "</nav>";
    std::vector<Report> children;
    std::vector<std::string> links;
    for (uint32_t c : node.children) {
      Report r = tree.node(c).stats;
      // The copy of the node's figures gets its full path as the name, since the treemap labels
      // its cells by Key.
      r.Key = tree.Path(c);
      children.push_back(std::move(r));
      const auto it = view_of.find(c);
      // One link for each child, empty where it has no view, so that links and children keep the
      // same indexes.
      links.push_back(it == view_of.end() ? "" : view_id(it->second));
    }
    AppendTreemap(children, &out, &links);
    out += "</div>";
    // Written view by view, so the text of up to kTreeViews treemaps is not held at once.
    Status s = w->Append(out);
    if (!s.ok()) return s;
    out.clear();
  }
  out += "<div class=\"levels\">Groups at level";
  for (size_t level = 1; level <= tree.depth(); ++level) {
    out += " <button type=\"button\" data-go=\"tl" + n + "-" + std::to_string(level) + "\">" +
           std::to_string(level) + "</button>";
  }
  // Opens a parent for the level tables alone. The script switches between children of one parent,
  // so a level's button leaves the treemap above untouched.
  out += "</div><div>";
  for (size_t level = 1; level <= tree.depth(); ++level) {
    // Builds the groups of one level at a time and drops them before the next, which keeps a deep
    // tree from needing all the levels in memory.
    const std::vector<Report> groups = tree.Level(level);
    uint64_t total = 0;
    for (const Report& r : groups) total += r.Size;
    // The id has to match the data-go of the buttons written above. Level 1 is the one shown at
    // first.
    out += "<div class=\"tlevel\" id=\"tl" + n + "-" + std::to_string(level) + "\"" +
           (level > 1 ? " hidden" : "") +
           "><div class=\"tablewrap\"><table class=\"sortable groups\" id=\"level-" + n + "-" +
           std::to_string(level) +
           "\"><thead><tr><th data-col=\"group\" style=\"min-width:160px\">group at level " +
           std::to_string(level) +
           "</th><th class=\"n\" data-col=\"keys\" data-num>keys</th><th class=\"n\" "
           "data-col=\"size\" data-num aria-sort=\"descending\">size</th><th class=\"n\" "
           "data-col=\"share\" data-num>share of size</th><th class=\"n\" data-col=\"never\" "
           "data-num>never expire</th><th class=\"n\" data-col=\"avg-ttl\" data-num>avg "
           "TTL</th><th data-col=\"biggest\">biggest key</th></tr></thead><tbody>\n";
    const size_t rows = std::min(groups.size(), kTreeLevelRows);
    for (size_t i = 0; i < rows; ++i) {
      const Report& r = groups[i];
      out += "<tr><td class=\"key\" title=\"" + Name(r.Key, kTitleChars) + "\">" + Name(r.Key) +
             "</td>" + NumberCell(r.Count, Thousands(r.Count)) +
             NumberCell(r.Size, SizeSpan(r.Size)) + NumberCell(r.Size, Percent(r.Size, total)) +
             NumberCell(r.NeverExpire, Thousands(r.NeverExpire)) +
             (r.Count == r.NeverExpire
                  ? NumberCell(uint64_t{0}, "&ndash;")
                  : NumberCell(r.AvgTtl, TtlSpan(static_cast<int64_t>(
                                             std::min<uint64_t>(r.AvgTtl, INT64_MAX))))) +
             "<td class=\"key\">" + Name(r.BiggestKey, 48) + "</td></tr>\n";
      // Passes the text on each time it grows beyond 64 KB: fewer calls than a write a row, while
      // the buffer stays small.
      if (out.size() > (1 << 16)) {
        Status s = w->Append(out);
        if (!s.ok()) return s;
        out.clear();
      }
    }
    out += "</tbody></table></div>";
    if (groups.size() > rows) {
      out += "<p class=\"note\">" + Thousands(groups.size() - rows) +
             " more groups at this level, smaller than these.</p>";
    }
    out += "</div>";
  }
  // Closes the parent of the level tables, then the panel opened at the top.
  out += "</div></div>";
  return w->Append(out);
}

// c is null when there is no baseline to compare this database with, and facts is null when the
// run gathered none; the cards and panels that need them are then left out.
Status AppendDatabase(const DatabaseReport& d, const RunInfo& run, const DatabaseChanges* c,
                      const FactsSummary* facts, storages::BufferedWriter* w) {
  const std::vector<Report>& groups = *d.groups->memory();
  // Summed in 128 bits because many 64-bit figures may not fit in 64. These cover the groups in
  // memory, while the size change further down comes from c, whose totals span the whole database.
  uint128 size = 0, never = 0, memory = 0;
  for (const Report& r : groups) {
    size += r.Size;
    never += r.NeverExpire;
    memory += r.Memory;
  }
  const std::string n = std::to_string(d.db);
  std::string out = "<section class=\"db\" id=\"db" + n + "\"><h2>Database " + n + "</h2>";
  out += "<div class=\"cards\">";
  AppendCard("keys in the database", d.keys_known ? Thousands(d.keys) : std::string("unknown"),
             &out);
  // The share is given if the number of keys is known and above zero; otherwise the label stands
  // without it.
  AppendCard(
      "keys in groups" +
          (d.keys_known && d.keys > 0 ? " (" + Percent(d.matched, d.keys) + ")" : std::string()),
      Thousands(d.matched), &out);
  AppendCard("groups", Thousands(groups.size()), &out);
  AppendCard("total size", SizeSpan(Shown(size)), &out);
  if (run.size_metric == "both") AppendCard("memory", SizeSpan(Shown(memory)), &out);
  // The warning colour is used as soon as one key never expires.
  AppendCard("never expire (" + Percent(Shown(never), d.matched) + ")", Thousands(Shown(never)),
             &out, never > 0);
  if (c) AppendCard("size change", SignedSizeSpan(Change(c->size_now, c->size_before)), &out);
  if (facts != nullptr && facts->elements_known > 0) {
    AppendCard("elements (of " + Thousands(facts->elements_known) + " keys)",
               Thousands(Shown(facts->elements)), &out);
  }
  out += "</div>";
  // The charts would have nothing to draw, but groups may still have gone since the baseline, so
  // the changes are written even here.
  if (groups.empty()) {
    out += "<p class=\"note\">No key of this database holds a delimiter.</p>";
    if (c) AppendDatabaseChanges(*c, &out);
    out += "</section>";
    return w->Append(out);
  }
  AppendTreemap(groups, &out);
  std::vector<size_t> by_size(groups.size());
  // Simply 0, 1, 2 and so on: the bars by size take the groups as they come, which has to be
  // largest first. The same list is then the starting point for the order by count.
  std::iota(by_size.begin(), by_size.end(), 0);
  std::vector<size_t> by_count = by_size;
  const size_t bars = std::min(groups.size(), kBarGroups);
  // Orders just as many as the chart shows. Names break ties, because a partial sort leaves equal
  // elements in no set order.
  std::partial_sort(by_count.begin(), by_count.begin() + static_cast<ptrdiff_t>(bars),
                    by_count.end(), [&](size_t a, size_t b) {
                      if (groups[a].Count != groups[b].Count) {
                        return groups[a].Count > groups[b].Count;
                      }
                      return groups[a].Key < groups[b].Key;
                    });
  out += "<div class=\"two\">";
  AppendBars(groups, by_size, false, &out);
  AppendBars(groups, by_count, true, &out);
  out += "</div>";
  AppendExpiries(groups, &out);
  if (facts != nullptr) {
    AppendSizeSpreads(d, groups, &out);
    AppendIdle(d, run, *facts, &out);
  }
  AppendTopKeys(d, run, &out);
  if (facts != nullptr) AppendTopByType(d, run, &out);
  if (c) AppendDatabaseChanges(*c, &out);
  // What was gathered so far goes out before the tree and the group table, which write to w
  // themselves; appending it later would put the parts in the wrong order.
  Status s = w->Append(out);
  if (s.ok() && d.tree != nullptr && d.tree->depth() > 0) s = AppendTree(d, w);
  if (s.ok()) s = AppendGroupTable(d, run, c, w);
  if (s.ok()) s = w->Append("</section>\n");
  return s;
}

}  // namespace

// Lays rectangles over the whole area, each in proportion to its value, and keeps them as near to
// squares as it can. A cell's item is the position in values, and cells come largest first. Values
// of 0 get no cell, so the result may be shorter than the input.
std::vector<TreemapCell> Squarify(const std::vector<uint64_t>& values, double width,
                                  double height) {
  std::vector<size_t> order;
  double total = 0;
  for (size_t i = 0; i < values.size(); ++i) {
    if (values[i] == 0) continue;
    order.push_back(i);
    total += static_cast<double>(values[i]);
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return values[a] > values[b]; });
  std::vector<TreemapCell> cells;
  // Leaves before the division below: with no positive value the total is 0.
  if (order.empty() || width <= 0 || height <= 0) return cells;
  // Area per unit of value. Values 6 and 2 on 1200 by 400 give 480000 / 8 = 60000, so the first
  // covers 360000. It becomes a column 900 wide and 400 high, and the second fills the 300 by 400
  // that is left.
  const double scale = width * height / total;
  const auto area = [&](size_t k) { return static_cast<double>(values[order[k]]) * scale; };
  // The rectangle still free. Each finished row cuts a strip off its left or its top.
  double x = 0, y = 0, w = width, h = height;
  size_t start = 0;
  while (start < order.size()) {
    // Grow the row along the shorter side while that makes its worst
    // aspect ratio better.
    const double side = std::min(w, h);
    // Infinity lets the first cell of a row be accepted whatever its shape.
    double sum = 0, worst = std::numeric_limits<double>::infinity();
    double largest = 0, smallest = std::numeric_limits<double>::infinity();
    size_t end = start;
    for (; end < order.size(); ++end) {
      const double a = area(end);
      const double s = sum + a;
      const double hi = std::max(largest, a), lo = std::min(smallest, a);
      // The worst ratio in a row belongs to its largest or smallest cell, so checking these two is
      // enough. For 6 and 2 above, with a side of 400, the first cell alone gives 2.25; adding the
      // second would give 12, so the row ends after one.
      const double ratio = std::max(side * side * hi / (s * s), s * s / (side * side * lo));
      // The test on end > start guarantees one cell a row, so the outer loop moves on each time.
      // The tried values are taken over after this point, so a rejected cell leaves sum as it was.
      if (end > start && ratio > worst) break;
      sum = s;
      largest = hi;
      smallest = lo;
      worst = ratio;
    }
    const bool last = end == order.size();
    if (w >= h) {
      // A column at the left; the last row takes what is left, so that
      // rounding leaves no gap.
      const double cw = last ? w : sum / h;
      double cy = y;
      for (size_t k = start; k < end; ++k) {
        // The last cell reaches down to the bottom edge instead of using its computed height,
        // which absorbs what rounding added up over the column.
        const double ch = k + 1 == end ? y + h - cy : area(k) / cw;
        cells.push_back({order[k], x, cy, cw, ch});
        cy += ch;
      }
      x += cw;
      w -= cw;
    } else {
      // The same in the other direction: the free part is taller than wide, so the row lies along
      // its top and the cells follow one another from left to right.
      const double rh = last ? h : sum / w;
      double cx = x;
      for (size_t k = start; k < end; ++k) {
        const double cw = k + 1 == end ? x + w - cx : area(k) / rh;
        cells.push_back({order[k], cx, y, cw, rh});
        cx += cw;
      }
      y += rh;
      h -= rh;
    }
    start = end;
  }
  return cells;
}

namespace {

// A database the baseline had and the server no longer lists.
Status AppendGoneDatabase(const GoneDatabase& g, storages::BufferedWriter* w) {
  // The id has the same form as a living database's. The two cannot clash, because GoneDatabases
  // leaves out the databases the run found.
  const std::string n = std::to_string(g.db);
  std::string out = "<section class=\"db\" id=\"db" + n + "\"><h2>Database " + n +
                    "<span class=\"badge gone\">gone</span></h2><div class=\"cards\">";
  AppendCard("keys then", Thousands(Shown(g.changes.count_before)), &out);
  AppendCard("size then", SizeSpan(Shown(g.changes.size_before)), &out);
  AppendCard("size change", SignedSizeSpan(Change(0, g.changes.size_before)), &out);
  out +=
      "</div><p class=\"note\">The server no longer lists this database: it holds no keys "
      "now.</p>";
  // Its list of compared groups is empty, so the new groups read "None." and all the baseline's
  // groups are listed as gone.
  AppendDatabaseChanges(g.changes, &out);
  out += "</section>\n";
  return w->Append(out);
}

// The page draws from groups in memory. Those of a database that went
// through scratch files are read back for it, the largest first, up to a
// bound that keeps the page's own memory sane (past it, the page's figures
// are over the groups it holds).
constexpr uint64_t kHtmlMaxLoaded = 1000000;

}  // namespace

Status WriteHtmlReport(const std::string& folder, const std::string& server_id, const RunInfo& run,
                       const std::vector<DatabaseReport>& spilled_dbs, const Baseline* baseline) {
  // A copy, because the groups pointers are redirected below to what is loaded. spilled_dbs keeps
  // pointing at the complete groups, which the comparison and the facts still need.
  std::vector<DatabaseReport> dbs = spilled_dbs;
  // Both vectors get their full size at once and don't grow afterwards: the views point into
  // loaded, and dbs points into views, so moving their elements would leave dangling pointers.
  std::vector<std::vector<Report>> loaded(dbs.size());
  std::vector<SortedGroups> views(dbs.size());
  for (size_t i = 0; i < dbs.size(); ++i) {
    // Groups already in memory are used as they are, without a copy and without the bound on their
    // number.
    if (dbs[i].groups->memory() != nullptr) continue;
    Status s = dbs[i].groups->Load(&loaded[i], kHtmlMaxLoaded);
    if (!s.ok()) return s;
    views[i] = SortedGroups(&loaded[i]);
    dbs[i].groups = &views[i];
  }
  std::vector<DatabaseChanges> changes;
  std::vector<GoneDatabase> gone_dbs;
  if (baseline != nullptr) {
    changes.resize(dbs.size());
    for (size_t i = 0; i < dbs.size(); ++i) {
      // The entry stays empty but keeps its place, since changes is read by the index of dbs.
      if (!baseline->Compares(dbs[i].db)) continue;
      // Takes both forms of the database: the loaded groups for the rows of the page, and the
      // complete ones for totals, new and gone groups.
      Status s = CompareWith(dbs[i], *spilled_dbs[i].groups, *baseline, &changes[i]);
      if (!s.ok()) return s;
    }
    gone_dbs = GoneDatabases(run, dbs, *baseline);
  }
  std::vector<FactsSummary> facts;
  if (run.facts) {
    facts.resize(dbs.size());
    for (size_t i = 0; i < dbs.size(); ++i) {
      // Also runs over the complete groups, so these figures are not limited to what the page
      // loaded.
      Status s = Summarize(*spilled_dbs[i].groups, &facts[i]);
      if (!s.ok()) return s;
    }
  }
  // Loading, comparing and summing are all finished here, so a failure in any of them returns
  // before a report is begun. Errors inside the callback go back through its status.
  return storages::WriteWhole(
      folder + "/" + RunReportFileName(server_id, "html"), [&](storages::BufferedWriter* w) {
        std::string out =
            "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><meta "
            "name=\"viewport\" content=\"width=device-width,initial-scale=1\"><title>quarn: " +
            Text(run.address) + "</title><style>";
        out += kStyle;
        out += "</style></head><body>";
        AppendHeader(run, dbs, baseline, &out);
        out += "<main>";
        if (baseline != nullptr) AppendGrowth(dbs, changes, gone_dbs, *baseline, &out);
        if (!run.sources.empty()) AppendSources(run.sources, &out);
        if (dbs.empty()) out += "<p class=\"note\">The server holds no keys.</p>";
        Status s = w->Append(out);
        for (size_t i = 0; s.ok() && i < dbs.size(); ++i) {
          s = AppendDatabase(dbs[i], run,
                             baseline && baseline->Compares(dbs[i].db) ? &changes[i] : nullptr,
                             run.facts ? &facts[i] : nullptr, w);
        }
        for (size_t i = 0; s.ok() && i < gone_dbs.size(); ++i) {
          s = AppendGoneDatabase(gone_dbs[i], w);
        }
        if (s.ok()) {
          out = "</main><footer>Written by quarn " + Text(run.version) +
                ". Size: " + MetricText(run.size_metric) +
                "; hover over a size for its exact bytes. Click a column's title to sort by "
                "it.</footer><script>";
          // Comes last in the body, since the script looks for the tables as soon as it runs and
          // they must already be there.
          out += kScript;
          out += "</script></body></html>\n";
          s = w->Append(out);
        }
        return s;
      });
}

}  // namespace quarn
