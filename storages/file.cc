#include "storages/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>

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

// A temporary name of quarn: "." + stem + "." + pid + ".tmp", or with
// "-" + attempt after the pid where an earlier name was taken.
std::string TempName(std::string_view stem, pid_t pid, uint64_t attempt) {
  std::string name = ".";
  name += stem;
  name += '.';
  name += std::to_string(pid);
  if (attempt > 0) {
    name += '-';
    name += std::to_string(attempt);
  }
  name += ".tmp";
  return name;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && s.size() <= 10 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A name was taken this many times in a row: someone makes them on purpose.
constexpr uint64_t kAttempts = 100;

// Creates a new file under one of the names name(attempt) gives, never
// through a link or over a file that is there (O_EXCL, O_NOFOLLOW): a name
// taken, by a planted link or anything else, is passed over for the next.
// Sets *path to the name used.
Status CreateExclusive(const std::function<std::string(uint64_t)>& name, int flags, mode_t perm,
                       std::unique_ptr<File>* file, std::string* path) {
  Status s;
  for (uint64_t attempt = 0; attempt < kAttempts; ++attempt) {
    *path = name(attempt);
    s = File::NewFile(*path, flags | O_CREAT | O_EXCL | O_NOFOLLOW, perm, file);
    if (s.ok() || errno != EEXIST) return s;
  }
  return s.Prefixed("every temporary name tried is taken");
}

}  // namespace

bool ParseTemporaryName(std::string_view name, pid_t* pid) {
  if (!name.starts_with('.') || !name.ends_with(".tmp")) return false;
  name.remove_prefix(1);
  name.remove_suffix(4);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view stem = name.substr(0, dot), id = name.substr(dot + 1);
  if (const size_t dash = id.find('-'); dash != std::string_view::npos) {
    if (!AllDigits(id.substr(dash + 1))) return false;
    id = id.substr(0, dash);
  }
  if (!AllDigits(id)) return false;
  const bool report =
      stem.starts_with("redis-analysis-") && (stem.ends_with(".csv") || stem.ends_with(".json") ||
                                              stem.ends_with(".html") || stem.ends_with(".prom"));
  if (!report && stem != "quarn-probe" && stem != "quarn-spill") return false;
  const uint64_t n = std::stoull(std::string(id));
  if (n == 0 || n > static_cast<uint64_t>(std::numeric_limits<pid_t>::max())) return false;
  *pid = static_cast<pid_t>(n);
  return true;
}

Status RemoveStaleTemporaryFiles(const std::string& folder, int* removed) {
  if (removed != nullptr) *removed = 0;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return ErrnoStatus("cannot list " + folder, errno);
  const int fd = ::dirfd(dir);
  const pid_t self = ::getpid();
  const auto now = std::chrono::system_clock::now();
  Status s;
  while (true) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (e == nullptr) {
      if (errno != 0) s = ErrnoStatus("cannot list " + folder, errno);
      break;
    }
    pid_t pid = 0;
    if (!ParseTemporaryName(e->d_name, &pid) || pid == self) continue;
    // Only a file of this user, never what a link points to, nor a link
    // or folder that someone placed under such a name.
    struct stat st {};
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    // A live process writes its temporary files all the time; one that
    // has not for a day is left over from a run whose pid was reused.
    const bool dead = ::kill(pid, 0) != 0 && errno == ESRCH;
    const auto modified = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (!dead && now - modified < std::chrono::hours(24)) continue;
    if (::unlinkat(fd, e->d_name, 0) == 0 && removed != nullptr) ++*removed;
  }
  ::closedir(dir);
  return s;
}

namespace {

// Clears folder of stale temporary files, once per process.
void ClearOnce(const std::string& folder) {
  static std::mutex mu;
  static std::set<std::string> cleared;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!cleared.insert(folder).second) return;
  }
  // A folder that cannot be listed is found out by the writes that follow.
  (void)RemoveStaleTemporaryFiles(folder, nullptr);
}

}  // namespace

void RemoveTemporaryFiles() {
  for (size_t i = 0; i < kTempSlots; ++i) {
    if (temp_ready[i].load()) ::unlink(temp_paths[i]);
  }
}

namespace {

// The registered mappings, for the SIGBUS handler: a fixed table, each slot
// claimed, filled and only then marked ready. The message of each is made
// when it is registered, since the handler may not allocate.
constexpr size_t kMappingSlots = 8192;
struct Mapping {
  std::atomic<bool> claimed{false};
  std::atomic<bool> ready{false};
  std::atomic<uintptr_t> begin{0}, end{0};
  std::atomic<const std::string*> message{nullptr};
};
Mapping mappings[kMappingSlots];
std::atomic<size_t> mapping_hint{0};

// The path as the tool's failure lines show text: control bytes as \xNN.
std::string ShownPath(std::string_view path) {
  std::string shown;
  for (const char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      shown += "\\x";
      shown += kHex[u >> 4];
      shown += kHex[u & 15];
    } else {
      shown += c;
    }
  }
  return shown;
}

void OnBusError(int signo, siginfo_t* info, void* context) {
  (void)context;
  const auto at = reinterpret_cast<uintptr_t>(info->si_addr);
  for (const Mapping& m : mappings) {
    if (!m.ready.load() || at < m.begin.load() || at >= m.end.load()) continue;
    const std::string* message = m.message.load();
    if (::isatty(STDERR_FILENO)) {
      const char clear[] = "\r\033[K";  // the progress line
      (void)!::write(STDERR_FILENO, clear, sizeof clear - 1);
    }
    (void)!::write(STDOUT_FILENO, message->data(), message->size());
    RemoveTemporaryFiles();
    ::_exit(1);
  }
  // Not a file cut short under quarn: a fault of its own, which keeps its
  // core: the default action, once the handler returns (the access faults
  // again; a SIGBUS sent by kill is raised again).
  ::signal(signo, SIG_DFL);
  ::raise(signo);
}

}  // namespace

size_t RegisterMapping(const void* data, size_t size, const std::string& path) {
  const size_t from = mapping_hint.load();
  for (size_t k = 0; k < kMappingSlots; ++k) {
    const size_t i = (from + k) % kMappingSlots;
    bool expected = false;
    if (!mappings[i].claimed.compare_exchange_strong(expected, true)) continue;
    Mapping& m = mappings[i];
    m.message.store(new std::string("something wrong: cannot read " + ShownPath(path) +
                                    ": it was cut short while it was read (another program "
                                    "truncated it, or its storage failed)\n"));
    m.begin.store(reinterpret_cast<uintptr_t>(data));
    m.end.store(reinterpret_cast<uintptr_t>(data) + size);
    m.ready.store(true);
    mapping_hint.store(i + 1);
    return i;
  }
  return kNoMapping;
}

void UnregisterMapping(size_t slot) {
  if (slot >= kMappingSlots) return;
  Mapping& m = mappings[slot];
  m.ready.store(false);
  // Only the thread that reads a mapping faults in it, and it reads it no
  // more: no handler holds this message now.
  std::unique_ptr<const std::string> message(m.message.exchange(nullptr));
  m.claimed.store(false);
}

void HandleMappedFileFaults() {
  struct sigaction sa {};
  sa.sa_sigaction = OnBusError;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO;
  sigaction(SIGBUS, &sa, nullptr);
}

Status TempFile::Create(const std::string& folder, std::unique_ptr<TempFile>* file) {
  file->reset();
  ClearOnce(folder);
  static std::atomic<uint64_t> made{0};
  const pid_t pid = ::getpid();
  std::unique_ptr<File> made_file;
  std::string path;
  Status s =
      CreateExclusive([&](uint64_t) { return folder + "/" + TempName("quarn-spill", pid, ++made); },
                      O_RDWR, 0600, &made_file, &path);
  if (!s.ok()) return s.Prefixed("cannot make a temporary file in " + folder);
  // Gone from the folder at once: nothing is left behind on any way out.
  ::unlink(path.c_str());
  file->reset(new TempFile(made_file->Release()));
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
  ClearOnce(folder);
  const pid_t pid = ::getpid();
  std::unique_ptr<File> file;
  std::string probe;
  Status s = CreateExclusive(
      [&](uint64_t attempt) { return folder + "/" + TempName("quarn-probe", pid, attempt); },
      O_WRONLY, 0666, &file, &probe);
  if (!s.ok()) return s;
  const size_t slot = RegisterTemp(probe);
  s = file->Append("quarn");
  if (s.ok()) s = file->Close();
  ::unlink(probe.c_str());
  UnregisterTemp(slot);
  return s;
}

Status WriteWhole(const std::string& path, const std::function<Status(BufferedWriter*)>& fill) {
  // Hidden, in the same folder (a rename cannot cross file systems), and
  // named after this process, so that a later run can tell a file left by
  // a killed one.
  const size_t slash = path.rfind('/');
  const size_t base = slash == std::string::npos ? 0 : slash + 1;
  const std::string folder = path.substr(0, base);
  const std::string stem = path.substr(base);
  const pid_t pid = ::getpid();
  std::unique_ptr<File> file;
  std::string temp;
  Status s =
      CreateExclusive([&](uint64_t attempt) { return folder + TempName(stem, pid, attempt); },
                      O_WRONLY, 0666, &file, &temp);
  if (!s.ok()) return s;
  const size_t slot = RegisterTemp(temp);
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

Status SyncFolder(const std::string& folder) {
  int fd;
  do {
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ErrnoStatus("cannot sync the folder " + folder, errno);
  Status s;
  if (::fsync(fd) != 0 && errno != EINVAL) {
    s = ErrnoStatus("cannot sync the folder " + folder, errno);
  }
  ::close(fd);
  return s;
}

Status File::NewFile(const std::string& filename, int flags, mode_t perm,
                     std::unique_ptr<File>* file) {
  file->reset();
  int fd;
  do {
    fd = ::open(filename.c_str(), flags | O_CLOEXEC, perm);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int err = errno;
    Status s = ErrnoStatus(filename, err);
    errno = err;  // for a caller that tells a name taken from a failure
    return s;
  }
  file->reset(new File(filename, fd));
  return Status::OK();
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

int File::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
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
