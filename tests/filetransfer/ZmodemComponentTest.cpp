// QvFile's transfer shell on its own side of a pty, under the fake clock: the checks of
// TransferSend and TransferListenMode, hooking and giving back the port, the receive folder,
// the silence time-outs (we drive the silence), the stop, and freeing during a send.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "ZmodemHarness.h"
#include "vcl/Forms.h"
#include "vcl/SysUtils.h"
#include "win/Clock.h"

namespace {

namespace fs = std::filesystem;
using namespace zmtest;
using namespace UnitQvFile;
using UnitQvSerialPort::QvSerialPort;

// The far end of a pty whose slave our port opens, as COM8.
class FarEnd {
 public:
  FarEnd() {
    char name[128] = {};
    int slave = -1;
    if (::openpty(&master_, &slave, name, nullptr, nullptr) != 0) return;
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
    std::string got;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // Writes and waits (bounded by real time) until the bytes wait on our port's side: the pty hands
  // them over asynchronously, and the fake clock's ticks would otherwise look too early.
  void Write(const std::string& s) {
    int before = Queued();
    ::write(master_, s.data(), s.size());
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (Queued() < before + static_cast<int>(s.size()) && std::chrono::steady_clock::now() < until) {
      pollfd p{probe_, POLLIN, 0};
      ::poll(&p, 1, 10);
    }
  }
  // Fills the line towards the far end, as a far end whose port takes nothing: our port's next
  // write finds no room.
  void FillLine() {
    // Raw, so that the far end's side holds back once its buffer is full instead of dropping.
    termios t{};
    ::tcgetattr(master_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(master_, TCSANOW, &t);
    ::fcntl(probe_, F_SETFL, ::fcntl(probe_, F_GETFL) | O_NONBLOCK);
    // The pty moves what was written on to the far end's side in the background, which frees
    // room again: fill until a pass finds none.
    const std::string junk(4096, 'x');
    for (int quiet = 0; quiet < 3;) {
      bool wrote = false;
      for (size_t size : {4096, 256, 16, 1})
        while (::write(probe_, junk.data(), size) > 0) wrote = true;
      quiet = wrote ? 0 : quiet + 1;
      pollfd none{-1, 0, 0};
      ::poll(&none, 1, 20);
    }
  }
  int Queued() const {
    int n = 0;
    return ::ioctl(probe_, FIONREAD, &n) == 0 ? n : 0;
  }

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
  void SizesAndOpen(uint32_t receive = 5120, uint32_t send = 5120) {
    port->cfSetMaxReceiveSize(receive);
    port->cfSetMaxSendSize(send);
    ASSERT_EQ(port->Open(), 0);
    file->Transfer()->SetLinkedTo(port.get());
  }
  // Runs the loop for `ms` of fake time.
  void Run(int64_t ms) {
    int64_t end = clock.NowMs() + ms;
    while (clock.NowMs() < end) {
      vcl::Application().WaitMessage(end - clock.NowMs());
      vcl::Application().ProcessMessages();
    }
  }
  // The far end answers a sender's start as a full-duplex receiver taking CRC-32, and asks for the
  // file from its start; false when the sender had sent nothing.
  bool AnswerAsAReceiver() {
    far.Read();
    THeader rinit = THeader::Make(ZRINIT);
    rinit.P[3] = CANFDX | CANOVIO | CANFC32;
    far.Write(BuildHexHeader(rinit));
    Run(200);
    const bool heard = !far.Read().empty();
    far.Write(BuildHexHeader(THeader::Make(ZRPOS, 0)));
    Run(100);
    return heard;
  }
  // Runs `ms` of fake time in ticks, serving the pacing thread in real time between them.
  void RunServing(int64_t ms) {
    for (int64_t done = 0; done < ms; done += 50) {
      for (int i = 0; i < 3; i++) {
        vcl::Application().ProcessMessages();
        pollfd none{-1, 0, 0};
        ::poll(&none, 1, 1);
      }
      Run(50);
    }
  }
  std::vector<int32_t> Errors() const {
    std::vector<int32_t> codes;
    for (const auto& e : events)
      if (e.state == tsError) codes.push_back(e.param);
    return codes;
  }
  size_t Count(TTransferState state) const {
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const StateEvent& e) { return e.state == state; }));
  }
  // Serves the loop without moving the fake clock until `done`, bounded by real time: the pacing
  // thread's steps come from another thread at its own speed.
  bool ServeUntil(const std::function<bool()>& done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      vcl::Application().ProcessMessages();
      pollfd none{-1, 0, 0};
      ::poll(&none, 1, 1);
    }
    return true;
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

TEST_F(ZmodemShell, FileOf4GiBRefused) {
  SizesAndOpen();
  WriteFile(dir.File("huge.bin"), {});
  fs::resize_file(dir.File("huge.bin"), 4ull << 30);  // sparse
  EXPECT_EQ(file->TransferSend(dir.File("huge.bin")), -10);
  EXPECT_TRUE(events.empty());
}

// What a remote sends as file information: a malformed ZFILE stops with a code; a name with
// folders is written as its last part inside the receive folder; a name with a control byte
// is refused. Nothing is left behind under a temporary name.
struct ZfileCase {
  const char* name;
  std::string info;
  int32_t error;        // 0: the file is announced and created
  std::string created;  // plain name expected in the folder
};

class ZmodemZfile : public ZmodemShell, public ::testing::WithParamInterface<ZfileCase> {};

TEST_P(ZmodemZfile, ReceiverDecides) {
  const ZfileCase& c = GetParam();
  fs::create_directory(dir.path() / "in");
  SizesAndOpen();
  file->Transfer()->cfSetReceiveFolder(dir.File("in"));
  ASSERT_EQ(file->TransferListenMode(true), 0);
  std::string zfile = BuildBinHeader(THeader::Make(ZFILE), false);
  AppendSubpacket(zfile, reinterpret_cast<const uint8_t*>(c.info.data()), c.info.size(), ZCRCW, false);
  far.Write("rz\r" + BuildHexHeader(THeader::Make(ZRQINIT)) + zfile);
  Run(300);
  auto errors = [&] {
    std::vector<int32_t> codes;
    for (const auto& e : events)
      if (e.state == tsError) codes.push_back(e.param);
    return codes;
  }();
  if (c.error != 0) {
    EXPECT_EQ(errors, std::vector<int32_t>{c.error});
    EXPECT_TRUE(fs::is_empty(dir.path() / "in"));
    return;
  }
  EXPECT_TRUE(errors.empty());
  // The data and the end of the file, so that it is renamed into place.
  std::string data = BuildBinHeader(THeader::Make(ZDATA, 0), false);
  AppendSubpacket(data, reinterpret_cast<const uint8_t*>("abc"), 3, ZCRCE, false);
  far.Write(data + BuildBinHeader(THeader::Make(ZEOF, 3), false));
  Run(300);
  EXPECT_EQ(ReadFile(dir.File("in/" + c.created)), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path() / "in"), fs::directory_iterator()), 1);
}

using namespace std::string_literals;
INSTANTIATE_TEST_SUITE_P(
    Table, ZmodemZfile,
    ::testing::Values(ZfileCase{"NoNul", "report.txt without its end"s, -10, ""},
                      ZfileCase{"SizeNotANumber", "report.txt\0" "3x 0\0"s, -10, ""},
                      ZfileCase{"SizeOf4GiB", "report.txt\0" "4294967296 0\0"s, -10, ""},
                      ZfileCase{"ControlByteInName", "re\x1bport.txt\0" "3\0"s, -94, ""},
                      ZfileCase{"DotDot", "..\0" "3\0"s, -94, ""},
                      ZfileCase{"FoldersDropped", "../../etc/cron.d/job\0" "3 0\0"s, 0, "job"},
                      ZfileCase{"DateInTheFarFuture", "later.txt\0" "3 77777777777777\0"s, 0, "later.txt"}),
    [](const auto& info) { return std::string(info.param.name); });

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

// A subpacket whose ZDLE before its ZCRCG is lost on the line runs into the next one. Our
// receiver takes the joined pair as damaged and asks for the data again: with CRC-32 (which it
// announces) by the CRC, with CRC-16 once the pair is longer than a subpacket may be. The resent
// data then completes the file as it was sent.
struct LostEndCase {
  const char* name;
  bool crc32;
  size_t first, second;
};

class ZmodemLostEnd : public ZmodemShell, public ::testing::WithParamInterface<LostEndCase> {};

TEST_P(ZmodemLostEnd, JoinedSubpacketsAreAskedForAgain) {
  const LostEndCase& c = GetParam();
  SizesAndOpen();
  file->Transfer()->cfSetReceiveFolder(dir.path().string());
  ASSERT_EQ(file->TransferListenMode(true), 0);
  far.Write("rz\r" + BuildHexHeader(THeader::Make(ZRQINIT)));
  Run(300);
  THeader rinit = THeader::Make(ZRINIT);
  rinit.P[3] = kRInitCapabilities;
  ASSERT_EQ(far.Read(), BuildHexHeader(rinit));
  ASSERT_NE(rinit.P[3] & CANFC32, 0);

  const Bytes a = RandomBytes(c.first, 41), b = RandomBytes(c.second, 42);
  std::string info = "joined.bin" + std::string(1, '\0') + std::to_string(a.size() + b.size()) + " 0" + std::string(1, '\0');
  std::string zfile = BuildBinHeader(THeader::Make(ZFILE), false, c.crc32);
  AppendSubpacket(zfile, reinterpret_cast<const uint8_t*>(info.data()), info.size(), ZCRCW, false, c.crc32);
  far.Write(zfile);
  Run(300);
  ASSERT_EQ(far.Read(), BuildHexHeader(THeader::Make(ZRPOS, 0)));

  std::string first, second;
  AppendSubpacket(first, a.data(), a.size(), ZCRCG, false, c.crc32);
  AppendSubpacket(second, b.data(), b.size(), ZCRCE, false, c.crc32);
  const std::string zdata = BuildBinHeader(THeader::Make(ZDATA, 0), false, c.crc32);
  std::string damaged = first;
  damaged.erase(damaged.find(std::string{static_cast<char>(ZDLE), static_cast<char>(ZCRCG)}), 1);
  far.Write(zdata + damaged + second);
  Run(300);
  EXPECT_EQ(far.Read(), BuildHexHeader(THeader::Make(ZRPOS, 0))) << "the joined pair is asked for again";
  EXPECT_EQ(Count(tsFileReceiveBadPacket), 1u);

  far.Write(zdata + first + second + BuildBinHeader(THeader::Make(ZEOF, static_cast<uint32_t>(a.size() + b.size())), false, c.crc32));
  Run(300);
  Bytes whole = a;
  whole.insert(whole.end(), b.begin(), b.end());
  EXPECT_EQ(ReadFile(dir.File("joined.bin")), whole);
  EXPECT_EQ(Count(tsFileReceiveDone), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, ZmodemLostEnd,
                         ::testing::Values(LostEndCase{"Crc32", true, 300, 200},
                                           LostEndCase{"Crc32FullBlocks", true, 1024, 1024},
                                           LostEndCase{"Crc16PairTooLong", false, 1000, 200}),
                         [](const auto& info) { return std::string(info.param.name); });

// Our sender uses CRC-32 for its binary headers and data exactly when the receiver announces it.
TEST_F(ZmodemShell, SenderUsesCrc32WhenTheReceiverTakesIt) {
  SizesAndOpen();
  WriteFile(dir.File("a.bin"), {1, 2, 3});
  for (bool crc32 : {false, true}) {
    ASSERT_EQ(file->TransferSend(dir.File("a.bin")), 0);
    far.Read();
    THeader rinit = THeader::Make(ZRINIT);
    rinit.P[3] = CANFDX | CANOVIO | (crc32 ? CANFC32 : 0);
    far.Write(BuildHexHeader(rinit));
    Run(200);
    std::string zfile = far.Read();
    ASSERT_GE(zfile.size(), 3u);
    EXPECT_EQ(zfile.substr(0, 3), std::string({'*', static_cast<char>(ZDLE), static_cast<char>(crc32 ? ZBIN32 : ZBIN)}));
    // The file information behind the header carries the same CRC.
    TByteDecoder d;
    TSubpacketParser p;
    p.SetCrc32(crc32);
    auto r = TSubpacketParser::TResult::None;
    size_t headerEnd = BuildBinHeader(THeader::Make(ZFILE), false, crc32).size();
    for (size_t i = headerEnd; i < zfile.size() && r == TSubpacketParser::TResult::None; i++) {
      auto byte = d.Classify(static_cast<uint8_t>(zfile[i]));
      r = p.Feed(byte);
      d.Consumed(byte);
    }
    EXPECT_EQ(r, TSubpacketParser::TResult::Good) << crc32;
    file->TransferStop();
  }
}

// A handler that frees the component inside a paced step: the progress report of a data
// subpacket, or the end event of a stop made in that report. Nothing of the freed component is
// touched afterwards (the sanitizers see it), its thread is stopped and joined, and the receiver
// gets the abort sequence.
struct FreeInStepCase {
  const char* name;
  bool stopFirst;  // the progress handler stops; the end event's handler frees
};

class ZmodemFreeInStep : public ZmodemShell, public ::testing::WithParamInterface<FreeInStepCase> {};

TEST_P(ZmodemFreeInStep, NothingTouchedAfter) {
  const FreeInStepCase& c = GetParam();
  SizesAndOpen();
  WriteFile(dir.File("big.bin"), RandomBytes(20000, 51));
  bool freed = false;
  file->OnTransferProgress = [&](vcl::TObject*, TTransferOperation, const std::string&, uint32_t, uint32_t bytes,
                                 uint32_t, uint32_t, uint32_t) {
    if (bytes == 0 || freed) return;
    if (c.stopFirst) {
      file->TransferStop();
      return;
    }
    freed = true;
    file.reset();
  };
  if (c.stopFirst)
    file->OnTransferStateEvent = [&](vcl::TObject*, TTransferState s, const std::string&, int32_t) {
      if (s != tsSendModeEnd) return;
      freed = true;
      file.reset();
    };
  ASSERT_EQ(file->TransferSend(dir.File("big.bin")), 0);
  ASSERT_TRUE(AnswerAsAReceiver()) << "the sender sent nothing";
  ASSERT_TRUE(ServeUntil([&] { return freed; }));
  Run(100);
  EXPECT_NE(far.Read().find(std::string(8, '\x18') + std::string(8, '\x08')), std::string::npos);
  EXPECT_FALSE(port->OnReceiveData) << "the port is given back";
  Run(500);
  EXPECT_EQ(far.Read(), "") << "no step runs for the freed component";
}

INSTANTIATE_TEST_SUITE_P(Table, ZmodemFreeInStep,
                         ::testing::Values(FreeInStepCase{"InProgress", false},
                                           FreeInStepCase{"InTheEndEventOfAStop", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The file shrinks while it is sent: the data ends at its real end, with ZCRCE and a ZEOF there.
TEST_F(ZmodemShell, FileThatShrinksEndsAtItsRealEnd) {
  SizesAndOpen();
  const std::string path = dir.File("shrinks.bin");
  WriteFile(path, Bytes(20000, 'a'));
  bool cut = false;
  file->OnTransferProgress = [&](vcl::TObject*, TTransferOperation, const std::string&, uint32_t, uint32_t bytes,
                                 uint32_t, uint32_t, uint32_t) {
    if (bytes == 0 || cut) return;
    cut = true;
    fs::resize_file(path, 3000);
  };
  ASSERT_EQ(file->TransferSend(path), 0);
  AnswerAsAReceiver();
  const std::string zeof = BuildBinHeader(THeader::Make(ZEOF, 3000), false, true);
  std::string sent;
  EXPECT_TRUE(ServeUntil([&] {
    sent += far.Read();
    return sent.find(zeof) != std::string::npos;
  })) << sent.size() << " bytes sent";
  EXPECT_TRUE(cut);
  const std::string crce = {static_cast<char>(ZDLE), static_cast<char>(ZCRCE)};
  EXPECT_EQ(Occurrences(sent, crce), 1) << "one frame end, the last subpacket's";
  EXPECT_LT(sent.find(crce), sent.find(zeof));
  file->TransferStop();
}

// A receiver that stops taking data: the send stalls, and the stop is reported once the stall
// has run its 10 s, not after a second stall for the abort sequence.
TEST_F(ZmodemShell, DeadReceiverReportedAfterOneSendStall) {
  SizesAndOpen();
  WriteFile(dir.File("big.bin"), RandomBytes(4 << 20, 71));
  int64_t errorAt = 0;
  file->OnTransferStateEvent = [&](vcl::TObject*, TTransferState s, const std::string&, int32_t p) {
    events.push_back({s, "", p});
    if (s == tsError) errorAt = clock.NowMs();
  };
  ASSERT_EQ(file->TransferSend(dir.File("big.bin")), 0);
  AnswerAsAReceiver();
  // From here on the far end reads nothing: the line fills up within moments, then takes no
  // byte more.
  int64_t start = clock.NowMs();
  RunServing(12000);
  ASSERT_NE(errorAt, 0);
  EXPECT_EQ(Errors(), std::vector<int32_t>{506});
  EXPECT_EQ(events.back().state, tsIdleModeStart);
  int64_t took = errorAt - start;
  EXPECT_GE(took, 10000);
  // The line's filling takes up to two seconds of ticks here; a second stall would add ten.
  EXPECT_LE(took, 12000) << "one send stall, not a second one for the abort sequence";
}

// A sender that goes silent while its port takes nothing more: the answers to the silence wait in
// our port's queue without holding the loop, and the silence limit ends the receive (the first
// time-out and three repeats), with no send stall on top.
TEST_F(ZmodemShell, DeadSenderReportedWhenItsSilenceRunsOut) {
  SizesAndOpen();
  file->Transfer()->cfSetReceiveFolder(dir.path().string());
  int64_t errorAt = 0;
  file->OnTransferStateEvent = [&](vcl::TObject*, TTransferState s, const std::string&, int32_t p) {
    events.push_back({s, "", p});
    if (s == tsError) errorAt = clock.NowMs();
  };
  ASSERT_EQ(file->TransferListenMode(true), 0);
  std::string info = "dead.bin" + std::string(1, '\0') + "100000 0" + std::string(1, '\0');
  std::string zfile = BuildBinHeader(THeader::Make(ZFILE), false, true);
  AppendSubpacket(zfile, reinterpret_cast<const uint8_t*>(info.data()), info.size(), ZCRCW, false, true);
  far.Write("rz\r" + BuildHexHeader(THeader::Make(ZRQINIT)) + zfile);
  Run(300);
  std::string zdata = BuildBinHeader(THeader::Make(ZDATA, 0), false, true);
  const Bytes some = RandomBytes(1000, 72);
  AppendSubpacket(zdata, some.data(), some.size(), ZCRCG, false, true);
  far.Write(zdata);
  Run(100);
  far.FillLine();
  int64_t start = clock.NowMs();
  Run(3500 + 10000 + 1000);
  ASSERT_NE(errorAt, 0) << "stopped";
  EXPECT_EQ(Errors(), std::vector<int32_t>{600}) << "after " << (errorAt - start) << " ms";
  EXPECT_EQ(events.back().state, tsListenModeStart);
  // The silence counts from the last data, a tick or so before the line was filled.
  EXPECT_GE(errorAt - start, 4 * 3500 - 200);
  EXPECT_LE(errorAt - start, 4 * 3500 + 500) << "four silences, no send stall";
}

// The validation event's date is local time, as Now() is, in a zone away from UTC; the file
// keeps the sender's moment with dtUseOriginal.
class ZmodemDates : public ZmodemShell {
 protected:
  ZmodemDates() {
    if (const char* tz = std::getenv("TZ")) savedTz_ = tz;
    ::setenv("TZ", "QVT-5", 1);  // five hours east of UTC, no daylight saving
    ::tzset();
  }
  ~ZmodemDates() override {
    if (savedTz_.empty())
      ::unsetenv("TZ");
    else
      ::setenv("TZ", savedTz_.c_str(), 1);
    ::tzset();
  }
  // Receives a three-byte file announced with `timeField`; the date the event showed.
  vcl::TDateTime Receive(const std::string& timeField) {
    SizesAndOpen();
    file->Transfer()->cfSetReceiveFolder(dir.path().string());
    file->Transfer()->SetReceiveFileDateTime(dtUseOriginal);
    vcl::TDateTime shown = 0;
    file->OnTransferValidateReceivedFile = [&](vcl::TObject*, std::string&, vcl::TDateTime& date, uint32_t, bool&) {
      shown = date;
    };
    EXPECT_EQ(file->TransferListenMode(true), 0);
    std::string info = "dated.txt" + std::string(1, '\0') + "3 " + timeField + std::string(1, '\0');
    std::string wire = BuildBinHeader(THeader::Make(ZFILE), false, true);
    AppendSubpacket(wire, reinterpret_cast<const uint8_t*>(info.data()), info.size(), ZCRCW, false, true);
    far.Write("rz\r" + BuildHexHeader(THeader::Make(ZRQINIT)) + wire);
    Run(300);
    std::string data = BuildBinHeader(THeader::Make(ZDATA, 0), false, true);
    AppendSubpacket(data, reinterpret_cast<const uint8_t*>("abc"), 3, ZCRCE, false, true);
    far.Write(data + BuildBinHeader(THeader::Make(ZEOF, 3), false, true));
    Run(300);
    return shown;
  }
  std::string savedTz_;
};

TEST_F(ZmodemDates, SendersTimeShownAsLocalTime) {
  const int64_t sent = 1700000000;  // 2023-11-14 22:13:20 UTC
  char octal[32];
  std::snprintf(octal, sizeof octal, "%llo", static_cast<unsigned long long>(sent));
  vcl::TDateTime shown = Receive(octal);
  EXPECT_NEAR(shown, vcl::UnixToDateTime(sent + 5 * 3600), 1.0 / 86400);
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("dated.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, sent) << "the file keeps the sender's moment";
}

TEST_F(ZmodemDates, NoTimeShownAsNow) {
  vcl::TDateTime shown = Receive("0");
  EXPECT_NEAR(shown, vcl::Now(), 60.0 / 86400) << "now, in the zone Now() uses";
}

}  // namespace
