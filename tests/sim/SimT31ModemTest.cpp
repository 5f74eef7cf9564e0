// The simulated class 1 modem against a second one over the line: frames and page data at every
// rate, noise, flow control toward the DTE, the restricted modulation set, a dead modem, answers
// split at every byte and a hang-up during a page.
#include <gtest/gtest.h>

#include "ModemPairFixture.h"
#include <algorithm>

namespace simtest {
namespace {

using sim::SimT31ModemOptions;

struct FrameCase {
  const char* name;
  std::string frame;  // address, control, FCF and FIF, as the DTE writes them (before stuffing)
};

class FrameTest : public ModemPair, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameTest, CrossesV21WithItsCheckBytes) {
  ASSERT_TRUE(StartCall());
  size_t markA = dteA.heard.size(), markB = dteB.heard.size();
  dteB.Send("AT+FRH=3\r");
  dteA.Send("AT+FTH=3\r");
  ASSERT_TRUE(AwaitText(dteA, "CONNECT", markA));
  markA = dteA.heard.size();
  dteA.Send(Stuffed(GetParam().frame));
  ASSERT_TRUE(AwaitText(dteA, "OK", markA)) << dteA.heard.substr(markA);
  ASSERT_TRUE(AwaitText(dteB, "OK", markB)) << dteB.heard.substr(markB);
  size_t connect = dteB.heard.find("CONNECT\r\n", markB);
  ASSERT_NE(connect, std::string::npos);
  bool complete = false;
  std::string got = Unstuffed(dteB.heard.substr(connect + 9), &complete);
  ASSERT_TRUE(complete);
  ASSERT_EQ(got.size(), GetParam().frame.size() + 2) << "the frame and its two check bytes";
  EXPECT_EQ(got.substr(0, GetParam().frame.size()), GetParam().frame);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, FrameTest,
    ::testing::Values(FrameCase{"Dis", std::string("\xFF\x13\x80\x00\x6E\x78", 6)},
                      // DLE and DLE ETX inside the frame's data must not end it.
                      FrameCase{"DleEtxInside", std::string("\xFF\x13\x43\x10\x03\x10\x10\x20", 8)}),
    [](const auto& info) { return std::string(info.param.name); });

struct RateCase {
  const char* name;
  int code;     // +FTM/+FRM
  int bitRate;  // bit/s
};

class PageRateTest : public ModemPair, public ::testing::WithParamInterface<RateCase> {};

TEST_P(PageRateTest, PageDataArrivesBitExact) {
  ASSERT_TRUE(StartCall());
  // Two seconds of data, with DLE and DLE ETX among them.
  const std::string page = PageBytes(static_cast<size_t>(GetParam().bitRate) / 8 * 2, 7) + "\x10\x03\x10";
  bool complete = false;
  std::string got = TransferPage(GetParam().code, page, &complete);
  EXPECT_TRUE(complete);
  EXPECT_GE(FindBits(got, page), 0) << "received " << got.size() << " bytes for " << page.size();
}

INSTANTIATE_TEST_SUITE_P(Rates, PageRateTest,
                         ::testing::Values(RateCase{"V27ter_2400", 24, 2400}, RateCase{"V27ter_4800", 48, 4800},
                                           RateCase{"V29_7200", 72, 7200}, RateCase{"V29_9600", 96, 9600},
                                           RateCase{"V17_7200", 73, 7200}, RateCase{"V17_9600", 97, 9600},
                                           RateCase{"V17_12000", 121, 12000}, RateCase{"V17_14400", 145, 14400}),
                         [](const auto& info) { return std::string(info.param.name); });

using NoiseTest = ModemPair;

TEST_F(NoiseTest, NoiseOnTheReceiverRaisesTheBitErrors) {
  ASSERT_TRUE(StartCall());
  const std::string page = PageBytes(2400, 11);
  bool complete = false;
  size_t clean = FewestBitErrors(TransferPage(96, page, &complete), page);
  SimT31ModemOptions noisy;
  noisy.noiseSnrDb = 14;
  b.SetOptions(noisy);
  size_t withNoise = FewestBitErrors(TransferPage(96, page, &complete), page);
  EXPECT_EQ(clean, 0u);
  EXPECT_GT(withNoise, 0u);
}

TEST_F(NoiseTest, TheSameSeedGivesTheSameErrors) {
  SimT31ModemOptions noisy;
  noisy.noiseSnrDb = 14;
  noisy.noiseSeed = 5;
  b.SetOptions(noisy);
  ASSERT_TRUE(StartCall());
  const std::string page = PageBytes(2400, 11);
  bool complete = false;
  std::string first = TransferPage(96, page, &complete);
  b.SetOptions(noisy);  // the noise starts again from its seed
  std::string second = TransferPage(96, page, &complete);
  EXPECT_EQ(first, second);
}

using FlowTest = ModemPair;

// A page far larger than the modem's buffer, written as fast as the port's free space allows:
// the modem takes only what its buffer holds, the port's free space shows what it has not taken,
// and nothing is lost.
TEST_F(FlowTest, TheModemTakesOnlyWhatItsBufferHoldsAndFreeSpaceShowsTheRest) {
  ASSERT_TRUE(StartCall());
  const std::string page = PageBytes(12000, 3);
  const std::string framed = Stuffed(page);
  size_t markA = dteA.heard.size(), markB = dteB.heard.size();
  dteB.Send("AT+FRM=48\r");
  RunUntil([] { return false; }, 10);
  dteA.Send("AT+FTM=48\r");
  ASSERT_TRUE(AwaitText(dteA, "CONNECT", markA));
  markA = dteA.heard.size();
  const uint64_t takenAtConnect = a.DteBytesTaken();
  const long connectBlock = blocks;
  const uint32_t maxSend = dteA.port->MaxSendSize();
  size_t written = 0;
  bool sawHold = false, freeSpaceMatched = true;
  uint64_t worstAhead = 0;
  ASSERT_TRUE(RunUntil(
      [&] {
        uint64_t taken = a.DteBytesTaken() - takenAtConnect;
        uint32_t room = dteA.port->OutFreeSpace();
        freeSpaceMatched = freeSpaceMatched && room == maxSend - (written - taken);
        if (room > 0 && written < framed.size()) {
          uint32_t piece = std::min<uint32_t>(room, static_cast<uint32_t>(framed.size() - written));
          EXPECT_EQ(dteA.port->SendData(framed.data() + written, piece), 0);
          written += piece;
        }
        // 4800 bit/s is 600 bytes a second: 12 bytes a block.
        uint64_t onLine = static_cast<uint64_t>(blocks - connectBlock) * 12;
        worstAhead = std::max(worstAhead, taken > onLine ? taken - onLine : 0);
        sawHold = sawHold || !a.ClearToSend();
        return dteA.heard.find("OK", markA) != std::string::npos;
      },
      3000));
  EXPECT_TRUE(sawHold);
  EXPECT_TRUE(freeSpaceMatched) << "free space is the send size less what the modem has not taken";
  EXPECT_LE(worstAhead, 4096u) << "taken ahead of the line beyond the modem's buffer";
  ASSERT_TRUE(AwaitText(dteB, "NO CARRIER", markB, 500));
  size_t connect = dteB.heard.find("CONNECT\r\n", markB);
  ASSERT_NE(connect, std::string::npos);
  EXPECT_GE(FindBits(Unstuffed(dteB.heard.substr(connect + 9)), page), 0);
}

struct ModulationCase {
  const char* name;
  unsigned modulations;
  std::string command;
  std::string answer;  // what the DTE hears first after the command
};

class ModulationSetTest : public ModemPair, public ::testing::WithParamInterface<ModulationCase> {};

TEST_P(ModulationSetTest, AnswersForTheModulationsItHas) {
  SimT31ModemOptions options;
  options.modulations = GetParam().modulations;
  a.SetOptions(options);
  dteA.Send("ATE0\r");
  ASSERT_TRUE(AwaitText(dteA, "OK\r\n"));
  dteA.Send("AT+FCLASS=1\r");
  size_t mark = dteA.heard.size();
  ASSERT_TRUE(AwaitText(dteA, "OK\r\n", mark));
  mark = dteA.heard.size();
  dteA.Send(GetParam().command + "\r");
  ASSERT_TRUE(RunUntil([&] { return dteA.heard.find("\r\n", mark + 2) != std::string::npos; }, 200));
  EXPECT_EQ(dteA.heard.substr(mark).substr(0, GetParam().answer.size()), GetParam().answer);
}

INSTANTIATE_TEST_SUITE_P(
    Modulations, ModulationSetTest,
    ::testing::Values(
        ModulationCase{"NoV17_QueryListsTheRest", sim::kFaxV27ter | sim::kFaxV29, "AT+FTM=?", "\r\n24,48,72,96\r\n"},
        ModulationCase{"NoV17_TransmitRefused", sim::kFaxV27ter | sim::kFaxV29, "AT+FTM=146", "\r\nERROR\r\n"},
        ModulationCase{"NoV17_ReceiveRefused", sim::kFaxV27ter | sim::kFaxV29, "at+frm=145", "\r\nERROR\r\n"},
        ModulationCase{"NoV17_V29Goes", sim::kFaxV27ter | sim::kFaxV29, "AT+FTM=96", "\r\nCONNECT\r\n"},
        ModulationCase{"V27terOnly_V29Refused", sim::kFaxV27ter, "AT+FTM=72", "\r\nERROR\r\n"},
        ModulationCase{"V27terOnly_FramesGo", sim::kFaxV27ter, "AT+FTH=3", "\r\nCONNECT\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

using DteTest = ModemPair;

TEST_F(DteTest, ADeadModemNeitherTakesNorAnswers) {
  SimT31ModemOptions dead;
  dead.answersDte = false;
  a.SetOptions(dead);
  dteA.Send("AT\r");
  RunUntil([] { return false; }, 100);
  EXPECT_EQ(dteA.heard, "");
  EXPECT_EQ(dteA.port->OutFreeSpace(), dteA.port->MaxSendSize() - 3) << "the command waits untaken";
}

// Commands, answers and a received frame with its DLE ETX: every byte in a read of its own.
TEST_F(DteTest, SplitAnswersReachTheDteOneByteAtATime) {
  SimT31ModemOptions split;
  split.splitAnswers = true;
  a.SetOptions(split);
  ASSERT_TRUE(StartCall());
  EXPECT_NE(dteA.heard.find("\r\nOK\r\n"), std::string::npos);
  EXPECT_NE(dteA.heard.find("\x10\x03"), std::string::npos) << "the frame's end";
  ASSERT_EQ(dteA.reads.size(), dteA.heard.size());
  for (size_t n : dteA.reads) EXPECT_EQ(n, 1u);
}

// The far end hangs up while B receives a page: B's DTE hears NO CARRIER (while B's phone keeps
// the dropped call, its data channel stays).
TEST_F(DteTest, AHangUpDuringAPageGivesNoCarrier) {
  dteB.phone->SetAutoDisconnect(false);
  ASSERT_TRUE(StartCall());
  size_t markA = dteA.heard.size(), markB = dteB.heard.size();
  dteB.Send("AT+FRM=96\r");
  RunUntil([] { return false; }, 10);
  dteA.Send("AT+FTM=96\r");
  ASSERT_TRUE(AwaitText(dteA, "CONNECT", markA));
  dteA.Send(PageBytes(6000, 1));
  ASSERT_TRUE(AwaitText(dteB, "CONNECT", markB));
  RunUntil([] { return false; }, 50);
  EndCall();
  EXPECT_NE(dteB.heard.find("NO CARRIER", markB), std::string::npos) << dteB.heard.substr(markB, 40);
}

}  // namespace
}  // namespace simtest
