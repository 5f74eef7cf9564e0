// What only real modems show: caller ID as the modem prints it, ring counts, a data call's
// bytes on the lent channel, and a modem pulled out in the middle of a call.
#include <cstring>
#include <string>

#include "LineWorld.h"
#include "support/TestSupport.h"
#include "win/Comm.h"

namespace modemtest {
namespace {

class ModemCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QV_REQUIRE_MODEM_PEER();
    ASSERT_TRUE(w.Start());
  }
  // A dials B and B answers: a data call.
  void Connect() {
    ASSERT_EQ(w.A().DialNumber("200"), 0);
    ASSERT_TRUE(w.Settle([&] { return w.rb.Saw(lsOffering); }));
    ASSERT_EQ(w.B().Answer(), 0);
    ASSERT_TRUE(w.Settle([&] { return w.A().IsConnected() && w.B().IsConnected(); }));
  }
  ModemWorld w;
};

struct CallerIdCase {
  const char* setting;   // how the peer passes line A's number
  const char* reported;  // OnCallerID at B: error:number:name
};

TEST_F(ModemCallTest, CallerIdReachesTheCalledLineAsShownOrWithheld) {
  const CallerIdCase cases[] = {
      {"shown", "0:100:MODEM 100"},
      {"withheld", "153::"},
      {"outofarea", "153::"},
  };
  for (const CallerIdCase& c : cases) {
    SCOPED_TRACE(c.setting);
    ASSERT_TRUE(w.Peer().Tell(std::string("callerid 0 ") + c.setting));
    w.rb.callerIds.clear();
    ASSERT_EQ(w.A().DialNumber("200"), 0);
    ASSERT_TRUE(w.Settle([&] { return !w.rb.callerIds.empty(); }));
    EXPECT_EQ(w.rb.callerIds, std::vector<std::string>{c.reported});
    ASSERT_EQ(w.A().Hangup(), 0);
    ASSERT_TRUE(w.Settle([&] { return w.A().CallHandle() == 0 && w.B().CallHandle() == 0; }))
        << Describe(w.rb.states);
  }
}

TEST(ModemCallerId, CallerIdBetweenTheRingsReachesTheOfferedCall) {
  QV_REQUIRE_MODEM_PEER();
  ModemWorld w({"--ring-ms", "150", "--rings", "20", "--callerid-after", "1"});
  ASSERT_TRUE(w.Start());
  std::vector<std::string> seen;  // the caller ID with the rings counted before it
  w.B().OnCallerID = [&](vcl::TObject*, int32_t e, const std::string& n, const std::string& nm) {
    int rings = 0;
    for (auto& [s, p] : w.rb.states) rings += s == lsRing;
    seen.push_back(std::to_string(e) + ":" + n + ":" + nm + " after " + std::to_string(rings));
  };
  ASSERT_EQ(w.A().DialNumber("200"), 0);
  ASSERT_TRUE(w.Settle([&] { return !seen.empty(); })) << Describe(w.rb.states);
  EXPECT_EQ(seen, std::vector<std::string>{"0:100:MODEM 100 after 1"});
}

TEST_F(ModemCallTest, RingsAreCountedFromOneForEachOfferedCall) {
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    w.rb.states.clear();
    ASSERT_EQ(w.A().DialNumber("200"), 0);
    ASSERT_TRUE(w.Settle([&] {
      int rings = 0;
      for (auto& [s, p] : w.rb.states) rings += s == lsRing;
      return rings >= 3;
    }));
    int32_t expected = 1;
    for (auto& [s, p] : w.rb.states) {
      if (s == lsRing) {
        EXPECT_EQ(p, expected++);
      }
    }
    ASSERT_EQ(w.A().Hangup(), 0);
    // B's call ends once the rings have stopped for a while: the caller has given up.
    ASSERT_TRUE(w.Settle([&] { return w.rb.Saw(lsOfferedCallDropped); })) << Describe(w.rb.states);
    EXPECT_EQ(w.B().CallHandle(), 0u);
  }
}

TEST_F(ModemCallTest, VoiceCallConnectsOnceDialedAndTheCalledLineRingsOn) {
  w.A().cfSetMediaMode(TMediaMode::mmVoice);  // dialed in the voice form, ATD...;
  ASSERT_EQ(w.A().DialNumber("200"), 0);
  ASSERT_TRUE(w.Settle([&] { return w.A().IsConnected() && w.rb.Saw(lsOffering); })) << Describe(w.ra.states);
  EXPECT_EQ(w.ra.states, (StateLog{{lsDialing, -1}, {lsProceeding, -1}, {lsConnected, -1}}));
  EXPECT_FALSE(w.B().IsConnected());
  ASSERT_EQ(w.A().Hangup(), 0);
  ASSERT_TRUE(w.Settle([&] { return w.A().CallHandle() == 0 && w.rb.Saw(lsOfferedCallDropped); }))
      << Describe(w.ra.states) << "/ " << Describe(w.rb.states);
}

std::string ReadFor(win::HANDLE h, size_t want) {
  std::string got;
  PumpUntil(
      [&] {
        char buf[512];
        win::DWORD n = 0;
        if (win::ReadComm(h, buf, sizeof buf, n, 0)) got.append(buf, n);
        return got.size() >= want;
      },
      5000);
  return got;
}

TEST_F(ModemCallTest, DataCallCarriesBytesBothWaysOnTheLentChannels) {
  Connect();
  win::HANDLE ha, hb;
  ASSERT_EQ(w.A().GetCommHandle(ha), 0);
  ASSERT_EQ(w.B().GetCommHandle(hb), 0);
  std::string toB("\x10\x03hello\r\nOK\r\n\0\xff", 14), toA("RING\r\nNO CARRIER", 16);
  for (int i = 0; i < 64; ++i) toB += static_cast<char>(i * 4);
  win::DWORD n = 0;
  ASSERT_TRUE(win::WriteComm(ha, toB.data(), static_cast<win::DWORD>(toB.size()), n, 1000));
  EXPECT_EQ(ReadFor(hb, toB.size()), toB);
  ASSERT_TRUE(win::WriteComm(hb, toA.data(), static_cast<win::DWORD>(toA.size()), n, 1000));
  EXPECT_EQ(ReadFor(ha, toA.size()), toA);
  // Result-code words inside the data are the call's: neither line saw a state change.
  EXPECT_TRUE(w.A().IsConnected());
  EXPECT_TRUE(w.B().IsConnected());

  // A hangs up; B's channel is B's, so B hears NO CARRIER there and hangs up in turn.
  ASSERT_EQ(w.A().Hangup(), 0);
  EXPECT_NE(ReadFor(hb, 1000).find("NO CARRIER"), std::string::npos);
  ASSERT_TRUE(w.Settle([&] { return w.A().CallHandle() == 0; }));
  EXPECT_FALSE(win::IsCommHandle(ha));  // the lent channel ended with the call
  ASSERT_EQ(w.B().Hangup(), 0);
  ASSERT_TRUE(w.Settle([&] { return w.B().CallHandle() == 0; }));
  EXPECT_EQ(w.ra.WithoutRings().back(), std::make_pair(lsDisconnected, -1));
  EXPECT_EQ(w.rb.WithoutRings().back(), std::make_pair(lsDisconnected, -1));

  // The lines are the provider's again: a second call goes through.
  w.ra = Recorder{};
  w.rb = Recorder{};
  w.ra.Attach(w.A());
  w.rb.Attach(w.B());
  Connect();
}

TEST_F(ModemCallTest, PassThroughLeavesEveryByteToTheApplication) {
  Connect();
  ASSERT_EQ(w.A().Passthrough(true), 0);
  win::HANDLE hb;
  ASSERT_EQ(w.B().GetCommHandle(hb), 0);
  const std::string words("\r\nNO CARRIER\r\nRING\r\n");  // what a modem says, sent as data
  win::DWORD n = 0;
  ASSERT_TRUE(win::WriteComm(hb, words.data(), static_cast<win::DWORD>(words.size()), n, 1000));
  w.Linger();  // the provider of line A reads nothing meanwhile
  EXPECT_TRUE(w.A().IsConnected());
  win::HANDLE ha;
  ASSERT_EQ(w.A().GetCommHandle(ha), 0);
  EXPECT_EQ(ReadFor(ha, words.size()), words);
  ASSERT_EQ(w.A().Hangup(), 0);  // the bearer comes back first, then the escape and ATH
  ASSERT_TRUE(w.Settle([&] { return w.A().CallHandle() == 0; })) << Describe(w.ra.states);
}

TEST_F(ModemCallTest, PhoneFreedInADataCallPutsTheModemOnHookForTheFarEnd) {
  Connect();
  w.rb.states.clear();
  w.DestroyPhone(0);  // its hang-up cannot finish: the line closes under it
  ASSERT_TRUE(w.Settle([&] { return w.B().CallHandle() == 0; })) << Describe(w.rb.states);
  EXPECT_EQ(w.rb.states, (StateLog{{lsRemotePartyDisconnected, -1}, {lsWaitingDisconnection, 0}, {lsDisconnected, -1}}))
      << Describe(w.rb.states);
}

TEST_F(ModemCallTest, ModemUnpluggedMidCallClosesItsLineAndEndsTheCallAtTheOtherEnd) {
  Connect();
  w.ra.states.clear();
  w.rb.states.clear();
  ASSERT_TRUE(w.Peer().Tell("unplug 1"));
  ASSERT_TRUE(w.Settle([&] { return w.rb.Saw(lsDeactivated) && w.A().CallHandle() == 0; }))
      << Describe(w.ra.states) << "/ " << Describe(w.rb.states);
  EXPECT_EQ(w.rb.states, (StateLog{{lsDeactivated, 0}})) << Describe(w.rb.states);
  EXPECT_EQ(w.B().Stage(), TLineInitializationStage::lsInitialized);
  EXPECT_EQ(w.ra.states.front(), std::make_pair(lsRemotePartyDisconnected, -1)) << Describe(w.ra.states);
  // Nothing hangs: the unplugged line refuses calls, the other one still makes them.
  EXPECT_NE(w.B().DialNumber("100"), 0);
  EXPECT_EQ(w.B().LineActive(1, true), 105);  // the device cannot be set up
  w.ra.states.clear();
  w.A().DialNumber("200");
  ASSERT_TRUE(w.Settle([&] { return w.A().CallHandle() == 0 && w.ra.Saw(lsDisconnected); })) << Describe(w.ra.states);
}

}  // namespace
}  // namespace modemtest
