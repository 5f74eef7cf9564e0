// Fuzz target: the bitmap-file reader over arbitrary bytes, in the calling order of the BMP
// image class, each buffer exactly as large as the reader asks for; then the image class.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "imaging/UnitQvBmp.h"
#include "vcl/Streams.h"

using namespace UnitQvBmp;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> file(data, data + size);
  TGbmSource src{file.data(), file.size()};
  int32_t ft = 0;
  if (gbm_guess_filetype("File.bmp", &ft) != GBM_ERR_OK) return 0;
  TGbm gbm;
  if (gbm_read_header("File.bmp", src, ft, &gbm, "inv") != GBM_ERR_OK) return 0;
  if (gbm.bpp <= 8) {
    std::vector<TGbmRgb> rgb(size_t{1} << gbm.bpp);
    if (gbm_read_palette(src, ft, &gbm, rgb.data()) != GBM_ERR_OK) return 0;
  }
  // Pages the size of a large scan are decoded; bigger ones only slow the search down. An
  // uncompressed page costs what the input holds, but a few bytes of run-length data can stand
  // for a whole page that the reader clears first: those stop at 16 MiB.
  if (gbm_data_size(gbm) > (gbm.priv.Compression == 0 ? (64 << 20) : (16 << 20))) return 0;
  // Left uninitialised: the reader writes the whole page itself (a copy, or a cleared page for
  // run-length data), and zeroing a large page first for every input was most of the run time.
  std::unique_ptr<uint8_t[]> bits(new uint8_t[static_cast<size_t>(gbm_data_size(gbm))]);
  gbm_read_data(src, ft, &gbm, bits.get());
  // And through the image class, into a page.
  if (gbm_data_size(gbm) > (16 << 20)) return 0;
  vcl::TMemoryStream m;
  m.Write(data, static_cast<int64_t>(size));
  m.SetPosition(0);
  auto g = vcl::MakeOwned<TBitmapGraphic>();
  if (g->LoadPageFromStream(m, 1) == 0) {
    vcl::TMemoryStream out;
    g->SaveToStream(out);
  }
  return 0;
}
