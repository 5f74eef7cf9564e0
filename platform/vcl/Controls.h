// Window controls: TControl, TWinControl and TScrollingWinControl with scroll bars. Enough for
// the component base of a visual control; the editor grows it.
#pragma once

#include <cstdint>

#include "vcl/Classes.h"
#include "win/Types.h"

namespace vcl {

class TControlScrollBar {
 public:
  int32_t Range() const { return range_; }
  void SetRange(int32_t v);
  int32_t Position() const { return position_; }
  void SetPosition(int32_t v);
  bool Visible() const { return visible_; }
  void SetVisible(bool v) { visible_ = v; }
  int32_t Increment() const { return increment_; }
  void SetIncrement(int32_t v) { increment_ = v; }
  // How far the position may go for a client extent of `page` pixels.
  int32_t MaxPosition(int32_t page) const { return range_ > page ? range_ - page : 0; }

 private:
  int32_t range_ = 0;
  int32_t position_ = 0;
  int32_t increment_ = 8;
  bool visible_ = true;
};

class TControl : public TComponent {
  QV_CLASS(TControl, TComponent)
 public:
  explicit TControl(TComponent* AOwner) : TComponent(AOwner) {}
  int32_t Left() const { return left_; }
  int32_t Top() const { return top_; }
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  void SetLeft(int32_t v) { SetBounds(v, top_, width_, height_); }
  void SetTop(int32_t v) { SetBounds(left_, v, width_, height_); }
  void SetWidth(int32_t v) { SetBounds(left_, top_, v, height_); }
  void SetHeight(int32_t v) { SetBounds(left_, top_, width_, v); }
  virtual void SetBounds(int32_t left, int32_t top, int32_t width, int32_t height);
  bool Visible() const { return visible_; }
  void SetVisible(bool v) { visible_ = v; }
  int32_t Cursor() const { return cursor_; }
  void SetCursor(int32_t v) { cursor_ = v; }
  TControl* Parent() const { return parent_; }
  void SetParent(TControl* parent) { parent_ = parent; }
  virtual int32_t ClientWidth() const { return width_; }
  virtual int32_t ClientHeight() const { return height_; }
  virtual void Invalidate() {}

  static const TPropList& PublishedProperties();
  const TPropList& Properties() const override { return PublishedProperties(); }

 protected:
  virtual void Resize() {}

 private:
  int32_t left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  int32_t cursor_ = 0;
  bool visible_ = true;
  TControl* parent_ = nullptr;
};

class TWinControl : public TControl {
  QV_CLASS(TWinControl, TControl)
 public:
  explicit TWinControl(TComponent* AOwner);
  ~TWinControl() override;
  // The control's own window (not a component's hidden window).
  win::HWND Handle() const { return handle_; }
  void Invalidate() override;
  void AfterConstruction() override;

 protected:
  virtual void WndProc(win::TMessage& message);

 private:
  win::HWND handle_;
};

class TScrollingWinControl : public TWinControl {
  QV_CLASS(TScrollingWinControl, TWinControl)
 public:
  explicit TScrollingWinControl(TComponent* AOwner) : TWinControl(AOwner) {}
  TControlScrollBar& HorzScrollBar() { return horz_; }
  TControlScrollBar& VertScrollBar() { return vert_; }
  const TControlScrollBar& HorzScrollBar() const { return horz_; }
  const TControlScrollBar& VertScrollBar() const { return vert_; }
  // The client area shrinks by a scroll bar's width when the other direction needs one.
  int32_t ClientWidth() const override;
  int32_t ClientHeight() const override;

 private:
  TControlScrollBar horz_;
  TControlScrollBar vert_;
};

}  // namespace vcl
