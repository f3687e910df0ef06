#include "storages/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace storages {

Status ErrnoStatus(std::string_view context, int err) {
  std::string msg(context);
  msg += ": ";
  msg += std::strerror(err);
  return Status::IoError(msg);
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
