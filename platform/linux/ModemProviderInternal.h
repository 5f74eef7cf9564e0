// The modem provider's per-line state, shared by its two source files.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "linux/CommTermios.h"
#include "linux/ModemProvider.h"
#include "linux/ModemResponses.h"

namespace qvlinux {

// The modem's line settings.
TermiosLine ModemLine();

// The device of a line and the synchronous handshake used while it is set up.
struct ModemDevice {
  static constexpr int kSliceMs = 20;

  std::unique_ptr<TermiosDevice> dev;  // open while the line is open (and during the probe)
  int commandMs = 2000;                // wait for one command's final result
  bool answered = false;               // the last command got any bytes back
  bool hungUp = false;                 // the device went away under a command

  ModemRefusal Open(const ModemConfig& config);
  // AT (the liveness check), ATZ, the init string, ATE0V1, AT+VCID=1 (callerId: accepted).
  ModemRefusal Initialize(const ModemConfig& config, bool& callerId);
  // Sends a command and waits for its final result; the other lines go to text. None when no
  // final result came within commandMs.
  ModemResult Command(const std::string& command, std::vector<std::string>* text);
  // Waits up to waitMs for a final result, skipping the echo of `command`.
  ModemResult Await(const std::string& command, std::vector<std::string>* text, int waitMs);
  // From the data state back to the command state: guard time, +++, guard time, OK. What the
  // modem sends meanwhile is dropped.
  bool EscapeToCommand(int guardMs);
  bool Send(const std::string& command);
  bool Write(const std::string& bytes);
  void Close();
};

// Where a call of the line stands.
// Restoring: on hook again, the modem being put back in the state the line set it up in; the
// call goes idle after that.
enum class CallPhase { None, Dialing, OffHook, Offered, Answering, Connected, Disconnected, Dropping, Restoring };
// The steps of putting a call on hook.
enum class DropStep { AbortDial, GuardBefore, GuardAfter, Hangup, DtrLow };

struct ModemCall {
  DWORD id = 0;                    // the layer's call id, 0 when the line has no call
  CallPhase phase = CallPhase::None;
  DWORD state = 0;                 // the last LINECALLSTATE_ reported
  bool voice = false;              // dialed with ';': the modem stays in the command state
  bool proceeding = false;         // PROCEEDING reported
  int64_t dialedMs = 0;            // when the dial command went out (layer clock)
  bool online = false;             // the modem is in the data state: what it sends is call data
  bool passthrough = false;        // bearer pass-through: the device is the application's
  bool carrierSeen = false;        // DCD was on during the call
  std::vector<win::HANDLE> lent;   // channels lent with "comm/datamodem"
  win::TapiCallInfo info;
  DWORD rings = 0;                 // RINGs of an offered call
  int64_t lastRingMs = 0;
  DWORD dropRequest = 0;           // the lineDrop being carried out
  DropStep step = DropStep::Hangup;
  size_t restoreStep = 0;          // the command of the set-up being sent again
  int64_t stepDeadline = 0;        // layer clock, ms
};

struct ModemProvider::Modem {
  DWORD line = 0;
  ModemConfig config;
  win::TapiLineDevice device;
  std::vector<uint8_t> devConfig;
  ModemDevice io;
  bool open = false;
  bool callerId = false;           // the modem took AT+VCID=1 when the line was opened
  ModemClasses classes;            // what it listed for AT+FCLASS=? at the probe
  ModemLineSplitter split;
  ModemCallerId cid;               // the caller ID lines of the ringing now
  bool cidFresh = false;           // lines arrived that the offered call has not reported yet
  bool rejecting = false;          // an offered call was dropped: its RINGs are ignored
  int64_t lastRejectedRingMs = 0;
  ModemCall call;
};

// What the line opening sends after the set-up of ModemDevice::Initialize: the data class and
// the configured speaker. Sent again, behind that set-up, after every call.
std::vector<std::string> LineStateCommands(const ModemProvider::Modem& m);

DWORD ReadDword(const std::vector<uint8_t>& b, size_t at);
// A device configuration in the provider's layout whose parts describe each other consistently.
bool IsValidDevConfig(const std::vector<uint8_t>& config);

}  // namespace qvlinux
