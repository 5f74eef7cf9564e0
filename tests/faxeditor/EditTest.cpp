// Whole-page edits on small asymmetric pages: rotation, black and white, resizing; failures keep
// the page; moveable pictures from a BMP file and the clipboard; copying the selection.
#include <cmath>

#include "EditorFixture.h"
#include "win/Files.h"
#include "imaging/UnitQvBmp.h"
#include "support/TestSupport.h"
#include "vcl/Clipbrd.h"
#include "vcl/Streams.h"

namespace edtest {
namespace {

// 5 x 3 and 4 x 2 pages whose every pixel can be told from its neighbours.
auto Asymmetric(int w, int h) {
  // Modulo 3 the sum reduces to x * (1 + y): a column with x divisible by 3 is black in every row,
  // and a row with y % 3 == 2 is black throughout. A 5 x 3 page reads "#..#.", "#..#.", "#####".
  return MakeBWPage(w, h, [](int x, int y) { return (x * 7 + y * 3 + x * y) % 3 == 0; });
}

struct TurnCase {
  const char* name;
  int w, h;
  double angle;
};
class QuarterTurnTest : public EditorTest, public ::testing::WithParamInterface<TurnCase> {};

// (x, y) of the source lands at: 90 -> (h-1-y, x), 180 -> (w-1-x, h-1-y), 270 -> (y, w-1-x).
TEST_P(QuarterTurnTest, EveryRowAndColumnArrivesExactlyOnce) {
  const TurnCase& c = GetParam();
  // In colour each pixel has a value of its own, so a pixel that lands one place off shows up even
  // where the black and white pattern repeats.
  for (bool colour : {false, true}) {
    auto page = colour ? MakeColorPage(c.w, c.h) : Asymmetric(c.w, c.h);
    editor->SetGraphic(page.get());
    ASSERT_EQ(editor->Rotate(c.angle), 0);
    TQvGraphic* out = editor->GetGraphic();
    // The remainder keeps the sign of the angle in C++, hence the added 360: -270 gives 90, and
    // 270 gives 630 % 360 = 270.
    int turn = ((static_cast<int>(c.angle) % 360) + 360) % 360;
    int ew = turn == 180 ? c.w : c.h, eh = turn == 180 ? c.h : c.w;
    ASSERT_EQ(out->GetWidth(), ew);
    ASSERT_EQ(out->GetHeight(), eh);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        // For 5 x 3 turned by 90, source (4, 0) is expected at (3 - 1 - 0, 4) = (2, 4), the bottom
        // right corner of the 3 x 5 result.
        int dx = turn == 90 ? c.h - 1 - y : turn == 180 ? c.w - 1 - x : y;
        int dy = turn == 90 ? x : turn == 180 ? c.h - 1 - y : c.w - 1 - x;
        ASSERT_EQ(out->GetRGB(dx, dy), page->GetRGB(x, y)) << "source " << x << "," << y << " colour " << colour;
      }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, QuarterTurnTest,
                         ::testing::Values(TurnCase{"Odd90", 5, 3, 90}, TurnCase{"Odd180", 5, 3, 180},
                                           TurnCase{"Odd270", 5, 3, 270}, TurnCase{"Even90", 4, 2, 90},
                                           TurnCase{"Even180", 4, 2, 180}, TurnCase{"Even270", 6, 4, 270},
                                           TurnCase{"Minus90", 6, 4, -270}, TurnCase{"Blocks90", 16, 8, 90},
                                           TurnCase{"Blocks270", 24, 16, 270}, TurnCase{"Blocks180", 16, 8, 180}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EditorTest, RotationSizesFollowTheTurnedCorners) {
  ASSERT_EQ(editor->FileNew(1728, 1100, false), 0);
  ASSERT_EQ(editor->Rotate(90), 0);
  EXPECT_EQ(editor->PictureWidth(), 1100u);
  EXPECT_EQ(editor->PictureHeight(), 1728u);
  // A fresh page is needed because the first turn left a 1100 x 1728 one. At 45 degrees each side
  // spans (1728 + 1100) * 0.7071, about 1999.7, and 1999 is expected.
  ASSERT_EQ(editor->FileNew(1728, 1100, false), 0);
  editor->Draw()->Rectangle(0, 0, 1728, 1100, lsSolid, fcBlack, fcBlack);
  ASSERT_EQ(editor->Rotate(45), 0);
  EXPECT_EQ(editor->PictureWidth(), 1999u);
  EXPECT_EQ(editor->PictureHeight(), 1999u);
  // The corner triangles come from outside the page: white.
  uint32_t r, g, b;
  editor->Draw()->GetPixelColor(0, 0, r, g, b);
  EXPECT_EQ(r, 255u);
  editor->Draw()->GetPixelColor(999, 999, r, g, b);
  EXPECT_EQ(r, 0u);
}

TEST_F(EditorTest, RotateZeroKeepsThePixelsAndStillRecordsAStep) {
  auto page = Asymmetric(5, 3);
  ASSERT_EQ(editor->FileNew(5, 3, false), 0);
  editor->SetGraphic(page.get());
  // A turn by 0 is not skipped as a no-op. Other tests rely on this: they call Rotate(0) to get a
  // page handed over by SetGraphic into the undo record.
  ASSERT_EQ(editor->Rotate(0), 0);
  EXPECT_EQ(Rows(*editor->GetGraphic()), Rows(*page));
  EXPECT_EQ(editor->EditUndoText(), "Rotate");
}

TEST_F(EditorTest, ConvertToBWHalftonesColourAndKeepsSizeAndResolution) {
  auto page = vcl::MakeOwned<TQvGraphic>();
  page->NewImage(16, 8, unitQvGraphic::ccTrueColor, nullptr, 200, 100);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 16; ++x) page->SetRGB(x, y, x < 4 ? 0 : x < 8 ? 0xFFFFFF : 0x808080);
  ASSERT_EQ(editor->FileNew(16, 8, false), 0);
  editor->SetGraphic(page.get());
  ASSERT_EQ(editor->Rotate(0), 0);  // records the colour page
  ASSERT_EQ(editor->ConvertToBW(), 0);
  TQvGraphic* out = editor->GetGraphic();
  EXPECT_EQ(out->ColorCount, unitQvGraphic::ccBW);
  EXPECT_EQ(out->GetWidth(), 16);
  EXPECT_EQ(out->GetYDotsPerInch(), 100);
  std::vector<std::string> rows = Rows(*out);
  // Columns 8 to 15 hold 8 x 8 = 64 grey pixels. An even dither blackens about 32, and the bounds
  // allow a quarter to three quarters without fixing the pattern.
  int greyBlack = 0;
  for (const std::string& row : rows) {
    EXPECT_EQ(row.substr(0, 8), "####....");  // pure black and white stay pure
    for (char c : row.substr(8)) greyBlack += c == '#';
  }
  EXPECT_GT(greyBlack, 16);  // mid grey is dithered, not thresholded to one colour
  EXPECT_LT(greyBlack, 48);
  ASSERT_EQ(editor->EditUndo(), 0);
  EXPECT_EQ(editor->GetGraphic()->ColorCount, unitQvGraphic::ccTrueColor);
}

TEST_F(EditorTest, PictureResizeCropsOrExtendsWithWhite) {
  auto page = Asymmetric(5, 3);
  editor->SetGraphic(page.get());
  // Both directions at once: two columns are added on the right and the third row is dropped. The
  // kept pixels stay unscaled at the top left, so row 0 becomes "#..#." plus "..".
  ASSERT_EQ(editor->PictureResize(7, 2, false), 0);
  std::vector<std::string> rows = Rows(*editor->GetGraphic());
  std::vector<std::string> src = Rows(*page);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], src[0] + "..");
  EXPECT_EQ(rows[1], src[1] + "..");
}

TEST_F(EditorTest, FailingEditsKeepThePage) {
  auto page = Asymmetric(5, 3);
  editor->SetGraphic(page.get());
  std::vector<std::string> before = Rows(*editor->GetGraphic());
  EXPECT_EQ(editor->Rotate(NAN), -10);
  EXPECT_EQ(editor->Rotate(INFINITY), -10);
  EXPECT_NE(editor->PictureResize(0, 3, false), 0);
  EXPECT_NE(editor->PictureResize(0xFFFFFFFFu, 0x80000000u, true), 0);
  // Under this cap even the 3 x 5 result of turning the small page cannot be allocated. The cap is
  // not part of the editor, so it must be raised again or later tests would run under it.
  win::SetBitmapMemoryCap(8);
  EXPECT_NE(editor->Rotate(90), 0);
  EXPECT_NE(editor->ConvertToBW(), 0);
  EXPECT_NE(editor->FileNew(100, 100, false), 0);
  win::SetBitmapMemoryCap(uint64_t{1} << 30);
  EXPECT_EQ(Rows(*editor->GetGraphic()), before);
  EXPECT_EQ(vcl::Screen().Cursor(), vcl::crDefault);  // the hourglass went back on every exit
}

// A host may keep the pointer GetGraphic gives; every whole-page edit makes its new page in
// that same object.
struct KeptPageCase {
  const char* name;
  int32_t (*edit)(QvFaxEditor&);
  int width, height;
  bool colour;  // the kept page is still true colour
};
class KeptPageTest : public EditorTest, public ::testing::WithParamInterface<KeptPageCase> {};

TEST_P(KeptPageTest, APointerFromGetGraphicShowsTheNewPage) {
  const KeptPageCase& c = GetParam();
  auto start = MakeColorPage(5, 3);
  ASSERT_EQ(editor->FileNew(5, 3, false), 0);
  editor->SetGraphic(start.get());
  TQvGraphic* kept = editor->GetGraphic();
  ASSERT_EQ(c.edit(*editor), 0);
  EXPECT_EQ(editor->GetGraphic(), kept);
  EXPECT_EQ(kept->GetWidth(), c.width);
  EXPECT_EQ(kept->GetHeight(), c.height);
  EXPECT_EQ(kept->ColorCount == unitQvGraphic::ccTrueColor, c.colour);
  // The undo goes back into the same object too.
  ASSERT_EQ(editor->EditUndo(), c.name == std::string("FileNew") ? 412 : 0);
  // This holds for FileNew too, whose undo is refused with 412: a refusal must not swap the object
  // either.
  EXPECT_EQ(editor->GetGraphic(), kept);
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeptPageTest,
    ::testing::Values(
        KeptPageCase{"FileNew", [](QvFaxEditor& e) { return e.FileNew(8, 4, true); }, 8, 4, false},
        KeptPageCase{"ConvertToBW", [](QvFaxEditor& e) { return e.ConvertToBW(); }, 5, 3, false},
        KeptPageCase{"Rotate", [](QvFaxEditor& e) { return e.Rotate(90); }, 3, 5, true},
        KeptPageCase{"PictureResize", [](QvFaxEditor& e) { return e.PictureResize(7, 2, true); }, 7, 2, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EditorTest, EmptyEditorRefusesEditsInTheOrderOfTheirTests) {
  EXPECT_EQ(editor->ConvertToBW(), 413);
  EXPECT_EQ(editor->Rotate(90), 413);
  EXPECT_EQ(editor->PictureResize(1, 1, true), 413);
  // The file type is tested before the page: .png gives 402 although there is no page, while .bmp
  // gets past that test to 413. EditPasteAt looks at the clipboard first, emptied by the fixture,
  // hence 411.
  EXPECT_EQ(editor->InsertPictureAt(0, 0, "x.png"), 402);
  EXPECT_EQ(editor->InsertPictureAt(0, 0, "x.bmp"), 413);
  EXPECT_EQ(editor->EditPasteAt(0, 0), 411);
  EXPECT_EQ(editor->EditCopy(), 413);
  EXPECT_EQ(editor->Print(pmFullPage, "t"), 413);
  ASSERT_EQ(editor->FileNew(10, 10, false), 0);
  // Now there is a page and the zoom refuses. The test creates no x.bmp, yet the answer is 415, so
  // the zoom is tested before the file is opened.
  editor->SetZoom(50);
  EXPECT_EQ(editor->InsertPictureAt(0, 0, "x.bmp"), 415);
}

class PasteTest : public EditorTest {
 protected:
  // Puts a w x h picture, black with a white first column, on the clipboard.
  void ClipPicture(int w, int h) {
    // The white column marks the left edge, so the tests can tell where a picture starts and how
    // far it was stretched; a row 4 wide reads ".###".
    auto pic = MakeBWPage(w, h, [](int x, int) { return x != 0; });
    vcl::Clipboard()->Assign(pic.get());
  }
};

TEST_F(PasteTest, PastedPictureMustFitAndOnlyTextGives411) {
  ASSERT_EQ(editor->FileNew(1728, 200, false), 0);
  vcl::Clipboard()->SetAsText("text");
  EXPECT_EQ(editor->EditPasteAt(0, 0), 411);
  ClipPicture(100, 100);
  // 1650 + 100 = 1750 passes the page width of 1728 and is refused; 1628 + 100 = 1728 touches the
  // edge exactly and is accepted. Right is exclusive, hence 1728 below.
  EXPECT_EQ(editor->EditPasteAt(1650, 0), 417);
  EXPECT_EQ(editor->EditPasteAt(1628, 0), 0);
  EXPECT_EQ(editor->MouseAction(), maSelect);
  EXPECT_TRUE(editor->Selection()->IsActive());
  EXPECT_EQ(editor->Selection()->Right(), 1728u);
  EXPECT_EQ(editor->EditUndoText(), "Paste Picture");
}

TEST_F(PasteTest, MovingThePastedPictureRestoresWhatLayUnderItAndUndoGoesBack) {
  auto page = MakeBWPage(60, 40, [](int x, int y) { return (x + y) % 5 == 0; });
  ASSERT_EQ(editor->FileNew(60, 40, false), 0);
  editor->SetGraphic(page.get());
  ASSERT_EQ(editor->Rotate(0), 0);  // records the page
  ClipPicture(10, 10);  // 9 pixels or more, so (Left + 5, Top + 5) is inside the band
  ASSERT_EQ(editor->EditPasteAt(5, 5), 0);
  // The arguments are the new top left corner, not a distance.
  ASSERT_EQ(editor->Selection()->RubberbandMove(30, 20), 0);
  TQvGraphic* out = editor->GetGraphic();
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 60; ++x) {
      // Outside the new 10 x 10 square every pixel must equal the page, including the old square
      // from (5, 5) to (14, 14), which the paste had covered.
      bool inNew = x >= 30 && x < 40 && y >= 20 && y < 30;
      uint32_t expected = inNew ? (x == 30 ? 0xFFFFFF : 0) : page->GetRGB(x, y);
      ASSERT_EQ(out->GetRGB(x, y) & 0xFFFFFF, expected & 0xFFFFFF) << x << "," << y;
    }
  EXPECT_EQ(editor->Selection()->Left(), 30u);
  // One undo takes back the paste and the move together.
  ASSERT_EQ(editor->EditUndo(), 0);
  EXPECT_EQ(Rows(*editor->GetGraphic()), Rows(*page));
}

TEST_F(PasteTest, ResizingThePastedPictureStretchesIt) {
  ASSERT_EQ(editor->FileNew(60, 40, false), 0);
  ClipPicture(4, 4);
  ASSERT_EQ(editor->EditPasteAt(10, 10), 0);
  EXPECT_EQ(editor->Selection()->RubberbandResize(100, 5), -10);
  ASSERT_EQ(editor->Selection()->RubberbandResize(8, 8), 0);
  std::vector<std::string> rows = Rows(*editor->GetGraphic());
  // At twice the size the white column covers x = 10 and 11, and black runs from 12 to 17. The
  // substring starts at column 8, so two page pixels come first and make four leading dots.
  EXPECT_EQ(rows[10].substr(8, 22), "....######............");
  EXPECT_EQ(rows[17].substr(10, 8), "..######");
  EXPECT_EQ(rows[18].substr(10, 8), "........");
}

TEST_F(PasteTest, ARefusedPictureLeavesTheFloatingPictureAlone) {
  auto page = MakeBWPage(60, 40, [](int x, int) { return x % 2 == 0; });
  editor->SetGraphic(page.get());
  ClipPicture(10, 10);
  ASSERT_EQ(editor->EditPasteAt(0, 0), 0);
  ClipPicture(50, 50);
  // 50 rows do not fit the page's 40. The refusal must leave both the floating picture and the
  // pixels saved under it untouched, or the move below would put back a wrong background.
  EXPECT_EQ(editor->EditPasteAt(0, 0), 417);
  ASSERT_EQ(editor->Selection()->RubberbandMove(20, 0), 0);
  // The old place shows the page again, not the refused picture.
  EXPECT_EQ(Rows(*editor->GetGraphic())[5].substr(0, 10), Rows(*page)[5].substr(0, 10));
}

TEST_F(PasteTest, ALineDrawnAfterAPasteIsNotUndoneByMovingThePicture) {
  ASSERT_EQ(editor->FileNew(60, 40, false), 0);
  ClipPicture(10, 10);
  ASSERT_EQ(editor->EditPasteAt(5, 5), 0);
  editor->Draw()->Line(0, 8, 60, 8, lsSolid, fcBlack);  // through the picture's place, no redraw
  EXPECT_EQ(editor->Selection()->RubberbandMove(30, 20), -1);  // the picture is part of the page now
  // Column 5 was the white edge of the picture. It is black now, which shows that the line
  // survived and nothing was put back over it.
  EXPECT_EQ(Rows(*editor->GetGraphic())[8], std::string(60, '#'));
}

TEST_F(PasteTest, CopyNeedsABandWithArea) {
  auto page = Asymmetric(40, 30);
  editor->SetGraphic(page.get());
  EXPECT_EQ(editor->EditCopy(), 410);  // drag mode
  editor->SetMouseAction(maSelect);
  vcl::MouseDownAt(editor.get(), vcl::mbLeft, {vcl::ssLeft}, 3, 2);
  // Straight down: 18 rows high but no width, so there is nothing to copy yet. The drag then ends
  // at (13, 9), giving 13 - 3 = 10 by 9 - 2 = 7, with the end point exclusive.
  vcl::MouseMoveAt(editor.get(), {vcl::ssLeft}, 3, 20);
  EXPECT_FALSE(editor->CanCopy());  // no width
  vcl::MouseMoveAt(editor.get(), {vcl::ssLeft}, 13, 9);
  vcl::MouseUpAt(editor.get(), vcl::mbLeft, {}, 13, 9);
  EXPECT_TRUE(editor->CanCopy());
  ASSERT_EQ(editor->EditCopy(), 0);
  auto copy = vcl::MakeOwned<TQvGraphic>();
  copy->Assign(vcl::Clipboard());
  ASSERT_EQ(copy->GetWidth(), 10);
  ASSERT_EQ(copy->GetHeight(), 7);
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 10; ++x) ASSERT_EQ(copy->GetRGB(x, y) & 0xFFFFFF, page->GetRGB(x + 3, y + 2) & 0xFFFFFF);
}

TEST_F(PasteTest, CopyOfAnAreaThatScalesToNothingFailsAndKeepsTheClipboard) {
  ASSERT_EQ(editor->FileNew(100, 100, false), 0);
  editor->SetZoom(300);
  // Select mode must come first: Band casts the current mouse handler and returns null if it is of
  // another type.
  editor->SetMouseAction(maSelect);
  vcl::Clipboard()->SetAsText("keep");
  // At 300 percent one window pixel is a third of a page pixel, which comes to no whole pixel.
  // EditCopy has to find this out before it touches the clipboard, so the text survives.
  Band(*editor)->SelectionAreaDraw(10, 10, 11, 11, false);
  EXPECT_EQ(editor->EditCopy(), 410);
  EXPECT_EQ(vcl::Clipboard()->AsText(), "keep");
}

TEST_F(EditorTest, InsertPictureStampsTheFirstPageOfABmpFile) {
  qvtest::TempDir dir;
  // The diagonal differs from its mirror image top to bottom, so a picture read upside down would
  // show "...#.." in row 12 instead of row 15.
  auto pic = MakeBWPage(6, 4, [](int x, int y) { return x == y; });
  auto bmp = vcl::MakeOwned<UnitQvBmp::TBitmapGraphic>();
  bmp->Assign(pic.get());
  {
    vcl::TFileStream out(dir.File("p.bmp"), win::fmCreate);
    bmp->SaveToStream(out);
  }
  ASSERT_EQ(editor->FileNew(20, 20, false), 0);
  EXPECT_EQ(editor->InsertPictureAt(0, 0, dir.File("missing.bmp")), -97);
  ASSERT_EQ(editor->InsertPictureAt(10, 12, dir.File("p.bmp")), 0);
  std::vector<std::string> rows = Rows(*editor->GetGraphic());
  EXPECT_EQ(rows[12].substr(10, 6), "#.....");
  EXPECT_EQ(rows[15].substr(10, 6), "...#..");
  EXPECT_EQ(editor->EditUndoText(), "Insert Picture");
  EXPECT_TRUE(editor->PictureChanged());
}

}  // namespace
}  // namespace edtest
