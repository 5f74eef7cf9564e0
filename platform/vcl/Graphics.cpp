// Class-library graphics over the GDI layer: tools, canvas, graphic, bitmap and picture.
#include "vcl/Graphics.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "vcl/Streams.h"
#include "vcl/SysUtils.h"
#include "win/Files.h"

namespace vcl {

// --- Tools -------------------------------------------------------------------------------------

TGraphicsObject::~TGraphicsObject() { DropHandle(); }

// Clearing handle_ after the deletion makes a second call harmless and tells Handle() to build a
// new GDI object on its next use. The destructor comes here directly, so destroying a tool does
// not fire OnChange.
void TGraphicsObject::DropHandle() {
  if (handle_) win::DeleteObject(handle_);
  handle_ = win::HGDIOBJ{};
}

// Setters call this after storing the new value. No GDI object is made here: the old one goes, and
// the next Handle() call builds one from the current fields.
void TGraphicsObject::Changed() {
  // The owner deselects the old object first; only then is it deleted.
  if (OnChange) OnChange(this);
  DropHandle();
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
  // Clamping comes before the comparison, so SetWidth(0) on a pen of width 1 counts as no change
  // and keeps the handle.
  w = std::max(w, 1);
  if (w == width_) return;
  width_ = w;
  Changed();
}
win::HPEN TPen::Handle() {
  if (!handle_) {
    // Indexed by the numeric value of style_, so the entries must stay in the order of TPenStyle,
    // and a new style needs an entry here.
    static constexpr int kStyles[] = {win::PS_SOLID, win::PS_DASH, win::PS_DOT, win::PS_DASHDOT, win::PS_DASHDOTDOT,
                                      win::PS_NULL};
    handle_ = win::CreatePen(kStyles[static_cast<int>(style_)], width_, ColorToRGB(color_));
  }
  return win::HPEN{handle_};
}
void TPen::Assign(const TPersistent* Source) {
  // Copies the description, not the GDI handle: each pen owns and deletes its own. The fields are
  // set directly so that Changed runs once for all three, even when the values were already equal.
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
  // An equal colour is a no-op only for a solid brush. Setting the same colour on a clear brush
  // must go on, because it turns the brush solid.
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
  // Reached for a clear brush, and also when no solid brush could be created. The stock brush is
  // returned without being kept in handle_, so DropHandle does not try to delete a shared system
  // object.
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
// A negative height gives a positive point size. With ppi_ 96, a height of -13 gives 13 * 72 / 96
// = 9.75, rounded to 10.
int32_t TFont::Size() const {
  // Size = -Height * 72 / PixelsPerInch, rounded as MulDiv does.
  return static_cast<int32_t>(std::lround(-double(height_) * 72.0 / ppi_));
}
// The inverse of Size(), stored as a negative height. With ppi_ 96, 10 points give 13.33, so
// height_ becomes -13, and Size() reads 10 again. Only the height is kept, so rounding happens on
// each conversion.
void TFont::SetSize(int32_t points) { SetHeight(-static_cast<int32_t>(std::lround(double(points) * ppi_ / 72.0))); }
void TFont::SetHeight(int32_t h) {
  if (h == height_) return;
  height_ = h;
  Changed();
}
void TFont::SetColor(TColor c) {
  if (c == color_) return;
  color_ = c;
  // Calls OnChange without Changed, so the GDI font survives. The canvas still deselects its
  // tools, and RequireTools passes the new colour to the DC before the next drawing.
  if (OnChange) OnChange(this);  // the colour is not part of the GDI font
}
void TFont::SetStyle(TFontStyles s) {
  if (s == style_) return;
  style_ = s;
  Changed();
}
// Builds the font from height, style and name only. The colour is left out because it belongs to
// the DC, which is why SetColor can keep this handle.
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
  // One handler serves all three tools: a change to one of them deselects the whole set, and the
  // next drawing call selects it again. It captures this, which holds because the canvas frees the
  // tools in its own destructor.
  auto drop = [this](TObject*) { DeselectTools(); };
  pen_->OnChange = drop;
  brush_->OnChange = drop;
  font_->OnChange = drop;
}

TCanvas::~TCanvas() {
  // Must come before the tools are freed. Their destructors delete the GDI handles without calling
  // OnChange, so nothing else would take them out of the DC.
  DeselectTools();
  Free(pen_);
  Free(brush_);
  Free(font_);
}

// The canvas borrows the DC and does not delete it; whoever supplied it does. Tools are deselected
// while dc_ still names the old DC, since that is where the saved objects must be put back.
// Passing the current DC again keeps the selection.
void TCanvas::SetHandle(win::HDC dc) {
  if (dc == dc_) return;
  DeselectTools();
  dc_ = dc;
}

// Tools are selected lazily and deselected before any of them changes or the DC goes. As in the
// class library, the brush also gives the background colour and mode (text boxes, pen gaps).
void TCanvas::RequireTools() {
  if (!dc_) throw EInvalidOperation("Canvas does not allow drawing");
  if (!selected_) {
    // The objects that were in the DC are remembered so that DeselectTools can put them back. The
    // selection then stays in place across drawing calls until a tool or the DC changes.
    oldPen_ = win::SelectObject(dc_, pen_->Handle());
    oldBrush_ = win::SelectObject(dc_, brush_->Handle());
    oldFont_ = win::SelectObject(dc_, font_->Handle());
    selected_ = true;
  }
  // Set on each call, outside the selected_ test, so colours or a mode that other code has set on
  // the same DC do not leak into this canvas's drawing.
  win::SetTextColor(dc_, ColorToRGB(font_->Color()));
  win::SetBkColor(dc_, ColorToRGB(brush_->Color()));
  win::SetBkMode(dc_, brush_->Style() == TBrushStyle::bsClear ? win::TRANSPARENT : win::OPAQUE);
}

// Puts the original objects back so that the canvas's own pen, brush and font can be deleted. A
// repeated call does nothing, which lets the destructor, SetHandle and the tool handler call it
// freely.
void TCanvas::DeselectTools() {
  if (!selected_) return;
  selected_ = false;
  if (!dc_) return;
  if (oldPen_) win::SelectObject(dc_, oldPen_);
  if (oldBrush_) win::SelectObject(dc_, oldBrush_);
  if (oldFont_) win::SelectObject(dc_, oldFont_);
}

void TCanvas::Draw(int32_t X, int32_t Y, TGraphic* Graphic) {
  // A null or empty graphic is skipped before RequireTools, so it raises nothing even on a canvas
  // without a DC.
  if (!Graphic || Graphic->Empty()) return;
  RequireTools();
  Graphic->Draw(this, Bounds(X, Y, Graphic->Width(), Graphic->Height()));
}

void TCanvas::StretchDraw(const TRect& Rect, TGraphic* Graphic) {
  if (!Graphic || Graphic->Empty()) return;
  RequireTools();
  Graphic->Draw(this, Rect);
}

// Scales when the two rectangles differ in size, and uses the copy mode of this canvas, not of the
// source. Both canvases need a DC, otherwise RequireTools raises EInvalidOperation. Canvas must
// not be null.
void TCanvas::CopyRect(const TRect& Dest, TCanvas* Canvas, const TRect& Source) {
  RequireTools();
  Canvas->RequireTools();
  win::StretchBlt(dc_, Dest.Left, Dest.Top, Dest.Width(), Dest.Height(), Canvas->Handle(), Source.Left, Source.Top,
                  Source.Width(), Source.Height(), copyMode_);
}

TColor TCanvas::Pixels(int32_t X, int32_t Y) {
  RequireTools();
  win::COLORREF c = win::GetPixel(dc_, X, Y);
  // CLR_INVALID means that the pixel could not be read, for example because it lies outside the
  // clipping region; callers see -1.
  return c == win::CLR_INVALID ? -1 : static_cast<TColor>(c);
}
void TCanvas::SetPixels(int32_t X, int32_t Y, TColor Color) {
  RequireTools();
  win::SetPixel(dc_, X, Y, ColorToRGB(Color));
}
void TCanvas::MoveTo(int32_t X, int32_t Y) {
  RequireTools();
  win::MoveToEx(dc_, X, Y, nullptr);
}
void TCanvas::LineTo(int32_t X, int32_t Y) {
  RequireTools();
  win::LineTo(dc_, X, Y);
}
TPoint TCanvas::PenPos() {
  RequireTools();
  win::POINT p;
  // MoveToEx reports the previous position while setting a new one. The pen is therefore moved to
  // the origin to learn where it was, and the second call moves it back.
  win::MoveToEx(dc_, 0, 0, &p);
  win::MoveToEx(dc_, p.x, p.y, nullptr);
  return {p.x, p.y};
}
void TCanvas::Rectangle(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2) {
  RequireTools();
  win::Rectangle(dc_, X1, Y1, X2, Y2);
}
void TCanvas::Ellipse(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2) {
  RequireTools();
  win::Ellipse(dc_, X1, Y1, X2, Y2);
}
void TCanvas::FillRect(const TRect& R) {
  RequireTools();
  win::RECT r = R.ToWin();
  win::FillRect(dc_, &r, brush_->Handle());
}
void TCanvas::FrameRect(const TRect& R) {
  RequireTools();
  win::HBRUSH b = brush_->Handle();
  // Four filled strips, one pixel thick, drawn with the brush and not the pen. Right and Bottom
  // are exclusive: for (0, 0, 10, 5) the bottom strip is (0, 4, 10, 5) and the right one (9, 0,
  // 10, 5).
  win::RECT edges[4] = {{R.Left, R.Top, R.Right, R.Top + 1},
                        {R.Left, R.Bottom - 1, R.Right, R.Bottom},
                        {R.Left, R.Top, R.Left + 1, R.Bottom},
                        {R.Right - 1, R.Top, R.Right, R.Bottom}};
  for (auto& e : edges) win::FillRect(dc_, &e, b);
}

void TCanvas::TextOut(int32_t X, int32_t Y, const std::string& Text) {
  RequireTools();
  win::ExtTextOut(dc_, X, Y, 0, nullptr, Text);
}
void TCanvas::TextRect(const TRect& Rect, int32_t X, int32_t Y, const std::string& Text) {
  RequireTools();
  win::RECT r = Rect.ToWin();
  win::UINT options = win::ETO_CLIPPED;
  // Text is clipped to the rectangle in both cases. Unless the brush is clear, the whole rectangle
  // is also filled with the background colour that RequireTools took from the brush.
  if (brush_->Style() != TBrushStyle::bsClear) options |= win::ETO_OPAQUE;
  win::ExtTextOut(dc_, X, Y, options, &r, Text);
}
// Measuring needs a DC with the font selected, so this raises EInvalidOperation on a canvas
// without one, just as drawing does.
win::SIZE TCanvas::TextExtent(const std::string& Text) {
  RequireTools();
  win::SIZE s;
  win::GetTextExtentPoint32(dc_, Text, &s);
  return s;
}
int32_t TCanvas::TextWidth(const std::string& Text) { return TextExtent(Text).cx; }
int32_t TCanvas::TextHeight(const std::string& Text) { return TextExtent(Text).cy; }

// --- TGraphic ----------------------------------------------------------------------------------

void TGraphic::SetHeight(int32_t) { throw EAbstractError("Abstract Error"); }
void TGraphic::SetWidth(int32_t) { throw EAbstractError("Abstract Error"); }
// By default two graphics are equal only when they are the same object; contents are not compared.
bool TGraphic::Equals(TGraphic* Graphic) { return Graphic == this; }
void TGraphic::Changed() {
  if (OnChange) OnChange(this);
}
// Opens the file for reading, denying writers meanwhile, and leaves the format to the virtual
// LoadFromStream, so a graphic class has to implement only the stream form.
void TGraphic::LoadFromFile(const std::string& FileName) {
  TFileStream stream(FileName, win::fmOpenRead | win::fmShareDenyWrite);
  LoadFromStream(stream);
}
void TGraphic::SaveToFile(const std::string& FileName) {
  TFileStream stream(FileName, win::fmCreate);
  SaveToStream(stream);
}

// --- TBitmap -----------------------------------------------------------------------------------

namespace {
constexpr uint16_t kCfBitmap = 2;

// A 32-bit top-down DIB section of the given size.
win::HBITMAP NewDibSection(int32_t w, int32_t h, void** bits) {
  win::BITMAPINFO bi{};
  bi.bmiHeader.biSize = 40;
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  return win::CreateDIBSection({}, &bi, win::DIB_RGB_COLORS, bits, {}, 0);
}
}  // namespace

TBitmap::TBitmap() = default;

TBitmap::~TBitmap() {
  FreeImage();
  Free(canvas_);
}

// The order matters: the canvas lets go of the DC, the original bitmap goes back into it, the DC
// is deleted, and only then the bitmap, since GDI does not delete a bitmap that is still selected.
// The size fields are kept for callers such as Rebuild, and so is the canvas object, though it has
// no DC until Canvas() is called again.
void TBitmap::FreeImage() {
  if (canvas_) canvas_->SetHandle({});
  if (dc_) {
    win::SelectObject(dc_, oldBitmap_);
    win::DeleteDC(dc_);
    dc_ = {};
  }
  if (handle_) win::DeleteObject(handle_);
  handle_ = {};
}

// Bitmaps are created on first need. With a width or height below 1 there is no handle, so callers
// must be ready for an empty one.
void TBitmap::MakeHandle() {
  if (handle_ || width_ < 1 || height_ < 1) return;
  Rebuild(handleType_, monochrome_);
}

// Makes a new handle of the given kind with the current size and copies the old pixels over.
void TBitmap::Rebuild(TBitmapHandleType type, bool mono) {
  // Stays empty when the size is below 1 in either direction; the old image is then simply freed
  // at the end.
  win::HBITMAP fresh;
  if (width_ >= 1 && height_ >= 1) {
    if (mono) {
      fresh = win::CreateBitmap(width_, height_, 1, 1, nullptr);
    } else if (type == TBitmapHandleType::bmDIB) {
      void* bits = nullptr;
      fresh = NewDibSection(width_, height_, &bits);
    } else {
      win::HDC screen = win::GetDC({});
      fresh = win::CreateCompatibleBitmap(screen, width_, height_);
      win::ReleaseDC({}, screen);
    }
    if (!fresh) throw EOutOfResources("Out of system resources");
    win::HDC to = win::CreateCompatibleDC({});
    win::HGDIOBJ oldTo = win::SelectObject(to, fresh);
    // Colour bitmaps start out white, so whatever the copy below does not write stays white.
    if (!mono) win::PatBlt(to, 0, 0, width_, height_, win::WHITENESS);
    if (handle_) {
      // Keep the old pixels (cut or extended).
      if (canvas_) canvas_->SetHandle({});
      // A bitmap can be selected into only one memory DC at a time, so it must leave dc_ before it
      // is selected into the temporary one.
      if (dc_) {
        win::SelectObject(dc_, oldBitmap_);
        win::DeleteDC(dc_);
        dc_ = {};
      }
      win::HDC from = win::CreateCompatibleDC({});
      win::HGDIOBJ oldFrom = win::SelectObject(from, handle_);
      win::BitBlt(to, 0, 0, width_, height_, from, 0, 0, win::SRCCOPY);
      win::SelectObject(from, oldFrom);
      win::DeleteDC(from);
    }
    win::SelectObject(to, oldTo);
    win::DeleteDC(to);
  }
  // Only now may the old image go, since its pixels were needed above. This also detaches the
  // canvas: a TCanvas pointer kept from before raises EInvalidOperation on drawing until Canvas()
  // has been called again.
  FreeImage();
  handle_ = fresh;
  handleType_ = type;
  monochrome_ = mono;
}

// Negative sizes count as 0. Unlike the handle type setters, this creates the bitmap at once when
// both dimensions are positive, even if there was none before.
void TBitmap::SetSize(int32_t W, int32_t H) {
  W = std::max(W, 0);
  H = std::max(H, 0);
  if (W == width_ && H == height_) return;
  width_ = W;
  height_ = H;
  Rebuild(handleType_, monochrome_);
  Changed();
}
// Setting the dimensions one by one notifies for each change. On an empty bitmap, SetWidth(100)
// creates nothing because the height is 0; SetHeight(50) then creates the 100 by 50 bitmap.
// SetSize does it in one step.
void TBitmap::SetWidth(int32_t Value) { SetSize(Value, height_); }
void TBitmap::SetHeight(int32_t Value) { SetSize(width_, Value); }

win::HBITMAP TBitmap::Handle() {
  MakeHandle();
  return handle_;
}

// Takes ownership: the bitmap is deleted by a later FreeImage unless ReleaseHandle gives it away.
// An empty handle leaves an empty bitmap and keeps the previous kind and monochrome flag.
void TBitmap::SetHandle(win::HBITMAP bitmap) {
  FreeImage();
  handle_ = bitmap;
  width_ = height_ = 0;
  if (bitmap) {
    win::DIBSECTION ds;
    // The number of bytes returned tells the kind of bitmap: a full DIBSECTION for a DIB section,
    // only a BITMAP for a device-dependent one. A one-bit DIB section is therefore not treated as
    // monochrome.
    int n = win::GetObject(bitmap, sizeof ds, &ds);
    if (n >= static_cast<int>(sizeof(win::BITMAP))) {
      width_ = ds.dsBm.bmWidth;
      height_ = ds.dsBm.bmHeight;
      monochrome_ = ds.dsBm.bmBitsPixel == 1 && n == static_cast<int>(sizeof(win::BITMAP));
      handleType_ = n == static_cast<int>(sizeof(win::DIBSECTION)) ? TBitmapHandleType::bmDIB : TBitmapHandleType::bmDDB;
    }
  }
  Changed();
}

// Hands the bitmap to the caller, who must delete it. It is first taken out of dc_ so that the
// caller can select it elsewhere, and handle_ is cleared so that FreeImage no longer deletes it. A
// bitmap that has a size but no handle yet is created first. OnChange is not called.
win::HBITMAP TBitmap::ReleaseHandle() {
  MakeHandle();
  if (canvas_) canvas_->SetHandle({});
  if (dc_) {
    win::SelectObject(dc_, oldBitmap_);
    win::DeleteDC(dc_);
    dc_ = {};
  }
  win::HBITMAP h = handle_;
  handle_ = {};
  width_ = height_ = 0;
  return h;
}

void TBitmap::SetHandleType(TBitmapHandleType type) {
  if (type == handleType_) return;
  if (!handle_) {
    handleType_ = type;
    return;
  }
  // Converting to a DIB drops the monochrome flag, because the sections made here have 32 bits per
  // pixel. Rebuild carries the pixels over.
  Rebuild(type, type == TBitmapHandleType::bmDIB ? false : monochrome_);
}

void TBitmap::SetMonochrome(bool mono) {
  if (mono == monochrome_) return;
  if (!handle_) {
    monochrome_ = mono;
    return;
  }
  // Monochrome bitmaps are device-dependent, so turning the flag on also changes the kind; turning
  // it off keeps the current kind.
  Rebuild(mono ? TBitmapHandleType::bmDDB : handleType_, mono);
}

// The bitmap owns the canvas and returns the same object each time. What may be new is the DC
// behind it, which is rebuilt here after FreeImage, so fetch the canvas again after a change of
// size, kind or handle. For a bitmap without a size the DC is empty, and drawing raises
// EInvalidOperation.
TCanvas* TBitmap::Canvas() {
  if (!canvas_) canvas_ = Create<TCanvas>();
  MakeHandle();
  if (!dc_ && handle_) {
    dc_ = win::CreateCompatibleDC({});
    oldBitmap_ = win::SelectObject(dc_, handle_);
  }
  canvas_->SetHandle(dc_);
  return canvas_;
}

void TBitmap::Draw(TCanvas* ACanvas, const TRect& Rect) {
  // Tests handle_ and does not create it: a bitmap that was given a size but never a handle has no
  // content to draw.
  if (!handle_ || !ACanvas) return;
  TCanvas* own = Canvas();
  win::StretchBlt(ACanvas->Handle(), Rect.Left, Rect.Top, Rect.Width(), Rect.Height(), own->Handle(), 0, 0, width_,
                  height_, ACanvas->CopyMode());
}

void TBitmap::Assign(const TPersistent* Source) {
  if (!Source) {
    FreeImage();
    width_ = height_ = 0;
    Changed();
    return;
  }
  if (auto* b = dynamic_cast<const TBitmap*>(Source)) {
    // Without this, FreeImage would destroy the source before it is copied.
    if (b == this) return;
    // The source's pixels are read through its canvas, and Canvas() may have to create a handle or
    // a DC, hence the cast. The result is a separate bitmap; the two share no handle.
    auto* src = const_cast<TBitmap*>(b);
    FreeImage();
    width_ = src->width_;
    height_ = src->height_;
    handleType_ = src->handleType_;
    monochrome_ = src->monochrome_;
    MakeHandle();
    if (handle_) {
      TCanvas* own = Canvas();
      win::BitBlt(own->Handle(), 0, 0, width_, height_, src->Canvas()->Handle(), 0, 0, win::SRCCOPY);
    }
    Changed();
    return;
  }
  TGraphic::Assign(Source);
}

void TBitmap::LoadFromStream(TStream&) { throw EInvalidGraphic("Bitmap image is not valid"); }
void TBitmap::SaveToStream(TStream&) { throw EInvalidGraphic("Bitmap image is not valid"); }

void TBitmap::LoadFromClipboardFormat(uint16_t AFormat, THandle AData, win::HPALETTE) {
  if (AFormat != kCfBitmap || !AData) throw EInvalidGraphic("Unsupported clipboard format");
  win::HBITMAP source{AData};
  win::BITMAP bm;
  // The handle is checked before FreeImage, so unusable data raises while the current image is
  // still intact.
  if (win::GetObject(source, sizeof bm, &bm) < static_cast<int>(sizeof bm)) throw EInvalidGraphic("Bitmap image is not valid");
  FreeImage();
  width_ = bm.bmWidth;
  height_ = bm.bmHeight;
  monochrome_ = bm.bmBitsPixel == 1;
  handleType_ = TBitmapHandleType::bmDDB;
  MakeHandle();
  // AData is only read: its pixels go into a bitmap of our own, and the source handle is
  // deselected again and left to its owner.
  win::HDC from = win::CreateCompatibleDC({});
  win::HGDIOBJ old = win::SelectObject(from, source);
  win::BitBlt(Canvas()->Handle(), 0, 0, width_, height_, from, 0, 0, win::SRCCOPY);
  win::SelectObject(from, old);
  win::DeleteDC(from);
  Changed();
}

void TBitmap::SaveToClipboardFormat(uint16_t& AFormat, THandle& AData, win::HPALETTE& APalette) {
  AFormat = kCfBitmap;
  // With no handle the format is still reported but the data is 0, so callers must check AData.
  AData = 0;
  if (!handle_) return;
  // The clipboard gets its own copy of the bitmap.
  win::HBITMAP copy = monochrome_ ? win::CreateBitmap(width_, height_, 1, 1, nullptr) : [&] {
    win::HDC screen = win::GetDC({});
    win::HBITMAP b = win::CreateCompatibleBitmap(screen, width_, height_);
    win::ReleaseDC({}, screen);
    return b;
  }();
  if (!copy) throw EOutOfResources("Out of system resources");
  win::HDC to = win::CreateCompatibleDC({});
  win::HGDIOBJ old = win::SelectObject(to, copy);
  win::BitBlt(to, 0, 0, width_, height_, Canvas()->Handle(), 0, 0, win::SRCCOPY);
  // The copy must be out of the DC before it is handed over. From here on it belongs to the
  // receiver; this object keeps no reference to it.
  win::SelectObject(to, old);
  win::DeleteDC(to);
  AData = copy.id;
  (void)APalette;
}

// --- TPicture ----------------------------------------------------------------------------------

namespace {
struct ClipboardRow {
  uint16_t format;
  TGraphicClass cls;
};
std::vector<ClipboardRow>& ClipboardRows() {
  // Created on first use, so a class can be registered during static initialisation whatever the
  // order of the units. It is not destroyed at exit. TBitmap is the first row and thus the last
  // one found by a lookup.
  static std::vector<ClipboardRow>* rows = new std::vector<ClipboardRow>{{kCfBitmap, GraphicClassOf<TBitmap>()}};
  return *rows;
}
}  // namespace

TPicture::TPicture() = default;
TPicture::~TPicture() { Free(graphic_); }

void TPicture::Changed() {
  if (OnChange) OnChange(this);
}

// Stores a copy of the same class as Value, which stays with the caller. The copy is completed
// before the old graphic is freed, so a failing Assign leaves the picture as it was. Null empties
// the picture.
void TPicture::SetGraphic(TGraphic* Value) {
  if (Value == graphic_) return;
  TGraphic* fresh = nullptr;
  if (Value) {
    TGraphicClass cls = Value->GraphicClass();
    fresh = cls.Create();
    try {
      fresh->Assign(Value);
    } catch (...) {
      Free(fresh);
      throw;
    }
  }
  Free(graphic_);
  graphic_ = fresh;
  Changed();
}

// Asking for a bitmap converts the picture: a graphic of another class is discarded and replaced
// by an empty TBitmap, without a call to OnChange. The picture keeps ownership of the result.
TBitmap* TPicture::Bitmap() {
  auto* b = dynamic_cast<TBitmap*>(graphic_);
  if (!b) {
    Free(graphic_);
    b = Create<TBitmap>();
    graphic_ = b;
  }
  return b;
}

void TPicture::Assign(const TPersistent* Source) {
  if (!Source) {
    SetGraphic(nullptr);
    return;
  }
  if (auto* p = dynamic_cast<const TPicture*>(Source)) {
    SetGraphic(p->graphic_);
    return;
  }
  if (auto* g = dynamic_cast<const TGraphic*>(Source)) {
    SetGraphic(const_cast<TGraphic*>(g));
    return;
  }
  TPersistent::Assign(Source);
}

// Copies outwards, from the picture into a graphic. An empty picture or a target that is not a
// graphic is left to the base class.
void TPicture::AssignTo(TPersistent* Dest) const {
  if (auto* g = dynamic_cast<TGraphic*>(Dest); g && graphic_) {
    g->Assign(graphic_);
    return;
  }
  TPersistent::AssignTo(Dest);
}

void TPicture::RegisterClipboardFormat(uint16_t AFormat, TGraphicClass AGraphicClass) {
  // Rows are appended and looked up from the end, so a later registration of the same format
  // overrides an earlier one.
  ClipboardRows().push_back({AFormat, AGraphicClass});
}

void TPicture::UnregisterGraphicClass(TGraphicClass AClass) {
  auto& rows = ClipboardRows();
  // Removes the class for all its formats. Where it had overridden another class, the earlier
  // registration takes effect again.
  rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const ClipboardRow& r) { return r.cls == AClass; }),
             rows.end());
}

TGraphicClass TPicture::ClipboardFormatClass(uint16_t AFormat) {
  auto& rows = ClipboardRows();
  for (auto it = rows.rbegin(); it != rows.rend(); ++it)
    if (it->format == AFormat) return it->cls;
  return {};
}

bool TPicture::SupportsClipboardFormat(uint16_t AFormat) { return static_cast<bool>(ClipboardFormatClass(AFormat)); }

void TPicture::LoadFromClipboardFormat(uint16_t AFormat, THandle AData, win::HPALETTE APalette) {
  TGraphicClass cls = ClipboardFormatClass(AFormat);
  if (!cls) throw EInvalidGraphic("Unsupported clipboard format");
  // Loads into a new graphic and swaps it in only on success, so a failed load keeps the current
  // one.
  TGraphic* fresh = cls.Create();
  try {
    fresh->LoadFromClipboardFormat(AFormat, AData, APalette);
  } catch (...) {
    Free(fresh);
    throw;
  }
  Free(graphic_);
  graphic_ = fresh;
  Changed();
}

void TPicture::SaveToClipboardFormat(uint16_t& AFormat, THandle& AData, win::HPALETTE& APalette) {
  // With no graphic the three output arguments are left untouched, so callers should set them
  // beforehand.
  if (graphic_) graphic_->SaveToClipboardFormat(AFormat, AData, APalette);
}

}  // namespace vcl

namespace vcl {

// --- TMetafile ---------------------------------------------------------------------------------

void TMetafile::Draw(TCanvas* ACanvas, const TRect& Rect) {
  if (!ACanvas || records_.empty() || width_ <= 0 || height_ <= 0) return;
  // Maps recorded coordinates from the metafile's own size to Rect. For a metafile 200 wide drawn
  // into a Rect 100 wide with Left 10, sx is 0.5 and x 50 lands on 10 + 25 = 35. Each coordinate
  // is rounded by itself, so shapes that shared an edge still share it.
  const double sx = double(Rect.Width()) / width_, sy = double(Rect.Height()) / height_;
  auto X = [&](int32_t x) { return Rect.Left + static_cast<int32_t>(std::lround(x * sx)); };
  auto Y = [&](int32_t y) { return Rect.Top + static_cast<int32_t>(std::lround(y * sy)); };
  // The target's tools come back as they were.
  auto pen = MakeOwned<TPen>();
  auto brush = MakeOwned<TBrush>();
  auto font = MakeOwned<TFont>();
  pen->Assign(ACanvas->Pen());
  brush->Assign(ACanvas->Brush());
  font->Assign(ACanvas->Font());
  using TOp = TRecord::TOp;
  // Each record carries its complete tool settings, so nothing depends on the tools of the
  // previous one. Setters ignore unchanged values, which keeps GDI objects alive over runs of
  // similar records.
  for (const auto& r : records_) {
    ACanvas->Pen()->SetColor(r.PenColor);
    ACanvas->Pen()->SetStyle(r.PenStyle);
    // Uses the smaller scale and never goes below one pixel: width 3 with sx 0.5 and sy 1 gives
    // 1.5, rounded to 2.
    ACanvas->Pen()->SetWidth(std::max(1, static_cast<int32_t>(std::lround(r.PenWidth * std::min(sx, sy)))));
    // The colour must be set before the style. SetColor turns a clear brush solid, so the other
    // order would fill shapes that were recorded with a clear brush.
    ACanvas->Brush()->SetColor(r.BrushColor);
    ACanvas->Brush()->SetStyle(r.BrushStyle);
    ACanvas->Font()->SetName(r.FontName);
    // The sign is kept: -13 at sy 0.5 gives -6.5, rounded away from zero to -7.
    ACanvas->Font()->SetHeight(static_cast<int32_t>(std::lround(r.FontHeight * sy)));
    ACanvas->Font()->SetColor(r.FontColor);
    ACanvas->Font()->SetStyle(r.FontStyle);
    switch (r.Op) {
      case TOp::MoveTo:
        ACanvas->MoveTo(X(r.A), Y(r.B));
        break;
      case TOp::LineTo:
        // Starts at the target's current pen position, left by the preceding MoveTo or LineTo
        // record, so the records must be replayed in order.
        ACanvas->LineTo(X(r.A), Y(r.B));
        break;
      case TOp::Rectangle:
        ACanvas->Rectangle(X(r.A), Y(r.B), X(r.C), Y(r.D));
        break;
      case TOp::Ellipse:
        ACanvas->Ellipse(X(r.A), Y(r.B), X(r.C), Y(r.D));
        break;
      case TOp::FillRect:
        ACanvas->FillRect(vcl::Rect(X(r.A), Y(r.B), X(r.C), Y(r.D)));
        break;
      case TOp::FrameRect:
        ACanvas->FrameRect(vcl::Rect(X(r.A), Y(r.B), X(r.C), Y(r.D)));
        break;
      case TOp::Pixel:
        ACanvas->SetPixels(X(r.A), Y(r.B), r.Color);
        break;
      case TOp::TextOut:
        ACanvas->TextOut(X(r.X), Y(r.Y), r.Text);
        break;
      case TOp::TextRect:
        ACanvas->TextRect(vcl::Rect(X(r.A), Y(r.B), X(r.C), Y(r.D)), X(r.X), Y(r.Y), r.Text);
        break;
    }
  }
  ACanvas->Pen()->Assign(pen.get());
  ACanvas->Brush()->Assign(brush.get());
  ACanvas->Font()->Assign(font.get());
}

void TMetafile::Assign(const TPersistent* Source) {
  if (auto* m = dynamic_cast<const TMetafile*>(Source)) {
    if (m != this) {
      records_ = m->records_;
      width_ = m->width_;
      height_ = m->height_;
      Changed();
    }
    return;
  }
  if (!Source) {
    records_.clear();
    width_ = height_ = 0;
    Changed();
    return;
  }
  TGraphic::Assign(Source);
}

void TMetafile::LoadFromStream(TStream&) { throw EInvalidGraphic("Metafile is not valid"); }
void TMetafile::SaveToStream(TStream&) { throw EInvalidGraphic("Metafile is not valid"); }
void TMetafile::LoadFromClipboardFormat(uint16_t, THandle, win::HPALETTE) {
  throw EInvalidGraphic("Unsupported clipboard format");
}
void TMetafile::SaveToClipboardFormat(uint16_t&, THandle&, win::HPALETTE&) {
  throw EInvalidGraphic("Unsupported clipboard format");
}

// The memory DC is only a reference for measuring text and tracking the pen position; the drawing
// methods below add records instead. The metafile is not owned and must outlive this canvas.
TMetafileCanvas::TMetafileCanvas(TMetafile* Metafile) : metafile_(Metafile), reference_(win::CreateCompatibleDC({})) {
  SetHandle(reference_);
}

TMetafileCanvas::~TMetafileCanvas() {
  // Takes the tools out of the reference DC before it is deleted. The base destructor, which runs
  // afterwards, then finds nothing selected.
  SetHandle({});
  win::DeleteDC(reference_);
}

// Takes a snapshot of all tool settings for one operation. Callers fill in the coordinates, and
// TMetafile::Draw restores the settings before replaying the operation.
TMetafile::TRecord TMetafileCanvas::Record(TMetafile::TRecord::TOp op) const {
  TMetafile::TRecord r;
  r.Op = op;
  r.PenColor = Pen()->Color();
  r.PenStyle = Pen()->Style();
  r.PenWidth = Pen()->Width();
  r.BrushColor = Brush()->Color();
  r.BrushStyle = Brush()->Style();
  r.FontName = Font()->Name();
  r.FontHeight = Font()->Height();
  r.FontColor = Font()->Color();
  r.FontStyle = Font()->Style();
  return r;
}

namespace {
using TOp = TMetafile::TRecord::TOp;
}

void TMetafileCanvas::SetPixels(int32_t X, int32_t Y, TColor Color) {
  auto r = Record(TOp::Pixel);
  r.A = X;
  r.B = Y;
  r.Color = Color;
  metafile_->Add(std::move(r));
}
void TMetafileCanvas::MoveTo(int32_t X, int32_t Y) {
  auto r = Record(TOp::MoveTo);
  r.A = X;
  r.B = Y;
  metafile_->Add(std::move(r));
  TCanvas::MoveTo(X, Y);  // keeps PenPos
}
void TMetafileCanvas::LineTo(int32_t X, int32_t Y) {
  auto r = Record(TOp::LineTo);
  r.A = X;
  r.B = Y;
  metafile_->Add(std::move(r));
  // Moves instead of drawing: a real LineTo leaves the pen at its end point, and that position is
  // all the reference DC has to know.
  TCanvas::MoveTo(X, Y);
}
void TMetafileCanvas::Rectangle(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2) {
  auto r = Record(TOp::Rectangle);
  // A to D hold left, top, right and bottom, not a width and height. TMetafile::Draw scales A and
  // C horizontally, B and D vertically.
  r.A = X1, r.B = Y1, r.C = X2, r.D = Y2;
  metafile_->Add(std::move(r));
}
void TMetafileCanvas::Ellipse(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2) {
  auto r = Record(TOp::Ellipse);
  r.A = X1, r.B = Y1, r.C = X2, r.D = Y2;
  metafile_->Add(std::move(r));
}
void TMetafileCanvas::FillRect(const TRect& R) {
  auto r = Record(TOp::FillRect);
  r.A = R.Left, r.B = R.Top, r.C = R.Right, r.D = R.Bottom;
  metafile_->Add(std::move(r));
}
void TMetafileCanvas::FrameRect(const TRect& R) {
  auto r = Record(TOp::FrameRect);
  r.A = R.Left, r.B = R.Top, r.C = R.Right, r.D = R.Bottom;
  metafile_->Add(std::move(r));
}
void TMetafileCanvas::TextOut(int32_t X, int32_t Y, const std::string& Text) {
  auto r = Record(TOp::TextOut);
  r.X = X, r.Y = Y, r.Text = Text;
  metafile_->Add(std::move(r));
}
void TMetafileCanvas::TextRect(const TRect& Rect, int32_t X, int32_t Y, const std::string& Text) {
  auto r = Record(TOp::TextRect);
  // The clipping rectangle goes into A to D and the text origin into X and Y, so both survive in
  // one record and are scaled separately on replay.
  r.A = Rect.Left, r.B = Rect.Top, r.C = Rect.Right, r.D = Rect.Bottom;
  r.X = X, r.Y = Y, r.Text = Text;
  metafile_->Add(std::move(r));
}

}  // namespace vcl
