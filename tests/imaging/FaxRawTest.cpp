// Raw fax page data: the wrapper TIFF, bit order and DLE doubling, the end-of-page sequence,
// round trips through the TIFF library's coder, and damaged data.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "TiffPageFixtures.h"
#include "TiffTestFixtures.h"
#include "imaging/UnitQvTiff.h"
#include "imaging/UnitQvTiff_Fax.h"

using namespace UnitQvTiff;
using namespace qvtest;

namespace {

// Reads a little-endian number without a bounds check; the caller makes sure that all four bytes
// from o on exist.
uint32_t Le32At(const std::vector<uint8_t>& b, size_t o) { return b[o] | b[o + 1] << 8 | b[o + 2] << 16 | b[o + 3] << 24; }
uint16_t Le16At(const std::vector<uint8_t>& b, size_t o) { return static_cast<uint16_t>(b[o] | b[o + 1] << 8); }

TEST(FaxRaw, BitReversalSwapsBitOrder) {
  EXPECT_EQ(CBitReverse[0x01], 0x80);
  EXPECT_EQ(CBitReverse[0x08], 0x10);
  EXPECT_EQ(CBitReverse[0xF0], 0x0F);
  // 10100101 reads the same from both ends, so it maps to itself.
  EXPECT_EQ(CBitReverse[0xA5], 0xA5);
  // 00101100 turned round is 00110100.
  EXPECT_EQ(CBitReverse[0x2C], 0x34);
  // Reversing twice must give the byte back, which also shows that no two bytes share an entry.
  for (int b = 0; b < 256; ++b) ASSERT_EQ(CBitReverse[CBitReverse[b]], b);
}

TEST(FaxRaw, WrapperTiffHasTheFixedLayout) {
  const std::vector<uint8_t> data = {0x01, 0x80, 0x10};
  for (bool fine : {true, false}) {
    std::vector<uint8_t> t = BuildFaxTiff(data.data(), data.size(), fine);
    // 8 bytes of header, 2 of entry count, 13 entries of 12 bytes, 4 for the next directory, two
    // 8-byte fractions and the 3 data bytes make 189.
    ASSERT_EQ(t.size(), 189u);
    EXPECT_EQ(t[0], 'I');
    EXPECT_EQ(t[1], 'I');
    EXPECT_EQ(Le16At(t, 2), 42);
    EXPECT_EQ(Le32At(t, 4), 8u);
    EXPECT_EQ(Le16At(t, 8), 13);
    const uint16_t tags[] = {254, 256, 257, 258, 259, 262, 273, 277, 278, 279, 282, 283, 296};
    // Values that are offsets depend on the layout: data at 186, horizontal resolution at 170,
    // vertical at 178. The 3 is the data's length. A new entry in the directory would move all
    // three offsets.
    const uint32_t values[] = {0, 1728, 4595, 1, 3, 0, 186, 1, 4595, 3, 170, 178, 2};
    for (int i = 0; i < 13; ++i) {
      // Entries start after the header and the count. Within one, the tag is at 0, the count at 4
      // and the value at 8.
      size_t e = 10 + 12 * i;
      EXPECT_EQ(Le16At(t, e), tags[i]);
      EXPECT_EQ(Le32At(t, e + 4), 1u);
      // Read as 32 bits even where the field is a 16-bit one, so the unused half must be zero.
      EXPECT_EQ(Le32At(t, e + 8), values[i]) << tags[i];
    }
    // Zero here means that no further directory follows.
    EXPECT_EQ(Le32At(t, 166), 0u);
    EXPECT_EQ(Le32At(t, 170), 200u);
    EXPECT_EQ(Le32At(t, 174), 1u);
    // The vertical resolution is the one part of the wrapper checked here that depends on fine.
    EXPECT_EQ(Le32At(t, 178), fine ? 200u : 100u);
    EXPECT_EQ(Le32At(t, 182), 1u);
    // The data bytes 01 80 10 are stored with their bits reversed: 80 01 08.
    EXPECT_EQ(t[186], 0x80);
    EXPECT_EQ(t[187], 0x01);
    EXPECT_EQ(t[188], 0x08);
  }
}

TEST(FaxRaw, StripBytesAreReversedAndDleDoubledAfterReversal) {
  // A "TIFF" whose strips are 08 10 88 00, then the directory at 12.
  std::vector<uint8_t> tiff = {'I', 'I', 42, 0, 12, 0, 0, 0, 0x08, 0x10, 0x88, 0x00, 0, 0};
  std::vector<uint8_t> out;
  ASSERT_TRUE(ExtractFaxData(tiff.data(), tiff.size(), true, out));
  // 0x08 turns into 0x10, which is DLE, and is doubled. The original 0x10 turns into 0x08 and is
  // not, so doubling before the reversal would double the wrong byte.
  EXPECT_EQ(out, (std::vector<uint8_t>{0x10, 0x10, 0x08, 0x11, 0x00}));
  ASSERT_TRUE(ExtractFaxData(tiff.data(), tiff.size(), false, out));
  EXPECT_EQ(out, (std::vector<uint8_t>{0x10, 0x08, 0x11, 0x00}));
  tiff[4] = 200;  // directory outside the bytes
  EXPECT_FALSE(ExtractFaxData(tiff.data(), tiff.size(), false, out));
  // Offset 4 is inside the eight-byte header, so no strip data could stand before the directory.
  tiff[4] = 4;
  EXPECT_FALSE(ExtractFaxData(tiff.data(), tiff.size(), false, out));
}

// Keeps the first byte of a DLE pair and skips the second without looking at it: 10 10 08 becomes
// 10 08. The input must therefore be properly doubled.
std::vector<uint8_t> Unstuff(const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < in.size(); ++i) {
    out.push_back(in[i]);
    if (in[i] == DLE) ++i;
  }
  return out;
}

// Bits of line-order bytes in coding order (least significant bit of each byte first).
std::vector<int> LineBits(const std::vector<uint8_t>& bytes) {
  std::vector<int> bits;
  for (uint8_t b : bytes)
    for (int i = 0; i < 8; ++i) bits.push_back((b >> i) & 1);
  return bits;
}

// Saves to a fresh stream and returns the bytes up to the final position, which is where the page
// ends.
std::vector<uint8_t> SaveFax(TFaxGraphic& g, bool dle) {
  vcl::TMemoryStream s;
  EXPECT_EQ(g.SaveToFAXStream(s, dle), 0);
  std::vector<uint8_t> b = s.Bytes();
  b.resize(static_cast<size_t>(s.Position()));
  return b;
}

TEST(FaxRaw, SavedPageEndsWithSixEndOfLineCodes) {
  auto g = vcl::MakeOwned<TFaxGraphic>();
  FillPattern(*g, ccBW, 1728, 20);
  std::vector<int> bits = LineBits(SaveFax(*g, false));
  while (!bits.empty() && bits.back() == 0) bits.pop_back();  // fill after the last code
  // An end-of-line code is eleven zeros and a one. With the trailing zeros gone, the last bit left
  // is the one of the final code, so codes can be counted back from the end.
  std::vector<int> eol(11, 0);
  eol.push_back(1);
  // Six codes take 72 bits; with fewer, the iterators below would start before the vector.
  ASSERT_GE(bits.size(), 72u);
  // Code k starts 12 * (6 - k) bits before the end: 72 for the first, 12 for the last.
  for (int k = 0; k < 6; ++k)
    EXPECT_TRUE(std::equal(eol.begin(), eol.end(), bits.end() - 12 * (6 - k))) << "code " << k;
  // Every row starts with an end-of-line code: the data starts with one too.
  EXPECT_TRUE(std::equal(eol.begin(), eol.end(), bits.begin()));
}

TEST(FaxRaw, DleDoublingIsUndoneByUnstuffing) {
  auto g = vcl::MakeOwned<TFaxGraphic>();
  FillPattern(*g, ccBW, 1728, 60);
  std::vector<uint8_t> plain = SaveFax(*g, false), stuffed = SaveFax(*g, true);
  size_t dles = std::count(plain.begin(), plain.end(), DLE);
  // Without a DLE in the plain data, the two checks below would pass even if nothing were ever
  // doubled.
  ASSERT_GT(dles, 0u);  // the pattern codes to at least one 0x10
  EXPECT_EQ(stuffed.size(), plain.size() + dles);
  EXPECT_EQ(Unstuff(stuffed), plain);
}

TEST(FaxRaw, SaveAndLoadGiveTheSamePictureOneRowShorter) {
  // The third pass repeats the first after a load with fine off, so a setting carried over from
  // one load to the next would show.
  for (bool fine : {true, false, true}) {
    auto g = vcl::MakeOwned<TFaxGraphic>();
    FillPattern(*g, ccBW, 1728, 80);
    std::unique_ptr<vcl::TMemoryStream> s(NewStream(SaveFax(*g, false)));
    auto back = vcl::MakeOwned<TFaxGraphic>();
    ASSERT_EQ(back->LoadPageFromFAXStream(*s, 0, fine), 0);
    // gvFF is global and has to be false again after a load; the bad data cases check the same
    // after a failure.
    EXPECT_FALSE(unitQvGraphic::gvFF);
    EXPECT_EQ(back->GetWidth(), 1728);
    EXPECT_EQ(back->GetHeight(), 79);
    EXPECT_EQ(back->GetXDotsPerInch(), 200);
    EXPECT_EQ(back->GetYDotsPerInch(), fine ? 200 : 100);
    EXPECT_EQ(back->Compression(), tcGroup3_1d);
    // This is the fixed row count from the wrapper TIFF, not the height of the page found.
    EXPECT_EQ(back->RowsPerStrip(), 4595);
    int64_t wrong = 0;
    for (int y = 0; y < 79; ++y)
      for (int x = 0; x < 1728; ++x) wrong += back->GetPaletteIndex(x, y) != g->GetPaletteIndex(x, y);
    EXPECT_EQ(wrong, 0);
  }
}

TEST(FaxRaw, PageWithoutEndOfPageSequenceLoadsAlike) {
  auto g = vcl::MakeOwned<TFaxGraphic>();
  FillPattern(*g, ccBW, 1728, 40);
  // The same rows as the library writes them in a TIFF strip (no end-of-page sequence).
  vcl::TMemoryStream tiff;
  g->SaveToStream(tiff);
  ASSERT_EQ(g->ErrorCode, 0);
  std::vector<uint8_t> line;
  // Gives the strip in line bit order, so it can be loaded like received data.
  ASSERT_TRUE(ExtractFaxData(tiff.Memory(), static_cast<size_t>(tiff.Size()), false, line));
  std::unique_ptr<vcl::TMemoryStream> s(NewStream(line));
  auto back = vcl::MakeOwned<TFaxGraphic>();
  ASSERT_EQ(back->LoadPageFromFAXStream(*s, 0, true), 0);
  // The last row is dropped here too, so the loss does not depend on the end-of-page sequence.
  EXPECT_EQ(back->GetHeight(), 39);
}

TEST(FaxRaw, DataAfterTheEndOfPageIsNotRead) {
  auto g = vcl::MakeOwned<TFaxGraphic>();
  FillPattern(*g, ccBW, 1728, 30);
  std::vector<uint8_t> a = SaveFax(*g, false);
  std::vector<uint8_t> both = a;
  both.insert(both.end(), a.begin(), a.end());  // a second page's rows behind the first
  std::unique_ptr<vcl::TMemoryStream> s(NewStream(both));
  auto back = vcl::MakeOwned<TFaxGraphic>();
  ASSERT_EQ(back->LoadPageFromFAXStream(*s, 0, true), 0);
  // One row less than the first page's 30; reading on into the second would give more.
  EXPECT_EQ(back->GetHeight(), 29);
}

TEST(FaxRaw, NoMoreThanTheInputCapIsRead) {
  auto g = vcl::MakeOwned<TFaxGraphic>();
  FillPattern(*g, ccBW, 1728, 30);
  // The page's rows, then what looks like 64 MB more (zeros: fill bits, no rows).
  PaddedStream s(SaveFax(*g, false), 64 << 20);
  auto back = vcl::MakeOwned<TFaxGraphic>();
  ASSERT_EQ(back->LoadPageFromFAXStream(s, 0, true), 0);
  EXPECT_EQ(back->GetHeight(), 29);
  // The stream counts the bytes it hands out, so this catches a loader that reads everything and
  // discards the excess later.
  EXPECT_LE(s.HandedOut(), static_cast<int64_t>(kFaxMaxPageBytes));
}

TEST(FaxRaw, NoiseAfterGoodRowsEndsThePage) {
  auto g = vcl::MakeOwned<TFaxGraphic>();
  FillPattern(*g, ccBW, 1728, 50);
  vcl::TMemoryStream tiff;
  g->SaveToStream(tiff);
  std::vector<uint8_t> line;
  ASSERT_TRUE(ExtractFaxData(tiff.Memory(), static_cast<size_t>(tiff.Size()), false, line));
  // A fixed seed gives the same noise on every run, so a failure can be repeated.
  std::mt19937 random(1234);
  for (int i = 0; i < 20000; ++i) line.push_back(static_cast<uint8_t>(random()));
  std::unique_ptr<vcl::TMemoryStream> s(NewStream(line));
  auto back = vcl::MakeOwned<TFaxGraphic>();
  ASSERT_EQ(back->LoadPageFromFAXStream(*s, 0, true), 0);
  // The good rows, less one; the noise may decode into a row or two before five fail in a row.
  EXPECT_GE(back->GetHeight(), 49);
  EXPECT_LE(back->GetHeight(), 60);
  // Compares one column, and just the 49 rows that must have survived; rows after them may come
  // from the noise.
  for (int y = 0; y < 49; ++y) ASSERT_EQ(back->GetPaletteIndex(3, y), g->GetPaletteIndex(3, y));
}

TEST(FaxRaw, FullLengthPageGives4590Rows) {
  auto g = vcl::MakeOwned<TFaxGraphic>();
  // More rows than the 4595 that the wrapper declares.
  g->NewImage(1728, 4600, ccBW, nullptr, 200, 200);
  std::unique_ptr<vcl::TMemoryStream> s(NewStream(SaveFax(*g, false)));
  auto back = vcl::MakeOwned<TFaxGraphic>();
  ASSERT_EQ(back->LoadPageFromFAXStream(*s, 0, true), 0);
  // At this length the result is five rows under the wrapper's 4595, not one row under the 4600
  // saved.
  EXPECT_EQ(back->GetHeight(), 4590);
}

// One damaged input with its start offset and the code that loading must return.
struct BadFax {
  const char* name;
  std::vector<uint8_t> data;
  int32_t offset;
  int32_t result;
};

class FaxBadDataTest : public testing::TestWithParam<BadFax> {};

TEST_P(FaxBadDataTest, GivesItsCode) {
  const BadFax& c = GetParam();
  std::unique_ptr<vcl::TMemoryStream> s(NewStream(c.data));
  auto g = vcl::MakeOwned<TFaxGraphic>();
  EXPECT_EQ(g->LoadPageFromFAXStream(*s, c.offset, true), c.result);
  EXPECT_FALSE(unitQvGraphic::gvFF);
}

// The same size and seed give the same bytes, so the expected code of a noise case is stable.
std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(random());
  return v;
}

// An offset equal to the size is accepted but leaves nothing to read, which gives 314 as for empty
// data. A negative offset, or one past the size, is refused with -10.
const BadFax kBadFax[] = {
    {"Empty_314", {}, 0, 314},
    {"AllOnes_314", std::vector<uint8_t>(5000, 0xFF), 0, 314},
    {"AllZeros_314", std::vector<uint8_t>(5000, 0x00), 0, 314},
    {"Noise_314", Noise(3000, 7), 0, 314},
    {"OffsetAtTheEnd_314", std::vector<uint8_t>(10, 0xFF), 10, 314},
    {"NegativeOffset_Minus10", std::vector<uint8_t>(10, 0xFF), -1, -10},
    {"OffsetPastTheEnd_Minus10", std::vector<uint8_t>(10, 0xFF), 11, -10},
};

// The names become test names, which allow letters, digits and underscores and must be unique;
// hence Minus10 instead of a sign.
INSTANTIATE_TEST_SUITE_P(Cases, FaxBadDataTest, testing::ValuesIn(kBadFax),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FaxRaw, OffsetSkipsTheBytesBeforeThePage) {
  auto g = vcl::MakeOwned<TFaxGraphic>();
  FillPattern(*g, ccBW, 1728, 10);
  // 33 bytes that do not belong to the page, matching the offset passed below.
  std::vector<uint8_t> data(33, 0xFF);
  std::vector<uint8_t> page = SaveFax(*g, false);
  data.insert(data.end(), page.begin(), page.end());
  std::unique_ptr<vcl::TMemoryStream> s(NewStream(data));
  auto back = vcl::MakeOwned<TFaxGraphic>();
  ASSERT_EQ(back->LoadPageFromFAXStream(*s, 33, false), 0);
  EXPECT_EQ(back->GetHeight(), 9);
}

TEST(FaxRaw, SaveLeavesOlderBytesBeyondTheWrittenOnes) {
  auto g = vcl::MakeOwned<TFaxGraphic>();
  FillPattern(*g, ccBW, 1728, 10);
  vcl::TMemoryStream s;
  std::vector<uint8_t> old(100000, 0xAB);
  // This leaves the position at 100000, so the smaller position after saving shows that the save
  // went back before writing.
  s.Write(old.data(), 100000);
  ASSERT_EQ(g->SaveToFAXStream(s, false), 0);
  const int64_t written = s.Position();
  EXPECT_LT(written, 100000);
  // Saving does not shorten the stream. A caller has to take the end of the page from Position,
  // not from Size.
  EXPECT_EQ(s.Size(), 100000);
  EXPECT_EQ(s.Bytes()[written], 0xAB);
}

}  // namespace
