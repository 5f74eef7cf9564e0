// The request timer under the fake clock: what each time-out does, the longer first period of a
// data answer, periods of replacing requests, late replies, the reply wait of Passthrough.
#include "PhoneFixture.h"

namespace phonetest {
namespace {

using namespace win::tapi;

// The clock stops at 9999 ms and then at 10001 ms, one millisecond either side of the 10000 ms
// request period, so both an early and a missing time-out fail. The error must leave no call
// handle behind, because the simulator still completes the call later.
TEST_F(PhoneTest, DialWithoutReplyTimesOutAndTheLateCallIsDropped) {
  Recorder rec;
  QvPhone& p = OpenPhone(rec, lineA);
  ex.WithholdReplies("lineMakeCall");
  ASSERT_EQ(p.DialNumber("555"), 0);
  Advance(9999);
  EXPECT_TRUE(rec.states.empty());
  Advance(2);
  EXPECT_EQ(rec.states, (StateLog{{lsError, 113}})) << Describe(rec.states);
  EXPECT_EQ(p.CallHandle(), 0u);
  rec.Clear();
  ex.ReleaseWithheld();  // the provider finishes the call after all
  Pump();
  EXPECT_TRUE(rec.states.empty()) << Describe(rec.states);
  EXPECT_EQ(p.CallHandle(), 0u);
  // The test never hangs up itself, so this one drop is the phone getting rid of a call whose
  // request it had already given up. Without it the exchange would keep a call on the line that
  // the phone does not know about.
  EXPECT_EQ(ex.RequestsOf("lineDrop").size(), 1u);
  EXPECT_EQ(ex.CurrentCall(lineA), 0u);
  EXPECT_EQ(p.DialNumber("555"), 0);  // and the line is free for the next call
  Pump();
  EXPECT_TRUE(p.IsConnected());
}

// `withheld` does double duty: it names the request whose reply is held back, and it selects both
// the set-up and the phone method in the test body. A new row with another request therefore needs
// its own branch there.
struct TimeoutCase {
  const char* name;
  const char* withheld;
  StateLog expected;  // after the time-out
};
// GoogleTest finds this by argument-dependent lookup; without it a failing case would be printed
// as raw bytes.
void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

class RequestTimeout : public PhoneTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(RequestTimeout, Acts) {
  const auto& c = GetParam();
  Recorder rec;
  QvPhone& p = OpenPhone(rec, lineA);
  p.SetAutoDisconnect(false);
  // The starting point depends on the request: an answer needs an offered call, a pick-up starts
  // from an idle line, and the others run on a connected call.
  std::string op = c.withheld;
  if (op == "lineAnswer") {
    ex.Offer(lineA, {"1", "A"});
    Pump();
  } else if (op != "lineMakeCall" && op != "lineDial") {
    CallOut(p);
  }
  rec.Clear();
  // Withholding starts only after the set-up, so that the calls made there still complete.
  ex.WithholdReplies(op);
  // An operation without a branch below keeps -999 and fails the assertion instead of passing
  // untested.
  int32_t started = -999;
  if (op == "lineAnswer")
    started = p.Answer();
  else if (op == "lineDial")
    started = p.PickUp();
  else if (op == "lineDrop")
    started = p.Hangup();
  else if (op == "lineBlindTransfer")
    started = p.Transfer("300");
  else if (op == "phoneSetHookSwitch")
    started = p.ExtDevHandSet()->SetMicSpeakerState(TMicSpeakerState::msMicOnSpeakerOff);
  ASSERT_EQ(started, 0);
  Pump();
  // The recorder only appends, so the length of this copy marks where the time-out's own states
  // begin.
  StateLog before = rec.states;
  Advance(10001);
  StateLog after(rec.states.begin() + before.size(), rec.states.end());
  EXPECT_EQ(after, c.expected) << Describe(rec.states);
}

// A transfer, drop or hook switch that gets no reply reports just the error. A pick-up or answer
// is hung up first, so the states of that hang-up precede the error, and a call that was offered
// but never connected ends in lsOfferedCallDropped rather than lsDisconnected.
const TimeoutCase kTimeouts[] = {
    {"Transfer_113_CallStays", "lineBlindTransfer", {{lsError, 113}}},
    {"PickUpDial_HangsUp", "lineDial", {{lsWaitingDisconnection, 0}, {lsDisconnected, -1}, {lsError, 113}}},
    {"Answer_HangsUp", "lineAnswer", {{lsWaitingDisconnection, 0}, {lsOfferedCallDropped, -1}, {lsError, 113}}},
    {"Drop_113", "lineDrop", {{lsError, 113}}},
    {"HookSwitch_113", "phoneSetHookSwitch", {{lsError, 113}}},
};

// The names become part of the test names, as in Timer/RequestTimeout.Acts/Drop_113, so they must
// be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Timer, RequestTimeout, ::testing::ValuesIn(kTimeouts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PhoneTest, TimedOutDropLeavesHangupAbleToRetry) {
  Recorder rec;
  QvPhone& p = OpenPhone(rec, lineA);
  CallOut(p);
  ex.WithholdReplies("lineDrop");
  ASSERT_EQ(p.Hangup(), 0);
  EXPECT_FALSE(p.IsConnected());
  Advance(10001);
  EXPECT_TRUE(p.IsConnected());  // the call is still there, and says so
  rec.Clear();
  // ReleaseWithheld is not called: this second drop is expected to get its reply although the
  // first one never did.
  ASSERT_EQ(p.Hangup(), 0);
  Pump();
  EXPECT_EQ(rec.states, (StateLog{{lsWaitingDisconnection, 0}, {lsDisconnected, -1}})) << Describe(rec.states);
}

// The first data answer gets 10000 + 40000 = 50000 ms, bracketed by 49999 and 50001. The dial that
// follows must fail after 10001 ms again, which shows the extension is not carried over.
TEST_F(PhoneTest, DataAnswerWaitsFortySecondsLongerOnce) {
  Recorder rec;
  QvPhone& p = OpenPhone(rec, lineA);
  p.cfSetMediaMode(TMediaMode::mmData);
  ex.Offer(lineA, {"1", "A"});
  Pump();
  ex.WithholdReplies("lineAnswer");
  ASSERT_EQ(p.Answer(), 0);
  rec.Clear();
  Advance(49999);
  EXPECT_TRUE(rec.states.empty()) << Describe(rec.states);
  Advance(2);
  ASSERT_FALSE(rec.states.empty());
  // Only the last state is compared, as the hang-up of the unanswered call may report its own
  // states before the error.
  EXPECT_EQ(rec.states.back(), std::make_pair(lsError, 113));
  rec.Clear();
  ex.WithholdReplies("lineMakeCall");
  ASSERT_EQ(p.DialNumber("555"), 0);
  Advance(10001);
  EXPECT_EQ(rec.states, (StateLog{{lsError, 113}})) << Describe(rec.states);
}

TEST_F(PhoneTest, ChangingTimeOutKeepsTheRunningPeriod) {
  Recorder rec;
  QvPhone& p = OpenPhone(rec, lineA);
  ex.WithholdReplies("lineMakeCall");
  ASSERT_EQ(p.DialNumber("555"), 0);
  // The new value is stored at once, but the timer already running still fires after the old 10000
  // ms.
  p.cfSetTimeOut(50000);
  Advance(10001);
  EXPECT_EQ(rec.states, (StateLog{{lsError, 113}}));
  EXPECT_EQ(p.TimeOut(), 50000u);
}

// The transfer starts at 0 and would expire at 10000 ms; the hang-up at 8000 ms moves the limit to
// 18000. So 10001 must be silent and 18001 must give one error, for the drop alone.
TEST_F(PhoneTest, AReplacingRequestGetsItsOwnPeriod) {
  Recorder rec;
  QvPhone& p = OpenPhone(rec, lineA);
  CallOut(p);
  ex.WithholdReplies("lineBlindTransfer");
  ex.WithholdReplies("lineDrop");
  ASSERT_EQ(p.Transfer("300"), 0);
  Advance(8000);
  ASSERT_EQ(p.Hangup(), 0);  // replaces the transfer
  rec.Clear();
  Advance(2001);
  EXPECT_TRUE(rec.states.empty()) << Describe(rec.states);
  Advance(8000);
  EXPECT_EQ(rec.states, (StateLog{{lsError, 113}})) << Describe(rec.states);
}

TEST_F(PhoneTest, PassthroughWithoutReplyGives113AndKeepsMonitoring) {
  Recorder ra, rb;
  QvPhone& a = OpenPhone(ra, lineA);
  QvPhone& b = OpenPhone(rb, lineB);
  CallAndAnswer(a, b);
  ex.WithholdReplies("lineSetCallParams");
  int64_t start = clock.NowMs();
  // Passthrough waits for the reply inside the call and returns the error itself, so the fake
  // clock moves on here without any Advance.
  EXPECT_EQ(b.Passthrough(true), 113);
  EXPECT_GE(clock.NowMs() - start, 10000);
  rb.Clear();
  ASSERT_EQ(a.GenerateDTMFDigits("4"), 0);
  Pump();
  EXPECT_EQ(rb.other, std::vector<std::string>{"digit:4"});
}

TEST_F(PhoneTest, NoDialToneHangupActsOnlyOnTheCallItWasPostedFor) {
  Recorder rec;
  QvPhone& p = OpenPhone(rec, lineA);
  CallOut(p);
  HCALL current = p.CallHandle();
  // The message carries a call handle, and one that differs from the current handle must be
  // ignored, or a late message could hang up the next call.
  win::PostMessage(p.WindowHandle, WM_QV_NODIALTONEHANGUP, current + 77, 0);  // an earlier call's
  Pump();
  EXPECT_TRUE(p.IsConnected());
  win::PostMessage(p.WindowHandle, WM_QV_NODIALTONEHANGUP, current, 0);
  Pump();
  EXPECT_EQ(p.CallHandle(), 0u);
}

TEST_F(PhoneTest, ClosingTheLineEndsThePendingRequest) {
  Recorder rec;
  QvPhone& p = OpenPhone(rec, lineA);
  ex.WithholdReplies("lineMakeCall");
  ASSERT_EQ(p.DialNumber("555"), 0);
  ASSERT_EQ(p.LineActive(lineA, false), 0);
  ASSERT_EQ(p.LineActive(lineA, true), 0);
  // Drops whatever closing and reopening reported, so that only a leftover time-out could fill the
  // log. The 20000 ms below are twice the normal period.
  rec.Clear();
  Advance(20000);
  EXPECT_TRUE(rec.states.empty()) << Describe(rec.states);
  EXPECT_EQ(p.DialNumber("555"), 0);
}

}  // namespace
}  // namespace phonetest
