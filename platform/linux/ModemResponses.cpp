// Result codes, caller-ID lines, class lists and the commands we build for a modem.
#include "linux/ModemResponses.h"

#include <algorithm>
#include <cctype>

#include "win/Tapi.h"

namespace qvlinux {
namespace {

// Turns the text a modem sends into values the provider can act on, and builds the text sent back.
// Received bytes go through the splitter: Feed queues finished lines and Next hands them out in
// order. The reader tries each line as a result code first and, when that gives None outside the
// data state, as a caller-ID line whose record Flags later sums up. The functions for class lists,
// dial strings, init strings and speaker settings depend on their arguments alone. What must
// survive between reads lives in the splitter and the caller-ID record, both owned by the caller.
struct ResultWord {
  const char* text;
  ModemResult result;
};

// Longest first where one word begins another ("NO CARRIER" before "NO").
constexpr ResultWord kResults[] = {
    {"OK", ModemResult::Ok},           {"CONNECT", ModemResult::Connect},
    {"RING", ModemResult::Ring},       {"NO CARRIER", ModemResult::NoCarrier},
    {"ERROR", ModemResult::Error},     {"NO DIALTONE", ModemResult::NoDialTone},
    {"NO DIAL TONE", ModemResult::NoDialTone}, {"BUSY", ModemResult::Busy},
    {"NO ANSWER", ModemResult::NoAnswer},
};

// V.250 numeric codes 0 to 8 (5 is unused).
constexpr ModemResult kNumeric[] = {ModemResult::Ok,    ModemResult::Connect,    ModemResult::Ring,
                                    ModemResult::NoCarrier, ModemResult::Error,  ModemResult::None,
                                    ModemResult::NoDialTone, ModemResult::Busy,  ModemResult::NoAnswer};

std::string Trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

std::string Upper(std::string s) {
  // The cast matters: toupper is undefined for a negative char, which a byte above 0x7F can be.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

ModemResult ParseResultCode(const std::string& raw) {
  const std::string line = Trim(raw);
  // A lone "5" gives None through the table, and "10" is not read as a code because only
  // one-character lines count.
  if (line.size() == 1 && line[0] >= '0' && line[0] <= '8') return kNumeric[line[0] - '0'];
  for (const ResultWord& w : kResults) {
    const std::string word = w.text;
    // Whole-line, case-sensitive match, so "RINGING" or "ok" is no result code.
    if (line == word) return w.result;
    // Only CONNECT carries a suffix (the rate and the protocol).
    if (w.result == ModemResult::Connect && line.rfind(word + " ", 0) == 0) return w.result;
  }
  return ModemResult::None;
}

bool IsFinalResult(ModemResult r) { return r != ModemResult::None && r != ModemResult::Ring; }

win::DWORD ModemCallerId::Flags() const {
  using namespace win::tapi;
  // The order below is the precedence: a shown number or name, then withheld, then out of area.
  if (!any) return LINECALLPARTYID_UNKNOWN;
  win::DWORD flags = 0;
  if (!number.empty()) flags |= LINECALLPARTYID_ADDRESS;
  if (!name.empty()) flags |= LINECALLPARTYID_NAME;
  if (flags) return flags;  // what is shown is reported, whatever else was withheld
  if (numberWithheld || nameWithheld) return LINECALLPARTYID_BLOCKED;
  if (numberOutOfArea || nameOutOfArea) return LINECALLPARTYID_OUTOFAREA;
  return LINECALLPARTYID_UNKNOWN;
}

bool ApplyCallerIdLine(const std::string& line, ModemCallerId& id) {
  size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  const std::string tag = Upper(Trim(line.substr(0, eq)));
  const std::string value = Trim(line.substr(eq + 1));
  const bool withheld = value == "P", outOfArea = value == "O";
  if (tag == "DATE") {
    id.date = value;
  } else if (tag == "TIME") {
    id.time = value;
  } else if (tag == "NMBR") {
    // Both marks and the number are rewritten together, so a later NMBR line fully replaces an
    // earlier one: "P" after a number leaves it empty and withheld.
    id.numberWithheld = withheld;
    id.numberOutOfArea = outOfArea;
    id.number = withheld || outOfArea ? "" : value;
  } else if (tag == "NAME") {
    id.nameWithheld = withheld;
    id.nameOutOfArea = outOfArea;
    id.name = withheld || outOfArea ? "" : value;
  } else if (tag != "MESG" && tag != "DDN_NMBR") {
    return false;
  }
  id.any = true;
  return true;
}

void ModemLineSplitter::Feed(const char* data, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    char c = data[i];
    if (c == '\r' || c == '\n') {
      // CR LF yields one line: the CR queues it and the LF finds the partial empty.
      if (!partial_.empty()) lines_.push_back(std::move(partial_));
      partial_.clear();
    } else if (partial_.size() < 512) {  // a line longer than any answer is cut, never grown
      partial_ += c;
    }
  }
}

// Call until it returns false: only then are the consumed entries released and the index reset.
bool ModemLineSplitter::Next(std::string& line) {
  if (next_ >= lines_.size()) {
    lines_.clear();
    next_ = 0;
    return false;
  }
  line = std::move(lines_[next_++]);
  return true;
}

void ModemLineSplitter::Clear() {
  // The unfinished line goes too, or its start would be joined to the next answer.
  partial_.clear();
  lines_.clear();
  next_ = 0;
}

// In "(0-2,8)" the "(" flushes an empty item, the comma flushes "0-2" (data, fax1, fax2) and the
// ")" flushes "8" (voice).
ModemClasses ParseClassList(const std::string& answer) {
  ModemClasses c;
  std::string item;
  auto take = [&](std::string s) {
    s = Trim(s);
    if (s.empty()) return;
    size_t dash = s.find('-');
    if (dash != std::string::npos && s.find('.') == std::string::npos) {  // a range "0-2"
      // Only classes 0 to 8 mean anything: a bound beyond them (or one too long for a number)
      // must not turn the range into billions of steps.
      auto bound = [](const std::string& t) { return std::clamp(std::strtol(t.c_str(), nullptr, 10), 0L, 9L); };
      // "0-99" becomes 0 to 9 and stops at 8; "9-12" becomes 9 to 9 and sets nothing. A missing
      // bound reads as 0.
      long lo = bound(s.substr(0, dash)), hi = bound(s.substr(dash + 1));
      for (long v = lo; v <= hi && v <= 8; ++v) {
        c.data |= v == 0;
        c.fax1 |= v == 1;
        c.fax2 |= v == 2;
        c.voice |= v == 8;
      }
      return;
    }
    if (s == "0") c.data = true;
    else if (s == "1" || s == "1.0") c.fax1 = true;
    else if (s == "2" || s == "2.0" || s == "2.1") c.fax2 = true;
    else if (s == "8") c.voice = true;
  };
  for (char ch : answer) {
    if (ch == ',' || ch == '(' || ch == ')') {
      take(item);
      item.clear();
    } else {
      item += ch;
    }
  }
  // A list without a closing bracket, such as "0,1,8", still has its last item pending here.
  take(item);
  return c;
}

// "(555) 123-4567" as voice gives "ATD5551234567;". An empty address gives a bare "ATD", not "",
// so callers handle that case first.
std::string DialCommand(const std::string& address, bool voice) {
  std::string digits;
  for (char c : address) {
    if (c == ' ' || c == '-' || c == '(' || c == ')' || c == '.') continue;
    const char u = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if ((u >= '0' && u <= '9') || std::string("*#ABCD,W@!PT+").find(u) != std::string::npos)
      digits += u;
    else
      return "";
  }
  return "ATD" + digits + (voice ? ";" : "");
}

bool IsSafeInitString(const std::string& init) {
  // 62 is the "AT" plus 60 characters; a bare "AT" passes.
  if (init.size() < 2 || init.size() > 62) return false;
  if (std::toupper(static_cast<unsigned char>(init[0])) != 'A' ||
      std::toupper(static_cast<unsigned char>(init[1])) != 'T')
    return false;
  return std::all_of(init.begin(), init.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
}

// Clamping comes before the +1, so a huge volume cannot wrap: mode 7 with volume 9 gives "ATM3L3".
std::string SpeakerCommand(win::DWORD mode, win::DWORD volume) {
  // Speaker modes off, dial, on, call set-up are M0, M1, M2, M3; volumes low to high L1 to L3.
  return "ATM" + std::to_string(std::min<win::DWORD>(mode, 3)) + "L" + std::to_string(std::min<win::DWORD>(volume, 2) + 1);
}

}  // namespace qvlinux
