// Fuzz target: a saved line configuration read back from the registry, as a damaged or edited
// value may hold it. The bytes are stored as the value; the phone, active on a line of the
// simulated exchange, loads it. Only a value that describes itself exactly may reach the
// device, and then exactly the bytes its header points at.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "PrivateFolder.h"
#include "phone/UnitQvPhone.h"
#include "sim/SimExchange.h"
#include "vcl/Dialogs.h"
#include "vcl/Registry.h"
#include "win/Clock.h"
#include "win/MsgLoop.h"

namespace {

constexpr const char* kKey = "Software\\Qv\\Lines";
constexpr const char* kValue = "Fuzzed";

// One exchange, line and phone for the whole run; never torn down, so the order of static
// destruction at exit does not matter.
struct World {
  win::ScopedFakeClock clock;
  vcl::ScopedMessageCapture boxes;
  sim::SimExchange exchange;
  win::DWORD line = exchange.AddLine();
  vcl::Owned<UnitQvPhone::QvPhone> phone = vcl::MakeOwned<UnitQvPhone::QvPhone>(nullptr);
};

World& TheWorld() {
  static World* world = [] {
    setenv("QVTEL_CONFIG_DIR", qvfuzz::PrivateFolder().c_str(), 1);
    auto* w = new World;
    if (w->phone->LineActive(w->line, false) != 0) std::abort();
    return w;
  }();
  return *world;
}

void Pump() {
  for (int i = 0; i < 20 && win::DispatchPending() > 0; ++i) {
  }
}

uint32_t Dword(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }

[[noreturn]] void Fail(const char* what, int32_t result) {
  std::fprintf(stderr, "%s (result %d)\n", what, result);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 4096) return 0;
  World& w = TheWorld();
  {
    vcl::TRegistry reg;
    if (!reg.OpenKey(kKey, true)) std::abort();
    reg.WriteBinaryData(kValue, data, static_cast<int32_t>(size));
  }
  const std::vector<uint8_t> untouched = {0xEE, 0xEE};
  w.exchange.LineConfig(w.line).devConfig = untouched;
  const int32_t r = w.phone->LineConfigLoad(vcl::HKEY_CURRENT_USER, kKey, kValue);
  Pump();
  w.boxes.Clear();
  const std::vector<uint8_t>& device = w.exchange.DevConfig(w.line);
  if (r != 0) {
    if (r != -1 && r != 105 && r != 163) Fail("unexpected result", r);
    if (device != untouched) Fail("a refused value reached the device", r);
    return 0;
  }
  // Accepted: the header (after the line byte) names the configuration's offset and size.
  if (size < 25) Fail("a value shorter than its header was accepted", r);
  const uint64_t length = Dword(data + 1 + 16), offset = Dword(data + 1 + 20);
  if (1 + offset + length > size) Fail("an accepted value points past its end", r);
  if (device != std::vector<uint8_t>(data + 1 + offset, data + 1 + offset + length))
    Fail("the device got other bytes than the value holds", r);
  return 0;
}
