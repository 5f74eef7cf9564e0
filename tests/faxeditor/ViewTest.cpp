// The view: display-copy size per zoom, fit modes over page and window sizes, zoom limits and
// events, scroll bars, and the mapping of mouse positions to page pixels.
#include <cmath>

#include "EditorFixture.h"

namespace edtest {
namespace {

// dw and dh are w and h times zoom / 100, cut down to whole pixels, with 1 as the floor: 1728 at
// zoom 10 gives 172.8 and so 172, while 50 at zoom 1 gives 0.5, which is raised to 1.
struct ZoomCase {
  const char* name;
  int w, h;
  float zoom;
  int dw, dh;
};

class ZoomSizeTest : public EditorTest, public ::testing::WithParamInterface<ZoomCase> {};

TEST_P(ZoomSizeTest, DisplayCopyIsThePageTimesTheZoomTruncatedAndAtLeastOnePixel) {
  const ZoomCase& c = GetParam();
  ASSERT_EQ(editor->FileNew(c.w, c.h, false), 0);
  editor->SetZoom(c.zoom);
  TQvGraphic* display = editor->GetDisplayedGraphic();
  EXPECT_EQ(display->GetWidth(), c.dw);
  EXPECT_EQ(display->GetHeight(), c.dh);
  EXPECT_EQ(editor->ImageControl()->Width(), c.dw);
  // The scroll ranges follow the display copy, not the page, so positions count display pixels and
  // change their meaning with the zoom.
  EXPECT_EQ(editor->HorzScrollBar().Range(), c.dw);
  EXPECT_EQ(editor->VertScrollBar().Range(), c.dh);
}

// For Zoom39_Extended the exact product is 429, yet 428 is expected: the value being truncated
// must lie just below 429. The order and precision of the arithmetic are therefore part of the
// result, and a rewrite that yields exactly 429 fails here.
INSTANTIATE_TEST_SUITE_P(Table, ZoomSizeTest,
                         ::testing::Values(ZoomCase{"Fax_Zoom10", 1728, 2200, 10, 172, 220},
                                           ZoomCase{"Small_Zoom1_OnePixel", 50, 50, 1, 1, 1},
                                           ZoomCase{"Zoom50", 1728, 1100, 50, 864, 550},
                                           ZoomCase{"Zoom39_Extended", 1100, 1100, 39, 428, 428},
                                           ZoomCase{"Zoom300", 100, 50, 300, 300, 150},
                                           ZoomCase{"ZoomMinimum", 2000, 1000, 0.1f, 2, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// zoom is a percentage: client extent / page extent * 100. Page fit takes the smaller of the two
// ratios: for 1728 x 2200 in 400 x 300 the width allows 23.15 and the height 13.64, so 13.64 is
// expected. Width fit of the same page has to leave room for the vertical bar, which gives 383 /
// 1728 * 100 = 22.16.
struct FitCase {
  const char* name;
  int w, h;
  TFitMode mode;
  double zoom;
};

class FitTest : public EditorTest, public ::testing::WithParamInterface<FitCase> {};

TEST_P(FitTest, FitComputesTheZoomFromTheClientArea) {
  const FitCase& c = GetParam();
  // The bounds are fixed first because each expected zoom in the table is worked out for a 400 x
  // 300 window.
  editor->SetBounds(0, 0, 400, 300);
  ASSERT_EQ(editor->FileNew(c.w, c.h, false), 0);
  editor->ZoomToFit(c.mode);
  EXPECT_NEAR(editor->Zoom(), c.zoom, 0.01);
}

// The bar metric is 17: width fit loses it once the page is taller than the client area.
INSTANTIATE_TEST_SUITE_P(
    Table, FitTest,
    ::testing::Values(FitCase{"Page_Tall", 1728, 2200, fmFitToPage, 300.0 / 2200 * 100},
                      FitCase{"Width_TallPageLosesTheBar", 1728, 2200, fmFitWidth, (400.0 - 17) / 1728 * 100},
                      FitCase{"Width_WidePageKeepsTheWidth", 1600, 200, fmFitWidth, 400.0 / 1600 * 100},
                      FitCase{"Height_NarrowPage", 200, 1500, fmFitHeight, 300.0 / 1500 * 100},
                      FitCase{"Height_WidePageLosesTheBar", 4000, 1000, fmFitHeight, (300.0 - 17) / 1000 * 100},
                      FitCase{"Page_Wide", 1600, 300, fmFitToPage, 400.0 / 1600 * 100}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EditorTest, ZoomOutsideTheLimitsShowsTheMessageAndChangesNothing) {
  ASSERT_EQ(editor->FileNew(100, 100, false), 0);
  int events = 0;
  editor->OnZoomChange = [&](vcl::TObject*, float) { ++events; };
  // NAN makes every ordered comparison false, so a limit check written as "below minimum or above
  // maximum" would let it through. The check has to ask whether the value is inside the range.
  // Each of the four values must produce its own message.
  for (float bad : {0.05f, 1000.5f, -1.0f, NAN}) editor->SetZoom(bad);
  EXPECT_EQ(editor->Zoom(), 100.0f);
  EXPECT_EQ(events, 0);
  ASSERT_EQ(messages.Messages().size(), 4u);
  EXPECT_EQ(messages.Messages()[0], "Valid values are 0.1 to 1000");
  // Both limits are themselves valid. The steps 100 to 0.1 and 0.1 to 1000 are two real changes,
  // hence two events.
  editor->SetZoom(0.1f);
  editor->SetZoom(1000);
  EXPECT_EQ(editor->Zoom(), 1000.0f);
  EXPECT_EQ(events, 2);
  editor->SetZoom(1000);  // the same value again: no event
  EXPECT_EQ(events, 2);
}

// With no page loaded the new zoom is stored silently. FileNew then puts it back to 100, and
// because that differs from the stored 50 it raises the one event counted here.
TEST_F(EditorTest, ZoomWithoutAPageIsKeptUntilTheNextNewPage) {
  int events = 0;
  editor->OnZoomChange = [&](vcl::TObject*, float) { ++events; };
  editor->SetZoom(50);
  EXPECT_EQ(editor->Zoom(), 50.0f);
  EXPECT_EQ(events, 0);
  ASSERT_EQ(editor->FileNew(10, 10, false), 0);
  EXPECT_EQ(editor->Zoom(), 100.0f);
  EXPECT_EQ(events, 1);
}

// Without a page there is no extent to divide by, so the call has to leave the zoom alone and stay
// silent.
TEST_F(EditorTest, ZoomToFitOnAnEmptyEditorDoesNothing) {
  editor->ZoomToFit(fmFitToPage);
  EXPECT_EQ(editor->Zoom(), 100.0f);
  EXPECT_TRUE(messages.Messages().empty());
}

TEST_F(EditorTest, BarsShowOnlyWhereTheDisplayCopyExceedsTheClientArea) {
  editor->SetBounds(0, 0, 400, 300);
  // At zoom 100 the display copy is 390 x 290, which fits into 400 x 300 with no bar taking up
  // space.
  ASSERT_EQ(editor->FileNew(390, 290, false), 0);
  EXPECT_FALSE(editor->HorzScrollBar().IsScrollBarVisible());
  EXPECT_FALSE(editor->VertScrollBar().IsScrollBarVisible());
  // Taller than the window: the vertical bar narrows the client area below the page width, so
  // the horizontal bar shows too.
  ASSERT_EQ(editor->FileNew(390, 600, false), 0);
  EXPECT_TRUE(editor->VertScrollBar().IsScrollBarVisible());
  EXPECT_TRUE(editor->HorzScrollBar().IsScrollBarVisible());
  EXPECT_EQ(editor->ClientWidth(), 400 - 17);
  // Positions stay within range - client extent.
  editor->VertScrollBar().SetPosition(10000);
  // An excessive position is cut back rather than refused. With the horizontal bar taking 17
  // pixels of the 300, the client height is 283 and the last position 600 - 283 = 317.
  EXPECT_EQ(editor->VertScrollBar().Position(), 600 - editor->ClientHeight());
  // Scrolling works by moving the image control up by the scroll position, so its Top is the
  // negated position.
  EXPECT_EQ(editor->ImageControl()->Top(), -(600 - editor->ClientHeight()));
  editor->Clear();
  EXPECT_FALSE(editor->ImageControl()->Visible());
  EXPECT_FALSE(editor->HorzScrollBar().IsScrollBarVisible());
}

TEST_F(EditorTest, ScrollMessagesMoveTheViewAndRepaintAtOnce) {
  editor->SetBounds(0, 0, 200, 200);
  // A single black pixel on a white page makes the scroll distance readable from the window: it
  // has to turn up exactly 100 columns further left.
  auto page = MakeBWPage(400, 400, [](int x, int y) { return x == 150 && y == 20; });
  editor->SetGraphic(page.get());
  Pump();
  EXPECT_EQ(WindowPixel(*editor, 150, 20), 0u);
  // The message carries the request in the low word and the new thumb position in the high word,
  // which is why 100 is shifted by 16.
  win::SendMessage(editor->Handle(), win::WM_HSCROLL, vcl::SB_THUMBPOSITION | (100u << 16), 0);
  EXPECT_EQ(editor->HorzScrollBar().Position(), 100);
  // No pump: the scroll handler painted already.
  EXPECT_EQ(WindowPixel(*editor, 50, 20), 0u);
  // Window column 150 now shows page column 250, which is white. A black pixel here would mean
  // that the old picture was not repainted.
  EXPECT_EQ(WindowPixel(*editor, 150, 20), 0xFFFFFFu);
}

// A thumb dragged to the end of a bar whose range is past 65535 pixels.
TEST_F(EditorTest, ScrollPositionsPast65535ArriveWhole) {
  editor->SetBounds(0, 0, 200, 150);
  ASSERT_EQ(editor->FileNew(10, 8000, false), 0);
  editor->SetZoom(1000);
  ASSERT_EQ(editor->GetDisplayedGraphic()->GetHeight(), 80000);
  const int maxPosition = 80000 - editor->ClientHeight();
  win::SendMessage(editor->Handle(), win::WM_VSCROLL, vcl::ScrollWParam(vcl::SB_THUMBPOSITION, 70000), 0);
  EXPECT_EQ(editor->VertScrollBar().Position(), 70000);
  vcl::TRect thumb = editor->ThumbRect(vcl::TScrollBarKind::sbVertical);
  int x = (thumb.Left + thumb.Right) / 2;
  vcl::MouseDownAt(editor.get(), vcl::mbLeft, {vcl::ssLeft}, x, thumb.Top + 1);
  vcl::MouseMoveAt(editor.get(), {vcl::ssLeft}, x, 1);
  EXPECT_EQ(editor->VertScrollBar().Position(), 0);
  vcl::MouseUpAt(editor.get(), vcl::mbLeft, {}, x, editor->ClientHeight() + 500);
  EXPECT_EQ(editor->VertScrollBar().Position(), maxPosition);
}

// x is a window column and expected the page column reported for it. At zoom 50 a page of 1728 is
// shown 864 wide; the last column 863 must give 1727, the last page column, where plain doubling
// would stop at 1726. Columns past the picture, such as 990, are held at 1727.
struct MapCase {
  const char* name;
  float zoom;
  int x, expected;
};
class MouseMapTest : public EditorTest, public ::testing::WithParamInterface<MapCase> {};

TEST_P(MouseMapTest, ImageEventsReportPagePixelsAfterTheHandler) {
  const MapCase& c = GetParam();
  editor->SetBounds(0, 0, 1000, 1000);
  ASSERT_EQ(editor->FileNew(1728, 100, false), 0);
  editor->SetZoom(c.zoom);
  editor->SetMouseAction(maSelect);
  const int displayWidth = editor->GetDisplayedGraphic()->GetWidth();
  int got = -1;
  bool bandFirst = false;
  vcl::TObject* sender = nullptr;
  editor->OnImageMouseDown = [&](vcl::TObject* s, TMouseButton, TShiftState, int32_t x, int32_t) {
    got = x;
    sender = s;
  };
  vcl::MouseDownAt(editor.get(), vcl::mbLeft, {vcl::ssLeft}, 0, 0);
  vcl::MouseUpAt(editor.get(), vcl::mbLeft, {}, 0, 0);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(sender, editor->ImageControl());
  // The host's move event comes after the band handler has taken the move: the band already
  // reaches the pointer (kept on the display copy).
  editor->OnImageMouseMove = [&](vcl::TObject*, TShiftState, int32_t x, int32_t) {
    got = x;
    bandFirst = editor->Selection()->IsActive() &&
                editor->Selection()->Right() == static_cast<uint32_t>(std::min(c.x, displayWidth - 1));
  };
  vcl::MouseDownAt(editor.get(), vcl::mbLeft, {vcl::ssLeft}, 0, 1);
  vcl::MouseMoveAt(editor.get(), {vcl::ssLeft}, c.x, 30);  // captured: may lie beyond the picture
  EXPECT_EQ(got, c.expected);
  EXPECT_TRUE(bandFirst);
  vcl::MouseUpAt(editor.get(), vcl::mbLeft, {}, c.x, 30);
}

INSTANTIATE_TEST_SUITE_P(Table, MouseMapTest,
                         ::testing::Values(MapCase{"Zoom50_LastColumn", 50, 863, 1727},
                                           MapCase{"Zoom50_Beyond", 50, 990, 1727},
                                           MapCase{"Zoom50_Middle", 50, 432, 864},
                                           MapCase{"Zoom100_Beyond", 100, 999, 999},
                                           // 1727 * 141 / 517 is 471 exactly.
                                           MapCase{"Zoom30_ExactRatio", 30, 141, 471},
                                           MapCase{"Zoom50_Origin", 50, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A host that draws a band again from the report of the redraw's own band removal, and asks
// for a redraw there: that redraw does nothing, so the band it just drew stays.
TEST_F(EditorTest, ARedrawAskedForDuringARedrawDoesNothing) {
  ASSERT_EQ(editor->FileNew(100, 100, false), 0);
  editor->SetMouseAction(maSelect);
  Band(*editor)->SelectionAreaDraw(10, 10, 50, 50, false);
  std::vector<std::array<uint32_t, 4>> reports;
  editor->OnSelectionChange = [&](vcl::TObject*, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    reports.push_back({a, b, c, d});
    if (reports.size() == 1) {
      Band(*editor)->SelectionAreaDraw(20, 20, 60, 60, false);
      editor->Redraw(-1, -1);
    }
  };
  editor->Redraw(-1, -1);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0], (std::array<uint32_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(reports[1], (std::array<uint32_t, 4>{20, 20, 60, 60}));
  EXPECT_TRUE(editor->Selection()->IsActive());
}

// An editor whose client area, once the fit has hidden both bars, answers the measurement by
// asking for a redraw first, as a host's resize handler would.
class RedrawOnMeasureEditor : public QvFaxEditor {
 public:
  using QvFaxEditor::QvFaxEditor;
  int32_t ClientWidth() const override {
    if (armed && !HorzScrollBar().Visible() && !VertScrollBar().Visible()) {
      armed = false;
      const_cast<RedrawOnMeasureEditor*>(this)->Redraw(-1, -1);
    }
    return QvFaxEditor::ClientWidth();
  }
  mutable bool armed = false;
};

TEST_F(EditorTest, ARedrawAskedForWhileTheFitMeasuresDoesNothing) {
  auto fitting = vcl::MakeOwned<RedrawOnMeasureEditor>(nullptr);
  fitting->SetBounds(0, 0, 400, 300);
  ASSERT_EQ(fitting->FileNew(1728, 2200, false), 0);
  fitting->armed = true;
  fitting->ZoomToFit(fmFitWidth);
  EXPECT_FALSE(fitting->armed);
  // A redraw there would have shown both bars again for the page at 100 %, and the fit would
  // have measured a client area narrowed by them.
  EXPECT_NEAR(fitting->Zoom(), (400.0 - 17) / 1728 * 100, 0.01);
}

TEST_F(EditorTest, ClipboardNoticesReachTheHostAndTheNextViewer) {
  int notices = 0;
  editor->OnEditChange = [&](vcl::TObject* s, TChangeType t) {
    if (t == ctClipboard && s == editor.get()) ++notices;
  };
  // Emptying and filling the clipboard within one open and close counts as a single change, so one
  // notice is expected, not two.
  win::OpenClipboard({});
  win::EmptyClipboard();
  win::SetClipboardText(win::CF_TEXT, "x");
  win::CloseClipboard();
  EXPECT_EQ(notices, 1);
  // A second editor joins in front and passes the notice on to the first.
  auto second = vcl::MakeOwned<QvFaxEditor>(nullptr);
  win::OpenClipboard({});
  win::EmptyClipboard();
  win::CloseClipboard();
  // Only the first editor has a handler, and it counts only itself as sender, so the second notice
  // must have been handed on by the newer viewer.
  EXPECT_EQ(notices, 2);
  second.reset();  // leaving the chain keeps the first one in it
  win::OpenClipboard({});
  win::EmptyClipboard();
  win::CloseClipboard();
  EXPECT_EQ(notices, 3);
}

}  // namespace
}  // namespace edtest
