// QvFile's transfer shell on its own side of a pty, under the fake clock: the checks of
// TransferSend and TransferListenMode, hooking and giving back the port, the receive folder,
// the silence time-outs (we drive the silence), the stop, and freeing during a send.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <filesystem>

#include "ZmodemHarness.h"
#include "vcl/Forms.h"
#include "win/Clock.h"

namespace {

namespace fs = std::filesystem;
using namespace zmtest;
using namespace UnitQvFile;
using UnitQvSerialPort::QvSerialPort;

// The far end of a pty whose slave our port opens, as COM8.
class FarEnd {
 public:
  // On success the slave's name is left in QVTEL_COM8, where a later Open of COM8 looks for it. If
  // openpty fails, both descriptors stay -1 and the destructor closes nothing.
  FarEnd() {
    char name[128] = {};
    int slave = -1;
    if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0) return;
    // The slave is held open here as well: on Linux a read on the master fails once no slave
    // descriptor is left, and some tests close and reopen the port.
    probe_ = slave;
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    path_ = name;
    ::setenv("QVTEL_COM8", name, 1);
  }
  ~FarEnd() {
    ::unsetenv("QVTEL_COM8");
    if (master_ >= 0) ::close(master_);
    if (probe_ >= 0) ::close(probe_);
  }
  // Everything our side wrote so far.
  std::string Read() {
    // The master is non-blocking, so read returns -1 when the pty is drained and the loop ends
    // without waiting. Bytes are taken out, so the next Read returns only what was written since.
    std::string got;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  void Write(const std::string& s) { ::write(master_, s.data(), s.size()); }

 private:
  int master_ = -1;
  int probe_ = -1;
  std::string path_;
};

int Occurrences(const std::string& text, const std::string& what) {
  // The search goes on one character after each hit, so overlapping hits count too: "aa" occurs
  // twice in "aaa".
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Members are built in the order of declaration, so the fake clock is in place before the port and
// the QvFile exist, and is removed only after both are gone.
class ZmodemShell : public ::testing::Test {
 protected:
  ZmodemShell() {
    port = vcl::MakeOwned<QvSerialPort>(nullptr);
    port->ManualSettings()->SetPort(UnitQvSerialPort::TPortNumber::pnCOM8);
    port->ManualSettings()->SetHwFlowControl(UnitQvSerialPort::THwFlowControl::hfNone);
    file = vcl::MakeOwned<QvFile>(nullptr);
    file->OnTransferStateEvent = [this](vcl::TObject*, TTransferState s, const std::string&, int32_t p) {
      events.push_back({s, "", p});
    };
  }
  // A failed Open leaves only this helper, not the calling test, and the port is then not linked.
  void SizesAndOpen(uint32_t receive = 5120, uint32_t send = 5120) {
    port->cfSetMaxReceiveSize(receive);
    port->cfSetMaxSendSize(send);
    ASSERT_EQ(port->Open(), 0);
    file->Transfer()->SetLinkedTo(port.get());
  }
  // Runs the loop for `ms` of fake time.
  void Run(int64_t ms) {
    // WaitMessage gets the time still missing, so the last wait does not aim past the end. Nothing
    // here sets the clock: the loop ends because time moves on while waiting or dispatching.
    int64_t end = clock.NowMs() + ms;
    while (clock.NowMs() < end) {
      vcl::Application().WaitMessage(end - clock.NowMs());
      vcl::Application().ProcessMessages();
    }
  }
  std::vector<TTransferState> States() const {
    std::vector<TTransferState> s;
    for (const auto& e : events) s.push_back(e.state);
    return s;
  }

  qvtest::TempDir dir;
  win::ScopedFakeClock clock;
  FarEnd far;
  vcl::Owned<QvSerialPort> port;
  vcl::Owned<QvFile> file;
  std::vector<StateEvent> events;
};

TEST_F(ZmodemShell, TransferSendChecks) {
  WriteFile(dir.File("a.bin"), {1, 2, 3});
  // The refusals come in turn, each after the cause of the one before is removed: 603 without a
  // linked port, 508 with the port not open, 604 for a size too small, 606 when nothing in the
  // list matches, 605 while a send is running.
  EXPECT_EQ(file->TransferSend(dir.File("a.bin")), 603);
  file->Transfer()->SetLinkedTo(port.get());
  EXPECT_EQ(file->TransferSend(dir.File("a.bin")), 508);
  port->cfSetMaxReceiveSize(4048);
  // Both sizes must reach 4048: 4047 for sending is refused although the receive size is enough.
  port->cfSetMaxSendSize(4047);
  ASSERT_EQ(port->Open(), 0);
  EXPECT_EQ(file->TransferSend(dir.File("a.bin")), 604);
  port->Close();
  port->cfSetMaxSendSize(4048);
  ASSERT_EQ(port->Open(), 0);
  EXPECT_EQ(file->TransferSend(dir.File("missing*.bin") + "|" + dir.File("none.bin")), 606);
  EXPECT_FALSE(port->OnReceiveData) << "a refused list leaves the port as it was";
  EXPECT_EQ(file->TransferSend(dir.File("*.bin")), 0);
  EXPECT_EQ(file->TransferSend(dir.File("a.bin")), 605);
  // No loop runs between the send and this read, so the start string goes out within TransferSend
  // itself.
  EXPECT_EQ(far.Read().substr(0, 3), "rz\r");
}

TEST_F(ZmodemShell, ListenModeNeedsSizesOf5120AndFiresOnce) {
  // 5121 is refused too, so 5120 is an exact size here and not a minimum.
  SizesAndOpen(5120, 5121);
  EXPECT_EQ(file->TransferListenMode(true), 604);
  EXPECT_TRUE(events.empty());
  port->Close();
  port->cfSetMaxSendSize(5120);
  // The port has not been opened again, and listening is accepted all the same. The second call
  // also returns 0 but adds no second start event.
  EXPECT_EQ(file->TransferListenMode(true), 0);
  EXPECT_EQ(file->TransferListenMode(true), 0);
  EXPECT_EQ(States(), std::vector<TTransferState>{tsListenModeStart});
}

TEST_F(ZmodemShell, PortHandlersComeBack) {
  bool called = false;
  port->OnReceiveData = [&](vcl::TObject*, const void*, uint32_t, uint32_t&) { called = true; };
  // Monitoring starts switched off so that both the change to on and the return to off can be
  // seen.
  port->cfSetMonitorReceiveData(false);
  SizesAndOpen();
  ASSERT_EQ(file->TransferListenMode(true), 0);
  EXPECT_TRUE(port->MonitorReceiveData());
  ASSERT_EQ(file->TransferListenMode(false), 0);
  EXPECT_FALSE(port->MonitorReceiveData());
  uint32_t display = 0;
  port->OnReceiveData(port.get(), "x", 1, display);
  EXPECT_TRUE(called) << "the application's handler is back";
  // Unlinking while listening gives the port back too; removing the port clears the link.
  ASSERT_EQ(file->TransferListenMode(true), 0);
  file->Transfer()->SetLinkedTo(nullptr);
  EXPECT_FALSE(port->MonitorReceiveData());
  file->Transfer()->SetLinkedTo(port.get());
  port.reset();
  EXPECT_EQ(file->Transfer()->LinkedTo(), nullptr);
}

TEST_F(ZmodemShell, ReceiveFolderTrimmed) {
  file->Transfer()->cfSetReceiveFolder("  /tmp/in \t");
  EXPECT_EQ(file->Transfer()->ReceiveFolder(), "/tmp/in/");
  file->Transfer()->cfSetReceiveFolder(" \t ");
  // A folder of blanks and tabs alone becomes empty. It must not become "/", which would be the
  // root folder.
  EXPECT_EQ(file->Transfer()->ReceiveFolder(), "");
}

// No answer at all: the start is repeated three times at 3500 ms, the fourth silence gives 600.
TEST_F(ZmodemShell, SenderWithoutAnswerStopsWith600) {
  SizesAndOpen();
  WriteFile(dir.File("a.bin"), {1, 2, 3});
  ASSERT_EQ(file->TransferSend(dir.File("a.bin")), 0);
  // Takes out the first start string, so the counts below are of repeats only.
  far.Read();
  Run(3400);
  EXPECT_EQ(far.Read(), "") << "nothing before the first silence ends";
  Run(200);
  EXPECT_EQ(Occurrences(far.Read(), "rz\r"), 1);
  // The clock then stands at 10600 ms, past the silences ending at 7000 and 10500. The last run
  // reaches 14100, past the fourth at 14000.
  Run(3500 * 2);
  EXPECT_EQ(Occurrences(far.Read(), "rz\r"), 2);
  EXPECT_TRUE(events.size() < 2 || events.back().state != tsError);
  Run(3500);
  std::string tail = far.Read();
  // Eight CAN bytes followed by eight backspaces are the abort sequence.
  EXPECT_NE(tail.find(std::string(8, '\x18') + std::string(8, '\x08')), std::string::npos);
  EXPECT_EQ(States(), (std::vector<TTransferState>{tsSendModeStart, tsError, tsSendModeEnd, tsIdleModeStart}));
  EXPECT_EQ(events[1].param, 600);
  EXPECT_FALSE(port->OnReceiveData) << "given back after a stop while not listening";
}

// A start string and nothing else: after one silence the receiver answers with ZRINIT itself;
// silence after that ends the receive with 600 and the component listens again.
TEST_F(ZmodemShell, StartStringWithoutZrqinit) {
  SizesAndOpen();
  file->Transfer()->cfSetReceiveFolder(dir.path().string());
  ASSERT_EQ(file->TransferListenMode(true), 0);
  far.Write("rz\r");
  Run(200);
  EXPECT_EQ(States(), (std::vector<TTransferState>{tsListenModeStart, tsReceiveModeStart}));
  EXPECT_EQ(far.Read(), "");
  Run(3500);
  EXPECT_EQ(Occurrences(far.Read(), BuildHexHeader([] {
              THeader h = THeader::Make(ZRINIT);
              h.P[3] = kRInitCapabilities;
              return h;
            }())),
            1);
  // The runs add up to 14200 ms, room for four silences of 3500 ms: the first brought the ZRINIT,
  // the other three pass without an answer.
  Run(3500 * 3);
  EXPECT_EQ(States(), (std::vector<TTransferState>{tsListenModeStart, tsReceiveModeStart, tsError, tsReceiveModeEnd,
                                                   tsListenModeStart}));
  EXPECT_EQ(events[2].param, 600);
}

TEST_F(ZmodemShell, StopDuringTransferSendsAbortSequence) {
  SizesAndOpen();
  WriteFile(dir.File("a.bin"), {1, 2});
  ASSERT_EQ(file->TransferSend(dir.File("a.bin")), 0);
  far.Read();
  file->TransferStop();
  // The abort sequence is already written when TransferStop returns, as the loop has not run
  // since.
  EXPECT_EQ(far.Read(), std::string(8, '\x18') + std::string(8, '\x08'));
  EXPECT_EQ(States(), (std::vector<TTransferState>{tsSendModeStart, tsSendModeEnd, tsIdleModeStart}));
  // A stop by the user ends the send with 1 and raises no tsError.
  EXPECT_EQ(events[1].param, 1);
  events.clear();
  file->TransferStop();
  EXPECT_TRUE(events.empty()) << "a stop while idle does nothing";
}

}  // namespace
