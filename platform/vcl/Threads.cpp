// TThread over std::thread and the loop's cross-thread calls.
#include "vcl/Threads.h"

#include "vcl/SysUtils.h"
#include "win/MsgLoop.h"

namespace vcl {

TThread::TThread(bool CreateSuspended) : createSuspended_(CreateSuspended) {}

TThread::~TThread() {
  // Reached without Free (or after it): make sure the thread is no longer running.
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // FreeOnTerminate: the thread is freeing itself and ends right after
    } else {
      Terminate();
      WaitFor();
      thread_.join();
    }
  }
}

void TThread::AfterConstruction() {
  TObject::AfterConstruction();
  if (!createSuspended_) Start();
}

void TThread::BeforeDestruction() {
  // The derived parts that Execute uses must outlive it: stop and wait before they go.
  if (started_ && !finished_.load() && thread_.get_id() != std::this_thread::get_id()) {
    Terminate();
    WaitFor();
  }
  TObject::BeforeDestruction();
}

void TThread::Start() {
  if (started_) throw EThread("Cannot call Start on a running or terminated thread");
  started_ = true;
  // Held until thread_ is assigned: a short Execute with FreeOnTerminate could otherwise free
  // this object while the assignment is still writing into it.
  std::lock_guard lock(mutex_);
  thread_ = std::thread([this] { Run(); });
}

void TThread::Terminate() { terminated_.store(true); }

void TThread::Run() {
  { std::lock_guard lock(mutex_); }  // Start has stored thread_
  try {
    if (!Terminated()) Execute();
  } catch (...) {
    fatal_ = std::current_exception();
  }
  bool freeThread = FreeOnTerminate;
  try {
    DoTerminate();
  } catch (...) {
    if (!fatal_) fatal_ = std::current_exception();
  }
  {
    std::lock_guard lock(mutex_);
    finished_.store(true);
  }
  finishedCv_.notify_all();
  win::WakeMessageLoop();  // a GUI thread in WaitFor tests Finished again
  if (freeThread) Free(this);
}

int32_t TThread::WaitFor() {
  if (!started_) return ReturnValue;
  if (thread_.get_id() == std::this_thread::get_id()) throw EThread("A thread cannot wait for itself");
  if (win::IsGuiThread()) {
    win::ServeSentCallsUntil([this] { return finished_.load(); });
  } else {
    std::unique_lock lock(mutex_);
    finishedCv_.wait(lock, [this] { return finished_.load(); });
  }
  return ReturnValue;
}

void TThread::Synchronize(const std::function<void()>& method) { win::RunOnGuiThread(method); }

void TThread::DoTerminate() {
  if (OnTerminate) Synchronize([this] { OnTerminate(this); });
}

}  // namespace vcl
