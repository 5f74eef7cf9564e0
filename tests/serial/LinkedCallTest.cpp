// A port linked to a QvPhone whose call runs over the simulated exchange: the call's data path
// is a pty whose far end the test holds.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

#include "SerialFixture.h"
#include "phone/UnitQvPhone.h"
#include "sim/SimExchange.h"
#include "win/Comm.h"
#include "win/Handles.h"
#include "win/MsgLoop.h"

namespace qvtest {
namespace {

class LinkedCallTest : public ::testing::Test {
 public:
  LinkedCallTest() {
    sim::SimLineConfig a;
    a.number = "100";
    line_ = ex_.AddLine(a);
    phone_ = vcl::MakeOwned<UnitQvPhone::QvPhone>(nullptr);
    EXPECT_EQ(phone_->LineActive(line_, true), 0);
    Pump();
    port_ = vcl::MakeOwned<QvSerialPort>(nullptr);
    port_->OnReceiveData = [this](vcl::TObject*, const void* d, uint32_t n, uint32_t&) {
      received_.append(static_cast<const char*>(d), n);
    };
    port_->OnError = [this](vcl::TObject*, int32_t code) { errors_.push_back(code); };
  }
  ~LinkedCallTest() override {
    port_.reset();
    phone_.reset();
    win::TapiResetForTests();
  }

  void Pump() {
    for (int i = 0; i < 20 && win::DispatchPending() > 0; ++i) {
    }
  }
  // Dials out; the far end answers at once. Returns the far end's data descriptor.
  int Call() {
    phone_->cfSetMediaMode(UnitQvPhone::TMediaMode::mmData);
    EXPECT_EQ(phone_->DialNumber("5551234"), 0);
    Pump();
    EXPECT_TRUE(phone_->IsConnected());
    return ex_.DataPeer(ex_.CurrentCall(line_));
  }
  std::string FarRead(int fd) {
    std::string got;
    char buf[256];
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 500) > 0) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      p.revents = 0;
      if (::poll(&p, 1, 20) <= 0) break;
    }
    return got;
  }
  // The pty hands bytes to the call's side asynchronously: waits (bounded) until `n` are there.
  static void WaitLanded(int far, int n) {
    char name[128];
    ASSERT_EQ(::ptsname_r(far, name, sizeof name), 0);
    int probe = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(probe, 0);
    bool landed = PtyPair::WaitQueued(probe, static_cast<size_t>(n));
    ::close(probe);
    ASSERT_TRUE(landed);
  }
  void Tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      clock_.Advance(50);
      Pump();
    }
  }

  win::ScopedFakeClock clock_;
  vcl::ScopedMessageCapture boxes_;
  sim::SimExchange ex_;
  win::DWORD line_ = 0;
  vcl::Owned<UnitQvPhone::QvPhone> phone_;
  vcl::Owned<QvSerialPort> port_;
  std::string received_;
  std::vector<int32_t> errors_;
};

TEST_F(LinkedCallTest, BorrowedHandleCarriesDataBothWays) {
  int far = Call();
  ASSERT_GE(far, 0);
  port_->cfSetLinkedTo(phone_.get());
  ASSERT_EQ(port_->Open(), 0);
  ASSERT_EQ(port_->SendString("ATDT\r"), 0);
  EXPECT_EQ(FarRead(far), "ATDT\r");
  port_->cfSetMonitorReceiveData(true);
  ASSERT_EQ(::write(far, "CONNECT\r\n", 9), 9);
  WaitLanded(far, 9);
  Tick(2);
  EXPECT_EQ(received_, "CONNECT\r\n");
}

TEST_F(LinkedCallTest, CallGoneGives500AndTheHandleStaysWithThePhone) {
  Call();
  port_->cfSetLinkedTo(phone_.get());
  ASSERT_EQ(port_->Open(), 0);
  win::HANDLE borrowed = port_->CommHandle();
  port_->Close();
  EXPECT_TRUE(win::IsCommHandle(borrowed)) << "Close leaves the phone's handle open";
  ASSERT_EQ(port_->Open(), 0);
  ASSERT_EQ(phone_->Hangup(), 0);  // the call is gone for the port at once
  EXPECT_EQ(port_->SendString("x"), 500);
  EXPECT_FALSE(port_->IsOpened());
  Pump();
  EXPECT_EQ(port_->Open(), 161) << "no call connected";
}

// A writer that asks for room after the call went must still learn of it: the room query leaves
// the port as it is, and the write that follows reports the call gone.
TEST_F(LinkedCallTest, RoomQueryAfterTheCallWentLeavesTheSendToReport500) {
  Call();
  port_->cfSetLinkedTo(phone_.get());
  ASSERT_EQ(port_->Open(), 0);
  ASSERT_EQ(phone_->Hangup(), 0);
  port_->OutFreeSpace();
  EXPECT_TRUE(port_->IsOpened()) << "the room query closes nothing";
  EXPECT_EQ(port_->SendString("x"), 500);
  EXPECT_FALSE(port_->IsOpened());
}

TEST_F(LinkedCallTest, BorrowedHandleThatNoLongerWorksGives501AndStaysWithThePhone) {
  Call();
  port_->cfSetLinkedTo(phone_.get());
  ASSERT_EQ(port_->Open(), 0);
  win::HANDLE borrowed = port_->CommHandle();
  port_->Close();
  ASSERT_TRUE(win::CloseHandle(borrowed));  // its owner ends the channel; the phone still hands it out
  EXPECT_EQ(port_->Open(), 501);
  EXPECT_FALSE(port_->IsOpened());
  EXPECT_TRUE(phone_->IsConnected()) << "the call is left as it was";
}

TEST_F(LinkedCallTest, ReplacedCallGives500) {
  Call();
  port_->cfSetLinkedTo(phone_.get());
  ASSERT_EQ(port_->Open(), 0);
  ASSERT_EQ(phone_->Hangup(), 0);
  Pump();
  Call();  // a new call on the same phone
  uint32_t n = 0;
  EXPECT_EQ(port_->cfReadData(10, n), 500);
  EXPECT_FALSE(port_->IsOpened());
}

TEST_F(LinkedCallTest, RevokedHandleAfterTheLinkWasClearedGives504) {
  Call();
  port_->cfSetLinkedTo(phone_.get());
  ASSERT_EQ(port_->Open(), 0);
  port_->cfSetLinkedTo(nullptr);  // not noticed by the guard
  ASSERT_EQ(phone_->Hangup(), 0);
  Pump();  // the call goes idle and the phone closes its handle
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // may take the freed descriptor number
  EXPECT_EQ(port_->SendString("never"), 504);
  EXPECT_FALSE(port_->IsOpened());
  char buf[8];
  ::close(fds[1]);
  EXPECT_EQ(::read(fds[0], buf, sizeof buf), 0) << "nothing reached the new descriptor";
  ::close(fds[0]);
}

TEST_F(LinkedCallTest, TickAfterTheCallDroppedReports500Once) {
  Call();
  port_->cfSetLinkedTo(phone_.get());
  port_->cfSetMonitorReceiveData(true);
  ASSERT_EQ(port_->Open(), 0);
  ASSERT_EQ(phone_->Hangup(), 0);
  Tick(3);
  EXPECT_EQ(errors_, std::vector<int32_t>{500});
  EXPECT_FALSE(port_->MonitorReceiveData());
  EXPECT_FALSE(port_->IsOpened());
}

TEST_F(LinkedCallTest, FreeingThePhoneWhileOpenLeavesNoDanglingUse) {
  Call();
  port_->cfSetLinkedTo(phone_.get());
  ASSERT_EQ(port_->Open(), 0);
  phone_.reset();
  EXPECT_EQ(port_->LinkedTo(), nullptr);
  EXPECT_EQ(port_->SendString("x"), 504) << "the freed phone took its handle with it";
  EXPECT_FALSE(port_->IsOpened());
}

}  // namespace
}  // namespace qvtest
