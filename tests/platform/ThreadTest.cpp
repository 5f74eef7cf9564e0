// TThread: Synchronize runs on the GUI thread, WaitFor and Free on the GUI thread keep serving
// it, and the thread's end (OnTerminate, FreeOnTerminate, escaped exceptions) is reported.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "vcl/ExtCtrls.h"
#include "vcl/Forms.h"
#include "vcl/SysUtils.h"
#include "vcl/Threads.h"
#include "win/Clock.h"
#include "win/MsgLoop.h"

namespace {

// Runs `steps` synchronized steps (0: until terminated), recording the thread each ran on.
class StepThread : public vcl::TThread {
  QV_CLASS(StepThread, TThread)
 public:
  StepThread(bool suspended, int steps) : TThread(suspended), steps_(steps) {}
  std::vector<std::thread::id> ranOn;
  std::atomic<int> done{0};
  std::function<void()> step;

 protected:
  void Execute() override {
    for (int i = 0; steps_ == 0 ? !Terminated() : i < steps_; ++i) {
      Synchronize([this] {
        ranOn.push_back(std::this_thread::get_id());
        if (step) step();
      });
      ++done;
    }
    ReturnValue = 7;
  }

 private:
  int steps_;
};

TEST(Thread, WaitForOnGuiThreadServesSynchronize) {
  auto t = vcl::MakeOwned<StepThread>(false, 20);
  EXPECT_EQ(t->WaitFor(), 7);
  ASSERT_EQ(t->ranOn.size(), 20u);
  for (auto id : t->ranOn) EXPECT_EQ(id, std::this_thread::get_id());
  EXPECT_TRUE(t->Finished());
}

TEST(Thread, FreeTerminatesAndWaitsWhileTheThreadSynchronizes) {
  auto* t = vcl::Create<StepThread>(false, 0);
  while (t->done.load() < 3) vcl::Application().HandleMessage();
  vcl::Free(t);  // the thread is inside Synchronize or about to be: no deadlock
  SUCCEED();
}

TEST(Thread, TerminatedBeforeItRunsSkipsExecute) {
  auto t = vcl::MakeOwned<StepThread>(true, 3);
  t->Terminate();
  t->Start();
  EXPECT_EQ(t->WaitFor(), 0);
  EXPECT_TRUE(t->ranOn.empty());
}

TEST(Thread, SuspendedThreadRunsOnlyAfterStart) {
  auto t = vcl::MakeOwned<StepThread>(true, 1);
  EXPECT_FALSE(t->Started());
  EXPECT_EQ(t->WaitFor(), 0);  // never started: returns at once
  EXPECT_TRUE(t->ranOn.empty());
  t->Start();
  EXPECT_THROW(t->Start(), vcl::EThread);
  EXPECT_EQ(t->WaitFor(), 7);
  EXPECT_EQ(t->ranOn.size(), 1u);
}

TEST(Thread, OnTerminateRunsOnGuiThreadBeforeWaitForReturns) {
  auto t = vcl::MakeOwned<StepThread>(true, 1);
  std::thread::id where;
  vcl::TObject* sender = nullptr;
  t->OnTerminate = [&](vcl::TObject* s) {
    where = std::this_thread::get_id();
    sender = s;
  };
  t->Start();
  t->WaitFor();
  EXPECT_EQ(where, std::this_thread::get_id());
  EXPECT_EQ(sender, t.get());
}

TEST(Thread, ExceptionsInExecuteAndInSynchronizedSteps) {
  auto t = vcl::MakeOwned<StepThread>(true, 1);
  t->step = [] { throw vcl::Exception("step failed"); };
  t->Start();
  t->WaitFor();
  ASSERT_TRUE(t->FatalException());  // the step's exception came back into Execute and out of it
  EXPECT_THROW(std::rethrow_exception(t->FatalException()), vcl::Exception);
  EXPECT_EQ(t->done.load(), 0);
}

class SelfFreeing : public vcl::TThread {
  QV_CLASS(SelfFreeing, TThread)
 public:
  explicit SelfFreeing(std::shared_ptr<std::promise<void>> gone) : TThread(true), gone_(std::move(gone)) {
    FreeOnTerminate = true;
  }
  ~SelfFreeing() override { gone_->set_value(); }

 protected:
  void Execute() override {}

 private:
  // Shared: the destructor may still be inside set_value when the test's wait returns.
  std::shared_ptr<std::promise<void>> gone_;
};

TEST(Thread, FreeOnTerminateFreesItself) {
  auto gone = std::make_shared<std::promise<void>>();
  auto future = gone->get_future();
  vcl::Create<SelfFreeing>(gone)->Start();
  future.wait();
  SUCCEED();
}

TEST(Thread, WaitForFromAnotherThread) {
  auto t = vcl::MakeOwned<StepThread>(true, 3);
  t->Start();
  std::thread waiter([&] { EXPECT_EQ(t->WaitFor(), 7); });
  win::ServeSentCallsUntil([&] { return t->Finished(); });
  waiter.join();
}

TEST(Thread, TimersStillRunBetweenSynchronizedSteps) {
  win::ScopedFakeClock clock;
  auto t = vcl::MakeOwned<StepThread>(false, 0);
  while (t->done.load() < 2) vcl::Application().HandleMessage();
  vcl::TTimer timer(nullptr);
  int ticks = 0;
  timer.SetInterval(50);
  timer.OnTimer = [&](vcl::TObject*) { ++ticks; };
  clock.Advance(50);
  vcl::Application().ProcessMessages();  // returns although the thread keeps synchronizing
  EXPECT_EQ(ticks, 1);
  t.reset();
}

}  // namespace
