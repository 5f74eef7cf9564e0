// What every tool of ours does the same way on its command line: --help prints the usage on
// stdout and exits 0; a usage error names the fault and prints the usage on stderr, exit 2;
// numbers are whole decimals within their range; input files are checked before anything starts.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace toolcli {

constexpr int kExitUsage = 2;

struct Tool {
  const char* name;
  const char* usage;  // the whole usage text, ending with a line break

  static bool IsHelp(const std::string& arg) { return arg == "--help" || arg == "-h"; }

  int Help() const {
    std::fputs(usage, stdout);
    return 0;
  }
  // "name: what" and the usage on stderr; the exit status of a usage error.
  int UsageError(const std::string& what) const {
    std::fprintf(stderr, "%s: %s\n%s", name, what.c_str(), usage);
    return kExitUsage;
  }
  void Fail(const std::string& what) const { std::fprintf(stderr, "%s: %s\n", name, what.c_str()); }
};

// A whole decimal number in [min, max]; anything else (empty, trailing text, out of range) is refused.
inline bool ParseNumber(const std::string& text, long min, long max, long& out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  out = v;
  return true;
}

template <typename Int>
bool ParseNumber(const std::string& text, long min, long max, Int& out) {
  long v = 0;
  if (!ParseNumber(text, min, max, v)) return false;
  out = static_cast<Int>(v);
  return true;
}

// "" when `path` is a regular file this process can read, else why not.
inline std::string ReadableFileProblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return path + ": not a regular file";
  if (::access(path.c_str(), R_OK) != 0) return path + ": " + std::strerror(errno);
  return "";
}

// "" when `path` is a folder this process can write into, else why not.
inline std::string WritableFolderProblem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return path + ": " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return path + ": not a folder";
  if (::access(path.c_str(), W_OK | X_OK) != 0) return path + ": " + std::strerror(errno);
  return "";
}

// "" when the folder `path` would be made in exists and can be written, else why not.
inline std::string CreatableFileProblem(const std::string& path) {
  size_t slash = path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string problem = WritableFolderProblem(folder);
  return problem.empty() ? "" : "cannot write " + path + " (" + problem + ")";
}

}  // namespace toolcli
