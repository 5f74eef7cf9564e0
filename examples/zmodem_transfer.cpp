// A file sent and received by ZMODEM over a serial line: this process sends FILE on COM1, a
// child process receives it on COM2 into FOLDER. COMn is the device that QVTEL_COMn names (else
// /dev/ttyS<n-1>), so two ports joined by a null-modem cable, or a pseudo-terminal pair, serve:
//   socat pty,raw,echo=0,link=/tmp/com1 pty,raw,echo=0,link=/tmp/com2 &
//   QVTEL_COM1=/tmp/com1 QVTEL_COM2=/tmp/com2 zmodem_transfer FILE FOLDER
// Each end runs in a process of its own: a port's writes block while the line is full, so a
// sender and a receiver on one message loop would wait for each other.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "filetransfer/UnitQvFile.h"
#include "frame/UnitQvCommon.h"
#include "package/Package.h"
#include "serial/UnitQvSerialPort.h"
#include "vcl/Forms.h"

namespace {

using namespace UnitQvFile;
using UnitQvCommon::ErrorMessageTable;
using UnitQvSerialPort::QvSerialPort;
using UnitQvSerialPort::TPortNumber;

void Report(const char* who, const std::string& what, int32_t code) {
  std::fprintf(stderr, "%s: %s: error %d: %s\n", who, what.c_str(), code, ErrorMessageTable(code).c_str());
}

// One end of the transfer: 0 when it ended with every file through.
int RunEnd(bool sender, const std::string& file, const std::string& folder) {
  const char* who = sender ? "sender" : "receiver";
  // The owner frees the components it owns when it is freed; a link to a freed component is
  // cleared, never left dangling.
  auto owner = vcl::MakeOwned<vcl::TComponent>(nullptr);
  auto* port = vcl::Create<QvSerialPort>(owner.get());
  port->ManualSettings()->SetPort(sender ? TPortNumber::pnCOM1 : TPortNumber::pnCOM2);
  port->cfSetMaxReceiveSize(5120);  // the sizes ZMODEM asks of its port
  port->cfSetMaxSendSize(5120);
  if (int32_t r = port->Open(); r != 0) {
    Report(who, "open the port", r);
    return 1;
  }
  auto* transfer = vcl::Create<QvFile>(owner.get());
  transfer->Transfer()->SetLinkedTo(port);
  transfer->Transfer()->cfSetReceiveFolder(folder);

  // Events run on this thread, from inside the message loop below, never inside a call.
  bool ended = false;
  int32_t endCode = 0;
  transfer->OnTransferStateEvent = [&](vcl::TObject*, TTransferState s, const std::string& name, int32_t p) {
    if (s == tsFileSendDone || s == tsFileReceiveDone) std::printf("%s: %s done\n", who, name.c_str());
    if (s == tsError) Report(who, name, p);
    if (s == tsSendModeEnd || s == tsReceiveModeEnd) {
      ended = true;
      endCode = p;
    }
  };
  int32_t r = sender ? transfer->TransferSend(file) : transfer->TransferListenMode(true);
  if (r != 0) {
    Report(who, "start", r);
    return 1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    vcl::Application().WaitMessage(50);  // sleeps until there is work
    vcl::Application().ProcessMessages();
  }
  if (!ended) std::fprintf(stderr, "%s: no end within two minutes\n", who);
  return ended && endCode == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: QVTEL_COM1=DEV QVTEL_COM2=DEV zmodem_transfer FILE FOLDER\n");
    return 2;
  }
  std::fflush(stdout);
  pid_t child = ::fork();  // before the package starts: each process starts its own
  if (child < 0) return 1;
  Package::PackageLoad();
  int rc = RunEnd(child != 0, argv[1], argv[2]);
  Package::PackageUnload();
  if (child == 0) return rc;
  int status = 0;
  ::waitpid(child, &status, 0);
  const bool received = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::printf("sent %s: %s, received into %s: %s\n", argv[1], rc == 0 ? "ok" : "failed", argv[2],
              received ? "ok" : "failed");
  return rc == 0 && received ? 0 : 1;
}
