// Pages and files: extensions, open, save and read back, failures that keep the file, and the
// multi-page TIFF operations checked with tiffinfo and page-by-page pixels.
#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "EditorFixture.h"
#include "support/TestSupport.h"
#include "vcl/Graphics.h"
#include "win/Files.h"
#include "imaging/UnitQvFaxC.h"
#include "imaging/UnitQvTiff.h"

namespace edtest {
namespace {

// Reads in binary mode so that two states of a file compare byte for byte. A file that cannot be
// opened gives an empty string.
std::string Bytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The pages of a TIFF file as tiffinfo counts them.
int TiffInfoPages(const std::string& file) {
  // The quotes keep a path with spaces in one piece. The result is -1 when the pipe cannot be
  // opened; a tool that prints nothing gives 0. A page is counted for a line that begins with the
  // directory heading, as rfind from position 0 tests the start alone.
  std::string cmd = "tiffinfo '" + file + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  int pages = 0;
  std::array<char, 512> line{};
  while (fgets(line.data(), line.size(), p)) pages += std::string(line.data()).rfind("TIFF Directory at", 0) == 0;
  pclose(p);
  return pages;
}

class FilesTest : public EditorTest {
 protected:
  // A page marked by a black column at x = mark.
  void MarkedPage(int mark) {
    // In a helper ASSERT leaves just the helper, so a failure is recorded here but the calling
    // test goes on.
    ASSERT_EQ(editor->FileNew(16, 8, false), 0);
    editor->Draw()->Line(mark, 0, mark, 8, lsSolid, fcBlack);
  }
  // The mark of page n of the file (-1 when it does not read).
  int MarkOf(const std::string& file, int page) {
    // A second editor reads the file, so the page, the undo list and the changed flag of the
    // editor under test stay as they are. Row 3 stands for the whole column; a page with no black
    // in that row also ends as -1, from npos.
    auto reader = vcl::MakeOwned<QvFaxEditor>(nullptr);
    if (reader->FileOpen(file, page) != 0) return -1;
    std::string row = Rows(*reader->GetGraphic())[3];
    return static_cast<int>(row.find('#'));
  }
  // A three-page file with marks 1, 2, 3.
  std::string ThreePages() {
    // FileSave creates the file with one page, and page number -1 then appends the other two.
    // Afterwards the editor still holds the page with mark 3.
    std::string file = dir.File("three.tif");
    MarkedPage(1);
    EXPECT_EQ(editor->FileSave(file), 0);
    for (int mark : {2, 3}) {
      MarkedPage(mark);
      EXPECT_EQ(editor->TIFFIncludePage(file, -1), 0);
    }
    return file;
  }
  // The marks in page order, so one comparison checks both the number of pages and their order.
  // Page numbers start at 1, and a file whose pages cannot be counted gives an empty list.
  std::vector<int> Marks(const std::string& file) {
    std::vector<int> marks;
    uint32_t count = 0;
    if (editor->ImageCountFromFile(file, count) != 0) return marks;
    for (uint32_t i = 1; i <= count; ++i) marks.push_back(MarkOf(file, static_cast<int>(i)));
    return marks;
  }
  // The test framework builds a new fixture object for each test, so each test starts with its own
  // directory. The check that a failed save leaves one entry there depends on this.
  qvtest::TempDir dir;
};

// The name the saved page is renamed to, and the code FileOpen must then return for it.
struct ExtCase {
  const char* name;
  const char* file;
  int32_t expected;
};
class ExtensionTest : public FilesTest, public ::testing::WithParamInterface<ExtCase> {};

TEST_P(ExtensionTest, OnlyTheFourExtensionsOpen) {
  ASSERT_EQ(editor->FileNew(16, 8, false), 0);
  ASSERT_EQ(editor->FileSave(dir.File("page.tif")), 0);
  // The content is the same valid TIFF page in every case, so the name alone decides the result.
  // The case page.tiff.bak shows that the last extension is the one that counts.
  std::rename(dir.File("page.tif").c_str(), dir.File(GetParam().file).c_str());
  EXPECT_EQ(editor->FileOpen(dir.File(GetParam().file), 1), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ExtensionTest,
                         ::testing::Values(ExtCase{"LowerTif", "page.tif", 0}, ExtCase{"UpperTiff", "PAGE.TIFF", 0},
                                           ExtCase{"Fax", "page.fax", 0}, ExtCase{"Backup", "page.tiff.bak", 403},
                                           ExtCase{"None", "page", 403}, ExtCase{"Png", "page.png", 403}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FilesTest, OpenFailuresLeavePageZoomAndUndoAlone) {
  MarkedPage(5);
  editor->SetZoom(50);
  std::string file = dir.File("one.tif");
  editor->SetZoom(100);
  ASSERT_EQ(editor->FileSave(file), 0);
  // The zoom is set to something other than 100, so an open that changed it before failing would
  // show. The two failures come at different points: one file is missing, the other opens but has
  // no page 2.
  editor->SetZoom(50);
  EXPECT_EQ(editor->FileOpen(dir.File("missing.tif"), 1), -97);
  EXPECT_NE(editor->FileOpen(file, 2), 0);  // beyond the last page
  EXPECT_EQ(editor->Zoom(), 50.0f);
  EXPECT_TRUE(editor->CanUndo());
  EXPECT_EQ(Rows(*editor->GetGraphic())[3].find('#'), 5u);
}

TEST_F(FilesTest, SavedPagesReadBackInEveryFormat) {
  // A width of 13 uses 8 + 5 bits of a one-bit row, so every format has to deal with a row that
  // ends inside a byte.
  auto page = MakeBWPage(13, 7, [](int x, int y) { return (x * y + x) % 4 == 1; });
  for (const char* name : {"p.tif", "p.bmp", "p.fax", "P.TIFF"}) {
    ASSERT_EQ(editor->FileNew(13, 7, false), 0);
    editor->SetGraphic(page.get());
    ASSERT_EQ(editor->FileSave(dir.File(name)), 0) << name;
    EXPECT_FALSE(editor->PictureChanged());
    // A fresh editor reads the page back, so the pixels compared come from the file and not from
    // the page still in memory.
    auto reader = vcl::MakeOwned<QvFaxEditor>(nullptr);
    ASSERT_EQ(reader->FileOpen(dir.File(name), 1), 0) << name;
    EXPECT_EQ(Rows(*reader->GetGraphic()), Rows(*page)) << name;
  }
  uint32_t count = 0;
  EXPECT_EQ(editor->ImageCountFromFile(dir.File("p.fax"), count), 0);
  EXPECT_EQ(count, 1u);
  // The .fax file is a TIFF file inside: tiffinfo finds one directory in it.
  EXPECT_EQ(TiffInfoPages(dir.File("p.fax")), 1);
}

TEST_F(FilesTest, SaveOfAnEmptyEditorCreatesNoFile) {
  EXPECT_EQ(editor->FileSave(dir.File("empty.tif")), 413);
  EXPECT_FALSE(win::FileExists(dir.File("empty.tif")));
  ASSERT_EQ(editor->FileNew(4, 4, false), 0);
  EXPECT_EQ(editor->FileSave(dir.File("x.png")), 403);
}

TEST_F(FilesTest, AFailedSaveKeepsTheExistingFile) {
  std::string file = dir.File("keep.tif");
  MarkedPage(2);
  ASSERT_EQ(editor->FileSave(file), 0);
  std::string before = Bytes(file);
  ASSERT_EQ(editor->FileNew(800, 800, false), 0);
  // Even at one bit a pixel, 800 x 800 needs 80,000 bytes, far over the cap. The page itself is
  // made before the cap is lowered, so the save is what fails.
  win::SetBitmapMemoryCap(1000);  // the copy for the writer cannot be made
  EXPECT_EQ(editor->FileSave(file), -50);
  win::SetBitmapMemoryCap(uint64_t{1} << 30);
  EXPECT_EQ(Bytes(file), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);  // no temporary left
}

TEST_F(FilesTest, IncludeExcludeAndReplaceRebuildTheFile) {
  QV_REQUIRE_PEER("tiffinfo");
  std::string file = ThreePages();
  EXPECT_EQ(TiffInfoPages(file), 3);
  EXPECT_EQ(Marks(file), (std::vector<int>{1, 2, 3}));
  MarkedPage(9);
  // A page is included in front of the given number, so 1 puts mark 9 first. Further down, number
  // 4 on a three-page file is one past the end and appends, as -1 does. For TIFFExcludePage -1
  // means the last page.
  ASSERT_EQ(editor->TIFFIncludePage(file, 1), 0);
  EXPECT_EQ(Marks(file), (std::vector<int>{9, 1, 2, 3}));
  ASSERT_EQ(editor->TIFFExcludePage(file, -1), 0);
  EXPECT_EQ(Marks(file), (std::vector<int>{9, 1, 2}));
  MarkedPage(7);
  // Replacing one page of several is not a save of the editor's page, so the changed flag must
  // come out as it went in. A one-page file behaves differently, as
  // OnePageFilesAreDeletedOrSavedWhole shows.
  bool changed = editor->PictureChanged();
  ASSERT_EQ(editor->TIFFReplacePage(file, 2), 0);
  EXPECT_EQ(Marks(file), (std::vector<int>{9, 7, 2}));
  EXPECT_EQ(editor->PictureChanged(), changed);
  ASSERT_EQ(editor->TIFFIncludePage(file, 4), 0);
  EXPECT_EQ(Marks(file), (std::vector<int>{9, 7, 2, 7}));
  EXPECT_EQ(TiffInfoPages(file), 4);
}

TEST_F(FilesTest, BadPageNumbersAndNamesLeaveTheFileAlone) {
  std::string file = ThreePages();
  std::string before = Bytes(file);
  // Three pages allow the positions 1 to 4 and -1 for an include. Excluding stops at 3, because
  // there must be a page to remove, so 4 fails there.
  for (int page : {5, 0, -2}) EXPECT_EQ(editor->TIFFIncludePage(file, page), -10) << page;
  EXPECT_EQ(editor->TIFFExcludePage(file, 4), -10);
  EXPECT_EQ(editor->TIFFReplacePage(file, 0), -10);
  // Neither this file nor x.fax exists, yet the answer is 401 and not -97: the name is tested
  // before the file is opened. The .fax extension is refused here although FileOpen and FileSave
  // take it.
  EXPECT_EQ(editor->TIFFExcludePage(dir.File("x.bmp"), 1), 401);
  EXPECT_EQ(editor->TIFFIncludePage(dir.File("x.fax"), 1), 401);
  EXPECT_EQ(editor->TIFFIncludePage(dir.File("missing.tif"), 1), -97);
  EXPECT_EQ(Bytes(file), before);
  EXPECT_EQ(vcl::Screen().Cursor(), vcl::crDefault);
  auto empty = vcl::MakeOwned<QvFaxEditor>(nullptr);
  EXPECT_EQ(empty->TIFFIncludePage(file, 1), 413);
}

TEST_F(FilesTest, APageThatCannotBeRebuiltFailsWithACodeAndKeepsTheFile) {
  std::string file = ThreePages();
  std::string before = Bytes(file);
  ASSERT_EQ(editor->FileNew(4, 4, false), 0);
  win::SetBitmapMemoryCap(8);  // a 16 x 8 page of the file cannot be decoded now
  // The editor's own 4 x 4 page was made before the cap, so the failure comes from rebuilding the
  // file. The code is the same -50 that FileSave gives when memory runs out.
  EXPECT_EQ(editor->TIFFIncludePage(file, 2), -50);
  win::SetBitmapMemoryCap(uint64_t{1} << 30);
  EXPECT_EQ(Bytes(file), before);
}

TEST_F(FilesTest, OnePageFilesAreDeletedOrSavedWhole) {
  std::string file = dir.File("one.tif");
  MarkedPage(4);
  ASSERT_EQ(editor->FileSave(file), 0);
  MarkedPage(6);
  editor->Draw()->Pixel(0, 0, fcBlack);
  ASSERT_TRUE(editor->PictureChanged());
  // With a single page in the file, -1 names that page and the replacement amounts to a full save,
  // so the changed flag is cleared.
  ASSERT_EQ(editor->TIFFReplacePage(file, -1), 0);
  EXPECT_FALSE(editor->PictureChanged());
  EXPECT_EQ(Marks(file), (std::vector<int>{6}));
  // Taking out the last remaining page removes the file itself.
  ASSERT_EQ(editor->TIFFExcludePage(file, -1), 0);
  EXPECT_FALSE(win::FileExists(file));
}

TEST_F(FilesTest, PageCountsByExtension) {
  // The start value 9 proves that count is written in both calls. For .fax the answer is 1 even
  // with an empty stream, so the name decides it, and a refused extension sets count to 0.
  uint32_t count = 9;
  vcl::TMemoryStream empty;
  EXPECT_EQ(editor->ImageCountFromStream(empty, "x.fax", count), 0);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(editor->ImageCountFromStream(empty, "x.png", count), 403);
  EXPECT_EQ(count, 0u);
}

TEST_F(FilesTest, MetafileImportIsTheStartOfTheUndoList) {
  vcl::TMetafile meta;
  meta.SetWidth(10);
  meta.SetHeight(10);
  {
    vcl::TMetafileCanvas canvas(&meta);
    canvas.Brush()->SetColor(vcl::clBlack);
    canvas.FillRect(vcl::Rect(0, 0, 5, 10));
  }
  // The drawing is 10 wide with its left half black. Stretched to 20 x 10, the black part covers
  // columns 0 to 9.
  ASSERT_EQ(editor->FileImportMetafile(&meta, 20, 10, true), 0);
  EXPECT_EQ(Rows(*editor->GetGraphic())[4], "##########..........");
  ASSERT_EQ(editor->Rotate(90), 0);
  ASSERT_EQ(editor->EditUndo(), 0);
  // Undoing the turn leads back to the imported page, and that state counts as unchanged.
  EXPECT_FALSE(editor->PictureChanged());
  EXPECT_EQ(Rows(*editor->GetGraphic())[4], "##########..........");
}

}  // namespace
}  // namespace edtest

namespace edtest {
namespace {

// The coded bytes of every strip of page n of a TIFF file.
std::vector<std::string> RawStrips(const std::string& file, int page) {
  // Pages are numbered from 1 and TIFF directories from 0, hence the page - 1 below. The strips
  // are read without decoding. A file or page that cannot be opened gives an empty list, which the
  // caller must rule out before comparing.
  vcl::TFileStream in(file, win::fmOpenRead);
  UnitQvFaxC::TTiffHandle tif(in, UnitQvFaxC::omRead);
  std::vector<std::string> strips;
  if (!tif || !UnitQvFaxC::TIFFSetDirectory(tif.get(), static_cast<uint32_t>(page - 1))) return strips;
  for (uint32_t i = 0; i < ::TIFFNumberOfStrips(tif.get()); ++i) {
    std::string bytes(static_cast<size_t>(::TIFFRawStripSize(tif.get(), i)), '\0');
    ::TIFFReadRawStrip(tif.get(), i, bytes.data(), static_cast<tmsize_t>(bytes.size()));
    strips.push_back(bytes);
  }
  return strips;
}

// JPEG loses detail, so decoding a page and coding it again would change its bytes and wear the
// picture down with each edit of the file. Equal raw strips show that the page was carried over as
// it was.
TEST_F(FilesTest, UntouchedJpegPagesAreCopiedNotCodedAgain) {
  std::string file = dir.File("mixed.tif");
  MarkedPage(1);
  ASSERT_EQ(editor->FileSave(file), 0);
  // Page 2: a grey photograph coded as JPEG.
  {
    auto photo = vcl::MakeOwned<UnitQvTiff::TTIFFGraphic>();
    photo->NewImage(64, 48, unitQvGraphic::ccGray256, nullptr, 200, 200);
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 64; ++x) photo->GetScanLine(y)[x] = static_cast<uint8_t>((x * 37 + y * 91) ^ (x * y));
    photo->SetCompression(UnitQvTiff::tcJPEG);
    // Opened for reading and writing because the photograph is added behind the page already
    // there. The block closes the stream before the file is read again.
    vcl::TFileStream out(file, win::fmOpenReadWrite);
    ASSERT_EQ(photo->AppendToStream(out), 0);
  }
  std::vector<std::string> before = RawStrips(file, 2);
  ASSERT_FALSE(before.empty());
  MarkedPage(5);
  ASSERT_EQ(editor->TIFFIncludePage(file, 1), 0);
  // The new first page moves the photograph from page 2 to page 3, and the exclusion below moves
  // it back to 2. The coded bytes must be the same at each stop.
  EXPECT_EQ(RawStrips(file, 3), before);
  ASSERT_EQ(editor->TIFFExcludePage(file, 1), 0);
  EXPECT_EQ(RawStrips(file, 2), before);
  EXPECT_EQ(Marks(file).front(), 1);
  auto reader = vcl::MakeOwned<QvFaxEditor>(nullptr);
  EXPECT_EQ(reader->FileOpen(file, 2), 0);
  EXPECT_EQ(reader->PictureWidth(), 64u);
}

}  // namespace
}  // namespace edtest
