// Demo step: the modem lines this machine offers (QVTEL_MODEMS or the registry's modem keys),
// each with its name and capabilities, and the modems that were refused with the reason.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "demo/DemoSteps.h"
#include "linux/ModemProvider.h"
#include "phone/UnitQvPhone.h"
#include "vcl/Forms.h"

namespace {

using namespace UnitQvPhone;

// Puts the configured modem provider in place as the TAPI provider, asks a QvPhone how many lines
// there are and what each can do, then puts the earlier provider back. The phone lives in an inner
// block, so it is gone before the provider is exchanged again. With no modem set up the step still
// succeeds, and a capability query that fails is printed beside its line without failing the step.
const char* CapName(TLineCap c) {
  static const char* names[] = {"WavePlayRec", "DataDevice", "CallerID", "DigitPulseDetect", "DigitToneDetect"};
  return static_cast<int>(c) < 5 ? names[static_cast<int>(c)] : "ExtDev";
}

int RunModemsDemo() {
  if (!std::getenv("QVTEL_MODEMS")) {
    std::printf("  QVTEL_MODEMS is not set: no modem lines to list\n");
    return 0;
  }
  auto* provider = static_cast<qvlinux::ModemProvider*>(qvlinux::ConfiguredModemProvider());
  if (!provider) {
    std::printf("  no modem configured\n");
    return 0;
  }
  win::ITapiProvider* previous = win::TapiProvider();
  win::TapiSetProvider(provider);
  {
    auto phone = vcl::MakeOwned<QvPhone>(nullptr);
    uint32_t lines = phone->NumberOfLines();
    std::printf("  %u modem line(s)\n", lines);
    for (uint32_t line = 0; line < lines; ++line) {
      std::string name;
      phone->GetLineName(line, name);
      TLineCaps caps;
      int32_t r = phone->GetLineCaps(line, caps);
      std::string list;
      // Walks the capabilities by enumeration value, so a line with DataDevice and CallerID gives
      // "DataDevice, CallerID"; values after lcDigitToneDetect are not listed.
      for (int c = 0; c <= static_cast<int>(TLineCap::lcDigitToneDetect); ++c)
        if (caps.Contains(static_cast<TLineCap>(c))) list += std::string(list.empty() ? "" : ", ") + CapName(static_cast<TLineCap>(c));
      std::printf("  line %u: %s on %s  caps: %s%s\n", line, name.c_str(), provider->DevicePath(line).c_str(),
                  list.empty() ? "none" : list.c_str(), r ? (" (caps query gave " + std::to_string(r) + ")").c_str() : "");
    }
  }
  for (const auto& refused : provider->Refused())
    std::printf("  not offered: %s: %s\n", refused.device.c_str(), refused.reason.c_str());
  win::TapiSetProvider(previous);
  return 0;
}

}  // namespace

QV_DEMO_STEP(45, "modem lines", RunModemsDemo);
