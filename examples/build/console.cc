#include "examples/build/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>

#include "reports/text.h"

namespace quarn {

std::string FormatDuration(double seconds) {
  const uint64_t s = static_cast<uint64_t>(std::llround(std::max(0.0, seconds)));
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%" PRIu64 "h%02" PRIu64 "m", s / 3600, s % 3600 / 60);
  } else if (s >= 60) {
    std::snprintf(text, sizeof text, "%" PRIu64 "m%02" PRIu64 "s", s / 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%" PRIu64 "s", s);
  }
  return text;
}

void Console::RunStarted(uint64_t total_keys) {
  run_keys_ = total_keys;
  keys_before_ = 0;
  run_start_ = std::chrono::steady_clock::now();
}

void Console::DatabaseStarted(uint64_t db, size_t index, size_t count, uint64_t keys) {
  db_ = db;
  index_ = index;
  count_ = count;
  covered_ = 0;
  keys_ = 0;
  db_keys_ = keys;
  shards_done_ = 0;
  shards_ = 0;
  db_start_ = std::chrono::steady_clock::now();
  Draw(true);
}

// Shown with the next Advanced, which comes with the shard's keys.
void Console::ShardsAdvanced(size_t done, size_t total) {
  shards_done_ = done;
  shards_ = total;
}

void Console::Advanced(double covered, uint64_t keys) {
  // Below 100% until the database is done, and never backwards.
  covered_ = std::min(std::max(covered_, covered), 0.999);
  keys_ = keys;
  Draw(false);
}

void Console::DatabaseDone(uint64_t keys) {
  covered_ = 1;
  keys_ = keys;
  Draw(true);
  keys_before_ += db_keys_;
}

void Console::Paced(size_t window, size_t ceiling, bool held_back,
                    std::chrono::microseconds latency) {
  char text[96];
  std::snprintf(text, sizeof text, "  pace %zu/%zu keys", window, ceiling);
  pace_ = text;
  // Only while the server's latency holds the window below its ceiling.
  if (held_back && window < ceiling) {
    std::snprintf(text, sizeof text, "  holding back: server latency %.1f ms",
                  static_cast<double>(latency.count()) / 1000);
    pace_ += text;
  }
  Draw(false);
}

int TerminalWidth(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

std::string FitWidth(const std::string& line, int width) {
  if (width <= 0 || line.size() < static_cast<size_t>(width)) return line;
  return line.substr(0, static_cast<size_t>(width - 1));
}

void Console::Draw(bool force) {
  if (!progress_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!force && shown_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  const double elapsed = std::chrono::duration<double>(now - db_start_).count();
  char rate[32] = "";
  if (elapsed > 0.05) {
    std::snprintf(rate, sizeof rate, "  %.0f keys/s", static_cast<double>(keys_) / elapsed);
  }
  // The time left is for the whole run where the server said how many
  // keys each database holds: the share of them walked so far, against
  // the time the run has taken.
  double done = covered_;
  double run_elapsed = elapsed;
  if (run_keys_ > 0) {
    done = (static_cast<double>(keys_before_) + covered_ * static_cast<double>(db_keys_)) /
           static_cast<double>(run_keys_);
    run_elapsed = std::chrono::duration<double>(now - run_start_).count();
  }
  std::string left;
  if (covered_ >= 1) {
    left = "  done";
  } else if (done > 0.001 && run_elapsed > 0.5) {
    left = "  " + FormatDuration(run_elapsed * (1 - done) / done) + " left";
  }
  char shards[48] = "";
  if (shards_ > 0) std::snprintf(shards, sizeof shards, "  %zu/%zu shards", shards_done_, shards_);
  char text[320];
  std::snprintf(text, sizeof text, "db %" PRIu64 " (%zu/%zu)  %5.1f%%  %" PRIu64 " keys%s%s%s%s",
                db_, index_ + 1, count_, covered_ * 100, keys_, shards, rate, left.c_str(),
                covered_ >= 1 ? "" : pace_.c_str());
  const std::string line = FitWidth(text, TerminalWidth(::fileno(out_)));
  std::fprintf(out_, "\r\033[K%s", line.c_str());
  std::fflush(out_);
  shown_ = true;
}

void Console::Clear() {
  if (!shown_) return;
  std::fputs("\r\033[K", out_);
  std::fflush(out_);
  shown_ = false;
}

std::string TerminalText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    const size_t n = Utf8SequenceAt(text, i, &cp);
    // A byte that is no UTF-8 is taken as itself. C1 controls (U+0080 to
    // U+009F) start ESC sequences as ESC does (U+009B is CSI) on terminals
    // that honour them, in UTF-8 or, on an 8-bit terminal, as a lone byte.
    const uint32_t c = n == 0 ? static_cast<unsigned char>(text[i]) : cp;
    const bool control = c < 0x20 || (c >= 0x7f && c <= 0x9f);
    const size_t length = n == 0 ? 1 : n;
    if (control) {
      for (size_t k = i; k < i + length; ++k) {
        const auto byte = static_cast<unsigned char>(text[k]);
        out += "\\x";
        out += kHex[byte >> 4];
        out += kHex[byte & 15];
      }
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace quarn
