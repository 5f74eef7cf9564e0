// TBitmapGraphic: reading BMP files into pages (depth, palette order, resolution, stream
// position), writing Windows 3 bitmaps byte for byte, round trips, and refused files.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "BmpTestFixtures.h"
#include "TiffPageFixtures.h"
#include "TiffTestFixtures.h"
#include "imaging/UnitQvBmp.h"
#include "win/Errors.h"
#include "win/Gdi.h"

using namespace UnitQvBmp;
using namespace qvtest;

namespace {

// These tests drive TBitmapGraphic through memory streams. Files made from a BmpSpec go through
// Load, which puts them behind `at` filler bytes and hands back the library code, while pages made
// by FillPattern go through Save, which checks ErrorCode and returns the bytes written. The
// results are then compared as pixels, palette entries, resolutions and header fields at fixed
// offsets. For failing output, TLimitedStream takes the place of the plain memory stream and cuts
// or refuses the writes.
int32_t Load(TBitmapGraphic& g, const std::vector<uint8_t>& bytes, int64_t at = 0) {
  std::vector<uint8_t> all(static_cast<size_t>(at), 0x77);
  all.insert(all.end(), bytes.begin(), bytes.end());
  std::unique_ptr<vcl::TMemoryStream> m(NewStream(all));
  m->SetPosition(at);
  return g.LoadPageFromStream(*m, 3);
}

std::vector<uint8_t> Save(TBitmapGraphic& g) {
  vcl::TMemoryStream m;
  g.SaveToStream(m);
  EXPECT_EQ(g.ErrorCode, 0);
  return m.Bytes();
}

// Joins four bytes, lowest first, so 4E 00 00 00 gives 78. Indexing is unchecked: o + 3 must lie
// inside b.
uint32_t Le32At(const std::vector<uint8_t>& b, size_t o) { return b[o] | b[o + 1] << 8 | b[o + 2] << 16 | b[o + 3] << 24; }

// Asks the class itself for the fallback resolution, through a fresh 1x1 page, because the value
// can differ between machines and a fixed number here could not match them all.
int ScreenDpi() {
  auto g = vcl::MakeOwned<TBitmapGraphic>();
  g->NewImage(1, 1, ccBW, nullptr, 0, 0);
  return g->GetXDotsPerInch();
}

TEST(BmpGraphic, OneBitWhiteFirstPaletteStaysInFileOrder) {
  BmpSpec s;
  s.Bpp = 1;
  s.Width = 2;
  s.Height = 1;
  s.Palette = {255, 255, 255, 0, 0, 0, 0, 0};
  // 0x40 is 01 in its top two bits: the left pixel has index 0 (white), the right one index 1
  // (black). A loader that sorted black first would have to swap the indexes, and the index check
  // below would fail.
  s.Bits = {0x40, 0, 0, 0};
  auto g = vcl::MakeOwned<TBitmapGraphic>();
  ASSERT_EQ(Load(*g, MakeBmp(s)), 0);
  EXPECT_EQ(g->ColorCount, ccBW);
  EXPECT_EQ(g->GetPaletteIndex(0, 0), 0);
  EXPECT_EQ(g->GetRGB(0, 0), 0xFFFFFFu);
  EXPECT_EQ(g->GetRGB(1, 0), 0u);
}

// Three pixels take 9 bytes, padded to a row of 12. Two rows make 24, and with 54 bytes of headers
// the file is 78 bytes long.
TEST(BmpGraphic, TrueColourThreeByTwoSavesAs78Bytes) {
  BmpSpec s;
  s.Width = 3;
  s.Height = 2;
  s.Bits = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0, 0, 0};
  auto g = vcl::MakeOwned<TBitmapGraphic>();
  ASSERT_EQ(Load(*g, MakeBmp(s)), 0);
  EXPECT_EQ(g->ColorCount, ccTrueColor);
  EXPECT_EQ(g->RowBytes, 12);
  // The stored bytes 1, 2, 3 are blue, green and red, while GetRGB has red in the high byte, hence
  // 0x030201.
  EXPECT_EQ(g->GetRGB(0, 1), 0x030201u);  // bottom row first in the file
  std::vector<uint8_t> out = Save(*g);
  ASSERT_EQ(out.size(), 78u);
  EXPECT_EQ(out[0], 'B');
  EXPECT_EQ(out[1], 'M');
  EXPECT_EQ(Le32At(out, 2), 78u);
  EXPECT_EQ(Le32At(out, 10), 54u);
  EXPECT_EQ(Le32At(out, 14), 40u);
  EXPECT_EQ(Le32At(out, 46), 0u);  // no colours used
  EXPECT_TRUE(std::equal(s.Bits.begin(), s.Bits.end(), out.begin() + 54));
}

// The pixel offset is 54 plus 4 bytes for each palette entry: 2 entries give 62, 16 give 118 and
// 256 give 1078.
TEST(BmpGraphic, PaletteBytesFollowTheEntryCount) {
  struct Row {
    TColorCount depth;
    uint32_t offBits;
  } rows[] = {{ccColor256, 1078}, {ccBW, 62}, {ccColor16, 118}, {ccGray256, 1078}};
  for (const Row& r : rows) {
    auto g = vcl::MakeOwned<TBitmapGraphic>();
    FillPattern(*g, r.depth, 5, 3);
    std::vector<uint8_t> out = Save(*g);
    EXPECT_EQ(Le32At(out, 10), r.offBits);
    EXPECT_EQ(out.size(), r.offBits + static_cast<size_t>(g->RowBytes) * 3);
  }
}

// Pixels per metre times 0.0254 is rounded to the nearest: 7874 gives 199.9996 and must read as
// 200, not 199. Zero and negative values give 0. Headers of 12 and 16 bytes have no resolution
// fields, so the screen's value applies even though the spec sets one.
TEST(BmpGraphic, ResolutionComesFromTheHeaderWhenItHoldsOne) {
  struct Row {
    uint32_t headerSize;
    int32_t ppm;
    int dpi;  // -1: the screen's
  } rows[] = {{40, 7874, 200}, {40, 2835, 72}, {40, 0, 0}, {40, -7874, 0}, {124, 3937, 100}, {64, 3780, 96},
              {16, 7874, -1}, {12, 7874, -1}};
  for (const Row& r : rows) {
    BmpSpec s;
    s.HeaderSize = r.headerSize;
    s.Width = 1;
    s.Height = 1;
    s.XPpm = s.YPpm = r.ppm;
    s.Bits = {1, 2, 3, 0};
    auto g = vcl::MakeOwned<TBitmapGraphic>();
    ASSERT_EQ(Load(*g, MakeBmp(s)), 0) << r.headerSize;
    const int want = r.dpi < 0 ? ScreenDpi() : r.dpi;
    EXPECT_EQ(g->GetXDotsPerInch(), want) << r.headerSize << " " << r.ppm;
    EXPECT_EQ(g->GetYDotsPerInch(), want) << r.headerSize << " " << r.ppm;
  }
}

// The offsets stored in the file count from where the stream stood on entry, here 500. Reading
// from the start would meet the 0x77 filler instead of the signature.
TEST(BmpGraphic, ReadsFromTheStreamsPosition) {
  BmpSpec s;
  s.Width = 1;
  s.Height = 1;
  s.Bits = {9, 8, 7, 0};
  auto g = vcl::MakeOwned<TBitmapGraphic>();
  ASSERT_EQ(Load(*g, MakeBmp(s), 500), 0);
  EXPECT_EQ(g->GetRGB(0, 0), 0x070809u);
}

TEST(BmpGraphic, SaveAndReloadKeepPixelsPaletteAndResolution) {
  for (TColorCount depth : {ccBW, ccGray16, ccColor16, ccGray256, ccColor256, ccTrueColor}) {
    auto g = vcl::MakeOwned<TBitmapGraphic>();
    // A width of 37 leaves padding in the rows at every depth, and the unequal resolutions
    // expected below, 200 and 100, would reveal swapped axes.
    FillPattern(*g, depth, 37, 11);
    std::vector<uint8_t> out = Save(*g);
    auto back = vcl::MakeOwned<TBitmapGraphic>();
    ASSERT_EQ(Load(*back, out), 0);
    EXPECT_EQ(DifferentPixels(*g, *back), 0);
    EXPECT_EQ(back->GetXDotsPerInch(), 200);
    EXPECT_EQ(back->GetYDotsPerInch(), 100);
    if (depth != ccTrueColor) {
      // Asserted before the loop, which indexes both palettes by one count.
      ASSERT_EQ(back->LogPalette.palNumEntries, g->LogPalette.palNumEntries);
      for (int i = 0; i < g->LogPalette.palNumEntries; ++i)
        EXPECT_EQ(back->LogPalette.palPalEntry[i].peRed, g->LogPalette.palPalEntry[i].peRed);
    }
  }
}

// An unsupported depth, pixel data that ends early, a bare signature and an empty file all give
// the same code.
TEST(BmpGraphic, RefusedFilesGive420) {
  BmpSpec sixteen;
  sixteen.Bpp = 16;
  sixteen.Bits = std::vector<uint8_t>(8, 0);
  BmpSpec cut;
  cut.Bits = std::vector<uint8_t>(13, 0);  // 16 needed
  for (const std::vector<uint8_t>& file : {MakeBmp(sixteen), MakeBmp(cut), std::vector<uint8_t>{'B', 'M'},
                                           std::vector<uint8_t>{}}) {
    auto g = vcl::MakeOwned<TBitmapGraphic>();
    EXPECT_EQ(Load(*g, file), 420);
  }
}

// A stream that takes only Limit bytes, or refuses everything with a failure.
class TLimitedStream : public vcl::TMemoryStream {
 public:
  explicit TLimitedStream(int64_t limit, bool fail = false) : limit_(limit), fail_(fail) {}
  int64_t Write(const void* Buffer, int64_t Count) override {
    if (fail_) {
      win::SetLastError(112);  // the disk is full
      return -1;
    }
    // Clamped at 0 so that a position beyond the limit never yields a negative count. With limit
    // 10, a first write of 54 bytes stores and returns 10, which the caller can only notice by
    // comparing counts.
    int64_t room = std::max<int64_t>(0, limit_ - Position());
    return vcl::TMemoryStream::Write(Buffer, std::min(Count, room));
  }

 private:
  int64_t limit_;
  bool fail_;
};

TEST(BmpGraphic, EveryWriteIsChecked) {
  auto g = vcl::MakeOwned<TBitmapGraphic>();
  FillPattern(*g, ccColor256, 20, 20);
  // The whole file is 1078 + 20 * 20 = 1478 bytes, so each limit stops it somewhere else: in the
  // headers, right after them, in the palette, right before the pixels and among them.
  for (int64_t limit : {0, 10, 54, 500, 1078, 1400}) {
    TLimitedStream s(limit);
    g->SaveToStream(s);
    EXPECT_EQ(g->ErrorCode, -51) << limit;
  }
  TLimitedStream failing(0, true);
  g->SaveToStream(failing);
  EXPECT_EQ(g->ErrorCode, -51);
  // A graphic that holds no image is refused with its own code before a byte is written.
  auto empty = vcl::MakeOwned<TBitmapGraphic>();
  vcl::TMemoryStream s;
  empty->SaveToStream(s);
  EXPECT_EQ(empty->ErrorCode, -1);
  EXPECT_EQ(s.Size(), 0);
}

}  // namespace
