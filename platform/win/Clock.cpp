// System monotonic clock and the manual clock for tests.
#include "win/Clock.h"

#include <chrono>

#include "win/MsgLoop.h"

namespace win {
namespace {

class SteadyClock : public IClock {
 public:
  int64_t NowMs() const override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
};

SteadyClock gSteady;
std::atomic<IClock*> gClock{&gSteady};

}  // namespace

void FakeClock::AdvanceTo(int64_t ms) {
  int64_t current = now_.load();
  while (ms > current && !now_.compare_exchange_weak(current, ms)) {
  }
  WakeMessageLoop();  // a waiting loop re-checks its timers against the new time
}

void SetClock(IClock* clock) { gClock.store(clock ? clock : &gSteady); }

IClock& CurrentClock() { return *gClock.load(); }

int64_t NowMs() { return CurrentClock().NowMs(); }

DWORD GetTickCount() { return static_cast<DWORD>(NowMs()); }

ScopedFakeClock::ScopedFakeClock() : previous_(&CurrentClock()) { SetClock(&clock_); }

ScopedFakeClock::~ScopedFakeClock() { SetClock(previous_); }

}  // namespace win
