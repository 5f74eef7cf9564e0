// The order in which each call operation refuses: line not active, a call, no call, offering or
// ringing, busy / pending / waiting for the disconnection.
#include "PhoneFixture.h"

namespace phonetest {
namespace {

// Puts a phone into a given state, runs one call operation on it and compares the returned code
// with a table row. Where several reasons to refuse hold at once, the rows fix which one wins.
// States that would pass in a moment are held by telling the exchange to withhold a reply. The
// busy states need the operation to start inside another one, so it runs from an event handler.
// Two plain tests at the end check that a refused or failed dial leaves nothing behind that blocks
// the next.
enum class Op { Dial, Transfer, PickUp, Answer, Dtmf, PassthroughOn, Hangup };
// Offering has a call that can be answered, Ringing only the ring. DialPending has a request under
// way but no call yet, so Transfer gives 161 there, while ConnectedPending has both a call and a
// request and gives 160.
enum class Setup { NotActive, Idle, Connected, Offering, Ringing, DialPending, Waiting, ConnectedPending, Busy, ConnectedBusy };

struct RefusalCase {
  const char* name;
  Op op;
  Setup setup;
  int32_t expected;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RefusalCase. Failures then print the row's name instead of raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

int32_t RunOp(QvPhone& p, Op op) {
  switch (op) {
    case Op::Dial: return p.DialNumber("555");
    case Op::Transfer: return p.Transfer("300");
    case Op::PickUp: return p.PickUp();
    case Op::Answer: return p.Answer();
    case Op::Dtmf: return p.GenerateDTMFDigits("1");
    case Op::PassthroughOn: return p.Passthrough(true);
    case Op::Hangup: return p.Hangup();
  }
  // Matches no expected code, so an Op without a branch above fails its row.
  return -999;
}

class Refusal : public PhoneTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, RefusesInOrder) {
  const RefusalCase& c = GetParam();
  Recorder rec;
  QvPhone* p = nullptr;
  auto connected = [&] {
    p = &OpenPhone(rec, lineA);
    CallOut(*p);
    ASSERT_TRUE(p->IsConnected());
  };
  // Keeps this value if the handler of the busy setups never runs, which then fails the
  // comparison.
  int32_t got = -999;
  switch (c.setup) {
    case Setup::NotActive:
      p = &NewPhone(rec);
      break;
    case Setup::Idle:
      p = &OpenPhone(rec, lineA);
      break;
    case Setup::Connected:
      connected();
      break;
    case Setup::Offering:
      p = &OpenPhone(rec, lineA);
      ex.Offer(lineA, {"9", "X"});
      Pump();
      break;
    case Setup::Ringing:
      p = &OpenPhone(rec, lineA);
      ex.Ring(lineA, 1);
      Pump();
      break;
    case Setup::DialPending:
      p = &OpenPhone(rec, lineA);
      // Has to come before the dial, or the reply would arrive in the Pump and nothing would be
      // pending.
      ex.WithholdReplies("lineMakeCall");
      ASSERT_EQ(p->DialNumber("555"), 0);
      Pump();
      break;
    case Setup::Waiting:
      connected();
      // With the reply to the drop held back, the phone still has its call but is already waiting
      // for the end of it.
      ex.WithholdReplies("lineDrop");
      ASSERT_EQ(p->Hangup(), 0);
      Pump();
      break;
    case Setup::ConnectedPending:
      connected();
      // The transfer stays unanswered while the call remains connected, so digits can still be
      // sent but a second transfer cannot.
      ex.WithholdReplies("lineBlindTransfer");
      ASSERT_EQ(p->Transfer("300"), 0);
      Pump();
      break;
    case Setup::Busy:
    case Setup::ConnectedBusy:
      // The operation runs from a handler while another operation of the phone turns the queue.
      if (c.setup == Setup::Busy) {
        p = &OpenPhone(rec, lineA);
      } else {
        connected();
        // Holds Passthrough in its wait for the reply, so that the hook change is delivered while
        // it is still running.
        ex.WithholdReplies("lineSetCallParams");
      }
      p->OnExtDevHandsetChanged = [&](vcl::TObject*) { got = RunOp(*p, c.op); };
      // Queued before the outer operation starts and deliberately not pumped here. Delivered now,
      // the handler would find the phone free, and a nested dial would return 0 instead of 160.
      ex.SetHook(lineA, win::PHONEHOOKSWITCHDEV_HANDSET, win::PHONEHOOKSWITCHMODE_MIC);
      if (c.setup == Setup::Busy)
        p->DialNumber("555");
      else
        p->Passthrough(true);
      Pump();
      EXPECT_EQ(got, c.expected);
      // The operation has already run in the handler; going on would run it a second time, in a
      // different state.
      return;
  }
  EXPECT_EQ(RunOp(*p, c.op), c.expected);
}

// Read the rows of one setup together to see the order of the checks. In Waiting, Dial gives 158
// because the call still exists, Transfer gives 160 because of the wait, Dtmf gives 161 as if
// there were no call, and Hangup gives 0 because it is already under way.
const RefusalCase kCases[] = {
    {"Dial_NotActive_157", Op::Dial, Setup::NotActive, 157},
    {"Dial_Connected_158", Op::Dial, Setup::Connected, 158},
    {"Dial_Offering_159", Op::Dial, Setup::Offering, 159},
    {"Dial_Ringing_159", Op::Dial, Setup::Ringing, 159},
    {"Dial_Pending_160", Op::Dial, Setup::DialPending, 160},
    {"Dial_Busy_160", Op::Dial, Setup::Busy, 160},
    {"Dial_WaitingHasCall_158", Op::Dial, Setup::Waiting, 158},
    {"Dial_Idle_Sent", Op::Dial, Setup::Idle, 0},
    {"Transfer_NotActive_157", Op::Transfer, Setup::NotActive, 157},
    {"Transfer_NoCall_161", Op::Transfer, Setup::Idle, 161},
    {"Transfer_PendingDialNoCall_161", Op::Transfer, Setup::DialPending, 161},
    {"Transfer_Waiting_160", Op::Transfer, Setup::Waiting, 160},
    {"Transfer_Pending_160", Op::Transfer, Setup::ConnectedPending, 160},
    {"Transfer_Busy_160", Op::Transfer, Setup::ConnectedBusy, 160},
    {"Transfer_Connected_Sent", Op::Transfer, Setup::Connected, 0},
    {"PickUp_NotActive_157", Op::PickUp, Setup::NotActive, 157},
    {"PickUp_Connected_158", Op::PickUp, Setup::Connected, 158},
    {"PickUp_Pending_160", Op::PickUp, Setup::DialPending, 160},
    {"PickUp_Busy_160", Op::PickUp, Setup::Busy, 160},
    {"PickUp_Offering_Answers", Op::PickUp, Setup::Offering, 0},
    {"Answer_NotActive_157", Op::Answer, Setup::NotActive, 157},
    {"Answer_Connected_158", Op::Answer, Setup::Connected, 158},
    {"Answer_NoOffer_110", Op::Answer, Setup::Idle, 110},
    {"Answer_PendingNoOffer_110", Op::Answer, Setup::DialPending, 110},
    {"Answer_Offering_Sent", Op::Answer, Setup::Offering, 0},
    {"Dtmf_NoCall_161", Op::Dtmf, Setup::Idle, 161},
    {"Dtmf_Waiting_161", Op::Dtmf, Setup::Waiting, 161},
    {"Dtmf_WhilePending_Works", Op::Dtmf, Setup::ConnectedPending, 0},
    {"Dtmf_NotActive_161", Op::Dtmf, Setup::NotActive, 161},
    {"Passthrough_NoCall_161", Op::PassthroughOn, Setup::Idle, 161},
    {"Passthrough_Waiting_161", Op::PassthroughOn, Setup::Waiting, 161},
    {"Passthrough_Pending_160", Op::PassthroughOn, Setup::ConnectedPending, 160},
    {"Passthrough_Busy_160", Op::PassthroughOn, Setup::ConnectedBusy, 160},
    {"Passthrough_Connected_Done", Op::PassthroughOn, Setup::Connected, 0},
    {"Hangup_NoCall_NothingToDo", Op::Hangup, Setup::Idle, 0},
    {"Hangup_Waiting_NothingToDo", Op::Hangup, Setup::Waiting, 0},
};

// The row names become test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(CallOperations, Refusal, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The refusal comes before anything is sent: the exchange must not have seen a lineMakeCall.
TEST_F(PhoneTest, DialWhileTheLineRingsKeepsNothingPending) {
  Recorder rec;
  QvPhone& p = OpenPhone(rec, lineA);
  ex.Ring(lineA, 1);
  Pump();
  EXPECT_EQ(p.DialNumber("1"), 159);
  EXPECT_TRUE(ex.RequestsOf("lineMakeCall").empty());
}

// Each error is scripted for one dial only, so the second dial of a round succeeds. Had the failed
// one stayed pending, the second would return 160.
TEST_F(PhoneTest, SynchronousDialFailuresMapToCodes) {
  struct Case {
    win::LONG error;
    int32_t code;
  } cases[] = {{win::LINEERR_INVALADDRESS, 155}, {win::LINEERR_INVALMEDIAMODE, 162}, {win::LINEERR_OPERATIONFAILED, 108}};
  Recorder rec;
  QvPhone& p = OpenPhone(rec, lineA);
  for (const auto& c : cases) {
    ex.FailSync("lineMakeCall", c.error);
    EXPECT_EQ(p.DialNumber("1"), c.code);
    EXPECT_EQ(p.DialNumber("1"), 0) << "nothing stays pending after a refusal";
    Pump();
    // Ends the call made by the second dial; otherwise the next round would be refused with 158
    // before reaching its scripted error.
    p.Hangup();
    Pump();
  }
  // No failure is scripted here, so the 155 comes from the text of the number itself.
  EXPECT_EQ(p.DialNumber("12\r\nATH"), 155);  // outside the dialable alphabet
}

}  // namespace
}  // namespace phonetest
