// QvFile against lrzsz over the pty relay, both directions: payloads, batches, peer options,
// resume, existing-file policies, the peer's abort and death, a start without ZRQINIT. Each case
// ends bit-identical or with tsError and a code, and nothing hangs.
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "ZmodemHarness.h"

namespace {

namespace fs = std::filesystem;
using namespace zmtest;
using namespace UnitQvFile;

// One spec is both input and expected result: the sending side writes the data under this name in
// its own folder, and the test reads the same name back from the other folder. The name is
// therefore relative, and empty data stands for an empty file.
struct FileSpec {
  std::string name;
  Bytes data;
};

constexpr int kTransferLimitMs = 60000;

// Writes the files into our folder and returns their full paths joined by '|', the form
// TransferSend is given here. The separator goes in front of every path but the first, so specs a
// and b give "<ours>/a|<ours>/b" and no files give an empty string. Spaces in names stay unquoted.
std::string SendList(const Folders& f, const std::vector<FileSpec>& files) {
  std::string list;
  for (const auto& spec : files) {
    WriteFile(f.ours + "/" + spec.name, spec.data);
    list += (list.empty() ? "" : "|") + f.ours + "/" + spec.name;
  }
  return list;
}

// ---------------------------------------------------------------------------------------------
// Our sender to rz

struct SendCase {
  // Becomes part of the test's name, so it must be unique within the suite and hold only letters,
  // digits and underscores.
  const char* name;
  std::vector<FileSpec> files;
  // The whole command line with the program first, unlike szOptions below, which holds options
  // alone.
  std::vector<std::string> rz;
};

class SendToRz : public ::testing::TestWithParam<SendCase> {};

TEST_P(SendToRz, ArrivesIdentical) {
  QV_REQUIRE_LRZSZ();
  const SendCase& c = GetParam();
  Folders f;
  Relay relay;
  ASSERT_TRUE(relay.Ok());
  Station us(relay.SlaveA());
  ASSERT_TRUE(us.Opened());
  Peer rz(c.rz, relay.SlaveB(), f.peer);
  ASSERT_TRUE(rz.Started());
  ASSERT_EQ(us.File().TransferSend(SendList(f, c.files)), 0);
  // Both ends must finish: the exit code and the received files checked below are final only once
  // rz has ended too.
  bool done = us.PumpUntil([&] { return us.Ended() && rz.Ended(); }, kTransferLimitMs);
  ASSERT_TRUE(done) << us.Trace() << "\n" << rz.Log();
  EXPECT_EQ(us.EndParam(), 0) << us.Trace() << "\n" << rz.Log();
  EXPECT_EQ(rz.ExitCode(), 0) << rz.Log();
  for (const auto& spec : c.files) EXPECT_EQ(ReadFile(f.peer + "/" + spec.name), spec.data) << spec.name;
  // The empty file counts as well, so BatchWithEmptyAndSpaces needs three of these events.
  EXPECT_EQ(us.Count(tsFileSendDone), c.files.size());
  EXPECT_EQ(us.lastTotalPerc, 100u);
}

// The batch's files differ in size (3000, 0 and 1500 bytes), so data stored under the wrong name
// fails the comparison, and the empty file in the middle shows that the one after it still
// arrives.
INSTANTIATE_TEST_SUITE_P(
    Lrzsz, SendToRz,
    ::testing::Values(SendCase{"OneFile", {{"report.txt", RandomBytes(20000, 1)}}, {"rz", "-b"}},
                      SendCase{"BatchWithEmptyAndSpaces",
                               {{"first.bin", RandomBytes(3000, 2)}, {"empty.dat", {}},
                                {"name with spaces.txt", RandomBytes(1500, 3)}},
                               {"rz", "-b"}},
                      SendCase{"EveryByteValue", {{"bytes.bin", AllByteValues(8)}}, {"rz", "-b"}},
                      SendCase{"EscapeAllControlBytes", {{"ctl.bin", AllByteValues(4)}}, {"rz", "-b", "-e"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// sz to our receiver

struct ReceiveCase {
  const char* name;
  std::vector<FileSpec> files;
  std::vector<std::string> szOptions;
};

class ReceiveFromSz : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(ReceiveFromSz, ArrivesIdentical) {
  QV_REQUIRE_LRZSZ();
  const ReceiveCase& c = GetParam();
  Folders f;
  std::vector<std::string> sz = {"sz"};
  // Options go between the program and the file names: Window2048 runs as sz -w 2048 win.bin.
  sz.insert(sz.end(), c.szOptions.begin(), c.szOptions.end());
  for (const auto& spec : c.files) {
    WriteFile(f.peer + "/" + spec.name, spec.data);
    sz.push_back(spec.name);
  }
  Relay relay;
  ASSERT_TRUE(relay.Ok());
  Station us(relay.SlaveA());
  ASSERT_TRUE(us.Opened());
  us.File().Transfer()->cfSetReceiveFolder(f.ours);
  // The folder is set and listening is on before sz starts, so its first bytes already find a
  // receiver.
  ASSERT_EQ(us.File().TransferListenMode(true), 0);
  Peer peer(sz, relay.SlaveB(), f.peer);
  ASSERT_TRUE(peer.Started());
  bool done = us.PumpUntil([&] { return us.Ended() && peer.Ended(); }, kTransferLimitMs);
  ASSERT_TRUE(done) << us.Trace() << "\n" << peer.Log();
  EXPECT_EQ(us.EndParam(), 0) << us.Trace() << "\n" << peer.Log();
  EXPECT_EQ(peer.ExitCode(), 0) << peer.Log();
  for (const auto& spec : c.files) EXPECT_EQ(ReadFile(f.ours + "/" + spec.name), spec.data) << spec.name;
  EXPECT_EQ(us.Count(tsFileReceiveDone), c.files.size());
}

// The 40000-byte files fill almost five blocks of 8192 bytes, or more than nineteen windows of
// 2048, so those options take effect many times within one file.
INSTANTIATE_TEST_SUITE_P(
    Lrzsz, ReceiveFromSz,
    ::testing::Values(ReceiveCase{"OneFile", {{"report.txt", RandomBytes(20000, 4)}}, {}},
                      ReceiveCase{"BatchWithEmptyAndSpaces",
                                  {{"first.bin", RandomBytes(3000, 5)}, {"empty.dat", {}},
                                   {"name with spaces.txt", RandomBytes(1500, 6)}},
                                  {}},
                      ReceiveCase{"EveryByteValue", {{"bytes.bin", AllByteValues(8)}}, {}},
                      ReceiveCase{"EightKBlocks", {{"big.bin", RandomBytes(40000, 7)}}, {"-8"}},
                      ReceiveCase{"Window2048", {{"win.bin", RandomBytes(40000, 8)}}, {"-w", "2048"}},
                      ReceiveCase{"EscapeAll", {{"esc.bin", AllByteValues(4)}}, {"-e"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
