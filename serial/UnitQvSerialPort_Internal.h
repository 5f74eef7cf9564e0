// Serial port component, shared inside the unit: the internal timer's id and period, and the
// byte-string search of the receive history and response waiting: exact, or with the ASCII
// letters folded (nothing outside ASCII folded).
#pragma once

#include <cstddef>
#include <cstdint>

#include <memory>

#include "serial/UnitQvSerialPort.h"
#include "win/Types.h"

namespace UnitQvSerialPort {

constexpr uint64_t kInternalTimerId = 1;
constexpr win::UINT kInternalTimerMs = 50;
// Posted to the timer's window when input waits between ticks.
constexpr win::UINT kInputNoticeMsg = win::WM_USER + 1;

constexpr size_t kNotFound = static_cast<size_t>(-1);

constexpr uint8_t AsciiUpper(uint8_t c) { return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c; }

// How a search compares letters.
enum class TFolding : uint8_t {
  fdExact,       // every byte exactly
  fdAscii,       // a-z as A-Z over every byte (response waiting)
  fdToFirstZero  // a-z as A-Z up to the first zero byte of each side, exactly behind it (history)
};

// The first position >= start where needle[0..m) occurs in hay[0..n), kNotFound when none.
inline size_t FindBytes(const uint8_t* hay, size_t n, const uint8_t* needle, size_t m, size_t start,
                        TFolding folding) {
  if (m == 0 || start > n || m > n - start) return kNotFound;
  const bool stopAtZero = folding == TFolding::fdToFirstZero;
  size_t needleFolded = m;  // the needle's bytes before this index are folded
  if (folding == TFolding::fdExact) needleFolded = 0;
  for (size_t i = 0; stopAtZero && i < m; ++i)
    if (needle[i] == 0) {
      needleFolded = i;
      break;
    }
  for (size_t at = start; at + m <= n; ++at) {
    size_t i = 0;
    bool hayFolds = folding != TFolding::fdExact;  // until the window's first zero byte
    for (; i < m; ++i) {
      const uint8_t h = hay[at + i];
      if (stopAtZero && h == 0) hayFolds = false;
      const uint8_t a = hayFolds ? AsciiUpper(h) : h;
      const uint8_t b = i < needleFolded ? AsciiUpper(needle[i]) : needle[i];
      if (a != b) break;
    }
    if (i == m) return at;
  }
  return kNotFound;
}

// Sets Busy (and Waiting) for a scope and puts the previous values back on every exit,
// exceptions included, unless a handler freed the port meanwhile.
class QvSerialPort::FlagScope {
 public:
  FlagScope(QvSerialPort* port, bool waiting)
      : port_(port), alive_(port->alive_), busy_(port->busy_), waiting_(port->waiting_) {
    port->busy_ = true;
    if (waiting) port->waiting_ = true;
  }
  ~FlagScope() {
    if (*alive_) {
      port_->busy_ = busy_;
      port_->waiting_ = waiting_;
    }
  }
  bool Alive() const { return *alive_; }

 private:
  QvSerialPort* port_;
  std::shared_ptr<bool> alive_;
  bool busy_, waiting_;
};

}  // namespace UnitQvSerialPort
