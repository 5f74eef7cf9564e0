// Finished files put in place: temporary files beside their targets, the one placing function,
// and the removal of what killed processes left behind.
//
// Placing without replacing tries, in order: renameat2 with RENAME_NOREPLACE; a hard link and
// the removal of the temporary name (filesystems without that flag); an exclusive create of the
// target and a copy of the content (filesystems with neither: vfat, exFAT, many FUSE and
// network mounts). Every step refuses an existing name itself, so a file that appears meanwhile
// is never replaced.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "linux/PosixFileCalls.h"
#include "linux/PosixFilesInternal.h"
#include "win/Errors.h"
#include "win/Files.h"

namespace win {
namespace {

using namespace posixfiles;
using qvlinux::Calls;
using qvlinux::RetryEintr;

constexpr int kMaxLinks = 40;       // as the kernel's own limit on a chain of symbolic links
constexpr int kNameAttempts = 16;   // random temporary names tried before giving up
constexpr size_t kCopyChunk = 1 << 16;

// A tag of this host: in a folder shared over the network, only the host whose processes made
// a temporary file judges whether its maker has ended.
uint32_t HostTag() {
  static const uint32_t tag = [] {
    char name[256] = {};
    ::gethostname(name, sizeof name - 1);
    uint32_t h = 2166136261u;  // FNV-1a
    for (const char* p = name; *p; ++p) h = (h ^ static_cast<uint8_t>(*p)) * 16777619u;
    return h;
  }();
  return tag;
}

std::string TempBaseName(uint32_t host, long pid, uint32_t random) {
  char name[64];
  std::snprintf(name, sizeof name, ".qvpart-%08x-%ld-%08x", host, pid, random);
  return name;
}

// The process that made a temporary file of this host by its name, or 0 for any other name.
pid_t TempMaker(const char* name) {
  unsigned host = 0, random = 0;
  long pid = 0;
  if (std::sscanf(name, ".qvpart-%8x-%ld-%8x", &host, &pid, &random) != 3) return 0;
  // Only the exact form counts: no other padding, sign or trailing text.
  if (pid <= 0 || pid > INT_MAX || TempBaseName(host, pid, random) != name || host != HostTag()) return 0;
  return static_cast<pid_t>(pid);
}

bool ProcessLives(pid_t pid) { return pid == ::getpid() || ::kill(pid, 0) == 0 || errno == EPERM; }

// errno values that say a filesystem lacks a call, not that the call failed on this file.
bool Unsupported(int err) { return err == EINVAL || err == ENOSYS || err == ENOTSUP || err == EOPNOTSUPP; }
bool NoHardLinks(int err) { return Unsupported(err) || err == EPERM || err == EMLINK || err == EXDEV; }

BOOL Failed(int err, ErrnoOp op) {
  ErrnoToWinError(err, op);
  return FALSE;
}

// The name of the file Target stands for: Target, or the end of the chain of symbolic links at
// it (which need not exist yet). False with 1921 for a loop.
bool FollowLinks(const std::string& target, std::string& file) {
  file = target;
  for (int n = 0; n < kMaxLinks; ++n) {
    char to[PATH_MAX];
    ssize_t length = ::readlink(file.c_str(), to, sizeof to);
    if (length < 0 || static_cast<size_t>(length) >= sizeof to) return true;  // not a link
    std::string next(to, static_cast<size_t>(length));
    if (next.empty()) return true;
    if (next[0] != '/') {
      std::string folder, base;
      SplitName(file, folder, base);
      next = folder + "/" + next;
    }
    file = next;
  }
  SetLastError(ERROR_CANT_RESOLVE_FILENAME);
  return false;
}

// Opens the folder of Name for operations relative to it (and for flushing it); -1 with the
// last error set. Base receives the last name component.
int OpenFolderOf(const std::string& name, std::string& base) {
  std::string folder;
  SplitName(name, folder, base);
  if (!ValidBaseName(base)) return SetLastError(ERROR_INVALID_NAME), -1;
  int fd = RetryEintr([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) ErrnoToWinError(errno, errno == ENOENT || errno == ENOTDIR ? ErrnoOp::OpenFolder : ErrnoOp::Open);
  return fd;
}

// Makes what was written to fd durable. A filesystem that cannot flush (it says so with one of
// the Unsupported numbers) is taken as it is.
bool Flush(int fd) {
  if (RetryEintr([&] { return Calls().fsync(fd); }) == 0 || Unsupported(errno)) return true;
  ErrnoToWinError(errno, ErrnoOp::Write);
  return false;
}

// Gives a new file the permissions, owner and group of the file it replaces, as far as this
// process may set them; a filesystem without them (vfat) keeps its own. Set-id bits are not
// carried over to content that is new.
void TakeAttributes(int fd, const struct stat& old) {
  struct stat now{};
  if (::fstat(fd, &now) == 0 && (now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
      Calls().fchown(fd, old.st_uid, old.st_gid) != 0)
    Calls().fchown(fd, static_cast<uid_t>(-1), old.st_gid);
  Calls().fchmod(fd, old.st_mode & 0777);
}

// Removes Name in Dir while it still names the file made as Made (leaves the last error alone).
void RemoveIfSame(int dir, const std::string& name, const struct stat& made) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == made.st_dev &&
      st.st_ino == made.st_ino)
    Calls().unlinkat(dir, name.c_str(), 0);
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t put = RetryEintr([&] { return Calls().write(fd, data, size); });
    if (put <= 0) {
      ErrnoToWinError(put < 0 ? errno : EIO, ErrnoOp::Write);
      return false;
    }
    data += put;
    size -= static_cast<size_t>(put);
  }
  return true;
}

bool CopyContent(int from, int to) {
  std::vector<char> buffer(kCopyChunk);
  for (off_t at = 0;;) {
    ssize_t got = RetryEintr([&] { return ::pread(from, buffer.data(), buffer.size(), at); });
    if (got < 0) return ErrnoToWinError(errno, ErrnoOp::Read), false;
    if (got == 0) return true;
    if (!WriteAll(to, buffer.data(), static_cast<size_t>(got))) return false;
    at += got;
  }
}

// The fallback of a filesystem without RENAME_NOREPLACE and hard links: the target is created
// exclusively and gets the content, times and permissions of the temporary file. On failure
// the half-made target goes again.
bool CopyInto(int temp, const struct stat& tempStat, int dir, const std::string& base) {
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY;
  FdGuard out{RetryEintr([&] { return Calls().openat(dir, base.c_str(), flags, tempStat.st_mode & 0777); })};
  if (out.fd < 0) {
    if (errno == EEXIST) SetLastError(ERROR_ALREADY_EXISTS);
    else ErrnoToWinError(errno, ErrnoOp::Open);
    return false;
  }
  struct stat made{};
  if (::fstat(out.fd, &made) != 0) return ErrnoToWinError(errno, ErrnoOp::Open), false;
  bool ok = CopyContent(temp, out.fd);
  if (ok) {
    const timespec times[2] = {tempStat.st_atim, tempStat.st_mtim};
    ::futimens(out.fd, times);  // a filesystem that keeps no such times keeps the content
    ok = Flush(out.fd);
  }
  if (::close(out.Release()) != 0 && ok) ok = (ErrnoToWinError(errno, ErrnoOp::Close), false);
  if (!ok) RemoveIfSame(dir, base, made);
  return ok;
}

bool PlaceNew(int tempDir, const std::string& tempBase, int temp, const struct stat& tempStat, int dir,
              const std::string& base) {
  if (RetryEintr([&] { return Calls().renameat2(tempDir, tempBase.c_str(), dir, base.c_str(), RENAME_NOREPLACE); }) == 0)
    return true;
  if (errno == EEXIST) return SetLastError(ERROR_ALREADY_EXISTS), false;
  if (!Unsupported(errno) && errno != EXDEV) return ErrnoToWinError(errno, ErrnoOp::Open), false;
  if (RetryEintr([&] { return Calls().linkat(tempDir, tempBase.c_str(), dir, base.c_str(), 0); }) == 0) {
    Calls().unlinkat(tempDir, tempBase.c_str(), 0);
    return true;
  }
  if (errno == EEXIST) return SetLastError(ERROR_ALREADY_EXISTS), false;
  if (!NoHardLinks(errno)) return ErrnoToWinError(errno, ErrnoOp::Open), false;
  if (!CopyInto(temp, tempStat, dir, base)) return false;
  Calls().unlinkat(tempDir, tempBase.c_str(), 0);
  return true;
}

bool Replace(int tempDir, const std::string& tempBase, int temp, int dir, const std::string& base) {
  struct stat old{};
  if (::fstatat(dir, base.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) TakeAttributes(temp, old);
  if (RetryEintr([&] { return Calls().renameat2(tempDir, tempBase.c_str(), dir, base.c_str(), 0); }) != 0)
    return ErrnoToWinError(errno, ErrnoOp::Open), false;
  return true;
}

}  // namespace

HANDLE FileCreateTemp(const std::string& Target, std::string& TempName, uint32_t Safety) {
  TempName.clear();
  if (Target.empty()) return SetLastError(ERROR_PATH_NOT_FOUND), INVALID_HANDLE_VALUE;
  if (!ValidName(Target)) return SetLastError(ERROR_INVALID_NAME), INVALID_HANDLE_VALUE;
  std::string file = Target, base;
  if (!(Safety & fsNoFollow) && !FollowLinks(Target, file)) return INVALID_HANDLE_VALUE;
  FdGuard dir{OpenFolderOf(file, base)};
  if (dir.fd < 0) return INVALID_HANDLE_VALUE;
  struct stat old{};
  bool replacing = ::fstatat(dir.fd, base.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
  // Created with at most the old file's permissions, so a private file's new content is never
  // readable by others, not even for a moment.
  mode_t mode = replacing ? (old.st_mode & 0777) : 0666;
  thread_local std::mt19937 random{std::random_device{}()};
  std::string folder, ignored;
  SplitName(file, folder, ignored);
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string name = TempBaseName(HostTag(), static_cast<long>(::getpid()), static_cast<uint32_t>(random()));
    HANDLE h = OpenAt(dir.fd, name, O_RDWR | O_CREAT, kCreateSharing, fsNoFollow | fsCreateNew, true, mode);
    if (h != INVALID_HANDLE_VALUE) {
      if (replacing) TakeAttributes(HandleFd(h), old);
      TempName = folder + "/" + name;
      return h;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) return INVALID_HANDLE_VALUE;
  }
  return INVALID_HANDLE_VALUE;
}

BOOL FilePlaceFinished(const std::string& TempName, const std::string& Target, DWORD Flags, uint32_t Safety) {
  if (TempName.empty() || Target.empty()) return SetLastError(ERROR_PATH_NOT_FOUND), FALSE;
  if (!ValidName(TempName) || !ValidName(Target)) return SetLastError(ERROR_INVALID_NAME), FALSE;
  const bool replace = Flags & MOVEFILE_REPLACE_EXISTING;
  std::string file = Target;
  if (replace && !(Safety & fsNoFollow) && !FollowLinks(Target, file)) return FALSE;
  std::string tempBase, base;
  FdGuard tempDir{OpenFolderOf(TempName, tempBase)};
  if (tempDir.fd < 0) return FALSE;
  FdGuard dir{OpenFolderOf(file, base)};
  if (dir.fd < 0) return FALSE;
  const int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  FdGuard temp{RetryEintr([&] { return Calls().openat(tempDir.fd, tempBase.c_str(), flags, 0); })};
  if (temp.fd < 0) return Failed(errno, ErrnoOp::OpenNoFollow);
  struct stat tempStat{};
  if (::fstat(temp.fd, &tempStat) != 0) return Failed(errno, ErrnoOp::Open);
  if (!S_ISREG(tempStat.st_mode)) return SetLastError(ERROR_ACCESS_DENIED), FALSE;
  // The content reaches the disk before any name points at it, and the name before success.
  if (!Flush(temp.fd)) return FALSE;
  bool placed = replace ? Replace(tempDir.fd, tempBase, temp.fd, dir.fd, base)
                        : PlaceNew(tempDir.fd, tempBase, temp.fd, tempStat, dir.fd, base);
  return placed && Flush(dir.fd) ? TRUE : FALSE;
}

BOOL MoveFileEx(const std::string& ExistingFileName, const std::string& NewFileName, DWORD Flags) {
  return FilePlaceFinished(ExistingFileName, NewFileName, Flags);
}

void FileRemoveLeftovers(const std::string& Folder) {
  if (Folder.empty() || !ValidName(Folder)) return;
  int fd = RetryEintr([&] { return ::open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return;
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    ::close(fd);
    return;
  }
  std::vector<std::string> ended;
  while (const dirent* entry = ::readdir(listing)) {
    pid_t maker = TempMaker(entry->d_name);
    if (maker != 0 && !ProcessLives(maker)) ended.emplace_back(entry->d_name);
  }
  for (const std::string& name : ended) {
    // A file still held open (its maker's id reused by a process in another namespace, say)
    // is in use: its share markers say so.
    FdGuard file{RetryEintr([&] {
      return ::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    })};
    struct stat st{};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || HasOpenHandles(file.fd)) continue;
    RemoveIfSame(fd, name, st);
  }
  ::closedir(listing);
}

}  // namespace win
