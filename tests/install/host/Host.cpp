// A host program built against the installed package: it starts the package, uses a class of
// each library and shuts the package down again.
#include <cstdio>

#include "package/Package.h"
#include "serial/UnitQvSerialPort.h"
#include "vcl/StringList.h"

int main() {
  Package::PackageLoad();
  vcl::TStringList names;
  for (const auto& unit : Package::PackageUnits()) names.Add(unit.Name);
  Package::PackageUnload();
  std::printf("%d units\n", names.Count());
  return names.Count() > 0 ? 0 : 1;
}
