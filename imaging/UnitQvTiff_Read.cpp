// The TIFF page reader: tags to depth and palette, then one of three row readers (tolerant rows
// for the fax codecs, the library's RGBA image for what it alone converts, strips otherwise).
// Every size that comes from the file is checked before it sizes a buffer or a copy.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "imaging/UnitQvTiff.h"

namespace UnitQvTiff {

using namespace UnitQvFaxC;
using unitQvGraphic::TRgb;
using enum unitQvGraphic::TColorCount;

namespace {

// The tags of the page being read.
struct TPageTags {
  uint32_t Width = 0;
  uint32_t Length = 0;
  uint16_t Photometric = PHOTOMETRIC_MINISWHITE;  // 0 when absent
  uint16_t Compression = COMPRESSION_NONE;
  uint16_t Bits = 1;     // BitsPerSample, 1 when absent
  uint16_t Samples = 1;  // SamplesPerPixel, 1 when absent
  uint16_t Planar = PLANARCONFIG_CONTIG;
  uint16_t Unit = RESUNIT_INCH;
  float XRes = 0, YRes = 0;
  bool Tiled = false;
};

bool IsFaxCodec(uint16_t c) {
  return c == COMPRESSION_CCITTRLE || c == COMPRESSION_CCITTFAX3 || c == COMPRESSION_CCITTFAX4 ||
         c == COMPRESSION_CCITTRLEW;
}

// How the rows are read.
enum class TRowReader { rrTolerant, rrRgba, rrStrip };

// The colormap of a palette page: 2^Bits entries (Bits at most 8), 16-bit values scaled to 8
// bits unless every value already fits. 429 when the map cannot be read.
int32_t ReadTiffColorMap(TIFF* tif, TMaxLogPalette& palette) {
  uint16_t photometric = 0, bits = 0;
  if (!UnitQvFaxC::TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, photometric)) return 429;
  if (!UnitQvFaxC::TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, bits)) return 429;
  if (bits < 1 || bits > 8) return 431;
  const uint32_t n = 1u << bits;
  uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
  if (!UnitQvFaxC::TIFFGetField3(tif, TIFFTAG_COLORMAP, red, green, blue) || !red || !green || !blue) return 429;
  bool small = true;
  for (uint32_t i = 0; i < n; ++i) small = small && red[i] < 256 && green[i] < 256 && blue[i] < 256;
  auto scale = [small](uint16_t v) { return static_cast<uint8_t>(small ? v : v * 255u / 65535u); };
  palette = TMaxLogPalette{};
  palette.palVersion = 0x300;
  palette.palNumEntries = static_cast<uint16_t>(n);
  for (uint32_t i = 0; i < n; ++i) {
    palette.palPalEntry[i].peRed = scale(red[i]);
    palette.palPalEntry[i].peGreen = scale(green[i]);
    palette.palPalEntry[i].peBlue = scale(blue[i]);
  }
  return 0;
}

}  // namespace

int32_t TTIFFGraphic::LoadPageFromStream(vcl::TStream& Stream, int32_t Page) {
  try {
    const int64_t position = Stream.Position();
    if (position == 0) return ReadPage(Stream, Page);
    // The TIFF's offsets count from its first byte: read it from a copy that starts there.
    vcl::TMemoryStream copy;
    const int64_t rest = std::max<int64_t>(0, Stream.Size() - position);
    if (!copy.SetSize(rest)) return -50;
    int64_t got = rest > 0 ? Stream.Read(copy.Memory(), rest) : 0;
    if (got < rest) copy.SetSize(std::max<int64_t>(0, got));
    copy.SetPosition(0);
    return ReadPage(copy, Page);
  } catch (const std::bad_alloc&) {
    return -50;
  }
}

int32_t TTIFFGraphic::ReadPage(vcl::TStream& Stream, int32_t Page) {
  Stream.SetPosition(0);
  TTiffHandle handle(Stream, omRead);
  TIFF* tif = handle.get();
  if (!tif) return 429;
  // Page numbers below 1 name no page (they never wrap onto another one).
  if (Page < 1 || !UnitQvFaxC::TIFFSetDirectory(tif, static_cast<uint32_t>(Page - 1))) return -89;

  TPageTags t;
  if (!UnitQvFaxC::TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, t.Width)) return 429;
  if (!UnitQvFaxC::TIFFGetField(tif, TIFFTAG_IMAGELENGTH, t.Length)) return 429;
  if (!UnitQvFaxC::TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, t.Photometric)) t.Photometric = PHOTOMETRIC_MINISWHITE;
  if (!UnitQvFaxC::TIFFGetField(tif, TIFFTAG_COMPRESSION, t.Compression)) return 429;
  if (!UnitQvFaxC::TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, t.Bits)) t.Bits = 1;
  if (!UnitQvFaxC::TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, t.Planar)) return 429;
  if (!UnitQvFaxC::TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, t.Unit)) t.Unit = RESUNIT_INCH;
  if (!UnitQvFaxC::TIFFGetField(tif, TIFFTAG_XRESOLUTION, t.XRes)) return 429;
  if (!UnitQvFaxC::TIFFGetField(tif, TIFFTAG_YRESOLUTION, t.YRes)) return 429;
  if (!UnitQvFaxC::TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, t.Samples)) t.Samples = 1;
  t.Tiled = UnitQvFaxC::TIFFIsTiled(tif);
  if (t.Width < 1 || t.Length < 1) return 429;
  const uint16_t xdpi = ResolutionToDpi(t.XRes, t.Unit);
  const uint16_t ydpi = ResolutionToDpi(t.YRes, t.Unit);

  if (t.Compression == COMPRESSION_LZW) return 431;

  const bool fax = IsFaxCodec(t.Compression);
  if (fax && t.Bits != 1) return 431;  // the fax codecs code 1-bit samples only
  const bool rgba = t.Compression == COMPRESSION_JPEG || t.Tiled || t.Photometric == PHOTOMETRIC_SEPARATED ||
                    t.Photometric == PHOTOMETRIC_YCBCR || t.Bits > 8 || t.Planar > PLANARCONFIG_CONTIG;
  // Scan lines cannot be read from tiles, so tiled fax pages go to the RGBA image as well.
  const TRowReader reader = fax && !t.Tiled ? TRowReader::rrTolerant : rgba ? TRowReader::rrRgba : TRowReader::rrStrip;

  // JPEG pages in YCbCr are decoded to RGB (as the RGBA image does), so a row holds three
  // bytes per pixel rather than subsampled blocks.
  if (t.Compression == COMPRESSION_JPEG && t.Photometric == PHOTOMETRIC_YCBCR)
    UnitQvFaxC::TIFFSetIntField(tif, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
  const int64_t lineBytes = UnitQvFaxC::TIFFScanlineSize(tif);
  if (lineBytes < 1) return 429;
  const int64_t factor = std::max<int64_t>(
      1, static_cast<int64_t>(std::nearbyint(static_cast<double>(lineBytes) / static_cast<double>(t.Width))));
  const int64_t depth = std::min<int64_t>(int64_t{t.Bits} * factor, 24);
  if (depth != 1 && depth != 4 && depth != 8 && depth != 24) return 431;

  // Fax-coded pages follow their Photometric like every other page: a black-is-zero Group 3 or 4
  // page (as some converters write by default) is not a negative. Our own fax pages and the raw
  // fax wrapper say white-is-zero.

  // Depth, palette and inversion.
  TColorCount depthKind = ccTrueColor;
  const TMaxLogPalette* palette = nullptr;
  TMaxLogPalette colorMap{};
  bool invert = false;
  const bool grey = t.Photometric == PHOTOMETRIC_MINISBLACK || t.Photometric == PHOTOMETRIC_MINISWHITE;
  if (grey && (t.Bits == 1 || t.Bits == 4 || t.Bits == 8)) {
    depthKind = t.Bits == 1 ? ccBW : t.Bits == 4 ? ccGray16 : ccGray256;
    palette = t.Bits == 1   ? unitQvGraphic::pBlackWhitePalette
              : t.Bits == 4 ? unitQvGraphic::pGray16Palette
                            : unitQvGraphic::pGray256Palette;
    invert = t.Photometric == PHOTOMETRIC_MINISWHITE;
  } else if (t.Photometric == PHOTOMETRIC_PALETTE) {
    // At most 256 entries: a palette page of more than 8 bits per sample has no such depth.
    if (t.Bits > 8) return 431;
    int32_t code = ReadTiffColorMap(tif, colorMap);
    if (code != 0) return code;
    palette = &colorMap;
    depthKind = t.Bits <= 4 ? ccColor16 : ccColor256;
  }
  // The RGBA image already has visual colours: nothing is inverted after it.
  if (reader == TRowReader::rrRgba) invert = false;

  // Samples must fill the depth's pixels exactly: one sample per palette or grey pixel, three or
  // four bytes per true-colour pixel, or the rows would not fit the page.
  if (reader != TRowReader::rrRgba) {
    if (depthKind == ccTrueColor ? (factor != 3 && factor != 4) || t.Bits != 8 : t.Samples != 1) return 431;
  }
  if (static_cast<int64_t>(t.Width) * t.Length > kTiffMaxPixels) return -50;

  NewImage(static_cast<int32_t>(t.Width), static_cast<int32_t>(t.Length), depthKind, palette, xdpi, ydpi);
  if (ErrorCode != 0) return ErrorCode;

  switch (t.Compression) {
    case COMPRESSION_NONE:
      SetCompression(tcNone);
      break;
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
      SetCompression(tcGroup3_1d);
      break;
    case COMPRESSION_CCITTFAX3: {
      uint32_t options = 0;
      if (!UnitQvFaxC::TIFFGetField(tif, TIFFTAG_GROUP3OPTIONS, options)) options = 0;
      SetCompression((options & GROUP3OPT_2DENCODING) ? tcGroup3_2d : tcGroup3_1d);
      break;
    }
    case COMPRESSION_CCITTFAX4:
      SetCompression(tcGroup4);
      break;
    case COMPRESSION_JPEG:
      SetCompression(tcJPEG);
      break;
    case COMPRESSION_PACKBITS:
      SetCompression(tcPackbits);
      break;
    case COMPRESSION_DEFLATE:
      SetCompression(tcZLib);
      break;
    default:
      return 431;
  }

  // The value the file stores: the library reports a cut-down height for a large uncompressed
  // strip, which would change the layout of pages rebuilt or appended from this one.
  uint32_t storedRows = 0;
  rowsPerStrip_ = UnitQvFaxC::TIFFGetStoredField(tif, TIFFTAG_ROWSPERSTRIP, storedRows) ? static_cast<int32_t>(storedRows) : 16;

  const int32_t width = static_cast<int32_t>(t.Width), height = static_cast<int32_t>(t.Length);
  const size_t copyBytes = static_cast<size_t>(std::min<int64_t>(lineBytes, RowBytes));
  switch (reader) {
    case TRowReader::rrTolerant: {
      // A row fails when the library could not decode it or reported anything while it did: the
      // fax decoder pads a damaged row and goes on, reporting it only to its handlers. A bad
      // code word is an error; a row of the wrong length (an end-of-line code too early, as in
      // the end-of-page sequence) only a warning.
      std::vector<uint8_t> row(static_cast<size_t>(lineBytes));
      int32_t stop = height;
      int32_t lastFailed = 0, run = 0, decoded = 0;
      for (int32_t r = 0; r < height; ++r) {
        std::fill(row.begin(), row.end(), 0);  // white in a fax page's file polarity
        const uint64_t reports = TiffReportCount(), errors = TiffErrorCount();
        const bool read = UnitQvFaxC::TIFFReadScanline(tif, row.data(), static_cast<uint32_t>(r)) == 1;
        const bool failed = !read || TiffReportCount() != reports;
        if (failed && unitQvGraphic::gvFF) {
          run = lastFailed == r - 1 ? run + 1 : 0;
          if (run == 4) {
            stop = r;
            break;
          }
          lastFailed = r;
        }
        if (read && TiffErrorCount() == errors) ++decoded;
        std::memcpy(GetScanLine(r), row.data(), copyBytes);
      }
      unitQvGraphic::gvRR = stop - 4;
      // Without the tolerant switch a page of which not one row decodes is a failure, not a
      // blank page; rows the library only warned about (a length off) are pixels all the same.
      if (!unitQvGraphic::gvFF && decoded == 0) return -1;
      break;
    }
    case TRowReader::rrRgba: {
      std::vector<uint32_t> raster(static_cast<size_t>(width) * static_cast<size_t>(height));
      if (!UnitQvFaxC::TIFFReadRGBAImage(tif, t.Width, t.Length, raster.data(), true)) return -1;
      for (int32_t k = 0; k < height; ++k) {
        const uint32_t* src = raster.data() + static_cast<size_t>(k) * width;
        const int32_t y = height - 1 - k;
        if (ColorCount == ccTrueColor) {
          uint8_t* line = GetScanLine(y);
          for (int32_t x = 0; x < width; ++x) {
            line[3 * x] = static_cast<uint8_t>(TIFFGetB(src[x]));
            line[3 * x + 1] = static_cast<uint8_t>(TIFFGetG(src[x]));
            line[3 * x + 2] = static_cast<uint8_t>(TIFFGetR(src[x]));
          }
        } else {
          for (int32_t x = 0; x < width; ++x)
            SetRGB(x, y, (TIFFGetR(src[x]) << 16) | (TIFFGetG(src[x]) << 8) | TIFFGetB(src[x]));
        }
      }
      break;
    }
    case TRowReader::rrStrip: {
      // Strips as the library sees them: without the tag a page is one strip, not 16 rows.
      uint32_t effective = 0;
      if (!UnitQvFaxC::TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, effective) || effective < 1) effective = t.Length;
      const int32_t step = static_cast<int32_t>(std::min<uint32_t>(effective, t.Length));
      const int64_t stripBytes = UnitQvFaxC::TIFFStripSize(tif);
      if (stripBytes < lineBytes * step) return -1;
      std::vector<uint8_t> strip(static_cast<size_t>(stripBytes));
      const bool unpackPalette = ColorCount == ccColor16 && t.Bits == 1;  // 2 entries in a 16-entry page
      for (int32_t h = 0; h < height; h += step) {
        const int32_t n = std::min(step, height - h);
        std::fill(strip.begin(), strip.end(), 0);
        // A strip that decodes to fewer bytes than its rows is damaged as well.
        if (UnitQvFaxC::TIFFReadEncodedStrip(tif, UnitQvFaxC::TIFFComputeStrip(tif, static_cast<uint32_t>(h)),
                                             strip.data(), n * lineBytes) < n * lineBytes)
          return -1;
        for (int32_t m = 0; m < n; ++m) {
          const uint8_t* src = strip.data() + m * lineBytes;
          uint8_t* line = GetScanLine(h + m);
          if (ColorCount == ccTrueColor) {
            for (int32_t x = 0; x < width; ++x) {
              line[3 * x] = src[factor * x + 2];
              line[3 * x + 1] = src[factor * x + 1];
              line[3 * x + 2] = src[factor * x];
            }
          } else if (unpackPalette) {
            for (int32_t x = 0; x < width; ++x) PixelSetter(line, x, (src[x / 8] >> (7 - x % 8)) & 1);
          } else {
            std::memcpy(line, src, copyBytes);
          }
        }
      }
      break;
    }
  }

  if (invert) InvertGraphic();
  return 0;
}

void TTIFFGraphic::InvertGraphic() {
  if (IsEmpty()) return;
  const int32_t height = GetHeight();
  switch (ColorCount) {
    case ccBW:
    case ccGray16:
    case ccGray256:
    case ccTrueColor: {
      uint8_t* p = Bits;
      const size_t n = static_cast<size_t>(RowBytes) * static_cast<size_t>(height);
      for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(~p[i]);
      break;
    }
    case ccColor16:
    case ccColor256: {
      // The pixels stay; the page is made again with the complemented palette.
      TMaxLogPalette complement = LogPalette;
      for (auto& e : complement.palPalEntry) {
        e.peRed = static_cast<uint8_t>(255 - e.peRed);
        e.peGreen = static_cast<uint8_t>(255 - e.peGreen);
        e.peBlue = static_cast<uint8_t>(255 - e.peBlue);
      }
      const size_t n = static_cast<size_t>(RowBytes) * static_cast<size_t>(height);
      std::vector<uint8_t> pixels(Bits, Bits + n);
      const TTIFFCompression keep = compression_;
      NewImage(GetWidth(), height, ColorCount, &complement, GetXDotsPerInch(), GetYDotsPerInch());
      compression_ = keep;
      if (ErrorCode == 0) std::memcpy(Bits, pixels.data(), n);
      break;
    }
  }
}

}  // namespace UnitQvTiff
