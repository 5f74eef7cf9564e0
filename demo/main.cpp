// The demo host: loads the package, runs each subsystem's demo step and prints what it did.
#include <algorithm>
#include <cstdio>
#include <exception>

#include "demo/DemoSteps.h"
#include "package/Package.h"

namespace qvdemo {
// Holds the list that the registration objects of the steps fill before main starts, then runs it
// in ascending order between loading and unloading the package. A step that fails or throws does
// not stop those after it, but makes the exit code 1.
std::vector<DemoStep>& DemoSteps() {
  // Created on first use, because static objects in different source files are initialised in no
  // fixed order.
  static std::vector<DemoStep> steps;
  return steps;
}
}  // namespace qvdemo

int main() {
  auto steps = qvdemo::DemoSteps();
  std::stable_sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
  try {
    Package::PackageLoad();
  } catch (const std::exception& e) {
    std::printf("package load failed: %s\n", e.what());
    return 1;
  }
  int failures = 0;
  for (const auto& step : steps) {
    std::printf("== %s\n", step.name.c_str());
    // Stays 1 when the step throws, so an exception counts as a failure.
    int rc = 1;
    try {
      rc = step.run();
    } catch (const std::exception& e) {
      std::printf("   uncaught exception: %s\n", e.what());
    } catch (...) {
      std::printf("   uncaught exception\n");
    }
    std::printf("== %s: %s\n", step.name.c_str(), rc == 0 ? "ok" : "FAILED");
    if (rc != 0) ++failures;
  }
  Package::PackageUnload();
  std::printf("%zu steps, %d failed\n", steps.size(), failures);
  return failures == 0 ? 0 : 1;
}
