// Receiving through the 50 ms poll, sending, flushing and the display control, over a pty pair
// driven from the far end.
#include <unistd.h>

#include <atomic>
#include <thread>

#include "SerialFixture.h"
#include "win/Comm.h"
#include "win/MsgLoop.h"

namespace qvtest {
namespace {

// Moves bytes between the port and the far end of a pty and checks that they arrive complete and
// unchanged, along with the result codes and size limits. To receive, FarWrite queues bytes, Tick
// makes the port poll, and the fixture's handler collects chunks in received_. To send, a test
// calls SendData or SendString and reads the master. OpenMonitored turns on the input buffer and
// monitoring before it opens the port.
class TransferTest : public SerialTest {
 public:
  void OpenMonitored() {
    Port().BufferIn()->SetEnabled(true);
    Port().cfSetMonitorReceiveData(true);
    ASSERT_EQ(Port().Open(), 0);
  }
  // Ticks until `count` bytes were delivered (bounded).
  void TickUntilReceived(size_t count) {
    // When bytes go missing, the limit of 100 ticks ends the loop and leaves the failure to the
    // caller's comparison.
    for (int i = 0; i < 100 && received_.size() < count; ++i) Tick();
  }
};

TEST_F(TransferTest, ReceivesEveryByteValueUnchanged) {
  OpenMonitored();
  const auto sent = AllByteValues(8);  // 2048 bytes: two reads of MaxReceiveSize
  FarWrite(sent);
  TickUntilReceived(sent.size());
  EXPECT_EQ(received_, sent);
  for (uint32_t size : chunkSizes_) EXPECT_LE(size, Port().MaxReceiveSize());
  EXPECT_TRUE(zeroBehindEveryChunk_);
  ASSERT_EQ(Port().BufferIn()->Used(), sent.size());
  EXPECT_TRUE(std::equal(sent.begin(), sent.end(), Port().BufferIn()->Buffer));
  EXPECT_TRUE(pty_.ReadAvailable(20).empty()) << "nothing echoed back to the far end";
  EXPECT_TRUE(errors_.empty());
}

TEST_F(TransferTest, SendsEveryByteValueUnchanged) {
  ASSERT_EQ(Port().Open(), 0);
  const auto sent = AllByteValues(4);
  ASSERT_EQ(Port().SendData(sent.data(), static_cast<uint32_t>(sent.size())), 0);
  EXPECT_EQ(pty_.ReadExactly(sent.size()), sent);
}

TEST_F(TransferTest, NoPollWithoutMonitoringOrAConsumer) {
  ASSERT_EQ(Port().Open(), 0);
  FarWrite("unread");
  // This test does not enable the input buffer either, so with the handler gone a poll would read
  // the bytes and lose them.
  Port().OnReceiveData = nullptr;
  Port().cfSetMonitorReceiveData(true);  // on, but nobody takes the data
  Tick(3);
  uint32_t n = 0;
  ASSERT_EQ(Port().cfReadData(100, n), 0);
  EXPECT_EQ(n, 6u) << "the bytes stayed in the device";
}

TEST_F(TransferTest, LongSendToASlowReaderCompletesWithoutResends) {
  win::SetClock(nullptr);  // the reader runs in real time
  ASSERT_EQ(Port().Open(), 0);
  std::vector<uint8_t> sent(64 * 1024);
  // The added i >> 8 shifts the pattern by one in each 256-byte block: byte 0 is 0, byte 256 is 1.
  // A lost or repeated block therefore shows in the comparison.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + (i >> 8));
  std::vector<uint8_t> got;
  std::atomic<bool> read{false};
  std::thread reader([&] {
    // `got` is filled before `read` is set and compared only after join, so the threads do not
    // share it at the same time. The 3 s limit also ends the loop below when bytes are missing.
    got = pty_.ReadExactly(sent.size(), 3000);
    read = true;
  });
  EXPECT_EQ(Port().SendData(sent.data(), static_cast<uint32_t>(sent.size())), 0);
  // The tail the device could not take yet waits in the channel's queue and goes on at the GUI
  // thread's timer, as in a program whose message loop runs.
  while (!read) {
    win::WaitForWork(10);
    win::DispatchPending();
  }
  reader.join();
  win::SetClock(&clock_.clock());
  EXPECT_EQ(got, sent);
}

TEST_F(TransferTest, StalledSendGives506AndThePortStaysUsable) {
  ASSERT_EQ(Port().Open(), 0);
  std::vector<uint8_t> sent(256 * 1024, 'x');  // far more than the pty holds; nobody reads
  // Taken from the fake clock, which the send's timeout has to follow for the check below to hold.
  const int64_t start = clock_.NowMs();
  EXPECT_EQ(Port().SendData(sent.data(), static_cast<uint32_t>(sent.size())), 506);
  EXPECT_GE(clock_.NowMs() - start, 10'000) << "only after about 10 s without progress";
  EXPECT_TRUE(Port().IsOpened());
  // Empties the pty of what it accepted before the stall, so that the next send has room and its
  // text comes first.
  auto drained = pty_.ReadAvailable(20);
  EXPECT_LT(drained.size(), sent.size());
  EXPECT_EQ(std::count(drained.begin(), drained.end(), 'x'), static_cast<long>(drained.size()));
  EXPECT_EQ(Port().SendString("after"), 0);
  EXPECT_EQ(pty_.ReadText(500).substr(0, 5), "after") << "no stale rest of the failed send went out";
}

TEST_F(TransferTest, EmptySend) {
  // The open check comes before the length: an empty text on a closed port is still 508.
  EXPECT_EQ(Port().SendString(""), 508);
  ASSERT_EQ(Port().Open(), 0);
  EXPECT_EQ(Port().SendString(""), 0);
}

TEST_F(TransferTest, SendWithoutDataIsRefusedAndTheLineStaysUsable) {
  ASSERT_EQ(Port().Open(), 0);
  // A null pointer is refused only together with a length; with length 0 it counts as an empty
  // send.
  EXPECT_EQ(Port().SendData(nullptr, 5), -10);
  EXPECT_EQ(Port().SendData(nullptr, 0), 0);
  EXPECT_TRUE(Port().IsOpened());
  EXPECT_EQ(Port().SendString("after"), 0);
  EXPECT_EQ(pty_.ReadText(500), "after") << "nothing was sent for the refused call";
}

TEST_F(TransferTest, InputFlushDiscardsWhatWasNotYetDelivered) {
  OpenMonitored();
  FarWrite("kept");
  TickUntilReceived(4);
  ASSERT_EQ(Port().BufferIn()->Used(), 4u);
  FarWrite("stale");
  // Drops the 5 bytes still in the device and also the 4 already stored in BufferIn. What the
  // handler took earlier is its own copy, so received_ keeps "kept".
  ASSERT_EQ(Port().FlushBuffers(true, false), 0);
  EXPECT_EQ(Port().BufferIn()->Used(), 0u);
  Tick(2);
  EXPECT_EQ(Received(), "kept");
  FarWrite("fresh");
  TickUntilReceived(9);
  EXPECT_EQ(Received(), "keptfresh");
}

TEST_F(TransferTest, OutputPurgeAndMonitoringOffKeepBytesAlreadySent) {
  OpenMonitored();
  ASSERT_EQ(Port().SendString("OO"), 0);
  // The purge must not take back the two bytes already sent, and the four control bytes must
  // arrive behind them.
  ASSERT_EQ(Port().FlushBuffers(false, true), 0);
  ASSERT_EQ(Port().SendString("\x18\x18\x08\x08"), 0);
  Port().cfSetMonitorReceiveData(false);
  EXPECT_EQ(pty_.ReadText(500) + pty_.ReadText(20), "OO\x18\x18\x08\x08");
  EXPECT_TRUE(Port().IsOpened());
}

TEST_F(TransferTest, OutFreeSpace) {
  EXPECT_EQ(Port().OutFreeSpace(), 0u) << "closed";
  ASSERT_EQ(Port().Open(), 0);
  EXPECT_EQ(Port().OutFreeSpace(), Port().MaxSendSize());
  Port().Close();
  EXPECT_EQ(Port().OutFreeSpace(), 0u);
}

TEST_F(TransferTest, DisplayControlGetsTheTextUpToItsFirstZeroByte) {
  std::string shownText;
  win::HWND edit = win::AllocateHWnd([&](win::TMessage& m) {
    if (m.Msg == 0x00C2) shownText += reinterpret_cast<const char*>(m.LParam);
  });
  uint32_t target = static_cast<uint32_t>(edit.id);
  // `target` is captured by reference, so changing it later redirects the same handler. This
  // replaces the recorder, so received_ cannot serve to wait for delivery here.
  Port().OnReceiveData = [&](vcl::TObject*, const void*, uint32_t, uint32_t& display) { display = target; };
  OpenMonitored();
  // The explicit length keeps the zero byte and "CD" in the string; without it the constructor
  // would stop at "AB".
  FarWrite(Bytes(std::string("AB\0CD", 5)));
  Tick(2);
  EXPECT_EQ(shownText, "AB");
  target = 0xFFFFFF00u;  // no such window: ignored
  FarWrite("EF");
  Tick(2);
  EXPECT_EQ(shownText, "AB");
  win::DeallocateHWnd(edit);
}

struct SizeCase {
  const char* name;
  bool receiveSide;
  uint32_t value;
  bool open;
  uint32_t expected;
  // A value out of range gives a message and no error code; an open port gives error 510 and no
  // message.
  bool message;
  int32_t error;  // OnError code, 0 for none
};

class SizeSetterTest : public SerialTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SizeSetterTest, AcceptsOnlyOneTo8192OnAClosedPort) {
  const auto& c = GetParam();
  // The open cases use values within range, 5120 and 4048, so their refusal comes from the open
  // port alone.
  if (c.open) {
    ASSERT_EQ(Port().Open(), 0);
  }
  if (c.receiveSide)
    Port().cfSetMaxReceiveSize(c.value);
  else
    Port().cfSetMaxSendSize(c.value);
  EXPECT_EQ(c.receiveSide ? Port().MaxReceiveSize() : Port().MaxSendSize(), c.expected);
  EXPECT_EQ(shown_.Messages().size(), c.message ? 1u : 0u);
  if (c.message) {
    EXPECT_EQ(shown_.Messages()[0], "Value must be between 0 and 8192.");
  }
  EXPECT_EQ(errors_, c.error ? std::vector<int32_t>{c.error} : std::vector<int32_t>{});
}

INSTANTIATE_TEST_SUITE_P(Sizes, SizeSetterTest,
                         ::testing::Values(SizeCase{"Receive0", true, 0, false, 1024, true, 0},
                                           SizeCase{"Receive8193", true, 8193, false, 1024, true, 0},
                                           SizeCase{"Receive8192", true, 8192, false, 8192, false, 0},
                                           SizeCase{"Receive1", true, 1, false, 1, false, 0},
                                           SizeCase{"ReceiveWhileOpen", true, 5120, true, 1024, false, 510},
                                           SizeCase{"Send0", false, 0, false, 1024, true, 0},
                                           SizeCase{"Send8193", false, 8193, false, 1024, true, 0},
                                           SizeCase{"Send5120", false, 5120, false, 5120, false, 0},
                                           SizeCase{"SendWhileOpen", false, 4048, true, 1024, false, 510}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransferTest, LargerReadSizeTakesMoreEachTick) {
  // Must come before opening, because an open port refuses the change with 510 and keeps 1024.
  Port().cfSetMaxReceiveSize(5120);
  OpenMonitored();
  FarWrite(AllByteValues(15));  // 3840 bytes, within what the pty holds
  // 15 * 256 = 3840 bytes fit one read of 5120, where reads of 1024 would need four.
  Tick();
  ASSERT_FALSE(chunkSizes_.empty());
  EXPECT_EQ(received_.size(), 3840u) << "one tick takes everything up to 5120";
}

}  // namespace
}  // namespace qvtest
