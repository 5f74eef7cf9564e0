// The message loop. One mutex guards the tables; window procedures always run unlocked. Every
// window, timer and cross-thread call belongs to one thread, and only that thread dispatches it.
#include "win/MsgLoop.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "win/Clock.h"
#include "win/Errors.h"

namespace win {
namespace {

// Runs window procedures from shared queues of cross-thread calls, posted messages, timers and
// paint flags. A dispatcher picks work for the calling thread under the mutex, copies what it
// needs, unlocks and only then calls the procedure, so handlers can post, send or destroy windows
// freely. Changes that may give a thread work raise wakeCount under the same mutex and then
// notify, and sleepers compare that count with a value they read earlier. A call for another
// thread travels as a shared record whose promise brings back completion or an exception.
constexpr UINT kMinTimerMs = 10;

struct Window {
  // Shared so that a dispatcher's copy keeps the procedure alive even when the handler deallocates
  // its own window.
  std::shared_ptr<TWndMethod> method;
  std::thread::id thread;
  bool ready = true;
  bool needsPaint = false;
};

struct Posted {
  HWND window;
  TMessage msg;
  // Posting order; DispatchPending compares it with the number current at its start to tell older
  // messages from newer ones.
  uint64_t seq = 0;
  bool crossThread = false;  // posted by a thread other than the window's
};

// A call another thread waits for: a cross-thread SendMessage or RunOnGuiThread.
struct SentCall {
  std::function<void()> call;
  std::promise<void> done;
  std::thread::id target;
  uint64_t seq = 0;
};

struct Timer {
  HWND window;
  uint64_t id;
  UINT interval;
  int64_t nextDue;
};

struct Loop {
  std::mutex mutex;
  std::condition_variable wake;
  uint64_t nextWindowId = 1;
  std::map<uint64_t, Window> windows;
  std::deque<Posted> posted;
  uint64_t nextPostSeq = 1;
  std::deque<std::shared_ptr<SentCall>> sent;
  uint64_t nextSentSeq = 1;
  std::vector<Timer> timers;
  // Raised under the mutex with each wake. A waiter sleeps until it differs from the value it saw,
  // so spurious wakeups are ignored and a wake that came before the sleep is not lost.
  uint64_t wakeCount = 0;
  std::function<void(std::exception_ptr)> onException;
};

Loop& L() {
  static Loop* loop = new Loop;  // never destroyed: other threads may post during exit
  return *loop;
}

// The thread that loads the layer is the GUI thread until a host says otherwise.
std::atomic<std::thread::id> gGuiThread{std::this_thread::get_id()};

bool OwnedHere(const Window& w) { return w.thread == std::this_thread::get_id(); }

void ReportException(std::exception_ptr error) {
  std::function<void(std::exception_ptr)> handler;
  {
    std::lock_guard lock(L().mutex);
    // Copied out so that the handler runs unlocked; it may post messages or replace itself, which
    // would deadlock under this mutex.
    handler = L().onException;
  }
  if (handler) {
    try {
      handler(error);
      return;
    } catch (...) {
      error = std::current_exception();  // the handler itself failed: report that below
    }
  }
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qvtel: exception in a window procedure: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "qvtel: unknown exception in a window procedure\n");
  }
}

// Calls a window procedure with the loop unlocked; exceptions go to the handler.
LRESULT CallProcedure(const std::shared_ptr<TWndMethod>& method, UINT msg, WPARAM wParam, LPARAM lParam) {
  TMessage m{msg, wParam, lParam, 0};
  try {
    (*method)(m);
  } catch (...) {
    ReportException(std::current_exception());
  }
  // After an exception this is whatever the procedure had stored in Result by then, 0 if nothing,
  // so a sender gets a value and not the exception.
  return m.Result;
}

// The procedure of a window that may receive messages on this thread now.
std::shared_ptr<TWndMethod> ReadyMethod(Loop& loop, HWND window) {
  // The caller must hold the loop's mutex. A null result covers three cases: the window is gone,
  // it is not ready, or it belongs to another thread.
  auto it = loop.windows.find(window.id);
  if (it == loop.windows.end() || !it->second.ready || !OwnedHere(it->second)) return nullptr;
  return it->second.method;
}

void RunSentCall(const std::shared_ptr<SentCall>& call) {
  try {
    call->call();
    call->done.set_value();
  } catch (...) {
    // The exception is stored for the waiting thread, where done.get() rethrows it; it does not
    // unwind the thread that serves the call.
    call->done.set_exception(std::current_exception());
  }
}

// Takes the oldest call aimed at this thread whose sequence number is below `limit`.
bool TakeSentCall(std::shared_ptr<SentCall>& out, uint64_t limit) {
  auto& loop = L();
  std::lock_guard lock(loop.mutex);
  auto me = std::this_thread::get_id();
  for (auto it = loop.sent.begin(); it != loop.sent.end(); ++it) {
    if ((*it)->target != me || (*it)->seq >= limit) continue;
    out = *it;
    loop.sent.erase(it);
    return true;
  }
  return false;
}

bool DispatchSentCall(uint64_t limit = UINT64_MAX) {
  std::shared_ptr<SentCall> call;
  if (!TakeSentCall(call, limit)) return false;
  RunSentCall(call);
  return true;
}

// Dispatches the oldest message for this thread's windows. A message another thread posted with
// a sequence number at or above `crossLimit` ends the scan, so the order of messages is kept.
bool DispatchPosted(uint64_t crossLimit = UINT64_MAX) {
  auto& loop = L();
  std::shared_ptr<TWndMethod> method;
  TMessage msg;
  {
    std::lock_guard lock(loop.mutex);
    for (auto it = loop.posted.begin(); it != loop.posted.end();) {
      auto w = loop.windows.find(it->window.id);
      if (w == loop.windows.end()) {
        it = loop.posted.erase(it);  // the window is gone: the message is dropped
        continue;
      }
      // Messages for unready windows or other threads keep their place in the queue and do not
      // hold up later ones.
      if (!w->second.ready || !OwnedHere(w->second)) {
        ++it;
        continue;
      }
      // With a limit of 10, an own post numbered 10 still runs, a worker's post numbered 11 stops
      // the scan, and an own post numbered 12 waits behind it.
      if (it->crossThread && it->seq >= crossLimit) return false;
      method = w->second.method;
      msg = it->msg;
      loop.posted.erase(it);
      break;
    }
  }
  if (!method) return false;
  CallProcedure(method, msg.Msg, msg.WParam, msg.LParam);
  return true;
}

using FiredList = std::vector<std::pair<uint64_t, uint64_t>>;  // (window, timer id)

// Fires the most overdue due timer of this thread not yet fired in this round.
bool DispatchTimer(FiredList* firedThisRound) {
  auto& loop = L();
  std::shared_ptr<TWndMethod> method;
  uint64_t id = 0;
  {
    std::lock_guard lock(loop.mutex);
    int64_t now = NowMs();
    Timer* best = nullptr;
    for (auto& t : loop.timers) {
      // The vector is scanned under the lock, so `best` stays valid until the block ends; only the
      // copied method and id are used after it.
      if (t.nextDue > now) continue;
      if (firedThisRound && std::find(firedThisRound->begin(), firedThisRound->end(),
                                      std::make_pair(t.window.id, t.id)) != firedThisRound->end())
        continue;
      auto m = ReadyMethod(loop, t.window);
      if (!m) continue;
      if (!best || t.nextDue < best->nextDue) {
        best = &t;
        method = m;
      }
    }
    if (!best) return false;
    // Counted from now and not from the old due time: a 10 ms timer due at 100 but served at 135
    // fires once and is next due at 145.
    best->nextDue = now + best->interval;  // missed ticks coalesce into this one
    id = best->id;
    if (firedThisRound) firedThisRound->emplace_back(best->window.id, best->id);
  }
  CallProcedure(method, WM_TIMER, id, 0);
  return true;
}

bool DispatchPaint() {
  auto& loop = L();
  std::shared_ptr<TWndMethod> method;
  {
    std::lock_guard lock(loop.mutex);
    for (auto& [id, w] : loop.windows) {
      if (w.needsPaint && w.ready && OwnedHere(w)) {
        // Cleared before the procedure runs, so an InvalidateRect made while painting sets it
        // again and leads to another paint.
        w.needsPaint = false;
        method = w.method;
        break;
      }
    }
  }
  if (!method) return false;
  CallProcedure(method, WM_PAINT, 0, 0);
  return true;
}

// The caller must hold the mutex. These tests mirror the conditions of the dispatchers; if they
// accepted work that no dispatcher takes, a pump alternating WaitForWork and dispatching would
// spin without sleeping.
bool WorkPendingLocked(Loop& loop, int64_t now) {
  auto me = std::this_thread::get_id();
  for (const auto& s : loop.sent)
    if (s->target == me) return true;
  for (const auto& p : loop.posted) {
    auto w = loop.windows.find(p.window.id);
    if (w == loop.windows.end() || (w->second.ready && OwnedHere(w->second))) return true;
  }
  for (const auto& t : loop.timers)
    if (t.nextDue <= now && ReadyMethod(loop, t.window)) return true;
  for (const auto& [id, w] : loop.windows)
    if (w.needsPaint && w.ready && OwnedHere(w)) return true;
  return false;
}

// The caller must hold the mutex. Timers of unready windows are left out, since waking for them
// would find nothing to fire; INT64_MAX means there is no timer to wait for.
int64_t NextTimerDueLocked(Loop& loop) {
  int64_t next = INT64_MAX;
  for (const auto& t : loop.timers)
    if (ReadyMethod(loop, t.window)) next = std::min(next, t.nextDue);
  return next;
}

// Queues `call` for `target` and waits until that thread has run it.
void RunOnThread(std::thread::id target, const std::function<void()>& call) {
  auto& loop = L();
  auto sent = std::make_shared<SentCall>();
  sent->call = call;
  sent->target = target;
  // The future is taken before the call is queued, because afterwards the target thread may fulfil
  // the promise at any moment.
  auto done = sent->done.get_future();
  {
    std::lock_guard lock(loop.mutex);
    sent->seq = loop.nextSentSeq++;
    loop.sent.push_back(sent);
    ++loop.wakeCount;
  }
  loop.wake.notify_all();
  // Blocks without serving calls aimed at this thread, and rethrows what the call threw. The
  // target must not be the calling thread, which would wait for itself.
  done.get();
}

}  // namespace

HWND AllocateHWnd(TWndMethod method, bool ready) {
  auto& loop = L();
  std::lock_guard lock(loop.mutex);
  HWND h{loop.nextWindowId++};
  // The calling thread becomes the owner, so a window must be created on the thread that will pump
  // its messages.
  loop.windows[h.id] = Window{std::make_shared<TWndMethod>(std::move(method)), std::this_thread::get_id(), ready};
  return h;
}

// Timers and posts go in the same locked step as the window. Queued cross-thread sends stay, but
// they look the window up again when served and then yield 0.
void DeallocateHWnd(HWND window) {
  auto& loop = L();
  std::lock_guard lock(loop.mutex);
  loop.windows.erase(window.id);
  std::erase_if(loop.timers, [&](const Timer& t) { return t.window == window; });
  std::erase_if(loop.posted, [&](const Posted& p) { return p.window == window; });
}

void SetWindowReady(HWND window, bool ready) {
  auto& loop = L();
  {
    std::lock_guard lock(loop.mutex);
    auto it = loop.windows.find(window.id);
    if (it == loop.windows.end()) return;
    it->second.ready = ready;
    // Posts, due timers and paints held back while the window was unready may now be dispatched,
    // so the sleeping owner has to look again.
    ++loop.wakeCount;
  }
  loop.wake.notify_all();
}

bool IsWindow(HWND window) {
  auto& loop = L();
  std::lock_guard lock(loop.mutex);
  return loop.windows.count(window.id) != 0;
}

BOOL PostMessage(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto& loop = L();
  {
    std::lock_guard lock(loop.mutex);
    if (!loop.windows.count(window.id)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return FALSE;
    }
    auto w = loop.windows.find(window.id);
    loop.posted.push_back(Posted{window, TMessage{msg, wParam, lParam, 0}, loop.nextPostSeq++,
                                 w->second.thread != std::this_thread::get_id()});
    ++loop.wakeCount;
  }
  loop.wake.notify_all();
  return TRUE;
}

LRESULT SendMessage(HWND window, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto& loop = L();
  std::shared_ptr<TWndMethod> method;
  std::thread::id owner;
  {
    std::lock_guard lock(loop.mutex);
    auto it = loop.windows.find(window.id);
    if (it == loop.windows.end()) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    if (!it->second.ready) return 0;
    method = it->second.method;
    owner = it->second.thread;
  }
  // A send on the owner's thread is a direct call that overtakes everything queued.
  if (owner == std::this_thread::get_id()) return CallProcedure(method, msg, wParam, lParam);
  LRESULT result = 0;
  // Capturing locals by reference works because RunOnThread does not return until the call has run
  // or been dropped from the queue.
  RunOnThread(owner, [&] {
    // The window may have gone while the call waited.
    std::shared_ptr<TWndMethod> m;
    {
      std::lock_guard lock(loop.mutex);
      m = ReadyMethod(loop, window);
    }
    if (m) result = CallProcedure(m, msg, wParam, lParam);
  });
  return result;
}

LRESULT DefWindowProc(HWND, UINT, WPARAM, LPARAM) { return 0; }

uint64_t SetTimer(HWND window, uint64_t id, UINT elapseMs) {
  auto& loop = L();
  {
    std::lock_guard lock(loop.mutex);
    if (!loop.windows.count(window.id)) {
      SetLastError(ERROR_INVALID_WINDOW_HANDLE);
      return 0;
    }
    // Requests below the minimum are raised to it, so 0 becomes 10 ms.
    UINT interval = std::max(elapseMs, kMinTimerMs);
    int64_t due = NowMs() + interval;
    auto it = std::find_if(loop.timers.begin(), loop.timers.end(),
                           [&](const Timer& t) { return t.window == window && t.id == id; });
    // A window and id pair has one entry at most; setting it again replaces the interval and
    // counts the full time from now.
    if (it != loop.timers.end()) {
      it->interval = interval;
      it->nextDue = due;
    } else {
      loop.timers.push_back(Timer{window, id, interval, due});
    }
    ++loop.wakeCount;
  }
  loop.wake.notify_all();
  return id;
}

BOOL KillTimer(HWND window, uint64_t id) {
  auto& loop = L();
  std::lock_guard lock(loop.mutex);
  auto n = std::erase_if(loop.timers, [&](const Timer& t) { return t.window == window && t.id == id; });
  return n ? TRUE : FALSE;
}

BOOL InvalidateRect(HWND window, const void*, BOOL) {
  auto& loop = L();
  {
    std::lock_guard lock(loop.mutex);
    auto it = loop.windows.find(window.id);
    if (it == loop.windows.end()) return FALSE;
    // A flag and not a queue entry, so several invalidations before the next paint result in a
    // single WM_PAINT.
    it->second.needsPaint = true;
    ++loop.wakeCount;
  }
  loop.wake.notify_all();
  return TRUE;
}

BOOL ValidateRect(HWND window, const void*) {
  auto& loop = L();
  std::lock_guard lock(loop.mutex);
  auto it = loop.windows.find(window.id);
  if (it == loop.windows.end()) return FALSE;
  it->second.needsPaint = false;
  return TRUE;
}

BOOL UpdateWindow(HWND window) {
  auto& loop = L();
  std::shared_ptr<TWndMethod> method;
  {
    std::lock_guard lock(loop.mutex);
    auto it = loop.windows.find(window.id);
    if (it == loop.windows.end()) return FALSE;
    // Nothing to paint counts as success. Otherwise WM_PAINT is delivered inside this call, ahead
    // of queued work, and the cleared flag keeps the loop from painting again.
    if (!it->second.needsPaint || !it->second.ready) return TRUE;
    it->second.needsPaint = false;
    method = it->second.method;
  }
  CallProcedure(method, WM_PAINT, 0, 0);
  return TRUE;
}

bool IsGuiThread() { return gGuiThread.load() == std::this_thread::get_id(); }

void SetGuiThread() { gGuiThread.store(std::this_thread::get_id()); }

void RunOnGuiThread(const std::function<void()>& call) {
  // Queuing here would deadlock, since the GUI thread would sleep waiting for a call that only it
  // can serve.
  if (IsGuiThread()) {
    call();
    return;
  }
  RunOnThread(gGuiThread.load(), call);
}

void ServeSentCallsUntil(const std::function<bool()>& done) {
  auto& loop = L();
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard lock(loop.mutex);
      seen = loop.wakeCount;  // taken before done(): a wake after the test is not missed
    }
    if (done()) return;
    // After each served call the loop starts over, so done() is tested before another call is
    // taken.
    if (DispatchSentCall()) continue;
    std::unique_lock lock(loop.mutex);
    // The timed wait only guards against a done() that nobody signals.
    loop.wake.wait_for(lock, std::chrono::milliseconds(100), [&] { return loop.wakeCount != seen; });
  }
}

bool DispatchOne() {
  // The order sets the priority: waiting threads first, then posts, then timers, and painting only
  // when nothing else was found.
  if (DispatchSentCall()) return true;
  if (DispatchPosted()) return true;
  if (DispatchTimer(nullptr)) return true;
  return DispatchPaint();
}

int DispatchPending() {
  uint64_t sentLimit, postLimit;
  {
    std::lock_guard lock(L().mutex);
    // These are the next numbers to be handed out, so calls numbered below them were queued before
    // this turn began.
    sentLimit = L().nextSentSeq;
    postLimit = L().nextPostSeq;
  }
  int count = 0;
  FiredList fired;
  for (;;) {
    // Each pass starts again from the sent calls, so priorities hold after every handler. The
    // fired list stops a 10 ms timer whose handler takes 15 ms from being due again and again
    // within one turn.
    if (DispatchSentCall(sentLimit) || DispatchPosted(postLimit) || DispatchTimer(&fired) || DispatchPaint()) {
      ++count;
      continue;
    }
    return count;
  }
}

bool WaitForWork(int64_t timeoutMs) {
  auto& loop = L();
  IClock& clock = CurrentClock();
  std::unique_lock lock(loop.mutex);
  int64_t now = clock.NowMs();
  if (WorkPendingLocked(loop, now)) return true;
  int64_t deadline = timeoutMs < 0 ? INT64_MAX : now + timeoutMs;
  // At time 1000 with a timeout of 50 and a timer due at 1030, the wait ends at 1030, not 1050.
  int64_t wakeAt = std::min(deadline, NextTimerDueLocked(loop));
  // With no timer and no timeout there is nothing to jump to, so even a manual clock sleeps until
  // another thread wakes it.
  if (clock.IsManual() && wakeAt != INT64_MAX) {
    lock.unlock();
    clock.AdvanceTo(wakeAt);  // an idle wait under a manual clock jumps to its next event
    lock.lock();
    // The mutex was free while the clock moved, so pending work is looked up afresh with the new
    // time.
    return WorkPendingLocked(loop, clock.NowMs());
  }
  // Read under the same lock as the pending test, which the wait releases atomically; a post from
  // another thread cannot slip in between unnoticed.
  uint64_t seen = loop.wakeCount;
  auto woken = [&] { return loop.wakeCount != seen; };
  if (wakeAt == INT64_MAX) {
    loop.wake.wait(lock, woken);
  } else {
    loop.wake.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(0, wakeAt - now)), woken);
  }
  // notify_all wakes every sleeping thread, so this may be false when the work was for another
  // one.
  return WorkPendingLocked(loop, clock.NowMs());
}

void WakeMessageLoop() {
  auto& loop = L();
  {
    std::lock_guard lock(loop.mutex);
    ++loop.wakeCount;
  }
  loop.wake.notify_all();
}

void SetDispatchExceptionHandler(std::function<void(std::exception_ptr)> handler) {
  std::lock_guard lock(L().mutex);
  L().onException = std::move(handler);
}

void ResetMessageLoopForTests() {
  auto& loop = L();
  std::deque<std::shared_ptr<SentCall>> dropped;
  {
    std::lock_guard lock(loop.mutex);
    loop.windows.clear();
    loop.posted.clear();
    loop.timers.clear();
    // Moved out so that the promises are completed without holding the mutex. The id and sequence
    // counters are not reset, so window ids from before the reset stay unknown.
    dropped.swap(loop.sent);
  }
  // A thread still waiting for a dropped call is released with an error, not left hanging.
  for (auto& call : dropped)
    call->done.set_exception(std::make_exception_ptr(std::runtime_error("message loop reset")));
}

}  // namespace win
