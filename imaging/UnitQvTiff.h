// TIFF pages as device-independent bitmaps: the page reader for every depth and compression, the
// page writer with its compressions, page counting and the fax check; and raw fax page data
// (Group 3 rows in line bit order) converted through the TIFF library.
#pragma once

#include <cstdint>

#include "imaging/UnitQvFaxC.h"
#include "imaging/unitQvGraphic.h"
#include "vcl/Streams.h"

namespace UnitQvTiff {

using unitQvGraphic::TColorCount;
using unitQvGraphic::TMaxLogPalette;

// The compression a page is written with, and the TIFF compression (259) each one writes:
// tcNone 1, tcPackbits 32773, tcGroup3_1d 3 with T4Options 0, tcGroup3_2d 3 with T4Options 1,
// tcGroup4 4, tcZLib 32946 (Deflate), tcJPEG 7 with 8 rows per strip.
enum class TTIFFCompression : uint8_t { tcNone, tcPackbits, tcGroup3_1d, tcGroup3_2d, tcGroup4, tcZLib, tcJPEG };
using enum TTIFFCompression;

// Largest page the reader makes (width x height pixels); a bigger page gives -50.
constexpr int64_t kTiffMaxPixels = int64_t{1} << 27;

class TTIFFGraphic : public unitQvGraphic::TQvGraphic {
  QV_GRAPHIC_CLASS(TTIFFGraphic, TQvGraphic)
 public:
  TTIFFGraphic();

  // Compression of the next write: the default of the last NewImage (tcGroup3_1d for ccBW,
  // tcPackbits otherwise), the last page read, or SetCompression.
  TTIFFCompression Compression() const { return compression_; }
  // Stores Value when the depth allows it: ccBW every value but tcJPEG; ccGray256 and ccTrueColor
  // tcNone, tcPackbits, tcZLib, tcJPEG; the 16-entry depths and ccColor256 tcNone, tcPackbits,
  // tcZLib. Otherwise raises vcl::Exception "Ilegal Function Call: Compression not Supported."
  // and keeps the old value.
  void SetCompression(TTIFFCompression Value);
  // Rows per strip of the next append (16 at creation; the stored value of the last page read).
  int32_t RowsPerStrip() const { return rowsPerStrip_; }
  // Limited to 1..4096.
  void SetRowsPerStrip(int32_t Value);

  // The inherited page, then the depth's default compression.
  void NewImage(int32_t Width, int32_t Height, TColorCount ColorCount, const TMaxLogPalette* Palette, uint16_t XDpi,
                uint16_t YDpi) override;
  // The inherited copy; from a TIFF graphic also RowsPerStrip.
  void Assign(const vcl::TPersistent* Source) override;

  // Loads page Page (1 = first) of the TIFF that starts at the stream's position. Returns 0;
  // 429 not a TIFF, or a required tag or the colormap missing; -89 no such page; 431 LZW (before
  // any image is made), a compression not written by this class but CCITT RLE and RLE/W (after
  // the image is made), or samples, depth and photometric that do not make a 1-, 4-, 8- or
  // 24-bit page; -50 out of memory or a page over kTiffMaxPixels; -1 the pixels cannot be
  // decoded; or the ErrorCode of NewImage. A compression the page's depth does not allow raises
  // as SetCompression does. Fax-coded pages follow their Photometric as other pages do; with
  // gvFF set, reading
  // stops at the fifth failing row in a row (a row fails when the library reported anything
  // while decoding it) and gvRR gets the stop row - 4.
  int32_t LoadPageFromStream(vcl::TStream& Stream, int32_t Page) override;

  // Writes the page as a one-page TIFF at the stream's position (a 1-bit page always as
  // Group 3 one-dimensional; one strip up to 4096 rows). ErrorCode: 0; 430 the library refused a
  // tag or a row, or the stream refused the bytes; -50 no memory; -1 an empty graphic. Written at
  // position 0 straight into the stream (whose old bytes beyond the written ones stay), at any
  // other position through memory, so a failure leaves the stream untouched.
  void SaveToStream(vcl::TStream& Stream) override;
  // Appends the page with the current Compression and RowsPerStrip to the TIFF that fills the
  // stream from position 0, or saves it as the first page of an empty stream. 0 or 430 (or the
  // ErrorCode of SaveToStream for an empty stream).
  int32_t AppendToStream(vcl::TStream& Stream) override;
  // Pages of the TIFF at position 0: 0, or 404 (Count 0) when the stream is not a TIFF.
  int32_t GetImageCount(vcl::TStream& Stream, uint32_t& Count) override;
  // Checks pages FromPage to ToPage (-1 = to the last) of the TIFF at position 0 against the fax
  // profile: 0; -10 a bad range, or a FromPage beyond the last page (Count = the page count);
  // 404 not a TIFF; -1, 429, 431, 432, 433, 434 as TiffImageCount (Count = failing page).
  int32_t ValidateTIFF(vcl::TStream& Stream, uint32_t& Count, uint32_t FromPage, int32_t ToPage);

 protected:
  // Writes the page into Stream in write or append mode; EndWithRtc ends Group 3 data with the
  // return-to-control sequence. 0 or 430.
  int32_t WriteTiffPage(vcl::TStream& Stream, UnitQvFaxC::TTiffOpenMode Mode, int32_t Rows, bool EndWithRtc);
  // SaveToStream's steps with the choice of the page end; the result goes to ErrorCode.
  void SavePage(vcl::TStream& Stream, bool EndWithRtc);

 private:
  int32_t ReadPage(vcl::TStream& Stream, int32_t Page);
  void InvertGraphic();

  TTIFFCompression compression_ = tcGroup3_1d;  // written by the next save or append
  int32_t rowsPerStrip_ = 16;                   // rows per strip of the next append
};

// Raw fax page data: Group 3 one-dimensional rows as they travel on the line, least significant
// bit of each byte first.
class TFaxGraphic : public TTIFFGraphic {
  QV_GRAPHIC_CLASS(TFaxGraphic, TTIFFGraphic)
 public:
  // Decodes the raw page data that fills Stream from Offset to its end; Fine: 200 dpi down, else
  // 100. The page keeps the rows before the first run of five undecodable rows (the end of the
  // data, or the end-of-page sequence, ends such a run too), less one: 1728 x (gvRR - 1), ccBW.
  // Returns 0; -10 Offset outside 0..size; 314 fewer than 2 usable rows; or a code of the TIFF
  // reader.
  int32_t LoadPageFromFAXStream(vcl::TStream& Stream, int32_t Offset, bool Fine);
  // Writes the page as Group 3 one-dimensional rows into Stream from position 0 on, in line bit
  // order, every row starting with an end-of-line code, the page ended by the return-to-control
  // sequence (six end-of-line codes); with DLE every 0x10 byte is written twice. Stream is not
  // truncated: bytes beyond the written ones stay, so callers send only the bytes written.
  // Returns 0, -50, or the ErrorCode of the save.
  int32_t SaveToFAXStream(vcl::TMemoryStream& Stream, bool DLE);
};

}  // namespace UnitQvTiff
