// Pseudo-terminal pair for the serial tests.
#include "PtyPair.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

// Creates a pty pair, keeps the master and hands out the slave by path, so that a port can open it
// like a device. Environment variables set for the mapping are removed by the destructor. The
// master is non-blocking, which the read and write loops rely on: they stop or poll when a call
// moves nothing. openpty is declared by hand because its usual header brings in termios
// definitions that clash with asm/termbits.h.
extern "C" int openpty(int* amaster, int* aslave, char* name, const void* termp, const void* winp);

namespace qvtest {

PtyPair::PtyPair() {
  int slave = -1;
  char name[128] = {};
  if (openpty(&master_, &slave, name, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  // Only the path is kept; the slave descriptor is closed at once, so the pair itself does not
  // hold that side open.
  slavePath_ = name;
  ::close(slave);
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  ::fcntl(master_, F_SETFD, FD_CLOEXEC);
}

PtyPair::~PtyPair() {
  for (const auto& var : mapped_) ::unsetenv(var.c_str());
  // HangUp sets -1, which prevents a second close of a number that may belong to something else by
  // then.
  if (master_ >= 0) ::close(master_);
}

int PtyPair::OpenSlave() const {
  int fd = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open pty slave");
  termios2 t{};
  ::ioctl(fd, TCGETS2, &t);
  // Without these three lines the terminal layer could translate line ends, act on control
  // characters or echo input back to the master.
  t.c_iflag = 0;
  t.c_oflag = 0;
  t.c_lflag = 0;
  t.c_cflag = (t.c_cflag & ~(CSIZE | PARENB)) | CS8 | CREAD | CLOCAL;
  // With both at zero a read returns at once with whatever is queued.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  ::ioctl(fd, TCSETS2, &t);
  return fd;
}

void PtyPair::MapCom(int n) {
  std::string var = "QVTEL_COM" + std::to_string(n);
  ::setenv(var.c_str(), slavePath_.c_str(), 1);
  mapped_.push_back(var);
}

void PtyPair::Write(const std::vector<uint8_t>& bytes) const {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(master_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    // A full pty is waited for up to 2 s each time, not in total, so a long write goes on while
    // the other side keeps reading.
    pollfd p{master_, POLLOUT, 0};
    if (::poll(&p, 1, 2000) <= 0) throw std::runtime_error("pty master does not take data");
  }
}

void PtyPair::Write(const std::string& text) const { Write(std::vector<uint8_t>(text.begin(), text.end())); }

std::vector<uint8_t> PtyPair::ReadAvailable(int waitMs) const {
  std::vector<uint8_t> out;
  pollfd p{master_, POLLIN, 0};
  if (waitMs > 0) ::poll(&p, 1, waitMs);
  uint8_t buf[4096];
  for (;;) {
    ssize_t n = ::read(master_, buf, sizeof buf);
    // The usual way out is an empty queue, which a non-blocking read reports as -1. Errors end the
    // loop the same way, with the bytes read so far returned.
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

std::vector<uint8_t> PtyPair::ReadExactly(size_t count, int waitMs) const {
  std::vector<uint8_t> out;
  uint8_t buf[4096];
  while (out.size() < count) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, waitMs) <= 0) break;
    // Capped at what is still lacking, so bytes beyond count stay queued for the next read. The
    // result is shorter than count if a wait runs out.
    ssize_t n = ::read(master_, buf, std::min(sizeof buf, count - out.size()));
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

std::string PtyPair::ReadText(int waitMs) const {
  auto bytes = ReadAvailable(waitMs);
  return std::string(bytes.begin(), bytes.end());
}

void PtyPair::HangUp() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

bool PtyPair::WaitQueued(int probe, size_t count) {
  // The steady clock runs in real time, so a fake clock in the test does not stretch or stop this
  // limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    int queued = 0;
    ::ioctl(probe, FIONREAD, &queued);
    if (queued >= 0 && static_cast<size_t>(queued) >= count) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // With part of the data already there POLLIN is set at once; wait for the rest without it.
    pollfd p{probe, static_cast<short>(queued > 0 ? 0 : POLLIN), 0};
    ::poll(&p, 1, 1);
  }
}

PtyPair::Line PtyPair::ReadLine() const {
  termios2 t{};
  // On Linux this request on a pty master reports the settings of the slave side.
  if (::ioctl(master_, TCGETS2, &t) != 0) throw std::runtime_error("TCGETS2 on master failed");
  Line l{};
  // termios2 carries the speed as a plain number, so no table of speed codes is needed.
  l.baud = t.c_ospeed;
  l.cstopb = t.c_cflag & CSTOPB;
  l.crtscts = t.c_cflag & CRTSCTS;
  l.clocal = t.c_cflag & CLOCAL;
  l.parenb = t.c_cflag & PARENB;
  l.parodd = t.c_cflag & PARODD;
  l.cmspar = t.c_cflag & CMSPAR;
  unsigned cs = t.c_cflag & CSIZE;
  l.csize = cs == CS5 ? 5 : cs == CS6 ? 6 : cs == CS7 ? 7 : 8;
  l.ixon = t.c_iflag & IXON;
  l.ixoff = t.c_iflag & IXOFF;
  l.icanon = t.c_lflag & ICANON;
  l.echo = t.c_lflag & ECHO;
  l.opost = t.c_oflag & OPOST;
  l.vstart = t.c_cc[VSTART];
  l.vstop = t.c_cc[VSTOP];
  return l;
}

}  // namespace qvtest
