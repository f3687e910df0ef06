// What the driver shows on stderr while the sweep runs.
#ifndef QUARN_EXAMPLES_BUILD_CONSOLE_H_
#define QUARN_EXAMPLES_BUILD_CONSOLE_H_

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "analysis.h"

namespace quarn {

// A live progress line, redrawn in place at most ten times a second, never
// wider than the terminal, and cleared at the end, when `progress` is set.
class Console : public SweepObserver {
 public:
  Console(std::FILE* out, bool progress) : out_(out), progress_(progress) {}
  ~Console() override { Clear(); }

  void RunStarted(uint64_t total_keys) override;
  void DatabaseStarted(uint64_t db, size_t index, size_t count, uint64_t keys) override;
  void Advanced(double covered, uint64_t keys) override;
  void DatabaseDone(uint64_t keys) override;
  void ShardsAdvanced(size_t done, size_t total) override;
  void Paced(size_t window, size_t ceiling, bool held_back,
             std::chrono::microseconds latency) override;

  // Removes the progress line, if one is shown.

  void Clear();

 private:
  void Draw(bool force);

  std::FILE* out_;
  bool progress_;
  bool shown_ = false;
  uint64_t db_ = 0;
  size_t index_ = 0;
  size_t count_ = 0;
  double covered_ = 0;
  uint64_t keys_ = 0;
  size_t shards_done_ = 0;
  size_t shards_ = 0;         // of a cluster's database; 0 for a single server
  uint64_t run_keys_ = 0;     // keys of the databases to sweep; 0: unknown
  uint64_t db_keys_ = 0;      // keys of the database being swept; 0: unknown
  uint64_t keys_before_ = 0;  // keys of the databases done, as the server said
  std::string pace_;          // "  pace 120/400 keys", and why when held back
  std::chrono::steady_clock::time_point run_start_;
  std::chrono::steady_clock::time_point db_start_;
  std::chrono::steady_clock::time_point last_draw_;
};

// text as a line for the operator's terminal: control characters (a
// server's message, a key or a file name may hold any byte), C0, DEL and
// C1 (U+0080 to U+009F in UTF-8, or a lone byte 0x80 to 0x9F), as \xNN
// for each of their bytes, so that none moves the cursor, clears the line,
// sets the title or ends the line early; other bytes as they are.
std::string TerminalText(std::string_view text);

// "1h02m", "3m07s", "12s".
std::string FormatDuration(double seconds);

// The columns of the terminal behind fd; 0 when it is none or says nothing.
int TerminalWidth(int fd);

// line cut to fit in width columns (all but the last, so that the cursor
// never wraps), at a byte boundary; line as it is when width is 0.
std::string FitWidth(const std::string& line, int width);

}  // namespace quarn

#endif  // QUARN_EXAMPLES_BUILD_CONSOLE_H_
