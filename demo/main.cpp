// The demo host: loads the package, runs each subsystem's demo step (or the steps named on the
// command line) and prints what it did.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>

#include "demo/DemoSteps.h"
#include "package/Package.h"

namespace qvdemo {

// Steps collect in one function-local static list, built on the first call, so code that adds to
// it during static initialisation finds it ready. main sorts a copy, resolves command-line words
// to pointers into that copy, and copies the chosen steps out in sorted order. Only then does it
// make the run folder, which RunFolder needs, and pass the steps to RunSteps. The exit code is 0
// when all went well, 1 for a failure and 2 for a word that names no single step.
std::vector<DemoStep>& DemoSteps() {
  static std::vector<DemoStep> steps;
  return steps;
}

// The key comes from the text before the first colon: letters and digits in lower case, each run
// of other characters as one hyphen, none at either end. "Fax Send (G3): a page" gives
// "fax-send-g3".
std::string StepKey(const std::string& name) {
  std::string key;
  for (char c : name.substr(0, name.find(':'))) {
    if (std::isalnum(static_cast<unsigned char>(c)))
      key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    else if (!key.empty() && key.back() != '-')
      key += '-';
  }
  while (!key.empty() && key.back() == '-') key.pop_back();
  return key;
}

namespace {
std::filesystem::path gRunFolder;
}  // namespace

// The run's private folder: mkdtemp makes it with mode 0700 and a name no other run has.
bool MakeRunFolder() {
  std::error_code ec;
  // mkdtemp overwrites the six X in place, so the pattern must be a writable string; afterwards it
  // holds the real path.
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "qvdemo-XXXXXX").string();
  if (ec || !::mkdtemp(pattern.data())) return false;
  gRunFolder = pattern;
  return true;
}

// Needs MakeRunFolder to have succeeded: with gRunFolder still empty, the area would land in the
// current directory. An existing folder is fine; a failure to create one throws.
std::filesystem::path RunFolder(const std::string& area) {
  std::filesystem::path folder = gRunFolder / area;
  std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace qvdemo

namespace {

const char kUsage[] =
    "usage: qvdemo [--keep] [STEP...]\n"
    "       qvdemo --help\n"
    "Runs the demo steps in order: all of them, or the ones named (a step's name or a beginning\n"
    "that only it has). Files go to a private temporary folder, removed at the end.\n"
    "  --keep   keep the temporary folder (its path is printed at the start)\n"
    "Settings: QVTEL_PRINTER prints the fax editor's page to that CUPS queue as well;\n"
    "QVTEL_MODEMS lists modem devices; QVTEL_DEMO_WAIT=1 keeps the editor's window open.\n"
    "Steps:\n";

std::vector<qvdemo::DemoStep> SortedSteps() {
  auto steps = qvdemo::DemoSteps();
  // Stable, so steps of equal order keep the sequence in which they were added.
  std::stable_sort(steps.begin(), steps.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
  return steps;
}

void PrintUsage(FILE* to, const std::vector<qvdemo::DemoStep>& steps) {
  std::fputs(kUsage, to);
  for (const auto& step : steps) std::fprintf(to, "  %-18s %s\n", qvdemo::StepKey(step.name).c_str(), step.name.c_str());
}

// The steps a command-line word names: the one whose key it is, else the only one it begins.
std::vector<const qvdemo::DemoStep*> Named(const std::vector<qvdemo::DemoStep>& steps, const std::string& word) {
  std::vector<const qvdemo::DemoStep*> begins;
  for (const auto& step : steps) {
    const std::string key = qvdemo::StepKey(step.name);
    // An exact key wins over prefixes already collected: with keys "fax" and "fax-send", "fax"
    // names one step while "fa" returns both and main refuses it. The pointers stay valid only as
    // long as the caller's vector is unchanged.
    if (key == word) return {&step};
    if (key.rfind(word, 0) == 0) begins.push_back(&step);
  }
  return begins;
}

int RunSteps(const std::vector<qvdemo::DemoStep>& chosen) {
  try {
    Package::PackageLoad();
  } catch (const std::exception& e) {
    std::printf("package load failed: %s\n", e.what());
    return 1;
  }
  int failures = 0;
  for (const auto& step : chosen) {
    std::printf("== %s\n", step.name.c_str());
    // Starts as a failure, so a step that throws is counted and the next one still runs.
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
  std::printf("%zu steps, %d failed\n", chosen.size(), failures);
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const auto steps = SortedSteps();
  bool keep = false;
  std::vector<const qvdemo::DemoStep*> wanted;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout, steps);
      return 0;
    }
    if (arg == "--keep") {
      keep = true;
      continue;
    }
    auto named = Named(steps, arg);
    if (named.size() != 1) {
      std::fprintf(stderr, "qvdemo: %s step %s\n", named.empty() ? "no" : "more than one", arg.c_str());
      PrintUsage(stderr, steps);
      return 2;
    }
    // Comparing addresses drops a step named twice.
    if (std::find(wanted.begin(), wanted.end(), named.front()) == wanted.end()) wanted.push_back(named.front());
  }
  std::vector<qvdemo::DemoStep> chosen;
  for (const auto& step : steps)  // named steps still run in their order
    if (wanted.empty() || std::find(wanted.begin(), wanted.end(), &step) != wanted.end()) chosen.push_back(step);

  if (!qvdemo::MakeRunFolder()) {
    std::fprintf(stderr, "qvdemo: cannot make a temporary folder\n");
    return 1;
  }
  // The transfer step forks a receiver; only this process removes the folder.
  const pid_t self = ::getpid();
  // "/tmp/qvdemo-x/." has the parent "/tmp/qvdemo-x", the run folder itself.
  const auto folder = qvdemo::RunFolder(".").parent_path();
  std::printf("files of this run: %s%s\n", folder.c_str(), keep ? " (kept)" : " (removed at the end; --keep keeps them)");
  int rc = RunSteps(chosen);
  std::error_code ec;
  // With ec passed, a failed removal neither throws nor changes the exit code.
  if (!keep && ::getpid() == self) std::filesystem::remove_all(folder, ec);
  return rc;
}
