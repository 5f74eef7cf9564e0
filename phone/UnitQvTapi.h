// Telephony declarations the telephone-line unit uses: the line and phone functions, callback
// messages, structures and constants of the platform layer, under the unit's own name.
#pragma once

#include "win/Tapi.h"

namespace UnitQvTapi {

using namespace win::tapi;
using win::BYTE;
using win::DWORD;
using win::LONG;
using win::WORD;

// API versions negotiated per line.
constexpr DWORD TAPI_VERSION_LOW = 0x00010003;
constexpr DWORD TAPI_VERSION_HIGH = 0x00020009;

}  // namespace UnitQvTapi
