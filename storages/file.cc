#include "storages/file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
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
  if (buffer_.empty() && data.size() >= kFlushAt) return file_->Append(data);  // no copy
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

Status TempFile::Create(const std::string& folder, std::unique_ptr<TempFile>* file) {
  file->reset();
  std::string path = folder + "/.quarn-spill-XXXXXX";
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoStatus("cannot make a temporary file in " + folder, errno);
  // Gone from the folder at once: nothing is left behind on any way out.
  ::unlink(path.c_str());
  file->reset(new TempFile(fd));
  return Status::OK();
}

TempFile::~TempFile() { ::close(fd_); }

Status TempFile::Append(std::string_view data) {
  size_ += data.size();
  if (buffer_.size() + data.size() > kBufferBytes) {
    Status s = Flush();
    if (!s.ok()) return s;
    if (data.size() >= kBufferBytes) return Write(data);
  }
  // Reserved whole, so that the buffer never grows past kBufferBytes by
  // doubling.
  if (buffer_.capacity() < kBufferBytes) buffer_.reserve(kBufferBytes);
  buffer_ += data;
  return Status::OK();
}

Status TempFile::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoStatus("cannot write a temporary file", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status::OK();
}

Status TempFile::Flush() {
  Status s = Write(buffer_);
  // Freed, not only emptied: a run holds many scratch files that wait to be
  // read, and their buffers would otherwise count against no ceiling.
  std::string().swap(buffer_);
  return s;
}

Status TempFile::ReadAt(uint64_t offset, char* buf, size_t n, size_t* got) const {
  *got = 0;
  while (true) {
    const ssize_t r = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return ErrnoStatus("cannot read a temporary file", errno);
    *got = static_cast<size_t>(r);
    return Status::OK();
  }
}

Status TempFile::Truncate() {
  std::string().swap(buffer_);
  size_ = 0;
  if (::ftruncate(fd_, 0) != 0) return ErrnoStatus("cannot truncate a temporary file", errno);
  return Status::OK();
}

bool TempFileReader::Fill(Status* status) {
  if (begin_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == buffer_.size()) buffer_.resize(std::max<size_t>(buffer_.size() * 2, 64));
  size_t got = 0;
  *status = file_->ReadAt(offset_, buffer_.data() + end_, buffer_.size() - end_, &got);
  if (!status->ok()) return false;
  offset_ += got;
  end_ += got;
  return got > 0;
}

bool TempFileReader::Read(size_t n, std::string* out, Status* status) {
  *status = Status::OK();
  while (end_ - begin_ < n) {
    const size_t had = end_ - begin_;
    if (!Fill(status)) {
      if (status->ok() && had > 0)
        *status = Status::IoError("a temporary file ends inside a record");
      return false;
    }
  }
  out->assign(buffer_.data() + begin_, n);
  begin_ += n;
  return true;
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
  // Large reports leave for the disk as they are written, not all at the
  // Sync before the rename.
  file->WriteBackEvery(8 << 20);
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
    appended_ += static_cast<uint64_t>(n);
  }
  if (write_back_every_ > 0 && appended_ - written_back_ >= write_back_every_) {
    // Only a hint: a failure to write shows at Sync.
    (void)::sync_file_range(fd_, static_cast<off_t>(written_back_),
                            static_cast<off_t>(appended_ - written_back_), SYNC_FILE_RANGE_WRITE);
    written_back_ = appended_;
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
