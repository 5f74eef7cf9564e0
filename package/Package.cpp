// Package start-up. A unit that needs start-up work or a palette entry defines, in its own
// namespace, any of `void Initialization()`, `void Finalization()` and `void Register()`. They
// are declared weak here, so a unit that is not built (or defines none) is simply skipped.
#include "package/Package.h"

#include <exception>
#include <mutex>

#include "vcl/Classes.h"
#include "vcl/ExtCtrls.h"

#define QV_PACKAGE_UNIT(Unit)                     \
  namespace Unit {                                \
  __attribute__((weak)) void Initialization();    \
  __attribute__((weak)) void Finalization();      \
  __attribute__((weak)) void Register();          \
  }

QV_PACKAGE_UNIT(UnitQvTapi)
QV_PACKAGE_UNIT(unitQvGraphic)
QV_PACKAGE_UNIT(unitQvPrint)
QV_PACKAGE_UNIT(UnitQvSelection)
QV_PACKAGE_UNIT(UnitQvFaxCLink)
QV_PACKAGE_UNIT(UnitQvTiff)
QV_PACKAGE_UNIT(UnitQvFaxC)
QV_PACKAGE_UNIT(UnitQvBmp)
QV_PACKAGE_UNIT(UnitQvFaxEditor)
QV_PACKAGE_UNIT(UnitQvCommon)
QV_PACKAGE_UNIT(UnitQvPhone)
QV_PACKAGE_UNIT(UnitQvSerialPort)
QV_PACKAGE_UNIT(UnitQvVoice)
QV_PACKAGE_UNIT(UnitQvFax)
QV_PACKAGE_UNIT(UnitQvFile)

namespace Package {
namespace {

using TUnitProc = void (*)();

struct UnitEntry {
  const char* name;
  TUnitProc initialization;  // null when the unit has none
  TUnitProc finalization;
  TUnitProc registration;
};

#define QV_UNIT_ROW(Unit) {#Unit, &Unit::Initialization, &Unit::Finalization, &Unit::Register}

// The package's unit order.
const UnitEntry kUnits[] = {
    QV_UNIT_ROW(UnitQvTapi),       QV_UNIT_ROW(unitQvGraphic),   QV_UNIT_ROW(unitQvPrint),
    QV_UNIT_ROW(UnitQvSelection),  QV_UNIT_ROW(UnitQvFaxCLink),  QV_UNIT_ROW(UnitQvTiff),
    QV_UNIT_ROW(UnitQvFaxC),       QV_UNIT_ROW(UnitQvBmp),       QV_UNIT_ROW(UnitQvFaxEditor),
    QV_UNIT_ROW(UnitQvCommon),     QV_UNIT_ROW(UnitQvPhone),     QV_UNIT_ROW(UnitQvSerialPort),
    QV_UNIT_ROW(UnitQvVoice),      QV_UNIT_ROW(UnitQvFax),       QV_UNIT_ROW(UnitQvFile),
};

std::recursive_mutex gMutex;
bool gLoaded = false;

// Finalizes units [0, count) in reverse order; a failing finalization does not stop the others.
void FinalizeFirst(size_t count) {
  std::exception_ptr first;
  for (size_t i = count; i-- > 0;) {
    if (!kUnits[i].finalization) continue;
    try {
      kUnits[i].finalization();
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

void UnregisterPackageClasses() {
  for (const auto& entry : vcl::RegisteredComponents())
    if (entry.Class) vcl::UnregisterClass(*entry.Class);
  vcl::ClearRegisteredComponents();
  vcl::UnregisterClass(vcl::TTimer::StaticClass());
}

}  // namespace

void PackageLoad() {
  std::lock_guard lock(gMutex);
  if (gLoaded) return;
  size_t started = 0;
  try {
    for (; started < std::size(kUnits); ++started)
      if (kUnits[started].initialization) kUnits[started].initialization();
    // The classes of the class library that a form file may name.
    vcl::RegisterClass<vcl::TTimer>();
    for (const auto& unit : kUnits)
      if (unit.registration) unit.registration();
  } catch (...) {
    UnregisterPackageClasses();
    try {
      FinalizeFirst(started);
    } catch (...) {
    }
    throw;
  }
  gLoaded = true;
}

void PackageUnload() {
  std::lock_guard lock(gMutex);
  if (!gLoaded) return;
  gLoaded = false;
  UnregisterPackageClasses();
  FinalizeFirst(std::size(kUnits));
}

bool PackageLoaded() {
  std::lock_guard lock(gMutex);
  return gLoaded;
}

std::vector<TUnitInfo> PackageUnits() {
  std::vector<TUnitInfo> out;
  for (const auto& u : kUnits)
    out.push_back({u.name, u.initialization != nullptr, u.finalization != nullptr, u.registration != nullptr});
  return out;
}

}  // namespace Package
