// The fax tests' fixture: a simulated exchange with two lines and a phone on each, the fake
// clock, message capture, an event recorder for QvFax, and small generated TIFF pages.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fax/UnitQvFax.h"
#include "imaging/UnitQvTiff.h"
#include "phone/UnitQvPhone.h"
#include "sim/SimExchange.h"
#include "sim/SimFaxNoise.h"
#include "sim/SimLineAudio.h"
#include "support/TestSupport.h"
#include "vcl/Dialogs.h"
#include "win/Clock.h"
#include "win/MsgLoop.h"
#include "win/Tapi.h"

namespace faxtest {

using namespace UnitQvFax;

const char* StateName(TFaxState s);

// Everything a QvFax reports, in order.
struct FaxRecorder {
  struct Event {
    TFaxState state;
    int32_t p1;
    std::string str;
    int64_t ms;  // the clock when it came
  };
  std::vector<Event> events;
  std::vector<std::string> trace;
  std::vector<std::array<uint32_t, 3>> progress;  // page, bytes, percent
  // Runs after each recorded state event (a test's reaction inside the handler).
  std::function<void(TFaxState, int32_t)> react;

  void Attach(QvFax& fax);
  int Count(TFaxState s) const;
  bool Done() const { return Count(TFaxState::fsFaxDone) > 0; }
  // The fsError codes, in order.
  std::vector<int32_t> Errors() const;
  // Param1 of the first fsFaxDone, -1 when none.
  int32_t DoneParam() const;
  // The clock of the first event `s`, -1 when none came.
  int64_t FirstMs(TFaxState s) const;
  std::string Describe() const;
  // The last lines of the engine's trace, for failure messages.
  std::string TraceTail(size_t n = 25) const;
};

// A page of the generated test documents: a pattern chosen by `seed`.
struct TestPage {
  bool fine = true;
  int rows = 0;       // 0: 1100 fine, 550 normal (a short page keeps the tests quick)
  int seed = 1;
  bool blank = false;  // no ink at all: every row codes to the fewest bits
  int width = 1728;    // pixels; 2048 is B4
};

// Writes a TIFF of Group 3 pages to `path`.
void MakeTiff(const std::string& path, const std::vector<TestPage>& pages);
// The pages of a TIFF file, each as rows of packed 1-bit pixels (1 = black), top row first.
struct PageBits {
  int width = 0;
  int height = 0;
  int yDpi = 0;
  std::vector<std::vector<uint8_t>> rows;
};
std::vector<PageBits> ReadTiff(const std::string& path);
// Rows that differ between two pages over their common height; -1 when the widths differ.
int DifferingRows(const PageBits& a, const PageBits& b);

// One end of a line (a fax machine, or a modem) behind a noise burst a test starts during the
// call.
class NoisyLine : public sim::ILineEnd {
 public:
  explicit NoisyLine(sim::ILineEnd& end) : end_(end) {}
  // Noise on what the end hears, `delay` 20 ms blocks from now, for `blocks` blocks; with
  // `snrDb` 0 the end hears nothing then.
  void Burst(double snrDb, int delay, int blocks) {
    snrDb_ = snrDb;
    delay_ = delay;
    left_ = blocks;
  }
  void Speak(int16_t* out, size_t count) override { end_.Speak(out, count); }
  void Hear(const int16_t* in, size_t count) override;
  bool TakesDataChannel() const override { return end_.TakesDataChannel(); }
  void CallConnected(win::DWORD call, int fd) override { end_.CallConnected(call, fd); }
  void CallEnded(win::DWORD call) override { end_.CallEnded(call); }

 private:
  sim::ILineEnd& end_;
  sim::SimFaxNoise noise_;
  double snrDb_ = 0;
  int delay_ = -1;  // blocks before the noise starts; 0 while it runs
  int left_ = 0;    // blocks of noise still to come
  std::vector<int16_t> silence_;
};

// Noise on what `end` hears, from `delay` 20 ms blocks after `fax` traces a line with `text` in
// it (the first time only), for `blocks` blocks.
void NoiseAfterTrace(QvFax& fax, NoisyLine& end, const std::string& text, double snrDb, int delay, int blocks);

class FaxTest : public ::testing::Test {
 protected:
  FaxTest();
  ~FaxTest() override;

  // A phone with its line open.
  UnitQvPhone::QvPhone& OpenPhone(win::DWORD line);
  // The phone calls a party outside the exchange, which answers at once.
  void CallOut(UnitQvPhone::QvPhone& p);
  // `from` calls line B's number and `to` answers.
  void CallBetween(UnitQvPhone::QvPhone& from, UnitQvPhone::QvPhone& to);
  // A QvFax linked to `phone`, recording into `rec`.
  vcl::Owned<QvFax> NewFax(UnitQvPhone::QvPhone& phone, FaxRecorder& rec);

  void Pump();
  // Runs the loop in virtual time until `done` or `maxMs` virtual ms have passed. False on the
  // limit.
  bool RunUntil(const std::function<bool()>& done, int64_t maxMs);

  win::ScopedFakeClock clock;
  vcl::ScopedMessageCapture boxes;
  qvtest::TempDir dir;
  sim::SimExchange ex;
  win::DWORD lineA = 0, lineB = 0;
  std::vector<vcl::Owned<UnitQvPhone::QvPhone>> phones;
};

}  // namespace faxtest
