// Two simulated fax modems on two lines of the simulated exchange: line A calls line B, each
// line's modem holds its call's data channel, and each application side is a serial port linked
// to the line's phone, as the fax engine has it. Time is the fake clock's: every step moves it
// 20 ms and runs what became due (the line's audio, the ports' polling).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "phone/UnitQvPhone.h"
#include "serial/UnitQvSerialPort.h"
#include "sim/SimExchange.h"
#include "sim/SimT31Modem.h"
#include "vcl/Dialogs.h"
#include "win/Clock.h"

namespace simtest {

constexpr uint8_t kDle = 0x10;
constexpr uint8_t kEtx = 0x03;

// DLE doubled, then DLE ETX.
std::string Stuffed(const std::string& data);
// The data of a DCE's DLE-framed block up to its DLE ETX; `complete` tells whether it was found.
std::string Unstuffed(const std::string& framed, bool* complete = nullptr);
// Pseudo-random page bytes, the same for the same seed.
std::string PageBytes(size_t count, uint32_t seed);
// The bit offset at which `needle` (first bit in the LSB, as on the line) lies in `haystack`,
// -1 when it does not.
long FindBits(const std::string& haystack, const std::string& needle);
// The fewest differing bits between `needle` and `haystack` at any bit offset.
size_t FewestBitErrors(const std::string& haystack, const std::string& needle);

// One application side: its phone and the serial port linked to it.
struct DteSide {
  vcl::Owned<UnitQvPhone::QvPhone> phone;
  vcl::Owned<UnitQvSerialPort::QvSerialPort> port;
  std::string heard;          // everything received so far
  std::vector<size_t> reads;  // the size of each chunk received
  std::function<void()> wait;  // one step of the line
  // Writes everything in pieces of at most OutFreeSpace, stepping the line while it is 0.
  void Send(const std::string& bytes);
};

class ModemPair : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // One 20 ms step of the clock, with everything that became due.
  void Block();
  // Runs steps until `done` or `maxBlocks`; true when done.
  bool RunUntil(const std::function<bool()>& done, int maxBlocks);
  // Runs until `dte` has heard `text` after position `from`.
  bool AwaitText(DteSide& dte, const std::string& text, size_t from = 0, int maxBlocks = 1500);
  // The V.21 start of a call: A dials, B answers and sends one final frame; true when both
  // modems are back in command mode.
  bool StartCall();
  // After StartCall: B listens with +FRM, A sends `page` with +FTM at the same code and waits
  // for its OK. Returns the data B's DTE received, unstuffed; `complete` when its DLE ETX came.
  std::string TransferPage(int code, const std::string& page, bool* complete);
  // A hangs up: both modems lose the line.
  void EndCall();

  win::ScopedFakeClock clock;
  vcl::ScopedMessageCapture boxes;
  sim::SimExchange exchange;
  sim::SimT31Modem a, b;
  DteSide dteA, dteB;
  long blocks = 0;
};

}  // namespace simtest
