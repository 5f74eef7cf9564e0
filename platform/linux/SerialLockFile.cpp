// UUCP lock files only.
#include "linux/SerialLockFile.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace qvlinux {
namespace {

// The pid in a lock file, 0 when unreadable.
long ReadLockPid(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[32] = {};
  ssize_t n = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (n <= 0) return 0;
  return std::strtol(text, nullptr, 10);
}

bool ProcessRuns(long pid) { return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM); }

}  // namespace

std::string UucpLockDir() {
  const char* dir = std::getenv("QVTEL_LOCK_DIR");
  return dir && *dir ? dir : "/var/lock";
}

std::string UucpLockPath(const std::string& devicePath) {
  // One device under two names (a link) must share one lock.
  char real[PATH_MAX];
  std::string name = ::realpath(devicePath.c_str(), real) ? real : devicePath;
  if (name.rfind("/dev/", 0) == 0) name.erase(0, 5);
  for (char& c : name)
    if (c == '/') c = '_';
  return UucpLockDir() + "/LCK.." + name;
}

bool AcquireUucpLock(const std::string& devicePath, std::string& lockPath, int& err) {
  lockPath.clear();
  const std::string path = UucpLockPath(devicePath);
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      char text[16];
      int len = std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(::getpid()));
      bool ok = ::write(fd, text, static_cast<size_t>(len)) == len;
      ::close(fd);
      if (!ok) {
        ::unlink(path.c_str());
        return true;  // an unwritable lock folder only loses the courtesy to other programs
      }
      lockPath = path;
      return true;
    }
    if (errno != EEXIST) return true;  // no usable lock folder: flock alone guards the device
    long pid = ReadLockPid(path);
    if (ProcessRuns(pid)) {
      err = EWOULDBLOCK;
      return false;
    }
    ::unlink(path.c_str());  // stale: its owner is gone
  }
  err = EWOULDBLOCK;
  return false;
}

void ReleaseUucpLock(const std::string& lockPath) {
  if (!lockPath.empty() && ReadLockPid(lockPath) == ::getpid()) ::unlink(lockPath.c_str());
}

}  // namespace qvlinux
