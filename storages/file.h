// File: an open file of the operating system, written through Append and
// closed on purpose with Close, whose result the caller checks.
#ifndef QUARN_STORAGES_FILE_H_
#define QUARN_STORAGES_FILE_H_

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "storages/status.h"

namespace storages {

class File {
 public:
  // Opens filename with open(2) flags and, when the file is created, the
  // permission bits perm (the umask still applies). On failure leaves *file
  // empty.
  static Status NewFile(const std::string& filename, int flags, mode_t perm,
                        std::unique_ptr<File>* file);

  File(const File&) = delete;
  File& operator=(const File&) = delete;
  // Closes the file if Close was not called; the result is lost, so callers
  // that care call Close.
  ~File();

  const std::string& filename() const { return filename_; }

  // Writes all of data at the current position, retrying short writes.
  [[nodiscard]] Status Append(std::string_view data);

  // Forces the written bytes to stable storage.
  [[nodiscard]] Status Sync();

  // Closes the file. Later calls fail.
  [[nodiscard]] Status Close();

 private:
  File(std::string filename, int fd) : filename_(std::move(filename)), fd_(fd) {}

  std::string filename_;
  int fd_;  // -1 once closed
};

// Buffers what is appended and hands it to the file in large writes.
class BufferedWriter {
 public:
  explicit BufferedWriter(File* file) : file_(file) {}
  [[nodiscard]] Status Append(std::string_view data);
  // Writes what is buffered.
  [[nodiscard]] Status Flush();

 private:
  static constexpr size_t kFlushAt = 1 << 16;
  File* file_;
  std::string buffer_;
};

// Writes the file at path whole or not at all: fill writes the content
// into a temporary file beside it (hidden, named after path and this
// process), which is then flushed to stable storage and renamed over path.
// On any failure, fill's included, the temporary file is removed and a file
// that was at path stays as it was. The file gets the bits 0666 less the
// umask.
[[nodiscard]] Status WriteWhole(const std::string& path,
                                const std::function<Status(BufferedWriter*)>& fill);

// Proves that files can be made in folder: creates a temporary file there
// and removes it.
[[nodiscard]] Status ProbeWritable(const std::string& folder);

// The temporary files being written now, removed by a signal handler
// before the process ends at once. Async-signal-safe.
void RemoveTemporaryFiles();

// The system's description of errno, prefixed with what was being done.
Status ErrnoStatus(std::string_view context, int err);

}  // namespace storages

#endif  // QUARN_STORAGES_FILE_H_
