// QvFile against lrzsz in the cases around the plain transfer: a large file, a transfer broken
// and resumed, the receiver's existing-file policies with file dates, a peer that aborts or dies,
// and a start whose ZRQINIT is lost.
#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <random>

#include "ZmodemHarness.h"

namespace {

namespace fs = std::filesystem;
using namespace zmtest;
using namespace UnitQvFile;

constexpr int kLimitMs = 60000;

// The file's modification time in Unix seconds.
int64_t MTime(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mtime : -1;
}

uint64_t SizeOf(const std::string& path) {
  std::error_code ec;
  auto n = fs::file_size(path, ec);
  return ec ? 0 : n;
}

void SetMTime(const std::string& path, int64_t t) {
  struct utimbuf times {static_cast<time_t>(t), static_cast<time_t>(t)};
  ::utime(path.c_str(), &times);
}

// sz sending `names` from f.peer to a station listening into f.ours.
struct Receive {
  Folders f;
  Relay relay;
  Station us;
  std::unique_ptr<Peer> sz;
  explicit Receive(const std::vector<std::string>& relayOptions = {}) : relay(relayOptions), us(relay.SlaveA()) {
    us.File().Transfer()->cfSetReceiveFolder(f.ours);
  }
  void Start(const std::vector<std::string>& argv) {
    EXPECT_EQ(us.File().TransferListenMode(true), 0);
    sz = std::make_unique<Peer>(argv, relay.SlaveB(), f.peer);
  }
  bool Finish(int limit = kLimitMs) { return us.PumpUntil([&] { return us.Ended() && sz->Ended(); }, limit); }
};

TEST(ZmodemLarge, FourMegabytesBothWays) {
  QV_REQUIRE_LRZSZ();
  const Bytes data = RandomBytes(4 << 20, 11);
  {
    Folders f;
    Relay relay;
    Station us(relay.SlaveA());
    ASSERT_TRUE(us.Opened());
    WriteFile(f.ours + "/large.bin", data);
    Peer rz({"rz", "-b"}, relay.SlaveB(), f.peer);
    ASSERT_EQ(us.File().TransferSend(f.ours + "/large.bin"), 0);
    ASSERT_TRUE(us.PumpUntil([&] { return us.Ended() && rz.Ended(); }, 120000)) << us.Trace() << rz.Log();
    EXPECT_EQ(rz.ExitCode(), 0) << rz.Log();
    EXPECT_TRUE(ReadFile(f.peer + "/large.bin") == data);
  }
  Receive r;
  WriteFile(r.f.peer + "/large.bin", data);
  r.Start({"sz", "-b", "large.bin"});
  ASSERT_TRUE(r.Finish(120000)) << r.us.Trace() << r.sz->Log();
  EXPECT_EQ(r.us.EndParam(), 0) << r.us.Trace();
  EXPECT_TRUE(ReadFile(r.f.ours + "/large.bin") == data);
}

// A transfer through a line of 115200 bit/s is broken after a random share of the file; the
// second run resumes (rz -r keeps its partial file and asks for the rest; our receiver keeps no
// partial file, so sz -r gets the whole file again). Either way the file ends identical.
TEST(ZmodemResume, OurSenderAgainstRzResume) {
  QV_REQUIRE_LRZSZ();
  const Bytes data = RandomBytes(60000, 12);
  std::mt19937 rng(12);
  const uint32_t breakAt = 10 + rng() % 60;  // percent
  Folders f;
  WriteFile(f.ours + "/resume.bin", data);
  {
    Relay relay({"--rate", "115200"});
    Station us(relay.SlaveA());
    Peer rz({"rz", "-b", "-r"}, relay.SlaveB(), f.peer);
    ASSERT_EQ(us.File().TransferSend(f.ours + "/resume.bin"), 0);
    // Our progress runs ahead of the line by what the pty buffers hold: watch rz's file instead.
    ASSERT_TRUE(us.PumpUntil([&] { return SizeOf(f.peer + "/resume.bin") >= data.size() * breakAt / 100; }, kLimitMs))
        << us.Trace();
    rz.Signal(SIGKILL);
    us.File().TransferStop();
    EXPECT_EQ(us.EndParam(), 1);
  }
  uint64_t partial = fs::file_size(f.peer + "/resume.bin");
  ASSERT_GT(partial, 0u) << "rz kept no partial file";
  ASSERT_LT(partial, data.size());
  Relay relay;
  Station us(relay.SlaveA());
  Peer rz({"rz", "-b", "-r"}, relay.SlaveB(), f.peer);
  ASSERT_EQ(us.File().TransferSend(f.ours + "/resume.bin"), 0);
  ASSERT_TRUE(us.PumpUntil([&] { return us.Ended() && rz.Ended(); }, kLimitMs)) << us.Trace() << rz.Log();
  EXPECT_EQ(us.EndParam(), 0) << us.Trace();
  EXPECT_EQ(rz.ExitCode(), 0) << rz.Log();
  EXPECT_TRUE(ReadFile(f.peer + "/resume.bin") == data) << "broken at " << breakAt << "%";
}

TEST(ZmodemResume, SzResumeToOurReceiver) {
  QV_REQUIRE_LRZSZ();
  const Bytes data = RandomBytes(60000, 13);
  std::mt19937 rng(13);
  const uint32_t breakAt = 10 + rng() % 60;
  Folders f;
  {
    Relay relay({"--rate", "115200"});
    Station us(relay.SlaveA());
    us.File().Transfer()->cfSetReceiveFolder(f.ours);
    WriteFile(f.peer + "/resume.bin", data);
    ASSERT_EQ(us.File().TransferListenMode(true), 0);
    Peer sz({"sz", "-b", "-r", "resume.bin"}, relay.SlaveB(), f.peer);
    ASSERT_TRUE(us.PumpUntil([&] { return us.lastTotalPerc >= breakAt; }, kLimitMs)) << us.Trace();
    sz.Signal(SIGKILL);
    us.File().TransferStop();
    EXPECT_EQ(us.EndParam(), 1);
  }
  // Nothing of the broken file is left under its name or a temporary one.
  EXPECT_TRUE(fs::is_empty(f.ours));
  Receive r;
  WriteFile(r.f.peer + "/resume.bin", data);
  r.Start({"sz", "-b", "-r", "resume.bin"});
  ASSERT_TRUE(r.Finish()) << r.us.Trace() << r.sz->Log();
  EXPECT_EQ(r.sz->ExitCode(), 0) << r.sz->Log();
  EXPECT_TRUE(ReadFile(r.f.ours + "/resume.bin") == data);
}

// ---------------------------------------------------------------------------------------------
// Existing files

struct PolicyCase {
  const char* name;
  TReceiveExistingFiles policy;
  int64_t localAge;            // seconds the local file's date lies before the sender's (negative: after)
  std::string expectedName;    // where the sent file lands
  bool localReplaced;
};

class ZmodemPolicy : public ::testing::TestWithParam<PolicyCase> {};

TEST_P(ZmodemPolicy, DecidesAboutTheExistingFile) {
  QV_REQUIRE_LRZSZ();
  const PolicyCase& c = GetParam();
  Receive r;
  const Bytes sent = RandomBytes(5000, 14), local = RandomBytes(700, 15);
  const int64_t senderTime = 1700000000;
  WriteFile(r.f.peer + "/report.txt", sent);
  WriteFile(r.f.peer + "/after.txt", RandomBytes(900, 16));
  SetMTime(r.f.peer + "/report.txt", senderTime);
  for (const char* n : {"report.txt", "report0.txt", "report1.txt"}) {
    WriteFile(r.f.ours + "/" + n, local);
    SetMTime(r.f.ours + "/" + n, senderTime - c.localAge);
  }
  r.us.File().Transfer()->SetReceiveExistingFiles(c.policy);
  r.us.File().Transfer()->SetReceiveFileDateTime(dtUseOriginal);
  r.Start({"sz", "-b", "report.txt", "after.txt"});
  ASSERT_TRUE(r.Finish()) << r.us.Trace() << r.sz->Log();
  EXPECT_EQ(r.us.EndParam(), 0) << r.us.Trace() << r.sz->Log();
  EXPECT_EQ(ReadFile(r.f.ours + "/report.txt") == local, !c.localReplaced || c.expectedName != "report.txt");
  if (!c.expectedName.empty()) {
    EXPECT_TRUE(ReadFile(r.f.ours + "/" + c.expectedName) == sent) << r.us.Trace();
    EXPECT_NEAR(MTime(r.f.ours + "/" + c.expectedName), senderTime, 2);
  }
  // The file after a skipped one still arrives with its own data.
  EXPECT_TRUE(ReadFile(r.f.ours + "/after.txt") == ReadFile(r.f.peer + "/after.txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Lrzsz, ZmodemPolicy,
    ::testing::Values(PolicyCase{"CreateWithNewName", efCreateWithNewName, 100, "report2.txt", false},
                      PolicyCase{"Overwrite", efOverwrite, -100, "report.txt", true},
                      PolicyCase{"OverwriteIfNewer_LocalOlder", efOverwriteIfNewer, 100, "report.txt", true},
                      PolicyCase{"OverwriteIfNewer_LocalNewer", efOverwriteIfNewer, -100, "", false},
                      PolicyCase{"Skip", efSkip, 100, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The peer aborts, dies, or starts without ZRQINIT

// Five CAN from the peer's side in the middle of the data stop the transfer with 607.
TEST(ZmodemPeerAbort, FiveCanStopWith607BothWays) {
  QV_REQUIRE_LRZSZ();
  {
    Receive r({"--inject", "ba:8000:1818181818"});
    WriteFile(r.f.peer + "/data.bin", RandomBytes(50000, 17));
    r.Start({"sz", "-b", "data.bin"});
    ASSERT_TRUE(r.Finish()) << r.us.Trace() << r.sz->Log();
    EXPECT_EQ(r.us.Errors(), std::vector<int32_t>{607}) << r.us.Trace();
    EXPECT_EQ(r.us.EndParam(), 1);
    EXPECT_NE(r.sz->ExitCode(), 0);
    EXPECT_FALSE(fs::exists(r.f.ours + "/data.bin"));
  }
  Folders f;
  // rz's first answers (ZRINIT, ZRPOS) are about 40 bytes: the CAN come while we stream.
  Relay relay({"--rate", "115200", "--inject", "ba:45:1818181818"});
  Station us(relay.SlaveA());
  WriteFile(f.ours + "/data.bin", RandomBytes(50000, 18));
  Peer rz({"rz", "-b"}, relay.SlaveB(), f.peer);
  ASSERT_EQ(us.File().TransferSend(f.ours + "/data.bin"), 0);
  ASSERT_TRUE(us.PumpUntil([&] { return us.Ended() && rz.Ended(); }, kLimitMs)) << us.Trace() << rz.Log();
  EXPECT_EQ(us.Errors(), std::vector<int32_t>{607}) << us.Trace();
  EXPECT_NE(rz.ExitCode(), 0);
}

// A peer killed in the middle of a file: the transfer ends with tsError and a code (the
// silence time-out, or the port's code when the line no longer takes data), never hangs.
TEST(ZmodemPeerKilled, EndsWithErrorBothWays) {
  QV_REQUIRE_LRZSZ();
  {
    Receive r({"--rate", "115200"});
    WriteFile(r.f.peer + "/data.bin", RandomBytes(60000, 19));
    r.Start({"sz", "-b", "data.bin"});
    ASSERT_TRUE(r.us.PumpUntil([&] { return r.us.lastTotalPerc >= 20; }, kLimitMs));
    r.sz->Signal(SIGKILL);
    ASSERT_TRUE(r.Finish()) << r.us.Trace();
    EXPECT_EQ(r.us.Errors(), std::vector<int32_t>{600}) << r.us.Trace();
    EXPECT_EQ(r.us.EndParam(), 1);
    EXPECT_TRUE(fs::is_empty(r.f.ours));
  }
  Folders f;
  Relay relay;
  Station us(relay.SlaveA());
  WriteFile(f.ours + "/data.bin", RandomBytes(4 << 20, 20));
  Peer rz({"rz", "-b"}, relay.SlaveB(), f.peer);
  ASSERT_EQ(us.File().TransferSend(f.ours + "/data.bin"), 0);
  ASSERT_TRUE(us.PumpUntil([&] { return SizeOf(f.peer + "/data.bin") > 0; }, kLimitMs));
  rz.Signal(SIGKILL);
  ASSERT_TRUE(us.PumpUntil([&] { return us.Ended(); }, kLimitMs)) << us.Trace();
  EXPECT_EQ(us.Errors().size(), 1u) << us.Trace();
  EXPECT_EQ(us.EndParam(), 1);
}

// The sender's ZRQINIT is lost behind its start string: our receiver answers the start with
// ZRINIT after one silence, and sz begins with ZFILE.
TEST(ZmodemStart, ReceiverGivenNoZrqinit) {
  QV_REQUIRE_LRZSZ();
  Receive r({"--drop-range", "ba:3:21"});
  const Bytes data = RandomBytes(3000, 21);
  WriteFile(r.f.peer + "/late.bin", data);
  r.Start({"sz", "-b", "late.bin"});
  ASSERT_TRUE(r.Finish()) << r.us.Trace() << r.sz->Log();
  EXPECT_EQ(r.us.EndParam(), 0) << r.us.Trace();
  EXPECT_TRUE(ReadFile(r.f.ours + "/late.bin") == data);
}

// After a send that ended normally the port stays hooked, but a component that does not listen
// starts no receive: sz's start reaches the application's handler instead.
TEST(ZmodemStart, NoReceiveWithoutListening) {
  QV_REQUIRE_LRZSZ();
  Folders f;
  Relay relay;
  Station us(relay.SlaveA());
  std::string passed;
  WriteFile(f.ours + "/out.bin", RandomBytes(500, 22));
  us.Port().OnReceiveData = [&](vcl::TObject*, const void* d, uint32_t n, uint32_t&) {
    passed.append(static_cast<const char*>(d), n);
  };
  {
    Peer rz({"rz", "-b"}, relay.SlaveB(), f.peer);
    ASSERT_EQ(us.File().TransferSend(f.ours + "/out.bin"), 0);
    ASSERT_TRUE(us.PumpUntil([&] { return us.Ended() && rz.Ended(); }, kLimitMs)) << us.Trace();
    ASSERT_EQ(us.EndParam(), 0);
  }
  us.File().Transfer()->cfSetReceiveFolder(f.ours);
  WriteFile(f.peer + "/in.bin", RandomBytes(500, 23));
  Peer sz({"sz", "-b", "in.bin"}, relay.SlaveB(), f.peer);
  us.PumpUntil([&] { return passed.find("rz\r") != std::string::npos; }, 5000);
  EXPECT_NE(passed.find("rz\r"), std::string::npos);
  EXPECT_EQ(us.Count(tsReceiveModeStart), 0u);
  EXPECT_FALSE(fs::exists(f.ours + "/in.bin"));
}

}  // namespace
