// ZMODEM framing: the CRC golden vector, the header parser's openings and bodies, the byte
// decoder, escaping, subpackets, the detectors, octal numbers, the file information and the
// reduction of a remote's name to one plain name.
#include <gtest/gtest.h>

#include <string>

#include "filetransfer/UnitQvFile_Framing.h"

namespace {

using namespace UnitQvFile;
using HResult = THeaderParser::TResult;

std::string S(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

// Feeds every byte through the decoder and the header parser; the results of complete headers.
std::string ParseHeaders(const std::string& wire, std::vector<THeader>* good = nullptr) {
  TByteDecoder decoder;
  THeaderParser parser;
  std::string results;
  for (char c : wire) {
    auto b = decoder.Classify(static_cast<uint8_t>(c));
    auto r = parser.Feed(b);
    if (r == HResult::Good) {
      results += 'G';
      if (good) good->push_back(parser.Header());
    } else if (r == HResult::Bad) {
      results += 'B';
    }
    // Consumed comes last and carries the decoder on, so that the byte after a ZDLE is classified
    // as escaped.
    decoder.Consumed(b);
  }
  return results;
}

TEST(ZmodemCrc, ZrinitGoldenVector) {
  const uint8_t body[] = {0x01, 0x00, 0x00, 0x00, 0x17};
  EXPECT_EQ(Crc16Of(body, 5), 0xc887);
  THeader h = THeader::Make(ZRINIT);
  // The body now ends in 0x37 and not in 0x17 as above, so the check digits are ece5 rather than
  // c887.
  h.P[3] = kRInitCapabilities;
  // Full duplex, overlapped I/O, break, 0x10 and CRC-32.
  EXPECT_EQ(BuildHexHeader(h), S({'*', '*', 0x18, 'B'}) + "0100000037ece5\r" + S({0x8a, 0x11}));
  EXPECT_EQ(BuildHexHeader(THeader::Make(ZFIN)).back(), '\x8a') << "no XON after ZFIN";
}

// IEEE 802.3 CRC-32, bit by bit.
uint32_t Crc32(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; i++) {
    crc ^= p[i];
    // 0u - (crc & 1) is all ones when the lowest bit is set and zero otherwise, so the polynomial
    // is mixed in for a set bit alone.
    for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// Uses the bitwise CRC above, so that BuildBinHeader and the parser are held against a second
// computation.
std::string Bin32Header(uint8_t type, uint32_t pos) {
  THeader h = THeader::Make(type, pos);
  uint8_t body[5] = {h.Type, h.P[0], h.P[1], h.P[2], h.P[3]};
  uint32_t crc = Crc32(body, 5);
  std::string out = S({'*', 0x18, 'C'});
  for (uint8_t b : body) AppendEscaped(out, b, false);
  // The CRC covers the unescaped body and goes out low byte first, escaped like the rest because
  // one of its bytes may equal ZDLE.
  for (int i = 0; i < 4; i++) AppendEscaped(out, static_cast<uint8_t>(crc >> (8 * i)), false);
  return out;
}

struct HeaderCase {
  const char* name;
  std::string wire;
  std::string results;  // one letter per complete header: G good, B bad CRC
};

class HeaderParser : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderParser, RecognisesWhatTheWireHolds) { EXPECT_EQ(ParseHeaders(GetParam().wire), GetParam().results); }

const std::string kHexZrpos = BuildHexHeader(THeader::Make(ZRPOS, 0x12345678));
// Each position byte equals ZDLE and so takes two bytes on the wire, 0x18 0x58. Offset 6 therefore
// falls right after the first pair: 3 bytes of opening, 1 of type and 2 of position.
const std::string kBinZdata = BuildBinHeader(THeader::Make(ZDATA, 0x18181818), false);

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Offset 18 keeps the 4 opening bytes and all 14 digits, so a hex header is complete before its
// line ending. A stray XON is passed over inside a binary header but drops a hex one, and the
// digits after it have no opening left to belong to. Crc32BadCrc keeps 3 opening, 5 body and 3 CRC
// bytes, so q replaces the last CRC byte; this holds while that CRC needs no escape.
INSTANTIATE_TEST_SUITE_P(
    Table, HeaderParser,
    ::testing::Values(
        HeaderCase{"Hex", kHexZrpos, "G"},
        HeaderCase{"HexCompleteAtLastDigit", kHexZrpos.substr(0, 18), "G"},
        HeaderCase{"HexUpperCaseNever",
                   Upper(BuildHexHeader(THeader::Make(ZRPOS, 0xABCDEF01))).replace(3, 1, "B"), ""},
        HeaderCase{"ThreePadsNotRecognised", "*" + kHexZrpos, ""},
        HeaderCase{"HexKindNeedsTwoPads", kHexZrpos.substr(1), ""},
        HeaderCase{"BinKindNeedsOnePad", "*" + kBinZdata, ""},
        HeaderCase{"BinaryWithEscapedPosition", kBinZdata, "G"},
        HeaderCase{"XonInsideBinaryPassedOver", kBinZdata.substr(0, 6) + S({0x11}) + kBinZdata.substr(6), "G"},
        HeaderCase{"BinaryBadCrc", kBinZdata.substr(0, kBinZdata.size() - 1) + "x", "B"},
        HeaderCase{"Crc32Header", Bin32Header(ZFILE, 7), "G"},
        HeaderCase{"Crc32BadCrc", Bin32Header(ZFILE, 7).substr(0, 11) + "q", "B"},
        HeaderCase{"TwoInARow", kHexZrpos + kBinZdata, "GG"},
        HeaderCase{"NonHexRestarts", kHexZrpos.substr(0, 10) + S({0x11}) + kHexZrpos.substr(10), ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZmodemHeader, Crc32HeaderAsTheBitwiseCrcGives) {
  // The position goes out as 0x00, 0x11, 0x13, 0x18: one plain byte and three that need escaping.
  EXPECT_EQ(BuildBinHeader(THeader::Make(ZDATA, 0x18131100), false, true), Bin32Header(ZDATA, 0x18131100));
}

TEST(ZmodemHeader, PositionsAreLittleEndian) {
  std::vector<THeader> got;
  ASSERT_EQ(ParseHeaders(kHexZrpos + kBinZdata, &got), "GG");
  EXPECT_EQ(got[0].Type, ZRPOS);
  EXPECT_EQ(got[0].Position(), 0x12345678u);
  EXPECT_EQ(got[0].P[0], 0x78);
  EXPECT_EQ(got[1].Position(), 0x18181818u);
}

TEST(ZmodemDecoder, EscapesDecode) {
  // Most escapes are undone by flipping 0x40: 0x58 gives 0x18 and 0xD3 gives 0x93. The letters l
  // and m have fixed meanings instead, and h, a subpacket end, must come through as itself and not
  // as 0x28.
  struct Row {
    int escaped, value;
  } rows[] = {{'l', 0x7F}, {'m', 0xFF}, {0x58, 0x18}, {0x51, 0x11}, {0xD3, 0x93}, {0x40, 0x00}, {'h', 'h'}};
  for (const auto& row : rows) {
    TByteDecoder d;
    auto z = d.Classify(ZDLE);
    EXPECT_TRUE(z.Control);
    d.Consumed(z);
    EXPECT_EQ(d.Classify(static_cast<uint8_t>(row.escaped)).Decoded, row.value) << row.escaped;
  }
}

TEST(ZmodemEscape, OnlyFlowControlAndZdleUnlessAsked) {
  std::string out;
  // 0x98 is ZDLE with the high bit set and still goes out plain, while XON and XOFF are escaped
  // with and without that bit.
  for (int b : {0x98, 0x10, 0x90, 0x7F, 0xFF, 0x0D, 0x01}) AppendEscaped(out, static_cast<uint8_t>(b), false);
  EXPECT_EQ(out, S({0x98, 0x10, 0x90, 0x7F, 0xFF, 0x0D, 0x01}));
  out.clear();
  for (int b : {0x18, 0x11, 0x13, 0x91, 0x93}) AppendEscaped(out, static_cast<uint8_t>(b), false);
  EXPECT_EQ(out, S({0x18, 0x58, 0x18, 0x51, 0x18, 0x53, 0x18, 0xD1, 0x18, 0xD3}));
  out.clear();
  AppendEscaped(out, 0x01, true);
  AppendEscaped(out, 0x8D, true);
  EXPECT_EQ(out, S({0x18, 0x41, 0x18, 0xCD}));
}

// A subpacket built and parsed back; every byte value, both escaping modes, both CRCs.
TEST(ZmodemSubpacket, RoundTripsEveryByteValue) {
  std::string data;
  for (int i = 0; i < 1024; i++) data += static_cast<char>(i & 0xFF);
  // Bit 0 of mode picks the escaping and bit 1 the CRC, so 0 to 3 cover the four pairings.
  for (int mode = 0; mode < 4; mode++) {
    bool escapeAll = mode & 1, crc32 = mode & 2;
    std::string wire;
    AppendSubpacket(wire, reinterpret_cast<const uint8_t*>(data.data()), data.size(), ZCRCG, escapeAll, crc32);
    TByteDecoder d;
    TSubpacketParser p;
    // The subpacket's own bytes don't tell which CRC follows, so the parser has to know before the
    // first one.
    p.SetCrc32(crc32);
    TSubpacketParser::TResult r = TSubpacketParser::TResult::None;
    for (char c : wire) {
      auto b = d.Classify(static_cast<uint8_t>(c));
      r = p.Feed(b);
      d.Consumed(b);
      if (r != TSubpacketParser::TResult::None) break;
    }
    ASSERT_EQ(r, TSubpacketParser::TResult::Good);
    EXPECT_EQ(p.End(), ZCRCG);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p.Data()), p.Length()), data);
  }
}

// Returns the first verdict and leaves the rest of the wire unread; None means the bytes ran out
// before the parser decided.
TSubpacketParser::TResult ParseSubpacket(const std::string& wire, bool crc32 = false) {
  TByteDecoder d;
  TSubpacketParser p;
  p.SetCrc32(crc32);
  for (char c : wire) {
    auto b = d.Classify(static_cast<uint8_t>(c));
    auto r = p.Feed(b);
    d.Consumed(b);
    if (r != TSubpacketParser::TResult::None) return r;
  }
  return TSubpacketParser::TResult::None;
}

TEST(ZmodemSubpacket, DamagedOrOverlongIsBad) {
  std::string wire;
  const uint8_t data[] = {'a', 'b', 'c'};
  AppendSubpacket(wire, data, 3, ZCRCW, false);
  std::string damaged = wire;
  // None of the letters is escaped, so index 1 is the b. The length stays the same, which leaves
  // the CRC to catch the change.
  damaged[1] = 'x';
  EXPECT_EQ(ParseSubpacket(damaged), TSubpacketParser::TResult::Bad);
  // Longer than the sender may send with that CRC.
  EXPECT_EQ(ParseSubpacket(std::string(kMaxCrc16Block + 1, 'a')), TSubpacketParser::TResult::Bad);
  EXPECT_EQ(ParseSubpacket(std::string(kMaxReceiveBlock + 1, 'a'), true), TSubpacketParser::TResult::Bad);
}

// The ZDLE before the first subpacket's end is lost: its end byte and CRC become data and the two
// subpackets arrive as one. CRC-16 is zero again after a subpacket and its CRC, so a short pair
// passes it; CRC-32 never passes a pair, and the length limit catches what CRC-16 misses.
struct JoinCase {
  const char* name;
  bool crc32;
  size_t first, second;
  TSubpacketParser::TResult result;
};

class JoinedSubpackets : public ::testing::TestWithParam<JoinCase> {};

TEST_P(JoinedSubpackets, AreBad) {
  const JoinCase& c = GetParam();
  std::string wire;
  std::string a(c.first, 'a'), b(c.second, 'b');
  AppendSubpacket(wire, reinterpret_cast<const uint8_t*>(a.data()), a.size(), ZCRCG, false, c.crc32);
  AppendSubpacket(wire, reinterpret_cast<const uint8_t*>(b.data()), b.size(), ZCRCG, false, c.crc32);
  // The letter a needs no escape, so the first end's ZDLE lies at offset c.first. Otherwise the
  // erase below would take out a data byte instead.
  ASSERT_EQ(static_cast<uint8_t>(wire[c.first]), ZDLE);
  // The end byte and the CRC now count as data. The CRC-16 row gives 1000 + 1 + 2 + 100 = 1103
  // bytes, over the limit. Crc32Short gives 200 + 1 + 4 + 300 = 505, fewer than the 1024 the round
  // trip accepts, so there the CRC must refuse.
  wire.erase(c.first, 1);
  EXPECT_EQ(ParseSubpacket(wire, c.crc32), c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JoinedSubpackets,
    ::testing::Values(JoinCase{"Crc32Short", true, 200, 300, TSubpacketParser::TResult::Bad},
                      JoinCase{"Crc32Full", true, 1024, 1024, TSubpacketParser::TResult::Bad},
                      JoinCase{"Crc16LongerThanAllowed", false, 1000, 100, TSubpacketParser::TResult::Bad}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZmodemMatcher, NeedsTheSequenceUnbroken) {
  auto feed = [](const std::string& bytes, const std::string& seq) {
    auto m = TSequenceMatcher::Of(seq);
    int matches = 0;
    for (char c : bytes) matches += MatchSequenceByte(static_cast<uint8_t>(c), m);
    return matches;
  };
  EXPECT_EQ(feed("rz\r", kStartString), 1);
  // The second r breaks the match and isn't taken as a new start, so the z after it has nothing to
  // continue.
  EXPECT_EQ(feed("rrz\r", kStartString), 0);
  const std::string can(5, '\x18');
  EXPECT_EQ(feed(can, can), 1);
  EXPECT_EQ(feed("\x18\x18\x18\x18X\x18", can), 0);
}

TEST(ZmodemNumbers, Octal) {
  // Zero gives no digits, and the empty string reads back as 0, so the two functions still agree.
  EXPECT_EQ(IntToOctal(0), "");
  EXPECT_EQ(IntToOctal(8), "10");
  EXPECT_EQ(OctalToInt("17"), 15);
  // One digit outside 0 to 7 voids the whole number; the 1 before it isn't kept.
  EXPECT_EQ(OctalToInt("19"), 0);
  EXPECT_EQ(OctalToInt(""), 0);
  EXPECT_EQ(OctalToInt(std::string(40, '7')), INT64_MAX);
}

struct InfoCase {
  const char* name;
  std::string info;
  int32_t code;
  uint64_t size;
  int64_t time;
  uint32_t filesLeft;
};

class FileInfo : public ::testing::TestWithParam<InfoCase> {};

TEST_P(FileInfo, ParsesOrRefuses) {
  const InfoCase& c = GetParam();
  TFileInfo info;
  ASSERT_EQ(ParseFileInfo(reinterpret_cast<const uint8_t*>(c.info.data()), c.info.size(), info), c.code);
  if (c.code != 0) return;
  EXPECT_EQ(info.Size, c.size);
  EXPECT_EQ(info.UnixTime, c.time);
  EXPECT_EQ(info.FilesLeft, c.filesLeft);
}

using namespace std::string_literals;
// The literals are split after \0 because digits right behind it would be read as part of the
// octal escape, and the s suffix keeps the zeros in the string. Sizes are decimal, times octal. A
// time holding a 9 is refused although OctalToInt alone would make it 0; a time too large is
// capped and accepted, but a size too large is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, FileInfo,
    ::testing::Values(InfoCase{"Full", BuildFileInfo("a.txt", 1234, 0x5f5e100, 3, 9999), 0, 1234, 0x5f5e100, 3},
                      InfoCase{"LrzszFields", "b.bin\0" "100 14612345670 100644 0 2 300\0"s, 0, 100, 01461234567 * 8,
                               2},
                      InfoCase{"NameOnly", "c\0"s, 0, 0, 0, 0},
                      InfoCase{"NoNul", "name without end"s, -10, 0, 0, 0},
                      InfoCase{"SizeNotANumber", "d\0" "12a 0\0"s, -10, 0, 0, 0},
                      InfoCase{"SizeTooLarge", "d\0" "99999999999999999999999\0"s, -10, 0, 0, 0},
                      InfoCase{"TimeNotOctal", "e\0" "5 129\0"s, -10, 0, 0, 0},
                      InfoCase{"TimeFarFuture", "f\0" "5 7777777777777777777777777\0"s, 0, 5, INT64_MAX, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ZmodemNames, ReducedToOnePlainName) {
  // The name is what follows the last slash, backslash or colon. If that is nothing, a dot name,
  // longer than 255 bytes or holds a control character, the result is empty rather than a repaired
  // name. Splitting "a\x01" "b" keeps the b out of the hex escape.
  struct Row {
    std::string given, plain;
  } rows[] = {{"..\\x\\y.txt", "y.txt"}, {"/etc/passwd", "passwd"}, {"C:evil.exe", "evil.exe"},
              {"dir/", ""},              {"..", ""},                {".", ""},
              {"a\x01" "b", ""},         {"a\x7f", ""},             {std::string(255, 'n'), std::string(255, 'n')},
              {std::string(256, 'n'), ""}, {"name with spaces.txt", "name with spaces.txt"}};
  for (const auto& row : rows) EXPECT_EQ(ReduceToPlainName(row.given), row.plain) << row.given;
}

}  // namespace
