// Window controls: the control tree, scroll bars, painting into window surfaces and synthetic
// mouse input with capture.
#include "vcl/Controls.h"

#include <algorithm>

#include "win/Gdi.h"
#include "win/MsgLoop.h"

namespace vcl {

namespace {

// Keeps a tree of controls in which windowed parents paint their graphic children, and turns
// scroll positions into child movement. Range and visibility changes clamp the scroll positions,
// and a position change shifts the children by the difference. Synthetic mouse calls first offer a
// left press to the scroll bars, then go to the child under the pointer or to the window itself. A
// press is remembered in one shared capture record, which routes later moves and the release, and
// which destructors clear when it refers to them.
int32_t BarSize() { return win::GetSystemMetrics(win::SM_CXVSCROLL); }

// The press that holds the mouse: which control, and which window it came through.
struct TCapture {
  // Null while a thumb is dragged: such a press belongs to the window alone, so GetCaptureControl
  // returns null during it.
  TControl* control = nullptr;
  TWinControl* window = nullptr;
  TScrollBarKind thumbBar = TScrollBarKind::sbHorizontal;
  bool onThumb = false;  // dragging a scroll-bar thumb
  int32_t thumbGrab = 0; // pointer offset into the thumb
};
TCapture& Capture() {
  // One record serves all windows, so a new press replaces the previous one, and users compare the
  // window field before relying on it.
  static TCapture capture;
  return capture;
}

// A child's offset from its top-level window's client origin.
void OffsetInWindow(const TControl* control, const TWinControl* window, int32_t& dx, int32_t& dy) {
  // Sums the positions of the control and its parents up to, but not including, the window. A
  // control at (10, 20) inside a panel at (100, 50) gives (110, 70); the window itself gives (0,
  // 0).
  dx = dy = 0;
  for (const TControl* c = control; c && c != window; c = c->Parent()) {
    dx += c->Left();
    dy += c->Top();
  }
}

}  // namespace

// --- TControlScrollBar -----------------------------------------------------------------------

win::WPARAM ScrollWParam(uint32_t Code, int32_t Thumb) {
  return (Code & 0xFFFF) | (static_cast<win::WPARAM>(static_cast<uint32_t>(Thumb)) << 16);
}

int32_t ScrollThumb(win::WPARAM WParam) { return static_cast<int32_t>(static_cast<uint32_t>(WParam >> 16)); }

void TControlScrollBar::SetRange(int32_t v) {
  range_ = std::max(0, v);
  // A smaller range can leave the position past its new maximum; clamping also moves the children
  // back.
  owner_.ClampPositions();
}

void TControlScrollBar::SetVisible(bool v) {
  visible_ = v;
  // Showing or hiding one bar changes the client size along the other axis, and so the other bar's
  // maximum position.
  owner_.ClampPositions();
}

int32_t TControlScrollBar::MaxPosition() const {
  int32_t page = kind_ == TScrollBarKind::sbHorizontal ? owner_.ClientWidth() : owner_.ClientHeight();
  // The last position still shows a full page: range 500 with a client width of 200 stops at 300.
  // Content smaller than the page gives 0.
  return std::max(0, range_ - page);
}

bool TControlScrollBar::IsScrollBarVisible() const {
  bool h, v;
  owner_.ShownBars(h, v);
  return kind_ == TScrollBarKind::sbHorizontal ? h : v;
}

void TControlScrollBar::SetPosition(int32_t v) {
  int32_t next = std::clamp(v, 0, MaxPosition());
  // Children carry the scroll offset in their own Left and Top, so they move by the difference
  // only. Going from 40 to 100 shifts them by 60, and an unchanged position must not shift them at
  // all.
  if (next == position_) return;
  int32_t delta = next - position_;
  position_ = next;
  if (kind_ == TScrollBarKind::sbHorizontal)
    owner_.ScrollBy(delta, 0);
  else
    owner_.ScrollBy(0, delta);
}

void TControlScrollBar::ScrollMessage(uint32_t code, int32_t thumb) {
  int32_t page = kind_ == TScrollBarKind::sbHorizontal ? owner_.ClientWidth() : owner_.ClientHeight();
  // A page step keeps a tenth of the view for context: a page of 200 moves 180. The minimum of 1
  // keeps very small views scrollable.
  int32_t pageStep = std::max(1, page * 9 / 10);
  switch (code) {
    case SB_LINEUP: SetPosition(position_ - increment_); break;
    case SB_LINEDOWN: SetPosition(position_ + increment_); break;
    case SB_PAGEUP: SetPosition(position_ - pageStep); break;
    case SB_PAGEDOWN: SetPosition(position_ + pageStep); break;
    case SB_THUMBPOSITION: SetPosition(thumb); break;
    case SB_THUMBTRACK:
      // Without tracking the content stays put during a drag and moves only when SB_THUMBPOSITION
      // arrives at the release.
      if (tracking_) SetPosition(thumb);
      break;
    case SB_TOP: SetPosition(0); break;
    // The range lies beyond the last position; SetPosition clamps it to MaxPosition.
    case SB_BOTTOM: SetPosition(range_); break;
    default: break;
  }
}

// --- TControl --------------------------------------------------------------------------------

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

TControl::~TControl() {
  // Later mouse calls would otherwise be delivered to a destroyed control.
  if (Capture().control == this) Capture() = {};
  SetParent(nullptr);
}

void TControl::SetParent(TWinControl* parent) {
  if (parent == parent_) return;
  if (parent_) {
    auto& list = parent_->children_;
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    parent_->Invalidate();
  }
  parent_ = parent;
  if (parent_) {
    // Appending puts the control on top: painting runs through this list forwards, hit testing
    // backwards.
    parent_->children_.push_back(this);
    parent_->Invalidate();
  }
}

void TControl::SetBounds(int32_t left, int32_t top, int32_t width, int32_t height) {
  bool resized = width != width_ || height != height_;
  bool changed = resized || left != left_ || top != top_;
  left_ = left;
  top_ = top;
  width_ = std::max(0, width);
  height_ = std::max(0, height);
  if (resized) Resize();
  // The parent repaints because both the old and the new area of the control lie on its surface.
  if (changed && parent_) parent_->Invalidate();
}

void TControl::SetVisible(bool v) {
  if (v == visible_) return;
  visible_ = v;
  if (parent_) parent_->Invalidate();
}

void TControl::Invalidate() {
  // A control without a window of its own passes the request up until a windowed parent marks its
  // window; without a parent nothing happens.
  if (parent_) parent_->Invalidate();
}

void TControl::MouseDown(TMouseButton Button, TShiftState Shift, int32_t X, int32_t Y) {
  if (OnMouseDown) OnMouseDown(this, Button, Shift, X, Y);
}
void TControl::MouseMove(TShiftState Shift, int32_t X, int32_t Y) {
  if (OnMouseMove) OnMouseMove(this, Shift, X, Y);
}
void TControl::MouseUp(TMouseButton Button, TShiftState Shift, int32_t X, int32_t Y) {
  if (OnMouseUp) OnMouseUp(this, Button, Shift, X, Y);
}

// --- TWinControl -----------------------------------------------------------------------------

TWinControl::TWinControl(TComponent* AOwner) : TControl(AOwner) { OpenWindow(); }

void TWinControl::OpenWindow() {
  // The callback reaches the virtual WndProc, so the window starts as not ready and is released
  // for messages by AfterConstruction or RecreateWnd.
  handle_ = win::AllocateHWnd([this](win::TMessage& m) { WndProc(m); }, false);
}

// The window receives messages only once the most derived constructor has run.
void TWinControl::AfterConstruction() {
  TControl::AfterConstruction();
  win::SetWindowReady(handle_, true);
}

TWinControl::~TWinControl() {
  // Iterates over a copy because SetParent erases from children_. Children are detached, not
  // deleted, and this must come before the window is released, since each detachment invalidates
  // it.
  for (TControl* child : std::vector<TControl*>(children_)) child->SetParent(nullptr);
  if (Capture().window == this) Capture() = {};
  delete canvas_;
  win::DeallocateHWnd(handle_);
}

void TWinControl::RecreateWnd() {
  // Sent while the old handle is still valid, so WndProc overrides can react before the window
  // goes. Handle() may differ afterwards, so callers should not keep the old value.
  win::SendMessage(handle_, win::WM_DESTROY, 0, 0);
  win::DeallocateHWnd(handle_);
  OpenWindow();
  win::SetWindowSurfaceSize(handle_, std::max(1, Width()), std::max(1, Height()));
  win::SetWindowReady(handle_, true);
  Invalidate();
}

void TWinControl::SetBounds(int32_t left, int32_t top, int32_t width, int32_t height) {
  // Compared before the inherited call, which overwrites the stored size.
  bool resized = width != Width() || height != Height();
  TControl::SetBounds(left, top, width, height);
  if (!resized) return;
  // The surface is kept at least 1 by 1, even for a control of zero width or height.
  win::SetWindowSurfaceSize(handle_, std::max(1, Width()), std::max(1, Height()));
  Invalidate();
  // WM_SIZE carries the width in the low word and the height in the high word. It is sent after
  // the surface has its new size, so handlers can draw or measure at once.
  win::SendMessage(handle_, win::WM_SIZE, 0,
                   static_cast<win::LPARAM>((uint32_t(Height()) << 16) | (uint32_t(Width()) & 0xFFFF)));
}

void TWinControl::Invalidate() { win::InvalidateRect(handle_, nullptr, win::TRUE); }

void TWinControl::Update() { win::UpdateWindow(handle_); }

TControl* TWinControl::ControlAtPos(int32_t X, int32_t Y) const {
  // Searches from the topmost child down, among direct children only. Right and bottom edges are
  // exclusive, so of two children side by side only one matches a shared edge.
  for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
    TControl* c = *it;
    if (c->Visible() && X >= c->Left() && Y >= c->Top() && X < c->Left() + c->Width() && Y < c->Top() + c->Height())
      return c;
  }
  return nullptr;
}

void TWinControl::PaintWindow() {
  win::HDC dc = win::GetDC(handle_);
  if (!canvas_) canvas_ = new TCanvas;
  canvas_->SetHandle(dc);
  win::RECT client{0, 0, ClientWidth(), ClientHeight()};
  win::SelectClipRect(dc, nullptr);
  canvas_->Brush()->SetColor(Color());
  canvas_->Brush()->SetStyle(TBrushStyle::bsSolid);
  // Fills the full window rather than the client area, which also gives the strips under the
  // scroll bars a background.
  canvas_->FillRect(Rect(0, 0, Width(), Height()));
  for (TControl* child : children_) {
    auto* graphic = dynamic_cast<TGraphicControl*>(child);
    // Only graphic children are drawn here; windowed children are skipped and paint through their
    // own WM_PAINT.
    if (!graphic || !graphic->Visible()) continue;
    // Intersecting can only narrow a clip region, so each child starts again from the client area.
    // This also keeps a partly scrolled-out child from drawing over the bars.
    win::SelectClipRect(dc, &client);
    win::IntersectClipRect(dc, graphic->Left(), graphic->Top(), graphic->Left() + graphic->Width(),
                           graphic->Top() + graphic->Height());
    graphic->Paint(canvas_);
  }
  // The bars lie outside the client area, so the clip has to be lifted before they are drawn.
  win::SelectClipRect(dc, nullptr);
  PaintNonClient(canvas_);
  // The canvas outlives this call, so it must let go of the device context before that is
  // released.
  canvas_->SetHandle({});
  win::ReleaseDC(handle_, dc);
}

void TWinControl::KeyDown(uint16_t& Key, TShiftState Shift) {
  if (OnKeyDown) OnKeyDown(this, Key, Shift);
}

void TWinControl::WndProc(win::TMessage& message) {
  if (message.Msg == win::WM_PAINT) {
    PaintWindow();
    // Painting through GetDC does not validate the window; without this step it would keep asking
    // for WM_PAINT.
    win::ValidateRect(handle_, nullptr);
    message.Result = 0;
    return;
  }
  message.Result = win::DefWindowProc(handle_, message.Msg, message.WParam, message.LParam);
}

// --- TScrollingWinControl --------------------------------------------------------------------

TScrollingWinControl::TScrollingWinControl(TComponent* AOwner)
    : TWinControl(AOwner), horz_(*this, TScrollBarKind::sbHorizontal), vert_(*this, TScrollBarKind::sbVertical) {}

void TScrollingWinControl::ShownBars(bool& horz, bool& vert) const {
  int32_t b = BarSize();
  // Each bar takes room from the other, so both are tested twice. With a 100 by 100 window, bars
  // 17 wide, a horizontal range of 110 and a vertical range of 90, the horizontal bar comes first,
  // leaves 83 in height, and so brings in the vertical one. Width and Height are used because
  // ClientWidth and ClientHeight call this method.
  vert = vert_.visible_ && vert_.range_ > Height();
  horz = horz_.visible_ && horz_.range_ > Width() - (vert ? b : 0);
  vert = vert_.visible_ && vert_.range_ > Height() - (horz ? b : 0);
  horz = horz_.visible_ && horz_.range_ > Width() - (vert ? b : 0);
}

int32_t TScrollingWinControl::ClientWidth() const {
  bool h, v;
  ShownBars(h, v);
  return std::max(0, Width() - (v ? BarSize() : 0));
}

int32_t TScrollingWinControl::ClientHeight() const {
  bool h, v;
  ShownBars(h, v);
  return std::max(0, Height() - (h ? BarSize() : 0));
}

void TScrollingWinControl::ClampPositions() {
  for (TControlScrollBar* bar : {&horz_, &vert_}) {
    int32_t clamped = std::clamp(bar->position_, 0, bar->MaxPosition());
    // Goes through SetPosition so that the children move along with the corrected position.
    if (clamped != bar->position_) bar->SetPosition(clamped);
  }
  // Needed even when no position changed, since a bar may have appeared, vanished or changed its
  // thumb size.
  Invalidate();
}

void TScrollingWinControl::ScrollBy(int32_t dx, int32_t dy) {
  // A positive distance moves children left or up. The list is copied so that a child changing its
  // parent during SetBounds cannot disturb the loop.
  for (TControl* child : std::vector<TControl*>(Controls()))
    child->SetBounds(child->Left() - dx, child->Top() - dy, child->Width(), child->Height());
  Invalidate();
}

void TScrollingWinControl::WndProc(win::TMessage& message) {
  if (message.Msg == win::WM_HSCROLL || message.Msg == win::WM_VSCROLL) {
    auto code = static_cast<uint32_t>(message.WParam & 0xFFFF);
    auto thumb = ScrollThumb(message.WParam);
    (message.Msg == win::WM_HSCROLL ? horz_ : vert_).ScrollMessage(code, thumb);
    message.Result = 0;
    return;
  }
  TWinControl::WndProc(message);
}

TRect TScrollingWinControl::BarRect(TScrollBarKind kind) const {
  bool h, v;
  ShownBars(h, v);
  if (kind == TScrollBarKind::sbHorizontal)
    return h ? Rect(0, ClientHeight(), ClientWidth(), Height()) : TRect{};
  return v ? Rect(ClientWidth(), 0, Width(), ClientHeight()) : TRect{};
}

TRect TScrollingWinControl::ThumbRect(TScrollBarKind kind) const {
  TRect bar = BarRect(kind);
  bool horizontal = kind == TScrollBarKind::sbHorizontal;
  const TControlScrollBar& sb = horizontal ? horz_ : vert_;
  int32_t track = horizontal ? bar.Width() : bar.Height();
  if (track <= 0 || sb.range_ <= 0) return {};
  int32_t page = horizontal ? ClientWidth() : ClientHeight();
  // Thumb length relates to the track as the page does to the range: track 200, page 200 and range
  // 800 give 50. It is at least 8 pixels but never longer than the track, and 64-bit products
  // avoid overflow.
  int32_t len = std::max(8, static_cast<int32_t>(int64_t(track) * page / sb.range_));
  len = std::min(len, track);
  int32_t maxPos = sb.MaxPosition();
  // The thumb travels over the track left beside it: with 150 free and position 300 of 600, it
  // starts at 75.
  int32_t start = maxPos > 0 ? static_cast<int32_t>(int64_t(track - len) * sb.position_ / maxPos) : 0;
  return horizontal ? Rect(bar.Left + start, bar.Top, bar.Left + start + len, bar.Bottom)
                    : Rect(bar.Left, bar.Top + start, bar.Right, bar.Top + start + len);
}

int32_t TScrollingWinControl::ScrollBarHit(TScrollBarKind kind, int32_t X, int32_t Y) const {
  TRect bar = BarRect(kind);
  if (X < bar.Left || X >= bar.Right || Y < bar.Top || Y >= bar.Bottom) return 0;
  TRect thumb = ThumbRect(kind);
  int32_t p = kind == TScrollBarKind::sbHorizontal ? X : Y;
  int32_t a = kind == TScrollBarKind::sbHorizontal ? thumb.Left : thumb.Top;
  int32_t b = kind == TScrollBarKind::sbHorizontal ? thumb.Right : thumb.Bottom;
  // Returns 0 for a miss, 1 before the thumb, 2 on it and 3 after it. PressScrollBar depends on
  // these values.
  return p < a ? 1 : (p < b ? 2 : 3);
}

// The bars: a light track with a grey thumb; the corner between two bars stays background.
void TScrollingWinControl::PaintNonClient(TCanvas* Canvas) {
  for (TScrollBarKind kind : {TScrollBarKind::sbHorizontal, TScrollBarKind::sbVertical}) {
    TRect bar = BarRect(kind);
    if (bar.Width() <= 0 || bar.Height() <= 0) continue;
    Canvas->Brush()->SetColor(0xE0E0E0);
    Canvas->FillRect(bar);
    Canvas->Brush()->SetColor(0x909090);
    Canvas->FillRect(ThumbRect(kind));
  }
}

// --- Synthetic input -------------------------------------------------------------------------

namespace {

TScrollingWinControl* AsScrolling(TWinControl* w) { return dynamic_cast<TScrollingWinControl*>(w); }

// Sends a scroll request as the window's own scroll message.
void SendScroll(TWinControl* window, TScrollBarKind kind, uint32_t code, int32_t thumb) {
  win::UINT msg = kind == TScrollBarKind::sbHorizontal ? win::WM_HSCROLL : win::WM_VSCROLL;
  win::SendMessage(window->Handle(), msg, ScrollWParam(code, thumb), 0);
}

// A press on a bar: page steps on the track, a thumb drag on the thumb. True when it hit a bar.
bool PressScrollBar(TWinControl* window, int32_t X, int32_t Y) {
  TScrollingWinControl* s = AsScrolling(window);
  if (!s) return false;
  for (TScrollBarKind kind : {TScrollBarKind::sbHorizontal, TScrollBarKind::sbVertical}) {
    int32_t hit = s->ScrollBarHit(kind, X, Y);
    if (hit == 0) continue;
    if (hit == 2) {
      TRect thumb = s->ThumbRect(kind);
      // Remembers where in the thumb the pointer took hold, so the thumb does not jump to the
      // pointer on the first move.
      Capture() = {nullptr, window, kind, true,
                   kind == TScrollBarKind::sbHorizontal ? X - thumb.Left : Y - thumb.Top};
    } else {
      SendScroll(window, kind, hit == 1 ? SB_PAGEUP : SB_PAGEDOWN, 0);
    }
    return true;
  }
  return false;
}

// The scroll position that puts the thumb's start at track offset `start`.
int32_t ThumbToPosition(TScrollingWinControl* s, TScrollBarKind kind, int32_t start) {
  TRect bar = s->BarRect(kind);
  TRect thumb = s->ThumbRect(kind);
  bool horizontal = kind == TScrollBarKind::sbHorizontal;
  int32_t free = horizontal ? bar.Width() - thumb.Width() : bar.Height() - thumb.Height();
  const TControlScrollBar& sb = horizontal ? s->HorzScrollBar() : s->VertScrollBar();
  if (free <= 0) return 0;
  // Reverses the start calculation of ThumbRect: offset 75 of 150 free pixels with a maximum of
  // 600 gives 300. Dragging past either end stops at the first or last position, and a thumb that
  // fills its track has returned 0 above, before the division.
  int32_t offset = std::clamp(start - (horizontal ? bar.Left : bar.Top), 0, free);
  return static_cast<int32_t>(int64_t(offset) * sb.MaxPosition() / free);
}

// Delivers a mouse call to a control in its client pixels.
template <class Fn>
void Deliver(TControl* control, TWinControl* window, int32_t X, int32_t Y, Fn&& fn) {
  int32_t dx, dy;
  OffsetInWindow(control, window, dx, dy);
  fn(control, X - dx, Y - dy);
}

TControl* TargetAt(TWinControl* window, int32_t X, int32_t Y) {
  TControl* child = window->ControlAtPos(X, Y);
  // Children reach under the scroll bars but are not hit there; such points go to the window. The
  // result is never null for a valid window.
  if (child && X < window->ClientWidth() && Y < window->ClientHeight()) return child;
  return window;
}

}  // namespace

void MouseDownAt(TWinControl* Window, TMouseButton Button, TShiftState Shift, int32_t X, int32_t Y) {
  // A left press that hits a bar ends here, so no control receives MouseDown for it.
  if (Button == mbLeft && PressScrollBar(Window, X, Y)) return;
  TControl* target = TargetAt(Window, X, Y);
  // Set before delivery, so a handler can already query the capture, and a target destroyed by its
  // handler clears it again.
  Capture() = {target, Window};
  Deliver(target, Window, X, Y,
          [&](TControl* c, int32_t x, int32_t y) { c->MouseDown(Button, Shift, x, y); });
}

void MouseMoveAt(TWinControl* Window, TShiftState Shift, int32_t X, int32_t Y) {
  TCapture cap = Capture();
  if (cap.onThumb && cap.window == Window) {
    // The cast succeeds because onThumb is set only for a window that PressScrollBar found to be a
    // scrolling one.
    TScrollingWinControl* s = AsScrolling(Window);
    int32_t start = (cap.thumbBar == TScrollBarKind::sbHorizontal ? X : Y) - cap.thumbGrab;
    SendScroll(Window, cap.thumbBar, SB_THUMBTRACK, ThumbToPosition(s, cap.thumbBar, start));
    return;
  }
  // The pressed control keeps receiving moves outside its bounds, where its coordinates may be
  // negative or exceed its size. A press made through another window is ignored here.
  TControl* target = cap.control && cap.window == Window ? cap.control : TargetAt(Window, X, Y);
  Deliver(target, Window, X, Y, [&](TControl* c, int32_t x, int32_t y) { c->MouseMove(Shift, x, y); });
}

void MouseUpAt(TWinControl* Window, TMouseButton Button, TShiftState Shift, int32_t X, int32_t Y) {
  TCapture cap = Capture();
  // Released before delivery, so handlers already see no capture and may start a new press. The
  // local copy still names the target.
  Capture() = {};
  if (cap.onThumb && cap.window == Window) {
    TScrollingWinControl* s = AsScrolling(Window);
    int32_t start = (cap.thumbBar == TScrollBarKind::sbHorizontal ? X : Y) - cap.thumbGrab;
    // Sets the final position even for a bar that ignored the tracking messages.
    SendScroll(Window, cap.thumbBar, SB_THUMBPOSITION, ThumbToPosition(s, cap.thumbBar, start));
    return;
  }
  TControl* target = cap.control && cap.window == Window ? cap.control : TargetAt(Window, X, Y);
  Deliver(target, Window, X, Y,
          [&](TControl* c, int32_t x, int32_t y) { c->MouseUp(Button, Shift, x, y); });
}

void KeyDownAt(TWinControl* Window, uint16_t Key, TShiftState Shift) { Window->KeyDown(Key, Shift); }

TControl* GetCaptureControl() { return Capture().control; }

TCursor CursorAt(TWinControl* Window, int32_t X, int32_t Y) {
  // A cursor set for the whole screen wins over the control's own.
  if (Screen().Cursor() != crDefault) return Screen().Cursor();
  TControl* target = TargetAt(Window, X, Y);
  auto c = static_cast<TCursor>(target->Cursor());
  // A control left at the default shows the arrow; its parents' cursors are not consulted.
  return c == crDefault ? crArrow : c;
}

}  // namespace vcl
