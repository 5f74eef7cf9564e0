// End-to-end calls between two simulated lines, checked by the line-state sequences both
// phones report.
#include <unistd.h>

#include "PhoneFixture.h"
#include "win/Comm.h"

namespace phonetest {
namespace {

// The parentheses of this call keep the commas of a braced list from being taken as macro argument
// separators inside EXPECT_EQ.
StateLog Seq(std::initializer_list<std::pair<TLineState, int32_t>> s) { return StateLog(s); }

TEST_F(PhoneTest, DialAnswerHangupBetweenTwoLines) {
  Recorder ra, rb;
  QvPhone& a = OpenPhone(ra, lineA);
  QvPhone& b = OpenPhone(rb, lineB);

  ASSERT_EQ(a.DialNumber("200"), 0);
  EXPECT_EQ(a.CallHandle(), 0u);  // written when the request completes
  Pump();
  EXPECT_NE(a.CallHandle(), 0u);
  EXPECT_EQ(ra.states, Seq({{lsDialing, -1}, {lsProceeding, -1}})) << Describe(ra.states);
  EXPECT_EQ(rb.states, Seq({{lsOffering, -1}})) << Describe(rb.states);
  // The fields are the error code, number and name; the last two come from line A's configuration
  // in the fixture.
  EXPECT_EQ(rb.other, std::vector<std::string>{"callerid:0:100:Line A"});

  ASSERT_EQ(b.Answer(), 0);
  Pump();
  EXPECT_TRUE(a.IsConnected());
  EXPECT_TRUE(b.IsConnected());
  EXPECT_EQ(ra.states.back(), std::make_pair(lsConnected, -1));
  EXPECT_EQ(rb.states.back(), std::make_pair(lsConnected, -1));

  ra.Clear();
  rb.Clear();
  ASSERT_EQ(a.Hangup(), 0);
  EXPECT_FALSE(a.IsConnected());  // as soon as the hang-up starts
  Pump();
  EXPECT_EQ(ra.states, Seq({{lsWaitingDisconnection, 0}, {lsDisconnected, -1}})) << Describe(ra.states);
  // Nobody calls Hangup on B: with its automatic disconnect left as it was, B drops its own side
  // once the remote party has gone.
  EXPECT_EQ(rb.states, Seq({{lsRemotePartyDisconnected, -1}, {lsWaitingDisconnection, 0}, {lsDisconnected, -1}}))
      << Describe(rb.states);
  EXPECT_EQ(a.CallHandle(), 0u);
  EXPECT_EQ(b.CallHandle(), 0u);
  EXPECT_EQ(a.Stage(), TLineInitializationStage::lsLineOpened);
}

TEST_F(PhoneTest, RemoteHangupWaitsForOurDropBeforeIdle) {
  Recorder ra;
  QvPhone& a = OpenPhone(ra, lineA);
  // With automatic disconnect off, the phone reports the remote hang-up and then waits, which lets
  // the test look at the state between the two drops.
  a.SetAutoDisconnect(false);
  ASSERT_EQ(a.DialNumber("5551234"), 0);
  Pump();
  ASSERT_TRUE(a.IsConnected());
  DWORD call = ex.CurrentCall(lineA);
  ra.Clear();
  ex.RemoteHangup(call);
  Pump();
  EXPECT_EQ(ra.states, Seq({{lsRemotePartyDisconnected, -1}}));
  EXPECT_NE(a.CallHandle(), 0u);  // the call stays until we drop it
  ASSERT_EQ(a.Hangup(), 0);
  Pump();
  EXPECT_EQ(ra.states, Seq({{lsRemotePartyDisconnected, -1}, {lsWaitingDisconnection, 0}, {lsDisconnected, -1}}));
}

TEST_F(PhoneTest, IncomingCallWithCallerIdAnsweredByPickUp) {
  Recorder ra;
  QvPhone& a = OpenPhone(ra, lineA);
  DWORD call = ex.Offer(lineA, {"5550100", "ALICE"});
  ex.Ring(lineA, 1);
  ex.Ring(lineA, 2);
  Pump();
  EXPECT_EQ(ra.states, Seq({{lsOffering, -1}, {lsRing, 1}, {lsRing, 2}})) << Describe(ra.states);
  EXPECT_EQ(ra.other, std::vector<std::string>{"callerid:0:5550100:ALICE"});
  ASSERT_EQ(a.PickUp(), 0);  // an offered call is answered
  Pump();
  EXPECT_TRUE(a.IsConnected());
  // Checks the exchange's view of the very call that was offered, so a pick-up that placed a new
  // call instead would fail.
  EXPECT_EQ(ex.CallState(call), win::LINECALLSTATE_CONNECTED);
}

// A pick-up takes two requests, a lineMakeCall with empty text and then a lineDial with empty
// text, and reports lsConnected without dialing or proceeding states. Waiting for the dial tone is
// on to show that its "W" prefix, as in "W555" for an ordinary dial, is left out here.
TEST_F(PhoneTest, PickUpWithoutOfferedCallTakesTheLineOffHook) {
  Recorder ra;
  QvPhone& a = OpenPhone(ra, lineA);
  a.SetWaitForDialTone(true);
  ASSERT_EQ(a.PickUp(), 0);
  Pump();
  EXPECT_TRUE(a.IsConnected());
  EXPECT_EQ(ra.states, Seq({{lsConnected, -1}})) << Describe(ra.states);
  auto makes = ex.RequestsOf("lineMakeCall");
  ASSERT_EQ(makes.size(), 1u);
  EXPECT_EQ(makes[0].text, "");  // never "W"
  auto dials = ex.RequestsOf("lineDial");
  ASSERT_EQ(dials.size(), 1u);
  EXPECT_EQ(dials[0].text, "");
}

// The hang-up arrives between the two requests of a pick-up. If the phone still thought a pick-up
// was under way afterwards, the next DialNumber would go wrong: it must send "W555" in one
// lineMakeCall, with no lineDial.
TEST_F(PhoneTest, HangingUpAPickUpBeforeItsDialEndsThePickUp) {
  Recorder ra;
  QvPhone& a = OpenPhone(ra, lineA);
  a.SetWaitForDialTone(true);
  ex.WithholdReplies("lineDial");
  ASSERT_EQ(a.PickUp(), 0);
  Pump();
  ASSERT_NE(a.CallHandle(), 0u);  // off hook; the empty dial is still unanswered
  ASSERT_EQ(a.Hangup(), 0);       // replaces the dial request
  Pump();
  ASSERT_EQ(a.CallHandle(), 0u);
  // Forgets the pick-up's own lineMakeCall and lineDial, so the counts below cover the second call
  // only.
  ex.ClearRequests();
  ra.Clear();
  ASSERT_EQ(a.DialNumber("555"), 0);  // an ordinary call again, not a pick-up
  Pump();
  EXPECT_TRUE(a.IsConnected());
  auto makes = ex.RequestsOf("lineMakeCall");
  ASSERT_EQ(makes.size(), 1u);
  EXPECT_EQ(makes[0].text, "W555");
  EXPECT_TRUE(ex.RequestsOf("lineDial").empty());
  EXPECT_EQ(ra.states, Seq({{lsDialing, -1}, {lsProceeding, -1}, {lsConnected, -1}})) << Describe(ra.states);
}

// B hands its caller over without consulting line C first. B's call ends without
// lsWaitingDisconnection, since B requests no hang-up, and C is shown the caller A as its caller
// ID rather than the transferring line B.
TEST_F(PhoneTest, TransferHandsTheCallerToTheThirdLine) {
  sim::SimLineConfig c;
  c.number = "300";
  DWORD lineC = ex.AddLine(c);
  Recorder ra, rb, rc;
  QvPhone& a = OpenPhone(ra, lineA);
  QvPhone& b = OpenPhone(rb, lineB);
  QvPhone& cp = OpenPhone(rc, lineC);
  CallAndAnswer(a, b);
  rb.Clear();
  ASSERT_EQ(b.Transfer("300"), 0);
  Pump();
  EXPECT_EQ(rb.states, Seq({{lsDisconnected, -1}})) << Describe(rb.states);
  EXPECT_EQ(rc.states, Seq({{lsOffering, -1}}));
  EXPECT_EQ(rc.other, std::vector<std::string>{"callerid:0:100:Line A"});
  ASSERT_EQ(cp.Answer(), 0);
  Pump();
  EXPECT_TRUE(cp.IsConnected());
  EXPECT_TRUE(a.IsConnected());
}

TEST_F(PhoneTest, PassthroughCarriesBytesAndHangupRestoresBearerFirst) {
  Recorder ra, rb;
  QvPhone& a = OpenPhone(ra, lineA);
  QvPhone& b = OpenPhone(rb, lineB);
  a.cfSetMediaMode(TMediaMode::mmData);
  CallAndAnswer(a, b);
  ASSERT_EQ(a.Passthrough(true), 0);
  ASSERT_EQ(b.Passthrough(true), 0);
  win::HANDLE ha, hb;
  ASSERT_EQ(a.GetCommHandle(ha), 0);
  ASSERT_EQ(b.GetCommHandle(hb), 0);
  win::HANDLE again;
  EXPECT_EQ(a.GetCommHandle(again), 0);
  EXPECT_EQ(again, ha);  // cached for the call

  // The length is given explicitly because the string contains a zero byte, which would otherwise
  // cut it to 9 of its 11 bytes.
  const std::string bytes("\x10\x03hello\r\n\0\xff", 11);
  DWORD n = 0;
  ASSERT_TRUE(win::WriteComm(ha, bytes.data(), static_cast<DWORD>(bytes.size()), n, 0));
  std::string got(64, '\0');
  DWORD r = 0;
  ASSERT_TRUE(win::ReadComm(hb, got.data(), 64, r, 100));
  got.resize(r);
  EXPECT_EQ(got, bytes);

  ra.Clear();
  ex.ClearRequests();
  // Read before the hang-up, because the line no longer has this call as its current one
  // afterwards.
  DWORD callA = ex.CurrentCall(lineA);
  ASSERT_EQ(a.Hangup(), 0);
  Pump();
  // B is in passthrough as well and hangs up in turn, so the requests are narrowed to A's call
  // before they are counted.
  std::vector<sim::SimRequest> params;
  for (auto& r : ex.RequestsOf("lineSetCallParams"))
    if (r.target == callA) params.push_back(r);
  ASSERT_EQ(params.size(), 1u);
  EXPECT_EQ(params[0].a, win::LINEBEARERMODE_DATA);
  EXPECT_EQ(params[0].b, 0u);
  EXPECT_EQ(params[0].c, 111000u);
  EXPECT_EQ(ex.RequestsOf("lineDrop").size(), 2u);  // ours, after the restore, and the far end's
  EXPECT_EQ(ra.states, Seq({{lsWaitingDisconnection, 0}, {lsDisconnected, -1}})) << Describe(ra.states);
  EXPECT_FALSE(win::IsCommHandle(ha));  // the phone closed its handle when the call went idle
  win::HANDLE none;
  EXPECT_EQ(a.GetCommHandle(none), 161);
}

TEST_F(PhoneTest, DigitsAndFaxTonesOfTheRemoteArriveWhileMonitored) {
  Recorder ra, rb;
  QvPhone& a = OpenPhone(ra, lineA);
  QvPhone& b = OpenPhone(rb, lineB);
  CallAndAnswer(a, b);
  rb.Clear();
  ASSERT_EQ(a.GenerateDTMFDigits("12#"), 0);
  Pump();
  EXPECT_EQ(rb.other, (std::vector<std::string>{"digit:1", "digit:2", "digit:#"}));
  rb.Clear();
  // Passthrough and monitoring exclude each other: while it is on, A can still send the digit
  // successfully, but B reports nothing.
  ASSERT_EQ(b.Passthrough(true), 0);  // monitoring off
  EXPECT_EQ(a.GenerateDTMFDigits("9"), 0);
  Pump();
  EXPECT_TRUE(rb.other.empty());
  ASSERT_EQ(b.Passthrough(false), 0);  // and on again
  ex.RemoteTone(ex.CurrentCall(lineB), win::LINEMEDIAMODE_G3FAX);
  Pump();
  EXPECT_EQ(rb.other, std::vector<std::string>{"fax"});
}

TEST_F(PhoneTest, BusyLineWithAutoDisconnectHangsUp) {
  Recorder ra, rb;
  QvPhone& a = OpenPhone(ra, lineA);
  QvPhone& b = OpenPhone(rb, lineB);
  // An offered call that nobody has answered is enough to make the line busy for the next caller.
  ex.Offer(lineB, {"777", ""});  // line B is taken
  Pump();
  ASSERT_EQ(a.DialNumber("200"), 0);
  Pump();
  EXPECT_EQ(ra.states, Seq({{lsDialing, -1}, {lsProceeding, -1}, {lsBusy, -1}, {lsWaitingDisconnection, 0},
                            {lsDisconnected, -1}}))
      << Describe(ra.states);
  (void)b;
}

TEST_F(PhoneTest, NoDialToneHangsUpThroughThePostedMessage) {
  Recorder ra;
  QvPhone& a = OpenPhone(ra, lineA);
  // Turned off to show that a missing dial tone ends the call regardless of this setting. The
  // hang-up comes from a message the phone posts to itself, and Pump keeps dispatching until that
  // message and its consequences are handled.
  a.SetAutoDisconnect(false);
  ex.SetOutcome(lineA, sim::SimOutcome::NoDialTone);
  ASSERT_EQ(a.DialNumber("123"), 0);
  Pump();
  EXPECT_EQ(ra.states, Seq({{lsDialing, -1}, {lsNoDialTone, -1}, {lsWaitingDisconnection, 0}, {lsDisconnected, -1}}))
      << Describe(ra.states);
}

}  // namespace
}  // namespace phonetest

#include "serial/UnitQvSerialPort.h"

namespace phonetest {
namespace {

TEST_F(PhoneTest, LinkedSerialPortsCarryBytesUntilTheCallEnds) {
  Recorder ra, rb;
  QvPhone& a = OpenPhone(ra, lineA);
  QvPhone& b = OpenPhone(rb, lineB);
  a.cfSetMediaMode(TMediaMode::mmData);
  CallAndAnswer(a, b);
  auto portA = vcl::MakeOwned<UnitQvSerialPort::QvSerialPort>(nullptr);
  auto portB = vcl::MakeOwned<UnitQvSerialPort::QvSerialPort>(nullptr);
  portA->cfSetLinkedTo(&a);
  portB->cfSetLinkedTo(&b);
  ASSERT_EQ(portA->Open(), 0);
  ASSERT_EQ(portB->Open(), 0);
  std::string got;
  // Data may arrive in several pieces, so each one is appended and the whole is compared at the
  // end.
  portB->OnReceiveData = [&](vcl::TObject*, const void* data, uint32_t size, uint32_t&) {
    got.append(static_cast<const char*>(data), size);
  };
  portB->cfSetMonitorReceiveData(true);
  const std::string frame("\xff\x03\x10\x10\x10\x03", 6);
  ASSERT_EQ(portA->SendData(frame.data(), static_cast<uint32_t>(frame.size())), 0);
  // Allows up to 10 steps of 50 ms, 500 ms of fake time, and stops as soon as all six bytes are
  // in.
  for (int i = 0; i < 10 && got.size() < frame.size(); ++i) Advance(50);
  EXPECT_EQ(got, frame);
  // Only A's port is closed; B's stays open across the hang-up so that the send below meets an
  // open port whose call has ended.
  portA->Close();
  ASSERT_EQ(a.Hangup(), 0);
  Pump();
  EXPECT_EQ(portB->SendString("x"), 500);  // the call is gone
  // `got` is declared after the ports and so destroyed before them; clearing the handler keeps it
  // from being called with a dangling reference.
  portB->OnReceiveData = nullptr;
}

}  // namespace
}  // namespace phonetest

#include "win/Errors.h"

namespace phonetest {
namespace {

TEST_F(PhoneTest, OutsidePartyBytesArriveAndItsHangupEndsTheChannel) {
  Recorder rec;
  QvPhone& p = OpenPhone(rec, lineA);
  // Keeps the call, and with it the handle `h`, in place after the remote hang-up. The last read
  // then fails because the channel has ended, not because the phone has closed the handle.
  p.SetAutoDisconnect(false);
  CallOut(p);
  win::HANDLE h;
  ASSERT_EQ(p.GetCommHandle(h), 0);
  DWORD call = ex.CurrentCall(lineA);
  // No modem is attached to the line, so the test itself can take the far end of the data channel,
  // as a plain file descriptor, and play the outside party.
  int far = ex.DataPeer(call);
  ASSERT_GE(far, 0);
  const std::string bytes("CONNECT 9600\r\n\x10\x03", 16);
  ASSERT_EQ(::write(far, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  std::string got(64, '\0');
  DWORD n = 0;
  ASSERT_TRUE(win::ReadComm(h, got.data(), 64, n, 100));
  got.resize(n);
  EXPECT_EQ(got, bytes);
  ex.RemoteHangup(call);
  Pump();
  char c;
  // The earlier read has taken all 16 bytes, so nothing is left to return and the read reports the
  // broken pipe.
  EXPECT_FALSE(win::ReadComm(h, &c, 1, n, 100));
  EXPECT_EQ(win::GetLastError(), win::ERROR_BROKEN_PIPE);
}

}  // namespace
}  // namespace phonetest
