// Pseudo-terminal pairs for the simulated exchange: posix pty calls and termios only.
#include "sim/SimPty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include "win/Comm.h"

namespace sim {

bool OpenRawPtyPair(int& master, int& slave) {
  // Both stay -1 until the whole pair is open, so after a failure the caller has nothing to close.
  master = slave = -1;
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return false;
  char name[128];
  if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
    close(m);
    return false;
  }
  int s = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (s < 0) {
    close(m);
    return false;
  }
  termios t{};
  if (tcgetattr(s, &t) == 0) {
    cfmakeraw(&t);
    // With both at 0 a read returns at once with whatever has arrived.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    tcsetattr(s, TCSANOW, &t);
  }
  // The existing flags are read first so that adding O_NONBLOCK does not clear them.
  fcntl(m, F_SETFL, fcntl(m, F_GETFL) | O_NONBLOCK);
  master = m;
  slave = s;
  return true;
}

win::HANDLE CommHandleOverDup(int fd) {
  if (fd < 0) return win::HANDLE{};
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return win::HANDLE{};
  win::HANDLE h = win::CommAdoptFd(copy);
  if (h == win::INVALID_HANDLE_VALUE) {
    // The handle did not take the duplicate, so it is closed here; the caller's fd is untouched.
    close(copy);
    return win::HANDLE{};
  }
  return h;
}

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  // Resetting to -1 makes a second call harmless.
  fd = -1;
}

}  // namespace sim
