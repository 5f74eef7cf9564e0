// The modem's words, table by table: result codes, caller-ID lines, lines across reads, the
// class list, and the commands built from outside text.
#include <gtest/gtest.h>

#include <cstring>

#include "linux/ModemResponses.h"
#include "win/Tapi.h"

namespace modemtest {
namespace {

using qvlinux::ModemResult;
using namespace win::tapi;

// The whole line has to match, apart from blanks around it. CONNECT may be followed by a space and
// more text, but "CONNECTION" and "RINGING" are no results, nor is "OK OK". Digits stand for some
// results only: 5 and 9 give None.
TEST(ModemResponses, ResultCodesVerboseAndNumeric) {
  const std::pair<const char*, ModemResult> cases[] = {
      {"OK", ModemResult::Ok},          {"0", ModemResult::Ok},
      {"CONNECT", ModemResult::Connect}, {"CONNECT 9600/ARQ", ModemResult::Connect},
      {"CONNECTION", ModemResult::None}, {"RING", ModemResult::Ring},
      {"RINGING", ModemResult::None},   {"2", ModemResult::Ring},
      {"NO CARRIER", ModemResult::NoCarrier}, {"3", ModemResult::NoCarrier},
      {" BUSY ", ModemResult::Busy},     {"7", ModemResult::Busy},
      {"NO DIALTONE", ModemResult::NoDialTone}, {"NO DIAL TONE", ModemResult::NoDialTone},
      {"NO ANSWER", ModemResult::NoAnswer}, {"8", ModemResult::NoAnswer},
      {"ERROR", ModemResult::Error},     {"5", ModemResult::None},
      {"9", ModemResult::None},          {"OK OK", ModemResult::None},
      {"NMBR=5551234", ModemResult::None}, {"", ModemResult::None},
  };
  for (auto& [line, expected] : cases) EXPECT_EQ(qvlinux::ParseResultCode(line), expected) << '"' << line << '"';
}

struct CallerIdCase {
  const char* name;
  std::vector<std::string> lines;
  win::DWORD flags;
  const char *number, *callerName;
};

// P and O in place of a number set the blocked and out-of-area flags and leave the number empty. A
// withheld name beside a shown number only leaves out the name flag: "NMBR=555" with "NAME=P"
// gives ADDRESS alone. Date and time lines are accepted as caller-ID lines, yet the flags stay
// UNKNOWN.
TEST(ModemResponses, CallerIdLinesGiveNumberNameAndFlags) {
  const CallerIdCase cases[] = {
      {"shown", {"DATE = 0101", "TIME=1200", "NMBR = 5551234", "NAME = ALICE SMITH"},
       LINECALLPARTYID_ADDRESS | LINECALLPARTYID_NAME, "5551234", "ALICE SMITH"},
      {"withheld", {"DATE=0101", "NMBR=P", "NAME=P"}, LINECALLPARTYID_BLOCKED, "", ""},
      {"out of area", {"NMBR = O"}, LINECALLPARTYID_OUTOFAREA, "", ""},
      {"name withheld, number shown", {"NMBR=555", "NAME=P"}, LINECALLPARTYID_ADDRESS, "555", ""},
      {"date and time only", {"DATE=0101", "TIME=1200"}, LINECALLPARTYID_UNKNOWN, "", ""},
      {"nothing", {}, LINECALLPARTYID_UNKNOWN, "", ""},
  };
  for (const CallerIdCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh object for each case, as the lines of one call add up in it.
    qvlinux::ModemCallerId id;
    for (auto& line : c.lines) EXPECT_TRUE(qvlinux::ApplyCallerIdLine(line, id)) << line;
    EXPECT_EQ(id.Flags(), c.flags);
    EXPECT_EQ(id.number, c.number);
    EXPECT_EQ(id.name, c.callerName);
  }
  // A line without "=", one with an unknown tag and a result code are all turned down and leave
  // any unset.
  qvlinux::ModemCallerId id;
  for (const char* other : {"NMBR 555", "FOO=bar", "OK", "CONNECT 9600"})
    EXPECT_FALSE(qvlinux::ApplyCallerIdLine(other, id)) << other;
  EXPECT_FALSE(id.any);
}

// The first chunk leaves "O" waiting, and the second completes "OK" at its CR. The LF and the
// empty line that follow give nothing, and "RI" waits until "NG" arrives. "NMBR=5" and "55" have
// no line end yet, so they show up only as HasPartial().
TEST(ModemResponses, LinesAreWholeAcrossReadsAndEmptyOnesSkipped) {
  qvlinux::ModemLineSplitter split;
  std::vector<std::string> got;
  for (const char* chunk : {"\r\nO", "K\r", "\n\r\nRI", "NG\r\n\r\nNMBR=5", "55"}) {
    split.Feed(chunk, std::strlen(chunk));
    // Drained after each chunk, because one feed can complete several lines or none.
    for (std::string line; split.Next(line);) got.push_back(line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"OK", "RING"}));
  EXPECT_TRUE(split.HasPartial());
  const std::string endless(5000, 'x');  // garbage without line ends stays bounded
  split.Feed(endless.data(), endless.size());
  // The CR ends a line that began with the leftover "NMBR=555" and ran on through the 5000
  // characters; at most 512 of them may come out.
  split.Feed("\r", 1);
  std::string line;
  ASSERT_TRUE(split.Next(line));
  EXPECT_LE(line.size(), 512u);
}

// "1.0" is not needed for fax1 when a plain 1 is listed, while "2.0" alone is enough for fax2. A
// range counts for all it spans: "(0-2,8)" includes class 1 though no 1 is written. An empty
// answer gives no class at all.
TEST(ModemResponses, ClassListsAsModemsWriteThem) {
  struct Case {
    const char* answer;
    bool data, fax1, fax2, voice;
  };
  const Case cases[] = {
      {"0,1,1.0,8", true, true, false, true},
      {"(0-2,8)", true, true, true, true},
      {"0,2.0", true, false, true, false},
      {"0", true, false, false, false},
      {"", false, false, false, false},
  };
  for (const Case& c : cases) {
    auto got = qvlinux::ParseClassList(c.answer);
    EXPECT_EQ(got.data, c.data) << c.answer;
    EXPECT_EQ(got.fax1, c.fax1) << c.answer;
    EXPECT_EQ(got.fax2, c.fax2) << c.answer;
    EXPECT_EQ(got.voice, c.voice) << c.answer;
  }
}

// Blanks, brackets, dots and hyphens are dropped, so "(01) 555.12" becomes ATD0155512, and letters
// are put in upper case. A semicolon, CR or LF in the address refuses it whole instead of being
// dropped, since what follows could reach the modem as a second command. The semicolon of a voice
// call is added by DialCommand itself.
TEST(ModemResponses, DialCommandsCarryOnlyDialCharacters) {
  struct Case {
    const char* address;
    bool voice;
    const char* command;  // "" refused
  };
  const Case cases[] = {
      {"555-1234", false, "ATD5551234"},
      {"(01) 555.12", false, "ATD0155512"},
      {"555", true, "ATD555;"},
      {"W9,555", false, "ATDW9,555"},
      {"t*31#", false, "ATDT*31#"},
      {"555;ATH", false, ""},
      {"555\rATZ", false, ""},
      {"555\n", false, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(qvlinux::DialCommand(c.address, c.voice), c.command) << c.address;
}

// The AT prefix is required in either case, and "AT" alone will do. A CR, LF or escape character
// anywhere rejects the string, even after a valid start. Length counts too: AT with 61 more
// characters, 63 in all, is too long.
TEST(ModemResponses, InitStringsMustBeOneLineOfAtCommands) {
  const std::pair<std::string, bool> cases[] = {
      {"AT&F&C1&D2", true}, {"at s0=0", true},     {"AT", true},
      {"&F", false},        {"AT&F\rATD911", false}, {"AT\n", false},
      {"ATZ\x1b", false},   {"AT" + std::string(61, 'X'), false},
  };
  for (auto& [init, safe] : cases) EXPECT_EQ(qvlinux::IsSafeInitString(init), safe) << init;
}

}  // namespace
}  // namespace modemtest
