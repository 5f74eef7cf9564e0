// The ZMODEM tests' harness: the pty relay as a process between two pseudo-terminals, an lrzsz
// peer (sz or rz) on one side, and a QvFile on a QvSerialPort on the other, with a recorder of
// its events and a pump of the message loop bounded by real time.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "filetransfer/UnitQvFile.h"
#include "support/TestSupport.h"
#include "vcl/Classes.h"

namespace zmtest {

using Bytes = std::vector<uint8_t>;

Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& data);
// Seeded pseudo-random bytes.
Bytes RandomBytes(size_t size, uint32_t seed);
// Every byte value in order, `copies` times.
Bytes AllByteValues(int copies = 1);

// The relay process: "ptyrelay" with the given options.
class Relay {
 public:
  explicit Relay(const std::vector<std::string>& options = {});
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;
  bool Ok() const { return !slaveA_.empty() && !slaveB_.empty(); }
  const std::string& SlaveA() const { return slaveA_; }  // our side
  const std::string& SlaveB() const { return slaveB_; }  // the peer's side
  // What the relay reported at its end (counts per direction).
  std::string Stop();

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string errPath_;
  std::string slaveA_, slaveB_;
};

// An lrzsz program with stdin and stdout on a pty slave, in its own process group.
class Peer {
 public:
  // argv[0] is "sz" or "rz"; runs in `folder` with TZ=UTC, stderr into folder/../peer.log.
  Peer(const std::vector<std::string>& argv, const std::string& tty, const std::string& folder);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  bool Started() const { return pid_ > 0; }
  // True once the program has ended; its exit status is then in ExitCode (-signal when killed).
  bool Ended();
  int ExitCode() const { return exitCode_; }
  void Signal(int sig);
  std::string Log() const;

 private:
  pid_t pid_ = -1;
  bool ended_ = false;
  int exitCode_ = -1000;
  std::string logPath_;
};

struct StateEvent {
  UnitQvFile::TTransferState state;
  std::string fileName;
  int32_t param;
};

// A QvFile on a port that opens our side of the relay.
class Station {
 public:
  explicit Station(const std::string& tty, int com = 9);
  ~Station();
  UnitQvFile::QvFile& File() { return *file_; }
  UnitQvSerialPort::QvSerialPort& Port() { return *port_; }
  bool Opened() const { return opened_; }
  // Frees the QvFile; the port stays.
  void FreeFile() { file_.reset(); }

  // Pumps the message loop until `done` or `limitMs` of real time; false on the limit.
  bool PumpUntil(const std::function<bool()>& done, int limitMs);
  // The transfer ended: the end event (send or receive) fired.
  bool Ended() const;
  int32_t EndParam() const;
  // Codes of every tsError.
  std::vector<int32_t> Errors() const;
  size_t Count(UnitQvFile::TTransferState s) const;
  std::string Trace() const;

  std::vector<StateEvent> events;
  std::vector<std::string> traceLines;  // the component's own trace
  uint32_t lastTotalPerc = 0;
  uint32_t progressReports = 0;

 private:
  vcl::Owned<UnitQvSerialPort::QvSerialPort> port_;
  vcl::Owned<UnitQvFile::QvFile> file_;
  bool opened_ = false;
  std::string comVar_;
};

// Folders for one test: ours (what QvFile sends or receives into) and the peer's working folder.
struct Folders {
  qvtest::TempDir root;
  std::string ours, peer;
  Folders();
};

// Runs a peer through a relay against a station, for the tables of cases.
#define QV_REQUIRE_LRZSZ() \
  QV_REQUIRE_PEER("sz");   \
  QV_REQUIRE_PEER("rz")

}  // namespace zmtest
