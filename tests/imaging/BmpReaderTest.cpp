// The bitmap-file reader over bytes: header kinds, palettes in file order, uncompressed and RLE
// pixel data in bottom-up DIB layout, and damaged files refused without reading out of bounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BmpTestFixtures.h"
#include "imaging/UnitQvBmp_Kit.h"

using namespace UnitQvBmp;
using qvtest::BmpSpec;

namespace {

// These tests feed byte images to the gbm_ functions and check what comes out. Decode calls them
// in order (format guess, header, palette for depths up to 8 bits, pixel data) and stops at the
// first failure, leaving the codes of steps it did not reach at -1. Decoded carries those codes
// together with the header, palette and pixels. Most inputs come from a BmpSpec turned into bytes
// by MakeBmp; the RLE streams and the damaged files are tables run as parameterised tests.
struct Decoded {
  int32_t header = -1, palette = -1, data = -1;
  TGbm gbm;
  std::vector<TGbmRgb> rgb = std::vector<TGbmRgb>(256);
  std::vector<uint8_t> bits;
};

// Runs the reader's calls in the class's order over the bytes, each in a buffer of exactly
// the size asked for, so a sanitizer catches any access past it.
Decoded Decode(const std::vector<uint8_t>& file) {
  Decoded d;
  std::vector<uint8_t> exact(file);
  TGbmSource src{exact.data(), exact.size()};
  int32_t ft = -1;
  if (gbm_guess_filetype("File.bmp", &ft) != GBM_ERR_OK) return d;
  d.header = gbm_read_header("File.bmp", src, ft, &d.gbm, "inv");
  if (d.header != GBM_ERR_OK) return d;
  if (d.gbm.bpp <= 8) {
    // One entry for each value the depth can hold, so 1 bit leaves room for 2. Reading more
    // entries would write past the buffer.
    d.rgb.resize(size_t{1} << d.gbm.bpp);
    d.palette = gbm_read_palette(src, ft, &d.gbm, d.rgb.data());
    if (d.palette != GBM_ERR_OK) return d;
  }
  // The 0xAA fill exposes bytes the reader leaves unwritten: pixels skipped by an RLE delta must
  // come out as 0, not as whatever was in the buffer.
  d.bits.assign(static_cast<size_t>(gbm_data_size(d.gbm)), 0xAA);
  d.data = gbm_read_data(src, ft, &d.gbm, d.bits.data());
  return d;
}

// Lays out four-byte palette entries as blue, green, red, zero: 0x102030 becomes 30 20 10 00.
std::vector<uint8_t> Bgr0(std::initializer_list<uint32_t> rgbs) {
  std::vector<uint8_t> p;
  for (uint32_t c : rgbs) p.insert(p.end(), {uint8_t(c), uint8_t(c >> 8), uint8_t(c >> 16), 0});
  return p;
}

// Only a name is passed, so the contents play no part. Case does not matter, but the dot does:
// plain "bmp" has no extension. Starting ft at -1 shows that the call really stores 0.
TEST(BmpReader, GuessesTheFormatByExtensionOnly) {
  int32_t ft = -1;
  EXPECT_EQ(gbm_guess_filetype("File.bmp", &ft), GBM_ERR_OK);
  EXPECT_EQ(ft, 0);
  EXPECT_EQ(gbm_guess_filetype("x.BMP", &ft), GBM_ERR_OK);
  EXPECT_NE(gbm_guess_filetype("x.tif", &ft), GBM_ERR_OK);
  EXPECT_NE(gbm_guess_filetype("bmp", &ft), GBM_ERR_OK);
}

TEST(BmpReader, OneBitPaletteKeepsFileOrder) {
  BmpSpec s;
  s.Bpp = 1;
  s.Width = 3;
  s.Palette = Bgr0({0xFFFFFF, 0x000000});  // white first
  // Three one-bit pixels fill part of a byte, and each row is padded to four. The bits must come
  // back unchanged, since inverting them would be right only if the palette were swapped too.
  s.Bits = {0b10100000, 0, 0, 0, 0b01000000, 0, 0, 0};
  Decoded d = Decode(qvtest::MakeBmp(s));
  ASSERT_EQ(d.data, GBM_ERR_OK);
  EXPECT_EQ(d.rgb[0].r, 255);
  EXPECT_EQ(d.rgb[1].r, 0);
  EXPECT_EQ(d.bits, s.Bits);
}

TEST(BmpReader, Os2OneXHasThreeByteEntriesAndSixteenBitSizes) {
  BmpSpec s;
  s.HeaderSize = 12;
  s.Bpp = 4;
  s.Width = 3;
  s.Height = 1;
  // Entry 5 is stored as 5, 10, 15 in the order blue, green, red. A reader stepping by four bytes
  // would start it at byte 20 and get 18 for blue.
  for (int i = 0; i < 16; ++i) s.Palette.insert(s.Palette.end(), {uint8_t(i), uint8_t(2 * i), uint8_t(3 * i)});
  s.Bits = {0x12, 0x30, 0, 0};
  Decoded d = Decode(qvtest::MakeBmp(s));
  ASSERT_EQ(d.data, GBM_ERR_OK);
  EXPECT_EQ(d.gbm.w, 3);
  EXPECT_EQ(d.gbm.bpp, 4);
  EXPECT_EQ(d.gbm.priv.HeaderSize, 12u);
  EXPECT_EQ(d.rgb[5].r, 15);
  EXPECT_EQ(d.rgb[5].g, 10);
  EXPECT_EQ(d.rgb[5].b, 5);
  EXPECT_EQ(d.bits, s.Bits);
}

// The same 1x2 picture is stored behind six header sizes. Whatever a longer header adds must
// neither change the depth nor shift the pixels.
TEST(BmpReader, HeaderSizesOfEveryKindReadTheSamePixels) {
  for (uint32_t hs : {16u, 40u, 52u, 64u, 108u, 124u}) {
    BmpSpec s;
    s.HeaderSize = hs;
    s.Width = 1;
    s.Height = 2;
    s.Bits = {1, 2, 3, 0, 4, 5, 6, 0};
    Decoded d = Decode(qvtest::MakeBmp(s));
    ASSERT_EQ(d.data, GBM_ERR_OK) << hs;
    EXPECT_EQ(d.gbm.bpp, 24);
    EXPECT_EQ(d.bits, s.Bits) << hs;
  }
}

// A negative height marks rows stored from the top. The reader reports the height as 2 and
// reverses the rows, so callers deal with one layout only.
TEST(BmpReader, TopDownRowsComeOutBottomUp) {
  BmpSpec s;
  s.Width = 1;
  s.Height = -2;
  s.Bits = {1, 2, 3, 0, 4, 5, 6, 0};  // top row first
  Decoded d = Decode(qvtest::MakeBmp(s));
  ASSERT_EQ(d.data, GBM_ERR_OK);
  EXPECT_EQ(d.gbm.h, 2);
  EXPECT_EQ(d.bits, (std::vector<uint8_t>{4, 5, 6, 0, 1, 2, 3, 0}));
}

TEST(BmpReader, ColorsUsedLimitsThePaletteAndTheRestIsBlack) {
  BmpSpec s;
  s.Bpp = 8;
  s.Width = 4;
  s.Height = 1;
  // With no limit, the pixel bytes 0, 1, 1, 0 that follow the two entries would be taken for entry
  // 2, and its red would be 1 instead of 0.
  s.ColorsUsed = 2;
  s.Palette = Bgr0({0x102030, 0x405060});
  s.Bits = {0, 1, 1, 0};
  Decoded d = Decode(qvtest::MakeBmp(s));
  ASSERT_EQ(d.data, GBM_ERR_OK);
  EXPECT_EQ(d.rgb[1].r, 0x40);
  EXPECT_EQ(d.rgb[2].r, 0);
  EXPECT_EQ(d.rgb[255].g, 0);
}

TEST(BmpReader, ColorsUsedAboveTheDepthReadsOnlyTheDepthsEntries) {
  BmpSpec s;
  s.Bpp = 1;
  s.Width = 1;
  s.Height = 1;
  // The count in the file must not be believed beyond the depth: one bit allows 2 entries, and the
  // buffer Decode passes has room for exactly those.
  s.ColorsUsed = 300;
  s.Palette = Bgr0({0x000000, 0xFFFFFF});
  s.Bits = {0x80, 0, 0, 0};
  Decoded d = Decode(qvtest::MakeBmp(s));
  ASSERT_EQ(d.data, GBM_ERR_OK);
  EXPECT_EQ(d.rgb.size(), 2u);
  EXPECT_EQ(d.rgb[1].b, 255);
}

// RLE cases: the stored codes and the rows that must come out (bottom row first, padded).
struct RleCase {
  const char* name;
  uint16_t bpp;
  int32_t width, height;
  std::vector<uint8_t> codes;
  int32_t result;
  // Left empty in the error cases, where the output is not compared.
  std::vector<uint8_t> rows;
};

class BmpRleTest : public testing::TestWithParam<RleCase> {};

TEST_P(BmpRleTest, DecodesIntoThePageLayout) {
  const RleCase& c = GetParam();
  BmpSpec s;
  s.Bpp = c.bpp;
  // Compression 1 is RLE8 and 2 is RLE4; each is valid only with its own depth.
  s.Compression = c.bpp == 8 ? 1 : 2;
  s.Width = c.width;
  s.Height = c.height;
  // Four bytes for each of the 2^bpp entries: 1024 bytes for 8 bits, 64 for 4.
  s.Palette.assign(4u << c.bpp, 0);
  s.Bits = c.codes;
  Decoded d = Decode(qvtest::MakeBmp(s));
  // Faulty codes are found only while the pixels are decoded, so the header must pass even in the
  // cases that end in a read error.
  ASSERT_EQ(d.header, GBM_ERR_OK);
  EXPECT_EQ(d.data, c.result);
  if (c.result == GBM_ERR_OK) {
    EXPECT_EQ(d.bits, c.rows);
  }
}

// In the first case 3, 7 writes three sevens, 0, 0 ends the row, 2, 9 writes two nines and 0, 1
// ends the bitmap. In the delta case 0, 2, 1, 1 moves one right and one up, so the sixes land in
// columns 1 and 2 of the second row. A missing end code is accepted once all rows are done, but is
// a read error while a row is still due.
const RleCase kRleCases[] = {
    {"Rle8RunsAndEndOfLine", 8, 4, 2, {3, 7, 0, 0, 2, 9, 0, 1}, GBM_ERR_OK, {7, 7, 7, 0, 9, 9, 0, 0}},
    {"Rle8OddAbsoluteRunIsPadded", 8, 4, 1, {0, 3, 1, 2, 3, 0xEE, 1, 5, 0, 1}, GBM_ERR_OK, {1, 2, 3, 5}},
    {"Rle8Delta", 8, 4, 2, {0, 2, 1, 1, 2, 6, 0, 1}, GBM_ERR_OK, {0, 0, 0, 0, 0, 6, 6, 0}},
    {"Rle8RunPastRowEndIsClipped", 8, 2, 1, {200, 4, 0, 1}, GBM_ERR_OK, {4, 4, 0, 0}},
    {"Rle8AbsolutePastRowEndIsClipped", 8, 2, 1, {0, 4, 1, 2, 3, 4, 0, 1}, GBM_ERR_OK, {1, 2, 0, 0}},
    {"Rle8DeltaOutOfThePictureWritesNothing", 8, 2, 1, {0, 2, 255, 255, 3, 1, 0, 1}, GBM_ERR_OK, {0, 0, 0, 0}},
    {"Rle8AllRowsDoneWithoutEndOfBitmap", 8, 1, 1, {1, 3, 0, 0}, GBM_ERR_OK, {3, 0, 0, 0}},
    {"Rle8EndsEarly_ReadError", 8, 2, 2, {2, 1, 0, 0}, GBM_ERR_READ, {}},
    {"Rle8AbsoluteRunCutShort_ReadError", 8, 4, 1, {0, 4, 1, 2}, GBM_ERR_READ, {}},
    {"Rle8DeltaCutShort_ReadError", 8, 4, 1, {0, 2, 1}, GBM_ERR_READ, {}},
    {"Rle4RunAlternatesNibbles", 4, 5, 1, {5, 0x12, 0, 1}, GBM_ERR_OK, {0x12, 0x12, 0x10, 0}},
    {"Rle4OddAbsoluteRun", 4, 4, 1, {0, 3, 0x34, 0x50, 1, 0x77, 0, 1}, GBM_ERR_OK, {0x34, 0x57, 0, 0}},
    {"Rle4AbsolutePaddedToWord", 4, 8, 1, {0, 5, 0x12, 0x34, 0x50, 0xEE, 2, 0x99, 0, 1}, GBM_ERR_OK, {0x12, 0x34, 0x59, 0x90}},
};

INSTANTIATE_TEST_SUITE_P(Cases, BmpRleTest, testing::ValuesIn(kRleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Damaged and unsupported files: every one is refused, none read out of bounds.
struct BadCase {
  const char* name;
  // A function rather than bytes, so each file is built when its test runs and not while the table
  // is initialised.
  std::function<std::vector<uint8_t>()> make;
};

// Holds exactly the 16 pixel bytes the picture needs, so dropping a single one is enough to have
// it refused.
std::vector<uint8_t> Good24() {
  BmpSpec s;
  s.Bits = std::vector<uint8_t>(16, 1);
  return qvtest::MakeBmp(s);
}

class BmpDamagedTest : public testing::TestWithParam<BadCase> {};

TEST_P(BmpDamagedTest, IsRefused) {
  Decoded d = Decode(GetParam().make());
  // The palette is tested with > 0 because -1 is normal for 24-bit files, which have none. The
  // last condition also covers a stop at an earlier step, as data is then still -1.
  EXPECT_TRUE(d.header != GBM_ERR_OK || d.palette > 0 || d.data != GBM_ERR_OK);
}

// Starts from a spec with 16 pixel bytes and lets f change it last, so each case below states only
// what differs.
BmpSpec With(std::function<void(BmpSpec&)> f) {
  BmpSpec s;
  s.Bits = std::vector<uint8_t>(16, 1);
  f(s);
  return s;
}

// The sizes aim at arithmetic limits: INT32_MIN has no positive counterpart in 32 bits, and 2^20
// by 2^20 pixels of 3 bytes need far more than 32 bits can count. An OffBits of 20 points into the
// headers, and 2^30 far past the end of the file.
const BadCase kBadCases[] = {
    {"TenBytes", [] { auto b = Good24(); b.resize(10); return b; }},
    {"CutInTheHeader", [] { auto b = Good24(); b.resize(30); return b; }},
    {"CutInThePixels", [] { auto b = Good24(); b.pop_back(); return b; }},
    {"BitmapArray", [] { return qvtest::MakeBmp(With([](BmpSpec& s) { s.Magic[1] = 'A'; })); }},
    {"SixteenBits", [] { return qvtest::MakeBmp(With([](BmpSpec& s) { s.Bpp = 16; })); }},
    {"ThirtyTwoBits", [] { return qvtest::MakeBmp(With([](BmpSpec& s) { s.Bpp = 32; })); }},
    {"TwoBits", [] { return qvtest::MakeBmp(With([](BmpSpec& s) { s.Bpp = 2; })); }},
    {"BitFields", [] { return qvtest::MakeBmp(With([](BmpSpec& s) { s.Compression = 3; })); }},
    {"Rle8OnTwentyFourBits", [] { return qvtest::MakeBmp(With([](BmpSpec& s) { s.Compression = 1; })); }},
    {"Rle4OnEightBits", [] { return qvtest::MakeBmp(With([](BmpSpec& s) { s.Bpp = 8, s.Compression = 2; })); }},
    {"TopDownRle", [] { return qvtest::MakeBmp(With([](BmpSpec& s) { s.Bpp = 8, s.Compression = 1, s.Height = -2; })); }},
    {"HeaderSize13", [] { return qvtest::MakeBmp(With([](BmpSpec& s) { s.HeaderSize = 13; })); }},
    {"HeaderSize200", [] { return qvtest::MakeBmp(With([](BmpSpec& s) { s.HeaderSize = 200; })); }},
    {"ZeroWidth", [] { return qvtest::MakeBmp(With([](BmpSpec& s) { s.Width = 0; })); }},
    {"ZeroHeight", [] { return qvtest::MakeBmp(With([](BmpSpec& s) { s.Height = 0; })); }},
    {"NegativeWidth", [] { return qvtest::MakeBmp(With([](BmpSpec& s) { s.Width = -5; })); }},
    {"SmallestHeight", [] { return qvtest::MakeBmp(With([](BmpSpec& s) { s.Height = INT32_MIN; })); }},
    {"HugePicture", [] { return qvtest::MakeBmp(With([](BmpSpec& s) { s.Width = s.Height = 1 << 20; })); }},
    {"HugeRlePicture", [] {
       // 60000 * 60000 is 3.6 billion bytes, which fits an unsigned 32-bit number but not a signed
       // one. With RLE the length of the file does not tell the decoded size, so the picture size
       // itself must be refused.
       return qvtest::MakeBmp(With([](BmpSpec& s) { s.Bpp = 8, s.Compression = 1, s.Width = s.Height = 60000; }));
     }},
    {"OffBitsPastTheEnd", [] { return qvtest::MakeBmp(With([](BmpSpec& s) { s.OffBits = 1 << 30; })); }},
    {"OffBitsInsideTheHeader", [] { return qvtest::MakeBmp(With([](BmpSpec& s) { s.OffBits = 20; })); }},
};

INSTANTIATE_TEST_SUITE_P(Cases, BmpDamagedTest, testing::ValuesIn(kBadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ColorsUsed is not set here, so the limit has to come from the room before the pixel data: four
// bytes, hence one entry. Entry 1 must stay black.
TEST(BmpReader, PaletteEntriesLyingInThePixelBitsAreNotRead) {
  BmpSpec s;
  s.Bpp = 8;
  s.Width = 4;
  s.Height = 1;
  s.Palette = Bgr0({0x112233});  // one entry only, then the bits
  s.Bits = {0, 0, 0, 0};
  Decoded d = Decode(qvtest::MakeBmp(s));
  ASSERT_EQ(d.data, GBM_ERR_OK);
  EXPECT_EQ(d.gbm.priv.PaletteEntries, 1u);
  EXPECT_EQ(d.rgb[0].r, 0x11);
  EXPECT_EQ(d.rgb[1].r, 0);
}

}  // namespace
