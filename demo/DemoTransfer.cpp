// Demo step: a data call between two simulated lines; a QvFile on the caller's linked port sends
// three files (an empty one, every byte value, 1 MB) to a QvFile listening on the callee's port,
// which receives them into a folder. Progress is printed, and the received files are compared.
//
// The two ends run in two processes, as two computers would: a port's writes block while the
// line is full, so a sender and a receiver on one message loop would wait for each other.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "demo/DemoSteps.h"
#include "filetransfer/UnitQvFile.h"
#include "phone/UnitQvPhone.h"
#include "serial/UnitQvSerialPort.h"
#include "sim/SimExchange.h"
#include "vcl/Forms.h"

namespace {

namespace fs = std::filesystem;
using namespace UnitQvFile;

// An unreadable or missing file comes back as an empty vector, the same as a file of zero bytes.
std::vector<char> Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary that closes at the end of the statement, so the data is written out
// before the function returns. An existing file is replaced.
void Spit(const fs::path& p, const std::vector<char>& data) {
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Handling one message can post others, so the queue is emptied several times. It does not wait
// for messages that arrive later.
void Pump() {
  for (int i = 0; i < 20; ++i) vcl::Application().ProcessMessages();
}

// Indexed by the enum's numeric value, so the names must stay in the order of TTransferState.
const char* StateName(TTransferState s) {
  static const char* names[] = {"tsIdleModeStart",      "tsListenModeStart", "tsSendModeStart",
                                "tsFileSendBegin",      "tsFileSendRemoteSkipped", "tsFileSendResumeAt",
                                "tsFileSendDone",       "tsSendModeEnd",     "tsReceiveModeStart",
                                "tsFileReceiveBegin",   "tsFileReceiveBadPacket", "tsFileReceiveDone",
                                "tsReceiveModeEnd",     "tsError"};
  return names[static_cast<int>(s)];
}

int RunTransferDemo() {
  fs::path dir = qvdemo::RunFolder("transfer");
  fs::create_directories(dir / "outbox");
  fs::create_directories(dir / "inbox");
  std::vector<char> every, large(1 << 20);
  for (int i = 0; i < 256; i++) every.push_back(static_cast<char>(i));
  // The fixed seed gives the same megabyte in each run, and random bytes leave compression little
  // to gain.
  std::mt19937 rng(2026);
  for (auto& c : large) c = static_cast<char>(rng());
  const std::vector<std::pair<std::string, std::vector<char>>> files = {
      {"empty.txt", {}}, {"every byte.bin", every}, {"one megabyte.bin", large}};
  std::string list;
  for (const auto& [name, data] : files) {
    Spit(dir / "outbox" / name, data);
    // The separator goes in front of each path but the first. The file names contain spaces, so a
    // space could not separate them.
    list += (list.empty() ? "" : "|") + (dir / "outbox" / name).string();
  }

  sim::SimExchange exchange;
  sim::SimLineConfig a, b;
  a.number = "100";
  b.number = "200";
  win::DWORD lineA = exchange.AddLine(a), lineB = exchange.AddLine(b);
  auto caller = vcl::MakeOwned<UnitQvPhone::QvPhone>(nullptr);
  auto callee = vcl::MakeOwned<UnitQvPhone::QvPhone>(nullptr);
  caller->cfSetMediaMode(UnitQvPhone::TMediaMode::mmData);
  callee->cfSetMediaMode(UnitQvPhone::TMediaMode::mmData);
  if (caller->LineActive(lineA, true) != 0 || callee->LineActive(lineB, true) != 0) return 1;
  Pump();
  // Each call step is followed by Pump so that the other end learns of it: the callee has to see
  // the offered call before Answer, and both ends have to see the connection before the check
  // below.
  if (caller->DialNumber("200") != 0) return 1;
  Pump();
  if (callee->Answer() != 0) return 1;
  Pump();
  if (!caller->IsConnected() || !callee->IsConnected()) return 1;

  auto portA = vcl::MakeOwned<UnitQvSerialPort::QvSerialPort>(nullptr);
  auto portB = vcl::MakeOwned<UnitQvSerialPort::QvSerialPort>(nullptr);
  for (auto* port : {portA.get(), portB.get()}) {
    port->cfSetMaxReceiveSize(5120);
    port->cfSetMaxSendSize(5120);
  }
  portA->cfSetLinkedTo(caller.get());
  portB->cfSetLinkedTo(callee.get());
  if (portA->Open() != 0 || portB->Open() != 0) return 1;

  // Output still in the buffer would be copied into the child by fork and printed twice.
  std::fflush(stdout);
  // After this both processes hold copies of the phones and ports, but a variable changed in one
  // is not seen in the other. The child's result therefore travels back as its exit status and as
  // the files in the inbox.
  pid_t child = ::fork();
  if (child < 0) return 1;
  bool isReceiver = child == 0;
  // Created after the fork, so each process has a component of its own, linked to just one end of
  // the call.
  auto file = vcl::MakeOwned<QvFile>(nullptr);
  file->Transfer()->SetLinkedTo(isReceiver ? portB.get() : portA.get());
  file->Transfer()->cfSetReceiveFolder((dir / "inbox").string());
  file->Transfer()->SetReceiveFileDateTime(dtUseOriginal);
  const char* who = isReceiver ? "receiver" : "sender";
  // An error and the end of the transfer are reported separately, so both variables are needed to
  // tell a completed transfer from one that merely ended.
  bool ended = false;
  int32_t error = 0;
  file->OnTransferStateEvent = [&](vcl::TObject*, TTransferState s, const std::string& name, int32_t p) {
    if (s == tsFileSendBegin || s == tsFileSendDone || s == tsFileReceiveBegin || s == tsFileReceiveDone ||
        s == tsError || s == tsSendModeEnd || s == tsReceiveModeEnd)
      std::printf("  %-8s %s(%s, %d)\n", who, StateName(s), fs::path(name).filename().c_str(), p);
    // Flushed at each event so that lines from the two processes appear roughly in the order they
    // happen.
    std::fflush(stdout);
    if (s == tsError) error = p;
    if (s == tsSendModeEnd || s == tsReceiveModeEnd) ended = true;
  };
  uint32_t shown = 0;
  file->OnTransferProgress = [&](vcl::TObject*, TTransferOperation, const std::string&, uint32_t index, uint32_t,
                                 uint32_t, uint32_t totalBytes, uint32_t totalPerc) {
    // Prints after a gain of at least 20 points: once 23 has been shown, the next is 43 or more.
    // The second test lets 100 through once when the last step is smaller, as from 90 to 100.
    if (isReceiver && (totalPerc >= shown + 20 || (totalPerc == 100 && shown != 100))) {
      shown = totalPerc;
      std::printf("  receiver progress: file %u, %u bytes in all, %u%%\n", index, totalBytes, totalPerc);
      std::fflush(stdout);
    }
  };
  auto start = std::chrono::steady_clock::now();
  int32_t r = isReceiver ? file->TransferListenMode(true) : file->TransferSend(list);
  if (r != 0) std::printf("  %s could not start: %d (%s)\n", who, r, file->GetErrorMsg(r).c_str());
  auto deadline = start + std::chrono::seconds(60);
  // Ends when the start failed, the end event arrived or 60 seconds have passed. WaitMessage keeps
  // the loop from spinning while the line is quiet.
  while (r == 0 && !ended && std::chrono::steady_clock::now() < deadline) {
    vcl::Application().WaitMessage(20);
    vcl::Application().ProcessMessages();
  }
  // The child leaves through _exit, which skips destructors and exit handlers, so the clean-up and
  // the remaining demo steps are left to the parent. It skips stdio buffers too, hence the flush
  // before it.
  if (isReceiver) {
    // The receiving computer's part ends here.
    std::fflush(stdout);
    ::_exit(r == 0 && ended && error == 0 ? 0 : 1);
  }
  // The receiver must have ended before the inbox is compared, or its last file might still be
  // incomplete.
  int status = 0;
  ::waitpid(child, &status, 0);
  // The exit status means something only for a normal exit; a child killed by a signal counts as
  // not received.
  bool received = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int failures = ended && error == 0 && received ? 0 : 1;
  for (const auto& [name, data] : files) {
    // The existence test matters for empty.txt: a missing file reads as empty and would otherwise
    // count as identical.
    bool same = fs::exists(dir / "inbox" / name) && Slurp(dir / "inbox" / name) == data;
    std::printf("  %-18s %8zu bytes %s\n", name.c_str(), data.size(), same ? "identical" : "DIFFERENT");
    failures += !same;
  }
  std::printf("  %.1f s for %zu bytes\n", seconds, large.size() + every.size());
  // Taken down in the reverse order of setting up: the transfer component before the port it is
  // linked to, the ports before the call, and the call before the lines.
  file.reset();
  portA->Close();
  portB->Close();
  caller->Hangup();
  Pump();
  caller->LineActive(lineA, false);
  callee->LineActive(lineB, false);
  return failures == 0 ? 0 : 1;
}

}  // namespace

QV_DEMO_STEP(75, "file transfer: three files over a data call with ZMODEM", RunTransferDemo);
