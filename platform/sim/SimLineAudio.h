// The audio of a simulated call: what each end of a connected call puts on the line and hears
// from it. 8 kHz, 16-bit signed mono, moved in blocks of 160 samples (20 ms) on the layer's
// clock, so a test under the fake clock runs a call's audio in virtual time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win/Types.h"

namespace sim {

constexpr win::DWORD kLineSampleRate = 8000;  // samples a second
constexpr size_t kLineBlockSamples = 160;     // one block
constexpr int64_t kLineBlockMs = 20;          // one block's duration

// What sits at one end of a call's line: a telephone's wave devices, a modem, a script's far
// party. The exchange calls it on the GUI thread, one block at a time, while the call is
// connected; it never calls back into the exchange from these calls.
class ILineEnd {
 public:
  virtual ~ILineEnd() = default;
  // Fills `out` with the next `count` samples this end sends; silence (zeros) when it has none.
  virtual void Speak(int16_t* out, size_t count) = 0;
  // The `count` samples the far end sent during the same block.
  virtual void Hear(const int16_t* in, size_t count) = 0;

  // A modem sits between the call's data channel and the line. When this is true, at connect
  // the application's data handle is one end of a pseudo-terminal pair of its own and the
  // device gets the other end (non-blocking, raw): it reads what the application writes and
  // writes what the application reads. The exchange owns the descriptor and closes it after
  // CallEnded.
  virtual bool TakesDataChannel() const { return false; }
  // The call's audio starts (the call is CONNECTED). dataFd is the modem's end of the data
  // channel, -1 for an end that does not take it.
  virtual void CallConnected(win::DWORD call, int dataFd) {}
  // The call's audio stops: the far end hung up, the call was dropped, went idle, or the
  // device was detached. Called once for each CallConnected.
  virtual void CallEnded(win::DWORD call) {}
};

}  // namespace sim
