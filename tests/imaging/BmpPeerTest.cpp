// BMP interoperation: bitmaps made by netpbm and ImageMagick (Windows and OS/2 headers, every
// depth, RLE8, newer headers) load into us pixel for pixel, and our bitmaps load into bmptopnm.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "TiffPageFixtures.h"
#include "TiffTestFixtures.h"
#include "imaging/UnitQvBmp.h"
#include "support/TestSupport.h"

using namespace UnitQvBmp;
using namespace qvtest;

namespace {

// A colour picture with at most `colours` distinct colours.
Pnm Picture(int colours, int w = 23, int h = 9) {
  Pnm p;
  p.Kind = '6';
  p.Width = w;
  p.Height = h;
  p.MaxVal = 255;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // With the default size the sum never exceeds 66 + 40 + 176 = 282, so 1000 colours leaves it
      // unreduced. Pixel (1, 1) gives 9, which is 1 for two colours and so the colour 37, 244, 97.
      // The products wrap to a byte, but as 37 is odd, the red values stay distinct for k below
      // 256.
      int k = (x * 3 + y * 5 + x * y) % colours;
      p.Data.insert(p.Data.end(), {uint8_t(k * 37), uint8_t(255 - k * 11), uint8_t(k * 97)});
    }
  return p;
}

// Returns the number of differing pixels, or -1 when the sizes differ, so 0 means equal size and
// equal pixels.
int64_t DiffersFromPnm(const TQvGraphic& g, const Pnm& p) {
  if (g.GetWidth() != p.Width || g.GetHeight() != p.Height) return -1;
  int64_t n = 0;
  for (int y = 0; y < p.Height; ++y)
    for (int x = 0; x < p.Width; ++x) n += g.GetRGB(x, y) != p.Rgb(x, y);
  return n;
}

struct PeerBmp {
  const char* name;
  const char* program;
  int colours;
  const char* command;  // %s source PPM, %o output BMP
  int32_t result;
  // Compared only when result is 0, so the value in the refused rows is not used.
  TColorCount depth;
};

class BmpFromPeersTest : public testing::TestWithParam<PeerBmp> {};

TEST_P(BmpFromPeersTest, LoadsWhatThePeerWrote) {
  const PeerBmp& c = GetParam();
  QV_REQUIRE_PEER(c.program);
  TempDir dir;
  Pnm src = Picture(c.colours);
  WritePnm(dir.File("src.ppm"), src);
  std::string cmd = c.command;
  // Replaces each occurrence in turn. The loop ends only because the inserted path does not itself
  // contain the marker.
  for (size_t i; (i = cmd.find("%s")) != std::string::npos;) cmd.replace(i, 2, dir.File("src.ppm"));
  for (size_t i; (i = cmd.find("%o")) != std::string::npos;) cmd.replace(i, 2, dir.File("out.bmp"));
  ASSERT_EQ(RunPeer(cmd), 0) << cmd;
  std::unique_ptr<vcl::TMemoryStream> m(NewStream(ReadFileBytes(dir.File("out.bmp"))));
  auto g = vcl::MakeOwned<TBitmapGraphic>();
  ASSERT_EQ(g->LoadPageFromStream(*m, 1), c.result);
  // A refused file leaves no picture to compare.
  if (c.result != 0) return;
  EXPECT_EQ(g->ColorCount, c.depth);
  EXPECT_EQ(DiffersFromPnm(*g, src), 0);
}

// The colour counts fit the depth asked for: 2 for one bit, 16 for four, 200 for eight. The rows
// with 1000 colours go to true colour or to a refused format. The -windows and -os2 switches and
// the bmp2: and bmp3: prefixes choose the header kind.
const PeerBmp kFromPeers[] = {
    {"NetpbmWindows1", "ppmtobmp", 2, "ppmtobmp -windows -bpp 1 %s > %o", 0, ccBW},
    {"NetpbmWindows4", "ppmtobmp", 16, "ppmtobmp -windows -bpp 4 %s > %o", 0, ccColor16},
    {"NetpbmWindows8", "ppmtobmp", 200, "ppmtobmp -windows -bpp 8 %s > %o", 0, ccColor256},
    {"NetpbmWindows24", "ppmtobmp", 1000, "ppmtobmp -windows -bpp 24 %s > %o", 0, ccTrueColor},
    {"NetpbmOs2_1", "ppmtobmp", 2, "ppmtobmp -os2 -bpp 1 %s > %o", 0, ccBW},
    {"NetpbmOs2_4", "ppmtobmp", 16, "ppmtobmp -os2 -bpp 4 %s > %o", 0, ccColor16},
    {"NetpbmOs2_8", "ppmtobmp", 200, "ppmtobmp -os2 -bpp 8 %s > %o", 0, ccColor256},
    {"NetpbmOs2_24", "ppmtobmp", 1000, "ppmtobmp -os2 -bpp 24 %s > %o", 0, ccTrueColor},
    {"MagickRle8", "convert", 40, "convert %s -type palette -compress RLE bmp3:%o", 0, ccColor256},
    {"MagickVersion3", "convert", 1000, "convert %s -type truecolor bmp3:%o", 0, ccTrueColor},
    {"MagickNewestHeader", "convert", 1000, "convert %s -type truecolor bmp:%o", 0, ccTrueColor},
    {"MagickOs2", "convert", 1000, "convert %s -type truecolor bmp2:%o", 0, ccTrueColor},
    {"MagickSixteenBits_Refused", "convert", 1000, "convert %s -define bmp:subtype=RGB565 bmp:%o", 420, ccTrueColor},
    {"MagickWithAlpha_Refused", "convert", 1000, "convert %s -alpha set -define bmp:format=bmp4 bmp:%o", 420,
     ccTrueColor},
};

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, BmpFromPeersTest, testing::ValuesIn(kFromPeers),
                         [](const auto& info) { return std::string(info.param.name); });

// The opposite direction: an independent reader must see the pixels that GetRGB reports. At a
// width of 29 the rows end in padding at every depth, for example 87 bytes padded to 88 in true
// colour.
TEST(BmpPeers, BmptopnmReadsOurBitmaps) {
  QV_REQUIRE_PEER("bmptopnm");
  for (TColorCount depth : {ccBW, ccGray16, ccColor16, ccGray256, ccColor256, ccTrueColor}) {
    TempDir dir;
    auto g = vcl::MakeOwned<TBitmapGraphic>();
    FillPattern(*g, depth, 29, 13);
    vcl::TMemoryStream m;
    g->SaveToStream(m);
    ASSERT_EQ(g->ErrorCode, 0);
    WriteFileBytes(dir.File("ours.bmp"), m.Bytes());
    // bmptopnm may write PBM or PGM for black-and-white and grey bitmaps. Passing its output
    // through ppmtoppm turns each into PPM, so a single format is read back.
    ASSERT_EQ(RunPeer("bmptopnm " + dir.File("ours.bmp") + " | ppmtoppm > " + dir.File("o.ppm")), 0);
    Pnm p;
    ASSERT_TRUE(ReadPnm(dir.File("o.ppm"), p));
    EXPECT_EQ(DiffersFromPnm(*g, p), 0) << static_cast<int>(depth);
  }
}

}  // namespace
