// A private scratch folder for one fuzz program, on memory-backed storage where there is one
// (the registry fsyncs every write), removed again when the program ends normally.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace qvfuzz {

inline std::string& PrivateFolderPath() {
  static std::string path;
  return path;
}

// Made on the first call; later calls return the same folder.
inline const std::string& PrivateFolder() {
  static const bool made = [] {
    std::string pattern = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/qvtel-fuzz-XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    PrivateFolderPath() = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(PrivateFolderPath(), ignored);
    });
    return true;
  }();
  (void)made;
  return PrivateFolderPath();
}

}  // namespace qvfuzz
