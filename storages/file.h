// File: an open file of the operating system, written through Append and
// closed on purpose with Close, whose result the caller checks.
#ifndef QUARN_STORAGES_FILE_H_
#define QUARN_STORAGES_FILE_H_

#include <sys/types.h>

#include <cstdint>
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
  // empty, and errno as open(2) set it.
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
  // From now on, asks the kernel to start writing every `bytes` appended
  // out to storage at once, without waiting: a Sync at the end of a large
  // file then waits for little more than the last of them.
  void WriteBackEvery(uint64_t bytes) { write_back_every_ = bytes; }

  // Closes the file. Later calls fail.
  [[nodiscard]] Status Close();
  // Hands the descriptor to the caller, who closes it; the File is closed.
  int Release();

 private:
  File(std::string filename, int fd) : filename_(std::move(filename)), fd_(fd) {}

  std::string filename_;
  int fd_;  // -1 once closed
  uint64_t write_back_every_ = 0;
  uint64_t appended_ = 0;      // bytes appended
  uint64_t written_back_ = 0;  // of them, asked to be written out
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

// Every file below that quarn makes under a temporary name is created anew
// (O_CREAT | O_EXCL | O_NOFOLLOW): never through a link planted under the
// name nor over a file there; a name that is taken is passed over for
// another. The names are "." + stem + "." + pid + ".tmp", or with "-N"
// after the pid, the stems "quarn-probe", "quarn-spill" and a report's
// file name.

// Writes the file at path whole or not at all: fill writes the content
// into a temporary file beside it (hidden, named after path and this
// process), which is then flushed to stable storage and renamed over path.
// On any failure, fill's included, the temporary file is removed and a file
// that was at path stays as it was. The file gets the bits 0666 less the
// umask.
[[nodiscard]] Status WriteWhole(const std::string& path,
                                const std::function<Status(BufferedWriter*)>& fill);

// Forces folder's entries (the names renamed into it) to stable storage:
// a file renamed into place is flushed itself, but its name is the
// folder's. A file system that cannot sync a folder at all (EINVAL) has
// nothing to wait for.
[[nodiscard]] Status SyncFolder(const std::string& folder);

// A scratch file that no one else sees: it is unlinked as soon as it is
// made, so that it disappears when it is closed or the process ends in any
// way, a signal or a crash included. Written front to back, then read
// front to back (any number of times).
class TempFile {
 public:
  // Makes one in folder.
  [[nodiscard]] static Status Create(const std::string& folder, std::unique_ptr<TempFile>* file);
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();

  // Appends data, buffered in at most kBufferBytes.
  [[nodiscard]] Status Append(std::string_view data);
  // Writes what is buffered and frees the buffer; needed before reading.
  [[nodiscard]] Status Flush();
  // Bytes written so far.
  uint64_t size() const { return size_; }

  // Reads up to n bytes from offset into buf; *got is 0 at the end.
  [[nodiscard]] Status ReadAt(uint64_t offset, char* buf, size_t n, size_t* got) const;

  // Drops the content; the file is empty again.
  [[nodiscard]] Status Truncate();

 private:
  static constexpr size_t kBufferBytes = 32 << 10;

  explicit TempFile(int fd) : fd_(fd) {}
  Status Write(std::string_view data);

  int fd_;
  uint64_t size_ = 0;
  std::string buffer_;
};

// Reads a TempFile front to back through a buffer.
class TempFileReader {
 public:
  explicit TempFileReader(const TempFile* file, size_t buffer = 1 << 16)
      : file_(file), buffer_(buffer, '\0') {}
  // Reads exactly n bytes into out; false with *status ok at a clean end
  // (no byte left), false with a failure otherwise.
  bool Read(size_t n, std::string* out, Status* status);

 private:
  bool Fill(Status* status);

  const TempFile* file_;
  uint64_t offset_ = 0;  // in the file, of what follows the buffer
  std::string buffer_;
  size_t begin_ = 0, end_ = 0;
};

// Proves that files can be made in folder: creates a temporary file there
// and removes it. First clears the folder of stale temporary files.
[[nodiscard]] Status ProbeWritable(const std::string& folder);

// Whether name is one of quarn's temporary names (see above), and the pid
// of the process it names.
bool ParseTemporaryName(std::string_view name, pid_t* pid);

// Removes from folder the temporary files that runs killed before they
// could (kill -9, a crash, a power cut) left there: regular files of this
// user under quarn's temporary names whose process is gone, or that were
// not written for a day (the pid was then reused). Nothing else is
// touched. Counts what it removed into *removed when it is not null.
// ProbeWritable and the first TempFile in a folder call it.
[[nodiscard]] Status RemoveStaleTemporaryFiles(const std::string& folder, int* removed);

// The temporary files being written now, removed by a signal handler
// before the process ends at once. Async-signal-safe.
void RemoveTemporaryFiles();

// Files read through a mapping: another program that truncates such a file
// while it is read turns the reading of its lost pages into SIGBUS, which
// would end the process with a core. Each mapping is registered with the
// path it maps, and HandleMappedFileFaults's handler then ends the run
// with a clear failure naming the file instead.
//
// Registers the mapping of path at [data, data + size); returns its slot
// for UnregisterMapping, or kNoMapping when every slot is taken (a fault
// in it is then left to the default action).
inline constexpr size_t kNoMapping = SIZE_MAX;
size_t RegisterMapping(const void* data, size_t size, const std::string& path);
// Before the mapping is unmapped. A no-op for kNoMapping.
void UnregisterMapping(size_t slot);
// Installs the handler of SIGBUS: a fault inside a registered mapping
// prints "something wrong: cannot read PATH: it was cut short while it was
// read (another program truncated it, or its storage failed)" on standard
// output (a page of a mapping that cannot be read faults alike), removes the
// temporary files being written (RemoveTemporaryFiles), so that no report
// is written or replaced, and ends the process with status 1. Any other
// SIGBUS takes its default action (a core).
void HandleMappedFileFaults();

// The system's description of errno, prefixed with what was being done.
Status ErrnoStatus(std::string_view context, int err);

}  // namespace storages

#endif  // QUARN_STORAGES_FILE_H_
