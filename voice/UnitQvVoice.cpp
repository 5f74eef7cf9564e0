// Voice component: construction, properties, timer settings, devices and their names, the WAVE
// file reader, the code maps, FmtByteToTime and the hidden window.
#include "voice/UnitQvVoice.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "vcl/Dialogs.h"
#include "vcl/Forms.h"
#include "vcl/Registry.h"
#include "win/Files.h"
#include "win/MsgLoop.h"

namespace UnitQvVoice {

using namespace win;

namespace {
// Builds the voice component and its settings, and turns window messages into position events. A
// timer object ticks only while the host's switch and the component's switch are both on; its
// WM_TIMER reaches cfWndProc, which has OnPositionTimer ask the wave device for a byte count and
// fire the host's event. The stages in play_ and rec_ are shared with the playing and recording
// steps, and the state properties are read from them. Construction sets the sentinel last, and
// destruction raises destroying_ first, so that releasing the devices calls no host handler.
constexpr int32_t kConstructed = 22;
constexpr uint64_t kPlayTimerId = 1;
constexpr uint64_t kRecTimerId = 2;
}  // namespace

void Register() { vcl::RegisterComponents("Vaskon", {&QvVoice::StaticClass()}); }

// --- Timer settings ---------------------------------------------------------------------------

TTimerPai::TTimerPai(HWND Window, uint32_t ID) : window_(Window), id_(ID) {}

TTimerPai::~TTimerPai() { Kill(); }

// A setting of 1000 gives 990, 20 gives 10, and 5 gives 10 as well; 0 stays 0, which Start takes
// as no timer.
uint32_t TTimerPai::TimerPeriod(uint32_t Milliseconds) {
  if (Milliseconds == 0) return 0;
  // The system period is 10 ms short of the setting; a setting below 20 ms would give a period
  // under the timer's 10 ms floor (or wrap around below 10), so it ticks every 10 ms.
  return Milliseconds < 20 ? 10 : Milliseconds - 10;
}

// Does not look at canStart_: the two setters below test the other switch before they call it, and
// a new direct caller has to do the same.
void TTimerPai::Start() {
  Kill();
  if (window_ && enabled_ && milliseconds_ != 0) SetTimer(window_, id_, TimerPeriod(milliseconds_));
}

void TTimerPai::Kill() {
  if (window_) KillTimer(window_, id_);
}

// Setting the value it already has does nothing, so a running timer is not restarted. After a
// change of Milliseconds, switching off and on again is what brings in the new period.
void TTimerPai::cfSetEnabled(bool Value) {
  if (Value == enabled_) return;
  enabled_ = Value;
  if (!Value)
    Kill();
  else if (canStart_)
    Start();
}

// The component's half of the gate. Whichever switch is turned on second starts the timer, and
// turning either one off kills it.
void TTimerPai::cfSetTimerCanStart(bool Value) {
  if (Value == canStart_) return;
  canStart_ = Value;
  if (!Value)
    Kill();
  else if (enabled_)
    Start();
}

// Halves round up: 1499 ms reads as 1 second and 1500 ms as 2, while 499 ms reads as 0 although
// the timer still has a period.
uint32_t TTimerPai::cfGetSecondsInterval() const {
  return static_cast<uint32_t>(std::lround(milliseconds_ / 1000.0));
}

void TTimerPai::cfSetSecondsInterval(uint32_t Value) {
  if (Value > 60) {
    vcl::ShowMessage("Interval must be between 0 and 60 seconds");
    return;
  }
  // The check above bounds this at 60000 ms, so the product cannot overflow.
  milliseconds_ = Value * 1000;
}

void TTimerPai::Assign(const vcl::TPersistent* Source) {
  if (auto* s = dynamic_cast<const TTimerPai*>(Source)) {
    // Copied before the switch, because cfSetEnabled may start the timer at once and Start reads
    // this value. If the switch does not change, a running timer keeps its old period.
    milliseconds_ = s->milliseconds_;
    cfSetEnabled(s->enabled_);
    return;
  }
  TPersistent::Assign(Source);
}

void TTimerSilence::cfSetLevel(uint32_t Value) {
  if (Value > 32000) {
    vcl::ShowMessage("Level must be between 0 and 32000");
    return;
  }
  level_ = Value;
}

void TTimerSilence::Assign(const vcl::TPersistent* Source) {
  TTimerPai::Assign(Source);
  // Level is copied only from another silence setting; from a different timer type the base call
  // has already taken the interval and the switch, and the level stays. No range check is needed,
  // as the source's own setter made one.
  if (auto* s = dynamic_cast<const TTimerSilence*>(Source)) level_ = s->level_;
}

const vcl::TPropList& TTimerSeconds::PublishedProperties() {
  // Built on the first call and then shared by all objects of the class. It extends the list of
  // TPersistent, not that of a timer class, so Milliseconds is not published beside Seconds.
  static const vcl::TPropList list = vcl::TPropList(TPersistent::PublishedProperties())
                                         .Bool("Enabled", &TTimerSeconds::Enabled, &TTimerSeconds::cfSetEnabled)
                                         .Int("Seconds", &TTimerSeconds::Seconds, &TTimerSeconds::SetSeconds);
  return list;
}

const vcl::TPropList& TTimerMilliseconds::PublishedProperties() {
  static const vcl::TPropList list =
      vcl::TPropList(TPersistent::PublishedProperties())
          .Bool("Enabled", &TTimerMilliseconds::Enabled, &TTimerMilliseconds::cfSetEnabled)
          .Int("Milliseconds", &TTimerMilliseconds::Milliseconds, &TTimerMilliseconds::SetMilliseconds);
  return list;
}

const vcl::TPropList& TTimerSilence::PublishedProperties() {
  static const vcl::TPropList list = vcl::TPropList(TPersistent::PublishedProperties())
                                         .Bool("Enabled", &TTimerSilence::Enabled, &TTimerSilence::cfSetEnabled)
                                         .Int("Seconds", &TTimerSilence::Seconds, &TTimerSilence::SetSeconds)
                                         .Int("Level", &TTimerSilence::Level, &TTimerSilence::cfSetLevel);
  return list;
}

// --- Construction -----------------------------------------------------------------------------

QvVoice::QvVoice(vcl::TComponent* AOwner) : TComponentVCL(AOwner) {
  // The id given here comes back as WParam of WM_TIMER, which is how OnPositionTimer tells the
  // play timer from the record timer.
  timerPlay_ = vcl::Create<TTimerMilliseconds>(WindowHandle, static_cast<uint32_t>(kPlayTimerId));
  timerRec_ = vcl::Create<TTimerMilliseconds>(WindowHandle, static_cast<uint32_t>(kRecTimerId));
  // With a null window the object only holds settings: Start and Kill do nothing, even when the
  // host enables it.
  silence_ = vcl::Create<TTimerSilence>(HWND{}, 0u);
  recFormat_.wFormatTag = WAVE_FORMAT_PCM;
  recFormat_.nChannels = 1;
  recFormat_.nSamplesPerSec = 8000;
  recFormat_.wBitsPerSample = 16;
  recFormat_.cbSize = 0;
  // Needs the channels, rate and bits set above; it derives 2 bytes a frame and 16000 bytes a
  // second from them.
  RecalcRecFormat();
  playFormat_.wFormatTag = WAVE_FORMAT_PCM;
  playFormat_.cbSize = 0;
  timerPlay_->SetMilliseconds(1000);
  timerRec_->SetMilliseconds(1000);
  silence_->cfSetLevel(6500);
  silence_->SetSeconds(3);
  // Two seconds at 8000 Hz, mono, 16 bits: 8000 * 2 * 2 = 32000 bytes.
  play_.bufferSize = 32000;
  rec_.bufferSize = 16000;
  sentinel_ = kConstructed;
}

QvVoice::~QvVoice() {
  // Must come first: the stops below report their end through FireState, which stays silent once
  // this flag is set.
  destroying_ = true;
  PlayStop();
  RecStop();
  // Both switches go off before the timer objects are freed, so no window timer is left running
  // for them.
  timerPlay_->cfSetTimerCanStart(false);
  timerRec_->cfSetTimerCanStart(false);
  vcl::Free(timerPlay_);
  vcl::Free(timerRec_);
  vcl::Free(silence_);
  SetWindowReady(WindowHandle, false);
}

const vcl::TPropList& QvVoice::PublishedProperties() {
  static const vcl::TPropList list = [] {
    vcl::TPropList l(TComponentVCL::PublishedProperties());
    // Adds a property with a getter but no setter, whose Stored answer is false. The member
    // pointer is captured by value because the property entry outlives this call.
    auto readOnly = [&l](const char* name, uint32_t (QvVoice::*get)() const) {
      vcl::TPropInfo p;
      p.Name = name;
      p.Kind = vcl::TPropKind::Integer;
      p.GetOrd = [get](vcl::TPersistent& o) { return static_cast<int64_t>((static_cast<QvVoice&>(o).*get)()); };
      p.Stored = [](vcl::TPersistent&) { return false; };
      l.Add(std::move(p));
    };
    readOnly("PlayNumberOfDevs", &QvVoice::PlayNumberOfDevs);
    readOnly("RecNumberOfDevs", &QvVoice::RecNumberOfDevs);
    l.Object("TimerPlay", &QvVoice::TimerPlay);
    l.Object("TimerRec", &QvVoice::TimerRec);
    readOnly("FmtPlaySamplesPerSec", &QvVoice::FmtPlaySamplesPerSec);
    readOnly("FmtPlayChannels", &QvVoice::FmtPlayChannels);
    readOnly("FmtPlayBitsPerSample", &QvVoice::FmtPlayBitsPerSample);
    l.Int("FmtRecSamplesPerSec", &QvVoice::FmtRecSamplesPerSec, &QvVoice::cfSetRecSamplesPerSec);
    l.Int("FmtRecChannels", &QvVoice::FmtRecChannels, &QvVoice::cfSetRecChannels);
    l.Int("FmtRecBitsPerSample", &QvVoice::FmtRecBitsPerSample, &QvVoice::cfSetRecBitsPerSample);
    l.Object("SilenceDetection", &QvVoice::SilenceDetection);
    return l;
  }();
  return list;
}

// --- Properties -------------------------------------------------------------------------------

TPlayingState QvVoice::PlayingState() const {
  // Opening counts as playing: from the moment the file is open the host reads psPlaying, before
  // any sound is heard. A finished range reads as idle.
  switch (play_.stage) {
    case TDeviceOutStage::dsoIdle:
    case TDeviceOutStage::dsoPlayed: return TPlayingState::psIdle;
    case TDeviceOutStage::dsoPlayPaused: return TPlayingState::psPaused;
    case TDeviceOutStage::dsoFileOpened:
    case TDeviceOutStage::dsoDeviceOpened:
    case TDeviceOutStage::dsoHdrPrepared:
    case TDeviceOutStage::dsoPlaying: return TPlayingState::psPlaying;
  }
  return TPlayingState::psIdle;
}

TRecordingState QvVoice::RecordingState() const {
  // Stages are named one by one because their numeric order does not help here: the paused stage
  // sits between file opened and device opened.
  switch (rec_.stage) {
    case TDeviceInStage::dsiIdle:
    case TDeviceInStage::dsiRecorded: return TRecordingState::rsIdle;
    case TDeviceInStage::dsiRecordPaused: return TRecordingState::rsPaused;
    case TDeviceInStage::dsiFileOpened:
    case TDeviceInStage::dsiDeviceOpened:
    case TDeviceInStage::dsiHdrPrepared:
    case TDeviceInStage::dsiRecording: return TRecordingState::rsRecording;
  }
  return TRecordingState::rsIdle;
}

void QvVoice::RecalcRecFormat() {
  // The frame size comes first, since the byte rate is built on it. Two channels of 16 bits give 2
  // * 16 / 8 = 4 bytes, and at 44100 Hz that makes 176400 bytes a second.
  recFormat_.nBlockAlign = static_cast<WORD>(recFormat_.nChannels * recFormat_.wBitsPerSample / 8);
  recFormat_.nAvgBytesPerSec = recFormat_.nBlockAlign * recFormat_.nSamplesPerSec;
  // One second of audio, in 32 bits: a 16-bit size would cut formats above 65535 bytes a second.
  rec_.bufferSize = recFormat_.nAvgBytesPerSec;
}

// Like the two setters after it, recomputes the derived fields at once, so frame size, byte rate
// and buffer size stay in step with the format.
void QvVoice::cfSetRecSamplesPerSec(uint32_t Value) {
  recFormat_.nSamplesPerSec = Value;
  RecalcRecFormat();
}
void QvVoice::cfSetRecChannels(uint32_t Value) {
  recFormat_.nChannels = static_cast<WORD>(Value);
  RecalcRecFormat();
}
void QvVoice::cfSetRecBitsPerSample(uint32_t Value) {
  recFormat_.wBitsPerSample = static_cast<WORD>(Value);
  RecalcRecFormat();
}

// --- Events -----------------------------------------------------------------------------------

void QvVoice::FireState(TSoundState State, uint32_t Position, int32_t Error) {
  if (destroying_ || !OnSoundState) return;
  TSoundStateEvent handler = OnSoundState;  // the handler may reassign the event
  handler(this, State, Position, Error);
}

void QvVoice::FireTimerPlay(uint32_t Position) {
  if (destroying_ || !OnTimerPlay) return;
  // Called through a copy, as in FireState: a handler that clears or replaces OnTimerPlay would
  // otherwise destroy the function object it is running in.
  TSoundTimerEvent handler = OnTimerPlay;
  handler(this, Position);
}

void QvVoice::FireTimerRec(uint32_t Position) {
  if (destroying_ || !OnTimerRec) return;
  TSoundTimerEvent handler = OnTimerRec;
  handler(this, Position);
}

// Asked again on each tick, so a WM_TIMER still in the queue when the host disables the timer or
// clears the handler is dropped.
bool QvVoice::PlayTimerReports() const {
  return timerPlay_->Milliseconds() != 0 && timerPlay_->Enabled() && OnTimerPlay;
}
bool QvVoice::RecTimerReports() const {
  return timerRec_->Milliseconds() != 0 && timerRec_->Enabled() && OnTimerRec;
}

// Dispatches waiting messages before it returns, so window procedures and host handlers can run
// inside this call. A caller has to read its stage and flags again afterwards.
void QvVoice::TurnQueue() { vcl::Application().ProcessMessages(); }

bool QvVoice::InitCheck() const {
  if (sentinel_ == kConstructed) return true;
  vcl::ShowMessage("Control not properly initialized.");
  return false;
}

void QvVoice::OnPositionTimer(uint64_t Id) {
  if (destroying_) return;
  MMTIME t;
  t.wType = TIME_BYTES;
  if (Id == kPlayTimerId) {
    if (!PlayTimerReports()) return;
    if (waveOutGetPosition(play_.device, &t, sizeof t) == MMSYSERR_NOERROR) {
      // The device counts from where its output began, not from the start of the data. With a
      // range starting at byte 16000 and 8000 bytes played, the host gets 24000.
      FireTimerPlay(play_.start + t.u.cb);
    } else {
      // Switched off before the error is reported, so a failing device gives one error 50 instead
      // of one at every tick.
      timerPlay_->cfSetTimerCanStart(false);
      FireState(TSoundState::ssError, 0, 50);
    }
  } else if (Id == kRecTimerId) {
    if (!RecTimerReports()) return;
    if (waveInGetPosition(rec_.device, &t, sizeof t) == MMSYSERR_NOERROR) {
      // Pausing closes the input device, so its count begins again at 0 after a continue; base
      // holds what was recorded before. With 48000 bytes from earlier and 16000 new ones the host
      // gets 64000.
      FireTimerRec(rec_.base + t.u.cb);
    } else {
      timerRec_->cfSetTimerCanStart(false);
      FireState(TSoundState::ssError, 0, 50);
    }
  }
}

void QvVoice::cfWndProc(TMessage& Message) {
  // Host handlers run inside these cases, and an exception from one must not unwind through the
  // window procedure into its caller, so it goes to the application's handler.
  try {
    switch (Message.Msg) {
      case WM_TIMER: OnPositionTimer(Message.WParam); break;
      case MM_WOM_DONE: MMWomDone(Message); break;
      case MM_WOM_CLOSE: MMWomClose(Message); break;
      case MM_WIM_DATA: MMWimData(Message); break;
      case MM_WIM_CLOSE: MMWimClose(Message); break;
      default: Message.Result = DefWindowProc(WindowHandle, Message.Msg, Message.WParam, Message.LParam);
    }
  } catch (...) {
    vcl::Application().HandleException(std::current_exception());
  }
}

// --- Devices ----------------------------------------------------------------------------------

int32_t QvVoice::cfGetDefaultSoundCard(int32_t Kind, int32_t& DeviceID) {
  bool input = Kind == 2;
  UINT count = input ? waveInGetNumDevs() : waveOutGetNumDevs();
  // Returns before DeviceID is written, so the caller's value is unchanged when there is no
  // device.
  if (count == 0) return 16;
  std::string wanted;
  try {
    vcl::TRegistry reg;
    reg.SetRootKey(vcl::HKEY_CURRENT_USER);
    if (reg.OpenKeyReadOnly(kSoundMapperKey)) wanted = reg.ReadString(input ? "Record" : "Playback");
  } catch (const std::exception&) {
    wanted.clear();  // a value of another type names no device
  }
  // The fallback is set before the search: an absent registry value, or a name that matches no
  // present device, still gives device 0 and success.
  DeviceID = 0;
  if (wanted.empty()) return 0;
  for (UINT i = 0; i < count; ++i) {
    std::string name;
    // Passes a real index, never -1, so DevName does not call back into this function. With two
    // devices of the same name the lower index wins.
    if (DevName(input, static_cast<int32_t>(i), name) == 0 && name == wanted) {
      DeviceID = static_cast<int32_t>(i);
      break;
    }
  }
  return 0;
}

int32_t QvVoice::DevName(bool Input, int32_t DeviceID, std::string& Name) {
  int32_t code = 0;
  if (DeviceID < -1) {
    code = 11;
  } else {
    // DeviceID is a by-value parameter, so resolving -1 replaces only this local copy. A failure
    // here, such as 16 for no device, skips the query and goes to the error text.
    if (DeviceID == -1) code = cfGetDefaultSoundCard(Input ? 2 : 1, DeviceID);
    if (code == 0) {
      char name[32] = {};
      MMRESULT r;
      if (Input) {
        WAVEINCAPS caps;
        r = waveInGetDevCaps(static_cast<UINT>(DeviceID), &caps, sizeof caps);
        std::memcpy(name, caps.szPname, sizeof name);
      } else {
        WAVEOUTCAPS caps;
        r = waveOutGetDevCaps(static_cast<UINT>(DeviceID), &caps, sizeof caps);
        std::memcpy(name, caps.szPname, sizeof name);
      }
      // Forces an end inside the array, which cuts the name to 31 characters at most.
      name[31] = 0;
      if (r == MMSYSERR_NOERROR) {
        Name = name;
        return 0;
      }
      code = MMResultToQvResult(r);
    }
  }
  // Failures from all the paths above meet here, so Name receives readable text even when the
  // caller ignores the code.
  Name = "ERROR: " + GetErrorMsg(code);
  return code;
}

int32_t QvVoice::PlayGetDevName(int32_t DeviceID, std::string& Name) { return DevName(false, DeviceID, Name); }
int32_t QvVoice::RecGetDevName(int32_t DeviceID, std::string& Name) { return DevName(true, DeviceID, Name); }

// --- Code maps --------------------------------------------------------------------------------

int32_t MMResultToQvResult(MMRESULT Code) {
  struct Row {
    MMRESULT result;
    int32_t code;
  };
  static constexpr Row kRows[] = {
      {MMSYSERR_BADDEVICEID, 11}, {MMSYSERR_NOTENABLED, 8}, {MMSYSERR_ALLOCATED, 10},
      {MMSYSERR_INVALHANDLE, 9},  {MMSYSERR_NODRIVER, 12},  {MMSYSERR_NOMEM, -50},
      {WAVERR_BADFORMAT, 14},     {WAVERR_SYNC, 15},
  };
  for (const Row& r : kRows)
    if (r.result == Code) return r.code;
  // Success is not in the table and would also give -1, so callers test for MMSYSERR_NOERROR
  // first, as DevName does.
  return -1;
}

int32_t MMIOToQvResult(UINT Code, const std::string& FileName) {
  switch (Code) {
    // The only case that uses FileName: it separates a file that exists although the open did not
    // find it, -90, from one that is absent, which shares -97 with a missing path.
    case MMIOERR_FILENOTFOUND: return FileExists(FileName) ? -90 : -97;
    case MMIOERR_PATHNOTFOUND: return -97;
    case MMIOERR_CANNOTOPEN: return -89;
    case MMIOERR_ACCESSDENIED: return -100;
    case MMIOERR_SHARINGVIOLATION: return -96;
    case MMIOERR_NETWORKERROR: return -98;
    case MMIOERR_TOOMANYOPENFILES: return -95;
    case MMIOERR_INVALIDFILE: return -94;
    default: return -1;
  }
}

// --- FmtByteToTime ----------------------------------------------------------------------------

std::string FmtByteToTime(uint32_t SamplesPerSec, uint32_t Channels, uint32_t BitsPerSample, uint32_t BytePosition,
                          uint32_t Precision) {
  // Widened before multiplying, as is the byte count below: times 8000 (8 bits by 1000 ms) it
  // passes 32 bits from 536871 bytes on. At 8000 Hz, mono, 16 bits this is 128000, so 100000 bytes
  // make 6250 ms. A zero in the format gives time 0 instead of a division by zero.
  uint64_t bitsPerSec = uint64_t{SamplesPerSec} * Channels * BitsPerSample;
  // Whole milliseconds, exactly: a floating quotient can land just below a whole value.
  uint64_t ms = bitsPerSec == 0 ? 0 : uint64_t{BytePosition} * 8000 / bitsPerSec;
  // There is no hours field, so minutes run on past 59: two hours print as "120:00".
  uint64_t minutes = ms / 60000;
  uint64_t seconds = (ms - minutes * 60000) / 1000;
  uint64_t rest = ms % 1000;
  char text[64];
  // n is the length written so far, and the fraction below is appended at that place.
  int n = std::snprintf(text, sizeof text, "%02llu:%02llu", static_cast<unsigned long long>(minutes),
                        static_cast<unsigned long long>(seconds));
  // The fraction is cut, not rounded, so it cannot carry into the seconds: 6250 ms prints
  // "00:06:2" with Precision 1 and "00:06:25" with 2 or more, and 999 ms stays at ":9" or ":99".
  if (Precision == 1)
    std::snprintf(text + n, sizeof text - n, ":%01llu", static_cast<unsigned long long>(rest / 100));
  else if (Precision != 0)
    std::snprintf(text + n, sizeof text - n, ":%02llu", static_cast<unsigned long long>(rest / 10));
  return text;
}

}  // namespace UnitQvVoice
