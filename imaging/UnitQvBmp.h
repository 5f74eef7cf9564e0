// BMP files as device-independent bitmaps: read by the bitmap-file reader (Windows 3.0 and
// later, OS/2 1.x and 2.0; 1, 4, 8 and 24 bits; RLE4 and RLE8), written as Windows 3 bitmaps.
#pragma once

#include <cstdint>

#include "imaging/UnitQvBmp_Kit.h"
#include "imaging/unitQvGraphic.h"
#include "vcl/Streams.h"

namespace UnitQvBmp {

class TBitmapGraphic : public unitQvGraphic::TQvGraphic {
  QV_GRAPHIC_CLASS(TBitmapGraphic, TQvGraphic)
 public:
  // Reads the BMP that starts at the stream's position (Page is ignored: a BMP holds one page).
  // Depth by bits per pixel: 1 ccBW, 4 ccColor16, 8 ccColor256, 24 ccTrueColor; the palette
  // comes from the file in its order. Resolution from the header's pixels per metre when the
  // header holds them (0 dpi for a stored 0 or a negative value), else the screen's. Returns 0, 420 for a file the
  // reader refuses (16- and 32-bit bitmaps, bit fields, damaged or truncated data), or the
  // ErrorCode of NewImage.
  int32_t LoadPageFromStream(vcl::TStream& Stream, int32_t Page) override;
  // Writes a Windows 3 bitmap at the stream's position: file header, the page's 40-byte header,
  // 4 bytes per palette entry (none for true colour), the bottom-up rows. ErrorCode: 0; -1 an
  // empty graphic (nothing written) or a failed write; -51 a short write (the disk is full), or
  // the mapped error of the failing write.
  void SaveToStream(vcl::TStream& Stream) override;

 private:
  int32_t gfLoadBmpByGbm(const TGbmSource& Fd, TGbm& Gbm);
};

// The palette record of a read bitmap: version $300, 2^bpp entries, the missing ones black.
void gfPaletteFromGbm(const TGbmRgb* Rgb, int32_t Bpp, unitQvGraphic::TMaxLogPalette& Palette);

// Package start-up and unload: the bitmap-file reader's init and deinit.
void Initialization();
void Finalization();

}  // namespace UnitQvBmp
