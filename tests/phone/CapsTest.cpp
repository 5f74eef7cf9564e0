// Capabilities, line names, device identifiers, the call's data handle, and the saved line
// configuration in the registry.
#include <cstdlib>
#include <cstring>

#include "PhoneFixture.h"
#include "support/TestSupport.h"
#include "vcl/Registry.h"
#include "win/Comm.h"

namespace phonetest {
namespace {

using namespace win::tapi;
using enum TLineCap;

// Lets the expected sets below be written as plain lists; an empty list gives an empty set.
TLineCaps CapsOf(std::initializer_list<TLineCap> caps) {
  TLineCaps set;
  for (TLineCap c : caps) set.Include(c);
  return set;
}

// The bits that depend on the phone device. They disappear together when the line has no phone or
// its phone capabilities cannot be read.
const TLineCaps kPhoneBits = CapsOf({lcExtDevAux, lcExtDevAuxMicOffSpeakerOff, lcExtDevAuxMicOnSpeakerOff,
                                     lcExtDevAuxMicOffSpeakerOn, lcExtDevAuxMicOnSpeakerOn, lcExtDevAuxMicGain,
                                     lcExtDevAuxSpeakerVolume, lcExtDevHandset, lcExtDevHandsetMicOffSpeakerOff,
                                     lcExtDevHandsetMicOnSpeakerOff, lcExtDevHandsetMicOffSpeakerOn,
                                     lcExtDevHandsetMicOnSpeakerOn, lcExtDevHandsetMicGain,
                                     lcExtDevHandsetSpeakerVolume});
// The bits that come from the line itself and remain when the phone device is missing.
const TLineCaps kLineBits = CapsOf({lcWavePlayRec, lcDataDevice, lcCallerID, lcDigitPulseDetect, lcDigitToneDetect});

TLineCaps Union(TLineCaps a, TLineCaps b) { return TLineCaps(a.Bits() | b.Bits()); }
// Clears in a the bits set in b; bits that only b has make no difference.
TLineCaps Minus(TLineCaps a, TLineCaps b) { return TLineCaps(a.Bits() & ~b.Bits()); }

TEST_F(PhoneTest, CapabilityBitsFollowTheDevice) {
  // Each case changes one aspect of a fully equipped line and names the bits that must remain.
  // Wave play and record needs both the wave device and the automated voice media mode, so losing
  // either removes it. Caller ID counts as present with the name flag alone, but not with the
  // blocked flag alone.
  struct Case {
    const char* name;
    std::function<void(sim::SimLineConfig&)> change;
    TLineCaps expected;
  } cases[] = {
      {"Everything", [](auto&) {}, Union(kLineBits, kPhoneBits)},
      {"NoPhone", [](auto& c) { c.hasPhone = false; }, kLineBits},
      {"PhoneCapsMissing", [](auto& c) { c.phoneCapsMissing = true; }, kLineBits},
      {"HandsetOnlyOnHookAndMic",
       [](auto& c) {
         // Only a handset, with only the on-hook and microphone modes: the aux bits all go, and so
         // do the two handset states with the speaker on. The microphone gain bit stays while the
         // handset volume bit goes.
         c.phone = {PHONEHOOKSWITCHDEV_HANDSET, PHONEHOOKSWITCHMODE_ONHOOK | PHONEHOOKSWITCHMODE_MIC, 0xF, 0, 1};
       },
       Union(kLineBits, CapsOf({lcExtDevHandset, lcExtDevHandsetMicOffSpeakerOff, lcExtDevHandsetMicOnSpeakerOff,
                                lcExtDevHandsetMicGain}))},
      {"NoWave", [](auto& c) { c.hasWave = false; }, Minus(Union(kLineBits, kPhoneBits), CapsOf({lcWavePlayRec}))},
      {"NoAutomatedVoice", [](auto& c) { c.mediaModes &= ~LINEMEDIAMODE_AUTOMATEDVOICE; },
       Minus(Union(kLineBits, kPhoneBits), CapsOf({lcWavePlayRec}))},
      {"NoData", [](auto& c) { c.hasDataModem = false; }, Minus(Union(kLineBits, kPhoneBits), CapsOf({lcDataDevice}))},
      {"NameOnlyCallerId", [](auto& c) { c.callerIdFlags = LINECALLPARTYID_NAME; }, Union(kLineBits, kPhoneBits)},
      {"NoCallerId", [](auto& c) { c.callerIdFlags = LINECALLPARTYID_BLOCKED; },
       Minus(Union(kLineBits, kPhoneBits), CapsOf({lcCallerID}))},
      {"PulseOnly", [](auto& c) { c.monitorDigitModes = LINEDIGITMODE_PULSE; },
       Minus(Union(kLineBits, kPhoneBits), CapsOf({lcDigitToneDetect}))},
  };
  for (const auto& c : cases) {
    // A new line and a new phone for each case keep capabilities cached by an earlier case out of
    // this one.
    DWORD line = AddLineWith(c.change);
    Recorder rec;
    QvPhone& p = NewPhone(rec);
    ASSERT_EQ(p.LineActive(line, false), 0);
    TLineCaps caps;
    EXPECT_EQ(p.GetLineCaps(line, caps), 0) << c.name;
    EXPECT_EQ(caps.Bits(), c.expected.Bits()) << c.name;
  }
}

TEST_F(PhoneTest, CapabilitiesOfTheCurrentLineAreCachedUntilAQueryFails) {
  Recorder rec;
  QvPhone& p = NewPhone(rec);
  TLineCaps caps;
  ASSERT_EQ(p.GetLineCaps(lineA, caps), 0);
  // A real query has to open the line, so the number of lineOpen requests tells whether the device
  // was asked. If the count does not move on the second call, the answer came from the cache.
  size_t opens = ex.RequestsOf("lineOpen").size();
  ASSERT_EQ(p.GetLineCaps(lineA, caps), 0);
  EXPECT_EQ(ex.RequestsOf("lineOpen").size(), opens);  // from the cache
  EXPECT_EQ(caps.Bits(), Union(kLineBits, kPhoneBits).Bits());

  // Another line: the current line's wave devices stay.
  TLineCaps other;
  ASSERT_EQ(p.GetLineCaps(lineB, other), 0);
  EXPECT_EQ(p.WaveRecID(), 3);
  EXPECT_EQ(p.WavePlayID(), 4);
}

TEST_F(PhoneTest, FailedCapabilityQueryEmptiesTheSetAndIsRepeated) {
  Recorder rec;
  QvPhone& p = NewPhone(rec);
  ASSERT_EQ(p.LineActive(lineA, false), 0);
  // The planted failure hits one lineOpen call, so the first query fails and the repeated one
  // below gets through.
  ex.FailSync("lineOpen", LINEERR_ALLOCATED);
  // The set starts with a member on purpose; otherwise finding it empty afterwards would not show
  // that the failed query cleared it.
  TLineCaps caps = CapsOf({lcCallerID});
  EXPECT_EQ(p.GetLineCaps(lineA, caps), 106);
  EXPECT_TRUE(caps.Empty());
  // -2 is what the wave identifier reads when there is no usable wave device, here because the
  // query failed.
  EXPECT_EQ(p.WaveRecID(), -2);
  // A failure must not be cached as an answer: the same call asks the device again and now fills
  // the set.
  EXPECT_EQ(p.GetLineCaps(lineA, caps), 0);
  EXPECT_FALSE(caps.Empty());
}

TEST_F(PhoneTest, ShortIdentifierStringsCountAsMissing) {
  Recorder rec;
  QvPhone& p = NewPhone(rec);
  // The count of 2 covers the first call and the repeat with the larger buffer, both for the same
  // identifier. Later identifier queries are answered normally, which is why the data device is
  // still found below.
  ex.InjectStructFault("lineGetID", win::TapiStructFault::ShortIdString, 2);  // "wave/in", grown once
  TLineCaps caps;
  ASSERT_EQ(p.GetLineCaps(lineA, caps), 0);
  EXPECT_FALSE(caps.Contains(lcWavePlayRec));
  EXPECT_EQ(p.WaveRecID(), -2);
  // One unusable identifier costs only its own capability; the query as a whole still returns 0.
  EXPECT_TRUE(caps.Contains(lcDataDevice));
}

TEST_F(PhoneTest, LineNames) {
  // A missing, non-ASCII or out-of-range name gives code 150 and a fixed replacement text in the
  // output string. A structure whose needed size keeps growing must end in -1 with the string left
  // empty, not in an endless loop.
  struct Case {
    const char* name;
    std::function<void(sim::SimLineConfig&)> change;
    win::TapiStructFault fault;
    int32_t code;
    std::string text;
  } cases[] = {
      {"Named", [](auto& c) { c.name = "Modem on COM3"; }, win::TapiStructFault::None, 0, "Modem on COM3"},
      {"Unnamed", [](auto& c) { c.name = ""; }, win::TapiStructFault::None, 150, "Line device name is unavailable."},
      {"NotAscii", [](auto& c) { c.nameAscii = false; }, win::TapiStructFault::None, 150,
       "Line device name is unavailable."},
      {"OffsetOutside", [](auto&) {}, win::TapiStructFault::OffsetBeyondUsed, 150, "Line device name is unavailable."},
      {"EndlessGrowth", [](auto&) {}, win::TapiStructFault::NeededAlwaysGrows, -1, ""},
  };
  for (const auto& c : cases) {
    DWORD line = AddLineWith(c.change);
    Recorder rec;
    QvPhone& p = NewPhone(rec);
    // Ten faulty answers are more than one query may use up, so a retry inside GetLineName meets
    // the same fault again.
    if (c.fault != win::TapiStructFault::None) ex.InjectStructFault("lineGetDevCaps", c.fault, 10);
    std::string name;
    EXPECT_EQ(p.GetLineName(line, name), c.code) << c.name;
    EXPECT_EQ(name, c.text) << c.name;
    // Takes away what is left of the ten faults, so that they cannot spill into the next case.
    ex.InjectStructFault("lineGetDevCaps", win::TapiStructFault::None, 0);
  }
}

TEST_F(PhoneTest, CommHandleBelongsToTheCallAndEndsWithIt) {
  Recorder rec;
  QvPhone& p = OpenPhone(rec, lineA);
  win::HANDLE h;
  // 161 is the answer while there is no call to take a data handle from.
  EXPECT_EQ(p.GetCommHandle(h), 161);
  CallOut(p);
  ASSERT_EQ(p.GetCommHandle(h), 0);
  EXPECT_TRUE(win::IsCommHandle(h));
  // A peer descriptor of 0 or more shows that the data channel really exists at the other end
  // before the call is hung up.
  int far = ex.DataPeer(ex.CurrentCall(lineA));
  ASSERT_GE(far, 0);
  p.Hangup();
  Pump();
  // h still holds the old value here, so this shows that the handle itself was closed when the
  // call ended.
  EXPECT_FALSE(win::IsCommHandle(h));
  EXPECT_EQ(p.GetCommHandle(h), 161);
  // The refused request also resets the output, so the caller is not left holding the stale
  // handle.
  EXPECT_EQ(h, win::HANDLE{});
}

// --- Saved line configuration -------------------------------------------------------------------

class SavedConfig : public PhoneTest {
 protected:
  void SetUp() override {
    PhoneTest::SetUp();
    // The old value is copied into a string before setenv can invalidate the pointer. Unset and
    // empty are both remembered as an empty string, and TearDown then unsets the variable.
    previous_ = std::getenv("QVTEL_CONFIG_DIR") ? std::getenv("QVTEL_CONFIG_DIR") : "";
    setenv("QVTEL_CONFIG_DIR", dir.path().c_str(), 1);
  }
  // The base class cleans up first, while the variable still points to this fixture's directory.
  void TearDown() override {
    PhoneTest::TearDown();
    if (previous_.empty())
      unsetenv("QVTEL_CONFIG_DIR");
    else
      setenv("QVTEL_CONFIG_DIR", previous_.c_str(), 1);
  }
  // Returns an empty vector when the key or the value does not exist, which the tests use as the
  // sign that nothing was stored. The key is opened without being created.
  std::vector<uint8_t> Stored(const std::string& key, const std::string& name) {
    vcl::TRegistry reg;
    reg.SetRootKey(vcl::HKEY_CURRENT_USER);
    std::vector<uint8_t> v;
    if (!reg.OpenKey(key, false) || !reg.ValueExists(name)) return v;
    v.resize(static_cast<size_t>(reg.GetDataSize(name)));
    reg.ReadBinaryData(name, v.data(), static_cast<int32_t>(v.size()));
    return v;
  }
  void Store(const std::string& key, const std::string& name, const std::vector<uint8_t>& v) {
    vcl::TRegistry reg;
    reg.SetRootKey(vcl::HKEY_CURRENT_USER);
    // A fatal assertion leaves only this helper; the calling test goes on after it.
    ASSERT_TRUE(reg.OpenKey(key, true));
    reg.WriteBinaryData(name, v.data(), static_cast<int32_t>(v.size()));
  }
  qvtest::TempDir dir;
  std::string previous_;
};

TEST_F(SavedConfig, SavedConfigurationLoadsBackOntoTheLine) {
  Recorder rec;
  QvPhone& p = NewPhone(rec);
  ASSERT_EQ(p.LineActive(lineA, false), 0);
  ex.LineConfig(lineA).devConfig = sim::ModemDevConfig(3, 2, 0);
  ASSERT_EQ(p.LineConfigDialogSave(0, vcl::HKEY_CURRENT_USER, "Software\\Qv\\Lines", "A"), 0);
  auto value = Stored("Software\\Qv\\Lines", "A");
  // One line byte and a header of six 4-byte fields make 25 bytes, so a larger value contains
  // configuration data too.
  ASSERT_GT(value.size(), 25u);
  EXPECT_EQ(value[0], lineA);
  DWORD total;
  // The header starts at offset 1 and is therefore unaligned, so the field is copied out instead
  // of being read through a pointer.
  std::memcpy(&total, value.data() + 1, 4);
  EXPECT_EQ(total, 1024u);

  // Puts a different configuration on the device, so the match below can only come from the load.
  ex.LineConfig(lineA).devConfig = sim::ModemDevConfig();
  ASSERT_EQ(p.LineConfigLoad(vcl::HKEY_CURRENT_USER, "Software\\Qv\\Lines", "A"), 0);
  EXPECT_EQ(ex.DevConfig(lineA), sim::ModemDevConfig(3, 2, 0));
}

TEST_F(SavedConfig, RefusalsAndFailures) {
  Recorder rec;
  QvPhone& p = NewPhone(rec);
  ASSERT_EQ(p.LineActive(lineA, false), 0);
  EXPECT_EQ(p.LineConfigDialogSave(0, 0, "", ""), -10);
  EXPECT_EQ(ex.RequestsOf("lineConfigDialog").size(), 1u);  // the dialog always comes first
  // 163 reports a value that is not there.
  EXPECT_EQ(p.LineConfigLoad(vcl::HKEY_CURRENT_USER, "Software\\Qv", "Missing"), 163);
  EXPECT_EQ(p.LineConfigDialogSave(0, 0x12345, "K", "V"), -1);  // no such root key

  ex.FailSync("lineConfigDialog", LINEERR_INVALPARAM);
  // A failed dialog gives the same -10 as the call without a root key above.
  EXPECT_EQ(p.LineConfigDialogSave(0, vcl::HKEY_CURRENT_USER, "K", "V"), -10);

  // A configuration too large for the saved layout is not stored cut short.
  ex.LineConfig(lineA).devConfig.resize(1500, 0);
  // The saved structure has a total size of 1024 bytes, header included, so 1500 bytes of
  // configuration cannot fit.
  EXPECT_EQ(p.LineConfigDialogSave(0, vcl::HKEY_CURRENT_USER, "Software\\Qv", "Big"), -1);
  EXPECT_TRUE(Stored("Software\\Qv", "Big").empty());
}

TEST_F(SavedConfig, ValueOfAnotherLineIsRefused) {
  Recorder ra, rb;
  QvPhone& a = NewPhone(ra);
  ASSERT_EQ(a.LineActive(lineA, false), 0);
  ASSERT_EQ(a.LineConfigDialogSave(0, vcl::HKEY_CURRENT_USER, "Software\\Qv", "A"), 0);
  QvPhone& b = NewPhone(rb);
  ASSERT_EQ(b.LineActive(lineB, false), 0);
  // The stored line byte names line A while this phone is on line B, so the load is refused with
  // 105.
  EXPECT_EQ(b.LineConfigLoad(vcl::HKEY_CURRENT_USER, "Software\\Qv", "A"), 105);

  // Same line number, another device behind it: the permanent identity differs.
  auto value = Stored("Software\\Qv", "A");
  DWORD wrongPermanent = 0x1234;
  // The last four bytes of the value hold the permanent identity. Changing only these leaves the
  // line number right and the identity wrong.
  std::memcpy(value.data() + value.size() - 4, &wrongPermanent, 4);
  Store("Software\\Qv", "Moved", value);
  EXPECT_EQ(a.LineConfigLoad(vcl::HKEY_CURRENT_USER, "Software\\Qv", "Moved"), 105);

  // Saved for line A's device when it was numbered like line B. Line B's identity cannot be
  // read now, so the one learned for line A must not stand in for it.
  value = Stored("Software\\Qv", "A");
  value[0] = static_cast<uint8_t>(lineB);
  DWORD renumbered = lineB;
  // The line number is stored twice, in the first byte and again eight bytes before the end. Both
  // are changed so that a number check passes and only the identity can cause the refusal.
  std::memcpy(value.data() + value.size() - 8, &renumbered, 4);
  Store("Software\\Qv", "Renumbered", value);
  ex.LineConfig(lineB).apiLow = ex.LineConfig(lineB).apiHigh = 0x00030000;  // no version in common
  ASSERT_EQ(a.LineActive(lineB, false), 0);
  ex.ClearRequests();
  EXPECT_EQ(a.LineConfigLoad(vcl::HKEY_CURRENT_USER, "Software\\Qv", "Renumbered"), 105);
  // The refusal has to come before the device is touched, not after a failed attempt to set it.
  EXPECT_TRUE(ex.RequestsOf("lineSetDevConfig").empty());
}

TEST_F(SavedConfig, TamperedValuesNeverReachTheDevice) {
  Recorder rec;
  QvPhone& p = NewPhone(rec);
  ASSERT_EQ(p.LineActive(lineA, false), 0);
  ASSERT_EQ(p.LineConfigDialogSave(0, vcl::HKEY_CURRENT_USER, "Software\\Qv", "A"), 0);
  const auto good = Stored("Software\\Qv", "A");
  // Without the identity trailer: an older value, checked by its line byte.
  std::vector<uint8_t> legacy(good.begin(), good.end() - 12);
  // Takes the vector by value, so the original stays intact for the next case. Offsets count from
  // the line byte at 0: total size 1, needed size 5, used size 9, format 13, string size 17,
  // string offset 21, data from 25. Writing 4 at 21, for example, points the string into the
  // 24-byte header.
  auto patch = [&](std::vector<uint8_t> v, size_t at, DWORD x) {
    std::memcpy(v.data() + at, &x, 4);
    return v;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> value;
    int32_t code;
  } cases[] = {
      {"Legacy", legacy, 0},
      {"TotalTooLarge", patch(legacy, 1, 5000), -1},
      {"NotBinary", patch(legacy, 13, 1), -1},
      {"OffsetInsideHeader", patch(legacy, 21, 4), -1},
      {"StringPastEnd", patch(legacy, 17, 4000), -1},
      {"NeededLies", patch(legacy, 5, 900), -1},
      {"Truncated", std::vector<uint8_t>(legacy.begin(), legacy.begin() + 40), -1},
      {"BlobRefusedByProvider", patch(legacy, 1 + 24 + DEVCFG_PROVIDERSUBTYPE_OFFSET, 2), -1},
  };
  for (const auto& c : cases) {
    Store("Software\\Qv", c.name, c.value);
    ex.ClearRequests();
    EXPECT_EQ(p.LineConfigLoad(vcl::HKEY_CURRENT_USER, "Software\\Qv", c.name), c.code) << c.name;
    size_t sets = ex.RequestsOf("lineSetDevConfig").size();
    // The comparison and the OR bind tighter than the conditional, so one request is expected for
    // the accepted value and for the blob that only the provider can refuse. The other cases must
    // fail on the structure checks and send none.
    EXPECT_EQ(sets, c.code == 0 || std::string(c.name) == "BlobRefusedByProvider" ? 1u : 0u) << c.name;
  }
}

}  // namespace
}  // namespace phonetest
