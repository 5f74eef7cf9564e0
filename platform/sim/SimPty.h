// Pseudo-terminal pairs that carry a simulated call's data: raw both ways, so DLE-framed and
// binary data pass unchanged.
#pragma once

#include "win/Types.h"

namespace sim {

// Opens a pair; the slave is raw. Both descriptors are non-blocking and close-on-exec.
bool OpenRawPtyPair(int& master, int& slave);
// A comm handle over a duplicate of fd (the caller keeps fd); the handle's owner closes it.
win::HANDLE CommHandleOverDup(int fd);
// Closes fd when it is open and sets it to -1.
void CloseFd(int& fd);

}  // namespace sim
