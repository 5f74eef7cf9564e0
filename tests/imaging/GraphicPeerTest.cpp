// Independent readers check our pixels: a page written out as a plain BMP by a small writer here
// is decoded by netpbm's bmptopnm and by ImageMagick, and compared pixel for pixel.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/TestSupport.h"
#include "imaging/unitQvGraphic.h"

using namespace unitQvGraphic;

namespace {

// Checks the page's pixels through outside decoders. Picture paints a page at one of the depths in
// kDepths, WriteBmp copies its header, colour table and rows from memory into a BMP, a shell
// command turns that into a PNM, and ReadPnm parses the result for ExpectDecoded to compare with
// GetRGB. Because the decoder shares no code with the page, agreement proves the memory layout
// itself and not just that writes and reads match each other. Put16 and Put32 append integers low
// byte first, as BMP requires, whatever the host's byte order.
void Put16(std::string& s, uint32_t v) {
  s += static_cast<char>(v & 255);
  s += static_cast<char>((v >> 8) & 255);
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, v & 0xFFFF);
  Put16(s, v >> 16);
}

// The page as a BMP file: file header, the page's own header and colour table, its rows.
void WriteBmp(const TQvGraphic& g, const std::string& path) {
  const auto& h = g.BitmapInfo.bmiHeader;
  uint32_t colours = g.ColorCount == ccTrueColor ? 0 : h.biClrUsed;
  // Pixel data starts after the 14-byte file header, the 40-byte info header and 4 bytes per
  // colour: 62 for a two-colour page, 54 for true colour, which has no table.
  uint32_t offset = 14 + 40 + 4 * colours;
  uint32_t image = uint32_t(g.RowBytes) * uint32_t(g.GetHeight());
  std::string s = "BM";
  Put32(s, offset + image);
  Put32(s, 0);
  Put32(s, offset);
  s.append(reinterpret_cast<const char*>(&h), 40);
  s.append(reinterpret_cast<const char*>(g.BitmapInfo.bmiColors), 4 * colours);
  // The rows go out as they lie in memory: they are already bottom-up and padded to four bytes,
  // which is the order a BMP stores them in.
  s.append(reinterpret_cast<const char*>(g.Bits), image);
  // The temporary stream closes at the end of this statement, so the file is complete before a
  // test starts a decoder on it.
  std::ofstream(path, std::ios::binary) << s;
}

// A decoded PNM (P4, P5 or P6) as TRgb pixels, top row first.
struct Pnm {
  int w = 0, h = 0;
  std::vector<TRgb> px;
};

bool ReadPnm(const std::string& path, Pnm& out) {
  std::ifstream f(path, std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t pos = 0;
  auto token = [&]() {
    while (pos < all.size()) {
      if (all[pos] == '#') {
        while (pos < all.size() && all[pos] != '\n') ++pos;
      } else if (isspace(static_cast<unsigned char>(all[pos]))) {
        ++pos;
      } else {
        break;
      }
    }
    size_t start = pos;
    while (pos < all.size() && !isspace(static_cast<unsigned char>(all[pos]))) ++pos;
    return all.substr(start, pos - start);
  };
  std::string magic = token();
  out.w = std::stoi(token());
  out.h = std::stoi(token());
  // A P4 header has no maxval field, and asking for one would swallow raster bytes.
  int maxval = magic == "P4" ? 1 : std::stoi(token());
  ++pos;  // one whitespace byte before the raster
  const auto* p = reinterpret_cast<const uint8_t*>(all.data()) + pos;
  size_t avail = all.size() - pos;
  out.px.assign(size_t(out.w) * out.h, 0);
  // Rounds to the nearest of 256 levels: with maxval 15, sample 7 gives (1785 + 7) / 15 = 119.
  auto scale = [&](int v) { return static_cast<TRgb>((v * 255 + maxval / 2) / maxval); };
  for (int y = 0; y < out.h; ++y)
    for (int x = 0; x < out.w; ++x) {
      TRgb c;
      if (magic == "P4") {
        size_t stride = (out.w + 7) / 8;
        if (y * stride + x / 8 >= avail) return false;
        // P4 packs eight pixels to a byte from the top bit down, and a set bit means black.
        bool black = (p[y * stride + x / 8] >> (7 - x % 8)) & 1;
        c = black ? 0 : 0xFFFFFF;
      } else if (magic == "P5") {
        if (size_t(y) * out.w + x >= avail) return false;
        TRgb v = scale(p[size_t(y) * out.w + x]);
        c = v << 16 | v << 8 | v;
      } else if (magic == "P6") {
        size_t i = (size_t(y) * out.w + x) * 3;
        if (i + 2 >= avail) return false;
        c = scale(p[i]) << 16 | scale(p[i + 1]) << 8 | scale(p[i + 2]);
      } else {
        return false;
      }
      out.px[size_t(y) * out.w + x] = c;
    }
  return true;
}

struct DepthCase {
  const char* name;
  TColorCount depth;
};
const DepthCase kDepths[] = {{"BW", ccBW},           {"Gray16", ccGray16},     {"Gray256", ccGray256},
                             {"Color16", ccColor16}, {"Color256", ccColor256}, {"TrueColor", ccTrueColor}};

// An asymmetric picture: an L in the first colour, a diagonal in a third, every depth's
// indices used somewhere in the last row.
vcl::Owned<TQvGraphic> Picture(TColorCount depth) {
  auto g = vcl::MakeOwned<TQvGraphic>();
  // At a width of 37 the rows need padding at all of the depths, from 5 bytes up to 8 at one bit
  // and from 111 to 112 at 24 bits.
  const int w = 37, h = 21;
  g->NewImage(w, h, depth, nullptr, 200, 100);
  int entries = depth == ccTrueColor ? 256 : g->LogPalette.palNumEntries;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // With two entries the diagonal's 2 wraps to 0 and disappears into the background.
      uint32_t v = (x == 0 || y == h - 1) ? 1 : (x == y ? 2 % entries : 0);
      // Row 3 replaces the L and the diagonal with a ramp: 16 entries all appear, while 256
      // entries get no further than index 36.
      if (y == 3) v = static_cast<uint32_t>(x % entries);
      if (depth == ccTrueColor)
        g->SetRGB(x, y, v == 1 ? 0xFFFFFF : v == 2 ? 0x3080C0 : (x * 7) << 16 | (y * 11) << 8 | 5);
      else
        g->SetPaletteIndex(x, y, static_cast<uint8_t>(v));
    }
  return g;
}

class PeerReadTest : public ::testing::TestWithParam<DepthCase> {};

void ExpectDecoded(const TQvGraphic& g, const std::string& pnmPath) {
  Pnm pnm;
  ASSERT_TRUE(ReadPnm(pnmPath, pnm));
  ASSERT_EQ(pnm.w, g.GetWidth());
  ASSERT_EQ(pnm.h, g.GetHeight());
  for (int y = 0; y < pnm.h; ++y)
    for (int x = 0; x < pnm.w; ++x)
      ASSERT_EQ(pnm.px[size_t(y) * pnm.w + x], g.GetRGB(x, y)) << std::hex << x << "," << y;
}

TEST_P(PeerReadTest, NetpbmReadsOurPixels) {
  QV_REQUIRE_PEER("bmptopnm");
  qvtest::TempDir dir;
  auto g = Picture(GetParam().depth);
  WriteBmp(*g, dir.File("page.bmp"));
  std::string cmd = "bmptopnm " + dir.File("page.bmp") + " > " + dir.File("page.pnm") + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ExpectDecoded(*g, dir.File("page.pnm"));
}

TEST_P(PeerReadTest, ImageMagickReadsOurPixelsAndResolution) {
  QV_REQUIRE_PEER("convert");
  QV_REQUIRE_PEER("identify");
  qvtest::TempDir dir;
  auto g = Picture(GetParam().depth);
  WriteBmp(*g, dir.File("page.bmp"));
  // Depth 8 keeps samples to one byte, the only sample size ReadPnm's P6 branch reads.
  std::string cmd = "convert " + dir.File("page.bmp") + " -depth 8 ppm:" + dir.File("page.ppm") + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ExpectDecoded(*g, dir.File("page.ppm"));
  // Resolution: the stored 7874 and 3937 pixels per metre read back as 200 and 100 dpi.
  std::string res = dir.File("res.txt");
  // The rounding is needed because whole pixels per metre are not exact: 7874 * 0.0254 is
  // 199.9996.
  cmd = "identify -units PixelsPerInch -format '%[fx:round(resolution.x)] %[fx:round(resolution.y)]' " +
        dir.File("page.bmp") + " > " + res + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream f(res);
  int x = 0, y = 0;
  f >> x >> y;
  EXPECT_EQ(x, 200);
  EXPECT_EQ(y, 100);
}

INSTANTIATE_TEST_SUITE_P(Depths, PeerReadTest, ::testing::ValuesIn(kDepths),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
