// qvzm: sends files with QvFile, or receives them into a folder, over the serial port it is given.
// Exits 0 when the transfer ended with the ZFIN exchange, 1 when it failed or ran out of time,
// 2 on a usage error.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "filetransfer/UnitQvFile.h"
#include "frame/UnitQvCommon.h"
#include "package/Package.h"
#include "tools/cli/ToolCli.h"
#include "vcl/Forms.h"

using namespace UnitQvFile;

namespace {

constexpr long kDefaultMaxSeconds = 600;

const toolcli::Tool kTool{
    "qvzm",
    "usage: qvzm [--max-seconds N] send <tty> <file>...\n"
    "       qvzm [--max-seconds N] receive <tty> <folder>\n"
    "       qvzm --help\n"
    "ZMODEM send or receive on a serial port (a tty device or a pseudo-terminal).\n"
    "  --max-seconds N   give up after N seconds (1..86400, default 600)\n"
    "Exit status: 0 transfer done, 1 transfer failed or timed out, 2 usage error.\n"};

struct Args {
  std::string mode, tty;
  std::vector<std::string> names;  // files to send, or the one folder to receive into
  long maxSeconds = kDefaultMaxSeconds;
};

// A library error code with its message text, the way the components report it.
std::string Described(int32_t code) {
  std::string text = UnitQvCommon::ErrorMessageTable(code);
  return std::to_string(code) + (text.empty() ? "" : " (" + text + ")");
}

// -1: parsed; else the exit status (help or usage error).
int Parse(int argc, char** argv, Args& a) {
  int i = 1;
  for (; i < argc && std::string(argv[i]).rfind("--", 0) == 0; ++i) {
    std::string opt = argv[i];
    if (toolcli::Tool::IsHelp(opt)) return kTool.Help();
    if (opt != "--max-seconds") return kTool.UsageError("unknown option " + opt);
    if (i + 1 >= argc) return kTool.UsageError("--max-seconds needs a value");
    if (!toolcli::ParseNumber(argv[++i], 1, 86400, a.maxSeconds))
      return kTool.UsageError(std::string("--max-seconds: not a number of seconds from 1 to 86400: ") + argv[i]);
  }
  if (i < argc && toolcli::Tool::IsHelp(argv[i])) return kTool.Help();
  if (i >= argc) return kTool.UsageError("no sub-command");
  a.mode = argv[i++];
  if (a.mode != "send" && a.mode != "receive") return kTool.UsageError("unknown sub-command " + a.mode);
  if (i >= argc) return kTool.UsageError("no tty");
  a.tty = argv[i++];
  a.names.assign(argv + i, argv + argc);
  if (a.mode == "send" && a.names.empty()) return kTool.UsageError("no file to send");
  if (a.mode == "receive" && a.names.size() != 1) return kTool.UsageError("receive takes one folder");
  return -1;
}

// The files to send exist and can be read, the folder to receive into can be written.
bool InputsUsable(const Args& a) {
  bool ok = true;
  for (const auto& name : a.names) {
    std::string problem = a.mode == "send" ? toolcli::ReadableFileProblem(name) : toolcli::WritableFolderProblem(name);
    if (!problem.empty()) {
      kTool.Fail(problem);
      ok = false;
    }
  }
  return ok;
}

int Transfer(const Args& a) {
  auto port = vcl::MakeOwned<UnitQvSerialPort::QvSerialPort>(nullptr);
  port->ManualSettings()->SetPort(UnitQvSerialPort::TPortNumber::pnCOM9);
  port->ManualSettings()->SetHwFlowControl(UnitQvSerialPort::THwFlowControl::hfNone);
  port->cfSetMaxReceiveSize(5120);
  port->cfSetMaxSendSize(5120);
  if (int32_t r = port->Open(); r != 0) {
    kTool.Fail("open " + a.tty + ": error " + Described(r));
    return 1;
  }
  auto file = vcl::MakeOwned<QvFile>(nullptr);
  file->Transfer()->SetLinkedTo(port.get());
  bool ended = false;
  int32_t endParam = 1;
  file->OnTransferStateEvent = [&](vcl::TObject*, TTransferState s, const std::string& name, int32_t p) {
    if (s == tsError) kTool.Fail((name.empty() ? "" : name + ": ") + "error " + Described(p));
    if (s == tsSendModeEnd || s == tsReceiveModeEnd) {
      ended = true;
      endParam = p;
    }
  };
  int32_t r = 0;
  if (a.mode == "receive") {
    file->Transfer()->cfSetReceiveFolder(a.names.front());
    r = file->TransferListenMode(true);
  } else {
    std::string list;
    for (const auto& name : a.names) list += (list.empty() ? "" : "|") + name;
    r = file->TransferSend(list);
  }
  if (r != 0) {
    kTool.Fail("cannot start the " + a.mode + ": error " + Described(r));
    return 1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(a.maxSeconds);
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    vcl::Application().WaitMessage(20);
    vcl::Application().ProcessMessages();
  }
  if (!ended) {
    kTool.Fail("time limit of " + std::to_string(a.maxSeconds) + " s reached, transfer stopped");
    file->TransferStop();
    return 1;
  }
  if (endParam != 0) {
    kTool.Fail("the " + a.mode + " failed: " + Described(endParam));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (int status = Parse(argc, argv, a); status >= 0) return status;
  if (!InputsUsable(a)) return 1;
  // The port component names its device COMn; the setting maps COM9 onto the tty given.
  ::setenv("QVTEL_COM9", a.tty.c_str(), 1);
  Package::PackageLoad();
  int result = Transfer(a);
  Package::PackageUnload();
  return result;
}
