// Class-library exceptions and the small string and date helpers the components use.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace vcl {

// The plain exception class: every exception the components raise is one of these or derived.
class Exception : public std::runtime_error {
 public:
  explicit Exception(const std::string& message) : std::runtime_error(message) {}
  std::string Message() const { return what(); }
};

// The silent exception: unwinds an operation, and the application's handler shows nothing.
class EAbort : public Exception {
 public:
  using Exception::Exception;
};
class EAbstractError : public Exception {
 public:
  using Exception::Exception;
};
class EConvertError : public Exception {
 public:
  using Exception::Exception;
};
class EStreamError : public Exception {
 public:
  using Exception::Exception;
};
class EReadError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EWriteError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EFOpenError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EFCreateError : public EStreamError {
 public:
  using EStreamError::EStreamError;
};
class EOutOfMemory : public Exception {
 public:
  using Exception::Exception;
};
class EListError : public Exception {
 public:
  using Exception::Exception;
};
class EInvalidOperation : public Exception {
 public:
  using Exception::Exception;
};
// A component misused: a bad or duplicate name.
class EComponentError : public EInvalidOperation {
 public:
  using EInvalidOperation::EInvalidOperation;
};
class EOutOfResources : public Exception {
 public:
  using Exception::Exception;
};
class EThread : public Exception {
 public:
  using Exception::Exception;
};

// ASCII-only case folding, as the class library's UpperCase/LowerCase/SameText.
std::string UpperCase(const std::string& s);
std::string LowerCase(const std::string& s);
bool SameText(const std::string& a, const std::string& b);

// File-name helpers. Delimiters are '\', '/' and ':'; the extension includes its dot.
std::string ExtractFileExt(const std::string& fileName);
std::string ExtractFileName(const std::string& fileName);
std::string ExtractFilePath(const std::string& fileName);
std::string ChangeFileExt(const std::string& fileName, const std::string& extension);

std::string IntToStr(int64_t value);

// TDateTime: days since 1899-12-30 as a double. 25569 days lie between that epoch and
// 1970-01-01, the Unix epoch.
using TDateTime = double;
constexpr double kUnixEpochDays = 25569.0;
TDateTime UnixToDateTime(int64_t unixSeconds);
int64_t DateTimeToUnix(TDateTime value);
// Local wall time now, for callers that stamp files; never used for time-outs.
TDateTime Now();

}  // namespace vcl
