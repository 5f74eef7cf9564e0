// The bitmap graphic in the picture framework: drawing, assignment, resizing and the clipboard.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "imaging/unitQvGraphic.h"
#include "vcl/Clipbrd.h"
#include "vcl/SysUtils.h"
#include "win/Clipboard.h"

namespace unitQvGraphic {

namespace {
// Paints a page onto a canvas, fills a page from another object, resizes it and exchanges it with
// the clipboard. Assign sorts the source by type: pages are copied byte by byte, bitmaps go
// through AssignFromBitmapHandle, and other graphics are drawn onto a new page. New content is
// made by NewImage, which replaces the section and the canvas, so Bits, RowBytes and Canvas have
// to be read after it. Its result arrives in ErrorCode, which is tested before any pixel is
// touched.
constexpr double kInchesPerMetre = 39.37007874015748;

// Resolution of a header field: nearest dpi, 0 for none or out of range.
uint16_t DpiOf(int32_t pelsPerMetre) {
  if (pelsPerMetre <= 0) return 0;
  // Page headers hold whole pixels per metre, so the division seldom comes out even: 3780 / 39.37
  // gives 96.01, which rounds to 96 dpi.
  double dpi = std::nearbyint(pelsPerMetre / kInchesPerMetre);
  return dpi > 65535.0 ? 0 : static_cast<uint16_t>(dpi);
}
}  // namespace

void TQvGraphic::Draw(vcl::TCanvas* ACanvas, const vcl::TRect& Rect) {
  if (ACanvas && ACanvas->Handle() && !IsEmpty()) {
    win::HDC dc = ACanvas->Handle();
    bool halftone = ColorCount != ccTrueColor;
    win::SetStretchBltMode(dc, halftone ? win::HALFTONE : win::COLORONCOLOR);
    // GDI requires the brush origin to be set again after HALFTONE is chosen, otherwise the brush
    // pattern can be misaligned.
    if (halftone) win::SetBrushOrgEx(dc, 0, 0, nullptr);
    win::HPALETTE halftonePalette, previous;
    if (win::GetDeviceCaps(dc, win::RASTERCAPS) & win::RC_PALETTE) {
      halftonePalette = win::CreateHalftonePalette(dc);
      // The previous palette is kept because a palette must be out of the DC before it can be
      // deleted at the end.
      previous = win::SelectPalette(dc, halftonePalette, win::FALSE);
      win::RealizePalette(dc);
    }
    const int32_t w = GetWidth(), h = GetHeight();
    // Equal sizes copy pixel for pixel without any scaling. Both calls read Bits and the colour
    // table directly, so ImageDC takes no part in drawing.
    if (Rect.Width() == w && Rect.Height() == h) {
      win::SetDIBitsToDevice(dc, Rect.Left, Rect.Top, static_cast<win::DWORD>(w), static_cast<win::DWORD>(h), 0, 0, 0,
                             static_cast<win::UINT>(h), Bits, BitmapInfo.Info(), win::DIB_RGB_COLORS);
    } else {
      win::StretchDIBits(dc, Rect.Left, Rect.Top, Rect.Width(), Rect.Height(), 0, 0, w, h, Bits, BitmapInfo.Info(),
                         win::DIB_RGB_COLORS, win::SRCCOPY);
    }
    if (halftonePalette) {
      win::SelectPalette(dc, previous, win::FALSE);
      win::DeleteObject(halftonePalette);
    }
  }
  // The event also fires when nothing was drawn, for an empty page or a missing canvas.
  if (OnAfterDraw) OnAfterDraw(this);
}

// Source must be a different object, since Clear would destroy its pixels before they are read;
// Assign rules that case out. An empty source leaves this page empty, with ErrorCode as the caller
// set it.
void TQvGraphic::CopyPageFrom(const TQvGraphic& Source) {
  Clear();
  const int32_t w = Source.GetWidth(), h = Source.GetHeight();
  if (w <= 0 || h <= 0) return;
  const uint16_t xDpi = Source.GetXDotsPerInch(), yDpi = Source.GetYDotsPerInch();
  NewImage(w, h, Source.ColorCount, &Source.LogPalette, xDpi, yDpi);
  if (ErrorCode != 0) return;
  // A source without a resolution gives a copy without one, not the screen's.
  SetXDotsPerInch(xDpi);
  SetYDotsPerInch(yDpi);
  // Width and depth are the same on both sides, so both pages have the same RowBytes and one block
  // copy covers all rows, padding included.
  std::memcpy(Bits, Source.Bits, size_t(h) * size_t(RowBytes));
}

void TQvGraphic::Assign(const vcl::TPersistent* Source) {
  ErrorCode = 0;
  // Assigning a page to itself keeps it (a copy would start by clearing the source).
  if (Source == this) return;
  if (!Source) {
    Clear();
    return;
  }
  if (auto* graphic = dynamic_cast<const TQvGraphic*>(Source)) {
    CopyPageFrom(*graphic);
    return;
  }
  if (auto* clipboard = dynamic_cast<const vcl::TClipboard*>(Source)) {
    auto* cb = const_cast<vcl::TClipboard*>(clipboard);
    cb->Open();
    try {
      vcl::THandle bitmap = win::GetClipboardData(win::CF_BITMAP);
      win::HPALETTE palette{win::GetClipboardData(win::CF_PALETTE)};
      // The handles belong to the clipboard, so the page is built from them before the clipboard
      // is closed.
      LoadFromClipboardFormat(win::CF_BITMAP, bitmap, palette);
    } catch (...) {
      cb->Close();
      throw;
    }
    cb->Close();
    return;
  }
  if (auto* bitmap = dynamic_cast<const vcl::TBitmap*>(Source)) {
    auto* b = const_cast<vcl::TBitmap*>(bitmap);
    // This converts the source bitmap itself to a device-dependent one, which also changes its
    // handle type for its owner. The handle is therefore read only afterwards.
    b->SetHandleType(vcl::TBitmapHandleType::bmDDB);
    AssignFromBitmapHandle(b->Handle());
    return;
  }
  // This test has to follow those for TQvGraphic and TBitmap, which are graphics too and would
  // otherwise lose their depth and palette by being redrawn in true colour.
  if (auto* other = dynamic_cast<const vcl::TGraphic*>(Source)) {
    const int32_t w = other->GetWidth(), h = other->GetHeight();
    NewImage(w, h, ccTrueColor, nullptr, 0, 0);
    if (ErrorCode != 0) return;
    // Parts that the other graphic does not paint, such as transparent areas, stay black.
    std::memset(Bits, 0, size_t(h) * size_t(RowBytes));
    Canvas->StretchDraw(vcl::Rect(0, 0, w, h), const_cast<vcl::TGraphic*>(other));
    return;
  }
  vcl::TGraphic::Assign(Source);
}

// Fetches the pixels into temporary buffers first and calls NewImage only once header and depth
// are accepted. A bitmap refused before that point leaves the old page in place with just
// ErrorCode changed.
void TQvGraphic::AssignFromBitmapHandle(win::HBITMAP Bitmap) {
  uint32_t infoSize = 0, imageSize = 0;
  ErrorCode = cfGetDIBSizes(Bitmap, infoSize, imageSize);
  if (ErrorCode != 0) return;
  try {
    // The header block always has room for a full colour table; the pixel size comes from
    // width, height and depth (cfGetDIBSizes), never from a size the bitmap states.
    std::vector<uint8_t> info(std::max<size_t>(infoSize, sizeof(TBitmapInfo256)));
    std::vector<uint8_t> pixels(imageSize);
    if (!GetDIB(Bitmap, info.data(), pixels.data())) {
      ErrorCode = -1;
      return;
    }
    win::BITMAPINFOHEADER header;
    std::memcpy(&header, info.data(), sizeof header);
    if (header.biCompression != win::BI_RGB) {
      ErrorCode = 400;
      return;
    }
    // Colours used 0 means the full table of the depth.
    TMaxLogPalette palette{};
    bool hasPalette = false;
    if (header.biBitCount <= 8) {
      // A 4-bit bitmap with 0 colours used gets 1 << 4 = 16 entries. A count above 256 would
      // overrun the palette, so hasPalette stays false and NewImage takes the default one.
      uint32_t n = header.biClrUsed == 0 ? (1u << header.biBitCount) : header.biClrUsed;
      if (n >= 1 && n <= 256) {
        // The colour table follows the 40-byte header. Its entries are stored blue first, so they
        // are copied by field name, not as a block.
        const auto* quads = reinterpret_cast<const win::RGBQUAD*>(info.data() + 40);
        palette.palVersion = 0x300;
        palette.palNumEntries = static_cast<win::WORD>(n);
        for (uint32_t i = 0; i < n; ++i)
          palette.palPalEntry[i] = {quads[i].rgbRed, quads[i].rgbGreen, quads[i].rgbBlue, 0};
        hasPalette = true;
      }
    }
    const uint16_t xDpi = DpiOf(header.biXPelsPerMeter), yDpi = DpiOf(header.biYPelsPerMeter);
    TColorCount depth;
    switch (header.biBitCount) {
      case 1:
        depth = ccBW;
        break;
      case 4:
        // Grey bitmaps also become the colour variant of their depth; the palette passed along
        // keeps their greys.
        depth = ccColor16;
        break;
      case 8:
        depth = ccColor256;
        break;
      case 24:
        depth = ccTrueColor;
        break;
      default:
        ErrorCode = -1;
        return;
    }
    NewImage(header.biWidth, header.biHeight, depth, hasPalette ? &palette : nullptr, xDpi, yDpi);
    if (ErrorCode != 0) {
      // Only -50 is passed on; other failures of NewImage are reported as -1.
      if (ErrorCode != -50) ErrorCode = -1;
      return;
    }
    // The smaller of the two sizes limits the copy, so neither the buffer nor the section is
    // overrun.
    std::memcpy(Bits, pixels.data(), std::min<size_t>(pixels.size(), size_t(GetHeight()) * size_t(RowBytes)));
  } catch (const std::bad_alloc&) {
    Clear();
    ErrorCode = -50;
  }
}

// Works from a full copy, because NewImage discards the pixels that are to be redrawn. If that
// copy fails, its code is returned and this page is unchanged.
int32_t TQvGraphic::PictureResize(uint32_t Width, uint32_t Height, bool Stretch) {
  auto copy = vcl::MakeOwned<TQvGraphic>();
  copy->Assign(this);
  if (copy->ErrorCode != 0) return copy->ErrorCode;
  // NewImage gets a separate palette copy, not a pointer into the object it is rebuilding.
  const TMaxLogPalette kept = LogPalette;
  const uint16_t xDpi = GetXDotsPerInch(), yDpi = GetYDotsPerInch();
  // Without the limit, a width above 2147483647 would turn negative in the cast.
  const auto w = static_cast<int32_t>(std::min<uint32_t>(Width, INT32_MAX));
  const auto h = static_cast<int32_t>(std::min<uint32_t>(Height, INT32_MAX));
  NewImage(w, h, ColorCount, &kept, xDpi, yDpi);
  if (ErrorCode != 0) return ErrorCode;
  // The page keeps its resolution, 0 dpi included.
  SetXDotsPerInch(xDpi);
  SetYDotsPerInch(yDpi);
  if (Stretch) {
    Canvas->StretchDraw(vcl::Rect(0, 0, w, h), copy.get());
  } else {
    // Pen and brush are both white, so the rectangle's outline does not show. The old page is then
    // drawn at the top left: a larger one is cut at the right and bottom, a smaller one leaves
    // white there.
    Canvas->Pen()->SetColor(vcl::clWhite);
    Canvas->Pen()->SetStyle(vcl::TPenStyle::psSolid);
    Canvas->Brush()->SetColor(vcl::clWhite);
    Canvas->Brush()->SetStyle(vcl::TBrushStyle::bsSolid);
    Canvas->Rectangle(0, 0, w, h);
    Canvas->Draw(0, 0, copy.get());
  }
  return 0;
}

void TQvGraphic::LoadFromClipboardFormat(uint16_t AFormat, vcl::THandle AData, win::HPALETTE APalette) {
  ErrorCode = 0;
  if (AFormat != win::CF_BITMAP || AData == 0) {
    ErrorCode = 411;
    return;
  }
  win::HDC screen = win::GetDC({});
  const bool paletteDevice = win::GetDeviceCaps(screen, win::RASTERCAPS) & win::RC_PALETTE;
  win::ReleaseDC({}, screen);
  if (paletteDevice) {
    auto bitmap = vcl::MakeOwned<vcl::TBitmap>();
    bitmap->LoadFromClipboardFormat(AFormat, AData, APalette);
    // On a palette screen the picture is drawn onto a true-colour page, so its colours are
    // resolved by TBitmap with the palette that came with it.
    NewImage(bitmap->Width(), bitmap->Height(), ccTrueColor, nullptr, 0, 0);
    if (ErrorCode == 0) Canvas->Draw(0, 0, bitmap.get());
    return;
  }
  AssignFromBitmapHandle(win::HBITMAP{AData});
}

void TQvGraphic::SaveToClipboardFormat(uint16_t& AFormat, vcl::THandle& AData, win::HPALETTE& APalette) {
  AFormat = win::CF_BITMAP;
  const int32_t w = GetWidth(), h = GetHeight();
  win::HDC screen = win::GetDC({});
  win::HBITMAP bitmap =
      ColorCount == ccBW ? win::CreateBitmap(w, h, 1, 1, nullptr) : win::CreateCompatibleBitmap(screen, w, h);
  if (!bitmap) {
    win::ReleaseDC({}, screen);
    // The exception leaves before AData is set, and the screen DC has already been released.
    throw vcl::Exception("CopyBitmap: CreateBitmap failed");
  }
  win::HDC memory = win::CreateCompatibleDC(screen);
  win::HGDIOBJ previous = win::SelectObject(memory, bitmap);
  // Colour to monochrome: pixels of ImageDC's background colour become 1. Text drawn with a
  // coloured brush leaves that colour there; the page's white must stay white.
  win::COLORREF background = win::SetBkColor(ImageDC, 0xFFFFFF);
  win::BitBlt(memory, 0, 0, w, h, ImageDC, 0, 0, win::SRCCOPY);
  win::SetBkColor(ImageDC, background);
  // The bitmap has to be out of the memory DC before it is handed over. It is not deleted here,
  // because AData passes it to the caller.
  win::SelectObject(memory, previous);
  win::DeleteDC(memory);
  win::ReleaseDC({}, screen);
  AData = bitmap.id;
  (void)APalette;  // no palette goes with the bitmap
}

}  // namespace unitQvGraphic
