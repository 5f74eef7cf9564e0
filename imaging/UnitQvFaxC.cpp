// Binding to the TIFF library over class-library streams.
#include "imaging/UnitQvFaxC.h"

#include <cmath>
#include <mutex>

namespace UnitQvFaxC {

namespace {

// Library messages seen on this thread.
thread_local uint64_t tErrors = 0;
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
  static std::once_flag once;
  std::call_once(once, [] {
    TIFFSetErrorHandler(nullptr);
    TIFFSetErrorHandlerExt(nullptr);
    TIFFSetWarningHandler(nullptr);
    TIFFSetWarningHandlerExt(nullptr);
  });
}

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
  vcl::TSeekOrigin origin = whence == SEEK_CUR ? vcl::soFromCurrent
                            : whence == SEEK_END ? vcl::soFromEnd
                                                 : vcl::soFromBeginning;
  // From the current position or the end the offset may be negative.
  int64_t position = StreamOf(handle).Seek(static_cast<int64_t>(offset), origin);
  return position < 0 ? static_cast<toff_t>(-1) : static_cast<toff_t>(position);
}

int CloseProc(thandle_t) { return 0; }

toff_t SizeProc(thandle_t handle) {
  int64_t size = StreamOf(handle).Size();
  return size < 0 ? 0 : static_cast<toff_t>(size);
}

int MapProc(thandle_t, void**, toff_t*) { return 0; }
void UnmapProc(thandle_t, void*, toff_t) {}

struct OpenOptions {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  OpenOptions() {
    TIFFOpenOptionsSetErrorHandlerExtR(options, CountError, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(options, CountWarning, nullptr);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(kTiffMaxSingleAlloc));
  }
  ~OpenOptions() { TIFFOpenOptionsFree(options); }
  OpenOptions(const OpenOptions&) = delete;
  OpenOptions& operator=(const OpenOptions&) = delete;
};

}  // namespace

TIFF* TIFFOpen(vcl::TStream& Stream, TTiffOpenMode Mode) {
  SilenceGlobalHandlers();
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
int TIFFGetField(TIFF* Tif, uint32_t Tag, float& Value) { return ::TIFFGetField(Tif, Tag, &Value); }

int TIFFGetFieldDefaulted(TIFF* Tif, uint32_t Tag, uint16_t& Value) {
  return ::TIFFGetFieldDefaulted(Tif, Tag, &Value);
}
int TIFFGetFieldDefaulted(TIFF* Tif, uint32_t Tag, uint32_t& Value) {
  return ::TIFFGetFieldDefaulted(Tif, Tag, &Value);
}

int TIFFGetField3(TIFF* Tif, uint32_t Tag, uint16_t*& Red, uint16_t*& Green, uint16_t*& Blue) {
  return ::TIFFGetField(Tif, Tag, &Red, &Green, &Blue);
}

int TIFFSetIntField(TIFF* Tif, uint32_t Tag, int32_t Value) { return ::TIFFSetField(Tif, Tag, Value); }
// Real-valued tags travel through the variable argument list as double.
int TIFFSetFloatField(TIFF* Tif, uint32_t Tag, float Value) {
  return ::TIFFSetField(Tif, Tag, static_cast<double>(Value));
}
int TIFFSetPCharField(TIFF* Tif, uint32_t Tag, const char* Value) { return ::TIFFSetField(Tif, Tag, Value); }

int TIFFSetColorMap(TIFF* Tif, uint16_t* Red, uint16_t* Green, uint16_t* Blue) {
  return ::TIFFSetField(Tif, TIFFTAG_COLORMAP, Red, Green, Blue);
}

int64_t TIFFScanlineSize(TIFF* Tif) { return static_cast<int64_t>(::TIFFScanlineSize64(Tif)); }
int64_t TIFFStripSize(TIFF* Tif) { return static_cast<int64_t>(::TIFFStripSize64(Tif)); }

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

uint64_t TiffReportCount() { return tErrors + tWarnings; }
uint64_t TiffErrorCount() { return tErrors; }

uint16_t ResolutionToDpi(float Value, uint16_t Unit) {
  double dpi = Unit == RESUNIT_INCH ? static_cast<double>(Value) : static_cast<double>(Value) * 2.54;
  if (!(dpi > 0)) return 0;  // also NaN
  if (dpi >= 65535.0) return 65535;
  return static_cast<uint16_t>(std::nearbyint(dpi));  // halves to even in the default rounding mode
}

namespace {

// The fax-profile check of one page: 0 or its code.
int32_t CheckFaxPage(TIFF* tif) {
  uint32_t width = 0;
  if (!UnitQvFaxC::TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, width)) return 429;
  if (width != 1728) return 432;
  uint16_t compression = 0;
  if (!UnitQvFaxC::TIFFGetField(tif, TIFFTAG_COMPRESSION, compression)) return 429;
  if (compression != COMPRESSION_CCITTFAX3) return 431;
  uint16_t bits = 0;
  if (!UnitQvFaxC::TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, bits)) return 429;
  if (bits != 1) return 434;
  uint16_t unit = RESUNIT_INCH;
  if (!UnitQvFaxC::TIFFGetField(tif, TIFFTAG_RESOLUTIONUNIT, unit)) unit = RESUNIT_INCH;
  float x = 0, y = 0;
  if (!UnitQvFaxC::TIFFGetField(tif, TIFFTAG_XRESOLUTION, x)) return 429;
  if (ResolutionToDpi(x, unit) != 200) return 433;
  if (!UnitQvFaxC::TIFFGetField(tif, TIFFTAG_YRESOLUTION, y)) return 429;
  uint16_t ydpi = ResolutionToDpi(y, unit);
  if (ydpi != 200 && ydpi != 100) return 433;
  return 0;
}

}  // namespace

int32_t TiffImageCount(TIFF* Tif, uint32_t& Count, bool CountOnly, uint32_t FromPage, int32_t ToPage) {
  Count = 0;
  if (!Tif || !UnitQvFaxC::TIFFSetDirectory(Tif, 0)) return -1;
  do {
    ++Count;
    bool inRange = Count >= FromPage && (ToPage == -1 || (ToPage >= 0 && Count <= static_cast<uint32_t>(ToPage)));
    if (!CountOnly && inRange) {
      int32_t code = CheckFaxPage(Tif);
      if (code != 0) return code;
    }
  } while (::TIFFReadDirectory(Tif));
  return 0;
}

}  // namespace UnitQvFaxC
