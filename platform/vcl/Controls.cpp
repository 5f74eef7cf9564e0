// Window controls.
#include "vcl/Controls.h"

#include <algorithm>

#include "win/MsgLoop.h"

namespace vcl {

namespace {
constexpr int32_t kScrollBarSize = 17;  // SM_CXVSCROLL / SM_CYHSCROLL
}

void TControlScrollBar::SetRange(int32_t v) {
  range_ = std::max(0, v);
  position_ = std::clamp(position_, 0, range_);
}

void TControlScrollBar::SetPosition(int32_t v) { position_ = std::clamp(v, 0, range_); }

const TPropList& TControl::PublishedProperties() {
  static const TPropList list = TPropList(TComponent::PublishedProperties())
                                    .Int("Left", &TControl::Left, &TControl::SetLeft)
                                    .Int("Top", &TControl::Top, &TControl::SetTop)
                                    .Int("Width", &TControl::Width, &TControl::SetWidth)
                                    .Int("Height", &TControl::Height, &TControl::SetHeight)
                                    .Bool("Visible", &TControl::Visible, &TControl::SetVisible)
                                    .Int("Cursor", &TControl::Cursor, &TControl::SetCursor);
  return list;
}

void TControl::SetBounds(int32_t left, int32_t top, int32_t width, int32_t height) {
  bool resized = width != width_ || height != height_;
  left_ = left;
  top_ = top;
  width_ = std::max(0, width);
  height_ = std::max(0, height);
  if (resized) Resize();
}

TWinControl::TWinControl(TComponent* AOwner)
    : TControl(AOwner), handle_(win::AllocateHWnd([this](win::TMessage& m) { WndProc(m); }, false)) {}

// The window receives messages only once the most derived constructor has run.
void TWinControl::AfterConstruction() {
  TControl::AfterConstruction();
  win::SetWindowReady(handle_, true);
}

TWinControl::~TWinControl() { win::DeallocateHWnd(handle_); }

void TWinControl::Invalidate() { win::InvalidateRect(handle_, nullptr, win::TRUE); }

void TWinControl::WndProc(win::TMessage& message) {
  message.Result = win::DefWindowProc(handle_, message.Msg, message.WParam, message.LParam);
}

int32_t TScrollingWinControl::ClientWidth() const {
  int32_t w = Width();
  if (vert_.Visible() && vert_.Range() > Height()) w -= kScrollBarSize;
  return std::max(0, w);
}

int32_t TScrollingWinControl::ClientHeight() const {
  int32_t h = Height();
  if (horz_.Visible() && horz_.Range() > Width()) h -= kScrollBarSize;
  return std::max(0, h);
}

}  // namespace vcl
