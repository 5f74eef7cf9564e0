// Telephone line component: construction and destruction, properties, the link functions and
// the hidden window, and the life of the line (initialize, open, close, activate).
#include "phone/UnitQvPhone.h"

#include <cstring>
#include <map>

#include "phone/UnitQvPhone_Internal.h"
#include "vcl/Dialogs.h"
#include "vcl/Forms.h"
#include "vcl/Screen.h"

namespace UnitQvPhone {

using namespace UnitQvTapi;
using detail::MapTapiError;

namespace {

// Stored in sentinel_ by the last statement of the constructor. Until then the field holds 0, so
// it tells a complete object from one still under construction.
constexpr int32_t kConstructed = 22;

// Live callback blocks by callback instance. An instance is never reused, so an event queued for
// a component that is gone finds nothing and is dropped.
std::map<uint32_t, QvPhone::TCallbackBlock*>& Blocks() {
  // Allocated once and not destroyed at exit, so a component that is destroyed very late can still
  // remove its entries.
  static auto* blocks = new std::map<uint32_t, QvPhone::TCallbackBlock*>;
  return *blocks;
}
// Raised before use, so the first instance is 1 and 0 stays free as the mark for "no block".
uint32_t gvNextCookie = 0;

uint32_t RegisterBlock(QvPhone::TCallbackBlock* block) {
  uint32_t cookie = ++gvNextCookie;
  Blocks()[cookie] = block;
  return cookie;
}

// Carries an event from the telephony layer to its component. The parameters travel in the block
// and the message itself is empty, so the block must be filled before the send.
void LinkEvent(win::UINT message, uint32_t device, uint32_t msg, uint32_t instance, uint32_t p1, uint32_t p2,
               uint32_t p3) {
  if (instance == 0) return;  // a line opened without a block (the brief open of GetLineCaps)
  auto it = Blocks().find(instance);
  if (it == Blocks().end()) return;
  QvPhone::TCallbackBlock* block = it->second;
  block->Device = device;
  block->Message = msg;
  block->Param1 = p1;
  block->Param2 = p2;
  block->Param3 = p3;
  // SendMessage returns after the window procedure has run, so cfWndProc reads the block during
  // this call. The block is not touched afterwards, because a handler may have destroyed the
  // component and its blocks.
  win::SendMessage(block->Window, message, 0, 0);
}

}  // namespace

// The layer takes a plain function, so CallbackInstance is the way back to the object. The two
// link functions differ in the window message alone, which tells cfWndProc which block to read.
void gfLineCallBackLinkFunction(uint32_t Device, uint32_t Msg, uint32_t CallbackInstance, uint32_t Param1,
                                uint32_t Param2, uint32_t Param3) {
  LinkEvent(WM_QV_LINECALLBACK, Device, Msg, CallbackInstance, Param1, Param2, Param3);
}

void gfPhoneCallBackLinkFunction(uint32_t Device, uint32_t Msg, uint32_t CallbackInstance, uint32_t Param1,
                                 uint32_t Param2, uint32_t Param3) {
  LinkEvent(WM_QV_PHONECALLBACK, Device, Msg, CallbackInstance, Param1, Param2, Param3);
}

void Register() { vcl::RegisterComponents("Vaskon", {&QvPhone::StaticClass()}); }

// --- Construction -----------------------------------------------------------------------------

QvPhone::QvPhone(vcl::TComponent* AOwner) : TComponentVCL(AOwner) {
  aux_ = vcl::Create<TExtDev>(this, static_cast<int32_t>(PHONEHOOKSWITCHDEV_SPEAKER));
  speaker_ = vcl::Create<TModemSpeaker>(this);
  handset_ = vcl::Create<TExtDev>(this, static_cast<int32_t>(PHONEHOOKSWITCHDEV_HANDSET));
  timer_ = vcl::Create<TQvTimer>(this);
  timer_->SetInterval(10000);
  // The handler captures this, so the timer must not outlive the component; the destructor frees
  // it.
  timer_->OnTimer = [this](vcl::TObject* sender) { cfTimeOut(sender); };
  lastFaxToneMs_ = 0;
  lineState_ = TLineState::lsDisconnected;
  for (TExtDev* dev : {aux_, handset_}) {
    // 10 is the top of the 0 to 10 scale. No phone device is open yet; the stored values reach it
    // through QvUpdate in cfModemOpen.
    dev->cfSetMicGain(10);
    dev->cfSetSpeakerVolume(10);
  }
  waveRecID_ = wavePlayID_ = -2;
  waitCounter_ = 0;
  destroying_ = false;
  // Line and phone events have separate blocks, so one kind cannot overwrite the other. The window
  // handle comes from the base class and has to exist by now.
  lineBlock_ = new TCallbackBlock{WindowHandle};
  phoneBlock_ = new TCallbackBlock{WindowHandle};
  // These numbers are what cfModemOpen hands to lineOpen and phoneOpen as callback instance.
  lineCookie_ = RegisterBlock(lineBlock_);
  phoneCookie_ = RegisterBlock(phoneBlock_);
  autoDisconnect_ = true;
  flags_.silent = false;
  sentinel_ = kConstructed;
}

QvPhone::~QvPhone() {
  // Set before anything is closed: from here on FireLineState holds back its suppressible events,
  // so application handlers are not told about the closing steps.
  destroying_ = true;
  // In lsIdle there are no application handles to shut down. Otherwise the order runs from the
  // inside out: call, line and phone, data handle, and last the two application handles.
  if (stage_ != TLineInitializationStage::lsIdle) {
    Hangup();
    cfModemClose();
    CloseCommHandle();
    lineShutdown(handles_.lineApp);
    phoneShutdown(handles_.phoneApp);
    handles_ = {};
    stage_ = TLineInitializationStage::lsIdle;
  }
  // Retire the instances first: nothing queued can reach this object any more.
  Blocks().erase(lineCookie_);
  Blocks().erase(phoneCookie_);
  delete lineBlock_;
  delete phoneBlock_;
  vcl::Free(aux_);
  vcl::Free(handset_);
  vcl::Free(speaker_);
  vcl::Free(timer_);
  win::SetWindowReady(WindowHandle, false);
}

const vcl::TPropList& QvPhone::PublishedProperties() {
  // Built at the first call and shared by all instances. It starts from a copy of the base class's
  // list, so the inherited properties come first.
  static const vcl::TPropList list =
      vcl::TPropList(TComponentVCL::PublishedProperties())
          .Bool("AutoDisconnect", &QvPhone::AutoDisconnect, &QvPhone::SetAutoDisconnect)
          .Enum("MediaMode", {"mmVoice", "mmData"}, &QvPhone::MediaMode, &QvPhone::cfSetMediaMode)
          .Enum("LinePrivilege", {"lpOwner", "lpMonitor"}, &QvPhone::LinePrivilege, &QvPhone::cfSetLinePrivilege)
          .Object("ExtDevHandSet", &QvPhone::ExtDevHandSet)
          .Object("ExtDevAux", &QvPhone::ExtDevAux)
          .Object("ModemSpeaker", &QvPhone::ModemSpeaker)
          .Bool("ShowModemIcon", &QvPhone::ShowModemIcon, &QvPhone::SetShowIcon)
          .Bool("WaitForDialTone", &QvPhone::WaitForDialTone, &QvPhone::SetWaitForDialTone)
          .Int("TimeOut", &QvPhone::TimeOut, &QvPhone::cfSetTimeOut);
  return list;
}

// --- Properties -------------------------------------------------------------------------------

bool QvPhone::cfGetIsActive() const { return stage_ >= TLineInitializationStage::lsLineOpened; }

uint32_t QvPhone::cfGetLineHandle() const {
  // The stage decides here and not the handle, because cfModemClose leaves the old value in
  // handles_.line. The comparison includes lsCallOpened, which comes later in the enum.
  return stage_ >= TLineInitializationStage::lsLineOpened ? handles_.line : 0;
}

// A successful call leaves the layer initialized until the destructor runs. A result of 0 can mean
// a failure, which is also reported as lsError with code -50 or 99, or simply that there are no
// lines.
uint32_t QvPhone::cfGetNumLineDevs() {
  int32_t r = cfLineInitialize();
  if (r != 0) {
    FireLineState(TLineState::lsError, r);
    return 0;
  }
  return numLines_;
}

// The value is just stored. cfModemOpen reads it, so a line that is already open keeps its mode
// until it is opened again.
void QvPhone::cfSetMediaMode(TMediaMode Value) {
  if (Value != mediaMode_) mediaMode_ = Value;
}

void QvPhone::cfSetLinePrivilege(TLinePrivilege Value) {
  if (Value != privilege_) privilege_ = Value;
}

uint32_t QvPhone::cfGetTimeOut() const { return timer_->Interval(); }
// The interval lives in the timer, which reads it when it is enabled. A request already being
// timed keeps its old limit.
void QvPhone::cfSetTimeOut(uint32_t Value) { timer_->SetInterval(Value); }

// --- Events -----------------------------------------------------------------------------------

void QvPhone::FireLineState(TLineState State, int32_t Param1, bool Suppressible) {
  if (Suppressible && destroying_) return;
  if (OnLineState) OnLineState(this, State, Param1);
}

// Handlers and telephony events can run inside this call, so a caller has to check the call and
// line state again afterwards.
void QvPhone::TurnQueue() { vcl::Application().ProcessMessages(); }

void QvPhone::cfWndProc(win::TMessage& Message) {
  switch (Message.Msg) {
    case WM_QV_LINECALLBACK: {
      TCallbackBlock b = *lineBlock_;  // a nested event may overwrite the block
      cfLINECALLBACK(b.Device, b.Message, b.Param1, b.Param2, b.Param3);
      break;
    }
    case WM_QV_PHONECALLBACK: {
      TCallbackBlock b = *phoneBlock_;
      cfPHONECALLBACK(b.Device, b.Message, b.Param1, b.Param2, b.Param3);
      break;
    }
    case WM_QV_NODIALTONEHANGUP:
      // Posted for one call: a later call on the line is not touched.
      if (handles_.call != 0 && Message.WParam == handles_.call) Hangup();
      break;
    default:
      Message.Result = win::DefWindowProc(WindowHandle, Message.Msg, Message.WParam, Message.LParam);
  }
}

// --- Line life --------------------------------------------------------------------------------

int32_t QvPhone::cfLineInitialize() {
  // Calling it again is harmless and returns 0, which lets cfModemOpen and cfGetNumLineDevs call
  // it without knowing who came first.
  if (stage_ >= TLineInitializationStage::lsInitialized) return 0;
  DWORD lines = 0;
  LONG r = lineInitialize(&handles_.lineApp, this, &gfLineCallBackLinkFunction, nullptr, &lines);
  if (r < 0) return r == LINEERR_NOMEM ? -50 : 99;
  DWORD phones = 0;
  r = phoneInitialize(&handles_.phoneApp, this, &gfPhoneCallBackLinkFunction, nullptr, &phones);
  if (r < 0) {
    // Both interfaces are initialized or neither is. stage_ is still lsIdle here, so the
    // destructor would not shut this handle down.
    lineShutdown(handles_.lineApp);
    handles_.lineApp = 0;
    return r == PHONEERR_NOMEM ? -50 : 99;
  }
  numLines_ = lines;
  stage_ = TLineInitializationStage::lsInitialized;
  return 0;
}

// Reads the modem configuration, changes the chosen fields and writes it back. It reports no
// error: when something does not fit, the configuration stays as it was and the line is opened
// with it.
void QvPhone::PatchDevConfig() {
  constexpr size_t kSize = 2048;
  std::vector<uint8_t> buffer(kSize, 0);
  VARSTRING header{};
  header.dwTotalSize = kSize;
  header.dwStringFormat = STRINGFORMAT_BINARY;
  // The layer reads dwTotalSize from the buffer to learn how much room it has, so the header must
  // be in place before the call. A configuration that needs more than 2048 bytes, header included,
  // is left alone.
  std::memcpy(buffer.data(), &header, sizeof header);
  if (lineGetDevConfig(lineID_, reinterpret_cast<VARSTRING*>(buffer.data()), "comm/datamodem") != 0) return;
  auto vs = detail::FixedPart<VARSTRING>(buffer);
  // Only a whole binary configuration, found where the header says, is patched and written back.
  std::string block;
  if (vs.dwNeededSize > vs.dwTotalSize || vs.dwStringFormat != STRINGFORMAT_BINARY ||
      !detail::VarBytes(buffer, vs.dwUsedSize, vs.dwStringOffset, vs.dwStringSize, block))
    return;
  // Goes through memcpy because a byte string gives no alignment for a DWORD at these offsets.
  auto dword = [&](size_t at) {
    DWORD v;
    std::memcpy(&v, block.data() + at, 4);
    return v;
  };
  auto put = [&](size_t at, DWORD v) { std::memcpy(block.data() + at, &v, 4); };
  // The length is tested first, so the subtype is read just from a block of at least
  // DEVCFG_MIN_SIZE bytes. A block of another kind is written back unchanged.
  if (block.size() >= DEVCFG_MIN_SIZE && dword(DEVCFG_PROVIDERSUBTYPE_OFFSET) == PST_MODEM) {
    // The enum ordinals are the stored values, smOff 0 to smCallSetup 3 and svLow 0 to svHigh 2,
    // so the enums must not be reordered. The default members have no stored value and leave the
    // field alone.
    if (speaker_->Mode() != TModemSpeakerMode::smDefault)
      put(DEVCFG_SPEAKERMODE_OFFSET, static_cast<DWORD>(speaker_->Mode()));
    if (speaker_->Volume() != TModemSpeakerVolume::svDefault)
      put(DEVCFG_SPEAKERVOLUME_OFFSET, static_cast<DWORD>(speaker_->Volume()));
    // Only the lights option is ours; the provider's other option bits stay as configured.
    WORD options;
    std::memcpy(&options, block.data() + DEVCFG_OPTIONS_OFFSET, 2);
    options = static_cast<WORD>((options & ~DEVCFG_OPTION_LAUNCHLIGHTS) | (showModemIcon_ ? DEVCFG_OPTION_LAUNCHLIGHTS : 0));
    std::memcpy(block.data() + DEVCFG_OPTIONS_OFFSET, &options, 2);
  }
  lineSetDevConfig(lineID_, block.data(), static_cast<DWORD>(block.size()), "comm/datamodem");
}

// Takes the line from any lower stage to lsLineOpened and returns 0, also when it is already open.
// Other results are library codes. lsActivated is fired last, when line and phone are both ready.
int32_t QvPhone::cfModemOpen() {
  if (stage_ >= TLineInitializationStage::lsLineOpened) return 0;
  if (stage_ == TLineInitializationStage::lsIdle) {
    if (int32_t r = cfLineInitialize()) return r;
  }
  if (numLines_ == 0) return 101;
  DWORD version = 0, ext = 0;
  // Has to come before the opens, which both pass the agreed version on through apiVersion_.
  LONG r = lineNegotiateAPIVersion(handles_.lineApp, lineID_, TAPI_VERSION_LOW, TAPI_VERSION_HIGH, &version, &ext);
  if (r < 0)
    return MapTapiError(r, {{LINEERR_BADDEVICEID, 102}, {LINEERR_NOMEM, -50}, {LINEERR_RESOURCEUNAVAIL, 106}}, 103);
  apiVersion_ = version;
  TLineCaps caps;
  GetLineCaps(lineID_, caps);
  PatchDevConfig();
  // In mmData the line is opened for data modem and unknown calls. In mmVoice the modes come from
  // modes_.open.
  DWORD media = mediaMode_ == TMediaMode::mmData ? (LINEMEDIAMODE_DATAMODEM | LINEMEDIAMODE_UNKNOWN) : modes_.open;
  // An owner asks for the monitor privilege as well; lpMonitor asks for that one alone.
  DWORD privileges = privilege_ == TLinePrivilege::lpMonitor ? LINECALLPRIVILEGE_MONITOR
                                                             : (LINECALLPRIVILEGE_MONITOR | LINECALLPRIVILEGE_OWNER);
  r = lineOpen(handles_.lineApp, lineID_, &handles_.line, apiVersion_, 0, lineCookie_, privileges, media, nullptr);
  if (r < 0)
    return MapTapiError(r,
                        {{LINEERR_INVALMEDIAMODE, 162},
                         {LINEERR_ALLOCATED, 106},
                         {LINEERR_RESOURCEUNAVAIL, 106},
                         {LINEERR_BADDEVICEID, 102},
                         {LINEERR_NOMEM, -50}},
                        105);
  if (handles_.line == 0) {
    cfModemClose();
    return 101;
  }
  // Raised before the remaining steps, because cfModemClose closes the line only above
  // lsInitialized. A failure below can then undo the open with that one call.
  stage_ = TLineInitializationStage::lsLineOpened;
  if (lineSetStatusMessages(handles_.line, LINEDEVSTATE_RINGING, 0) < 0) {
    cfModemClose();
    return 105;
  }
  // A negative number, such as the initial -2, means the line has no phone device and counts as
  // open without one.
  if (phoneDeviceID_ >= 0) {
    DWORD privilege = privilege_ == TLinePrivilege::lpMonitor ? PHONEPRIVILEGE_MONITOR : PHONEPRIVILEGE_OWNER;
    r = phoneOpen(handles_.phoneApp, static_cast<DWORD>(phoneDeviceID_), &handles_.phone, apiVersion_, 0, phoneCookie_,
                  privilege);
    if (r < 0) {
      // Cleared so that cfModemClose does not try to close a phone that was not opened.
      handles_.phone = 0;
      cfModemClose();
      return r == PHONEERR_INVALPRIVILEGE ? 106 : 105;
    }
    if (phoneSetStatusMessages(handles_.phone, PHONESTATE_HANDSETHOOKSWITCH | PHONESTATE_SPEAKERHOOKSWITCH, 0, 0) < 0) {
      cfModemClose();
      return 105;
    }
    // A newly opened device does not know the stored hook state, volume and gain, so both objects
    // send theirs now.
    handset_->QvUpdate();
    aux_->QvUpdate();
  }
  if (!flags_.silent) FireLineState(TLineState::lsActivated, -1);
  return 0;
}

// Hangs up first, then closes the phone and the line. When nothing is open, the result is that of
// the hang-up, or 0 without a call.
int32_t QvPhone::cfModemClose() {
  int32_t result = handles_.call != 0 ? Hangup() : 0;
  if (stage_ <= TLineInitializationStage::lsInitialized) return result;
  if (handles_.phone != 0) {
    phoneClose(handles_.phone);
    handles_.phone = 0;
  }
  if (lineClose(handles_.line) < 0) {
    // The stage stays as it was, so the line still counts as active and its pending requests are
    // kept. 112 replaces any result of the hang-up.
    result = 112;
  } else {
    stage_ = TLineInitializationStage::lsInitialized;
    // The layer forgets the line's requests with it: none of them may end up on the next line.
    ClearPending();
    lateDials_.clear();
    flags_.pickUp = flags_.hangUp = false;
  }
  // The parameter is 1 here; LineReactivate sends 0 when the line is still closed at its end.
  if (!destroying_ && !flags_.silent) FireLineState(TLineState::lsDeactivated, 1);
  return result;
}

// The callers do the checks and set flags_.busy. The new line number is stored first, which is
// possible because closing works with the handle and not with lineID_.
int32_t QvPhone::LineActiveUnguarded(uint32_t Line, bool Activate) {
  lineID_ = Line;
  if (Activate) {
    cfModemClose();
    return cfModemOpen();
  }
  return cfModemClose();
}

int32_t QvPhone::LineActive(uint32_t Line, bool Activate) {
  if (Activate == IsActive() && Line == lineID_) return 0;
  if (handles_.call != 0) return 158;
  if (lineState_ == TLineState::lsOffering || lineState_ == TLineState::lsRing) return 159;
  if (flags_.busy) return 160;
  // Busy for the whole change: handlers run while the line opens must not open it again.
  flags_.busy = true;
  // The cursor found here is put back after the change, whatever the result, so one set earlier by
  // the application survives.
  vcl::TCursor previous = vcl::Screen().Cursor();
  vcl::Screen().SetCursor(vcl::crHourGlass);
  int32_t r = LineActiveUnguarded(Line, Activate);
  vcl::Screen().SetCursor(previous);
  flags_.busy = false;
  return r;
}

int32_t QvPhone::LineReactivate(bool Silent) {
  if (handles_.call != 0) return 158;
  if (lineState_ == TLineState::lsOffering || lineState_ == TLineState::lsRing) return 159;
  if (flags_.busy) return 160;
  flags_.busy = true;
  flags_.silent = Silent;
  int32_t r = IsActive() ? LineActiveUnguarded(lineID_, false) : 0;
  // Reopens after a clean close or when the line was closed already. The close inside
  // LineActiveUnguarded then finds nothing open and returns 0.
  if (r == 0) r = LineActiveUnguarded(lineID_, true);
  flags_.silent = false;
  flags_.busy = false;
  // A silent close was not reported, so the application would still take the line for active if
  // the reopening failed. Both flags are cleared before this event, so a handler may call
  // LineActive again.
  if (stage_ < TLineInitializationStage::lsLineOpened) FireLineState(TLineState::lsDeactivated, 0);
  return r;
}

}  // namespace UnitQvPhone
