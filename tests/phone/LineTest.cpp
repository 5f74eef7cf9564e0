// Opening and closing the line: activation rules, failure codes, the device configuration patch
// and the settings sent to the phone device at open.
#include <cstring>

#include "PhoneFixture.h"

namespace phonetest {
namespace {

using namespace win::tapi;

// Opens and closes lines of the simulated exchange through LineActive and LineReactivate, and
// compares the returned code, the recorded state events and what the exchange was asked to do.
// Failures are set up beforehand, with FailSync or by changing a LineConfig, because the open
// reads them as it runs. The configuration tests work the same way: settings go into the phone
// first, the open writes them out, and the bytes or requests are then read back from the exchange.
// Table-driven tests make a new phone for each row, and those phones live in the fixture until
// TearDown.
TEST_F(PhoneTest, LineActiveSelectsOpensAndCloses) {
  Recorder rec;
  QvPhone& p = NewPhone(rec);
  EXPECT_EQ(p.LineActive(lineB, false), 0);  // closed: only selects
  EXPECT_EQ(p.LineID(), lineB);
  EXPECT_FALSE(p.IsActive());
  EXPECT_TRUE(rec.states.empty());
  EXPECT_EQ(p.LineActive(lineA, true), 0);
  EXPECT_TRUE(p.IsActive());
  EXPECT_NE(p.LineHandle(), 0u);
  EXPECT_EQ(p.WaveRecID(), 3);
  EXPECT_EQ(p.WavePlayID(), 4);
  EXPECT_EQ(p.LineActive(lineA, true), 0);  // already open: nothing
  EXPECT_EQ(rec.states, (StateLog{{lsActivated, -1}}));
  rec.Clear();
  EXPECT_EQ(p.LineActive(lineB, true), 0);  // another line: close, then open
  EXPECT_EQ(rec.states, (StateLog{{lsDeactivated, 1}, {lsActivated, -1}}));
  EXPECT_EQ(p.WaveRecID(), 5);
  CallOut(p);
  EXPECT_EQ(p.LineActive(lineA, true), 158);
  EXPECT_EQ(p.LineID(), lineB);
}

// With true, a successful close and reopen reports nothing. If the reopen fails, the owner must
// still learn that the line is gone, so a single lsDeactivated with 0 arrives, where switching
// lines reports 1.
TEST_F(PhoneTest, LineReactivateSilentlyOrReportsTheClosedLine) {
  Recorder rec;
  QvPhone& p = OpenPhone(rec, lineA);
  EXPECT_EQ(p.LineReactivate(true), 0);
  EXPECT_TRUE(rec.states.empty()) << Describe(rec.states);
  EXPECT_TRUE(p.IsActive());
  ex.FailSync("lineOpen", LINEERR_RESOURCEUNAVAIL);  // the capabilities come from the cache
  EXPECT_EQ(p.LineReactivate(true), 106);
  EXPECT_EQ(rec.states, (StateLog{{lsDeactivated, 0}})) << Describe(rec.states);
  rec.Clear();
  // The scripted failure was used up by the reopen before, so this open goes through and is
  // reported like a first activation.
  EXPECT_EQ(p.LineReactivate(false), 0);  // an inactive line is opened
  EXPECT_EQ(rec.states, (StateLog{{lsActivated, -1}})) << Describe(rec.states);
}

// The stage that fails decides the events. A refused lineOpen reports no state at all, while a
// refused phoneOpen reports lsDeactivated with 1 although lsActivated was never sent. Both must
// end with the line inactive and its handle 0.
TEST_F(PhoneTest, OpenFailuresMapToCodesAndLeaveTheLineClosed) {
  struct Case {
    const char* name;
    const char* op;
    LONG error;
    int32_t code;
    StateLog events;
  } cases[] = {
      {"InvalMediaMode", "lineOpen", LINEERR_INVALMEDIAMODE, 162, {}},
      {"Allocated", "lineOpen", LINEERR_ALLOCATED, 106, {}},
      {"ResourceUnavail", "lineOpen", LINEERR_RESOURCEUNAVAIL, 106, {}},
      {"BadDeviceId", "lineOpen", LINEERR_BADDEVICEID, 102, {}},
      {"NoMem", "lineOpen", LINEERR_NOMEM, -50, {}},
      {"Other", "lineOpen", LINEERR_OPERATIONFAILED, 105, {}},
      {"PhoneInvalPrivilege", "phoneOpen", PHONEERR_INVALPRIVILEGE, 106, {{lsDeactivated, 1}}},
      {"PhoneOther", "phoneOpen", PHONEERR_OPERATIONFAILED, 105, {{lsDeactivated, 1}}},
  };
  for (const auto& c : cases) {
    Recorder rec;
    QvPhone& p = NewPhone(rec);
    p.cfSetMediaMode(TMediaMode::mmData);
    ex.FailSync(c.op, c.error, 2);  // the capability query's brief open fails too
    EXPECT_EQ(p.LineActive(lineA, true), c.code) << c.name;
    EXPECT_EQ(rec.states, c.events) << c.name << ": " << Describe(rec.states);
    EXPECT_FALSE(p.IsActive()) << c.name;
    EXPECT_EQ(p.LineHandle(), 0u) << c.name;
    // Drops whatever is left of the two scripted failures. A leftover lineOpen failure would
    // otherwise stop the phoneOpen rows before they reach phoneOpen.
    ex.FailSync(c.op, 0, 0);
    // The handlers point into this round's recorder, which dies here, while the phone lives on in
    // the fixture and could still report when it is destroyed.
    Recorder::Detach(p);
  }
}

// Three refusals that come before any real open: 101 without line devices, 103 when no API version
// can be agreed, 102 for a device number that does not exist.
TEST_F(PhoneTest, NoLineDevicesAndNoVersionAreRefused) {
  Recorder rec;
  win::TapiSetProvider(nullptr);
  {
    QvPhone& p = NewPhone(rec);
    EXPECT_EQ(p.NumberOfLines(), 0u);
    EXPECT_EQ(p.LineActive(0, true), 101);
  }
  win::TapiSetProvider(&ex);
  // Line B now offers only API versions 3.0 to 3.1. It still counts as one of the two lines, and
  // only opening it fails.
  ex.LineConfig(lineB).apiLow = 0x00030000;
  ex.LineConfig(lineB).apiHigh = 0x00030001;
  QvPhone& q = NewPhone(rec);
  EXPECT_EQ(q.NumberOfLines(), 2u);
  EXPECT_EQ(q.LineActive(lineB, true), 103);
  EXPECT_EQ(q.LineActive(7, true), 102);
}

// The return value is a count and has no room for an error code, so a failed initialization gives
// 0 lines plus one lsError event that carries the code.
TEST_F(PhoneTest, NumberOfLinesReportsAFailedInitialization) {
  struct Case {
    LONG error;
    int32_t code;
  } cases[] = {{LINEERR_NOMEM, -50}, {LINEERR_OPERATIONFAILED, 99}};
  for (const auto& c : cases) {
    Recorder rec;
    QvPhone& p = NewPhone(rec);
    ex.FailSync("lineInitialize", c.error);
    EXPECT_EQ(p.NumberOfLines(), 0u);
    EXPECT_EQ(rec.states, (StateLog{{lsError, c.code}}));
    Recorder::Detach(p);
  }
}

// --- Device configuration at open ---------------------------------------------------------------

DWORD ConfigDword(const std::vector<uint8_t>& b, size_t at) {
  DWORD v;
  // Copies bytes because the vector promises no DWORD alignment at this offset. The caller must
  // keep at + 4 within the size of the block.
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
WORD ConfigWord(const std::vector<uint8_t>& b, size_t at) {
  WORD v;
  std::memcpy(&v, b.data() + at, 2);
  return v;
}

// The block starts with speaker mode 1, volume 1 and options 0x000B. Without the icon only bit
// 0x0008 is cleared, which gives 0x0003; with it the options stay 0x000B. A speaker field left at
// its default keeps the 1, and a chosen one replaces it, as smOn writes 2 and smOff writes 0.
TEST_F(PhoneTest, OpenPatchesOnlyWhatItOwnsInTheDeviceConfiguration) {
  struct Case {
    const char* name;
    bool icon;
    TModemSpeakerMode mode;
    TModemSpeakerVolume volume;
    WORD options;
    DWORD speakerMode, speakerVolume;
  } cases[] = {
      {"Defaults", false, TModemSpeakerMode::smDefault, TModemSpeakerVolume::svDefault, 0x0003, 1, 1},
      {"IconAddsOnlyLights", true, TModemSpeakerMode::smDefault, TModemSpeakerVolume::svDefault, 0x000B, 1, 1},
      {"ModeOnly", false, TModemSpeakerMode::smOn, TModemSpeakerVolume::svDefault, 0x0003, 2, 1},
      {"VolumeOnly", false, TModemSpeakerMode::smDefault, TModemSpeakerVolume::svHigh, 0x0003, 1, 2},
      {"Both", true, TModemSpeakerMode::smOff, TModemSpeakerVolume::svLow, 0x000B, 0, 0},
  };
  for (const auto& c : cases) {
    // Set afresh in each round, so that no row starts from bytes patched by the row before.
    ex.LineConfig(lineA).devConfig = sim::ModemDevConfig(1, 1, 0x000B);  // lights and two other options
    Recorder rec;
    QvPhone& p = NewPhone(rec);
    p.SetShowIcon(c.icon);
    p.ModemSpeaker()->SetModemSpeakerMode(c.mode);
    p.ModemSpeaker()->SetModemSpeakerVolume(c.volume);
    ASSERT_EQ(p.LineActive(lineA, true), 0) << c.name;
    const auto& cfg = ex.DevConfig(lineA);
    EXPECT_EQ(ConfigWord(cfg, DEVCFG_OPTIONS_OFFSET), c.options) << c.name;
    EXPECT_EQ(ConfigDword(cfg, DEVCFG_SPEAKERMODE_OFFSET), c.speakerMode) << c.name;
    EXPECT_EQ(ConfigDword(cfg, DEVCFG_SPEAKERVOLUME_OFFSET), c.speakerVolume) << c.name;
    // The phone outlives the round, so it has to give up line A before the next one opens it.
    p.LineActive(lineA, false);
    Recorder::Detach(p);
  }
}

TEST_F(PhoneTest, ConfigurationThatIsNoModemsIsNotPatched) {
  // Options start at 0 and the icon is switched on below, so a patch would set a bit and the
  // comparison of the whole block would catch it.
  auto cfg = sim::ModemDevConfig(1, 1, 0);
  DWORD subtype = 1;
  std::memcpy(cfg.data() + DEVCFG_PROVIDERSUBTYPE_OFFSET, &subtype, 4);
  ex.LineConfig(lineA).devConfig = cfg;
  Recorder rec;
  QvPhone& p = NewPhone(rec);
  p.SetShowIcon(true);
  ASSERT_EQ(p.LineActive(lineA, true), 0);  // never fails the open
  EXPECT_EQ(ex.DevConfig(lineA), cfg);
}

TEST_F(PhoneTest, OpenSendsTheStoredHandsetAndSpeakerSettings) {
  Recorder rec;
  QvPhone& p = NewPhone(rec);
  // Must come before the open, which is when stored settings are sent.
  p.ExtDevAux()->cfSetMicGain(5);
  ASSERT_EQ(p.LineActive(lineA, true), 0);
  auto hooks = ex.RequestsOf("phoneSetHookSwitch");
  ASSERT_EQ(hooks.size(), 2u);
  for (auto& h : hooks) EXPECT_EQ(h.b, PHONEHOOKSWITCHMODE_ONHOOK);
  EXPECT_EQ(hooks[0].a, PHONEHOOKSWITCHDEV_HANDSET);
  EXPECT_EQ(hooks[1].a, PHONEHOOKSWITCHDEV_SPEAKER);
  auto gains = ex.RequestsOf("phoneSetGain");
  ASSERT_EQ(gains.size(), 2u);
  EXPECT_EQ(gains[0].b, 65535u);
  // The gain set to 5 goes out as 32768, half of the full 65535 rounded up; the gain left alone
  // goes out in full.
  EXPECT_EQ(gains[1].b, 32768u);
  EXPECT_EQ(ex.RequestsOf("phoneSetVolume").size(), 2u);
  // The test has pumped no messages since the open, so if those requests counted as pending this
  // dial would be refused with 160.
  EXPECT_EQ(p.DialNumber("1"), 0);  // nothing of this is a pending request
}

// A phone device is optional: with no hook switch devices the open succeeds without trying
// phoneOpen, and only the later queries fail, with 152 for the handset and 151 for the aux device.
TEST_F(PhoneTest, LineWithoutPhoneDeviceOpensWithoutOne) {
  ex.LineConfig(lineA).phone.hookSwitchDevs = 0;
  Recorder rec;
  QvPhone& p = NewPhone(rec);
  ASSERT_EQ(p.LineActive(lineA, true), 0);
  EXPECT_TRUE(ex.RequestsOf("phoneOpen").empty());
  TMicSpeakerState s{};
  EXPECT_EQ(p.ExtDevHandSet()->GetMicSpeakerState(s), 152);
  EXPECT_EQ(p.ExtDevAux()->GetMicSpeakerState(s), 151);
}

}  // namespace
}  // namespace phonetest

namespace phonetest {
namespace {

TEST_F(PhoneTest, RegistersOnThePalettePageWithItsControlRow) {
  // The list of registered components is not part of the fixture, so it is emptied before and
  // after to keep other tests' entries out of the count.
  vcl::ClearRegisteredComponents();
  UnitQvPhone::Register();
  ASSERT_EQ(vcl::RegisteredComponents().size(), 1u);
  EXPECT_EQ(vcl::RegisteredComponents()[0].Page, "Vaskon");
  EXPECT_EQ(vcl::RegisteredComponents()[0].Class, &QvPhone::StaticClass());
  vcl::ClearRegisteredComponents();
  Recorder rec;
  QvPhone& p = NewPhone(rec);
  EXPECT_EQ(p.ControlIndex, 1);
  EXPECT_TRUE(boxes.Messages().empty());
}

}  // namespace
}  // namespace phonetest
