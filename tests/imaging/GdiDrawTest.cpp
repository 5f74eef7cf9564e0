// GDI drawing rules: pixels in COLORREF, lines without their end pixel, rectangles and fills
// without their right and bottom edges, pen styles, objects and handles.
#include <gtest/gtest.h>

#include <string>

#include "GdiTestSupport.h"
#include "win/Errors.h"
#include "win/Gdi.h"

using namespace gditest;

namespace {

// Which pixels of a surface are black, as rows of '#' and '.'.
std::string Picture(const Dib& d) {
  // Anything neither black nor white becomes 'o', which is how a grey fill shows up. The last row
  // ends in a newline too, so expected pictures must also end with one.
  std::string s;
  for (int y = 0; y < d.Height(); ++y) {
    for (int x = 0; x < d.Width(); ++x) s += d.At(x, y) == kBlack ? '#' : d.At(x, y) == kWhite ? '.' : 'o';
    s += '\n';
  }
  return s;
}

// Holds a pen selected for one scope. Declare it after the Dib whose DC it uses: locals are
// destroyed in reverse order, so the old pen goes back while that DC still exists.
struct Pens {
  explicit Pens(win::HDC dc, win::COLORREF pen = kBlack, int style = win::PS_SOLID, int width = 1) : dc_(dc) {
    p = win::CreatePen(style, width, pen);
    old = win::SelectObject(dc, p);
  }
  ~Pens() {
    // The old pen is selected first because a GDI object should not be deleted while a DC still
    // has it selected.
    win::SelectObject(dc_, old);
    win::DeleteObject(p);
  }
  win::HDC dc_;
  win::HPEN p;
  win::HGDIOBJ old;
};

TEST(GdiLines, EndPixelIsNotDrawn) {
  // The start point is drawn and the end point is left out, whatever the direction. "leftwards"
  // runs from x = 5 towards x = 1 and inks 5, 4, 3 and 2, so its picture begins at column 2 and
  // not at column 1.
  struct Row {
    const char* name;
    int x0, y0, x1, y1;
    const char* picture;
  } rows[] = {
      {"horizontal", 1, 1, 5, 1, "......\n.####.\n......\n......\n"},
      {"leftwards", 5, 2, 1, 2, "......\n......\n..####\n......\n"},
      {"vertical", 0, 0, 0, 3, "#.....\n#.....\n#.....\n......\n"},
      {"diagonal", 0, 0, 3, 3, "#.....\n.#....\n..#...\n......\n"},
      {"single_point_is_nothing", 2, 2, 2, 2, "......\n......\n......\n......\n"},
  };
  for (const auto& r : rows) {
    // A new surface for each row keeps the ink of one case out of the next picture.
    Dib d(6, 4, 32);
    d.Fill(kWhite);
    Pens pen(d.dc);
    win::MoveToEx(d.dc, r.x0, r.y0, nullptr);
    win::LineTo(d.dc, r.x1, r.y1);
    EXPECT_EQ(Picture(d), r.picture) << r.name;
  }
}

TEST(GdiLines, LineToMovesThePosition) {
  Dib d(6, 4, 32);
  d.Fill(kWhite);
  Pens pen(d.dc);
  win::MoveToEx(d.dc, 0, 0, nullptr);
  win::LineTo(d.dc, 3, 0);
  win::LineTo(d.dc, 3, 3);  // the corner (3, 0) is drawn by the second line
  win::POINT p;
  // The last argument receives the position before the move, so this call is used to read where
  // the second LineTo ended. That is (3, 3), although the pixel there stays white.
  win::MoveToEx(d.dc, 0, 0, &p);
  EXPECT_EQ(p.x, 3);
  EXPECT_EQ(p.y, 3);
  EXPECT_EQ(Picture(d), "####..\n...#..\n...#..\n......\n");
}

TEST(GdiLines, DashDotDotLeavesGapsAndNullPenDrawsNothing) {
  Dib d(60, 1, 32);
  d.Fill(kWhite);
  {
    Pens pen(d.dc, kBlack, win::PS_DASHDOTDOT);
    win::MoveToEx(d.dc, 0, 0, nullptr);
    win::LineTo(d.dc, 60, 0);
  }
  int ink = 0, gaps = 0;
  // The conditional picks the counter to increment, so each of the 60 pixels counts exactly once,
  // as ink or as gap. The limits below are loose and leave the exact dash lengths open.
  for (int x = 0; x < 60; ++x) (d.At(x, 0) == kBlack ? ink : gaps)++;
  EXPECT_GT(ink, 20);
  EXPECT_GT(gaps, 10);
  Dib e(10, 1, 32);
  e.Fill(kWhite);
  Pens none(e.dc, kBlack, win::PS_NULL);
  win::MoveToEx(e.dc, 0, 0, nullptr);
  win::LineTo(e.dc, 10, 0);
  EXPECT_EQ(Picture(e), "..........\n");
}

// Gaps of a styled pen take the background colour in OPAQUE mode and stay as they were otherwise.
TEST(GdiLines, StyledPenGapsFollowTheBackgroundMode) {
  for (int mode : {win::OPAQUE, win::TRANSPARENT}) {
    Dib d(30, 1, 32);
    // Three different colours tell where a pixel came from: black from the pen, red from the
    // background colour, green from the untouched surface.
    d.Fill(win::RGB(0, 255, 0));
    win::SetBkColor(d.dc, win::RGB(255, 0, 0));
    win::SetBkMode(d.dc, mode);
    Pens pen(d.dc, kBlack, win::PS_DOT);
    win::MoveToEx(d.dc, 0, 0, nullptr);
    win::LineTo(d.dc, 30, 0);
    int black = 0, red = 0, green = 0;
    for (int x = 0; x < 30; ++x) {
      win::COLORREF c = d.At(x, 0);
      black += c == kBlack;
      red += c == win::RGB(255, 0, 0);
      green += c == win::RGB(0, 255, 0);
    }
    EXPECT_EQ(black, 15) << mode;
    // With 15 black pixels out of 30, 15 of the colour expected for the mode account for the whole
    // line, so the third colour cannot occur.
    EXPECT_EQ(mode == win::OPAQUE ? red : green, 15) << mode;
  }
}

TEST(GdiRectangles, RightAndBottomAreExclusive) {
  Dib d(7, 6, 32);
  d.Fill(kWhite);
  Pens pen(d.dc);
  win::HBRUSH grey = win::CreateSolidBrush(0x808080);
  win::HGDIOBJ oldBrush = win::SelectObject(d.dc, grey);
  // The box covers x 1 to 5 and y 1 to 4. The pen takes the outermost pixels of it, which leaves x
  // 2 to 4 and y 2 to 3 for the brush.
  win::Rectangle(d.dc, 1, 1, 6, 5);
  EXPECT_EQ(Picture(d),
            ".......\n"
            ".#####.\n"
            ".#ooo#.\n"
            ".#ooo#.\n"
            ".#####.\n"
            ".......\n");
  // Without a pen the fill is one pixel smaller to the right and bottom as well.
  d.Fill(kWhite);
  // With PS_NULL no outline is drawn, and the same call fills just x 1 to 4 and y 1 to 3.
  win::HPEN none = win::CreatePen(win::PS_NULL, 1, 0);
  win::HGDIOBJ oldPen = win::SelectObject(d.dc, none);
  win::Rectangle(d.dc, 1, 1, 6, 5);
  EXPECT_EQ(Picture(d),
            ".......\n"
            ".oooo..\n"
            ".oooo..\n"
            ".oooo..\n"
            ".......\n"
            ".......\n");
  // Both old tools return to the DC before the pen and the brush are deleted.
  win::SelectObject(d.dc, oldPen);
  win::SelectObject(d.dc, oldBrush);
  win::DeleteObject(none);
  win::DeleteObject(grey);
}

TEST(GdiRectangles, FillRectCoversLeftTopButNotRightBottom) {
  Dib d(5, 4, 1);
  d.Fill(kWhite);
  win::HBRUSH black = win::CreateSolidBrush(kBlack);
  // Left and top are included, right and bottom are not: this fills x 1 to 3 and y 1 to 2.
  win::RECT r{1, 1, 4, 3};
  win::FillRect(d.dc, &r, black);
  EXPECT_EQ(Picture(d), ".....\n.###.\n.###.\n.....\n");
  // Only x 0 to 1 and y 0 to 1 lie on the surface. Pixel (1, 1) is black already, so three pixels
  // change.
  win::RECT outside{-5, -5, 2, 2};  // clipped to the surface
  win::FillRect(d.dc, &outside, black);
  EXPECT_EQ(Picture(d), "##...\n####.\n.###.\n.....\n");
  win::DeleteObject(black);
}

TEST(GdiPixels, ColorRefHasRedInTheLowByte) {
  Dib d(2, 1, 24);
  // SetPixel returns the colour that was really stored. At 24 bits that is the requested one, with
  // red in the low byte.
  EXPECT_EQ(win::SetPixel(d.dc, 0, 0, win::RGB(255, 0, 0)), 0x0000FFu);
  // In memory a 24-bit pixel is blue, green, red.
  const uint8_t* row = d.bits;
  EXPECT_EQ(row[0], 0);
  EXPECT_EQ(row[1], 0);
  EXPECT_EQ(row[2], 255);
  EXPECT_EQ(win::GetPixel(d.dc, 0, 0), win::RGB(255, 0, 0));
  // Columns 0 and 1 exist, so 2 is the first one past the right edge. Reading outside the surface
  // gives CLR_INVALID, not a colour.
  EXPECT_EQ(win::GetPixel(d.dc, 2, 0), win::CLR_INVALID);
  EXPECT_EQ(win::GetPixel(d.dc, -1, 0), win::CLR_INVALID);
}

TEST(GdiPixels, PaletteSurfaceTakesTheNearestEntry) {
  Dib d(2, 1, 4);  // 16 greys 0, 17, ... 255
  // Entry 2 is 34, at a distance of 6 from 40, while entry 3 is 51, at a distance of 11. The
  // return value is the palette colour chosen, not the one asked for.
  EXPECT_EQ(win::SetPixel(d.dc, 1, 0, win::RGB(40, 40, 40)), win::RGB(34, 34, 34));
  // A 4-bit row packs two pixels into a byte with the left one in the high half, so x = 1 is found
  // in the low half.
  EXPECT_EQ(d.bits[0] & 0x0F, 2);
  Dib m(1, 1, 1);
  EXPECT_EQ(win::SetPixel(m.dc, 0, 0, win::RGB(200, 200, 200)), kWhite);
}

TEST(GdiObjects, HandlesAreNeverReusedAndStaleOnesFail) {
  win::HPEN a = win::CreatePen(win::PS_SOLID, 1, 0);
  win::DeleteObject(a);
  win::HPEN b = win::CreatePen(win::PS_SOLID, 1, 0);
  // If the id were handed out again, the stale handle a would name pen b, and the second delete of
  // a would destroy it.
  EXPECT_NE(a.id, b.id);
  // The error is cleared first, so the code read afterwards must come from the failing delete.
  win::SetLastError(0);
  EXPECT_FALSE(win::DeleteObject(a));
  EXPECT_EQ(win::GetLastError(), win::ERROR_INVALID_HANDLE);
  win::DeleteObject(b);
  win::BITMAP bm;
  EXPECT_EQ(win::GetObject(a, sizeof bm, &bm), 0);
}

TEST(GdiObjects, SelectedBitmapCannotBeDeletedOrSelectedTwice) {
  Dib d(4, 4, 8);
  // The Dib constructor has left this bitmap selected in d.dc, and that is what blocks the delete.
  EXPECT_FALSE(win::DeleteObject(d.bitmap));
  win::HDC other = win::CreateCompatibleDC({});
  // A bitmap can be selected into only one DC at a time, so the second DC gets a null handle back
  // and keeps its own bitmap.
  EXPECT_FALSE(win::SelectObject(other, d.bitmap));
  win::DeleteDC(other);
}

TEST(GdiObjects, MemoryDcStartsWithAOnePixelMonochromeBitmap) {
  win::HDC dc = win::CreateCompatibleDC({});
  win::BITMAP bm;
  // GetObject returns the number of bytes it wrote, so a full structure counts as success.
  ASSERT_EQ(win::GetObject(win::GetCurrentObject(dc, win::OBJ_BITMAP), sizeof bm, &bm), int(sizeof bm));
  EXPECT_EQ(bm.bmWidth, 1);
  EXPECT_EQ(bm.bmBitsPixel, 1);
  win::HBITMAP compat = win::CreateCompatibleBitmap(dc, 5, 5);
  ASSERT_EQ(win::GetObject(compat, sizeof bm, &bm), int(sizeof bm));
  EXPECT_EQ(bm.bmBitsPixel, 1);  // compatible with a monochrome DC
  win::DeleteObject(compat);
  win::DeleteDC(dc);
}

TEST(GdiCaps, ScreenNumbersAndPaletteSwitch) {
  win::HDC screen = win::GetDC({});
  EXPECT_EQ(win::GetDeviceCaps(screen, win::LOGPIXELSX), 96);
  EXPECT_EQ(win::GetDeviceCaps(screen, win::BITSPIXEL), 32);
  EXPECT_FALSE(win::GetDeviceCaps(screen, win::RASTERCAPS) & win::RC_PALETTE);
  EXPECT_EQ(win::GetSystemMetrics(win::SM_CXVSCROLL), 17);
  EXPECT_EQ(win::GetSystemMetrics(win::SM_CYHSCROLL), 17);
  auto saved = win::GetScreenFormat();
  auto eight = saved;
  eight.BitsPerPixel = 8;
  // The screen format is shared by the whole process, so the saved one must be put back for later
  // tests. The DC obtained before the switch is expected to report the new format.
  win::SetScreenFormat(eight);
  EXPECT_TRUE(win::GetDeviceCaps(screen, win::RASTERCAPS) & win::RC_PALETTE);
  win::SetScreenFormat(saved);
  win::ReleaseDC({}, screen);
  win::HDC dead = screen;
  // After ReleaseDC the copied handle is stale, and a call on it reports failure with 0.
  EXPECT_EQ(win::SetStretchBltMode(dead, win::HALFTONE), 0);
}

TEST(GdiCreate, MalformedOrHugeSectionsFail) {
  // The size must be computed without wrapping. 40000 x 40000 at 4 bytes is 6.4 billion bytes,
  // already more than 32 bits hold, and the last row asks for far more. Impossible dimensions or
  // depths give a different error from sizes that are merely too large.
  struct Row {
    const char* name;
    int w, h, bpp;
    uint32_t error;
  } rows[] = {
      {"zero_width", 0, 5, 8, win::ERROR_INVALID_PARAMETER},
      {"zero_height", 5, 0, 8, win::ERROR_INVALID_PARAMETER},
      {"bad_depth", 5, 5, 7, win::ERROR_INVALID_PARAMETER},
      {"over_cap", 40000, 40000, 32, win::ERROR_NOT_ENOUGH_MEMORY},
      {"beyond_32_bits", 2000000000, 2000000000, 32, win::ERROR_NOT_ENOUGH_MEMORY},
  };
  for (const auto& r : rows) {
    win::BITMAPINFO bi{};
    bi.bmiHeader.biSize = 40;
    bi.bmiHeader.biWidth = r.w;
    bi.bmiHeader.biHeight = r.h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = static_cast<win::WORD>(r.bpp);
    // BITMAPINFO has room for one colour entry. Zero would stand for a full table of 256 at 8
    // bits, more than this structure holds.
    bi.bmiHeader.biClrUsed = 1;
    // A non-null start value shows that the failing call itself sets the pointer to null. It is
    // never dereferenced.
    void* bits = reinterpret_cast<void*>(1);
    win::SetLastError(0);
    EXPECT_FALSE(win::CreateDIBSection({}, &bi, win::DIB_RGB_COLORS, &bits, {}, 0)) << r.name;
    EXPECT_EQ(win::GetLastError(), r.error) << r.name;
    EXPECT_EQ(bits, nullptr) << r.name;
  }
}

}  // namespace
