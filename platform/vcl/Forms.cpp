// The application object over the layer's message loop.
#include "vcl/Forms.h"

#include "vcl/Dialogs.h"
#include "vcl/SysUtils.h"
#include "win/MsgLoop.h"

namespace vcl {

TApplication::TApplication() {
  win::SetDispatchExceptionHandler([this](std::exception_ptr error) { HandleException(error); });
}

void TApplication::ProcessMessages() { win::DispatchPending(); }

void TApplication::HandleMessage() {
  win::WaitForWork(-1);
  win::DispatchPending();
}

void TApplication::Run() {
  terminated_ = false;
  while (!terminated_) HandleMessage();
}

void TApplication::Terminate() {
  terminated_ = true;
  win::WakeMessageLoop();
}

bool TApplication::WaitMessage(int64_t timeoutMs) { return win::WaitForWork(timeoutMs); }

void TApplication::HandleException(std::exception_ptr error) {
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const EAbort&) {
    // silent by design
  } catch (const std::exception& e) {
    if (OnException)
      OnException(e);
    else
      ShowMessage(e.what());
  } catch (...) {
    ShowMessage("Unknown exception");
  }
}

TApplication& Application() {
  static TApplication* app = new TApplication;  // lives as long as the process
  return *app;
}

namespace {
// The application exists from the moment the layer is loaded, so an exception escaping a window
// procedure reaches HandleException even before anyone asked for the application object.
[[maybe_unused]] const bool gApplicationInstalled = (Application(), true);
}  // namespace

}  // namespace vcl
