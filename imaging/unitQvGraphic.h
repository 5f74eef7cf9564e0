// The device-independent bitmap graphic of the library: one page as a DIB section in its own
// memory DC, pixel access for every depth, the default palettes and nearest-colour lookup.
#pragma once

#include <cstdint>

#include "vcl/Classes.h"
#include "vcl/Graphics.h"
#include "vcl/Streams.h"
#include "win/Gdi.h"

namespace unitQvGraphic {

// Image depth: 1, 4, 8, 4, 8 and 24 bits per pixel. Grey and colour variants of a depth differ
// only in their default palette.
enum class TColorCount : uint8_t { ccBW, ccGray16, ccGray256, ccColor16, ccColor256, ccTrueColor };
using enum TColorCount;

// A colour of pixel access: blue in bits 0-7, green 8-15, red 16-23; bits 24-31 carry no colour.
// (COLORREF and TColor have red in the low byte.)
using TRgb = uint32_t;
constexpr TRgb CWhiteRgb = 0xFFFFFF;
constexpr TRgb CBlackRgb = 0;

using win::TMaxLogPalette;
using PMaxLogPalette = TMaxLogPalette*;

// --- Default palettes ------------------------------------------------------------------------

// Version $300, flags 0. The pointers are valid from program start (the tables are constant
// data); start-up points them at the tables again.
extern const TMaxLogPalette* pBlackWhitePalette;  // 2 entries: black, white
extern const TMaxLogPalette* pGray16Palette;      // 16 entries: (17i, 17i, 17i)
extern const TMaxLogPalette* pGray256Palette;     // 256 entries: (i, i, i)
extern const TMaxLogPalette* pColor16Palette;     // the 16 standard colours
extern const TMaxLogPalette* pColor256Palette;    // the VGA default 256-colour arrangement

void SetBWPalette(TMaxLogPalette& Palette);
void SetGray16Palette(TMaxLogPalette& Palette);
void SetGray256Palette(TMaxLogPalette& Palette);
void SetColor16Palette(TMaxLogPalette& Palette);
void SetColor256Palette(TMaxLogPalette& Palette);

// Nearest-colour lookup over a logical palette with a direct-mapped cache of 1020 slots keyed on
// all 32 bits of the colour. A miss searches by squared RGB distance; a tie keeps the lower
// index; the answer replaces the slot's content.
class TRgbToPaletteConverter : public vcl::TObject {
  QV_CLASS(TRgbToPaletteConverter, TObject)
 public:
  static constexpr uint32_t kCacheSlots = 1020;
  // The palette is not owned and must outlive the converter.
  explicit TRgbToPaletteConverter(const TMaxLogPalette& Palette);
  // The index of the palette entry nearest to Rgb; 0 for an empty palette.
  uint16_t GetIndex(TRgb Rgb);

 private:
  struct TSlot {
    uint32_t Key;    // the colour asked for
    uint16_t Index;  // its palette index; top bit set = empty slot
  };
  const TMaxLogPalette* SearchPalette;
  TSlot Cache[kCacheSlots];
};

// Swaps bytes 0 and 2 of every whole 3-byte pixel of a row of Size bytes (BGR <-> RGB); a
// remainder of 1 or 2 bytes is left alone.
void SwapRBOnScanLine(void* Line, int32_t Size);

// --- The graphic -----------------------------------------------------------------------------

// Header and colour table with which a page's DIB section is made and drawn.
struct TBitmapInfo256 {
  win::BITMAPINFOHEADER bmiHeader;
  win::RGBQUAD bmiColors[256];
  const win::BITMAPINFO* Info() const { return reinterpret_cast<const win::BITMAPINFO*>(this); }
  win::BITMAPINFO* Info() { return reinterpret_cast<win::BITMAPINFO*>(this); }
};

// Pixel X of a scan line: a palette index, or for 24 bits a TRgb.
using TPixelGetter = uint32_t (*)(const uint8_t* Line, int32_t X);
using TPixelSetter = void (*)(uint8_t* Line, int32_t X, uint32_t Value);

class TQvGraphic : public vcl::TGraphic {
  QV_GRAPHIC_CLASS(TQvGraphic, TGraphic)
 public:
  TQvGraphic();
  ~TQvGraphic() override;
  TQvGraphic(const TQvGraphic&) = delete;
  TQvGraphic& operator=(const TQvGraphic&) = delete;

  // --- Fields other units read directly ---
  TColorCount ColorCount = ccBW;       // depth of the image
  win::HBITMAP DibHandle;              // the DIB section; null when empty
  win::HDC ImageDC;                    // memory DC holding the DIB section
  uint8_t* Bits = nullptr;             // first byte of the section's pixel memory (bottom row)
  win::HPALETTE PaletteHandle;         // made by GetPaletteHandle, kept until Clear
  TBitmapInfo256 BitmapInfo{};         // header and colour table of the section
  TMaxLogPalette LogPalette{};         // the image's palette (kept by Clear)
  int32_t RowBytes = 0;                // bytes of one scan line, a multiple of 4
  vcl::TCanvas* Canvas = nullptr;      // canvas on ImageDC; a new object after every NewImage
  TPixelGetter PixelGetter = nullptr;  // chosen by depth
  TPixelSetter PixelSetter = nullptr;
  vcl::TNotifyEvent OnAfterDraw;       // called with the graphic at the end of every Draw
  TRgbToPaletteConverter* Converter = nullptr;  // over LogPalette; palette depths only
  win::HGDIOBJ OldBitmap;              // ImageDC's bitmap before the section was selected
  int32_t ErrorCode = 0;               // result of the last NewImage, assignment, clipboard load, save

  // --- Page ---
  // Replaces the page by a new all-zero one. Palette null takes the depth's default palette;
  // a dpi of 0 takes the screen's. The result is left in ErrorCode (never raises): the mapped
  // Windows error when the DC or section cannot be made (-50 for a page too large for memory),
  // -1 for a width or height below 1.
  virtual void NewImage(int32_t Width, int32_t Height, TColorCount ColorCount, const TMaxLogPalette* Palette,
                        uint16_t XDpi, uint16_t YDpi);
  // Releases the page; LogPalette keeps its content.
  void Clear();
  bool IsEmpty() const { return !DibHandle; }
  bool GetEmpty() const override { return IsEmpty(); }
  int32_t GetWidth() const override { return BitmapInfo.bmiHeader.biWidth; }
  int32_t GetHeight() const override { return BitmapInfo.bmiHeader.biHeight; }

  // Row 0 is the top row of the picture and the last row in memory. Row and X are not checked.
  uint8_t* GetScanLine(int32_t Row) const;
  TRgb GetRGB(int32_t X, int32_t Y) const;
  // Palette images store the nearest palette entry's index.
  void SetRGB(int32_t X, int32_t Y, TRgb Rgb);
  // Raise "Ilegal function call. This image does not have pallet." on a true-colour image.
  uint8_t GetPaletteIndex(int32_t X, int32_t Y) const;
  void SetPaletteIndex(int32_t X, int32_t Y, uint8_t Index);

  // Resolution, kept only as pixels per metre in the header (nearest, halves to even).
  uint16_t GetXDotsPerInch() const;
  uint16_t GetYDotsPerInch() const;
  void SetXDotsPerInch(uint16_t Value);
  void SetYDotsPerInch(uint16_t Value);

  // Null for true colour; otherwise made from LogPalette on the first call, kept until Clear.
  win::HPALETTE GetPaletteHandle();
  win::HPALETTE GetPalette() override { return GetPaletteHandle(); }
  PMaxLogPalette GetPalettePtr() { return &LogPalette; }
  static int32_t GetBitDepth(TColorCount ColorCount);

  // Describes any GDI bitmap as a DIB header: 0, or 420 when the handle is not a bitmap.
  static int32_t GetBitmapHeader(win::HBITMAP Bitmap, win::BITMAPINFOHEADER& Header);
  // Room needed to fetch the bitmap as a DIB: header with colour table, and pixels.
  static int32_t cfGetDIBSizes(win::HBITMAP Bitmap, uint32_t& InfoHeaderSize, uint32_t& ImageSize);
  // Fetches the bitmap's pixels (bottom-up) into caller buffers sized by cfGetDIBSizes.
  static bool GetDIB(win::HBITMAP Bitmap, void* BitmapInfo, void* Buffer);

  // --- Multi-page operations (descendants fill them in) ---
  // Count := 1, result 0.
  virtual int32_t GetImageCount(vcl::TStream& Stream, uint32_t& Count);
  // Raises "1-Ilegal abstract function call.".
  virtual int32_t LoadPageFromStream(vcl::TStream& Stream, int32_t Page);
  // Result -1, nothing written.
  virtual int32_t AppendToStream(vcl::TStream& Stream);

  // --- Picture framework ---
  // Draws the page into Rect: 1:1 when the sizes agree, else stretched (COLORONCOLOR for true
  // colour, HALFTONE for palette depths). Calls OnAfterDraw at the end.
  void Draw(vcl::TCanvas* ACanvas, const vcl::TRect& Rect) override;
  // From another TQvGraphic (a copy; from itself: nothing changes), the clipboard, a TBitmap, any
  // other graphic (drawn onto a black true-colour page), or null (empties). Result in ErrorCode.
  void Assign(const vcl::TPersistent* Source) override;
  // Makes the page from a GDI bitmap. Result in ErrorCode: 400 compressed, -1 fetch failed or
  // unsupported depth, -50 out of memory.
  void AssignFromBitmapHandle(win::HBITMAP Bitmap);
  // New size with the same depth, palette and resolution; stretched, or cut/extended with white.
  int32_t PictureResize(uint32_t Width, uint32_t Height, bool Stretch);
  // CF_BITMAP only (else, or with no data, ErrorCode 411 and the page is kept).
  void LoadFromClipboardFormat(uint16_t AFormat, vcl::THandle AData, win::HPALETTE APalette) override;
  // A monochrome bitmap for 1-bit pages, else one of the screen's format; no palette.
  void SaveToClipboardFormat(uint16_t& AFormat, vcl::THandle& AData, win::HPALETTE& APalette) override;
  // Raises "2-Ilegal abstract function call." (files are read through LoadPageFromStream).
  void LoadFromStream(vcl::TStream& Stream) override;
  // Raises "3-Ilegal abstract function call." unless a descendant writes files.
  void SaveToStream(vcl::TStream& Stream) override;

 protected:
  // Raises "0-Ilegal function call.".
  void AssignTo(vcl::TPersistent* Dest) const override;

 private:
  void CopyPageFrom(const TQvGraphic& Source);
};

// --- Unit data -------------------------------------------------------------------------------

extern bool gvFF;           // tolerant reading of fax-coded TIFF pages (starts False)
extern int32_t gvRR;        // row count of the last fax-coded TIFF read (starts 1)
extern double ScreenGamma;  // 2.2 after start-up; nothing reads it

// Package start-up and unload: the default palettes, the extension registry (created when no
// row made it earlier; freed with its rows), and TQvGraphic entered with the picture framework
// for CF_BITMAP.
void Initialization();
void Finalization();

}  // namespace unitQvGraphic
