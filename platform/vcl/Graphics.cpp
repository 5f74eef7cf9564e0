// Class-library graphics over the GDI layer: tools, canvas, graphic, bitmap and picture.
#include "vcl/Graphics.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "vcl/Streams.h"
#include "vcl/SysUtils.h"

namespace vcl {

// --- Tools -------------------------------------------------------------------------------------

TGraphicsObject::~TGraphicsObject() { DropHandle(); }

void TGraphicsObject::DropHandle() {
  if (handle_) win::DeleteObject(handle_);
  handle_ = win::HGDIOBJ{};
}

void TGraphicsObject::Changed() {
  DropHandle();
  if (OnChange) OnChange(this);
}

void TPen::SetColor(TColor c) {
  if (c == color_) return;
  color_ = c;
  Changed();
}
void TPen::SetStyle(TPenStyle s) {
  if (s == style_) return;
  style_ = s;
  Changed();
}
void TPen::SetWidth(int32_t w) {
  w = std::max(w, 1);
  if (w == width_) return;
  width_ = w;
  Changed();
}
win::HPEN TPen::Handle() {
  if (!handle_) {
    static constexpr int kStyles[] = {win::PS_SOLID, win::PS_DASH, win::PS_DOT, win::PS_DASHDOT, win::PS_DASHDOTDOT,
                                      win::PS_NULL};
    handle_ = win::CreatePen(kStyles[static_cast<int>(style_)], width_, ColorToRGB(color_));
  }
  return win::HPEN{handle_};
}
void TPen::Assign(const TPersistent* Source) {
  if (auto* p = dynamic_cast<const TPen*>(Source)) {
    color_ = p->color_;
    style_ = p->style_;
    width_ = p->width_;
    Changed();
    return;
  }
  TPersistent::Assign(Source);
}

void TBrush::SetColor(TColor c) {
  if (c == color_ && style_ == TBrushStyle::bsSolid) return;
  color_ = c;
  // Choosing a colour makes a clear brush solid again, as the class library does.
  if (style_ == TBrushStyle::bsClear) style_ = TBrushStyle::bsSolid;
  Changed();
}
void TBrush::SetStyle(TBrushStyle s) {
  if (s == style_) return;
  style_ = s;
  Changed();
}
win::HBRUSH TBrush::Handle() {
  if (!handle_) {
    handle_ = style_ == TBrushStyle::bsClear ? win::HGDIOBJ{} : win::HGDIOBJ(win::CreateSolidBrush(ColorToRGB(color_)));
  }
  if (!handle_) return win::GetStockBrush(win::BS_NULL);
  return win::HBRUSH{handle_};
}
void TBrush::Assign(const TPersistent* Source) {
  if (auto* b = dynamic_cast<const TBrush*>(Source)) {
    color_ = b->color_;
    style_ = b->style_;
    Changed();
    return;
  }
  TPersistent::Assign(Source);
}

void TFont::SetName(const std::string& n) {
  if (n == name_) return;
  name_ = n;
  Changed();
}
int32_t TFont::Size() const {
  // Size = -Height * 72 / PixelsPerInch, rounded as MulDiv does.
  return static_cast<int32_t>(std::lround(-double(height_) * 72.0 / ppi_));
}
void TFont::SetSize(int32_t points) { SetHeight(-static_cast<int32_t>(std::lround(double(points) * ppi_ / 72.0))); }
void TFont::SetHeight(int32_t h) {
  if (h == height_) return;
  height_ = h;
  Changed();
}
void TFont::SetColor(TColor c) {
  if (c == color_) return;
  color_ = c;
  if (OnChange) OnChange(this);  // the colour is not part of the GDI font
}
void TFont::SetStyle(TFontStyles s) {
  if (s == style_) return;
  style_ = s;
  Changed();
}
win::HFONT TFont::Handle() {
  if (!handle_) {
    win::LOGFONT lf;
    lf.lfHeight = height_;
    lf.lfWeight = style_.Contains(TFontStyle::fsBold) ? win::FW_BOLD : win::FW_NORMAL;
    lf.lfItalic = style_.Contains(TFontStyle::fsItalic) ? 1 : 0;
    lf.lfUnderline = style_.Contains(TFontStyle::fsUnderline) ? 1 : 0;
    lf.lfStrikeOut = style_.Contains(TFontStyle::fsStrikeOut) ? 1 : 0;
    lf.lfFaceName = name_;
    handle_ = win::CreateFontIndirect(&lf);
  }
  return win::HFONT{handle_};
}
void TFont::Assign(const TPersistent* Source) {
  if (auto* f = dynamic_cast<const TFont*>(Source)) {
    name_ = f->name_;
    height_ = f->height_;
    color_ = f->color_;
    style_ = f->style_;
    Changed();
    return;
  }
  TPersistent::Assign(Source);
}

// --- Canvas ------------------------------------------------------------------------------------

TCanvas::TCanvas() : pen_(Create<TPen>()), brush_(Create<TBrush>()), font_(Create<TFont>()) {
  auto drop = [this](TObject*) { DeselectTools(); };
  pen_->OnChange = drop;
  brush_->OnChange = drop;
  font_->OnChange = drop;
}

TCanvas::~TCanvas() {
  DeselectTools();
  Free(pen_);
  Free(brush_);
  Free(font_);
}

void TCanvas::SetHandle(win::HDC dc) {
  if (dc == dc_) return;
  DeselectTools();
  dc_ = dc;
}

// Tools are selected lazily and deselected before any of them changes or the DC goes.
void TCanvas::RequireTools(bool pen, bool brush, bool font) {
  if (!dc_) throw EInvalidOperation("Canvas does not allow drawing");
  if (!selected_) {
    oldPen_ = win::SelectObject(dc_, pen_->Handle());
    oldBrush_ = win::SelectObject(dc_, brush_->Handle());
    oldFont_ = win::SelectObject(dc_, font_->Handle());
    selected_ = true;
  }
  (void)pen;
  (void)brush;
  if (font) {
    win::SetTextColor(dc_, ColorToRGB(font_->Color()));
    win::SetBkColor(dc_, ColorToRGB(brush_->Color()));
    win::SetBkMode(dc_, brush_->Style() == TBrushStyle::bsClear ? win::TRANSPARENT : win::OPAQUE);
  }
}

void TCanvas::DeselectTools() {
  if (!selected_) return;
  selected_ = false;
  if (!dc_) return;
  if (oldPen_) win::SelectObject(dc_, oldPen_);
  if (oldBrush_) win::SelectObject(dc_, oldBrush_);
  if (oldFont_) win::SelectObject(dc_, oldFont_);
}

void TCanvas::Draw(int32_t X, int32_t Y, TGraphic* Graphic) {
  if (!Graphic || Graphic->Empty()) return;
  RequireTools(false, false, false);
  Graphic->Draw(this, Bounds(X, Y, Graphic->Width(), Graphic->Height()));
}

void TCanvas::StretchDraw(const TRect& Rect, TGraphic* Graphic) {
  if (!Graphic || Graphic->Empty()) return;
  RequireTools(false, false, false);
  Graphic->Draw(this, Rect);
}

void TCanvas::CopyRect(const TRect& Dest, TCanvas* Canvas, const TRect& Source) {
  RequireTools(false, true, false);
  Canvas->RequireTools(false, true, false);
  win::StretchBlt(dc_, Dest.Left, Dest.Top, Dest.Width(), Dest.Height(), Canvas->Handle(), Source.Left, Source.Top,
                  Source.Width(), Source.Height(), copyMode_);
}

TColor TCanvas::Pixels(int32_t X, int32_t Y) {
  RequireTools(false, false, false);
  win::COLORREF c = win::GetPixel(dc_, X, Y);
  return c == win::CLR_INVALID ? -1 : static_cast<TColor>(c);
}
void TCanvas::SetPixels(int32_t X, int32_t Y, TColor Color) {
  RequireTools(false, false, false);
  win::SetPixel(dc_, X, Y, ColorToRGB(Color));
}
void TCanvas::MoveTo(int32_t X, int32_t Y) {
  RequireTools(true, false, false);
  win::MoveToEx(dc_, X, Y, nullptr);
}
void TCanvas::LineTo(int32_t X, int32_t Y) {
  RequireTools(true, false, false);
  win::LineTo(dc_, X, Y);
}
TPoint TCanvas::PenPos() {
  RequireTools(true, false, false);
  win::POINT p;
  win::MoveToEx(dc_, 0, 0, &p);
  win::MoveToEx(dc_, p.x, p.y, nullptr);
  return {p.x, p.y};
}
void TCanvas::Rectangle(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2) {
  RequireTools(true, true, false);
  win::Rectangle(dc_, X1, Y1, X2, Y2);
}
void TCanvas::Ellipse(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2) {
  RequireTools(true, true, false);
  win::Ellipse(dc_, X1, Y1, X2, Y2);
}
void TCanvas::FillRect(const TRect& R) {
  RequireTools(false, true, false);
  win::RECT r = R.ToWin();
  win::FillRect(dc_, &r, brush_->Handle());
}
void TCanvas::FrameRect(const TRect& R) {
  RequireTools(false, true, false);
  win::HBRUSH b = brush_->Handle();
  win::RECT edges[4] = {{R.Left, R.Top, R.Right, R.Top + 1},
                        {R.Left, R.Bottom - 1, R.Right, R.Bottom},
                        {R.Left, R.Top, R.Left + 1, R.Bottom},
                        {R.Right - 1, R.Top, R.Right, R.Bottom}};
  for (auto& e : edges) win::FillRect(dc_, &e, b);
}

void TCanvas::TextOut(int32_t X, int32_t Y, const std::string& Text) {
  RequireTools(false, true, true);
  win::ExtTextOut(dc_, X, Y, 0, nullptr, Text);
}
void TCanvas::TextRect(const TRect& Rect, int32_t X, int32_t Y, const std::string& Text) {
  RequireTools(false, true, true);
  win::RECT r = Rect.ToWin();
  win::UINT options = win::ETO_CLIPPED;
  if (brush_->Style() != TBrushStyle::bsClear) options |= win::ETO_OPAQUE;
  win::ExtTextOut(dc_, X, Y, options, &r, Text);
}
win::SIZE TCanvas::TextExtent(const std::string& Text) {
  RequireTools(false, false, true);
  win::SIZE s;
  win::GetTextExtentPoint32(dc_, Text, &s);
  return s;
}
int32_t TCanvas::TextWidth(const std::string& Text) { return TextExtent(Text).cx; }
int32_t TCanvas::TextHeight(const std::string& Text) { return TextExtent(Text).cy; }

// --- TGraphic ----------------------------------------------------------------------------------

void TGraphic::SetHeight(int32_t) { throw EAbstractError("Abstract Error"); }
void TGraphic::SetWidth(int32_t) { throw EAbstractError("Abstract Error"); }
bool TGraphic::Equals(TGraphic* Graphic) { return Graphic == this; }
void TGraphic::Changed() {
  if (OnChange) OnChange(this);
}

}  // namespace vcl
