// The receive history: appending with overflow, searching, slicing and sizing.
#include <cstring>

#include "SerialFixture.h"

namespace qvtest {
namespace {

// Drives the port's receive buffer directly, so no test here opens the port or sends bytes through
// the pty. Text goes in through the same receive call each time and is read back as the first used
// bytes of the buffer, which is how overflow, search, removal and resizing are judged. The port
// comes from the fixture, whose error recorder also collects the refusals of impossible sizes.
class HistoryTest : public SerialTest {
 public:
  TBufferIn& H() { return *Port().BufferIn(); }
  // The length is passed along, so zero bytes inside the text count as data.
  void Fill(const std::string& s) { H().cfReceive(s.data(), static_cast<uint32_t>(s.size())); }
  // Cut at Used(), because older bytes can remain in the buffer behind the history.
  std::string Held() { return std::string(reinterpret_cast<char*>(H().Buffer), H().Used()); }
};

TEST_F(HistoryTest, AppendKeepsTheNewestSizeBytes) {
  std::string big(4500, 0);
  // The period of 251 makes a wrong cut visible: byte 500 holds 500 % 251 = 249 while byte 0 holds
  // 0.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  Fill(big);
  EXPECT_EQ(H().Used(), 4000u);
  EXPECT_EQ(Held(), big.substr(500));

  H().Flush();
  std::string first(3990, 'a');
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>('a' + i % 26);
  Fill(first);
  std::string chunk(20, '#');
  Fill(chunk);
  EXPECT_EQ(H().Used(), 4000u);
  // 3990 + 20 bytes are 10 more than the 4000 that fit, so the ten oldest go.
  EXPECT_EQ(Held(), first.substr(10) + chunk);
  EXPECT_EQ(H().Buffer[4000], 0) << "a zero byte follows a full history";
}

TEST_F(HistoryTest, FlushKeepsTheBytesButEmptiesTheHistory) {
  Fill("ABCDE");
  H().Flush();
  EXPECT_EQ(H().Used(), 0u);
  // Looks at the raw buffer, since Held() would show nothing once Used() is 0.
  EXPECT_EQ(std::memcmp(H().Buffer, "ABCDE", 5), 0);
  EXPECT_EQ(H().FindString(0, "A", true), -1);
}

struct FindCase {
  const char* name;
  std::string history;
  uint32_t start;
  std::string pattern;
  bool caseSensitive;
  int32_t expected;
};

class FindTest : public HistoryTest, public ::testing::WithParamInterface<FindCase> {};

TEST_P(FindTest, FindsTheFirstOccurrence) {
  const auto& c = GetParam();
  // After this, filling in ABCDE leaves an X at index 5. A search running past Used() would then
  // find EX at index 4 instead of giving -1.
  H().cfReceive("EXEXEX", 6);
  H().Flush();  // leaves bytes behind the history that must never match
  Fill(c.history);
  EXPECT_EQ(H().FindString(c.start, c.pattern, c.caseSensitive), c.expected);
}

// Results count from the start of the history, not from the start position: OK in OKxOK searched
// from 1 gives 3. Zero bytes need the explicit string lengths. With folding, bytes behind a zero
// byte must be equal as they stand, so bc does not match BC there. The last two cases use
// characters that differ in the same single bit as upper and lower case letters, yet must not be
// folded.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindTest,
    ::testing::Values(FindCase{"LastByte", "ABCDE", 0, "E", true, 4},
                      FindCase{"NotBeyondUsed", "ABCDE", 0, "EX", true, -1},
                      FindCase{"FoldedFindsUpper", "xxOKxx", 0, "ok", false, 2},
                      FindCase{"ExactMissesUpper", "xxOKxx", 0, "ok", true, -1},
                      FindCase{"EmptyPattern", "ABC", 0, "", false, -1},
                      FindCase{"FromStart", "OKxOK", 1, "OK", true, 3},
                      FindCase{"StartAtUsed", "OK", 2, "K", true, -1},
                      FindCase{"LongerThanRest", "ABC", 1, "BCD", true, -1},
                      FindCase{"FoldingStopsAtTheWindowsZeroByte", std::string("a\0bc", 4), 0, std::string("A\0BC", 4), false, -1},
                      FindCase{"FoldingStopsAtThePatternsZeroByte", std::string("A\0BC", 4), 0, std::string("a\0bc", 4), false, -1},
                      FindCase{"ExactBehindTheZeroByteStillMatches", std::string("xa\0Bc", 5), 0, std::string("A\0Bc", 4), false, 1},
                      FindCase{"ZeroByteOnlyInAnEarlierWindow", std::string("\0ok", 3), 0, "OK", false, 1},
                      FindCase{"NonAsciiNotFolded", "\xe4\xc4", 0, "\xc4\xc4", false, -1},
                      FindCase{"CaseOfPunctuationExact", "[x]", 0, "{X}", false, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// Both ends belong to the slice, so 1 to 2 takes B and C out of ABCDE. The end must lie below
// Used(): 5 is refused when five bytes are held, and a refusal leaves the history whole.
TEST_F(HistoryTest, RemoveSlice) {
  struct Row {
    const char* name;
    uint32_t from, to;
    int32_t result;
    const char* left;
  } rows[] = {{"Middle", 1, 2, 0, "ADE"},   {"Reversed", 2, 1, -10, "ABCDE"}, {"Everything", 0, 4, 0, ""},
              {"PastUsed", 3, 5, -10, "ABCDE"}, {"LastByte", 4, 4, 0, "ABCD"}, {"FirstByte", 0, 0, 0, "BCDE"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    H().Flush();
    Fill("ABCDE");
    EXPECT_EQ(H().RemoveSlice(row.from, row.to), row.result);
    EXPECT_EQ(Held(), row.left);
  }
}

TEST_F(HistoryTest, SizeChangeEmptiesTheHistoryAndTheSameSizeKeepsIt) {
  Fill("keep");
  H().SetSize(4000);
  EXPECT_EQ(Held(), "keep");
  H().SetSize(16);
  EXPECT_EQ(H().Used(), 0u);
  EXPECT_EQ(H().Size(), 16u);
  EXPECT_EQ(H().Buffer[16], 0);
  Fill("0123456789abcdefXYZ");
  // 19 bytes into 16 places drop the first three, 012.
  EXPECT_EQ(Held(), "3456789abcdefXYZ");
}

TEST_F(HistoryTest, ImpossibleSizeIsRefusedAndKeepsTheBlock) {
  Fill("precious");
  uint8_t* block = H().Buffer;
  // The first size would wrap to 0 in 32 bits if one byte were added for the closing zero; the
  // second is the smallest above the limit.
  for (uint32_t size : {0xFFFFFFFFu, TBufferIn::kMaxSize + 1}) {
    H().SetSize(size);
    EXPECT_EQ(H().Size(), 4000u);
    EXPECT_EQ(H().Buffer, block);
    EXPECT_EQ(Held(), "precious");
  }
  EXPECT_EQ(errors_, (std::vector<int32_t>{-50, -50}));
}

TEST_F(HistoryTest, ZeroSizeHoldsNothing) {
  H().SetSize(0);
  Fill("abc");
  EXPECT_EQ(H().Used(), 0u);
  // Even at size 0 the closing zero byte must be there to read.
  EXPECT_EQ(H().Buffer[0], 0);
}

}  // namespace
}  // namespace qvtest
