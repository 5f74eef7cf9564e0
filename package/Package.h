// The package: start-up and shut-down of its units in the package's unit order, the Register
// step that puts each component on the palette page, and (Resources.h) the palette bitmaps and
// cursors.
#pragma once

#include <string>
#include <vector>

namespace Package {

// The palette page every component of the package is registered on.
inline constexpr const char* kPalettePage = "Vaskon";

// Runs the initialization of each unit that has one, in the package's unit order, then the
// Register step: each unit's Register (RegisterComponents on kPalettePage) and the class
// library's own streamable classes. Runs once; a second call does nothing. When an
// initialization fails, the units already started are finalized again and the error passes on.
void PackageLoad();
// Runs the finalizations in reverse order and takes the package's classes off the palette and
// out of the class registry. Does nothing when the package is not loaded.
void PackageUnload();
bool PackageLoaded();

// One unit of the package, in load order, with the start-up functions it defines.
struct TUnitInfo {
  const char* Name;
  bool HasInitialization;
  bool HasFinalization;
  bool HasRegister;
};
std::vector<TUnitInfo> PackageUnits();

}  // namespace Package
