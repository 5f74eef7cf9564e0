// The bitmap graphic: default palettes, nearest-colour lookup, page creation, pixel access,
// resolution and the description of GDI bitmaps as DIBs.
#include "imaging/unitQvGraphic.h"
#include "imaging/unitQvGraphic_Registry.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>

#include "frame/UnitQvCommon.h"
#include "vcl/SysUtils.h"
#include "win/Errors.h"

namespace unitQvGraphic {

// When true, the TIFF fax reader keeps rows that fail to decode and gives up on the page only at
// five failures in a row. When false, a page on which no row decodes returns -1.
bool gvFF = false;
// The fax reader stores its stopping row minus 4 here, which is where a fatal run of failures
// began: if rows 10 to 14 fail, it stops at 14 and stores 10. A page read to its end stores its
// height minus 4.
int32_t gvRR = 1;
double ScreenGamma = 0.0;

// --- Default palettes --------------------------------------------------------------------------

namespace {

using win::PALETTEENTRY;
using BYTE = win::BYTE;

// Red, green, blue order. Index bits 0, 1 and 2 add 170 of blue, green and red, and bit 3 adds 85
// to all three. Entry 6 breaks the pattern: its green is halved to 85, giving brown instead of
// dark yellow.
constexpr BYTE kColor16[16][3] = {{0, 0, 0},     {0, 0, 170},    {0, 170, 0},    {0, 170, 170},
                                  {170, 0, 0},   {170, 0, 170},  {170, 85, 0},   {170, 170, 170},
                                  {85, 85, 85},  {85, 85, 255},  {85, 255, 85},  {85, 255, 255},
                                  {255, 85, 85}, {255, 85, 255}, {255, 255, 85}, {255, 255, 255}};

// Unevenly spaced greys for entries 16 to 31 of the 256-colour table.
constexpr BYTE kGreys256[16] = {0, 20, 32, 44, 56, 69, 81, 97, 113, 130, 146, 162, 182, 203, 227, 255};

// The nine hue blocks of the 256-colour table: levels lo < a < b < c < hi.
constexpr BYTE kHueLevels[9][5] = {{0, 65, 125, 190, 255},  {125, 158, 190, 223, 255}, {182, 199, 219, 235, 255},
                                   {0, 28, 56, 85, 113},    {56, 69, 85, 97, 113},     {81, 89, 97, 105, 113},
                                   {0, 16, 32, 48, 65},     {32, 40, 48, 56, 65},      {44, 48, 52, 60, 65}};
// Each block's 24 entries as level numbers (0 = lo ... 4 = hi) of red, green, blue: a hue circle
// from blue through magenta, red, yellow, green and cyan back towards blue.
constexpr BYTE kHueCircle[24][3] = {{0, 0, 4}, {1, 0, 4}, {2, 0, 4}, {3, 0, 4}, {4, 0, 4}, {4, 0, 3},
                                    {4, 0, 2}, {4, 0, 1}, {4, 0, 0}, {4, 1, 0}, {4, 2, 0}, {4, 3, 0},
                                    {4, 4, 0}, {3, 4, 0}, {2, 4, 0}, {1, 4, 0}, {0, 4, 0}, {0, 4, 1},
                                    {0, 4, 2}, {0, 4, 3}, {0, 4, 4}, {0, 3, 4}, {0, 2, 4}, {0, 1, 4}};

// Value initialisation leaves every entry black with zero flags, and the builders rely on it:
// BuildBW writes only entry 1, and BuildColor256 never writes its last eight.
constexpr TMaxLogPalette MakePalette(int count) {
  TMaxLogPalette p{};
  p.palVersion = 0x300;
  p.palNumEntries = static_cast<win::WORD>(count);
  return p;
}
constexpr void Put(TMaxLogPalette& p, int i, BYTE r, BYTE g, BYTE b) { p.palPalEntry[i] = {r, g, b, 0}; }

constexpr TMaxLogPalette BuildBW() {
  auto p = MakePalette(2);
  Put(p, 1, 255, 255, 255);
  return p;
}
constexpr TMaxLogPalette BuildGray16() {
  auto p = MakePalette(16);
  // The factor 17 spreads 16 steps over the full byte range, since 15 * 17 = 255.
  for (int i = 0; i < 16; ++i) Put(p, i, BYTE(17 * i), BYTE(17 * i), BYTE(17 * i));
  return p;
}
constexpr TMaxLogPalette BuildGray256() {
  auto p = MakePalette(256);
  for (int i = 0; i < 256; ++i) Put(p, i, BYTE(i), BYTE(i), BYTE(i));
  return p;
}
constexpr TMaxLogPalette BuildColor16() {
  auto p = MakePalette(16);
  for (int i = 0; i < 16; ++i) Put(p, i, kColor16[i][0], kColor16[i][1], kColor16[i][2]);
  return p;
}
constexpr TMaxLogPalette BuildColor256() {
  auto p = MakePalette(256);
  for (int i = 0; i < 16; ++i) Put(p, i, kColor16[i][0], kColor16[i][1], kColor16[i][2]);
  for (int i = 0; i < 16; ++i) Put(p, 16 + i, kGreys256[i], kGreys256[i], kGreys256[i]);
  for (int block = 0; block < 9; ++block)
    for (int k = 0; k < 24; ++k) {
      // The circle picks a level number per channel and the block turns it into a value. Block 0,
      // k = 1 has levels 1, 0, 4, so entry 33 is 65, 0, 255; block 8, k = 23 gives entry 247 as
      // 44, 48, 65.
      const BYTE* lv = kHueLevels[block];
      Put(p, 32 + 24 * block + k, lv[kHueCircle[k][0]], lv[kHueCircle[k][1]], lv[kHueCircle[k][2]]);
    }
  // Entries 248 to 255 stay black.
  return p;
}

constexpr TMaxLogPalette kBW = BuildBW();
constexpr TMaxLogPalette kGray16 = BuildGray16();
constexpr TMaxLogPalette kGray256 = BuildGray256();
constexpr TMaxLogPalette kColor16Pal = BuildColor16();
constexpr TMaxLogPalette kColor256 = BuildColor256();
// Checks the first and last hue entries while compiling, so a slip in the block offsets or level
// tables that moves either end stops the build.
static_assert(kColor256.palPalEntry[32].peBlue == 255 && kColor256.palPalEntry[247].peBlue == 65);

}  // namespace

// These are variables, and kDepths holds their addresses, so pointing one at another table changes
// the default that NewImage uses for that depth.
const TMaxLogPalette* pBlackWhitePalette = &kBW;
const TMaxLogPalette* pGray16Palette = &kGray16;
const TMaxLogPalette* pGray256Palette = &kGray256;
const TMaxLogPalette* pColor16Palette = &kColor16Pal;
const TMaxLogPalette* pColor256Palette = &kColor256;

namespace {
// Entries past the source's count keep whatever the target held before; readers must go by
// palNumEntries.
void CopyPalette(TMaxLogPalette& to, const TMaxLogPalette& from) {
  to.palVersion = 0x300;
  to.palNumEntries = from.palNumEntries;
  std::memcpy(to.palPalEntry, from.palPalEntry, sizeof(PALETTEENTRY) * from.palNumEntries);
}
}  // namespace

void SetBWPalette(TMaxLogPalette& Palette) { CopyPalette(Palette, kBW); }
void SetGray16Palette(TMaxLogPalette& Palette) { CopyPalette(Palette, kGray16); }
void SetGray256Palette(TMaxLogPalette& Palette) { CopyPalette(Palette, kGray256); }
void SetColor16Palette(TMaxLogPalette& Palette) { CopyPalette(Palette, kColor16Pal); }
void SetColor256Palette(TMaxLogPalette& Palette) { CopyPalette(Palette, kColor256); }

// --- Nearest-colour converter --------------------------------------------------------------

TRgbToPaletteConverter::TRgbToPaletteConverter(const TMaxLogPalette& Palette) : SearchPalette(&Palette) {
  // The high bit marks a slot as empty. Without it a zeroed slot would look like a cached answer
  // for black, whose key is 0. Palette indices stop at 255, so a real result never has that bit.
  for (auto& slot : Cache) slot = {0, 0xFFFF};
}

// Looks in a direct-mapped cache first, then searches the whole palette. Colours that share a slot
// overwrite each other, which costs time but not correctness. The palette is held by pointer, so
// it must outlive the converter, and changing its entries would leave stale answers in the cache.
uint16_t TRgbToPaletteConverter::GetIndex(TRgb Rgb) {
  TSlot& slot = Cache[Rgb % kCacheSlots];
  if (!(slot.Index & 0x8000) && slot.Key == Rgb) return slot.Index;
  int red = (Rgb >> 16) & 0xFF, green = (Rgb >> 8) & 0xFF, blue = Rgb & 0xFF;
  int32_t best = 0x7FFFFFFF;
  uint16_t result = 0;
  const int count = SearchPalette->palNumEntries;
  for (int i = 0; i < count; ++i) {
    const PALETTEENTRY& e = SearchPalette->palPalEntry[i];
    int dr = red - e.peRed, dg = green - e.peGreen, db = blue - e.peBlue;
    // Squared distance orders colours as the true distance would, without a root. The largest
    // value is 3 * 255 * 255 = 195075, well within 32 bits.
    int32_t d = dr * dr + dg * dg + db * db;
    // The strict comparison lets the lowest index win a tie. A palette with no entries gives index
    // 0.
    if (d < best) {
      result = static_cast<uint16_t>(i);
      best = d;
      if (d == 0) break;
    }
  }
  slot = {Rgb, result};
  return result;
}

// Size counts bytes, not pixels. A tail shorter than three bytes is left alone: with Size 8, the
// pixels at 0 and 3 are swapped and bytes 6 and 7 stay.
void SwapRBOnScanLine(void* Line, int32_t Size) {
  auto* p = static_cast<uint8_t*>(Line);
  for (int32_t i = 0; i + 3 <= Size; i += 3) std::swap(p[i], p[i + 2]);
}

// --- Pixel routines ----------------------------------------------------------------------------

namespace {

// The leftmost pixel is the highest bit: x = 10 reads byte 1, shifted right by 5.
uint32_t Get1(const uint8_t* line, int32_t x) { return (line[x >> 3] >> (7 - (x & 7))) & 1; }
// Any nonzero value sets the bit, so 1 and 255 have the same effect here.
void Set1(uint8_t* line, int32_t x, uint32_t v) {
  uint8_t bit = static_cast<uint8_t>(0x80 >> (x & 7));
  if (v > 0)
    line[x >> 3] |= bit;
  else
    line[x >> 3] &= static_cast<uint8_t>(~bit);
}
// Even pixels sit in the high half of the byte, odd ones in the low half.
uint32_t Get4(const uint8_t* line, int32_t x) { return (x & 1) ? (line[x >> 1] & 0x0F) : (line[x >> 1] >> 4); }
void Set4(uint8_t* line, int32_t x, uint32_t v) {
  uint8_t& b = line[x >> 1];
  if (x & 1)
    b = static_cast<uint8_t>((b & 0xF0) | (v & 0x0F));
  else
    b = static_cast<uint8_t>((b & 0x0F) | ((v & 0x0F) << 4));
}
uint32_t Get8(const uint8_t* line, int32_t x) { return line[x]; }
void Set8(uint8_t* line, int32_t x, uint32_t v) { line[x] = static_cast<uint8_t>(v); }
// Bytes lie blue, green, red in memory, so the value comes out as 0xRRGGBB, the TRgb layout, and
// GetRGB can return it unchanged.
uint32_t Get24(const uint8_t* line, int32_t x) {
  const uint8_t* p = line + 3 * x;
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
}
void Set24(uint8_t* line, int32_t x, uint32_t v) {
  uint8_t* p = line + 3 * x;
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
}

// What changes with the pixel format. The palette is a pointer to a pointer so that the default
// current at the time of use is read.
struct DepthRow {
  int32_t bits;
  TPixelGetter get;
  TPixelSetter set;
  const TMaxLogPalette* const* palette;  // the depth's default
};
// Rows must follow the order of TColorCount, because Depth indexes by its value; the assertion
// below checks the count, not the order. True colour has no default palette, so its null must not
// be followed.
constexpr DepthRow kDepths[] = {{1, Get1, Set1, &pBlackWhitePalette},  {4, Get4, Set4, &pGray16Palette},
                                {8, Get8, Set8, &pGray256Palette},     {4, Get4, Set4, &pColor16Palette},
                                {8, Get8, Set8, &pColor256Palette},    {24, Get24, Set24, nullptr}};
static_assert(std::size(kDepths) == static_cast<size_t>(ccTrueColor) + 1);

const DepthRow& Depth(TColorCount c) { return kDepths[static_cast<int>(c)]; }

constexpr double kInchesPerMetre = 39.37007874015748;

// Maps the layer's last error onto a library error code.
int32_t MappedLastError() {
  // Must run straight after the failing call, before another system call can replace the last
  // error.
  auto code = static_cast<int32_t>(win::GetLastError());
  UnitQvCommon::gfWindowsErrorTreat(code);
  return code;
}

}  // namespace

// --- TQvGraphic --------------------------------------------------------------------------------

TQvGraphic::TQvGraphic() = default;

TQvGraphic::~TQvGraphic() { Clear(); }

int32_t TQvGraphic::GetBitDepth(TColorCount ColorCount) { return Depth(ColorCount).bits; }

// The order matters: a bitmap still selected into a DC cannot be deleted, so the old one is put
// back first, and the canvas goes before the DC it draws on. Handles are reset as they are
// released, so a second call does nothing more. ErrorCode, ColorCount and LogPalette are kept.
void TQvGraphic::Clear() {
  vcl::FreeAndNil(Converter);
  if (ImageDC && OldBitmap) win::SelectObject(ImageDC, OldBitmap);
  OldBitmap = {};
  vcl::FreeAndNil(Canvas);
  if (PaletteHandle) win::DeleteObject(PaletteHandle);
  PaletteHandle = {};
  if (DibHandle) win::DeleteObject(DibHandle);
  DibHandle = {};
  if (ImageDC) win::DeleteDC(ImageDC);
  ImageDC = {};
  Bits = nullptr;
  RowBytes = 0;
  BitmapInfo = {};
}

// Replaces the page and reports failure through ErrorCode, which callers must test before touching
// pixels. The old page is gone even when the new one cannot be made, so pixels to be kept must be
// copied out first, as InvertGraphic does.
void TQvGraphic::NewImage(int32_t Width, int32_t Height, TColorCount AColorCount, const TMaxLogPalette* Palette,
                          uint16_t XDpi, uint16_t YDpi) {
  // The palette may be this page's own LogPalette (GetPalettePtr): take a copy before Clear.
  TMaxLogPalette palette{};
  bool hasPalette = false;
  if (AColorCount != ccTrueColor) {
    const TMaxLogPalette* from = Palette ? Palette : *Depth(AColorCount).palette;
    // Only the header and the entries it counts: a caller's block may hold no more than that.
    const size_t count = std::min<size_t>(from->palNumEntries, 256);
    // The header is two 16-bit words, 4 bytes, and each entry takes 4 more: a 16-entry palette
    // copies 68 bytes.
    std::memcpy(&palette, from, 4 + 4 * count);
    palette.palNumEntries = static_cast<win::WORD>(count);
    hasPalette = true;
  }
  ErrorCode = 0;
  Clear();
  if (Width < 1 || Height < 1) {
    // No page of that size exists; heights are never taken as top-down here.
    win::SetLastError(win::ERROR_INVALID_PARAMETER);
    ErrorCode = -1;
    return;
  }
  ImageDC = win::CreateCompatibleDC({});
  if (!ImageDC) {
    ErrorCode = MappedLastError();
    return;
  }
  try {
    ColorCount = AColorCount;
    const DepthRow& depth = Depth(AColorCount);
    auto& h = BitmapInfo.bmiHeader;
    h.biSize = 40;
    h.biWidth = Width;
    h.biHeight = Height;
    h.biPlanes = 1;
    h.biBitCount = static_cast<win::WORD>(depth.bits);
    h.biCompression = win::BI_RGB;
    // Rows are padded to whole 32-bit units: 10 pixels of 24 bits are 240 bits, and (240 + 31) /
    // 32 * 4 gives 32 bytes, the last two unused. The 64-bit arithmetic keeps large sizes from
    // wrapping before the check below.
    const uint64_t rowBytes = ((uint64_t(Width) * uint64_t(depth.bits) + 31) / 32) * 4;
    const uint64_t imageBytes = rowBytes * uint64_t(Height);
    if (rowBytes > INT32_MAX || imageBytes > 0xFFFFFFFFu) {
      // Too large for a header; the memory would not be had either.
      Clear();
      ErrorCode = -50;
      return;
    }
    RowBytes = static_cast<int32_t>(rowBytes);
    h.biSizeImage = static_cast<win::DWORD>(imageBytes);
    h.biClrImportant = 0;
    // At most 256 entries, and no more than the depth can address.
    uint32_t entries = 0;
    if (hasPalette) {
      // A 256-entry palette given for a 4-bit page is cut to 16 entries here.
      entries = std::min<uint32_t>({palette.palNumEntries, 256u, 1u << depth.bits});
      palette.palNumEntries = static_cast<win::WORD>(entries);
      for (uint32_t i = 0; i < entries; ++i) {
        const auto& e = palette.palPalEntry[i];
        // The DIB colour table stores blue first, the logical palette red first.
        BitmapInfo.bmiColors[i] = {e.peBlue, e.peGreen, e.peRed, 0};
      }
    }
    h.biClrUsed = entries;
    // A resolution of 0 means unknown and takes the device's own value, so the DC must exist by
    // now.
    SetXDotsPerInch(XDpi ? XDpi : static_cast<uint16_t>(win::GetDeviceCaps(ImageDC, win::LOGPIXELSX)));
    SetYDotsPerInch(YDpi ? YDpi : static_cast<uint16_t>(win::GetDeviceCaps(ImageDC, win::LOGPIXELSY)));
    void* bits = nullptr;
    // A palette with no entries cannot make a section: colours used 0 would mean a full table.
    if (hasPalette && entries == 0) {
      h.biClrUsed = 1;
      BitmapInfo.bmiColors[0] = {};
    }
    DibHandle = win::CreateDIBSection(ImageDC, BitmapInfo.Info(), win::DIB_RGB_COLORS, &bits, {}, 0);
    // Puts back the true count after the single black entry that stood in for an empty palette.
    h.biClrUsed = entries;
    if (!DibHandle) {
      // The error is read before Clear, whose own GDI calls could change it.
      ErrorCode = MappedLastError();
      Clear();
      return;
    }
    Bits = static_cast<uint8_t*>(bits);
    PixelGetter = depth.get;
    PixelSetter = depth.set;
    // The DC's original bitmap is remembered because Clear has to select it again before the
    // section can be deleted.
    OldBitmap = win::SelectObject(ImageDC, DibHandle);
    LogPalette = {};
    if (hasPalette) {
      LogPalette = palette;
      LogPalette.palVersion = 0x300;
      // Built on the member, not the local copy: the converter keeps a pointer, and the local
      // palette ends with this call.
      Converter = vcl::Create<TRgbToPaletteConverter>(LogPalette);
    }
    Canvas = vcl::Create<vcl::TCanvas>();
    Canvas->SetHandle(ImageDC);
  } catch (const std::bad_alloc&) {
    Clear();
    ErrorCode = -50;
  } catch (...) {
    Clear();
    ErrorCode = -1;
  }
}

// Rows are stored bottom-up: in a page of 100 rows, row 0 starts at 99 * RowBytes and row 99 at
// Bits. Row is not checked, so callers keep it within 0 to height - 1.
uint8_t* TQvGraphic::GetScanLine(int32_t Row) const {
  return Bits + (int64_t(BitmapInfo.bmiHeader.biHeight) - Row - 1) * RowBytes;
}

TRgb TQvGraphic::GetRGB(int32_t X, int32_t Y) const {
  uint32_t v = PixelGetter(GetScanLine(Y), X);
  if (ColorCount == ccTrueColor) return v;
  // The mask keeps the index inside the 256-entry table; an index past the palette's count reads
  // as black.
  const auto& e = LogPalette.palPalEntry[v & 0xFF];
  return (TRgb(e.peRed) << 16) | (TRgb(e.peGreen) << 8) | e.peBlue;
}

// On palette pages the nearest entry is stored, so GetRGB may return a different colour from the
// one set.
void TQvGraphic::SetRGB(int32_t X, int32_t Y, TRgb Rgb) {
  if (ColorCount == ccTrueColor)
    PixelSetter(GetScanLine(Y), X, Rgb);
  else
    PixelSetter(GetScanLine(Y), X, Converter->GetIndex(Rgb));
}

namespace {
[[noreturn]] void NoPalette() { throw vcl::Exception("Ilegal function call. This image does not have pallet."); }
}  // namespace

// Gives the raw stored index without a colour lookup; true-colour pages have none and throw.
uint8_t TQvGraphic::GetPaletteIndex(int32_t X, int32_t Y) const {
  if (ColorCount == ccTrueColor) NoPalette();
  return static_cast<uint8_t>(PixelGetter(GetScanLine(Y), X));
}

void TQvGraphic::SetPaletteIndex(int32_t X, int32_t Y, uint8_t Index) {
  if (ColorCount == ccTrueColor) NoPalette();
  PixelSetter(GetScanLine(Y), X, Index);
}

namespace {
// Nearest integer, halves to the even neighbour.
int64_t RoundEven(double v) { return static_cast<int64_t>(std::nearbyint(v)); }
// Together with PpmFromDpi this brings usual resolutions back unchanged: 96 dpi is stored as 3780
// pixels per metre, and 3780 / 39.37 rounds to 96 again.
uint16_t DpiFromPpm(int32_t ppm) {
  int64_t v = RoundEven(ppm / kInchesPerMetre);
  return static_cast<uint16_t>(v);
}
int32_t PpmFromDpi(uint16_t dpi) { return static_cast<int32_t>(RoundEven(dpi * kInchesPerMetre)); }
}  // namespace

// Resolution lives only in the bitmap header, in pixels per metre, so Clear loses it. Code that
// makes a page again has to pass it on to NewImage.
uint16_t TQvGraphic::GetXDotsPerInch() const { return DpiFromPpm(BitmapInfo.bmiHeader.biXPelsPerMeter); }
uint16_t TQvGraphic::GetYDotsPerInch() const { return DpiFromPpm(BitmapInfo.bmiHeader.biYPelsPerMeter); }
void TQvGraphic::SetXDotsPerInch(uint16_t Value) { BitmapInfo.bmiHeader.biXPelsPerMeter = PpmFromDpi(Value); }
void TQvGraphic::SetYDotsPerInch(uint16_t Value) { BitmapInfo.bmiHeader.biYPelsPerMeter = PpmFromDpi(Value); }

// Made on first request and kept. The page owns the handle and deletes it in Clear, so callers
// must not delete it or hold it past the next NewImage.
win::HPALETTE TQvGraphic::GetPaletteHandle() {
  if (ColorCount == ccTrueColor || IsEmpty()) return {};
  if (!PaletteHandle) PaletteHandle = win::CreatePalette(&LogPalette);
  return PaletteHandle;
}

// --- GDI bitmaps as DIBs -------------------------------------------------------------------

int32_t TQvGraphic::GetBitmapHeader(win::HBITMAP Bitmap, win::BITMAPINFOHEADER& Header) {
  win::DIBSECTION ds{};
  int n = win::GetObject(Bitmap, sizeof ds, &ds);
  if (n == 0) return 420;
  // A bitmap that is not a DIB section fills only the leading BITMAP part and returns a smaller
  // size, so the header is built from its width and height instead.
  if (n < static_cast<int>(sizeof ds) || ds.dsBmih.biSize < 40) {
    Header = {};
    Header.biSize = 40;
    Header.biWidth = ds.dsBm.bmWidth;
    Header.biHeight = ds.dsBm.bmHeight;
  } else {
    Header = ds.dsBmih;
  }
  // Top-down sections are described bottom-up: rows are always fetched that way.
  if (Header.biHeight < 0) Header.biHeight = -Header.biHeight;
  // Planes are folded into the depth: 4 planes of 1 bit are described as one plane of 4 bits.
  Header.biBitCount = static_cast<win::WORD>(ds.dsBm.bmBitsPixel * ds.dsBm.bmPlanes);
  if (Header.biBitCount == 16 || Header.biBitCount == 32) {
    // Converted to plain 24-bit rows, whatever masks the section had.
    Header.biBitCount = 24;
    Header.biCompression = win::BI_RGB;
    Header.biSizeImage = 0;
  }
  Header.biPlanes = 1;
  // The pixel size always follows from width, height and depth; a stated size is not trusted.
  uint64_t size = ((uint64_t(std::max<int32_t>(Header.biWidth, 0)) * Header.biBitCount + 31) / 32) * 4 *
                  uint64_t(Header.biHeight);
  // A size beyond 32 bits is held at the maximum instead of wrapping to a small number that would
  // pass for a real one.
  Header.biSizeImage = size > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<win::DWORD>(size);
  return 0;
}

// Call this before GetDIB to size its two blocks. On failure the GetBitmapHeader code is returned
// and both outputs are left as they were.
int32_t TQvGraphic::cfGetDIBSizes(win::HBITMAP Bitmap, uint32_t& InfoHeaderSize, uint32_t& ImageSize) {
  win::BITMAPINFOHEADER h;
  int32_t r = GetBitmapHeader(Bitmap, h);
  if (r != 0) return r;
  // Up to 8 bits a full colour table follows the 40-byte header, 4 bytes per entry: 104 bytes in
  // all for 4-bit pixels, 1064 for 8-bit.
  if (h.biBitCount <= 8)
    InfoHeaderSize = 40 + 4 * (1u << h.biBitCount);
  else
    InfoHeaderSize = (h.biCompression & 3) ? 52 : 40;
  ImageSize = h.biSizeImage;
  return 0;
}

// Info must have room for the header and colour table, and Buffer for the whole image, as
// cfGetDIBSizes reports them; neither is checked here. False means no header, no DC or no rows
// fetched.
bool TQvGraphic::GetDIB(win::HBITMAP Bitmap, void* Info, void* Buffer) {
  auto* info = static_cast<win::BITMAPINFO*>(Info);
  if (GetBitmapHeader(Bitmap, info->bmiHeader) != 0) return false;
  win::BITMAPINFOHEADER saved = info->bmiHeader;
  win::HDC dc = win::CreateCompatibleDC({});
  if (!dc) return false;
  // The height is positive after GetBitmapHeader, which is what makes GetDIBits deliver the rows
  // bottom-up.
  int rows = win::GetDIBits(dc, Bitmap, 0, static_cast<win::UINT>(saved.biHeight), Buffer, info, win::DIB_RGB_COLORS);
  // The fetch may rewrite the header; give back the description asked for. The colour table
  // GetDIBits filled is always complete (2^bits entries).
  info->bmiHeader = saved;
  win::DeleteDC(dc);
  return rows > 0;
}

// --- Multi-page defaults -------------------------------------------------------------------

int32_t TQvGraphic::GetImageCount(vcl::TStream&, uint32_t& Count) {
  // The base class treats a stream as one page without reading it.
  Count = 1;
  return 0;
}

int32_t TQvGraphic::LoadPageFromStream(vcl::TStream&, int32_t) {
  throw vcl::Exception("1-Ilegal abstract function call.");
}

// Reports failure by its result, unlike the load and save defaults around it, which throw.
int32_t TQvGraphic::AppendToStream(vcl::TStream&) { return -1; }

void TQvGraphic::LoadFromStream(vcl::TStream&) { throw vcl::Exception("2-Ilegal abstract function call."); }

void TQvGraphic::SaveToStream(vcl::TStream&) { throw vcl::Exception("3-Ilegal abstract function call."); }

void TQvGraphic::AssignTo(vcl::TPersistent*) const { throw vcl::Exception("0-Ilegal function call."); }

// --- Start-up ----------------------------------------------------------------------------------

void Initialization() {
  // ScreenGamma is 0 until this runs.
  ScreenGamma = 2.2;
  pBlackWhitePalette = &kBW;
  pGray16Palette = &kGray16;
  pGray256Palette = &kGray256;
  pColor16Palette = &kColor16Pal;
  pColor256Palette = &kColor256;
  CreateGraphicRegistry();
  vcl::TPicture::RegisterClipboardFormat(2 /* CF_BITMAP */, vcl::GraphicClassOf<TQvGraphic>());
}

void Finalization() {
  // Undoes the start-up steps in reverse: the class leaves the picture list before the graphic
  // registry is freed.
  vcl::TPicture::UnregisterGraphicClass(vcl::GraphicClassOf<TQvGraphic>());
  FreeGraphicRegistry();
  // The palettes are constant tables: nothing to free, and the pointers stay valid.
}

}  // namespace unitQvGraphic
