// A library preloaded into the quarn binary by the report folder's tests:
// it tells them in what order the reports were renamed and their folder
// synced, and can make the folder's sync fail as a failing disk would.
//   QUARN_SHIM_LOG=PATH         appends "rename NAME" (the new file name,
//                               without its folder) and "sync FOLDER"
//                               lines to PATH
//   QUARN_SHIM_FAIL_FOLDER_SYNC fsync of a folder fails with EIO
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Log(const std::string& line) {
  const char* path = std::getenv("QUARN_SHIM_LOG");
  if (path == nullptr) return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace

extern "C" int fsync(int fd) {
  using Fsync = int (*)(int);
  static const auto real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    char link[64], target[PATH_MAX] = {};
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    Log("sync " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0));
    if (std::getenv("QUARN_SHIM_FAIL_FOLDER_SYNC") != nullptr) {
      errno = EIO;
      return -1;
    }
  }
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) {
  using Rename = int (*)(const char*, const char*);
  static const auto real = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
  const int rc = real(from, to);
  if (rc == 0) {
    const char* slash = std::strrchr(to, '/');
    Log(std::string("rename ") + (slash != nullptr ? slash + 1 : to));
  }
  return rc;
}
