// Fuzz target: a serial device's lock file as another program may have written it (text or
// binary pid, empty, half written, garbage). Taking the device's lock must either leave that
// file exactly as it was (the device is held) or replace it with this process's own lock, which
// releasing removes again.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "PrivateFolder.h"
#include "linux/SerialLockFile.h"

namespace {

constexpr const char* kDevice = "/dev/qvtel-fuzz-tty";

// The lock folder is the program's private folder.
void UsePrivateLockFolder() {
  static const bool done = [] { return setenv("QVTEL_LOCK_DIR", qvfuzz::PrivateFolder().c_str(), 1) == 0; }();
  (void)done;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  UsePrivateLockFolder();
  const std::string path = qvlinux::UucpLockPath(kDevice);
  const std::string theirs(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << theirs;
  }
  std::string lockPath;
  int err = 0;
  if (!qvlinux::AcquireUucpLock(kDevice, lockPath, err)) {
    if (ReadFile(path) != theirs) Fail("a lock that is still held was changed");
  } else {
    char ours[16];
    std::snprintf(ours, sizeof ours, "%10ld\n", static_cast<long>(getpid()));
    if (lockPath != path || ReadFile(path) != ours) Fail("the lock taken does not hold this process's pid");
    qvlinux::ReleaseUucpLock(lockPath);
    if (access(path.c_str(), F_OK) == 0) Fail("the released lock is still there");
  }
  unlink(path.c_str());
  return 0;
}
