// termios and ioctl only: the terminal-device backend behind win/Comm.h.
// termios2 (TCGETS2/TCSETS2 with BOTHER) sets any rate, also those without a Bxxx constant; its
// header clashes with <termios.h>, so this file uses the kernel's definitions alone.
#include "linux/CommTermios.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "linux/SerialLockFile.h"

namespace qvlinux {
namespace {

// Drives serial ports and other descriptors through kernel calls, and watches a descriptor for
// input on a separate thread. A TermiosDevice is either opened by path, with locks taken and the
// old settings saved, or adopted from a descriptor that may be a terminal, socket or pipe. Read
// and Write work within a time limit and tell a hang-up from other failures. For a
// pseudo-terminal, a PtyFlowAccount found by the slave's device number lets OutQueue work out what
// the master has not taken. TermiosInputWatch calls back once and then waits for the next Arm.
int Ioctl(int fd, unsigned long request, void* arg) {
  int r;
  do {
    r = ::ioctl(fd, request, arg);
  } while (r < 0 && errno == EINTR);
  return r;
}

// A request this kind of descriptor does not know (pseudo-terminal, socket, pipe).
bool Unsupported(int err) { return err == ENOTTY || err == EINVAL || err == ENOTSUP; }

// Errors that mean the other side or the device has gone; Read and Write report them as HungUp
// instead of Failed.
bool HangUpErrno(int err) { return err == EIO || err == EPIPE || err == ENXIO || err == ENODEV || err == ECONNRESET; }

// Monotonic, so setting the system clock cannot stretch or cut a deadline.
int64_t MonotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1'000'000;
}

// poll on one descriptor; revents, 0 on time-out, -1 on failure (errno kept).
int PollOne(int fd, short events, int waitMs) {
  pollfd p{fd, events, 0};
  int r;
  do {
    // A negative wait is turned into 0, because poll would take it as "wait for ever".
    r = ::poll(&p, 1, waitMs < 0 ? 0 : waitMs);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return -1;
  return r == 0 ? 0 : p.revents;
}

// Polls an open device: false, with err set, when it is closed or cannot be polled.
bool PollDevice(int fd, short events, int waitMs, int& revents, int& err) {
  if (fd < 0) {
    err = EBADF;
    return false;
  }
  revents = PollOne(fd, events, waitMs);
  if (revents < 0) {
    err = errno;
    return false;
  }
  if (revents & POLLNVAL) {
    err = EBADF;
    return false;
  }
  return true;
}

// write() on a pipe whose reader has gone raises SIGPIPE, which ends the process; the channel
// reports EPIPE (hang-up) instead. A SIGPIPE that was already pending is left pending.
ssize_t WriteWithoutSigpipe(int fd, const void* data, size_t count) {
  sigset_t pipeOnly, previous, pending;
  ::sigemptyset(&pipeOnly);
  ::sigaddset(&pipeOnly, SIGPIPE);
  ::sigpending(&pending);
  // Must be read before the write: a SIGPIPE raised by it would merge with one already pending,
  // and the two could not be told apart afterwards.
  const bool wasPending = ::sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  ssize_t n = ::write(fd, data, count);
  const int err = errno;
  if (n < 0 && err == EPIPE && !wasPending) {
    // The signal is still blocked and pending here. Taking it with a zero time-out, before the old
    // mask returns, keeps it from being delivered.
    timespec zero{};
    ::sigtimedwait(&pipeOnly, nullptr, &zero);
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = err;
  return n;
}

tcflag_t SizeFlag(int dataBits) {
  switch (dataBits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
  }
}

// CMSPAR makes the parity bit constant: with PARODD it is always 1 (mark, code 3), without it
// always 0 (space, code 4). Codes 1 and 2 are odd and even.
tcflag_t ParityFlags(int parity) {
  switch (parity) {
    case 1: return PARENB | PARODD;
    case 2: return PARENB;
    case 3: return PARENB | CMSPAR | PARODD;
    case 4: return PARENB | CMSPAR;
    default: return 0;
  }
}

// The bits Apply expects to read back unchanged; a driver that cannot do one of them clears it
// without an error.
constexpr tcflag_t kLineBits = CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS;

bool RateClose(uint32_t wanted, uint32_t got) {
  uint64_t diff = wanted > got ? wanted - got : got - wanted;
  // For 9600 a difference of up to 192 passes, since 192 * 50 = 9600. The 64-bit difference keeps
  // the product from overflowing.
  return diff * 50 <= wanted;  // within 2 %
}

// Guards the map only; the counters inside an account are used without it.
std::mutex gFlowMutex;
std::map<uint64_t, std::shared_ptr<PtyFlowAccount>> gFlowAccounts;  // by the slave's device number

// 0 stands for "no character device", and FlowAccount finds no account for it.
uint64_t DeviceNumber(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) ? static_cast<uint64_t>(st.st_rdev) : 0;
}

std::shared_ptr<PtyFlowAccount> FlowAccount(uint64_t rdev) {
  if (rdev == 0) return nullptr;
  std::lock_guard<std::mutex> lock(gFlowMutex);
  auto it = gFlowAccounts.find(rdev);
  // Returns a shared copy, so an account removed by ClosePtyFlowAccount meanwhile lives on until
  // its user is done.
  return it == gFlowAccounts.end() ? nullptr : it->second;
}

}  // namespace

// Looks up the slave's path from the master and registers under the slave's device number, the
// same number Adopt reads from a slave descriptor. That is how the two ends meet without knowing
// each other.
std::shared_ptr<PtyFlowAccount> OpenPtyFlowAccount(int masterFd) {
  char name[128];
  if (::ptsname_r(masterFd, name, sizeof name) != 0) return nullptr;
  struct stat st {};
  if (::stat(name, &st) != 0 || !S_ISCHR(st.st_mode)) return nullptr;
  std::lock_guard<std::mutex> lock(gFlowMutex);
  // Indexing creates an empty entry for a new number; a second call for the same slave gets the
  // existing account.
  auto& account = gFlowAccounts[static_cast<uint64_t>(st.st_rdev)];
  if (!account) account = std::make_shared<PtyFlowAccount>();
  return account;
}

void ClosePtyFlowAccount(const std::shared_ptr<PtyFlowAccount>& account) {
  std::lock_guard<std::mutex> lock(gFlowMutex);
  for (auto it = gFlowAccounts.begin(); it != gFlowAccounts.end(); ++it)
    if (it->second == account) {
      gFlowAccounts.erase(it);
      return;
    }
}

std::unique_ptr<TermiosDevice> TermiosDevice::OpenExclusive(const std::string& path, int& err) {
  // O_NONBLOCK also keeps the open from waiting for a carrier, and O_NOCTTY keeps the port from
  // becoming the process's controlling terminal.
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return nullptr;
  }
  std::unique_ptr<TermiosDevice> dev(new TermiosDevice);
  dev->fd_ = fd;
  // Each failure below clears this again, so that Close only closes the descriptor and leaves the
  // settings, the exclusive mode and the lock file of a port it did not get alone.
  dev->own_ = true;
  termios2 t{};
  if (Ioctl(fd, TCGETS2, &t) < 0) {
    err = ENOTTY;
    dev->own_ = false;
    return nullptr;  // the destructor closes the descriptor
  }
  dev->terminal_ = true;
  // flock conflicts between any two open descriptions, root's included; TIOCEXCL alone does not
  // stop root.
  if (::flock(fd, LOCK_EX | LOCK_NB) < 0) {
    err = errno == EWOULDBLOCK ? EWOULDBLOCK : errno;
    dev->own_ = false;
    return nullptr;
  }
  if (!AcquireUucpLock(path, dev->lockFile_, err)) {
    dev->own_ = false;
    return nullptr;
  }
  Ioctl(fd, TIOCEXCL, nullptr);
  // Saved last, from the settings read before anything was changed; Close restores them only when
  // the size matches.
  dev->saved_.resize(sizeof t);
  std::memcpy(dev->saved_.data(), &t, sizeof t);
  return dev;
}

// Takes over a descriptor opened elsewhere: no locks and no saved settings, but Close does close
// it. When this fails, the descriptor stays with the caller.
std::unique_ptr<TermiosDevice> TermiosDevice::Adopt(int fd, int& err) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) {
    err = EBADF;
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  std::unique_ptr<TermiosDevice> dev(new TermiosDevice);
  dev->fd_ = fd;
  termios2 t{};
  dev->terminal_ = Ioctl(fd, TCGETS2, &t) == 0;
  // Recorded for terminals only; Read, Write and OutQueue find the flow account through it.
  if (dev->terminal_) dev->rdev_ = DeviceNumber(fd);
  return dev;
}

TermiosDevice::~TermiosDevice() { Close(); }

void TermiosDevice::Close() {
  if (fd_ < 0) return;
  if (own_) {
    if (saved_.size() == sizeof(termios2)) {
      termios2 t{};
      std::memcpy(&t, saved_.data(), sizeof t);
      // Settings go back while the locks are still held. Done after the release, this could
      // overwrite what the next program had just set.
      Ioctl(fd_, TCSETS2, &t);
    }
    Ioctl(fd_, TIOCNXCL, nullptr);
    ReleaseUucpLock(lockFile_);
    lockFile_.clear();
  }
  ::close(fd_);  // never retried; the flock goes with it
  fd_ = -1;
}

bool TermiosDevice::Apply(const TermiosLine& line, int& err) {
  if (fd_ < 0) {
    err = EBADF;
    return false;
  }
  // Stop bits are coded 0 for one, 1 for one and a half, 2 for two. CSTOPB means 1.5 with 5 data
  // bits and 2 otherwise, so 5 data bits with code 2 and 8 data bits with code 1 are both refused.
  if (line.baud == 0 || line.dataBits < 5 || line.dataBits > 8 || line.parity < 0 || line.parity > 4 ||
      line.stopBits < 0 || line.stopBits > 2 || (line.stopBits == 2 && line.dataBits == 5) ||
      (line.stopBits == 1 && line.dataBits != 5)) {
    err = EINVAL;
    return false;
  }
  termios2 before{};
  if (Ioctl(fd_, TCGETS2, &before) < 0) {
    err = errno;
    return false;
  }
  termios2 t = before;
  // All other input flags stay off, so bytes arrive without newline translation or stripping.
  t.c_iflag = IGNBRK | (line.ixon ? IXON : 0) | (line.ixoff ? IXOFF : 0);
  t.c_oflag = 0;
  t.c_lflag = 0;
  // Only HUPCL survives from the old flags. CLOCAL ignores the carrier line, and BOTHER makes the
  // kernel take the rate from the speed fields as a plain number.
  t.c_cflag = (before.c_cflag & HUPCL) | CREAD | CLOCAL | BOTHER | SizeFlag(line.dataBits) |
              ParityFlags(line.parity) | (line.stopBits != 0 ? CSTOPB : 0) | (line.ctsFlow ? CRTSCTS : 0);
  std::memset(t.c_cc, 0, sizeof t.c_cc);
  // With both at 0 a read returns 0 at once when nothing has arrived, which Read depends on.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  t.c_cc[VSTART] = line.xonChar;
  t.c_cc[VSTOP] = line.xoffChar;
  t.c_ispeed = line.baud;
  t.c_ospeed = line.baud;
  if (Ioctl(fd_, TCSETS2, &t) < 0) {
    err = errno;
    return false;
  }
  // A driver may round the rate or drop bits it cannot do; what it kept decides.
  termios2 got{};
  if (Ioctl(fd_, TCGETS2, &got) < 0 || !RateClose(line.baud, got.c_ospeed) ||
      (got.c_cflag & kLineBits) != (t.c_cflag & kLineBits)) {
    // A refused setting leaves the line as it was before the call.
    Ioctl(fd_, TCSETS2, &before);
    err = EINVAL;
    return false;
  }
  return true;
}

bool TermiosDevice::Query(TermiosLine& line, int& err) {
  termios2 t{};
  if (fd_ < 0 || Ioctl(fd_, TCGETS2, &t) < 0) {
    err = fd_ < 0 ? EBADF : errno;
    return false;
  }
  line.baud = t.c_ospeed;
  switch (t.c_cflag & CSIZE) {
    case CS5: line.dataBits = 5; break;
    case CS6: line.dataBits = 6; break;
    case CS7: line.dataBits = 7; break;
    default: line.dataBits = 8; break;
  }
  if (!(t.c_cflag & PARENB))
    line.parity = 0;
  else if (t.c_cflag & CMSPAR)
    line.parity = (t.c_cflag & PARODD) ? 3 : 4;
  else
    line.parity = (t.c_cflag & PARODD) ? 1 : 2;
  // The reverse of the coding in Apply: CSTOPB gives 1 with 5 data bits, else 2. It needs
  // dataBits, so it comes after the switch.
  line.stopBits = (t.c_cflag & CSTOPB) ? (line.dataBits == 5 ? 1 : 2) : 0;
  line.ctsFlow = t.c_cflag & CRTSCTS;
  line.ixon = t.c_iflag & IXON;
  line.ixoff = t.c_iflag & IXOFF;
  line.xonChar = t.c_cc[VSTART];
  line.xoffChar = t.c_cc[VSTOP];
  return true;
}

TermiosIo TermiosDevice::Read(void* buffer, size_t count, int waitMs, size_t& got, int& err) {
  got = 0;
  int revents = 0;
  if (!PollDevice(fd_, POLLIN, waitMs, revents, err)) return TermiosIo::Failed;
  // A zero count works as a hang-up probe: nothing is read, only the poll result is reported.
  if (count == 0) return (revents & POLLHUP) ? TermiosIo::HungUp : TermiosIo::Ok;
  ssize_t n;
  do {
    n = ::read(fd_, buffer, count);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    // The line discipline hands out at most its own buffer per read; take what else is there.
    got = static_cast<size_t>(n);
    // Does not wait again: the loop ends when the count is full or nothing more is there. An error
    // here is dropped in favour of the bytes already read.
    while (got < count) {
      n = ::read(fd_, static_cast<unsigned char*>(buffer) + got, count - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (auto account = FlowAccount(rdev_)) account->slaveRead += got;
    return TermiosIo::Ok;  // data first; a hang-up behind it shows at the next read
  }
  if (n == 0) {
    // A terminal in raw mode returns 0 for "nothing yet" and for "hung up"; POLLHUP tells them
    // apart. Elsewhere 0 is end of file.
    if (!terminal_ || (revents & POLLHUP)) {
      err = EPIPE;
      return TermiosIo::HungUp;
    }
    return TermiosIo::Ok;
  }
  err = errno;
  if (err == EAGAIN) return (revents & POLLHUP) ? TermiosIo::HungUp : TermiosIo::Ok;
  return HangUpErrno(err) ? TermiosIo::HungUp : TermiosIo::Failed;
}

// Ok does not mean everything was written: on a time-out it comes with put below count, so the
// caller has to look at put.
TermiosIo TermiosDevice::Write(const void* data, size_t count, int waitMs, size_t& put, int& err) {
  put = 0;
  if (fd_ < 0) {
    err = EBADF;
    return TermiosIo::Failed;
  }
  const auto* p = static_cast<const unsigned char*>(data);
  // One deadline for the whole call; partial writes do not extend it.
  const int64_t deadline = MonotonicMs() + (waitMs < 0 ? 0 : waitMs);
  // Other descriptors are first taken for sockets, since send can suppress SIGPIPE by a flag.
  // ENOTSOCK shows a pipe, and the loop goes on with write.
  bool socket = !terminal_;
  while (put < count) {
    ssize_t n;
    if (socket) {
      n = ::send(fd_, p + put, count - put, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
    } else {
      n = terminal_ ? ::write(fd_, p + put, count - put) : WriteWithoutSigpipe(fd_, p + put, count - put);
    }
    if (n > 0) {
      put += static_cast<size_t>(n);
      if (auto account = FlowAccount(rdev_)) account->slaveWritten += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      err = errno;
      return HangUpErrno(err) ? TermiosIo::HungUp : TermiosIo::Failed;
    }
    // Reached when the descriptor takes nothing now. With a wait of 0 this returns after the first
    // such attempt.
    int64_t left = deadline - MonotonicMs();
    if (left <= 0) return TermiosIo::Ok;
    int revents = PollOne(fd_, POLLOUT, static_cast<int>(left));
    if (revents < 0) {
      err = errno;
      return TermiosIo::Failed;
    }
    if (revents & (POLLHUP | POLLERR)) {
      err = EPIPE;
      return TermiosIo::HungUp;
    }
  }
  return TermiosIo::Ok;
}

bool TermiosDevice::FlushInput(int& err) {
  if (fd_ < 0) {
    err = EBADF;
    return false;
  }
  // Descriptors without this request count as flushed, so callers need not know what kind they
  // hold.
  if (::ioctl(fd_, TCFLSH, TCIFLUSH) < 0 && !Unsupported(errno)) {
    err = errno;
    return false;
  }
  return true;
}

bool TermiosDevice::FlushOutput(int& err) {
  if (fd_ < 0) {
    err = EBADF;
    return false;
  }
  if (!terminal_) return true;  // a socket or pipe keeps nothing of its own to discard
  if (::ioctl(fd_, TCFLSH, TCOFLUSH) < 0 && !Unsupported(errno)) {
    err = errno;
    return false;
  }
  // What the other side had not taken is gone: the account starts again from what it took.
  if (auto account = FlowAccount(rdev_)) account->slaveWritten.store(account->masterTaken.load());
  return true;
}

// Ok is also the answer after a time-out; only a hang-up or a failure is told apart.
TermiosIo TermiosDevice::WaitWritable(int waitMs, int& err) {
  int revents = 0;
  if (!PollDevice(fd_, POLLOUT, waitMs, revents, err)) return TermiosIo::Failed;
  if (revents & (POLLHUP | POLLERR)) {
    err = EPIPE;
    return TermiosIo::HungUp;
  }
  return TermiosIo::Ok;
}

// Sets or clears just the given bit, leaving the other modem lines alone. A descriptor without
// modem lines reports success.
bool TermiosDevice::SetModemLine(int bit, bool on, int& err) {
  if (fd_ < 0) {
    err = EBADF;
    return false;
  }
  int bits = bit;
  if (Ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &bits) < 0 && !Unsupported(errno)) {
    err = errno;
    return false;
  }
  return true;
}

bool TermiosDevice::SetDtr(bool on, int& err) { return SetModemLine(TIOCM_DTR, on, err); }
bool TermiosDevice::SetRts(bool on, int& err) { return SetModemLine(TIOCM_RTS, on, err); }

// The driver's counts are running totals, so new errors show as a difference between two calls. On
// false, counts is left untouched.
bool TermiosDevice::ErrorCounts(TermiosErrorCounts& counts) {
  serial_icounter_struct ic{};
  if (fd_ < 0 || Ioctl(fd_, TIOCGICOUNT, &ic) < 0) return false;
  counts.frame = static_cast<uint32_t>(ic.frame);
  counts.parity = static_cast<uint32_t>(ic.parity);
  counts.overrun = static_cast<uint32_t>(ic.overrun);
  counts.bufOverrun = static_cast<uint32_t>(ic.buf_overrun);
  counts.brk = static_cast<uint32_t>(ic.brk);
  return true;
}

uint32_t TermiosDevice::InQueue() {
  int n = 0;
  return fd_ >= 0 && Ioctl(fd_, FIONREAD, &n) == 0 && n > 0 ? static_cast<uint32_t>(n) : 0;
}

uint32_t TermiosDevice::OutQueue() {
  if (fd_ < 0 || !terminal_) return 0;
  if (auto account = FlowAccount(rdev_)) {
    uint64_t written = account->slaveWritten, taken = account->masterTaken;
    // With 1000 written and 600 taken, 400 are queued. Write counts only after its system call, so
    // the master may briefly be ahead; the comparison keeps that from wrapping to a huge number.
    return written > taken ? static_cast<uint32_t>(written - taken) : 0;
  }
  int n = 0;
  return Ioctl(fd_, TIOCOUTQ, &n) == 0 && n > 0 ? static_cast<uint32_t>(n) : 0;
}

// ---------------------------------------------------------------------------------------------
// Input watch

TermiosInputWatch::TermiosInputWatch(int fd, int minGapMs, std::function<void()> ready)
    : fd_(fd), minGapMs_(minGapMs), ready_(std::move(ready)) {
  // Nothing reads this eventfd, so once the destructor has written to it, it stays readable and
  // every later poll sees the stop.
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Without its wake-up the watch could not be stopped: the holder then reads on its tick alone.
  if (wake_ >= 0) thread_ = std::thread([this] { Run(); });
}

// The thread may be sleeping on the condition or in poll, so both are woken before the join. The
// eventfd is closed only after the thread has ended. As ready_ runs on that thread, it must not
// destroy the watch.
TermiosInputWatch::~TermiosInputWatch() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  armedOrStopping_.notify_all();
  if (wake_ >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  if (wake_ >= 0) ::close(wake_);
}

// Several calls before the next callback count as one.
void TermiosInputWatch::Arm() {
  {
    std::lock_guard lock(mutex_);
    armed_ = true;
  }
  armedOrStopping_.notify_all();
}

bool TermiosInputWatch::WaitArmed() {
  std::unique_lock lock(mutex_);
  armedOrStopping_.wait(lock, [this] { return armed_ || stopping_; });
  return !stopping_;
}

bool TermiosInputWatch::Pause(int ms) {
  // Waiting on the eventfd instead of sleeping lets the destructor cut the pause short.
  if (ms > 0) PollOne(wake_, POLLIN, ms);
  std::lock_guard lock(mutex_);
  return !stopping_;
}

void TermiosInputWatch::Run() {
  // Set one gap into the past, so the first callback is not delayed.
  int64_t told = MonotonicMs() - minGapMs_;
  while (WaitArmed()) {
    const int64_t since = MonotonicMs() - told;
    // With a gap of 20 ms and the last callback 5 ms ago, this pauses 15 ms.
    if (since < minGapMs_ && !Pause(static_cast<int>(minGapMs_ - since))) return;
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    // A closed descriptor or a stop request ends the thread for good; a later Arm has no effect.
    if (n < 0 || (fds[0].revents & POLLNVAL) || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      // Cleared before ready_ is called, so an Arm made during the callback is kept. Without
      // disarming, unread input would make poll return at once, over and over.
      armed_ = false;
    }
    told = MonotonicMs();
    // Called without the mutex, so the callback itself may call Arm.
    ready_();
  }
}

}  // namespace qvlinux
