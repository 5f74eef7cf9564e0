// The telephone tests' fixture: a simulated exchange with two lines, the fake clock, message
// capture and an event recorder per phone.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "phone/UnitQvPhone.h"
#include "sim/SimExchange.h"
#include "vcl/Dialogs.h"
#include "vcl/Forms.h"
#include "win/Clock.h"
#include "win/MsgLoop.h"

namespace phonetest {

using namespace UnitQvPhone;
using enum TLineState;
using win::DWORD;
using win::LONG;
using win::WORD;

using StateLog = std::vector<std::pair<TLineState, int32_t>>;

inline const char* Name(TLineState s) {
  static const char* names[] = {"lsActivated",      "lsDeactivated",       "lsDisconnected",
                                "lsConnected",      "lsProceeding",        "lsDialing",
                                "lsRemotePartyDisconnected", "lsBusy",     "lsOffering",
                                "lsRing",           "lsError",             "lsOfferedCallDropped",
                                "lsWaitingDisconnection", "lsNoDialTone"};
  return names[static_cast<int>(s)];
}

inline std::string Describe(const StateLog& log) {
  std::string s;
  for (auto& [state, p] : log) s += std::string(Name(state)) + "(" + std::to_string(p) + ") ";
  return s;
}

// Records what a phone reports.
struct Recorder {
  StateLog states;
  std::vector<std::string> other;  // "digit:5", "callerid:0:100:Alice", "hook:1", "fax", ...

  void Attach(QvPhone& p) {
    p.OnLineState = [this](vcl::TObject*, TLineState s, int32_t p1) { states.emplace_back(s, p1); };
    p.OnDigitDetected = [this](vcl::TObject*, char d) { other.push_back(std::string("digit:") + d); };
    p.OnFaxToneDetected = [this](vcl::TObject*) { other.push_back("fax"); };
    p.OnCallerID = [this](vcl::TObject*, int32_t e, const std::string& n, const std::string& nm) {
      other.push_back("callerid:" + std::to_string(e) + ":" + n + ":" + nm);
    };
    p.OnHookState = [this](vcl::TObject*, bool on) { other.push_back(on ? "hook:on" : "hook:off"); };
    p.OnExtDevAuxChanged = [this](vcl::TObject*) { other.push_back("aux"); };
    p.OnExtDevHandsetChanged = [this](vcl::TObject*) { other.push_back("handset"); };
    p.OnBeforeDisconnect = [this](vcl::TObject*) { other.push_back("before"); };
  }
  static void Detach(QvPhone& p) {
    p.OnLineState = nullptr;
    p.OnDigitDetected = nullptr;
    p.OnFaxToneDetected = nullptr;
    p.OnCallerID = nullptr;
    p.OnHookState = nullptr;
    p.OnExtDevAuxChanged = nullptr;
    p.OnExtDevHandsetChanged = nullptr;
    p.OnBeforeDisconnect = nullptr;
  }
  void Clear() {
    states.clear();
    other.clear();
  }
};

class PhoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::SimLineConfig a;
    a.name = "Line A";
    a.number = "100";
    a.waveIn = 3;
    a.waveOut = 4;
    sim::SimLineConfig b;
    b.name = "Line B";
    b.number = "200";
    b.waveIn = 5;
    b.waveOut = 6;
    lineA = ex.AddLine(a);
    lineB = ex.AddLine(b);
  }
  void TearDown() override {
    for (auto& p : phones) Recorder::Detach(*p);  // the recorders were the test body's
    phones.clear();
    win::TapiResetForTests();
  }

  // A phone with a recorder; not activated.
  QvPhone& NewPhone(Recorder& rec) {
    phones.push_back(vcl::MakeOwned<QvPhone>(nullptr));
    rec.Attach(*phones.back());
    return *phones.back();
  }
  // A phone with its line open and its recorder cleared.
  QvPhone& OpenPhone(Recorder& rec, DWORD line) {
    QvPhone& p = NewPhone(rec);
    EXPECT_EQ(p.LineActive(line, true), 0);
    Pump();
    rec.Clear();
    return p;
  }
  // One more line: the default configuration with `change` applied.
  DWORD AddLineWith(const std::function<void(sim::SimLineConfig&)>& change) {
    sim::SimLineConfig cfg;
    change(cfg);
    return ex.AddLine(cfg);
  }
  // `from` calls `to` on `number` and `to` answers.
  void CallAndAnswer(QvPhone& from, QvPhone& to, const std::string& number = "200") {
    ASSERT_EQ(from.DialNumber(number), 0);
    Pump();
    ASSERT_EQ(to.Answer(), 0);
    Pump();
    ASSERT_TRUE(from.IsConnected());
    ASSERT_TRUE(to.IsConnected());
  }
  // A call to a party outside the exchange, which answers at once.
  void CallOut(QvPhone& p) {
    ASSERT_EQ(p.DialNumber("555"), 0);
    Pump();
    ASSERT_TRUE(p.IsConnected());
  }
  void Pump() {
    for (int i = 0; i < 20 && win::DispatchPending() > 0; ++i) {
    }
  }
  void Advance(int64_t ms) {
    clock.Advance(ms);
    Pump();
  }

  win::ScopedFakeClock clock;
  vcl::ScopedMessageCapture boxes;
  sim::SimExchange ex;
  DWORD lineA = 0, lineB = 0;
  std::vector<vcl::Owned<QvPhone>> phones;
};

}  // namespace phonetest
