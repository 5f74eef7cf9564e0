// Fax editor: whole-page edits (black and white, rotation, resizing), moveable pictures from a
// BMP file or the clipboard, copying, printing, and multi-page TIFF maintenance.
#include <cmath>

#include "faxeditor/UnitQvFaxEditor.h"
#include "faxeditor/UnitQvSelection.h"
#include "imaging/UnitQvTiff.h"
#include "imaging/unitQvPrint.h"
#include "vcl/Clipbrd.h"
#include "win/Clipboard.h"
#include "win/Errors.h"
#include "win/Files.h"
#include "win/Gdi.h"

namespace UnitQvFaxEditor {

using UnitQvCommon::TQvFileStream;
using unitQvGraphic::ccBW;
using unitQvGraphic::ccTrueColor;

namespace {

// Shows the hourglass while a long operation runs and puts the previous screen cursor back on
// every exit.
class THourGlass {
 public:
  THourGlass() : saved_(vcl::Screen().Cursor()) { vcl::Screen().SetCursor(vcl::crHourGlass); }
  ~THourGlass() { vcl::Screen().SetCursor(saved_); }

 private:
  TCursor saved_;
};

int32_t MappedLastError() {
  int32_t code = static_cast<int32_t>(win::GetLastError());
  UnitQvCommon::gfWindowsErrorTreat(code);
  return code;
}

// Nearest integer, a half going to the even one.
int64_t Nearest(double v) { return static_cast<int64_t>(std::nearbyint(v)); }

// Sine and cosine of a whole-degree quarter turn are exact, so quarter turns map every pixel.
void SinCos(double degrees, double& s, double& c) {
  double reduced = std::fmod(degrees, 360.0);
  if (reduced == 0) { s = 0; c = 1; return; }
  if (reduced == 90 || reduced == -270) { s = 1; c = 0; return; }
  if (reduced == 180 || reduced == -180) { s = 0; c = -1; return; }
  if (reduced == 270 || reduced == -90) { s = -1; c = 0; return; }
  double t = M_PI * reduced / 180.0;
  s = std::sin(t);
  c = std::cos(t);
}

// The halftone of a page onto a 1-bit page of the same size: an 8 x 8 ordered dither of each
// pixel's luminance, the pattern anchored at the page origin (brush origin 0, 0), so mean grey is
// kept and pure black and white stay pure.
void HalftoneToBW(const TQvGraphic& Source, TQvGraphic& Dest) {
  static constexpr uint8_t kBayer[8][8] = {
      {0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
      {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
      {15, 47, 7, 39, 13, 45, 5, 37},  {63, 31, 55, 23, 61, 29, 53, 21}};
  auto luma = [](uint32_t r, uint32_t g, uint32_t b) { return (r * 299 + g * 587 + b * 114) / 1000; };
  // Luminance of every palette entry, so palette pages read one index per pixel.
  uint32_t paletteLuma[256] = {};
  const bool trueColor = Source.ColorCount == ccTrueColor;
  if (!trueColor)
    for (int i = 0; i < 256; ++i) {
      const win::RGBQUAD& q = Source.BitmapInfo.bmiColors[i];
      paletteLuma[i] = luma(q.rgbRed, q.rgbGreen, q.rgbBlue);
    }
  const bool eightBit = Source.BitmapInfo.bmiHeader.biBitCount == 8;
  Dest.SetRGB(0, 0, unitQvGraphic::CWhiteRgb);
  const bool whiteIsOne = Dest.GetPaletteIndex(0, 0) == 1;
  const int32_t w = Source.GetWidth();
  for (int32_t y = 0; y < Source.GetHeight(); ++y) {
    const uint8_t* from = Source.GetScanLine(y);
    uint8_t* to = Dest.GetScanLine(y);
    const uint8_t* threshold = kBayer[y & 7];
    uint8_t acc = 0;
    for (int32_t x = 0; x < w; ++x) {
      uint32_t l;
      if (trueColor)
        l = luma(from[3 * x + 2], from[3 * x + 1], from[3 * x]);
      else
        l = paletteLuma[eightBit ? from[x] : Source.PixelGetter(from, x)];
      // luma 0..255 against thresholds (k + 0.5) * 4: 0 is always black, 255 always white.
      bool white = l * 64 > threshold[x & 7] * 256u + 128u;
      acc = static_cast<uint8_t>((acc << 1) | (white == whiteIsOne ? 1 : 0));
      if ((x & 7) == 7) {
        to[x >> 3] = acc;
        acc = 0;
      }
    }
    if (w & 7) to[w >> 3] = static_cast<uint8_t>(acc << (8 - (w & 7)));
  }
}

// Transposes an 8 x 8 bit block: byte k of the result is column k of the input rows, row 0 in
// the top bit.
uint64_t Transpose8(uint64_t x) {
  uint64_t t;
  t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAull;
  x = x ^ t ^ (t << 7);
  t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCull;
  x = x ^ t ^ (t << 14);
  t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ull;
  x = x ^ t ^ (t << 28);
  return x;
}

// A quarter turn of a 1-bit page whose sides are multiples of 8, by 8 x 8 bit blocks: the same
// pixels the per-pixel turn gives (clockwise: (x, y) goes to (H - 1 - y, x)).
void QuarterTurnBW(const TQvGraphic& Source, TQvGraphic& Dest, bool clockwise) {
  const int32_t W = Source.GetWidth(), H = Source.GetHeight();
  // Rows by pointer arithmetic: the sections are contiguous with a fixed stride.
  const uint8_t* src0 = Source.GetScanLine(0);
  const ptrdiff_t srcStride = H > 1 ? Source.GetScanLine(1) - src0 : 0;
  uint8_t* dst0 = Dest.GetScanLine(0);
  const ptrdiff_t dstStride = W > 1 ? Dest.GetScanLine(1) - dst0 : 0;
  // Bands of 256 rows keep the source and destination lines in cache.
  constexpr int32_t kTileRows = 256;
  for (int32_t tileRow = 0; tileRow < H; tileRow += kTileRows)
  for (int32_t bx = 0; bx < W / 8; ++bx) {
    uint8_t* out[8];
    for (int m = 0; m < 8; ++m) {
      int32_t x = bx * 8 + m;
      out[m] = dst0 + (clockwise ? x : W - 1 - x) * dstStride;
    }
    for (int32_t r0 = tileRow; r0 < std::min(H, tileRow + kTileRows); r0 += 8) {
      const uint8_t* in = src0 + r0 * srcStride + bx;
      // Clockwise, the bottom row goes into the top bits, so each column comes out reversed.
      uint64_t block = 0;
      if (clockwise)
        for (int k = 7; k >= 0; --k) block = (block << 8) | in[k * srcStride];
      else
        for (int k = 0; k < 8; ++k) block = (block << 8) | in[k * srcStride];
      block = Transpose8(block);
      const int32_t destByte = clockwise ? (H - 8 - r0) / 8 : r0 / 8;
      for (int m = 0; m < 8; ++m) out[m][destByte] = static_cast<uint8_t>(block >> (56 - 8 * m));
    }
  }
}

}  // namespace

int32_t CopyJpegPageRaw(vcl::TStream& File, int32_t Page, vcl::TMemoryStream& Out);

// Rotates Source into Dest by Angle degrees about its centre. The new size is the box of the
// four corner pixels turned about (W div 2, H div 2); each destination pixel takes the nearest
// source pixel turned back about the pixel centres of both pages, so a quarter turn keeps every
// row and column. Pixels from outside the source are white.
int32_t gfRotateGraphic(TQvGraphic* Source, TQvGraphic* Dest, double Angle) {
  if (!std::isfinite(Angle)) return -10;
  const int32_t W = Source->GetWidth(), H = Source->GetHeight();
  double s, c;
  SinCos(Angle, s, c);
  const int32_t cx = W / 2, cy = H / 2;
  int64_t minX = 0, maxX = 0, minY = 0, maxY = 0;
  const int32_t corners[4][2] = {{0, 0}, {0, H - 1}, {W - 1, H - 1}, {W - 1, 0}};
  for (int k = 0; k < 4; ++k) {
    double x = corners[k][0] - cx, y = corners[k][1] - cy;
    int64_t xr = Nearest(x * c - y * s + cx), yr = Nearest(x * s + y * c + cy);
    if (k == 0 || xr < minX) minX = xr;
    if (k == 0 || xr > maxX) maxX = xr;
    if (k == 0 || yr < minY) minY = yr;
    if (k == 0 || yr > maxY) maxY = yr;
  }
  int64_t NW = maxX - minX + 1, NH = maxY - minY + 1;
  if (NW > INT32_MAX || NH > INT32_MAX) return -50;
  Dest->NewImage(static_cast<int32_t>(NW), static_cast<int32_t>(NH), Source->ColorCount, &Source->LogPalette,
                 Source->GetXDotsPerInch(), Source->GetYDotsPerInch());
  if (Dest->ErrorCode != 0) return Dest->ErrorCode;
  // Turn back: the inverse rotation about the pixel centres.
  const double scx = (W - 1) / 2.0, scy = (H - 1) / 2.0;
  const double dcx = (NW - 1) / 2.0, dcy = (NH - 1) / 2.0;
  if (Source->ColorCount == ccBW && W % 8 == 0 && H % 8 == 0 && s != 0 && c == 0) {
    QuarterTurnBW(*Source, *Dest, s > 0);
    return 0;
  }
  const bool trueColor = Source->ColorCount == ccTrueColor;
  const uint32_t white = trueColor ? unitQvGraphic::CWhiteRgb : 0;
  uint16_t whiteIndex = 0;
  if (!trueColor) {
    Dest->SetRGB(0, 0, unitQvGraphic::CWhiteRgb);
    whiteIndex = Dest->GetPaletteIndex(0, 0);
  }
  for (int32_t i = 0; i < NH; ++i) {
    uint8_t* dline = Dest->GetScanLine(i);
    double yi = i - dcy;
    for (int32_t j = 0; j < NW; ++j) {
      double xj = j - dcx;
      int64_t sx = Nearest(xj * c + yi * s + scx);
      int64_t sy = Nearest(-xj * s + yi * c + scy);
      if (sx == W) sx = W - 1;
      if (sy == H) sy = H - 1;
      uint32_t value = trueColor ? white : whiteIndex;
      if (sx >= 0 && sx < W && sy >= 0 && sy < H)
        value = Source->PixelGetter(Source->GetScanLine(static_cast<int32_t>(sy)), static_cast<int32_t>(sx));
      Dest->PixelSetter(dline, j, value);
    }
  }
  return 0;
}

int32_t QvFaxEditor::ConvertToBW() {
  if (IsEmpty()) return 413;
  THourGlass hourGlass;
  int32_t code = RenderPage([](TQvGraphic& work, TQvGraphic& page) -> int32_t {
    page.NewImage(work.GetWidth(), work.GetHeight(), ccBW, nullptr, work.GetXDotsPerInch(), work.GetYDotsPerInch());
    if (page.ErrorCode != 0) return page.ErrorCode;
    win::SetStretchBltMode(page.ImageDC, win::HALFTONE);
    if (!win::SetBrushOrgEx(page.ImageDC, 0, 0, nullptr)) return MappedLastError();
    if (work.ColorCount == ccBW) {
      int32_t w = work.GetWidth(), h = work.GetHeight();
      if (win::StretchDIBits(page.ImageDC, 0, 0, w, h, 0, 0, w, h, work.Bits, work.BitmapInfo.Info(),
                             win::DIB_RGB_COLORS, win::SRCCOPY) == win::GDI_ERROR)
        return MappedLastError();
    } else {
      HalftoneToBW(work, page);
    }
    return 0;
  });
  return code != 0 ? code : FinishEdit(2);
}

int32_t QvFaxEditor::Rotate(double Angle) {
  if (IsEmpty()) return 413;
  THourGlass hourGlass;
  int32_t code =
      RenderPage([Angle](TQvGraphic& work, TQvGraphic& page) { return gfRotateGraphic(&work, &page, Angle); });
  return code != 0 ? code : FinishEdit(6);
}

int32_t QvFaxEditor::PictureResize(uint32_t Width, uint32_t Height, bool Stretch) {
  if (IsEmpty()) return 413;
  THourGlass hourGlass;
  int32_t code = RenderPage(
      [&](TQvGraphic&, TQvGraphic& page) { return page.PictureResize(Width, Height, Stretch); });
  return code != 0 ? code : FinishEdit(5);
}

int32_t QvFaxEditor::InsertPictureAt(uint32_t X, uint32_t Y, const std::string& FileName) {
  if (UpperExtension(FileName) != ".BMP") return 402;
  if (IsEmpty()) return 413;
  if (zoom_ != 100.0f) return 415;
  int32_t error = 0;
  auto stream = vcl::MakeOwned<TQvFileStream>(FileName, win::fmOpenRead, error);
  if (error != 0) return error;
  vcl::Owned<TQvGraphic> picture(gfCreateGraphicForFile(FileName));
  try {
    if (int32_t code = picture->LoadPageFromStream(*stream, 1); code != 0) return code;
  } catch (const std::exception&) {
    return -1;
  }
  if (X > INT32_MAX || Y > INT32_MAX) return 417;
  if (int32_t code = cfInsertMovebleArea(static_cast<int32_t>(X), static_cast<int32_t>(Y), picture.get()); code != 0)
    return code;
  int32_t result = cfSaveUndoChanges(3);
  if (result == 0) pictureChanged_ = true;
  return result;
}

int32_t QvFaxEditor::EditPasteAt(uint32_t X, uint32_t Y) {
  if (!win::IsClipboardFormatAvailable(win::CF_BITMAP)) return 411;
  if (IsEmpty()) return 413;
  if (zoom_ != 100.0f) return 415;
  auto picture = vcl::MakeOwned<TQvGraphic>();
  picture->Assign(vcl::Clipboard());
  if (picture->ErrorCode != 0) return picture->ErrorCode;
  if (X > INT32_MAX || Y > INT32_MAX) return 417;
  if (int32_t code = cfInsertMovebleArea(static_cast<int32_t>(X), static_cast<int32_t>(Y), picture.get()); code != 0)
    return code;
  int32_t result = cfSaveUndoChanges(4);
  if (result == 0) pictureChanged_ = true;
  return result;
}

// The fit test runs before the two copies are replaced, so a picture that does not fit leaves a
// moveable picture still on the page as it was.
int32_t QvFaxEditor::cfInsertMovebleArea(int32_t X, int32_t Y, TQvGraphic* Picture) {
  if (!Picture || Picture->IsEmpty()) return 416;
  int64_t right = int64_t(X) + Picture->GetWidth(), bottom = int64_t(Y) + Picture->GetHeight();
  if (X < 0 || Y < 0 || right > PictureWidth() || bottom > PictureHeight()) return 417;
  AreaUnderlay->Assign(pageGraphic_);
  if (AreaUnderlay->ErrorCode != 0) return AreaUnderlay->ErrorCode;
  AreaPicture->Assign(Picture);
  if (AreaPicture->ErrorCode != 0) return AreaPicture->ErrorCode;
  pageGraphic_->Canvas->StretchDraw(vcl::Rect(X, Y, static_cast<int32_t>(right), static_cast<int32_t>(bottom)),
                                    Picture);
  Redraw(X, Y);
  SetMouseAction(maSelect);
  if (auto* band = Rubberband())
    band->SelectionAreaDraw(static_cast<uint32_t>(X), static_cast<uint32_t>(Y), static_cast<uint32_t>(right),
                            static_cast<uint32_t>(bottom), true);
  return 0;
}

int32_t QvFaxEditor::EditCopy() {
  if (IsEmpty()) return 413;
  auto* band = Rubberband();
  if (band && band->BandShown()) return band->CopySelectionToClipBoard();
  return 410;
}

bool QvFaxEditor::CanCopy() const {
  auto* band = Rubberband();
  return band && band->BandShown() && selection_->Bottom() != selection_->Top() &&
         selection_->Left() != selection_->Right();
}

bool QvFaxEditor::CanPaste() const { return win::IsClipboardFormatAvailable(win::CF_BITMAP) && !IsEmpty(); }

int32_t QvFaxEditor::Print(TPrintMode Mode, const std::string& Title) {
  if (IsEmpty()) return 413;
  auto printer = vcl::MakeOwned<unitQvPrint::TQvGraphicPrinter>();
  printer->SetPrintMode(static_cast<unitQvPrint::TPrintMode>(static_cast<uint8_t>(Mode)));
  printer->JobTitle = Title;
  return printer->Print(pageGraphic_);
}

// --- Multi-page TIFF files -------------------------------------------------------------------

int32_t QvFaxEditor::ImageCountFromFile(const std::string& FileName, uint32_t& Count) {
  int32_t error = 0;
  auto stream = vcl::MakeOwned<TQvFileStream>(FileName, win::fmShareDenyNone, error);
  if (error != 0) return error;
  return ImageCountFromStream(*stream, FileName, Count);
}

int32_t QvFaxEditor::ImageCountFromStream(vcl::TStream& Stream, const std::string& FileName, uint32_t& Count) {
  std::string ext = UpperExtension(FileName);
  if (ext == ".BMP" || ext == ".FAX") {
    Count = 1;
    return 0;
  }
  if (ext != ".TIF" && ext != ".TIFF") {
    Count = 0;
    return 403;
  }
  vcl::Owned<TQvGraphic> tiff(gfCreateGraphicForFile(FileName));
  return tiff->GetImageCount(Stream, Count);
}

namespace {
enum TPageEdit : int32_t { peInclude, peExclude, peReplace };
}

// Builds the new file in memory, page by page, then replaces the file in one step. Any failure
// before the rename leaves the file as it was.
int32_t QvFaxEditor::RebuildTiff(const std::string& FileName, int32_t Page, int32_t Kind) {
  if (Kind != peExclude && IsEmpty()) return 413;
  std::string ext = UpperExtension(FileName);
  if (ext != ".TIF" && ext != ".TIFF") return 401;
  THourGlass hourGlass;
  uint32_t count = 0;
  if (int32_t code = ImageCountFromFile(FileName, count); code != 0) return code;
  int64_t last = Kind == peInclude ? int64_t(count) + 1 : int64_t(count);
  if (Page != -1 && (Page < 1 || Page > last)) return -10;
  int32_t error = 0;
  auto file = vcl::MakeOwned<TQvFileStream>(FileName, win::fmShareDenyNone, error);
  if (error != 0) return error;
  if (Kind == peExclude && count == 1) {
    win::TFileIdentity identity;
    if (!win::FileGetIdentity(file->Handle(), identity)) return MappedLastError();
    file.reset();
    if (!win::DeleteFileIfSame(FileName, identity)) return MappedLastError();
    return 0;
  }
  if (Kind == peReplace && count == 1) {
    file.reset();
    return FileSave(FileName);
  }
  vcl::TMemoryStream memory;
  vcl::Owned<TQvGraphic> tiff(gfCreateGraphicForFile("tif"));
  auto target = static_cast<int32_t>(Page == -1 ? last : Page);
  auto appendFilePage = [&](int32_t number) -> int32_t {
    // A JPEG page goes over as it is coded; decoding and coding it again would lose detail.
    if (int32_t copied = CopyJpegPageRaw(*file, number, memory); copied != 1) return copied;
    file->SetPosition(0);
    if (int32_t code = tiff->LoadPageFromStream(*file, number); code != 0) return code;
    return tiff->AppendToStream(memory);
  };
  auto appendCurrent = [&]() -> int32_t {
    tiff->Assign(pageGraphic_);
    if (tiff->ErrorCode != 0) return tiff->ErrorCode;
    return tiff->AppendToStream(memory);
  };
  try {
    int32_t code = 0;
    switch (Kind) {
      case peInclude:
        for (int32_t i = 1; i <= static_cast<int32_t>(last) && code == 0; ++i)
          code = i == target ? appendCurrent() : appendFilePage(i < target ? i : i - 1);
        break;
      case peExclude:
        for (int32_t i = 1; i <= static_cast<int32_t>(count) && code == 0; ++i)
          if (i != target) code = appendFilePage(i);
        break;
      case peReplace:
        for (int32_t i = 1; i <= static_cast<int32_t>(count) && code == 0; ++i)
          code = i == target ? appendCurrent() : appendFilePage(i);
        break;
    }
    if (code != 0) return code;
  } catch (const std::bad_alloc&) {
    return -50;
  } catch (const std::exception&) {
    return -1;
  }
  file.reset();
  return WriteFileReplacing(FileName, memory);
}

int32_t QvFaxEditor::TIFFIncludePage(const std::string& FileName, int32_t Page) {
  return RebuildTiff(FileName, Page, peInclude);
}
int32_t QvFaxEditor::TIFFExcludePage(const std::string& FileName, int32_t Page) {
  return RebuildTiff(FileName, Page, peExclude);
}
int32_t QvFaxEditor::TIFFReplacePage(const std::string& FileName, int32_t Page) {
  return RebuildTiff(FileName, Page, peReplace);
}

}  // namespace UnitQvFaxEditor
