// TFaxGraphic: raw Group 3 page data in and out, coded and decoded by the TIFF library.
#include <algorithm>
#include <new>
#include <vector>

#include "imaging/UnitQvTiff.h"
#include "imaging/UnitQvTiff_Fax.h"

namespace UnitQvTiff {

namespace {

// Tolerant reading for the span of one load, switched off again on every exit.
struct TTolerantReading {
  TTolerantReading() { unitQvGraphic::gvFF = true; }
  // Sets false rather than the earlier value, so an outer span of tolerant reading would end here
  // too.
  ~TTolerantReading() { unitQvGraphic::gvFF = false; }
  TTolerantReading(const TTolerantReading&) = delete;
  TTolerantReading& operator=(const TTolerantReading&) = delete;
};

}  // namespace

int32_t TFaxGraphic::LoadPageFromFAXStream(vcl::TStream& Stream, int32_t Offset, bool Fine) {
  const int64_t size = Stream.Size();
  // Offset equal to the size passes and wraps zero bytes of data.
  if (Offset < 0 || size < 0 || Offset > size) return -10;
  try {
    std::vector<uint8_t> data(static_cast<size_t>(std::min<int64_t>(size - Offset, kFaxMaxPageBytes)));
    if (Stream.Seek(Offset, vcl::soFromBeginning) != Offset) return -1;
    size_t got = 0;
    // A read may deliver less than asked, so it is repeated until the buffer is full. An early end
    // or an error keeps what has arrived.
    while (got < data.size()) {
      int64_t n = Stream.Read(data.data() + got, static_cast<int64_t>(data.size() - got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    data.resize(got);
    std::vector<uint8_t> tiff = BuildFaxTiff(data.data(), data.size(), Fine);
    vcl::TMemoryStream memory;
    memory.Write(tiff.data(), static_cast<int64_t>(tiff.size()));
    memory.SetPosition(0);
    int32_t code;
    {
      TTolerantReading tolerant;
      // With gvFF set, the reader leaves its usable row count in the global gvRR, which must be
      // used before another load changes it.
      code = LoadPageFromStream(memory, 1);
    }
    if (code != 0) return code;
    // The limit keeps the resize below at one row or more: gvRR 2 gives 1 row, gvRR 1000 gives
    // 999.
    if (unitQvGraphic::gvRR < 2) return 314;
    return PictureResize(kFaxTiffWidth, static_cast<uint32_t>(unitQvGraphic::gvRR - 1), false);
  } catch (const std::bad_alloc&) {
    return -50;
  }
}

int32_t TFaxGraphic::SaveToFAXStream(vcl::TMemoryStream& Stream, bool DLE) {
  try {
    vcl::TMemoryStream memory;
    // The new memory stream stands at position 0, so the TIFF begins there, as ExtractFaxData
    // expects. SavePage is called directly because SaveToStream would leave out the
    // return-to-control sequence.
    SavePage(memory, true);
    if (ErrorCode != 0) return ErrorCode;
    std::vector<uint8_t> line;
    // DLE is the bool parameter here and hides the constant of the same name.
    if (!ExtractFaxData(memory.Memory(), static_cast<size_t>(memory.Size()), DLE, line)) return -1;
    // Stream is first touched here, so a failed save or extraction leaves its contents and
    // position alone.
    Stream.SetPosition(0);
    if (!line.empty()) Stream.Write(line.data(), static_cast<int64_t>(line.size()));
    return 0;
  } catch (const std::bad_alloc&) {
    return -50;
  }
}

}  // namespace UnitQvTiff
