// POSIX file calls only: open/openat, read/write/lseek/ftruncate, fstat, unlink, utimensat and
// open-file-description locks, behind the Win32 file shapes of win/Files.h.
//
// Share modes: every handle holds shared OFD locks on marker bytes far past any real data, one
// for each thing it does ("has read", "has write") and each thing it denies ("denies read",
// "denies write"). An opener first places its own markers, then probes for the markers that
// clash with it; the later of two racing openers always sees the earlier one, so two clashing
// handles are never both admitted. OFD locks belong to the open description, so this holds
// inside one process too. Where the filesystem has no OFD locks nothing is enforced.
#include "win/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <utility>

#include "linux/PosixFileCalls.h"
#include "linux/PosixFilesInternal.h"
#include "win/Errors.h"
#include "win/Handles.h"

namespace win {
namespace posixfiles {

FdGuard::~FdGuard() {
  if (fd >= 0) ::close(fd);
}

}  // namespace posixfiles

namespace {

using namespace posixfiles;
using qvlinux::RetryEintr;

constexpr off_t kShareMarkers = LLONG_MAX - 64;
enum Marker : off_t { kHasRead = 0, kHasWrite = 1, kDeniesRead = 2, kDeniesWrite = 3 };

class FileObject : public HandleObject {
 public:
  FileObject(int fd, int lockFd, bool canRead, bool canWrite)
      : fd(fd), lockFd(lockFd), canRead(canRead), canWrite(canWrite) {}
  // The descriptors close when the last user lets go, so a read running on another thread never
  // meets a descriptor number that was closed and reused under it.
  ~FileObject() override {
    if (lockFd >= 0 && lockFd != fd) ::close(lockFd);
    if (fd >= 0) ::close(fd);
  }
  const int fd;
  const int lockFd;  // holds the share markers; needs read access
  const bool canRead, canWrite;
};

HANDLE Fail(DWORD code) {
  SetLastError(code);
  return INVALID_HANDLE_VALUE;
}

std::shared_ptr<FileObject> Lookup(HANDLE file) {
  if (file == INVALID_HANDLE_VALUE || !file) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return LookupHandle<FileObject>(file);
}

}  // namespace

void posixfiles::SplitName(const std::string& name, std::string& folder, std::string& base) {
  auto slash = name.find_last_of('/');
  if (slash == std::string::npos) {
    folder = ".";
    base = name;
  } else {
    folder = slash == 0 ? "/" : name.substr(0, slash);
    base = name.substr(slash + 1);
  }
}

namespace {

// Sets the last error for a failed open, unlink or stat of a name: a missing folder is 3, a
// missing last component 2.
DWORD NameError(int err, int dirFd, const std::string& name, bool noFollow) {
  if (err == ENOENT) {
    std::string folder, base;
    SplitName(name, folder, base);
    struct stat st{};
    bool folderThere = ::fstatat(dirFd, folder.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
    return ErrnoToWinError(err, folderThere && !base.empty() ? ErrnoOp::Open : ErrnoOp::OpenFolder);
  }
  return ErrnoToWinError(err, noFollow ? ErrnoOp::OpenNoFollow : ErrnoOp::Open);
}

}  // namespace

bool posixfiles::ValidName(const std::string& name) { return name.find('\0') == std::string::npos; }

bool posixfiles::ValidBaseName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && ValidName(name) &&
         name.find_first_of("/\\") == std::string::npos;
}

namespace {

flock Range(short type, Marker marker) {
  flock lock{};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = kShareMarkers + marker;
  lock.l_len = 1;
  lock.l_pid = 0;
  return lock;
}

enum class ShareResult { Admitted, Conflict, Unsupported };

ShareResult PlaceMarker(int fd, Marker marker) {
  flock lock = Range(F_RDLCK, marker);
  if (RetryEintr([&] { return ::fcntl(fd, F_OFD_SETLK, &lock); }) == 0) return ShareResult::Admitted;
  return errno == EAGAIN || errno == EACCES ? ShareResult::Conflict : ShareResult::Unsupported;
}

ShareResult HeldElsewhere(int fd, Marker marker, bool& held) {
  flock lock = Range(F_WRLCK, marker);
  if (RetryEintr([&] { return ::fcntl(fd, F_OFD_GETLK, &lock); }) != 0) return ShareResult::Unsupported;
  held = lock.l_type != F_UNLCK;
  return ShareResult::Admitted;
}

ShareResult ApplySharing(int lockFd, const Sharing& s) {
  const std::pair<bool, Marker> mine[] = {
      {s.read, kHasRead}, {s.write, kHasWrite}, {!s.othersRead, kDeniesRead}, {!s.othersWrite, kDeniesWrite}};
  for (auto [wanted, marker] : mine) {
    if (!wanted) continue;
    ShareResult r = PlaceMarker(lockFd, marker);
    if (r != ShareResult::Admitted) return r;
  }
  // What each of my markers clashes with when someone else holds it.
  const std::pair<bool, Marker> clashes[] = {
      {s.read, kDeniesRead}, {s.write, kDeniesWrite}, {!s.othersRead, kHasRead}, {!s.othersWrite, kHasWrite}};
  for (auto [wanted, marker] : clashes) {
    if (!wanted) continue;
    bool held = false;
    ShareResult r = HeldElsewhere(lockFd, marker, held);
    if (r != ShareResult::Admitted) return r;
    if (held) return ShareResult::Conflict;
  }
  return ShareResult::Admitted;
}

// A descriptor that may carry read locks on the same file: the file's own when it is readable,
// else a read-only reopen of it (-1 when that is not allowed: sharing is then not enforced).
int ReadableTwin(int fd, bool canRead) {
  if (canRead) return fd;
  std::string self = "/proc/self/fd/" + std::to_string(fd);
  return RetryEintr([&] { return ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); });
}

}  // namespace

HANDLE posixfiles::OpenAt(int dirFd, const std::string& name, int accessFlags, const Sharing& sharing,
                          uint32_t safety, bool truncate, mode_t createMode) {
  if (name.empty()) return Fail(ERROR_PATH_NOT_FOUND);
  if (!ValidName(name)) return Fail(ERROR_INVALID_NAME);
  bool noFollow = safety & fsNoFollow;
  int flags = accessFlags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (noFollow ? O_NOFOLLOW : 0);
  if (truncate && (safety & fsCreateNew)) flags |= O_EXCL;
  // Devices and FIFOs are refused before they are opened at all (opening one can act on it);
  // the check on the open descriptor below closes the gap of a name swapped in between.
  struct stat before{};
  if (::fstatat(dirFd, name.c_str(), &before, noFollow ? AT_SYMLINK_NOFOLLOW : 0) == 0 && !S_ISREG(before.st_mode) &&
      !S_ISLNK(before.st_mode))
    return Fail(ERROR_ACCESS_DENIED);
  FdGuard fd{RetryEintr([&] { return qvlinux::Calls().openat(dirFd, name.c_str(), flags, createMode); })};
  if (fd.fd < 0) {
    NameError(errno, dirFd, name, noFollow);
    return INVALID_HANDLE_VALUE;
  }
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0) {
    ErrnoToWinError(errno, ErrnoOp::Open);
    return INVALID_HANDLE_VALUE;
  }
  if (!S_ISREG(st.st_mode)) return Fail(ERROR_ACCESS_DENIED);  // directories, FIFOs, devices
  int fl = ::fcntl(fd.fd, F_GETFL);
  if (fl == -1 || ::fcntl(fd.fd, F_SETFL, fl & ~O_NONBLOCK) == -1) {
    ErrnoToWinError(errno, ErrnoOp::Open);
    return INVALID_HANDLE_VALUE;
  }
  int twin = ReadableTwin(fd.fd, sharing.read);
  FdGuard twinGuard{twin != fd.fd ? twin : -1};
  if (twin >= 0 && ApplySharing(twin, sharing) == ShareResult::Conflict) return Fail(ERROR_SHARING_VIOLATION);
  if (truncate && RetryEintr([&] { return ::ftruncate(fd.fd, 0); }) != 0) {
    ErrnoToWinError(errno, ErrnoOp::Write);
    return INVALID_HANDLE_VALUE;
  }
  twinGuard.Release();
  return RegisterHandle(std::make_shared<FileObject>(fd.Release(), twin, sharing.read, sharing.write));
}

int posixfiles::HandleFd(HANDLE file) {
  auto f = Lookup(file);
  return f ? f->fd : -1;
}

bool posixfiles::HasOpenHandles(int fd) {
  for (Marker marker : {kHasRead, kHasWrite, kDeniesRead, kDeniesWrite}) {
    bool held = false;
    if (HeldElsewhere(fd, marker, held) == ShareResult::Admitted && held) return true;
  }
  return false;
}

namespace {

// Decodes a mode word; false (87 set) for access 3 or sharing above $40.
bool DecodeMode(uint32_t mode, int& accessFlags, Sharing& s) {
  uint32_t access = mode & 3, share = mode & 0xF0;
  if (access > fmOpenReadWrite || share > fmShareDenyNone) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  static constexpr int kFlags[] = {O_RDONLY, O_WRONLY, O_RDWR};
  accessFlags = kFlags[access];
  s.read = access != fmOpenWrite;
  s.write = access != fmOpenRead;
  // Exclusive denies everything. Compatibility does too, except for a read-only open, which
  // denies only writing: readers of one file (two transfers sending it) do not keep each other
  // out, while nothing may change the file under them.
  bool readOnlyCompat = share == fmShareCompat && access == fmOpenRead;
  s.othersRead = share == fmShareDenyWrite || share == fmShareDenyNone || readOnlyCompat;
  s.othersWrite = share == fmShareDenyRead || share == fmShareDenyNone;
  return true;
}

// Runs an open relative to a folder opened for the purpose.
template <class F>
HANDLE InFolder(const std::string& folder, const std::string& baseName, F open) {
  if (!ValidBaseName(baseName)) return Fail(ERROR_INVALID_NAME);
  if (folder.empty() || !ValidName(folder)) return Fail(ERROR_PATH_NOT_FOUND);
  FdGuard dir{RetryEintr([&] { return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); })};
  if (dir.fd < 0) {
    ErrnoToWinError(errno, errno == ENOENT || errno == ENOTDIR ? ErrnoOp::OpenFolder : ErrnoOp::Open);
    return INVALID_HANDLE_VALUE;
  }
  return open(dir.fd);
}

int64_t DosFieldsToUnix(int year, int month, int day, int hour, int minute, int second) {
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) return -1;
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) || tm.tm_mday != day) return -1;  // e.g. 31 February
  return t;
}

}  // namespace

HANDLE FileOpen(const std::string& FileName, uint32_t Mode, uint32_t Safety) {
  int accessFlags = 0;
  Sharing sharing;
  if (!DecodeMode(Mode, accessFlags, sharing)) return INVALID_HANDLE_VALUE;
  return OpenAt(AT_FDCWD, FileName, accessFlags, sharing, Safety, false);
}

HANDLE FileCreate(const std::string& FileName, uint32_t Safety) {
  return OpenAt(AT_FDCWD, FileName, O_RDWR | O_CREAT, kCreateSharing, Safety, true);
}

HANDLE FileOpenIn(const std::string& Folder, const std::string& BaseName, uint32_t Mode) {
  int accessFlags = 0;
  Sharing sharing;
  if (!DecodeMode(Mode, accessFlags, sharing)) return INVALID_HANDLE_VALUE;
  return InFolder(Folder, BaseName,
                  [&](int dir) { return OpenAt(dir, BaseName, accessFlags, sharing, fsNoFollow, false); });
}

HANDLE FileCreateIn(const std::string& Folder, const std::string& BaseName, uint32_t Safety) {
  return InFolder(Folder, BaseName, [&](int dir) {
    return OpenAt(dir, BaseName, O_RDWR | O_CREAT, kCreateSharing, Safety | fsNoFollow, true);
  });
}

int64_t FileRead(HANDLE File, void* Buffer, int64_t Count) {
  auto f = Lookup(File);
  if (!f) return -1;
  if (Count < 0) return SetLastError(ERROR_INVALID_PARAMETER), -1;
  if (!f->canRead) return SetLastError(ERROR_ACCESS_DENIED), -1;
  size_t n = static_cast<size_t>(std::min<int64_t>(Count, 0x7FFFF000));
  ssize_t got = RetryEintr([&] { return ::read(f->fd, Buffer, n); });
  if (got < 0) return ErrnoToWinError(errno, ErrnoOp::Read), -1;
  return got;
}

int64_t FileWrite(HANDLE File, const void* Buffer, int64_t Count) {
  auto f = Lookup(File);
  if (!f) return -1;
  if (Count < 0) return SetLastError(ERROR_INVALID_PARAMETER), -1;
  if (!f->canWrite) return SetLastError(ERROR_ACCESS_DENIED), -1;
  const auto* in = static_cast<const uint8_t*>(Buffer);
  int64_t done = 0;
  while (done < Count) {
    size_t n = static_cast<size_t>(std::min<int64_t>(Count - done, 0x7FFFF000));
    ssize_t put = RetryEintr([&] { return qvlinux::Calls().write(f->fd, in + done, n); });
    if (put <= 0) {
      ErrnoToWinError(put < 0 ? errno : EIO, ErrnoOp::Write);
      return done > 0 ? done : -1;  // a partial write reports what reached the file
    }
    done += put;
  }
  return done;
}

int64_t FileSeek(HANDLE File, int64_t Offset, int32_t Origin) {
  auto f = Lookup(File);
  if (!f) return -1;
  static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
  if (Origin < 0 || Origin > 2) return SetLastError(ERROR_INVALID_PARAMETER), -1;
  off_t pos = ::lseek(f->fd, Offset, kWhence[Origin]);
  if (pos < 0) return ErrnoToWinError(errno, ErrnoOp::Seek), -1;
  return pos;
}

BOOL FileSetEndOfFile(HANDLE File) {
  auto f = Lookup(File);
  if (!f) return FALSE;
  if (!f->canWrite) return SetLastError(ERROR_ACCESS_DENIED), FALSE;
  off_t pos = ::lseek(f->fd, 0, SEEK_CUR);
  if (pos < 0 || RetryEintr([&] { return ::ftruncate(f->fd, pos); }) != 0)
    return ErrnoToWinError(errno, ErrnoOp::Write), FALSE;
  return TRUE;
}

int64_t FileGetSize(HANDLE File) {
  TFileIdentity id;
  return FileGetIdentity(File, id) ? id.Size : -1;
}

void FileClose(HANDLE File) {
  if (File != INVALID_HANDLE_VALUE && File) CloseHandle(File);
}

BOOL FileGetIdentity(HANDLE File, TFileIdentity& Identity) {
  auto f = Lookup(File);
  if (!f) return FALSE;
  struct stat st{};
  if (::fstat(f->fd, &st) != 0) return ErrnoToWinError(errno, ErrnoOp::Read), FALSE;
  Identity.Device = st.st_dev;
  Identity.Inode = st.st_ino;
  Identity.Size = st.st_size;
  return TRUE;
}

BOOL DeleteFile(const std::string& FileName) {
  if (FileName.empty()) return SetLastError(ERROR_PATH_NOT_FOUND), FALSE;
  if (!ValidName(FileName)) return SetLastError(ERROR_INVALID_NAME), FALSE;
  if (RetryEintr([&] { return ::unlink(FileName.c_str()); }) != 0) {
    NameError(errno, AT_FDCWD, FileName, false);
    return FALSE;
  }
  return TRUE;
}

BOOL DeleteFileIfSame(const std::string& FileName, const TFileIdentity& Identity) {
  if (FileName.empty() || !ValidName(FileName)) return SetLastError(ERROR_FILE_NOT_FOUND), FALSE;
  std::string folder, base;
  SplitName(FileName, folder, base);
  if (!ValidBaseName(base)) return SetLastError(ERROR_FILE_NOT_FOUND), FALSE;
  FdGuard dir{RetryEintr([&] { return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); })};
  if (dir.fd < 0) return ErrnoToWinError(errno, ErrnoOp::OpenFolder), FALSE;
  struct stat st{};
  if (::fstatat(dir.fd, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return ErrnoToWinError(errno, ErrnoOp::Open), FALSE;
  if (!S_ISREG(st.st_mode) || st.st_dev != Identity.Device || st.st_ino != Identity.Inode)
    return SetLastError(ERROR_FILE_NOT_FOUND), FALSE;
  if (RetryEintr([&] { return ::unlinkat(dir.fd, base.c_str(), 0); }) != 0) return ErrnoToWinError(errno, ErrnoOp::Open), FALSE;
  return TRUE;
}

bool FileExists(const std::string& FileName) {
  struct stat st{};
  return ValidName(FileName) && ::stat(FileName.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int64_t DosDateToUnix(int32_t Age) {
  auto a = static_cast<uint32_t>(Age);
  return DosFieldsToUnix(1980 + static_cast<int>(a >> 25), (a >> 21) & 15, (a >> 16) & 31, (a >> 11) & 31,
                         (a >> 5) & 63, (a & 31) * 2);
}

int32_t UnixToDosDate(int64_t UnixSeconds) {
  std::time_t t = static_cast<std::time_t>(UnixSeconds);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return 0;
  int year = tm.tm_year + 1900;
  if (year < 1980 || year > 2107) return 0;  // outside what the packing holds
  uint32_t v = (static_cast<uint32_t>(year - 1980) << 25) | (static_cast<uint32_t>(tm.tm_mon + 1) << 21) |
               (static_cast<uint32_t>(tm.tm_mday) << 16) | (static_cast<uint32_t>(tm.tm_hour) << 11) |
               (static_cast<uint32_t>(tm.tm_min) << 5) | (static_cast<uint32_t>(tm.tm_sec) / 2);
  return static_cast<int32_t>(v);
}

int32_t FileAge(const std::string& FileName) {
  struct stat st{};
  if (FileName.empty() || !ValidName(FileName)) return SetLastError(ERROR_PATH_NOT_FOUND), -1;
  if (::stat(FileName.c_str(), &st) != 0) return NameError(errno, AT_FDCWD, FileName, false), -1;
  if (!S_ISREG(st.st_mode)) return SetLastError(ERROR_ACCESS_DENIED), -1;
  return UnixToDosDate(st.st_mtime);
}

int32_t FileGetDate(HANDLE File) {
  int64_t t = 0;
  return FileGetUnixTime(File, t) ? UnixToDosDate(t) : -1;
}

int32_t FileSetDate(HANDLE File, int32_t Age) {
  int64_t t = DosDateToUnix(Age);
  if (t < 0) return static_cast<int32_t>(ERROR_INVALID_PARAMETER);
  return FileSetUnixTime(File, t) ? 0 : static_cast<int32_t>(GetLastError());
}

BOOL FileGetUnixTime(HANDLE File, int64_t& UnixSeconds) {
  auto f = Lookup(File);
  if (!f) return FALSE;
  struct stat st{};
  if (::fstat(f->fd, &st) != 0) return ErrnoToWinError(errno, ErrnoOp::Read), FALSE;
  UnixSeconds = st.st_mtime;
  return TRUE;
}

BOOL FileSetUnixTime(HANDLE File, int64_t UnixSeconds) {
  auto f = Lookup(File);
  if (!f) return FALSE;
  timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(UnixSeconds), 0}};
  if (::futimens(f->fd, times) != 0) return ErrnoToWinError(errno, ErrnoOp::Write), FALSE;
  return TRUE;
}

}  // namespace win
