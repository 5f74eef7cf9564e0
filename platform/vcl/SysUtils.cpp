// String, file-name and date helpers.
#include "vcl/SysUtils.h"

#include <cmath>
#include <ctime>

namespace vcl {

// Tests byte ranges rather than calling toupper, so the result does not depend on the locale,
// bytes above 127 pass unchanged and the length stays the same.
std::string UpperCase(const std::string& s) {
  std::string out = s;
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string LowerCase(const std::string& s) {
  std::string out = s;
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool SameText(const std::string& a, const std::string& b) { return UpperCase(a) == UpperCase(b); }

namespace {
bool IsPathDelimiter(char c) { return c == '\\' || c == '/' || c == ':'; }
}  // namespace

std::string ExtractFileExt(const std::string& fileName) {
  // The test comes before the decrement, so the unsigned index runs from size-1 down to 0 and an
  // empty name skips the loop.
  for (size_t i = fileName.size(); i-- > 0;) {
    char c = fileName[i];
    if (c == '.') return fileName.substr(i);
    // A dot left of the last delimiter belongs to a folder: "a.b/c" gives "", while "a.tar.gz"
    // gives ".gz".
    if (IsPathDelimiter(c)) break;
  }
  return "";
}

std::string ExtractFileName(const std::string& fileName) {
  for (size_t i = fileName.size(); i-- > 0;)
    if (IsPathDelimiter(fileName[i])) return fileName.substr(i + 1);
  return fileName;
}

std::string ExtractFilePath(const std::string& fileName) {
  // The delimiter stays with the path, so this result followed by ExtractFileName's gives back the
  // whole input.
  for (size_t i = fileName.size(); i-- > 0;)
    if (IsPathDelimiter(fileName[i])) return fileName.substr(0, i + 1);
  return "";
}

std::string ChangeFileExt(const std::string& fileName, const std::string& extension) {
  std::string ext = ExtractFileExt(fileName);
  // For "a.txt" and ".bak" it keeps 5 - 4 = 1 character and gives "a.bak". The new extension must
  // bring its own dot.
  return fileName.substr(0, fileName.size() - ext.size()) + extension;
}

std::string IntToStr(int64_t value) { return std::to_string(value); }

TDateTime UnixToDateTime(int64_t unixSeconds) { return kUnixEpochDays + static_cast<double>(unixSeconds) / 86400.0; }

// Rounds because a day fraction is seldom exact in a double; truncation could give the second
// before.
int64_t DateTimeToUnix(TDateTime value) { return static_cast<int64_t>(std::llround((value - kUnixEpochDays) * 86400.0)); }

TDateTime Now() {
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  // Adding the zone's offset makes the value local time, so DateTimeToUnix(Now()) is not the UTC
  // time stamp.
  return UnixToDateTime(static_cast<int64_t>(t) + local.tm_gmtoff);
}

}  // namespace vcl
