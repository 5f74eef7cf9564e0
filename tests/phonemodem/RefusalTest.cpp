// Modems that are not offered as lines, each with the reason the provider gives, and a device
// another program holds.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "LineWorld.h"
#include "support/TestSupport.h"
#include "win/MsgLoop.h"

namespace modemtest {
namespace {

// Builds a ModemProvider over the device paths of a modem peer and reads back which devices it
// kept as lines and which it turned down, with error and reason. The checks follow the constructor
// directly, so the verdict must be complete when it returns and the peer must have started before
// it. The first test loops over RefusalCase rows, the second over configurations paired with
// reasons, and the third plays the other program itself with a file lock.
struct RefusalCase {
  const char* name;
  std::vector<std::string> peerOptions;  // what makes modem 0 of the peer bad
  win::LONG error;
  const char* reason;
};

TEST(ModemRefusal, ModemsThatDoNotAnswerAtProperlyAreNotOffered) {
  QV_REQUIRE_MODEM_PEER();
  const RefusalCase cases[] = {
      {"answers garbage", {"--at", "0=garbage"}, win::LINEERR_NODEVICE, "garbled answer to AT"},
      {"answers nothing", {"--at", "0=silent"}, win::LINEERR_NODEVICE, "no answer to AT"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    ModemPeer peer(c.peerOptions);
    ASSERT_TRUE(peer.Started());
    qvlinux::ModemProvider provider({{peer.Path(0), "", "", ""}, {peer.Path(1), "", "", ""}}, PeerTiming());
    ASSERT_EQ(provider.LineCount(), 1u);  // the good modem only
    EXPECT_EQ(provider.DevicePath(0), peer.Path(1));
    ASSERT_EQ(provider.Refused().size(), 1u);
    EXPECT_EQ(provider.Refused()[0].device, peer.Path(0));
    EXPECT_EQ(provider.Refused()[0].error, c.error);
    EXPECT_EQ(provider.Refused()[0].reason, c.reason);
  }
}

TEST(ModemRefusal, SettingsFromOutsideThatCouldCarryCommandsAreRefused) {
  QV_REQUIRE_MODEM_PEER();
  ModemPeer peer;
  ASSERT_TRUE(peer.Started());
  // In the first row the carriage return would end the AT&F command line and make ATD5551234 a
  // second command that dials.
  const std::pair<qvlinux::ModemConfig, const char*> cases[] = {
      {{peer.Path(0), "", "AT&F\rATD5551234", ""}, "init string refused: it must be AT and printable characters"},
      {{peer.Path(0), "", "ATDT911", ""}, nullptr},  // printable: the modem itself judges it
      {{"pts/0", "", "", ""}, "the device must be given as an absolute path"},
      {{"/dev/nonexistent-modem", "", "", ""}, "no such device"},
      {{"/dev/null", "", "", ""}, "not a terminal device"},
  };
  for (auto& [config, reason] : cases) {
    SCOPED_TRACE(config.init + " " + config.device);
    qvlinux::ModemProvider provider({config}, PeerTiming());
    // For a row with a null reason, building and destroying the provider is the whole test.
    if (!reason) continue;
    EXPECT_EQ(provider.LineCount(), 0u);
    ASSERT_EQ(provider.Refused().size(), 1u);
    EXPECT_EQ(provider.Refused()[0].reason, reason);
  }
}

TEST(ModemRefusal, ADeviceHeldByAnotherProgramIsNotOpened) {
  QV_REQUIRE_MODEM_PEER();
  ModemPeer peer;
  ASSERT_TRUE(peer.Started());
  int held = ::open(peer.Path(0).c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // flock locks belong to the open file description, so this descriptor conflicts with a separate
  // open of the device even inside one process.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  {
    qvlinux::ModemProvider provider({{peer.Path(0), "", "", ""}}, PeerTiming());
    EXPECT_EQ(provider.LineCount(), 0u);
    ASSERT_EQ(provider.Refused().size(), 1u);
    EXPECT_EQ(provider.Refused()[0].error, win::LINEERR_ALLOCATED);
    EXPECT_EQ(provider.Refused()[0].reason, "device is in use by another program");
  }
  // Taken after the probe: opening the line is refused as allocated.
  ::flock(held, LOCK_UN);
  qvlinux::ModemProvider provider({{peer.Path(0), "", "", ""}}, PeerTiming());
  ASSERT_EQ(provider.LineCount(), 1u);
  // Succeeds only if the provider holds no lock on the device once its constructor is done.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  win::TapiSetProvider(&provider);
  {
    vcl::ScopedMessageCapture boxes;
    auto phone = vcl::MakeOwned<QvPhone>(nullptr);
    EXPECT_EQ(phone->LineActive(0, true), 106);
  }
  // Runs after the inner scope has destroyed the phone and while the local provider still exists.
  win::TapiResetForTests();
  ::close(held);
}

}  // namespace
}  // namespace modemtest
