// Shared test helpers: a temporary folder and peer-program lookup.
#pragma once

#include <filesystem>
#include <string>

namespace qvtest {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// True when CI=true is set: a missing peer program then fails a test instead of skipping it.
bool InCi();
// The full path of a program on PATH, or "" when there is none.
std::string FindProgram(const std::string& name);

// Skips the test (or fails it under CI) when `program` is not installed.
#define QV_REQUIRE_PEER(program)                                                   \
  do {                                                                             \
    if (::qvtest::FindProgram(program).empty()) {                                  \
      if (::qvtest::InCi()) FAIL() << "peer program missing in CI: " << program;   \
      GTEST_SKIP() << "peer program not installed: " << program;                   \
    }                                                                              \
  } while (0)

}  // namespace qvtest
