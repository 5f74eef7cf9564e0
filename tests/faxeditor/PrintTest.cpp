// Printing: the destination rectangle of each mode, the escapes' failure codes, one job at a
// time, and the PDF checked with pdfinfo and pdftoppm (page size and where the page lands).
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "EditorFixture.h"
#include "LetterPrinter.h"
#include "imaging/unitQvPrint.h"
#include "support/TestSupport.h"
#include "vcl/Printers.h"
#include "win/Files.h"

namespace edtest {
namespace {

using unitQvPrint::TQvGraphicPrinter;

std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

// Installs a printer with fixed metrics as the current printer for the test's life.
class PrinterTest : public EditorTest {
 protected:
  void UsePrinter(const vcl::TPrinterMetrics& m) {
    printer = new vcl::TPrinter(m);
    printer->SetOutputFile(dir.File("job.pdf"));
    delete vcl::SetPrinter(printer);
  }
  void TearDown() override {
    delete vcl::SetPrinter(nullptr);
    EditorTest::TearDown();
  }
  vcl::TPrinter* printer = nullptr;
  qvtest::TempDir dir;
};

vcl::TPrinterMetrics At600() {
  vcl::TPrinterMetrics m;
  m.PixelsPerInchX = m.PixelsPerInchY = 600;
  m.PrintableWidth = 4800;
  m.PrintableHeight = 6400;
  m.PhysicalWidth = 5100;
  m.PhysicalHeight = 6600;
  m.OffsetX = 100;
  m.OffsetY = 100;
  return m;
}

struct RectCase {
  const char* name;
  unitQvPrint::TPrintMode mode;
  int w, h;
  double marginX;
  vcl::TRect expected;
};
class DestinationTest : public PrinterTest, public ::testing::WithParamInterface<RectCase> {};

TEST_P(DestinationTest, EachModePlacesThePage) {
  const RectCase& c = GetParam();
  UsePrinter(At600());
  TQvGraphicPrinter gp;
  gp.SetPrintMode(c.mode);
  gp.MarginX = c.marginX;
  ASSERT_EQ(gp.ReadPrinterMetrics(), 0);
  auto page = MakeBWPage(c.w, c.h, [](int, int) { return false; });
  vcl::TRect r = gp.DestinationRect(*page);
  EXPECT_EQ(r.Left, c.expected.Left);
  EXPECT_EQ(r.Top, c.expected.Top);
  EXPECT_EQ(r.Right, c.expected.Right);
  EXPECT_EQ(r.Bottom, c.expected.Bottom);
}

// 1728 x 2200 at 200 dpi asks for 5184 x 6600 at 600 dpi and shrinks by 4800 / 5184.
INSTANTIATE_TEST_SUITE_P(
    Table, DestinationTest,
    ::testing::Values(RectCase{"Original_Shrinks", unitQvPrint::pmOriginalSize, 1728, 2200, 0, {0, 0, 4800, 6111}},
                      RectCase{"Original_MarginFromPaperEdge", unitQvPrint::pmOriginalSize, 200, 200, 1, {500, 0, 1100, 600}},
                      RectCase{"FullPage_Width", unitQvPrint::pmFullPage, 1728, 2200, 0, {0, 0, 4800, 6111}},
                      RectCase{"FullPage_Height", unitQvPrint::pmFullPage, 1728, 4000, 0, {0, 0, 2764, 6400}},
                      RectCase{"Stretch", unitQvPrint::pmStretchToPage, 10, 10, 0, {0, 0, 4799, 6399}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrinterTest, EscapeFailuresGiveTheirCodesAndABusyPrinterGives440) {
  UsePrinter({});
  ASSERT_EQ(editor->FileNew(20, 20, false), 0);
  printer->FailEscape(vcl::GETPRINTINGOFFSET, -5);
  EXPECT_EQ(editor->Print(pmFullPage, "t"), -50);
  printer->FailEscape(vcl::GETPRINTINGOFFSET, 1);
  printer->FailEscape(vcl::GETPHYSPAGESIZE, -4);
  EXPECT_EQ(editor->Print(pmFullPage, "t"), -51);
  printer->FailEscape(vcl::GETPHYSPAGESIZE, 0);
  EXPECT_EQ(editor->Print(pmFullPage, "t"), -1);
  printer->FailEscape(vcl::GETPHYSPAGESIZE, 1);
  printer->BeginDoc();
  EXPECT_EQ(editor->Print(pmFullPage, "t"), 440);
  printer->Abort();
  EXPECT_FALSE(win::FileExists(dir.File("job.pdf")));
}

struct PdfCase {
  const char* name;
  TPrintMode mode;
  // Black box in pixels of the paper rendered at 100 dpi: left, top, right, bottom (inclusive).
  std::array<int, 4> box;
};
class PdfTest : public PrinterTest, public ::testing::WithParamInterface<PdfCase> {};

// Paper 8.5 x 11 inches at 100 dpi, printable area from (25, 25); a black 200 x 100 page at
// 200 dpi.
TEST_P(PdfTest, ThePdfHasThePaperSizeAndThePageWhereTheModePutsIt) {
  QV_REQUIRE_PEER("pdfinfo");
  QV_REQUIRE_PEER("pdftoppm");
  UsePrinter(LetterAt100Dpi());
  auto page = MakeBWPage(200, 100, [](int, int) { return true; });
  ASSERT_EQ(editor->FileNew(200, 100, false), 0);
  editor->SetGraphic(page.get());
  ASSERT_EQ(editor->Print(GetParam().mode, "Fax 12; $(touch x) ../../etc/passwd"), 0);
  std::string pdf = dir.File("job.pdf");
  std::string info = RunCommand("pdfinfo '" + pdf + "' 2>&1");
  EXPECT_NE(info.find("612 x 792 pts"), std::string::npos) << info;
  EXPECT_NE(info.find("Pages:           1\n"), std::string::npos) << info;
  // The title reached the document as text only: no file of its making appeared.
  EXPECT_NE(info.find("Fax 12; $(touch x) ../../etc/passwd"), std::string::npos) << info;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  ASSERT_EQ(std::system(("pdftoppm -r 100 -gray -singlefile '" + pdf + "' '" + dir.File("page") + "'").c_str()), 0);
  std::ifstream in(dir.File("page.pgm"), std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Binary PGM: "P5\n850 1100\n255\n" then the pixels.
  std::istringstream header(raw);
  std::string magic;
  int w = 0, h = 0, maxval = 0;
  header >> magic >> w >> h >> maxval;
  ASSERT_EQ(magic, "P5");
  ASSERT_EQ(w, 850);
  ASSERT_EQ(h, 1100);
  size_t start = static_cast<size_t>(header.tellg()) + 1;
  ASSERT_GE(raw.size(), start + size_t(w) * h);
  int left = w, top = h, right = -1, bottom = -1;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (static_cast<unsigned char>(raw[start + size_t(y) * w + x]) < 128) {
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
  // The origin is exact; the renderer may widen the image's last device column and row by one.
  const std::array<int, 4>& box = GetParam().box;
  EXPECT_EQ(left, box[0]);
  EXPECT_EQ(top, box[1]);
  EXPECT_NEAR(right, box[2], 1);
  EXPECT_NEAR(bottom, box[3], 1);
}

INSTANTIATE_TEST_SUITE_P(Table, PdfTest,
                         ::testing::Values(PdfCase{"OriginalSize", pmOriginalSize, {25, 25, 124, 74}},
                                           PdfCase{"FullPage", pmFullPage, {25, 25, 824, 424}},
                                           PdfCase{"StretchToPage", pmStretchToPage, {25, 25, 823, 1073}}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace edtest
