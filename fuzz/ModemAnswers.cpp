// Fuzz target: what a modem sends, split into lines and read as result codes, caller ID and
// class lists; every line is also tried as a dial address and an init string, which must never
// let a line end or a second command through.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "linux/ModemResponses.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qvlinux::ModemLineSplitter split;
  split.Feed(reinterpret_cast<const char*>(data), size);
  split.Feed("\r", 1);
  qvlinux::ModemCallerId id;
  for (std::string line; split.Next(line);) {
    if (line.size() > 512 || line.find_first_of("\r\n") != std::string::npos) std::abort();
    qvlinux::ParseResultCode(line);
    qvlinux::ApplyCallerIdLine(line, id);
    qvlinux::ParseClassList(line);
    for (bool voice : {false, true}) {
      std::string dial = qvlinux::DialCommand(line, voice);
      if (dial.empty()) continue;
      std::string body = dial.substr(3, dial.size() - 3 - (voice ? 1 : 0));
      for (char c : body)
        if (c < 0x20 || c >= 0x7F || c == ';') std::abort();
    }
    if (qvlinux::IsSafeInitString(line))
      for (char c : line)
        if (c < 0x20 || c >= 0x7F) std::abort();
  }
  id.Flags();
  return 0;
}
