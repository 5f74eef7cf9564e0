// A host's own test on the simulator (qvtel::sim): a telephone line of the simulated exchange
// opened by the line component of the installed package.
#include <cstdio>

#include "package/Package.h"
#include "phone/UnitQvPhone.h"
#include "sim/SimExchange.h"

int main() {
  Package::PackageLoad();
  int rc = 1;
  {
    sim::SimExchange exchange;
    sim::SimLineConfig config;
    config.number = "100";
    const win::DWORD line = exchange.AddLine(config);
    auto phone = vcl::MakeOwned<UnitQvPhone::QvPhone>(nullptr);
    const int32_t opened = phone->LineActive(line, true);
    std::printf("simulated line %u opened: %d\n", line, opened);
    rc = opened == 0 ? 0 : 1;
  }
  Package::PackageUnload();
  return rc;
}
