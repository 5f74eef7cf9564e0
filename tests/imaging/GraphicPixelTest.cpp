// The bitmap graphic's page: creation, pixel access per depth on an asymmetric fixture, scan-line
// order, resolution, palettes and the failures of NewImage.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "imaging/unitQvGraphic.h"
#include "support/TestSupport.h"
#include "vcl/Streams.h"
#include "win/Errors.h"
#include "win/Gdi.h"

using namespace unitQvGraphic;

namespace {

// Drives page objects through NewImage, the pixel accessors and Clear, and compares their public
// fields with values worked out here. DepthTest runs once per row of kDepths: it draws an L
// through the setters, then RawAt decodes the bytes under Bits on its own, so a setter and a
// getter sharing one mistake cannot hide it. Several plain tests call NewImage repeatedly on one
// object, which also shows that a call replaces the earlier page, its palette handle and its error
// code. The bitmap memory cap and the GDI object count live outside the page, so tests save them
// first and compare or restore them afterwards.
struct DepthCase {
  const char* name;
  TColorCount depth;
  int bits;
  uint32_t ink;    // index (or TRgb for true colour) drawn as the L
  uint32_t paper;  // the rest
};

// Ink and paper are chosen so that misplaced parts show: the three bytes of 0x123456 differ, which
// exposes swapped channels, and 11 next to 4 exposes swapped nibbles.
const DepthCase kDepths[] = {
    {"BW", ccBW, 1, 1, 0},
    {"Gray16", ccGray16, 4, 11, 4},
    {"Gray256", ccGray256, 8, 200, 7},
    {"Color16", ccColor16, 4, 12, 3},
    {"Color256", ccColor256, 8, 77, 250},
    {"TrueColor", ccTrueColor, 24, 0x123456, 0xFEDCBA},
};

// The L: the left column and the bottom row of a 7x5 page.
constexpr int kW = 7, kH = 5;
// Mirroring the L either way puts ink in the top right corner: (6, 0) is paper here, while (0, 0)
// and (6, 4) are ink.
bool InL(int x, int y) { return x == 0 || y == kH - 1; }

// Reads pixel (x, y) straight from the memory layout of a bottom-up DIB.
uint32_t RawAt(const TQvGraphic& g, int bits, int x, int y) {
  // Memory starts with the bottom row, so y = 4 lies at Bits and y = 0 lies four rows further on.
  const uint8_t* row = g.Bits + (kH - 1 - y) * g.RowBytes;
  switch (bits) {
    case 1:
      // The leftmost pixel sits in the top bit: x = 0 shifts by 7, x = 6 by 1.
      return (row[x / 8] >> (7 - x % 8)) & 1;
    case 4:
      // Even x takes the high nibble and odd x the low one, so pixels 2 and 3 share byte 1.
      return x % 2 ? row[x / 2] & 15 : row[x / 2] >> 4;
    case 8:
      return row[x];
    default:
      // Bytes lie blue, green, red; 0x123456 is stored as 56 34 12 and put together again here.
      return row[3 * x] | (row[3 * x + 1] << 8) | (row[3 * x + 2] << 16);
  }
}

class DepthTest : public ::testing::TestWithParam<DepthCase> {};

TEST_P(DepthTest, LShapeLandsWhereTheLayoutSays) {
  const auto& c = GetParam();
  auto g = vcl::MakeOwned<TQvGraphic>();
  g->NewImage(kW, kH, c.depth, nullptr, 200, 100);
  ASSERT_EQ(g->ErrorCode, 0);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      uint32_t v = InL(x, y) ? c.ink : c.paper;
      if (c.depth == ccTrueColor)
        g->SetRGB(x, y, v);
      else
        g->SetPaletteIndex(x, y, static_cast<uint8_t>(v));
    }
  // Checking waits until the whole page is drawn, so a write that damages a neighbour in the same
  // byte is caught.
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      uint32_t want = InL(x, y) ? c.ink : c.paper;
      EXPECT_EQ(RawAt(*g, c.bits, x, y), want) << x << "," << y;
      if (c.depth == ccTrueColor) {
        EXPECT_EQ(g->GetRGB(x, y), want);
      } else {
        EXPECT_EQ(g->GetPaletteIndex(x, y), want);
        // The colour of an indexed pixel must come from the page's own palette, hence the
        // comparison with LogPalette and not with fixed colours.
        const auto& e = g->LogPalette.palPalEntry[want];
        EXPECT_EQ(g->GetRGB(x, y), TRgb(e.peRed) << 16 | TRgb(e.peGreen) << 8 | e.peBlue);
      }
    }
  // Row 0 is the top of the picture and the last row in memory.
  EXPECT_EQ(g->GetScanLine(0), g->Bits + (kH - 1) * g->RowBytes);
  EXPECT_EQ(g->GetScanLine(kH - 1), g->Bits);
  EXPECT_EQ(g->RowBytes % 4, 0);
  EXPECT_EQ(g->BitmapInfo.bmiHeader.biBitCount, c.bits);
  // The image size includes the padding: at 24 bits a row is 21 bytes padded to 24, giving 120 for
  // five rows.
  EXPECT_EQ(g->BitmapInfo.bmiHeader.biSizeImage, uint32_t(kH * g->RowBytes));
}

TEST_P(DepthTest, NewPageIsAllZeroAndBlack) {
  const auto& c = GetParam();
  auto g = vcl::MakeOwned<TQvGraphic>();
  g->NewImage(33, 3, c.depth, nullptr, 0, 0);
  ASSERT_EQ(g->ErrorCode, 0);
  // Covers padding bytes too: at one bit, 33 pixels use 5 of the 8 bytes in a row.
  for (int i = 0; i < 3 * g->RowBytes; ++i) ASSERT_EQ(g->Bits[i], 0);
  // The last pixel holds index 0, so an indexed page is black only if its default palette begins
  // with black.
  EXPECT_EQ(g->GetRGB(32, 2), CBlackRgb);
}

INSTANTIATE_TEST_SUITE_P(Depths, DepthTest, ::testing::ValuesIn(kDepths),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(GraphicLayout, FirstBitAndNibble) {
  auto g = vcl::MakeOwned<TQvGraphic>();
  g->NewImage(9, 2, ccBW, nullptr, 0, 0);
  g->SetPaletteIndex(0, 0, 1);
  EXPECT_EQ(g->GetScanLine(0)[0], 0x80);
  // Pixel 8 is the first bit of the second byte.
  g->SetPaletteIndex(8, 1, 200);  // any index above 0 sets the bit
  EXPECT_EQ(g->GetScanLine(1)[1], 0x80);
  g->NewImage(3, 1, ccColor16, nullptr, 0, 0);
  g->SetPaletteIndex(1, 0, 5);
  EXPECT_EQ(g->GetScanLine(0)[0], 0x05);
  // Pixel 0 shares its byte with pixel 1, so writing 9 must leave the 5 in the low nibble alone.
  g->SetPaletteIndex(0, 0, 9);
  EXPECT_EQ(g->GetScanLine(0)[0], 0x95);
}

TEST(GraphicLayout, RowBytesArePaddedToFour) {
  // Row length is the bit count rounded up to 32: 33 one-bit pixels need two words, or 8 bytes,
  // and 5 true-colour pixels are 120 bits, or 16 bytes. 1728 one-bit pixels fill 216 bytes with no
  // padding.
  struct Row {
    int width;
    TColorCount depth;
    int rowBytes;
  } rows[] = {{1, ccBW, 4}, {1728, ccBW, 216}, {33, ccBW, 8}, {9, ccGray16, 8}, {5, ccColor256, 8}, {5, ccTrueColor, 16}};
  auto g = vcl::MakeOwned<TQvGraphic>();
  for (const auto& r : rows) {
    g->NewImage(r.width, 1, r.depth, nullptr, 0, 0);
    EXPECT_EQ(g->RowBytes, r.rowBytes) << r.width;
  }
}

TEST(GraphicResolution, DotsPerInchRoundTripAndScreenDefault) {
  // Pixels per metre are dpi / 0.0254, rounded: 96 gives 3779.5, stored as 3780. Reading back must
  // round as well, since 39 per metre is 0.99 dpi and would otherwise drop to 0.
  struct Row {
    uint16_t dpi;
    int32_t ppm;
  } rows[] = {{200, 7874}, {100, 3937}, {96, 3780}, {300, 11811}, {1, 39}};
  auto g = vcl::MakeOwned<TQvGraphic>();
  for (const auto& r : rows) {
    g->NewImage(2, 2, ccBW, nullptr, r.dpi, r.dpi);
    EXPECT_EQ(g->BitmapInfo.bmiHeader.biXPelsPerMeter, r.ppm);
    EXPECT_EQ(g->GetXDotsPerInch(), r.dpi);
    EXPECT_EQ(g->GetYDotsPerInch(), r.dpi);
  }
  // A resolution of 0 asks for the screen's.
  g->NewImage(2, 2, ccBW, nullptr, 0, 0);
  EXPECT_EQ(g->GetXDotsPerInch(), win::GetScreenFormat().PixelsPerInch);
  g->NewImage(2, 2, ccBW, nullptr, 200, 100);
  EXPECT_EQ(g->GetXDotsPerInch(), 200);
  EXPECT_EQ(g->GetYDotsPerInch(), 100);
}

TEST(GraphicPalette, HandleIsMadeOnceAndNullForTrueColor) {
  auto g = vcl::MakeOwned<TQvGraphic>();
  g->NewImage(2, 2, ccColor16, nullptr, 0, 0);
  auto h = g->GetPaletteHandle();
  ASSERT_TRUE(h);
  EXPECT_EQ(g->GetPaletteHandle(), h);
  // Asking for no entries, with no buffer, returns the palette's size.
  EXPECT_EQ(win::GetPaletteEntries(h, 0, 0, nullptr), 16u);
  // The handle made for the 16-colour page must not survive into a page without a palette.
  g->NewImage(2, 2, ccTrueColor, nullptr, 0, 0);
  EXPECT_FALSE(g->GetPaletteHandle());
}

TEST(GraphicPalette, IndexAccessOnTrueColorRaises) {
  auto g = vcl::MakeOwned<TQvGraphic>();
  g->NewImage(2, 2, ccTrueColor, nullptr, 0, 0);
  try {
    g->GetPaletteIndex(0, 0);
    FAIL();
  } catch (const vcl::Exception& e) {
    // The text is compared exactly, so its wording is part of the behaviour to keep.
    EXPECT_STREQ(e.what(), "Ilegal function call. This image does not have pallet.");
  }
  EXPECT_THROW(g->SetPaletteIndex(0, 0, 1), vcl::Exception);
}

TEST(GraphicPalette, SetRgbStoresNearestEntry) {
  auto g = vcl::MakeOwned<TQvGraphic>();
  g->NewImage(2, 1, ccColor16, nullptr, 0, 0);
  // Squared distance to (170, 0, 0) is 85 * 85 = 7225; entry 6, (170, 85, 0), is twice as far at
  // 14450.
  g->SetRGB(1, 0, 0xFF0000);  // pure red -> (170, 0, 0)
  EXPECT_EQ(g->GetPaletteIndex(1, 0), 4);
  EXPECT_EQ(g->GetRGB(1, 0), 0xAA0000u);
}

// The page's own palette given back to NewImage is kept, not zeroed on the way.
TEST(GraphicPalette, NewImageWithItsOwnPaletteKeepsIt) {
  TMaxLogPalette custom{};
  custom.palVersion = 0x300;
  custom.palNumEntries = 2;
  // White comes first, the reverse of the default black and white palette, so falling back to the
  // default would turn pixel (0, 0) black.
  custom.palPalEntry[0] = {255, 255, 255, 0};
  custom.palPalEntry[1] = {10, 20, 30, 0};
  auto g = vcl::MakeOwned<TQvGraphic>();
  g->NewImage(4, 4, ccBW, &custom, 0, 0);
  g->NewImage(8, 8, ccBW, g->GetPalettePtr(), 0, 0);
  ASSERT_EQ(g->ErrorCode, 0);
  EXPECT_EQ(g->LogPalette.palNumEntries, 2);
  EXPECT_EQ(g->GetRGB(0, 0), 0xFFFFFFu);
  // Red and blue differ, so a colour table filled in the wrong channel order fails here.
  EXPECT_EQ(g->BitmapInfo.bmiColors[1].rgbRed, 10);
  EXPECT_EQ(g->BitmapInfo.bmiColors[1].rgbBlue, 30);
}

TEST(GraphicPalette, EntryCountIsClampedToTheDepth) {
  auto g = vcl::MakeOwned<TQvGraphic>();
  // A one-bit pixel can address two entries, so only two of the 256 offered are kept.
  g->NewImage(4, 4, ccBW, pColor256Palette, 0, 0);
  ASSERT_EQ(g->ErrorCode, 0);
  EXPECT_EQ(g->LogPalette.palNumEntries, 2);
  EXPECT_EQ(g->BitmapInfo.bmiHeader.biClrUsed, 2u);
}

TEST(GraphicNewImage, BadSizesFailWithoutAPage) {
  auto g = vcl::MakeOwned<TQvGraphic>();
  for (auto [w, h] : {std::pair{0, 5}, std::pair{5, 0}, std::pair{-3, 5}, std::pair{5, -7}}) {
    // A good page is made first, so the failing call has something to discard.
    g->NewImage(4, 4, ccBW, nullptr, 0, 0);
    g->NewImage(w, h, ccBW, nullptr, 0, 0);
    EXPECT_EQ(g->ErrorCode, -1) << w << "x" << h;
    EXPECT_TRUE(g->IsEmpty());
    EXPECT_EQ(g->GetWidth(), 0);
  }
}

TEST(GraphicNewImage, PageBeyondMemoryIsMinus50AndEmpty) {
  auto g = vcl::MakeOwned<TQvGraphic>();
  // 60000 x 60000 at 24 bits is 10.8 GB: over the cap, and over 32 bits.
  g->NewImage(60000, 60000, ccTrueColor, nullptr, 0, 0);
  EXPECT_EQ(g->ErrorCode, -50);
  EXPECT_TRUE(g->IsEmpty());
  uint64_t cap = win::BitmapMemoryCap();
  // The page needs 300 * 100 = 30000 bytes, well over this cap. The checks up to the restoring
  // call are EXPECT and not ASSERT, so a failure cannot leave the low cap behind for later tests.
  win::SetBitmapMemoryCap(1000);
  g->NewImage(100, 100, ccTrueColor, nullptr, 0, 0);
  EXPECT_EQ(g->ErrorCode, -50);
  EXPECT_TRUE(g->IsEmpty());
  win::SetBitmapMemoryCap(cap);
  g->NewImage(100, 100, ccTrueColor, nullptr, 0, 0);
  EXPECT_EQ(g->ErrorCode, 0);
}

TEST(GraphicNewImage, ClearReleasesEverythingAndKeepsLogPalette) {
  int before = win::GdiObjectCount();
  {
    auto g = vcl::MakeOwned<TQvGraphic>();
    g->NewImage(10, 10, ccGray16, nullptr, 0, 0);
    // The palette handle is made on request, so it is asked for here to give Clear one more object
    // to release.
    g->GetPaletteHandle();
    EXPECT_GT(win::GdiObjectCount(), before);
    g->Clear();
    EXPECT_TRUE(g->IsEmpty());
    EXPECT_EQ(g->Bits, nullptr);
    EXPECT_EQ(g->Canvas, nullptr);
    EXPECT_EQ(g->LogPalette.palNumEntries, 16);
    EXPECT_EQ(win::GdiObjectCount(), before);
    // This page is left for the owner's destructor to release; the count after the block proves
    // that it does.
    g->NewImage(10, 10, ccGray16, nullptr, 0, 0);
  }
  EXPECT_EQ(win::GdiObjectCount(), before);
}

TEST(GraphicStreams, BaseClassStreamOperationsRaise) {
  auto g = vcl::MakeOwned<TQvGraphic>();
  vcl::TMemoryStream s;
  struct Row {
    std::function<void()> call;
    const char* message;
  } rows[] = {
      {[&] { g->LoadPageFromStream(s, 0); }, "1-Ilegal abstract function call."},
      {[&] { g->LoadFromStream(s); }, "2-Ilegal abstract function call."},
      {[&] { g->SaveToStream(s); }, "3-Ilegal abstract function call."},
  };
  for (const auto& r : rows) {
    try {
      r.call();
      ADD_FAILURE() << r.message;
    } catch (const vcl::Exception& e) {
      EXPECT_STREQ(e.what(), r.message);
    }
  }
  // Starts at 7 so that the 1 written by the call can be told from an untouched variable.
  uint32_t count = 7;
  EXPECT_EQ(g->GetImageCount(s, count), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(g->AppendToStream(s), -1);
  EXPECT_EQ(s.Size(), 0);
  EXPECT_THROW(g->SetWidth(3), vcl::EAbstractError);
  // The framework's file loading goes through LoadFromStream, so it raises the same way.
  qvtest::TempDir dir;
  std::string path = dir.File("page.bmp");
  // The file has to exist, or a failure to open it could raise before LoadFromStream is reached.
  std::FILE* f = std::fopen(path.c_str(), "wb");
  std::fputs("BM", f);
  std::fclose(f);
  try {
    g->LoadFromFile(path);
    ADD_FAILURE();
  } catch (const vcl::Exception& e) {
    EXPECT_STREQ(e.what(), "2-Ilegal abstract function call.");
  }
}

}  // namespace
