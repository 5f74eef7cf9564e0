// Class-library graphics: colours, pens, brushes, fonts, the canvas over a GDI device context,
// the abstract graphic with its picture holder and clipboard-format registry, and the bitmap.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vcl/Classes.h"
#include "vcl/SysUtils.h"
#include "win/Gdi.h"

namespace vcl {

class TStream;
class TCanvas;
class TGraphic;

using TNotifyEvent = std::function<void(TObject* Sender)>;

class EInvalidGraphic : public Exception {
 public:
  using Exception::Exception;
};

// --- Colours and geometry --------------------------------------------------------------------

// A colour as COLORREF (red in the low byte).
using TColor = int32_t;
constexpr TColor clBlack = 0x000000;
constexpr TColor clMaroon = 0x000080;
constexpr TColor clGreen = 0x008000;
constexpr TColor clOlive = 0x008080;
constexpr TColor clNavy = 0x800000;
constexpr TColor clPurple = 0x800080;
constexpr TColor clTeal = 0x808000;
constexpr TColor clGray = 0x808080;
constexpr TColor clSilver = 0xC0C0C0;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clLime = 0x00FF00;
constexpr TColor clYellow = 0x00FFFF;
constexpr TColor clBlue = 0xFF0000;
constexpr TColor clFuchsia = 0xFF00FF;
constexpr TColor clAqua = 0xFFFF00;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clNone = 0x1FFFFFFF;
constexpr TColor clDefault = 0x20000000;
inline win::COLORREF ColorToRGB(TColor c) { return static_cast<win::COLORREF>(c) & 0x00FFFFFF; }

struct TPoint {
  int32_t X = 0;
  int32_t Y = 0;
};
struct TRect {
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Right = 0;
  int32_t Bottom = 0;
  int32_t Width() const { return Right - Left; }
  int32_t Height() const { return Bottom - Top; }
  win::RECT ToWin() const { return {Left, Top, Right, Bottom}; }
};
inline TRect Rect(int32_t l, int32_t t, int32_t r, int32_t b) { return {l, t, r, b}; }
inline TRect Bounds(int32_t l, int32_t t, int32_t w, int32_t h) { return {l, t, l + w, t + h}; }

// The clipboard data of a format (for CF_BITMAP the bitmap's handle id).
using THandle = uint64_t;

// --- Pens, brushes, fonts --------------------------------------------------------------------

// Base of the drawing tools: a GDI object made on demand and remade after a change.
class TGraphicsObject : public TPersistent {
  QV_CLASS(TGraphicsObject, TPersistent)
 public:
  ~TGraphicsObject() override;
  TNotifyEvent OnChange;

 protected:
  void Changed();
  void DropHandle();
  win::HGDIOBJ handle_;
};

enum class TPenStyle : uint8_t { psSolid, psDash, psDot, psDashDot, psDashDotDot, psClear };
class TPen : public TGraphicsObject {
  QV_CLASS(TPen, TGraphicsObject)
 public:
  TColor Color() const { return color_; }
  void SetColor(TColor c);
  TPenStyle Style() const { return style_; }
  void SetStyle(TPenStyle s);
  int32_t Width() const { return width_; }
  void SetWidth(int32_t w);
  win::HPEN Handle();
  void Assign(const TPersistent* Source) override;

 private:
  TColor color_ = clBlack;       // default black
  TPenStyle style_ = TPenStyle::psSolid;
  int32_t width_ = 1;            // pixels
};

enum class TBrushStyle : uint8_t { bsSolid, bsClear };
class TBrush : public TGraphicsObject {
  QV_CLASS(TBrush, TGraphicsObject)
 public:
  TColor Color() const { return color_; }
  void SetColor(TColor c);
  TBrushStyle Style() const { return style_; }
  void SetStyle(TBrushStyle s);
  win::HBRUSH Handle();
  void Assign(const TPersistent* Source) override;

 private:
  TColor color_ = clWhite;  // default white and solid: text gets a background box
  TBrushStyle style_ = TBrushStyle::bsSolid;
};

enum class TFontStyle : uint8_t { fsBold, fsItalic, fsUnderline, fsStrikeOut };
// A small set of TFontStyle (bit n = ordinal n).
struct TFontStyles {
  uint8_t Bits = 0;
  bool Contains(TFontStyle s) const { return Bits & (1u << static_cast<unsigned>(s)); }
  TFontStyles& Include(TFontStyle s) {
    Bits |= static_cast<uint8_t>(1u << static_cast<unsigned>(s));
    return *this;
  }
  TFontStyles& Exclude(TFontStyle s) {
    Bits &= static_cast<uint8_t>(~(1u << static_cast<unsigned>(s)));
    return *this;
  }
  friend bool operator==(TFontStyles, TFontStyles) = default;
};

class TFont : public TGraphicsObject {
  QV_CLASS(TFont, TGraphicsObject)
 public:
  const std::string& Name() const { return name_; }
  void SetName(const std::string& n);
  // Points at PixelsPerInch (96, the screen's, on every canvas but a printer's).
  int32_t Size() const;
  void SetSize(int32_t points);
  // Pixels; negative means the character height without internal leading.
  int32_t Height() const { return height_; }
  void SetHeight(int32_t h);
  TColor Color() const { return color_; }
  void SetColor(TColor c);
  TFontStyles Style() const { return style_; }
  void SetStyle(TFontStyles s);
  int32_t PixelsPerInch() const { return ppi_; }
  void SetPixelsPerInch(int32_t ppi) { ppi_ = ppi; }
  win::HFONT Handle();
  void Assign(const TPersistent* Source) override;

 private:
  std::string name_ = "DejaVu Sans";  // default face
  int32_t height_ = -11;              // size 8 at 96 dpi
  TColor color_ = clBlack;
  TFontStyles style_;
  int32_t ppi_ = 96;
};

// --- Canvas ----------------------------------------------------------------------------------

class TCanvas : public TPersistent {
  QV_CLASS(TCanvas, TPersistent)
 public:
  TCanvas();
  ~TCanvas() override;
  TCanvas(const TCanvas&) = delete;
  TCanvas& operator=(const TCanvas&) = delete;

  // The device context drawn on; the canvas never deletes it. Setting it deselects the tools
  // from the previous one.
  win::HDC Handle() const { return dc_; }
  void SetHandle(win::HDC dc);

  TPen* Pen() const { return pen_; }
  TBrush* Brush() const { return brush_; }
  TFont* Font() const { return font_; }

  // Draws the graphic at its own size at (X, Y), or stretched into Rect.
  virtual void Draw(int32_t X, int32_t Y, TGraphic* Graphic);
  virtual void StretchDraw(const TRect& Rect, TGraphic* Graphic);
  void CopyRect(const TRect& Dest, TCanvas* Canvas, const TRect& Source);
  uint32_t CopyMode() const { return copyMode_; }
  void SetCopyMode(uint32_t rop) { copyMode_ = rop; }

  TColor Pixels(int32_t X, int32_t Y);
  virtual void SetPixels(int32_t X, int32_t Y, TColor Color);
  virtual void MoveTo(int32_t X, int32_t Y);
  virtual void LineTo(int32_t X, int32_t Y);
  TPoint PenPos();
  virtual void Rectangle(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2);
  void Rectangle(const TRect& R) { Rectangle(R.Left, R.Top, R.Right, R.Bottom); }
  virtual void Ellipse(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2);
  virtual void FillRect(const TRect& R);
  virtual void FrameRect(const TRect& R);

  // Text in Font on a box of Brush (none when the brush is clear).
  virtual void TextOut(int32_t X, int32_t Y, const std::string& Text);
  // Like TextOut, clipped to Rect, whose background is filled with Brush first.
  virtual void TextRect(const TRect& Rect, int32_t X, int32_t Y, const std::string& Text);
  int32_t TextWidth(const std::string& Text);
  int32_t TextHeight(const std::string& Text);
  win::SIZE TextExtent(const std::string& Text);

  TNotifyEvent OnChange;

 protected:
  // Selects pen, brush and font into the DC and sets text colour, background colour and mode.
  void RequireTools();
  void DeselectTools();

 private:

  win::HDC dc_;
  TPen* pen_;
  TBrush* brush_;
  TFont* font_;
  uint32_t copyMode_ = win::SRCCOPY;
  // What this canvas selected into dc_, and what it replaced.
  win::HGDIOBJ oldPen_, oldBrush_, oldFont_;
  bool selected_ = false;
};

// --- Graphics --------------------------------------------------------------------------------

// A class reference of a graphic class with its virtual constructor.
using TGraphicFactory = TGraphic* (*)();
struct TGraphicClass {
  const TClass* Class = nullptr;
  TGraphicFactory Create = nullptr;
  explicit operator bool() const { return Class != nullptr; }
  friend bool operator==(const TGraphicClass& a, const TGraphicClass& b) { return a.Class == b.Class; }
};
template <class T>
TGraphicClass GraphicClassOf() {
  return {&T::StaticClass(), []() -> TGraphic* { return ::vcl::Create<T>(); }};
}

// QV_CLASS for graphic classes: adds the virtual constructor that TPicture uses to copy a
// graphic into a new one of the same class.
#define QV_GRAPHIC_CLASS(Self, Parent)                                                        \
  QV_CLASS(Self, Parent)                                                                      \
  ::vcl::TGraphicClass GraphicClass() const override { return ::vcl::GraphicClassOf<Self>(); }

class TGraphic : public TPersistent {
  QV_CLASS(TGraphic, TPersistent)
 public:
  virtual TGraphicClass GraphicClass() const = 0;

  virtual void Draw(TCanvas* ACanvas, const TRect& Rect) = 0;
  virtual bool GetEmpty() const = 0;
  virtual int32_t GetHeight() const = 0;
  virtual int32_t GetWidth() const = 0;
  // Resizing through the framework: the class library's abstract-method error unless overridden.
  virtual void SetHeight(int32_t Value);
  virtual void SetWidth(int32_t Value);
  virtual win::HPALETTE GetPalette() { return {}; }
  virtual void SetPalette(win::HPALETTE) {}
  virtual bool GetTransparent() const { return transparent_; }
  virtual void SetTransparent(bool v) { transparent_ = v; }
  virtual bool Equals(TGraphic* Graphic);

  bool Empty() const { return GetEmpty(); }
  int32_t Width() const { return GetWidth(); }
  int32_t Height() const { return GetHeight(); }

  // Files go through a file stream and the stream operations.
  virtual void LoadFromFile(const std::string& FileName);
  virtual void SaveToFile(const std::string& FileName);
  virtual void LoadFromStream(TStream& Stream) = 0;
  virtual void SaveToStream(TStream& Stream) = 0;
  virtual void LoadFromClipboardFormat(uint16_t AFormat, THandle AData, win::HPALETTE APalette) = 0;
  virtual void SaveToClipboardFormat(uint16_t& AFormat, THandle& AData, win::HPALETTE& APalette) = 0;

  TNotifyEvent OnChange;

 protected:
  virtual void Changed();

 private:
  bool transparent_ = false;
};

enum class TBitmapHandleType : uint8_t { bmDIB, bmDDB };

// A bitmap on a GDI handle: a DDB of the screen's format (bmDDB, the default) or a 32-bit DIB
// section (bmDIB); Monochrome makes a 1-bit DDB.
class TBitmap : public TGraphic {
  QV_GRAPHIC_CLASS(TBitmap, TGraphic)
 public:
  TBitmap();
  ~TBitmap() override;

  void Draw(TCanvas* ACanvas, const TRect& Rect) override;
  bool GetEmpty() const override { return !handle_; }
  int32_t GetHeight() const override { return height_; }
  int32_t GetWidth() const override { return width_; }
  void SetHeight(int32_t Value) override;
  void SetWidth(int32_t Value) override;
  void SetSize(int32_t W, int32_t H);
  void Assign(const TPersistent* Source) override;
  void LoadFromStream(TStream& Stream) override;
  void SaveToStream(TStream& Stream) override;
  void LoadFromClipboardFormat(uint16_t AFormat, THandle AData, win::HPALETTE APalette) override;
  void SaveToClipboardFormat(uint16_t& AFormat, THandle& AData, win::HPALETTE& APalette) override;

  // The bitmap handle (owned); made on demand for a bitmap with a size.
  win::HBITMAP Handle();
  // Takes ownership of a bitmap handle.
  void SetHandle(win::HBITMAP bitmap);
  // Gives the handle away: the bitmap becomes empty and the caller owns the handle.
  win::HBITMAP ReleaseHandle();
  TBitmapHandleType HandleType() const { return handleType_; }
  void SetHandleType(TBitmapHandleType type);
  bool Monochrome() const { return monochrome_; }
  void SetMonochrome(bool mono);
  TCanvas* Canvas();

 private:
  void FreeImage();
  void MakeHandle();
  void Rebuild(TBitmapHandleType type, bool mono);

  win::HBITMAP handle_;
  win::HDC dc_;              // memory DC holding handle_ while the canvas is in use
  win::HGDIOBJ oldBitmap_;
  TCanvas* canvas_ = nullptr;
  int32_t width_ = 0, height_ = 0;
  TBitmapHandleType handleType_ = TBitmapHandleType::bmDDB;
  bool monochrome_ = false;
};

// A picture recorded as drawing operations and replayed scaled into any rectangle. Record with a
// TMetafileCanvas; what the operations leave undrawn stays as it was on the target.
class TMetafile : public TGraphic {
  QV_GRAPHIC_CLASS(TMetafile, TGraphic)
 public:
  void Draw(TCanvas* ACanvas, const TRect& Rect) override;
  bool GetEmpty() const override { return records_.empty(); }
  int32_t GetHeight() const override { return height_; }
  int32_t GetWidth() const override { return width_; }
  void SetHeight(int32_t Value) override { height_ = Value; }
  void SetWidth(int32_t Value) override { width_ = Value; }
  void Clear() { records_.clear(); }
  void Assign(const TPersistent* Source) override;
  // There is no metafile file or clipboard format here: these raise EInvalidGraphic.
  void LoadFromStream(TStream& Stream) override;
  void SaveToStream(TStream& Stream) override;
  void LoadFromClipboardFormat(uint16_t AFormat, THandle AData, win::HPALETTE APalette) override;
  void SaveToClipboardFormat(uint16_t& AFormat, THandle& AData, win::HPALETTE& APalette) override;

  // One recorded operation with the tools it was drawn with.
  struct TRecord {
    enum class TOp : uint8_t { MoveTo, LineTo, Rectangle, Ellipse, FillRect, FrameRect, Pixel, TextOut, TextRect };
    TOp Op;
    int32_t A = 0, B = 0, C = 0, D = 0, X = 0, Y = 0;
    std::string Text;
    TColor PenColor = clBlack, BrushColor = clWhite, FontColor = clBlack, Color = clBlack;
    TPenStyle PenStyle = TPenStyle::psSolid;
    int32_t PenWidth = 1;
    TBrushStyle BrushStyle = TBrushStyle::bsSolid;
    std::string FontName;
    int32_t FontHeight = 0;
    TFontStyles FontStyle;
  };
  void Add(TRecord Record) { records_.push_back(std::move(Record)); }

 private:
  std::vector<TRecord> records_;
  int32_t width_ = 0, height_ = 0;
};

// A canvas whose drawing operations are recorded into a metafile (text is measured on a screen
// DC). Draw and StretchDraw of other graphics are not recorded.
class TMetafileCanvas : public TCanvas {
  QV_CLASS(TMetafileCanvas, TCanvas)
 public:
  explicit TMetafileCanvas(TMetafile* Metafile);
  ~TMetafileCanvas() override;
  void SetPixels(int32_t X, int32_t Y, TColor Color) override;
  void MoveTo(int32_t X, int32_t Y) override;
  void LineTo(int32_t X, int32_t Y) override;
  void Rectangle(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2) override;
  void Ellipse(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2) override;
  void FillRect(const TRect& R) override;
  void FrameRect(const TRect& R) override;
  void TextOut(int32_t X, int32_t Y, const std::string& Text) override;
  void TextRect(const TRect& Rect, int32_t X, int32_t Y, const std::string& Text) override;

 private:
  TMetafile::TRecord Record(TMetafile::TRecord::TOp op) const;
  TMetafile* metafile_;
  win::HDC reference_;
};

// Holds one graphic; assigning a graphic copies it into a new graphic of the same class.
class TPicture : public TPersistent {
  QV_CLASS(TPicture, TPersistent)
 public:
  TPicture();
  ~TPicture() override;
  TGraphic* Graphic() const { return graphic_; }
  void SetGraphic(TGraphic* Value);
  // The graphic as a TBitmap; replaces any other graphic by an empty bitmap.
  TBitmap* Bitmap();
  int32_t Width() const { return graphic_ ? graphic_->GetWidth() : 0; }
  int32_t Height() const { return graphic_ ? graphic_->GetHeight() : 0; }
  void Assign(const TPersistent* Source) override;

  // Clipboard formats and the graphic class that reads each; the newest registration of a
  // format wins. TBitmap is entered for CF_BITMAP from the start.
  static void RegisterClipboardFormat(uint16_t AFormat, TGraphicClass AGraphicClass);
  static void UnregisterGraphicClass(TGraphicClass AClass);
  static bool SupportsClipboardFormat(uint16_t AFormat);
  static TGraphicClass ClipboardFormatClass(uint16_t AFormat);
  // Makes a graphic of the class registered for AFormat and loads the clipboard data into it.
  void LoadFromClipboardFormat(uint16_t AFormat, THandle AData, win::HPALETTE APalette);
  void SaveToClipboardFormat(uint16_t& AFormat, THandle& AData, win::HPALETTE& APalette);

  TNotifyEvent OnChange;

 protected:
  void AssignTo(TPersistent* Dest) const override;

 private:
  void Changed();
  TGraphic* graphic_ = nullptr;
};

}  // namespace vcl
