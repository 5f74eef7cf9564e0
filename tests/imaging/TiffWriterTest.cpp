// The TIFF writer and reader together: every depth with every compression it allows, written
// into one multi-page file and read back pixel for pixel; the compression rules; strips; the
// save at another stream position; counting and the fax check.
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

// Drives TTIFFGraphic through in-memory streams and checks both the bytes it writes and the
// pictures it reads back. A picture is built with NewImage or FillPattern, given a compression,
// saved or appended, and then either loaded into a second graphic for comparison or opened with a
// TIFF handle to inspect single tags. Streams are positioned explicitly before reading, because
// the start of the TIFF is the stream's current position. Saves report through ErrorCode, whereas
// append, load, count and validate return their code. AllAllowed supplies the depth and
// compression pairs to the first test and the multi-page round trip.
struct Combo {
  TColorCount depth;
  TTIFFCompression compression;
};

// Indexed by the enum's numeric value without a bounds check, so the strings must stay in
// enumerator order and a new depth needs an entry here.
const char* DepthName(TColorCount d) {
  static const char* n[] = {"BW", "Gray16", "Gray256", "Color16", "Color256", "TrueColor"};
  return n[static_cast<int>(d)];
}
// Same rule as DepthName: position in the array is the enum value, from tcNone to tcJPEG.
const char* CompressionName(TTIFFCompression c) {
  static const char* n[] = {"None", "Packbits", "Group3_1d", "Group3_2d", "Group4", "ZLib", "JPEG"};
  return n[static_cast<int>(c)];
}

// Finds the allowed pairs by trying them, so there is no second copy of the rules here. Depth is
// the outer loop and compression the inner one; CompressionsAllowedPerDepth compares the list in
// exactly this order, and the round trip relies on BW/None coming first.
std::vector<Combo> AllAllowed() {
  std::vector<Combo> combos;
  for (int d = 0; d <= static_cast<int>(ccTrueColor); ++d)
    for (int c = 0; c <= static_cast<int>(tcJPEG); ++c) {
      auto g = vcl::MakeOwned<TTIFFGraphic>();
      // The image has to exist before SetCompression, since the depth decides what is accepted. A
      // fresh graphic for each pair keeps an earlier choice from influencing the next.
      g->NewImage(4, 4, static_cast<TColorCount>(d), nullptr, 200, 200);
      try {
        g->SetCompression(static_cast<TTIFFCompression>(c));
        // Reached only when SetCompression did not raise; a refused pair goes to the empty handler
        // and is simply left out.
        combos.push_back({static_cast<TColorCount>(d), static_cast<TTIFFCompression>(c)});
      } catch (const vcl::Exception&) {
      }
    }
  return combos;
}

TEST(TiffWriter, CompressionsAllowedPerDepth) {
  std::vector<std::string> got;
  for (const Combo& c : AllAllowed()) got.push_back(std::string(DepthName(c.depth)) + "/" + CompressionName(c.compression));
  // 23 of the 42 possible pairs: six for BW, four each for Gray256 and TrueColor, three each for
  // the other depths. The comparison is sensitive to order.
  std::vector<std::string> want = {
      "BW/None",       "BW/Packbits",     "BW/Group3_1d",   "BW/Group3_2d",    "BW/Group4",       "BW/ZLib",
      "Gray16/None",   "Gray16/Packbits", "Gray16/ZLib",    "Gray256/None",    "Gray256/Packbits", "Gray256/ZLib",
      "Gray256/JPEG",  "Color16/None",    "Color16/Packbits", "Color16/ZLib",  "Color256/None",   "Color256/Packbits",
      "Color256/ZLib", "TrueColor/None",  "TrueColor/Packbits", "TrueColor/ZLib", "TrueColor/JPEG"};
  EXPECT_EQ(got, want);
}

TEST(TiffWriter, RefusedCompressionRaisesAndKeepsTheOldValue) {
  auto g = vcl::MakeOwned<TTIFFGraphic>();
  g->NewImage(8, 8, ccBW, nullptr, 200, 200);
  EXPECT_EQ(g->Compression(), tcGroup3_1d);
  try {
    g->SetCompression(tcJPEG);
    // Runs only if no exception came, and leaves the test at once.
    FAIL();
  } catch (const vcl::Exception& e) {
    EXPECT_EQ(e.Message(), "Ilegal Function Call: Compression not Supported.");
  }
  EXPECT_EQ(g->Compression(), tcGroup3_1d);
  // A new image of another depth also replaces the compression: Group 3 is not valid for Gray256,
  // so the graphic moves to Packbits.
  g->NewImage(8, 8, ccGray256, nullptr, 200, 200);
  EXPECT_EQ(g->Compression(), tcPackbits);
  EXPECT_THROW(g->SetCompression(tcGroup4), vcl::Exception);
}

TEST(TiffWriter, RowsPerStripIsLimited) {
  auto g = vcl::MakeOwned<TTIFFGraphic>();
  EXPECT_EQ(g->RowsPerStrip(), 16);
  // Out-of-range values are clamped rather than refused: 0 becomes 1 and 10000 becomes 4096.
  g->SetRowsPerStrip(0);
  EXPECT_EQ(g->RowsPerStrip(), 1);
  g->SetRowsPerStrip(10000);
  EXPECT_EQ(g->RowsPerStrip(), 4096);
}

// Every allowed combination as one page of a single multi-page file, then each page read back.
TEST(TiffWriter, EveryDepthAndCompressionRoundTripsInOneMultiPageFile) {
  const std::vector<Combo> combos = AllAllowed();
  vcl::TMemoryStream file;
  constexpr int kW = 53, kH = 37;  // odd sizes: padding and partial bytes
  for (const Combo& c : combos) {
    auto g = vcl::MakeOwned<TTIFFGraphic>();
    // The arguments must match those used for the expected picture further down, or the comparison
    // would be between two different patterns.
    FillPattern(*g, c.depth, kW, kH, c.compression == tcJPEG);
    g->SetCompression(c.compression);
    ASSERT_EQ(g->AppendToStream(file), 0) << DepthName(c.depth) << "/" << CompressionName(c.compression);
  }
  uint32_t count = 0;
  auto probe = vcl::MakeOwned<TTIFFGraphic>();
  file.SetPosition(0);
  ASSERT_EQ(probe->GetImageCount(file, count), 0);
  ASSERT_EQ(count, combos.size());
  for (size_t i = 0; i < combos.size(); ++i) {
    const Combo& c = combos[i];
    SCOPED_TRACE(std::string(DepthName(c.depth)) + "/" + CompressionName(c.compression));
    auto want = vcl::MakeOwned<TTIFFGraphic>();
    FillPattern(*want, c.depth, kW, kH, c.compression == tcJPEG);
    auto got = vcl::MakeOwned<TTIFFGraphic>();
    file.SetPosition(0);
    // Pages are numbered from 1, while combos is indexed from 0.
    ASSERT_EQ(got->LoadPageFromStream(file, static_cast<int32_t>(i + 1)), 0);
    // The first page was saved, and saving makes a 1-bit page Group 3 one-dimensional.
    const TTIFFCompression expected = i == 0 && c.depth == ccBW ? tcGroup3_1d : c.compression;
    EXPECT_EQ(got->Compression(), expected);
    EXPECT_EQ(got->ColorCount, c.depth);
    EXPECT_EQ(got->GetXDotsPerInch(), 200);
    // The vertical resolution differs from the horizontal one, so swapping the two would be
    // noticed.
    EXPECT_EQ(got->GetYDotsPerInch(), 100);
    // JPEG is lossy and gets a tolerance of 12; the other compressions must reproduce the pixels
    // exactly.
    EXPECT_EQ(DifferentPixels(*want, *got, c.compression == tcJPEG ? 12 : 0), 0);
    // Equal colours do not prove equal indices, because two palette entries may hold the same
    // colour. True colour is left out, and so is JPEG, whose values may shift.
    if (c.depth != ccTrueColor && c.compression != tcJPEG) {
      for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) ASSERT_EQ(got->GetPaletteIndex(x, y), want->GetPaletteIndex(x, y)) << x << "," << y;
    }
  }
}

TEST(TiffWriter, SaveWritesOneBitPagesAsGroup3OneDimensionalButAppendKeepsGroup4) {
  auto g = vcl::MakeOwned<TTIFFGraphic>();
  FillPattern(*g, ccBW, 40, 20);
  g->SetCompression(tcGroup4);
  vcl::TMemoryStream file;
  g->SaveToStream(file);
  ASSERT_EQ(g->ErrorCode, 0);
  EXPECT_EQ(g->Compression(), tcGroup3_1d);
  // The save has changed the graphic's own compression to Group 3, so Group 4 must be set again
  // before appending.
  g->SetCompression(tcGroup4);
  ASSERT_EQ(g->AppendToStream(file), 0);
  for (int page : {1, 2}) {
    file.SetPosition(0);
    UnitQvFaxC::TTiffHandle tif(file, UnitQvFaxC::omRead);
    ASSERT_TRUE(UnitQvFaxC::TIFFSetDirectory(tif.get(), page - 1));
    // MINISWHITE is 0, so photometric starts at 9; starting at 0 would let the check pass even if
    // the tag could not be read.
    uint16_t compression = 0, photometric = 9;
    UnitQvFaxC::TIFFGetField(tif.get(), TIFFTAG_COMPRESSION, compression);
    UnitQvFaxC::TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, photometric);
    EXPECT_EQ(compression, page == 1 ? COMPRESSION_CCITTFAX3 : COMPRESSION_CCITTFAX4);
    EXPECT_EQ(photometric, PHOTOMETRIC_MINISWHITE);
  }
}

struct StripCase {
  const char* name;
  TColorCount depth;
  TTIFFCompression compression;
  int rows;
  bool append;
  // Expected values. The strip count is rows divided by rowsPerStrip, rounded up: 5000 rows at
  // 4096 give 2 strips, 40 rows at 16 give 3, and 40 at 8 give 5.
  uint32_t rowsPerStrip, strips;
};

class TiffStripTest : public testing::TestWithParam<StripCase> {};

TEST_P(TiffStripTest, StripsFollowTheSaveRules) {
  const StripCase& c = GetParam();
  auto g = vcl::MakeOwned<TTIFFGraphic>();
  FillPattern(*g, c.depth, 16, c.rows);
  g->SetCompression(c.compression);
  vcl::TMemoryStream file;
  if (c.append) {
    // A small page goes in first, so the page under test becomes directory 1 and takes the append
    // path instead of the save path.
    auto first = vcl::MakeOwned<TTIFFGraphic>();
    FillPattern(*first, ccBW, 8, 8);
    first->SaveToStream(file);
    ASSERT_EQ(g->AppendToStream(file), 0);
  } else {
    g->SaveToStream(file);
    ASSERT_EQ(g->ErrorCode, 0);
  }
  file.SetPosition(0);
  UnitQvFaxC::TTiffHandle tif(file, UnitQvFaxC::omRead);
  ASSERT_TRUE(UnitQvFaxC::TIFFSetDirectory(tif.get(), c.append ? 1 : 0));
  uint32_t rps = 0;
  UnitQvFaxC::TIFFGetField(tif.get(), TIFFTAG_ROWSPERSTRIP, rps);
  EXPECT_EQ(rps, c.rowsPerStrip);
  EXPECT_EQ(TIFFNumberOfStrips(tif.get()), c.strips);
}

const StripCase kStripCases[] = {
    {"Save5000Rows_TwoStrips", ccBW, tcGroup3_1d, 5000, false, 4096, 2},
    {"Save1100Rows_OneStrip", ccBW, tcGroup3_1d, 1100, false, 1100, 1},
    {"SaveJpeg_EightRows", ccGray256, tcJPEG, 40, false, 8, 5},
    {"AppendKeepsRowsPerStrip16", ccGray256, tcPackbits, 40, true, 16, 3},
    {"AppendJpeg_EightRows", ccTrueColor, tcJPEG, 40, true, 8, 5},
};

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TiffStripTest, testing::ValuesIn(kStripCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TiffWriter, WhiteInThePaletteIsWrittenAs65535) {
  auto g = vcl::MakeOwned<TTIFFGraphic>();
  g->NewImage(4, 4, ccColor256, nullptr, 200, 200);
  int white = -1;
  for (int i = 0; i < g->LogPalette.palNumEntries; ++i) {
    const auto& e = g->LogPalette.palPalEntry[i];
    if (e.peRed == 255 && e.peGreen == 255 && e.peBlue == 255) white = i;
  }
  // Stops here if the default palette has no white, since white would still be -1 and is used as
  // an index below.
  ASSERT_GE(white, 0);
  vcl::TMemoryStream file;
  g->SaveToStream(file);
  ASSERT_EQ(g->ErrorCode, 0);
  file.SetPosition(0);
  UnitQvFaxC::TTiffHandle tif(file, UnitQvFaxC::omRead);
  uint16_t *r, *gr, *b;
  ASSERT_TRUE(UnitQvFaxC::TIFFGetField3(tif.get(), TIFFTAG_COLORMAP, r, gr, b));
  // Colour map entries have 16 bits. Shifting 255 up by eight bits would give only 65280, so full
  // white needs the whole range.
  EXPECT_EQ(r[white], 65535);
  EXPECT_EQ(gr[white], 65535);
  EXPECT_EQ(b[white], 65535);
}

TEST(TiffWriter, SaveAtAnotherPositionGivesTheSameBytesFromThere) {
  auto g = vcl::MakeOwned<TTIFFGraphic>();
  FillPattern(*g, ccColor16, 30, 12);
  vcl::TMemoryStream alone, after;
  g->SaveToStream(alone);
  ASSERT_EQ(g->ErrorCode, 0);
  std::vector<uint8_t> junk(500, 0x5A);
  // Leaves the stream position at 500, which is where the next save begins.
  after.Write(junk.data(), 500);
  g->SaveToStream(after);
  ASSERT_EQ(g->ErrorCode, 0);
  // Must come before the comparison, which takes no end for the second range and would otherwise
  // run past it if the file were shorter.
  ASSERT_EQ(after.Size(), 500 + alone.Size());
  EXPECT_TRUE(std::equal(alone.Bytes().begin(), alone.Bytes().end(), after.Bytes().begin() + 500));
  // And the reader takes it from there.
  auto back = vcl::MakeOwned<TTIFFGraphic>();
  after.SetPosition(500);
  ASSERT_EQ(back->LoadPageFromStream(after, 1), 0);
  EXPECT_EQ(DifferentPixels(*g, *back), 0);
}

// A stream that takes only Limit bytes.
class TShortStream : public vcl::TMemoryStream {
 public:
  explicit TShortStream(int64_t limit) : limit_(limit) {}
  int64_t Write(const void* Buffer, int64_t Count) override {
    // Room left below the limit, never negative: with a limit of 600 and the position at 500, a
    // write of 300 bytes is cut to 100.
    int64_t room = std::max<int64_t>(0, limit_ - Position());
    return vcl::TMemoryStream::Write(Buffer, std::min(Count, room));
  }

 private:
  int64_t limit_;
};

TEST(TiffWriter, AStreamThatRefusesBytesGives430) {
  auto g = vcl::MakeOwned<TTIFFGraphic>();
  FillPattern(*g, ccTrueColor, 64, 64);
  // The limits cut the file off at different stages. The pixels alone are 64 * 64 * 3 = 12288
  // bytes before compression, and the file must exceed 12300 bytes for the last limit to take
  // effect.
  for (int64_t limit : {0, 7, 100, 5000, 12300}) {
    TShortStream s(limit);
    g->SaveToStream(s);
    EXPECT_EQ(g->ErrorCode, 430) << limit;
  }
  // Through memory, at another position, the stream keeps its bytes.
  TShortStream s(600);
  std::vector<uint8_t> head(500, 1);
  s.Write(head.data(), 500);
  g->SaveToStream(s);
  EXPECT_EQ(g->ErrorCode, 430);
}

TEST(TiffWriter, EmptyGraphicWritesNothing) {
  auto g = vcl::MakeOwned<TTIFFGraphic>();
  vcl::TMemoryStream s;
  g->SaveToStream(s);
  EXPECT_NE(g->ErrorCode, 0);
  EXPECT_EQ(s.Size(), 0);
}

TEST(TiffWriter, ImageCountOfEmptyOrForeignStreamsIs404) {
  auto g = vcl::MakeOwned<TTIFFGraphic>();
  vcl::TMemoryStream empty;
  // Preset to a nonzero value, so the test shows that a failed count resets it to 0.
  uint32_t count = 5;
  EXPECT_EQ(g->GetImageCount(empty, count), 404);
  EXPECT_EQ(count, 0u);
  std::unique_ptr<vcl::TMemoryStream> text(NewStream({'n', 'o', 't', ' ', 'a', ' ', 't', 'i', 'f', 'f'}));
  count = 5;
  EXPECT_EQ(g->GetImageCount(*text, count), 404);
  EXPECT_EQ(count, 0u);
}

struct ValidateCase {
  const char* name;
  uint32_t from;
  int32_t to;
  int32_t result;
  // Expected count after the call. It keeps the preset 77 when the range is refused outright, is 2
  // when page 2 fails, and is 3 when the check reaches the end or the start lies beyond the last
  // page.
  uint32_t count;
};

class TiffValidateTest : public testing::TestWithParam<ValidateCase> {};

// Three fax pages, the second 1700 wide.
TEST_P(TiffValidateTest, ChecksTheRange) {
  const ValidateCase& c = GetParam();
  TiffPage p;
  // Writes the Group 3 options tag with value 0; the default of -1 would leave the tag out.
  p.T4Options = 0;
  std::vector<TiffPage> pages(3, p);
  // Only this page departs from the 1728 default, so a range that includes page 2 fails with 432
  // while page 3 alone passes.
  pages[1].Width = 1700;
  std::unique_ptr<vcl::TMemoryStream> m(NewStream(MakeTiff(pages)));
  auto g = vcl::MakeOwned<TTIFFGraphic>();
  uint32_t count = 77;
  EXPECT_EQ(g->ValidateTIFF(*m, count, c.from, c.to), c.result);
  EXPECT_EQ(count, c.count);
}

const ValidateCase kValidateCases[] = {
    {"FromZero", 0, -1, -10, 77},
    {"ToZero", 1, 0, -10, 77},
    {"ToBeforeFrom", 3, 2, -10, 77},
    {"FromTwoToEnd_FailsAtTwo", 2, -1, 432, 2},
    {"ThirdOnly", 3, 3, 0, 3},
    {"FromBeyondTheLastPage", 4, -1, -10, 3},
    {"ToBeyondTheLastPageIsFine", 3, 9, 0, 3},
};

INSTANTIATE_TEST_SUITE_P(Cases, TiffValidateTest, testing::ValuesIn(kValidateCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TiffWriter, ValidateOfAForeignStreamIs404) {
  std::unique_ptr<vcl::TMemoryStream> m(NewStream({1, 2, 3}));
  auto g = vcl::MakeOwned<TTIFFGraphic>();
  uint32_t count = 9;
  EXPECT_EQ(g->ValidateTIFF(*m, count, 1, -1), 404);
  EXPECT_EQ(count, 0u);
}

TEST(TiffWriter, OneBitPageWithWhiteFirstPaletteKeepsItsColours) {
  // Zero-initialised, so entry 1 stays black and only entry 0 has to be set to white.
  unitQvGraphic::TMaxLogPalette whiteFirst{};
  whiteFirst.palVersion = 0x300;
  whiteFirst.palNumEntries = 2;
  whiteFirst.palPalEntry[0] = {255, 255, 255, 0};
  for (TTIFFCompression c : {tcGroup3_1d, tcGroup4, tcPackbits, tcNone}) {
    auto g = vcl::MakeOwned<TTIFFGraphic>();
    g->NewImage(20, 3, ccBW, &whiteFirst, 200, 200);
    g->SetPaletteIndex(5, 1, 1);  // one black dot on white
    g->SetCompression(c);
    vcl::TMemoryStream file;
    // The picture is appended behind another page because saving it as the first would turn any
    // 1-bit compression into Group 3 one-dimensional.
    auto first = vcl::MakeOwned<TTIFFGraphic>();
    FillPattern(*first, ccBW, 8, 8);
    first->SaveToStream(file);
    ASSERT_EQ(g->AppendToStream(file), 0);
    auto back = vcl::MakeOwned<TTIFFGraphic>();
    file.SetPosition(0);
    ASSERT_EQ(back->LoadPageFromStream(file, 2), 0);
    EXPECT_EQ(DifferentPixels(*g, *back), 0) << CompressionName(c);
    // Absolute colours are checked as well, since the comparison above would also pass if both
    // graphics were inverted alike.
    EXPECT_EQ(back->GetRGB(5, 1), 0u);
    EXPECT_EQ(back->GetRGB(6, 1), 0xFFFFFFu);
  }
}

TEST(TiffWriter, AssignFromATiffGraphicCopiesRowsPerStrip) {
  auto a = vcl::MakeOwned<TTIFFGraphic>();
  FillPattern(*a, ccGray16, 10, 10);
  // Any value other than the default 16 would do; with 16, a missing copy would go unnoticed.
  a->SetRowsPerStrip(33);
  auto b = vcl::MakeOwned<TTIFFGraphic>();
  b->Assign(a.get());
  EXPECT_EQ(b->RowsPerStrip(), 33);
  EXPECT_EQ(DifferentPixels(*a, *b), 0);
}

}  // namespace
