// Rubber-band selection: drawing and erasing the band, hit tests, the mouse mode, reporting and
// copying the selected area.
#include "faxeditor/UnitQvSelection.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "vcl/Clipbrd.h"
#include "win/Gdi.h"

namespace UnitQvSelection {

using vcl::TColor;
using vcl::TCursor;

namespace {
constexpr win::COLORREF kBandBlue = win::RGB(0, 0, 255);
}

TBandMovement GrabHandleToBandMovement(TGrabHandle GrabHandle) {
  switch (GrabHandle) {
    case ghTop:
    case ghBottom: return bmTopBottom;
    case ghLeft:
    case ghRight: return bmLeftRight;
    case ghTopLeft:
    case ghTopRight:
    case ghBottomRight:
    case ghBottomLeft: return bmAllDirections;
  }
  throw vcl::Exception("Invalid GrabHandle, GrabHandleToBandMovement");
}

TCursor GrabHandleToCursor(TGrabHandle GrabHandle) {
  switch (GrabHandle) {
    case ghTopLeft:
    case ghBottomRight: return vcl::crSizeNWSE;
    case ghTop:
    case ghBottom: return vcl::crSizeNS;
    case ghTopRight:
    case ghBottomLeft: return vcl::crSizeNESW;
    case ghLeft:
    case ghRight: return vcl::crSizeWE;
  }
  throw vcl::Exception("Invalid GrabHandle, GrabHandleToCursor");
}

void SwapInts(int32_t& A, int32_t& B) { std::swap(A, B); }

void NormalizeRect(vcl::TRect& Rect) {
  if (Rect.Right < Rect.Left) SwapInts(Rect.Left, Rect.Right);
  if (Rect.Bottom < Rect.Top) SwapInts(Rect.Top, Rect.Bottom);
}

int32_t CropGraphic(TQvGraphic* Source, TQvGraphic* Dest, int32_t Left, int32_t Top, int32_t RightMargin,
                    int32_t BottomMargin) {
  if (Left == 0 && Top == 0 && RightMargin == 0 && BottomMargin == 0) {
    Dest->Assign(Source);
    return 0;
  }
  int32_t right = Source->GetWidth() - RightMargin, bottom = Source->GetHeight() - BottomMargin;
  if (bottom <= Top || Left >= right) return -1;
  // The rectangle must lie on the page: the pixel accessors do not check.
  if (Left < 0 || Top < 0 || right > Source->GetWidth() || bottom > Source->GetHeight()) return -1;
  Dest->NewImage(right - Left, bottom - Top, Source->ColorCount, &Source->LogPalette, Source->GetXDotsPerInch(),
                 Source->GetYDotsPerInch());
  if (Dest->ErrorCode != 0) return Dest->ErrorCode;
  for (int32_t y = 0; y < bottom - Top; ++y) {
    const uint8_t* from = Source->GetScanLine(Top + y);
    uint8_t* to = Dest->GetScanLine(y);
    for (int32_t x = 0; x < right - Left; ++x) Dest->PixelSetter(to, x, Source->PixelGetter(from, Left + x));
  }
  return 0;
}

// --- Construction ----------------------------------------------------------------------------

TRubberbandMouseHandler::TRubberbandMouseHandler(QvFaxEditor* Editor) : TMouseHandler(Editor), editor_(Editor) {
  bandCanvas_ = new vcl::TCanvas;
  windowDC_ = win::GetDC(editor_->Handle());
  bandCanvas_->SetHandle(windowDC_);
  if (vcl::TImage* image = Image())
    image->SetCursor(editor_->customCursorEnabled_ ? editor_->customCursor_ : vcl::crDefault);
  bandCanvas_->Pen()->SetStyle(vcl::TPenStyle::psSolid);
  if (TQvGraphic* display = editor_->GetDisplayedGraphic())
    display->OnAfterDraw = [this](vcl::TObject* Sender) { GraphicDraw(Sender); };
  SetForegroundColor(win::RGB(0, 0, 128));
  SetBackgroundColor(win::RGB(255, 255, 255));
  SetLineStyle(vcl::TPenStyle::psDot);
}

TRubberbandMouseHandler::~TRubberbandMouseHandler() {
  if (bandShown_) RemoveBand();
  // A handler freed after its replacement was made leaves the new band's hook in place.
  TRubberbandMouseHandler* current = editor_->Rubberband();
  if (TQvGraphic* display = editor_->GetDisplayedGraphic(); display && (!current || current == this))
    display->OnAfterDraw = nullptr;
  bandCanvas_->SetHandle({});
  win::ReleaseDC(editor_->Handle(), windowDC_);
  delete bandCanvas_;
}

vcl::TImage* TRubberbandMouseHandler::Image() const { return editor_->ImageControl(); }

void TRubberbandMouseHandler::SetForegroundColor(TColor Color) { bandCanvas_->Pen()->SetColor(Color); }
TColor TRubberbandMouseHandler::GetForegroundColor() const { return bandCanvas_->Pen()->Color(); }
void TRubberbandMouseHandler::SetBackgroundColor(TColor Color) { bandCanvas_->Brush()->SetColor(Color); }
TColor TRubberbandMouseHandler::GetBackgroundColor() const { return bandCanvas_->Brush()->Color(); }
void TRubberbandMouseHandler::SetLineStyle(vcl::TPenStyle Style) { bandCanvas_->Pen()->SetStyle(Style); }
vcl::TPenStyle TRubberbandMouseHandler::GetLineStyle() const { return bandCanvas_->Pen()->Style(); }

void TRubberbandMouseHandler::GraphicDraw(vcl::TObject* Sender) {
  if (bandShown_) DrawBand();
}

// --- Drawing and erasing ---------------------------------------------------------------------

void TRubberbandMouseHandler::OrderedWindowRect(int32_t& l, int32_t& t, int32_t& r, int32_t& b) const {
  int32_t hp = editor_->HorzScrollBar().Position(), vp = editor_->VertScrollBar().Position();
  l = X1_ - hp;
  r = X2_ - hp;
  t = Y1_ - vp;
  b = Y2_ - vp;
  if (r < l) SwapInts(l, r);
  if (b < t) SwapInts(t, b);
}

// The band never reaches over the scroll bars.
void TRubberbandMouseHandler::ClipToClient() {
  win::RECT client{0, 0, editor_->ClientWidth(), editor_->ClientHeight()};
  win::SelectClipRect(windowDC_, &client);
}

void TRubberbandMouseHandler::DrawBand() {
  bandCanvas_->Pen()->SetStyle(vcl::TPenStyle::psDot);
  bandCanvas_->Pen()->SetColor(static_cast<TColor>(kBandBlue));
  ClipToClient();
  int32_t l, t, r, b;
  OrderedWindowRect(l, t, r, b);
  bandCanvas_->MoveTo(l, t);
  bandCanvas_->LineTo(r, t);
  bandCanvas_->LineTo(r, b);
  bandCanvas_->LineTo(l, b);
  bandCanvas_->LineTo(l, t);
  if (handled_) {
    int32_t mx = static_cast<int32_t>(std::trunc((l + r) / 2.0));
    int32_t my = static_cast<int32_t>(std::trunc((t + b) / 2.0));
    const int32_t origin[8][2] = {{l, t},         {mx - 2, t},     {r - 4, t},     {r - 4, my - 2},
                                  {r - 4, b - 4}, {mx - 2, b - 4}, {l, b - 4},     {l, my - 2}};
    for (int h = 0; h < 8; ++h)
      for (int k = 0; k < 25; ++k) handlePixels_[h][k] = {origin[h][0] + k % 5, origin[h][1] + k / 5};
    for (auto& handle : handlePixels_)
      for (const vcl::TPoint& p : handle) win::SetPixel(windowDC_, p.X, p.Y, kBandBlue);
  }
  bandShown_ = true;
}

// A window pixel gets the display copy's pixel under it back, or the editor's background where
// the display copy has none.
void TRubberbandMouseHandler::RestorePixel(int32_t x, int32_t y) {
  TQvGraphic* display = editor_->GetDisplayedGraphic();
  int32_t cx = x + editor_->HorzScrollBar().Position(), cy = y + editor_->VertScrollBar().Position();
  win::COLORREF c = win::CLR_INVALID;
  if (display && !display->IsEmpty() && cx >= 0 && cy >= 0 && cx < display->GetWidth() && cy < display->GetHeight())
    c = win::GetPixel(display->ImageDC, cx, cy);
  if (c == win::CLR_INVALID) c = vcl::ColorToRGB(editor_->Color());
  win::SetPixel(windowDC_, x, y, c);
}

void TRubberbandMouseHandler::RemoveBand() {
  if (!bandShown_) return;
  ClipToClient();
  int32_t l, t, r, b;
  OrderedWindowRect(l, t, r, b);
  for (int32_t x = l; x <= r; ++x) RestorePixel(x, t);
  for (int32_t y = t; y <= b; ++y) RestorePixel(r, y);
  for (int32_t x = l; x <= r; ++x) RestorePixel(x, b);
  for (int32_t y = t; y <= b; ++y) RestorePixel(l, y);
  if (handled_)
    for (auto& handle : handlePixels_)
      for (const vcl::TPoint& p : handle) RestorePixel(p.X, p.Y);
  bandShown_ = false;
}

void TRubberbandMouseHandler::BoundXY(int32_t& X, int32_t& Y) const {
  TQvGraphic* display = editor_->GetDisplayedGraphic();
  int32_t W = display ? display->GetWidth() : 0, H = display ? display->GetHeight() : 0;
  if (moving_) {
    if (X - offX1_ < 0) X = offX1_;
    if (Y - offY1_ < 0) Y = offY1_;
    if (X - offX2_ >= W) X = W + offX2_ - 1;
    if (Y - offY2_ >= H) Y = H + offY2_ - 1;
    return;
  }
  X = std::clamp(X, 0, std::max(0, W - 1));
  Y = std::clamp(Y, 0, std::max(0, H - 1));
}

// --- Hit tests -------------------------------------------------------------------------------

bool TRubberbandMouseHandler::MouseOnGrabHandle(int32_t X, int32_t Y, TGrabHandle& GrabHandle) const {
  if (!handled_) return false;
  int32_t hx = X + editor_->HorzScrollBar().Position(), vy = Y + editor_->VertScrollBar().Position();
  auto near = [](int32_t a, int32_t b) { return std::abs(a - b) < 4; };
  bool found = false;
  auto test = [&](bool hit, TGrabHandle h) {
    if (hit) {
      GrabHandle = h;
      found = true;
    }
  };
  test(near(vy, Y1_) && X1_ <= hx && hx <= X2_, ghTop);
  test(near(vy, Y2_) && X1_ <= hx && hx <= X2_, ghBottom);
  test(near(hx, X1_) && Y1_ <= vy && vy <= Y2_, ghLeft);
  test(near(hx, X2_) && Y1_ <= vy && vy <= Y2_, ghRight);
  test(near(hx, X2_) && near(vy, Y2_), ghBottomRight);
  test(near(hx, X1_) && near(vy, Y1_), ghTopLeft);
  test(near(hx, X2_) && near(vy, Y1_), ghTopRight);
  test(near(hx, X1_) && near(vy, Y2_), ghBottomLeft);
  return found;
}

bool TRubberbandMouseHandler::MouseInsideGrabHandle(int32_t X, int32_t Y) const {
  int32_t hx = X + editor_->HorzScrollBar().Position(), vy = Y + editor_->VertScrollBar().Position();
  return X1_ + 4 < hx && hx < X2_ + 4 && Y1_ + 4 < vy && vy < Y2_ + 4;
}

// --- Programmatic band -----------------------------------------------------------------------

int32_t TRubberbandMouseHandler::SelectionAreaDraw(uint32_t X1, uint32_t Y1, uint32_t X2, uint32_t Y2, bool Handled) {
  QvFaxEditor::THandlerInUse use(editor_);
  if (bandShown_) RemoveBand();
  // Corners from the host stay on the display copy (its right and bottom edge included), so the
  // band's drawing and erasing stay bounded.
  TQvGraphic* display = editor_->GetDisplayedGraphic();
  uint32_t w = display ? static_cast<uint32_t>(display->GetWidth()) : 0;
  uint32_t h = display ? static_cast<uint32_t>(display->GetHeight()) : 0;
  X1_ = static_cast<int32_t>(std::min(X1, w));
  Y1_ = static_cast<int32_t>(std::min(Y1, h));
  X2_ = static_cast<int32_t>(std::min(X2, w));
  Y2_ = static_cast<int32_t>(std::min(Y2, h));
  handled_ = Handled;
  DrawBand();
  DoRubberbandChange(X1_, Y1_, X2_, Y2_);
  if (handled_) pictureRect_ = vcl::Rect(X1_, Y1_, X2_, Y2_);
  return 0;
}

int32_t TRubberbandMouseHandler::SelectionAreaRemove() {
  QvFaxEditor::THandlerInUse use(editor_);
  ClearSelection();
  handled_ = false;
  return 0;
}

void TRubberbandMouseHandler::ClearSelection() {
  if (!bandShown_) return;
  QvFaxEditor::THandlerInUse use(editor_);
  RemoveBand();
  DoRubberbandChange(0, 0, 0, 0);
}

// --- Mouse -----------------------------------------------------------------------------------

void TRubberbandMouseHandler::MouseDown(vcl::TMouseButton Button, vcl::TShiftState Shift, int32_t X, int32_t Y) {
  if (!Shift.Contains(vcl::ssLeft)) return;
  vcl::TImage* image = Image();
  int32_t wx = X + image->Left(), wy = Y + image->Top();
  bool onHandle = bandShown_ && MouseOnGrabHandle(wx, wy, grabHandle_);
  MouseIsDown = true;
  if (onHandle) {
    movement_ = GrabHandleToBandMovement(grabHandle_);
    switch (grabHandle_) {
      case ghTopLeft:
        SwapInts(X1_, X2_);
        SwapInts(Y1_, Y2_);
        break;
      case ghTopRight:
      case ghTop: SwapInts(Y1_, Y2_); break;
      case ghBottomLeft:
      case ghLeft: SwapInts(X1_, X2_); break;
      default: break;
    }
  } else if (bandShown_ && handled_ && MouseInsideGrabHandle(wx, wy)) {
    int32_t cx = wx + editor_->HorzScrollBar().Position(), cy = wy + editor_->VertScrollBar().Position();
    offX1_ = cx - X1_;
    offX2_ = cx - X2_;
    offY1_ = cy - Y1_;
    offY2_ = cy - Y2_;
    moving_ = true;
  } else {
    if (bandShown_) {
      RemoveBand();
      DoRubberbandChange(0, 0, 0, 0);
    }
    handled_ = false;
    movement_ = bmAllDirections;
    grabHandle_ = ghBottomRight;
    drawing_ = true;
    X1_ = X2_ = X;
    Y1_ = Y2_ = Y;
  }
}

void TRubberbandMouseHandler::MouseMove(vcl::TShiftState Shift, int32_t X, int32_t Y) {
  vcl::TImage* image = Image();
  int32_t wx = X + image->Left(), wy = Y + image->Top();
  if (!MouseIsDown) {
    TCursor cursor = vcl::crDefault;
    TGrabHandle hit = grabHandle_;
    if (editor_->customCursorEnabled_)
      cursor = editor_->customCursor_;
    else if (bandShown_ && handled_ && MouseOnGrabHandle(wx, wy, hit)) {
      grabHandle_ = hit;
      cursor = GrabHandleToCursor(hit);
    } else if (bandShown_ && handled_ && MouseInsideGrabHandle(wx, wy))
      cursor = vcl::crSizeAll;
    image->SetCursor(cursor);
  }
  int32_t x = wx + editor_->HorzScrollBar().Position(), y = wy + editor_->VertScrollBar().Position();
  BoundXY(x, y);
  if (!MouseIsDown || !Shift.Contains(vcl::ssLeft)) return;
  if (moving_) {
    RemoveBand();
    X1_ = x - offX1_;
    Y1_ = y - offY1_;
    X2_ = x - offX2_;
    Y2_ = y - offY2_;
    DrawBand();
    DoRubberbandChange(X1_, Y1_, X2_, Y2_);
    return;
  }
  if (movement_ == bmTopBottom) x = X2_;
  if (movement_ == bmLeftRight) y = Y2_;
  if (!drawing_) {
    auto notBefore = [](int32_t& v, int32_t fixed) { if (v < fixed) v = fixed + 1; };
    auto notAfter = [](int32_t& v, int32_t fixed) { if (v > fixed) v = fixed - 1; };
    switch (grabHandle_) {
      case ghRight:
      case ghBottomRight:
      case ghBottom:
        notBefore(x, X1_);
        notBefore(y, Y1_);
        break;
      case ghTopLeft:
        notAfter(x, X1_);
        notAfter(y, Y1_);
        break;
      case ghTop: notAfter(y, Y1_); break;
      case ghLeft: notAfter(x, X1_); break;
      case ghTopRight:
        notBefore(x, X1_);
        notAfter(y, Y1_);
        break;
      case ghBottomLeft:
        notAfter(x, X1_);
        notBefore(y, Y1_);
        break;
    }
  }
  RemoveBand();
  X2_ = x;
  Y2_ = y;
  DrawBand();
  DoRubberbandChange(X1_, Y1_, X2_, Y2_);
}

void TRubberbandMouseHandler::MouseUp(vcl::TMouseButton Button, vcl::TShiftState Shift, int32_t X, int32_t Y) {
  if (!MouseIsDown) return;
  if (bandShown_) {
    if (X2_ < X1_) SwapInts(X1_, X2_);
    if (Y2_ < Y1_) SwapInts(Y1_, Y2_);
    if (X1_ == X2_ || Y1_ == Y2_) {
      RemoveBand();
      editor_->Invalidate();
      DoRubberbandChange(0, 0, 0, 0);
    }
  }
  if (handled_) {
    NormalizeRect(pictureRect_);
    TQvGraphic* page = editor_->GetGraphic();
    // A handled band the host drew without stamping a picture has nothing to move.
    bool picture = page && !page->IsEmpty() && !editor_->AreaUnderlay->IsEmpty() && !editor_->AreaPicture->IsEmpty();
    if (picture) page->Canvas->CopyRect(pictureRect_, editor_->AreaUnderlay->Canvas, pictureRect_);
    pictureRect_ = vcl::Rect(X1_, Y1_, X2_, Y2_);
    if (picture) page->Canvas->StretchDraw(pictureRect_, editor_->AreaPicture);
    editor_->Redraw(-1, -1);
    SelectionAreaDraw(static_cast<uint32_t>(std::max(0, X1_)), static_cast<uint32_t>(std::max(0, Y1_)),
                      static_cast<uint32_t>(std::max(0, X2_)), static_cast<uint32_t>(std::max(0, Y2_)), true);
  }
  MouseIsDown = false;
  drawing_ = false;
  moving_ = false;
}

// --- Reporting and copying -------------------------------------------------------------------

void TRubberbandMouseHandler::DoRubberbandChange(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2) {
  if (X2 < X1) SwapInts(X1, X2);
  if (Y2 < Y1) SwapInts(Y1, Y2);
  if (editor_->IsDestroying()) return;
  if (editor_->OnSelectionChange) {
    editor_->DisplayToPage(X1, Y1);
    editor_->DisplayToPage(X2, Y2);
    editor_->OnSelectionChange(this, static_cast<uint32_t>(X1), static_cast<uint32_t>(Y1), static_cast<uint32_t>(X2),
                               static_cast<uint32_t>(Y2));
  }
  if (editor_->OnEditChange) editor_->OnEditChange(this, UnitQvFaxEditor::ctSelection);
}

int32_t TRubberbandMouseHandler::CopySelectionToClipBoard() {
  if (!bandShown_) return -1;
  int32_t x1 = X1_, y1 = Y1_, x2 = X2_, y2 = Y2_;
  editor_->DisplayToPage(x1, y1);
  editor_->DisplayToPage(x2, y2);
  if (x2 < x1) SwapInts(x1, x2);
  if (y2 < y1) SwapInts(y1, y2);
  // An empty area copies nothing; saying so keeps a later paste from bringing stale content.
  if (x2 - x1 < 1 || y2 - y1 < 1) return 410;
  TQvGraphic* page = editor_->GetGraphic();
  auto copy = vcl::MakeOwned<TQvGraphic>();
  int32_t result = CropGraphic(page, copy.get(), x1, y1, page->GetWidth() - x2, page->GetHeight() - y2);
  if (result == 0) vcl::Clipboard()->Assign(copy.get());
  return result;
}

void TRubberbandMouseHandler::GetSelection(vcl::TRect& Rect) const {
  Rect = vcl::Rect(X1_, Y1_, X2_, Y2_);
  NormalizeRect(Rect);
}

void TRubberbandMouseHandler::GetSourceSelection(vcl::TRect& Rect) const {
  GetSelection(Rect);
  TQvGraphic* display = editor_->GetDisplayedGraphic();
  if (!display || display->IsEmpty()) return;
  double sx = static_cast<double>(editor_->PictureWidth()) / display->GetWidth();
  double sy = static_cast<double>(editor_->PictureHeight()) / display->GetHeight();
  Rect.Left = static_cast<int32_t>(std::trunc(Rect.Left * sx));
  Rect.Right = static_cast<int32_t>(std::trunc(Rect.Right * sx));
  Rect.Top = static_cast<int32_t>(std::trunc(Rect.Top * sy));
  Rect.Bottom = static_cast<int32_t>(std::trunc(Rect.Bottom * sy));
}

}  // namespace UnitQvSelection
