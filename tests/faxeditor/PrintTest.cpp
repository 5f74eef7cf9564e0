// Printing: the destination rectangle of each mode, the escapes' failure codes, one job at a
// time, the PDF checked with pdfinfo and pdftoppm (page size and where the page lands), titles
// that are not UTF-8, the job's own file, and the queue fed off the message loop.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "EditorFixture.h"
#include "LetterPrinter.h"
#include "imaging/unitQvPrint.h"
#include "linux/CairoPrinter.h"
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

// Sets an environment variable for the test's life.
class TScopedEnv {
 public:
  TScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~TScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

std::vector<std::filesystem::path> FilesUnder(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) files.push_back(entry.path());
  return files;
}

// Installs a printer with fixed metrics as the current printer for the test's life. It names
// its job files itself, in the test's folder.
class PrinterTest : public EditorTest {
 protected:
  void UsePrinter(const vcl::TPrinterMetrics& m) {
    printer = new vcl::TPrinter(m);
    delete vcl::SetPrinter(printer);
  }
  void TearDown() override {
    delete vcl::SetPrinter(nullptr);
    EditorTest::TearDown();
  }
  vcl::TPrinter* printer = nullptr;
  qvtest::TempDir dir;
  TScopedEnv printDir{"QVTEL_PRINT_DIR", dir.path().string()};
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
  EXPECT_TRUE(FilesUnder(dir.path()).empty());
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
  // The job's one file is in the print folder under a name of the printer's making.
  std::vector<std::filesystem::path> files = FilesUnder(dir.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].string(), printer->JobFile());
  EXPECT_EQ(files[0].parent_path(), dir.path());
  std::string name = files[0].filename().string();
  EXPECT_EQ(name.rfind("qvtel-print-", 0), 0u) << name;
  for (const char* part : {"Fax ", ";", "$", "touch", "passwd", " "})
    EXPECT_EQ(name.find(part), std::string::npos) << name << " holds " << part;
  std::string pdf = files[0].string();
  std::string info = RunCommand("pdfinfo '" + pdf + "' 2>&1");
  EXPECT_NE(info.find("612 x 792 pts"), std::string::npos) << info;
  EXPECT_NE(info.find("Pages:           1\n"), std::string::npos) << info;
  // The title reached the document as text only.
  EXPECT_NE(info.find("Fax 12; $(touch x) ../../etc/passwd"), std::string::npos) << info;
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

// --- Titles ----------------------------------------------------------------------------------

struct TitleCase {
  const char* name;
  std::string title, printed;
};
class TitleTest : public ::testing::TestWithParam<TitleCase> {};

TEST_P(TitleTest, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  EXPECT_EQ(qvlinux::PrintableTitle(GetParam().title), GetParam().printed);
}

const std::string kFffd = "\xEF\xBF\xBD";
INSTANTIATE_TEST_SUITE_P(
    Table, TitleTest,
    ::testing::Values(TitleCase{"Utf8Stays", "Fax \xE2\x82\xAC \xC3\xBC \xF0\x9F\x93\xA0", "Fax \xE2\x82\xAC \xC3\xBC \xF0\x9F\x93\xA0"},
                      TitleCase{"Latin1Byte", "Gr\xFC\xDF", "Gr" + kFffd + kFffd},
                      TitleCase{"Overlong", "a\xC0\xAF", "a" + kFffd + kFffd},
                      TitleCase{"Surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
                      TitleCase{"AboveU10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
                      TitleCase{"CutShort", "x\xE2\x82", "x" + kFffd + kFffd},
                      TitleCase{"ControlsDropped", "a\tb\x7F\n", "ab"},
                      TitleCase{"Empty", "", "qvtel"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PrinterTest, ATitleThatIsNotUtf8StillPrintsWithTheRepairedTitle) {
  QV_REQUIRE_PEER("pdfinfo");
  UsePrinter(LetterAt100Dpi());
  ASSERT_EQ(editor->FileNew(20, 20, false), 0);
  ASSERT_EQ(editor->Print(pmFullPage, "Gr\xFC\xDF aus K\xF6ln"), 0);
  std::string info = RunCommand("pdfinfo '" + printer->JobFile() + "' 2>&1");
  EXPECT_NE(info.find("Gr" + kFffd + kFffd + " aus K" + kFffd + "ln"), std::string::npos) << info;
}

// --- The job's file --------------------------------------------------------------------------

TEST_F(PrinterTest, WithoutAPrintFolderEachJobGetsAPrivateFolderOfItsOwn) {
  unsetenv("QVTEL_PRINT_DIR");
  TScopedEnv temp("TMPDIR", dir.path().string());
  UsePrinter(LetterAt100Dpi());
  ASSERT_EQ(editor->FileNew(20, 20, false), 0);
  ASSERT_EQ(editor->Print(pmFullPage, "first"), 0);
  std::string first = printer->JobFile();
  ASSERT_EQ(editor->Print(pmFullPage, "second"), 0);
  std::string second = printer->JobFile();
  // Without a queue the PDF is the print: both stay, each alone in a folder only we may enter.
  EXPECT_EQ(FilesUnder(dir.path()).size(), 2u);
  for (const std::string& file : {first, second}) {
    std::filesystem::path folder = std::filesystem::path(file).parent_path();
    EXPECT_EQ(folder.parent_path(), dir.path()) << file;
    struct stat st {};
    ASSERT_EQ(lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << file;
  }
  EXPECT_NE(std::filesystem::path(first).parent_path(), std::filesystem::path(second).parent_path());
}

// --- The queue, off the message loop ---------------------------------------------------------

// A print server that lets a client connect and never answers it.
class TSilentServer {
 public:
  explicit TSilentServer(const std::string& path) : path_(path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0) Close();
  }
  ~TSilentServer() { Close(); }
  bool Listening() const { return fd_ >= 0; }
  // Connections waiting are reset, and new ones are refused.
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_ = -1;
};

TEST_F(PrinterTest, TheQueueIsFedOffTheMessageLoopAndAnswersThroughIt) {
  TSilentServer server(dir.File("silent.sock"));
  ASSERT_TRUE(server.Listening());
  TScopedEnv cupsServer("CUPS_SERVER", dir.File("silent.sock"));
  UsePrinter(LetterAt100Dpi());
  printer->SetQueue("fax");
  std::vector<std::string> answers;
  printer->OnJobDone = [&](const std::string& file, const std::string& error) {
    EXPECT_TRUE(win::IsGuiThread());
    EXPECT_EQ(file, printer->JobFile());
    answers.push_back(error);
  };
  ASSERT_EQ(editor->FileNew(20, 20, false), 0);
  // The print returns while the server has not said a word.
  EXPECT_EQ(editor->Print(pmFullPage, "t"), 0);
  EXPECT_EQ(printer->SubmissionsPending(), 1);
  Pump();
  EXPECT_TRUE(answers.empty());
  server.Close();
  ASSERT_TRUE(ServeUntilSubmitted(*printer));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_FALSE(answers[0].empty());
  // The queue never had the job, so its file stays.
  EXPECT_TRUE(win::FileExists(printer->JobFile()));
}

}  // namespace
}  // namespace edtest
