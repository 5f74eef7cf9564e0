// Our sender against our receiver set to announce a receiver of another kind: one that cannot
// send while it receives, one that cannot take data while it writes, one with a small buffer.
// The sender sends the windows such a receiver asks for, in whole subpackets, each ending with a
// wait for the receiver's ZACK; the file arrives identical in a time near the line's.
#include "ZmodemHarness.h"

namespace {

using namespace zmtest;
using namespace UnitQvFile;

struct WindowCase {
  const char* name;
  uint8_t capabilities;
  uint16_t bufferSize;
};

class ZmodemWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ZmodemWindow, SenderServesTheReceiversWindow) {
  const WindowCase& c = GetParam();
  Folders f;
  Relay relay;
  ASSERT_TRUE(relay.Ok());
  Station sender(relay.SlaveA(), 9);
  Station receiver(relay.SlaveB(), 10);
  ASSERT_TRUE(sender.Opened() && receiver.Opened());
  SetReceiverAnnouncementForTests(receiver.File(), c.capabilities, c.bufferSize);
  receiver.File().Transfer()->cfSetReceiveFolder(f.peer);
  ASSERT_EQ(receiver.File().TransferListenMode(true), 0);
  const Bytes data = RandomBytes(40000, 61);
  WriteFile(f.ours + "/window.bin", data);
  ASSERT_EQ(sender.File().TransferSend(f.ours + "/window.bin"), 0);
  // One subpacket per ZACK would take hours; whole windows take seconds.
  bool done = sender.PumpUntil([&] { return sender.Ended() && receiver.Count(tsFileReceiveDone) == 1; }, 60000);
  ASSERT_TRUE(done) << sender.Trace() << "\n" << receiver.Trace();
  EXPECT_EQ(sender.EndParam(), 0) << sender.Trace();
  EXPECT_TRUE(ReadFile(f.peer + "/window.bin") == data);
}

INSTANTIATE_TEST_SUITE_P(
    Announced, ZmodemWindow,
    ::testing::Values(WindowCase{"NoFullDuplex", CANOVIO | CANBRK | CANFC32, 0},
                      WindowCase{"NoOverlappedIo", CANFDX | CANBRK | CANFC32, 0},
                      WindowCase{"SmallBuffer", kRInitCapabilities, 2048},
                      WindowCase{"BufferBelowOneSubpacket", CANOVIO | CANFC32, 600}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
