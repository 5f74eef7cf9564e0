// Fax editor: copying a JPEG-coded TIFF page of a file unchanged into a rebuilt file, so a page
// the operation does not touch loses nothing to a second lossy coding.
#include <vector>

#include "faxeditor/UnitQvFaxEditor.h"
#include "imaging/UnitQvFaxC.h"

namespace UnitQvFaxEditor {

namespace {

template <class T>
bool CopyField(TIFF* in, TIFF* out, uint32_t tag) {
  T value{};
  if (!::TIFFGetField(in, tag, &value)) return true;
  return ::TIFFSetField(out, tag, value) != 0;
}

}  // namespace

// Page Page (1 = first) of the TIFF that fills File goes to the end of the TIFF in Out with its
// coded strips as they are. 0 copied; 1 the page is not a stripped JPEG page (the caller codes
// it anew); 430 the copy could not be written.
int32_t CopyJpegPageRaw(vcl::TStream& File, int32_t Page, vcl::TMemoryStream& Out) {
  File.SetPosition(0);
  UnitQvFaxC::TTiffHandle in(File, UnitQvFaxC::omRead);
  if (!in || Page < 1 || !UnitQvFaxC::TIFFSetDirectory(in.get(), static_cast<uint32_t>(Page - 1))) return 1;
  uint16_t compression = 0;
  UnitQvFaxC::TIFFGetFieldDefaulted(in.get(), TIFFTAG_COMPRESSION, compression);
  if (compression != COMPRESSION_JPEG || UnitQvFaxC::TIFFIsTiled(in.get())) return 1;
  Out.SetPosition(0);
  UnitQvFaxC::TTiffHandle out(Out, Out.Size() == 0 ? UnitQvFaxC::omWrite : UnitQvFaxC::omAppend);
  if (!out) return 430;
  TIFF* s = in.get();
  TIFF* d = out.get();
  bool ok = CopyField<uint32_t>(s, d, TIFFTAG_IMAGEWIDTH) && CopyField<uint32_t>(s, d, TIFFTAG_IMAGELENGTH) &&
            CopyField<uint16_t>(s, d, TIFFTAG_BITSPERSAMPLE) && CopyField<uint16_t>(s, d, TIFFTAG_SAMPLESPERPIXEL) &&
            CopyField<uint16_t>(s, d, TIFFTAG_COMPRESSION) && CopyField<uint16_t>(s, d, TIFFTAG_PHOTOMETRIC) &&
            CopyField<uint16_t>(s, d, TIFFTAG_PLANARCONFIG) && CopyField<uint32_t>(s, d, TIFFTAG_ROWSPERSTRIP) &&
            CopyField<float>(s, d, TIFFTAG_XRESOLUTION) && CopyField<float>(s, d, TIFFTAG_YRESOLUTION) &&
            CopyField<uint16_t>(s, d, TIFFTAG_RESOLUTIONUNIT) && CopyField<uint16_t>(s, d, TIFFTAG_FILLORDER);
  uint16_t subX = 0, subY = 0;
  if (ok && ::TIFFGetField(s, TIFFTAG_YCBCRSUBSAMPLING, &subX, &subY))
    ok = ::TIFFSetField(d, TIFFTAG_YCBCRSUBSAMPLING, subX, subY) != 0;
  float* reference = nullptr;
  if (ok && ::TIFFGetField(s, TIFFTAG_REFERENCEBLACKWHITE, &reference) && reference)
    ok = ::TIFFSetField(d, TIFFTAG_REFERENCEBLACKWHITE, reference) != 0;
  uint32_t tablesSize = 0;
  void* tables = nullptr;
  if (ok && ::TIFFGetField(s, TIFFTAG_JPEGTABLES, &tablesSize, &tables) && tables)
    ok = ::TIFFSetField(d, TIFFTAG_JPEGTABLES, tablesSize, tables) != 0;
  std::vector<uint8_t> strip;
  for (uint32_t i = 0; ok && i < ::TIFFNumberOfStrips(s); ++i) {
    tmsize_t size = ::TIFFRawStripSize(s, i);
    if (size < 0 || size > UnitQvFaxC::kTiffMaxSingleAlloc) return 430;
    strip.resize(static_cast<size_t>(size));
    tmsize_t got = ::TIFFReadRawStrip(s, i, strip.data(), size);
    ok = got >= 0 && ::TIFFWriteRawStrip(d, i, strip.data(), got) == got;
  }
  if (!ok) return 430;
  out.Close();
  return 0;
}

}  // namespace UnitQvFaxEditor
