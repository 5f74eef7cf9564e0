// FreeType and fontconfig only: font files by family name, monochrome glyph bitmaps, metrics.
#include "linux/FreeTypeText.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>
#include <unordered_map>

namespace qvlinux {

// Owns the FreeType face and frees it with the last shared pointer. The cache in Library holds one
// of those pointers, so an opened face outlives its callers' use of it.
class FontFace {
 public:
  FT_Face face = nullptr;
  FaceMetrics metrics;
  std::unordered_map<uint32_t, Glyph> glyphs;  // the glyph cache of this face and size
  // Set when bold was asked for but the chosen font file is not bold; GlyphOf then thickens the
  // outlines itself.
  bool synthBold = false;
  ~FontFace() {
    if (face) FT_Done_Face(face);
  }
};

namespace {

struct Library {
  FT_Library ft = nullptr;
  bool fcReady = false;
  std::mutex mutex;
  std::map<std::tuple<std::string, bool, bool>, std::pair<std::string, int>> files;  // family -> file, index
  std::map<std::tuple<std::string, int, bool, bool>, std::shared_ptr<FontFace>> faces;
};

Library& Lib() {
  // Built once at the first call, even with several threads, and never deleted, so it stays usable
  // while the process shuts down. If FreeType fails to start, ft is null and OpenFace returns
  // nullptr.
  static Library* lib = [] {
    auto* l = new Library;
    if (FT_Init_FreeType(&l->ft) != 0) l->ft = nullptr;
    l->fcReady = FcInit();
    // Release fontconfig's configuration at exit: it is not reachable from here once loaded.
    if (l->fcReady) std::atexit([] { FcFini(); });
    return l;
  }();
  return *lib;
}

// The font file fontconfig picks for a family and style.
std::pair<std::string, int> FindFile(Library& lib, const std::string& family, bool bold, bool italic) {
  // The caller must hold the library's mutex, since the file cache is read and changed here.
  auto key = std::make_tuple(family, bold, italic);
  if (auto it = lib.files.find(key); it != lib.files.end()) return it->second;
  std::pair<std::string, int> result{"", 0};
  if (lib.fcReady) {
    FcPattern* pat = FcPatternCreate();
    FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.empty() ? "DejaVu Sans" : family.c_str()));
    // A second family name ranks behind the first, so it serves when the wanted family is not
    // installed.
    FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>("DejaVu Sans"));
    FcPatternAddInteger(pat, FC_WEIGHT, bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pat, FC_SLANT, italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcPatternAddBool(pat, FC_SCALABLE, FcTrue);
    // Both substitutions have to run before FcFontMatch: they apply the configured aliases and
    // fill in values the pattern leaves open.
    FcConfigSubstitute(nullptr, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult res;
    FcPattern* match = FcFontMatch(nullptr, pat, &res);
    if (match) {
      FcChar8* file = nullptr;
      int index = 0;
      if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
        FcPatternGetInteger(match, FC_INDEX, 0, &index);
        // The file name belongs to the match pattern, so it is copied before that is destroyed.
        // The index picks the face within a font collection.
        result = {reinterpret_cast<const char*>(file), index};
      }
      FcPatternDestroy(match);
    }
    FcPatternDestroy(pat);
  }
  // Also covers a fontconfig that did not start. The fallback is cached like a real match, so the
  // search is not repeated.
  if (result.first.empty()) result = {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf", 0};
  lib.files[key] = result;
  return result;
}

// FreeType lengths are in 1/64 pixel; adding 32 rounds to the nearest pixel. 672 (10.5 pixels)
// gives 11, and 671 gives 10.
int Round26(FT_Pos v) { return static_cast<int>((v + 32) >> 6); }

}  // namespace

std::shared_ptr<FontFace> OpenFace(const std::string& family, int height, bool bold, bool italic) {
  auto& lib = Lib();
  std::lock_guard lock(lib.mutex);
  if (!lib.ft) return nullptr;
  // A negative height is the em size in pixels, a positive one the cell height. Zero is replaced
  // before the key is built, so 0 and -16 share one cache entry.
  if (height == 0) height = -16;
  auto key = std::make_tuple(family, height, bold, italic);
  if (auto it = lib.faces.find(key); it != lib.faces.end()) return it->second;
  auto [file, index] = FindFile(lib, family, bold, italic);
  auto f = std::make_shared<FontFace>();
  if (FT_New_Face(lib.ft, file.c_str(), index, &f->face) != 0) {
    // Keeps the destructor from freeing a face that was never opened. A failure is not stored in
    // faces, so the next call tries again.
    f->face = nullptr;
    return nullptr;
  }
  FT_Face face = f->face;
  int em;
  if (height < 0) {
    em = -height;
  } else {
    // Cell height = (ascender - descender) scaled; choose the em that gives it.
    double cell = double(face->ascender - face->descender);
    // With height 20, 2048 units per em and a cell of 2400 units, the em is 20 * 2048 / 2400 =
    // 17.07, rounded to 17. At least 1 is kept for tiny heights, and a font without a usable cell
    // takes the height as its em.
    em = cell > 0 ? std::max(1, static_cast<int>(std::lround(height * double(face->units_per_EM) / cell))) : height;
  }
  FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(em));
  f->synthBold = bold && !(face->style_flags & FT_STYLE_FLAG_BOLD);
  auto& m = f->metrics;
  m.ascent = Round26(face->size->metrics.ascender);
  // FreeType gives the descender as a negative number below the baseline; the metrics hold it as a
  // positive distance.
  m.descent = -Round26(face->size->metrics.descender);
  m.internalLeading = std::max(0, m.ascent + m.descent - em);
  m.maxCharWidth = Round26(face->size->metrics.max_advance);
  // The advance of "x" stands in for the average width.
  if (FT_Load_Char(face, 'x', FT_LOAD_DEFAULT) == 0) m.aveCharWidth = Round26(face->glyph->advance.x);
  lib.faces[key] = f;
  return f;
}

const FaceMetrics& Metrics(FontFace& face) { return face.metrics; }

// The returned reference stays valid while the face lives, because an unordered_map does not move
// its elements when it grows. A glyph that fails to load is cached as an empty one and not tried
// again.
const Glyph& GlyphOf(FontFace& f, uint32_t cp) {
  if (auto it = f.glyphs.find(cp); it != f.glyphs.end()) return it->second;
  Glyph g;
  FT_Face face = f.face;
  FT_UInt index = FT_Get_Char_Index(face, cp);
  if (FT_Load_Glyph(face, index, FT_LOAD_TARGET_MONO) == 0) {
    if (f.synthBold && face->glyph->format == FT_GLYPH_FORMAT_OUTLINE) {
      // 1 << 6 is one whole pixel in 1/64 units, matched by the extra pixel of advance below. It
      // must happen before rendering, while the glyph is still an outline.
      FT_Outline_Embolden(&face->glyph->outline, 1 << 6);
    }
    if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_MONO) == 0) {
      const FT_Bitmap& bm = face->glyph->bitmap;
      g.left = face->glyph->bitmap_left;
      g.top = face->glyph->bitmap_top;
      g.width = static_cast<int>(bm.width);
      g.rows = static_cast<int>(bm.rows);
      // Rows are packed to whole bytes: a width of 10 takes 2. FreeType's own rows may be padded
      // further, so the copy steps through the source by bm.pitch and the target by g.pitch.
      g.pitch = (g.width + 7) / 8;
      g.bits.resize(static_cast<size_t>(g.pitch) * static_cast<size_t>(g.rows));
      for (int y = 0; y < g.rows; ++y)
        for (int b = 0; b < g.pitch; ++b) g.bits[size_t(y) * g.pitch + b] = bm.buffer[y * bm.pitch + b];
    }
    g.advance = Round26(face->glyph->advance.x) + (f.synthBold ? 1 : 0);
  }
  return f.glyphs.emplace(cp, std::move(g)).first->second;
}

int Kerning(FontFace& f, uint32_t left, uint32_t right) {
  if (!FT_HAS_KERNING(f.face)) return 0;
  FT_Vector k;
  if (FT_Get_Kerning(f.face, FT_Get_Char_Index(f.face, left), FT_Get_Char_Index(f.face, right), FT_KERNING_DEFAULT,
                     &k) != 0)
    return 0;
  return Round26(k.x);
}

std::vector<uint32_t> DecodeText(const std::string& text) {
  std::vector<uint32_t> out;
  const auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t n = text.size();
  for (size_t i = 0; i < n;) {
    uint8_t c = p[i];
    // The lead byte gives the length of the sequence; 0 marks a byte that cannot start one, such
    // as a stray continuation byte.
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= n;
    uint32_t cp = 0;
    if (ok && len == 1) cp = c;
    if (ok && len > 1) {
      // The mask strips the length marker from the lead byte. For C3 A9 it leaves 3, and (3 << 6)
      // | 0x29 gives 0xE9.
      cp = c & (0x7F >> len);
      for (int k = 1; k < len && ok; ++k) {
        if ((p[i + k] & 0xC0) != 0x80) ok = false;
        cp = (cp << 6) | (p[i + k] & 0x3F);
      }
      // Refuses values that a shorter sequence could hold, and those beyond Unicode's range: C0 80
      // would decode to 0, below 0x80.
      if (ok && (cp < (len == 2 ? 0x80u : len == 3 ? 0x800u : 0x10000u) || cp > 0x10FFFF)) ok = false;
    }
    if (!ok) {
      out.push_back(c);  // Latin-1
      // Only the one bad byte is consumed, so decoding resumes at the next: E9 followed by "a"
      // gives 0xE9 and then "a".
      ++i;
    } else {
      out.push_back(cp);
      i += static_cast<size_t>(len);
    }
  }
  return out;
}

}  // namespace qvlinux
