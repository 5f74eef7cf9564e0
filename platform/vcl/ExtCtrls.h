// TTimer: a component with a hidden window of its own that fires OnTimer on WM_TIMER. It runs
// only while Enabled, Interval != 0 and OnTimer is assigned; every change restarts the period.
// TImage: a control without a window that shows the graphic of its picture.
#pragma once

#include <cstdint>

#include "vcl/Classes.h"
#include "vcl/Controls.h"
#include "vcl/Graphics.h"
#include "win/Types.h"

namespace vcl {

class TTimer;

// The OnTimer event: assigning a handler (or nullptr) restarts or stops the timer. The handler
// is copied before it runs, so it may reassign OnTimer, or free the timer's owner's state, safely.
class TTimerEvent {
 public:
  TTimerEvent& operator=(TNotifyEvent handler);
  TTimerEvent& operator=(std::nullptr_t) { return *this = TNotifyEvent{}; }
  explicit operator bool() const { return static_cast<bool>(handler_); }
  void operator()(TObject* Sender) const {
    TNotifyEvent handler = handler_;
    if (handler) handler(Sender);
  }
  const TNotifyEvent& Handler() const { return handler_; }

 private:
  friend class TTimer;
  explicit TTimerEvent(TTimer& owner) : owner_(owner) {}
  TTimerEvent(const TTimerEvent&) = delete;
  TTimerEvent& operator=(const TTimerEvent&) = delete;
  TTimer& owner_;
  TNotifyEvent handler_;
};

class TTimer : public TComponent {
  QV_CLASS(TTimer, TComponent)
 public:
  explicit TTimer(TComponent* AOwner);
  ~TTimer() override;

  // default True
  bool Enabled() const { return enabled_; }
  void SetEnabled(bool value);
  // Period in ms, default 1000; 0 stops the timer. The loop's minimum period is 10 ms.
  uint32_t Interval() const { return interval_; }
  void SetInterval(uint32_t value);
  void SetOnTimer(TNotifyEvent handler) { OnTimer = std::move(handler); }

  TTimerEvent OnTimer{*this};

  // True while the system timer is set.
  bool Running() const { return running_; }
  win::HWND WindowHandle() const { return window_; }

  void BeforeDestruction() override;

  static const TPropList& PublishedProperties();
  const TPropList& Properties() const override { return PublishedProperties(); }

 protected:
  // Fires OnTimer; not while the timer is being destroyed.
  virtual void Timer();

 private:
  friend class TTimerEvent;
  void UpdateTimer();
  void WndProc(win::TMessage& message);

  bool enabled_ = true;
  uint32_t interval_ = 1000;
  bool running_ = false;
  win::HWND window_;
};

// Shows its picture's graphic at its top-left corner (Stretch off) or stretched over its bounds.
class TImage : public TGraphicControl {
  QV_CLASS(TImage, TGraphicControl)
 public:
  explicit TImage(TComponent* AOwner);
  ~TImage() override;
  TPicture* Picture() const { return picture_; }
  bool Stretch() const { return stretch_; }
  void SetStretch(bool v);
  void Paint(TCanvas* Canvas) override;

 private:
  TPicture* picture_;
  bool stretch_ = false;
};

}  // namespace vcl
