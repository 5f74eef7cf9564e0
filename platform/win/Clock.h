// The one monotonic clock of the layer. Components and timers read it; tests install a manual
// clock and advance it, so no test sleeps for a time-out.
#pragma once

#include <atomic>
#include <cstdint>

#include "win/Types.h"

namespace win {

class IClock {
 public:
  virtual ~IClock() = default;
  // Milliseconds on a monotonic scale; only differences mean anything.
  virtual int64_t NowMs() const = 0;
  // A manual clock moves only when told; an idle wait in the message loop moves it to the wait's
  // deadline instead of sleeping.
  virtual bool IsManual() const { return false; }
  virtual void AdvanceTo(int64_t ms) {}
};

// Manual clock for tests. Starts at a large value so that no deadline is near 0.
class FakeClock : public IClock {
 public:
  explicit FakeClock(int64_t startMs = 1'000'000) : now_(startMs) {}
  int64_t NowMs() const override { return now_.load(); }
  bool IsManual() const override { return true; }
  void AdvanceTo(int64_t ms) override;
  void Advance(int64_t ms) { AdvanceTo(NowMs() + ms); }

 private:
  std::atomic<int64_t> now_;
};

// Installs a clock (nullptr restores the system's monotonic clock). Not owned.
void SetClock(IClock* clock);
IClock& CurrentClock();
int64_t NowMs();
DWORD GetTickCount();

// Installs a FakeClock for the lifetime of the object.
class ScopedFakeClock {
 public:
  ScopedFakeClock();
  ~ScopedFakeClock();
  ScopedFakeClock(const ScopedFakeClock&) = delete;
  ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;
  FakeClock& clock() { return clock_; }
  void Advance(int64_t ms) { clock_.Advance(ms); }
  int64_t NowMs() const { return clock_.NowMs(); }

 private:
  FakeClock clock_;
  IClock* previous_;
};

}  // namespace win
