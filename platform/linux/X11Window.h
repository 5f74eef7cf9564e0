// A real window for a top-level control on an X11 display: what the control paints into its
// window surface is shown there, and the display's mouse and keyboard reach the control through
// the same synthetic-input entry points the tests use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vcl/Controls.h"

namespace qvlinux {

class TX11Window {
 public:
  // Connects to DisplayName ("" = $DISPLAY) and maps a window of the control's size at (0, 0).
  // Null with Error set when there is no display.
  static std::unique_ptr<TX11Window> Open(vcl::TWinControl* Control, const std::string& Title,
                                          const std::string& DisplayName, std::string& Error);
  ~TX11Window();
  TX11Window(const TX11Window&) = delete;
  TX11Window& operator=(const TX11Window&) = delete;

  // Handles the display's pending events and the message loop's pending work, then shows the
  // control's surface when it changed. False once the window was closed.
  bool ProcessEvents();
  // Waits up to TimeoutMs for the window to be mapped and shown once. False on time-out.
  bool WaitMapped(int TimeoutMs);
  // Runs until the window is closed or OnKey returns false.
  void Run();
  // Copies the control's surface to the window now.
  void Present();
  // What the display shows in the window, as 0x00RRGGBB rows top to bottom.
  std::vector<uint32_t> Capture(int& Width, int& Height);

  // Synthetic input through the display's test extension (the server moves its own pointer and
  // delivers the events to whichever window is under it). Window pixels.
  bool FakeMotion(int X, int Y);
  bool FakeButton(int Button, bool Press);
  // Presses and releases the key of a key symbol name ("a", "Down", "minus").
  bool FakeKey(const std::string& KeyName);
  // Waits until the display has processed everything sent so far, then handles the events.
  void Sync();
  // Test hook: sends the display a request it refuses, and waits for the refusal.
  void SendRefusedRequestForTests();

  // Protocol errors the displays reported since the first window was opened, and the last one
  // as text. An error is reported (also on stderr) and the process goes on.
  static uint64_t XErrorCount();
  static std::string LastXError();

  // Keys by their name ("plus", "minus", "s", ...); return false to end Run.
  std::function<bool(const std::string& Key)> OnKey;

 private:
  struct TImpl;
  explicit TX11Window(std::unique_ptr<TImpl> impl);
  std::unique_ptr<TImpl> impl_;
};

}  // namespace qvlinux
