// TThread: a worker thread whose steps that touch components run on the GUI thread through
// Synchronize. WaitFor on the GUI thread keeps serving those steps, so a component that waits
// for its thread (in its destructor, say) never deadlocks with it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>

#include "vcl/Classes.h"

namespace vcl {

class TThread : public TObject {
  QV_CLASS(TThread, TObject)
 public:
  // Create with vcl::Create<T>(CreateSuspended, ...): unless suspended, the thread starts once
  // the most derived constructor has run (AfterConstruction). Free it with vcl::Free, which
  // terminates it and waits for it first.
  explicit TThread(bool CreateSuspended);
  ~TThread() override;
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Starts a thread made suspended. EThread when it was started already.
  void Start();
  void Resume() { Start(); }
  // Asks Execute to stop; Execute tests Terminated().
  void Terminate();
  bool Terminated() const { return terminated_.load(); }
  // Waits until Execute and OnTerminate are done and gives ReturnValue. On the GUI thread it
  // serves Synchronize calls meanwhile. Returns at once for a thread never started.
  int32_t WaitFor();
  bool Finished() const { return finished_.load(); }
  bool Started() const { return started_; }

  // Set before Start: the thread frees itself (vcl::Free) when done. Do not free it yourself then.
  bool FreeOnTerminate = false;
  // Runs on the GUI thread through Synchronize after Execute returns.
  TNotifyEvent OnTerminate;
  int32_t ReturnValue = 0;
  // What escaped Execute, or null.
  std::exception_ptr FatalException() const { return fatal_; }

  void AfterConstruction() override;
  void BeforeDestruction() override;

 protected:
  virtual void Execute() = 0;
  // Runs `method` on the GUI thread and waits for it; its exception is rethrown here.
  void Synchronize(const std::function<void()>& method);
  // Called when Execute is done: runs OnTerminate through Synchronize.
  virtual void DoTerminate();

 private:
  void Run();

  bool createSuspended_;
  bool started_ = false;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> finished_{false};
  std::exception_ptr fatal_;
  std::mutex mutex_;
  std::condition_variable finishedCv_;
  std::thread thread_;
};

}  // namespace vcl
