// The rubber band on the window: drawn and erased without a trace, its pixels, hit tests and
// handles, the no-crossing rule, reporting in page pixels, and the drag mode with its cursors.
#include "EditorFixture.h"
#include "vcl/Clipbrd.h"

namespace edtest {
namespace {

using namespace UnitQvSelection;

// Fixture for the band tests: a patterned 300 x 250 page in a 200 x 150 window, in select mode.
// Band() relies on that mode, and the reports list holds what the selection event delivers from
// the end of the setup on.
class BandTest : public EditorTest {
 protected:
  void SetUp() override {
    EditorTest::SetUp();
    editor->SetBounds(0, 0, 200, 150);
    // The pattern gives blocks 3 wide and 2 high, shifted from row to row. On a plain page a strip
    // restored from the wrong place would look right, so the byte comparisons below need it.
    auto page = MakeBWPage(300, 250, [](int x, int y) { return (x / 3 + y / 2) % 4 == 0; });
    ASSERT_EQ(editor->FileNew(300, 250, false), 0);
    editor->SetGraphic(page.get());
    editor->SetMouseAction(maSelect);
    // Hooked up after the mode is set, so that reports begins with the tests' own actions.
    editor->OnSelectionChange = [this](vcl::TObject* s, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
      reports.push_back({a, b, c, d});
      sender = s;
    };
    Pump();
  }
  // One press, one move and one release. The single move matters, because each move while the
  // button is down adds a report.
  void Drag(int x0, int y0, int x1, int y1) {
    vcl::MouseDownAt(editor.get(), vcl::mbLeft, {vcl::ssLeft}, x0, y0);
    vcl::MouseMoveAt(editor.get(), {vcl::ssLeft}, x1, y1);
    vcl::MouseUpAt(editor.get(), vcl::mbLeft, {}, x1, y1);
  }
  // Left, top, right, bottom of each report in page pixels, in order of arrival.
  std::vector<std::array<uint32_t, 4>> reports;
  vcl::TObject* sender = nullptr;
};

TEST_F(BandTest, DrawnAndErasedBandsLeaveTheWindowByteIdentical) {
  // Scrolled by uneven amounts, so window and page coordinates differ and mixing them up would
  // leave a trace. The Pump comes before the snapshot, so that the repaint from scrolling is
  // already part of it.
  editor->HorzScrollBar().SetPosition(37);
  editor->VertScrollBar().SetPosition(11);
  Pump();
  std::vector<uint32_t> before = Surface(*editor);
  TRubberbandMouseHandler* band = Band(*editor);
  // Both kinds of band run against the same snapshot, so anything the plain band leaves behind
  // would also fail the handled round.
  for (bool handled : {false, true}) {
    band->SelectionAreaDraw(40, 20, 150, 90, handled);
    EXPECT_NE(Surface(*editor), before);
    band->ClearSelection();
    EXPECT_EQ(Surface(*editor), before) << "handled " << handled;
  }
  // A band reaching beyond the display copy and under the scroll bars.
  band->SelectionAreaDraw(250, 200, 320, 270, true);
  band->ClearSelection();
  EXPECT_EQ(Surface(*editor), before);
}

TEST_F(BandTest, TheBandIsABlueDottedOutlineWithWhiteGapsAndEightHandles) {
  Band(*editor)->SelectionAreaDraw(10, 10, 60, 40, true);
  int blue = 0, white = 0;
  for (int x = 10; x <= 60; ++x) {
    win::COLORREF c = WindowPixel(*editor, x, 10);
    blue += c == win::RGB(0, 0, 255);
    white += c == 0xFFFFFF;
  }
  EXPECT_GT(blue, 20);
  EXPECT_GT(white, 10);
  // Columns 10 to 60 inclusive are 51 pixels, so the sum proves that no third colour, such as the
  // page's black, shows through the top edge.
  EXPECT_EQ(blue + white, 51);
  // Five of the eight handles, sampled two pixels inside the outline: 35 is the middle of 10 and
  // 60, and 25 the middle of 10 and 40.
  for (auto [x, y] : std::vector<std::pair<int, int>>{{12, 12}, {35, 12}, {58, 38}, {12, 25}, {58, 25}})
    EXPECT_EQ(WindowPixel(*editor, x, y), win::RGB(0, 0, 255)) << x << "," << y;
  // The setters' colours show only in the getters until the next drawing.
  Band(*editor)->SetForegroundColor(vcl::clRed);
  EXPECT_EQ(Band(*editor)->GetForegroundColor(), vcl::clRed);
  // Drawing puts the blue back, so a colour set beforehand is lost, not used.
  Band(*editor)->DrawBand();
  EXPECT_EQ(Band(*editor)->GetForegroundColor(), static_cast<vcl::TColor>(win::RGB(0, 0, 255)));
}

TEST_F(BandTest, TheBandSurvivesARepaint) {
  Band(*editor)->SelectionAreaDraw(10, 10, 60, 40, false);
  std::vector<uint32_t> shown = Surface(*editor);
  editor->Invalidate();
  // The paint has to lay the band over the freshly drawn page by itself, since nothing calls the
  // band again before the comparison.
  Pump();
  EXPECT_EQ(Surface(*editor), shown);
}

// The press point (80, 60) stays the anchor while both moves go up and left of it, so it has to
// come out as right and bottom: the move to (50, 40) reports 50, 40, 80, 60. The release adds no
// report, which is why two are expected.
TEST_F(BandTest, DraggingUpLeftReportsOrderedCornersWithTheHandlerAsSender) {
  vcl::MouseDownAt(editor.get(), vcl::mbLeft, {vcl::ssLeft}, 80, 60);
  vcl::MouseMoveAt(editor.get(), {vcl::ssLeft}, 50, 40);
  vcl::MouseMoveAt(editor.get(), {vcl::ssLeft}, 20, 30);
  vcl::MouseUpAt(editor.get(), vcl::mbLeft, {}, 20, 30);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], (std::array<uint32_t, 4>{50, 40, 80, 60}));
  EXPECT_EQ(reports[1], (std::array<uint32_t, 4>{20, 30, 80, 60}));
  EXPECT_EQ(sender, static_cast<vcl::TObject*>(Band(*editor)));
  EXPECT_EQ(editor->Selection()->Left(), 20u);
  EXPECT_EQ(editor->Selection()->Bottom(), 60u);
}

TEST_F(BandTest, AClickWithoutAMoveDropsTheBand) {
  Drag(10, 10, 50, 50);
  // Drops the report of the drag, so that the one counted below comes from the click alone. Its
  // four zeros are how a listener learns that the selection is gone.
  reports.clear();
  vcl::MouseDownAt(editor.get(), vcl::mbLeft, {vcl::ssLeft}, 70, 70);
  vcl::MouseUpAt(editor.get(), vcl::mbLeft, {}, 70, 70);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], (std::array<uint32_t, 4>{0, 0, 0, 0}));
  EXPECT_FALSE(editor->Selection()->IsActive());
}

TEST_F(BandTest, OnlyTheLeftButtonDraws) {
  vcl::MouseDownAt(editor.get(), vcl::mbRight, {vcl::ssRight}, 10, 10);
  vcl::MouseMoveAt(editor.get(), {vcl::ssRight}, 50, 50);
  vcl::MouseUpAt(editor.get(), vcl::mbRight, {}, 50, 50);
  EXPECT_TRUE(reports.empty());
}

// One probe of a band from (20, 20) to (80, 60). Where hit is false the handle is only a filler
// and is not compared.
struct HitCase {
  const char* name;
  int x, y;
  bool hit;
  TGrabHandle handle;
};
class HitTest : public BandTest, public ::testing::WithParamInterface<HitCase> {};

// The reach is three pixels: y = 17 is 3 above the top edge at 20 and hits, y = 16 is 4 above and
// misses. Where zones overlap the corner wins, so (80, 58), on the right edge but 2 above the
// corner, gives the bottom right handle.
TEST_P(HitTest, HandlesAreFoundInTheirFixedOrder) {
  Band(*editor)->SelectionAreaDraw(20, 20, 80, 60, true);
  TGrabHandle h = ghTopLeft;
  EXPECT_EQ(Band(*editor)->MouseOnGrabHandle(GetParam().x, GetParam().y, h), GetParam().hit);
  if (GetParam().hit) {
    EXPECT_EQ(h, GetParam().handle);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, HitTest,
                         ::testing::Values(HitCase{"ThreeAboveTop", 50, 17, true, ghTop},
                                           HitCase{"FourAboveTop", 50, 16, false, ghTop},
                                           HitCase{"RightEdgeNearBottom", 80, 58, true, ghBottomRight},
                                           HitCase{"RightEdgeMiddle", 82, 40, true, ghRight},
                                           HitCase{"CornerOutside", 17, 17, true, ghTopLeft},
                                           HitCase{"Inside", 50, 40, false, ghTop}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BandTest, InsideRunsFromFivePastTheTopLeftToFourBeforeTheBottomRight) {
  TRubberbandMouseHandler* band = Band(*editor);
  band->SelectionAreaDraw(20, 20, 80, 60, true);
  // With the left edge at 20, column 24 is still outside and 25 is the first inside. At the other
  // end the range runs past the band's edges: 83 is 80 + 3 and 63 is 60 + 3, and column 84 is out.
  EXPECT_FALSE(band->MouseInsideGrabHandle(24, 40));
  EXPECT_TRUE(band->MouseInsideGrabHandle(25, 40));
  EXPECT_TRUE(band->MouseInsideGrabHandle(83, 63));
  EXPECT_FALSE(band->MouseInsideGrabHandle(84, 40));
}

TEST_F(BandTest, TinyBandsAreGrabbedByTheLastCornerTest) {
  Band(*editor)->SelectionAreaDraw(20, 20, 22, 22, true);
  // The point (21, 21) is within reach of all four corners of this 2 pixel band, so the order of
  // the tests decides. Starting from ghTop shows that the call wrote the answer.
  TGrabHandle h = ghTop;
  ASSERT_TRUE(Band(*editor)->MouseOnGrabHandle(21, 21, h));
  EXPECT_EQ(h, ghBottomLeft);
}

// The grab point selects the handle, the second point is where the mouse goes, and expected is the
// band in the middle of the drag.
struct CrossCase {
  const char* name;
  int grabX, grabY, toX, toY;
  vcl::TRect expected;
};
class NoCrossingTest : public BandTest, public ::testing::WithParamInterface<CrossCase> {};

TEST_P(NoCrossingTest, AResizedCornerStopsOnePixelShortOfTheFixedOne) {
  // A handled band around a stamped picture, resized by a handle.
  Band(*editor)->SelectionAreaDraw(40, 40, 80, 80, true);
  const CrossCase& c = GetParam();
  // The band is a handled one, so a press on its edge resizes it and does not start a new band.
  // The rectangle is read before the release, which shows that the limit holds during the drag.
  vcl::MouseDownAt(editor.get(), vcl::mbLeft, {vcl::ssLeft}, c.grabX, c.grabY);
  vcl::MouseMoveAt(editor.get(), {vcl::ssLeft}, c.toX, c.toY);
  vcl::TRect r;
  Band(*editor)->GetSelection(r);
  EXPECT_EQ(r.Left, c.expected.Left);
  EXPECT_EQ(r.Top, c.expected.Top);
  EXPECT_EQ(r.Right, c.expected.Right);
  EXPECT_EQ(r.Bottom, c.expected.Bottom);
  vcl::MouseUpAt(editor.get(), vcl::mbLeft, {}, c.toX, c.toY);
}

// The corner opposite the grabbed one stays fixed. With 80, 80 fixed, a drag to 120, 120 stops at
// 79, 79; with 40, 40 fixed, a drag to 10, 10 stops at 41, 41. A handle in the middle of an edge
// ignores the other axis, so the top handle takes y = 10 and leaves x alone.
INSTANTIATE_TEST_SUITE_P(Table, NoCrossingTest,
                         ::testing::Values(CrossCase{"TopLeftPastBottomRight", 40, 40, 120, 120, {79, 79, 80, 80}},
                                           CrossCase{"BottomRightPastTopLeft", 80, 80, 10, 10, {40, 40, 41, 41}},
                                           CrossCase{"TopOnlyMovesY", 60, 40, 10, 10, {40, 10, 80, 80}},
                                           CrossCase{"RightOnlyMovesX", 80, 60, 100, 5, {40, 40, 100, 80}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BandTest, HoverCursorsFollowTheHandles) {
  Band(*editor)->SelectionAreaDraw(20, 20, 80, 60, true);
  struct {
    int x, y;
    vcl::TCursor cursor;
  } cases[] = {{20, 20, vcl::crSizeNWSE}, {50, 20, vcl::crSizeNS}, {80, 20, vcl::crSizeNESW},
               {20, 40, vcl::crSizeWE},   {50, 40, vcl::crSizeAll}, {150, 120, vcl::crArrow}};
  // The moves carry no button, so they only hover and the band stays put for the next case.
  for (auto& c : cases) {
    vcl::MouseMoveAt(editor.get(), {}, c.x, c.y);
    EXPECT_EQ(vcl::CursorAt(editor.get(), c.x, c.y), c.cursor) << c.x << "," << c.y;
  }
}

TEST_F(BandTest, ReportsScaleToPagePixelsAtOtherZooms) {
  ASSERT_EQ(editor->FileNew(100, 50, false), 0);
  editor->SetZoom(200);
  editor->SetMouseAction(maSelect);
  // Setting up the new page and mode may report as well, so the list is emptied just before the
  // drawing that is counted.
  reports.clear();
  Band(*editor)->SelectionAreaDraw(0, 0, 199, 99, false);
  ASSERT_EQ(reports.size(), 1u);
  // At 200 percent two window pixels make one page pixel, and halves are dropped: 199 / 2 gives 99
  // and 99 / 2 gives 49, the last column and row of the 100 x 50 page.
  EXPECT_EQ(reports[0], (std::array<uint32_t, 4>{0, 0, 99, 49}));
  vcl::TRect source;
  Band(*editor)->GetSourceSelection(source);
  EXPECT_EQ(source.Right, 99);
  EXPECT_EQ(source.Bottom, 49);
}

TEST_F(BandTest, ChangingTheModeRemovesTheBandAndRemoveKeepsTheHandledFlag) {
  Band(*editor)->SelectionAreaDraw(20, 20, 80, 60, true);
  editor->Selection()->Remove();
  EXPECT_FALSE(editor->Selection()->IsActive());
  // Remove takes the band away but leaves it marked as handled, while SelectionAreaRemove below
  // clears the mark too.
  EXPECT_TRUE(Band(*editor)->Handled());
  Band(*editor)->SelectionAreaDraw(20, 20, 80, 60, true);
  Band(*editor)->SelectionAreaRemove();
  EXPECT_FALSE(Band(*editor)->Handled());
  Band(*editor)->SelectionAreaDraw(20, 20, 80, 60, false);
  std::vector<uint32_t> shown = Surface(*editor);
  reports.clear();
  // Leaving select mode with a band showing has to erase it and tell the listener once. After that
  // there is no band to move, hence the -1.
  editor->SetMouseAction(maDrag);
  EXPECT_EQ(reports.size(), 1u);
  EXPECT_EQ(editor->Selection()->Left(), 0u);
  EXPECT_NE(Surface(*editor), shown);
  EXPECT_EQ(editor->Selection()->RubberbandMove(0, 0), -1);
}

TEST_F(BandTest, HostCornersBeyondThePageStayOnTheDisplayCopy) {
  // These corners would turn negative if they were taken as signed 32 bit numbers. They have to
  // end at 300 and 250, the page's width and height.
  Band(*editor)->SelectionAreaDraw(10, 10, 0xFFFFFFF0u, 0xFFFFFFF0u, false);
  EXPECT_EQ(editor->Selection()->Right(), 300u);
  EXPECT_EQ(editor->Selection()->Bottom(), 250u);
  editor->Selection()->Remove();
  EXPECT_FALSE(editor->Selection()->IsActive());
}

TEST_F(BandTest, APlainBandCannotBeResizedByProgram) {
  Drag(10, 10, 50, 50);
  EXPECT_EQ(editor->Selection()->RubberbandResize(10, 10), -1);
}

// --- A host that changes the mode from a selection event -----------------------------------

// What the host does before it answers the next selection report with a mode change.
enum class Trigger { kMove, kZeroAreaUp, kPictureUp, kMoveByProgram, kResizeByProgram, kPaste };
struct ModeChangeCase {
  const char* name;
  Trigger trigger;
  bool onEditChange;  // else OnSelectionChange
  TMouseAction newMode;
};
class ModeChangeInEventTest : public BandTest, public ::testing::WithParamInterface<ModeChangeCase> {};

// The handler whose event this is still runs when the host replaces it; under the sanitizers a
// handler freed at once shows as a use after free.
TEST_P(ModeChangeInEventTest, TheReplacedHandlerLivesUntilTheMouseCallReturns) {
  const ModeChangeCase& c = GetParam();
  bool armed = false, changed = false;
  auto changeMode = [&] {
    if (!armed || changed) return;
    changed = true;
    editor->SetMouseAction(c.newMode);
  };
  if (c.onEditChange) {
    editor->OnEditChange = [&](vcl::TObject*, TChangeType t) {
      if (t == ctSelection) changeMode();
    };
  } else {
    editor->OnSelectionChange = [&](vcl::TObject*, uint32_t, uint32_t, uint32_t, uint32_t) { changeMode(); };
  }
  // A handled band around a stamped picture at (30, 30)-(50, 50).
  auto picture = MakeBWPage(20, 20, [](int x, int) { return x < 10; });
  vcl::Clipboard()->Assign(picture.get());
  if (c.trigger != Trigger::kMove && c.trigger != Trigger::kZeroAreaUp && c.trigger != Trigger::kPaste) {
    ASSERT_EQ(editor->EditPasteAt(30, 30), 0);
  }
  switch (c.trigger) {
    case Trigger::kMove:
      vcl::MouseDownAt(editor.get(), vcl::mbLeft, {vcl::ssLeft}, 10, 10);
      armed = true;
      vcl::MouseMoveAt(editor.get(), {vcl::ssLeft}, 50, 40);
      vcl::MouseUpAt(editor.get(), vcl::mbLeft, {}, 50, 40);
      break;
    case Trigger::kZeroAreaUp:
      // A band with no width is dropped, and reported empty, by the release.
      vcl::MouseDownAt(editor.get(), vcl::mbLeft, {vcl::ssLeft}, 10, 10);
      vcl::MouseMoveAt(editor.get(), {vcl::ssLeft}, 10, 40);
      armed = true;
      vcl::MouseUpAt(editor.get(), vcl::mbLeft, {}, 10, 40);
      break;
    case Trigger::kPictureUp:
    {
      // Releasing a moved picture stamps it and shows the band again. The paste scrolled the
      // view to the picture.
      int dx = editor->HorzScrollBar().Position(), dy = editor->VertScrollBar().Position();
      vcl::MouseDownAt(editor.get(), vcl::mbLeft, {vcl::ssLeft}, 40 - dx, 40 - dy);
      vcl::MouseMoveAt(editor.get(), {vcl::ssLeft}, 60 - dx, 60 - dy);
      armed = true;
      vcl::MouseUpAt(editor.get(), vcl::mbLeft, {}, 60 - dx, 60 - dy);
      break;
    }
    case Trigger::kMoveByProgram:
      armed = true;
      EXPECT_EQ(editor->Selection()->RubberbandMove(60, 50), 0);
      break;
    case Trigger::kResizeByProgram:
      armed = true;
      EXPECT_EQ(editor->Selection()->RubberbandResize(30, 30), 0);
      break;
    case Trigger::kPaste:
      armed = true;
      EXPECT_EQ(editor->EditPasteAt(30, 30), 0);
      break;
  }
  EXPECT_TRUE(changed) << "no selection report reached the host";
  EXPECT_EQ(editor->MouseAction(), c.newMode);
  EXPECT_EQ(Band(*editor), nullptr);
  EXPECT_FALSE(editor->Selection()->IsActive());
  // The new mode takes the next press.
  vcl::MouseDownAt(editor.get(), vcl::mbLeft, {vcl::ssLeft}, 70, 70);
  vcl::MouseUpAt(editor.get(), vcl::mbLeft, {}, 70, 70);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ModeChangeInEventTest,
    ::testing::Values(ModeChangeCase{"MoveSelectionToDrag", Trigger::kMove, false, maDrag},
                      ModeChangeCase{"MoveEditChangeToNothing", Trigger::kMove, true, maNothing},
                      ModeChangeCase{"ZeroAreaUpSelectionToNothing", Trigger::kZeroAreaUp, false, maNothing},
                      ModeChangeCase{"ZeroAreaUpEditChangeToDrag", Trigger::kZeroAreaUp, true, maDrag},
                      ModeChangeCase{"PictureUpSelectionToDrag", Trigger::kPictureUp, false, maDrag},
                      ModeChangeCase{"PictureUpEditChangeToNothing", Trigger::kPictureUp, true, maNothing},
                      ModeChangeCase{"RubberbandMoveToDrag", Trigger::kMoveByProgram, false, maDrag},
                      ModeChangeCase{"RubberbandResizeToNothing", Trigger::kResizeByProgram, false, maNothing},
                      ModeChangeCase{"PasteToDrag", Trigger::kPaste, false, maDrag}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Drag mode -------------------------------------------------------------------------------

TEST_F(EditorTest, DraggingMovesTheViewWithTheClosedHandAndPutsTheCursorBack) {
  editor->SetBounds(0, 0, 200, 150);
  ASSERT_EQ(editor->FileNew(400, 400, false), 0);
  EXPECT_EQ(vcl::CursorAt(editor.get(), 50, 50), kHandOpenedCursor);
  editor->HorzScrollBar().SetPosition(50);
  vcl::MouseDownAt(editor.get(), vcl::mbLeft, {vcl::ssLeft}, 100, 100);
  EXPECT_EQ(vcl::Screen().Cursor(), kHandClosedCursor);
  vcl::MouseMoveAt(editor.get(), {vcl::ssLeft}, 110, 100);
  // The page follows the hand: 10 pixels to the right lowers the scroll position by 10, from 50 to
  // 40.
  EXPECT_EQ(editor->HorzScrollBar().Position(), 40);
  vcl::MouseMoveAt(editor.get(), {vcl::ssLeft}, 400, 100);  // beyond the window: clamped at 0
  EXPECT_EQ(editor->HorzScrollBar().Position(), 0);
  vcl::MouseUpAt(editor.get(), vcl::mbLeft, {}, 400, 100);
  EXPECT_EQ(vcl::Screen().Cursor(), vcl::crDefault);
  EXPECT_NE(vcl::Screen().Cursors(kHandOpenedCursor), win::HCURSOR{});
}

TEST_F(EditorTest, WithoutBarsAPressLeavesTheCursorAndCustomCursorsWin) {
  // A 50 x 50 page fits the window, so there is nothing to drag and the press must not replace the
  // cursor that the program has set.
  ASSERT_EQ(editor->FileNew(50, 50, false), 0);
  vcl::Screen().SetCursor(vcl::crCross);
  vcl::MouseDownAt(editor.get(), vcl::mbLeft, {vcl::ssLeft}, 10, 10);
  EXPECT_EQ(vcl::Screen().Cursor(), vcl::crCross);
  vcl::MouseUpAt(editor.get(), vcl::mbLeft, {}, 10, 10);
  EXPECT_EQ(vcl::Screen().Cursor(), vcl::crCross);
  // The screen cursor is global to the process, so it is put back before the custom cursor is
  // checked and before other tests run.
  vcl::Screen().SetCursor(vcl::crDefault);
  editor->SetCustomCursor(vcl::crIBeam);
  editor->cfSetCustomCursorEnabled(true);
  EXPECT_EQ(vcl::CursorAt(editor.get(), 10, 10), vcl::crIBeam);
}

TEST_F(EditorTest, ADragCutShortByAModeChangePutsTheCursorBack) {
  editor->SetBounds(0, 0, 100, 100);
  ASSERT_EQ(editor->FileNew(400, 400, false), 0);
  vcl::MouseDownAt(editor.get(), vcl::mbLeft, {vcl::ssLeft}, 10, 10);
  ASSERT_EQ(vcl::Screen().Cursor(), kHandClosedCursor);
  // The mode changes while the button is still down, so the release below comes too late to
  // restore the cursor. The change itself has to do it.
  editor->SetMouseAction(maNothing);
  EXPECT_EQ(vcl::Screen().Cursor(), vcl::crDefault);
  vcl::MouseUpAt(editor.get(), vcl::mbLeft, {}, 10, 10);
}

// Releases in either order after a second button joined the drag put the cursor back.
class SecondButtonTest : public EditorTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SecondButtonTest, ASecondButtonDuringADragLeavesNoClosedHand) {
  const bool firstReleasedFirst = GetParam();
  editor->SetBounds(0, 0, 100, 100);
  ASSERT_EQ(editor->FileNew(400, 400, false), 0);
  vcl::MouseDownAt(editor.get(), vcl::mbLeft, {vcl::ssLeft}, 50, 50);
  vcl::MouseDownAt(editor.get(), vcl::mbRight, {vcl::ssLeft, vcl::ssRight}, 50, 50);
  EXPECT_EQ(vcl::Screen().Cursor(), kHandClosedCursor);
  vcl::MouseMoveAt(editor.get(), {vcl::ssLeft, vcl::ssRight}, 40, 45);
  EXPECT_EQ(editor->HorzScrollBar().Position(), 10);  // the drag goes on from the first press
  if (firstReleasedFirst) {
    vcl::MouseUpAt(editor.get(), vcl::mbLeft, {vcl::ssRight}, 40, 45);
    vcl::MouseUpAt(editor.get(), vcl::mbRight, {}, 40, 45);
  } else {
    vcl::MouseUpAt(editor.get(), vcl::mbRight, {vcl::ssLeft}, 40, 45);
    vcl::MouseUpAt(editor.get(), vcl::mbLeft, {}, 40, 45);
  }
  EXPECT_EQ(vcl::Screen().Cursor(), vcl::crDefault);
}

INSTANTIATE_TEST_SUITE_P(Table, SecondButtonTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "FirstUpFirst" : "SecondUpFirst"); });

TEST_F(EditorTest, EveryEditorEntersTheSameTwoHandCursors) {
  win::HCURSOR opened = vcl::Screen().Cursors(kHandOpenedCursor), closed = vcl::Screen().Cursors(kHandClosedCursor);
  ASSERT_NE(opened, win::HCURSOR{});
  for (int i = 0; i < 3; ++i) {
    auto another = vcl::MakeOwned<QvFaxEditor>(nullptr);
    EXPECT_EQ(vcl::Screen().Cursors(kHandOpenedCursor), opened);
    EXPECT_EQ(vcl::Screen().Cursors(kHandClosedCursor), closed);
  }
}

TEST_F(EditorTest, ARecreatedWindowGetsItsHandlerBackWhenTheModeIsSetAgain) {
  ASSERT_EQ(editor->FileNew(50, 50, false), 0);
  editor->RecreateWnd();
  // The handler does not survive the new window, so code that uses MouseHandler after a recreation
  // has to expect null until the mode is set.
  EXPECT_EQ(editor->MouseHandler(), nullptr);
  editor->SetMouseAction(maSelect);
  EXPECT_NE(Band(*editor), nullptr);
}

}  // namespace
}  // namespace edtest
