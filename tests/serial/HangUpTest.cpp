// The far end hanging up, and line errors: each ends in its code with nothing left open.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "SerialFixture.h"
#include "win/Comm.h"

namespace qvtest {
namespace {

int OpenDescriptorCount() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

bool LockFilesLeft(const std::string& dir) {
  return std::filesystem::directory_iterator(dir) != std::filesystem::directory_iterator();
}

class HangUpTest : public SerialTest {
 public:
  // Closes the test's own slave descriptor too, so only the port holds the pty's slave side.
  void DropProbe() {
    ::close(probe_);
    probe_ = -1;
  }
  void ExpectNothingLeftOpen(int descriptorsBefore, win::HANDLE h) {
    EXPECT_FALSE(Port().IsOpened());
    EXPECT_FALSE(win::IsCommHandle(h));
    EXPECT_EQ(OpenDescriptorCount(), descriptorsBefore);
    EXPECT_FALSE(LockFilesLeft(lockDir_.Dir()));
  }
};

TEST_F(HangUpTest, HangUpWhileMonitoringReportsOnceAndCloses) {
  Port().cfSetMonitorReceiveData(true);
  ASSERT_EQ(Port().Open(), 0);
  FarWrite("before");
  Tick();
  DropProbe();
  int before = OpenDescriptorCount();
  win::HANDLE h = Port().CommHandle();
  pty_.HangUp();
  Tick(5);
  EXPECT_EQ(Received(), "before");
  EXPECT_EQ(errors_, std::vector<int32_t>{504});
  EXPECT_FALSE(Port().MonitorReceiveData());
  ExpectNothingLeftOpen(before - 2, h);  // the master and the port's descriptor
}

TEST_F(HangUpTest, HangUpDuringALongSend) {
  win::SetClock(nullptr);  // the far end reads in real time, then hangs up
  ASSERT_EQ(Port().Open(), 0);
  DropProbe();
  int before = OpenDescriptorCount();
  win::HANDLE h = Port().CommHandle();
  std::vector<uint8_t> data(1 << 20, 'q');
  std::thread farEnd([&] {
    pty_.ReadExactly(8192, 2000);
    pty_.HangUp();
  });
  int32_t r = Port().SendData(data.data(), static_cast<uint32_t>(data.size()));
  farEnd.join();
  win::SetClock(&clock_.clock());
  EXPECT_EQ(r, 504);
  // The master, the port's descriptor and the wake-up of its input watch (real clock only).
  ExpectNothingLeftOpen(before - 3, h);
}

TEST_F(HangUpTest, HangUpDuringAWait) {
  ASSERT_EQ(Port().Open(), 0);
  ASSERT_EQ(Port().AddResponse(1, 100, "OK", false), 0);
  FarWrite("partial");
  DropProbe();
  pty_.HangUp();
  std::string response;
  int32_t id = 0;
  TWaitResult result;
  EXPECT_EQ(Port().WaitResponse(response, id, 2000, result), 504);
  EXPECT_FALSE(Port().IsOpened());
}

TEST_F(HangUpTest, LineErrorClosesWith505AndDropsTheData) {
  Port().cfSetMonitorReceiveData(true);
  ASSERT_EQ(Port().Open(), 0);
  FarWrite("garbled");
  ASSERT_TRUE(win::CommSimulateLineError(Port().CommHandle(), win::CE_FRAME));
  Tick();
  EXPECT_TRUE(received_.empty());
  EXPECT_EQ(errors_, std::vector<int32_t>{505});
  EXPECT_FALSE(Port().IsOpened());
  EXPECT_FALSE(Port().MonitorReceiveData());
}

// The descriptors open on `path`.
std::set<int> DescriptorsOn(const std::string& path) {
  std::set<int> found;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) == path) found.insert(std::stoi(e.path().filename().string()));
  }
  return found;
}

TEST_F(HangUpTest, ReadFailureOtherThanAHangUpCloses507) {
  Port().cfSetMonitorReceiveData(true);
  const std::set<int> before = DescriptorsOn(pty_.slavePath());
  ASSERT_EQ(Port().Open(), 0);
  std::vector<int> port;
  for (int fd : DescriptorsOn(pty_.slavePath()))
    if (!before.count(fd)) port.push_back(fd);
  ASSERT_EQ(port.size(), 1u);
  // The device under the port's descriptor becomes something a read fails on (a folder).
  int folder = ::open(lockDir_.Dir().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(::dup2(folder, port[0]), port[0]);
  ::close(folder);
  Tick(2);
  EXPECT_EQ(errors_, std::vector<int32_t>{507});
  EXPECT_FALSE(Port().IsOpened());
  EXPECT_FALSE(Port().MonitorReceiveData());
}

TEST_F(HangUpTest, QueueOverflowAloneIsNoLineError) {
  Port().cfSetMonitorReceiveData(true);
  ASSERT_EQ(Port().Open(), 0);
  ASSERT_TRUE(win::CommSimulateLineError(Port().CommHandle(), win::CE_RXOVER | win::CE_BREAK));
  FarWrite("fine");
  Tick();
  EXPECT_EQ(Received(), "fine");
  EXPECT_TRUE(errors_.empty());
}

}  // namespace
}  // namespace qvtest
