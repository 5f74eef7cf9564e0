// The application object: message pumping for the GUI thread and the exception handler that
// receives what escapes a window procedure.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>

#include "vcl/Classes.h"

namespace vcl {

class TApplication {
 public:
  TApplication();
  // Handles everything pending now (posted messages, due timers, paints), then returns.
  void ProcessMessages();
  // Waits for one piece of work and handles what is pending.
  void HandleMessage();
  // Handles messages until Terminate.
  void Run();
  void Terminate();
  bool Terminated() const { return terminated_; }
  // Sleeps in the loop until work is pending or timeoutMs has passed (-1: no limit). Under a
  // manual clock an idle wait moves the clock instead of sleeping. True when work is pending.
  bool WaitMessage(int64_t timeoutMs);

  // Routes an exception to OnException, or to the message sink when none is set. EAbort is
  // silent. Exceptions escaping window procedures and timer handlers arrive here.
  void HandleException(std::exception_ptr error);
  std::function<void(const std::exception&)> OnException;

 private:
  std::atomic<bool> terminated_{false};
};

TApplication& Application();

}  // namespace vcl
