// The TIFF page reader on pages written straight through the library: depth and palette by tags,
// the compression recorded, strips, resolution, the tolerant fax rows, and damaged pages that
// must give their codes.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "TiffPageFixtures.h"
#include "TiffTestFixtures.h"
#include "imaging/UnitQvTiff.h"
#include "vcl/SysUtils.h"

using namespace UnitQvTiff;
using namespace qvtest;

namespace {

// A 1-bit row (stored bytes) with pixel x set for the pattern's ink.
std::vector<uint8_t> InkRow(uint32_t y, size_t bytes, uint32_t width, bool inkIsOne) {
  std::vector<uint8_t> row(bytes, inkIsOne ? 0x00 : 0xFF);
  for (uint32_t x = 0; x < width; ++x)
    if (PatternAt(ccBW, int(x), int(y)) == 0) row[x / 8] ^= static_cast<uint8_t>(0x80 >> (x % 8));
  return row;
}

TiffPage FaxPage(uint16_t photometric, uint32_t rows = 30) {
  TiffPage p;
  p.Height = rows;
  p.T4Options = 0;
  p.Photometric = photometric;
  // Ink (black) is 1 in white-is-zero files and 0 in black-is-zero files.
  p.Row = [photometric](uint32_t y, size_t n) { return InkRow(y, n, 1728, photometric == PHOTOMETRIC_MINISWHITE); };
  return p;
}

int32_t Load(TTIFFGraphic& g, const std::vector<uint8_t>& bytes, int32_t page = 1) {
  std::unique_ptr<vcl::TMemoryStream> m(NewStream(bytes));
  return g.LoadPageFromStream(*m, page);
}

void ExpectPattern(const TTIFFGraphic& g) {
  ASSERT_EQ(g.ColorCount, ccBW);
  int64_t wrong = 0;
  for (int y = 0; y < g.GetHeight(); ++y)
    for (int x = 0; x < g.GetWidth(); ++x)
      wrong += g.GetRGB(x, y) != (PatternAt(ccBW, x, y) ? 0xFFFFFFu : 0u);
  EXPECT_EQ(wrong, 0);
}

TEST(TiffPage, FaxPageFollowsItsPhotometric) {
  // The ink is 1 in a white-is-zero page and 0 in a black-is-zero one: either way the page
  // reads as black writing on white, never as a negative.
  for (uint16_t photometric : {PHOTOMETRIC_MINISWHITE, PHOTOMETRIC_MINISBLACK})
    for (uint16_t compression : {COMPRESSION_CCITTFAX3, COMPRESSION_CCITTFAX4}) {
      auto g = vcl::MakeOwned<TTIFFGraphic>();
      TiffPage p = FaxPage(photometric);
      p.Compression = compression;
      if (compression == COMPRESSION_CCITTFAX4) p.T4Options = -1;
      ASSERT_EQ(Load(*g, MakeTiff({p})), 0) << photometric << " " << compression;
      EXPECT_EQ(g->Compression(), compression == COMPRESSION_CCITTFAX3 ? tcGroup3_1d : tcGroup4);
      EXPECT_EQ(g->GetWidth(), 1728);
      EXPECT_EQ(g->GetXDotsPerInch(), 200);
      SCOPED_TRACE(testing::Message() << "photometric " << photometric << " compression " << compression);
      ExpectPattern(*g);
    }
}

struct TagCase {
  const char* name;
  std::function<void(TiffPage&)> change;
  TTIFFCompression compression;
  int32_t rowsPerStrip;
};

class TiffRecordedTest : public testing::TestWithParam<TagCase> {};

TEST_P(TiffRecordedTest, RecordsCompressionAndRowsPerStrip) {
  const TagCase& c = GetParam();
  TiffPage p = FaxPage(PHOTOMETRIC_MINISWHITE);
  c.change(p);
  auto g = vcl::MakeOwned<TTIFFGraphic>();
  ASSERT_EQ(Load(*g, MakeTiff({p})), 0);
  EXPECT_EQ(g->Compression(), c.compression);
  EXPECT_EQ(g->RowsPerStrip(), c.rowsPerStrip);
  ExpectPattern(*g);
}

const TagCase kRecorded[] = {
    {"T4Options1_2d", [](TiffPage& p) { p.T4Options = 1; }, tcGroup3_2d, 16},
    {"T4Options4_1d", [](TiffPage& p) { p.T4Options = 4; }, tcGroup3_1d, 16},
    {"Group4", [](TiffPage& p) { p.Compression = COMPRESSION_CCITTFAX4, p.T4Options = -1; }, tcGroup4, 16},
    {"CcittRle", [](TiffPage& p) { p.Compression = COMPRESSION_CCITTRLE, p.T4Options = -1; }, tcGroup3_1d, 16},
    {"StoredRowsPerStrip8000", [](TiffPage& p) { p.RowsPerStrip = 8000; }, tcGroup3_1d, 8000},
    {"PackbitsBlackIsZero",
     [](TiffPage& p) {
       p.Compression = COMPRESSION_PACKBITS, p.T4Options = -1, p.Photometric = 1, p.RowsPerStrip = 7;
       p.Row = [](uint32_t y, size_t n) { return InkRow(y, n, 1728, false); };
     },
     tcPackbits, 7},
};

INSTANTIATE_TEST_SUITE_P(Cases, TiffRecordedTest, testing::ValuesIn(kRecorded),
                         [](const auto& info) { return std::string(info.param.name); });

// The library's own RLE/W coder does not decode its longer rows without errors (tiffcp shows the
// same), so this page keeps to one short run per row.
TEST(TiffPage, CcittRleWIsReadAsGroup3OneDimensional) {
  TiffPage p;
  p.Compression = COMPRESSION_CCITTRLEW;
  p.Height = 3;
  p.Row = [](uint32_t, size_t n) {
    std::vector<uint8_t> r(n, 0);
    r[0] = 0xF0;  // black x 0-3 in a white-is-zero page
    return r;
  };
  auto g = vcl::MakeOwned<TTIFFGraphic>();
  ASSERT_EQ(Load(*g, MakeTiff({p})), 0);
  EXPECT_EQ(g->Compression(), tcGroup3_1d);
  EXPECT_EQ(g->GetRGB(3, 2), 0u);
  EXPECT_EQ(g->GetRGB(4, 2), 0xFFFFFFu);
}

TEST(TiffPage, WithoutRowsPerStripTheWholeSingleStripIsRead) {
  // The library treats a page without the tag as one strip; reading it as strips of 16 rows
  // would repeat the first 16 rows down the page.
  for (uint16_t compression : {COMPRESSION_PACKBITS, COMPRESSION_DEFLATE, COMPRESSION_NONE}) {
    TiffPage p;
    p.Width = 19;
    p.Height = 50;
    p.Bits = 8;
    p.Photometric = PHOTOMETRIC_MINISBLACK;
    p.Compression = compression;
    p.T4Options = -1;
    p.RowsPerStrip = 50;
    p.Row = [](uint32_t y, size_t n) {
      std::vector<uint8_t> r(n);
      for (size_t x = 0; x < n; ++x) r[x] = static_cast<uint8_t>(x * 13 + y * 5);
      return r;
    };
    std::vector<uint8_t> bytes = MakeTiff({p});
    PatchEntry(bytes, 0, TIFFTAG_ROWSPERSTRIP);  // now absent
    auto g = vcl::MakeOwned<TTIFFGraphic>();
    ASSERT_EQ(Load(*g, bytes), 0) << compression;
    EXPECT_EQ(g->RowsPerStrip(), 16);
    EXPECT_EQ(g->ColorCount, ccGray256);
    for (int y = 0; y < 50; ++y)
      for (int x = 0; x < 19; ++x) ASSERT_EQ(g->GetPaletteIndex(x, y), uint8_t(x * 13 + y * 5)) << compression;
  }
}

TEST(TiffPage, UncompressedPageKeepsItsStoredRowsPerStrip) {
  // One 40000-byte uncompressed strip: the library reads it in pieces of a few rows and reports
  // that height; the page must keep the value it stores (as a SHORT, or a LONG beyond 65535).
  for (int64_t rows : {100, 70000}) {
    TiffPage p;
    p.Bits = 8;
    p.Photometric = PHOTOMETRIC_MINISBLACK;
    p.Compression = COMPRESSION_NONE;
    p.Width = 400;
    p.Height = 100;
    p.RowsPerStrip = rows;
    p.Row = [](uint32_t y, size_t n) { return std::vector<uint8_t>(n, static_cast<uint8_t>(y)); };
    auto g = vcl::MakeOwned<TTIFFGraphic>();
    ASSERT_EQ(Load(*g, MakeTiff({p})), 0) << rows;
    EXPECT_EQ(g->RowsPerStrip(), rows);
    for (int y = 0; y < 100; y += 33) EXPECT_EQ(g->GetPaletteIndex(399, y), y) << rows;
  }
}

TEST(TiffPage, RgbPackbitsIsReadByStripsAsTrueColour) {
  TiffPage p;
  p.Width = 9;
  p.Height = 5;
  p.Bits = 8;
  p.Samples = 3;
  p.Photometric = PHOTOMETRIC_RGB;
  p.Compression = COMPRESSION_PACKBITS;
  p.T4Options = -1;
  p.RowsPerStrip = 2;
  p.Row = [](uint32_t y, size_t n) {
    std::vector<uint8_t> r(n);
    for (size_t i = 0; i < n; ++i) r[i] = static_cast<uint8_t>(i * 7 + y);
    return r;
  };
  auto g = vcl::MakeOwned<TTIFFGraphic>();
  ASSERT_EQ(Load(*g, MakeTiff({p})), 0);
  EXPECT_EQ(g->ColorCount, ccTrueColor);
  EXPECT_EQ(g->Compression(), tcPackbits);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 9; ++x) {
      uint32_t r = uint8_t(3 * x * 7 + y), gr = uint8_t((3 * x + 1) * 7 + y), b = uint8_t((3 * x + 2) * 7 + y);
      ASSERT_EQ(g->GetRGB(x, y), r << 16 | gr << 8 | b);
    }
}

TEST(TiffPage, ColormapValuesAreScaledOnlyWhenTheyDoNotFitInABte) {
  struct Row {
    uint16_t stored;
    uint8_t red;
  };
  for (bool wide : {true, false}) {
    TiffPage p;
    p.Width = 4;
    p.Height = 1;
    p.Bits = 4;
    p.Photometric = PHOTOMETRIC_PALETTE;
    p.Compression = COMPRESSION_NONE;
    p.T4Options = -1;
    p.ColorMap.assign(48, 0);
    p.ColorMap[0] = wide ? 65535 : 200;
    p.ColorMap[1] = wide ? 32768 : 100;
    p.Row = [](uint32_t, size_t n) { return std::vector<uint8_t>{0x01, 0x10}; };
    auto g = vcl::MakeOwned<TTIFFGraphic>();
    ASSERT_EQ(Load(*g, MakeTiff({p})), 0);
    EXPECT_EQ(g->ColorCount, ccColor16);
    EXPECT_EQ(g->LogPalette.palPalEntry[0].peRed, wide ? 255 : 200);
    EXPECT_EQ(g->LogPalette.palPalEntry[1].peRed, wide ? 127 : 100);
    EXPECT_EQ(g->GetPaletteIndex(1, 0), 1);
    EXPECT_EQ(g->GetPaletteIndex(2, 0), 1);
  }
}

TEST(TiffPage, OneBitPalettePageBecomesSixteenColoursWithItsIndices) {
  TiffPage p;
  p.Width = 11;
  p.Height = 2;
  p.Photometric = PHOTOMETRIC_PALETTE;
  p.Compression = COMPRESSION_PACKBITS;
  p.T4Options = -1;
  p.ColorMap = {65535, 0, 0, 0, 0, 65535};  // red arrays, green, blue: entry 0 red, entry 1 blue
  p.Row = [](uint32_t y, size_t) { return std::vector<uint8_t>{static_cast<uint8_t>(y ? 0xA5 : 0x0F), 0xE0}; };
  auto g = vcl::MakeOwned<TTIFFGraphic>();
  ASSERT_EQ(Load(*g, MakeTiff({p})), 0);
  EXPECT_EQ(g->ColorCount, ccColor16);
  const char* want[] = {"00001111111", "10100101111"};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 11; ++x) EXPECT_EQ(g->GetPaletteIndex(x, y), want[y][x] - '0') << x << "," << y;
  EXPECT_EQ(g->GetRGB(0, 0), 0xFF0000u);
  EXPECT_EQ(g->GetRGB(4, 0), 0x0000FFu);
}

TEST(TiffPage, ResolutionInCentimetresBecomesDotsPerInch) {
  TiffPage p = FaxPage(PHOTOMETRIC_MINISWHITE, 4);
  p.Unit = RESUNIT_CENTIMETER;
  p.XRes = 80;
  p.YRes = 40;
  auto g = vcl::MakeOwned<TTIFFGraphic>();
  ASSERT_EQ(Load(*g, MakeTiff({p})), 0);
  EXPECT_EQ(g->GetXDotsPerInch(), 203);
  EXPECT_EQ(g->GetYDotsPerInch(), 102);
}

TEST(TiffPage, StreamAtPosition100IsReadFromThere) {
  std::vector<uint8_t> bytes(100, 0xEE);
  std::vector<uint8_t> tiff = MakeTiff({FaxPage(PHOTOMETRIC_MINISWHITE)});
  bytes.insert(bytes.end(), tiff.begin(), tiff.end());
  std::unique_ptr<vcl::TMemoryStream> m(NewStream(bytes));
  m->SetPosition(100);
  auto g = vcl::MakeOwned<TTIFFGraphic>();
  ASSERT_EQ(g->LoadPageFromStream(*m, 1), 0);
  ExpectPattern(*g);
}

TEST(TiffPage, JpegWhiteIsZeroIsNotInvertedTwice) {
  TiffPage p;
  p.Width = 16;
  p.Height = 16;
  p.Bits = 8;
  p.Photometric = PHOTOMETRIC_MINISWHITE;
  p.Compression = COMPRESSION_JPEG;
  p.T4Options = -1;
  p.RowsPerStrip = 16;
  p.Row = [](uint32_t, size_t n) { return std::vector<uint8_t>(n, 0); };  // all white
  std::vector<uint8_t> bytes = MakeTiff({p});
  ASSERT_FALSE(bytes.empty());
  auto g = vcl::MakeOwned<TTIFFGraphic>();
  ASSERT_EQ(Load(*g, bytes), 0);
  EXPECT_EQ(g->Compression(), tcJPEG);
  EXPECT_EQ(g->ColorCount, ccGray256);
  EXPECT_GE(g->GetRGB(7, 7) & 0xFF, 250u);  // white, not black
}

TEST(TiffPage, TiledGroup4PageIsReadThroughTheRgbaImage) {
  // Written tiled through the library; scan lines cannot be read from tiles.
  vcl::TMemoryStream m;
  {
    UnitQvFaxC::TTiffHandle t(m, UnitQvFaxC::omWrite);
    TIFF* tif = t.get();
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 32);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 32);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, 16);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, 16);
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 200.0);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 200.0);
    std::vector<uint8_t> tile(TIFFTileSize(tif), 0);
    for (uint32_t i = 0; i < 4; ++i) {
      std::fill(tile.begin(), tile.end(), i == 1 ? 0xFF : 0x00);  // top right tile black
      ASSERT_GT(TIFFWriteEncodedTile(tif, i, tile.data(), static_cast<tmsize_t>(tile.size())), 0);
    }
  }
  auto g = vcl::MakeOwned<TTIFFGraphic>();
  m.SetPosition(0);
  ASSERT_EQ(g->LoadPageFromStream(m, 1), 0);
  EXPECT_EQ(g->ColorCount, ccBW);
  EXPECT_EQ(g->GetRGB(20, 3), 0u);
  EXPECT_EQ(g->GetRGB(3, 3), 0xFFFFFFu);
  EXPECT_EQ(g->GetRGB(20, 20), 0xFFFFFFu);
}

// Rows 0 to 99 coded, the page claiming 120: rows 100 on cannot be decoded.
std::vector<uint8_t> PageWithUndecodableTail() {
  std::vector<uint8_t> bytes = MakeTiff({FaxPage(PHOTOMETRIC_MINISWHITE, 100)});
  PatchEntry(bytes, 0, TIFFTAG_IMAGELENGTH, 120);
  PatchEntry(bytes, 0, TIFFTAG_ROWSPERSTRIP, 120);
  return bytes;
}

TEST(TiffPage, TolerantReadingStopsAtTheFifthFailingRow) {
  auto g = vcl::MakeOwned<TTIFFGraphic>();
  unitQvGraphic::gvFF = true;
  int32_t code = Load(*g, PageWithUndecodableTail());
  unitQvGraphic::gvFF = false;
  ASSERT_EQ(code, 0);
  EXPECT_EQ(unitQvGraphic::gvRR, 100);
  EXPECT_EQ(g->GetHeight(), 120);
  // Rows that were not stored are white, like the cleared rows of the failed reads.
  for (int y = 100; y < 120; ++y) ASSERT_EQ(g->GetRGB(1, y), 0xFFFFFFu) << y;
}

TEST(TiffPage, WithoutToleranceEveryRowIsStored) {
  auto g = vcl::MakeOwned<TTIFFGraphic>();
  ASSERT_EQ(Load(*g, PageWithUndecodableTail()), 0);
  EXPECT_EQ(unitQvGraphic::gvRR, 116);
  EXPECT_EQ(g->GetRGB(1, 110), 0xFFFFFFu);  // cleared, not left-over bytes
  EXPECT_EQ(g->GetRGB(0, 99), 0u);
}

// The decoder only warns about a row whose coded length differs from the page width (it pads or
// cuts the row): such a page still loads, its rows as decoded.
TEST(TiffPage, RowsOfAnotherLengthThanThePageAreStoredAsDecoded) {
  const std::vector<uint8_t> coded = MakeTiff({FaxPage(PHOTOMETRIC_MINISWHITE, 20)});
  for (int64_t width : {1800, 1700}) {
    std::vector<uint8_t> bytes = coded;
    PatchEntry(bytes, 0, TIFFTAG_IMAGEWIDTH, width);
    auto g = vcl::MakeOwned<TTIFFGraphic>();
    ASSERT_EQ(Load(*g, bytes), 0) << width;
    ASSERT_EQ(g->GetWidth(), width);
    ASSERT_EQ(g->GetHeight(), 20);
  }
  // Rows shorter than the page: the coded pixels, then white.
  std::vector<uint8_t> bytes = coded;
  PatchEntry(bytes, 0, TIFFTAG_IMAGEWIDTH, 1800);
  auto g = vcl::MakeOwned<TTIFFGraphic>();
  ASSERT_EQ(Load(*g, bytes), 0);
  int64_t wrong = 0;
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 1800; ++x)
      wrong += g->GetRGB(x, y) != (x < 1728 && PatternAt(ccBW, x, y) == 0 ? 0u : 0xFFFFFFu);
  EXPECT_EQ(wrong, 0);
}

// Damaged and refused pages: each gives its code and reads nothing out of bounds.
struct BadPage {
  const char* name;
  std::function<std::vector<uint8_t>()> make;
  int32_t page;
  int32_t result;
  bool imageMade;
};

TiffPage Gray(uint16_t compression) {
  TiffPage p;
  p.Width = 12;
  p.Height = 6;
  p.Bits = 8;
  p.Photometric = PHOTOMETRIC_MINISBLACK;
  p.Compression = compression;
  p.T4Options = -1;
  return p;
}

// The page with its only strip moved to the last k bytes of the file: its data is cut short.
std::vector<uint8_t> StripNearTheEnd(TiffPage p, int64_t k) {
  std::vector<uint8_t> b = MakeTiff({p});
  PatchEntry(b, 0, TIFFTAG_STRIPOFFSETS, static_cast<int64_t>(b.size()) - k);
  return b;
}

std::vector<uint8_t> Patched(TiffPage p, uint16_t tag, int64_t value = -1) {
  std::vector<uint8_t> b = MakeTiff({p});
  PatchEntry(b, 0, tag, value);
  return b;
}

class TiffBadPageTest : public testing::TestWithParam<BadPage> {};

TEST_P(TiffBadPageTest, GivesItsCode) {
  const BadPage& c = GetParam();
  auto g = vcl::MakeOwned<TTIFFGraphic>();
  std::vector<uint8_t> bytes = c.make();
  EXPECT_EQ(Load(*g, bytes, c.page), c.result);
  EXPECT_EQ(!g->IsEmpty(), c.imageMade);
}

std::vector<uint8_t> ThreeFaxPages() { return MakeTiff(std::vector<TiffPage>(3, FaxPage(PHOTOMETRIC_MINISWHITE, 4))); }

const BadPage kBadPages[] = {
    {"NotATiff", [] { return std::vector<uint8_t>{'G', 'I', 'F', '8', '9', 'a'}; }, 1, 429, false},
    {"EmptyStream", [] { return std::vector<uint8_t>{}; }, 1, 429, false},
    {"PageFourOfThree", ThreeFaxPages, 4, -89, false},
    {"PageZero", ThreeFaxPages, 0, -89, false},
    {"PageMinusOne", ThreeFaxPages, -1, -89, false},
    {"Page65537DoesNotWrapToOne", ThreeFaxPages, 65537, -89, false},
    {"NoResolution", [] { TiffPage p = FaxPage(0, 4); p.WriteXRes = p.WriteYRes = false; return MakeTiff({p}); }, 1, 429, false},
    {"OnlyYResolution", [] { return Patched(FaxPage(0, 4), TIFFTAG_XRESOLUTION); }, 1, 429, false},
    {"OnlyXResolution", [] { return Patched(FaxPage(0, 4), TIFFTAG_YRESOLUTION); }, 1, 429, false},
    {"Lzw_BeforeTheImage", [] { return MakeTiff({Gray(COMPRESSION_LZW)}); }, 1, 431, false},
    {"OldJpeg_AfterTheImage", [] { return Patched(Gray(COMPRESSION_NONE), TIFFTAG_COMPRESSION, COMPRESSION_OJPEG); }, 1, 431, true},
    {"AdobeDeflate_AfterTheImage", [] { return MakeTiff({Gray(COMPRESSION_ADOBE_DEFLATE)}); }, 1, 431, true},
    {"TwoBitGrey", [] { TiffPage p = Gray(COMPRESSION_NONE); p.Bits = 2; return MakeTiff({p}); }, 1, 431, false},
    {"OneBitEightSamples",
     [] { TiffPage p = Gray(COMPRESSION_PACKBITS); p.Bits = 1; return Patched(p, TIFFTAG_SAMPLESPERPIXEL, 8); }, 1, 431, false},
    {"FaxEightSamples", [] { return Patched(FaxPage(0, 4), TIFFTAG_SAMPLESPERPIXEL, 8); }, 1, 431, false},
    {"FourBitTwoSamples",
     [] { TiffPage p = Gray(COMPRESSION_NONE); p.Bits = 4; return Patched(p, TIFFTAG_SAMPLESPERPIXEL, 2); }, 1, 431, false},
    {"RgbFiveSamples",
     [] { TiffPage p = Gray(COMPRESSION_NONE); p.Photometric = PHOTOMETRIC_RGB, p.Samples = 5; return MakeTiff({p}); }, 1, 431, false},
    {"RgbOneSample",
     [] { TiffPage p = Gray(COMPRESSION_NONE); p.Bits = 1; return Patched(p, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB); }, 1, 431, false},
    {"PaletteSixteenBits",
     [] {
       TiffPage p = Gray(COMPRESSION_NONE);
       p.Bits = 16;
       p.Photometric = PHOTOMETRIC_PALETTE;
       p.ColorMap.assign(3 * 65536, 0x8000);
       return MakeTiff({p});
     }, 1, 431, false},
    {"HugePage_OutOfMemory",
     [] {
       TiffPage p = FaxPage(0, 4);
       std::vector<uint8_t> b = MakeTiff({p});
       PatchEntry(b, 0, TIFFTAG_IMAGELENGTH, 65535);
       PatchEntry(b, 0, TIFFTAG_ROWSPERSTRIP, 65535);
       PatchEntry(b, 0, TIFFTAG_IMAGEWIDTH, 65535);
       return b;
     }, 1, -50, false},
    {"StripCutShort", [] { return StripNearTheEnd(Gray(COMPRESSION_NONE), 5); }, 1, -1, true},
    {"StripPastTheEnd",
     [] {
       std::vector<uint8_t> b = MakeTiff({Gray(COMPRESSION_PACKBITS)});
       PatchEntry(b, 0, TIFFTAG_STRIPOFFSETS, 1u << 30);
       return b;
     }, 1, -1, true},
    {"FaxDataMissing_NoRowDecodes", [] { return StripNearTheEnd(FaxPage(0, 4), 0); }, 1, -1, true},
    {"CorruptJpeg",
     [] {
       TiffPage p = Gray(COMPRESSION_JPEG);
       p.Width = p.Height = 16;
       p.RowsPerStrip = 16;
       return StripNearTheEnd(p, 30);
     }, 1, -1, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, TiffBadPageTest, testing::ValuesIn(kBadPages),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TiffPage, NoLibraryAllocationGrowsPastTheCap) {
  // A page of 100 million one-row strips in a file that seems big enough for their 400 MB
  // offset and count arrays: the library would read and hold them; with the cap it refuses the
  // directory before reading them.
  TiffPage p = Gray(COMPRESSION_NONE);
  p.Height = 70000;  // stored as a LONG
  p.RowsPerStrip = 1;
  std::vector<uint8_t> bytes = MakeTiff({p});
  constexpr uint32_t kStrips = 100'000'000;
  PatchEntry(bytes, 0, TIFFTAG_IMAGELENGTH, kStrips);
  for (uint16_t tag : {TIFFTAG_STRIPOFFSETS, TIFFTAG_STRIPBYTECOUNTS}) {
    const size_t e = FindEntry(bytes, 0, tag);
    ASSERT_NE(e, 0u);
    for (int i = 0; i < 4; ++i) bytes[e + 4 + i] = static_cast<uint8_t>(kStrips >> (8 * i));
  }
  PaddedStream s(bytes, int64_t{1} << 30);
  auto g = vcl::MakeOwned<TTIFFGraphic>();
  EXPECT_EQ(g->LoadPageFromStream(s, 1), 429);
  EXPECT_LE(s.HandedOut(), UnitQvFaxC::kTiffMaxSingleAlloc);
}

TEST(TiffPage, CompressionTheDepthDoesNotAllowRaises) {
  // A 4-bit grey page coded as JPEG is not something this class writes; reading it raises as
  // SetCompression does. Made by re-labelling an uncompressed page.
  TiffPage p = Gray(COMPRESSION_NONE);
  p.Bits = 4;
  std::vector<uint8_t> b = Patched(p, TIFFTAG_COMPRESSION, COMPRESSION_JPEG);
  auto g = vcl::MakeOwned<TTIFFGraphic>();
  std::unique_ptr<vcl::TMemoryStream> m(NewStream(b));
  EXPECT_THROW(g->LoadPageFromStream(*m, 1), vcl::Exception);
}

}  // namespace
