// QvFax on modem lines, in real time: the phones on the modem provider over the class 1 modem pair
// of tools/faxmodemd, each modem on a pty of the pair's own process. What happens to a fax when
// that process, the far end of our ptys, goes away.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "FaxFixture.h"

namespace faxtest {
namespace {

const std::string kFaxModems = std::string(QV_BINARY_DIR) + "/tools/faxmodemd/faxmodemd";

// The modem pair as a process of its own, which the test can kill.
class ModemPairProcess {
 public:
  explicit ModemPairProcess(const std::string& log) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      const std::string command = "exec " + kFaxModems + " --pair --max-seconds 200 2>" + log;
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* in = ::fdopen(out[0], "r");
    char line[512];
    while (in && std::fgets(line, sizeof line, in)) {
      std::string s(line);
      s.erase(s.find_last_not_of("\r\n") + 1);
      if (s.rfind("modem ", 0) == 0 && s.size() > 8) ptys_.push_back(s.substr(8));
      if (s == "ready") break;
    }
    if (in) std::fclose(in);
  }
  ~ModemPairProcess() { Kill(SIGTERM); }
  bool Started() const { return ptys_.size() == 2; }
  std::string Modems() const { return ptys_[0] + ":" + ptys_[1]; }
  // Ends the process at once, as a crash would: its ptys close with it.
  void Kill(int signal = SIGKILL) {
    if (pid_ <= 0) return;
    ::kill(pid_, signal);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::vector<std::string> ptys_;
};

bool PumpRealTime(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    for (int i = 0; i < 50 && win::DispatchPending() > 0; ++i) {
    }
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    win::WaitForWork(10);
  }
}

class ModemLine : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kFaxModems)) {
      if (qvtest::InCi()) FAIL() << "the fax modem pair (tools/faxmodemd) was not built";
      GTEST_SKIP() << "the fax modem pair (tools/faxmodemd) was not built";
    }
    ::setenv("QVTEL_CONFIG_DIR", dir.path().c_str(), 1);  // no registry modems
    pair = std::make_unique<ModemPairProcess>(dir.File("modems.log"));
    ASSERT_TRUE(pair->Started());
    ::setenv("QVTEL_MODEMS", pair->Modems().c_str(), 1);
  }
  void TearDown() override {
    sender.reset();
    receiver.reset();
    phones.clear();
    win::TapiResetForTests();
    win::TapiSetProvider(nullptr);
    pair.reset();
    ::unsetenv("QVTEL_MODEMS");
    ::unsetenv("QVTEL_CONFIG_DIR");
  }
  UnitQvPhone::QvPhone& OpenPhone(uint32_t line) {
    phones.push_back(vcl::MakeOwned<UnitQvPhone::QvPhone>(nullptr));
    UnitQvPhone::QvPhone& p = *phones.back();
    p.OnLineState = [this, line](vcl::TObject*, UnitQvPhone::TLineState s, int32_t) { seen[line].insert(s); };
    p.cfSetMediaMode(UnitQvPhone::TMediaMode::mmVoice);  // set up in voice; the engines take the call over
    EXPECT_EQ(p.LineActive(line, true), 0) << "line " << line;
    return p;
  }
  // Line 0 calls line 1, which answers; the fax engines are linked to the connected call.
  void Connect() {
    UnitQvPhone::QvPhone& a = OpenPhone(0);
    UnitQvPhone::QvPhone& b = OpenPhone(1);
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(a.DialNumber("200"), 0);
    ASSERT_TRUE(PumpRealTime([&] { return seen[1].count(UnitQvPhone::TLineState::lsOffering) > 0; }, 10000));
    ASSERT_EQ(b.Answer(), 0);
    ASSERT_TRUE(PumpRealTime(
        [&] {
          return seen[0].count(UnitQvPhone::TLineState::lsConnected) && seen[1].count(UnitQvPhone::TLineState::lsConnected);
        },
        10000));
    sender = vcl::MakeOwned<QvFax>(nullptr);
    receiver = vcl::MakeOwned<QvFax>(nullptr);
    sender->SetLinkedTo(&a);
    receiver->SetLinkedTo(&b);
    sent.Attach(*sender);
    received.Attach(*receiver);
  }
  std::string Both() const {
    return "sender: " + sent.Describe() + "\n" + sent.TraceTail() + "receiver: " + received.Describe() + "\n" +
           received.TraceTail();
  }

  qvtest::TempDir dir;
  vcl::ScopedMessageCapture boxes;
  std::unique_ptr<ModemPairProcess> pair;
  std::vector<vcl::Owned<UnitQvPhone::QvPhone>> phones;
  std::set<UnitQvPhone::TLineState> seen[2];  // the states each phone reported
  FaxRecorder sent, received;
  vcl::Owned<QvFax> sender, receiver;
};

// The modems' process dies while a page goes out, as a crash would end it: the sender's port finds
// its device gone at the next read or write and the fax ends at once, with one end.
TEST_F(ModemLine, SendEndsAtOnceWhenTheModemProcessDiesMidPage) {
  MakeTiff(dir.File("out.tif"), {{true, 1100, 51}});
  Connect();
  ASSERT_FALSE(HasFailure());
  std::chrono::steady_clock::time_point goneAt{};
  sender->OnPageProgress = [&](vcl::TObject*, TFaxOperation, uint32_t, uint32_t bytes, uint32_t) {
    if (bytes <= 4096 || goneAt != std::chrono::steady_clock::time_point{}) return;
    goneAt = std::chrono::steady_clock::now();
    pair->Kill();
  };
  ASSERT_EQ(receiver->FaxReceive(dir.File("in.tif")), 0) << Both();
  ASSERT_EQ(sender->FaxSend(dir.File("out.tif"), 1, -1), 0) << Both();
  ASSERT_TRUE(PumpRealTime([&] { return sent.Done(); }, 90000)) << Both();
  ASSERT_NE(goneAt, std::chrono::steady_clock::time_point{}) << "the page never got going: " << Both();
  const auto tookMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - goneAt).count();
  PumpRealTime([] { return false; }, 300);  // nothing more comes
  EXPECT_EQ(sent.Count(TFaxState::fsFaxDone), 1) << Both();
  EXPECT_EQ(sent.DoneParam(), 1);
  ASSERT_EQ(sent.Errors().size(), 1u) << Both();
  EXPECT_TRUE(sent.Errors()[0] == 500 || sent.Errors()[0] == 504) << Both();
  EXPECT_LE(tookMs, 1000) << Both();
}

}  // namespace
}  // namespace faxtest
