// Line and phone events: call state to line state, replies to the pending request, caller ID,
// fax tones, hook switches, other applications' calls, the provider closing the line, and what
// fires while the component is destroyed.
#include "PhoneFixture.h"
#include "win/Comm.h"

namespace phonetest {
namespace {

using namespace win::tapi;

// --- Call state -> line state -----------------------------------------------------------------

struct CallStateCase {
  const char* name;
  DWORD state, mode;
  bool autoDisconnect;
  StateLog first;  // the events that come first, in order
};
// GoogleTest finds this overload by argument type and prints the case name instead of the raw
// bytes of the structure.
void PrintTo(const CallStateCase& c, std::ostream* os) { *os << c.name; }

class CallStateToLineState : public PhoneTest, public ::testing::WithParamInterface<CallStateCase> {};

TEST_P(CallStateToLineState, Maps) {
  const auto& c = GetParam();
  Recorder rec;
  QvPhone& p = OpenPhone(rec, lineA);
  CallOut(p);
  // Drops the events of setting up the call, so the log starts with the one injected below.
  rec.Clear();
  p.SetAutoDisconnect(c.autoDisconnect);
  // The event is handed straight to the callback with the phone's own call handle. The simulated
  // exchange is bypassed, so states it might not produce in this order can be tested too.
  p.cfLINECALLBACK(p.CallHandle(), LINE_CALLSTATE, c.state, c.mode, 0);
  // Only the head of the log is compared, because an automatic hang-up can add further events. The
  // minimum keeps the range inside a log shorter than expected.
  StateLog head(rec.states.begin(), rec.states.begin() + std::min(rec.states.size(), c.first.size()));
  EXPECT_EQ(head, c.first) << Describe(rec.states);
  // An empty expectation matches the empty head of any log, so ignored states need this separate
  // check.
  if (c.first.empty()) {
    EXPECT_TRUE(rec.states.empty()) << Describe(rec.states);
  }
}

// For a disconnected call the mode selects the result: busy and no dial tone have line states of
// their own, while normal and no answer both count as the remote party leaving. With automatic
// disconnection on, busy and remote disconnect are followed at once by the wait for our own
// hang-up.
const CallStateCase kCallStates[] = {
    {"Proceeding", LINECALLSTATE_PROCEEDING, 0, false, {{lsProceeding, -1}}},
    {"Dialing", LINECALLSTATE_DIALING, 0, false, {{lsDialing, -1}}},
    {"Busy", LINECALLSTATE_BUSY, 0, false, {{lsBusy, -1}}},
    {"BusyAutoDisconnect", LINECALLSTATE_BUSY, 0, true, {{lsBusy, -1}, {lsWaitingDisconnection, 0}}},
    {"Connected", LINECALLSTATE_CONNECTED, 0, false, {{lsConnected, -1}}},
    {"DisconnectedNormal", LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NORMAL, false, {{lsRemotePartyDisconnected, -1}}},
    {"DisconnectedNoAnswer", LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NOANSWER, false,
     {{lsRemotePartyDisconnected, -1}}},
    {"DisconnectedAutoDisconnect", LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NORMAL, true,
     {{lsRemotePartyDisconnected, -1}, {lsWaitingDisconnection, 0}}},
    {"DisconnectedBusy", LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_BUSY, false, {{lsBusy, -1}}},
    {"DisconnectedNoDialTone", LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NODIALTONE, false, {{lsNoDialTone, -1}}},
    {"Idle", LINECALLSTATE_IDLE, 0, false, {{lsDisconnected, -1}}},
    {"RingbackIgnored", LINECALLSTATE_RINGBACK, 0, false, {}},
    {"AcceptedIgnored", LINECALLSTATE_ACCEPTED, 0, false, {}},
    {"DialtoneIgnored", LINECALLSTATE_DIALTONE, 0, false, {}},
};

INSTANTIATE_TEST_SUITE_P(Events, CallStateToLineState, ::testing::ValuesIn(kCallStates),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PhoneTest, DisconnectDuringOurOwnHangupIsNotARemoteDisconnect) {
  Recorder rec;
  QvPhone& p = OpenPhone(rec, lineA);
  CallOut(p);
  HCALL call = p.CallHandle();
  // Without the reply the drop stays pending, so the disconnect below arrives in the middle of our
  // own hang-up.
  ex.WithholdReplies("lineDrop");
  ASSERT_EQ(p.Hangup(), 0);
  rec.Clear();
  p.cfLINECALLBACK(call, LINE_CALLSTATE, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NORMAL, 0);
  EXPECT_TRUE(rec.states.empty()) << Describe(rec.states);
}

TEST_F(PhoneTest, OfferedCallGoingIdleIsDroppedAndClearsTheCall) {
  Recorder rec;
  QvPhone& p = OpenPhone(rec, lineA);
  DWORD call = ex.Offer(lineA, {"1", "A"});
  Pump();
  // The caller gives up before anyone answers, which takes the offered call to idle.
  ex.Abandon(call);
  Pump();
  // A call that was offered but never answered ends as dropped, not as disconnected.
  EXPECT_EQ(rec.states, (StateLog{{lsOffering, -1}, {lsOfferedCallDropped, -1}})) << Describe(rec.states);
  EXPECT_EQ(p.CallHandle(), 0u);
  // 110 reports that there is no offered call left to answer.
  EXPECT_EQ(p.Answer(), 110);
}

// --- A second call offered while ours is connected -------------------------------------------

TEST_F(PhoneTest, ACallOfferedWhileConnectedIsOfferedAndItsDropLeavesOurCall) {
  Recorder rec;
  QvPhone& p = OpenPhone(rec, lineA);
  CallOut(p);
  const HCALL ours = p.CallHandle();
  win::HANDLE h;
  // The data handle is taken before the second call arrives, so the check further down can tell
  // whether that call's end closed it.
  ASSERT_EQ(p.GetCommHandle(h), 0);
  rec.Clear();
  DWORD waiting = ex.Offer(lineA, {"300", "Carol"});
  Pump();
  // The second offer is reported, but the connected call remains the current one.
  EXPECT_EQ(rec.states, (StateLog{{lsOffering, -1}})) << Describe(rec.states);
  EXPECT_EQ(rec.other, std::vector<std::string>{"callerid:0:300:Carol"});
  ex.Abandon(waiting);
  Pump();
  EXPECT_EQ(rec.states, (StateLog{{lsOffering, -1}, {lsOfferedCallDropped, -1}})) << Describe(rec.states);
  EXPECT_TRUE(p.IsConnected());
  // The end of the waiting call must be matched by its handle. Treating it as ours would clear the
  // handle, the stage and the data connection of a call that is still up.
  EXPECT_EQ(p.CallHandle(), ours);
  EXPECT_EQ(p.Stage(), TLineInitializationStage::lsCallOpened);
  EXPECT_TRUE(win::IsCommHandle(h)) << "the connected call keeps its data handle";
  ASSERT_EQ(p.Hangup(), 0);
  Pump();
  // Our own call still ends in the normal way, so the dropped offer left nothing behind that
  // disturbs the hang-up.
  EXPECT_EQ(rec.states.back(), std::make_pair(lsDisconnected, -1)) << Describe(rec.states);
}

TEST_F(PhoneTest, ACallStillWaitingWhenOursEndsCanBeAnswered) {
  Recorder rec;
  QvPhone& p = OpenPhone(rec, lineA);
  CallOut(p);
  const HCALL first = p.CallHandle();
  ex.Offer(lineA, {"300", "Carol"});
  Pump();
  ASSERT_EQ(p.Hangup(), 0);
  Pump();
  EXPECT_EQ(rec.states.back(), std::make_pair(lsDisconnected, -1)) << Describe(rec.states);
  // The second call was offered before the hang-up and is not announced again, so the phone must
  // have kept its handle for this to succeed.
  ASSERT_EQ(p.Answer(), 0);
  Pump();
  EXPECT_TRUE(p.IsConnected());
  // A different handle shows that the waiting call was taken and not the old one revived.
  EXPECT_NE(p.CallHandle(), first);
  EXPECT_EQ(rec.states.back(), std::make_pair(lsConnected, -1)) << Describe(rec.states);
}

TEST_F(PhoneTest, EventsForAFreedPhoneFindNoCallbackInstance) {
  int reachedTheFreedPhone = 0;
  {
    // The phone lives only in this inner block; its destructor has run by the time the digits are
    // sent.
    auto gone = vcl::MakeOwned<QvPhone>(nullptr);
    // The counter is declared outside the block, so the captured reference would still be valid if
    // a late event did reach the handler.
    gone->OnDigitDetected = [&](vcl::TObject*, char) { ++reachedTheFreedPhone; };
  }
  Recorder rec;
  NewPhone(rec);
  // Instances are handed out in sequence and never reused: offer a digit to every one so far
  // and beyond. Only the live phone may hear it; the freed one's instances lead nowhere.
  for (DWORD instance = 0; instance < 100000; ++instance)
    gfLineCallBackLinkFunction(0, LINE_MONITORDIGITS, instance, '7', 0, 0);
  EXPECT_EQ(reachedTheFreedPhone, 0);
  // The live phone must have heard something; otherwise a sweep that missed every instance would
  // also leave the counter at zero.
  ASSERT_FALSE(rec.other.empty());
  for (const std::string& e : rec.other) EXPECT_EQ(e, "digit:7");
}

TEST_F(PhoneTest, ConnectedWithoutCallHandleIsReported) {
  Recorder rec;
  QvPhone& p = OpenPhone(rec, lineA);
  // A connected event with handle 0 gives the phone no call to work with, so it must end in the
  // error state and not in a connection.
  p.cfLINECALLBACK(0, LINE_CALLSTATE, LINECALLSTATE_CONNECTED, 0, 0);
  EXPECT_EQ(rec.states, (StateLog{{lsError, -1}}));
  // The text is compared exactly, spelling included.
  EXPECT_EQ(boxes.Messages(), std::vector<std::string>{"UNKNOW ERROR OCURRED"});
  EXPECT_EQ(p.LineState(), lsError);
}

// --- Other applications' calls on a monitored line --------------------------------------------

TEST_F(PhoneTest, CallsOfAnotherApplicationOnTheLineAreOnlyGivenBack) {
  Recorder ours, theirs;
  QvPhone& p = OpenPhone(ours, lineA);
  // Both phones have the same line open, so the first also gets events for calls that the second
  // makes.
  QvPhone& other = OpenPhone(theirs, lineA);
  CallOut(other);
  ASSERT_TRUE(other.IsConnected());
  EXPECT_TRUE(ours.states.empty()) << Describe(ours.states);
  // The first phone stays at the stage of an open line with no call; taking the foreign handle
  // would let it hang up a call that is not its own.
  EXPECT_EQ(p.Stage(), TLineInitializationStage::lsLineOpened);
  EXPECT_EQ(p.CallHandle(), 0u);
  // The far end leaves the other phone's call. The first phone must not answer this with a
  // disconnection of its own.
  ex.RemoteHangup(ex.CurrentCall(lineA));
  Pump();
  EXPECT_TRUE(ours.states.empty()) << Describe(ours.states);  // no remote disconnect, no auto hang-up
  EXPECT_EQ(theirs.states.back(), std::make_pair(lsDisconnected, -1));
}

TEST_F(PhoneTest, AnOfferedCallAnsweredByAnotherApplicationNeverConnectsUs) {
  Recorder theirs, ours;
  QvPhone& other = OpenPhone(theirs, lineA);  // opened first: it owns the calls offered to the line
  QvPhone& p = OpenPhone(ours, lineA);
  ex.Offer(lineA, {"1", "A"});
  Pump();
  ASSERT_EQ(other.Answer(), 0);
  Pump();
  ASSERT_TRUE(other.IsConnected());
  EXPECT_FALSE(p.IsConnected());
  EXPECT_EQ(p.Stage(), TLineInitializationStage::lsLineOpened);
  // The offer was announced to both phones, but the connection belongs to the one that answered.
  // This phone sees no connected state.
  EXPECT_EQ(ours.states, (StateLog{{lsOffering, -1}})) << Describe(ours.states);
  ASSERT_EQ(other.Hangup(), 0);
  Pump();
  // When the call finally goes idle, the phone that did not answer closes its offer as dropped,
  // although the call was connected elsewhere in the meantime.
  EXPECT_EQ(ours.states, (StateLog{{lsOffering, -1}, {lsOfferedCallDropped, -1}})) << Describe(ours.states);
}

TEST_F(PhoneTest, ForeignIdleLeavesOurCallAndItsDataHandle) {
  Recorder rec;
  QvPhone& p = OpenPhone(rec, lineA);
  CallOut(p);
  win::HANDLE h;
  ASSERT_EQ(p.GetCommHandle(h), 0);
  rec.Clear();
  HCALL ours = p.CallHandle();
  // Adding 1000 gives a handle that is not this phone's call. The three events run a foreign call
  // from connected to idle, and a handler that ignored the handle would report states and close
  // our data handle.
  p.cfLINECALLBACK(ours + 1000, LINE_CALLSTATE, LINECALLSTATE_CONNECTED, 0, 0);
  p.cfLINECALLBACK(ours + 1000, LINE_CALLSTATE, LINECALLSTATE_DISCONNECTED, LINEDISCONNECTMODE_NORMAL, 0);
  p.cfLINECALLBACK(ours + 1000, LINE_CALLSTATE, LINECALLSTATE_IDLE, 0, 0);
  EXPECT_TRUE(rec.states.empty()) << Describe(rec.states);
  EXPECT_EQ(p.CallHandle(), ours);
  EXPECT_TRUE(p.IsConnected());
  EXPECT_TRUE(win::IsCommHandle(h));
}

// --- Replies to the pending request -----------------------------------------------------------

struct ReplyCase {
  const char* name;
  // Names the request and also selects, in the test body, the operation that sends it. The form
  // with the pickup prefix is a label for this test: the failing request is lineMakeCall, but it
  // is started by PickUp.
  const char* op;    // the request whose reply fails
  win::LONG error;
  StateLog expected;  // events after the operation is started
  bool connectedAfter;
};
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class ReplyAction : public PhoneTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyAction, Acts) {
  const auto& c = GetParam();
  Recorder rec, far;
  QvPhone& p = OpenPhone(rec, lineA);
  // Copied into a string so that the comparisons below compare text and not pointers.
  std::string op = c.op;
  // Keeps automatic hang-ups out of the log, so a disconnection that appears there was caused by
  // the failed reply.
  p.SetAutoDisconnect(false);
  if (op == "lineAnswer") {
    ex.Offer(lineA, {"1", "A"});
    Pump();
    rec.Clear();
    // The failure is planted before the operation starts. The operation itself returns 0, and the
    // error arrives with the reply during Pump.
    ex.FailReply(op, c.error);
    ASSERT_EQ(p.Answer(), 0);
  } else if (op == "lineMakeCall" || op == "lineDial" || op == "pickup:lineMakeCall") {
    // PickUp sends lineMakeCall and then lineDial, so the two pickup cases fail it at different
    // steps: before there is a call, and after one exists that has to be hung up again.
    ex.FailReply(op == "lineDial" ? "lineDial" : "lineMakeCall", c.error);
    ASSERT_EQ(op == "lineMakeCall" ? p.DialNumber("555") : p.PickUp(), 0);
  } else {
    CallOut(p);
    rec.Clear();
    if (op == "lineSetCallParams") {
      // Passthrough changes the call parameters, which gives Hangup something to restore before it
      // drops the call. The restoring request is the one made to fail.
      ASSERT_EQ(p.Passthrough(true), 0);
      ex.FailReply(op, c.error);
      ASSERT_EQ(p.Hangup(), 0);
    } else if (op == "lineDrop") {
      ex.FailReply(op, c.error);
      ASSERT_EQ(p.Hangup(), 0);
    } else if (op == "lineBlindTransfer") {
      ex.FailReply(op, c.error);
      ASSERT_EQ(p.Transfer("300"), 0);
    } else if (op == "phoneSetHookSwitch") {
      ex.FailReply(op, c.error);
      ASSERT_EQ(p.ExtDevHandSet()->SetMicSpeakerState(TMicSpeakerState::msMicOnSpeakerOff), 0);
    }
  }
  Pump();
  // The order counts as well: a failed answer reports 109 before it hangs up, while a failed dial
  // after pickup reports 108 only once the line is down.
  EXPECT_EQ(rec.states, c.expected) << Describe(rec.states);
  EXPECT_EQ(p.IsConnected(), c.connectedAfter);
}

// The same request can give different codes. For lineMakeCall an unavailable call gives 107, an
// invalid address 155 and another error 108. A failed drop or transfer leaves the call connected,
// and a failure to restore the call parameters is not reported, since the drop goes ahead anyway.
const ReplyCase kReplies[] = {
    {"Dial_CallUnavail_107", "lineMakeCall", LINEERR_CALLUNAVAIL, {{lsError, 107}}, false},
    {"Dial_InvalAddress_155", "lineMakeCall", LINEERR_INVALADDRESS, {{lsError, 155}}, false},
    {"Dial_Other_108", "lineMakeCall", LINEERR_OPERATIONFAILED, {{lsError, 108}}, false},
    {"Transfer_Fails_CallStays", "lineBlindTransfer", LINEERR_OPERATIONFAILED, {{lsError, 108}}, true},
    {"PickUp_MakeCallFailure_Told_107", "pickup:lineMakeCall", LINEERR_CALLUNAVAIL, {{lsError, 107}}, false},
    {"PickUp_DialFailure_HangsUp_108", "lineDial", LINEERR_OPERATIONFAILED,
     {{lsWaitingDisconnection, 0}, {lsDisconnected, -1}, {lsError, 108}}, false},
    {"Answer_Failure_109_ThenHangup", "lineAnswer", LINEERR_OPERATIONFAILED,
     {{lsError, 109}, {lsWaitingDisconnection, 0}, {lsOfferedCallDropped, -1}}, false},
    {"Restore_Failure_StillDrops", "lineSetCallParams", LINEERR_OPERATIONFAILED,
     {{lsWaitingDisconnection, 0}, {lsDisconnected, -1}}, false},
    {"Drop_Failure_111_CallBack", "lineDrop", LINEERR_OPERATIONFAILED, {{lsWaitingDisconnection, 0}, {lsError, 111}},
     true},
    {"HookSwitch_Failure_156", "phoneSetHookSwitch", PHONEERR_OPERATIONFAILED, {{lsError, 156}}, true},
};

INSTANTIATE_TEST_SUITE_P(Events, ReplyAction, ::testing::ValuesIn(kReplies),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PhoneTest, FailedDropLeavesHangupAbleToRetry) {
  Recorder rec;
  QvPhone& p = OpenPhone(rec, lineA);
  CallOut(p);
  // First kind of failure: the call itself fails, Hangup returns 111 and no reply follows.
  ex.FailSync("lineDrop", LINEERR_OPERATIONFAILED);
  EXPECT_EQ(p.Hangup(), 111);
  EXPECT_TRUE(p.IsConnected());
  // Second kind: the request is accepted, so Hangup returns 0 and the failure comes later with the
  // reply. In both cases the phone must go back to connected, or the third attempt would be
  // refused.
  ex.FailReply("lineDrop", LINEERR_OPERATIONFAILED);
  EXPECT_EQ(p.Hangup(), 0);
  Pump();
  EXPECT_TRUE(p.IsConnected());
  rec.Clear();
  EXPECT_EQ(p.Hangup(), 0);
  Pump();
  // The retry produces the full normal sequence, with nothing left over from the two failed
  // attempts.
  EXPECT_EQ(rec.states, (StateLog{{lsWaitingDisconnection, 0}, {lsDisconnected, -1}})) << Describe(rec.states);
  EXPECT_EQ(p.CallHandle(), 0u);
}

// --- Caller ID ----------------------------------------------------------------------------------

struct CallerIdCase {
  const char* name;
  DWORD flags;
  std::string number, callerName;
  // The fault is applied to the structure that carries the caller's number and name.
  win::TapiStructFault fault;
  std::string expected;
};
void PrintTo(const CallerIdCase& c, std::ostream* os) { *os << c.name; }

class CallerId : public PhoneTest, public ::testing::WithParamInterface<CallerIdCase> {};

TEST_P(CallerId, Reports) {
  const auto& c = GetParam();
  Recorder rec;
  OpenPhone(rec, lineA);
  if (c.fault != win::TapiStructFault::None) ex.InjectStructFault("lineGetCallInfo", c.fault, 10);
  ex.Offer(lineA, {c.number, c.callerName, c.flags});
  Pump();
  // The fatal check protects the index below and requires exactly one report per offered call, for
  // failures too.
  ASSERT_EQ(rec.other.size(), 1u);
  EXPECT_EQ(rec.other[0], c.expected);
}

// Long enough to need a second read with a larger buffer. It has to be defined before the table,
// which copies it during initialization.
const std::string kLongName(600, 'N');
// The flags are compared as a whole value, not bit by bit. 0x01 alone gives 153 and 0x40 alone
// 154, but 0x41 equals neither, so the number and name are read and reported with code 0. An
// offset outside the structure gives 153, and a needed size that never stops growing gives -1.
const CallerIdCase kCallerIds[] = {
    {"NameAndAddress", 0x0C, "5550100", "ALICE", win::TapiStructFault::None, "callerid:0:5550100:ALICE"},
    {"Blocked_153", 0x01, "5550100", "ALICE", win::TapiStructFault::None, "callerid:153::"},
    {"OutOfArea_153", 0x02, "5550100", "ALICE", win::TapiStructFault::None, "callerid:153::"},
    {"Unknown_153", 0x20, "", "", win::TapiStructFault::None, "callerid:153::"},
    {"Unavail_154", 0x40, "", "", win::TapiStructFault::None, "callerid:154::"},
    {"CombinationGoesOn", 0x41, "77", "B", win::TapiStructFault::None, "callerid:0:77:B"},
    {"ZeroGoesOn", 0, "77", "", win::TapiStructFault::None, "callerid:0:77:"},
    {"LongNameGrowsTheBuffer", 0x0C, "1", kLongName, win::TapiStructFault::None, "callerid:0:1:" + kLongName},
    {"OffsetOutsideStructure_153", 0x0C, "1", "X", win::TapiStructFault::OffsetBeyondUsed, "callerid:153::"},
    {"EndlessGrowthCapped", 0x0C, "1", "X", win::TapiStructFault::NeededAlwaysGrows, "callerid:-1::"},
};

INSTANTIATE_TEST_SUITE_P(Events, CallerId, ::testing::ValuesIn(kCallerIds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PhoneTest, CallerIdReadFailureCarriesTheRawResult) {
  Recorder rec;
  QvPhone& p = OpenPhone(rec, lineA);
  ex.Offer(lineA, {"1", "A"});
  // The caller's data is read when the event is delivered, so a failure planted after the offer
  // and before Pump still hits it.
  ex.FailSync("lineGetCallInfo", LINEERR_OPERATIONFAILED);
  Pump();
  ASSERT_EQ(rec.other.size(), 1u);
  // The library's own error value is passed through here, not one of the phone's codes.
  EXPECT_EQ(rec.other[0], "callerid:" + std::to_string(LINEERR_OPERATIONFAILED) + "::");
  p.OnCallerID = nullptr;
  rec.Clear();
  ex.Offer(lineA, {"2", "B"});  // without a handler nothing is read
  Pump();
  EXPECT_TRUE(rec.other.empty());
}

// --- Fax tones and hook switches ----------------------------------------------------------------

TEST_F(PhoneTest, FaxTonesAtMostOncePerThreeSeconds) {
  Recorder rb;
  // The line gets the second fax mode before it is opened, so that tones of both kinds can be
  // reported.
  ex.LineConfig(lineB).mediaModes |= LINEMEDIAMODE_G4FAX;
  QvPhone& b = OpenPhone(rb, lineB);
  ex.Offer(lineB, {"1", "A"});
  Pump();
  ASSERT_EQ(b.Answer(), 0);
  Pump();
  DWORD call = ex.CurrentCall(lineB);
  rb.Clear();
  // At 0 the tone is reported; at 1000 and 2000 it is too early, whichever fax mode it has. At
  // 3001 it is reported again, although the last tone was only 1001 earlier: the wait runs from
  // the last report, and suppressed tones do not extend it. At 3501 the tone is not a fax tone,
  // and at 6502 the wait is over again.
  struct Step {
    int64_t advance;
    DWORD mode;
    bool fires;
  } steps[] = {
      {0, LINEMEDIAMODE_G3FAX, true},     {1000, LINEMEDIAMODE_G3FAX, false}, {1000, LINEMEDIAMODE_G4FAX, false},
      {1001, LINEMEDIAMODE_G3FAX, true},  {500, LINEMEDIAMODE_DATAMODEM, false}, {3001, LINEMEDIAMODE_G4FAX, true},
  };
  size_t fired = 0;
  for (const auto& s : steps) {
    clock.Advance(s.advance);
    ex.RemoteTone(call, s.mode);
    Pump();
    if (s.fires) ++fired;
    // The count is cumulative, so a report too many or too few shows at the step where it happens.
    EXPECT_EQ(rb.other.size(), fired) << "after +" << s.advance;
  }
}

TEST_F(PhoneTest, HookSwitchChangesAreReportedOnceEach) {
  Recorder rec;
  OpenPhone(rec, lineA);
  // On-hook is set twice in a row. The repeat still raises the handset event but not a second hook
  // event, because the hook state did not change.
  for (DWORD mode : {PHONEHOOKSWITCHMODE_MIC, PHONEHOOKSWITCHMODE_ONHOOK, PHONEHOOKSWITCHMODE_ONHOOK}) {
    ex.SetHook(lineA, PHONEHOOKSWITCHDEV_HANDSET, mode);
    Pump();
  }
  ex.SetHook(lineA, PHONEHOOKSWITCHDEV_SPEAKER, PHONEHOOKSWITCHMODE_SPEAKER);
  Pump();
  // The speaker device raises only its own event; the hook events belong to the handset.
  EXPECT_EQ(rec.other, (std::vector<std::string>{"handset", "hook:off", "handset", "hook:on", "handset", "aux"}));
}

// --- The provider closes the line ---------------------------------------------------------------

TEST_F(PhoneTest, LineCloseTearsDownAndTheLineCanBeActivatedAgain) {
  Recorder rec;
  QvPhone& p = OpenPhone(rec, lineA);
  CallOut(p);
  win::HANDLE h;
  ASSERT_EQ(p.GetCommHandle(h), 0);
  rec.Clear();
  ex.ProviderClose(lineA);
  Pump();
  // One deactivation is the whole report. The call that was up gets no disconnected state of its
  // own.
  EXPECT_EQ(rec.states, (StateLog{{lsDeactivated, 0}})) << Describe(rec.states);
  EXPECT_FALSE(p.IsActive());
  EXPECT_EQ(p.CallHandle(), 0u);
  // The handle was obtained before the close, so this shows that the teardown also ended the data
  // connection.
  EXPECT_FALSE(win::IsCommHandle(h));
  // Activating the same line again works only if the teardown cleared the old line and call; the
  // dialing below then proves that the phone is fully usable.
  EXPECT_EQ(p.LineActive(lineA, true), 0);
  EXPECT_TRUE(p.IsActive());
  EXPECT_EQ(p.DialNumber("555"), 0);
  Pump();
  EXPECT_TRUE(p.IsConnected());
}

// --- Destruction --------------------------------------------------------------------------------

TEST_F(PhoneTest, DestructionSuppressesLineStatesButNotDigits) {
  Recorder rec;
  QvPhone* p = &OpenPhone(rec, lineA);
  CallOut(*p);
  DWORD call = ex.CurrentCall(lineA);
  rec.Clear();
  ex.RemoteDigit(call, '7');  // still queued when the destructor turns the queue
  // Destroys the phone, so p dangles from here on and only the recorder and the exchange are used.
  phones.clear();
  EXPECT_TRUE(rec.states.empty()) << Describe(rec.states);
  EXPECT_EQ(rec.other, std::vector<std::string>{"digit:7"});
  EXPECT_FALSE(ex.LineOpen(lineA));
  EXPECT_EQ(ex.CallState(call), 0u);  // the call went with the line
}

struct DestructionCase {
  const char* name;
  // Receives the exchange, the open line and the connected call, so a case can raise its event on
  // whichever it needs.
  std::function<void(sim::SimExchange&, DWORD line, DWORD call)> queue;  // queued before the destructor runs
  std::vector<std::string> other;  // what still fires; no line state ever does
};
void PrintTo(const DestructionCase& c, std::ostream* os) { *os << c.name; }

class EventsWhileDestroyed : public PhoneTest, public ::testing::WithParamInterface<DestructionCase> {};

TEST_P(EventsWhileDestroyed, FireOrNot) {
  const auto& c = GetParam();
  Recorder rec;
  QvPhone& p = OpenPhone(rec, lineA);
  // A remote hang-up must not start a hang-up of ours, which would mix further activity into the
  // destruction.
  p.SetAutoDisconnect(false);
  CallOut(p);
  rec.Clear();
  // There is no Pump after this, so the event is still queued when the destructor runs and is
  // delivered from there.
  c.queue(ex, lineA, ex.CurrentCall(lineA));
  phones.clear();
  EXPECT_TRUE(rec.states.empty()) << Describe(rec.states);
  EXPECT_EQ(rec.other, c.other);
}

// Suppression follows the kind of event. Line states and fax tones stay silent during destruction,
// while caller ID, hook switch and device events still reach their handlers, so those handlers
// must expect a phone that is being destroyed.
const DestructionCase kDestruction[] = {
    {"FaxToneSuppressed", [](auto& ex, DWORD, DWORD call) { ex.RemoteTone(call, LINEMEDIAMODE_G3FAX); }, {}},
    {"RemoteHangupSuppressed", [](auto& ex, DWORD, DWORD call) { ex.RemoteHangup(call); }, {}},
    {"RingSuppressed", [](auto& ex, DWORD line, DWORD) { ex.Ring(line, 1); }, {}},
    {"CallerIdFires", [](auto& ex, DWORD line, DWORD) { ex.Offer(line, {"9", "Z"}); }, {"callerid:0:9:Z"}},
    {"HookSwitchFires",
     [](auto& ex, DWORD line, DWORD) { ex.SetHook(line, PHONEHOOKSWITCHDEV_HANDSET, PHONEHOOKSWITCHMODE_MIC); },
     {"handset", "hook:off"}},
    {"SpeakerSwitchFires",
     [](auto& ex, DWORD line, DWORD) { ex.SetHook(line, PHONEHOOKSWITCHDEV_SPEAKER, PHONEHOOKSWITCHMODE_SPEAKER); },
     {"aux"}},
};

INSTANTIATE_TEST_SUITE_P(Destruction, EventsWhileDestroyed, ::testing::ValuesIn(kDestruction),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace phonetest
