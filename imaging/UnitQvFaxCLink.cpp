// Runtime services for the linked image code.
#include "imaging/UnitQvFaxCLink.h"

#include "vcl/SysUtils.h"

namespace UnitQvFaxCLink {

int64_t gfStreamRead(vcl::TStream& Stream, void* Buffer, int64_t Count) {
  // A zero or negative count gives 0, the same answer as the end of the data, and the stream is
  // not called.
  if (Count <= 0) return 0;
  return Stream.Read(Buffer, Count);
}

int64_t gfStreamSeek(vcl::TStream& Stream, int64_t Offset, int32_t Origin) {
  vcl::TSeekOrigin from = Origin == 0   ? vcl::soFromBeginning
                          : Origin == 2 ? vcl::soFromEnd
                                        : vcl::soFromCurrent;
  return Stream.Seek(Offset, from);
}

void gfAssertFailed(int64_t Argument) {
  // Argument is only a label for the failed check; throwing also keeps the noreturn promise.
  throw vcl::Exception("C RTL assert failed: " + vcl::IntToStr(Argument));
}

}  // namespace UnitQvFaxCLink
