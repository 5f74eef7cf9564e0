// UUCP lock files only: the "LCK..<device>" convention that tells other programs a serial device
// is in use. The file holds the owner's process id as ten ASCII digits and a newline (older
// programs write it as a 4-byte binary integer).
#pragma once

#include <string>

namespace qvlinux {

// The lock folder: QVTEL_LOCK_DIR when set, else /var/lock.
std::string UucpLockDir();
// The lock file's path for a device path, links resolved ("/dev/ttyS0" -> "<dir>/LCK..ttyS0", "/dev/pts/3" ->
// "<dir>/LCK..pts_3").
std::string UucpLockPath(const std::string& devicePath);

// Creates the lock file. A file left by a process that no longer runs is removed first; a file
// that holds no pid (empty, or not yet written by the program creating it) counts as held until
// it is 10 seconds old. The pid is read in the text form or the older 4-byte binary form. False
// with EWOULDBLOCK when a live process (this one included) holds it. When the folder is missing or not
// writable no file is made: true with lockPath "" (the device is still held through flock).
bool AcquireUucpLock(const std::string& devicePath, std::string& lockPath, int& err);
void ReleaseUucpLock(const std::string& lockPath);

}  // namespace qvlinux
