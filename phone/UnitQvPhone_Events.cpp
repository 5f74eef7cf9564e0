// Telephone line component: line and phone events. Call states, caller ID, rings, digits, fax
// tones, the provider closing the line, replies to the pending request, hook switches.
#include <cstring>

#include "phone/UnitQvPhone.h"
#include "phone/UnitQvPhone_Internal.h"
#include "vcl/Dialogs.h"
#include "win/Clock.h"
#include "win/Handles.h"

namespace UnitQvPhone {

using namespace UnitQvTapi;

namespace {
constexpr int64_t kFaxToneSpacingMs = 3000;
}

void QvPhone::SetLineState(TLineState State, int32_t Param1) {
  lineState_ = State;
  FireLineState(State, Param1);
  if (autoDisconnect_ && (State == TLineState::lsRemotePartyDisconnected || State == TLineState::lsBusy)) Hangup();
}

void QvPhone::CloseCommHandle() {
  if (comm_.call != 0 || comm_.handle) {
    if (comm_.handle) win::CloseHandle(comm_.handle);
    comm_ = {};
  }
}

void QvPhone::OnCallState(uint32_t Call, uint32_t State, uint32_t Mode) {
  if (State == LINECALLSTATE_CONNECTED && Call == 0) {
    vcl::ShowMessage("UNKNOW ERROR OCURRED");
    SetLineState(TLineState::lsError, -1);
    return;
  }
  // Only our own call and the call offered to us count. The line is open with monitoring, so
  // the layer reports other applications' calls too: those are only given back once idle.
  bool ours = Call != 0 && (Call == handles_.call || Call == offered_);
  if (!ours) {
    // A call offered while ours is connected is offered to us as well (a waiting call).
    if (State == LINECALLSTATE_OFFERING && offered_ == 0) {
      offered_ = Call;
      SetLineState(TLineState::lsOffering, -1);
    } else if (State == LINECALLSTATE_IDLE) {
      lineDeallocateCall(Call);
    }
    return;
  }
  switch (State) {
    case LINECALLSTATE_IDLE: {
      bool wasOffered = Call == offered_;
      lineDeallocateCall(Call);
      if (wasOffered) offered_ = 0;  // a call still waiting when ours ends can be answered next
      if (wasOffered && handles_.call != 0 && Call != handles_.call) {
        // A waiting call given up by its caller: the connected call, its data handle and its
        // stage stay.
        SetLineState(TLineState::lsOfferedCallDropped, -1);
        break;
      }
      CloseCommHandle();
      handles_.call = 0;
      // The call is over, and with it any pick-up or hang-up it had under way (a hang-up that
      // replaced the pick-up's dial request leaves no reply to end the pick-up).
      flags_.hangUp = false;
      flags_.pickUp = false;
      stage_ = TLineInitializationStage::lsLineOpened;
      SetLineState(wasOffered ? TLineState::lsOfferedCallDropped : TLineState::lsDisconnected, -1);
      break;
    }
    case LINECALLSTATE_OFFERING:
      offered_ = Call;
      SetLineState(TLineState::lsOffering, -1);
      break;
    case LINECALLSTATE_DIALING:
      if (!flags_.pickUp) SetLineState(TLineState::lsDialing, -1);
      break;
    case LINECALLSTATE_BUSY:
      SetLineState(TLineState::lsBusy, -1);
      break;
    case LINECALLSTATE_CONNECTED:
      // The offered call connected without our answer: another application on the line took
      // it. It stays offered to us until it goes idle; it never becomes our connected call.
      if (Call != handles_.call) break;
      lineMonitorDigits(handles_.call, modes_.monitorDigits);
      lineMonitorMedia(handles_.call, modes_.monitorMedia);
      stage_ = TLineInitializationStage::lsCallOpened;
      SetLineState(TLineState::lsConnected, -1);
      break;
    case LINECALLSTATE_PROCEEDING:
      SetLineState(TLineState::lsProceeding, -1);
      break;
    case LINECALLSTATE_DISCONNECTED:
      if (Mode == LINEDISCONNECTMODE_BUSY) {
        SetLineState(TLineState::lsBusy, -1);
      } else if (Mode == LINEDISCONNECTMODE_NODIALTONE) {
        SetLineState(TLineState::lsNoDialTone, -1);
        win::PostMessage(WindowHandle, WM_QV_NODIALTONEHANGUP, Call, 0);
      } else if (!flags_.hangUp) {
        SetLineState(TLineState::lsRemotePartyDisconnected, -1);
      }
      break;
    default:
      break;
  }
}

void QvPhone::TearDownAfterLineClose() {
  CloseCommHandle();
  if (handles_.phone != 0) phoneClose(handles_.phone);
  ClearPending();
  lateDials_.clear();
  handles_.phone = handles_.line = handles_.call = 0;
  offered_ = 0;
  flags_.pickUp = flags_.hangUp = false;
  passthrough_ = false;
  lineState_ = TLineState::lsDisconnected;
  stage_ = TLineInitializationStage::lsInitialized;
}

void QvPhone::OnLineReply(uint32_t RequestID, int32_t Result) {
  ringIndex_ = ringIndex_ % 5 + 1;
  replies_[ringIndex_ - 1] = TReplyEntry{waitCounter_, static_cast<int32_t>(RequestID), Result};
  // A make-call that timed out: the call it made now has a handle and is dropped at once.
  if (auto late = std::find(lateDials_.begin(), lateDials_.end(), static_cast<int32_t>(RequestID));
      late != lateDials_.end()) {
    lateDials_.erase(late);
    if (Result >= 0 && handles_.madeCall != 0) lineDrop(handles_.madeCall, nullptr, 0);
    return;
  }
  if (pending_.id == 0 || pending_.id != static_cast<int32_t>(RequestID)) return;
  timer_->SetEnabled(false);
  pending_.id = 0;
  auto dialFailure = [](int32_t r) {
    return detail::MapTapiError(r, {{LINEERR_CALLUNAVAIL, 107}, {LINEERR_INVALADDRESS, 155}}, 108);
  };
  switch (pending_.op) {
    case 1:
    case 3:
      if (Result >= 0) {
        handles_.call = handles_.madeCall;
      } else {
        // A failed make-call says why, also for a pick-up.
        bool pickUp = pending_.op == 3;
        Hangup();
        if (pickUp) flags_.pickUp = false;
        FireLineState(TLineState::lsError, dialFailure(Result));
        break;
      }
      if (pending_.op == 3) {
        LONG id = lineDial(handles_.call, "", 0);
        if (id < 0) {
          Hangup();
          flags_.pickUp = false;
          FireLineState(TLineState::lsError, 108);
        } else {
          ArmRequestTimer(id, 31);
        }
      }
      break;
    case 2:
      if (Result < 0) FireLineState(TLineState::lsError, dialFailure(Result));
      break;
    case 31:
      flags_.pickUp = false;
      if (Result < 0) {
        Hangup();
        FireLineState(TLineState::lsError, 108);
      }
      break;
    case 4:
      if (Result >= 0) {
        offered_ = 0;
        stage_ = TLineInitializationStage::lsCallOpened;
      } else {
        FireLineState(TLineState::lsError, 109);
        Hangup();
      }
      break;
    case 6: {
      LONG id = lineDrop(handles_.call, nullptr, 0);
      if (id < 0) {
        HangupFailed();
        FireLineState(TLineState::lsError, 111);
      } else {
        ArmRequestTimer(id, 61);
      }
      break;
    }
    case 61:
      if (Result < 0) {
        HangupFailed();
        FireLineState(TLineState::lsError, 111);
      } else {
        flags_.hangUp = false;
      }
      break;
    default:
      break;
  }
}

void QvPhone::cfLINECALLBACK(uint32_t Device, uint32_t Msg, uint32_t Param1, uint32_t Param2, uint32_t Param3) {
  switch (Msg) {
    case LINE_CALLINFO:
      if (Param1 == LINECALLINFOSTATE_CALLERID && OnCallerID) cfSendCallerIDEvent(Device);
      break;
    case LINE_CALLSTATE:
      OnCallState(Device, Param1, Param2);
      break;
    case LINE_CLOSE:
      if (Device != handles_.line) break;
      TearDownAfterLineClose();
      FireLineState(TLineState::lsDeactivated, 0);
      break;
    case LINE_LINEDEVSTATE:
      if (Param1 == LINEDEVSTATE_RINGING) SetLineState(TLineState::lsRing, static_cast<int32_t>(Param3));
      break;
    case LINE_MONITORDIGITS:
      if (OnDigitDetected) OnDigitDetected(this, static_cast<char>(Param1 & 0xFF));
      break;
    case LINE_MONITORMEDIA:
      if ((Param1 == LINEMEDIAMODE_G3FAX || Param1 == LINEMEDIAMODE_G4FAX) && OnFaxToneDetected) {
        int64_t now = win::NowMs();
        if (!faxToneSeen_ || now - lastFaxToneMs_ > kFaxToneSpacingMs) {
          faxToneSeen_ = true;
          lastFaxToneMs_ = now;
          if (!destroying_) OnFaxToneDetected(this);
        }
      }
      break;
    case LINE_REPLY:
      OnLineReply(Param1, static_cast<int32_t>(Param2));
      break;
    default:
      break;
  }
}

void QvPhone::cfPHONECALLBACK(uint32_t Device, uint32_t Msg, uint32_t Param1, uint32_t Param2, uint32_t Param3) {
  switch (Msg) {
    case PHONE_REPLY:
      if (pending_.id != 0 && pending_.id == static_cast<int32_t>(Param1)) {
        timer_->SetEnabled(false);
        pending_.id = 0;
        if (static_cast<int32_t>(Param2) < 0) FireLineState(TLineState::lsError, 156);
      }
      break;
    case PHONE_STATE:
      if (Param1 & PHONESTATE_SPEAKERHOOKSWITCH)
        if (OnExtDevAuxChanged) OnExtDevAuxChanged(this);
      if (Param1 & PHONESTATE_HANDSETHOOKSWITCH) {
        if (OnExtDevHandsetChanged) OnExtDevHandsetChanged(this);
        if (OnHookState) {
          // A status with no hook-switch mode leaves the sentinel value: nothing is reported.
          constexpr auto kNone = static_cast<TMicSpeakerState>(0xFF);
          TMicSpeakerState state = kNone;
          int32_t r = handset_->GetMicSpeakerState(state);
          if (r != 0) {
            FireLineState(TLineState::lsError, r, false);
          } else if (state == TMicSpeakerState::msMicOffSpeakerOff) {
            if (flags_.lastHook != 1) {
              flags_.lastHook = 1;
              OnHookState(this, true);
            }
          } else if (state != kNone && flags_.lastHook != 2) {
            flags_.lastHook = 2;
            OnHookState(this, false);
          }
        }
      }
      break;
    default:
      break;
  }
}

int32_t QvPhone::cfSendCallerIDEvent(uint32_t Call) {
  std::vector<uint8_t> buffer;
  LONG r = 0;
  auto status = detail::QueryGrowing(
      buffer, 324, [&](void* p) { return lineGetCallInfo(Call, static_cast<LINECALLINFO*>(p)); }, r);
  auto fire = [&](int32_t error, const std::string& number, const std::string& name) {
    if (OnCallerID) OnCallerID(this, error, number, name);
  };
  if (status == detail::QueryStatus::Failed) {
    fire(r, "", "");
    return 153;
  }
  if (status == detail::QueryStatus::TooLarge) {
    fire(-1, "", "");
    return 153;
  }
  auto info = detail::FixedPart<LINECALLINFO>(buffer);
  DWORD flags = info.dwCallerIDFlags;
  if (flags == LINECALLPARTYID_BLOCKED || flags == LINECALLPARTYID_OUTOFAREA || flags == LINECALLPARTYID_UNKNOWN) {
    fire(153, "", "");
    return 153;
  }
  if (flags == LINECALLPARTYID_UNAVAIL) {
    fire(154, "", "");
    return 153;
  }
  std::string number, name;
  if (!detail::VarString(buffer, info.dwUsedSize, info.dwCallerIDOffset, info.dwCallerIDSize, number) ||
      !detail::VarString(buffer, info.dwUsedSize, info.dwCallerIDNameOffset, info.dwCallerIDNameSize, name)) {
    // A structure that points outside itself carries no caller ID we can believe.
    fire(153, "", "");
    return 153;
  }
  fire(0, number, name);
  return 0;
}

}  // namespace UnitQvPhone
