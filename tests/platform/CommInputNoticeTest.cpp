// Input notices of a comm channel: input that arrives, or a far end that hangs up, is told to the
// holder's window at once, the next notice waits for the holder's read, and ending the notices or
// closing the channel with them running leaves nothing behind. On a pseudo-terminal, real clock.
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "win/Clock.h"
#include "win/Errors.h"
#include "win/Comm.h"
#include "win/Handles.h"
#include "win/MsgLoop.h"

namespace {

using namespace win;

constexpr UINT kNotice = WM_USER + 7;
// Bound of a wait for a notice that must come; a notice takes a few ms.
constexpr int64_t kNoticeBoundMs = 5000;

class CommInputNoticeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int slave = -1;
    ASSERT_EQ(::openpty(&master_, &slave, nullptr, nullptr, nullptr), 0);
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
    h_ = CommAdoptFd(slave);
    ASSERT_NE(h_, INVALID_HANDLE_VALUE);
    window_ = AllocateHWnd([this](TMessage& m) {
      if (m.Msg == kNotice) ++notices_;
    });
  }
  void TearDown() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    if (master_ >= 0) ::close(master_);
    DeallocateHWnd(window_);
    ResetMessageLoopForTests();
  }

  // Runs the loop until `count` notices have come (bounded); true when they did.
  bool WaitForNotices(int count) {
    const int64_t deadline = NowMs() + kNoticeBoundMs;
    while (notices_ < count && NowMs() < deadline) {
      WaitForWork(50);
      DispatchPending();
    }
    return notices_ >= count;
  }
  void FarWrite(const std::string& s) { ASSERT_EQ(::write(master_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  std::string Read() {
    char buf[64];
    DWORD n = 0;
    EXPECT_TRUE(ReadComm(h_, buf, sizeof buf, n, 0));
    return std::string(buf, n);
  }

  int master_ = -1;
  HANDLE h_ = INVALID_HANDLE_VALUE;
  HWND window_ = nullptr;
  int notices_ = 0;
};

TEST_F(CommInputNoticeTest, InputIsToldOnceAndAgainAfterTheNextRead) {
  ASSERT_TRUE(CommNotifyInput(h_, window_, kNotice));
  FarWrite("one");
  ASSERT_TRUE(WaitForNotices(1));
  // Unread input is not told again: the loop stays quiet until the holder reads.
  for (int i = 0; i < 5; ++i) {
    WaitForWork(10);
    DispatchPending();
  }
  EXPECT_EQ(notices_, 1);
  EXPECT_EQ(Read(), "one");
  FarWrite("two");
  ASSERT_TRUE(WaitForNotices(2));
  EXPECT_EQ(Read(), "two");
}

TEST_F(CommInputNoticeTest, AFarEndThatHangsUpIsTold) {
  ASSERT_TRUE(CommNotifyInput(h_, window_, kNotice));
  ::close(master_);
  master_ = -1;
  EXPECT_TRUE(WaitForNotices(1));
}

TEST_F(CommInputNoticeTest, EndedNoticesAndAClosedChannelLeaveNoWatchBehind) {
  ASSERT_TRUE(CommNotifyInput(h_, window_, kNotice));
  ASSERT_TRUE(CommNotifyInput(h_, nullptr, 0));
  ASSERT_TRUE(CommNotifyInput(h_, window_, kNotice));  // a watch running at the close
  CloseHandle(h_);
  EXPECT_FALSE(CommNotifyInput(h_, window_, kNotice));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  h_ = INVALID_HANDLE_VALUE;
}

TEST_F(CommInputNoticeTest, AManualClockGetsNoNotices) {
  ScopedFakeClock clock;
  ASSERT_TRUE(CommNotifyInput(h_, window_, kNotice));
  FarWrite("x");
  // The far end's byte has landed once the channel reads it; no notice was posted for it.
  std::string got;
  for (int i = 0; i < 1000 && got.empty(); ++i) got = Read();
  EXPECT_EQ(got, "x");
  DispatchPending();
  EXPECT_EQ(notices_, 0);
}

}  // namespace
