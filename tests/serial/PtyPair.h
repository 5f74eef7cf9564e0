// A pseudo-terminal pair for serial tests: the test holds the master and drives the far end; the
// slave is what a port opens, through QVTEL_COMn.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvtest {

class PtyPair {
 public:
  PtyPair();
  ~PtyPair();
  PtyPair(const PtyPair&) = delete;
  PtyPair& operator=(const PtyPair&) = delete;

  int master() const { return master_; }
  const std::string& slavePath() const { return slavePath_; }
  // Opens the slave here (raw, non-blocking); the caller owns the descriptor.
  int OpenSlave() const;

  // Points COMn at the slave for the lifetime of the pair.
  void MapCom(int n);

  // Far-end writes and reads through the master.
  void Write(const std::vector<uint8_t>& bytes) const;
  void Write(const std::string& text) const;
  // Reads what arrives within waitMs (real time, bounded: only used where data is on its way).
  std::vector<uint8_t> ReadAvailable(int waitMs = 0) const;
  std::string ReadText(int waitMs = 0) const;
  // Reads until `count` bytes have come or nothing more comes for waitMs (bounded).
  std::vector<uint8_t> ReadExactly(size_t count, int waitMs = 2000) const;
  // Hangs up the far end: closes the master.
  void HangUp();

  // Waits until the slave-side descriptor `probe` has at least `count` bytes queued. The pty
  // hands data over asynchronously and in pieces, so this is bounded by time (5 s), not by the
  // number of looks. False when they did not arrive.
  static bool WaitQueued(int probe, size_t count);

  // The slave's line as the far end sees it.
  struct Line {
    uint32_t baud;
    bool cstopb, crtscts, ixon, ixoff, clocal, icanon, echo, opost;
    unsigned csize;  // 5..8
    bool parenb, parodd, cmspar;
    uint8_t vstart, vstop;
  };
  Line ReadLine() const;

 private:
  int master_ = -1;
  std::string slavePath_;
  std::vector<std::string> mapped_;
};

}  // namespace qvtest
