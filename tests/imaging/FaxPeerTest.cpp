// Raw fax data against independent Group 3 programs: our rows are decoded by g3topbm and
// fax2tiff, and pbmtog3's rows load into us.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "TiffPageFixtures.h"
#include "TiffTestFixtures.h"
#include "imaging/UnitQvTiff.h"
#include "support/TestSupport.h"

using namespace UnitQvTiff;
using namespace qvtest;

namespace {

constexpr int kRows = 120;

// Writes the page without DLE doubling, as the peer programs expect plain rows, and returns the
// file's path. The failure check is an EXPECT because an ASSERT cannot be used in a function that
// returns a value.
std::string SaveRaw(TFaxGraphic& g, const TempDir& dir) {
  vcl::TMemoryStream s;
  EXPECT_EQ(g.SaveToFAXStream(s, false), 0);
  std::vector<uint8_t> b = s.Bytes();
  // The page ends at the stream position, so whatever the buffer holds beyond it is cut off.
  b.resize(static_cast<size_t>(s.Position()));
  WriteFileBytes(dir.File("page.g3"), b);
  return dir.File("page.g3");
}

// Counts differing pixels instead of asserting on each, which gives one failure with a total. Both
// pictures must have at least the given number of rows, and the graphic must be as wide as the
// PBM.
int64_t DiffersFromPnm(const TQvGraphic& g, const Pnm& p, int rows) {
  int64_t n = 0;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < p.Width; ++x) n += g.GetRGB(x, y) != p.Rgb(x, y);
  return n;
}

TEST(FaxPeers, G3topbmDecodesOurRowsInLineBitOrder) {
  QV_REQUIRE_PEER("g3topbm");
  TempDir dir;
  auto g = vcl::MakeOwned<TFaxGraphic>();
  FillPattern(*g, ccBW, 1728, kRows);
  const std::string raw = SaveRaw(*g, dir);
  std::string complaints;
  // Our bytes hold the first coded bit in their lowest bit, hence the switch for reversed bits.
  ASSERT_EQ(RunPeer("g3topbm -reversebits " + raw + " > " + dir.File("out.pbm"), &complaints), 0);
  Pnm p;
  ASSERT_TRUE(ReadPnm(dir.File("out.pbm"), p));
  EXPECT_EQ(p.Width, 1728);
  EXPECT_EQ(p.Height, kRows);  // the end-of-page sequence ends the page, no rows added
  EXPECT_EQ(DiffersFromPnm(*g, p, kRows), 0);
}

TEST(FaxPeers, Fax2tiffDecodesOurRows) {
  QV_REQUIRE_PEER("fax2tiff");
  TempDir dir;
  auto g = vcl::MakeOwned<TFaxGraphic>();
  FillPattern(*g, ccBW, 1728, kRows);
  const std::string raw = SaveRaw(*g, dir);
  // Raw rows carry neither width nor resolution, so both are given on the command line.
  ASSERT_EQ(RunPeer("fax2tiff -L -1 -P -X 1728 -R 200 -o " + dir.File("f.tif") + " " + raw), 0);
  auto back = vcl::MakeOwned<TTIFFGraphic>();
  std::unique_ptr<vcl::TMemoryStream> m(NewStream(ReadFileBytes(dir.File("f.tif"))));
  ASSERT_EQ(back->LoadPageFromStream(*m, 1), 0);
  // fax2tiff turns the end-of-page codes into a few blank rows of its own.
  ASSERT_GE(back->GetHeight(), kRows);
  ASSERT_LE(back->GetHeight(), kRows + 6);
  int64_t wrong = 0;
  // Rows from kRows on are compared with white, so the added rows pass if they are blank.
  for (int y = 0; y < back->GetHeight(); ++y)
    for (int x = 0; x < 1728; ++x) wrong += back->GetRGB(x, y) != (y < kRows ? g->GetRGB(x, y) : 0xFFFFFFu);
  EXPECT_EQ(wrong, 0);
}

TEST(FaxPeers, Pbmtog3RowsLoadIntoUs) {
  QV_REQUIRE_PEER("pbmtog3");
  TempDir dir;
  auto want = vcl::MakeOwned<TFaxGraphic>();
  FillPattern(*want, ccBW, 1728, kRows);
  // The page as a PBM (1 = black).
  Pnm p;
  p.Kind = '4';
  p.Width = 1728;
  p.Height = kRows;
  // 216 bytes are 1728 pixels at eight to the byte, with no padding.
  p.Data.assign(216 * kRows, 0);
  // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1 of its row.
  for (int y = 0; y < kRows; ++y)
    for (int x = 0; x < 1728; ++x)
      if (PatternAt(ccBW, x, y) == 0) p.Data[y * 216 + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
  WritePnm(dir.File("p.pbm"), p);
  ASSERT_EQ(RunPeer("pbmtog3 -reversebits " + dir.File("p.pbm") + " > " + dir.File("p.g3")), 0);
  // The same file is loaded both ways: fine changes the vertical resolution, not the number of
  // rows or their pixels.
  for (bool fine : {true, false}) {
    std::unique_ptr<vcl::TMemoryStream> m(NewStream(ReadFileBytes(dir.File("p.g3"))));
    auto g = vcl::MakeOwned<TFaxGraphic>();
    ASSERT_EQ(g->LoadPageFromFAXStream(*m, 0, fine), 0);
    // Loading drops the last row, so 120 rows give 119 and the comparison stops there too.
    EXPECT_EQ(g->GetHeight(), kRows - 1);
    EXPECT_EQ(g->GetYDotsPerInch(), fine ? 200 : 100);
    EXPECT_EQ(DiffersFromPnm(*g, p, kRows - 1), 0);
  }
}

}  // namespace
