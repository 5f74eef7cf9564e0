// termios and ioctl only: the terminal-device backend behind win/Comm.h. Opens a device
// exclusively, applies raw line settings (termios2 for any rate), reads and writes without
// blocking beyond a given wait, and reports hang-up, queue levels and line-error counters.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qvlinux {

// Line settings in plain numbers.
struct TermiosLine {
  uint32_t baud = 0;
  int dataBits = 8;      // 5..8
  int parity = 0;        // 0 none, 1 odd, 2 even, 3 mark, 4 space
  int stopBits = 0;      // 0 one, 1 one and a half, 2 two
  bool ctsFlow = false;  // output waits for CTS, RTS follows the input side
  bool ixon = false;     // output obeys XON/XOFF
  bool ixoff = false;    // input sends XON/XOFF
  uint8_t xonChar = 0x11;
  uint8_t xoffChar = 0x13;
};

// Counters of line errors since the device was opened.
struct TermiosErrorCounts {
  uint32_t frame = 0, parity = 0, overrun = 0, bufOverrun = 0, brk = 0;
};

enum class TermiosIo { Ok, HungUp, Failed };

// Flow accounting for simulated devices behind pseudo-terminals. A pty never tells its slave side
// how much of what it wrote the master side has taken (TIOCOUTQ says 0), so a device that holds
// the master opens an account for the pair: the slave side's reads and writes are counted in it,
// and the slave's output queue is what it wrote and the device has not yet taken, as the driver
// queue in front of a real modem shows.
struct PtyFlowAccount {
  std::atomic<uint64_t> slaveWritten{0};  // bytes written on the slave side
  std::atomic<uint64_t> slaveRead{0};     // bytes read on the slave side
  std::atomic<uint64_t> masterTaken{0};   // bytes the master side has read (the device adds them)
};
// The account of the pair whose master end is masterFd, opened at the first call; nullptr when
// masterFd is no pty master. It counts until ClosePtyFlowAccount.
std::shared_ptr<PtyFlowAccount> OpenPtyFlowAccount(int masterFd);
void ClosePtyFlowAccount(const std::shared_ptr<PtyFlowAccount>& account);

// Tells its holder, from a thread of its own, that input is waiting on a descriptor (or that the
// descriptor hung up), so that a holder that reads on a slow tick can read at once. It tells once,
// then waits for Arm (the holder's next read) and keeps at least minGapMs between two tellings,
// so that a busy line costs a few wake-ups per tick, not one per byte. The descriptor must stay
// open until the watch is destroyed; the destructor ends the thread.
class TermiosInputWatch {
 public:
  TermiosInputWatch(int fd, int minGapMs, std::function<void()> ready);
  ~TermiosInputWatch();
  TermiosInputWatch(const TermiosInputWatch&) = delete;
  TermiosInputWatch& operator=(const TermiosInputWatch&) = delete;
  // Tell again the next time input is waiting.
  void Arm();

 private:
  void Run();
  bool WaitArmed();           // false once stopping
  bool Pause(int ms);         // false once stopping
  int fd_;
  int wake_ = -1;             // readable once the watch stops
  int minGapMs_;
  std::function<void()> ready_;
  std::mutex mutex_;
  std::condition_variable armedOrStopping_;
  bool armed_ = true, stopping_ = false;
  std::thread thread_;
};

class TermiosDevice {
 public:
  // Opens `path` read/write, non-blocking, without becoming its controlling terminal, and holds
  // it exclusively: flock, TIOCEXCL and the UUCP lock file. nullptr with errno-style `err`
  // (EWOULDBLOCK / EBUSY when held elsewhere, ENOTTY when not a terminal).
  static std::unique_ptr<TermiosDevice> OpenExclusive(const std::string& path, int& err);
  // Takes over an open descriptor (switched to non-blocking). nullptr with EBADF when not open.
  static std::unique_ptr<TermiosDevice> Adopt(int fd, int& err);

  ~TermiosDevice();
  TermiosDevice(const TermiosDevice&) = delete;
  TermiosDevice& operator=(const TermiosDevice&) = delete;

  // Restores the settings found at opening (own devices), drops the locks and closes. Idempotent.
  void Close();
  bool IsOpen() const { return fd_ >= 0; }
  bool IsTerminal() const { return terminal_; }
  // The descriptor, for a holder that lends a duplicate or polls for hang-up; -1 when closed.
  int Descriptor() const { return fd_; }

  // Raw mode with the given line; false with err (EINVAL: refused), device unchanged.
  bool Apply(const TermiosLine& line, int& err);
  bool Query(TermiosLine& line, int& err);

  // Waits at most waitMs for input, then reads what is there, up to `count` bytes.
  TermiosIo Read(void* buffer, size_t count, int waitMs, size_t& got, int& err);
  // Writes as much as the device accepts within waitMs.
  TermiosIo Write(const void* data, size_t count, int waitMs, size_t& put, int& err);

  // Discards received input not yet read.
  bool FlushInput(int& err);
  // Discards output the device has not sent yet; on a pseudo-terminal, what its other side has
  // not read.
  bool FlushOutput(int& err);
  // Waits at most waitMs for room to write. HungUp when the other side has gone.
  TermiosIo WaitWritable(int waitMs, int& err);
  // Modem lines; devices without them (pseudo-terminals, sockets) accept and ignore.
  bool SetDtr(bool on, int& err);
  bool SetRts(bool on, int& err);
  // false when the device keeps no counters.
  bool ErrorCounts(TermiosErrorCounts& counts);
  uint32_t InQueue();
  // What the device holds of what was written to it. A pseudo-terminal cannot tell (it reports 0)
  // unless its other side keeps a flow account.
  uint32_t OutQueue();

 private:
  TermiosDevice() = default;
  bool SetModemLine(int bit, bool on, int& err);

  int fd_ = -1;
  bool terminal_ = false;
  bool own_ = false;                 // opened here: settings restored and locks dropped at Close
  uint64_t rdev_ = 0;                // the device number, for the pty flow accounts
  std::vector<unsigned char> saved_; // the settings found at opening
  std::string lockFile_;             // the UUCP lock file we created, "" when none
};

}  // namespace qvlinux
