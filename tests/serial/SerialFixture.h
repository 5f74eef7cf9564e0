// The serial tests' fixture: a pty pair mapped to COM3, the fake clock, a port, and a recorder
// of its events. Ticks run through the message loop under the fake clock.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "PtyPair.h"
#include "support/TestSupport.h"
#include "serial/UnitQvSerialPort.h"
#include "vcl/Classes.h"
#include "vcl/Dialogs.h"
#include "win/Clock.h"

namespace qvtest {

using namespace UnitQvSerialPort;

// Builds a byte vector from a string literal that may hold zero bytes.
inline std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }
// `copies` runs of every byte value 0..255.
std::vector<uint8_t> AllByteValues(int copies = 1);

// Points the UUCP lock folder at a temporary folder for the test's lifetime.
class ScopedLockDir {
 public:
  ScopedLockDir();
  ~ScopedLockDir();
  std::string Dir() const { return dir_.path().string(); }

 private:
  TempDir dir_;
};

class SerialTest : public ::testing::Test {
 public:
  static constexpr int kCom = 3;

  SerialTest();
  ~SerialTest() override;

  // A port on COM3 with its events recorded.
  QvSerialPort& Port() { return *port_; }
  vcl::Owned<QvSerialPort> NewPort();
  void Record(QvSerialPort& port);

  // Far end: writes bytes and waits (bounded) until the port's side can read them.
  void FarWrite(const std::vector<uint8_t>& bytes);
  void FarWrite(const std::string& text) { FarWrite(Bytes(text)); }

  // One 50 ms tick of the internal timer, through the message loop.
  void Tick(int count = 1);

  std::string Received() const { return std::string(received_.begin(), received_.end()); }

  PtyPair pty_;
  ScopedLockDir lockDir_;
  win::ScopedFakeClock clock_;
  vcl::ScopedMessageCapture shown_;
  vcl::Owned<QvSerialPort> port_;
  std::vector<uint8_t> received_;        // every OnReceiveData chunk, concatenated
  std::vector<uint32_t> chunkSizes_;
  std::vector<int32_t> errors_;          // OnError codes
  bool zeroBehindEveryChunk_ = true;
  int probe_ = -1;                       // a slave descriptor that only watches the input queue
};

}  // namespace qvtest
