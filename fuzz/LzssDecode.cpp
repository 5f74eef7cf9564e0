// Fuzz target: the archive codec's decoder on arbitrary bytes (a 4-byte length, then blocks).
// The output is capped, since a valid stream may legitimately declare up to 2 GiB.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "filetransfer/UnitQvFile_Codec.h"
#include "vcl/Streams.h"

namespace {

// A memory stream that stops taking bytes after 1 MiB.
class CappedStream : public vcl::TMemoryStream {
 public:
  int64_t Write(const void* Buffer, int64_t Count) override {
    if (Size() + Count > (1 << 20)) return 0;
    return vcl::TMemoryStream::Write(Buffer, Count);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vcl::TMemoryStream in;
  in.Write(data, static_cast<int64_t>(size));
  in.SetPosition(0);
  CappedStream out;
  int32_t r = UnitQvFile::LzhExpand(in, out);
  if (r != 0 && r != 650 && r != 651 && r != -92) std::abort();
  return 0;
}
