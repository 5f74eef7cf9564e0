// Fuzz target: the raw fax page loader over arbitrary received bytes (the first byte chooses the
// resolution and an offset into the data), and the save of every page that loads.
#include <cstddef>
#include <cstdint>

#include "imaging/UnitQvTiff.h"

using namespace UnitQvTiff;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool fine = data[0] & 1;
  const int32_t offset = (data[0] >> 1) % 8 + 1;  // 1..8, past the size for tiny inputs
  vcl::TMemoryStream m;
  m.Write(data, static_cast<int64_t>(size));
  auto g = vcl::MakeOwned<TFaxGraphic>();
  if (g->LoadPageFromFAXStream(m, offset, fine) == 0) {
    vcl::TMemoryStream out;
    g->SaveToFAXStream(out, true);
  }
  return 0;
}
