// The stage tables of the fax engine: each stage once, with its name, its step, what runs the
// step and how long the engine waits.
#pragma once

#include <cstdint>
#include <span>

#include "fax/UnitQvFax.h"

namespace UnitQvFax {

// One stage: its step; the answers that run the step (none: every chunk runs it); the time-out
// armed when the engine enters it (ms without a received chunk) and what runs when it fires (none:
// the fax ends with 301); for stages that take a stream of data the longest time the engine stays
// in them however much arrives (ms, 0: no limit). A stage that reads a frame takes its answers
// only after the frame's DLE ETX: the frame's own bytes (an identity, say) may spell one.
struct TStageRow {
  using Handler = int32_t (QvFax::*)();
  TFaxStage Stage;
  const char* Name;
  Handler Step;
  const char* WaitsFor[2] = {nullptr, nullptr};
  uint32_t TimeoutMs = 3000;
  uint32_t MaxStayMs = 0;
  bool ReadsFrame = false;
  Handler OnTimeout = nullptr;
};

std::span<const TStageRow> ReceiveStages();
std::span<const TStageRow> SendStages();
const TStageRow* RowOf(TFaxStage Stage);

}  // namespace UnitQvFax
