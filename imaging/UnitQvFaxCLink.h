// Runtime services for the linked image code: stream-backed reads and seeks for the bitmap-file
// reader, and assertion failures raised as the plain exception instead of ending the process.
#pragma once

#include <cstdint>

#include "vcl/Streams.h"

namespace UnitQvFaxCLink {

// The reader's read: Stream.Read into Buffer; the bytes read (0 at the end), or -1.
int64_t gfStreamRead(vcl::TStream& Stream, void* Buffer, int64_t Count);
// The reader's seek: origin 0, 1, 2 from the beginning, the current position, the end; any other
// origin counts from the current position. The new position, or -1.
int64_t gfStreamSeek(vcl::TStream& Stream, int64_t Offset, int32_t Origin);

// A failed assertion in the linked code: raises vcl::Exception "C RTL assert failed: " followed
// by Argument in decimal. The TIFF library as the system ships it ends the process on its own
// assertions, which cannot be routed here without rebuilding it; the bitmap-file reader's
// internal checks come here.
[[noreturn]] void gfAssertFailed(int64_t Argument);

// Checks an invariant of the linked code; a false Condition raises through gfAssertFailed.
inline void gfAssert(bool Condition, int64_t Argument) {
  if (!Condition) gfAssertFailed(Argument);
}

}  // namespace UnitQvFaxCLink
