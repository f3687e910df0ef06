#include "storages/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace storages {

Status ErrnoStatus(std::string_view context, int err) {
  std::string msg(context);
  msg += ": ";
  msg += std::strerror(err);
  return Status::IoError(msg);
}

Status BufferedWriter::Append(std::string_view data) {
  buffer_ += data;
  if (buffer_.size() >= kFlushAt) return Flush();
  return Status::OK();
}

Status BufferedWriter::Flush() {
  Status s = file_->Append(buffer_);
  buffer_.clear();
  return s;
}

namespace {

// The temporary files being written, for RemoveTemporaryFiles: a fixed
// table, so that a signal handler can read it without locks or allocation.
// A slot is claimed, its path written, and only then marked ready.
constexpr size_t kTempSlots = 16;
constexpr size_t kTempPathMax = 4096;
char temp_paths[kTempSlots][kTempPathMax];
std::atomic<bool> temp_claimed[kTempSlots];
std::atomic<bool> temp_ready[kTempSlots];

// Claims a slot for path; returns the slot, or kTempSlots when none is
// free or the path is too long (the file is then left to the writer's own
// clean-up).
size_t RegisterTemp(const std::string& path) {
  if (path.size() >= kTempPathMax) return kTempSlots;
  for (size_t i = 0; i < kTempSlots; ++i) {
    bool expected = false;
    if (temp_claimed[i].compare_exchange_strong(expected, true)) {
      std::memcpy(temp_paths[i], path.c_str(), path.size() + 1);
      temp_ready[i].store(true);
      return i;
    }
  }
  return kTempSlots;
}

void UnregisterTemp(size_t slot) {
  if (slot >= kTempSlots) return;
  temp_ready[slot].store(false);
  temp_claimed[slot].store(false);
}

}  // namespace

void RemoveTemporaryFiles() {
  for (size_t i = 0; i < kTempSlots; ++i) {
    if (temp_ready[i].load()) ::unlink(temp_paths[i]);
  }
}

Status ProbeWritable(const std::string& folder) {
  const std::string probe = folder + "/.quarn-probe." + std::to_string(::getpid()) + ".tmp";
  const size_t slot = RegisterTemp(probe);
  std::unique_ptr<File> file;
  Status s = File::NewFile(probe, O_WRONLY | O_CREAT | O_TRUNC, 0666, &file);
  if (s.ok()) s = file->Append("quarn");
  if (s.ok()) s = file->Close();
  ::unlink(probe.c_str());
  UnregisterTemp(slot);
  return s;
}

Status WriteWhole(const std::string& path, const std::function<Status(BufferedWriter*)>& fill) {
  // Hidden, in the same folder (a rename cannot cross file systems), and
  // unique to this process, so a file under that name can only be left from
  // a killed run that had the same id.
  const size_t slash = path.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  std::string temp = path.substr(0, base);
  temp += '.';
  temp += path.substr(base);
  temp += '.';
  temp += std::to_string(::getpid());
  temp += ".tmp";
  ::unlink(temp.c_str());

  const size_t slot = RegisterTemp(temp);
  std::unique_ptr<File> file;
  Status s = File::NewFile(temp, O_WRONLY | O_CREAT | O_EXCL, 0666, &file);
  if (!s.ok()) {
    UnregisterTemp(slot);
    return s;
  }
  BufferedWriter writer(file.get());
  s = fill(&writer);
  if (s.ok()) s = writer.Flush();
  if (s.ok()) s = file->Sync();
  Status closed = file->Close();
  if (s.ok()) s = closed;
  if (s.ok() && ::rename(temp.c_str(), path.c_str()) != 0) {
    s = ErrnoStatus("cannot rename " + temp + " to " + path, errno);
  }
  if (!s.ok()) ::unlink(temp.c_str());
  UnregisterTemp(slot);
  return s;
}

Status File::NewFile(const std::string& filename, int flags, mode_t perm,
                     std::unique_ptr<File>* file) {
  file->reset();
  int fd;
  do {
    fd = ::open(filename.c_str(), flags | O_CLOEXEC, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ErrnoStatus(filename, errno);
  file->reset(new File(filename, fd));
  return Status::OK();
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Status File::Append(std::string_view data) {
  if (fd_ < 0) return Status::IoError(filename_ + ": file is closed");
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus(filename_, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::OK();
}

Status File::Sync() {
  if (fd_ < 0) return Status::IoError(filename_ + ": file is closed");
  if (::fsync(fd_) != 0) return ErrnoStatus(filename_, errno);
  return Status::OK();
}

Status File::Close() {
  if (fd_ < 0) return Status::IoError(filename_ + ": file is closed");
  const int fd = fd_;
  fd_ = -1;
  // close(2) must not be retried on EINTR on Linux: the descriptor is gone.
  if (::close(fd) != 0 && errno != EINTR) return ErrnoStatus(filename_, errno);
  return Status::OK();
}

}  // namespace storages
