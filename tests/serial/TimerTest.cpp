// The OnTimer countdown, when the internal timer runs, and handlers that re-enter, close or free
// the port inside a tick. Ticks come from the message loop under the fake clock.
#include <stdexcept>

#include "SerialFixture.h"
#include "vcl/Forms.h"

namespace qvtest {
namespace {

// Drives the port's OnTimer countdown in 50 ms steps of the fake clock and checks at which step
// the handler fires, then what happens when a handler pumps messages, throws, closes or frees the
// port inside a tick. CountTimer installs a counting handler and TickCounted numbers the ticks,
// which turns an interval into an expected tick number. The countdown also runs while the port is
// closed. Tables that reuse one port must reset the counters and switch off what a row switched
// on.
class TimerTest : public SerialTest {
 public:
  int timerFired = 0;
  int firedAtTick = -1;
  int tick = 0;
  void CountTimer() {
    Port().SetOnTimer([this](vcl::TObject*) {
      ++timerFired;
      // Keeps the first firing only, so later ones do not move the result; -1 means it has not
      // fired yet.
      if (firedAtTick < 0) firedAtTick = tick;
    });
  }
  void TickCounted(int n) {
    for (int i = 0; i < n; ++i) {
      // Counted before the tick runs, so the handler sees the number of the tick it fires in,
      // starting at 1.
      ++tick;
      Tick();
    }
  }
};

TEST_F(TimerTest, CountdownFiresAfterIntervalWithoutData) {
  // Intervals round up to whole ticks: 3500 / 50 is 70, while 120 needs 3 because two ticks make
  // only 100 ms.
  struct Row {
    uint32_t interval;
    int fireTick;
  } rows[] = {{3500, 70}, {50, 1}, {120, 3}, {1000, 20}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.interval);
    timerFired = 0;
    firedAtTick = -1;
    tick = 0;
    CountTimer();
    Port().cfSetTimeOutInterval(row.interval);
    Port().cfSetTimeEnabled(true);
    TickCounted(row.fireTick + 1);
    EXPECT_EQ(firedAtTick, row.fireTick);
    Port().cfSetTimeEnabled(false);
  }
}

TEST_F(TimerTest, ReceivedDataRestartsTheCountdown) {
  CountTimer();
  Port().cfSetTimeOutInterval(500);  // 10 ticks
  Port().cfSetTimeEnabled(true);
  Port().cfSetMonitorReceiveData(true);
  ASSERT_EQ(Port().Open(), 0);
  TickCounted(6);
  FarWrite("ping");
  TickCounted(1);  // tick 7 delivers and restarts the count
  ASSERT_EQ(Received(), "ping");
  // Ticks 8 to 17 are the new count of ten. Without the restart the handler would have fired at
  // tick 10.
  TickCounted(12);
  EXPECT_EQ(firedAtTick, 17);
}

TEST_F(TimerTest, InputNoticeDeliversAtOnceAndLeavesTheCountdownToTheTicks) {
  CountTimer();
  Port().cfSetTimeOutInterval(500);  // 10 ticks
  Port().cfSetTimeEnabled(true);
  Port().cfSetMonitorReceiveData(true);
  ASSERT_EQ(Port().Open(), 0);
  TickCounted(6);
  FarWrite("ping");
  Port().cfOnInputNotice();  // between ticks 6 and 7: delivered now, the count restarts
  ASSERT_EQ(Received(), "ping");
  // The notice is not a tick and uses up none of the count: ticks 7 to 15 are nine of the ten.
  TickCounted(9);
  EXPECT_EQ(timerFired, 0);
  TickCounted(1);
  EXPECT_EQ(firedAtTick, 16);
}

TEST_F(TimerTest, InputNoticeWaitsWhileTheReceiveSideIsOff) {
  Port().cfSetMonitorReceiveData(true);
  ASSERT_EQ(Port().Open(), 0);
  FarWrite("late");
  Port().cfSetMonitorReceiveData(false);
  Port().cfOnInputNotice();
  EXPECT_TRUE(received_.empty());
  Port().cfSetMonitorReceiveData(true);
  Port().cfOnInputNotice();
  EXPECT_EQ(Received(), "late");
}

TEST_F(TimerTest, RestartAndIntervalResetTheCount) {
  CountTimer();
  Port().cfSetTimeOutInterval(500);
  Port().cfSetTimeEnabled(true);
  TickCounted(8);
  Port().TimerRestart();  // already enabled: only the count restarts
  // Sixteen ticks have run after this, more than the ten of the interval, so silence proves the
  // restart at tick 8.
  TickCounted(8);
  EXPECT_EQ(timerFired, 0);
  // Setting the same value again also restarts the count: nine ticks from 16 reach 25, and the
  // tenth fires at 26.
  Port().cfSetTimeOutInterval(500);
  TickCounted(9);
  EXPECT_EQ(timerFired, 0);
  TickCounted(1);
  EXPECT_EQ(firedAtTick, 26);
}

// Which sequences of setters, Open and Close leave the internal timer running; observed through
// OnTimer ticks (countdown) and deliveries (monitoring).
TEST_F(TimerTest, InternalTimerRunsByTheSetterRules) {
  struct Row {
    const char* name;
    // Runs after the handler and a 100 ms interval are set, so a row states only what it changes.
    // A failing ASSERT in here leaves just the lambda.
    std::function<void(TimerTest&)> steps;
    bool countdownFires;
  } rows[] = {
      {"countdown armed", [](TimerTest& t) { t.Port().cfSetTimeEnabled(true); }, true},
      {"no handler", [](TimerTest& t) {
         t.Port().SetOnTimer(nullptr);
         t.Port().cfSetTimeEnabled(true);
       }, false},
      {"interval 0", [](TimerTest& t) {
         t.Port().cfSetTimeOutInterval(0);
         t.Port().cfSetTimeEnabled(true);
       }, false},
      {"Close stops an armed countdown", [](TimerTest& t) {
         t.Port().cfSetTimeEnabled(true);
         ASSERT_EQ(t.Port().Open(), 0);
         t.Port().Close();
       }, false},
      {"monitoring keeps it on when the countdown is disarmed", [](TimerTest& t) {
         t.Port().cfSetMonitorReceiveData(true);
         ASSERT_EQ(t.Port().Open(), 0);
         t.Port().cfSetTimeEnabled(true);
         t.Port().cfSetTimeEnabled(false);
         t.Port().cfSetTimeEnabled(true);
       }, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    timerFired = 0;
    CountTimer();
    Port().cfSetTimeOutInterval(100);
    row.steps(*this);
    TickCounted(4);
    EXPECT_EQ(timerFired > 0, row.countdownFires);
    // The next row works on the same port, so an open device, monitoring or an armed countdown
    // must not carry over.
    Port().Close();
    Port().cfSetMonitorReceiveData(false);
    Port().cfSetTimeEnabled(false);
  }
}

TEST_F(TimerTest, DesignTimeSettersOnlyStore) {
  Port().SetDesigning(true);
  CountTimer();
  Port().cfSetTimeOutInterval(50);
  Port().cfSetTimeEnabled(true);
  TickCounted(3);
  EXPECT_EQ(timerFired, 0);
  EXPECT_TRUE(Port().TimerEnabled());
}

TEST_F(TimerTest, PumpingHandlerDoesNotNestTicks) {
  int depth = 0, maxDepth = 0;
  Port().OnReceiveData = [&](vcl::TObject*, const void* d, uint32_t n, uint32_t&) {
    ++depth;
    maxDepth = std::max(maxDepth, depth);
    received_.insert(received_.end(), static_cast<const uint8_t*>(d), static_cast<const uint8_t*>(d) + n);
    // Makes another tick due while this delivery is still on the stack, so the message loop runs
    // it inside the handler. A nested delivery would raise depth to 2.
    clock_.Advance(50);
    vcl::Application().ProcessMessages();  // the nested tick only counts time
    --depth;
  };
  Port().cfSetMonitorReceiveData(true);
  ASSERT_EQ(Port().Open(), 0);
  FarWrite("one");
  Tick();
  FarWrite("two");
  Tick();
  EXPECT_EQ(maxDepth, 1);
  EXPECT_EQ(Received(), "onetwo");
}

TEST_F(TimerTest, HandlerExceptionStopsMonitoringAndLeavesThePortUsable) {
  Port().OnReceiveData = [](vcl::TObject*, const void*, uint32_t, uint32_t&) { throw std::runtime_error("host bug"); };
  Port().cfSetMonitorReceiveData(true);
  ASSERT_EQ(Port().Open(), 0);
  FarWrite("x");
  Tick();
  EXPECT_EQ(errors_, std::vector<int32_t>{-1});
  EXPECT_FALSE(Port().MonitorReceiveData());
  EXPECT_TRUE(Port().IsOpened());
  // Puts the recording handlers back in place of the throwing one, so that the next delivery can
  // be seen.
  Record(Port());
  Port().cfSetMonitorReceiveData(true);
  FarWrite("y");
  Tick();
  EXPECT_EQ(Received(), "y") << "Busy was cleared after the exception";
}

TEST_F(TimerTest, HandlerThatClosesThePortInOnTimer) {
  Port().SetOnTimer([this](vcl::TObject*) { Port().Close(); });
  Port().cfSetTimeOutInterval(50);
  Port().cfSetTimeEnabled(true);
  Port().cfSetMonitorReceiveData(true);
  ASSERT_EQ(Port().Open(), 0);
  // Data and countdown are both due in the first tick. For received_ to stay empty, OnTimer must
  // run before the read, and the read must not follow once the port is closed.
  FarWrite("late");
  Tick(3);
  EXPECT_FALSE(Port().IsOpened());
  EXPECT_TRUE(received_.empty());
  EXPECT_TRUE(errors_.empty()) << "a closed port is not polled, so no 508";
}

TEST_F(TimerTest, HandlersThatFreeThePortInsideATick) {
  struct Row {
    const char* name;
    bool inOnTimer;
  } rows[] = {{"OnTimer", true}, {"OnReceiveData", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    QvSerialPort* port = NewPort().release();
    bool freed = false;
    // A local of the test, captured by reference: it and `freed` outlive the port, so the
    // assignment after Free does not depend on the freed object.
    auto freeIt = [&] {
      vcl::Free(port);
      freed = true;
    };
    if (row.inOnTimer) {
      port->SetOnTimer([&](vcl::TObject*) { freeIt(); });
      port->cfSetTimeOutInterval(50);
      port->cfSetTimeEnabled(true);
    } else {
      port->OnReceiveData = [&](vcl::TObject*, const void*, uint32_t, uint32_t& display) {
        display = 12345;  // would be used after the handler if the port were still touched
        freeIt();
      };
    }
    port->BufferIn()->SetEnabled(true);
    port->cfSetMonitorReceiveData(true);
    ASSERT_EQ(port->Open(), 0);
    FarWrite("z");
    // The second tick would reach the freed port if its timer were still running.
    Tick(2);
    EXPECT_TRUE(freed);
    auto again = NewPort();
    EXPECT_EQ(again->Open(), 0) << "the freed port released its device";
    again.reset();
    pty_.ReadAvailable();
  }
}

}  // namespace
}  // namespace qvtest
