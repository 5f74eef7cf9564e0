// The demo host runs one step per subsystem, in order. A step lives in its own Demo<Area>.cpp and
// registers itself with a QV_DEMO_STEP line, so areas add steps without touching main.cpp.
#pragma once

#include <filesystem>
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

// What a step is called on the command line: its name up to a colon, lower case, words joined
// by '-' ("fax editor: open, ..." is fax-editor).
std::string StepKey(const std::string& name);

// A folder of this run's own for `area` (created on first use), under one private temporary
// folder that is removed when the demo ends unless it was asked to keep it.
std::filesystem::path RunFolder(const std::string& area);

struct DemoStepRegistration {
  DemoStepRegistration(int order, const char* name, std::function<int()> run) {
    DemoSteps().push_back(DemoStep{order, name, std::move(run)});
  }
};

#define QV_DEMO_STEP(order, name, fn) \
  static ::qvdemo::DemoStepRegistration qvDemoStep_##fn(order, name, fn)

}  // namespace qvdemo
