// Fuzz target: what a class 1 modem sends back, read as the fax engine reads it. The frame
// parser over the whole input, the identity and description of what it finds, the training
// check, and the page data unstuffer fed in chunks whose sizes the first byte chooses.
#include <cstddef>
#include <cstdint>

#include "fax/UnitQvFax_Frames.h"

using namespace UnitQvFax;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t chunk = data[0] % 17 + 1;
  const uint8_t* body = data + 1;
  const size_t n = size - 1;

  for (size_t from = 0; from < n;) {
    auto frame = FindFrame(body + from, n - from);
    if (!frame) break;
    (void)DescribeFrame(*frame);
    (void)ReadIdentity(frame->Fif);
    (void)CapabilityField(frame->Fif);
    from += frame->End;
  }
  (void)TcfGood(body, n);

  if (auto start = FindPageStart(body, n, 0)) {
    DleUnstuffer u;
    TBytes page;
    for (size_t at = *start; at < n && !u.Ended(); at += chunk) {
      size_t len = at + chunk <= n ? chunk : n - at;
      size_t used = u.Feed(body + at, len, page);
      if (used > len) __builtin_trap();
    }
    if (!page.empty()) Realign(page, RealignDivisor(page[0]));
    (void)PadRows(page, 192);
  }
  return 0;
}
