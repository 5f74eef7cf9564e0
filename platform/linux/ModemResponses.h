// The words a Hayes-compatible modem answers with: result codes (verbose and numeric), caller-ID
// lines, the fax classes it lists, and the dial and init commands we send it. Pure text work: no
// device, no clock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win/Types.h"

namespace qvlinux {

enum class ModemResult { None, Ok, Connect, Ring, NoCarrier, Error, NoDialTone, Busy, NoAnswer };

// The result code of one response line (without its CR LF), None for any other text. Verbose
// codes may carry a suffix ("CONNECT 9600/ARQ"); numeric codes are the bare digits 0 to 8.
ModemResult ParseResultCode(const std::string& line);
// True for the codes that end a command: every code but None and the unsolicited Ring.
bool IsFinalResult(ModemResult r);

// Caller ID as the modem formats it: DATE, TIME, NMBR and NAME lines, each "TAG = value". "P" is
// a private (withheld) value and "O" one out of the area.
struct ModemCallerId {
  std::string date, time, number, name;
  bool numberWithheld = false, numberOutOfArea = false;
  bool nameWithheld = false, nameOutOfArea = false;
  bool any = false;  // at least one caller-ID line was seen

  // The telephony layer's caller-ID flags (LINECALLPARTYID_*).
  win::DWORD Flags() const;
  void Clear() { *this = ModemCallerId{}; }
};
// Applies a caller-ID line; false (and the record unchanged) for any other line.
bool ApplyCallerIdLine(const std::string& line, ModemCallerId& id);

// Splits what the modem sends into lines, across reads. Empty lines are skipped.
class ModemLineSplitter {
 public:
  void Feed(const char* data, size_t size);
  bool Next(std::string& line);
  bool HasPartial() const { return !partial_.empty(); }
  void Clear();

 private:
  std::string partial_;
  std::vector<std::string> lines_;
  size_t next_ = 0;
};

// The classes of an AT+FCLASS=? answer ("0,1,1.0,8" or "(0-2,8)").
struct ModemClasses {
  bool data = false, fax1 = false, fax2 = false, voice = false;
};
ModemClasses ParseClassList(const std::string& answer);

// The dial command for a dialable address: separators dropped, the voice form ending in ';'.
// "" when the address holds a character no modem may be sent in a dial string.
std::string DialCommand(const std::string& address, bool voice);

// True for an init string we may send: "AT" and at most 60 printable characters after it, none
// of them a line end or another control character.
bool IsSafeInitString(const std::string& init);

// The speaker command for the device configuration's speaker mode and volume ("ATM1L2").
std::string SpeakerCommand(win::DWORD mode, win::DWORD volume);

}  // namespace qvlinux
