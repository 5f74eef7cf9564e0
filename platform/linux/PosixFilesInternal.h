// What the POSIX file backends share inside the layer: the descriptor guard, name checks and
// the one open that admits a descriptor as a handle (share markers, regular files only).
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

#include "win/Files.h"

namespace win::posixfiles {

// Closes a descriptor when a half-done operation gives up.
struct FdGuard {
  int fd;
  ~FdGuard();
  int Release() { return std::exchange(fd, -1); }
};

struct Sharing {
  bool read = false, write = false;              // what this handle does
  bool othersRead = false, othersWrite = false;  // what it lets others do
};
// FileCreate's: reads and writes, lets nobody else in.
constexpr Sharing kCreateSharing{true, true, false, false};

// Splits "a/b/c" into "a/b" and "c"; a bare name lives in ".".
void SplitName(const std::string& name, std::string& folder, std::string& base);
bool ValidName(const std::string& name);
bool ValidBaseName(const std::string& name);

// Opens (creating with createMode where the flags say so) and registers a file handle.
HANDLE OpenAt(int dirFd, const std::string& name, int accessFlags, const Sharing& sharing, uint32_t safety,
              bool truncate, mode_t createMode = 0666);

// The descriptor of an open file handle (valid while the handle is), or -1 with 6 set.
int HandleFd(HANDLE file);

// True while some open handle, in any process, holds share markers on the file of fd.
bool HasOpenHandles(int fd);

}  // namespace win::posixfiles
