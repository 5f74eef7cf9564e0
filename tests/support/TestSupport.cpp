// Shared test helpers.
#include "support/TestSupport.h"

#include <cstdlib>
#include <random>
#include <sstream>

#include <unistd.h>

namespace qvtest {

TempDir::TempDir() {
  std::random_device rd;
  std::ostringstream name;
  // Process id plus two random numbers keep test programs running side by side out of each other's
  // folders.
  name << "qvtel-test-" << getpid() << "-" << std::hex << rd() << rd();
  path_ = std::filesystem::temp_directory_path() / name.str();
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code overload reports a failed removal without throwing, which would end the program
  // from a destructor.
  std::filesystem::remove_all(path_, ignored);
}

bool InCi() {
  const char* ci = std::getenv("CI");
  // Only the exact text "true" counts; CI=1 is treated as unset.
  return ci && std::string(ci) == "true";
}

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return "";
  std::stringstream dirs(path);
  std::string dir;
  // Folders are tried in PATH order and the first match wins.
  while (std::getline(dirs, dir, ':')) {
    std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

}  // namespace qvtest
