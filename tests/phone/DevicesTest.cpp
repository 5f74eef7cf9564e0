// The handset and speaker objects: gain and volume scaling, range refusals, hook-switch state
// reads and changes.
#include "PhoneFixture.h"

namespace phonetest {
namespace {

using namespace win::tapi;

TEST_F(PhoneTest, GainAndVolumeAreScaledTiesToEven) {
  // The level is scaled to 65535 in ten steps. Odd levels fall exactly on a half and go to the
  // even neighbour: 1 gives 6553.5 and sends 6554, 3 gives 19660.5 and sends 19660. Rounding
  // halves up would send 19661 for level 3.
  struct Case {
    uint32_t level;
    DWORD sent;
  } cases[] = {{1, 6554}, {3, 19660}, {5, 32768}, {7, 45874}, {9, 58982}, {0, 0}, {10, 65535}};
  Recorder rec;
  QvPhone& p = OpenPhone(rec, lineA);
  for (const auto& c : cases) {
    ex.ClearRequests();
    // Gain goes through the handset and volume through the speaker object, so one pass covers both
    // properties and both device identifiers.
    p.ExtDevHandSet()->cfSetMicGain(c.level);
    p.ExtDevAux()->cfSetSpeakerVolume(c.level);
    auto gains = ex.RequestsOf("phoneSetGain");
    auto volumes = ex.RequestsOf("phoneSetVolume");
    ASSERT_EQ(gains.size(), 1u) << c.level;
    ASSERT_EQ(volumes.size(), 1u) << c.level;
    EXPECT_EQ(gains[0].a, PHONEHOOKSWITCHDEV_HANDSET);
    EXPECT_EQ(gains[0].b, c.sent) << c.level;
    EXPECT_EQ(volumes[0].a, PHONEHOOKSWITCHDEV_SPEAKER);
    EXPECT_EQ(volumes[0].b, c.sent) << c.level;
  }
}

TEST_F(PhoneTest, OutOfRangeLevelsAreRefusedWithTheirMessage) {
  Recorder rec;
  QvPhone& p = OpenPhone(rec, lineA);
  // Opening the line sends levels of its own, so the log is cleared before the refusals are
  // tested.
  ex.ClearRequests();
  p.ExtDevHandSet()->cfSetMicGain(11);
  p.ExtDevHandSet()->cfSetSpeakerVolume(200);
  // A refused level is not clamped and stored; the property keeps the 10 it had before.
  EXPECT_EQ(p.ExtDevHandSet()->MicGain(), 10u);
  EXPECT_EQ(p.ExtDevHandSet()->SpeakerVolume(), 10u);
  EXPECT_EQ(boxes.Messages(), (std::vector<std::string>{"MicGain must be set to a value between 0 and 10",
                                                        "SpeakerVolume must be set to a value between 0 and 10"}));
  EXPECT_TRUE(ex.Requests().empty());
}

TEST_F(PhoneTest, LevelsSetWhileClosedAreSentAtTheNextOpen) {
  Recorder rec;
  QvPhone& p = NewPhone(rec);
  p.ExtDevHandSet()->cfSetSpeakerVolume(3);
  EXPECT_TRUE(ex.RequestsOf("phoneSetVolume").empty());
  ASSERT_EQ(p.LineActive(lineA, true), 0);
  auto volumes = ex.RequestsOf("phoneSetVolume");
  // Opening sends one volume for each of the two devices. The handset's comes first, carrying the
  // 3 set while closed: 3 scales to 19660.
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(volumes[0].b, 19660u);
}

TEST_F(PhoneTest, HookSwitchStateReadsTheLastPresentMode) {
  // The modes are looked at in the order on-hook, microphone, speaker, both, and a later match
  // replaces an earlier one. Speaker together with microphone therefore reads as speaker only,
  // because the combined mode is a flag of its own.
  struct Case {
    DWORD mode;
    TMicSpeakerState expected;
  } cases[] = {
      {PHONEHOOKSWITCHMODE_ONHOOK, TMicSpeakerState::msMicOffSpeakerOff},
      {PHONEHOOKSWITCHMODE_MIC, TMicSpeakerState::msMicOnSpeakerOff},
      {PHONEHOOKSWITCHMODE_ONHOOK | PHONEHOOKSWITCHMODE_MIC, TMicSpeakerState::msMicOnSpeakerOff},
      {PHONEHOOKSWITCHMODE_SPEAKER | PHONEHOOKSWITCHMODE_MIC, TMicSpeakerState::msMicOffSpeakerOn},
      {PHONEHOOKSWITCHMODE_MICSPEAKER, TMicSpeakerState::msMicOnSpeakerOn},
      {0, TMicSpeakerState::msMicOnSpeakerOn},  // no mode: left as it was
  };
  Recorder rec;
  QvPhone& p = OpenPhone(rec, lineA);
  for (const auto& c : cases) {
    ex.SetHook(lineA, PHONEHOOKSWITCHDEV_SPEAKER, c.mode);
    // Starts at a known value so that the case without any mode can show that the output was not
    // touched.
    TMicSpeakerState s = TMicSpeakerState::msMicOnSpeakerOn;
    ASSERT_EQ(p.ExtDevAux()->GetMicSpeakerState(s), 0);
    EXPECT_EQ(s, c.expected) << c.mode;
  }
}

TEST_F(PhoneTest, SettingTheStateTheDeviceHasSendsNothing) {
  Recorder rec;
  QvPhone& p = OpenPhone(rec, lineA);
  ex.ClearRequests();
  // The handset begins on hook, which is this very state, so the call succeeds without a request.
  EXPECT_EQ(p.ExtDevHandSet()->SetMicSpeakerState(TMicSpeakerState::msMicOffSpeakerOff), 0);
  EXPECT_TRUE(ex.RequestsOf("phoneSetHookSwitch").empty());
  EXPECT_EQ(p.ExtDevHandSet()->SetMicSpeakerState(TMicSpeakerState::msMicOnSpeakerOn), 0);
  EXPECT_EQ(p.DialNumber("1"), 160);  // the hook-switch change is the pending request
  Pump();
  EXPECT_EQ(ex.HookMode(lineA, PHONEHOOKSWITCHDEV_HANDSET), PHONEHOOKSWITCHMODE_MICSPEAKER);
  EXPECT_EQ(rec.other, (std::vector<std::string>{"handset", "hook:off"}));
  // Once the reply has been pumped the pending request is cleared, and dialing is accepted where
  // it was refused with 160 before.
  EXPECT_EQ(p.DialNumber("1"), 0);
}

TEST_F(PhoneTest, DeviceStateOperationsRefuse) {
  Recorder rec;
  QvPhone& p = NewPhone(rec);
  TMicSpeakerState s{};
  // 157 means the phone device is not open; both reading and changing the state are refused with
  // it.
  EXPECT_EQ(p.ExtDevHandSet()->GetMicSpeakerState(s), 157);
  EXPECT_EQ(p.ExtDevHandSet()->SetMicSpeakerState(TMicSpeakerState::msMicOnSpeakerOn), 157);
  ASSERT_EQ(p.LineActive(lineA, true), 0);
  ex.FailSync("phoneGetStatus", PHONEERR_OPERATIONFAILED);
  EXPECT_EQ(p.ExtDevHandSet()->GetMicSpeakerState(s), 156);
  // This failure comes from the call itself, with no reply to follow. The request must not be
  // recorded as pending, or the dialing below would return 160.
  ex.FailSync("phoneSetHookSwitch", PHONEERR_OPERATIONFAILED);
  EXPECT_EQ(p.ExtDevHandSet()->SetMicSpeakerState(TMicSpeakerState::msMicOnSpeakerOn), 156);
  EXPECT_EQ(p.DialNumber("1"), 0);  // nothing left pending
}

TEST_F(PhoneTest, SubObjectsAreCopiedNeverReplaced) {
  Recorder rec;
  QvPhone& p = NewPhone(rec);
  QvPhone& q = NewPhone(rec);
  q.ExtDevAux()->cfSetMicGain(4);
  q.ModemSpeaker()->SetModemSpeakerMode(TModemSpeakerMode::smDial);
  // The address is kept to show that assignment copies the settings into the phone's own object
  // and does not adopt the other phone's.
  TExtDev* own = p.ExtDevAux();
  p.SetExtDevAux(q.ExtDevAux());
  p.SetModemSpeaker(q.ModemSpeaker());
  EXPECT_EQ(p.ExtDevAux(), own);
  EXPECT_EQ(p.ExtDevAux()->MicGain(), 4u);
  EXPECT_EQ(p.ModemSpeaker()->Mode(), TModemSpeakerMode::smDial);
  Recorder::Detach(p);
  Recorder::Detach(q);
}

}  // namespace
}  // namespace phonetest
