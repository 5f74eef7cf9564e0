// Binding to the TIFF library: a TIFF opened over any class-library stream through the library's
// client-open, fixed-argument wrappers for the calls the image classes make, and page counting
// with the fax-profile check.
#pragma once

#include <tiffio.h>

#include <cstdint>

#include "vcl/Streams.h"

namespace UnitQvFaxC {

// Opened with the library's mode strings "r", "w" and "a".
enum class TTiffOpenMode : uint8_t { omRead, omWrite, omAppend };
using enum TTiffOpenMode;

// The library's own names are global; these wrappers live in this namespace and are called
// qualified (UnitQvFaxC::TIFFClose), so the two never meet.

// Opens a TIFF over Stream (the client handle): reads, writes, seeks and the size go to the
// stream; close does nothing, since the stream belongs to the caller; nothing is memory-mapped.
// The offsets inside the TIFF are stream positions, so the TIFF starts at position 0. The
// library's messages go to silent handlers that only count them (TiffReportCount), and no single
// allocation of the library may exceed kTiffMaxSingleAlloc. Null when the library refuses the
// stream (not a TIFF, damaged header, empty stream in read mode).
TIFF* TIFFOpen(vcl::TStream& Stream, TTiffOpenMode Mode);
constexpr int64_t kTiffMaxSingleAlloc = 256ll << 20;

// Closes the handle; in write and append mode this writes the pending directory. Null is ignored.
void TIFFClose(TIFF* Tif);

// Tag reads into a value of the tag's own type (uint16 for 258, 259, 262, 277, 284, 296; uint32
// for 256, 257, 278, 292; float for 282, 283). Non-zero when the tag is present (in read mode
// each of 282 and 283 must be stored itself: the library marks both present when either is).
int TIFFGetField(TIFF* Tif, uint32_t Tag, uint16_t& Value);
int TIFFGetField(TIFF* Tif, uint32_t Tag, uint32_t& Value);
int TIFFGetField(TIFF* Tif, uint32_t Tag, float& Value);
// The same, with the value the library assumes for a tag the file does not hold.
int TIFFGetFieldDefaulted(TIFF* Tif, uint32_t Tag, uint16_t& Value);
int TIFFGetFieldDefaulted(TIFF* Tif, uint32_t Tag, uint32_t& Value);
// The colormap's red, green and blue arrays (2^BitsPerSample entries each, owned by the library).
int TIFFGetField3(TIFF* Tif, uint32_t Tag, uint16_t*& Red, uint16_t*& Green, uint16_t*& Blue);
// The first value of a SHORT or LONG tag as the current directory stores it in the file, before
// the library adjusts it (it cuts a large uncompressed strip into smaller ones and then reports
// their height as RowsPerStrip). False when the directory holds no such entry or cannot be read.
bool TIFFGetStoredField(TIFF* Tif, uint16_t Tag, uint32_t& Value);
// Whether the current directory stores an entry for Tag, of any type.
bool TIFFHasStoredField(TIFF* Tif, uint16_t Tag);
// Tag writes; non-zero on success.
int TIFFSetIntField(TIFF* Tif, uint32_t Tag, int32_t Value);
int TIFFSetFloatField(TIFF* Tif, uint32_t Tag, float Value);
int TIFFSetPCharField(TIFF* Tif, uint32_t Tag, const char* Value);
// Writes ColorMap (320) from three arrays of 2^BitsPerSample values.
int TIFFSetColorMap(TIFF* Tif, uint16_t* Red, uint16_t* Green, uint16_t* Blue);

// Bytes of one decoded row, of one decoded strip (0 on a damaged directory).
int64_t TIFFScanlineSize(TIFF* Tif);
int64_t TIFFStripSize(TIFF* Tif);
// Decoded bytes of the strip, -1 on failure.
int64_t TIFFReadEncodedStrip(TIFF* Tif, uint32_t Strip, void* Buffer, int64_t Size);
// The strip holding Row of sample 0.
uint32_t TIFFComputeStrip(TIFF* Tif, uint32_t Row);
// 1 on success, -1 on failure; sample 0.
int TIFFReadScanline(TIFF* Tif, void* Buffer, uint32_t Row);
int TIFFWriteScanline(TIFF* Tif, void* Buffer, uint32_t Row);
bool TIFFIsTiled(TIFF* Tif);
// Raster of Width x Height 32-bit pixels, red in the low byte, rows from the bottom of the image
// upward. Non-zero on success.
int TIFFReadRGBAImage(TIFF* Tif, uint32_t Width, uint32_t Height, uint32_t* Raster, bool StopOnError);
// Selects directory Directory (0 = first page); non-zero when it exists.
int TIFFSetDirectory(TIFF* Tif, uint32_t Directory);

// Messages (errors and warnings) the library has reported on this thread since the program
// started, and the errors among them. A reader compares two readings to learn whether a call
// reported anything.
uint64_t TiffReportCount();
uint64_t TiffErrorCount();

// Owns a TIFF handle for one operation and closes it on every path.
class TTiffHandle {
 public:
  TTiffHandle(vcl::TStream& Stream, TTiffOpenMode Mode) : tif_(UnitQvFaxC::TIFFOpen(Stream, Mode)) {}
  ~TTiffHandle() { UnitQvFaxC::TIFFClose(tif_); }
  TTiffHandle(const TTiffHandle&) = delete;
  TTiffHandle& operator=(const TTiffHandle&) = delete;
  TIFF* get() const { return tif_; }
  explicit operator bool() const { return tif_ != nullptr; }
  // Closes now (writing the directory in write and append mode).
  void Close() {
    UnitQvFaxC::TIFFClose(tif_);
    tif_ = nullptr;
  }

 private:
  TIFF* tif_;
};

// A resolution tag in dots per inch: unchanged for unit 2 (inch), times 2.54 for any other unit,
// then the nearest integer with halves to even, limited to 0..65535.
uint16_t ResolutionToDpi(float Value, uint16_t Unit);

// Counts the pages (directories) of an open TIFF and, unless CountOnly, checks every page from
// FromPage to ToPage (-1 = to the last) against the fax profile: 1728 wide, Group 3, 1 bit per
// sample, 200 x 200 or 200 x 100 dpi. Returns 0 when every page was counted (and passed);
// -1 when there is no first directory; 429 a tag needed for the check is missing; 432 width,
// 431 compression, 434 bits per sample, 433 resolution. Count holds the pages counted so far,
// after a failed check the 1-based number of the failing page.
int32_t TiffImageCount(TIFF* Tif, uint32_t& Count, bool CountOnly, uint32_t FromPage, int32_t ToPage);

}  // namespace UnitQvFaxC
