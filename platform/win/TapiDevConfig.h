// The default device configuration of a modem line, in the modem provider's layout (header,
// COMMCONFIG, MODEMSETTINGS; offsets in win/Tapi.h). The real provider starts every line with
// it and the simulated exchange gives it to its lines, so both hand applications the same block.
#pragma once

#include <cstdint>
#include <vector>

#include "win/Tapi.h"

namespace win {
inline namespace tapi {

std::vector<uint8_t> ModemDevConfig(DWORD speakerMode = 1, DWORD speakerVolume = 1, WORD options = 0);

}  // namespace tapi
}  // namespace win
