// Two line ends joined without an exchange: a test's, a benchmark's or a daemon's own line.
#pragma once

#include <array>
#include <cstdint>
#include <deque>

#include "sim/SimLineAudio.h"

namespace sim {

// One 20 ms block each way: both ends speak, then each hears what the other spoke.
void MoveLineBlock(ILineEnd& a, ILineEnd& b);

// A line with a transmission delay each way, as a long line has. Each end hears the other
// `delayBlocks` blocks late, so an answer that a quick modem starts at once still reaches the
// far end after the gap the far end's program waits for (a class 1 program that waits for
// silence before it listens).
class SimDelayedLine {
 public:
  SimDelayedLine(ILineEnd& a, ILineEnd& b, int delayBlocks);
  void MoveBlock();

 private:
  using Block = std::array<int16_t, kLineBlockSamples>;
  ILineEnd& a_;
  ILineEnd& b_;
  std::deque<Block> toB_, toA_;  // blocks on their way
};

}  // namespace sim
