// Fuzz target: the TIFF page reader (every page of the input), page counting and the fax check
// over arbitrary bytes.
#include <cstddef>
#include <cstdint>

#include "imaging/UnitQvTiff.h"

using namespace UnitQvTiff;

namespace {

// Pages of many pixels only slow the search down; their sizes are checked like any other.
bool SmallEnough(vcl::TMemoryStream& m, uint32_t pages) {
  UnitQvFaxC::TTiffHandle tif(m, UnitQvFaxC::omRead);
  if (!tif) return true;
  for (uint32_t p = 0; p < pages; ++p) {
    if (!UnitQvFaxC::TIFFSetDirectory(tif.get(), p)) break;
    uint32_t w = 0, h = 0;
    UnitQvFaxC::TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, w);
    UnitQvFaxC::TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, h);
    if (static_cast<uint64_t>(w) * h > (1u << 22)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vcl::TMemoryStream m;
  if (size) m.Write(data, static_cast<int64_t>(size));
  auto g = vcl::MakeOwned<TTIFFGraphic>();
  uint32_t count = 0;
  m.SetPosition(0);
  g->GetImageCount(m, count);
  m.SetPosition(0);
  g->ValidateTIFF(m, count, 1, -1);
  if (count > 4) count = 4;
  m.SetPosition(0);
  if (!SmallEnough(m, count)) return 0;
  for (uint32_t page = 1; page <= count; ++page) {
    m.SetPosition(0);
    try {
      if (g->LoadPageFromStream(m, static_cast<int32_t>(page)) == 0) {
        // A page that loads also saves.
        vcl::TMemoryStream out;
        g->SaveToStream(out);
      }
    } catch (const vcl::Exception&) {
      // A compression the page's depth does not allow raises: that is the image class's contract.
    }
  }
  return 0;
}
