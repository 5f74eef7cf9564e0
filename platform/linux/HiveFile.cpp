// POSIX file calls only, for the registry's hive files: folder lookup and creation, whole-file
// reads, atomic replacement and flock.
#include "linux/HiveFile.h"
#include "linux/PosixFileCalls.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace qvlinux {
namespace {

// Unset and set-but-empty variables both come back as "", so the callers' empty() tests fall
// through to the next choice in either case.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string HomeFolder() {
  std::string home = Env("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// One write may take only part of the data, so each pass continues at done: if the first of 10000
// bytes takes 4096, the second offers the remaining 5904. On failure the bytes already written
// stay in the file, and the caller has to discard it.
int WriteAll(int fd, const std::string& content) {
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = RetryEintr([&] { return ::write(fd, content.data() + done, content.size() - done); });
    if (n < 0) return errno;
    done += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

// QVTEL_CONFIG_DIR is used exactly as given, even when relative, with no "/qvtel" appended.
std::string RegistryFolder() {
  std::string own = Env("QVTEL_CONFIG_DIR");
  if (!own.empty()) return own;
  std::string xdg = Env("XDG_CONFIG_HOME");
  if (!xdg.empty() && xdg[0] == '/') return xdg + "/qvtel";  // a relative value is to be ignored
  return HomeFolder() + "/.config/qvtel";
}

// Parents come first by recursion: for "/a/b/c" it descends through "/a/b" to "/a" and stops
// there, because the only slash left is at position 0. Each mkdir then runs on the way back up.
int EnsureFolder(const std::string& folder) {
  if (folder.empty()) return ENOENT;
  struct stat st{};
  if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
  auto slash = folder.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (int err = EnsureFolder(folder.substr(0, slash))) return err;
  }
  // Another process may create the folder between the stat above and this call, so EEXIST counts
  // as success.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return 0;
}

int ReadWholeFile(const std::string& path, size_t maxBytes, std::string& content) {
  content.clear();
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The type is checked
  // afterwards on the descriptor, so the check concerns the very file that is read.
  int fd = RetryEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); });
  if (fd < 0) return errno;
  int err = 0;
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  } else if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    err = EFBIG;
  } else {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      ssize_t n = RetryEintr([&] { return ::read(fd, buffer.data(), buffer.size()); });
      if (n < 0) {
        err = errno;
        break;
      }
      if (n == 0) break;
      content.append(buffer.data(), static_cast<size_t>(n));
      if (content.size() > maxBytes) {  // grew while we read
        err = EFBIG;
        break;
      }
    }
  }
  ::close(fd);
  // A caller never sees a partly read hive: content is empty after every failure.
  if (err) content.clear();
  return err;
}

int ReplaceFileAtomically(const std::string& path, const std::string& content) {
  auto slash = path.find_last_of('/');
  // The folder is needed for the final fsync: "hive" gives ".", "/hive" gives "/", and "/a/hive"
  // gives "/a".
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string temp = path + ".XXXXXX";
  // mkostemp writes the chosen name over the X's, so it needs a writable, null-terminated buffer.
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return errno;
  int err = WriteAll(fd, content);
  // The data must be on disk before the rename; otherwise a crash could leave the final name on an
  // incomplete file.
  if (!err && RetryEintr([&] { return ::fsync(fd); }) != 0) err = errno;
  if (::close(fd) != 0 && !err) err = errno;
  if (!err && ::rename(name.data(), path.c_str()) != 0) err = errno;
  if (err) {
    ::unlink(name.data());
    return err;
  }
  // The new content is already in place here, so a failure to open or sync the folder is not
  // reported.
  int dir = RetryEintr([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (dir >= 0) {
    RetryEintr([&] { return ::fsync(dir); });  // makes the rename itself durable
    ::close(dir);
  }
  return 0;
}

// Waits without a time limit until the present holder lets go. Nothing is thrown, so the caller
// must look at Error() before relying on the lock.
FileLock::FileLock(const std::string& path) {
  fd_ = RetryEintr([&] { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600); });
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
  if (RetryEintr([&] { return ::flock(fd_, LOCK_EX); }) != 0) {
    error_ = errno;
    ::close(fd_);
    fd_ = -1;
  }
}

// The lock file is left on disk. Unlinking it would let one process lock the old file while
// another locks a newly created one.
FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace qvlinux
