// A fax between two modem lines: QvFax sends on one line and QvFax receives on the other, the
// lines driven by the modem provider over two class 1 modems of tools/faxmodemd (real
// modulation, real time). The phones set the call up in voice (dial with ';', answer in class 0),
// the engines then run class 1 on the lent channels; the pages arrive pixel-equal, fax after fax
// on the same pair.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "LineWorld.h"
#include "fax/UnitQvFax.h"
#include "imaging/UnitQvTiff.h"
#include "sim/FaxPages.h"
#include "support/TestSupport.h"

namespace modemtest {
namespace {

using UnitQvFax::QvFax;
using UnitQvFax::TFaxState;

const std::string kFaxModems = std::string(QV_BINARY_DIR) + "/tools/faxmodemd/faxmodemd";
constexpr int kLineClearsMs = 1000;

// The modem pair, under a time limit of its own; stopped when the test ends, however it ends.
class FaxModemPair {
 public:
  explicit FaxModemPair(const std::string& log)
      : pipe_(::popen(("echo $$; exec " + kFaxModems + " --pair --max-seconds 200 2>" + log).c_str(), "r")) {
    char line[512];
    while (pipe_ && std::fgets(line, sizeof line, pipe_)) {
      std::string s(line);
      s.erase(s.find_last_not_of("\r\n") + 1);
      if (pid_ < 0) pid_ = std::atoi(s.c_str());
      if (s.rfind("modem ", 0) == 0 && s.size() > 8) ptys_.push_back(s.substr(8));
      if (s == "ready") break;
    }
  }
  ~FaxModemPair() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (pipe_) ::pclose(pipe_);
  }
  bool Started() const { return ptys_.size() == 2; }
  std::string Modems() const { return ptys_[0] + ":" + ptys_[1]; }
  // Ends the pair at once, as a crash would: its ptys close with it.
  void Kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    pid_ = -1;
  }

 private:
  FILE* pipe_;
  int pid_ = -1;
  std::vector<std::string> ptys_;
};

// The page as the package's own TIFF (200 by 200 dpi), the form FaxSend takes.
bool WritePageTiff(const std::string& path, const simtest::FaxPage& page) {
  auto g = vcl::MakeOwned<UnitQvTiff::TFaxGraphic>();
  g->NewImage(page.width, page.rows, unitQvGraphic::ccBW, nullptr, 200, page.fine ? 200 : 100);
  if (g->ErrorCode != 0) return false;
  const auto& c = g->BitmapInfo.bmiColors[0];
  const bool zeroIsBlack = c.rgbRed == 0 && c.rgbGreen == 0 && c.rgbBlue == 0;
  for (int r = 0; r < page.rows; ++r) {
    uint8_t* line = g->GetScanLine(r);
    const std::vector<uint8_t>& bits = page.bits[static_cast<size_t>(r)];  // 1 = black
    for (size_t i = 0; i < bits.size(); ++i) line[i] = zeroIsBlack ? static_cast<uint8_t>(~bits[i]) : bits[i];
  }
  vcl::TMemoryStream out;
  if (g->AppendToStream(out) != 0) return false;
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(out.Memory()), out.Size());
  return static_cast<bool>(f);
}

// The page's first `rows` rows (all of it when it has fewer).
simtest::FaxPage Top(simtest::FaxPage page, int rows) {
  if (page.rows > rows) {
    page.rows = rows;
    page.bits.resize(static_cast<size_t>(rows));
  }
  return page;
}

// Everything a QvFax reports that the test looks at.
struct FaxLog {
  std::vector<int32_t> errors;
  int pagesDone = 0;
  int32_t done = -1;  // Param1 of fsFaxDone, -1 before it
  int doneCount = 0;
  std::vector<std::string> trace;
  void Attach(QvFax& fax, TFaxState pageDone) {
    fax.OnFaxState = [this, pageDone](vcl::TObject*, TFaxState s, int32_t p1, const std::string&) {
      if (s == TFaxState::fsError) errors.push_back(p1);
      if (s == pageDone) ++pagesDone;
      if (s == TFaxState::fsFaxDone && done < 0) done = p1;
      if (s == TFaxState::fsFaxDone) ++doneCount;
    };
    fax.OnTrace = [this](const std::string& line) { trace.push_back(line); };
  }
  std::string Tail() const {
    std::string out = "done " + std::to_string(done) + ", errors";
    for (int32_t e : errors) out += " " + std::to_string(e);
    out += "\n";
    for (size_t i = trace.size() > 25 ? trace.size() - 25 : 0; i < trace.size(); ++i) out += trace[i] + "\n";
    return out;
  }
};

class ModemFaxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kFaxModems)) {
      if (qvtest::InCi()) FAIL() << "the fax modem pair (tools/faxmodemd) was not built";
      GTEST_SKIP() << "the fax modem pair (tools/faxmodemd) was not built";
    }
    ::setenv("QVTEL_CONFIG_DIR", dir.path().c_str(), 1);  // no registry modems
    pair = std::make_unique<FaxModemPair>(dir.File("modems.log"));
    ASSERT_TRUE(pair->Started());
    ::setenv("QVTEL_MODEMS", pair->Modems().c_str(), 1);
  }
  void TearDown() override {
    sender.reset();
    receiver.reset();
    phones.clear();  // the recorders outlive them
    win::TapiResetForTests();
    win::TapiSetProvider(nullptr);
    pair.reset();
    ::unsetenv("QVTEL_MODEMS");
    ::unsetenv("QVTEL_CONFIG_DIR");
  }
  QvPhone& OpenPhone(uint32_t line, Recorder& rec) {
    phones.push_back(vcl::MakeOwned<QvPhone>(nullptr));
    QvPhone& p = *phones.back();
    rec.Attach(p);
    p.cfSetMediaMode(TMediaMode::mmVoice);  // the call is set up in voice; the fax engines take it over
    EXPECT_EQ(p.LineActive(line, true), 0) << "line " << line;
    return p;
  }
  std::string Logs() const {
    return "sender: " + sent.Tail() + "receiver: " + received.Tail() + "A: " + Describe(ra.states) +
           "\nB: " + Describe(rb.states);
  }

  qvtest::TempDir dir;
  std::unique_ptr<FaxModemPair> pair;
  vcl::ScopedMessageCapture boxes;
  std::vector<vcl::Owned<QvPhone>> phones;
  Recorder ra, rb;
  FaxLog sent, received;
  vcl::Owned<QvFax> sender, receiver;
};

// Which end of the call sends: the engines' own ATD and ATA decide the fax roles, not who dialled.
struct DirectionRow {
  const char* name;
  bool callerSends;
};

class FaxDirections : public ModemFaxTest, public testing::WithParamInterface<DirectionRow> {
 protected:
  // A dials B's modem and B answers: both ends connected in voice.
  void Call(QvPhone& a, QvPhone& b) {
    ra.states.clear();
    rb.states.clear();
    ASSERT_EQ(a.DialNumber("200"), 0);
    ASSERT_TRUE(PumpUntil([&] { return rb.Saw(lsOffering); }, 10000)) << Logs();
    ASSERT_EQ(b.Answer(), 0);
    ASSERT_TRUE(PumpUntil([&] { return ra.Saw(lsConnected) && rb.Saw(lsConnected); }, 10000)) << Logs();
  }
  // The calls end as the phones hang up, and the lines are the provider's again once the line
  // has cleared: the pair tells a modem in the command state of the far end's hang-up half a
  // second after it, silently, and would tell a call placed sooner.
  void HangUp(QvPhone& a, QvPhone& b) {
    ASSERT_EQ(a.Hangup(), 0);
    ASSERT_TRUE(PumpUntil([&] { return a.CallHandle() == 0; }, 10000)) << Logs();
    if (b.CallHandle() != 0) {
      EXPECT_EQ(b.Hangup(), 0);
    }
    EXPECT_TRUE(PumpUntil([&] { return b.CallHandle() == 0; }, 10000)) << Logs();
    PumpUntil([] { return false; }, kLineClearsMs);
  }
  // One fax over a call of A to B; the page arrives pixel-equal in `file`.
  void SendOneFax(QvPhone& a, QvPhone& b, const simtest::FaxPage& page, const std::string& file) {
    Call(a, b);
    if (HasFatalFailure()) return;
    sender = vcl::MakeOwned<QvFax>(nullptr);
    receiver = vcl::MakeOwned<QvFax>(nullptr);
    sent = FaxLog{};
    received = FaxLog{};
    sender->SetLinkedTo(GetParam().callerSends ? &a : &b);
    receiver->SetLinkedTo(GetParam().callerSends ? &b : &a);
    sender->cfSetFaxID("+1 555 0100");
    receiver->cfSetFaxID("+1 555 0200");
    sent.Attach(*sender, TFaxState::fsSendPageDone);
    received.Attach(*receiver, TFaxState::fsReceivePageDone);
    ASSERT_EQ(receiver->FaxReceive(file), 0) << Logs();
    ASSERT_EQ(sender->FaxSend(dir.File("out.tif"), 1, -1), 0) << Logs();
    ASSERT_TRUE(PumpUntil([&] { return sent.done >= 0 && received.done >= 0; }, 150000)) << Logs();

    EXPECT_EQ(sent.done, 0) << Logs();
    EXPECT_EQ(received.done, 0) << Logs();
    EXPECT_TRUE(sent.errors.empty() && received.errors.empty()) << Logs();
    EXPECT_EQ(sent.pagesDone, 1) << Logs();
    EXPECT_EQ(received.pagesDone, 1) << Logs();
    std::vector<simtest::FaxPage> got = simtest::ReadFaxTiff(file);
    ASSERT_EQ(got.size(), 1u) << Logs();
    // The page may end a row early or late (the last row before the page end); every row both
    // have is the same.
    EXPECT_NEAR(got[0].rows, page.rows, 1) << Logs();
    EXPECT_EQ(simtest::ComparePages({Top(page, got[0].rows)}, {Top(got[0], page.rows)}), "");
    HangUp(a, b);
  }
};

// A fax leaves its modem in the fax class; the line's next call must meet the modem as the line
// set it up: a second fax on the same pair, then a voice call, each getting through.
TEST_P(FaxDirections, FaxesInARowAndAVoiceCallOnOneModemPair) {
  const simtest::FaxPage page = simtest::RunsPage(120, true, 13);
  ASSERT_TRUE(WritePageTiff(dir.File("out.tif"), page));
  QvPhone& a = OpenPhone(0, ra);
  QvPhone& b = OpenPhone(1, rb);
  ASSERT_FALSE(HasFailure());

  for (const char* file : {"in1.tif", "in2.tif"}) {
    SCOPED_TRACE(file);
    SendOneFax(a, b, page, dir.File(file));
    if (HasFatalFailure()) return;
  }
  Call(a, b);
  if (HasFatalFailure()) return;
  HangUp(a, b);
}

// The modems' process dies while a page goes out, as a crash would end it: the sender's port finds
// its device gone at the next read or write, and the fax ends at once, with one end.
TEST_F(ModemFaxTest, SendEndsAtOnceWhenTheModemProcessDiesMidPage) {
  ASSERT_TRUE(WritePageTiff(dir.File("out.tif"), simtest::RunsPage(1100, true, 51)));
  QvPhone& a = OpenPhone(0, ra);
  QvPhone& b = OpenPhone(1, rb);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(a.DialNumber("200"), 0);
  ASSERT_TRUE(PumpUntil([&] { return rb.Saw(lsOffering); }, 10000)) << Logs();
  ASSERT_EQ(b.Answer(), 0);
  ASSERT_TRUE(PumpUntil([&] { return ra.Saw(lsConnected) && rb.Saw(lsConnected); }, 10000)) << Logs();
  sender = vcl::MakeOwned<QvFax>(nullptr);
  receiver = vcl::MakeOwned<QvFax>(nullptr);
  sender->SetLinkedTo(&a);
  receiver->SetLinkedTo(&b);
  sent.Attach(*sender, TFaxState::fsSendPageDone);
  received.Attach(*receiver, TFaxState::fsReceivePageDone);
  std::chrono::steady_clock::time_point goneAt{};
  sender->OnPageProgress = [&](vcl::TObject*, UnitQvFax::TFaxOperation, uint32_t, uint32_t bytes, uint32_t) {
    if (bytes <= 4096 || goneAt != std::chrono::steady_clock::time_point{}) return;
    goneAt = std::chrono::steady_clock::now();
    pair->Kill();
  };
  ASSERT_EQ(receiver->FaxReceive(dir.File("in.tif")), 0) << Logs();
  ASSERT_EQ(sender->FaxSend(dir.File("out.tif"), 1, -1), 0) << Logs();
  ASSERT_TRUE(PumpUntil([&] { return sent.done >= 0; }, 90000)) << Logs();
  ASSERT_NE(goneAt, std::chrono::steady_clock::time_point{}) << "the page never got going: " << Logs();
  const auto tookMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - goneAt).count();
  PumpUntil([] { return false; }, 300);  // nothing more comes
  EXPECT_EQ(sent.doneCount, 1) << Logs();
  EXPECT_EQ(sent.done, 1) << Logs();
  ASSERT_EQ(sent.errors.size(), 1u) << Logs();
  EXPECT_TRUE(sent.errors[0] == 500 || sent.errors[0] == 504) << Logs();
  EXPECT_LE(tookMs, 1000) << Logs();
}

INSTANTIATE_TEST_SUITE_P(ModemFax, FaxDirections,
                         testing::Values(DirectionRow{"CallerSends", true}, DirectionRow{"CalledLineSends", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace modemtest
