// The simulated fax machine against a second one on a line of their own: pages at each modem
// set and resolution arrive pixel-equal, the receiver's settings reach its DIS, identities pass,
// and a call that drops before the end says so.
#include <gtest/gtest.h>

#include "FaxPages.h"
#include "support/TestSupport.h"
#include "phone/UnitQvPhone.h"
#include "sim/SimExchange.h"
#include "sim/SimFaxLine.h"
#include "sim/SimFaxTerminal.h"
#include "vcl/Dialogs.h"
#include "win/Clock.h"
#include "win/MsgLoop.h"
#include "win/Tapi.h"

namespace simtest {
namespace {

using sim::SimFaxTerminal;
using sim::SimFaxTerminalOptions;

constexpr int kCallBlocks = 50 * 240;  // four minutes of line time at most

// Runs the two machines until both sessions end; false when they run out of time.
bool RunCall(SimFaxTerminal& caller, SimFaxTerminal& answerer, int maxBlocks = kCallBlocks) {
  caller.Start();
  answerer.Start();
  for (int i = 0; i < maxBlocks; ++i) {
    if (caller.Finished() && answerer.Finished()) return true;
    sim::MoveLineBlock(caller, answerer);
  }
  return false;
}

std::string Trace(const SimFaxTerminal& t) {
  std::string out;
  const auto& log = t.RecentLog();
  for (size_t i = log.size() > 15 ? log.size() - 15 : 0; i < log.size(); ++i) out += "  " + log[i] + "\n";
  return out;
}

struct TransferCase {
  const char* name;
  unsigned modulations;  // the receiver's modem set
  int bitRate;           // the rate the call must use
  bool fine;
  int pages;
  int receiverMax = 0;   // the receiver's highest rate, 0 none
  int senderMax = 0;     // the sender's highest rate, 0 none
};

class TerminalTransferTest : public ::testing::TestWithParam<TransferCase> {};

TEST_P(TerminalTransferTest, PagesArrivePixelEqualAtTheForcedRate) {
  const TransferCase& c = GetParam();
  qvtest::TempDir dir;
  std::vector<FaxPage> pages;
  for (int p = 0; p < c.pages; ++p) pages.push_back(RunsPage(c.fine ? 160 : 80, c.fine, 100 + p));
  ASSERT_TRUE(WriteFaxTiff(dir.File("send.tif"), pages));

  SimFaxTerminalOptions send;
  send.calling = true;
  send.sendFile = dir.File("send.tif");
  send.localId = "+1 555 0100";
  send.maxBitRate = c.senderMax;
  SimFaxTerminalOptions receive;
  receive.receiveFile = dir.File("received.tif");
  receive.modulations = c.modulations;
  receive.localId = "+1 555 0199";
  receive.maxBitRate = c.receiverMax;
  SimFaxTerminal caller(send), answerer(receive);

  ASSERT_TRUE(RunCall(caller, answerer)) << "caller:\n" << Trace(caller) << "answerer:\n" << Trace(answerer);
  EXPECT_EQ(caller.Result().completion, 0) << caller.Result().completionText << "\n" << Trace(caller);
  EXPECT_EQ(answerer.Result().completion, 0) << answerer.Result().completionText << "\n" << Trace(answerer);
  EXPECT_EQ(caller.Result().pagesSent, c.pages);
  EXPECT_EQ(answerer.Result().pagesReceived, c.pages);
  EXPECT_EQ(answerer.Result().bitRate, c.bitRate);
  EXPECT_EQ(answerer.Result().remoteId, "+1 555 0100");
  EXPECT_EQ(caller.Result().remoteId, "+1 555 0199");
  EXPECT_FALSE(answerer.Result().dcs.empty());
  EXPECT_EQ(ComparePages(pages, ReadFaxTiff(dir.File("received.tif"))), "");
}

INSTANTIATE_TEST_SUITE_P(
    Rates, TerminalTransferTest,
    ::testing::Values(TransferCase{"V27ter_Normal", sim::kFaxV27ter, 4800, false, 1},
                      TransferCase{"V27ter_Fine", sim::kFaxV27ter, 4800, true, 1},
                      TransferCase{"V29_Normal_TwoPages", sim::kFaxV27ter | sim::kFaxV29, 9600, false, 2},
                      TransferCase{"V29_Fine", sim::kFaxV29, 9600, true, 1},
                      TransferCase{"V17_Normal", sim::kFaxAllModulations, 14400, false, 1},
                      TransferCase{"V17_Fine_ThreePages", sim::kFaxAllModulations, 14400, true, 3},
                      // Rates below the fastest of a modem set, by training failing above them.
                      TransferCase{"V27ter_2400_ReceiverLimit", sim::kFaxV27ter, 2400, false, 1, 2400},
                      TransferCase{"V29_7200_ReceiverLimit", sim::kFaxV29, 7200, true, 1, 7200},
                      TransferCase{"V17_12000_ReceiverLimit", sim::kFaxAllModulations, 12000, false, 1, 12000},
                      TransferCase{"V17_12000_SenderLimit", sim::kFaxAllModulations, 12000, true, 1, 0, 12000},
                      TransferCase{"V29_7200_SenderLimit", sim::kFaxV29, 7200, false, 1, 0, 7200},
                      TransferCase{"V27ter_2400_SenderLimit", sim::kFaxV27ter, 2400, false, 1, 0, 2400}),
    [](const auto& info) { return std::string(info.param.name); });

struct DisCase {
  const char* name;
  bool fine;
  int minScanLineMs;
  uint8_t fineBit;  // DIS bit 15
  uint8_t scanBits; // DIS bits 21 to 23
};

class TerminalDisTest : public ::testing::TestWithParam<DisCase> {};

// The receiver's settings as the caller hears them in its DIS (FIF octets 2 and 3).
TEST_P(TerminalDisTest, ReceiverSettingsReachItsDis) {
  const DisCase& c = GetParam();
  qvtest::TempDir dir;
  ASSERT_TRUE(WriteFaxTiff(dir.File("send.tif"), {RunsPage(40, false, 1)}));
  SimFaxTerminalOptions send;
  send.calling = true;
  send.sendFile = dir.File("send.tif");
  SimFaxTerminalOptions receive;
  receive.receiveFile = dir.File("received.tif");
  receive.fineResolution = c.fine;
  receive.minScanLineMs = c.minScanLineMs;
  SimFaxTerminal caller(send), answerer(receive);
  ASSERT_TRUE(RunCall(caller, answerer));
  const std::vector<uint8_t>& dis = caller.Result().dis;
  ASSERT_GE(dis.size(), 6u);
  EXPECT_EQ(dis[4] & 0x40, c.fineBit);
  EXPECT_EQ(dis[5] & 0x70, c.scanBits);
}

INSTANTIATE_TEST_SUITE_P(Settings, TerminalDisTest,
                         ::testing::Values(DisCase{"FineZeroMs", true, 0, 0x40, 0x70},
                                           DisCase{"NormalOnlyTwentyMs", false, 20, 0x00, 0x00},
                                           DisCase{"FineFortyMs", true, 40, 0x40, 0x40}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TerminalCallTest, AHangUpBeforeTheEndIsADroppedCall) {
  qvtest::TempDir dir;
  ASSERT_TRUE(WriteFaxTiff(dir.File("send.tif"), {RunsPage(400, true, 9)}));
  SimFaxTerminalOptions send;
  send.calling = true;
  send.sendFile = dir.File("send.tif");
  SimFaxTerminalOptions receive;
  receive.receiveFile = dir.File("received.tif");
  SimFaxTerminal caller(send), answerer(receive);
  caller.Start();
  answerer.Start();
  for (int i = 0; i < 50 * 12; ++i) sim::MoveLineBlock(caller, answerer);  // 12 s: into the page
  ASSERT_FALSE(answerer.Finished());
  answerer.CallEnded(0);
  caller.CallEnded(0);
  EXPECT_TRUE(answerer.Finished());
  EXPECT_NE(answerer.Result().completion, 0);
  EXPECT_NE(caller.Result().completion, 0);
  EXPECT_EQ(answerer.Result().pagesReceived, 0);
}

// Through the exchange: one machine on a line's audio calls out, the other is the outside party;
// the call's audio runs on the fake clock.
TEST(TerminalCallTest, TwoMachinesFaxThroughTheExchange) {
  qvtest::TempDir dir;
  std::vector<FaxPage> pages{RunsPage(60, true, 4)};
  ASSERT_TRUE(WriteFaxTiff(dir.File("send.tif"), pages));
  win::ScopedFakeClock clock;
  vcl::ScopedMessageCapture boxes;
  sim::SimExchange exchange;
  win::DWORD line = exchange.AddLine({});
  SimFaxTerminalOptions send;
  send.calling = true;
  send.sendFile = dir.File("send.tif");
  SimFaxTerminalOptions receive;
  receive.receiveFile = dir.File("received.tif");
  receive.modulations = sim::kFaxV29;
  SimFaxTerminal caller(send), answerer(receive);
  exchange.SetLineAudio(line, &caller);
  exchange.SetOutsideParty(line, &answerer);
  auto phone = vcl::MakeOwned<UnitQvPhone::QvPhone>(nullptr);
  ASSERT_EQ(phone->LineActive(line, true), 0);
  ASSERT_EQ(phone->DialNumber("5550100"), 0);
  for (int i = 0; i < kCallBlocks && !(caller.Finished() && answerer.Finished()); ++i) {
    clock.Advance(sim::kLineBlockMs);
    for (int k = 0; k < 20 && win::DispatchPending() > 0; ++k) {
    }
  }
  ASSERT_TRUE(answerer.Finished()) << Trace(answerer);
  EXPECT_EQ(answerer.Result().completion, 0) << answerer.Result().completionText;
  EXPECT_EQ(answerer.Result().bitRate, 9600);
  EXPECT_EQ(ComparePages(pages, ReadFaxTiff(dir.File("received.tif"))), "");
  phone.reset();
  win::TapiResetForTests();
}

}  // namespace
}  // namespace simtest
