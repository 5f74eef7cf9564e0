// The comm layer's output queue: writes that keep to the room the channel shows never wait, what
// is queued goes on by itself, the queue count includes what the device holds where it can tell,
// and an output purge discards what is queued, in the channel and the device.
// Every case runs on a pseudo-terminal whose far end the test reads only when it says so.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <fcntl.h>

#include <string>
#include <vector>

#include "linux/CommTermios.h"
#include "win/Clock.h"
#include "win/Comm.h"
#include "win/Handles.h"
#include "win/MsgLoop.h"

namespace {

using namespace win;

constexpr DWORD kOutQueue = 1024;
constexpr DWORD kTurnMs = 250;  // the serial port's write turn

class CommQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int slave = -1;
    ASSERT_EQ(::openpty(&master_, &slave, nullptr, nullptr, nullptr), 0);
    termios t{};
    ::tcgetattr(master_, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(master_, TCSANOW, &t);
    ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    h_ = CommAdoptFd(slave);
    ASSERT_NE(h_, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(SetupComm(h_, kOutQueue, kOutQueue));
  }
  void TearDown() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    if (master_ >= 0) ::close(master_);
    ResetMessageLoopForTests();
  }

  DWORD Queued() {
    COMSTAT st;
    EXPECT_TRUE(ClearCommError(h_, nullptr, &st));
    return st.cbOutQue;
  }
  // One write as a serial port makes it; fails the test when it failed.
  DWORD Write(const std::string& bytes) {
    DWORD put = 0;
    EXPECT_TRUE(WriteComm(h_, bytes.data(), static_cast<DWORD>(bytes.size()), put, kTurnMs));
    return put;
  }
  // Writes numbered bytes while the channel shows room, as a page loop does, until it holds
  // `upTo`; what went, in order.
  std::string WriteWhileRoom(DWORD upTo = kOutQueue) {
    std::string all;
    for (int i = 0; i < 1000; ++i) {
      const DWORD queued = Queued();
      if (queued >= upTo) break;
      std::string piece(std::min<DWORD>(700, upTo - queued), '\0');
      for (char& c : piece) c = static_cast<char>('a' + all.size() % 23 + (&c - piece.data()) % 3);
      EXPECT_EQ(Write(piece), piece.size()) << "a write within the room is taken whole";
      all += piece;
    }
    return all;
  }
  // Everything the far end can read: the kernel hands bytes to it a moment after the write.
  std::string FarRead() {
    std::string got;
    char buf[4096];
    for (;;) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) return got;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) return got;
      got.append(buf, static_cast<size_t>(n));
    }
  }
  void MarkRead() {
    char buf[16];
    DWORD n = 0;
    ASSERT_TRUE(ReadComm(h_, buf, sizeof buf, n, 0));
  }

  ScopedFakeClock clock_;  // a write that waited would move it
  int master_ = -1;
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

TEST_F(CommQueueTest, WritesWithinTheRoomNeverWaitWhenTheDeviceIsFull) {
  const int64_t start = clock_.NowMs();
  const std::string sent = WriteWhileRoom();
  EXPECT_EQ(clock_.NowMs(), start) << "no write waited";
  EXPECT_GT(sent.size(), 8u * kOutQueue) << "the device took its fill before the channel queued";
  EXPECT_EQ(Queued(), kOutQueue) << "the channel counts what it holds";

  // A write beyond the room waits its turn for a device that takes nothing, and takes nothing.
  EXPECT_EQ(Write(std::string(2 * kOutQueue, 'z')), 0u);
  EXPECT_EQ(clock_.NowMs(), start + kTurnMs);

  // The far end reads; the queued rest goes on at the layer's own timer, in order.
  std::string got;
  for (int i = 0; i < 500 && got.size() < sent.size(); ++i) {
    got += FarRead();
    DispatchPending();
    WaitForWork(20);
  }
  EXPECT_EQ(got, sent);
  EXPECT_EQ(Queued(), 0u);
}

TEST_F(CommQueueTest, DeviceThatTellsWhatItHoldsCountsItInTheQueue) {
  auto account = qvlinux::OpenPtyFlowAccount(master_);  // the far end counts what it takes
  ASSERT_TRUE(account);
  const std::string sent = WriteWhileRoom();
  EXPECT_EQ(sent.size(), kOutQueue) << "what the device holds counts against the room";
  EXPECT_EQ(Queued(), kOutQueue);

  const std::string got = FarRead();
  EXPECT_EQ(got, sent);
  account->masterTaken += got.size();
  EXPECT_EQ(Queued(), 0u);

  ASSERT_EQ(Write("abc"), 3u);
  MarkRead();
  ASSERT_TRUE(PurgeComm(h_, PURGE_TXABORT | PURGE_TXCLEAR));
  EXPECT_EQ(Queued(), 0u) << "what the purge discarded no longer counts";
  qvlinux::ClosePtyFlowAccount(account);
}

// What the far end reads after: output written before the channel's last read (fill the device
// and the queue, else "ab"), output written after it (the answer), a purge, and "next". Of a full
// device, what the far side's line discipline had already taken (at most its 4 KB) still arrives:
// the purge reaches the device's queue, not the far end's input.
constexpr size_t kFarLineDisciplineBytes = 4096;

struct PurgeRow {
  const char* name;
  bool fillDevice;
  const char* answer;
  const char* farEndReads;  // behind that early part
};

class OutputPurge : public CommQueueTest, public ::testing::WithParamInterface<PurgeRow> {};

TEST_P(OutputPurge, DiscardsWhatWasWrittenBeforeTheLastRead) {
  const PurgeRow& row = GetParam();
  std::string stale = "ab";
  if (row.fillDevice) {
    stale = WriteWhileRoom(kOutQueue - 16);  // room left for the answer
    ASSERT_EQ(Queued(), kOutQueue - 16);
  } else {
    ASSERT_EQ(Write(stale), 2u);
  }
  MarkRead();
  ASSERT_EQ(Write(row.answer), std::string(row.answer).size());
  ASSERT_TRUE(PurgeComm(h_, PURGE_TXABORT | PURGE_TXCLEAR));
  EXPECT_EQ(Queued(), 0u);
  ASSERT_EQ(Write("next"), 4u);
  const std::string got = FarRead();
  const std::string tail = std::string(row.farEndReads) + "next";
  ASSERT_GE(got.size(), tail.size()) << got;
  EXPECT_EQ(got.substr(got.size() - tail.size()), tail);
  const std::string early = got.substr(0, got.size() - tail.size());
  if (row.fillDevice) {
    EXPECT_LE(early.size(), kFarLineDisciplineBytes) << "the device's queue went";
    EXPECT_EQ(early, stale.substr(0, early.size()));
  } else {
    EXPECT_EQ(early, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, OutputPurge,
    ::testing::Values(
        // About 18 KB in the device and 1 KB in the channel: none of it reaches the far end.
        PurgeRow{"FullDevice", true, "", ""},
        // An end sequence written after the read and purged at once still goes out.
        PurgeRow{"FullDeviceThenAnAnswer", true, "OO", "OO"},
        // The device holds the answer behind older bytes, and keeps both.
        PurgeRow{"AnswerInTheDeviceBehindOlderBytes", false, "OO", "abOO"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CommQueueTest, QueuedOutputGoesWithTheChannelAndNeverReachesAReusedDescriptor) {
  const std::string sent = WriteWhileRoom();
  ASSERT_EQ(Queued(), kOutQueue);
  ASSERT_TRUE(CloseHandle(h_));
  h_ = INVALID_HANDLE_VALUE;
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);  // most likely takes the freed descriptor number
  for (int i = 0; i < 5; ++i) {
    DispatchPending();
    WaitForWork(20);
  }
  char buf[16];
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), -1) << "the drain timer wrote to a reused descriptor";
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_EQ(FarRead(), sent.substr(0, sent.size() - kOutQueue)) << "what the device took, and no more";
}

}  // namespace
