// Binding to the TIFF library over class-library streams.
#include "imaging/UnitQvFaxC.h"

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace UnitQvFaxC {

namespace {

// Library messages seen on this thread.
thread_local uint64_t tErrors = 0;
// Each thread counts its own messages, so work on one thread does not disturb the counts another
// thread compares.
thread_local uint64_t tWarnings = 0;

// Silent handlers: the message is dropped and only counted. Returning 1 keeps the library's
// process-wide handlers from running as well.
int CountError(TIFF*, void*, const char*, const char*, va_list) {
  ++tErrors;
  return 1;
}
int CountWarning(TIFF*, void*, const char*, const char*, va_list) {
  ++tWarnings;
  return 1;
}

// Messages raised before a handle has its own handlers (or by code that has none) go nowhere.
void SilenceGlobalHandlers() {
  // These handlers belong to the whole process, so they are replaced once, however many threads
  // open files.
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetErrorHandlerExt(nullptr);
    TIFFSetWarningHandler(nullptr);
    TIFFSetWarningHandlerExt(nullptr);
  });
}

// The handle is the stream pointer that TIFFOpen passes to the library. It is borrowed, so the
// stream must outlive the TIFF handle.
vcl::TStream& StreamOf(thandle_t handle) { return *static_cast<vcl::TStream*>(handle); }

tmsize_t ReadProc(thandle_t handle, void* buffer, tmsize_t size) {
  if (size <= 0) return 0;
  return static_cast<tmsize_t>(StreamOf(handle).Read(buffer, size));
}

tmsize_t WriteProc(thandle_t handle, void* buffer, tmsize_t size) {
  if (size <= 0) return 0;
  return static_cast<tmsize_t>(StreamOf(handle).Write(buffer, size));
}

toff_t SeekProc(thandle_t handle, toff_t offset, int whence) {
  // An unknown whence value counts as a seek from the beginning.
  vcl::TSeekOrigin origin = whence == SEEK_CUR ? vcl::soFromCurrent
                            : whence == SEEK_END ? vcl::soFromEnd
                                                 : vcl::soFromBeginning;
  // From the current position or the end the offset may be negative.
  int64_t position = StreamOf(handle).Seek(static_cast<int64_t>(offset), origin);
  // The library takes an offset of all one bits as a failed seek.
  return position < 0 ? static_cast<toff_t>(-1) : static_cast<toff_t>(position);
}

// Closing the TIFF leaves the stream open, as it belongs to the caller.
int CloseProc(thandle_t) { return 0; }

toff_t SizeProc(thandle_t handle) {
  int64_t size = StreamOf(handle).Size();
  // A stream that reports a negative size is shown as empty; cast directly, the value would become
  // a huge unsigned size.
  return size < 0 ? 0 : static_cast<toff_t>(size);
}

// 0 means the file cannot be mapped into memory, so the library reads through ReadProc.
int MapProc(thandle_t, void**, toff_t*) { return 0; }
void UnmapProc(thandle_t, void*, toff_t) {}

struct OpenOptions {
  // Allocated before the constructor body runs, which then fills it in. The destructor frees it
  // once the open call is over, as the library keeps its own copy of the settings.
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  OpenOptions() {
    TIFFOpenOptionsSetErrorHandlerExtR(options, CountError, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, CountWarning, nullptr);
    // Caps a single allocation, so a file that claims enormous sizes makes the call fail instead
    // of taking that much memory.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(kTiffMaxSingleAlloc));
  }
  ~OpenOptions() { TIFFOpenOptionsFree(options); }
  // A copy would free the same options a second time.
  OpenOptions(const OpenOptions&) = delete;
  OpenOptions& operator=(const OpenOptions&) = delete;
};

}  // namespace

TIFF* TIFFOpen(vcl::TStream& Stream, TTiffOpenMode Mode) {
  SilenceGlobalHandlers();
  // Indexed by the numeric value of the mode, so this order must match the enumerators of
  // TTiffOpenMode.
  static const char* const kModes[] = {"r", "w", "a"};
  OpenOptions opts;
  return ::TIFFClientOpenExt("", kModes[static_cast<int>(Mode)], static_cast<thandle_t>(&Stream), ReadProc,
                             WriteProc, SeekProc, CloseProc, SizeProc, MapProc, UnmapProc, opts.options);
}

void TIFFClose(TIFF* Tif) {
  if (Tif) ::TIFFClose(Tif);
}

int TIFFGetField(TIFF* Tif, uint32_t Tag, uint16_t& Value) { return ::TIFFGetField(Tif, Tag, &Value); }
int TIFFGetField(TIFF* Tif, uint32_t Tag, uint32_t& Value) { return ::TIFFGetField(Tif, Tag, &Value); }
int TIFFGetField(TIFF* Tif, uint32_t Tag, float& Value) {
  if (!::TIFFGetField(Tif, Tag, &Value)) return 0;
  // XResolution and YResolution share one "present" mark in the library, so a page storing only
  // one of them would report the other as 0.
  const bool resolution = Tag == TIFFTAG_XRESOLUTION || Tag == TIFFTAG_YRESOLUTION;
  // Asked only in read mode, where the stream holds the directory. When this returns 0, Value has
  // already been overwritten, so callers must go by the result.
  if (resolution && ::TIFFGetMode(Tif) == O_RDONLY && !TIFFHasStoredField(Tif, static_cast<uint16_t>(Tag))) return 0;
  return 1;
}

namespace {

// One entry of the current directory as the file holds it.
struct TStoredEntry {
  uint16_t Type = 0;
  uint64_t Count = 0;
  uint8_t Value[8] = {};  // the value field (4 bytes in a classic TIFF, 8 in a BigTIFF)
  bool BigEndian = false;  // the file's byte order ("MM")
};

// Reads Size bytes at Offset of the TIFF's stream, keeping the stream's position.
bool ReadAt(TIFF* Tif, uint64_t Offset, void* Buffer, int64_t Size) {
  vcl::TStream& stream = StreamOf(::TIFFClientdata(Tif));
  // The library shares this stream, so its position is put back whether or not the read succeeds.
  const int64_t keep = stream.Position();
  const bool ok = stream.Seek(static_cast<int64_t>(Offset), vcl::soFromBeginning) == static_cast<int64_t>(Offset) &&
                  stream.Read(Buffer, Size) == Size;
  stream.SetPosition(keep);
  return ok;
}

uint64_t FileUnsigned(const uint8_t* p, int Bytes, bool BigEndian) {
  uint64_t v = 0;
  // p[0] is the lowest byte in a little-endian file and the highest in a big-endian one: 01 02
  // gives 513 or 258.
  for (int i = 0; i < Bytes; ++i) v |= static_cast<uint64_t>(p[BigEndian ? Bytes - 1 - i : i]) << (8 * i);
  return v;
}

// Walks the current directory in the file itself, without the library's parsed fields, because
// those cannot tell a stored value from a default. Entry is changed only when the tag is found; a
// failed read counts as not found.
bool FindStoredEntry(TIFF* Tif, uint16_t Tag, TStoredEntry& Entry) {
  if (!Tif || ::TIFFGetMode(Tif) != O_RDONLY) return false;
  uint8_t order[2];
  if (!ReadAt(Tif, 0, order, 2)) return false;
  const bool big = order[0] == 'M';
  const bool bigTiff = ::TIFFIsBigTIFF(Tif) != 0;
  // An entry is a 2-byte tag, a 2-byte type, then count and value fields of equal width: 2 + 2 + 4
  // + 4 = 12 bytes, or 2 + 2 + 8 + 8 = 20 in a BigTIFF.
  const int countBytes = bigTiff ? 8 : 2, fieldBytes = bigTiff ? 8 : 4, entryBytes = bigTiff ? 20 : 12;
  const uint64_t dir = ::TIFFCurrentDirOffset(Tif);
  uint8_t countField[8];
  if (!ReadAt(Tif, dir, countField, countBytes)) return false;
  const uint64_t count = FileUnsigned(countField, countBytes, big);
  // Read in blocks, so a directory claiming a huge count costs no more than the file holds.
  uint8_t block[64 * 20];
  // The 1280-byte block holds 64 BigTIFF entries or 106 classic ones. Rounding down keeps an entry
  // from being split between two blocks.
  const uint64_t perBlock = sizeof block / entryBytes;
  for (uint64_t first = 0; first < count; first += perBlock) {
    const uint64_t n = std::min(perBlock, count - first);
    if (!ReadAt(Tif, dir + countBytes + first * entryBytes, block, static_cast<int64_t>(n * entryBytes))) return false;
    for (uint64_t i = 0; i < n; ++i) {
      const uint8_t* e = block + i * entryBytes;
      if (FileUnsigned(e, 2, big) != Tag) continue;
      Entry.Type = static_cast<uint16_t>(FileUnsigned(e + 2, 2, big));
      Entry.Count = FileUnsigned(e + 4, fieldBytes, big);
      // Copies bytes 8 to 11 of a classic entry or 12 to 19 of a BigTIFF one.
      std::copy(e + 4 + fieldBytes, e + 4 + 2 * fieldBytes, Entry.Value);
      Entry.BigEndian = big;
      return true;
    }
  }
  return false;
}

}  // namespace

bool TIFFHasStoredField(TIFF* Tif, uint16_t Tag) {
  TStoredEntry entry;
  return FindStoredEntry(Tif, Tag, entry);
}

bool TIFFGetStoredField(TIFF* Tif, uint16_t Tag, uint32_t& Value) {
  TStoredEntry entry;
  if (!FindStoredEntry(Tif, Tag, entry) || entry.Count < 1) return false;
  const bool big = entry.BigEndian;
  constexpr uint16_t kShort = 3, kLong = 4;
  // A short sits in the first two bytes of the field in either byte order. Big-endian 00 01 00 00
  // is 1; read as four bytes it would be 65536.
  if (entry.Type == kShort) Value = static_cast<uint32_t>(FileUnsigned(entry.Value, 2, big));
  else if (entry.Type == kLong) Value = static_cast<uint32_t>(FileUnsigned(entry.Value, 4, big));
  else return false;
  return true;
}

int TIFFGetFieldDefaulted(TIFF* Tif, uint32_t Tag, uint16_t& Value) {
  return ::TIFFGetFieldDefaulted(Tif, Tag, &Value);
}
int TIFFGetFieldDefaulted(TIFF* Tif, uint32_t Tag, uint32_t& Value) {
  return ::TIFFGetFieldDefaulted(Tif, Tag, &Value);
}

// The pointers lead to arrays the library owns. Callers must not free them or use them after
// changing the directory or closing the file.
int TIFFGetField3(TIFF* Tif, uint32_t Tag, uint16_t*& Red, uint16_t*& Green, uint16_t*& Blue) {
  return ::TIFFGetField(Tif, Tag, &Red, &Green, &Blue);
}

int TIFFSetIntField(TIFF* Tif, uint32_t Tag, int32_t Value) { return ::TIFFSetField(Tif, Tag, Value); }
// Real-valued tags travel through the variable argument list as double.
int TIFFSetFloatField(TIFF* Tif, uint32_t Tag, float Value) {
  return ::TIFFSetField(Tif, Tag, static_cast<double>(Value));
}
int TIFFSetPCharField(TIFF* Tif, uint32_t Tag, const char* Value) { return ::TIFFSetField(Tif, Tag, Value); }

// The library takes 2^BitsPerSample entries from each array, so the bits per sample must be set
// before this call.
int TIFFSetColorMap(TIFF* Tif, uint16_t* Red, uint16_t* Green, uint16_t* Blue) {
  return ::TIFFSetField(Tif, TIFFTAG_COLORMAP, Red, Green, Blue);
}

int64_t TIFFScanlineSize(TIFF* Tif) { return static_cast<int64_t>(::TIFFScanlineSize64(Tif)); }
int64_t TIFFStripSize(TIFF* Tif) { return static_cast<int64_t>(::TIFFStripSize64(Tif)); }

// Returns the number of decoded bytes, or -1 on failure.
int64_t TIFFReadEncodedStrip(TIFF* Tif, uint32_t Strip, void* Buffer, int64_t Size) {
  return static_cast<int64_t>(::TIFFReadEncodedStrip(Tif, Strip, Buffer, static_cast<tmsize_t>(Size)));
}

uint32_t TIFFComputeStrip(TIFF* Tif, uint32_t Row) { return ::TIFFComputeStrip(Tif, Row, 0); }

int TIFFReadScanline(TIFF* Tif, void* Buffer, uint32_t Row) { return ::TIFFReadScanline(Tif, Buffer, Row, 0); }
int TIFFWriteScanline(TIFF* Tif, void* Buffer, uint32_t Row) { return ::TIFFWriteScanline(Tif, Buffer, Row, 0); }

bool TIFFIsTiled(TIFF* Tif) { return ::TIFFIsTiled(Tif) != 0; }

int TIFFReadRGBAImage(TIFF* Tif, uint32_t Width, uint32_t Height, uint32_t* Raster, bool StopOnError) {
  return ::TIFFReadRGBAImage(Tif, Width, Height, Raster, StopOnError ? 1 : 0);
}

// The directory number is 32 bits wide, so no page number wraps onto another page.
int TIFFSetDirectory(TIFF* Tif, uint32_t Directory) { return ::TIFFSetDirectory(Tif, Directory); }

// The counts are never reset. To learn whether a call raised messages, compare the values before
// and after it on the same thread.
uint64_t TiffReportCount() { return tErrors + tWarnings; }
uint64_t TiffErrorCount() { return tErrors; }

uint16_t ResolutionToDpi(float Value, uint16_t Unit) {
  // Any unit other than the inch is taken as per centimetre: 78.74 gives 199.9996, which rounds to
  // 200.
  double dpi = Unit == RESUNIT_INCH ? static_cast<double>(Value) : static_cast<double>(Value) * 2.54;
  if (!(dpi > 0)) return 0;  // also NaN
  // Capped before the cast, because converting a floating value outside the range of uint16_t is
  // undefined.
  if (dpi >= 65535.0) return 65535;
  return static_cast<uint16_t>(std::nearbyint(dpi));  // halves to even in the default rounding mode
}

namespace {

// The fax-profile check of one page: 0 or its code.
int32_t CheckFaxPage(TIFF* tif) {
  // The first rule that fails decides the code: 429 for a missing field, 432 width, 431
  // compression, 434 bits, 433 resolution.
  uint32_t width = 0;
  if (!UnitQvFaxC::TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, width)) return 429;
  if (width != 1728) return 432;
  uint16_t compression = 0;
  if (!UnitQvFaxC::TIFFGetField(tif, TIFFTAG_COMPRESSION, compression)) return 429;
  if (compression != COMPRESSION_CCITTFAX3) return 431;
  uint16_t bits = 0;
  if (!UnitQvFaxC::TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, bits)) return 429;
  if (bits != 1) return 434;
  // A page without a unit is measured in inches, the TIFF default.
  uint16_t unit = RESUNIT_INCH;
  if (!UnitQvFaxC::TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, unit)) unit = RESUNIT_INCH;
  float x = 0, y = 0;
  if (!UnitQvFaxC::TIFFGetField(tif, TIFFTAG_XRESOLUTION, x)) return 429;
  // Compared after rounding, so 199.6 dpi passes as 200, while 204 gives 433.
  if (ResolutionToDpi(x, unit) != 200) return 433;
  if (!UnitQvFaxC::TIFFGetField(tif, TIFFTAG_YRESOLUTION, y)) return 429;
  uint16_t ydpi = ResolutionToDpi(y, unit);
  if (ydpi != 200 && ydpi != 100) return 433;
  return 0;
}

}  // namespace

// Pages are numbered from 1. On a failed check Count holds the number of the offending page, and
// the TIFF stays on that page; otherwise Count is the total.
int32_t TiffImageCount(TIFF* Tif, uint32_t& Count, bool CountOnly, uint32_t FromPage, int32_t ToPage) {
  Count = 0;
  if (!Tif || !UnitQvFaxC::TIFFSetDirectory(Tif, 0)) return -1;
  do {
    ++Count;
    // ToPage -1 means up to the last page. Other negative values select nothing; without the sign
    // test, -5 would turn into a huge upper bound and select every page.
    bool inRange = Count >= FromPage && (ToPage == -1 || (ToPage >= 0 && Count <= static_cast<uint32_t>(ToPage)));
    if (!CountOnly && inRange) {
      int32_t code = CheckFaxPage(Tif);
      if (code != 0) return code;
    }
  } while (::TIFFReadDirectory(Tif));
  // Reached when no further directory can be read, whether the chain ended or the next one is
  // damaged; the pages before it still count.
  return 0;
}

}  // namespace UnitQvFaxC
