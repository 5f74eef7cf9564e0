// The bitmap-file reader behind TBitmapGraphic: Windows 3.0 and later and OS/2 1.x and 2.0
// bitmaps of 1, 4, 8 and 24 bits per pixel, uncompressed or RLE8/RLE4, read from bytes in
// memory. It keeps the calls of a bitmap-file kit: guess the format, read the header, the
// palette and the pixels. Pure code over bytes: no stream, no device, no allocation beyond the
// caller's buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace UnitQvBmp {

// Result codes of the reader; every non-zero code is a failure.
enum : int32_t {
  GBM_ERR_OK = 0,
  GBM_ERR_NOT_SUPP = 1,    // a format, depth or compression the reader does not take
  GBM_ERR_BAD_HEADER = 2,  // damaged or inconsistent header
  GBM_ERR_READ = 3,        // the file ends before the data it describes
  GBM_ERR_BAD_ARG = 4,     // an argument the caller got wrong (unknown format index, no buffer)
};

// The file in memory (the "descriptor" of the kit calls).
struct TGbmSource {
  const uint8_t* Data = nullptr;
  size_t Size = 0;
};

// What the reader found in the header; filled by gbm_read_header.
struct TGbmPrivate {
  uint32_t HeaderSize = 0;    // size of the info header: 12 (OS/2 1.x), 16-64 (OS/2 2.0, Windows 3), 108, 124
  uint32_t Compression = 0;   // 0 none, 1 RLE8, 2 RLE4
  uint32_t DataOffset = 0;    // offset of the pixel bits from the start of the file
  uint32_t PaletteOffset = 0; // offset of the colour table
  uint32_t PaletteEntries = 0;  // entries stored in the file (at most 2^bpp)
  uint32_t EntrySize = 0;     // 3 (OS/2 1.x) or 4 bytes per colour table entry
  bool TopDown = false;       // rows stored top row first (uncompressed Windows bitmaps only)
};

// The header record: width, height (rows, always positive), bits per pixel.
struct TGbm {
  int32_t w = 0;
  int32_t h = 0;
  int32_t bpp = 0;
  TGbmPrivate priv;
};

// One palette entry.
struct TGbmRgb {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
};

// Largest pixel block the reader decodes (rows padded to 4 bytes): 256 MiB.
constexpr int64_t kGbmMaxDataBytes = 256ll << 20;

// Start and end of the kit; nothing to set up, kept for the calling order.
int32_t gbm_init();
void gbm_deinit();

// The format index for a file name by its extension: 0 for ".bmp" (any case), else
// GBM_ERR_NOT_SUPP. Only the extension selects the format.
int32_t gbm_guess_filetype(const char* FileName, int32_t* FileType);

// Reads and checks the file and info headers. The option text is accepted for the kit's calling
// form; the reader always keeps a 1-bit bitmap's two palette entries in file order ("inv").
int32_t gbm_read_header(const char* FileName, const TGbmSource& Fd, int32_t FileType, TGbm* Gbm,
                        const char* Options);

// 2^bpp entries (at most 256) into Rgb: those the file holds, the rest black.
int32_t gbm_read_palette(const TGbmSource& Fd, int32_t FileType, const TGbm* Gbm, TGbmRgb* Rgb);

// The pixel rows, bottom row first, each padded to a multiple of 4 bytes (gbm_data_size bytes):
// exactly the layout of a bottom-up DIB. RLE runs and deltas are clipped to the picture; pixels
// the data never sets are 0. GBM_ERR_READ when the data ends before it describes the page.
int32_t gbm_read_data(const TGbmSource& Fd, int32_t FileType, const TGbm* Gbm, uint8_t* Data);

// Bytes of one padded row and of all rows for a header gbm_read_header accepted.
int64_t gbm_row_bytes(const TGbm& Gbm);
int64_t gbm_data_size(const TGbm& Gbm);

}  // namespace UnitQvBmp
