// The message loop: posts queue, timers coalesce, paints come last, dead and unready windows,
// waits under the test clock, sends across threads, and where handler exceptions go.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "vcl/Dialogs.h"
#include "vcl/Forms.h"
#include "vcl/SysUtils.h"
#include "win/Clock.h"
#include "win/Errors.h"
#include "win/MsgLoop.h"

namespace {

// A hidden window that records what reaches it.
struct Recorder {
  std::vector<win::UINT> seen;
  std::vector<std::thread::id> threads;
  // Optional reaction to a message. It may set the result, post more messages or throw.
  std::function<void(win::TMessage&)> extra;
  // Declared last because members are initialised in this order: the vectors and the hook exist
  // before the window that uses them. The window's callback holds this object's address, so a
  // Recorder must stay where it is.
  win::HWND h;
  explicit Recorder(bool ready = true)
      : h(win::AllocateHWnd(
            [this](win::TMessage& m) {
              // Recorded before the hook runs, so a message whose handler throws is still counted.
              seen.push_back(m.Msg);
              threads.push_back(std::this_thread::get_id());
              if (extra) extra(m);
            },
            ready)) {}
  // Removes the window first, as its callback would otherwise point into a destroyed object.
  ~Recorder() { win::DeallocateHWnd(h); }
};

void Pump() { vcl::Application().ProcessMessages(); }

TEST(MsgLoop, PostsQueueInOrderAndNeverRunInline) {
  Recorder r;
  for (win::UINT m : {win::WM_USER + 1, win::WM_USER + 2, win::WM_USER + 3})
    ASSERT_TRUE(win::PostMessage(r.h, m, 0, 0));
  // Still empty before the pump: posting just queues.
  EXPECT_TRUE(r.seen.empty());
  Pump();
  EXPECT_EQ(r.seen, (std::vector<win::UINT>{win::WM_USER + 1, win::WM_USER + 2, win::WM_USER + 3}));
}

TEST(MsgLoop, MessagesPostedDuringTheDrainAreHandledInTheSameTurn) {
  Recorder r;
  r.extra = [&](win::TMessage& m) {
    // Reacts to WM_USER alone. Answering its own follow-up message too would keep the queue
    // filled.
    if (m.Msg == win::WM_USER) win::PostMessage(r.h, win::WM_USER + 1, 0, 0);
  };
  win::PostMessage(r.h, win::WM_USER, 0, 0);
  Pump();
  EXPECT_EQ(r.seen, (std::vector<win::UINT>{win::WM_USER, win::WM_USER + 1}));
}

TEST(MsgLoop, SendOnTheSameThreadCallsAtOnceAndReturnsTheResult) {
  Recorder r;
  r.extra = [](win::TMessage& m) { m.Result = static_cast<win::LRESULT>(m.WParam) * 2; };
  EXPECT_EQ(win::SendMessage(r.h, win::WM_USER, 21, 0), 42);
  EXPECT_EQ(r.seen.size(), 1u);
}

TEST(MsgLoop, DeadAndNullWindows) {
  // On the heap so that it can be destroyed midway while the copied handle lives on.
  auto* r = new Recorder;
  win::HWND h = r->h;
  win::PostMessage(h, win::WM_USER, 0, 0);
  win::SetTimer(h, 1, 10);
  delete r;  // its queued message and timer go with it
  Pump();
  // Cleared first, so the error read below can only come from the post that follows.
  win::SetLastError(0);
  EXPECT_FALSE(win::PostMessage(h, win::WM_USER, 0, 0));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_EQ(win::SendMessage(h, win::WM_USER, 0, 0), 0);
  EXPECT_EQ(win::SendMessage(win::HWND{}, win::WM_USER, 0, 0), 0);
  EXPECT_EQ(win::SetTimer(h, 1, 10), 0u);
  EXPECT_FALSE(win::IsWindow(h));
  Recorder next;
  EXPECT_NE(next.h, h);  // ids are never reused
}

TEST(MsgLoop, UnreadyWindowReceivesNothingUntilReady) {
  win::ScopedFakeClock clock;
  Recorder r(false);
  win::PostMessage(r.h, win::WM_USER, 0, 0);
  // A send is not held back for later: it returns 0 and the message is gone. The final list has no
  // WM_USER + 1.
  EXPECT_EQ(win::SendMessage(r.h, win::WM_USER + 1, 0, 0), 0);
  win::SetTimer(r.h, 7, 10);
  clock.Advance(20);
  Pump();
  EXPECT_TRUE(r.seen.empty());
  win::SetWindowReady(r.h, true);
  Pump();
  // The post and the overdue timer were kept while the window was not ready, and arrive once it
  // is.
  EXPECT_EQ(r.seen, (std::vector<win::UINT>{win::WM_USER, win::WM_TIMER}));
}

TEST(MsgLoop, TimersCoalesceAndFireAtMostOncePerTurn) {
  win::ScopedFakeClock clock;
  Recorder r;
  std::vector<win::WPARAM> ids;
  r.extra = [&](win::TMessage& m) {
    if (m.Msg == win::WM_TIMER) ids.push_back(m.WParam);
  };
  win::SetTimer(r.h, 1, 100);
  win::SetTimer(r.h, 2, 30);
  clock.Advance(1000);  // ten periods of one and thirty of the other missed
  Pump();
  // At 1000 ms timer 2 was due at 30 and is 970 late; timer 1 was due at 100 and is 900 late.
  EXPECT_EQ(ids, (std::vector<win::WPARAM>{2, 1}));  // the most overdue first
  clock.Advance(30);
  Pump();
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_TRUE(win::KillTimer(r.h, 2));
  // False, because the first call already removed it.
  EXPECT_FALSE(win::KillTimer(r.h, 2));
  clock.Advance(100);
  Pump();
  // The last step reaches 1130 ms. Timer 1 fires again, and timer 2 stays silent after its
  // removal.
  EXPECT_EQ(ids, (std::vector<win::WPARAM>{2, 1, 2, 1}));
}

TEST(MsgLoop, SettingATimerAgainRestartsItsPeriod) {
  win::ScopedFakeClock clock;
  Recorder r;
  win::SetTimer(r.h, 1, 100);
  clock.Advance(90);
  // Moves the due time from 100 to 190. At 180 nothing has fired yet; ten more milliseconds bring
  // the tick.
  win::SetTimer(r.h, 1, 100);
  clock.Advance(90);
  Pump();
  EXPECT_TRUE(r.seen.empty());
  clock.Advance(10);
  Pump();
  EXPECT_EQ(r.seen, (std::vector<win::UINT>{win::WM_TIMER}));
}

TEST(MsgLoop, PaintComesLastAndOnce) {
  Recorder r;
  win::InvalidateRect(r.h, nullptr, win::TRUE);
  win::InvalidateRect(r.h, nullptr, win::TRUE);
  win::PostMessage(r.h, win::WM_USER, 0, 0);
  Pump();
  // Two invalidations merge into one paint, which waits behind a message posted after them.
  EXPECT_EQ(r.seen, (std::vector<win::UINT>{win::WM_USER, win::WM_PAINT}));
  win::InvalidateRect(r.h, nullptr, win::TRUE);
  win::UpdateWindow(r.h);  // paints at once
  EXPECT_EQ(r.seen.back(), win::WM_PAINT);
  EXPECT_EQ(r.seen.size(), 3u);
  Pump();
  // UpdateWindow used up the pending paint, so the pump finds none.
  EXPECT_EQ(r.seen.size(), 3u);
}

TEST(MsgLoop, WaitMessageReturnsAtItsDeadlineUnderTheTestClock) {
  win::ScopedFakeClock clock;
  int64_t start = clock.NowMs();
  // False means the deadline passed with nothing to do. The fake clock jumps ahead, so no real
  // time is spent.
  EXPECT_FALSE(vcl::Application().WaitMessage(500));
  EXPECT_EQ(clock.NowMs() - start, 500);

  Recorder r;
  win::SetTimer(r.h, 1, 200);
  start = clock.NowMs();
  EXPECT_TRUE(vcl::Application().WaitMessage(500));  // the timer comes first
  EXPECT_EQ(clock.NowMs() - start, 200);
  Pump();
  EXPECT_EQ(r.seen, (std::vector<win::UINT>{win::WM_TIMER}));

  win::PostMessage(r.h, win::WM_USER, 0, 0);
  start = clock.NowMs();
  EXPECT_TRUE(vcl::Application().WaitMessage(500));  // work already pending: no wait
  EXPECT_EQ(clock.NowMs(), start);
  Pump();
}

TEST(MsgLoop, WaitMessageWakesForAPostFromAnotherThread) {
  Recorder r;
  std::thread poster([&] { win::PostMessage(r.h, win::WM_USER, 0, 0); });
  // Tests again after every pump, so it does not matter whether the post lands before the wait or
  // during it.
  while (r.seen.empty()) {
    vcl::Application().WaitMessage(-1);
    Pump();
  }
  poster.join();
  EXPECT_EQ(r.threads.front(), std::this_thread::get_id());
}

TEST(MsgLoop, SendFromAnotherThreadRunsOnTheWindowsThread) {
  Recorder r;
  r.extra = [](win::TMessage& m) { m.Result = 5; };
  std::atomic<win::LRESULT> result{0};
  std::atomic<bool> returned{false};
  std::thread sender([&] {
    result = win::SendMessage(r.h, win::WM_USER, 0, 0);
    returned = true;
    // Lets the serving thread look at the flag again; it might otherwise sleep on after the sender
    // has finished.
    win::WakeMessageLoop();
  });
  // Joining here would deadlock: the sender waits for its handler, and that handler runs on this
  // thread.
  win::ServeSentCallsUntil([&] { return returned.load(); });
  sender.join();
  EXPECT_EQ(result.load(), 5);
  ASSERT_EQ(r.threads.size(), 1u);
  EXPECT_EQ(r.threads[0], std::this_thread::get_id());
}

TEST(MsgLoop, AnotherThreadNeverDispatchesThisThreadsWindows) {
  Recorder r;
  win::PostMessage(r.h, win::WM_USER, 0, 0);
  // Differs from 0, so a thread that never ran cannot pass for one that found nothing.
  int dispatchedThere = -1;
  std::thread other([&] { dispatchedThere = win::DispatchPending(); });
  other.join();
  EXPECT_EQ(dispatchedThere, 0);
  Pump();
  EXPECT_EQ(r.seen.size(), 1u);
}

TEST(MsgLoop, HandlerExceptionsGoToTheApplication) {
  Recorder r;
  r.extra = [](win::TMessage& m) {
    if (m.Msg == win::WM_USER) throw vcl::Exception("handler failed");
    if (m.Msg == win::WM_USER + 1) throw vcl::EAbort("quiet");
  };
  vcl::ScopedMessageCapture shown;
  win::PostMessage(r.h, win::WM_USER, 0, 0);
  win::PostMessage(r.h, win::WM_USER + 1, 0, 0);
  win::PostMessage(r.h, win::WM_USER + 2, 0, 0);
  Pump();
  // EAbort is missing from the list: it is swallowed without a dialog.
  EXPECT_EQ(shown.Messages(), (std::vector<std::string>{"handler failed"}));
  EXPECT_EQ(r.seen.size(), 3u);  // the loop goes on after a failed handler

  std::vector<std::string> caught;
  vcl::Application().OnException = [&](const std::exception& e) { caught.push_back(e.what()); };
  // A direct send also hands the exception to the application and does not throw at this caller.
  win::SendMessage(r.h, win::WM_USER, 0, 0);
  // The application object outlives the test, while the handler refers to a local vector.
  vcl::Application().OnException = nullptr;
  EXPECT_EQ(caught, (std::vector<std::string>{"handler failed"}));
}

TEST(MsgLoop, RunOnGuiThreadRethrowsInTheCaller) {
  std::atomic<bool> threw{false}, finished{false};
  std::thread worker([&] {
    try {
      // The exception crosses back to the worker, which waits for the step to finish.
      win::RunOnGuiThread([] { throw vcl::Exception("step"); });
    } catch (const vcl::Exception&) {
      threw = true;
    }
    finished = true;
    win::WakeMessageLoop();
  });
  win::ServeSentCallsUntil([&] { return finished.load(); });
  worker.join();
  EXPECT_TRUE(threw.load());
}

}  // namespace

namespace {

TEST(MsgLoop, ATurnEndsAlthoughAnotherThreadKeepsPosting) {
  win::ScopedFakeClock clock;
  Recorder r;
  win::SetTimer(r.h, 1, 10);
  std::atomic<bool> stop{false};
  std::atomic<int> posted{0};
  std::thread poster([&] {
    while (!stop) {
      win::PostMessage(r.h, win::WM_USER, 0, 0);
      ++posted;
    }
  });
  while (posted.load() < 100) std::this_thread::yield();
  clock.Advance(10);
  Pump();  // returns, and the due timer got its turn
  Pump();
  stop = true;
  poster.join();
  // With the poster joined, this takes whatever is still queued, so the count below is exact.
  Pump();
  EXPECT_NE(std::find(r.seen.begin(), r.seen.end(), win::WM_TIMER), r.seen.end());
  // Every post arrived once, plus a single tick, as the clock moved just one period.
  EXPECT_EQ(static_cast<int>(r.seen.size()), posted.load() + 1);
}

}  // namespace

namespace {

TEST(MsgLoop, RunServesUntilTerminate) {
  win::ScopedFakeClock clock;
  Recorder r;
  int ticks = 0;
  r.extra = [&](win::TMessage& m) {
    // The counter moves on timer messages alone, since && skips it for all others.
    if (m.Msg == win::WM_TIMER && ++ticks == 3) vcl::Application().Terminate();
  };
  win::SetTimer(r.h, 1, 100);
  int64_t start = clock.NowMs();
  vcl::Application().Run();  // idle waits move the test clock from tick to tick
  EXPECT_EQ(ticks, 3);
  // Three periods of 100 ms, with the clock moved by nothing but the loop's own waits.
  EXPECT_EQ(clock.NowMs() - start, 300);
  EXPECT_TRUE(vcl::Application().Terminated());
}

}  // namespace
