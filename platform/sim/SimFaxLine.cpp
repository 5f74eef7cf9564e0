/*
 * Passes audio between two line ends one block at a time, either directly or through two queues,
 * one per direction, whose starting length sets the delay.
 */
#include "sim/SimFaxLine.h"

namespace sim {

void MoveLineBlock(ILineEnd& a, ILineEnd& b) {
  std::array<int16_t, kLineBlockSamples> fromA{}, fromB{};
  a.Speak(fromA.data(), fromA.size());
  b.Speak(fromB.data(), fromB.size());
  a.Hear(fromB.data(), fromB.size());
  b.Hear(fromA.data(), fromA.size());
}

SimDelayedLine::SimDelayedLine(ILineEnd& a, ILineEnd& b, int delayBlocks)
    : a_(a), b_(b), toB_(static_cast<size_t>(delayBlocks), Block{}), toA_(static_cast<size_t>(delayBlocks), Block{}) {}

void SimDelayedLine::MoveBlock() {
  Block fromA{}, fromB{};
  a_.Speak(fromA.data(), fromA.size());
  b_.Speak(fromB.data(), fromB.size());
  // Pushing before taking the front keeps the queues non-empty even at delay 0.
  toB_.push_back(fromA);
  toA_.push_back(fromB);
  a_.Hear(toA_.front().data(), kLineBlockSamples);
  b_.Hear(toB_.front().data(), kLineBlockSamples);
  toA_.pop_front();
  toB_.pop_front();
}

}  // namespace sim
