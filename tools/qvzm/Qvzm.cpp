// qvzm: sends files with QvFile, or receives them into a folder, over the tty it is given.
//   qvzm send <tty> <file>...     qvzm receive <tty> <folder>
// Exits 0 when the transfer ended with the ZFIN exchange, 1 otherwise.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "filetransfer/UnitQvFile.h"
#include "package/Package.h"
#include "vcl/Forms.h"

using namespace UnitQvFile;

// Points COM9 at the given tty through an environment variable, opens it as a serial port, links a
// file transfer to it and starts sending or receiving. The loop then pumps application messages
// until the transfer's state event reports an end through two captured locals, or ten minutes
// pass.
int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: qvzm send <tty> <file>... | qvzm receive <tty> <folder>\n");
    return 2;
  }
  std::string mode = argv[1];
  ::setenv("QVTEL_COM9", argv[2], 1);
  Package::PackageLoad();
  int result = 1;
  {
    // Port and transfer live in this inner block so that both are destroyed before PackageUnload
    // runs.
    auto port = vcl::MakeOwned<UnitQvSerialPort::QvSerialPort>(nullptr);
    port->ManualSettings()->SetPort(UnitQvSerialPort::TPortNumber::pnCOM9);
    port->ManualSettings()->SetHwFlowControl(UnitQvSerialPort::THwFlowControl::hfNone);
    port->cfSetMaxReceiveSize(5120);
    port->cfSetMaxSendSize(5120);
    if (int32_t r = port->Open(); r != 0) {
      std::fprintf(stderr, "qvzm: open %s: %d\n", argv[2], r);
      return 1;
    }
    // Declared after the port, so it is destroyed first, while the port it is linked to still
    // exists.
    auto file = vcl::MakeOwned<QvFile>(nullptr);
    file->Transfer()->SetLinkedTo(port.get());
    bool ended = false;
    // Starts nonzero: only an end event carrying 0 can turn the result into success.
    int32_t endParam = 1;
    file->OnTransferStateEvent = [&](vcl::TObject*, TTransferState s, const std::string&, int32_t p) {
      if (s == tsError) std::fprintf(stderr, "qvzm: error %d\n", p);
      if (s == tsSendModeEnd || s == tsReceiveModeEnd) {
        ended = true;
        endParam = p;
      }
    };
    int32_t r = 0;
    if (mode == "receive") {
      file->Transfer()->cfSetReceiveFolder(argv[3]);
      r = file->TransferListenMode(true);
    } else {
      std::string list;
      // Bars go between paths only: a.bin and b.bin become "a.bin|b.bin".
      for (int i = 3; i < argc; i++) list += (list.empty() ? "" : "|") + std::string(argv[i]);
      r = file->TransferSend(list);
    }
    if (r != 0) {
      std::fprintf(stderr, "qvzm: start: %d\n", r);
      return 1;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      vcl::Application().WaitMessage(20);
      vcl::Application().ProcessMessages();
    }
    result = ended && endParam == 0 ? 0 : 1;
  }
  Package::PackageUnload();
  return result;
}
