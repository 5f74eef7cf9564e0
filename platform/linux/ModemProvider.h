// The telephony layer on real modems: one line per Hayes-compatible modem on a serial device.
// Each line's device is opened exclusively (flock, TIOCEXCL, UUCP lock) while the line is open,
// initialised (ATZ, the modem's init string, ATE0V1, AT+VCID=1 where accepted), and read on the
// GUI thread by a hidden window's timer. Calls map to the modem's commands and result codes:
// ATD (with ';' for a voice call), ATA, escape + ATH (DTR low as the last resort), RING with
// caller ID, CONNECT, BUSY, NO DIALTONE, NO ANSWER, NO CARRIER. When a call is on hook again the
// modem is set up once more (ATZ, the init string, the line's settings, data class) before the
// call goes idle, so that no call inherits what the one before left behind (a fax class, say).
//
// A data call's channel can be lent to the application ("comm/datamodem"); while it is lent, or
// while the call is in pass-through, the provider reads nothing and only watches for the device
// going away. Voice (wave devices and DTMF through the modem) is not offered.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "linux/CommTermios.h"
#include "linux/ModemResponses.h"
#include "win/Tapi.h"

namespace qvlinux {

using win::DWORD;
using win::LONG;

// One configured modem.
struct ModemConfig {
  std::string device;      // absolute device path, "/dev/ttyACM0"
  std::string name;        // the line's name; "" gives the modem's own identification
  std::string init;        // sent after ATZ; "" for none
  std::string registryKey; // where it came from (the device configuration is stored there), "" none
};

// Why a configured modem is not offered as a line.
struct ModemRefusal {
  std::string device;
  LONG error = 0;          // LINEERR_NODEVICE (missing, no or garbled answer, bad setting),
                           // LINEERR_ALLOCATED (held by another program)
  std::string reason;      // "no answer to AT", "device is in use by another program", ...
};

// The configured modems: the registry's keys below kModemsKey (values "Device", "Name", "Init")
// in HKEY_CURRENT_USER, then QVTEL_MODEMS (device paths separated by ':'), a device named twice
// counting once.
constexpr const char* kModemsKey = "\\Software\\qvtel\\Modems";
std::vector<ModemConfig> ConfiguredModems();

class ModemProvider : public win::ITapiProvider {
 public:
  // Time-outs, ms. The defaults suit hardware; software modems answer faster.
  struct Timing {
    int commandMs = 2000;      // an answer to one command at set-up
    int guardMs = 1000;        // silence around the escape sequence
    int hangupMs = 3000;       // OK to ATH before DTR is dropped
    int dtrLowMs = 500;
    int ringSilenceMs = 8000;  // no RING for this long: the caller has given up
    int proceedingMs = 3000;   // a dial without NO DIALTONE for this long has gone out
    int tickMs = 20;           // the reader's period
  };

  explicit ModemProvider(std::vector<ModemConfig> modems);
  ModemProvider(std::vector<ModemConfig> modems, Timing timing);
  ~ModemProvider() override;
  ModemProvider(const ModemProvider&) = delete;
  ModemProvider& operator=(const ModemProvider&) = delete;

  // Probes every configured modem once (opens it, asks AT, reads ATI and AT+FCLASS=?); those
  // that answer become lines 0, 1, ... in configuration order. Runs at the first Initialize.
  void Probe();
  const std::vector<ModemRefusal>& Refused() const { return refused_; }
  const std::string& DevicePath(DWORD line) const;

  // --- ITapiProvider -------------------------------------------------------------------------
  void Attach(win::ITapiSink* sink) override { sink_ = sink; }
  LONG Initialize() override;
  DWORD LineCount() override;
  const win::TapiLineDevice* Line(DWORD device) override;
  DWORD PhoneCount() override { return 0; }
  const win::TapiPhoneDevice* Phone(DWORD device) override { return nullptr; }
  LONG OpenLine(DWORD device, DWORD privileges, DWORD mediaModes) override;
  void CloseLine(DWORD device) override;
  LONG GetDevConfig(DWORD device, std::vector<uint8_t>& config) override;
  LONG SetDevConfig(DWORD device, const std::vector<uint8_t>& config) override;
  LONG ConfigDialog(DWORD device) override;
  LONG DataHandle(DWORD callId, win::HANDLE& handle) override;
  LONG MakeCall(DWORD device, DWORD callId, DWORD requestId, const std::string& address,
                const win::LINECALLPARAMS* params) override;
  LONG Dial(DWORD callId, DWORD requestId, const std::string& address) override;
  LONG Answer(DWORD callId, DWORD requestId) override;
  LONG Drop(DWORD callId, DWORD requestId) override;
  LONG BlindTransfer(DWORD callId, DWORD requestId, const std::string& address) override;
  LONG SetCallParams(DWORD callId, DWORD requestId, DWORD bearerMode, DWORD minRate, DWORD maxRate) override;
  void Deallocate(DWORD callId) override;
  LONG CallInfo(DWORD callId, win::TapiCallInfo& info) override;
  LONG GenerateDigits(DWORD callId, const std::string& digits) override;
  LONG OpenPhone(DWORD device, DWORD privilege) override { return win::PHONEERR_BADDEVICEID; }
  void ClosePhone(DWORD device) override {}
  LONG PhoneStatus(DWORD, DWORD&, DWORD&) override { return win::PHONEERR_BADDEVICEID; }
  LONG SetHookSwitch(DWORD, DWORD, DWORD, DWORD) override { return win::PHONEERR_BADDEVICEID; }
  LONG SetVolume(DWORD, DWORD, DWORD, DWORD) override { return win::PHONEERR_BADDEVICEID; }
  LONG SetGain(DWORD, DWORD, DWORD, DWORD) override { return win::PHONEERR_BADDEVICEID; }

  struct Modem;  // one line's device, call and reader state (ModemProvider.cpp)

 private:
  Modem* LineOf(DWORD device);
  Modem* ModemOfCall(DWORD callId);
  void DescribeLine(Modem& m, const std::string& ident, const ModemClasses& classes, bool callerId);
  static std::vector<uint8_t> StoredDevConfig(const ModemConfig& config);
  void StartReader();
  void CloseModem(Modem& m);

  // The reader (ModemProvider_Calls.cpp).
  void Tick();
  void ReadModem(Modem& m);
  bool CarrierLost(Modem& m);
  void OnLine(Modem& m, const std::string& line);
  void OnResult(Modem& m, ModemResult r);
  void OnDialResult(Modem& m, ModemResult r);
  void OnRing(Modem& m);
  void StepDrop(Modem& m, ModemResult r);
  void RunTimers(Modem& m);
  void Unplugged(Modem& m);
  void SetState(Modem& m, DWORD state, DWORD mode = 0);
  void Proceeding(Modem& m);
  void Disconnected(Modem& m, DWORD mode);
  void FinishCall(Modem& m);
  void StartRestore(Modem& m);
  void StepRestore(Modem& m, ModemResult r);
  void SendRestoreCommand(Modem& m);
  void RevokeLent(Modem& m);
  LONG StartDial(Modem& m, DWORD requestId, const std::string& address);

  win::ITapiSink* sink_ = nullptr;
  std::vector<ModemConfig> configs_;
  Timing timing_;
  bool probed_ = false;
  std::vector<std::unique_ptr<Modem>> lines_;
  std::vector<ModemRefusal> refused_;
  win::HWND window_ = nullptr;  // the reader's timer
};

// The provider of the configured modems, kept for the process and made again when the
// configuration has changed while it was not installed; nullptr when no modem is configured.
// The telephony layer installs it at lineInitialize when no other provider is installed.
win::ITapiProvider* ConfiguredModemProvider();

}  // namespace qvlinux
