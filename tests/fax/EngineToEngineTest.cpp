// Two QvFax engines on two lines of the simulated exchange, each through its own software class 1
// modem, the modems joined by the call's audio: one sends, the other receives.
#include "FaxFixture.h"
#include "sim/SimT31Modem.h"

namespace faxtest {
namespace {

class EngineToEngine : public FaxTest {
 protected:
  void SetUp() override {
    ex.SetLineModem(lineA, &modemA);
    ex.SetLineModem(lineB, &modemB);
  }
  void TearDown() override {
    ex.SetLineModem(lineA, nullptr);
    ex.SetLineModem(lineB, nullptr);
  }
  // Sends `pages` from line A to line B; both ends finish.
  void Run(const std::vector<PageSpec>& pages) {
    MakeTiff(dir.File("out.tif"), pages);
    auto& a = OpenPhone(lineA);
    auto& b = OpenPhone(lineB);
    CallBetween(a, b);
    sender = NewFax(a, sent);
    receiver = NewFax(b, received);
    sender->cfSetFaxID("+1 555 0100");
    receiver->cfSetFaxID("+1 555 0200");
    ASSERT_EQ(receiver->FaxReceive(dir.File("in.tif")), 0);
    ASSERT_EQ(sender->FaxSend(dir.File("out.tif"), 1, -1), 0);
    ASSERT_TRUE(RunUntil([&] { return sent.Done() && received.Done(); }, 600000))
        << "sender: " << sent.Describe() << "\n" << sent.TraceTail() << "receiver: " << received.Describe() << "\n"
        << received.TraceTail();
  }

  sim::SimT31Modem modemA, modemB;
  FaxRecorder sent, received;
  vcl::Owned<QvFax> sender, receiver;
};

TEST_F(EngineToEngine, OneFinePage) {
  Run({{true}});
  EXPECT_EQ(sent.DoneParam(), 0) << sent.Describe() << "\n" << sent.TraceTail();
  EXPECT_EQ(received.DoneParam(), 0) << received.Describe() << "\n" << received.TraceTail();
  auto out = ReadTiff(dir.File("out.tif"));
  auto in = ReadTiff(dir.File("in.tif"));
  ASSERT_EQ(in.size(), out.size());
  EXPECT_EQ(DifferingRows(out[0], in[0]), 0);
  EXPECT_NEAR(in[0].height, out[0].height, 1);
}

}  // namespace
}  // namespace faxtest
