// Text and drawing tools on a small page, pixel-exact where the rules fix the pixels and by
// properties (ink inside the box, line bands) where the font decides.
#include "EditorFixture.h"

namespace edtest {
namespace {

// Fixture for the drawing tools: a blank 40 x 30 page, small enough to compare as text, with # for
// ink and a dot for none.
class ToolsTest : public EditorTest {
 protected:
  void SetUp() override {
    EditorTest::SetUp();
    ASSERT_EQ(editor->FileNew(40, 30, false), 0);
  }
  // Returns a copy of the page as it is now, so a test has to call it again after each drawing.
  std::vector<std::string> Page() { return Rows(*editor->GetGraphic()); }
  // Rows that hold ink between columns a and b.
  std::vector<int> InkRows() {
    std::vector<int> rows;
    auto page = Page();
    // Looks at the full width of each row. The rows come out in ascending order, and an empty list
    // means a page without ink.
    for (int y = 0; y < static_cast<int>(page.size()); ++y)
      if (page[y].find('#') != std::string::npos) rows.push_back(y);
    return rows;
  }
};

// From 10 to 20 the outline covers 11 columns and rows, both ends included. With a fill the right
// and bottom edges are left out, so ink ends at 19 and row 20 stays blank.
TEST_F(ToolsTest, OutlineRectangleCoversTheLastColumnAndRowAFilledOneDoesNot) {
  editor->Draw()->Rectangle(10, 10, 20, 20, lsSolid, fcBlack, fcTransparent);
  auto page = Page();
  EXPECT_EQ(page[10].substr(10, 11), "###########");
  EXPECT_EQ(page[15].substr(10, 11), "#.........#");
  EXPECT_EQ(page[20].substr(10, 11), "###########");
  // A new page removes the outline, which would otherwise supply the ink in column and row 20.
  ASSERT_EQ(editor->FileNew(40, 30, false), 0);
  editor->Draw()->Rectangle(10, 10, 20, 20, lsSolid, fcBlack, fcBlack);
  page = Page();
  EXPECT_EQ(page[10].substr(10, 11), "##########.");
  EXPECT_EQ(page[19].substr(10, 11), "##########.");
  EXPECT_EQ(page[20], std::string(40, '.'));
  EXPECT_EQ(editor->EditUndoText(), "Draw Rectangle");
  EXPECT_TRUE(editor->PictureChanged());
}

TEST_F(ToolsTest, ATransparentLineUsesTheCanvasPenOneInside) {
  editor->Draw()->Rectangle(2, 2, 8, 8, lsSolid, fcBlack, fcTransparent);  // pen black now
  // With a transparent line the outline takes the pen left by the call above and shrinks by one on
  // each side: the box 10 to 16 gives ink in columns 11 to 14, and 2 to 8 gives rows 3 to 6.
  editor->Draw()->Rectangle(10, 2, 16, 8, lsSolid, fcTransparent, fcWhite);
  auto page = Page();
  EXPECT_EQ(page[2].substr(10, 7), ".......");
  EXPECT_EQ(page[3].substr(10, 7), ".####..");
  EXPECT_EQ(page[6].substr(10, 7), ".####..");
  EXPECT_EQ(page[7].substr(10, 7), ".......");
}

TEST_F(ToolsTest, BadRectanglesDrawNothing) {
  // The three cases are a left edge beyond the right one, a right edge of 41 on a page 40 wide,
  // and a bottom of 31 on a page 30 high. Such boxes are refused whole, not clipped.
  for (auto r : std::vector<std::array<uint32_t, 4>>{{20, 5, 10, 8}, {0, 0, 41, 5}, {0, 0, 5, 31}}) {
    editor->Draw()->Rectangle(r[0], r[1], r[2], r[3], lsSolid, fcBlack, fcBlack);
    EXPECT_TRUE(InkRows().empty());
  }
  editor->Draw()->Rectangle(0, 0, 5, 5, lsSolid, fcTransparent, fcTransparent);
  EXPECT_TRUE(InkRows().empty());
  // Covers all four calls: a drawing that is refused or has no visible colour must not leave an
  // undo step.
  EXPECT_FALSE(editor->CanUndo());
}

TEST_F(ToolsTest, LinesLeaveTheirEndPixelAndDashesShowGaps) {
  editor->Draw()->Line(0, 29, 29, 0, lsSolid, fcBlack);
  auto page = Page();
  EXPECT_EQ(page[29][0], '#');
  EXPECT_EQ(page[1][28], '#');
  EXPECT_EQ(page[0][29], '.');
  editor->Draw()->Line(0, 5, 40, 5, lsDash, fcBlack);
  std::string row = Page()[5];
  // Only 18 columns are compared, because the diagonal drawn before crosses row 5 at column 24 (24
  // + 5 = 29) and would fill a gap there.
  EXPECT_EQ(row.substr(0, 18), "#########...###...");  // 9 on, 3 off, 3 on, 3 off, ...
  EXPECT_EQ(editor->EditUndoText(), "Draw Line");
}

TEST_F(ToolsTest, PixelsHaveNoUndoAndNothingHappensOffThePage) {
  editor->Draw()->Pixel(3, 4, fcBlack);
  editor->Draw()->Pixel(40, 4, fcBlack);
  editor->Draw()->Pixel(5, 5, fcTransparent);
  // Of the three calls only the first leaves ink: column 40 is one past the page, and the
  // transparent colour draws nothing.
  EXPECT_EQ(InkRows(), std::vector<int>{4});
  EXPECT_FALSE(editor->CanUndo());
  EXPECT_TRUE(editor->PictureChanged());
  // Starting at 9 shows that the call writes the values itself. Off the page it gives zeros, the
  // same answer as for a black pixel, so a caller has to check the range first.
  uint32_t r = 9, g = 9, b = 9;
  editor->Draw()->GetPixelColor(3, 4, r, g, b);
  EXPECT_EQ(r + g + b, 0u);
  editor->Draw()->GetPixelColor(40, 0, r, g, b);
  EXPECT_EQ(r + g + b, 0u);
  editor->Draw()->GetPixelColor(0, 0, r, g, b);
  EXPECT_EQ(r, 255u);
}

// Fixture for text: a larger page and a 12 point font. Glyph shapes depend on the installed font,
// so the tests measure widths and heights and fix few pixels outright.
class TextTest : public EditorTest {
 protected:
  void SetUp() override {
    EditorTest::SetUp();
    ASSERT_EQ(editor->FileNew(400, 200, false), 0);
    editor->Text()->Font()->SetSize(12);
  }
  // The first column with ink, or -1.
  int FirstInkColumn() {
    auto rows = Rows(*editor->GetGraphic());
    int first = -1;
    for (const auto& row : rows) {
      size_t at = row.find('#');
      if (at != std::string::npos && (first < 0 || static_cast<int>(at) < first)) first = static_cast<int>(at);
    }
    return first;
  }
  // The left edge of the ink of "I" written at x, for an alignment.
  int InkStart(TAlignmentHorz align, int right) {
    // Each call starts on a blank page, so the first ink found belongs to this "I". A right edge
    // of -1 asks for a box fitted to the text.
    EXPECT_EQ(editor->FileNew(400, 200, false), 0);
    editor->Text()->SetAlignmentHorz(align);
    EXPECT_EQ(editor->Text()->WriteLine(100, 50, right, -1, "I"), 0);
    return FirstInkColumn();
  }
};

TEST_F(TextTest, TheFontIsBlackEighteenPointsAtCreation) {
  // A fresh editor is needed because the fixture has already set its own font to 12.
  auto fresh = vcl::MakeOwned<QvFaxEditor>(nullptr);
  EXPECT_EQ(fresh->Text()->Font()->Size(), 18);
  EXPECT_EQ(fresh->Text()->Font()->Color(), vcl::clBlack);
  ASSERT_EQ(fresh->FileNew(100, 100, false), 0);
  EXPECT_EQ(fresh->Text()->CalcHeight("x"), fresh->Text()->CalcFontHeight());  // height ignores the text
}

TEST_F(TextTest, AlignmentMovesTheStartByTheRoundedHalfToEvenRest) {
  int width = editor->Text()->CalcWidth("I");
  int left = InkStart(ahLeftJustify, -1);
  ASSERT_GE(left, 100);
  // The blank columns between the start of the text and the ink of the "I". They depend on the
  // font, so each expected value below adds them.
  int bearing = left - 100;
  EXPECT_EQ(InkStart(ahRightJustify, -1), 100 + bearing);  // a fitted box starts at X
  EXPECT_EQ(InkStart(ahCenter, -1), 100 + bearing);
  // The rest is the box width less the text width. Centring moves the start by half of it, here 10
  // / 2 = 5, and right alignment by all of it.
  EXPECT_EQ(InkStart(ahCenter, 100 + width + 10), 105 + bearing);
  EXPECT_EQ(InkStart(ahCenter, 100 + width + 5), 102 + bearing);  // 2.5 rounds to 2
  EXPECT_EQ(InkStart(ahCenter, 100 + width + 7), 104 + bearing);  // 3.5 rounds to 4
  EXPECT_EQ(InkStart(ahRightJustify, 100 + width + 7), 107 + bearing);
}

TEST_F(TextTest, WriteLineClipsToItsBoxAndRefusesBadBoxes) {
  // Only -1 stands for a fitted edge, so -2 fails as a bad box. Empty text succeeds without
  // drawing and leaves no undo step.
  EXPECT_EQ(editor->Text()->WriteLine(10, 10, -2, -1, "x"), -1);
  EXPECT_EQ(editor->Text()->WriteLine(10, 10, -1, -1, ""), 0);
  EXPECT_FALSE(editor->CanUndo());
  ASSERT_EQ(editor->Text()->WriteLine(10, 10, 30, 20, "WWWWWWWW"), 0);
  auto rows = Rows(*editor->GetGraphic());
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 400; ++x)
      if (rows[y][x] == '#') {
        ASSERT_TRUE(x >= 10 && x < 30 && y >= 10 && y < 20) << x << "," << y;
      }
  EXPECT_EQ(editor->EditUndoText(), "Write Line Text");
}

TEST_F(TextTest, MemoWrapsAtSpacesAndBreaksOnlyAtCrLf) {
  int lineHeight = editor->Text()->CalcFontHeight();
  int firstWord = editor->Text()->CalcWidth("abc ") - editor->Text()->CalcWidth("");
  ASSERT_EQ(editor->Text()->WriteMemo(10, 10, 10 + firstWord + 2, -1, "abc def"), 0);
  std::vector<int> ink = [&] {
    std::vector<int> rows;
    auto page = Rows(*editor->GetGraphic());
    for (int y = 0; y < 200; ++y)
      if (page[y].find('#') != std::string::npos) rows.push_back(y);
    return rows;
  }();
  ASSERT_FALSE(ink.empty());
  EXPECT_GE(ink.back(), 10 + lineHeight);  // the second word went to the next line
  EXPECT_LT(ink.back(), 10 + 2 * lineHeight);

  EXPECT_EQ(editor->EditUndoText(), "Write Memo Text");

  // The page after writing memos at (10, y) with a bottom.
  auto written = [&](std::vector<std::pair<int, std::string>> memos, int32_t bottom) {
    EXPECT_EQ(editor->FileNew(400, 200, false), 0);
    for (auto& [y, text] : memos) EXPECT_EQ(editor->Text()->WriteMemo(10, y, 390, bottom, text), 0);
    return Rows(*editor->GetGraphic());
  };
  const int second = 10 + lineHeight;
  // CR LF starts the next line at the left edge, exactly where a memo of its own would be.
  EXPECT_EQ(written({{10, "abc\r\ndef"}}, -1), written({{10, "abc"}, {second, "def"}}, -1));
  // A lone LF or CR breaks nothing: the text stays on the first line.
  for (const char* lone : {"abc\ndef", "abc\rdef"}) {
    auto page = written({{10, lone}}, -1);
    for (int y = second; y < 200; ++y) ASSERT_EQ(page[y].find('#'), std::string::npos) << lone << " row " << y;
  }
  // A line whose bottom reaches the box's bottom is not drawn (the test is >=).
  EXPECT_EQ(written({{10, "abc\r\ndef"}}, second + lineHeight), written({{10, "abc"}}, -1));
  EXPECT_NE(written({{10, "abc\r\ndef"}}, second + lineHeight + 1), written({{10, "abc"}}, -1));
}

// A word wider than the box is cut after as many code points as fit, and the cut code points
// go on as further text (a CR LF after the word still breaks only after its first line).
TEST_F(TextTest, AWordWiderThanTheBoxIsCutAfterTheCodePointsThatFit) {
  const std::string e = "\xC3\xA9";  // two bytes
  auto repeat = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += e;
    return s;
  };
  const int advance = editor->Text()->CalcWidth(e + e) - editor->Text()->CalcWidth(e);
  ASSERT_GT(advance, 0);
  const int perLine = 5;
  const uint32_t right = 10 + perLine * advance + advance / 2;
  auto memo = [&](const std::string& text) {
    EXPECT_EQ(editor->FileNew(400, 300, false), 0);
    EXPECT_EQ(editor->Text()->WriteMemo(10, 10, right, -1, text), 0);
    return Rows(*editor->GetGraphic());
  };
  const std::string lines = repeat(perLine) + "\r\n" + repeat(perLine) + "\r\n" + repeat(perLine) + "\r\n" + repeat(2);
  EXPECT_EQ(memo(repeat(3 * perLine + 2)), memo(lines));
  const std::string afterCut = repeat(perLine) + "\r\n" + repeat(perLine) + "\r\n" + repeat(3) + "ab";
  EXPECT_EQ(memo(repeat(2 * perLine + 3) + "\r\nab"), memo(afterCut));
}

TEST_F(TextTest, AMemoBoxNarrowerThanACharacterFailsWithoutDrawing) {
  // The box is 1 pixel wide: valid, but no character fits, which gives -1. A right or bottom edge
  // before the start is a bad box and gives -10.
  EXPECT_EQ(editor->Text()->WriteMemo(10, 10, 11, -1, "wide words"), -1);
  EXPECT_EQ(FirstInkColumn(), -1);
  EXPECT_EQ(editor->Text()->WriteMemo(10, 10, 5, -1, "x"), -10);
  EXPECT_EQ(editor->Text()->WriteMemo(10, 10, 50, 5, "x"), -10);
}

TEST_F(TextTest, TextTakesTheBrushTheCanvasKeeps) {
  // FileNew leaves a white brush: text cells are white on a black page region.
  editor->Draw()->Rectangle(0, 0, 400, 200, lsSolid, fcBlack, fcBlack);  // brush black now
  // Black text on black cells cannot be seen, so the unbroken ink in row 12 shows that the cells
  // took the black brush. White cells would have left gaps.
  ASSERT_EQ(editor->Text()->WriteLine(10, 10, 60, 40, "."), 0);
  auto rows = Rows(*editor->GetGraphic());
  EXPECT_EQ(rows[12].substr(10, 50), std::string(50, '#'));  // black brush: the box stays black
}

}  // namespace
}  // namespace edtest
