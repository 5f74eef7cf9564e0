// Text on canvases: monochrome glyphs inside the measured box, sizes at 96 dpi, the brush's
// background box, clipping, and measurement that adds up.
#include <gtest/gtest.h>

#include "GdiTestSupport.h"
#include "imaging/unitQvGraphic.h"
#include "vcl/Graphics.h"

using namespace unitQvGraphic;
using namespace gditest;

namespace {

// Right and bottom are exclusive. The start values lie beyond any page, so the first matching
// pixel sets all four edges. With no match they stay as they are and count is 0, so check count
// before relying on the edges.
struct Box {
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
  int count = 0;
};
// The bounding box of the pixels of one colour.
Box InkBox(const TQvGraphic& g, TRgb ink) {
  Box b;
  for (int y = 0; y < g.GetHeight(); ++y)
    for (int x = 0; x < g.GetWidth(); ++x)
      if (g.GetRGB(x, y) == ink) {
        b.left = std::min(b.left, x);
        b.top = std::min(b.top, y);
        b.right = std::max(b.right, x + 1);
        b.bottom = std::max(b.bottom, y + 1);
        ++b.count;
      }
  return b;
}

vcl::Owned<TQvGraphic> WhitePage(TColorCount depth, int w = 300, int h = 80) {
  auto g = vcl::MakeOwned<TQvGraphic>();
  g->NewImage(w, h, depth, nullptr, 200, 200);
  g->Canvas->Brush()->SetColor(vcl::clWhite);
  // The fill makes every pixel white, so ink found later comes from the test. The brush stays
  // white and solid, so text paints a white box behind it unless the test selects bsClear.
  g->Canvas->FillRect(vcl::Rect(0, 0, w, h));
  return g;
}

TEST(Text, SizeConvertsAtScreenResolution) {
  vcl::TFont f;
  f.SetSize(18);
  // 18 points are 18 * 96 / 72 = 24 pixels. The minus sign means character height without internal
  // leading, as in a Windows LOGFONT. For size 8 the result is 10.67, rounded to 11.
  EXPECT_EQ(f.Height(), -24);
  EXPECT_EQ(f.Size(), 18);
  f.SetSize(8);
  EXPECT_EQ(f.Height(), -11);
}

TEST(Text, GlyphsLandInsideTheMeasuredBoxOnAOneBitPage) {
  auto g = WhitePage(ccBW);
  auto* c = g->Canvas;
  c->Font()->SetSize(18);
  c->Brush()->SetStyle(vcl::TBrushStyle::bsClear);
  c->TextOut(10, 5, "Fax Hg");
  Box ink = InkBox(*g, CBlackRgb);
  int w = c->TextWidth("Fax Hg"), h = c->TextHeight("Fax Hg");
  ASSERT_GT(ink.count, 50);
  EXPECT_GE(ink.left, 10);
  EXPECT_GE(ink.top, 5);
  // One extra pixel is allowed on the right, where a glyph may reach slightly past its advance
  // width.
  EXPECT_LE(ink.right, 10 + w + 1);
  EXPECT_LE(ink.bottom, 5 + h);
  // Size 18 at 96 dpi is 24 pixels: letters fill a good part of it.
  EXPECT_GT(ink.bottom - ink.top, 14);
  // The line height includes the leading above the characters, so it may exceed the 24 pixels of
  // the font height but not fall below them.
  EXPECT_GE(h, 24);
  EXPECT_LE(h, 32);
}

TEST(Text, TrueColourTextIsMonochrome) {
  auto g = WhitePage(ccTrueColor, 200, 40);
  g->Canvas->Font()->SetColor(vcl::clRed);
  g->Canvas->Brush()->SetStyle(vcl::TBrushStyle::bsClear);
  g->Canvas->TextOut(2, 2, "smooth?");
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 200; ++x) {
      TRgb c = g->GetRGB(x, y);
      // Smoothed text would leave blends of red and white at the glyph edges, so any third colour
      // fails here.
      ASSERT_TRUE(c == CWhiteRgb || c == 0xFF0000u) << std::hex << c;
    }
  EXPECT_GT(InkBox(*g, 0xFF0000u).count, 20);
}

TEST(Text, OpaqueBrushPaintsTheBackgroundBox) {
  auto g = WhitePage(ccTrueColor, 200, 40);
  auto* c = g->Canvas;
  c->Brush()->SetColor(vcl::clBlue);
  c->TextOut(20, 10, "ab");
  // Only blue pixels count, not the glyphs on top of them. The exact edges therefore also require
  // that some blue stays visible along each side of the box.
  Box blue = InkBox(*g, 0x0000FFu);
  EXPECT_EQ(blue.left, 20);
  EXPECT_EQ(blue.top, 10);
  EXPECT_EQ(blue.right, 20 + c->TextWidth("ab"));
  EXPECT_EQ(blue.bottom, 10 + c->TextHeight("ab"));
}

TEST(Text, TextRectClipsToItsRectangle) {
  auto g = WhitePage(ccBW, 200, 40);
  auto* c = g->Canvas;
  c->Font()->SetSize(14);
  c->Brush()->SetStyle(vcl::TBrushStyle::bsClear);
  // Eight wide letters at 14 points need far more than the 20 pixels between x = 10 and x = 30, so
  // the text would run on if it were not clipped.
  c->TextRect(vcl::Rect(10, 0, 30, 40), 10, 5, "WWWWWWWW");
  Box ink = InkBox(*g, CBlackRgb);
  // An empty Box has a huge left and a right of -1, which would pass both checks below, so ink
  // must be proven first.
  ASSERT_GT(ink.count, 0);
  EXPECT_GE(ink.left, 10);
  EXPECT_LE(ink.right, 30);
}

TEST(Text, WidthsAddUpAndGrowWithSize) {
  auto g = WhitePage(ccBW);
  auto* c = g->Canvas;
  c->Font()->SetSize(12);
  int a = c->TextWidth("Hello"), b = c->TextWidth(" world"), ab = c->TextWidth("Hello world");
  // Two pixels of tolerance leave room for rounding and for spacing where the two parts meet.
  EXPECT_NEAR(ab, a + b, 2);
  EXPECT_EQ(c->TextWidth(""), 0);
  int small = c->TextHeight("X");
  c->Font()->SetSize(24);
  EXPECT_GT(c->TextHeight("X"), small * 3 / 2);
  vcl::TFontStyles bold;
  bold.Include(vcl::TFontStyle::fsBold);
  // Measured at size 24 before the style changes, so that boldness is the only difference between
  // the two widths.
  int plain = c->TextWidth("Hello");
  c->Font()->SetStyle(bold);
  EXPECT_GE(c->TextWidth("Hello"), plain);
  win::TEXTMETRIC tm;
  ASSERT_TRUE(win::GetTextMetrics(c->Handle(), &tm));
  EXPECT_EQ(tm.tmHeight, tm.tmAscent + tm.tmDescent);
  EXPECT_EQ(tm.tmWeight, win::FW_BOLD);
}

TEST(Text, Utf8AndUnknownFamiliesStillDraw) {
  auto g = WhitePage(ccBW);
  auto* c = g->Canvas;
  c->Font()->SetName("No Such Family 123");
  c->Brush()->SetStyle(vcl::TBrushStyle::bsClear);
  // The literal is split after \x9F because a hex escape takes every hex digit that follows, and
  // the "e" would become part of it.
  c->TextOut(0, 0, "Gr\xC3\xBC\xC3\x9F" "e \xE9");  // UTF-8, then a lone Latin-1 byte
  EXPECT_GT(InkBox(*g, CBlackRgb).count, 20);
}

}  // namespace
