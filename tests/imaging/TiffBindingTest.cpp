// The TIFF library binding: stream callbacks, silent message handlers, page counting with the
// fax-profile check, and the runtime bridge of the linked code.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "TiffTestFixtures.h"
#include "imaging/UnitQvFaxC.h"
#include "imaging/UnitQvFaxCLink.h"
#include "vcl/SysUtils.h"

using namespace UnitQvFaxC;
using qvtest::TiffPage;

namespace {

// Builds TIFF files in memory, opens them through TTiffHandle and checks what the binding reports.
// FaxPage supplies the good page that the profile tests start from; a case then spoils one page
// and names the code it expects. TiffImageCount answers twice: its return value is 0 or an error
// code, and its count argument receives the number of pages on success or the 1-based number of
// the page that failed. The FaxCLink tests at the end need no TIFF and call the runtime bridge
// directly on a plain memory stream.
TiffPage FaxPage() {
  TiffPage p;
  p.T4Options = 0;
  return p;
}

TEST(TiffBinding, EveryNeededCodecIsBuiltIntoTheLibrary) {
  // A libtiff build can leave codecs out, and a page using one would fail only when decoded;
  // asking by code shows the gap at once.
  for (uint16_t code : {1, 2, 3, 4, 7, 32771, 32773, 32946}) EXPECT_TRUE(TIFFIsCODECConfigured(code)) << code;
}

TEST(TiffBinding, SeekCallbackCountsOriginsFromBeginningCurrentAndEnd) {
  std::unique_ptr<vcl::TMemoryStream> m(qvtest::NewStream(qvtest::MakeTiff({FaxPage()})));
  TTiffHandle tif(*m, omRead);
  ASSERT_TRUE(tif);
  // The callbacks are fetched back from the open handle and called directly, with the client data
  // libtiff would pass them.
  TIFFSeekProc seek = TIFFGetSeekProc(tif.get());
  thandle_t client = TIFFClientdata(tif.get());
  const int64_t size = m->Size();
  EXPECT_EQ(seek(client, 10, SEEK_SET), 10u);
  EXPECT_EQ(seek(client, 5, SEEK_CUR), 15u);
  // toff_t is unsigned, so -4 arrives as a huge number and the callback has to read it as signed
  // to land four bytes before the end.
  EXPECT_EQ(seek(client, static_cast<toff_t>(-4), SEEK_END), static_cast<toff_t>(size - 4));
  EXPECT_EQ(m->Position(), size - 4);
  EXPECT_EQ(TIFFGetSizeProc(tif.get())(client), static_cast<toff_t>(size));
}

TEST(TiffBinding, CloseLeavesTheStreamToItsOwner) {
  vcl::TMemoryStream m;
  {
    // The handle is declared in an inner block so that it closes while the stream is still alive.
    TTiffHandle tif(m, omWrite);
    ASSERT_TRUE(tif);
  }
  // The stream is still usable after the handle is gone.
  EXPECT_EQ(m.Write("x", 1), 1);
}

TEST(TiffBinding, RefusedStreamsGiveNullWithoutAWordOnStderr) {
  // The report counter keeps running across tests, so only its growth is checked, not its value.
  const uint64_t before = TiffReportCount();
  testing::internal::CaptureStderr();
  vcl::TMemoryStream empty;
  EXPECT_FALSE(TTiffHandle(empty, omRead));
  // The byte order mark and the 42 are valid, but the first directory is said to be at 0x7FFFFFFF
  // in a stream of 11 bytes. This gets past the header check and fails on the directory, unlike
  // the plain text below.
  std::unique_ptr<vcl::TMemoryStream> junk(qvtest::NewStream({'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3}));
  EXPECT_FALSE(TTiffHandle(*junk, omRead));
  std::unique_ptr<vcl::TMemoryStream> text(qvtest::NewStream({'h', 'e', 'l', 'l', 'o', ' ', 't', 'i', 'f', 'f'}));
  EXPECT_FALSE(TTiffHandle(*text, omRead));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_GT(TiffReportCount(), before);  // the library did complain, silently
}

TEST(TiffBinding, ResolutionsBecomeDotsPerInchHalvesToEven) {
  // Centimetre values are multiplied by 2.54: 80 gives 203.2 and is stored as 203. Exact halves go
  // to the even neighbour, so 100.5 becomes 100 but 101.5 becomes 102. Negative values and NaN
  // give 0, and values too large for 16 bits stop at 65535.
  struct Row {
    float value;
    uint16_t unit;
    uint16_t dpi;
  } rows[] = {
      {200.0f, RESUNIT_INCH, 200},       {78.74f, RESUNIT_CENTIMETER, 200}, {80.0f, RESUNIT_CENTIMETER, 203},
      {100.5f, RESUNIT_INCH, 100},       {101.5f, RESUNIT_INCH, 102},       {0.0f, RESUNIT_INCH, 0},
      {-5.0f, RESUNIT_INCH, 0},          {1e30f, RESUNIT_INCH, 65535},      {std::nanf(""), RESUNIT_INCH, 0},
      {100.0f, RESUNIT_NONE, 254},  // no absolute unit counts as centimetres, as stored files expect
  };
  for (const Row& r : rows) EXPECT_EQ(ResolutionToDpi(r.value, r.unit), r.dpi) << r.value << " unit " << r.unit;
}

struct CountCase {
  const char* name;
  std::function<void(std::vector<TiffPage>&)> change;  // applied to three good fax pages
  // True skips the profile check, so a page that would fail is simply counted.
  bool countOnly;
  // The checked range is 1-based and includes both ends; a last page of -1 means up to the end of
  // the file.
  uint32_t from;
  int32_t to;
  int32_t result;
  uint32_t count;
};

class TiffImageCountTest : public testing::TestWithParam<CountCase> {};

TEST_P(TiffImageCountTest, CountsAndChecksTheFaxProfile) {
  const CountCase& c = GetParam();
  std::vector<TiffPage> pages(3, FaxPage());
  // Rows with nullptr leave this function empty, and calling an empty std::function would throw.
  if (c.change) c.change(pages);
  std::unique_ptr<vcl::TMemoryStream> m(qvtest::NewStream(qvtest::MakeTiff(pages)));
  ASSERT_GT(m->Size(), 0);
  TTiffHandle tif(*m, omRead);
  ASSERT_TRUE(tif);
  // The odd starting value shows whether the call really wrote the count.
  uint32_t count = 99;
  EXPECT_EQ(TiffImageCount(tif.get(), count, c.countOnly, c.from, c.to), c.result);
  EXPECT_EQ(count, c.count);
}

// Pages outside the range are counted but not checked, so a narrow page 2 passes when only page 3
// is asked for. The uncompressed 8-bit page breaks two rules and gets 431, which shows that
// compression is tested before sample depth. A missing resolution unit counts as inches, unlike a
// stored RESUNIT_NONE, which ResolutionToDpi takes as centimetres.
const CountCase kCountCases[] = {
    {"ThreePagesCountOnly", nullptr, true, 1, -1, 0, 3},
    {"ThreeGoodPagesChecked", nullptr, false, 1, -1, 0, 3},
    {"NarrowSecondPage_432AtPage2", [](auto& p) { p[1].Width = 1700; }, false, 1, -1, 432, 2},
    {"NarrowSecondPageOutsideRange", [](auto& p) { p[1].Width = 1700; }, false, 3, 3, 0, 3},
    {"NarrowSecondPageCountOnly", [](auto& p) { p[1].Width = 1700; }, true, 1, -1, 0, 3},
    {"Res204x196_433", [](auto& p) { p[0].XRes = 204, p[0].YRes = 196; }, false, 1, -1, 433, 1},
    {"Normal200x100Passes", [](auto& p) { p[2].YRes = 100; }, false, 1, -1, 0, 3},
    {"Vertical150_433", [](auto& p) { p[2].YRes = 150; }, false, 1, -1, 433, 3},
    {"CentimetresPass", [](auto& p) { p[0].XRes = p[0].YRes = 78.74f, p[0].Unit = RESUNIT_CENTIMETER; }, false, 1, -1, 0, 3},
    {"NoUnitMeansInch", [](auto& p) { p[0].Unit = -1; }, false, 1, -1, 0, 3},
    {"Group4_431", [](auto& p) { p[1].Compression = COMPRESSION_CCITTFAX4, p[1].T4Options = -1; }, false, 1, -1, 431, 2},
    {"UncompressedEightBits_431",
     [](auto& p) { p[0].Compression = COMPRESSION_NONE, p[0].T4Options = -1, p[0].Bits = 8, p[0].Photometric = 1; },
     false, 1, -1, 431, 1},
    {"MissingResolutions_429", [](auto& p) { p[1].WriteXRes = p[1].WriteYRes = false; }, false, 1, -1, 429, 2},
    {"TwoDimensionalGroup3Passes", [](auto& p) { p[0].T4Options = 1; }, false, 1, -1, 0, 3},
};

INSTANTIATE_TEST_SUITE_P(Cases, TiffImageCountTest, testing::ValuesIn(kCountCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TiffBinding, BitsPerSampleOtherThanOneIs434) {
  // Group 3 cannot carry 8-bit samples, so the depth is checked on a page whose compression
  // field says Group 3 but whose samples are wider: written uncompressed, then re-labelled.
  TiffPage p = FaxPage();
  p.Compression = COMPRESSION_NONE;
  p.T4Options = -1;
  p.Bits = 8;
  p.Photometric = 1;
  std::vector<uint8_t> bytes = qvtest::MakeTiff({p});
  ASSERT_FALSE(bytes.empty());
  // Only the directory entry changes, not the samples. The compression check now passes, and the
  // depth check behind it can be reached.
  qvtest::PatchEntry(bytes, 0, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX3);
  std::unique_ptr<vcl::TMemoryStream> m(qvtest::NewStream(bytes));
  TTiffHandle tif(*m, omRead);
  ASSERT_TRUE(tif);
  uint32_t count = 0;
  EXPECT_EQ(TiffImageCount(tif.get(), count, false, 1, -1), 434);
  EXPECT_EQ(count, 1u);
}

// The library keeps both resolutions under one field: a page storing only one of them must fail
// the tag check, not read the other as 0 (or as the screen's resolution).
TEST(TiffBinding, PageStoringOneResolutionOnlyIs429) {
  for (uint16_t dropped : {TIFFTAG_XRESOLUTION, TIFFTAG_YRESOLUTION}) {
    std::vector<uint8_t> bytes = qvtest::MakeTiff(std::vector<TiffPage>(3, FaxPage()));
    // Directories are numbered from 0 here but pages from 1 in TiffImageCount, so index 2 is the
    // page reported as 3.
    qvtest::PatchEntry(bytes, 2, dropped);
    std::unique_ptr<vcl::TMemoryStream> m(qvtest::NewStream(bytes));
    TTiffHandle tif(*m, omRead);
    ASSERT_TRUE(tif);
    uint32_t count = 0;
    // The range starts at page 2, yet the failing page is reported by its place in the file, not
    // in the range.
    EXPECT_EQ(TiffImageCount(tif.get(), count, false, 2, 3), 429) << dropped;
    EXPECT_EQ(count, 3u);
  }
}

TEST(TiffBinding, NoHandleGivesMinusOne) {
  uint32_t count = 7;
  EXPECT_EQ(TiffImageCount(nullptr, count, true, 1, -1), -1);
  // The count is cleared even when there is no handle, so a caller never sees its old value.
  EXPECT_EQ(count, 0u);
}

TEST(FaxCLink, AssertionFailureRaisesThePlainException) {
  try {
    UnitQvFaxCLink::gfAssertFailed(1234);
    FAIL();
  } catch (const vcl::Exception& e) {
    // The number handed to gfAssertFailed must end up in the message, as it is all that identifies
    // the failed assertion.
    EXPECT_EQ(e.Message(), "C RTL assert failed: 1234");
  }
  EXPECT_NO_THROW(UnitQvFaxCLink::gfAssert(true, 1));
}

TEST(FaxCLink, StreamSeekTakesOtherOriginsAsCurrent) {
  vcl::TMemoryStream m;
  m.SetSize(100);
  EXPECT_EQ(UnitQvFaxCLink::gfStreamSeek(m, 10, 0), 10);
  EXPECT_EQ(UnitQvFaxCLink::gfStreamSeek(m, 5, 1), 15);
  EXPECT_EQ(UnitQvFaxCLink::gfStreamSeek(m, -20, 2), 80);
  // Origin 7 is none of the three known ones and counts from the current position: 80 + 3 = 83.
  EXPECT_EQ(UnitQvFaxCLink::gfStreamSeek(m, 3, 7), 83);
  uint8_t buf[40];
  // Only 100 - 83 = 17 bytes are left, so the read comes back short without raising, and the next
  // one returns 0.
  EXPECT_EQ(UnitQvFaxCLink::gfStreamRead(m, buf, sizeof buf), 17);
  EXPECT_EQ(UnitQvFaxCLink::gfStreamRead(m, buf, sizeof buf), 0);
}

}  // namespace
