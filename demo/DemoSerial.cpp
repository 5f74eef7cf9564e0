// Demo step: a QvSerialPort on a pseudo-terminal pair made here, with this program as the modem
// on the far end: send a command, receive the reply through the poll, wait for a response, close.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "demo/DemoSteps.h"
#include "serial/UnitQvSerialPort.h"
#include "vcl/Forms.h"

namespace {

using namespace UnitQvSerialPort;

// Plays both ends of a serial line in one thread. The port opens the terminal side of the pair by
// its path, while the code here reads and writes the master side directly. The first exchange
// delivers the answer through OnReceiveData, which needs the message loop to run; the second turns
// monitoring off and collects the answer with WaitResponse. Both must give the expected result for
// the step to pass.
std::string Printable(const std::string& s) {
  std::string out;
  // Taken as unsigned, so a byte from 0x80 up is not negative in the range test; a carriage return
  // comes out as \x0d.
  for (unsigned char c : s) {
    char buf[8];
    if (c >= 32 && c < 127)
      out += static_cast<char>(c);
    else
      std::snprintf(buf, sizeof buf, "\\x%02x", c), out += buf;
  }
  return out;
}

// The far end's view: what arrived from the port within a short real-time wait.
std::string FarRead(int master) {
  std::string got;
  char buf[256];
  pollfd p{master, POLLIN, 0};
  // Each wait lasts at most 500 ms. Reading ends at a carriage return, which closes a command, or
  // when nothing more comes.
  while (::poll(&p, 1, 500) > 0) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    if (got.find('\r') != std::string::npos) break;
  }
  return got;
}

int RunSerialDemo() {
  int master = -1, slave = -1;
  char name[128] = {};
  if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
    std::printf("  cannot make a pseudo-terminal pair\n");
    return 1;
  }
  ::close(slave);
  ::setenv("QVTEL_COM4", name, 1);
  // The environment variable set above ties COM4 to this terminal path, so it has to be in place
  // before the port opens.
  std::printf("  COM4 is %s\n", name);

  auto port = vcl::MakeOwned<QvSerialPort>(nullptr);
  port->ManualSettings()->SetPort(TPortNumber::pnCOM4);
  port->ManualSettings()->SetBaudRate(TBaudRate::br57600);
  std::string received;
  port->OnReceiveData = [&](vcl::TObject*, const void* data, uint32_t size, uint32_t&) {
    received.append(static_cast<const char*>(data), size);
    std::printf("  OnReceiveData: %u bytes \"%s\"\n", size, Printable(std::string(static_cast<const char*>(data), size)).c_str());
  };
  port->cfSetMonitorReceiveData(true);
  int32_t rc = port->Open();
  std::printf("  Open -> %d (%s)\n", rc, rc ? port->GetErrorMsg(rc).c_str() : pcComName);
  if (rc != 0) return 1;

  rc = port->SendString("ATI\r");
  std::printf("  SendString(\"ATI\\r\") -> %d; far end got \"%s\"\n", rc, Printable(FarRead(master)).c_str());

  const std::string banner = "\r\nQV DEMO MODEM\r\n";
  ::write(master, banner.data(), banner.size());
  // The 17 bytes may come in several pieces, so the total is compared; at most 40 messages are
  // handled.
  for (int i = 0; i < 40 && received.size() < banner.size(); ++i) vcl::Application().HandleMessage();
  std::printf("  polled: \"%s\"\n", Printable(received).c_str());

  // From here the answer is left for WaitResponse, and the received text must still equal the
  // banner at the end.
  port->cfSetMonitorReceiveData(false);
  port->AddResponse(1, 64, "OK\r\n", false);
  port->AddResponse(2, 64, "ERROR\r\n", false);
  port->SendString("AT&F\r");
  std::printf("  far end got \"%s\", answers OK\n", Printable(FarRead(master)).c_str());
  ::write(master, "\r\nOK\r\n", 6);
  std::string response;
  int32_t id = 0;
  // Starting from a time-out and Id 0 means the check below passes only if WaitResponse fills in
  // both.
  TWaitResult result = TWaitResult::wrTimeOut;
  rc = port->WaitResponse(response, id, 2000, result);
  std::printf("  WaitResponse -> %d, Id %d, result %d, \"%s\"\n", rc, id, static_cast<int>(result),
              Printable(response).c_str());
  bool ok = rc == 0 && id == 1 && result == TWaitResult::wrDelimiterFound;

  port->Close();
  std::printf("  Close; IsOpened %s; SendString now -> %d (%s)\n", port->IsOpened() ? "true" : "false",
              port->SendString("x"), port->GetErrorMsg(508).c_str());
  // The port is freed before the master end is closed and its COM4 entry removed.
  port.reset();
  ::close(master);
  ::unsetenv("QVTEL_COM4");
  return ok && received == banner ? 0 : 1;
}

}  // namespace

QV_DEMO_STEP(30, "serial port", RunSerialDemo);
