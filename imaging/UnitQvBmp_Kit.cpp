// The bitmap-file reader. Every field comes from outside: each offset and size is checked
// against the bytes at hand before it is used, in 64-bit arithmetic.
#include "imaging/UnitQvBmp_Kit.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "imaging/UnitQvFaxCLink.h"

namespace UnitQvBmp {

namespace {

// The info header starts right after these 14 bytes, so offsets inside it are counted from there,
// while the pixel data offset is counted from the start of the file.
constexpr int32_t kFileHeaderSize = 14;

// Both readers put little-endian fields together byte by byte, so neither the alignment of the
// field nor the byte order of the machine matters: bytes 28 00 give 40.
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more shifted by
  // 24 would run into the sign bit.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

bool SupportedDepth(int32_t bpp) { return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 24; }

// The rows under construction: bottom row first, Stride bytes each.
struct TRows {
  uint8_t* Data;
  int64_t Stride;
  int32_t Width;
  int32_t Height;
  int32_t Bpp;  // 4 or 8
  void Put(int32_t x, int32_t y, uint8_t index) const {
    if (x < 0 || x >= Width || y < 0 || y >= Height) return;  // runs are clipped to the picture
    uint8_t* row = Data + y * Stride;
    if (Bpp == 8) {
      row[x] = index;
    } else {
      uint8_t& b = row[x / 2];
      // Two pixels share a byte, the even x in the high half. The other half is kept, so pixels
      // can be set in any order.
      b = (x % 2 == 0) ? static_cast<uint8_t>((b & 0x0F) | (index << 4)) : static_cast<uint8_t>((b & 0xF0) | (index & 0x0F));
    }
  }
};

// RLE8 (Bpp 8) and RLE4 (Bpp 4): pairs of count and value, or an escape after a 0 count: 0 end
// of line, 1 end of bitmap, 2 delta (dx, dy), n >= 3 an absolute run of n pixels padded to a
// 16-bit boundary.
int32_t DecodeRle(const uint8_t* p, size_t size, const TRows& rows) {
  size_t i = 0;
  // x keeps counting past the right edge, since only an escape resets it or changes the row. 64
  // bits hold the sum of however many runs a row gets.
  int64_t x = 0, y = 0;
  // k counts from the start of the run, not of the row. An RLE4 run of 5 with value 0x12 gives 1,
  // 2, 1, 2, 1 even when it starts at an odd x.
  auto pixelOfRun = [&](uint8_t value, int64_t k) -> uint8_t {
    if (rows.Bpp == 8) return value;
    return (k % 2 == 0) ? static_cast<uint8_t>(value >> 4) : static_cast<uint8_t>(value & 0x0F);
  };
  while (y < rows.Height) {
    // i never passes size, so this unsigned subtraction cannot wrap. Data that ends before the
    // last row or an end-of-bitmap escape is an error.
    if (size - i < 2) return GBM_ERR_READ;
    uint8_t count = p[i], value = p[i + 1];
    i += 2;
    if (count > 0) {
      for (int64_t k = 0; k < count; ++k, ++x)
        if (x < rows.Width) rows.Put(static_cast<int32_t>(x), static_cast<int32_t>(y), pixelOfRun(value, k));
      continue;
    }
    switch (value) {
      case 0:  // end of line
        x = 0;
        ++y;
        break;
      case 1:  // end of bitmap
        return GBM_ERR_OK;
      case 2: {  // delta
        if (size - i < 2) return GBM_ERR_READ;
        // Both distances are unsigned bytes, so a delta moves only right and towards later rows.
        // One that passes the last row ends the loop as a finished picture.
        x += p[i];
        y += p[i + 1];
        i += 2;
        break;
      }
      default: {  // absolute run of `value` pixels
        // Five RLE4 pixels take 3 bytes, padded to 4; five RLE8 pixels take 5, padded to 6.
        int64_t bytes = rows.Bpp == 8 ? value : (value + 1) / 2;
        int64_t padded = (bytes + 1) & ~int64_t{1};
        if (static_cast<int64_t>(size - i) < bytes) return GBM_ERR_READ;
        for (int64_t k = 0; k < value; ++k, ++x) {
          uint8_t index = rows.Bpp == 8 ? p[i + k] : pixelOfRun(p[i + k / 2], k);
          if (x < rows.Width) rows.Put(static_cast<int32_t>(x), static_cast<int32_t>(y), index);
        }
        // The pixels themselves must be there, but a missing pad byte at the very end is accepted.
        // The minimum keeps i within size.
        i += static_cast<size_t>(std::min<int64_t>(padded, static_cast<int64_t>(size - i)));
        break;
      }
    }
  }
  return GBM_ERR_OK;  // every row is done; what follows is ignored
}

}  // namespace

int32_t gbm_init() { return GBM_ERR_OK; }
void gbm_deinit() {}

int32_t gbm_guess_filetype(const char* FileName, int32_t* FileType) {
  if (!FileName || !FileType) return GBM_ERR_BAD_ARG;
  std::string name(FileName);
  size_t dot = name.find_last_of('.');
  if (dot == std::string::npos) return GBM_ERR_NOT_SUPP;
  std::string ext = name.substr(dot + 1);
  // Folds ASCII letters only, so the result does not depend on the locale.
  for (char& c : ext) c = static_cast<char>((c >= 'a' && c <= 'z') ? c - 32 : c);
  if (ext != "BMP") return GBM_ERR_NOT_SUPP;
  *FileType = 0;
  return GBM_ERR_OK;
}

int32_t gbm_read_header(const char* FileName, const TGbmSource& Fd, int32_t FileType, TGbm* Gbm,
                        const char* Options) {
  if (!Gbm || FileType != 0 || (!Fd.Data && Fd.Size > 0)) return GBM_ERR_BAD_ARG;
  *Gbm = TGbm{};
  const uint8_t* f = Fd.Data;
  const int64_t size = static_cast<int64_t>(Fd.Size);
  // 18 bytes reach to the end of the info header's size field, the last one read before the size
  // itself is known.
  if (size < kFileHeaderSize + 4) return GBM_ERR_READ;
  if (f[0] != 'B' || f[1] != 'M') return GBM_ERR_NOT_SUPP;  // bitmap arrays ("BA") and others
  TGbmPrivate priv;
  priv.DataOffset = Le32(f + 10);
  priv.HeaderSize = Le32(f + 14);
  const uint32_t hs = priv.HeaderSize;
  if (hs != 12 && !(hs >= 16 && hs <= 64) && hs != 108 && hs != 124) return GBM_ERR_BAD_HEADER;
  // From here on, reads below offset hs of the info header are inside the file. Each optional
  // field is read only if hs covers its last byte, such as 36 for the colour count at offset 32.
  if (kFileHeaderSize + static_cast<int64_t>(hs) > size) return GBM_ERR_READ;
  const uint8_t* h = f + kFileHeaderSize;
  int64_t width = 0, height = 0;
  int32_t bpp = 0;
  uint32_t colorsUsed = 0;
  if (hs == 12) {  // OS/2 1.x: 16-bit sizes, 3-byte colour table entries
    width = Le16(h + 4);
    height = Le16(h + 6);
    bpp = Le16(h + 10);
    priv.EntrySize = 3;
  } else {  // OS/2 2.0 and Windows: fields present as far as the header reaches
    width = static_cast<int32_t>(Le32(h + 4));
    height = static_cast<int32_t>(Le32(h + 8));
    bpp = Le16(h + 14);
    if (hs >= 20) priv.Compression = Le32(h + 16);
    if (hs >= 36) colorsUsed = Le32(h + 32);
    priv.EntrySize = 4;
  }
  if (height < 0) {
    // Negated in 64 bits, so the lowest 32-bit height, -2147483648, causes no overflow; the size
    // limit below then refuses it.
    height = -height;
    priv.TopDown = true;
  }
  if (!SupportedDepth(bpp)) return GBM_ERR_NOT_SUPP;
  if (priv.Compression == 1 && bpp != 8) return GBM_ERR_NOT_SUPP;
  if (priv.Compression == 2 && bpp != 4) return GBM_ERR_NOT_SUPP;
  if (priv.Compression > 2) return GBM_ERR_NOT_SUPP;  // bit fields, Huffman, RLE24, JPEG, PNG
  if (priv.TopDown && priv.Compression != 0) return GBM_ERR_BAD_HEADER;
  if (width < 1 || height < 1 || width > 0x7FFFFFFF / 32) return GBM_ERR_BAD_HEADER;
  // Rows are padded to 4 bytes: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4 units, so 16
  // bytes.
  const int64_t rowBytes = ((width * bpp + 31) / 32) * 4;
  // A row has at least 4 bytes, so this limit also keeps the height small enough for the 32-bit
  // field h.
  if (rowBytes * height > kGbmMaxDataBytes) return GBM_ERR_NOT_SUPP;

  priv.PaletteOffset = kFileHeaderSize + hs;
  const uint32_t full = bpp <= 8 ? (1u << bpp) : 0;
  // A colour count of 0 or one above 2^bpp means the full table. At 24 bits full is 0, so there
  // are no entries.
  priv.PaletteEntries = (colorsUsed >= 1 && colorsUsed <= full) ? colorsUsed : full;
  if (priv.DataOffset < priv.PaletteOffset || priv.DataOffset > size) return GBM_ERR_BAD_HEADER;
  // Entries that would lie in the pixel bits are not in the file.
  const int64_t roomForEntries = (static_cast<int64_t>(priv.DataOffset) - priv.PaletteOffset) / priv.EntrySize;
  // With a 12-byte header the table starts at 26; pixel bits at 32 leave 6 bytes, room for two
  // 3-byte entries.
  if (roomForEntries < priv.PaletteEntries) priv.PaletteEntries = static_cast<uint32_t>(roomForEntries);

  // The record is filled only after every check has passed; a refused header leaves it cleared.
  Gbm->w = static_cast<int32_t>(width);
  Gbm->h = static_cast<int32_t>(height);
  Gbm->bpp = bpp;
  Gbm->priv = priv;
  (void)FileName;
  (void)Options;
  return GBM_ERR_OK;
}

int32_t gbm_read_palette(const TGbmSource& Fd, int32_t FileType, const TGbm* Gbm, TGbmRgb* Rgb) {
  if (!Gbm || !Rgb || FileType != 0 || Gbm->bpp > 8) return GBM_ERR_BAD_ARG;
  const uint32_t full = 1u << Gbm->bpp;
  // Rgb must have room for 2^bpp entries. All are blackened first, so a short table leaves no
  // entry unset.
  for (uint32_t i = 0; i < full; ++i) Rgb[i] = TGbmRgb{};
  const TGbmPrivate& priv = Gbm->priv;
  UnitQvFaxCLink::gfAssert(priv.PaletteEntries <= full, priv.PaletteEntries);
  for (uint32_t i = 0; i < priv.PaletteEntries; ++i) {
    const int64_t at = priv.PaletteOffset + static_cast<int64_t>(i) * priv.EntrySize;
    if (at + 3 > static_cast<int64_t>(Fd.Size)) return GBM_ERR_READ;
    const uint8_t* e = Fd.Data + at;  // blue, green, red (, 0)
    Rgb[i] = TGbmRgb{e[2], e[1], e[0]};
  }
  return GBM_ERR_OK;
}

int64_t gbm_row_bytes(const TGbm& Gbm) { return ((static_cast<int64_t>(Gbm.w) * Gbm.bpp + 31) / 32) * 4; }
int64_t gbm_data_size(const TGbm& Gbm) { return gbm_row_bytes(Gbm) * Gbm.h; }

int32_t gbm_read_data(const TGbmSource& Fd, int32_t FileType, const TGbm* Gbm, uint8_t* Data) {
  if (!Gbm || !Data || FileType != 0) return GBM_ERR_BAD_ARG;
  const TGbmPrivate& priv = Gbm->priv;
  const int64_t stride = gbm_row_bytes(*Gbm);
  const int64_t total = stride * Gbm->h;
  UnitQvFaxCLink::gfAssert(total > 0 && total <= kGbmMaxDataBytes, total);
  UnitQvFaxCLink::gfAssert(priv.DataOffset <= Fd.Size, priv.DataOffset);
  const uint8_t* bits = Fd.Data + priv.DataOffset;
  // The assertion above must hold first, or this unsigned difference would wrap to a huge size.
  const size_t available = Fd.Size - priv.DataOffset;
  if (priv.Compression == 0) {
    if (static_cast<int64_t>(available) < total) return GBM_ERR_READ;
    if (!priv.TopDown) {
      std::memcpy(Data, bits, static_cast<size_t>(total));
    } else {
      // The first stored row is the top one and goes to the end of the buffer: with 3 rows, row 0
      // lands at index 2.
      for (int32_t r = 0; r < Gbm->h; ++r)
        std::memcpy(Data + (Gbm->h - 1 - r) * stride, bits + r * stride, static_cast<size_t>(stride));
    }
    return GBM_ERR_OK;
  }
  // Deltas and early line ends skip pixels without writing them, so the buffer has to be cleared
  // before decoding.
  std::memset(Data, 0, static_cast<size_t>(total));
  TRows rows{Data, stride, Gbm->w, Gbm->h, Gbm->bpp};
  return DecodeRle(bits, available, rows);
}

}  // namespace UnitQvBmp
