// Files received by ZMODEM are put in place under their names: on vfat (no hard links, no
// RENAME_NOREPLACE) too, a taken name under the existing-file policy; what a killed receive
// left goes when the next receive starts in that folder, and a receiver freed mid-file leaves
// none; two transfers send one file at once.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "ZmodemHarness.h"
#include "support/VfatMount.h"
#include "win/Files.h"

namespace {

namespace fs = std::filesystem;
using namespace zmtest;
using namespace UnitQvFile;

// Runs sz and rz against the component over a relay and compares the resulting folders byte for
// byte. Two tests receive through ReceiveFromSz, which drives the station until both ends finish,
// and then look at the folder with Contents. The other two build relay, station and peer
// themselves, because one stops midway and one runs two pairs in a single loop. This limit bounds
// each wait, so a hung transfer fails its test.
constexpr int kTransferLimitMs = 60000;

// The files of a folder with their content; temporary files of ours under their own key.
std::map<std::string, Bytes> Contents(const std::string& folder) {
  std::map<std::string, Bytes> found;
  for (const auto& e : fs::directory_iterator(folder)) {
    std::string name = e.path().filename().string();
    // Only a name that starts with the prefix matches, since rfind may look at position 0 alone.
    // Several temporary files share the one key, so its count is 0 or 1 however many there are.
    found[name.rfind(".qvpart-", 0) == 0 ? "temporary" : name] = ReadFile(e.path().string());
  }
  return found;
}

// Receives `files` (written to the peer's folder) from sz into `into`; the station's end code.
int32_t ReceiveFromSz(const Folders& f, const std::string& into, const std::map<std::string, Bytes>& files) {
  std::vector<std::string> sz = {"sz"};
  for (const auto& [name, data] : files) {
    WriteFile(f.peer + "/" + name, data);
    sz.push_back(name);
  }
  Relay relay;
  EXPECT_TRUE(relay.Ok());
  Station us(relay.SlaveA());
  EXPECT_TRUE(us.Opened());
  us.File().Transfer()->cfSetReceiveFolder(into);
  // Listening starts before sz is launched, so its first bytes already find a receiver.
  EXPECT_EQ(us.File().TransferListenMode(true), 0);
  Peer peer(sz, relay.SlaveB(), f.peer);
  EXPECT_TRUE(peer.Started());
  bool done = us.PumpUntil([&] { return us.Ended() && peer.Ended(); }, kTransferLimitMs);
  EXPECT_TRUE(done) << us.Trace() << "\n" << peer.Log();
  EXPECT_EQ(us.Count(tsFileReceiveDone), files.size()) << us.Trace();
  // After a time-out there is no finished transfer to report, and -1 cannot pass for the 0 the
  // callers expect.
  return done ? us.EndParam() : -1;
}

TEST(FinishedTransfer, BatchArrivesUnderItsNamesOnVfat) {
  QV_REQUIRE_LRZSZ();
  qvtest::VfatMount vfat;
  QV_REQUIRE_VFAT(vfat);
  Folders f;
  WriteFile(vfat.File("taken.dat"), {'o', 'l', 'd'});
  const std::map<std::string, Bytes> batch = {
      {"first.bin", RandomBytes(30000, 1)}, {"second file.txt", RandomBytes(1500, 2)}, {"taken.dat", RandomBytes(700, 3)}};
  EXPECT_EQ(ReceiveFromSz(f, vfat.Folder(), batch), 0);
  auto arrived = Contents(vfat.Folder());
  EXPECT_EQ(arrived["first.bin"], batch.at("first.bin"));
  EXPECT_EQ(arrived["second file.txt"], batch.at("second file.txt"));
  EXPECT_EQ(arrived["taken.dat"], (Bytes{'o', 'l', 'd'})) << "the default policy never replaces";
  EXPECT_EQ(arrived.count("temporary"), 0u);
  // Two new names, the old taken.dat and the renamed arrival make four. This must stop the test on
  // failure: after the three erases below, begin() is valid only if one entry is left.
  ASSERT_EQ(arrived.size(), 4u) << "the third file under a new name";
  arrived.erase("first.bin");
  arrived.erase("second file.txt");
  arrived.erase("taken.dat");
  EXPECT_EQ(arrived.begin()->second, batch.at("taken.dat")) << arrived.begin()->first;
}

TEST(FinishedTransfer, LeftoverOfAKilledReceiveGoesWhenTheNextStarts) {
  QV_REQUIRE_LRZSZ();
  Folders f;
  pid_t child = fork();
  // The child dies by SIGKILL with the file still open, so no destructor or exit handler can tidy
  // up.
  if (child == 0) {
    std::string temp;
    win::HANDLE h = win::FileCreateTemp(f.ours + "/report.txt", temp, win::fsNoFollow);
    if (h != win::INVALID_HANDLE_VALUE) win::FileWrite(h, "half", 4);
    ::raise(SIGKILL);
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Proves that there is a leftover to remove; without it the later count of 0 would say nothing.
  ASSERT_EQ(Contents(f.ours).count("temporary"), 1u);
  const std::map<std::string, Bytes> batch = {{"report.txt", RandomBytes(5000, 4)}};
  EXPECT_EQ(ReceiveFromSz(f, f.ours, batch), 0);
  auto arrived = Contents(f.ours);
  EXPECT_EQ(arrived.count("temporary"), 0u);
  EXPECT_EQ(arrived["report.txt"], batch.at("report.txt"));
  EXPECT_EQ(arrived.size(), 1u);
}

TEST(FinishedTransfer, ReceiverFreedMidFileLeavesNoTemporaryFile) {
  QV_REQUIRE_LRZSZ();
  Folders f;
  WriteFile(f.peer + "/big.bin", RandomBytes(400000, 6));
  Relay relay({"--rate", "115200"});
  ASSERT_TRUE(relay.Ok());
  Station us(relay.SlaveA());
  us.File().Transfer()->cfSetReceiveFolder(f.ours);
  ASSERT_EQ(us.File().TransferListenMode(true), 0);
  Peer sz({"sz", "-b", "big.bin"}, relay.SlaveB(), f.peer);
  // More than three progress reports show that data is flowing, and the rate set on the relay
  // keeps the 400000 bytes from being through by then.
  ASSERT_TRUE(us.PumpUntil([&] { return us.progressReports > 3; }, kTransferLimitMs)) << us.Trace();
  ASSERT_EQ(Contents(f.ours).count("temporary"), 1u);
  us.FreeFile();
  // An empty folder also rules out a partial big.bin under its final name.
  EXPECT_TRUE(fs::is_empty(f.ours));
  sz.Signal(SIGKILL);
}

TEST(FinishedTransfer, TwoTransfersSendOneFileAtOnce) {
  QV_REQUIRE_LRZSZ();
  // Both receivers write shared.bin, so each needs its own folder.
  Folders f, f2;  // f2: the second peer's
  const Bytes data = RandomBytes(200000, 5);
  std::string path = f.ours + "/shared.bin";
  WriteFile(path, data);
  Relay relay1, relay2;
  ASSERT_TRUE(relay1.Ok() && relay2.Ok());
  Station first(relay1.SlaveA(), 9), second(relay2.SlaveA(), 10);
  ASSERT_TRUE(first.Opened() && second.Opened());
  Peer rz1({"rz", "-b"}, relay1.SlaveB(), f.peer);
  Peer rz2({"rz", "-b"}, relay2.SlaveB(), f2.peer);
  ASSERT_TRUE(rz1.Started() && rz2.Started());
  ASSERT_EQ(first.File().TransferSend(path), 0);
  // The second send starts before the loop runs again, so neither transfer can have finished with
  // the file.
  ASSERT_EQ(second.File().TransferSend(path), 0);
  // Pumping through the first station serves the second as well; the condition waits for all four
  // ends.
  bool done = first.PumpUntil(
      [&] { return first.Ended() && second.Ended() && rz1.Ended() && rz2.Ended(); }, kTransferLimitMs);
  ASSERT_TRUE(done) << first.Trace() << "\n" << second.Trace();
  EXPECT_EQ(first.EndParam(), 0) << first.Trace();
  EXPECT_EQ(second.EndParam(), 0) << second.Trace();
  EXPECT_EQ(ReadFile(f.peer + "/shared.bin"), data);
  EXPECT_EQ(ReadFile(f2.peer + "/shared.bin"), data);
}

}  // namespace
