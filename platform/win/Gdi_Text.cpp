// GDI text: fonts, ExtTextOut/TextOut and text measurement, drawn with monochrome glyphs from
// the font backend. The text position is the top-left corner of the text cell.
#include <algorithm>

#include "linux/FreeTypeText.h"
#include "win/Errors.h"
#include "win/Gdi.h"
#include "win/GdiInternal.h"

namespace win {
using namespace gdi;
namespace {

// Resolves the DC's font to a face on each call; null means no font object was found or the
// backend returned no face. Weight is reduced to bold or not, with FW_BOLD as the threshold.
std::shared_ptr<qvlinux::FontFace> FaceOf(DcState& dc) {
  auto* f = Find<FontObj>(dc.font, Kind::Font);
  if (!f) return nullptr;
  return qvlinux::OpenFace(f->font.lfFaceName, f->font.lfHeight, f->font.lfWeight >= FW_BOLD, f->font.lfItalic != 0);
}

struct Layout {
  int width = 0;
  int height = 0;
};

// Adds advances plus kerning between neighbouring glyphs, with none after the last. DrawText moves
// its pen by the same sums, so the background cell ends where the pen does. Empty text has width 0
// but full height.
Layout Measure(qvlinux::FontFace& face, const std::vector<uint32_t>& cps) {
  Layout l;
  for (size_t i = 0; i < cps.size(); ++i) {
    l.width += qvlinux::GlyphOf(face, cps[i]).advance;
    if (i + 1 < cps.size()) l.width += qvlinux::Kerning(face, cps[i], cps[i + 1]);
  }
  const auto& m = qvlinux::Metrics(face);
  l.height = m.ascent + m.descent;
  return l;
}

}  // namespace

namespace gdi {
bool DrawText(DcState& dc, int x, int y, UINT options, const RECT* rect, const std::string& text) {
  BitmapObj* target = Target(dc);
  if (!target) return false;
  Surface s = target->View();
  RECT clip = DrawBounds(dc, *target);
  // The caller's rectangle can only narrow the DC's bounds. The lambda below and the glyph loop
  // both use the narrowed clip.
  if ((options & ETO_CLIPPED) && rect) {
    clip.left = std::max(clip.left, rect->left);
    clip.top = std::max(clip.top, rect->top);
    clip.right = std::min(clip.right, rect->right);
    clip.bottom = std::min(clip.bottom, rect->bottom);
  }
  auto fill = [&](RECT r, uint32_t v) {
    r.left = std::max(r.left, clip.left);
    r.top = std::max(r.top, clip.top);
    r.right = std::min(r.right, clip.right);
    r.bottom = std::min(r.bottom, clip.bottom);
    for (int yy = r.top; yy < r.bottom; ++yy) FillSpan(s, yy, r.left, r.right, v);
  };
  uint32_t bk = EncodeColor(s, BgrFromColorRef(dc.bkColor));
  // Done before the font is resolved, so an opaque rectangle with empty text works as a plain fill
  // even without a usable face.
  if ((options & ETO_OPAQUE) && rect) fill(*rect, bk);
  auto face = FaceOf(dc);
  if (!face) return !text.empty() ? false : true;
  auto cps = qvlinux::DecodeText(text);
  Layout l = Measure(*face, cps);
  // The cell background must be painted before the glyphs, which set only their foreground pixels.
  if (dc.bkMode == OPAQUE) fill({x, y, x + l.width, y + l.height}, bk);
  uint32_t fg = EncodeColor(s, BgrFromColorRef(dc.textColor));
  int pen = x;
  int baseline = y + qvlinux::Metrics(*face).ascent;
  for (size_t i = 0; i < cps.size(); ++i) {
    const auto& g = qvlinux::GlyphOf(*face, cps[i]);
    for (int gy = 0; gy < g.rows; ++gy) {
      // g.top is the height of the glyph's first row above the baseline. With y = 100 and an
      // ascent of 12 the baseline is 112, and a top of 9 puts the first row at 103.
      int py = baseline - g.top + gy;
      if (py < clip.top || py >= clip.bottom) continue;
      const uint8_t* row = g.bits.data() + size_t(gy) * g.pitch;
      for (int gx = 0; gx < g.width; ++gx) {
        // Glyph rows are packed one bit per pixel, leftmost pixel in the high bit; clear bits
        // leave the background untouched.
        if (!((row[gx >> 3] >> (7 - (gx & 7))) & 1)) continue;
        int px = pen + g.left + gx;
        if (px >= clip.left && px < clip.right) WriteRaw(s, px, py, fg);
      }
    }
    pen += g.advance;
    if (i + 1 < cps.size()) pen += qvlinux::Kerning(*face, cps[i], cps[i + 1]);
  }
  return true;
}
}  // namespace gdi

HFONT CreateFontIndirect(const LOGFONT* font) {
  if (!font) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return HFONT{};
  }
  // Stores a copy of the description only. No face is opened here, so an unusable font shows up
  // later, when text is drawn or measured.
  auto f = std::make_unique<FontObj>();
  f->font = *font;
  return HFONT{EnterObject(std::move(f))};
}

BOOL ExtTextOut(HDC dc, int x, int y, UINT options, const RECT* rect, const std::string& text) {
  auto* s = FindDc(dc);
  if (!s) return FALSE;
  return DrawText(*s, x, y, options, rect, text) ? TRUE : FALSE;
}

BOOL TextOut(HDC dc, int x, int y, const std::string& text) { return ExtTextOut(dc, x, y, 0, nullptr, text); }

BOOL GetTextExtentPoint32(HDC dc, const std::string& text, SIZE* size) {
  auto* s = FindDc(dc);
  if (!s || !size) return FALSE;
  auto face = FaceOf(*s);
  if (!face) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  // Same layout as DrawText, so the reported size equals the background cell it would paint.
  Layout l = Measure(*face, qvlinux::DecodeText(text));
  size->cx = l.width;
  size->cy = l.height;
  return TRUE;
}

BOOL GetTextMetrics(HDC dc, TEXTMETRIC* tm) {
  auto* s = FindDc(dc);
  if (!s || !tm) return FALSE;
  auto face = FaceOf(*s);
  if (!face) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }
  const auto& m = qvlinux::Metrics(*face);
  auto* f = Find<FontObj>(s->font, Kind::Font);
  tm->tmAscent = m.ascent;
  tm->tmDescent = m.descent;
  tm->tmHeight = m.ascent + m.descent;
  tm->tmInternalLeading = m.internalLeading;
  tm->tmExternalLeading = 0;
  tm->tmAveCharWidth = m.aveCharWidth;
  tm->tmMaxCharWidth = m.maxCharWidth;
  // The weight requested in the font description, not one measured from the face.
  tm->tmWeight = f ? f->font.lfWeight : FW_NORMAL;
  return TRUE;
}

}  // namespace win
