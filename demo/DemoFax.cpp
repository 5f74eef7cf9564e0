// Demo step: a two-page fax from one simulated line to the other. Each line has a software class 1
// modem; the call's audio joins them. One QvFax sends a TIFF written here (with a header line
// drawn on each page as it goes out), the other receives into a new TIFF; the fax states of both
// are printed. It runs on a virtual clock, so the minute of line time passes in a moment.
#include <cstdio>
#include <filesystem>
#include <string>

#include "demo/DemoSteps.h"
#include "fax/UnitQvFax.h"
#include "imaging/UnitQvTiff.h"
#include "phone/UnitQvPhone.h"
#include "sim/SimExchange.h"
#include "sim/SimT31Modem.h"
#include "vcl/Forms.h"
#include "win/Clock.h"
#include "win/MsgLoop.h"

namespace {

using namespace UnitQvFax;

// The state's value is the index, so the names must stand in the order of TFaxState, and a new
// state needs its name at the same place.
const char* StateName(TFaxState s) {
  static const char* names[] = {"fsInitializing",    "fsConnecting",     "fsNegotiating",   "fsRemoteFaxID",
                                "fsBPSRate",         "fsTraining",       "fsTrainingFailed", "fsReceivePageBegin",
                                "fsReceivePageDone", "fsWritePageText",  "fsSendPageBegin", "fsSendPageDone",
                                "fsFaxDone",         "fsError"};
  return names[static_cast<int>(s)];
}

// A document of two pages: a fine page and a normal one, a few lines of text on each.
bool WriteDocument(const std::string& path) {
  vcl::TMemoryStream tiff;
  for (int page = 1; page <= 2; ++page) {
    auto g = vcl::MakeOwned<UnitQvTiff::TFaxGraphic>();
    const bool fine = page == 1;
    // Both pages are 7 inches high: 1400 rows at 200 dpi and 700 at 100. The line step of 90 or 45
    // rows follows the same ratio.
    g->NewImage(1728, fine ? 1400 : 700, unitQvGraphic::ccBW, nullptr, 200, fine ? 200 : 100);
    if (g->ErrorCode != 0) return false;
    g->Canvas->Brush()->SetColor(vcl::clWhite);
    g->Canvas->FillRect({0, 0, 1728, g->GetHeight()});
    // Set before the size, because a VCL font turns points into pixels with it: 14 points at 200
    // dpi are about 39 pixels, which still fits the 45-row step of the normal page.
    g->Canvas->Font()->SetPixelsPerInch(200);
    g->Canvas->Font()->SetSize(14);
    for (int line = 0; line < 12; ++line)
      g->Canvas->TextOut(120, 160 + line * (fine ? 90 : 45),
                         "Page " + std::to_string(page) + ", line " + std::to_string(line + 1) +
                             ": the quick brown fox jumps over the lazy dog.");
    // The append starts from the head of the stream, where the second round finds the TIFF that
    // the first one wrote.
    tiff.SetPosition(0);
    if (g->AppendToStream(tiff) != 0) return false;
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(tiff.Memory(), 1, static_cast<size_t>(tiff.Size()), f) == static_cast<size_t>(tiff.Size());
  return std::fclose(f) == 0 && ok;
}

int RunFaxDemo() {
  win::ScopedFakeClock clock;  // virtual time: the loop's idle waits move it on
  const auto dir = qvdemo::RunFolder("fax");
  const std::string document = (dir / "document.tif").string();
  const std::string received = (dir / "received.tif").string();
  // A file left from an earlier run could otherwise pass the page count at the end.
  std::filesystem::remove(received);
  if (!WriteDocument(document)) {
    std::printf("  cannot write %s\n", document.c_str());
    return 1;
  }

  sim::SimExchange exchange;
  sim::SimLineConfig a, b;
  a.name = "Office";
  a.number = "100";
  b.name = "Lab";
  b.number = "200";
  win::DWORD lineA = exchange.AddLine(a);
  win::DWORD lineB = exchange.AddLine(b);
  sim::SimT31Modem modemA, modemB;
  exchange.SetLineModem(lineA, &modemA);
  exchange.SetLineModem(lineB, &modemB);

  auto caller = vcl::MakeOwned<UnitQvPhone::QvPhone>(nullptr);
  auto callee = vcl::MakeOwned<UnitQvPhone::QvPhone>(nullptr);
  // One message may post others, so several rounds let a call change reach both phones before the
  // next step relies on it.
  auto pump = [] {
    for (int i = 0; i < 20; ++i) vcl::Application().ProcessMessages();
  };
  if (caller->LineActive(lineA, true) != 0 || callee->LineActive(lineB, true) != 0) return 1;
  caller->cfSetMediaMode(UnitQvPhone::TMediaMode::mmData);
  callee->cfSetMediaMode(UnitQvPhone::TMediaMode::mmData);
  pump();
  if (caller->DialNumber("200") != 0) return 1;
  pump();
  if (callee->Answer() != 0) return 1;
  pump();
  if (!caller->IsConnected() || !callee->IsConnected()) {
    std::printf("  the call did not connect\n");
    return 1;
  }

  auto sender = vcl::MakeOwned<QvFax>(nullptr);
  auto receiver = vcl::MakeOwned<QvFax>(nullptr);
  sender->SetLinkedTo(caller.get());
  receiver->SetLinkedTo(callee.get());
  sender->cfSetFaxID("+1 555 0100");
  receiver->cfSetFaxID("+1 555 0200");
  int done = 0, failed = 0;
  // Builds the state handler for one side. who and fax are captured by value because they end with
  // this call; the counters and the clock are shared by reference and outlive the transfer.
  auto report = [&](const char* who, QvFax* fax) {
    return [&, who, fax](vcl::TObject*, TFaxState s, int32_t p1, const std::string& str) {
      // The clock reading is shown less 1,000,000 ms, so 1,012,500 prints as 12.5 s.
      std::printf("  %-8s line time %6.1f s  %s", who, static_cast<double>(clock.NowMs() - 1'000'000) / 1000.0,
                  StateName(s));
      // A zero is printed only for fsFaxDone, where it is the result and means success.
      if (p1 || s == TFaxState::fsFaxDone) std::printf(" %d", p1);
      if (!str.empty()) std::printf(" \"%s\"", str.c_str());
      std::printf("\n");
      // The header text is drawn from inside the handler, while the page named by p1 is being
      // prepared.
      if (s == TFaxState::fsWritePageText) fax->FaxSendWriteText(120, 40, "Sent by the qvtel demo, page " + std::to_string(p1));
      if (s == TFaxState::fsFaxDone) {
        ++done;
        failed += p1 != 0;
      }
    };
  };
  sender->OnFaxState = report("sender", sender.get());
  receiver->OnFaxState = report("receiver", receiver.get());

  // The receiver must be waiting before the sender starts.
  if (int rc = receiver->FaxReceive(received); rc != 0) {
    std::printf("  FaxReceive: %d %s\n", rc, receiver->GetErrorMsg(rc).c_str());
    return 1;
  }
  if (int rc = sender->FaxSend(document, 1, -1); rc != 0) {
    std::printf("  FaxSend: %d %s\n", rc, sender->GetErrorMsg(rc).c_str());
    return 1;
  }
  // Ten minutes of virtual time, so a stalled fax ends the demo instead of looping for ever.
  const int64_t limit = clock.NowMs() + 10 * 60 * 1000;
  while (done < 2 && clock.NowMs() < limit) {
    win::DispatchPending();
    // Tested again because the dispatch may just have finished the second side; waiting would only
    // move the clock on.
    if (done < 2) win::WaitForWork(50);
  }
  caller->Hangup();
  pump();
  if (done < 2 || failed) {
    std::printf("  the fax did not complete\n");
    return 1;
  }
  // Counts the pages in the file itself rather than trusting the reported states. If it can't be
  // opened the count stays 0 and the step fails.
  uint32_t pages = 0;
  {
    int32_t error = 0;
    UnitQvCommon::TQvFileStream file(received, 0, error);
    auto g = vcl::MakeOwned<UnitQvTiff::TFaxGraphic>();
    if (error == 0) g->GetImageCount(file, pages);
  }
  std::printf("  sent %s, received %u pages into %s\n", document.c_str(), pages, received.c_str());
  return pages == 2 ? 0 : 1;
}

}  // namespace

QV_DEMO_STEP(50, "fax: two pages from one simulated line to the other", RunFaxDemo);
