// Message loop and hidden windows: one GUI thread runs every window procedure. Posts queue and
// never run inline, WM_TIMER is synthesised when the queue is empty and coalesces, WM_PAINT comes
// last, and a message for a destroyed window is dropped. Waits sleep, never spin.
#pragma once

#include <exception>
#include <functional>

#include "win/Types.h"

namespace win {

// Creates a hidden window whose procedure is `method`. A window made with ready = false receives
// nothing (posts wait in the queue, sends return 0) until SetWindowReady: a component's window is
// made in its base constructor and must not see a message before the object is complete.
HWND AllocateHWnd(TWndMethod method, bool ready = true);
void DeallocateHWnd(HWND window);
void SetWindowReady(HWND window, bool ready);
bool IsWindow(HWND window);

// Thread-safe. FALSE with ERROR_INVALID_WINDOW_HANDLE for an unknown window.
BOOL PostMessage(HWND window, UINT msg, WPARAM wParam, LPARAM lParam);
// On the window's thread calls the procedure at once; from another thread it queues the message
// and blocks until the window's thread has handled it. 0 for an unknown window.
LRESULT SendMessage(HWND window, UINT msg, WPARAM wParam, LPARAM lParam);
LRESULT DefWindowProc(HWND window, UINT msg, WPARAM wParam, LPARAM lParam);

// Timers: WM_TIMER with wParam = id, at most one pending per timer. The interval is at least
// 10 ms. Setting an existing id restarts it. Returns the id, or 0 for an unknown window.
uint64_t SetTimer(HWND window, uint64_t id, UINT elapseMs);
BOOL KillTimer(HWND window, uint64_t id);

// Painting: an invalidated window gets one WM_PAINT when nothing else is pending.
BOOL InvalidateRect(HWND window, const void* rect, BOOL erase);
BOOL ValidateRect(HWND window, const void* rect);
BOOL UpdateWindow(HWND window);

// The GUI thread: the one that runs the components and serves RunOnGuiThread. By default the
// thread that loaded the layer (the program's main thread).
bool IsGuiThread();
void SetGuiThread();  // makes the calling thread the GUI thread

// Runs `call` on the GUI thread and waits for it (TThread::Synchronize). On the GUI thread itself
// it runs at once. An exception thrown by `call` is rethrown in the caller.
void RunOnGuiThread(const std::function<void()>& call);
// On the calling thread: serves cross-thread sends and RunOnGuiThread calls aimed at it,
// sleeping in between, until done() is true. Posted messages and timers wait. done() is tested
// again whenever WakeMessageLoop is called.
void ServeSentCallsUntil(const std::function<bool()>& done);

// Pumping, used by the application object. A thread dispatches only the messages of windows it
// made, and the sends and calls aimed at it.
// Dispatches one piece of pending work; false when there was none.
bool DispatchOne();
// Dispatches everything pending now, each due timer at most once. Messages the handlers post
// while it runs are handled too; posts and calls from other threads that arrive while it runs
// wait for the next turn, so a busy thread can neither keep it from returning nor keep timers
// from running. Returns the count dispatched.
int DispatchPending();
// Sleeps until work may be pending or timeoutMs has passed (-1: no limit). With a manual clock an
// idle wait moves the clock to the earliest timer or the deadline instead of sleeping. Returns
// true when work is pending.
bool WaitForWork(int64_t timeoutMs);
// Wakes a thread sleeping in WaitForWork.
void WakeMessageLoop();

// Where an exception escaping a window procedure goes (the application installs its handler).
void SetDispatchExceptionHandler(std::function<void(std::exception_ptr)> handler);

// Test support: drops every window, message and timer.
void ResetMessageLoopForTests();

}  // namespace win
