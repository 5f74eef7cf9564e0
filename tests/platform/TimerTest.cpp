// TTimer: when it runs, how changes restart it, coalescing, and where handler exceptions go.
#include <gtest/gtest.h>

#include <stdexcept>

#include "vcl/ExtCtrls.h"
#include "vcl/Forms.h"
#include "vcl/SysUtils.h"
#include "win/Clock.h"

namespace {

// Timers are tested on a fake clock, so no test waits for real time. Run moves that clock on and
// then lets the application process its messages, which is when due handlers get called; advancing
// alone calls nothing. Count installs a handler that records the ticks and the sender in the
// fixture. The clock is declared before the timer, so it exists first and is destroyed last.
struct TimerFixture : ::testing::Test {
  win::ScopedFakeClock clock;
  vcl::Owned<vcl::TTimer> timer = vcl::MakeOwned<vcl::TTimer>(nullptr);
  int ticks = 0;
  vcl::TObject* sender = nullptr;

  void Count() {
    timer->OnTimer = [this](vcl::TObject* s) {
      ++ticks;
      sender = s;
    };
  }
  // Moves the clock on by ms and handles what is due.
  void Run(int64_t ms) {
    clock.Advance(ms);
    vcl::Application().ProcessMessages();
  }
};

TEST_F(TimerFixture, RunsOnlyWhenEnabledWithIntervalAndHandler) {
  struct Case {
    const char* name;
    bool enabled;
    uint32_t interval;
    bool handler;
    bool runs;
  } cases[] = {
      {"all set", true, 100, true, true},
      {"disabled", false, 100, true, false},
      {"interval 0", true, 0, true, false},
      {"no handler", true, 100, false, false},
  };
  for (const auto& c : cases) {
    auto t = vcl::MakeOwned<vcl::TTimer>(nullptr);
    int n = 0;
    t->SetEnabled(c.enabled);
    t->SetInterval(c.interval);
    if (c.handler) t->OnTimer = [&](vcl::TObject*) { ++n; };
    // 150 ms holds one full period of 100 but not two, so a running timer ticks exactly once.
    clock.Advance(150);
    vcl::Application().ProcessMessages();
    EXPECT_EQ(t->Running(), c.runs) << c.name;
    EXPECT_EQ(n, c.runs ? 1 : 0) << c.name;
  }
}

TEST_F(TimerFixture, FiresWithItselfAsSenderAtEachPeriod) {
  timer->SetInterval(100);
  Count();
  Run(99);
  EXPECT_EQ(ticks, 0);
  Run(1);
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(sender, timer.get());
  Run(100);
  EXPECT_EQ(ticks, 2);
}

TEST_F(TimerFixture, EveryChangeRestartsThePeriod) {
  struct Case {
    const char* name;
    std::function<void(TimerFixture&)> change;
  } cases[] = {
      {"interval", [](TimerFixture& f) { f.timer->SetInterval(100 + 1); }},
      {"enabled off and on", [](TimerFixture& f) {
         f.timer->SetEnabled(false);
         f.timer->SetEnabled(true);
       }},
      {"handler", [](TimerFixture& f) { f.Count(); }},
  };
  for (const auto& c : cases) {
    timer->SetInterval(100);
    // Assigning the handler restarts the period, so the 100 ms count from here, whatever the
    // previous case left behind.
    Count();
    ticks = 0;
    Run(60);
    c.change(*this);
    Run(60);  // 120 ms after the start, 60 after the change
    EXPECT_EQ(ticks, 0) << c.name;
    // 60 + 41 = 101 ms after the change: just enough for the case that raised the interval to 101,
    // and too short for a second tick in the others.
    Run(41);
    EXPECT_EQ(ticks, 1) << c.name;
  }
}

TEST_F(TimerFixture, MissedTicksCoalesceIntoOne) {
  timer->SetInterval(50);
  Count();
  // Twenty periods pass before messages are handled, yet the handler runs once.
  Run(1000);
  EXPECT_EQ(ticks, 1);
}

TEST_F(TimerFixture, DisablingOrClearingTheHandlerStopsIt) {
  timer->SetInterval(50);
  Count();
  timer->SetEnabled(false);
  Run(100);
  EXPECT_EQ(ticks, 0);
  timer->SetEnabled(true);
  // Enabled again but without a handler, so the timer must still count as not running.
  timer->OnTimer = nullptr;
  Run(100);
  EXPECT_EQ(ticks, 0);
  EXPECT_FALSE(timer->Running());
}

TEST_F(TimerFixture, HandlerMayReplaceItselfWhileRunning) {
  timer->SetInterval(50);
  int second = 0;
  timer->OnTimer = [&](vcl::TObject*) {
    ++ticks;
    // This overwrites the function being executed, so the timer must cope with its handler
    // changing during the call. The new one runs first at the next period.
    timer->OnTimer = [&](vcl::TObject*) { ++second; };
  };
  Run(50);
  Run(50);
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(second, 1);
}

TEST_F(TimerFixture, HandlerExceptionGoesToTheApplication) {
  std::vector<std::string> caught;
  vcl::Application().OnException = [&](const std::exception& e) { caught.push_back(e.what()); };
  timer->SetInterval(50);
  timer->OnTimer = [](vcl::TObject*) { throw vcl::Exception("tick failed"); };
  Run(50);
  Run(50);  // the timer keeps running after a failed tick
  // The application object outlives this test, while the handler refers to the local vector, so it
  // has to be removed.
  vcl::Application().OnException = nullptr;
  EXPECT_EQ(caught, (std::vector<std::string>{"tick failed", "tick failed"}));
}

TEST_F(TimerFixture, FreedTimerNeverFires) {
  timer->SetInterval(50);
  Count();
  // The timer is freed while armed; a tick still pending for it would show up in the count.
  timer.reset();
  Run(100);
  EXPECT_EQ(ticks, 0);
}

TEST_F(TimerFixture, IntervalAndEnabledAreStreamedSettings) {
  const auto& props = timer->Properties();
  // Asserted, because the pointer found under this name is dereferenced below.
  ASSERT_NE(props.Find("Interval"), nullptr);
  ASSERT_NE(props.Find("Enabled"), nullptr);
  props.Find("Interval")->SetOrd(*timer, 250);
  EXPECT_EQ(timer->Interval(), 250u);
}

}  // namespace
