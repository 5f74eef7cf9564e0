// Which modems the process offers: the registry's modem keys and QVTEL_MODEMS, and the layer
// taking them as its lines when no other provider is installed.
#include <cstdlib>

#include "LineWorld.h"
#include "support/TestSupport.h"
#include "vcl/Registry.h"

namespace modemtest {
namespace {

// Writes modem entries to a registry in a temporary directory and to QVTEL_MODEMS, then checks
// what the process makes of them. ConfiguredModems merges the two sources into one list; that list
// feeds either a ModemProvider built directly or, through the telephony layer, the lines a QvPhone
// counts. Both sources are set through process-wide environment variables, so SetUp points the
// registry at the test's own directory and clears the modem list, and TearDown removes both
// settings.
class ConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QVTEL_CONFIG_DIR", dir.path().c_str(), 1);
    ::unsetenv("QVTEL_MODEMS");
  }
  void TearDown() override {
    win::TapiResetForTests();
    // The layer takes configured modems when no other provider is installed, so one left over here
    // would stand in the way of the next test's configuration.
    win::TapiSetProvider(nullptr);
    ::unsetenv("QVTEL_MODEMS");
    ::unsetenv("QVTEL_CONFIG_DIR");
  }
  void AddRegistryModem(const std::string& key, const std::string& device, const std::string& name,
                        const std::string& init) {
    vcl::TRegistry reg;
    ASSERT_TRUE(reg.OpenKey(std::string(qvlinux::kModemsKey) + "\\" + key, true));
    reg.WriteString("Device", device);
    reg.WriteString("Name", name);
    reg.WriteString("Init", init);
  }
  qvtest::TempDir dir;
};

TEST_F(ConfigurationTest, RegistryKeysComeFirstThenTheEnvironmentEachDeviceOnce) {
  AddRegistryModem("Fax", "/dev/ttyACM0", "Desk fax", "AT&F");
  ::setenv("QVTEL_MODEMS", "/dev/ttyUSB0::/dev/ttyACM0:/dev/ttyUSB1", 1);
  // The variable holds four fields split at colons: the empty one is skipped and ttyACM0 is
  // already known from the registry, which leaves 1 + 2 = 3 modems.
  auto modems = qvlinux::ConfiguredModems();
  ASSERT_EQ(modems.size(), 3u);
  EXPECT_EQ(modems[0].device, "/dev/ttyACM0");
  EXPECT_EQ(modems[0].name, "Desk fax");
  EXPECT_EQ(modems[0].init, "AT&F");
  EXPECT_FALSE(modems[0].registryKey.empty());
  EXPECT_EQ(modems[1].device, "/dev/ttyUSB0");
  EXPECT_EQ(modems[2].device, "/dev/ttyUSB1");
  EXPECT_TRUE(modems[2].registryKey.empty());
}

TEST_F(ConfigurationTest, NothingConfiguredLeavesTheLayerWithoutLines) {
  EXPECT_TRUE(qvlinux::ConfiguredModems().empty());
  EXPECT_EQ(qvlinux::ConfiguredModemProvider(), nullptr);
  vcl::ScopedMessageCapture boxes;
  auto phone = vcl::MakeOwned<QvPhone>(nullptr);
  EXPECT_EQ(phone->NumberOfLines(), 0u);
}

TEST_F(ConfigurationTest, ConfiguredModemsBecomeThePhonesLinesWithTheirNamesAndCaps) {
  // Must stand in the test body itself, since skipping works by returning from the current
  // function.
  QV_REQUIRE_MODEM_PEER();
  ModemPeer peer;
  ASSERT_TRUE(peer.Started());
  AddRegistryModem("Desk", peer.Path(0), "Desk modem", "ATS0=0");
  ::setenv("QVTEL_MODEMS", peer.Path(1).c_str(), 1);
  vcl::ScopedMessageCapture boxes;
  auto phone = vcl::MakeOwned<QvPhone>(nullptr);
  ASSERT_EQ(phone->NumberOfLines(), 2u);
  std::string name;
  ASSERT_EQ(phone->GetLineName(0, name), 0);
  EXPECT_EQ(name, "Desk modem");
  ASSERT_EQ(phone->GetLineName(1, name), 0);
  EXPECT_NE(name.find(peer.Path(1)), std::string::npos) << name;  // the modem's ATI and its device
  TLineCaps caps;
  ASSERT_EQ(phone->GetLineCaps(1, caps), 0);
  EXPECT_TRUE(caps.Contains(TLineCap::lcDataDevice));
  EXPECT_TRUE(caps.Contains(TLineCap::lcCallerID));  // AT+VCID=1 was accepted
  EXPECT_FALSE(caps.Contains(TLineCap::lcWavePlayRec));
  EXPECT_FALSE(caps.Contains(TLineCap::lcExtDevHandset));
  EXPECT_EQ(phone->LineActive(0, true), 0);
  // The line's configuration is saved and loaded back through the modem's own (empty) dialog.
  EXPECT_EQ(phone->LineConfigDialogSave(0, vcl::HKEY_CURRENT_USER, "\\Software\\Test", "Line"), 0);
  EXPECT_EQ(phone->LineConfigLoad(vcl::HKEY_CURRENT_USER, "\\Software\\Test", "Line"), 0);
}

TEST_F(ConfigurationTest, DeviceConfigurationIsCheckedAndKeptInTheModemsKey) {
  QV_REQUIRE_MODEM_PEER();
  ModemPeer peer;
  ASSERT_TRUE(peer.Started());
  AddRegistryModem("Desk", peer.Path(0), "", "");
  std::vector<uint8_t> changed;
  {
    // The block destroys this provider before the second one is built on the same device, so the
    // settings that one reports must have come from the registry key.
    qvlinux::ModemProvider provider(qvlinux::ConfiguredModems(), PeerTiming());
    ASSERT_EQ(provider.LineCount(), 1u);
    ASSERT_EQ(provider.GetDevConfig(0, changed), 0);
    changed[win::DEVCFG_SPEAKERMODE_OFFSET] = 2;  // speaker on
    changed[win::DEVCFG_SPEAKERVOLUME_OFFSET] = 2;
    // Copied from the changed blob, so the speaker mode 9 is the one difference that can cause the
    // refusal.
    std::vector<uint8_t> bad = changed;
    bad[win::DEVCFG_SPEAKERMODE_OFFSET] = 9;
    EXPECT_EQ(provider.SetDevConfig(0, bad), win::LINEERR_INVALPARAM);
    EXPECT_EQ(provider.SetDevConfig(0, std::vector<uint8_t>(changed.begin(), changed.begin() + 40)),
              win::LINEERR_INVALPARAM);
    ASSERT_EQ(provider.SetDevConfig(0, changed), 0);
    EXPECT_EQ(provider.OpenLine(0, win::LINECALLPRIVILEGE_OWNER, win::LINEMEDIAMODE_DATAMODEM), 0);
    provider.CloseLine(0);
  }
  qvlinux::ModemProvider again(qvlinux::ConfiguredModems(), PeerTiming());
  ASSERT_EQ(again.LineCount(), 1u);
  std::vector<uint8_t> stored;
  ASSERT_EQ(again.GetDevConfig(0, stored), 0);
  EXPECT_EQ(stored, changed);
}

}  // namespace
}  // namespace modemtest
