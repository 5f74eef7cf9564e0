// The demo host runs one step per subsystem, in order. A step lives in its own Demo<Area>.cpp and
// registers itself with a QV_DEMO_STEP line, so areas add steps without touching main.cpp.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qvdemo {

struct DemoStep {
  int order;                  // steps run by ascending order
  std::string name;
  std::function<int()> run;   // 0 on success
};

std::vector<DemoStep>& DemoSteps();

struct DemoStepRegistration {
  DemoStepRegistration(int order, const char* name, std::function<int()> run) {
    DemoSteps().push_back(DemoStep{order, name, std::move(run)});
  }
};

#define QV_DEMO_STEP(order, name, fn) \
  static ::qvdemo::DemoStepRegistration qvDemoStep_##fn(order, name, fn)

}  // namespace qvdemo
