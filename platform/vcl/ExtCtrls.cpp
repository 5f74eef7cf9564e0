// TTimer over the loop's window timers.
#include "vcl/ExtCtrls.h"

#include "vcl/SysUtils.h"
#include "win/MsgLoop.h"

namespace vcl {
namespace {
// Turns WM_TIMER messages of a hidden window into timer events, and paints a picture's graphic on
// the parent's canvas. A change of handler, enabled state or interval goes through UpdateTimer,
// which kills the window timer and sets it again only when all conditions hold.
constexpr uint64_t kTimerId = 1;
}

TTimerEvent& TTimerEvent::operator=(TNotifyEvent handler) {
  handler_ = std::move(handler);
  owner_.UpdateTimer();
  return *this;
}

// No system timer is set here: the component starts enabled but has no handler, and assigning one
// starts it.
TTimer::TTimer(TComponent* AOwner)
    : TComponent(AOwner), window_(win::AllocateHWnd([this](win::TMessage& m) { WndProc(m); })) {}

TTimer::~TTimer() {
  // With the flag cleared, UpdateTimer kills the timer and returns before it could set a new one,
  // and only then does the window go.
  enabled_ = false;
  UpdateTimer();
  win::DeallocateHWnd(window_);
}

void TTimer::BeforeDestruction() {
  // No tick may reach a timer whose derived parts are going away.
  win::KillTimer(window_, kTimerId);
  running_ = false;
  TComponent::BeforeDestruction();
}

const TPropList& TTimer::PublishedProperties() {
  static const TPropList list = TPropList(TComponent::PublishedProperties())
                                    .Bool("Enabled", &TTimer::Enabled, &TTimer::SetEnabled)
                                    .Int("Interval", &TTimer::Interval, &TTimer::SetInterval);
  return list;
}

void TTimer::SetEnabled(bool value) {
  if (value == enabled_) return;
  enabled_ = value;
  UpdateTimer();
}

void TTimer::SetInterval(uint32_t value) {
  if (value == interval_) return;
  interval_ = value;
  UpdateTimer();
}

void TTimer::UpdateTimer() {
  win::KillTimer(window_, kTimerId);
  running_ = false;
  if (!enabled_ || interval_ == 0 || !OnTimer || IsDestroying()) return;
  // When this throws, running_ stays false, though the new setting is already stored.
  if (win::SetTimer(window_, kTimerId, interval_) == 0) throw EOutOfResources("Not enough timers available");
  running_ = true;
}

void TTimer::Timer() {
  if (!IsDestroying()) OnTimer(this);
}

void TTimer::WndProc(win::TMessage& message) {
  if (message.Msg == win::WM_TIMER) {
    Timer();  // an exception goes from the loop to Application.HandleException
    return;
  }
  message.Result = win::DefWindowProc(window_, message.Msg, message.WParam, message.LParam);
}

TImage::TImage(TComponent* AOwner) : TGraphicControl(AOwner), picture_(Create<TPicture>()) {
  picture_->OnChange = [this](TObject*) { Invalidate(); };
}

TImage::~TImage() { Free(picture_); }

void TImage::SetStretch(bool v) {
  stretch_ = v;
  Invalidate();
}

void TImage::Paint(TCanvas* Canvas) {
  TGraphic* graphic = picture_->Graphic();
  if (!graphic || graphic->Empty()) return;
  // Without stretching, the rectangle takes the graphic's own size, so it can reach past the
  // control's bounds.
  TRect r = stretch_ ? BoundsRect() : Bounds(Left(), Top(), graphic->Width(), graphic->Height());
  Canvas->StretchDraw(r, graphic);
}

}  // namespace vcl
