// A received fax is put in place under the name asked for: on vfat too, beside a file that took
// that name meanwhile, and a receive that was killed leaves nothing once the next one starts.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "FaxFixture.h"
#include "linux/PosixFileCalls.h"
#include "sim/SimT31Modem.h"
#include "support/VfatMount.h"

namespace faxtest {
namespace {

namespace fs = std::filesystem;

constexpr const char* kKilledInto = "QV_TEST_KILLED_RECEIVE_INTO";

size_t TempFiles(const std::string& folder) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(folder)) n += e.path().filename().string().rfind(".qvpart-", 0) == 0;
  return n;
}

// A software class 1 modem on each line for as long as the object lives.
struct LineModems {
  LineModems(sim::SimExchange& ex, win::DWORD a, win::DWORD b) : ex(ex), a(a), b(b) {
    ex.SetLineModem(a, &modemA);
    ex.SetLineModem(b, &modemB);
  }
  ~LineModems() {
    ex.SetLineModem(a, nullptr);
    ex.SetLineModem(b, nullptr);
  }
  sim::SimExchange& ex;
  win::DWORD a, b;
  sim::SimT31Modem modemA, modemB;
};

class FinishedFax : public FaxTest {
 protected:
  // Starts a fax of `pages` normal pages from line A into `into` on line B.
  void Start(const std::string& into, int pages = 1) {
    MakeTiff(dir.File("out.tif"), std::vector<TestPage>(static_cast<size_t>(pages), TestPage{false}));
    auto& a = OpenPhone(lineA);
    auto& b = OpenPhone(lineB);
    CallBetween(a, b);
    sender = NewFax(a, sent);
    receiver = NewFax(b, received);
    ASSERT_EQ(receiver->FaxReceive(into), 0);
    ASSERT_EQ(sender->FaxSend(dir.File("out.tif"), 1, -1), 0);
  }
  void Finish(int32_t done = 0) {
    ASSERT_TRUE(RunUntil([&] { return sent.Done() && received.Done(); }, 900000))
        << received.Describe() << received.TraceTail();
    EXPECT_EQ(received.DoneParam(), done) << received.Describe() << received.TraceTail();
  }

  LineModems modems{ex, lineA, lineB};
  FaxRecorder sent, received;
  vcl::Owned<QvFax> sender, receiver;  // freed before the modems go
};

TEST_F(FinishedFax, ArrivesUnderItsNameOnVfat) {
  qvtest::VfatMount vfat;
  QV_REQUIRE_VFAT_REWRITES(vfat);
  Start(vfat.File("in.tif"));
  Finish();
  EXPECT_EQ(ReadTiff(vfat.File("in.tif")).size(), 1u);
  EXPECT_EQ(TempFiles(vfat.Folder()), 0u);
}

// exFAT media, as cameras and large memory cards come: no hard links, no RENAME_NOREPLACE.
TEST_F(FinishedFax, ArrivesUnderItsNameOnExfat) {
  qvtest::ExfatMount exfat;
  QV_REQUIRE_VFAT(exfat);
  Start(exfat.File("in.tif"), 2);
  Finish();
  EXPECT_EQ(ReadTiff(exfat.File("in.tif")).size(), 2u);
  EXPECT_EQ(TempFiles(exfat.Folder()), 0u);
}

// As on vfat and many FUSE and network mounts: neither RENAME_NOREPLACE nor hard links.
TEST_F(FinishedFax, ArrivesUnderItsNameWithoutHardLinks) {
  qvlinux::FileCalls calls;
  int fallbacks = 0;
  calls.renameat2 = [](int fd, const char* from, int td, const char* to, unsigned flags) {
    if (flags != 0) return errno = EINVAL, -1;
    return qvlinux::SystemCalls().renameat2(fd, from, td, to, flags);
  };
  calls.linkat = [&](int, const char*, int, const char*, int) { return ++fallbacks, errno = EPERM, -1; };
  qvlinux::ScopedFileCalls noLinks(calls);
  Start(dir.File("in.tif"));
  Finish();
  EXPECT_EQ(fallbacks, 1);
  EXPECT_EQ(ReadTiff(dir.File("in.tif")).size(), 1u);
  EXPECT_EQ(TempFiles(dir.path()), 0u);
}

TEST_F(FinishedFax, NameTakenMeanwhileKeepsThePagesBesideIt) {
  std::string into = dir.File("in.tif");
  received.react = [&](TFaxState s, int32_t) {
    if (s == TFaxState::fsReceivePageBegin && !fs::exists(into)) std::ofstream(into) << "theirs";
  };
  Start(into);
  Finish(1);  // the pages are not where the host asked: no success
  EXPECT_EQ(received.Errors(), std::vector<int32_t>{-1}) << received.Describe();
  std::ifstream theirs(into);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(theirs), {}), "theirs");
  EXPECT_EQ(ReadTiff(into + ".rx0.part").size(), 1u);
  EXPECT_EQ(TempFiles(dir.path()), 0u);
}

// Run by the test below in a process of its own: receives into the folder it is given and is
// killed once the first page is stored.
TEST_F(FinishedFax, DISABLED_ReceiveUntilKilled) {
  const char* into = std::getenv(kKilledInto);
  if (!into) GTEST_SKIP() << "run by KilledReceiveLeavesNothingOnceTheNextStarts";
  received.react = [&](TFaxState s, int32_t) {
    if (s != TFaxState::fsReceivePageDone) return;
    fs::remove_all(dir.path());  // this process's own folder: nothing will clean it up
    ::raise(SIGKILL);
  };
  Start(into, 2);
  RunUntil([] { return false; }, 900000);
}

TEST_F(FinishedFax, KilledReceiveLeavesNothingOnceTheNextStarts) {
  fs::create_directory(dir.path() / "inbox");
  std::string inbox = dir.File("inbox");
  pid_t child = fork();
  if (child == 0) {
    ::setenv(kKilledInto, (inbox + "/first.tif").c_str(), 1);
    ::execl("/proc/self/exe", "test_fax", "--gtest_also_run_disabled_tests",
            "--gtest_filter=FinishedFax.DISABLED_ReceiveUntilKilled", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
  ASSERT_EQ(TempFiles(inbox), 1u) << "the killed receive left its pages behind";
  Start(inbox + "/second.tif");
  Finish();
  EXPECT_EQ(ReadTiff(inbox + "/second.tif").size(), 1u);
  EXPECT_EQ(TempFiles(inbox), 0u);
  EXPECT_FALSE(fs::exists(inbox + "/first.tif"));
}

}  // namespace
}  // namespace faxtest
