// Two line ends joined without an exchange: a test's, a benchmark's or a daemon's own line.
#pragma once

#include "sim/SimLineAudio.h"

namespace sim {

// One 20 ms block each way: both ends speak, then each hears what the other spoke.
void MoveLineBlock(ILineEnd& a, ILineEnd& b);

}  // namespace sim
