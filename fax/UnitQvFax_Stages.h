// The stage tables of the fax engine: what each stage waits for and how long.
#pragma once

#include <cstdint>
#include <span>

#include "fax/UnitQvFax.h"

namespace UnitQvFax {

// One stage: the answers that run its step (none: every chunk runs it), the time-out armed when
// the engine enters it (ms without a received chunk), and for stages that take a stream of data
// the longest time the engine stays in them however much arrives (ms, 0: no limit). A stage that
// reads a frame takes its answers only after the frame's DLE ETX: the frame's own bytes (an
// identity, say) may spell one.
struct TStageRow {
  TFaxStage Stage;
  const char* WaitsFor[2];
  uint32_t TimeoutMs;
  uint32_t MaxStayMs = 0;
  bool ReadsFrame = false;
};

std::span<const TStageRow> ReceiveStages();
std::span<const TStageRow> SendStages();
const TStageRow* RowOf(TFaxStage Stage);

}  // namespace UnitQvFax
