// UUCP lock files only.
#include "linux/SerialLockFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace qvlinux {
namespace {

// A lock file another program has created but not yet written reads as empty: it is held for
// this long after its last change before it counts as abandoned.
constexpr time_t kUnreadableLockGraceSeconds = 10;

// What a lock file says about its owner.
struct TLockOwner {
  bool exists = false;    // the file could be opened
  bool readable = false;  // it holds a pid in one of the two forms
  long long pid = 0;      // when readable; may be larger than any process id
  time_t changed = 0;     // its modification time
};

// The text form: ten digits padded with spaces and a newline (any amount of leading blanks and
// trailing white space). False for anything else, an empty file included.
bool ParseTextPid(const char* text, size_t n, long long& pid) {
  size_t i = 0;
  while (i < n && (text[i] == ' ' || text[i] == '\t')) ++i;
  const size_t digits = i;
  long long value = 0;
  for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Saturates rather than wraps: such a number names no process either way.
    value = value > (LLONG_MAX - 9) / 10 ? LLONG_MAX : value * 10 + (text[i] - '0');
  }
  if (i == digits) return false;
  for (; i < n; ++i)
    if (!std::isspace(static_cast<unsigned char>(text[i]))) return false;
  pid = value;
  return true;
}

TLockOwner ReadLockOwner(const std::string& path) {
  TLockOwner owner;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return owner;
  owner.exists = true;
  struct stat st {};
  if (::fstat(fd, &st) == 0) owner.changed = st.st_mtime;
  char text[32] = {};
  ssize_t n = ::read(fd, text, sizeof text);
  ::close(fd);
  if (n <= 0) return owner;
  const size_t len = static_cast<size_t>(n);
  if (ParseTextPid(text, len, owner.pid)) {
    owner.readable = true;
  } else if (len == sizeof(int32_t)) {
    // The older binary form: the pid as a 4-byte integer in the machine's byte order.
    int32_t binary = 0;
    std::memcpy(&binary, text, sizeof binary);
    owner.pid = binary;
    owner.readable = true;
  }
  return owner;
}

// A pid beyond what pid_t holds would wrap onto another process: it names none.
bool ProcessRuns(long long pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Whether the lock still keeps others out: its owner runs, or it cannot be read yet and is
// young enough to be one another program is still writing.
bool LockIsHeld(const TLockOwner& owner) {
  if (owner.readable) return ProcessRuns(owner.pid);
  const time_t now = ::time(nullptr);
  const time_t age = now >= owner.changed ? now - owner.changed : owner.changed - now;
  return age < kUnreadableLockGraceSeconds;
}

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
    const TLockOwner owner = ReadLockOwner(path);
    if (owner.exists && LockIsHeld(owner)) {
      err = EWOULDBLOCK;
      return false;
    }
    ::unlink(path.c_str());  // stale: its owner is gone, or it was never finished
  }
  err = EWOULDBLOCK;
  return false;
}

void ReleaseUucpLock(const std::string& lockPath) {
  if (lockPath.empty()) return;
  const TLockOwner owner = ReadLockOwner(lockPath);
  if (owner.readable && owner.pid == ::getpid()) ::unlink(lockPath.c_str());
}

}  // namespace qvlinux
