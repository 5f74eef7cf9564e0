// Two simulated fax modems joined by their line audio, each with its DTE side reached through
// the comm layer as an application reaches it: the far side's answers come from the other modem.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/SimT31Modem.h"
#include "win/Types.h"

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

// One modem's DTE: a comm handle over the application's end of its pty.
struct DteSide {
  win::HANDLE handle{};
  std::string heard;  // everything read so far
  std::vector<size_t> reads;  // the size of each read that returned data
  std::function<void()> wait;  // runs the line while the pty is full
  // Writes everything, running the line while the pty takes nothing.
  void Send(const std::string& bytes);
  void Collect();
};

class ModemPair : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // One 20 ms block each way, then both DTE sides read what arrived.
  void Block();
  // Runs blocks until `done` or `maxBlocks`; true when done.
  bool RunUntil(const std::function<bool()>& done, int maxBlocks);
  // Runs until `dte` has heard `text` after position `from`.
  bool AwaitText(DteSide& dte, const std::string& text, size_t from = 0, int maxBlocks = 1500);
  // The V.21 start of a call: A dials, B answers and sends one final frame; true when both
  // modems are back in command mode.
  bool StartCall();
  // After StartCall: B listens with +FRM, A sends `page` with +FTM at the same code and waits
  // for its OK. Returns the data B's DTE received, unstuffed; `complete` when its DLE ETX came.
  std::string TransferPage(int code, const std::string& page, bool* complete);
  // The call ends at the exchange: both modems lose the line.
  void EndCall();

  sim::SimT31Modem a, b;
  DteSide dteA, dteB;
  long blocks = 0;

 private:
  int masterA_ = -1, slaveA_ = -1, masterB_ = -1, slaveB_ = -1;
  bool callUp_ = false;
};

}  // namespace simtest
