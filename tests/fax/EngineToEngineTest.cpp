// Two QvFax engines on two lines of the simulated exchange, each through its own software class 1
// modem, the modems joined by the call's audio: one sends, the other receives. The far side's
// answers come from the other engine through real modulation; faults come from the modems and
// the exchange.
#include "FaxFixture.h"
#include "sim/SimT31Modem.h"

namespace faxtest {
namespace {

class EngineToEngine : public FaxTest {
 protected:
  void SetUp() override {
    ex.SetLineModem(lineA, &hearA);
    ex.SetLineModem(lineB, &modemB);
  }
  void TearDown() override {
    sender.reset();
    receiver.reset();
    ex.SetLineModem(lineA, nullptr);
    ex.SetLineModem(lineB, nullptr);
  }
  // Sends `pages` from line A to line B until both ends finished; `ready` runs once both engines
  // are there.
  void Run(const std::vector<TestPage>& pages, const std::function<void()>& ready = nullptr) {
    MakeTiff(dir.File("out.tif"), pages);
    phoneA = &OpenPhone(lineA);
    phoneB = &OpenPhone(lineB);
    CallBetween(*phoneA, *phoneB);
    sender = NewFax(*phoneA, sent);
    receiver = NewFax(*phoneB, received);
    if (ready) ready();
    sender->cfSetFaxID("+1 555 0100");
    receiver->cfSetFaxID("+1 555 0200");
    ASSERT_EQ(receiver->FaxReceive(dir.File("in.tif")), 0);
    ASSERT_EQ(sender->FaxSend(dir.File("out.tif"), 1, -1), 0);
    ASSERT_TRUE(RunUntil([&] { return sent.Done() && received.Done(); }, 900000)) << Both();
  }
  std::string Both() const {
    return "sender: " + sent.Describe() + "\n" + sent.TraceTail() + "receiver: " + received.Describe() + "\n" +
           received.TraceTail();
  }
  // Every page received equals the page sent, row for row.
  void ExpectPagesEqual(size_t count) {
    auto out = ReadTiff(dir.File("out.tif"));
    auto in = ReadTiff(dir.File("in.tif"));
    ASSERT_EQ(in.size(), count) << Both();
    for (size_t p = 0; p < count; ++p) {
      EXPECT_EQ(in[p].yDpi, out[p].yDpi) << "page " << p + 1;
      EXPECT_NEAR(in[p].height, out[p].height, 1) << "page " << p + 1;
      EXPECT_EQ(DifferingRows(out[p], in[p]), 0) << "page " << p + 1;
    }
  }

  sim::SimT31Modem modemA, modemB;
  NoisyLine hearA{modemA};  // what the sender's modem hears
  UnitQvPhone::QvPhone* phoneA = nullptr;
  UnitQvPhone::QvPhone* phoneB = nullptr;
  FaxRecorder sent, received;
  vcl::Owned<QvFax> sender, receiver;
};

struct DocumentRow {
  const char* name;
  std::vector<TestPage> pages;
  bool receiverHangsUpWhenDone = false;  // the receiving host hangs up inside fsFaxDone, as many do
};

class Documents : public EngineToEngine, public testing::WithParamInterface<DocumentRow> {};

TEST_P(Documents, ArrivePixelEqual) {
  if (GetParam().receiverHangsUpWhenDone)
    received.react = [&](TFaxState s, int32_t) {
      if (s == TFaxState::fsFaxDone) phoneB->Hangup();
    };
  Run(GetParam().pages);
  EXPECT_EQ(sent.DoneParam(), 0) << Both();
  EXPECT_EQ(received.DoneParam(), 0) << Both();
  EXPECT_TRUE(sent.Errors().empty() && received.Errors().empty()) << Both();
  ExpectPagesEqual(GetParam().pages.size());
  EXPECT_EQ(received.Count(TFaxState::fsReceivePageDone), static_cast<int>(GetParam().pages.size()));
  EXPECT_EQ(sent.Count(TFaxState::fsSendPageDone), static_cast<int>(GetParam().pages.size()));
}

INSTANTIATE_TEST_SUITE_P(
    Fax, Documents,
    testing::Values(DocumentRow{"OneNormalPage", {{false}}},
                    DocumentRow{"TwoFinePagesWithMps", {{true, 0, 1}, {true, 0, 2}}},
                    // The resolution changes: EOM, a new negotiation, on both sides.
                    DocumentRow{"NormalThenFineWithEom", {{false, 0, 3}, {true, 0, 4}}},
                    // Every page is confirmed: the line going before our DCN ends nothing.
                    DocumentRow{"ReceiverHangsUpWhenDone", {{false, 300, 6}, {false, 300, 7}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Every byte a modem gives its engine comes in a read of its own: during the modem set-up (where
// an echo and its answer are apart) and in the page-end exchange, whose frames end with a DLE and
// an ETX read apart. (Splitting the whole call would take longer than the stations wait for
// each other: one byte per port tick.)
TEST_F(EngineToEngine, ModemAnswersSplitAtEveryByte) {
  auto split = [](sim::SimT31Modem& m, bool on) {
    sim::SimT31ModemOptions o = m.Options();
    o.splitAnswers = on;
    m.SetOptions(o);
  };
  split(modemA, true);
  split(modemB, true);
  sent.react = [&](TFaxState s, int32_t) {
    if (s == TFaxState::fsConnecting) split(modemA, false);
  };
  received.react = [&](TFaxState s, int32_t) {
    if (s == TFaxState::fsConnecting) split(modemB, false);
    if (s == TFaxState::fsReceivePageDone) split(modemA, true);
  };
  Run({{false, 300, 5}});
  EXPECT_EQ(sent.DoneParam(), 0) << Both();
  EXPECT_EQ(received.DoneParam(), 0) << Both();
  ExpectPagesEqual(1);
}

// The sender does not hear the MCF to its first page: it sends MPS again, the receiver, already
// listening for the next page, takes the repeat and answers MCF again, and the page is stored once.
TEST_F(EngineToEngine, LostMcfIsAnsweredAgainAndThePageStoredOnce) {
  Run({{false, 300, 8}, {false, 300, 9}},
      [&] { NoiseAfterTrace(*receiver, hearA, "sends FF 13 8C", 0, 1, 60); });
  EXPECT_EQ(sent.DoneParam(), 0) << Both();
  EXPECT_EQ(received.DoneParam(), 0) << Both();
  int mps = 0;
  for (const auto& line : sent.trace) mps += line.find("sends FF 13 4F") != std::string::npos;
  EXPECT_EQ(mps, 2) << "MPS once more: " << Both();
  EXPECT_EQ(received.Count(TFaxState::fsReceivePageDone), 2) << Both();
  ExpectPagesEqual(2);
}

// The line goes in the middle of a page: both ends learn it from their ports at once, not from
// a stalled write seconds later.
TEST_F(EngineToEngine, RemoteHangsUpMidPage) {
  int64_t hungUpMs = -1;
  received.react = [&](TFaxState s, int32_t) {
    if (s == TFaxState::fsReceivePageBegin) {
      hungUpMs = win::NowMs();
      phoneB->Hangup();
    }
  };
  Run({{true}});
  EXPECT_EQ(sent.DoneParam(), 1) << Both();
  EXPECT_EQ(received.DoneParam(), 1) << Both();
  EXPECT_EQ(received.Count(TFaxState::fsFaxDone), 1);
  EXPECT_EQ(sent.Count(TFaxState::fsFaxDone), 1);
  EXPECT_EQ(received.Errors(), std::vector<int32_t>{500}) << Both();
  EXPECT_EQ(sent.Errors(), std::vector<int32_t>{500}) << Both();
  ASSERT_GE(hungUpMs, 0);
  EXPECT_LE(sent.FirstMs(TFaxState::fsFaxDone) - hungUpMs, 1000) << Both();
}

TEST_F(EngineToEngine, ModemThatStopsAnsweringEndsWith301) {
  sent.react = [&](TFaxState s, int32_t) {
    if (s == TFaxState::fsTraining) {
      sim::SimT31ModemOptions dead;
      dead.answersDte = false;
      modemA.SetOptions(dead);
    }
  };
  Run({{false}});
  EXPECT_EQ(sent.Errors(), std::vector<int32_t>{301}) << Both();
  EXPECT_EQ(sent.DoneParam(), 1);
  EXPECT_EQ(received.DoneParam(), 1) << Both();
}

// Page data stop coming in the middle of a page: the page watchdog ends the reception.
TEST_F(EngineToEngine, PageDataThatStopInMidPageEndWith301) {
  received.react = [&](TFaxState s, int32_t) {
    if (s == TFaxState::fsReceivePageBegin) {
      sim::SimT31ModemOptions dead;
      dead.answersDte = false;
      modemB.SetOptions(dead);
    }
  };
  Run({{true}});
  EXPECT_EQ(received.Errors(), std::vector<int32_t>{301}) << Both();
  EXPECT_EQ(received.DoneParam(), 1);
  EXPECT_EQ(sent.DoneParam(), 1) << Both();
}

}  // namespace
}  // namespace faxtest
