// One table of call scenarios, run on the simulated exchange and on two software modems: the
// line-state sequences both phones report must be the same on both providers. The rings are
// left out of the comparison (the exchange rings only when told, the modems by the clock).
#include "LineWorld.h"
#include "support/TestSupport.h"

namespace modemtest {
namespace {

// Plays lists of acts on two phones, A and B, and compares the states each one recorded with the
// expected logs. RunScenario does this for one Scenario on any LineWorld; the two tests hand it a
// new SimWorld or ModemWorld for each row, so no call carries over into the next. Acts that start
// or answer a call wait for their effect before the next act, while hangups do not and rely on the
// wait after the loop.
enum class Act { DialB, DialOutside, PickUpA, AwaitProceedingA, AnswerB, HangupA, HangupB, FarEndGivesUp };

// Logs a and b are what phones A and B must report; an empty b means that B reports no state other
// than rings.
struct Scenario {
  const char* name;
  FarEnd farEnd;
  std::vector<Act> acts;
  StateLog a, b;
};

// The side that hangs up goes from connected straight to waiting, without
// lsRemotePartyDisconnected.
const StateLog kCallerHangsUpA{{lsDialing, -1}, {lsProceeding, -1}, {lsConnected, -1},
                               {lsWaitingDisconnection, 0}, {lsDisconnected, -1}};
// The ending for a phone whose partner left first: B when the caller hangs up, A when the called
// party does or when the far end gives up.
const StateLog kRemoteGoneThenDrop{{lsRemotePartyDisconnected, -1}, {lsWaitingDisconnection, 0}, {lsDisconnected, -1}};

// The first log is taken by value, so appending changes a copy and the shared constants stay as
// they are.
StateLog Join(StateLog a, const StateLog& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Built on the first call and then shared, so both tests are held to the same expectations.
const std::vector<Scenario>& Scenarios() {
  static const std::vector<Scenario> table{
      {"caller hangs up", FarEnd::Normal, {Act::DialB, Act::AnswerB, Act::HangupA}, kCallerHangsUpA,
       Join({{lsOffering, -1}, {lsConnected, -1}}, kRemoteGoneThenDrop)},
      {"called party hangs up", FarEnd::Normal, {Act::DialB, Act::AnswerB, Act::HangupB},
       Join({{lsDialing, -1}, {lsProceeding, -1}, {lsConnected, -1}}, kRemoteGoneThenDrop),
       {{lsOffering, -1}, {lsConnected, -1}, {lsWaitingDisconnection, 0}, {lsDisconnected, -1}}},
      {"busy", FarEnd::Busy, {Act::DialOutside},
       {{lsDialing, -1}, {lsProceeding, -1}, {lsBusy, -1}, {lsWaitingDisconnection, 0}, {lsDisconnected, -1}}, {}},
      {"no dial tone", FarEnd::NoDialTone, {Act::DialOutside},
       {{lsDialing, -1}, {lsNoDialTone, -1}, {lsWaitingDisconnection, 0}, {lsDisconnected, -1}}, {}},
      {"no answer", FarEnd::NoAnswer, {Act::DialOutside, Act::FarEndGivesUp},
       Join({{lsDialing, -1}, {lsProceeding, -1}}, kRemoteGoneThenDrop), {}},
      {"caller gives up while the call rings", FarEnd::Normal, {Act::DialB, Act::AwaitProceedingA, Act::HangupA},
       {{lsDialing, -1}, {lsProceeding, -1}, {lsWaitingDisconnection, 0}, {lsDisconnected, -1}},
       {{lsOffering, -1}, {lsOfferedCallDropped, -1}}},
      {"picked up without a call, then hung up", FarEnd::Normal, {Act::PickUpA, Act::HangupA},
       {{lsConnected, -1}, {lsWaitingDisconnection, 0}, {lsDisconnected, -1}}, {}},
  };
  return table;
}

// The number of states a log must reach before the scenario is over.
bool Reached(const Recorder& r, const StateLog& expected) { return r.WithoutRings().size() >= expected.size(); }

// A failed ASSERT returns from this function only; the calling loop still goes on to the next
// scenario.
void RunScenario(LineWorld& w, const Scenario& s) {
  ASSERT_TRUE(w.Start());
  w.SetFarEnd(s.farEnd);
  for (Act act : s.acts) {
    switch (act) {
      case Act::DialB:
        ASSERT_EQ(w.A().DialNumber("200"), 0);
        // An offer at B says nothing about how far A has come, which is why the row that hangs up
        // while ringing adds AwaitProceedingA.
        ASSERT_TRUE(w.Settle([&] { return w.rb.Saw(lsOffering); })) << Describe(w.ra.states);
        break;
      case Act::DialOutside:
        ASSERT_EQ(w.A().DialNumber("5550123"), 0);
        // Waits for dialing only, because the row without a dial tone never reaches lsProceeding.
        ASSERT_TRUE(w.Settle([&] { return w.ra.Saw(lsDialing); }));
        break;
      case Act::PickUpA:
        ASSERT_EQ(w.A().PickUp(), 0);
        ASSERT_TRUE(w.Settle([&] { return w.A().IsConnected(); })) << Describe(w.ra.states);
        break;
      case Act::AwaitProceedingA:
        ASSERT_TRUE(w.Settle([&] { return w.ra.Saw(lsProceeding); })) << Describe(w.ra.states);
        break;
      case Act::AnswerB:
        ASSERT_EQ(w.B().Answer(), 0);
        ASSERT_TRUE(w.Settle([&] { return w.A().IsConnected() && w.B().IsConnected(); }))
            << Describe(w.ra.states) << "/ " << Describe(w.rb.states);
        break;
      case Act::HangupA:
        ASSERT_EQ(w.A().Hangup(), 0);
        break;
      case Act::HangupB:
        ASSERT_EQ(w.B().Hangup(), 0);
        break;
      case Act::FarEndGivesUp:
        w.FarEndGivesUp();
        break;
    }
  }
  // The result is not checked: if a state is missing, the comparisons below fail and print the
  // full logs. An empty expected log counts as reached at once.
  w.Settle([&] { return Reached(w.ra, s.a) && Reached(w.rb, s.b); });
  // Reached only counts states, so the wait above can end before a surplus state has come in.
  w.Linger();
  EXPECT_EQ(w.ra.WithoutRings(), s.a) << "A: " << Describe(w.ra.states);
  EXPECT_EQ(w.rb.WithoutRings(), s.b) << "B: " << Describe(w.rb.states);
  EXPECT_EQ(w.A().CallHandle(), 0u);
  EXPECT_EQ(w.B().CallHandle(), 0u);
}

TEST(ScenarioTable, OnTheSimulatedExchange) {
  for (const Scenario& s : Scenarios()) {
    SCOPED_TRACE(s.name);
    SimWorld w;
    RunScenario(w, s);
  }
}

TEST(ScenarioTable, OnTwoModems) {
  QV_REQUIRE_MODEM_PEER();
  for (const Scenario& s : Scenarios()) {
    SCOPED_TRACE(s.name);
    ModemWorld w;
    RunScenario(w, s);
  }
}

}  // namespace
}  // namespace modemtest
