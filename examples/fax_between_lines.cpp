// A fax sent from one modem line to another: line 0 calls line 1, a QvFax on each end takes the
// call over, one sends PAGE.tif and the other receives it into RECEIVED.tif. The lines are the
// modems QVTEL_MODEMS lists (colon-separated devices, line 0 first); the test modem pair of the
// package's tools serves:
//   faxmodemd --pair &        (prints "modem A /dev/pts/N" and "modem B /dev/pts/M")
//   QVTEL_MODEMS=/dev/pts/N:/dev/pts/M fax_between_lines PAGE.tif RECEIVED.tif
// The page must be 1728 pixels wide at 200 x 200 or 200 x 100 dpi (tiff_bmp draws one).
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "fax/UnitQvFax.h"
#include "frame/UnitQvCommon.h"
#include "package/Package.h"
#include "phone/UnitQvPhone.h"
#include "vcl/Forms.h"

namespace {

using UnitQvCommon::ErrorMessageTable;
using UnitQvFax::QvFax;
using UnitQvFax::TFaxState;
using UnitQvPhone::QvPhone;
using UnitQvPhone::TLineState;

int Failed(const std::string& what, int32_t code) {
  std::fprintf(stderr, "fax_between_lines: %s: error %d: %s\n", what.c_str(), code, ErrorMessageTable(code).c_str());
  return 1;
}

// Runs the message loop, where every event handler runs, until done() or the time is up.
bool RunLoopUntil(const std::function<bool()>& done, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    vcl::Application().WaitMessage(20);  // sleeps until there is work
    vcl::Application().ProcessMessages();
  }
  return true;
}

// What one fax end reports.
struct FaxEnd {
  int32_t result = -1;  // fsFaxDone's code: 0 when the fax went through
  int pages = 0;
  void Attach(QvFax& fax, const char* who) {
    fax.OnFaxState = [this, who](vcl::TObject*, TFaxState s, int32_t p1, const std::string&) {
      if (s == TFaxState::fsSendPageDone || s == TFaxState::fsReceivePageDone) {
        ++pages;
        std::printf("%s: page %d done\n", who, p1);
      }
      if (s == TFaxState::fsError) std::fprintf(stderr, "%s: error %d: %s\n", who, p1, ErrorMessageTable(p1).c_str());
      if (s == TFaxState::fsFaxDone && result < 0) result = p1;
    };
  }
};

int SendFax(const std::string& page, const std::string& received) {
  // Components made with MakeOwned and no owner are freed when their holder goes; the faxes go
  // first (declared last), then the phones they are linked to.
  auto caller = vcl::MakeOwned<QvPhone>(nullptr);
  auto called = vcl::MakeOwned<QvPhone>(nullptr);
  bool offered = false, connectedA = false, connectedB = false;
  caller->OnLineState = [&](vcl::TObject*, TLineState s, int32_t) { connectedA |= s == TLineState::lsConnected; };
  called->OnLineState = [&](vcl::TObject*, TLineState s, int32_t) {
    offered |= s == TLineState::lsOffering;
    connectedB |= s == TLineState::lsConnected;
  };
  // The call is set up in voice; the fax engines take the connected call over.
  for (QvPhone* phone : {caller.get(), called.get()}) phone->cfSetMediaMode(UnitQvPhone::TMediaMode::mmVoice);
  if (int32_t r = caller->LineActive(0, true); r != 0) return Failed("open line 0", r);
  if (int32_t r = called->LineActive(1, true); r != 0) return Failed("open line 1", r);
  if (int32_t r = caller->DialNumber("200"); r != 0) return Failed("dial", r);
  if (!RunLoopUntil([&] { return offered; }, 20)) return Failed("no call offered on line 1", -1);
  if (int32_t r = called->Answer(); r != 0) return Failed("answer", r);
  if (!RunLoopUntil([&] { return connectedA && connectedB; }, 20)) return Failed("the call did not connect", -1);

  auto sender = vcl::MakeOwned<QvFax>(nullptr);
  auto receiver = vcl::MakeOwned<QvFax>(nullptr);
  sender->SetLinkedTo(caller.get());
  receiver->SetLinkedTo(called.get());
  sender->cfSetFaxID("+1 555 0100");
  receiver->cfSetFaxID("+1 555 0200");
  FaxEnd sent, got;
  sent.Attach(*sender, "sender");
  got.Attach(*receiver, "receiver");
  if (int32_t r = receiver->FaxReceive(received); r != 0) return Failed("FaxReceive", r);
  if (int32_t r = sender->FaxSend(page, 1, -1); r != 0) return Failed("FaxSend", r);
  RunLoopUntil([&] { return sent.result >= 0 && got.result >= 0; }, 180);
  caller->Hangup();
  called->Hangup();
  RunLoopUntil([&] { return caller->CallHandle() == 0 && called->CallHandle() == 0; }, 10);
  std::printf("sent %d page(s), received %d into %s\n", sent.pages, got.pages, received.c_str());
  return sent.result == 0 && got.result == 0 && got.pages == sent.pages ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: QVTEL_MODEMS=DEV0:DEV1 fax_between_lines PAGE.tif RECEIVED.tif\n");
    return 2;
  }
  Package::PackageLoad();
  int rc = SendFax(argv[1], argv[2]);
  Package::PackageUnload();
  return rc;
}
