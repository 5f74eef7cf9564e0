// Demo step: a call from one simulated line to another, answered, a few bytes each way over
// serial ports linked to the two phones, then hung up; the line states are printed as they come.
#include <cstdio>
#include <string>

#include "demo/DemoSteps.h"
#include "phone/UnitQvPhone.h"
#include "serial/UnitQvSerialPort.h"
#include "sim/SimExchange.h"
#include "vcl/Forms.h"

namespace {

using namespace UnitQvPhone;

// Drives two phones on one simulated exchange from a single thread. Calls on a phone start an
// action, and Pump then runs the message loop so that the resulting state changes reach both ends
// before the next call is made. Once both report a connection, a serial port is linked to each
// phone and text goes one way, then the other. The step passes when both texts arrive unchanged
// and neither phone holds a call after the hang-up.
const char* StateName(TLineState s) {
  static const char* names[] = {"lsActivated", "lsDeactivated", "lsDisconnected", "lsConnected", "lsProceeding",
                                "lsDialing", "lsRemotePartyDisconnected", "lsBusy", "lsOffering", "lsRing",
                                "lsError", "lsOfferedCallDropped", "lsWaitingDisconnection", "lsNoDialTone"};
  return names[static_cast<int>(s)];
}

void Pump() {
  // Several rounds, because handling one message can post another.
  for (int i = 0; i < 20; ++i) vcl::Application().ProcessMessages();
}

// Reads what the port has received, a few polls long.
std::string Receive(UnitQvSerialPort::QvSerialPort& port) {
  std::string got;
  // The handler writes into a local string by reference, so it has to be removed again before this
  // function returns.
  port.OnReceiveData = [&got](vcl::TObject*, const void* data, uint32_t size, uint32_t&) {
    got.append(static_cast<const char*>(data), size);
  };
  port.cfSetMonitorReceiveData(true);
  // Ends after the first round that brought data, when the port closes, or after 40 rounds with
  // nothing received.
  for (int i = 0; i < 40 && got.empty() && port.IsOpened(); ++i) {
    vcl::Application().WaitMessage(60);
    vcl::Application().ProcessMessages();
  }
  port.cfSetMonitorReceiveData(false);
  port.OnReceiveData = nullptr;
  return got;
}

int RunPhoneDemo() {
  // Declared first and therefore destroyed last: on each return, early ones included, the ports
  // and phones go while the exchange still exists.
  sim::SimExchange exchange;
  sim::SimLineConfig a;
  a.name = "Office";
  a.number = "100";
  sim::SimLineConfig b;
  b.name = "Lab";
  b.number = "200";
  win::DWORD lineA = exchange.AddLine(a);
  win::DWORD lineB = exchange.AddLine(b);

  auto caller = vcl::MakeOwned<QvPhone>(nullptr);
  auto callee = vcl::MakeOwned<QvPhone>(nullptr);
  auto report = [](const char* who) {
    // Keeps the pointer and not a copy of the text, which is enough for the string literals passed
    // here.
    return [who](vcl::TObject*, TLineState s, int32_t p) { std::printf("  %-6s %s(%d)\n", who, StateName(s), p); };
  };
  caller->OnLineState = report("caller");
  callee->OnLineState = report("callee");
  callee->OnCallerID = [](vcl::TObject*, int32_t e, const std::string& number, const std::string& name) {
    std::printf("  callee caller ID: %s \"%s\" (%d)\n", number.c_str(), name.c_str(), e);
  };
  caller->cfSetMediaMode(TMediaMode::mmData);
  callee->cfSetMediaMode(TMediaMode::mmData);

  std::printf("  %u simulated lines\n", caller->NumberOfLines());
  if (caller->LineActive(lineA, true) != 0 || callee->LineActive(lineB, true) != 0) return 1;
  Pump();
  if (int32_t r = caller->DialNumber("200")) {
    std::printf("  dial failed: %d\n", r);
    return 1;
  }
  Pump();
  if (callee->Answer() != 0) return 1;
  Pump();
  if (!caller->IsConnected() || !callee->IsConnected()) return 1;

  auto portA = vcl::MakeOwned<UnitQvSerialPort::QvSerialPort>(nullptr);
  auto portB = vcl::MakeOwned<UnitQvSerialPort::QvSerialPort>(nullptr);
  // Linked before Open, so each port opens on the call its phone is holding.
  portA->cfSetLinkedTo(caller.get());
  portB->cfSetLinkedTo(callee.get());
  int32_t ra = portA->Open(), rb = portB->Open();
  if (ra != 0 || rb != 0) {
    std::printf("  linked ports did not open: %d %d\n", ra, rb);
    return 1;
  }
  portA->SendString("ATI hello from the office");
  std::string atB = Receive(*portB);
  portB->SendString("lab here");
  std::string atA = Receive(*portA);
  std::printf("  callee received \"%s\"\n  caller received \"%s\"\n", atB.c_str(), atA.c_str());
  portA->Close();
  portB->Close();

  caller->Hangup();
  Pump();
  // Only the caller hangs up, so a zero handle at the callee shows that the disconnection reached
  // the other end.
  bool ok = atB == "ATI hello from the office" && atA == "lab here" && caller->CallHandle() == 0 &&
            callee->CallHandle() == 0;
  caller->LineActive(lineA, false);
  callee->LineActive(lineB, false);
  return ok ? 0 : 1;
}

}  // namespace

QV_DEMO_STEP(40, "telephone line: call between two simulated lines", RunPhoneDemo);
