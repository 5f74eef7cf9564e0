// The audio of simulated calls: what one end speaks the other hears, block by block on the
// clock, only while the call is connected; a line's modem holds the call's data channel.
#include <poll.h>
#include <unistd.h>

#include "PhoneFixture.h"
#include "win/Comm.h"

namespace phonetest {
namespace {

// Speaks a ramp from `base` and keeps what it hears.
struct RampEnd : sim::ILineEnd {
  explicit RampEnd(int16_t base, bool modem = false) : next(base), modem(modem) {}
  void Speak(int16_t* out, size_t count) override {
    for (size_t i = 0; i < count; ++i) out[i] = next++;
  }
  void Hear(const int16_t* in, size_t count) override { heard.insert(heard.end(), in, in + count); }
  bool TakesDataChannel() const override { return modem; }
  void CallConnected(DWORD call, int fd) override {
    events.push_back("connected");
    dataFd = fd;
  }
  void CallEnded(DWORD call) override {
    events.push_back("ended");
    dataFd = -1;
  }

  int16_t next;
  bool modem;
  int dataFd = -1;
  std::vector<int16_t> heard;
  std::vector<std::string> events;
};

// Attaches devices for the scope of a test body and detaches them before they go away: the
// exchange and the phones outlive the body.
struct Attached {
  explicit Attached(sim::SimExchange& ex) : ex(ex) {}
  ~Attached() {
    for (DWORD line : lines) {
      ex.SetLineAudio(line, nullptr);
      ex.SetLineModem(line, nullptr);
      ex.SetOutsideParty(line, nullptr);
    }
  }
  Attached& Audio(DWORD line, sim::ILineEnd* e) { return ex.SetLineAudio(line, e), Keep(line); }
  Attached& Modem(DWORD line, sim::ILineEnd* e) { return ex.SetLineModem(line, e), Keep(line); }
  Attached& Outside(DWORD line, sim::ILineEnd* e) { return ex.SetOutsideParty(line, e), Keep(line); }
  Attached& Keep(DWORD line) {
    lines.push_back(line);
    return *this;
  }
  sim::SimExchange& ex;
  std::vector<DWORD> lines;
};

bool IsRampFrom(const std::vector<int16_t>& v, int16_t base) {
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] != static_cast<int16_t>(base + i)) return false;
  return true;
}

std::string ReadFd(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, 2000) <= 0) return {};
  char buf[256];
  ssize_t n = read(fd, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST_F(PhoneTest, CallAudioRunsBothWaysOneBlockPerTwentyMilliseconds) {
  RampEnd ea(1000), eb(5000);
  Attached attached(ex);
  attached.Audio(lineA, &ea).Audio(lineB, &eb);
  Recorder ra, rb;
  QvPhone& a = OpenPhone(ra, lineA);
  QvPhone& b = OpenPhone(rb, lineB);
  ASSERT_EQ(a.DialNumber("200"), 0);
  Pump();
  Advance(200);  // ringing: no audio yet
  EXPECT_TRUE(ea.heard.empty());
  ASSERT_EQ(b.Answer(), 0);
  Pump();
  EXPECT_EQ(ea.events, std::vector<std::string>{"connected"});
  EXPECT_EQ(ea.dataFd, -1);

  Advance(110);  // five whole blocks
  EXPECT_EQ(ea.heard.size(), 5 * sim::kLineBlockSamples);
  EXPECT_EQ(eb.heard.size(), 5 * sim::kLineBlockSamples);
  EXPECT_TRUE(IsRampFrom(ea.heard, 5000));
  EXPECT_TRUE(IsRampFrom(eb.heard, 1000));

  ASSERT_EQ(a.Hangup(), 0);
  Pump();
  EXPECT_EQ(ea.events, (std::vector<std::string>{"connected", "ended"}));
  EXPECT_EQ(eb.events, (std::vector<std::string>{"connected", "ended"}));
  size_t heard = ea.heard.size();
  Advance(100);
  EXPECT_EQ(ea.heard.size(), heard);
}

TEST_F(PhoneTest, LineModemHoldsTheDataChannelAndTalksToTheOutsideParty) {
  RampEnd modem(0, true), party(-3000);
  Attached attached(ex);
  attached.Modem(lineA, &modem).Outside(lineA, &party);
  Recorder ra;
  QvPhone& a = OpenPhone(ra, lineA);
  a.cfSetMediaMode(TMediaMode::mmData);
  CallOut(a);
  ASSERT_GE(modem.dataFd, 0);
  EXPECT_EQ(party.events, std::vector<std::string>{"connected"});
  EXPECT_EQ(ex.DataPeer(ex.CurrentCall(lineA)), -1);

  win::HANDLE h;
  ASSERT_EQ(a.GetCommHandle(h), 0);
  DWORD n = 0;
  ASSERT_TRUE(win::WriteComm(h, "AT+FTH=3\r", 9, n, 0));
  EXPECT_EQ(ReadFd(modem.dataFd), "AT+FTH=3\r");
  ASSERT_EQ(write(modem.dataFd, "\r\nCONNECT\r\n", 11), 11);
  std::string got(32, '\0');
  DWORD r = 0;
  ASSERT_TRUE(win::ReadComm(h, got.data(), 32, r, 1000));
  got.resize(r);
  EXPECT_EQ(got, "\r\nCONNECT\r\n");

  Advance(40);
  EXPECT_TRUE(IsRampFrom(party.heard, 0));
  EXPECT_TRUE(IsRampFrom(modem.heard, -3000));
  EXPECT_EQ(party.heard.size(), 2 * sim::kLineBlockSamples);

  ex.RemoteHangup(ex.CurrentCall(lineA));
  Pump();
  EXPECT_EQ(modem.events, (std::vector<std::string>{"connected", "ended"}));
  EXPECT_EQ(party.events, (std::vector<std::string>{"connected", "ended"}));
}

// Two lines whose wave ends speak ramps, connected by a call from A to B.
class ConnectedAudio : public PhoneTest {
 protected:
  void Connect() {
    attached.Audio(lineA, &ea).Audio(lineB, &eb);
    CallAndAnswer(OpenPhone(ra, lineA), OpenPhone(rb, lineB));
  }
  RampEnd ea{1000}, eb{5000};
  Attached attached{ex};
  Recorder ra, rb;
};

TEST_F(ConnectedAudio, DeviceDetachedMidCallIsToldAndTheOtherEndHearsSilence) {
  Connect();
  ex.SetLineAudio(lineB, nullptr);
  EXPECT_EQ(eb.events, (std::vector<std::string>{"connected", "ended"}));
  Advance(20);
  ASSERT_EQ(ea.heard.size(), sim::kLineBlockSamples);
  EXPECT_EQ(std::count(ea.heard.begin(), ea.heard.end(), 0), static_cast<long>(sim::kLineBlockSamples));
  EXPECT_TRUE(eb.heard.empty());
}

TEST_F(ConnectedAudio, RealTimeStallCatchesUpAtMostOneSecond) {
  Connect();
  Advance(60'000);  // the loop did not turn for a minute
  EXPECT_EQ(ea.heard.size(), 50 * sim::kLineBlockSamples);
}

}  // namespace
}  // namespace phonetest
