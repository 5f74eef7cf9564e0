#include "sim/SimFaxLine.h"

#include <array>

namespace sim {

void MoveLineBlock(ILineEnd& a, ILineEnd& b) {
  std::array<int16_t, kLineBlockSamples> fromA{}, fromB{};
  a.Speak(fromA.data(), fromA.size());
  b.Speak(fromB.data(), fromB.size());
  a.Hear(fromB.data(), fromB.size());
  b.Hear(fromA.data(), fromA.size());
}

}  // namespace sim
