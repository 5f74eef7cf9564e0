// The class 1 vocabulary: frames written and read back, capability field, identities, training
// check, page data unstuffing across chunks, page start, realignment, row padding.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fax/UnitQvFax_Frames.h"

namespace {

using namespace UnitQvFax;

// Checks the class 1 fax helpers as plain byte functions, without a modem, a line or a clock. Most
// cases are table rows: small builders assemble the bytes, a parameterized test runs one helper on
// them, and the row's name labels the result. Writers are compared with literal bytes, and the DCS
// fields are also read back, so that sender and receiver keep one meaning for each bit. Page data
// are checked in both directions: unstuffing and realignment for reception, row padding and
// stuffing for sending.
TBytes B(std::initializer_list<int> v) {
  TBytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}
TBytes S(const std::string& s) { return TBytes(s.begin(), s.end()); }
TBytes Cat(std::initializer_list<TBytes> parts) {
  TBytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Works for any row type with a `name`. GoogleTest accepts only letters, digits and underscores
// here, and names must be unique within a suite.
template <class Row>
std::string RowName(const testing::TestParamInfo<Row>& info) {
  return info.param.name;
}

// --- Frames written ---------------------------------------------------------------------------

struct WrittenRow {
  const char* name;
  // Filled when the table is built, so the frame function has already run before the test body
  // compares.
  TBytes got;
  TBytes want;
};
class WrittenFrames : public testing::TestWithParam<WrittenRow> {};
TEST_P(WrittenFrames, BytesAsTheModemExpectsThem) { EXPECT_EQ(GetParam().got, GetParam().want); }
// A frame is the address FF, a control byte (13 for the last frame, 03 when another follows), the
// command, its data and DLE ETX (10 03). No check bytes are written, since a class 1 modem adds
// them itself. Bits are in line order, first bit lowest, so the X bit of T.30 is 0x01: TSI is 0x43
// with it, CSI 0x40 without.
INSTANTIATE_TEST_SUITE_P(
    Frames, WrittenFrames,
    testing::Values(WrittenRow{"Dis", FrameDis(), B({0xFF, 0x13, 0x80, 0x00, 0x6E, 0x78, 0x10, 0x03})},
                    WrittenRow{"CfrWithCr", FrameCfr(), B({0xFF, 0x13, 0x84, 0x10, 0x03, 0x0D})},
                    WrittenRow{"FttWithCr", FrameFtt(), B({0xFF, 0x13, 0x44, 0x10, 0x03, 0x0D})},
                    WrittenRow{"Mcf", FrameMcf(), B({0xFF, 0x13, 0x8C, 0x10, 0x03})},
                    WrittenRow{"DcnWithExtraByte", FrameDcn(), B({0xFF, 0x13, 0xFB, 0x9A, 0x10, 0x03})},
                    WrittenRow{"Eom", FramePageEnd(1), B({0xFF, 0x13, 0x8F, 0x10, 0x03})},
                    WrittenRow{"Mps", FramePageEnd(2), B({0xFF, 0x13, 0x4F, 0x10, 0x03})},
                    WrittenRow{"Eop", FramePageEnd(3), B({0xFF, 0x13, 0x2F, 0x10, 0x03})},
                    WrittenRow{"TsiCarriesTwentyBytes", FrameIdentity(true, BuildIdentity("12")),
                               Cat({B({0xFF, 0x03, 0x43}), S(std::string(18, ' ') + "21"), B({0x10, 0x03})})},
                    WrittenRow{"CsiHasNoXBit", FrameIdentity(false, BuildIdentity("1")),
                               Cat({B({0xFF, 0x03, 0x40}), S(std::string(19, ' ') + "1"), B({0x10, 0x03})})}),
    RowName<WrittenRow>);

// --- DCS built by the sender ------------------------------------------------------------------

struct DcsRow {
  const char* name;
  // An index into kRates, not a speed: 0 is 14400 and 7 is 2400.
  int rate;
  bool fine;
  uint32_t scanMs;
  std::array<uint8_t, 3> want;
};
class DcsBytes : public testing::TestWithParam<DcsRow> {};
TEST_P(DcsBytes, RateResolutionAndScanTime) {
  auto& r = GetParam();
  EXPECT_EQ(BuildDcsCaps(r.rate, r.fine, r.scanMs), r.want);
  // What the receive side reads back from it names the same rate.
  uint32_t caps = (uint32_t{r.want[0]} << 16) | (uint32_t{r.want[1]} << 8) | r.want[2];
  // The three bytes are packed with the first one highest, the same layout as the literal 0x006E78
  // used for a DIS below.
  EXPECT_EQ(RateFromDcs(RateField(caps)), r.rate);
  EXPECT_EQ(FineBit(caps), r.fine);
}
// Fine resolution is 0x40 in the second byte: 0x0E becomes 0x4E. The scan time is the code in bits
// 4 to 6 of the third byte: 7 is 0 ms, 0 is 20 ms, 2 is 10 ms and 4 is 40 ms. An all-clear code
// therefore asks for 20 ms, not for none.
INSTANTIATE_TEST_SUITE_P(
    Dcs, DcsBytes,
    testing::Values(DcsRow{"V17_14400", 0, false, 0, {0x00, 0x22, 0x70}},
                    DcsRow{"V17_12000Fine", 1, true, 0, {0x00, 0x6A, 0x70}},
                    DcsRow{"V29_7200", 5, false, 0, {0x00, 0x0E, 0x70}},
                    DcsRow{"V29_7200Fine", 5, true, 0, {0x00, 0x4E, 0x70}},
                    DcsRow{"V27_2400", 7, false, 0, {0x00, 0x02, 0x70}},
                    DcsRow{"ScanTime20ms", 4, false, 20, {0x00, 0x06, 0x00}},
                    DcsRow{"ScanTime10ms", 6, false, 10, {0x00, 0x0A, 0x20}},
                    DcsRow{"ScanTime40ms", 6, false, 40, {0x00, 0x0A, 0x40}}),
    RowName<DcsRow>);

TEST(RateMaps, EveryRateIndexSurvivesTheRoundTripThroughItsDcsField) {
  // This also fails if two table entries share a field, because the lookup can return just one of
  // them.
  for (int i = 0; i < kRateCount; ++i) EXPECT_EQ(RateFromDcs(kRates[i].DcsField), i) << i;
}

TEST(RateMaps, DcsFieldsOutsideTheTableAreRefused) {
  // Refusal has to be negative, as index 0 is a valid rate.
  for (int field : {5, 7, 12, 13, 14, 15}) EXPECT_EQ(RateFromDcs(field), -1) << field;
}

// A DIS field names the set of modulations a receiver can take, while a DCS field orders one rate,
// so the two need separate maps. The result here is the fastest rate to try first.
TEST(RateMaps, DisOffersChooseTheStartingRate) {
  EXPECT_EQ(RateFromDis(2), 6) << "V.27 ter only: 4800";
  EXPECT_EQ(RateFromDis(3), 4) << "V.27 ter and V.29: 9600";
  EXPECT_EQ(RateFromDis(11), 0) << "with V.17: 14400";
}

TEST(RateMaps, FallBackSkipsTheV17LowRates) {
  std::vector<int> walk;
  // The walk ends when NextLowerRate turns negative after the last index. From 12000 (1) it goes
  // straight to V.29 at 9600 (4), leaving out 2 and 3.
  for (int r = 0; r >= 0; r = NextLowerRate(r)) walk.push_back(r);
  EXPECT_EQ(walk, (std::vector<int>{0, 1, 4, 5, 6, 7}));
}

TEST(ReceiverNeeds, ScanTimeAndResolutionFromTheDis) {
  // 00 6E 78: fine, 0 ms.
  auto ours = NeedsFromDis(0x006E78, true);
  EXPECT_TRUE(ours.Fine);
  EXPECT_EQ(ours.MinScanMs, 0u);
  // Scan code 0 (third byte 0x08): 20 ms; normal-only (no 0x40 in the second byte).
  auto slow = NeedsFromDis(0x002E08, true);
  // The second argument asks for fine, but 0x2E is 0x6E without 0x40, so the receiver's limit
  // wins.
  EXPECT_FALSE(slow.Fine);
  EXPECT_EQ(slow.MinScanMs, 20u);
  // Code 3 halves at fine: 20 ms normal, 10 ms fine.
  EXPECT_EQ(NeedsFromDis(0x006E38, false).MinScanMs, 20u);
  EXPECT_EQ(NeedsFromDis(0x006E38, true).MinScanMs, 10u);
}

// --- Frames read back -------------------------------------------------------------------------

struct ReadRow {
  const char* name;
  TBytes in;
  // When false, the test returns early and the two fields below are not compared.
  bool found;
  uint8_t fcf;
  TBytes fif;
};
class ReadFrames : public testing::TestWithParam<ReadRow> {};
TEST_P(ReadFrames, WithinTheBytesGiven) {
  auto& r = GetParam();
  // A copy of exactly the given size: reading past it is caught by the sanitizer.
  TBytes exact(r.in);
  auto f = FindFrame(exact.data(), exact.size());
  ASSERT_EQ(f.has_value(), r.found);
  if (!r.found) return;
  EXPECT_EQ(f->Fcf, r.fcf);
  EXPECT_EQ(f->Fif, r.fif);
}
// Text before the FF address is skipped. The two bytes before DLE ETX are check bytes and are
// dropped: 00 6E 78 AA BB leaves 00 6E 78, and 2F 01 02 leaves an empty FIF. A doubled DLE in the
// data becomes one. Bytes that stop before DLE ETX give no frame, so a reader can collect more and
// try again.
INSTANTIATE_TEST_SUITE_P(
    Frames, ReadFrames,
    testing::Values(
        ReadRow{"DisWithCheckBytes", Cat({S("CONNECT\r\n"), B({0xFF, 0x13, 0x80, 0x00, 0x6E, 0x78, 0xAA, 0xBB, 0x10, 0x03}), S("\r\nOK\r\n")}),
                true, 0x80, B({0x00, 0x6E, 0x78})},
        ReadRow{"StuffedDleInFif", B({0xFF, 0x03, 0x43, 0x41, 0x10, 0x10, 0x42, 0x01, 0x02, 0x10, 0x03}), true, 0x43,
                B({0x41, 0x10, 0x42})},
        ReadRow{"FrameWithoutEndNotYet", B({0xFF, 0x13, 0x80, 0x00, 0x6E}), false, 0, {}},
        ReadRow{"AddressAsLastByte", Cat({S("OK\r\n"), B({0xFF})}), false, 0, {}},
        ReadRow{"DleAsLastByte", B({0xFF, 0x13, 0x84, 0x10}), false, 0, {}},
        ReadRow{"NoAddress", S("CONNECT\r\nOK\r\n"), false, 0, {}},
        ReadRow{"CommandWithoutFif", B({0xFF, 0x13, 0x2F, 0x01, 0x02, 0x10, 0x03}), true, 0x2F, {}},
        ReadRow{"EndRightAfterAddress", B({0xFF, 0x10, 0x03}), false, 0, {}}),
    RowName<ReadRow>);

TEST(ReadFrames, FinalFlagAndCommandWithoutXBit) {
  // The command 0x83 is a DCS with the X bit, 0x01, set; matching must ignore that bit. Final
  // comes from the control byte 0x13, and the 1 and 2 before DLE ETX are in the check bytes'
  // place.
  TBytes in = B({0xFF, 0x13, 0x83, 0x00, 0x06, 0x70, 1, 2, 0x10, 0x03});
  auto f = FindFrame(in.data(), in.size());
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->Final());
  EXPECT_TRUE(f->Is(TFcf::DCS));
  EXPECT_NE(DescribeFrame(*f).find("DCS"), std::string::npos) << DescribeFrame(*f);
}

// --- Identities -------------------------------------------------------------------------------

struct IdRow {
  const char* name;
  std::string faxId;
  std::string sent;
};
class IdentitySent : public testing::TestWithParam<IdRow> {};
// T.30 sends an identity last character first, in a field of 20. "12345" is reversed to "54321"
// and gets 15 spaces in front; an empty one still fills the field.
TEST_P(IdentitySent, ReversedAndPaddedInFront) { EXPECT_EQ(BuildIdentity(GetParam().faxId), GetParam().sent); }
INSTANTIATE_TEST_SUITE_P(Identity, IdentitySent,
                         testing::Values(IdRow{"FiveDigits", "12345", std::string(15, ' ') + "54321"},
                                         IdRow{"Empty", "", std::string(20, ' ')},
                                         IdRow{"TwentyCharacters", "ABCDEFGHIJKLMNOPQRST", "TSRQPONMLKJIHGFEDCBA"}),
                         RowName<IdRow>);

struct RemoteIdRow {
  const char* name;
  TBytes fif;
  std::string read;
};
class IdentityRead : public testing::TestWithParam<RemoteIdRow> {};
TEST_P(IdentityRead, PrintableAndTrimmed) { EXPECT_EQ(ReadIdentity(GetParam().fif), GetParam().read); }
// Reading undoes the reversal after dropping what is not printable: 3, 2, 1 and two spaces turn
// round to two spaces and "123", and the spaces are trimmed. Only the first 20 bytes count, so the
// "yy" beyond them is lost.
INSTANTIATE_TEST_SUITE_P(
    Identity, IdentityRead,
    testing::Values(RemoteIdRow{"ReversedWithTrailingSpaces", S("4321" + std::string(16, ' ')), "1234"},
                    RemoteIdRow{"ControlAndHighBytesDropped", B({'3', 0x07, '2', 0xC3, 0x1B, '1', ' ', ' '}), "123"},
                    RemoteIdRow{"ShortFif", S("21"), "12"},
                    RemoteIdRow{"OnlySpaces", S(std::string(20, ' ')), ""},
                    RemoteIdRow{"LongerFifReadsTwenty", S(std::string(20, 'x') + "yy"), std::string(20, 'x')}),
    RowName<RemoteIdRow>);

TEST(IdentityCheck, OnlyPrintableAsciiOfTwentyBytes) {
  EXPECT_TRUE(ValidFaxID("+49 30 1234567"));
  // Twenty characters are the most the field holds; one more is refused, not cut.
  EXPECT_TRUE(ValidFaxID(std::string(20, '9')));
  EXPECT_FALSE(ValidFaxID(std::string(21, '9')));
  // DLE and ETX are control characters, and together they are the mark that ends a frame.
  EXPECT_FALSE(ValidFaxID("12\x10\x03"));
  EXPECT_FALSE(ValidFaxID("caf\xC3\xA9"));
}

// --- Training check ---------------------------------------------------------------------------

TEST(TrainingCheck, SentLengthIsOneAndAHalfSeconds) {
  // Blocks are 10 bytes. At 14400 bit/s, 1.5 s is 21600 bits or 2700 bytes; 4800 gives 900 and
  // 2400 gives 450.
  EXPECT_EQ(TcfBlockCount(0) * 10, 2700u);
  EXPECT_EQ(TcfBlockCount(6) * 10, 900u);
  EXPECT_EQ(TcfBlockCount(7) * 10, 450u);
}

struct TcfRow {
  const char* name;
  TBytes in;
  bool good;
};
TBytes Zeros(size_t n) { return TBytes(n, 0); }
TBytes ZerosWithGap() {
  TBytes z = Zeros(1800);
  // One set bit in the middle leaves 900 zeros before it and 899 after, so a check satisfied with
  // a long run on either side would pass this by mistake.
  z[900] = 0x01;
  return z;
}
class TrainingCheck : public testing::TestWithParam<TcfRow> {};
TEST_P(TrainingCheck, Verdict) { EXPECT_EQ(TcfGood(GetParam().in.data(), GetParam().in.size()), GetParam().good); }
// Modem text and noise before the zeros, and the modem's answer after them, must not spoil a good
// check, while a disturbance inside them must. The longest run in NeverFourZeros is three.
INSTANTIATE_TEST_SUITE_P(
    Tcf, TrainingCheck,
    testing::Values(TcfRow{"CleanZerosBetweenAnswers", Cat({S("CONNECT\r\n"), Zeros(1800), S("\r\nNO CARRIER\r\n")}), true},
                    TcfRow{"GapInTheZeros", Cat({S("CONNECT\r\n"), ZerosWithGap(), S("\r\nNO CARRIER\r\n")}), false},
                    TcfRow{"NeverFourZeros", B({1, 0, 0, 0, 2, 0, 0, 3, 0}), false},
                    TcfRow{"NoiseBeforeTheZeros", Cat({B({0x55, 0xAA, 0x13}), Zeros(900)}), true}),
    RowName<TcfRow>);

// --- Received page data -----------------------------------------------------------------------

struct UnstuffRow {
  const char* name;
  // Each element is one Feed call, as separate reads from the port would deliver them.
  std::vector<TBytes> chunks;
  TBytes data;
  bool ended;
};
class Unstuffing : public testing::TestWithParam<UnstuffRow> {};
TEST_P(Unstuffing, AcrossChunks) {
  // One unstuffer serves all chunks, since a DLE that ends a chunk gets its meaning from the first
  // byte of the next; the output is appended to across the calls.
  DleUnstuffer u;
  TBytes out;
  for (const auto& c : GetParam().chunks) u.Feed(c.data(), c.size(), out);
  EXPECT_EQ(out, GetParam().data);
  EXPECT_EQ(u.Ended(), GetParam().ended);
}
// DLE DLE is one data byte, DLE ETX ends the page, and DLE before another byte is kept with it.
// Pairs are taken from the left: in 10 10 03 the first two make a data DLE and the 03 is plain
// data. Once the end is seen, later bytes and chunks add nothing.
INSTANTIATE_TEST_SUITE_P(
    Page, Unstuffing,
    testing::Values(
        UnstuffRow{"DoubledDle", {B({0x41, 0x10, 0x10, 0x42})}, B({0x41, 0x10, 0x42}), false},
        UnstuffRow{"FourDlesAreTwo", {B({0x10, 0x10, 0x10, 0x10})}, B({0x10, 0x10}), false},
        UnstuffRow{"ChunkStartingWithDoubledDle", {B({0x10, 0x10})}, B({0x10}), false},
        UnstuffRow{"DleDleThenEtxIsData", {B({0x41, 0x10, 0x10, 0x03, 0x42})}, B({0x41, 0x10, 0x03, 0x42}), false},
        // Every page byte before DLE ETX is kept.
        UnstuffRow{"ByteBeforeEndKept", {B({0x41, 0x42, 0x10, 0x03})}, B({0x41, 0x42}), true},
        UnstuffRow{"EndAtChunkStart", {B({0x41}), B({0x10, 0x03})}, B({0x41}), true},
        UnstuffRow{"EndSplitBetweenDleAndEtx", {B({0x41, 0x10}), B({0x03, 'N', 'O'})}, B({0x41}), true},
        UnstuffRow{"DoubledDleSplit", {B({0x41, 0x10}), B({0x10, 0x42})}, B({0x41, 0x10, 0x42}), false},
        UnstuffRow{"DleWithOtherByteStays", {B({0x10, 0x1A})}, B({0x10, 0x1A}), false},
        UnstuffRow{"NothingAfterTheEnd", {B({0x01, 0x10, 0x03, 0x02}), B({0x03})}, B({0x01}), true}),
    RowName<UnstuffRow>);

TEST(Unstuffing, ConsumedCountStopsAfterTheEnd) {
  DleUnstuffer u;
  TBytes out;
  TBytes chunk = Cat({B({0x41, 0x10, 0x03}), S("\r\nNO CARRIER\r\n")});
  // The count includes DLE ETX, one data byte plus two, so the caller finds the modem's text at
  // offset 3.
  EXPECT_EQ(u.Feed(chunk.data(), chunk.size(), out), 3u);
}

TEST(PageStart, FillIsSkipped) {
  TBytes in = Cat({S("CONNECT\r\n"), B({0xFF, 0xFF, 0x80, 0x01})});
  // The search starts at 9, the length of "CONNECT" with its line end, but the result counts from
  // the start of the buffer: fill at 9 and 10, page at 11.
  EXPECT_EQ(FindPageStart(in.data(), in.size(), 9), std::optional<size_t>(11));
  TBytes fill = Cat({S("CONNECT\r\n"), B({0xFF, 0xFF})});
  // With fill alone there is no start yet, which is different from a start at the end.
  EXPECT_FALSE(FindPageStart(fill.data(), fill.size(), 9));
}

TEST(Realignment, DivisorFromTheFirstByte) {
  // -1 means there is no divisor. The two below fit 2 to the number of clear top bits: seven in
  // 0x01 give 128, one in 0x7F gives 2.
  EXPECT_EQ(RealignDivisor(0xFE), -1);
  EXPECT_EQ(RealignDivisor(0x01), 128);
  EXPECT_EQ(RealignDivisor(0x7F), 2);
}

TEST(Realignment, EachByteFromTheBytesAsReceived) {
  // Rewriting in place from already rewritten bytes would give a different second byte.
  TBytes page = B({0x01, 0x80, 0x01});
  Realign(page, 128);
  // The last byte, 0x03, is 0x01 shifted left by one plus the top bit of the received 0x80. The
  // rewritten middle byte, 0x00, no longer has that bit.
  EXPECT_EQ(page, B({0x01, 0x00, 0x03}));
}

// --- Sent page data ---------------------------------------------------------------------------

// Bits in line order (least significant first) to bytes and back.
TBytes FromBits(const std::string& bits) {
  // The size is rounded up and unused top bits stay 0, so ToBits may return extra zeros at the
  // end. "10011" sets bits 0, 3 and 4, which is 0x19.
  TBytes out((bits.size() + 7) / 8, 0);
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i] == '1') out[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  return out;
}
std::string ToBits(const TBytes& b) {
  std::string s;
  for (uint8_t x : b)
    for (int i = 0; i < 8; ++i) s += (x >> i) & 1 ? '1' : '0';
  return s;
}

TEST(RowPadding, ShortRowsGetFillBeforeTheNextEndOfLine) {
  const std::string eol = "000000000001";
  const std::string row = "10011";  // a row's codes
  TBytes page = FromBits(eol + row + eol + eol + eol);
  std::string out = ToBits(PadRows(page, 40));
  // The row period (codes, fill, end-of-line) is exactly 40 bits; the empty rows at the end
  // are left alone.
  EXPECT_EQ(out.substr(eol.size(), row.size()), row);
  // Fill is zeros, so the first 1 after the row's codes closes the next end-of-line. With 5 bits
  // of codes and 12 of end-of-line, a period of 40 needs 23 bits of fill, and that 1 is at index
  // 51.
  size_t nextEolEnd = out.find('1', eol.size() + row.size());
  ASSERT_NE(nextEolEnd, std::string::npos);
  EXPECT_EQ(nextEolEnd + 1 - eol.size(), 40u) << out;
  EXPECT_NE(out.find(eol + eol), std::string::npos) << "end-of-page codes stay together";
}

TEST(RowPadding, NoMinimumLeavesThePage) {
  TBytes page = B({0x00, 0x08, 0x80, 0x12, 0x34});
  // These bytes are no well-formed rows, so the page must come back untouched, not parsed and
  // rebuilt.
  EXPECT_EQ(PadRows(page, 0), page);
}

// The reverse of the unstuffing above: the receiving modem takes a lone DLE as the start of a
// command, so each one in the data is sent twice.
TEST(Stuffing, EveryDleDoubled) { EXPECT_EQ(StuffDle(B({0x10, 0x01, 0x10})), B({0x10, 0x10, 0x01, 0x10, 0x10})); }

}  // namespace
