// Helpers for the POSIX file backends: the one EINTR retry loop, and the table of system calls
// through which a finished file is written and put in place. close() never goes through the
// retry loop (a close interrupted by a signal has still released the descriptor).
//
// The table exists so that the filesystems users save to can be stood in for: one without hard
// links or RENAME_NOREPLACE (vfat, exFAT, many FUSE and network mounts), one that fills up
// during a write, one whose rename fails. Each member has the system call's own shape and
// errno convention.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <functional>

namespace qvlinux {

// Repeats a system call for as long as a signal interrupts it (-1 with EINTR).
template <class F>
auto RetryEintr(F call) {
  decltype(call()) result;
  do {
    result = call();
  } while (result == -1 && errno == EINTR);
  return result;
}

struct FileCalls {
  std::function<int(int dir, const char* name, int flags, mode_t mode)> openat;
  std::function<ssize_t(int fd, const void* data, size_t size)> write;
  std::function<int(int fd)> fsync;
  std::function<int(int fromDir, const char* from, int toDir, const char* to, unsigned flags)> renameat2;
  std::function<int(int fromDir, const char* from, int toDir, const char* to, int flags)> linkat;
  std::function<int(int dir, const char* name, int flags)> unlinkat;
  std::function<int(int fd, mode_t mode)> fchmod;
  std::function<int(int fd, uid_t owner, gid_t group)> fchown;
};

// The calls in force: the system's own unless a ScopedFileCalls stands in for some.
const FileCalls& Calls();
// The system's own calls, for a stand-in that fails some cases and passes the rest on.
const FileCalls& SystemCalls();

// Puts the members set in `calls` in force until the object goes; members left empty keep the
// call that was in force. Used from one thread while no file operation runs on another.
class ScopedFileCalls {
 public:
  explicit ScopedFileCalls(const FileCalls& calls);
  ~ScopedFileCalls();
  ScopedFileCalls(const ScopedFileCalls&) = delete;
  ScopedFileCalls& operator=(const ScopedFileCalls&) = delete;

 private:
  FileCalls saved_;
};

}  // namespace qvlinux
