// GDI transfers and drawing: SetDIBitsToDevice, StretchDIBits, BitBlt, StretchBlt, PatBlt with
// the stretch modes and monochrome rules, and lines, rectangles, fills and ellipses.
// One-bit sources onto one- and 32-bit targets move whole bytes and rows.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "win/Errors.h"
#include "win/Gdi.h"
#include "win/GdiInternal.h"

namespace win {
using namespace gdi;
namespace {

// The source of a transfer: a view plus what its raw values mean.
struct Source {
  Surface s;
  bool monoDdb = false;     // raw 0/1 become the destination's text/background colours
  bool hasBk = false;       // a DC source: its background colour decides colour -> monochrome
  Bgr bk = 0xFFFFFF;
};

// Both rectangles are given in full. Run clips the destination itself and still maps each pixel
// from the unclipped origin, so clipping does not shift the picture.
struct Geometry {
  int dx, dy, dw, dh;  // destination rectangle (full, before clipping)
  int sx, sy, sw, sh;  // source rectangle, top-down coordinates
};

// Works on raw pixel values, so on palette surfaces it combines indexes, not colours. NOTSRCCOPY
// needs the mask because the complement sets bits above the pixel: at 1 bpp, ~0 & 1 gives 1. Any
// rop not listed yields the source value.
uint32_t RopApply(DWORD rop, uint32_t src, uint32_t dst, uint32_t mask) {
  switch (rop) {
    case NOTSRCCOPY:
      return ~src & mask;
    case SRCAND:
      return src & dst;
    case SRCPAINT:
      return src | dst;
    case SRCINVERT:
      return (src ^ dst) & mask;
    default:
      return src;
  }
}

// Raw destination values for every raw value of a source of at most 8 bits.
struct IndexMap {
  std::vector<uint32_t> value;
};

// Converts source pixels to raw destination values and writes them. The constructor prepares the
// colour mapping once, then Run picks between box averaging, whole-row copies and a per-pixel
// loop. It holds references to the source, the destination view and the DC state, so all three
// must outlive it.
class Transfer {
 public:
  Transfer(const Source& src, const Surface& dst, DcState& ddc) : src_(src), dst_(dst), ddc_(ddc) {
    // Shifting a 32-bit one by 32 is undefined, hence the separate case; a 4 bpp target gets 0xF.
    mask_ = dst.bpp >= 32 ? 0xFFFFFFFFu : ((1u << dst.bpp) - 1);
    // Must exist before the loop below, since Encode consults it while the map is filled.
    if (dst.bpp <= 8 && dst.colors) nearest_ = std::make_unique<NearestColor>(dst.colors, dst.ncolors);
    if (src.s.bpp <= 8) {
      int n = 1 << src.s.bpp;
      map_.resize(static_cast<size_t>(n));
      colors_.resize(static_cast<size_t>(n));
      for (int i = 0; i < n; ++i) {
        colors_[i] = SourceColor(static_cast<uint32_t>(i));
        // Between two monochrome bitmaps the bits pass unchanged. Going through the colours would
        // turn both 0 and 1 into 1 whenever the text and background colours are equal.
        map_[i] = (src.monoDdb && dst.monoDdb) ? static_cast<uint32_t>(i) : Encode(colors_[i]);
      }
    }
  }

  // Colour of a raw source value of a palette source.
  Bgr SourceColor(uint32_t raw) const {
    // A set bit takes the destination DC's background colour and a clear bit its text colour.
    // Without a colour table any nonzero value is white, and an index past the end of the table is
    // black.
    if (src_.monoDdb) return BgrFromColorRef(raw ? ddc_.bkColor : ddc_.textColor);
    if (!src_.s.colors) return raw ? 0xFFFFFF : 0;
    return raw < uint32_t(src_.s.ncolors) ? BgrFromQuad(src_.s.colors[raw]) : 0;
  }
  Bgr PixelColor(int x, int y) const {
    if (src_.s.bpp <= 8) return colors_[RawPixel(src_.s, x, y)];
    return ReadPixel(src_.s, x, y);
  }
  uint32_t Encode(Bgr c) {
    // On a monochrome target a pixel becomes 1 only when it equals the background colour exactly;
    // any other colour becomes 0. A source that is itself monochrome was coloured from the
    // destination DC, so it is compared with that DC's background. Other sources use their own,
    // which stays white for DIBs.
    if (dst_.monoDdb) {
      if (src_.monoDdb) return (c & 0xFFFFFF) == BgrFromColorRef(ddc_.bkColor) ? 1 : 0;
      return (c & 0xFFFFFF) == (src_.bk & 0xFFFFFF) ? 1 : 0;
    }
    if (nearest_) return nearest_->Index(c & 0xFFFFFF);
    return EncodeColor(dst_, c);
  }
  uint32_t RawFor(int x, int y) {
    if (src_.s.bpp <= 8) return map_[RawPixel(src_.s, x, y)];
    return Encode(ReadPixel(src_.s, x, y));
  }

  // Expects a source rectangle in top-down coordinates. Pixels whose sample falls outside the
  // source are left as they were, and so are those outside the clip.
  void Run(const Geometry& g, const RECT& clip, DWORD rop, int mode) {
    // Visible destination rectangle.
    int x0 = std::max<int>(g.dx, clip.left);
    // Summed in 64 bits because origin plus extent can exceed the int range before the clip limits
    // it.
    int x1 = static_cast<int>(std::min<int64_t>(int64_t(g.dx) + g.dw, clip.right));
    int y0 = std::max<int>(g.dy, clip.top);
    int y1 = static_cast<int>(std::min<int64_t>(int64_t(g.dy) + g.dh, clip.bottom));
    // An extent of zero or less also ends here, as the right edge then lies at or before the left
    // one, so the divisions below do not meet a zero.
    if (x0 >= x1 || y0 >= y1) return;
    // Source column and row of each visible destination pixel (centre sampling); -1 outside.
    colMap_.resize(static_cast<size_t>(x1 - x0));
    for (int x = x0; x < x1; ++x) {
      // Doubling the offset and adding one samples at the pixel's centre in whole numbers.
      // Stretching 2 columns to 4 gives 0, 0, 1, 1; shrinking 4 to 2 gives 1, 3; equal widths give
      // each column itself.
      int64_t s = g.sx + ((2 * (int64_t(x) - g.dx) + 1) * g.sw) / (2 * int64_t(g.dw));
      colMap_[x - x0] = (s >= 0 && s < src_.s.width) ? static_cast<int>(s) : -1;
    }
    bool shrink = mode == HALFTONE && (g.dw < g.sw || g.dh < g.sh);
    bool simple = rop == SRCCOPY;
    // With the whole source rectangle inside the source, no column maps to -1. Halftone and
    // FastRow index the source without checking and depend on this.
    bool inside = g.sx >= 0 && g.sy >= 0 && int64_t(g.sx) + g.sw <= src_.s.width && int64_t(g.sy) + g.sh <= src_.s.height;
    // Averaging applies to plain copies only. A shrink with another rop, or one reaching past the
    // source, falls through to point sampling.
    if (shrink && inside && simple) {
      Halftone(g, x0, x1, y0, y1);
      return;
    }
    bool oneToOne = g.dw == g.sw && g.dh == g.sh;
    int prevSrcY = -1;
    for (int y = y0; y < y1; ++y) {
      int64_t sy = g.sy + ((2 * (int64_t(y) - g.dy) + 1) * g.sh) / (2 * int64_t(g.dh));
      if (sy < 0 || sy >= src_.s.height) continue;
      // A destination row that samples the same source row as the one above is a copy of it.
      if (simple && inside && sy == prevSrcY && y > y0 && BytesAligned(x0, x1)) {
        CopyDestRow(y - 1, y, x0, x1);
        continue;
      }
      // Recorded only for rows that are actually drawn here; the copy above relies on row y - 1
      // already holding this source row.
      prevSrcY = static_cast<int>(sy);
      if (simple && inside && FastRow(static_cast<int>(sy), y, x0, x1, g, oneToOne)) continue;
      for (int x = x0; x < x1; ++x) {
        int sx = colMap_[x - x0];
        if (sx < 0) continue;
        uint32_t v = RawFor(sx, static_cast<int>(sy));
        // The destination is read only for a combining rop; a plain copy writes without looking at
        // it.
        if (!simple) v = RopApply(rop, v, RawPixel(dst_, x, y), mask_);
        WriteRaw(dst_, x, y, v);
      }
    }
  }

 private:
  // CopyDestRow moves whole bytes, so below 8 bpp the span must not share a byte with pixels
  // outside it. At 1 bpp, columns 8 to 16 qualify and 3 to 16 do not. Ending at the surface's
  // right edge is fine, since the rest of that byte is row padding.
  bool BytesAligned(int x0, int x1) const {
    if (dst_.bpp >= 8) return true;
    int ppb = 8 / dst_.bpp;
    return x0 % ppb == 0 && (x1 % ppb == 0 || x1 == dst_.width);
  }
  // The end is rounded up to a full byte: 13 one-bit pixels from column 0 copy 2 bytes.
  void CopyDestRow(int from, int to, int x0, int x1) {
    int64_t b0 = (int64_t(x0) * dst_.bpp) / 8, b1 = (int64_t(x1) * dst_.bpp + 7) / 8;
    std::memmove(dst_.Row(to) + b0, dst_.Row(from) + b0, static_cast<size_t>(b1 - b0));
  }

  // Whole-row paths. False when the row needs the general path.
  bool FastRow(int sy, int y, int x0, int x1, const Geometry& g, bool oneToOne) {
    const uint8_t* srow = src_.s.Row(sy);
    uint8_t* drow = dst_.Row(y);
    // The source column of the first visible pixel. At equal size the following columns are
    // consecutive, so this one start value is enough.
    int sx0 = colMap_[0];
    if (src_.s.bpp == 1 && dst_.bpp == 1) {
      uint32_t m0 = map_[0], m1 = map_[1];
      if (oneToOne) {
        CopyBits(drow, x0, srow, sx0, x1 - x0, m0, m1);
        return true;
      }
      StretchBits1(drow, x0, x1, srow, m0, m1);
      return true;
    }
    if (src_.s.bpp == 1 && dst_.bpp == 32) {
      uint32_t c[2] = {map_[0], map_[1]};
      auto* out = reinterpret_cast<uint32_t*>(drow) + x0;
      int n = x1 - x0;
      if (oneToOne) {
        Expand1To32(out, srow, sx0, n, c);
        return true;
      }
      for (int i = 0; i < n; ++i) {
        int s = colMap_[i];
        out[i] = c[(srow[s >> 3] >> (7 - (s & 7))) & 1];
      }
      return true;
    }
    // Raw values can be copied as bytes only if both sides read them the same way, which Identity
    // decides. memcpy also needs separate buffers; StretchBlt provides that by copying the source
    // when both DCs share a bitmap.
    if (oneToOne && src_.s.bpp == dst_.bpp && src_.s.bpp >= 8 && Identity()) {
      int bytes = src_.s.bpp / 8;
      std::memcpy(drow + int64_t(x0) * bytes, srow + int64_t(sx0) * bytes, size_t(x1 - x0) * bytes);
      return true;
    }
    if (src_.s.bpp <= 8 && dst_.bpp == 32) {
      auto* out = reinterpret_cast<uint32_t*>(drow) + x0;
      for (int i = 0; i < x1 - x0; ++i) out[i] = map_[RawPixel(src_.s, colMap_[i], sy)];
      return true;
    }
    // 24-bit pixels are stored blue, green, red, so bytes 10 20 30 (hex) become 0x302010. That
    // matches the target only when it has no masks or its red mask is 0xFF0000.
    if (src_.s.bpp == 24 && dst_.bpp == 32 && !dst_.monoDdb && (!dst_.masks[0] || dst_.masks[0] == 0xFF0000)) {
      auto* out = reinterpret_cast<uint32_t*>(drow) + x0;
      for (int i = 0; i < x1 - x0; ++i) {
        const uint8_t* p = srow + 3 * int64_t(colMap_[i]);
        out[i] = uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
      }
      return true;
    }
    (void)g;
    return false;
  }

  // Called with equal depths on both sides. Palette sources qualify when each index encodes to
  // itself, that is, when the two colour tables agree for every source value.
  bool Identity() const {
    if (src_.s.bpp <= 8) {
      for (size_t i = 0; i < map_.size(); ++i)
        if (map_[i] != i) return false;
      return true;
    }
    if (dst_.monoDdb) return false;
    if (src_.s.bpp == 24) return true;
    // No masks means the default layout. A 16-bit surface that carries masks does not count as
    // standard, so it takes the per-pixel path, which decodes and encodes each colour.
    auto standard = [](const Surface& s) { return !s.masks[0] || (s.bpp == 32 && s.masks[0] == 0xFF0000 && s.masks[2] == 0xFF); };
    return standard(src_.s) && standard(dst_);
  }

  // Copies n bits from src (from bit sx) to dst (from bit dx), mapping 0 -> m0 and 1 -> m1.
  // Works a destination byte at a time; a source byte is read only when its bits are needed.
  static void CopyBits(uint8_t* dst, int dx, const uint8_t* src, int sx, int n, uint32_t m0, uint32_t m1) {
    m0 &= 1;
    m1 &= 1;
    bool invert = m0 == 1 && m1 == 0;
    // Both source values can map to the same bit, for example when two colours share one nearest
    // index. The source is then irrelevant and not read. Otherwise the mapping is either straight
    // or inverted.
    bool fill = m0 == m1;
    int end = dx + n;
    for (int d = dx; d < end;) {
      int off = d & 7;
      int take = std::min(8 - off, end - d);
      // Selects the bits of this byte that belong to the span. With dx = 3 and n = 10 the first
      // byte takes 5 bits with mask 0x1F and the second takes 5 bits with mask 0xF8. Bits outside
      // the mask keep their old value.
      uint8_t mask = static_cast<uint8_t>((0xFF >> off) & (0xFF << (8 - off - take)));
      uint8_t v;
      if (fill) {
        v = m0 ? 0xFF : 0x00;
      } else {
        int s = sx + (d - dx);
        int byte = s >> 3, sh = s & 7;
        uint8_t hi = static_cast<uint8_t>(src[byte] << sh);
        // The needed bits may straddle two source bytes. With s = 6 and take = 5 they run from bit
        // 6 to 10, so the next byte is read too. When they end within the first byte the next one
        // is not touched, which avoids reading past the end of the row.
        uint8_t lo = (sh && ((s + take - 1) >> 3) > byte) ? static_cast<uint8_t>(src[byte + 1] >> (8 - sh)) : 0;
        v = static_cast<uint8_t>(static_cast<uint8_t>(hi | lo) >> off);
        if (invert) v = static_cast<uint8_t>(~v);
      }
      dst[d >> 3] = static_cast<uint8_t>((dst[d >> 3] & ~mask) | (v & mask));
      d += take;
    }
  }

  // Source bits are picked through colMap_. Single bits are written up to a byte boundary of the
  // destination, then whole bytes, then the remaining bits, so neighbours in the partly covered
  // first and last bytes survive.
  void StretchBits1(uint8_t* drow, int x0, int x1, const uint8_t* srow, uint32_t m0, uint32_t m1) {
    m0 &= 1;
    m1 &= 1;
    int x = x0;
    for (; x < x1 && (x & 7); ++x) {
      int s = colMap_[x - x0];
      uint32_t v = ((srow[s >> 3] >> (7 - (s & 7))) & 1) ? m1 : m0;
      WriteBit(drow, x, v);
    }
    for (; x + 8 <= x1; x += 8) {
      uint8_t b = 0;
      for (int k = 0; k < 8; ++k) {
        int s = colMap_[x + k - x0];
        uint32_t v = ((srow[s >> 3] >> (7 - (s & 7))) & 1) ? m1 : m0;
        b = static_cast<uint8_t>(b | (v << (7 - k)));
      }
      // All eight pixels lie within the span, so the byte is stored without merging the old
      // content.
      drow[x >> 3] = b;
    }
    for (; x < x1; ++x) {
      int s = colMap_[x - x0];
      uint32_t v = ((srow[s >> 3] >> (7 - (s & 7))) & 1) ? m1 : m0;
      WriteBit(drow, x, v);
    }
  }
  static void WriteBit(uint8_t* row, int x, uint32_t v) {
    uint8_t bit = static_cast<uint8_t>(0x80 >> (x & 7));
    row[x >> 3] = v ? (row[x >> 3] | bit) : (row[x >> 3] & static_cast<uint8_t>(~bit));
  }

  // The leading loop aligns the source bit position, not the destination, because the table is
  // indexed by whole source bytes.
  void Expand1To32(uint32_t* out, const uint8_t* src, int sx, int n, const uint32_t c[2]) {
    int i = 0;
    for (; i < n && ((sx + i) & 7); ++i) {
      int s = sx + i;
      out[i] = c[(src[s >> 3] >> (7 - (s & 7))) & 1];
    }
    if (i + 8 <= n) {
      // Built on the first run that covers a full source byte, then kept for the following rows.
      // That is valid because c comes from map_, which does not change after construction. Byte
      // 0x81 expands to c[1], six times c[0], then c[1].
      if (!table_) {
        table_ = std::make_unique<std::array<std::array<uint32_t, 8>, 256>>();
        for (int b = 0; b < 256; ++b)
          for (int k = 0; k < 8; ++k) (*table_)[b][k] = c[(b >> (7 - k)) & 1];
      }
      const uint8_t* p = src + ((sx + i) >> 3);
      for (; i + 8 <= n; i += 8) std::memcpy(out + i, (*table_)[*p++].data(), 32);
    }
    for (; i < n; ++i) {
      int s = sx + i;
      out[i] = c[(src[s >> 3] >> (7 - (s & 7))) & 1];
    }
  }

  // HALFTONE shrink: each destination pixel is the mean colour of its source box, then the
  // nearest colour of the destination.
  void Halftone(const Geometry& g, int x0, int x1, int y0, int y1) {
    int n = x1 - x0;
    std::vector<int> bx0(static_cast<size_t>(n)), bx1(static_cast<size_t>(n));
    for (int x = x0; x < x1; ++x) {
      int a, b;
      if (g.dw < g.sw) {
        // Each box ends where the next begins, so no source column is skipped or counted twice.
        // Shrinking 10 columns to 4 gives 0-2, 2-5, 5-7 and 7-10, with the end left out.
        a = g.sx + static_cast<int>(((int64_t(x) - g.dx) * g.sw) / g.dw);
        b = g.sx + static_cast<int>(((int64_t(x) - g.dx + 1) * g.sw) / g.dw);
        b = std::max(b, a + 1);
      } else {
        a = colMap_[x - x0];
        b = a + 1;
      }
      bx0[x - x0] = a;
      bx1[x - x0] = b;
    }
    // Box positions grow with x, so the first start and the last end bound every column the
    // visible part needs.
    int sxLo = bx0.front(), sxHi = bx1.back();
    int span = sxHi - sxLo;
    bool mono = src_.s.bpp == 1;
    // For one-bit sources accR counts set bits rather than red, and the other two stay empty. A
    // row adds at most 255 to a column, so 32 bits are enough for 16,843,009 rows in one box.
    std::vector<uint32_t> accR(static_cast<size_t>(span)), accG, accB;
    if (!mono) {
      accG.resize(static_cast<size_t>(span));
      accB.resize(static_cast<size_t>(span));
    }
    Bgr c0 = mono ? colors_[0] : 0, c1 = mono ? colors_[1] : 0;
    std::vector<uint32_t> lut;
    uint64_t lutCount = 0;
    for (int y = y0; y < y1; ++y) {
      int ya, yb;
      if (g.dh < g.sh) {
        ya = g.sy + static_cast<int>(((int64_t(y) - g.dy) * g.sh) / g.dh);
        yb = std::max<int>(g.sy + static_cast<int>(((int64_t(y) - g.dy + 1) * g.sh) / g.dh), ya + 1);
      } else {
        ya = g.sy + static_cast<int>(((2 * (int64_t(y) - g.dy) + 1) * g.sh) / (2 * int64_t(g.dh)));
        yb = ya + 1;
      }
      std::fill(accR.begin(), accR.end(), 0);
      if (!mono) {
        std::fill(accG.begin(), accG.end(), 0);
        std::fill(accB.begin(), accB.end(), 0);
      }
      for (int sy = ya; sy < yb; ++sy) {
        const uint8_t* row = src_.s.Row(sy);
        if (mono) {
          // Set bits counted eight at a time through a byte table.
          const auto& bitsOf = BitTable();
          int i = 0;
          for (; i < span && ((sxLo + i) & 7); ++i) {
            int s = sxLo + i;
            accR[i] += (row[s >> 3] >> (7 - (s & 7))) & 1;
          }
          for (; i + 8 <= span; i += 8) {
            const uint32_t* t = bitsOf[row[(sxLo + i) >> 3]].data();
            uint32_t* a = accR.data() + i;
            for (int k = 0; k < 8; ++k) a[k] += t[k];
          }
          for (; i < span; ++i) {
            int s = sxLo + i;
            accR[i] += (row[s >> 3] >> (7 - (s & 7))) & 1;
          }
        } else {
          for (int i = 0; i < span; ++i) {
            Bgr c = PixelColor(sxLo + i, sy);
            accR[i] += (c >> 16) & 0xFF;
            accG[i] += (c >> 8) & 0xFF;
            accB[i] += c & 0xFF;
          }
        }
      }
      int rows = yb - ya;
      for (int x = x0; x < x1; ++x) {
        int a = bx0[x - x0] - sxLo, b = bx1[x - x0] - sxLo;
        uint64_t count = uint64_t(b - a) * uint64_t(rows);
        uint64_t r = 0, gg = 0, bb = 0;
        if (mono) {
          uint64_t ones = 0;
          for (int i = a; i < b; ++i) ones += accR[i];
          // The result depends only on how many of the box's pixels are set: look it up.
          if (count <= 4096) {
            if (count != lutCount) {
              // The table fits one box size only. Boxes of 2 and 3 columns have different counts,
              // so it is refilled when the count changes; the initial 0 matches no box, as each
              // has at least one pixel.
              lutCount = count;
              lut.resize(count + 1);
              for (uint64_t k = 0; k <= count; ++k) lut[k] = Encode(MonoMean(c0, c1, k, count));
            }
            WriteRaw(dst_, x, y, lut[ones]);
            continue;
          }
          uint64_t zeros = count - ones;
          r = ones * ((c1 >> 16) & 0xFF) + zeros * ((c0 >> 16) & 0xFF);
          gg = ones * ((c1 >> 8) & 0xFF) + zeros * ((c0 >> 8) & 0xFF);
          bb = ones * (c1 & 0xFF) + zeros * (c0 & 0xFF);
        } else {
          for (int i = a; i < b; ++i) {
            r += accR[i];
            gg += accG[i];
            bb += accB[i];
          }
        }
        // Adding half the count rounds to nearest: a sum of 5 over 2 pixels gives (5 + 1) / 2 = 3,
        // not 2.
        Bgr c = Bgr((r + count / 2) / count) << 16 | Bgr((gg + count / 2) / count) << 8 | Bgr((bb + count / 2) / count);
        WriteRaw(dst_, x, y, Encode(c));
      }
    }
  }

  // Must round like the direct computation in Halftone, so that small and large boxes give
  // matching colours. With black for 0 and white for 1, one set pixel of four gives (255 + 2) / 4
  // = 64 per channel.
  static Bgr MonoMean(Bgr c0, Bgr c1, uint64_t ones, uint64_t count) {
    uint64_t zeros = count - ones;
    auto channel = [&](int shift) {
      uint64_t v = ones * ((c1 >> shift) & 0xFF) + zeros * ((c0 >> shift) & 0xFF);
      return Bgr((v + count / 2) / count) << shift;
    };
    return channel(16) | channel(8) | channel(0);
  }
  // Built once on first use and shared by all transfers. Entry 0xA0 holds 1, 0, 1, 0, 0, 0, 0, 0,
  // leftmost pixel first.
  static const std::array<std::array<uint32_t, 8>, 256>& BitTable() {
    static const auto table = [] {
      std::array<std::array<uint32_t, 8>, 256> t{};
      for (int b = 0; b < 256; ++b)
        for (int k = 0; k < 8; ++k) t[b][k] = (b >> (7 - k)) & 1;
      return t;
    }();
    return table;
  }

  const Source& src_;
  const Surface& dst_;
  DcState& ddc_;
  uint32_t mask_;
  std::unique_ptr<NearestColor> nearest_;
  // Raw destination value for each raw source value; empty for sources above 8 bpp, as is colors_.
  std::vector<uint32_t> map_;
  std::vector<Bgr> colors_;
  // Source column per visible destination column, indexed from the clipped left edge and refilled
  // by each Run.
  std::vector<int> colMap_;
  std::unique_ptr<std::array<std::array<uint32_t, 8>, 256>> table_;
};

// A view over caller DIB bits described by a BITMAPINFO (colour table or masks after the header).
bool DibView(const BITMAPINFO* info, const void* bits, Surface& s, std::vector<RGBQUAD>& table) {
  if (!info || !bits || info->bmiHeader.biSize < 40) return false;
  const auto& h = info->bmiHeader;
  int bpp = h.biBitCount;
  // INT32_MIN is refused because the negation below would overflow.
  if (!(bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32) || h.biWidth < 1 || h.biHeight == 0 ||
      h.biHeight == INT32_MIN)
    return false;
  if (!(h.biCompression == BI_RGB || (h.biCompression == BI_BITFIELDS && (bpp == 16 || bpp == 32)))) return false;
  int height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
  // DIB rows are padded to four bytes: 10 pixels at 1 bpp take 4 bytes, 5 pixels at 24 bpp take
  // 16.
  int64_t stride = ((int64_t(h.biWidth) * bpp + 31) / 32) * 4;
  const auto* after = reinterpret_cast<const uint8_t*>(info) + h.biSize;
  s.width = h.biWidth;
  s.height = height;
  s.bpp = bpp;
  auto* base = static_cast<uint8_t*>(const_cast<void*>(bits));
  if (h.biHeight < 0) {
    s.top = base;
    s.step = stride;
  } else {
    // A positive height means the bottom row is stored first. Starting at the last stored row and
    // stepping backwards lets the rest of the code treat every view as top-down.
    s.top = base + int64_t(height - 1) * stride;
    s.step = -stride;
  }
  if (bpp <= 8) {
    // A colour count of zero, or one too large for the depth, stands for the full table of 2^bpp
    // entries.
    uint32_t n = h.biClrUsed && h.biClrUsed <= (1u << bpp) ? h.biClrUsed : (1u << bpp);
    table.assign(reinterpret_cast<const RGBQUAD*>(after), reinterpret_cast<const RGBQUAD*>(after) + n);
    s.colors = table.data();
    s.ncolors = static_cast<int>(n);
  } else if (h.biCompression == BI_BITFIELDS) {
    std::memcpy(s.masks, after, sizeof s.masks);
  }
  return true;
}

// target is set only when dc was found, so testing target alone covers both failures.
struct DestRef {
  DcState* dc = nullptr;
  BitmapObj* target = nullptr;
};
DestRef Dest(HDC dc) {
  DestRef r;
  r.dc = FindDc(dc);
  if (r.dc) r.target = Target(*r.dc);
  if (r.dc && !r.target) SetLastError(ERROR_INVALID_HANDLE);
  return r;
}

}  // namespace

int SetDIBitsToDevice(HDC dc, int xDest, int yDest, DWORD width, DWORD height, int xSrc, int ySrc, UINT startScan,
                      UINT scanLines, const void* bits, const BITMAPINFO* info, UINT usage) {
  auto d = Dest(dc);
  if (!d.target) return 0;
  Source src;
  std::vector<RGBQUAD> table;
  if (!DibView(info, bits, src.s, table) || usage != DIB_RGB_COLORS || startScan != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Only the rows the caller supplied exist: the bottom scanLines of a bottom-up DIB.
  int rows = std::min<int>(static_cast<int>(scanLines), src.s.height);
  bool bottomUp = info->bmiHeader.biHeight > 0;
  if (bottomUp) {
    // Rows above the supplied band are not there; shrink the view to the band.
    int missing = src.s.height - rows;
    // The step is negative here, so top moves down to the highest row supplied. With 40 of 100
    // scan lines it goes from stored row 99 to 39. Drawing all 100 rows from ySrc 0 then starts at
    // source row -60, so the first 60 destination rows are left alone and the band lands in the
    // last 40.
    src.s.top += int64_t(missing) * src.s.step;
    src.s.height = rows;
    ySrc = src.s.height - ySrc - static_cast<int>(height);  // from the bottom-left corner
  } else {
    src.s.height = rows;
  }
  Surface dst = d.target->View();
  Geometry g{xDest, yDest, static_cast<int>(width), static_cast<int>(height), xSrc, ySrc, static_cast<int>(width),
             static_cast<int>(height)};
  if (g.dw <= 0 || g.dh <= 0) return 0;
  Transfer t(src, dst, *d.dc);
  t.Run(g, DrawBounds(*d.dc, *d.target), SRCCOPY, COLORONCOLOR);
  // Reports the scan lines accepted from the caller, not how many were visible after clipping.
  return rows;
}

int StretchDIBits(HDC dc, int xDest, int yDest, int destWidth, int destHeight, int xSrc, int ySrc, int srcWidth,
                  int srcHeight, const void* bits, const BITMAPINFO* info, UINT usage, DWORD rop) {
  auto d = Dest(dc);
  if (!d.target) return GDI_ERROR;
  Source src;
  std::vector<RGBQUAD> table;
  if (!DibView(info, bits, src.s, table) || usage != DIB_RGB_COLORS || destWidth <= 0 || destHeight <= 0 ||
      srcWidth <= 0 || srcHeight <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return GDI_ERROR;
  }
  // Turns a distance from the bottom into one from the top: height 100, ySrc 10 and srcHeight 20
  // give 70, so rows 70 to 89 are read.
  if (info->bmiHeader.biHeight > 0) ySrc = src.s.height - ySrc - srcHeight;
  Surface dst = d.target->View();
  Geometry g{xDest, yDest, destWidth, destHeight, xSrc, ySrc, srcWidth, srcHeight};
  Transfer t(src, dst, *d.dc);
  t.Run(g, DrawBounds(*d.dc, *d.target), rop, d.dc->stretchMode);
  return src.s.height;
}

BOOL StretchBlt(HDC dest, int x, int y, int width, int height, HDC srcDc, int xSrc, int ySrc, int srcWidth,
                int srcHeight, DWORD rop) {
  auto d = Dest(dest);
  if (!d.target) return FALSE;
  auto s = Dest(srcDc);
  if (!s.target) return FALSE;
  if (width <= 0 || height <= 0 || srcWidth <= 0 || srcHeight <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Source src;
  src.s = s.target->View();
  src.monoDdb = s.target->monoDdb;
  src.hasBk = true;
  // Used when a colour source goes to a monochrome target; the colours of a monochrome source come
  // from the destination DC instead.
  src.bk = BgrFromColorRef(s.dc->bkColor);
  // A transfer within one bitmap reads a copy of the source.
  std::vector<uint8_t> copy;
  // Without it, moving an image down by one row would read rows already overwritten and smear the
  // first row over the rest. The offset keeps top at the same row of the copy, and step stays
  // valid because the layout is identical.
  if (s.target == d.target) {
    copy.assign(s.target->bits, s.target->bits + s.target->bytes);
    int64_t offset = src.s.top - s.target->bits;
    src.s.top = copy.data() + offset;
  }
  Surface dst = d.target->View();
  Geometry g{x, y, width, height, xSrc, ySrc, srcWidth, srcHeight};
  Transfer t(src, dst, *d.dc);
  bool same = width == srcWidth && height == srcHeight;
  t.Run(g, DrawBounds(*d.dc, *d.target), rop, same ? COLORONCOLOR : d.dc->stretchMode);
  return TRUE;
}

BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC src, int xSrc, int ySrc, DWORD rop) {
  // These operations use no source, so src is not looked up and may be a null handle.
  if (rop == PATCOPY || rop == BLACKNESS || rop == WHITENESS || rop == DSTINVERT)
    return PatBlt(dest, x, y, width, height, rop);
  return StretchBlt(dest, x, y, width, height, src, xSrc, ySrc, width, height, rop);
}

BOOL PatBlt(HDC dc, int x, int y, int width, int height, DWORD rop) {
  auto d = Dest(dc);
  if (!d.target) return FALSE;
  Surface s = d.target->View();
  RECT b = DrawBounds(*d.dc, *d.target);
  int x0 = std::max<int>(x, b.left), x1 = static_cast<int>(std::min<int64_t>(int64_t(x) + width, b.right));
  int y0 = std::max<int>(y, b.top), y1 = static_cast<int>(std::min<int64_t>(int64_t(y) + height, b.bottom));
  uint32_t v = 0;
  if (rop == WHITENESS) v = EncodeColor(s, 0xFFFFFF);
  if (rop == BLACKNESS) v = EncodeColor(s, 0);
  if (rop == PATCOPY) {
    auto* brush = Find<BrushObj>(d.dc->brush, Kind::Brush);
    // A null brush, or none found, paints nothing and still counts as success.
    if (!brush || brush->style == BS_NULL) return TRUE;
    v = EncodeColor(s, BgrFromColorRef(brush->color));
  }
  uint32_t mask = s.bpp >= 32 ? 0xFFFFFFFFu : ((1u << s.bpp) - 1);
  for (int yy = y0; yy < y1; ++yy) {
    if (rop == DSTINVERT) {
      // Inverts the raw value: on a palette surface that is the index, so the resulting colour
      // depends on the table.
      for (int xx = x0; xx < x1; ++xx) WriteRaw(s, xx, yy, ~RawPixel(s, xx, yy) & mask);
    } else {
      FillSpan(s, yy, x0, x1, v);
    }
  }
  return TRUE;
}

// --- Lines and shapes --------------------------------------------------------------------------

namespace {

// Pen dash patterns (on, off, ...) in pixels.
const std::vector<int>& Pattern(int style) {
  static const std::vector<int> solid{};
  static const std::vector<int> dash{18, 6};
  static const std::vector<int> dot{3, 3};
  static const std::vector<int> dashDot{9, 6, 3, 6};
  static const std::vector<int> dashDotDot{9, 3, 3, 3, 3, 3};
  switch (style) {
    case PS_DASH:
      return dash;
    case PS_DOT:
      return dot;
    case PS_DASHDOT:
      return dashDot;
    case PS_DASHDOTDOT:
      return dashDotDot;
  }
  return solid;
}

// Carries the target view and its clip; both methods clip for themselves, so callers may pass
// coordinates outside the surface.
struct Painter {
  Surface s;
  RECT clip;
  void Plot(int x, int y, uint32_t v, int width) const {
    // Centres the square pen on the point. Width 3 covers x - 1 to x + 1; an even width leans
    // right and down, so width 2 covers x and x + 1.
    int lo = -(width - 1) / 2;
    for (int yy = y + lo; yy < y + lo + width; ++yy) {
      if (yy < clip.top || yy >= clip.bottom) continue;
      int a = std::max<int>(x + lo, clip.left), b = std::min<int>(x + lo + width, clip.right);
      if (a < b) FillSpan(s, yy, a, b, v);
    }
  }
  void Span(int y, int x0, int x1, uint32_t v) const {
    if (y < clip.top || y >= clip.bottom) return;
    x0 = std::max<int>(x0, clip.left);
    x1 = std::min<int>(x1, clip.right);
    FillSpan(s, y, x0, x1, v);
  }
};

// Bresenham from (x0, y0) towards (x1, y1), the end pixel left out. The gaps of a styled pen
// take the background colour when the background mode is OPAQUE.
void Line(const Painter& p, int x0, int y0, int x1, int y1, const PenObj& pen, const DcState& dc) {
  if (pen.style == PS_NULL) return;
  uint32_t v = EncodeColor(p.s, BgrFromColorRef(pen.color));
  uint32_t gap = EncodeColor(p.s, BgrFromColorRef(dc.bkColor));
  bool paintGaps = dc.bkMode == OPAQUE;
  // Only pens of width 1 are dashed; wider ones are drawn solid. The pattern restarts with each
  // call, so every side of a rectangle begins with a dash.
  const auto& pattern = pen.width == 1 ? Pattern(pen.style) : Pattern(PS_SOLID);
  int dx = std::abs(x1 - x0), dy = -std::abs(y1 - y0);
  int stepX = x0 < x1 ? 1 : -1, stepY = y0 < y1 ? 1 : -1;
  int err = dx + dy;
  size_t seg = 0;
  int left = pattern.empty() ? 0 : pattern[0];
  int x = x0, y = y0;
  // A line of zero length draws nothing. From (0, 0) to (4, 2) err starts at 4 - 2 = 2 and the
  // plotted pixels are (0, 0), (1, 1), (2, 1) and (3, 2).
  while (!(x == x1 && y == y1)) {
    bool on = pattern.empty() || (seg % 2 == 0);
    if (on)
      p.Plot(x, y, v, pen.width);
    else if (paintGaps)
      p.Plot(x, y, gap, 1);
    // left counts the pixels remaining in the current segment; even segments are dashes and odd
    // ones gaps.
    if (!pattern.empty() && --left == 0) {
      seg = (seg + 1) % pattern.size();
      left = pattern[seg];
    }
    int e2 = 2 * err;
    if (e2 >= dy) {
      err += dy;
      x += stepX;
    }
    if (e2 <= dx) {
      err += dx;
      y += stepY;
    }
  }
}

struct Shape {
  DcState* dc = nullptr;
  BitmapObj* target = nullptr;
  Painter painter;
  PenObj* pen = nullptr;
  BrushObj* brush = nullptr;
};
// Resolves what a drawing call needs and fails unless the DC has a target, a pen and a brush.
// After it returns true, callers use pen and brush without null checks.
bool Begin(HDC h, Shape& sh) {
  auto d = Dest(h);
  if (!d.target) return false;
  sh.dc = d.dc;
  sh.target = d.target;
  sh.painter.s = d.target->View();
  sh.painter.clip = DrawBounds(*d.dc, *d.target);
  sh.pen = Find<PenObj>(d.dc->pen, Kind::Pen);
  sh.brush = Find<BrushObj>(d.dc->brush, Kind::Brush);
  return sh.pen && sh.brush;
}

// Orders the corners only; right and bottom remain exclusive.
void Normalize(int& l, int& t, int& r, int& b) {
  if (r < l) std::swap(l, r);
  if (b < t) std::swap(t, b);
}

}  // namespace

BOOL MoveToEx(HDC dc, int x, int y, POINT* previous) {
  auto* s = FindDc(dc);
  if (!s) return FALSE;
  if (previous) *previous = s->pos;
  s->pos = {x, y};
  return TRUE;
}

BOOL LineTo(HDC dc, int x, int y) {
  Shape sh;
  if (!Begin(dc, sh)) return FALSE;
  Line(sh.painter, sh.dc->pos.x, sh.dc->pos.y, x, y, *sh.pen, *sh.dc);
  // The position advances even if a null pen drew nothing.
  sh.dc->pos = {x, y};
  return TRUE;
}

BOOL Rectangle(HDC dc, int left, int top, int right, int bottom) {
  Shape sh;
  if (!Begin(dc, sh)) return FALSE;
  Normalize(left, top, right, bottom);
  if (right - left < 1 || bottom - top < 1) return TRUE;
  bool outline = sh.pen->style != PS_NULL;
  // The fill comes before the outline, so a wide pen covers it. For 0, 0, 10, 10 the outline lies
  // on 0 and 9 and the fill spans 1 to 8, or 0 to 8 with a null pen.
  if (sh.brush->style != BS_NULL) {
    uint32_t v = EncodeColor(sh.painter.s, BgrFromColorRef(sh.brush->color));
    int inset = outline ? 1 : 0;
    // A null pen leaves the right and bottom edge out too: the filled area is one pixel smaller.
    for (int y = top + inset; y < bottom - 1; ++y) sh.painter.Span(y, left + inset, right - 1, v);
  }
  if (outline) {
    int r = right - 1, b = bottom - 1;
    if (r == left || b == top) {  // a one-pixel-wide rectangle is a line
      PenObj pen = *sh.pen;
      Line(sh.painter, left, top, r, b, pen, *sh.dc);
      // Line leaves out its end pixel, so it is added here; for a 1 by 1 rectangle this is the
      // only pixel drawn.
      sh.painter.Plot(r, b, EncodeColor(sh.painter.s, BgrFromColorRef(pen.color)), pen.width);
    } else {
      // The four sides form a closed chain: each omits its end corner, which the next side starts
      // with.
      Line(sh.painter, left, top, r, top, *sh.pen, *sh.dc);
      Line(sh.painter, r, top, r, b, *sh.pen, *sh.dc);
      Line(sh.painter, r, b, left, b, *sh.pen, *sh.dc);
      Line(sh.painter, left, b, left, top, *sh.pen, *sh.dc);
    }
  }
  return TRUE;
}

int FillRect(HDC dc, const RECT* rect, HBRUSH brushHandle) {
  Shape sh;
  if (!rect || !Begin(dc, sh)) return 0;
  auto* brush = Find<BrushObj>(brushHandle.id, Kind::Brush);
  if (!brush) return 0;
  // A null brush is a success that paints nothing. The brush comes from the argument, not from the
  // DC.
  if (brush->style == BS_NULL) return 1;
  uint32_t v = EncodeColor(sh.painter.s, BgrFromColorRef(brush->color));
  for (int y = rect->top; y < rect->bottom; ++y) sh.painter.Span(y, rect->left, rect->right, v);
  return 1;
}

BOOL Ellipse(HDC dc, int left, int top, int right, int bottom) {
  Shape sh;
  if (!Begin(dc, sh)) return FALSE;
  Normalize(left, top, right, bottom);
  int w = right - left, h = bottom - top;
  // An empty box returns before the radii are used as divisors.
  if (w < 1 || h < 1) return TRUE;
  double rx = w / 2.0, ry = h / 2.0, cx = left + rx, cy = top + ry;
  // A pixel belongs to the ellipse if its centre does. In a 4 by 4 box, pixel (0, 0) gives 0.75² +
  // 0.75² = 1.125 and is out, while (1, 0) gives 0.625 and is in.
  auto inside = [&](int x, int y) {
    if (x < left || x >= right || y < top || y >= bottom) return false;
    double u = (x + 0.5 - cx) / rx, v = (y + 0.5 - cy) / ry;
    return u * u + v * v <= 1.0;
  };
  uint32_t fill = EncodeColor(sh.painter.s, BgrFromColorRef(sh.brush->color));
  uint32_t line = EncodeColor(sh.painter.s, BgrFromColorRef(sh.pen->color));
  bool outline = sh.pen->style != PS_NULL;
  for (int y = top; y < bottom; ++y)
    for (int x = left; x < right; ++x) {
      if (!inside(x, y)) continue;
      // An inside pixel with an outside neighbour above, below, left or right is outline. With a
      // null pen such pixels take the fill instead.
      bool edge = !inside(x - 1, y) || !inside(x + 1, y) || !inside(x, y - 1) || !inside(x, y + 1);
      if (edge && outline)
        sh.painter.Plot(x, y, line, 1);
      else if (sh.brush->style != BS_NULL)
        sh.painter.Plot(x, y, fill, 1);
    }
  return TRUE;
}

}  // namespace win
