// Two telephone lines with a phone on each, on either provider: the simulated exchange (fake
// clock, everything settles in one pump) or two software modems of the modem peer (real time,
// every wait bounded). The scenario table drives both through this one interface.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ModemPeer.h"
#include "linux/ModemProvider.h"
#include "phone/UnitQvPhone.h"
#include "sim/SimExchange.h"
#include "vcl/Dialogs.h"
#include "win/Clock.h"

namespace modemtest {

using namespace UnitQvPhone;
using enum TLineState;
using StateLog = std::vector<std::pair<TLineState, int32_t>>;

std::string Describe(const StateLog& log);

// What a phone reports.
struct Recorder {
  StateLog states;
  std::vector<std::string> callerIds;  // "error:number:name"
  void Attach(QvPhone& p);
  // The states without the rings, whose count depends on how long a call rang.
  StateLog WithoutRings() const;
  bool Saw(TLineState s) const;
};

// What the next outgoing call of line A meets.
enum class FarEnd { Normal, Busy, NoDialTone, NoAnswer };

class LineWorld {
 public:
  virtual ~LineWorld();
  // Opens both lines, phones in data mode; false (with a failure recorded) when it cannot.
  virtual bool Start() = 0;
  virtual void SetFarEnd(FarEnd far) = 0;
  // The far end of line A's call gives up ringing (the modem peer does it by itself).
  virtual void FarEndGivesUp() = 0;
  // Runs the loop until done() holds or the world's patience ends; the result of done().
  virtual bool Settle(const std::function<bool()>& done) = 0;
  // Runs the loop a little longer, for anything that should not come.
  virtual void Linger() = 0;

  // Frees a phone (0: A, 1: B) with whatever call it has; its recorder stays.
  void DestroyPhone(size_t i);

  QvPhone& A() { return *phones_[0]; }
  QvPhone& B() { return *phones_[1]; }
  Recorder ra, rb;

 protected:
  bool OpenPhones();
  void ClosePhones();
  vcl::ScopedMessageCapture boxes_;
  std::vector<vcl::Owned<QvPhone>> phones_;
};

class SimWorld : public LineWorld {
 public:
  ~SimWorld() override;
  bool Start() override;
  void SetFarEnd(FarEnd far) override;
  void FarEndGivesUp() override;
  bool Settle(const std::function<bool()>& done) override;
  void Linger() override { Settle([] { return false; }); }

 private:
  win::ScopedFakeClock clock_;
  sim::SimExchange ex_;
};

// The provider's time-outs for the modem peer: its guard time is the modem default (1 s).
qvlinux::ModemProvider::Timing PeerTiming();

class ModemWorld : public LineWorld {
 public:
  explicit ModemWorld(std::vector<std::string> peerOptions = {"--ring-ms", "150", "--rings", "20"});
  ~ModemWorld() override;
  bool Start() override;
  void SetFarEnd(FarEnd far) override;
  void FarEndGivesUp() override {}
  bool Settle(const std::function<bool()>& done) override;
  void Linger() override;

  ModemPeer& Peer() { return *peer_; }
  qvlinux::ModemProvider& Provider() { return *provider_; }

 private:
  std::unique_ptr<ModemPeer> peer_;
  std::unique_ptr<qvlinux::ModemProvider> provider_;
};

// Runs the message loop in real time until done() or timeoutMs.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs);

// Skips the test (fails it under CI) when the modem peer was not built.
#define QV_REQUIRE_MODEM_PEER()                                                          \
  do {                                                                                   \
    if (::modemtest::ModemPeer::Program().empty()) {                                     \
      if (::qvtest::InCi()) FAIL() << "the modem peer (tools/atmodemd) was not built";   \
      GTEST_SKIP() << "the modem peer (tools/atmodemd) was not built";                  \
    }                                                                                    \
  } while (0)

}  // namespace modemtest
