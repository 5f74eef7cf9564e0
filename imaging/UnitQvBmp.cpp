// TBitmapGraphic: BMP reading through the bitmap-file reader and Windows 3 bitmap writing.
#include "imaging/UnitQvBmp.h"

#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "frame/UnitQvCommon.h"
#include "imaging/UnitQvFaxCLink.h"
#include "win/Errors.h"

namespace UnitQvBmp {

using enum unitQvGraphic::TColorCount;

namespace {

constexpr char kFileName[] = "File.bmp";  // only selects the format

// Bytes of the file beyond what the largest decodable page can need are never read.
constexpr int64_t kMaxBmpFileBytes = 2 * kGbmMaxDataBytes + (1 << 20);

void PutLe(std::vector<uint8_t>& b, uint32_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// pixels per metre -> dots per inch: nearest, halves to even, the low 16 bits. 0 (no
// resolution) for 0 and for a negative value.
uint16_t PpmToDpi(int32_t ppm) {
  if (ppm <= 0) return 0;
  return static_cast<uint16_t>(static_cast<int64_t>(std::nearbyint(ppm * 0.0254)) & 0xFFFF);
}

}  // namespace

void gfPaletteFromGbm(const TGbmRgb* Rgb, int32_t Bpp, unitQvGraphic::TMaxLogPalette& Palette) {
  Palette = unitQvGraphic::TMaxLogPalette{};
  Palette.palVersion = 0x300;
  Palette.palNumEntries = static_cast<uint16_t>(1u << Bpp);
  for (uint32_t i = 0; i < Palette.palNumEntries; ++i) {
    Palette.palPalEntry[i].peRed = Rgb[i].r;
    Palette.palPalEntry[i].peGreen = Rgb[i].g;
    Palette.palPalEntry[i].peBlue = Rgb[i].b;
  }
}

int32_t TBitmapGraphic::gfLoadBmpByGbm(const TGbmSource& Fd, TGbm& Gbm) {
  int32_t ft = 0;
  if (gbm_guess_filetype(kFileName, &ft) != GBM_ERR_OK) return 420;
  if (gbm_read_header(kFileName, Fd, ft, &Gbm, "inv") != GBM_ERR_OK) return 420;
  unitQvGraphic::TColorCount depth;
  switch (Gbm.bpp) {
    case 1: depth = ccBW; break;
    case 4: depth = ccColor16; break;
    case 8: depth = ccColor256; break;
    case 24: depth = ccTrueColor; break;
    default: return 420;
  }
  unitQvGraphic::TMaxLogPalette palette{};
  if (Gbm.bpp <= 8) {
    TGbmRgb rgb[256];
    if (gbm_read_palette(Fd, ft, &Gbm, rgb) != GBM_ERR_OK) return 420;
    gfPaletteFromGbm(rgb, Gbm.bpp, palette);
  }
  NewImage(Gbm.w, Gbm.h, depth, Gbm.bpp <= 8 ? &palette : nullptr, 0, 0);
  if (ErrorCode != 0) return ErrorCode;
  UnitQvFaxCLink::gfAssert(static_cast<int64_t>(RowBytes) * GetHeight() == gbm_data_size(Gbm), RowBytes);
  if (gbm_read_data(Fd, ft, &Gbm, Bits) != GBM_ERR_OK) return 420;
  return 0;
}

int32_t TBitmapGraphic::LoadPageFromStream(vcl::TStream& Stream, int32_t Page) {
  try {
    const int64_t position = Stream.Position();
    const int64_t size = Stream.Size();
    if (position < 0 || size < position) return 420;
    if (size - position > kMaxBmpFileBytes) return 420;
    std::vector<uint8_t> file(static_cast<size_t>(size - position));
    size_t got = 0;
    while (got < file.size()) {
      int64_t n = UnitQvFaxCLink::gfStreamRead(Stream, file.data() + got, static_cast<int64_t>(file.size() - got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    file.resize(got);
    TGbmSource fd{file.data(), file.size()};
    TGbm gbm;
    int32_t code = gfLoadBmpByGbm(fd, gbm);
    if (code != 0) return code;
    // The resolution fields exist only in headers that reach them (not in OS/2 1.x headers, whose
    // bytes there are palette or pixels): a bitmap without them keeps the screen's resolution. A
    // bitmap that stores 0 pixels per metre has no resolution: 0 dpi.
    if (gbm.priv.HeaderSize >= 32 && file.size() >= 46) {
      auto le32 = [&](size_t o) {
        return static_cast<int32_t>(file[o] | (file[o + 1] << 8) | (file[o + 2] << 16) |
                                    (static_cast<uint32_t>(file[o + 3]) << 24));
      };
      SetXDotsPerInch(PpmToDpi(le32(38)));
      SetYDotsPerInch(PpmToDpi(le32(42)));
    }
    return 0;
  } catch (const std::bad_alloc&) {
    return -50;
  }
}

void TBitmapGraphic::SaveToStream(vcl::TStream& Stream) {
  ErrorCode = -1;
  if (IsEmpty()) return;
  const bool palette = ColorCount != ccTrueColor;
  const uint32_t entries = palette ? std::min<uint32_t>(LogPalette.palNumEntries, 256) : 0;
  const uint32_t paletteBytes = 4 * entries;
  const uint32_t imageBytes = static_cast<uint32_t>(RowBytes) * static_cast<uint32_t>(GetHeight());
  std::vector<uint8_t> head;
  head.reserve(54 + paletteBytes);
  head.push_back('B');
  head.push_back('M');
  PutLe(head, 54 + paletteBytes + imageBytes, 4);
  PutLe(head, 0, 2);
  PutLe(head, 0, 2);
  PutLe(head, 54 + paletteBytes, 4);
  const auto* info = reinterpret_cast<const uint8_t*>(&BitmapInfo.bmiHeader);
  head.insert(head.end(), info, info + 40);
  const auto* colors = reinterpret_cast<const uint8_t*>(BitmapInfo.bmiColors);
  head.insert(head.end(), colors, colors + paletteBytes);

  auto write = [&](const void* data, int64_t count) {
    win::SetLastError(0);
    int64_t n = Stream.Write(data, count);
    if (n == count) return true;
    if (n >= 0) {
      ErrorCode = -51;
    } else {
      int32_t code = static_cast<int32_t>(win::GetLastError());
      UnitQvCommon::gfWindowsErrorTreat(code);
      ErrorCode = code;
    }
    return false;
  };
  if (!write(head.data(), static_cast<int64_t>(head.size()))) return;
  if (!write(Bits, imageBytes)) return;
  ErrorCode = 0;
}

void Initialization() { gbm_init(); }

void Finalization() { gbm_deinit(); }

}  // namespace UnitQvBmp
