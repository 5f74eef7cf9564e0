// QvFax against spandsp's T.30 fax machine at the far end of a call to outside the exchange:
// our engine through the simulated class 1 modem, the machine with its own modems. Rates come
// from the machine's modem set; the pages it stores are compared with ours pixel by pixel.
#include "FaxFixture.h"
#include "sim/SimFaxTerminal.h"
#include "sim/SimT31Modem.h"

namespace faxtest {
namespace {

struct PeerRow {
  const char* name;
  unsigned modulations;  // the machine's modem set
  bool fine;
  int pages;
  const char* rate;      // fsBPSRate of the page phase
};

std::string RowName(const testing::TestParamInfo<PeerRow>& info) { return info.param.name; }
void PrintTo(const PeerRow& r, std::ostream* os) { *os << r.name; }

class Peer : public FaxTest {
 protected:
  void TearDown() override {
    fax.reset();
    ex.SetLineModem(lineA, nullptr);
    ex.SetOutsideParty(lineA, nullptr);
  }
  // Our side on line A calls out to `machine`, then `start` begins our fax; runs until both ended.
  // Our side on line A calls out to a machine with `options`; `fax` is linked to the call.
  void Connect(const sim::SimFaxTerminalOptions& options) {
    machine = std::make_unique<sim::SimFaxTerminal>(options);
    line = std::make_unique<NoisyLine>(*machine);
    ex.SetLineModem(lineA, &modemLine);
    ex.SetOutsideParty(lineA, line.get());
    auto& phone = OpenPhone(lineA);
    CallOut(phone);
    fax = NewFax(phone, rec);
    fax->cfSetFaxID("+1 555 0100");
  }
  // Connects, then `start` begins our fax; runs until both ended. With `untilMachineEnds` false
  // only our side's end is waited for (the machine may go on waiting for us).
  void Run(const sim::SimFaxTerminalOptions& options, const std::function<int32_t(QvFax&)>& start,
           bool untilMachineEnds = true) {
    Connect(options);
    ASSERT_EQ(start(*fax), 0);
    ASSERT_TRUE(RunUntil([&] { return rec.Done() && (machine->Finished() || !untilMachineEnds); }, 900000))
        << Describe();
  }
  std::string Describe() const {
    std::string s = "ours: " + rec.Describe() + "\n" + rec.TraceTail() + "machine: completion " +
                    std::to_string(machine->Result().completion) + " " + machine->Result().completionText + "\n";
    for (const auto& line : machine->RecentLog()) s += "  " + line + "\n";
    return s;
  }
  std::string Rate() const {
    std::string last;
    for (const auto& e : rec.events)
      if (e.state == TFaxState::fsBPSRate) last = e.str;
    return last;
  }
  void ExpectSamePages(const std::string& a, const std::string& b, int count) {
    auto pa = ReadTiff(a), pb = ReadTiff(b);
    ASSERT_EQ(pa.size(), static_cast<size_t>(count)) << Describe();
    ASSERT_EQ(pb.size(), static_cast<size_t>(count)) << Describe();
    for (int p = 0; p < count; ++p) {
      EXPECT_EQ(pa[p].yDpi > 150, pb[p].yDpi > 150) << "page " << p + 1 << " resolution";
      EXPECT_NEAR(pa[p].height, pb[p].height, 1) << "page " << p + 1;
      EXPECT_EQ(DifferingRows(pa[p], pb[p]), 0) << "page " << p + 1;
    }
  }
  std::vector<TestPage> Pages(const PeerRow& r) {
    std::vector<TestPage> pages;
    for (int p = 0; p < r.pages; ++p) pages.push_back({r.fine, 0, 10 + p});
    return pages;
  }

  sim::SimT31Modem modem;
  NoisyLine modemLine{modem};  // what our modem hears
  std::unique_ptr<sim::SimFaxTerminal> machine;
  std::unique_ptr<NoisyLine> line;
  FaxRecorder rec;
  vcl::Owned<QvFax> fax;
};

const PeerRow kRows[] = {
    {"V17_14400_Fine_OnePage", sim::kFaxAllModulations, true, 1, "14400"},
    {"V17_14400_Normal_TwoPages", sim::kFaxAllModulations, false, 2, "14400"},
    {"V29_9600_Fine_TwoPages", sim::kFaxV27ter | sim::kFaxV29, true, 2, "9600"},
    {"V29_9600_Normal_OnePage", sim::kFaxV27ter | sim::kFaxV29, false, 1, "9600"},
    {"V27_4800_Fine_OnePage", sim::kFaxV27ter, true, 1, "4800"},
    {"V27_4800_Normal_TwoPages", sim::kFaxV27ter, false, 2, "4800"},
};

class SendToMachine : public Peer, public testing::WithParamInterface<PeerRow> {};

TEST_P(SendToMachine, PagesArrivePixelEqual) {
  const auto& r = GetParam();
  MakeTiff(dir.File("out.tif"), Pages(r));
  sim::SimFaxTerminalOptions o;
  o.receiveFile = dir.File("machine.tif");
  o.modulations = r.modulations;
  o.localId = "+1 555 0199";
  Run(o, [&](QvFax& f) { return f.FaxSend(dir.File("out.tif"), 1, -1); });
  EXPECT_EQ(rec.DoneParam(), 0) << Describe();
  EXPECT_EQ(machine->Result().completion, 0) << Describe();
  EXPECT_EQ(machine->Result().pagesReceived, r.pages);
  EXPECT_EQ(Rate(), r.rate);
  // The identity goes out padded in front; read last to first it ends in the padding.
  std::string id = machine->Result().remoteId;
  EXPECT_EQ(id.substr(0, id.find_last_not_of(' ') + 1), "+1 555 0100");
  for (const auto& e : rec.events) {
    if (e.state == TFaxState::fsRemoteFaxID) {
      EXPECT_EQ(e.str, "+1 555 0199");
    }
  }
  ExpectSamePages(dir.File("out.tif"), dir.File("machine.tif"), r.pages);
}

INSTANTIATE_TEST_SUITE_P(Fax, SendToMachine, testing::ValuesIn(kRows), RowName);

class ReceiveFromMachine : public Peer, public testing::WithParamInterface<PeerRow> {};

TEST_P(ReceiveFromMachine, PagesStoredPixelEqual) {
  const auto& r = GetParam();
  MakeTiff(dir.File("doc.tif"), Pages(r));
  sim::SimFaxTerminalOptions o;
  o.calling = true;
  o.sendFile = dir.File("doc.tif");
  o.modulations = r.modulations;
  o.localId = "+1 555 0199";
  Run(o, [&](QvFax& f) { return f.FaxReceive(dir.File("in.tif")); });
  EXPECT_EQ(rec.DoneParam(), 0) << Describe();
  EXPECT_EQ(machine->Result().completion, 0) << Describe();
  EXPECT_EQ(machine->Result().pagesSent, r.pages);
  EXPECT_EQ(Rate(), r.rate);
  ExpectSamePages(dir.File("doc.tif"), dir.File("in.tif"), r.pages);
}

INSTANTIATE_TEST_SUITE_P(Fax, ReceiveFromMachine, testing::ValuesIn(kRows), RowName);

// The machine's identity goes out last character first: "KO" in it is an "OK" on the wire, in the
// middle of a frame that is still arriving when the port reads a few bytes at a time. The frame
// is read whole, then its answer.
TEST_F(Peer, IdentitySpellingAnAnswerIsReadAsTheIdentity) {
  MakeTiff(dir.File("doc.tif"), {{false, 200, 38}});
  sim::SimFaxTerminalOptions o;
  o.receiveFile = dir.File("machine.tif");
  o.localId = "+1 555 KO 12";
  Connect(o);
  fax->Port()->cfSetMaxReceiveSize(6);
  ASSERT_EQ(fax->FaxSend(dir.File("doc.tif"), 1, -1), 0);
  ASSERT_TRUE(RunUntil([&] { return rec.Done() && machine->Finished(); }, 900000)) << Describe();
  EXPECT_EQ(rec.DoneParam(), 0) << Describe();
  EXPECT_EQ(machine->Result().completion, 0) << Describe();
  ASSERT_EQ(rec.Count(TFaxState::fsRemoteFaxID), 1) << Describe();
  for (const auto& e : rec.events) {
    if (e.state == TFaxState::fsRemoteFaxID) {
      EXPECT_EQ(e.str, "+1 555 KO 12");
    }
  }
}

// --- Faults on the line and in what the receiver asks for ------------------------------------

// 20 ms blocks from the start of the training to a point inside the training check at every
// rate, and how long the noise lasts there.
constexpr int kTrainingDelay = 75;
constexpr int kTrainingBlocks = 25;

struct FallBackRow {
  const char* name;
  unsigned modulations;
  int delay;  // 20 ms blocks from the start of the training into the training check
  const char* first;
  const char* second;
};
void PrintTo(const FallBackRow& r, std::ostream* os) { *os << r.name; }

// Noise on the first training check only: the machine answers FTT and the next rate down trains.
class SendFallsBack : public Peer, public testing::WithParamInterface<FallBackRow> {};

TEST_P(SendFallsBack, AfterFttAtTheNextLowerRate) {
  const auto& r = GetParam();
  MakeTiff(dir.File("out.tif"), {{true, 400, 21}});
  sim::SimFaxTerminalOptions o;
  o.receiveFile = dir.File("machine.tif");
  o.modulations = r.modulations;
  rec.react = [&](TFaxState s, int32_t) {
    if (s == TFaxState::fsTraining && rec.Count(TFaxState::fsTrainingFailed) == 0) line->Burst(3, r.delay, kTrainingBlocks);
  };
  Run(o, [&](QvFax& f) { return f.FaxSend(dir.File("out.tif"), 1, -1); });
  EXPECT_EQ(rec.DoneParam(), 0) << Describe();
  EXPECT_EQ(rec.Count(TFaxState::fsTrainingFailed), 1) << Describe();
  std::vector<std::string> rates;
  for (const auto& e : rec.events)
    if (e.state == TFaxState::fsBPSRate) rates.push_back(e.str);
  EXPECT_EQ(rates, (std::vector<std::string>{r.first, r.second}));
  EXPECT_EQ(rec.Count(TFaxState::fsWritePageText), 2) << "the page is prepared again for the new rate";
  ExpectSamePages(dir.File("out.tif"), dir.File("machine.tif"), 1);
}

INSTANTIATE_TEST_SUITE_P(Fax, SendFallsBack,
                         testing::Values(FallBackRow{"V17_14400_To_12000", sim::kFaxAllModulations, 75, "14400", "12000"},
                                         FallBackRow{"V29_9600_To_7200", sim::kFaxV27ter | sim::kFaxV29, 30, "9600", "7200"},
                                         FallBackRow{"V27_4800_To_2400", sim::kFaxV27ter, 75, "4800", "2400"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct LostAnswerRow {
  const char* name;
  const char* listening;  // our trace line as we start to listen for the machine's answer
  const char* repeated;   // the frame we send again, as traced
  double snrDb;           // of the burst over the answer; 0 a drop-out
};
void PrintTo(const LostAnswerRow& r, std::ostream* os) { *os << r.name; }

// Noise over the machine's answer, so our modem hears none: the command before it goes out again,
// once, and the machine answers it again.
class SendRepeatsOnALostAnswer : public Peer, public testing::WithParamInterface<LostAnswerRow> {};

TEST_P(SendRepeatsOnALostAnswer, AndSucceeds) {
  const auto& r = GetParam();
  MakeTiff(dir.File("out.tif"), {{false, 200, 42}});
  sim::SimFaxTerminalOptions o;
  o.receiveFile = dir.File("machine.tif");
  Connect(o);
  NoiseAfterTrace(*fax, modemLine, r.listening, r.snrDb, 1, 125);
  ASSERT_EQ(fax->FaxSend(dir.File("out.tif"), 1, -1), 0);
  ASSERT_TRUE(RunUntil([&] { return rec.Done() && machine->Finished(); }, 900000)) << Describe();
  EXPECT_EQ(rec.DoneParam(), 0) << Describe();
  EXPECT_EQ(machine->Result().completion, 0) << Describe();
  int sent = 0;
  for (const auto& line : rec.trace) sent += line.find(std::string("sends ") + r.repeated) != std::string::npos;
  EXPECT_EQ(sent, 2) << Describe();
  ExpectSamePages(dir.File("out.tif"), dir.File("machine.tif"), 1);
}

INSTANTIATE_TEST_SUITE_P(Fax, SendRepeatsOnALostAnswer,
                         testing::Values(LostAnswerRow{"NoiseOverCfr", "fst590 -> fst600", "FF 13 83", 1},
                                         LostAnswerRow{"DropOutOverCfr", "fst590 -> fst600", "FF 13 83", 0},
                                         LostAnswerRow{"DropOutOverMcf", "fst640 -> fst650", "FF 13 2F", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Peer, TrainingThatNeverPassesEndsWith306) {
  MakeTiff(dir.File("out.tif"), {{false, 200, 22}});
  sim::SimFaxTerminalOptions o;
  o.receiveFile = dir.File("machine.tif");
  o.modulations = sim::kFaxV27ter;
  rec.react = [&](TFaxState s, int32_t) {
    if (s == TFaxState::fsTraining) line->Burst(3, kTrainingDelay, kTrainingBlocks);
  };
  Run(o, [&](QvFax& f) { return f.FaxSend(dir.File("out.tif"), 1, -1); });
  EXPECT_EQ(rec.Errors(), std::vector<int32_t>{306}) << Describe();
  EXPECT_EQ(rec.DoneParam(), 1);
  EXPECT_EQ(rec.Count(TFaxState::fsTrainingFailed), 2) << "4800, then 2400";
  EXPECT_NE(machine->Result().completion, 0) << "the machine got no page";
}

// Noise on the page data: the machine rejects the page (RTN). The engine does not take that as
// confirmed: it trains again one rate lower to send the page again. After RTN to EOP this machine
// takes nothing but DCN ("Unexpected DCS frame" in its log), though it takes the same TSI and DCS
// after RTN to MPS (next test), so the fax ends as a failure, with no fsSendPageDone for the
// rejected page.
TEST_F(Peer, RejectedPageIsNotReportedAsSent) {
  MakeTiff(dir.File("out.tif"), {{true, 0, 23}});
  sim::SimFaxTerminalOptions o;
  o.receiveFile = dir.File("machine.tif");
  rec.react = [&](TFaxState s, int32_t) {
    // From one second into the page data for 22 seconds, over before the page ends.
    if (s == TFaxState::fsSendPageBegin && rec.Count(TFaxState::fsSendPageBegin) == 1) line->Burst(1, 50, 1100);
  };
  Run(o, [&](QvFax& f) { return f.FaxSend(dir.File("out.tif"), 1, -1); });
  EXPECT_GE(machine->Result().rtnEvents, 1) << Describe();
  EXPECT_EQ(rec.Count(TFaxState::fsSendPageDone), 0) << Describe();
  EXPECT_EQ(rec.DoneParam(), 1);
  EXPECT_EQ(rec.Errors().size(), 1u);
  // The machine's DCN can arrive while our training check is still on the line; the engine then
  // sends DCS and the training again at the same rate, so repeats of one rate count once.
  std::vector<std::string> rates;
  for (const auto& e : rec.events)
    if (e.state == TFaxState::fsBPSRate && (rates.empty() || rates.back() != e.str)) rates.push_back(e.str);
  EXPECT_EQ(rates, (std::vector<std::string>{"14400", "12000"})) << "trained again one rate lower";
}

// The same noise on the first of two pages: the answer to MPS is RTN, the engine trains again one
// rate lower, the machine takes the new DCS and the rejected page comes again.
TEST_F(Peer, PageRejectedBeforeTheLastIsSentAgainLower) {
  MakeTiff(dir.File("out.tif"), {{true, 0, 23}, {true, 0, 26}});
  sim::SimFaxTerminalOptions o;
  o.receiveFile = dir.File("machine.tif");
  rec.react = [&](TFaxState s, int32_t) {
    if (s == TFaxState::fsSendPageBegin && rec.Count(TFaxState::fsSendPageBegin) == 1) line->Burst(1, 50, 1100);
  };
  Run(o, [&](QvFax& f) { return f.FaxSend(dir.File("out.tif"), 1, -1); });
  EXPECT_EQ(rec.DoneParam(), 0) << Describe();
  EXPECT_EQ(machine->Result().completion, 0) << Describe();
  EXPECT_EQ(machine->Result().rtnEvents, 1) << Describe();
  EXPECT_EQ(rec.Count(TFaxState::fsSendPageBegin), 3) << "page 1, page 1 again, page 2";
  EXPECT_EQ(rec.Count(TFaxState::fsSendPageDone), 2) << Describe();
  std::vector<std::string> rates;
  for (const auto& e : rec.events)
    if (e.state == TFaxState::fsBPSRate) rates.push_back(e.str);
  EXPECT_EQ(rates, (std::vector<std::string>{"14400", "12000"})) << "trained again one rate lower";
  EXPECT_EQ(machine->Result().pagesReceived, 2);
  ExpectSamePages(dir.File("out.tif"), dir.File("machine.tif"), 2);
}

// Our own training check fails on noise; the machine retrains lower and the page arrives.
TEST_F(Peer, ReceiveAnswersFttToANoisyTraining) {
  MakeTiff(dir.File("doc.tif"), {{true, 400, 24}});
  sim::SimFaxTerminalOptions o;
  o.calling = true;
  o.sendFile = dir.File("doc.tif");
  rec.react = [&](TFaxState s, int32_t) {
    if (s == TFaxState::fsTraining && rec.Count(TFaxState::fsTrainingFailed) == 0)
      modemLine.Burst(3, kTrainingDelay, kTrainingBlocks);
  };
  Run(o, [&](QvFax& f) { return f.FaxReceive(dir.File("in.tif")); });
  EXPECT_EQ(rec.DoneParam(), 0) << Describe();
  EXPECT_EQ(rec.Count(TFaxState::fsTrainingFailed), 1) << Describe();
  EXPECT_EQ(machine->Result().bitRate, 12000);
  ExpectSamePages(dir.File("doc.tif"), dir.File("in.tif"), 1);
}

// Our receiver cannot decode the page (noise over its start) after it has asked its modem to
// send the answer: it ends the call with DCN, which the machine hears, not with a CR the modem
// would send as frame data.
TEST_F(Peer, PageThatCannotBeDecodedEndsWithDcnToTheMachine) {
  MakeTiff(dir.File("doc.tif"), {{true, 300, 44}});
  sim::SimFaxTerminalOptions o;
  o.calling = true;
  o.sendFile = dir.File("doc.tif");
  Connect(o);
  // From just after the page's training, once our CFR is out, for a second.
  NoiseAfterTrace(*fax, modemLine, "fst190 -> fst200", 1, 12, 50);
  ASSERT_EQ(fax->FaxReceive(dir.File("in.tif")), 0);
  ASSERT_TRUE(RunUntil([&] { return rec.Done() && machine->Finished(); }, 900000)) << Describe();
  EXPECT_EQ(rec.Errors(), std::vector<int32_t>{314}) << Describe();
  EXPECT_EQ(rec.Count(TFaxState::fsFaxDone), 1);
  bool dcn = false;
  for (const auto& f : machine->Result().frames)
    dcn = dcn || (f.incoming && f.bytes.size() >= 3 && (f.bytes[2] & 0xFE) == 0xFA);
  EXPECT_TRUE(dcn) << Describe();
}

// The receiver needs 20 ms for every coded row: rows are padded with fill, and the DCS says so.
TEST_F(Peer, ReceiverWithTwentyMillisecondScanLines) {
  // Blank rows code to 29 bits, far less than the 192 that 20 ms take at 9600 bit/s.
  MakeTiff(dir.File("out.tif"), {{true, 600, 25, true}});
  sim::SimFaxTerminalOptions o;
  o.receiveFile = dir.File("machine.tif");
  o.minScanLineMs = 20;
  o.modulations = sim::kFaxV27ter | sim::kFaxV29;
  Run(o, [&](QvFax& f) { return f.FaxSend(dir.File("out.tif"), 1, -1); });
  EXPECT_EQ(rec.DoneParam(), 0) << Describe();
  EXPECT_EQ(machine->Result().completion, 0) << Describe();
  ASSERT_GE(machine->Result().dcs.size(), 6u);
  EXPECT_EQ((machine->Result().dcs[5] >> 4) & 7, 0) << "DCS states 20 ms";
  EXPECT_EQ(machine->Result().badRows, 0);
  ExpectSamePages(dir.File("out.tif"), dir.File("machine.tif"), 1);
  // From the machine's CFR to our EOP: the page, 600 rows of at least 20 ms each.
  int64_t cfrMs = -1, eopMs = -1;
  for (const auto& f : machine->Result().frames) {
    if (f.bytes.size() < 3) continue;
    const uint8_t fcf = f.bytes[2] & 0xFE;
    if (!f.incoming && fcf == 0x84 && cfrMs < 0) cfrMs = f.atMs;
    if (f.incoming && fcf == 0x2E && eopMs < 0) eopMs = f.atMs;
  }
  ASSERT_GE(cfrMs, 0) << Describe();
  ASSERT_GE(eopMs, 0) << Describe();
  EXPECT_GE(eopMs - cfrMs, 600 * 20) << "rows sent without their fill";
}

// The host's handler holds the message loop for a second in the middle of a page: the port holds
// enough page data ahead of the modem (8 KB, 4.5 s at 14400 bit/s) to cover it, and the page
// arrives whole.
TEST_F(Peer, SecondLongStallOfTheLoopMidPageLeavesThePageIntact) {
  MakeTiff(dir.File("out.tif"), {{true, 1100, 43}});
  sim::SimFaxTerminalOptions o;
  o.receiveFile = dir.File("machine.tif");
  Connect(o);
  EXPECT_EQ(fax->Port()->MaxSendSize(), 8192u);
  bool stalled = false;
  fax->OnPageProgress = [&](vcl::TObject*, TFaxOperation, uint32_t, uint32_t bytes, uint32_t) {
    if (stalled || bytes < 12000) return;
    stalled = true;
    clock.Advance(1000);  // the loop runs nothing meanwhile; the line catches up afterwards
  };
  ASSERT_EQ(fax->FaxSend(dir.File("out.tif"), 1, -1), 0);
  ASSERT_TRUE(RunUntil([&] { return rec.Done() && machine->Finished(); }, 900000)) << Describe();
  ASSERT_TRUE(stalled);
  EXPECT_EQ(rec.DoneParam(), 0) << Describe();
  EXPECT_EQ(machine->Result().completion, 0) << Describe();
  EXPECT_EQ(machine->Result().badRows, 0);
  ExpectSamePages(dir.File("out.tif"), dir.File("machine.tif"), 1);
}

// A fine page to a machine without fine resolution goes as a normal page of every other row.
TEST_F(Peer, NormalOnlyReceiverGetsNormalPages) {
  MakeTiff(dir.File("out.tif"), {{true, 800, 26}});
  sim::SimFaxTerminalOptions o;
  o.receiveFile = dir.File("machine.tif");
  o.fineResolution = false;
  Run(o, [&](QvFax& f) { return f.FaxSend(dir.File("out.tif"), 1, -1); });
  EXPECT_EQ(rec.DoneParam(), 0) << Describe();
  EXPECT_EQ(machine->Result().completion, 0) << Describe();
  auto sentPages = ReadTiff(dir.File("out.tif"));
  auto got = ReadTiff(dir.File("machine.tif"));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_LT(got[0].yDpi, 150);
  EXPECT_NEAR(got[0].height, 400, 1);
  PageBits halved = sentPages[0];
  halved.rows.clear();
  for (int r = 0; r < sentPages[0].height; r += 2) halved.rows.push_back(sentPages[0].rows[r]);
  halved.height = static_cast<int>(halved.rows.size());
  EXPECT_EQ(DifferingRows(halved, got[0]), 0);
}

// A document whose resolution changes: EOM, and a new negotiation before the next page, each way.
TEST_F(Peer, MixedResolutionsSentWithEom) {
  MakeTiff(dir.File("out.tif"), {{false, 300, 27}, {true, 400, 28}});
  sim::SimFaxTerminalOptions o;
  o.receiveFile = dir.File("machine.tif");
  Run(o, [&](QvFax& f) { return f.FaxSend(dir.File("out.tif"), 1, -1); });
  EXPECT_EQ(rec.DoneParam(), 0) << Describe();
  EXPECT_EQ(machine->Result().completion, 0) << Describe();
  EXPECT_EQ(rec.Count(TFaxState::fsBPSRate), 2) << "a DCS for each resolution";
  ExpectSamePages(dir.File("out.tif"), dir.File("machine.tif"), 2);
}

TEST_F(Peer, MixedResolutionsReceivedWithEom) {
  MakeTiff(dir.File("doc.tif"), {{true, 400, 29}, {false, 300, 30}});
  sim::SimFaxTerminalOptions o;
  o.calling = true;
  o.sendFile = dir.File("doc.tif");
  Run(o, [&](QvFax& f) { return f.FaxReceive(dir.File("in.tif")); });
  EXPECT_EQ(rec.DoneParam(), 0) << Describe();
  EXPECT_EQ(machine->Result().completion, 0) << Describe();
  EXPECT_EQ(machine->Result().pagesSent, 2);
  ExpectSamePages(dir.File("doc.tif"), dir.File("in.tif"), 2);
}

// --- Paths the machine or the modem lead a fax down -------------------------------------------

struct PathRow {
  const char* name;
  bool sending;
  std::vector<TestPage> pages;  // the document, ours or the machine's
  uint32_t from;
  int32_t to;
  const char* initString;
  int32_t error;                // the one fsError; 0: the fax succeeds
  std::vector<int> arrive;      // pages of the document the receiving side stores, in order
};
void PrintTo(const PathRow& r, std::ostream* os) { *os << r.name; }

class Paths : public Peer, public testing::WithParamInterface<PathRow> {};

TEST_P(Paths, EndAsTheMachineAndTheModemLeadThem) {
  const auto& r = GetParam();
  MakeTiff(dir.File("doc.tif"), r.pages);
  sim::SimFaxTerminalOptions o;
  o.calling = !r.sending;
  (r.sending ? o.receiveFile : o.sendFile) = dir.File(r.sending ? "machine.tif" : "doc.tif");
  const std::string stored = dir.File(r.sending ? "machine.tif" : "in.tif");
  Connect(o);
  fax->SetInitString(r.initString);
  ASSERT_EQ(r.sending ? fax->FaxSend(dir.File("doc.tif"), r.from, r.to) : fax->FaxReceive(dir.File("in.tif")), 0);
  ASSERT_TRUE(RunUntil([&] { return rec.Done() && (machine->Finished() || r.error != 0); }, 900000)) << Describe();
  EXPECT_EQ(rec.Count(TFaxState::fsFaxDone), 1);
  if (r.error == 0) {
    EXPECT_EQ(rec.DoneParam(), 0) << Describe();
    EXPECT_TRUE(rec.Errors().empty()) << Describe();
    EXPECT_EQ(machine->Result().completion, 0) << Describe();
  } else {
    EXPECT_EQ(rec.Errors(), std::vector<int32_t>{r.error}) << Describe();
    EXPECT_EQ(rec.DoneParam(), 1);
  }
  // The pages stored are the pages asked for, pixel for pixel.
  auto document = ReadTiff(dir.File("doc.tif"));
  auto got = ReadTiff(stored);
  ASSERT_EQ(got.size(), r.arrive.size()) << Describe();
  for (size_t i = 0; i < got.size(); ++i) {
    const PageBits& want = document[static_cast<size_t>(r.arrive[i] - 1)];
    EXPECT_NEAR(got[i].height, want.height, 1) << "page " << i + 1;
    EXPECT_EQ(DifferingRows(want, got[i]), 0) << "page " << i + 1;
  }
  // Progress: per page of the fax, from 0 bytes and 0 %, bytes never falling; sending, the percent
  // rises to 100 at the page's end, receiving it stays 0 (the size is not known).
  uint32_t page = 0, bytes = 0, percent = 0;
  for (const auto& [p, b, pc] : rec.progress) {
    if (p != page) {
      EXPECT_EQ(p, page + 1) << "pages count from 1";
      EXPECT_TRUE(b == 0 && pc == 0) << "page " << p << " starts at " << b << " bytes, " << pc << " %";
      if (page > 0 && r.sending) {
        EXPECT_EQ(percent, 100u) << "page " << page << " ended at " << percent << " %";
      }
      page = p;
    } else {
      EXPECT_GE(b, bytes);
      EXPECT_GE(pc, percent);
    }
    if (!r.sending) {
      EXPECT_EQ(pc, 0u);
    }
    bytes = b;
    percent = pc;
  }
  EXPECT_EQ(page, static_cast<uint32_t>(rec.Count(r.sending ? TFaxState::fsSendPageBegin : TFaxState::fsReceivePageBegin)));
}

const TestPage kShort[] = {{false, 120, 61}, {false, 120, 62}, {true, 200, 63}, {false, 120, 64}};

INSTANTIATE_TEST_SUITE_P(
    Fax, Paths,
    testing::Values(
        PathRow{"SendPagesTwoToThree", true, {kShort[0], kShort[1], kShort[2], kShort[3]}, 2, 3, "", 0, {2, 3}},
        PathRow{"SendFromThreeToTheLast", true, {kShort[0], kShort[1], kShort[2], kShort[3]}, 3, -1, "", 0, {3, 4}},
        PathRow{"SendToAPageBeyondTheLast", true, {kShort[0], kShort[1], kShort[3]}, 2, 9, "", 0, {2, 3}},
        PathRow{"ReceiveThreePages", false, {kShort[0], kShort[2], kShort[3]}, 1, -1, "", 0, {1, 2, 3}},
        // The modem refuses the init string.
        PathRow{"SendInitStringRefused_303", true, {kShort[0]}, 1, -1, "AT+FCLASS=9", 303, {}},
        PathRow{"ReceiveInitStringRefused_303", false, {kShort[0]}, 1, -1, "AT+FCLASS=9", 303, {}},
        // The machine has a B4 page and our capabilities say A4 only: it says goodbye.
        PathRow{"ReceiveWiderPageThanOffered_311", false, {{false, 120, 65, false, 2048}}, 1, -1, "", 311, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- What the host does inside the events -----------------------------------------------------

struct StopRow {
  const char* name;
  bool sending;
  TFaxState at;  // FaxStop from this event's handler
};
void PrintTo(const StopRow& r, std::ostream* os) { *os << r.name; }

class StopInsideAHandler : public Peer, public testing::WithParamInterface<StopRow> {};

TEST_P(StopInsideAHandler, EndsOnceWithNothingUsedAfterItIsFreed) {
  const auto& r = GetParam();
  MakeTiff(dir.File("doc.tif"), {{false, 200, 31}, {false, 200, 32}});
  sim::SimFaxTerminalOptions o;
  o.calling = !r.sending;
  (r.sending ? o.receiveFile : o.sendFile) = dir.File(r.sending ? "machine.tif" : "doc.tif");
  o.localId = "+1 555 0199";
  rec.react = [&](TFaxState s, int32_t) {
    if (s == r.at && fax) fax->FaxStop();
  };
  Run(
      o, [&](QvFax& f) { return r.sending ? f.FaxSend(dir.File("doc.tif"), 1, -1) : f.FaxReceive(dir.File("in.tif")); },
      false);
  RunUntil([] { return false; }, 5000);  // nothing more comes after the end
  EXPECT_EQ(rec.Count(TFaxState::fsFaxDone), 1) << Describe();
  EXPECT_EQ(rec.DoneParam(), 1);
  EXPECT_TRUE(rec.Errors().empty()) << "a stop by the host is no error: " << Describe();
  EXPECT_EQ(rec.events.back().state, TFaxState::fsFaxDone);
}

INSTANTIATE_TEST_SUITE_P(
    Fax, StopInsideAHandler,
    testing::Values(StopRow{"Send_RemoteFaxID", true, TFaxState::fsRemoteFaxID},
                    StopRow{"Send_WritePageText", true, TFaxState::fsWritePageText},
                    StopRow{"Send_BPSRate", true, TFaxState::fsBPSRate},
                    StopRow{"Send_SendPageBegin", true, TFaxState::fsSendPageBegin},
                    StopRow{"Send_SendPageDone", true, TFaxState::fsSendPageDone},
                    StopRow{"Receive_RemoteFaxID", false, TFaxState::fsRemoteFaxID},
                    StopRow{"Receive_ReceivePageBegin", false, TFaxState::fsReceivePageBegin},
                    StopRow{"Receive_ReceivePageDone", false, TFaxState::fsReceivePageDone}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Peer, StopInsidePageProgressWhileSending) {
  MakeTiff(dir.File("doc.tif"), {{true, 300, 33}});
  sim::SimFaxTerminalOptions o;
  o.receiveFile = dir.File("machine.tif");
  Run(o, [&](QvFax& f) {
    f.OnPageProgress = [&](vcl::TObject*, TFaxOperation, uint32_t, uint32_t bytes, uint32_t) {
      if (bytes > 0) fax->FaxStop();
    };
    return f.FaxSend(dir.File("doc.tif"), 1, -1);
  }, false);
  RunUntil([] { return false; }, 5000);
  EXPECT_EQ(rec.Count(TFaxState::fsFaxDone), 1) << Describe();
  EXPECT_EQ(rec.DoneParam(), 1);
}

// With no OnFaxState the end is not posted, so the host may stop and start a new fax inside
// OnPageProgress at once. The old page loop must not go on inside the new fax: neither with the
// page it was about to begin nor with the page data of the old fax, which are gone, nor with the
// old loop's pacing time-out armed for the new fax's modem commands.
struct RestartRow {
  const char* name;
  bool atFirstData;  // at the first progress with page bytes, else at the page's start (0 bytes)
};
void PrintTo(const RestartRow& r, std::ostream* os) { *os << r.name; }

class StartedAgainInsidePageProgress : public Peer, public testing::WithParamInterface<RestartRow> {};

TEST_P(StartedAgainInsidePageProgress, NewFaxIsNotTouchedByTheOldOne) {
  MakeTiff(dir.File("doc.tif"), {{true, 300, 37}});
  sim::SimFaxTerminalOptions o;
  o.receiveFile = dir.File("machine.tif");
  Connect(o);
  fax->OnFaxState = nullptr;
  std::vector<uint32_t> bytesAfterRestart;
  int32_t restarted = -1;
  int64_t restartedMs = 0;
  fax->OnPageProgress = [&](vcl::TObject*, TFaxOperation, uint32_t, uint32_t bytes, uint32_t) {
    if (restarted >= 0) {
      bytesAfterRestart.push_back(bytes);
      return;
    }
    if ((bytes > 0) != GetParam().atFirstData) return;
    fax->FaxStop();
    restarted = fax->FaxSend(dir.File("doc.tif"), 1, -1);
    restartedMs = win::NowMs();
  };
  ASSERT_EQ(fax->FaxSend(dir.File("doc.tif"), 1, -1), 0);
  ASSERT_TRUE(RunUntil([&] { return restarted >= 0; }, 120000)) << Describe();
  EXPECT_EQ(restarted, 0);
  EXPECT_TRUE(bytesAfterRestart.empty()) << "the old page loop went on";
  // The new fax's modem commands wait their own time: it is still running a second later.
  RunUntil([] { return false; }, 1000);
  EXPECT_TRUE(fax->Running()) << "ended after " << win::NowMs() - restartedMs << " ms: " << rec.TraceTail();
  fax->FaxStop();
}

INSTANTIATE_TEST_SUITE_P(Fax, StartedAgainInsidePageProgress,
                         testing::Values(RestartRow{"AtThePageStart", false}, RestartRow{"InThePageData", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The host frees the component from inside its events: nothing touches it afterwards.
TEST_F(Peer, FreedInsideEventsMidFax) {
  MakeTiff(dir.File("doc.tif"), {{true, 300, 35}});
  sim::SimFaxTerminalOptions o;
  o.receiveFile = dir.File("machine.tif");
  int progress = 0;
  Connect(o);
  fax->OnPageProgress = [&](vcl::TObject*, TFaxOperation, uint32_t, uint32_t, uint32_t) {
    if (++progress == 3) fax.reset();
  };
  ASSERT_EQ(fax->FaxSend(dir.File("doc.tif"), 1, -1), 0);
  ASSERT_TRUE(RunUntil([&] { return !fax; }, 120000)) << Describe();
  RunUntil([] { return false; }, 5000);
  EXPECT_EQ(progress, 3);
  EXPECT_EQ(rec.Count(TFaxState::fsFaxDone), 0) << "freed: no end message";
}

TEST_F(Peer, FreedInsideReceivePageBegin) {
  MakeTiff(dir.File("doc.tif"), {{true, 300, 36}});
  sim::SimFaxTerminalOptions o;
  o.calling = true;
  o.sendFile = dir.File("doc.tif");
  rec.react = [&](TFaxState s, int32_t) {
    if (s == TFaxState::fsReceivePageBegin) fax.reset();
  };
  Connect(o);
  ASSERT_EQ(fax->FaxReceive(dir.File("in.tif")), 0);
  ASSERT_TRUE(RunUntil([&] { return !fax; }, 120000)) << Describe();
  RunUntil([] { return false; }, 5000);
  EXPECT_EQ(rec.Count(TFaxState::fsFaxDone), 0);
}

// The host's text is drawn on the page that goes out, in the page's own pixels.
TEST_F(Peer, TextWrittenByTheHostIsOnTheSentPage) {
  MakeTiff(dir.File("doc.tif"), {{true, 300, 34}});
  sim::SimFaxTerminalOptions o;
  o.receiveFile = dir.File("machine.tif");
  std::vector<int32_t> results;
  rec.react = [&](TFaxState s, int32_t) {
    if (s == TFaxState::fsWritePageText) results.push_back(fax->FaxSendWriteText(100, 2, "FROM QVTEL 12345"));
    if (s == TFaxState::fsBPSRate) results.push_back(fax->FaxSendWriteText(100, 2, "late"));
  };
  Run(o, [&](QvFax& f) { return f.FaxSend(dir.File("doc.tif"), 1, -1); });
  EXPECT_EQ(rec.DoneParam(), 0) << Describe();
  EXPECT_EQ(results, (std::vector<int32_t>{0, -1}));
  auto sentPage = ReadTiff(dir.File("doc.tif"));
  auto got = ReadTiff(dir.File("machine.tif"));
  ASSERT_EQ(got.size(), 1u);
  // The top rows of the generated page are blank; the text put ink there, and nowhere below.
  int inked = 0;
  for (int r = 0; r < 40; ++r)
    for (uint8_t b : got[0].rows[r]) inked += __builtin_popcount(b);
  EXPECT_GT(inked, 200) << "text pixels";
  int differ = 0;
  for (int r = 80; r < std::min(got[0].height, sentPage[0].height); ++r) differ += got[0].rows[r] != sentPage[0].rows[r];
  EXPECT_EQ(differ, 0);
}

}  // namespace
}  // namespace faxtest
