// GDI transfers: monochrome conversion both ways, the whole-byte paths of one-bit sources
// against a pixel-by-pixel reference, stretch modes by size and gross content, GetDIBits.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "GdiTestSupport.h"
#include "win/Gdi.h"

using namespace gditest;

namespace {

// Here a 0 bit is black and in the next palette it is white, so the same picture has opposite bits
// under the two.
std::vector<win::RGBQUAD> BlackWhite() { return {{0, 0, 0, 0}, {255, 255, 255, 0}}; }
std::vector<win::RGBQUAD> WhiteBlack() { return {{255, 255, 255, 0}, {0, 0, 0, 0}}; }

TEST(GdiMono, ColourToMonochromeComparesWithTheSourceBackground) {
  Dib src(3, 1, 24);
  win::SetPixel(src.dc, 0, 0, kWhite);
  win::SetPixel(src.dc, 1, 0, win::RGB(255, 0, 0));
  win::SetPixel(src.dc, 2, 0, win::RGB(250, 250, 250));  // nearly white is still not the background
  Ddb mono(3, 1, true);
  ASSERT_TRUE(win::BitBlt(mono.dc, 0, 0, 3, 1, src.dc, 0, 0, win::SRCCOPY));
  EXPECT_EQ(win::GetPixel(mono.dc, 0, 0), kWhite);
  EXPECT_EQ(win::GetPixel(mono.dc, 1, 0), kBlack);
  EXPECT_EQ(win::GetPixel(mono.dc, 2, 0), kBlack);
  // With red as the source's background, the red pixel becomes white and the white one black: a
  // match with the background decides, not brightness.
  win::SetBkColor(src.dc, win::RGB(255, 0, 0));
  win::BitBlt(mono.dc, 0, 0, 3, 1, src.dc, 0, 0, win::SRCCOPY);
  EXPECT_EQ(win::GetPixel(mono.dc, 0, 0), kBlack);
  EXPECT_EQ(win::GetPixel(mono.dc, 1, 0), kWhite);
}

TEST(GdiMono, MonochromeToColourUsesDestinationTextAndBackground) {
  Ddb mono(2, 1, true);
  win::SetPixel(mono.dc, 0, 0, kBlack);
  win::SetPixel(mono.dc, 1, 0, kWhite);
  Dib dst(2, 1, 32);
  // In a copy from monochrome, black pixels take the destination's text colour and white ones its
  // background colour. Both are set to colours that differ from the defaults, so a copy that
  // ignored them would fail.
  win::SetTextColor(dst.dc, win::RGB(0, 0, 200));
  win::SetBkColor(dst.dc, win::RGB(0, 150, 0));
  win::BitBlt(dst.dc, 0, 0, 2, 1, mono.dc, 0, 0, win::SRCCOPY);
  EXPECT_EQ(dst.At(0, 0), win::RGB(0, 0, 200));
  EXPECT_EQ(dst.At(1, 0), win::RGB(0, 150, 0));
}

// A one-bit page whose palette has white at 0 must not come out inverted.
TEST(GdiMono, WhiteAtZeroPageKeepsItsColours) {
  Dib src(16, 1, 1, WhiteBlack());
  // Index 1 is black in this palette. The second byte is left as created and is expected to be
  // zero, eight white pixels.
  src.bits[0] = 0xF0;  // four black pixels then white
  Ddb mono(16, 1, true);
  win::BitBlt(mono.dc, 0, 0, 16, 1, src.dc, 0, 0, win::SRCCOPY);
  for (int x = 0; x < 16; ++x) EXPECT_EQ(win::GetPixel(mono.dc, x, 0), x < 4 ? kBlack : kWhite) << x;
  Dib bw(16, 1, 1, BlackWhite());
  win::BitBlt(bw.dc, 0, 0, 16, 1, src.dc, 0, 0, win::SRCCOPY);
  // The source byte was 0xF0. Colours are matched through both palettes, so the bits have to be
  // turned over.
  EXPECT_EQ(bw.bits[0], 0x0F);  // inverted bits, same picture
  EXPECT_EQ(bw.bits[1], 0xFF);
}

// Random one-bit sources copied at every bit offset must match the source pixel for pixel.
TEST(GdiFastPaths, OneBitCopiesAtEveryOffsetMatchPixels) {
  std::mt19937 rng(7);
  // 45 pixels are five whole bytes and five bits, so a copy has to deal with a partial byte at the
  // end of a row.
  const int w = 45, h = 3;
  for (const auto& dstColors : {BlackWhite(), WhiteBlack()}) {
    Dib src(w, h, 1, BlackWhite());
    // Fills whole rows including the padding, so padding bits that slip into a copy can show up as
    // wrong pixels.
    for (int i = 0; i < src.stride * h; ++i) src.bits[i] = static_cast<uint8_t>(rng());
    // Offsets 0 to 8 cover each position within a byte for source and destination, and the step
    // into the second byte.
    for (int sx = 0; sx < 9; ++sx)
      for (int dx = 0; dx < 9; ++dx) {
        // Ten columns wider than the source: the largest shift of 8 still leaves untouched pixels
        // on the right.
        Dib dst(w + 10, h, 1, dstColors);
        dst.Fill(win::RGB(255, 255, 255));
        Dib wide(w + 10, h, 32);
        // A colour that the black and white source cannot produce, so a pixel written outside the
        // target area is noticed.
        wide.Fill(win::RGB(1, 2, 3));
        // Shortened by the source offset so that reading stops at the source's last column.
        int n = w - sx;
        win::BitBlt(dst.dc, dx, 0, n, h, src.dc, sx, 0, win::SRCCOPY);
        win::BitBlt(wide.dc, dx, 0, n, h, src.dc, sx, 0, win::SRCCOPY);
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w + 10; ++x) {
            // With sx 3 and dx 5, n is 42: columns 5 to 46 are covered, and column 5 must show
            // source column 3.
            bool inside = x >= dx && x < dx + n;
            win::COLORREF want = inside ? src.At(x - dx + sx, y) : kWhite;
            ASSERT_EQ(dst.At(x, y), want) << "sx " << sx << " dx " << dx << " x " << x;
            ASSERT_EQ(wide.At(x, y), inside ? want : win::RGB(1, 2, 3)) << "32 bits, x " << x;
          }
      }
  }
}

TEST(GdiFastPaths, OneBitPageOntoThirtyTwoBitsOneToOne) {
  const int w = 1728, h = 4;
  // Header and palette have to lie in one piece: 40 bytes, then two entries of 4.
  std::vector<uint8_t> block(40 + 8);
  auto* bi = reinterpret_cast<win::BITMAPINFO*>(block.data());
  bi->bmiHeader = {40, w, h, 1, 1, 0, 0, 0, 0, 2, 0};
  bi->bmiColors[0] = {0, 0, 0, 0};
  reinterpret_cast<win::RGBQUAD*>(block.data() + 40)[1] = {255, 255, 255, 0};
  // 1728 pixels are 216 bytes, already a multiple of four, so the rows need no padding.
  std::vector<uint8_t> bits(size_t(w / 8) * h, 0xFF);
  bits[0] = 0x7F;  // bottom row (last on screen), first pixel black
  Dib dst(w, h, 32);
  // The result is the number of rows copied.
  EXPECT_EQ(win::SetDIBitsToDevice(dst.dc, 0, 0, w, h, 0, 0, 0, h, bits.data(), bi, win::DIB_RGB_COLORS), h);
  EXPECT_EQ(dst.At(0, h - 1), kBlack);
  EXPECT_EQ(dst.At(1, h - 1), kWhite);
  EXPECT_EQ(dst.At(0, 0), kWhite);
}

TEST(GdiStretch, NearestSamplingBySizeAndContent) {
  // A 4x4 source: left half black, right half white; its top row has a white pixel at 0.
  Dib src(4, 4, 1, BlackWhite());
  src.Fill(kWhite);
  src.Fill({0, 0, 2, 4}, kBlack);
  // At three times the size, x / 3 is the source column, so columns 0 to 5 are black. HALFTONE
  // must keep this edge hard as well when it enlarges.
  for (int mode : {win::COLORONCOLOR, win::HALFTONE}) {
    Dib big(12, 12, 32);
    win::SetStretchBltMode(big.dc, mode);
    win::StretchBlt(big.dc, 0, 0, 12, 12, src.dc, 0, 0, 4, 4, win::SRCCOPY);
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 12; ++x) ASSERT_EQ(big.At(x, y), x < 6 ? kBlack : kWhite) << mode << " " << x << "," << y;
  }
  // At half size, destination column 0 stands for source columns 0 and 1, both black, and column 1
  // for the white ones.
  Dib small(2, 2, 1, BlackWhite());
  win::SetStretchBltMode(small.dc, win::COLORONCOLOR);
  win::StretchBlt(small.dc, 0, 0, 2, 2, src.dc, 0, 0, 4, 4, win::SRCCOPY);
  EXPECT_EQ(small.At(0, 0), kBlack);
  EXPECT_EQ(small.At(1, 1), kWhite);
}

TEST(GdiStretch, HalftoneAveragesAndColorOnColorSamples) {
  // A fine checkerboard: HALFTONE gives mid grey, COLORONCOLOR pure black or white.
  Dib src(64, 64, 1, BlackWhite());
  // 0x55 and 0xAA in turn shift the pattern by one pixel per row. Each 2x2 box then holds two
  // black and two white pixels, with a mean of 127.5.
  for (int y = 0; y < 64; ++y) std::memset(src.bits + y * src.stride, (y % 2) ? 0xAA : 0x55, 8);
  Dib half(32, 32, 24);
  win::SetStretchBltMode(half.dc, win::HALFTONE);
  win::StretchBlt(half.dc, 0, 0, 32, 32, src.dc, 0, 0, 64, 64, win::SRCCOPY);
  int r = win::GetRValue(half.At(10, 10));
  EXPECT_NEAR(r, 128, 2);
  Dib sample(32, 32, 24);
  win::SetStretchBltMode(sample.dc, win::COLORONCOLOR);
  win::StretchBlt(sample.dc, 0, 0, 32, 32, src.dc, 0, 0, 64, 64, win::SRCCOPY);
  win::COLORREF c = sample.At(10, 10);
  // Which of the two comes out depends on the pixel sampled, so both are accepted; a grey would
  // mean averaging.
  EXPECT_TRUE(c == kBlack || c == kWhite);
  // Onto one bit, a mostly black box stays black and a mostly white box white.
  Dib block(8, 8, 1, BlackWhite());
  block.Fill(kWhite);
  block.Fill({0, 0, 4, 4}, kBlack);
  // The top left 4x4 box now has 15 black pixels and one white, so its average is dark but not
  // pure black.
  win::SetPixel(block.dc, 3, 3, kWhite);
  Dib out(2, 2, 1, BlackWhite());
  win::SetStretchBltMode(out.dc, win::HALFTONE);
  win::StretchBlt(out.dc, 0, 0, 2, 2, block.dc, 0, 0, 8, 8, win::SRCCOPY);
  EXPECT_EQ(out.At(0, 0), kBlack);
  EXPECT_EQ(out.At(1, 0), kWhite);
  EXPECT_EQ(out.At(1, 1), kWhite);
}

TEST(GdiStretch, StretchDIBitsReadsBottomUpRowsTheRightWayUp) {
  // 2x2 bottom-up 24-bit DIB: the first row in memory is the bottom of the picture.
  std::vector<uint8_t> bits = {0, 0, 255, 0, 0, 255, 0, 0,  // bottom: red, red (+2 pad)
                               255, 0, 0, 255, 0, 0, 0, 0};  // top: blue, blue
  win::BITMAPINFO bi{};
  bi.bmiHeader = {40, 2, 2, 1, 24, 0, 0, 0, 0, 0, 0};
  Dib dst(4, 4, 32);
  win::SetStretchBltMode(dst.dc, win::COLORONCOLOR);
  // Returns the source rows used, 2, not the 4 rows drawn.
  EXPECT_EQ(win::StretchDIBits(dst.dc, 0, 0, 4, 4, 0, 0, 2, 2, bits.data(), &bi, win::DIB_RGB_COLORS, win::SRCCOPY), 2);
  // Destination rows 0 and 1 come from the blue row, which is last in memory; rows 2 and 3 come
  // from the red one.
  EXPECT_EQ(dst.At(0, 0), win::RGB(0, 0, 255));
  EXPECT_EQ(dst.At(3, 1), win::RGB(0, 0, 255));
  EXPECT_EQ(dst.At(0, 2), win::RGB(255, 0, 0));
  EXPECT_EQ(win::StretchDIBits(dst.dc, 0, 0, 4, 4, 0, 0, 2, 2, nullptr, &bi, win::DIB_RGB_COLORS, win::SRCCOPY),
            win::GDI_ERROR);
}

TEST(GdiStretch, FarOffAndHugeRectanglesAreClipped) {
  Dib src(8, 8, 1, BlackWhite());
  Dib dst(16, 16, 32);
  dst.Fill(kWhite);
  win::SetStretchBltMode(dst.dc, win::HALFTONE);
  // Starts at -2000000000 and is 2000000000 wide, so it ends exactly at x = 0 and touches no
  // pixel. That still counts as success.
  EXPECT_TRUE(win::StretchBlt(dst.dc, -2000000000, 0, 2000000000, 16, src.dc, 0, 0, 8, 8, win::SRCCOPY));
  // One source pixel covers 250000000 destination pixels, so the whole 16x16 surface lies inside
  // the first.
  EXPECT_TRUE(win::StretchBlt(dst.dc, 0, 0, 2000000000, 2000000000, src.dc, 0, 0, 8, 8, win::SRCCOPY));
  EXPECT_EQ(dst.At(15, 15), kBlack);  // the source's first pixel, blown up
  // Start plus width is 4000000000, more than a signed 32-bit number holds, so clipping has to
  // work with wider numbers.
  EXPECT_TRUE(win::BitBlt(dst.dc, 2000000000, 2000000000, 2000000000, 5, src.dc, 0, 0, win::SRCCOPY));
  EXPECT_TRUE(win::PatBlt(dst.dc, 2000000000, 0, 2000000000, 5, win::WHITENESS));
  // The source rectangle lies far outside the bitmap. The result is checked for success alone, not
  // for what is drawn.
  EXPECT_TRUE(win::StretchBlt(dst.dc, 0, 0, 16, 16, src.dc, -2000000000, 0, 8, 8, win::SRCCOPY));
}

TEST(GdiDibits, ConvertsDepthsAndKeepsIndices) {
  Ddb mono(9, 2, true);
  win::SetPixel(mono.dc, 0, 0, kWhite);
  // The colour table must follow the header directly and have room for the entries that GetDIBits
  // writes back.
  struct Info {
    win::BITMAPINFOHEADER h;
    win::RGBQUAD c[256];
  } info{};
  info.h.biSize = 40;
  info.h.biWidth = 9;
  info.h.biHeight = 2;
  info.h.biPlanes = 1;
  info.h.biBitCount = 1;
  // Nine one-bit pixels need two bytes, padded to four per row, so two rows take eight.
  std::vector<uint8_t> out(8);
  win::HDC dc = win::CreateCompatibleDC({});
  EXPECT_EQ(win::GetDIBits(dc, mono.bitmap, 0, 2, out.data(), reinterpret_cast<win::BITMAPINFO*>(&info),
                           win::DIB_RGB_COLORS),
            2);
  // The colour table was zero before the call, so the white entry 1 must have been filled in by
  // it.
  EXPECT_EQ(info.c[0].rgbRed, 0);
  EXPECT_EQ(info.c[1].rgbRed, 255);
  EXPECT_EQ(out[4] & 0x80, 0x80);  // top row is the second row of a bottom-up result
  EXPECT_EQ(out[0] & 0x80, 0);
  // A 16-bit 5-6-5 section comes out as 24-bit pixels.
  struct Fields {
    // With BI_BITFIELDS, the red, green and blue masks stand right after the header in this order.
    win::BITMAPINFOHEADER h;
    uint32_t masks[3];
  } f{};
  f.h = {40, 2, 1, 1, 16, win::BI_BITFIELDS, 0, 0, 0, 0, 0};
  f.masks[0] = 0xF800;
  f.masks[1] = 0x07E0;
  f.masks[2] = 0x001F;
  void* bits = nullptr;
  win::HBITMAP s16 = win::CreateDIBSection({}, reinterpret_cast<win::BITMAPINFO*>(&f), win::DIB_RGB_COLORS, &bits, {}, 0);
  ASSERT_TRUE(s16);
  // All five red bits are set, which has to widen to a full 255 and not to 248.
  static_cast<uint16_t*>(bits)[0] = 0xF800;  // red
  static_cast<uint16_t*>(bits)[1] = 0x001F;  // blue
  info.h.biBitCount = 24;
  std::vector<uint8_t> rgb(8);
  EXPECT_EQ(win::GetDIBits(dc, s16, 0, 1, rgb.data(), reinterpret_cast<win::BITMAPINFO*>(&info), win::DIB_RGB_COLORS), 1);
  // Bytes are stored blue, green, red: index 2 is the red of the first pixel and index 3 the blue
  // of the second.
  EXPECT_EQ(rgb[2], 255);
  EXPECT_EQ(rgb[0], 0);
  EXPECT_EQ(rgb[3], 255);
  EXPECT_EQ(rgb[5], 0);
  win::DeleteObject(s16);
  win::DeleteDC(dc);
}

TEST(GdiWindow, WindowDcDrawsOnItsSurface) {
  win::HWND window{0x77777};
  win::SetWindowSurfaceSize(window, 20, 10);
  win::HDC dc = win::GetDC(window);
  // A new surface starts out white, up to its last pixel.
  EXPECT_EQ(win::GetPixel(dc, 19, 9), kWhite);
  win::SetPixel(dc, 3, 4, kBlack);
  win::ReleaseDC(window, dc);
  // The pixel drawn through the first DC must still be there: the surface goes with the window,
  // not with the DC.
  win::HDC again = win::GetDC(window);
  EXPECT_EQ(win::GetPixel(again, 3, 4), kBlack);
  // Column 20 is one past the last of the 20 columns.
  EXPECT_EQ(win::GetPixel(again, 20, 0), win::CLR_INVALID);
  win::ReleaseDC(window, again);
}

}  // namespace
