// The table of file system calls, with the system's own calls as its default.
#include "linux/PosixFileCalls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

namespace qvlinux {
namespace {

FileCalls MakeSystemCalls() {
  FileCalls c;
  c.openat = [](int dir, const char* name, int flags, mode_t mode) { return ::openat(dir, name, flags, mode); };
  c.write = [](int fd, const void* data, size_t size) { return ::write(fd, data, size); };
  c.fsync = [](int fd) { return ::fsync(fd); };
  c.renameat2 = [](int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    return ::renameat2(fromDir, from, toDir, to, flags);
  };
  c.linkat = [](int fromDir, const char* from, int toDir, const char* to, int flags) {
    return ::linkat(fromDir, from, toDir, to, flags);
  };
  c.unlinkat = [](int dir, const char* name, int flags) { return ::unlinkat(dir, name, flags); };
  c.fchmod = [](int fd, mode_t mode) { return ::fchmod(fd, mode); };
  c.fchown = [](int fd, uid_t owner, gid_t group) { return ::fchown(fd, owner, group); };
  return c;
}

FileCalls& InForce() {
  static FileCalls calls = MakeSystemCalls();
  return calls;
}

template <class F>
void TakeIfSet(F& into, const F& from) {
  if (from) into = from;
}

}  // namespace

const FileCalls& Calls() { return InForce(); }

const FileCalls& SystemCalls() {
  static const FileCalls calls = MakeSystemCalls();
  return calls;
}

ScopedFileCalls::ScopedFileCalls(const FileCalls& calls) : saved_(InForce()) {
  FileCalls& now = InForce();
  TakeIfSet(now.openat, calls.openat);
  TakeIfSet(now.write, calls.write);
  TakeIfSet(now.fsync, calls.fsync);
  TakeIfSet(now.renameat2, calls.renameat2);
  TakeIfSet(now.linkat, calls.linkat);
  TakeIfSet(now.unlinkat, calls.unlinkat);
  TakeIfSet(now.fchmod, calls.fchmod);
  TakeIfSet(now.fchown, calls.fchown);
}

ScopedFileCalls::~ScopedFileCalls() { InForce() = saved_; }

}  // namespace qvlinux
