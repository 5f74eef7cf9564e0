// Fuzz target: the archive codec's encoder against its decoder: expanding what was compressed
// gives the input back, byte for byte. The first byte repeats the rest up to 16 times, so
// inputs also span the sliding window and the coder's I/O blocks.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "filetransfer/UnitQvFile_Codec.h"
#include "vcl/Streams.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int repeats = 1 + (data[0] & 15);
  std::string input;
  for (int i = 0; i < repeats; ++i) input.append(reinterpret_cast<const char*>(data + 1), size - 1);

  vcl::TMemoryStream source;
  source.Write(input.data(), static_cast<int64_t>(input.size()));
  source.SetPosition(0);
  vcl::TMemoryStream packed;
  if (int32_t r = UnitQvFile::LzhCompress(source, packed)) {
    std::fprintf(stderr, "compress: %d\n", r);
    std::abort();
  }
  packed.SetPosition(0);
  vcl::TMemoryStream unpacked;
  if (int32_t r = UnitQvFile::LzhExpand(packed, unpacked)) {
    std::fprintf(stderr, "expand: %d\n", r);
    std::abort();
  }
  if (unpacked.Size() != static_cast<int64_t>(input.size()) ||
      (!input.empty() && std::memcmp(unpacked.Memory(), input.data(), input.size()) != 0)) {
    std::fprintf(stderr, "round trip changed %zu bytes of input\n", input.size());
    std::abort();
  }
  return 0;
}
