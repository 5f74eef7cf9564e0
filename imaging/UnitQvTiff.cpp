// TTIFFGraphic: compression choice, the page writer, page counting and the fax check.
#include "imaging/UnitQvTiff.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <vector>

#include "vcl/SysUtils.h"

namespace UnitQvTiff {

using namespace UnitQvFaxC;
using enum unitQvGraphic::TColorCount;

namespace {

// TIFF compression written for each value of TTIFFCompression.
constexpr std::array<uint16_t, 7> kTiffCode = {COMPRESSION_NONE,      COMPRESSION_PACKBITS, COMPRESSION_CCITTFAX3,
                                               COMPRESSION_CCITTFAX3, COMPRESSION_CCITTFAX4, COMPRESSION_DEFLATE,
                                               COMPRESSION_JPEG};
// The table is indexed by the enum's numeric value, so its order must follow TTIFFCompression.
// This check catches a missing or extra entry while tcJPEG stays the last value, but not two
// entries that changed places.
static_assert(kTiffCode.size() == static_cast<size_t>(tcJPEG) + 1);

bool Allowed(TColorCount depth, TTIFFCompression c) {
  switch (depth) {
    case ccBW:
      return c != tcJPEG;
    case ccGray256:
    case ccTrueColor:
      return c == tcNone || c == tcPackbits || c == tcZLib || c == tcJPEG;
    case ccGray16:
    case ccColor16:
    case ccColor256:
      return c == tcNone || c == tcPackbits || c == tcZLib;
  }
  // Reached by a depth the switch does not name; such a depth allows no compression.
  return false;
}

bool IsFaxCompression(TTIFFCompression c) { return c == tcGroup3_1d || c == tcGroup3_2d || c == tcGroup4; }

// True when palette entry 0 of a 1-bit page is the brighter one (white at index 0).
bool WhiteAtZero(const TMaxLogPalette& p) {
  // With fewer than two entries there is nothing to compare, and the page counts as black-first.
  if (p.palNumEntries < 2) return false;
  auto light = [](const win::PALETTEENTRY& e) { return int{e.peRed} + e.peGreen + e.peBlue; };
  // The sums of the channels are compared: white 765 against black 0 gives true. Equal sums give
  // false.
  return light(p.palPalEntry[0]) > light(p.palPalEntry[1]);
}

}  // namespace

TTIFFGraphic::TTIFFGraphic() = default;

void TTIFFGraphic::SetCompression(TTIFFCompression Value) {
  // Value is judged against the current depth, so the page has to be made first; NewImage
  // afterwards replaces the choice with the depth's default.
  if (!Allowed(ColorCount, Value)) throw vcl::Exception("Ilegal Function Call: Compression not Supported.");
  compression_ = Value;
}

void TTIFFGraphic::SetRowsPerStrip(int32_t Value) { rowsPerStrip_ = std::clamp(Value, 1, 4096); }

void TTIFFGraphic::NewImage(int32_t Width, int32_t Height, TColorCount ColorCount, const TMaxLogPalette* Palette,
                            uint16_t XDpi, uint16_t YDpi) {
  TQvGraphic::NewImage(Width, Height, ColorCount, Palette, XDpi, YDpi);
  // Set without asking Allowed: Group 3 passes it for ccBW and PackBits for the other depths, so
  // the default suits the new page.
  compression_ = ColorCount == ccBW ? tcGroup3_1d : tcPackbits;
}

void TTIFFGraphic::Assign(const vcl::TPersistent* Source) {
  TQvGraphic::Assign(Source);
  // The cast gives null for a source of another class, and the strip height then stays as it was.
  if (auto* tiff = dynamic_cast<const TTIFFGraphic*>(Source)) rowsPerStrip_ = tiff->rowsPerStrip_;
}

int32_t TTIFFGraphic::WriteTiffPage(vcl::TStream& Stream, TTiffOpenMode Mode, int32_t Rows, bool EndWithRtc) {
  if (IsEmpty()) return 430;
  TTiffHandle handle(Stream, Mode);
  TIFF* tif = handle.get();
  if (!tif) return 430;
  const TTIFFCompression c = compression_;
  // JPEG codes blocks of 8 rows, so the strip height has to fit them; the caller's Rows is
  // overridden.
  if (c == tcJPEG) Rows = 8;
  const int32_t width = GetWidth(), height = GetHeight();

  bool ok = true;
  // The first refused tag clears ok, and the later calls are then skipped. The result is looked at
  // once, before any row is written.
  auto set = [&](uint32_t tag, int32_t v) { ok = ok && UnitQvFaxC::TIFFSetIntField(tif, tag, v) != 0; };
  // Zero or less leaves the strip height to the library.
  if (Rows >= 1) set(TIFFTAG_ROWSPERSTRIP, Rows);
  set(TIFFTAG_COMPRESSION, kTiffCode[static_cast<size_t>(c)]);
  // T4Options exist for the library only once the compression is Group 3.
  if (c == tcGroup3_1d || c == tcGroup3_2d) set(TIFFTAG_GROUP3OPTIONS, c == tcGroup3_2d ? GROUP3OPT_2DENCODING : 0);
  // This pseudo-tag steers the encoder and is not stored in the file. The library's own default
  // for Group 3 leaves out the return-to-control sequence; the classic mode writes it. Like
  // T4Options, it is known only after the compression is set.
  if (EndWithRtc && (c == tcGroup3_1d || c == tcGroup3_2d)) set(TIFFTAG_FAXMODE, FAXMODE_CLASSIC);
  set(TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  set(TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  ok = ok && UnitQvFaxC::TIFFSetFloatField(tif, TIFFTAG_XRESOLUTION, GetXDotsPerInch()) != 0;
  ok = ok && UnitQvFaxC::TIFFSetFloatField(tif, TIFFTAG_YRESOLUTION, GetYDotsPerInch()) != 0;
  set(TIFFTAG_IMAGEWIDTH, width);
  set(TIFFTAG_IMAGELENGTH, height);
  // This decides both the Photometric tag and the flip mask below; the two must agree or the page
  // comes out inverted.
  const bool fax = IsFaxCompression(c);
  int32_t bits = 8, samples = 1, photometric = PHOTOMETRIC_MINISBLACK;
  switch (ColorCount) {
    case ccBW:
      bits = 1;
      photometric = fax ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_MINISBLACK;
      break;
    // The gray depths get no colormap: the pixel value itself is the gray level, with 0 as black.
    case ccGray16:
      bits = 4;
      break;
    case ccGray256:
      break;
    case ccColor16:
      bits = 4;
      photometric = PHOTOMETRIC_PALETTE;
      break;
    case ccColor256:
      photometric = PHOTOMETRIC_PALETTE;
      break;
    case ccTrueColor:
      samples = 3;
      photometric = PHOTOMETRIC_RGB;
      break;
  }
  set(TIFFTAG_BITSPERSAMPLE, bits);
  set(TIFFTAG_SAMPLESPERPIXEL, samples);
  set(TIFFTAG_PHOTOMETRIC, photometric);
  if (photometric == PHOTOMETRIC_PALETTE && ok) {
    const uint32_t n = 1u << bits;
    // The three channels lie one after the other, n values each: with 4 bits, red at 0..15, green
    // at 16..31, blue at 32..47. Colours the palette does not have stay 0, which is black.
    std::vector<uint16_t> map(3 * n, 0);
    const uint32_t entries = std::min<uint32_t>(LogPalette.palNumEntries, n);
    for (uint32_t i = 0; i < entries; ++i) {
      const auto& e = LogPalette.palPalEntry[i];
      map[i] = static_cast<uint16_t>(e.peRed * 257u);  // 255 -> 65535
      map[n + i] = static_cast<uint16_t>(e.peGreen * 257u);
      map[2 * n + i] = static_cast<uint16_t>(e.peBlue * 257u);
    }
    ok = UnitQvFaxC::TIFFSetColorMap(tif, map.data(), map.data() + n, map.data() + 2 * n) != 0;
  }
  if (!ok) return 430;

  // A 1-bit page is written in the file's polarity: white is 0 under Photometric 0 and 1 under
  // Photometric 1. The page's index of white follows its palette (white is index 1 on the
  // default palette, index 0 on a white-first palette).
  uint8_t flip = 0;
  // Group 3 with the default palette gives FF ^ 00 = FF, so the bits are inverted; with a
  // white-first palette it gives FF ^ FF = 0 and the row goes out as it is. PackBits is the
  // reverse: only the white-first palette is inverted.
  if (ColorCount == ccBW) flip = static_cast<uint8_t>((fax ? 0xFF : 0x00) ^ (WhiteAtZero(LogPalette) ? 0xFF : 0x00));
  std::vector<uint8_t> row(static_cast<size_t>(RowBytes));
  for (int32_t r = 0; r < height; ++r) {
    // The flip and the channel swap work on this copy, so writing leaves the page's own pixels
    // unchanged.
    std::memcpy(row.data(), GetScanLine(r), row.size());
    if (flip)
      for (uint8_t& b : row) b ^= flip;
    // The bitmap keeps blue first, while an RGB TIFF wants red first.
    if (ColorCount == ccTrueColor) unitQvGraphic::SwapRBOnScanLine(row.data(), width * 3);
    if (UnitQvFaxC::TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(r)) != 1) return 430;
  }
  // The directory is written here, so a stream that refuses it makes the page fail.
  if (!::TIFFFlush(tif)) return 430;
  return 0;
}

void TTIFFGraphic::SavePage(vcl::TStream& Stream, bool EndWithRtc) {
  // This value stands for an empty graphic, and also when an exception other than bad_alloc leaves
  // the method.
  ErrorCode = -1;
  if (IsEmpty()) return;
  // The change outlasts the save: a later append of this page uses Group 3 as well, unless
  // SetCompression follows. Other depths keep their compression.
  if (ColorCount == ccBW) compression_ = tcGroup3_1d;
  // This too stays in force for later appends. A page of 2200 rows becomes one strip; one of 5000
  // rows is limited to 4096 and gets a second strip of 904. JPEG pages still use 8.
  SetRowsPerStrip(GetHeight());
  try {
    if (Stream.Position() == 0) {
      ErrorCode = WriteTiffPage(Stream, omWrite, rowsPerStrip_, EndWithRtc);
      return;
    }
    // The offsets in a TIFF count from its own start, so the page is built from position 0 in
    // memory and then copied as one block.
    vcl::TMemoryStream memory;
    int32_t code = WriteTiffPage(memory, omWrite, rowsPerStrip_, EndWithRtc);
    if (code == 0) {
      memory.SetPosition(0);
      // A short write counts as a failure, although part of the bytes may already be in the
      // stream.
      if (Stream.Write(memory.Memory(), memory.Size()) != memory.Size()) code = 430;
    }
    ErrorCode = code;
  } catch (const std::bad_alloc&) {
    ErrorCode = -50;
  }
}

void TTIFFGraphic::SaveToStream(vcl::TStream& Stream) { SavePage(Stream, false); }

int32_t TTIFFGraphic::AppendToStream(vcl::TStream& Stream) {
  // An empty stream has no directory to link to, so the page goes through the save, where a 1-bit
  // page becomes Group 3. The append below keeps the compression that was set.
  if (Stream.Size() == 0) {
    SaveToStream(Stream);
    return ErrorCode;
  }
  Stream.SetPosition(0);
  try {
    return WriteTiffPage(Stream, omAppend, rowsPerStrip_, false);
  } catch (const std::bad_alloc&) {
    return -50;
  }
}

int32_t TTIFFGraphic::GetImageCount(vcl::TStream& Stream, uint32_t& Count) {
  TTiffHandle handle(Stream, omRead);
  if (!handle) {
    Count = 0;
    return 404;
  }
  // With CountOnly true no page is checked against the fax profile, so the range passed here has
  // no effect.
  return TiffImageCount(handle.get(), Count, true, 1, -1);
}

int32_t TTIFFGraphic::ValidateTIFF(vcl::TStream& Stream, uint32_t& Count, uint32_t FromPage, int32_t ToPage) {
  // The range 3 to -1 passes, 3 to 2 and 1 to 0 do not. Negative values are sorted out before the
  // cast to unsigned, which would turn them into huge page numbers. A range refused here leaves
  // Count unset.
  if ((ToPage != -1 && ToPage < 1) || FromPage < 1 || (ToPage != -1 && static_cast<uint32_t>(ToPage) < FromPage))
    return -10;
  TTiffHandle handle(Stream, omRead);
  if (!handle) {
    Count = 0;
    return 404;
  }
  int32_t code = TiffImageCount(handle.get(), Count, false, FromPage, ToPage);
  // A range that starts after the last page names nothing to send.
  if (code == 0 && FromPage > Count) return -10;
  return code;
}

}  // namespace UnitQvTiff
