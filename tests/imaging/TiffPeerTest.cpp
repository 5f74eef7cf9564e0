// Interoperation with independent TIFF programs: files we write are read by tiffinfo, tiffdump,
// tiffcp and ImageMagick; files the TIFF tools, netpbm and ImageMagick make are read by us and
// compared pixel for pixel with their source.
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

// Our pattern page as a PNM file.
Pnm PatternPnm(TColorCount depth, int w, int h, bool smooth = false) {
  Pnm p;
  p.Width = w;
  p.Height = h;
  if (depth == ccBW) {
    p.Kind = '4';
    // Rows are padded to whole bytes: a width of 61 gives (61 + 7) / 8 = 8 bytes, of which the
    // last 3 bits stay 0.
    size_t stride = (w + 7) / 8;
    p.Data.assign(stride * h, 0);
    // A set bit is black in a raw PBM, while the pattern gives 0 for ink, so bits are set where
    // PatternAt returns 0. The leftmost pixel is the top bit: x = 10 falls in byte 1 under mask
    // 0x80 >> 2 = 0x20.
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        if (PatternAt(ccBW, x, y) == 0) p.Data[y * stride + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
  } else if (depth == ccGray256) {
    p.Kind = '5';
    p.MaxVal = 255;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) p.Data.push_back(static_cast<uint8_t>(PatternAt(ccGray256, x, y, smooth)));
  } else {
    // Any depth other than ccBW and ccGray256 ends here and gets the true-colour pattern, so a
    // caller must not pass a 16-colour or palette depth and expect its indices.
    p.Kind = '6';
    p.MaxVal = 255;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // The pattern packs red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7; the casts
        // cut out one byte each, in the order PPM stores them. Pixel (1, 0) of the sharp pattern
        // is 0x250100 and becomes the bytes 0x25, 0x01, 0x00.
        uint32_t c = PatternAt(ccTrueColor, x, y, smooth);
        p.Data.insert(p.Data.end(), {uint8_t(c >> 16), uint8_t(c >> 8), uint8_t(c)});
      }
  }
  return p;
}

// Counts the pixels with a channel off by more than tolerance. A size mismatch gives -1, which
// fails a test expecting 0 and keeps the loops from reading outside the smaller image.
int64_t DiffersFromPnm(const TTIFFGraphic& g, const Pnm& p, int tolerance = 0) {
  if (g.GetWidth() != p.Width || g.GetHeight() != p.Height) return -1;
  int64_t n = 0;
  for (int y = 0; y < p.Height; ++y)
    for (int x = 0; x < p.Width; ++x) {
      uint32_t a = g.GetRGB(x, y), b = p.Rgb(x, y);
      for (int s = 0; s < 24; s += 8)
        if (std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF)) > tolerance) {
          // Leaving the channel loop at the first bad channel counts a pixel once, even when all
          // three channels differ.
          ++n;
          break;
        }
    }
  return n;
}

// Reads the whole file into a memory stream and returns the loader's code, 0 for success. Pages
// count from 1 here, unlike the page numbers given to tiffdump and convert.
int32_t LoadFile(TTIFFGraphic& g, const std::string& path, int32_t page = 1) {
  std::unique_ptr<vcl::TMemoryStream> m(NewStream(ReadFileBytes(path)));
  return g.LoadPageFromStream(*m, page);
}

// One command line of a peer and what loading its output must give. When result is not 0 the test
// ends at the code, so depth and compression are not compared in such a row.
struct MadeByPeer {
  const char* name;
  const char* program;
  TColorCount source;  // what the source PNM holds
  const char* command;  // %s = source, %o = output
  int32_t result;
  TColorCount depth;
  TTIFFCompression compression;
  // Largest difference allowed per channel. A value above 0 also switches the source to the smooth
  // pattern, so it belongs to the JPEG rows; lossless rows need 0 to get the sharp pattern and an
  // exact comparison.
  int tolerance;
};

// Fills in a command's placeholders. Each loop searches from the start again after a replacement,
// so no inserted path may contain the placeholder it replaces; plain.tif is fine because the
// search for PLAIN is case-sensitive. "tiffcp -c g3 PLAIN %o" becomes tiffcp -c g3 with the paths
// of plain.tif and out.tif.
std::string Expand(std::string cmd, const std::string& src, const std::string& out, const std::string& plain = "") {
  for (size_t i; (i = cmd.find("PLAIN")) != std::string::npos;) cmd.replace(i, 5, plain);
  for (size_t i; (i = cmd.find("%s")) != std::string::npos;) cmd.replace(i, 2, src);
  for (size_t i; (i = cmd.find("%o")) != std::string::npos;) cmd.replace(i, 2, out);
  return cmd;
}

class TiffFromPeersTest : public testing::TestWithParam<MadeByPeer> {};

TEST_P(TiffFromPeersTest, ReadsWhatThePeerWrote) {
  const MadeByPeer& c = GetParam();
  QV_REQUIRE_PEER(c.program);
  // Needed besides the case's own program, since plain.tif is made in each case, even when the
  // command reads the PNM directly.
  QV_REQUIRE_PEER("pnmtotiff");
  TempDir dir;
  const bool smooth = c.tolerance > 0;
  // The odd size exercises partial units: 61 pixels leave 3 padding bits in a 1-bit row, 45 rows
  // in strips of 16 leave a last strip of 13, and 16 x 16 tiles need 4 x 3 with the right and
  // bottom ones only partly used.
  Pnm src = PatternPnm(c.source, 61, 45, smooth);
  const std::string pnm = dir.File(c.source == ccBW ? "src.pbm" : c.source == ccGray256 ? "src.pgm" : "src.ppm");
  WritePnm(pnm, src);
  // A plain uncompressed TIFF of the source with its resolution, for the tools that read TIFF.
  // Bilevel pages white-is-zero, as fax files are.
  const std::string polarity = c.source == ccBW ? " -miniswhite" : "";
  ASSERT_EQ(
      RunPeer("pnmtotiff -none" + polarity + " -xresolution 200 -yresolution 200 " + pnm + " > " + dir.File("plain.tif")), 0);
  const std::string out = dir.File("out.tif");
  const std::string command = Expand(c.command, pnm, out, dir.File("plain.tif"));
  ASSERT_EQ(RunPeer(command), 0) << command;
  auto g = vcl::MakeOwned<TTIFFGraphic>();
  ASSERT_EQ(LoadFile(*g, out), c.result);
  // A refused file has no pixels worth comparing; its code was the whole check.
  if (c.result != 0) return;
  EXPECT_EQ(g->ColorCount, c.depth);
  EXPECT_EQ(g->Compression(), c.compression);
  EXPECT_EQ(g->GetXDotsPerInch(), 200);
  EXPECT_EQ(DiffersFromPnm(*g, src, c.tolerance), 0);
}

// The loader answers 429 to a page lacking either resolution, so the pnmtotiff commands must set
// both. The spaces at both ends keep the options apart when the literals are joined.
#define RES " -xresolution 200 -yresolution 200 "
// Fax rows come in both polarities against the same source, so a page read as a negative fails.
// Deflate has two codes in TIFF: pnmtotiff -flate writes 32946, which loads as tcZLib, while the
// Adobe code is refused with 431, as LZW is.
const MadeByPeer kFromPeers[] = {
    {"PnmG3", "pnmtotiff", ccBW, "pnmtotiff -g3" RES "%s > %o", 0, ccBW, tcGroup3_1d, 0},
    {"PnmG3TwoDimensionalFilled", "pnmtotiff", ccBW, "pnmtotiff -g3 -2d -fill" RES "%s > %o", 0, ccBW, tcGroup3_2d, 0},
    {"PnmG4", "pnmtotiff", ccBW, "pnmtotiff -g4" RES "%s > %o", 0, ccBW, tcGroup4, 0},
    {"PnmG3BlackIsZero", "pnmtotiff", ccBW, "pnmtotiff -g3 -minisblack" RES "%s > %o", 0, ccBW, tcGroup3_1d, 0},
    {"PnmG3WhiteIsZero", "pnmtotiff", ccBW, "pnmtotiff -g3 -miniswhite" RES "%s > %o", 0, ccBW, tcGroup3_1d, 0},
    {"PnmG4BlackIsZero", "pnmtotiff", ccBW, "pnmtotiff -g4 -minisblack" RES "%s > %o", 0, ccBW, tcGroup4, 0},
    {"PnmG4WhiteIsZero", "pnmtotiff", ccBW, "pnmtotiff -g4 -miniswhite" RES "%s > %o", 0, ccBW, tcGroup4, 0},
    {"PnmPackbitsBlackIsZero", "pnmtotiff", ccBW, "pnmtotiff -packbits -minisblack" RES "%s > %o", 0, ccBW, tcPackbits, 0},
    {"PnmNoneWhiteIsZero", "pnmtotiff", ccBW, "pnmtotiff -none -miniswhite" RES "%s > %o", 0, ccBW, tcNone, 0},
    {"PnmGreyFlate", "pnmtotiff", ccGray256, "pnmtotiff -flate" RES "%s > %o", 0, ccGray256, tcZLib, 0},
    {"PnmColourPackbits", "pnmtotiff", ccTrueColor, "pnmtotiff -packbits -truecolor" RES "%s > %o", 0, ccTrueColor,
     tcPackbits, 0},
    {"PnmLzw_Refused", "pnmtotiff", ccGray256, "pnmtotiff -lzw" RES "%s > %o", 431, ccGray256, tcNone, 0},
    {"PnmAdobeDeflate_Refused", "pnmtotiff", ccGray256, "pnmtotiff -adobeflate" RES "%s > %o", 431, ccGray256, tcNone, 0},
    {"TiffcpG3", "tiffcp", ccBW, "tiffcp -c g3 PLAIN %o", 0, ccBW, tcGroup3_1d, 0},
    {"TiffcpG3TwoDimensional", "tiffcp", ccBW, "tiffcp -c g3:2d PLAIN %o", 0, ccBW, tcGroup3_2d, 0},
    {"TiffcpG4", "tiffcp", ccBW, "tiffcp -c g4 PLAIN %o", 0, ccBW, tcGroup4, 0},
    {"TiffcpTiledG4", "tiffcp", ccBW, "tiffcp -c g4 -t -w 16 -l 16 PLAIN %o", 0, ccBW, tcGroup4, 0},
    {"TiffcpPackbits", "tiffcp", ccTrueColor, "tiffcp -c packbits PLAIN %o", 0, ccTrueColor, tcPackbits, 0},
    {"TiffcpJpegGrey", "tiffcp", ccGray256, "tiffcp -c jpeg:95 -r 16 PLAIN %o", 0, ccGray256, tcJPEG, 10},
    {"TiffcpJpegColour", "tiffcp", ccTrueColor, "tiffcp -c jpeg:95 -r 16 PLAIN %o", 0, ccTrueColor, tcJPEG, 16},
    {"TiffcpSeparatePlanes", "tiffcp", ccTrueColor, "tiffcp -p separate PLAIN %o", 0, ccTrueColor, tcNone, 0},
    {"TiffcpZip_AdobeCodeRefused", "tiffcp", ccGray256, "tiffcp -c zip PLAIN %o", 431, ccGray256, tcNone, 0},
    {"TiffcpLzw_Refused", "tiffcp", ccGray256, "tiffcp -c lzw PLAIN %o", 431, ccGray256, tcNone, 0},
    {"MagickGroup4", "convert", ccBW, "convert %s -density 200 -units PixelsPerInch -compress Group4 tiff:%o", 0, ccBW,
     tcGroup4, 0},
    {"MagickGroup4BlackIsZero", "convert", ccBW,
     "convert %s -density 200 -units PixelsPerInch -compress Group4 -define quantum:polarity=min-is-black tiff:%o", 0,
     ccBW, tcGroup4, 0},
    {"MagickGreyNone", "convert", ccGray256,
     "convert %s -density 200 -units PixelsPerInch -compress None -depth 8 tiff:%o", 0, ccGray256, tcNone, 0},
    {"MagickColourRle", "convert", ccTrueColor, "convert %s -density 200 -units PixelsPerInch -compress RLE tiff:%o", 0,
     ccTrueColor, tcPackbits, 0},
};
#undef RES

// The row's name becomes part of the test's name, so gtest needs it unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TiffFromPeersTest, testing::ValuesIn(kFromPeers),
                         [](const auto& info) { return std::string(info.param.name); });

// Our files: the tags as tiffdump shows them and the pixels as ImageMagick decodes them.
struct WrittenByUs {
  const char* name;
  TColorCount depth;
  TTIFFCompression compression;
  // Searched for as substrings, so a beginning is enough: "Colormap (320) SHORT (3) 48<" fixes
  // type and count but leaves the values open.
  std::vector<std::string> tags;  // lines tiffdump must print
};

class TiffToPeersTest : public testing::TestWithParam<WrittenByUs> {};

TEST_P(TiffToPeersTest, PeersReadWhatWeWrote) {
  const WrittenByUs& c = GetParam();
  QV_REQUIRE_PEER("tiffdump");
  QV_REQUIRE_PEER("tiffcp");
  QV_REQUIRE_PEER("convert");
  TempDir dir;
  const bool lossy = c.compression == tcJPEG;
  auto g = vcl::MakeOwned<TTIFFGraphic>();
  FillPattern(*g, c.depth, 61, 45, lossy);
  vcl::TMemoryStream m;
  if (c.depth == ccBW && c.compression != tcGroup3_1d) {
    // Saving makes 1-bit pages Group 3 one-dimensional; other codings go by appending.
    auto blank = vcl::MakeOwned<TTIFFGraphic>();
    // This page only takes directory 0, so that the page under test is appended as directory 1.
    blank->NewImage(8, 8, ccBW, nullptr, 200, 200);
    blank->SaveToStream(m);
    g->SetCompression(c.compression);
    ASSERT_EQ(g->AppendToStream(m), 0);
  } else {
    g->SetCompression(c.compression);
    g->SaveToStream(m);
    ASSERT_EQ(g->ErrorCode, 0);
  }
  const std::string ours = dir.File("ours.tif");
  WriteFileBytes(ours, m.Bytes());
  // Must repeat the condition of the branch above: an appended page is number 1, a saved one
  // number 0. Both tiffdump and convert count from 0.
  const int page = c.depth == ccBW && c.compression != tcGroup3_1d ? 1 : 0;
  std::string dump;
  ASSERT_EQ(RunPeer("tiffdump " + ours, &dump), 0);
  // The page's directory in the dump.
  std::string marker = "Directory " + std::to_string(page) + ":";
  size_t at = dump.find(marker);
  ASSERT_NE(at, std::string::npos) << dump;
  // The search starts behind the marker so that it finds the next directory, not this one. For the
  // last directory find returns npos, and substr cuts the huge length down to the end of the dump.
  std::string section = dump.substr(at, dump.find("Directory", at + marker.size()) - at);
  for (const std::string& tag : c.tags) EXPECT_NE(section.find(tag), std::string::npos) << tag << "\n" << section;

  // tiffcp decodes every strip without a complaint.
  std::string complaints;
  EXPECT_EQ(RunPeer("tiffcp -c none " + ours + " " + dir.File("copy.tif"), &complaints, true), 0);
  // The exit code is not enough, because the library can warn about a strip and the tool still
  // succeed.
  EXPECT_EQ(complaints, "");

  // ImageMagick's pixels are ours.
  const std::string ppm = dir.File("magick.ppm");
  // The quotes keep the shell from taking the brackets as a file name pattern; convert reads them
  // as the page to decode.
  ASSERT_EQ(RunPeer("convert '" + ours + "[" + std::to_string(page) + "]' -depth 8 ppm:" + ppm), 0);
  Pnm decoded;
  ASSERT_TRUE(ReadPnm(ppm, decoded));
  ASSERT_EQ(decoded.Width, 61);
  int64_t wrong = 0;
  for (int y = 0; y < 45; ++y)
    for (int x = 0; x < 61; ++x) {
      // The left side is the page in memory, not one read back from the file, so the loss of JPEG
      // coding appears here and is allowed 16 steps per channel.
      uint32_t a = g->GetRGB(x, y), b = decoded.Rgb(x, y);
      for (int s = 0; s < 24; s += 8)
        if (std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF)) > (lossy ? 16 : 0)) {
          ++wrong;
          break;
        }
    }
  EXPECT_EQ(wrong, 0);
}

// The expected 200 and 100 dpi come from FillPattern. Fax codings are written white-is-zero (0)
// and 1-bit Packbits black-is-zero (1). A colour map holds three arrays, hence 3 x 16 = 48 and 3 x
// 256 = 768 values.
const WrittenByUs kToPeers[] = {
    {"Group3OneDimensional", ccBW, tcGroup3_1d,
     {"Compression (259) SHORT (3) 1<3>", "Photometric (262) SHORT (3) 1<0>", "Group3Options (292) LONG (4) 1<0>",
      "XResolution (282) RATIONAL (5) 1<200>", "YResolution (283) RATIONAL (5) 1<100>",
      "ResolutionUnit (296) SHORT (3) 1<2>", "RowsPerStrip (278)"}},
    {"Group3TwoDimensional", ccBW, tcGroup3_2d, {"Group3Options (292) LONG (4) 1<1>", "Photometric (262) SHORT (3) 1<0>"}},
    {"Group4", ccBW, tcGroup4, {"Compression (259) SHORT (3) 1<4>", "Photometric (262) SHORT (3) 1<0>"}},
    {"BlackWhitePackbits", ccBW, tcPackbits, {"Compression (259) SHORT (3) 1<32773>", "Photometric (262) SHORT (3) 1<1>"}},
    {"Grey16Deflate", ccGray16, tcZLib, {"Compression (259) SHORT (3) 1<32946>", "BitsPerSample (258) SHORT (3) 1<4>"}},
    {"Grey256Jpeg", ccGray256, tcJPEG, {"Compression (259) SHORT (3) 1<7>", "RowsPerStrip (278) SHORT (3) 1<8>"}},
    {"Colour16None", ccColor16, tcNone, {"Photometric (262) SHORT (3) 1<3>", "Colormap (320) SHORT (3) 48<"}},
    {"Colour256Packbits", ccColor256, tcPackbits, {"Photometric (262) SHORT (3) 1<3>", "Colormap (320) SHORT (3) 768<"}},
    {"TrueColourDeflate", ccTrueColor, tcZLib, {"Photometric (262) SHORT (3) 1<2>", "SamplesPerPixel (277) SHORT (3) 1<3>"}},
    {"TrueColourJpeg", ccTrueColor, tcJPEG, {"Compression (259) SHORT (3) 1<7>"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, TiffToPeersTest, testing::ValuesIn(kToPeers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TiffPeers, AppendedPagesAreListedByTiffinfoAndComparedByTiffcmp) {
  QV_REQUIRE_PEER("tiffinfo");
  QV_REQUIRE_PEER("tiffcmp");
  QV_REQUIRE_PEER("tiffcp");
  TempDir dir;
  vcl::TMemoryStream m;
  // The first append goes to an empty stream and must succeed too. The pages are 20 to 24 rows
  // high.
  for (int i = 0; i < 5; ++i) {
    auto g = vcl::MakeOwned<TTIFFGraphic>();
    FillPattern(*g, ccBW, 1728, 20 + i);
    ASSERT_EQ(g->AppendToStream(m), 0);
  }
  const std::string ours = dir.File("multi.tif");
  WriteFileBytes(ours, m.Bytes());
  std::string info;
  ASSERT_EQ(RunPeer("tiffinfo " + ours, &info), 0);
  size_t dirs = 0;
  for (size_t at = 0; (at = info.find("TIFF Directory at offset", at)) != std::string::npos; ++at) ++dirs;
  EXPECT_EQ(dirs, 5u);
  // tiffcp rewrites the file with its own coder; tiffcmp finds the pixels equal.
  ASSERT_EQ(RunPeer("tiffcp -c g4 " + ours + " " + dir.File("g4.tif")), 0);
  std::string diff;
  EXPECT_EQ(RunPeer("tiffcmp " + ours + " " + dir.File("g4.tif"), &diff, true), 0) << diff;
  // And the counting and the fax check agree with tiffinfo.
  auto g = vcl::MakeOwned<TTIFFGraphic>();
  uint32_t count = 0;
  // Appending moved the position, so the stream is rewound before counting. The graphic is a new
  // one without a page: the count comes from the stream.
  m.SetPosition(0);
  EXPECT_EQ(g->GetImageCount(m, count), 0);
  EXPECT_EQ(count, 5u);
}

TEST(TiffPeers, Fax2TiffPagesInReversedFillOrderReadAndFailTheResolutionCheck) {
  QV_REQUIRE_PEER("fax2tiff");
  QV_REQUIRE_PEER("pbmtog3");
  TempDir dir;
  Pnm src = PatternPnm(ccBW, 1728, 30);
  WritePnm(dir.File("p.pbm"), src);
  ASSERT_EQ(RunPeer("pbmtog3 " + dir.File("p.pbm") + " > " + dir.File("p.g3")), 0);
  // The -M option says that the input's bits run from the most significant down, which is how
  // pbmtog3 packs them.
  ASSERT_EQ(RunPeer("fax2tiff -M -o " + dir.File("f.tif") + " " + dir.File("p.g3")), 0);
  auto g = vcl::MakeOwned<TTIFFGraphic>();
  ASSERT_EQ(LoadFile(*g, dir.File("f.tif")), 0);
  EXPECT_EQ(g->Compression(), tcGroup3_1d);
  EXPECT_EQ(g->GetWidth(), 1728);
  // fax2tiff writes 204 x 196 dpi, which is not the fax profile.
  std::unique_ptr<vcl::TMemoryStream> m(NewStream(ReadFileBytes(dir.File("f.tif"))));
  uint32_t count = 0;
  // Loading and checking are separate verdicts: the same page that loaded with 0 is turned down
  // here with 433.
  EXPECT_EQ(g->ValidateTIFF(*m, count, 1, -1), 433);
  // Every seventh column keeps the loop short yet still visits all eight bit positions of a byte,
  // since 7 and 8 share no factor; bits left in reversed order would therefore show.
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 1728; x += 7) ASSERT_EQ(g->GetRGB(x, y), src.Rgb(x, y)) << x << "," << y;
}

}  // namespace
