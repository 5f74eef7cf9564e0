// Window controls: TControl, TGraphicControl, TWinControl and TScrollingWinControl with its
// scroll bars, mouse input with capture, cursors and painting into the window's surface. The
// model runs headless: tests (and the X11 backend) feed it synthetic input through the
// Mouse...At functions and read what it painted from the window surface.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "vcl/Classes.h"
#include "vcl/Graphics.h"
#include "vcl/Screen.h"
#include "win/Types.h"

namespace vcl {

class TWinControl;
class TScrollingWinControl;

enum class TMouseButton : uint8_t { mbLeft, mbRight, mbMiddle };
using enum TMouseButton;

enum class TShiftFlag : uint8_t { ssShift, ssAlt, ssCtrl, ssLeft, ssRight, ssMiddle, ssDouble };
using enum TShiftFlag;
// A small set of TShiftFlag.
struct TShiftState {
  uint8_t Bits = 0;
  TShiftState() = default;
  TShiftState(std::initializer_list<TShiftFlag> flags) {
    for (TShiftFlag f : flags) Bits |= static_cast<uint8_t>(1u << static_cast<unsigned>(f));
  }
  bool Contains(TShiftFlag f) const { return Bits & (1u << static_cast<unsigned>(f)); }
  friend bool operator==(TShiftState, TShiftState) = default;
};

using TMouseEvent = std::function<void(TObject* Sender, TMouseButton Button, TShiftState Shift, int32_t X, int32_t Y)>;
using TMouseMoveEvent = std::function<void(TObject* Sender, TShiftState Shift, int32_t X, int32_t Y)>;

// A key press: the virtual-key code (letters and digits as their upper-case ASCII code); a
// handler may set Key to 0 to swallow it.
using TKeyEvent = std::function<void(TObject* Sender, uint16_t& Key, TShiftState Shift)>;
constexpr uint16_t VK_BACK = 0x08, VK_TAB = 0x09, VK_RETURN = 0x0D, VK_ESCAPE = 0x1B, VK_SPACE = 0x20;
constexpr uint16_t VK_PRIOR = 0x21, VK_NEXT = 0x22, VK_END = 0x23, VK_HOME = 0x24;
constexpr uint16_t VK_LEFT = 0x25, VK_UP = 0x26, VK_RIGHT = 0x27, VK_DOWN = 0x28, VK_DELETE = 0x2E;
constexpr uint16_t VK_ADD = 0x6B, VK_SUBTRACT = 0x6D, VK_OEM_PLUS = 0xBB, VK_OEM_MINUS = 0xBD;

enum class TAlign : uint8_t { alNone, alTop, alBottom, alLeft, alRight, alClient };
using enum TAlign;

// Scroll-bar request codes of WM_HSCROLL / WM_VSCROLL: the low word of wParam. The thumb
// position takes the 32 bits above it, so positions past 65535 pixels (a large page zoomed in)
// arrive whole.
constexpr uint32_t SB_LINEUP = 0;
constexpr uint32_t SB_LINEDOWN = 1;
constexpr uint32_t SB_PAGEUP = 2;
constexpr uint32_t SB_PAGEDOWN = 3;
constexpr uint32_t SB_THUMBPOSITION = 4;
constexpr uint32_t SB_THUMBTRACK = 5;
constexpr uint32_t SB_TOP = 6;
constexpr uint32_t SB_BOTTOM = 7;
win::WPARAM ScrollWParam(uint32_t Code, int32_t Thumb);
int32_t ScrollThumb(win::WPARAM WParam);

constexpr TColor clBtnFace = 0xF0F0F0;

enum class TScrollBarKind : uint8_t { sbHorizontal, sbVertical };

// One scroll bar of a scrolling control. Position stays within [0, max(0, Range - client
// extent)]; changing it moves the control's children (the scrolled content) by the difference.
class TControlScrollBar {
 public:
  TControlScrollBar(TScrollingWinControl& owner, TScrollBarKind kind) : owner_(owner), kind_(kind) {}
  TScrollBarKind Kind() const { return kind_; }
  int32_t Range() const { return range_; }
  void SetRange(int32_t v);
  int32_t Position() const { return position_; }
  void SetPosition(int32_t v);
  // Whether the bar may show: it shows while Visible and Range exceeds the client extent.
  bool Visible() const { return visible_; }
  void SetVisible(bool v);
  bool Tracking() const { return tracking_; }
  void SetTracking(bool v) { tracking_ = v; }
  // Line step in pixels (default 8); a page step is nine tenths of the client extent.
  int32_t Increment() const { return increment_; }
  void SetIncrement(int32_t v) { increment_ = v > 0 ? v : 1; }
  // True when the bar is on screen now.
  bool IsScrollBarVisible() const;
  // The largest position for the current client extent.
  int32_t MaxPosition() const;
  // Applies one WM_HSCROLL / WM_VSCROLL request.
  void ScrollMessage(uint32_t code, int32_t thumb);

 private:
  friend class TScrollingWinControl;
  TScrollingWinControl& owner_;
  TScrollBarKind kind_;
  int32_t range_ = 0;
  int32_t position_ = 0;
  int32_t increment_ = 8;
  bool visible_ = true;
  bool tracking_ = false;
};

class TControl : public TComponent {
  QV_CLASS(TControl, TComponent)
 public:
  explicit TControl(TComponent* AOwner) : TComponent(AOwner) {}
  ~TControl() override;
  int32_t Left() const { return left_; }
  int32_t Top() const { return top_; }
  int32_t Width() const { return width_; }
  int32_t Height() const { return height_; }
  void SetLeft(int32_t v) { SetBounds(v, top_, width_, height_); }
  void SetTop(int32_t v) { SetBounds(left_, v, width_, height_); }
  void SetWidth(int32_t v) { SetBounds(left_, top_, v, height_); }
  void SetHeight(int32_t v) { SetBounds(left_, top_, width_, v); }
  virtual void SetBounds(int32_t left, int32_t top, int32_t width, int32_t height);
  TRect BoundsRect() const { return Bounds(left_, top_, width_, height_); }
  bool Visible() const { return visible_; }
  void SetVisible(bool v);
  int32_t Cursor() const { return cursor_; }
  void SetCursor(int32_t v) { cursor_ = v; }
  TAlign Align() const { return align_; }
  void SetAlign(TAlign v) { align_ = v; }
  TColor Color() const { return color_; }
  void SetColor(TColor v) { color_ = v; }
  TWinControl* Parent() const { return parent_; }
  // Puts the control into Parent's children (taking it out of the previous parent's).
  virtual void SetParent(TWinControl* parent);
  virtual int32_t ClientWidth() const { return width_; }
  virtual int32_t ClientHeight() const { return height_; }
  // Asks for a repaint of the window the control shows in.
  virtual void Invalidate();

  TMouseEvent OnMouseDown;
  TMouseMoveEvent OnMouseMove;
  TMouseEvent OnMouseUp;

  // Mouse input in the control's client pixels; fire the events above.
  virtual void MouseDown(TMouseButton Button, TShiftState Shift, int32_t X, int32_t Y);
  virtual void MouseMove(TShiftState Shift, int32_t X, int32_t Y);
  virtual void MouseUp(TMouseButton Button, TShiftState Shift, int32_t X, int32_t Y);

  static const TPropList& PublishedProperties();
  const TPropList& Properties() const override { return PublishedProperties(); }

 protected:
  virtual void Resize() {}

 private:
  int32_t left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  int32_t cursor_ = 0;
  bool visible_ = true;
  TAlign align_ = alNone;
  TColor color_ = clBtnFace;
  TWinControl* parent_ = nullptr;
};

// A control without a window of its own: it paints on its parent's window.
class TGraphicControl : public TControl {
  QV_CLASS(TGraphicControl, TControl)
 public:
  explicit TGraphicControl(TComponent* AOwner) : TControl(AOwner) {}
  // Paints the control at its place (parent client pixels) on Canvas, clipped by the caller.
  virtual void Paint(TCanvas* Canvas) {}
};

class TWinControl : public TControl {
  QV_CLASS(TWinControl, TControl)
 public:
  explicit TWinControl(TComponent* AOwner);
  ~TWinControl() override;
  // The control's own window; its surface is what the control paints.
  win::HWND Handle() const { return handle_; }
  void Invalidate() override;
  // Paints at once when a repaint is pending.
  void Update();
  void AfterConstruction() override;
  void SetBounds(int32_t left, int32_t top, int32_t width, int32_t height) override;

  // The window is destroyed (WM_DESTROY reaches WndProc first) and a new one is made.
  void RecreateWnd();

  const std::vector<TControl*>& Controls() const { return children_; }
  // The visible child under a client point, topmost first; null when none.
  TControl* ControlAtPos(int32_t X, int32_t Y) const;

  // Paints the whole window into its surface: background, children, non-client parts.
  virtual void PaintWindow();

  TKeyEvent OnKeyDown;
  // Keyboard input; fires OnKeyDown.
  virtual void KeyDown(uint16_t& Key, TShiftState Shift);

 protected:
  virtual void WndProc(win::TMessage& message);
  virtual void PaintNonClient(TCanvas* Canvas) {}
  // Offset of the children's coordinates from the window's (scrolling moves them).
  friend class TControl;

 private:
  void OpenWindow();
  win::HWND handle_;
  std::vector<TControl*> children_;
  TCanvas* canvas_ = nullptr;  // on the window's surface while painting
};

class TScrollingWinControl : public TWinControl {
  QV_CLASS(TScrollingWinControl, TWinControl)
 public:
  explicit TScrollingWinControl(TComponent* AOwner);
  TControlScrollBar& HorzScrollBar() { return horz_; }
  TControlScrollBar& VertScrollBar() { return vert_; }
  const TControlScrollBar& HorzScrollBar() const { return horz_; }
  const TControlScrollBar& VertScrollBar() const { return vert_; }
  // Off: only the owner sets the ranges (nothing here computes them).
  bool AutoScroll() const { return autoScroll_; }
  void SetAutoScroll(bool v) { autoScroll_ = v; }
  // The client area loses a bar's width (the scroll-bar metric) for each bar on screen.
  int32_t ClientWidth() const override;
  int32_t ClientHeight() const override;
  // Which bars are on screen: showing one narrows the client area and may call for the other.
  void ShownBars(bool& horz, bool& vert) const;
  // Moves every child by (-dx, -dy).
  void ScrollBy(int32_t dx, int32_t dy);

  // Which part of a bar a window point hits: 0 none, 1 before the thumb, 2 the thumb, 3 after.
  int32_t ScrollBarHit(TScrollBarKind kind, int32_t X, int32_t Y) const;
  // The thumb of a bar in window pixels (empty when the bar is hidden).
  TRect ThumbRect(TScrollBarKind kind) const;
  TRect BarRect(TScrollBarKind kind) const;

 protected:
  void WndProc(win::TMessage& message) override;
  void PaintNonClient(TCanvas* Canvas) override;

 private:
  friend class TControlScrollBar;
  void ClampPositions();
  TControlScrollBar horz_;
  TControlScrollBar vert_;
  bool autoScroll_ = true;
};

// --- Synthetic input -----------------------------------------------------------------------
// Mouse input for a top-level window at window client pixels. A press captures the control
// under the pointer (a child, or the window itself) until the release, so moves outside give
// that control negative or too large coordinates. A press on a scroll bar scrolls by a page
// before or after the thumb, and dragging the thumb tracks it.
void MouseDownAt(TWinControl* Window, TMouseButton Button, TShiftState Shift, int32_t X, int32_t Y);
void MouseMoveAt(TWinControl* Window, TShiftState Shift, int32_t X, int32_t Y);
void MouseUpAt(TWinControl* Window, TMouseButton Button, TShiftState Shift, int32_t X, int32_t Y);
// A key press for a top-level window.
void KeyDownAt(TWinControl* Window, uint16_t Key, TShiftState Shift);
// The control holding the mouse capture, or null.
TControl* GetCaptureControl();
// The cursor shown at a window point: Screen.Cursor when it is not crDefault, else the cursor of
// the control under the pointer (crArrow for crDefault).
TCursor CursorAt(TWinControl* Window, int32_t X, int32_t Y);

}  // namespace vcl
