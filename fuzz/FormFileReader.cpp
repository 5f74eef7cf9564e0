// Reads arbitrary text as a form file into a plain root: it must succeed or raise a read error,
// never crash, and whatever it read must write back out.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vcl/ExtCtrls.h"
#include "vcl/FormFile.h"
#include "vcl/SysUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool registered = (vcl::RegisterClass<vcl::TTimer>(), vcl::RegisterClass<vcl::TComponent>(), true);
  (void)registered;
  vcl::TComponent root(nullptr);
  try {
    vcl::ReadComponentFromText(std::string(reinterpret_cast<const char*>(data), size), root);
    vcl::WriteComponentToText(root);
  } catch (const vcl::EReadError&) {
  } catch (const vcl::EComponentError&) {
  }
  return 0;
}
