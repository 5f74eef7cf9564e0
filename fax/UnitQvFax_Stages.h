// The stage tables of the fax engine: what each stage waits for and how long.
#pragma once

#include <cstdint>
#include <span>

#include "fax/UnitQvFax.h"

namespace UnitQvFax {

// One stage: the answers that run its step (none: every chunk runs it) and the time-out armed
// when the engine enters it, in ms.
struct TStageRow {
  TFaxStage Stage;
  const char* WaitsFor[2];
  uint32_t TimeoutMs;
};

std::span<const TStageRow> ReceiveStages();
std::span<const TStageRow> SendStages();
const TStageRow* RowOf(TFaxStage Stage);

}  // namespace UnitQvFax
