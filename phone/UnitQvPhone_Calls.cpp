// Telephone line component: call operations, the pending request with its timer, the reply
// wait, and the request timer itself.
#include <cstring>

#include "phone/UnitQvPhone.h"
#include "phone/UnitQvPhone_Internal.h"
#include "vcl/Dialogs.h"
#include "vcl/Forms.h"
#include "win/Clock.h"

namespace UnitQvPhone {

using namespace UnitQvTapi;
using detail::MapTapiError;

namespace {
// CallOperationGuard and Answer compare sentinel_ with this value before they touch any other
// member; on a mismatch they show a message and return -1.
constexpr int32_t kConstructed = 22;
// Added to the timer's normal period for a single answer in data mode: an interval of 60000 ms
// would give that answer 100000 ms.
constexpr uint32_t kDataAnswerExtraMs = 40000;
}  // namespace

// --- Properties -------------------------------------------------------------------------------

bool QvPhone::cfGetIsConnected() const {
  // A call being hung up stops counting as connected as soon as Hangup changes lineState_, even
  // though handles_.call is still set at that point.
  return stage_ == TLineInitializationStage::lsCallOpened && lineState_ != TLineState::lsWaitingDisconnection;
}

// --- Pending request --------------------------------------------------------------------------

void QvPhone::ClearPending() {
  // An id of 0 is what marks "no request outstanding"; op keeps its last value, because the
  // operations test the id alone.
  timer_->SetEnabled(false);
  pending_.id = 0;
}

// Records an accepted asynchronous request. The non-zero id makes further operations return 160,
// and op tells cfTimeOut how to clean up if no reply arrives in time.
void QvPhone::ArmRequestTimer(int32_t RequestID, int32_t Operation) {
  pending_.id = RequestID;
  pending_.op = Operation;
  // A request replacing another gets its own full period.
  timer_->Restart();
}

// Takes back what Hangup set, so that a later Hangup is not turned away by its own first test. The
// saved state is restored only while the line still waits for disconnection; a state that has
// moved on since then is kept.
void QvPhone::HangupFailed() {
  flags_.hangUp = false;
  if (lineState_ == TLineState::lsWaitingDisconnection) lineState_ = stateBeforeHangup_;
}

// The refusal columns, tested left to right: sentinel, line active, call handle set, no call
// handle, offering/ringing, busy/pending/waiting.
int32_t QvPhone::CallOperationGuard(bool NeedsNoCall, bool NeedsCall, bool RefuseOffering, bool AnyWaitingRefuses) {
  if (sentinel_ != kConstructed) {
    vcl::ShowMessage("Control not properly initialized.");
    return -1;
  }
  if (!IsActive()) return 157;
  // The first matching column decides the code: dialling with a live call and a request pending
  // gives 158, not 160.
  if (NeedsNoCall && handles_.call != 0) return 158;
  if (NeedsCall && handles_.call == 0) return 161;
  if (RefuseOffering && (lineState_ == TLineState::lsOffering || lineState_ == TLineState::lsRing)) return 159;
  if (flags_.busy || pending_.id != 0) return 160;
  if (AnyWaitingRefuses && lineState_ == TLineState::lsWaitingDisconnection) return 160;
  return 0;
}

// --- Operations -------------------------------------------------------------------------------

int32_t QvPhone::DialNumber(const std::string& Number) {
  if (int32_t r = CallOperationGuard(true, false, true, true)) return r;
  // While busy is set, any operation that a handler starts during TurnQueue is refused with 160.
  // Every exit below has to clear it again.
  flags_.busy = true;
  int32_t r = cfLineInitialize();
  if (r == 0) r = cfModemOpen();
  if (r != 0) {
    flags_.busy = false;
    return r;
  }
  TurnQueue();
  callParams_ = LINECALLPARAMS{};
  callParams_.dwTotalSize = sizeof(LINECALLPARAMS);
  callParams_.dwBearerMode = LINEBEARERMODE_VOICE;
  callParams_.dwMinRate = 28800;
  callParams_.dwMaxRate = 57600;
  callParams_.dwMediaMode = mediaMode_ == TMediaMode::mmData ? LINEMEDIAMODE_DATAMODEM
                                                             : (LINEMEDIAMODE_AUTOMATEDVOICE | LINEMEDIAMODE_UNKNOWN);
  if (waitForDialTone_) {
    callParams_.dwCallParamFlags = LINECALLPARAMFLAGS_IDLE;
    callParams_.DialParams.dwWaitForDialtone = 4;
  }
  // Kept for later: Passthrough(false) and Hangup use this bearer mode to bring the call back out
  // of passthrough.
  savedBearer_ = mediaMode_ == TMediaMode::mmData ? LINEBEARERMODE_DATA : LINEBEARERMODE_VOICE;
  passthrough_ = false;
  // The W prefix tells TAPI to wait for a dial tone, so "123" is sent as "W123". A pick-up sends
  // its empty number without the prefix.
  std::string address = waitForDialTone_ && !flags_.pickUp ? "W" + Number : Number;
  int32_t op = flags_.pickUp ? 3 : 1;
  pending_.op = op;
  handles_.madeCall = 0;
  // The call is asynchronous: a non-negative id means only that the request was accepted. The new
  // handle is therefore written to madeCall, and handles_.call stays 0 here.
  LONG id = lineMakeCall(handles_.line, &handles_.madeCall, address.c_str(), 0, &callParams_);
  if (id < 0) {
    pending_.id = 0;
    flags_.busy = false;
    return MapTapiError(id, {{LINEERR_INVALADDRESS, 155}, {LINEERR_INVALMEDIAMODE, 162}}, 108);
  }
  ArmRequestTimer(id, op);
  flags_.busy = false;
  return 0;
}

// An offering or ringing call may be transferred too, since the guard is told not to refuse that
// state. Operation 2 has no case of its own in cfTimeOut, so a timeout just reports 113.
int32_t QvPhone::Transfer(const std::string& Number) {
  if (int32_t r = CallOperationGuard(false, true, false, true)) return r;
  flags_.busy = true;
  pending_.op = 2;
  LONG id = lineBlindTransfer(handles_.call, Number.c_str(), 0);
  if (id < 0) {
    pending_.id = 0;
    flags_.busy = false;
    return MapTapiError(id, {{LINEERR_INVALADDRESS, 155}, {LINEERR_INVALMEDIAMODE, 162}}, 108);
  }
  ArmRequestTimer(id, 2);
  flags_.busy = false;
  return 0;
}

// Answers an offered call if there is one, otherwise goes off hook by dialling an empty number.
// The guard lets a ringing line through so that Answer can be reached; without an offered call,
// DialNumber still refuses that state with 159.
int32_t QvPhone::PickUp() {
  if (int32_t r = CallOperationGuard(true, false, false, true)) return r;
  if (offered_ != 0) return Answer();
  // Must be set before DialNumber, which reads it to choose operation 3 and to leave out the
  // dial-tone prefix. It stays set after success.
  flags_.pickUp = true;
  int32_t r = DialNumber("");
  if (r != 0) {
    flags_.pickUp = false;
    return r;
  }
  flags_.busy = true;
  TurnQueue();
  flags_.busy = false;
  return 0;
}

// Makes its own checks instead of using the guard, because a missing offered call has to give 110,
// and does so ahead of the busy test.
int32_t QvPhone::Answer() {
  if (sentinel_ != kConstructed) {
    vcl::ShowMessage("Control not properly initialized.");
    return -1;
  }
  if (!IsActive()) return 157;
  if (handles_.call != 0) return 158;
  if (offered_ == 0) return 110;
  if (flags_.busy || pending_.id != 0) return 160;
  flags_.busy = true;
  // Set early because the calls below work on it. Both failure paths put it back to 0 and leave
  // offered_ alone, so the answer can be tried again.
  handles_.call = offered_;
  std::vector<uint8_t> buffer(324, 0);
  DWORD total = 324;
  std::memcpy(buffer.data(), &total, 4);
  if (lineGetCallInfo(handles_.call, reinterpret_cast<LINECALLINFO*>(buffer.data())) != 0) {
    flags_.busy = false;
    handles_.call = 0;
    return -1;
  }
  savedBearer_ = detail::FixedPart<LINECALLINFO>(buffer).dwBearerMode;
  passthrough_ = false;
  pending_.op = 4;
  LONG id = lineAnswer(handles_.call, nullptr, 0);
  if (id < 0) {
    pending_.id = 0;
    flags_.busy = false;
    handles_.call = 0;
    return id == LINEERR_NOTOWNER ? 110 : 109;
  }
  ArmRequestTimer(id, 4);
  // Has to follow ArmRequestTimer, whose Restart would otherwise put the plain period back in
  // force.
  if (mediaMode_ == TMediaMode::mmData) timer_->EnableExtra(kDataAnswerExtraMs);
  flags_.busy = false;
  return 0;
}

int32_t QvPhone::GenerateDTMFDigits(const std::string& Digits) {
  if (handles_.call == 0 || lineState_ == TLineState::lsWaitingDisconnection) return 161;
  return lineGenerateDigits(handles_.call, LINEDIGITMODE_DTMF, Digits.c_str(), 0) == 0 ? 0 : -1;
}

// Switches the bearer mode and blocks until the reply comes. The request is not recorded in
// pending_, so busy alone keeps other operations out during the wait. No reply in time gives 113,
// a failed request -1.
int32_t QvPhone::Passthrough(bool Enable) {
  if (handles_.call == 0 || lineState_ == TLineState::lsWaitingDisconnection) return 161;
  if (flags_.busy || pending_.id != 0) return 160;
  flags_.busy = true;
  LONG id = lineSetCallParams(handles_.call, Enable ? LINEBEARERMODE_PASSTHROUGH : savedBearer_, 28800, 57600, nullptr);
  if (id < 0) {
    flags_.busy = false;
    return -1;
  }
  int32_t result = 0;
  if (!cfWaitLineReply(static_cast<uint32_t>(id), timer_->Interval(), result)) {
    flags_.busy = false;
    return 113;
  }
  if (result < 0) {
    flags_.busy = false;
    return -1;
  }
  // Digit and media monitoring are off during passthrough and come back with the modes GetLineCaps
  // stored for the current line.
  if (Enable) {
    lineMonitorDigits(handles_.call, 0);
    lineMonitorMedia(handles_.call, 0);
    passthrough_ = true;
  } else {
    lineMonitorDigits(handles_.call, modes_.monitorDigits);
    lineMonitorMedia(handles_.call, modes_.monitorMedia);
    passthrough_ = false;
  }
  flags_.busy = false;
  return 0;
}

int32_t QvPhone::Hangup() {
  if (flags_.hangUp || handles_.call == 0 || lineState_ == TLineState::lsWaitingDisconnection) return 0;
  // Set before the event below, so a handler that calls Hangup itself gets 0 at once instead of
  // starting a second hangup.
  flags_.hangUp = true;
  if (stage_ == TLineInitializationStage::lsCallOpened && !destroying_ && OnBeforeDisconnect) OnBeforeDisconnect(this);
  stateBeforeHangup_ = lineState_;
  lineState_ = TLineState::lsWaitingDisconnection;
  FireLineState(TLineState::lsWaitingDisconnection, 0);
  int32_t result = 0;
  // A call in passthrough first gets its old bearer mode back, and the function returns before any
  // drop is requested. If that change is refused at once, the drop is still tried, but the result
  // stays -1.
  if (passthrough_ && !destroying_) {
    pending_.op = 6;
    LONG id = lineSetCallParams(handles_.call, savedBearer_, 0, 111000, nullptr);
    if (id >= 0) {
      ArmRequestTimer(id, 6);
      return 0;
    }
    pending_.id = 0;
    result = -1;
  }
  pending_.op = 61;
  LONG id = lineDrop(handles_.call, nullptr, 0);
  if (id < 0) {
    pending_.id = 0;
    HangupFailed();
    return 111;
  }
  ArmRequestTimer(id, 61);
  TurnQueue();
  return result;
}

// Waits for the reply to one request while messages keep being handled. Replies numbered below
// this wait are skipped even if the id matches: when the counter goes from 4 to 5, an entry
// stamped 4 is ignored. Result is written only when true is returned.
bool QvPhone::cfWaitLineReply(uint32_t RequestID, uint32_t TimeOutMs, int32_t& Result) {
  ++waitCounter_;
  const int64_t deadline = win::NowMs() + TimeOutMs;
  for (;;) {
    for (const auto& e : replies_) {
      if (e.WaitSequence >= waitCounter_ && e.RequestID == static_cast<int32_t>(RequestID)) {
        Result = e.Result;
        return true;
      }
    }
    if (destroying_) return false;
    int64_t now = win::NowMs();
    // Tested after the scan, so a reply that arrives in the last turn of the queue is still found.
    if (now >= deadline) return false;
    // Sleeps in the loop until work comes or the deadline passes (a fake clock jumps there).
    vcl::Application().WaitMessage(deadline - now);
    TurnQueue();
  }
}

void QvPhone::cfTimeOut(vcl::TObject* Sender) {
  // A window timer repeats until it is killed. The timer and the id are both cleared before the
  // switch, because Hangup may arm a new request that must survive.
  timer_->SetEnabled(false);
  int32_t timedOut = pending_.id;
  pending_.id = 0;
  switch (pending_.op) {
    case 1:
    case 3:
      // The call this request makes would come up after we gave up on it: drop it then.
      if (timedOut != 0) lateDials_.push_back(timedOut);
      if (pending_.op == 3) {
        Hangup();
        flags_.pickUp = false;
      }
      break;
    case 31:
      Hangup();
      flags_.pickUp = false;
      break;
    case 4:
      Hangup();
      break;
    case 6: {
      // The bearer change got no answer, so the call is dropped without it. If the drop is
      // accepted, 113 is still reported below while the new request runs.
      pending_.op = 61;
      LONG id = lineDrop(handles_.call, nullptr, 0);
      if (id < 0) {
        HangupFailed();
        FireLineState(TLineState::lsError, 111);
        return;
      }
      ArmRequestTimer(id, 61);
      break;
    }
    case 61:
      HangupFailed();
      break;
    default:
      break;
  }
  FireLineState(TLineState::lsError, 113);
}

// --- TQvTimer ---------------------------------------------------------------------------------

TQvTimer::TQvTimer(QvPhone* Owner) : owner_(Owner), window_(win::AllocateHWnd([this](win::TMessage& m) { WndProc(m); })) {}

// The window procedure captures this object, so the timer is stopped and the window removed before
// the members go.
TQvTimer::~TQvTimer() {
  SetEnabled(false);
  win::DeallocateHWnd(window_);
}

// An unchanged value does nothing, so a new period takes effect only by switching off and on
// again. With an interval of 0 or no OnTimer handler, enabled_ becomes true but no system timer
// runs.
void TQvTimer::SetEnabled(bool Value) {
  if (Value == enabled_) return;
  enabled_ = Value;
  win::KillTimer(window_, 1);
  if (interval_ != 0 && enabled_ && OnTimer) {
    if (win::SetTimer(window_, 1, interval_) == 0 && owner_ && owner_->OnLineState)
      owner_->OnLineState(owner_, TLineState::lsError, -50);
  }
}

// The longer period applies to this run only: SetTimer has already received the sum when interval_
// is put back.
void TQvTimer::EnableExtra(uint32_t Extra) {
  SetEnabled(false);
  interval_ += Extra;
  SetEnabled(true);
  interval_ -= Extra;
}

void TQvTimer::Restart() {
  SetEnabled(false);
  SetEnabled(true);
}

void TQvTimer::WndProc(win::TMessage& Message) {
  if (Message.Msg == win::WM_TIMER) {
    if (OnTimer) OnTimer(this);
    return;
  }
  Message.Result = win::DefWindowProc(window_, Message.Msg, Message.WParam, Message.LParam);
}

}  // namespace UnitQvPhone
