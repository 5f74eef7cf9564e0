// Telephone line component: the handset and speaker of the phone device, and the modem speaker.
#include <cmath>
#include <cstring>

#include "phone/UnitQvPhone.h"
#include "phone/UnitQvPhone_Internal.h"
#include "vcl/Dialogs.h"

namespace UnitQvPhone {

using namespace UnitQvTapi;

namespace {

// Keeps the levels and hook-switch state of one phone device and passes them to the telephony
// layer. A level is stored first and sent only while a phone handle is open; QvUpdate sends the
// stored values when the phone opens. A later hook-switch change is a request: it takes the
// phone's single pending slot, and cfPHONECALLBACK frees the slot when the reply arrives. The
// modem speaker's settings are listed and copied here as well.
constexpr uint32_t kMaxLevel = 10;

// v / 10 x 65535, ties to even (5 -> 32768, 3 -> 19660).
DWORD ScaleLevel(uint32_t v) { return static_cast<DWORD>(std::nearbyint(v * 65535.0 / kMaxLevel)); }

// The index is the numeric value of TMicSpeakerState, used in both directions: to send a state and
// to decode a status. The order must follow that enum.
constexpr DWORD kModeOf[] = {PHONEHOOKSWITCHMODE_ONHOOK, PHONEHOOKSWITCHMODE_MIC, PHONEHOOKSWITCHMODE_SPEAKER,
                             PHONEHOOKSWITCHMODE_MICSPEAKER};
static_assert(std::size(kModeOf) == 4);

}  // namespace

TExtDev::TExtDev(QvPhone* Owner, int32_t Device) : phone_(Owner), device_(Device) {}

const vcl::TPropList& TExtDev::PublishedProperties() {
  // Built once, on the first call, on top of the base class's properties.
  static const vcl::TPropList list = vcl::TPropList(vcl::TPersistent::PublishedProperties())
                                         .Int("MicGain", &TExtDev::MicGain, &TExtDev::cfSetMicGain)
                                         .Int("SpeakerVolume", &TExtDev::SpeakerVolume, &TExtDev::cfSetSpeakerVolume);
  return list;
}

void TExtDev::Assign(const vcl::TPersistent* Source) {
  if (auto* other = dynamic_cast<const TExtDev*>(Source)) {
    // Copying through the setters also sends the levels to an open phone. The hook-switch state is
    // not copied.
    cfSetMicGain(other->MicGain());
    cfSetSpeakerVolume(other->SpeakerVolume());
    return;
  }
  vcl::TPersistent::Assign(Source);
}

void TExtDev::cfSetMicGain(uint32_t Value) {
  // An unchanged value sends nothing to the device.
  if (Value == micGain_) return;
  // Value is unsigned, so this one test covers both ends: -1 arrives as 4294967295 and is refused.
  if (Value > kMaxLevel) {
    vcl::ShowMessage("MicGain must be set to a value between 0 and 10");
    return;
  }
  micGain_ = Value;
  // With no phone open the level is only kept. Level 7 is sent as 45874, because 45874.5 rounds to
  // the even neighbour.
  if (phone_->handles_.phone != 0) phoneSetGain(phone_->handles_.phone, device_, ScaleLevel(micGain_));
}

void TExtDev::cfSetSpeakerVolume(uint32_t Value) {
  if (Value == speakerVolume_) return;
  if (Value > kMaxLevel) {
    vcl::ShowMessage("SpeakerVolume must be set to a value between 0 and 10");
    return;
  }
  speakerVolume_ = Value;
  if (phone_->handles_.phone != 0) phoneSetVolume(phone_->handles_.phone, device_, ScaleLevel(speakerVolume_));
}

// Needs an open phone: unlike the setters, it does not test the handle.
void TExtDev::QvUpdate() {
  cfUpdateMicSpeakerState(true);
  phoneSetVolume(phone_->handles_.phone, device_, ScaleLevel(speakerVolume_));
  phoneSetGain(phone_->handles_.phone, device_, ScaleLevel(micGain_));
}

int32_t TExtDev::cfUpdateMicSpeakerState(bool FromUpdate) {
  DWORD mode = kModeOf[static_cast<int>(state_)];
  if (FromUpdate) {
    // Sent at open, outside the request machinery: the pending request is not touched.
    phoneSetHookSwitch(phone_->handles_.phone, device_, mode);
    return 0;
  }
  phone_->pending_.op = 8;
  LONG id = phoneSetHookSwitch(phone_->handles_.phone, device_, mode);
  // A negative result is an immediate error and a positive one a request id. Clearing the id keeps
  // the next SetMicSpeakerState from being refused with 160.
  if (id < 0) {
    phone_->pending_.id = 0;
    return 156;
  }
  phone_->ArmRequestTimer(id, 8);
  return 0;
}

int32_t TExtDev::SetMicSpeakerState(TMicSpeakerState State) {
  if (!phone_->IsActive()) return 157;
  if (phone_->flags_.busy || phone_->lineState_ == TLineState::lsWaitingDisconnection || phone_->pending_.id != 0)
    return 160;
  phone_->flags_.busy = true;
  // Starting from the last requested state gives the comparison below a value even when the status
  // reports no mode.
  TMicSpeakerState current = state_;
  int32_t r = GetMicSpeakerState(current);
  if (r == 0 && current != State) {
    // Stored before the call because cfUpdateMicSpeakerState takes the mode from state_.
    state_ = State;
    r = cfUpdateMicSpeakerState(false);
  }
  phone_->flags_.busy = false;
  return r;
}

// State is written only when the status holds a known mode, so callers preset it and can tell when
// nothing was reported.
int32_t TExtDev::GetMicSpeakerState(TMicSpeakerState& State) {
  if (!phone_->IsActive()) return 157;
  TLineCaps caps;
  if (int32_t r = phone_->GetLineCaps(phone_->LineID(), caps)) return r;
  bool handset = device_ == static_cast<int32_t>(PHONEHOOKSWITCHDEV_HANDSET);
  if (handset && !caps.Contains(TLineCap::lcExtDevHandset)) return 152;
  if (!handset && !caps.Contains(TLineCap::lcExtDevAux)) return 151;
  if (phone_->handles_.phone == 0) return -1;
  std::vector<uint8_t> buffer(104, 0);
  DWORD total = 104;
  // The layer reads the structure's total size from its first DWORD.
  std::memcpy(buffer.data(), &total, 4);
  if (phoneGetStatus(phone_->handles_.phone, reinterpret_cast<PHONESTATUS*>(buffer.data())) != 0) return 156;
  auto status = detail::FixedPart<PHONESTATUS>(buffer);
  DWORD mode = handset ? status.dwHandsetHookSwitchMode : status.dwSpeakerHookSwitchMode;
  for (int i = 0; i < 4; ++i)
    if (mode & kModeOf[i]) State = static_cast<TMicSpeakerState>(i);  // the last present bit wins
  return 0;
}

// --- TModemSpeaker ----------------------------------------------------------------------------

const vcl::TPropList& TModemSpeaker::PublishedProperties() {
  static const vcl::TPropList list =
      vcl::TPropList(vcl::TPersistent::PublishedProperties())
          .Enum("Mode", {"smOff", "smDial", "smOn", "smCallSetup", "smDefault"}, &TModemSpeaker::Mode,
                &TModemSpeaker::SetModemSpeakerMode)
          .Enum("Volume", {"svLow", "svMedium", "svHigh", "svDefault"}, &TModemSpeaker::Volume,
                &TModemSpeaker::SetModemSpeakerVolume);
  return list;
}

void TModemSpeaker::Assign(const vcl::TPersistent* Source) {
  if (auto* other = dynamic_cast<const TModemSpeaker*>(Source)) {
    // The fields are copied directly, so neither setter runs, unlike in TExtDev::Assign.
    mode_ = other->mode_;
    volume_ = other->volume_;
    return;
  }
  vcl::TPersistent::Assign(Source);
}

}  // namespace UnitQvPhone
