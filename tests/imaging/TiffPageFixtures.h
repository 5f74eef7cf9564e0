// Pages with a deterministic pattern for the TIFF, fax and BMP tests, and pixel comparison.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "imaging/unitQvGraphic.h"

namespace qvtest {

using unitQvGraphic::TColorCount;
using unitQvGraphic::TQvGraphic;
using enum unitQvGraphic::TColorCount;

// Index (or TRgb) of pixel (x, y) of the pattern: bands, a diagonal and a frame, so a shifted,
// mirrored, inverted or repeated row shows. Smooth = a gradient, for lossy coding.
inline uint32_t PatternAt(TColorCount depth, int x, int y, bool smooth = false) {
  const int levels = depth == ccBW ? 2 : (depth == ccGray16 || depth == ccColor16) ? 16 : 256;
  if (depth == ccTrueColor) {
    if (smooth) return ((x * 2) & 0xFF) << 16 | ((y * 3) & 0xFF) << 8 | ((x + y) & 0xFF);
    return (((x * 37 + y * 11) & 0xFF) << 16) | (((x ^ y) & 0xFF) << 8) | ((y * 53) & 0xFF);
  }
  if (smooth) return static_cast<uint32_t>((x / 4) % levels);
  if (depth == ccBW) return (x == y || x == 0 || y == 0 || (x / 9 + y / 5) % 3 == 0) ? 0 : 1;
  return static_cast<uint32_t>((x * 7 + y * 3 + x * y) % levels);
}

template <class G>
void FillPattern(G& g, TColorCount depth, int w, int h, bool smooth = false) {
  g.NewImage(w, h, depth, nullptr, 200, 100);
  ASSERT_EQ(g.ErrorCode, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (depth == ccTrueColor)
        g.SetRGB(x, y, PatternAt(depth, x, y, smooth));
      else
        g.SetPaletteIndex(x, y, static_cast<uint8_t>(PatternAt(depth, x, y, smooth)));
    }
}

// Number of pixels whose visual colour differs by more than tolerance in a channel.
inline int64_t DifferentPixels(const TQvGraphic& a, const TQvGraphic& b, int tolerance = 0) {
  if (a.GetWidth() != b.GetWidth() || a.GetHeight() != b.GetHeight()) return -1;
  int64_t n = 0;
  for (int y = 0; y < a.GetHeight(); ++y)
    for (int x = 0; x < a.GetWidth(); ++x) {
      uint32_t p = a.GetRGB(x, y), q = b.GetRGB(x, y);
      for (int s = 0; s < 24; s += 8)
        if (std::abs(int((p >> s) & 0xFF) - int((q >> s) & 0xFF)) > tolerance) {
          ++n;
          break;
        }
    }
  return n;
}

}  // namespace qvtest
