// Telephone line component: one line device with its phone device; calls, line and call
// events, the request timer, capabilities, device identifiers and line configuration storage.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "frame/UnitQvCommon.h"
#include "phone/UnitQvTapi.h"
#include "vcl/Classes.h"
#include "win/MsgLoop.h"
#include "win/Types.h"

namespace UnitQvPhone {

enum class TMediaMode : uint8_t { mmVoice, mmData };
enum class TLinePrivilege : uint8_t { lpOwner, lpMonitor };
enum class TLineInitializationStage : uint8_t { lsIdle, lsInitialized, lsLineOpened, lsCallOpened };
enum class TLineState : uint8_t {
  lsActivated,
  lsDeactivated,
  lsDisconnected,
  lsConnected,
  lsProceeding,
  lsDialing,
  lsRemotePartyDisconnected,
  lsBusy,
  lsOffering,
  lsRing,
  lsError,
  lsOfferedCallDropped,
  lsWaitingDisconnection,
  lsNoDialTone,
};
enum class TMicSpeakerState : uint8_t { msMicOffSpeakerOff, msMicOnSpeakerOff, msMicOffSpeakerOn, msMicOnSpeakerOn };
enum class TModemSpeakerMode : uint8_t { smOff, smDial, smOn, smCallSetup, smDefault };
enum class TModemSpeakerVolume : uint8_t { svLow, svMedium, svHigh, svDefault };

enum class TLineCap : uint8_t {
  lcWavePlayRec,
  lcDataDevice,
  lcCallerID,
  lcDigitPulseDetect,
  lcDigitToneDetect,
  lcExtDevAux,
  lcExtDevAuxMicOffSpeakerOff,
  lcExtDevAuxMicOnSpeakerOff,
  lcExtDevAuxMicOffSpeakerOn,
  lcExtDevAuxMicOnSpeakerOn,
  lcExtDevAuxMicGain,
  lcExtDevAuxSpeakerVolume,
  lcExtDevHandset,
  lcExtDevHandsetMicOffSpeakerOff,
  lcExtDevHandsetMicOnSpeakerOff,
  lcExtDevHandsetMicOffSpeakerOn,
  lcExtDevHandsetMicOnSpeakerOn,
  lcExtDevHandsetMicGain,
  lcExtDevHandsetSpeakerVolume,
};
constexpr int kLineCapCount = 19;

// A set of TLineCap: bit n is ordinal n.
class TLineCaps {
 public:
  TLineCaps() = default;
  explicit TLineCaps(uint32_t bits) : bits_(bits) {}
  bool Contains(TLineCap c) const { return bits_ & Bit(c); }
  void Include(TLineCap c) { bits_ |= Bit(c); }
  void Exclude(TLineCap c) { bits_ &= ~Bit(c); }
  bool Empty() const { return bits_ == 0; }
  uint32_t Bits() const { return bits_; }
  friend bool operator==(TLineCaps a, TLineCaps b) = default;

 private:
  static uint32_t Bit(TLineCap c) { return 1u << static_cast<uint32_t>(c); }
  uint32_t bits_ = 0;
};

using TLineStateEvent = std::function<void(vcl::TObject* Sender, TLineState LineState, int32_t Param1)>;
using TCallerIDEvent =
    std::function<void(vcl::TObject* Sender, int32_t Error, const std::string& Number, const std::string& Name)>;
using THookStateEvent = std::function<void(vcl::TObject* Sender, bool OnHook)>;
using TDigitDetectedEvent = std::function<void(vcl::TObject* Sender, char Digit)>;

class QvPhone;

// The handset (device 1) or the speaker (device 2) of the line's phone device.
class TExtDev : public vcl::TPersistent {
  QV_CLASS(TExtDev, TPersistent)
 public:
  TExtDev(QvPhone* Owner, int32_t Device);

  // 0 to 10; sent to an open phone device as v / 10 x 65535. Out of range: message, kept.
  uint32_t MicGain() const { return micGain_; }
  void cfSetMicGain(uint32_t Value);
  uint32_t SpeakerVolume() const { return speakerVolume_; }
  void cfSetSpeakerVolume(uint32_t Value);

  // Sets the hook switch (asynchronous; the phone's pending request). 0, 157 line not active,
  // 160 busy or a request pending, 151/152 no such device, -1 no phone device, 156 refused.
  int32_t SetMicSpeakerState(TMicSpeakerState State);
  // Reads the device's hook-switch state. 0, 157, 151/152, -1, 156; State unchanged on failure.
  int32_t GetMicSpeakerState(TMicSpeakerState& State);
  // Sends the stored state, volume and gain to the phone device (at every line open).
  void QvUpdate();
  int32_t cfUpdateMicSpeakerState(bool FromUpdate);

  int32_t Device() const { return device_; }
  // Copies gain and volume; the hook-switch state stays the device's own.
  void Assign(const vcl::TPersistent* Source) override;
  static const vcl::TPropList& PublishedProperties();
  const vcl::TPropList& Properties() const override { return PublishedProperties(); }

 private:
  QvPhone* phone_;
  uint32_t micGain_ = 0;
  uint32_t speakerVolume_ = 0;
  TMicSpeakerState state_ = TMicSpeakerState::msMicOffSpeakerOff;  // stored hook-switch state
  int32_t device_;  // PHONEHOOKSWITCHDEV_HANDSET or _SPEAKER
};

// The modem's own speaker, written into the device configuration at every line open.
class TModemSpeaker : public vcl::TPersistent {
  QV_CLASS(TModemSpeaker, TPersistent)
 public:
  explicit TModemSpeaker(QvPhone* Owner) : phone_(Owner) {}
  TModemSpeakerMode Mode() const { return mode_; }  // default smDefault: left as configured
  void SetModemSpeakerMode(TModemSpeakerMode Value) { mode_ = Value; }
  TModemSpeakerVolume Volume() const { return volume_; }  // default svDefault
  void SetModemSpeakerVolume(TModemSpeakerVolume Value) { volume_ = Value; }
  void Assign(const vcl::TPersistent* Source) override;
  static const vcl::TPropList& PublishedProperties();
  const vcl::TPropList& Properties() const override { return PublishedProperties(); }

 private:
  [[maybe_unused]] QvPhone* phone_;  // the owner; the settings are read at its line opens
  TModemSpeakerMode mode_ = TModemSpeakerMode::smDefault;
  TModemSpeakerVolume volume_ = TModemSpeakerVolume::svDefault;
};

// The request timer: a periodic window timer on a hidden window of its own. The phone's
// time-out handler disables it at the first tick.
class TQvTimer : public vcl::TObject {
  QV_CLASS(TQvTimer, TObject)
 public:
  explicit TQvTimer(QvPhone* Owner);
  ~TQvTimer() override;
  TQvTimer(const TQvTimer&) = delete;
  TQvTimer& operator=(const TQvTimer&) = delete;

  uint32_t Interval() const { return interval_; }  // ms, default 10000; read when enabled
  void SetInterval(uint32_t Value) { interval_ = Value; }
  bool Enabled() const { return enabled_; }
  // Arms (Interval 0 or no OnTimer arms nothing) or disarms; the same value changes nothing.
  void SetEnabled(bool Value);
  // Runs the timer once with Interval + Extra; the period stays long until it is disabled.
  void EnableExtra(uint32_t Extra);
  // Starts the period again from now (a new request), at Interval.
  void Restart();
  vcl::TNotifyEvent OnTimer;
  void WndProc(win::TMessage& Message);

 private:
  QvPhone* owner_;
  uint32_t interval_ = 10000;
  win::HWND window_;
  bool enabled_ = false;
};

class QvPhone : public UnitQvCommon::TComponentVCL {
  QV_CLASS(QvPhone, TComponentVCL)
 public:
  explicit QvPhone(vcl::TComponent* AOwner);
  ~QvPhone() override;

  // --- Published properties ------------------------------------------------------------------
  // True exactly while a call is connected and no hang-up is under way.
  bool IsConnected() const { return cfGetIsConnected(); }
  bool IsActive() const { return cfGetIsActive(); }
  bool AutoDisconnect() const { return autoDisconnect_; }  // default True
  void SetAutoDisconnect(bool Value) { autoDisconnect_ = Value; }
  // The current call's handle: the same for one call's life, different for the next call.
  uint32_t CallHandle() const { return cfGetCallHandle(); }
  uint32_t LineHandle() const { return cfGetLineHandle(); }
  // Initializes the telephony layer; 0 (and OnLineState lsError) when that fails.
  uint32_t NumberOfLines() { return cfGetNumLineDevs(); }
  uint32_t LineID() const { return cfGetLineID(); }
  TMediaMode MediaMode() const { return mediaMode_; }  // default mmVoice
  void cfSetMediaMode(TMediaMode Value);
  TLinePrivilege LinePrivilege() const { return privilege_; }  // default lpOwner
  void cfSetLinePrivilege(TLinePrivilege Value);
  int32_t WaveRecID() const { return waveRecID_; }    // -2 until found
  int32_t WavePlayID() const { return wavePlayID_; }  // -2 until found
  TExtDev* ExtDevHandSet() const { return handset_; }
  void SetExtDevHandSet(const TExtDev* Value) { handset_->Assign(Value); }
  TExtDev* ExtDevAux() const { return aux_; }
  void SetExtDevAux(const TExtDev* Value) { aux_->Assign(Value); }
  TModemSpeaker* ModemSpeaker() const { return speaker_; }
  void SetModemSpeaker(const TModemSpeaker* Value) { speaker_->Assign(Value); }
  bool ShowModemIcon() const { return showModemIcon_; }  // default False
  void SetShowIcon(bool Value) { showModemIcon_ = Value; }
  bool WaitForDialTone() const { return waitForDialTone_; }  // default False
  void SetWaitForDialTone(bool Value) { waitForDialTone_ = Value; }
  // Request time-out in ms (the request timer's Interval), default 10000.
  uint32_t TimeOut() const { return cfGetTimeOut(); }
  void cfSetTimeOut(uint32_t Value);

  static const vcl::TPropList& PublishedProperties();
  const vcl::TPropList& Properties() const override { return PublishedProperties(); }

  // --- Line ----------------------------------------------------------------------------------
  // Selects the line and opens or closes it. 0; 158 a call, 159 offering or ringing, 160 busy;
  // the codes of opening and closing.
  int32_t LineActive(uint32_t Line, bool Activate);
  // Closes and reopens the selected line (Silent: without lsDeactivated/lsActivated).
  int32_t LineReactivate(bool Silent);

  // --- Calls ---------------------------------------------------------------------------------
  // Places a call. 0 = request sent; -1 not constructed, 157, 158, 159, 160, 155 bad number,
  // 162 media mode, 108.
  int32_t DialNumber(const std::string& Number);
  // Blind transfer of the current call. 0; -1, 157, 161, 160, 155, 162, 108.
  int32_t Transfer(const std::string& Number);
  // Answers an offered call, or takes the line off hook without dialing. 0; -1, 157, 158, 160.
  int32_t PickUp();
  // Answers the offered call. 0 = request sent; -1, 157, 158, 110, 160, 109.
  int32_t Answer();
  // Sends DTMF digits (0-9 * # A-D) on the current call. 0, -1 refused, 161 no call.
  int32_t GenerateDTMFDigits(const std::string& Digits);
  // Switches the call to pass-through for data (True) or back. 0 once done, else a library code:
  // 161 no call, 160 busy, -1 refused, 113 no reply.
  int32_t Passthrough(bool Enable);
  // Hangs the current call up. 0 = request sent or nothing to do; 111; -1 (restore failed).
  int32_t Hangup();

  // --- Capabilities, identifiers, configuration ----------------------------------------------
  int32_t GetLineCaps(uint32_t Line, TLineCaps& Caps);
  int32_t GetLineName(uint32_t Line, std::string& Name);
  // The connected call's "comm/datamodem" handle, owned by the phone. 0 or a library code.
  int32_t GetCommHandle(win::HANDLE& Handle);
  int32_t LineConfigDialog(uint32_t OwnerWindow);
  int32_t LineConfigDialogSave(uint32_t OwnerWindow, uint32_t RootKey, const std::string& Key,
                               const std::string& ValueName);
  int32_t LineConfigLoad(uint32_t RootKey, const std::string& Key, const std::string& ValueName);

  // --- Events --------------------------------------------------------------------------------
  TLineStateEvent OnLineState;
  vcl::TNotifyEvent OnBeforeDisconnect;
  TDigitDetectedEvent OnDigitDetected;
  vcl::TNotifyEvent OnFaxToneDetected;
  TCallerIDEvent OnCallerID;
  THookStateEvent OnHookState;
  vcl::TNotifyEvent OnExtDevAuxChanged;
  vcl::TNotifyEvent OnExtDevHandsetChanged;

  // --- Internal steps (the link functions, the timer and the device objects use them) --------
  int32_t cfLineInitialize();
  int32_t cfModemOpen();
  int32_t cfModemClose();
  void cfLINECALLBACK(uint32_t Device, uint32_t Msg, uint32_t Param1, uint32_t Param2, uint32_t Param3);
  void cfPHONECALLBACK(uint32_t Device, uint32_t Msg, uint32_t Param1, uint32_t Param2, uint32_t Param3);
  int32_t cfSendCallerIDEvent(uint32_t Call);
  bool cfWaitLineReply(uint32_t RequestID, uint32_t TimeOutMs, int32_t& Result);
  void cfTimeOut(vcl::TObject* Sender);
  int32_t cfLineGetDevCaps(uint32_t Line, std::vector<uint8_t>& Record, uint32_t ApiVersion);
  int32_t cfLineGetID(uint32_t Line, const std::string& DeviceClass);
  TLineInitializationStage Stage() const { return stage_; }
  TLineState LineState() const { return lineState_; }

  // The callback block: the hidden window, then the last event's device, message and params.
  struct TCallbackBlock {
    win::HWND Window;
    uint32_t Device = 0, Message = 0, Param1 = 0, Param2 = 0, Param3 = 0;
  };

 protected:
  void cfWndProc(win::TMessage& Message) override;

 private:
  friend class TExtDev;
  friend class TQvTimer;

  struct TReplyEntry {
    uint32_t WaitSequence = 0;  // the wait counter when the reply arrived
    int32_t RequestID = 0;
    int32_t Result = 0;
  };

  bool cfGetIsConnected() const;
  bool cfGetIsActive() const;
  uint32_t cfGetCallHandle() const { return handles_.call; }
  uint32_t cfGetLineHandle() const;
  uint32_t cfGetNumLineDevs();
  uint32_t cfGetLineID() const { return lineID_; }
  uint32_t cfGetTimeOut() const;

  // Events fire only when assigned; Suppressible ones not while destroying.
  void FireLineState(TLineState State, int32_t Param1, bool Suppressible = true);
  void SetLineState(TLineState State, int32_t Param1);  // new state, its event, auto hang-up
  // Ends the pending request (if any) and the timer.
  void ClearPending();
  // A new request became pending: arm the timer from now.
  void ArmRequestTimer(int32_t RequestID, int32_t Operation);
  // Puts the line state back after a hang-up that did not go through, so Hangup can retry.
  void HangupFailed();
  // Local teardown after the provider closed the line under us.
  void TearDownAfterLineClose();
  void CloseCommHandle();
  void OnCallState(uint32_t Call, uint32_t State, uint32_t Mode);
  void OnLineReply(uint32_t RequestID, int32_t Result);
  void PatchDevConfig();
  int32_t LineActiveUnguarded(uint32_t Line, bool Activate);
  int32_t CallOperationGuard(bool NeedsNoCall, bool NeedsCall, bool RefuseOffering, bool AnyWaitingRefuses);
  void TurnQueue();
  bool Destroying() const { return destroying_; }

  int32_t sentinel_ = 0;                   // 22 once construction completed
  TCallbackBlock* lineBlock_ = nullptr;    // line events: callback instance lineCookie_
  TCallbackBlock* phoneBlock_ = nullptr;   // phone events: callback instance phoneCookie_
  uint32_t lineCookie_ = 0, phoneCookie_ = 0;
  struct {
    int32_t id = 0;  // the one request the timer watches; 0 = none
    int32_t op = 0;  // its operation code (1, 2, 3, 31, 4, 6, 61, 8); kept after it ends
  } pending_;
  struct {
    uint32_t open = 0;           // LINEMEDIAMODE_* at open in mmVoice
    uint32_t monitorMedia = 0;   // media modes monitored during a call
    uint32_t monitorDigits = 0;  // digit modes monitored during a call
  } modes_;
  TMediaMode mediaMode_ = TMediaMode::mmVoice;
  struct {
    UnitQvTapi::HLINEAPP lineApp = 0;
    UnitQvTapi::HPHONEAPP phoneApp = 0;
    UnitQvTapi::HLINE line = 0;
    UnitQvTapi::HPHONE phone = 0;
    UnitQvTapi::HCALL call = 0;
    UnitQvTapi::HCALL madeCall = 0;  // written by the layer when a make-call completes
  } handles_;
  struct {
    win::HANDLE handle;          // "comm/datamodem" handle of the call below, owned
    UnitQvTapi::HCALL call = 0;
  } comm_;
  uint32_t savedBearer_ = 0;    // LINEBEARERMODE_* restored after pass-through
  bool passthrough_ = false;
  UnitQvTapi::HCALL offered_ = 0;  // offered and not yet answered or gone
  uint32_t numLines_ = 0;
  uint32_t apiVersion_ = 0;        // negotiated for the selected line
  UnitQvTapi::LINECALLPARAMS callParams_{};
  TLineState lineState_ = TLineState::lsDisconnected;
  TLineState stateBeforeHangup_ = TLineState::lsDisconnected;
  TLineInitializationStage stage_ = TLineInitializationStage::lsIdle;
  int64_t lastFaxToneMs_ = 0;      // monotonic ms of the last reported fax tone
  bool faxToneSeen_ = false;
  bool autoDisconnect_ = false;
  TLinePrivilege privilege_ = TLinePrivilege::lpOwner;
  std::array<TReplyEntry, 5> replies_{};
  uint32_t waitCounter_ = 0;
  int ringIndex_ = 0;              // 1 to 5 once a reply arrived
  std::vector<int32_t> lateDials_;  // make-call requests that timed out: dropped when they complete
  struct {
    bool busy = false;    // an operation runs that must not be re-entered
    bool pickUp = false;  // a PickUp without offered call is under way
    bool hangUp = false;  // a hang-up is under way
    bool silent = false;  // LineReactivate without activation events
    uint8_t lastHook = 0;  // 0 none, 1 on hook reported, 2 off hook reported
  } flags_;
  TExtDev* handset_ = nullptr;
  TExtDev* aux_ = nullptr;
  TModemSpeaker* speaker_ = nullptr;
  uint32_t lineID_ = 0;
  int32_t waveRecID_ = -2, wavePlayID_ = -2;
  int32_t phoneDeviceID_ = -2;     // negative: no phone device
  uint32_t permanentLineID_ = 0;   // of the selected line, from its device caps
  struct {
    TLineCaps caps;
    bool valid = false;
    uint32_t line = 0;
  } capsCache_;
  bool showModemIcon_ = false;
  bool waitForDialTone_ = false;
  TQvTimer* timer_ = nullptr;
  bool destroying_ = false;
};

// The layer's callbacks: they copy the event into the block that the callback instance names
// and send it to the component's hidden window. An unknown or retired instance drops the event.
void gfLineCallBackLinkFunction(uint32_t Device, uint32_t Msg, uint32_t CallbackInstance, uint32_t Param1,
                                uint32_t Param2, uint32_t Param3);
void gfPhoneCallBackLinkFunction(uint32_t Device, uint32_t Msg, uint32_t CallbackInstance, uint32_t Param1,
                                 uint32_t Param2, uint32_t Param3);

// Puts QvPhone on the palette page "Vaskon".
void Register();

// Hidden-window messages of the component.
constexpr win::UINT WM_QV_LINECALLBACK = win::WM_USER + 400;
constexpr win::UINT WM_QV_PHONECALLBACK = win::WM_USER + 401;
constexpr win::UINT WM_QV_NODIALTONEHANGUP = win::WM_USER + 402;

}  // namespace UnitQvPhone
