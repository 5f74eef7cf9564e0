// efax, an independent class 1 fax program, against our engine, in real time: QvFax on a line of
// the simulated exchange through its modem; the call goes outside to a second simulated modem
// whose DTE side is a pseudo-terminal that efax drives. One short page each way, compared pixel
// by pixel.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "FaxFixture.h"
#include "sim/SimPty.h"
#include "sim/SimT31Modem.h"
#include "vcl/Forms.h"

namespace faxtest {
namespace {

using namespace std::chrono_literals;

// The far end of the call: a modem with its own call control, its DTE on a pty for efax. While
// no call runs the test moves its audio blocks itself, so it answers efax's set-up commands.
class EfaxEnd : public sim::ILineEnd {
 public:
  EfaxEnd() {
    if (!sim::OpenRawPtyPair(master_, slave_)) return;
    char name[128];
    if (::ptsname_r(master_, name, sizeof name) == 0) path_ = name;
    modem_.AttachDte(master_);
  }
  ~EfaxEnd() override {
    modem_.DetachDte();
    sim::CloseFd(slave_);
    sim::CloseFd(master_);
  }
  const std::string& Path() const { return path_; }
  sim::SimT31Modem& Modem() { return modem_; }
  bool InCall() const { return inCall_; }
  // A block of silence while no call carries audio.
  void IdleBlock() {
    if (inCall_) return;
    int16_t block[sim::kLineBlockSamples] = {};
    modem_.Hear(block, sim::kLineBlockSamples);
    modem_.Speak(block, sim::kLineBlockSamples);
  }
  void Speak(int16_t* out, size_t count) override { modem_.Speak(out, count); }
  void Hear(const int16_t* in, size_t count) override { modem_.Hear(in, count); }
  void CallConnected(win::DWORD, int) override { inCall_ = true; }
  void CallEnded(win::DWORD) override {
    inCall_ = false;
    modem_.FarHungUp();
  }

 private:
  sim::SimT31Modem modem_;
  int master_ = -1, slave_ = -1;
  std::string path_;
  bool inCall_ = false;
};

// A command run by the shell in the background.
class Child {
 public:
  explicit Child(const std::string& command) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Done() {
    if (!done_ && pid_ > 0) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        done_ = true;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
    }
    return done_ || pid_ <= 0;
  }
  int Code() const { return code_; }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
  int code_ = -1;
};

bool WritePbm(const std::string& path, const PageBits& page) {
  std::ofstream f(path, std::ios::binary);
  f << "P4\n" << page.width << " " << page.height << "\n";
  for (const auto& row : page.rows) f.write(reinterpret_cast<const char*>(row.data()), static_cast<std::streamsize>(row.size()));
  return static_cast<bool>(f);
}

PageBits ReadPbm(const std::string& path) {
  PageBits page;
  std::ifstream f(path, std::ios::binary);
  std::string magic;
  f >> magic >> page.width >> page.height;
  f.get();
  if (magic != "P4" || page.width <= 0) return {};
  const size_t rowBytes = static_cast<size_t>(page.width + 7) / 8;
  for (int r = 0; r < page.height; ++r) {
    std::vector<uint8_t> row(rowBytes);
    f.read(reinterpret_cast<char*>(row.data()), static_cast<std::streamsize>(rowBytes));
    page.rows.push_back(std::move(row));
  }
  return page;
}

std::string Tail(const std::string& path, size_t n = 40) {
  std::ifstream f(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  std::string out;
  for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i) out += "  " + lines[i] + "\n";
  return out;
}

class EfaxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_PEER("efax");
    QV_REQUIRE_PEER("efix");
    sim::SimLineConfig a;
    a.number = "100";
    line = ex.AddLine(a);
    ex.SetLineModem(line, &modem);
    ex.SetOutsideParty(line, &far);
    ASSERT_FALSE(far.Path().empty());
    phone = vcl::MakeOwned<UnitQvPhone::QvPhone>(nullptr);
    ASSERT_EQ(phone->LineActive(line, true), 0);
    phone->cfSetMediaMode(UnitQvPhone::TMediaMode::mmData);
    fax = vcl::MakeOwned<QvFax>(nullptr);
    fax->SetLinkedTo(phone.get());
    fax->cfSetFaxID("+1 555 0100");
    rec.Attach(*fax);
  }
  void TearDown() override {
    fax.reset();
    phone.reset();
    ex.SetLineModem(line, nullptr);
    ex.SetOutsideParty(line, nullptr);
    win::TapiResetForTests();
  }
  std::string Efax(const std::string& what) {
    return "exec timeout 150 efax -d " + far.Path() + " -o1 -x " + dir.File("LCK..efax") +
           " -l \"+1 555 0199\" -v ewinchmr " + what + " >" + dir.File("efax.log") + " 2>&1";
  }
  // Runs the loop in real time until `done` or `seconds` pass; the far modem's idle blocks too.
  bool RunFor(const std::function<bool()>& done, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    auto nextBlock = std::chrono::steady_clock::now();
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      win::DispatchPending();
      if (std::chrono::steady_clock::now() >= nextBlock) {
        far.IdleBlock();
        nextBlock += 20ms;
      }
      win::WaitForWork(5);
    }
    return true;
  }
  std::string Describe() { return "ours: " + rec.Describe() + "\n" + rec.TraceTail() + "efax:\n" + Tail(dir.File("efax.log")); }

  qvtest::TempDir dir;
  sim::SimExchange ex;
  win::DWORD line = 0;
  sim::SimT31Modem modem;
  EfaxEnd far;
  vcl::Owned<UnitQvPhone::QvPhone> phone;
  vcl::Owned<QvFax> fax;
  FaxRecorder rec;
};

TEST_F(EfaxTest, OurEngineSendsAPageToEfax) {
  MakeTiff(dir.File("out.tif"), {{true, 150, 41}});
  // The call rings at efax's modem before efax starts: it answers at once.
  ASSERT_EQ(phone->DialNumber("5551234"), 0);
  ASSERT_TRUE(RunFor([&] { return far.InCall(); }, 10));
  far.Modem().Ring();
  Child efax(Efax("-r " + dir.File("rx")));
  bool answered = false;
  far.Modem().OnAnswer = [&] { answered = true; };
  auto lastRing = std::chrono::steady_clock::now();
  ASSERT_TRUE(RunFor([&] {
    if (!answered && far.InCall() && std::chrono::steady_clock::now() - lastRing > 2s) {
      far.Modem().Ring();
      lastRing = std::chrono::steady_clock::now();
    }
    return answered;
  }, 30)) << Describe();
  ASSERT_EQ(fax->FaxSend(dir.File("out.tif"), 1, -1), 0);
  ASSERT_TRUE(RunFor([&] { return rec.Done() && efax.Done(); }, 140)) << Describe();
  EXPECT_EQ(rec.DoneParam(), 0) << Describe();
  EXPECT_EQ(efax.Code(), 0) << Describe();
  ASSERT_EQ(std::system(("efix -o pbm " + dir.File("rx.001") + " >" + dir.File("rx.pbm") + " 2>/dev/null").c_str()), 0);
  PageBits got = ReadPbm(dir.File("rx.pbm"));
  auto sent = ReadTiff(dir.File("out.tif"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NEAR(got.height, sent[0].height, 1) << Describe();
  EXPECT_EQ(DifferingRows(sent[0], got), 0);
}

TEST_F(EfaxTest, EfaxSendsAPageToOurEngine) {
  MakeTiff(dir.File("page.tif"), {{true, 150, 42}});
  auto page = ReadTiff(dir.File("page.tif"));
  ASSERT_EQ(page.size(), 1u);
  ASSERT_TRUE(WritePbm(dir.File("page.pbm"), page[0]));
  bool dialled = false;
  far.Modem().OnDial = [&](const std::string&) { dialled = true; };
  Child efax(Efax("-h \"\" -t 123 " + dir.File("page.pbm")));
  ASSERT_TRUE(RunFor([&] { return dialled; }, 30)) << Describe();
  sim::SimCaller caller;
  caller.number = "123";
  ex.Offer(line, caller);
  RunFor([] { return false; }, 1);
  ASSERT_EQ(phone->Answer(), 0);
  ASSERT_TRUE(RunFor([&] { return phone->IsConnected(); }, 10));
  far.Modem().FarAnswered();
  ASSERT_EQ(fax->FaxReceive(dir.File("in.tif")), 0);
  ASSERT_TRUE(RunFor([&] { return rec.Done() && efax.Done(); }, 140)) << Describe();
  EXPECT_EQ(rec.DoneParam(), 0) << Describe();
  EXPECT_EQ(efax.Code(), 0) << Describe();
  auto got = ReadTiff(dir.File("in.tif"));
  ASSERT_EQ(got.size(), 1u) << Describe();
  // efax puts rows of its own above the page (its header line): the page's rows must all be
  // there below them, in one piece (the last, blank, row may be cut as on every received page).
  const PageBits& in = got[0];
  int best = -1;
  for (int offset = 0; offset + page[0].height - 1 <= in.height && best < 0; ++offset) {
    bool same = true;
    for (int r = 0; r < page[0].height && offset + r < in.height && same; ++r) same = in.rows[offset + r] == page[0].rows[r];
    if (same) best = offset;
  }
  EXPECT_GE(best, 0) << "the page's " << page[0].height << " rows in the " << in.height << " received";
}

}  // namespace
}  // namespace faxtest
