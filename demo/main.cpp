// The demo host: loads the package, runs each subsystem's demo step and prints what it did.
#include <algorithm>
#include <cstdio>

#include "demo/DemoSteps.h"

namespace qvdemo {
std::vector<DemoStep>& DemoSteps() {
  static std::vector<DemoStep> steps;
  return steps;
}
}  // namespace qvdemo

int main() {
  auto steps = qvdemo::DemoSteps();
  std::sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
  int failures = 0;
  for (const auto& step : steps) {
    std::printf("== %s\n", step.name.c_str());
    int rc = step.run();
    std::printf("== %s: %s\n", step.name.c_str(), rc == 0 ? "ok" : "FAILED");
    if (rc != 0) ++failures;
  }
  return failures == 0 ? 0 : 1;
}
