// A simulated telephone exchange behind the telephony layer: several lines, each with an
// optional phone device, that a test or the demo scripts. Calls between two of its lines
// connect them; every connected call carries data over a pseudo-terminal pair.
//
// Call life follows the real one: a remote hang-up leaves the call DISCONNECTED until the
// application drops it, and only then IDLE comes.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sim/SimLineAudio.h"
#include "win/Tapi.h"
#include "win/TapiDevConfig.h"

namespace sim {

using win::DWORD;
using win::LONG;

// Its lines start with the modem provider's default device configuration.
using win::ModemDevConfig;

struct SimLineConfig {
  std::string name = "Simulated Modem";
  std::string number;                    // what another line dials to reach this one
  DWORD mediaModes = win::LINEMEDIAMODE_UNKNOWN | win::LINEMEDIAMODE_INTERACTIVEVOICE |
                     win::LINEMEDIAMODE_AUTOMATEDVOICE | win::LINEMEDIAMODE_DATAMODEM | win::LINEMEDIAMODE_G3FAX;
  DWORD monitorDigitModes = win::LINEDIGITMODE_PULSE | win::LINEDIGITMODE_DTMF;
  DWORD callerIdFlags = win::LINECALLPARTYID_NAME | win::LINECALLPARTYID_ADDRESS;
  bool nameAscii = true;
  bool hasWave = true;
  DWORD waveIn = 0, waveOut = 0;
  bool hasDataModem = true;
  bool hasPhone = true;                  // a phone device with handset and speaker
  win::TapiPhoneDevice phone{win::PHONEHOOKSWITCHDEV_HANDSET | win::PHONEHOOKSWITCHDEV_SPEAKER, 0xF, 0xF, 3, 3};
  bool phoneCapsMissing = false;         // the line names a phone device that reports NODEVICE
  DWORD apiLow = 0x00010003, apiHigh = 0x00020009;
  std::vector<uint8_t> devConfig = ModemDevConfig();
};

// What an outgoing call to a party outside the exchange meets.
enum class SimOutcome {
  Connect,     // the far end answers at once
  Ringback,    // the far end rings until RemoteAnswer
  Busy,        // DISCONNECTED with the busy mode
  NoDialTone,  // DISCONNECTED with the no-dial-tone mode
};

// An incoming call from outside.
struct SimCaller {
  std::string number;
  std::string name;
  DWORD flags = win::LINECALLPARTYID_NAME | win::LINECALLPARTYID_ADDRESS;
  DWORD bearerMode = win::LINEBEARERMODE_VOICE;
  DWORD mediaMode = win::LINEMEDIAMODE_DATAMODEM;
};

// One request the application made, as the exchange saw it.
struct SimRequest {
  std::string op;        // "lineMakeCall", "lineDrop", "phoneSetGain", ...
  DWORD target = 0;      // line device, phone device or call id
  std::string text;      // address, digits
  DWORD a = 0, b = 0, c = 0;  // op-specific: call params (bearer, media, flags), rates, device/mode/value
};

class SimExchange : public win::ITapiProvider {
 public:
  // Installs itself as the layer's provider; the destructor removes it and ends every call.
  SimExchange();
  ~SimExchange() override;
  SimExchange(const SimExchange&) = delete;
  SimExchange& operator=(const SimExchange&) = delete;

  // Adds a line (device ids count from 0). A line with a phone gets the phone device of the same
  // number among the lines that have one.
  DWORD AddLine(SimLineConfig config = {});
  SimLineConfig& LineConfig(DWORD line) { return lines_.at(line).config; }

  // --- Scripting -----------------------------------------------------------------------------
  // An outside caller calls the line: OFFERING, then the caller ID. Returns the call id.
  DWORD Offer(DWORD line, const SimCaller& caller);
  void Ring(DWORD line, DWORD count);
  void RemoteDigit(DWORD call, char digit, DWORD mode = win::LINEDIGITMODE_DTMF);
  void RemoteTone(DWORD call, DWORD mediaMode);
  // The far end hangs up: DISCONNECTED (mode); IDLE follows the application's drop.
  void RemoteHangup(DWORD call, DWORD mode = win::LINEDISCONNECTMODE_NORMAL);
  // The outside caller gives up before an answer: IDLE.
  void Abandon(DWORD call);
  // The far end of a Ringback call answers.
  void RemoteAnswer(DWORD call);
  // The provider closes the line under the application (LINE_CLOSE).
  void ProviderClose(DWORD line);
  // The user works a hook switch of the line's phone device.
  void SetHook(DWORD line, DWORD hookSwitchDev, DWORD mode);
  void SetOutcome(DWORD line, SimOutcome outcome) { lines_.at(line).outcome = outcome; }

  // The next `times` calls of `op` fail synchronously with `error`.
  void FailSync(const std::string& op, LONG error, int times = 1) { failSync_[op] = {error, times}; }
  // The next `times` requests of `op` are accepted and then answered with `error`.
  void FailReply(const std::string& op, LONG error, int times = 1) { failReply_[op] = {error, times}; }
  // The next `times` requests of `op` are accepted and their replies withheld until released.
  void WithholdReplies(const std::string& op, int times = 1) { withhold_[op] = {0, times}; }
  // Delivers the withheld replies, each followed by what its request does.
  void ReleaseWithheld();
  size_t WithheldCount() const { return withheld_.size(); }
  // A malformed structure for the next `times` fills by `function`.
  void InjectStructFault(const std::string& function, win::TapiStructFault fault, int times = 1) {
    faults_[function] = {fault, times};
  }
  // Runs inside lineConfigDialog; may edit the configuration. Default: accept unchanged.
  std::function<LONG(DWORD line, std::vector<uint8_t>& config)> OnConfigDialog;

  // --- Line audio ----------------------------------------------------------------------------
  // While a call is connected its audio runs: every 20 ms of the layer's clock one block goes
  // each way between the two ends. An end with no device attached sends silence and drops
  // what it hears. Devices are not owned; nullptr removes one.
  // The modem of a line (TakesDataChannel): the data channel of each call of the line runs
  // through it, and it is the line's audio end. Wins over the line's wave devices.
  void SetLineModem(DWORD line, ILineEnd* modem);
  // The line's wave devices: the audio end of the line's calls when no modem is attached.
  void SetLineAudio(DWORD line, ILineEnd* audio);
  // The party outside the exchange at the far end of every call between the line and outside.
  void SetOutsideParty(DWORD line, ILineEnd* party);

  // --- Inspection ----------------------------------------------------------------------------
  const std::vector<SimRequest>& Requests() const { return requests_; }
  void ClearRequests() { requests_.clear(); }
  // The requests of one kind.
  std::vector<SimRequest> RequestsOf(const std::string& op) const;
  // The newest call of a line that has not ended, 0 when none.
  DWORD CurrentCall(DWORD line) const;
  DWORD CallState(DWORD call) const;
  // The far end of a call to or from outside: a pty end the script reads and writes; -1 when
  // the call has no data path (yet) or goes to another line.
  int DataPeer(DWORD call) const;
  bool LineOpen(DWORD line) const { return lines_.at(line).open; }
  DWORD HookMode(DWORD line, DWORD hookSwitchDev) const;
  const std::vector<uint8_t>& DevConfig(DWORD line) const { return lines_.at(line).config.devConfig; }

  // --- ITapiProvider -------------------------------------------------------------------------
  void Attach(win::ITapiSink* sink) override { sink_ = sink; }
  LONG Initialize() override;
  DWORD LineCount() override { return static_cast<DWORD>(lines_.size()); }
  const win::TapiLineDevice* Line(DWORD device) override;
  DWORD PhoneCount() override { return static_cast<DWORD>(phoneLines_.size()); }
  const win::TapiPhoneDevice* Phone(DWORD device) override;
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
  LONG OpenPhone(DWORD device, DWORD privilege) override;
  void ClosePhone(DWORD device) override;
  LONG PhoneStatus(DWORD device, DWORD& handsetMode, DWORD& speakerMode) override;
  LONG SetHookSwitch(DWORD device, DWORD requestId, DWORD hookSwitchDevs, DWORD mode) override;
  LONG SetVolume(DWORD device, DWORD requestId, DWORD hookSwitchDev, DWORD volume) override;
  LONG SetGain(DWORD device, DWORD requestId, DWORD hookSwitchDev, DWORD gain) override;
  win::TapiStructFault StructFault(const char* function) override;

 private:
  struct LineRec {
    SimLineConfig config;
    win::TapiLineDevice device;
    SimOutcome outcome = SimOutcome::Connect;
    bool open = false;
    LONG phone = -1;  // phone device id
    ILineEnd* modem = nullptr;    // the line's modem (not owned)
    ILineEnd* audio = nullptr;    // the line's wave devices (not owned)
    ILineEnd* outside = nullptr;  // the outside party of its calls to and from outside (not owned)
  };
  struct PhoneRec {
    DWORD line = 0;
    bool open = false;
    DWORD handsetMode = win::PHONEHOOKSWITCHMODE_ONHOOK;
    DWORD speakerMode = win::PHONEHOOKSWITCHMODE_ONHOOK;
  };
  struct CallRec {
    DWORD id = 0;
    DWORD line = 0;
    DWORD state = 0;
    DWORD peer = 0;         // the call at the other line of the exchange, 0 outside
    bool ended = false;     // IDLE reported
    bool deallocated = false;
    win::TapiCallInfo info;
    int dataFd = -1;        // our end of the data path
    int farFd = -1;         // the far end, for calls outside the exchange
    int modemFd = -1;       // the modem's end of the data channel, when the line has one
    bool audioLive = false;         // the call's ends hear each other
    ILineEnd* nearEnd = nullptr;    // this line's end while the audio runs
    ILineEnd* farParty = nullptr;   // the outside party while the audio runs
  };
  struct Knob {
    LONG error = 0;
    int times = 0;
  };
  struct Withheld {
    DWORD requestId;
    LONG result;
    std::function<void()> then;
  };

  bool TakeKnob(std::map<std::string, Knob>& knobs, const std::string& op, LONG& error);
  LONG SyncFailure(const std::string& op);
  // Completes a request: a scripted failure, a withheld reply, or the reply followed by `then`.
  void Finish(const std::string& op, DWORD requestId, std::function<void()> then);
  void Log(SimRequest r) { requests_.push_back(std::move(r)); }
  void SetState(DWORD call, DWORD state, DWORD mode = 0);
  void Progress(DWORD call, const std::string& address);
  void Connect(DWORD call);
  void EndCall(DWORD call);  // IDLE and the data path closed
  void CloseData(CallRec& c);
  // Line audio: started when a call becomes CONNECTED, stopped when it leaves that state.
  void StartAudio(CallRec& c);
  void StopAudio(CallRec& c);
  void DetachEnd(ILineEnd* end);  // live calls stop using a device that goes away
  void OpenModemChannel(CallRec& c);
  void OnAudioTimer();
  void MoveAudioBlock();
  DWORD Insert(DWORD id, CallRec c);
  CallRec* Find(DWORD call);
  LONG LineByNumber(const std::string& digits) const;
  bool LineBusy(DWORD line) const;

  win::ITapiSink* sink_ = nullptr;
  std::vector<LineRec> lines_;
  std::vector<DWORD> phoneLines_;  // phone device id -> line
  std::vector<PhoneRec> phones_;
  std::map<DWORD, CallRec> calls_;
  std::map<std::string, Knob> failSync_, failReply_, withhold_;
  std::map<std::string, std::pair<win::TapiStructFault, int>> faults_;
  std::vector<Withheld> withheld_;
  std::vector<SimRequest> requests_;
  win::HWND audioWindow_ = 0;  // carries the audio timer
  bool audioTimerOn_ = false;
  int64_t audioMovedToMs_ = 0;  // the clock time up to which audio has been moved
};

}  // namespace sim
