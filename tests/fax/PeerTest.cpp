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
  void Run(const sim::SimFaxTerminalOptions& options, const std::function<int32_t(QvFax&)>& start) {
    machine = std::make_unique<sim::SimFaxTerminal>(options);
    ex.SetLineModem(lineA, &modem);
    ex.SetOutsideParty(lineA, machine.get());
    auto& phone = OpenPhone(lineA);
    CallOut(phone);
    fax = NewFax(phone, rec);
    fax->cfSetFaxID("+1 555 0100");
    ASSERT_EQ(start(*fax), 0);
    ASSERT_TRUE(RunUntil([&] { return rec.Done() && machine->Finished(); }, 900000)) << Describe();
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
  std::vector<PageSpec> Pages(const PeerRow& r) {
    std::vector<PageSpec> pages;
    for (int p = 0; p < r.pages; ++p) pages.push_back({r.fine, 0, 10 + p});
    return pages;
  }

  sim::SimT31Modem modem;
  std::unique_ptr<sim::SimFaxTerminal> machine;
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
  for (const auto& e : rec.events)
    if (e.state == TFaxState::fsRemoteFaxID) EXPECT_EQ(e.str, "+1 555 0199");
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

}  // namespace
}  // namespace faxtest
