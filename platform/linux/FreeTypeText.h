// Font files and glyph rendering for the GDI text calls: faces found through fontconfig,
// monochrome glyphs rendered by FreeType, cached per face and pixel size.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qvlinux {

// One rendered glyph: 1 bit per pixel, most significant bit first, rows of `pitch` bytes.
struct Glyph {
  int left = 0;     // pixels from the pen position to the first column
  int top = 0;      // pixels from the baseline up to the first row
  int width = 0;
  int rows = 0;
  int pitch = 0;
  int advance = 0;  // pixels to the next pen position
  std::vector<uint8_t> bits;
};

struct FaceMetrics {
  int ascent = 0;   // pixels above the baseline
  int descent = 0;  // pixels below it
  int internalLeading = 0;
  int aveCharWidth = 0;
  int maxCharWidth = 0;
};

class FontFace;

// A face for a family name (any name; fontconfig picks the nearest installed face, DejaVu Sans
// when it knows nothing better). height < 0: character height in pixels (the em size);
// height > 0: cell height (ascent + descent); 0: 16 pixels. Null when no font file is found.
std::shared_ptr<FontFace> OpenFace(const std::string& family, int height, bool bold, bool italic);
const FaceMetrics& Metrics(FontFace& face);
// The glyph of a Unicode code point (the face's missing-glyph box when it has none).
const Glyph& GlyphOf(FontFace& face, uint32_t codePoint);
// Extra pixels between a pair of glyphs (kerning), usually 0.
int Kerning(FontFace& face, uint32_t left, uint32_t right);

// UTF-8 text as code points; bytes that are not UTF-8 are taken as Latin-1.
std::vector<uint32_t> DecodeText(const std::string& text);

}  // namespace qvlinux
