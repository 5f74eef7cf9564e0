// Undo and redo: step names, PictureChanged, the cap and lowering it, events.
#include "EditorFixture.h"

namespace edtest {
namespace {

// Fixture for the undo list. It counts the undo and redo events from before the first page is
// made, so the event of FileNew is included in the totals.
class UndoTest : public EditorTest {
 protected:
  void SetUp() override {
    EditorTest::SetUp();
    editor->OnEditChange = [this](vcl::TObject*, TChangeType t) { undoEvents += t == ctUndoRedo; };
  }
  // An edit that records a step and leaves a trace: a black pixel at (n, 0) drawn as a line.
  void Edit(int n) { editor->Draw()->Line(n, 0, n + 1, 0, lsSolid, fcBlack); }
  // Red alone is enough on a black and white page. A column off the page also reads as 0 and would
  // pass for black, so x has to stay within the page.
  bool Black(int x) {
    uint32_t r, g, b;
    editor->Draw()->GetPixelColor(x, 0, r, g, b);
    return r == 0;
  }
  int undoEvents = 0;
};

TEST_F(UndoTest, NewPageHasNothingToUndoAndOneEvent) {
  ASSERT_EQ(editor->FileNew(1728, 1100, true), 0);
  EXPECT_EQ(undoEvents, 1);
  EXPECT_FALSE(editor->CanUndo());
  EXPECT_FALSE(editor->CanRedo());
  EXPECT_EQ(editor->EditUndoText(), "None");
  EXPECT_EQ(editor->EditRedoText(), "None");
  // 412 is the answer when there is nothing to undo. Such a call fires no event, so the count
  // stays at the one from FileNew.
  EXPECT_EQ(editor->EditUndo(), 412);
  EXPECT_EQ(undoEvents, 1);
  EXPECT_FALSE(editor->PictureChanged());
  EXPECT_EQ(editor->GetGraphic()->GetYDotsPerInch(), 100);
  EXPECT_EQ(Rows(*editor->GetGraphic())[0], std::string(1728, '.'));
}

TEST_F(UndoTest, UndoAndRedoByNameRestoreTheStartPage) {
  auto colour = MakeColorPage(8, 6);
  ASSERT_EQ(editor->FileNew(8, 6, false), 0);
  editor->SetGraphic(colour.get());  // no snapshot: the start entry is still the white page
  ASSERT_EQ(editor->ConvertToBW(), 0);
  EXPECT_TRUE(editor->PictureChanged());
  EXPECT_EQ(editor->EditUndoText(), "Convert To BW");
  ASSERT_EQ(editor->EditUndo(), 0);
  EXPECT_FALSE(editor->PictureChanged());
  // Undo goes back to the white page of FileNew, not to the colour page, because SetGraphic put
  // that one in without recording it.
  EXPECT_EQ(Rows(*editor->GetGraphic())[0], "........");
  EXPECT_EQ(editor->EditRedoText(), "Convert To BW");
  ASSERT_EQ(editor->EditRedo(), 0);
  EXPECT_TRUE(editor->PictureChanged());
  // One event each for FileNew, the conversion, the undo and the redo.
  EXPECT_EQ(undoEvents, 4);
}

TEST_F(UndoTest, EveryStepHasItsNameAndRenamingChangesTheAnswers) {
  ASSERT_EQ(editor->FileNew(40, 40, false), 0);
  // Each step runs on the result of the one before. Turning by 0 and resizing to the same size
  // still record a step.
  struct Step {
    std::function<void()> run;
    const char* name;
  } steps[] = {
      {[&] { editor->Rotate(0); }, "Rotate"},
      {[&] { editor->PictureResize(40, 40, false); }, "Resize"},
      {[&] { editor->Draw()->Rectangle(1, 1, 5, 5, lsSolid, fcBlack, fcWhite); }, "Draw Rectangle"},
      {[&] { editor->Text()->WriteLine(0, 0, -1, -1, "a"); }, "Write Line Text"},
      {[&] { editor->Text()->WriteMemo(0, 0, 39, -1, "a"); }, "Write Memo Text"},
  };
  for (auto& s : steps) {
    s.run();
    EXPECT_EQ(editor->EditUndoText(), s.name);
  }
  // Entry 1 is the text shown when there is no step, so renaming it changes the redo text here.
  // Numbers 0 and 11 are out of range and give -10.
  EXPECT_EQ(editor->EditChangeUndoRedoText(1, "Nothing"), 0);
  EXPECT_EQ(editor->EditRedoText(), "Nothing");
  EXPECT_EQ(editor->EditChangeUndoRedoText(0, "x"), -10);
  EXPECT_EQ(editor->EditChangeUndoRedoText(11, "x"), -10);
}

TEST_F(UndoTest, ANewStepCutsOffTheRedoStates) {
  ASSERT_EQ(editor->FileNew(20, 4, false), 0);
  for (int i = 0; i < 3; ++i) Edit(i);
  ASSERT_EQ(editor->EditUndo(), 0);
  ASSERT_EQ(editor->EditUndo(), 0);
  EXPECT_TRUE(editor->CanRedo());
  // Two undos have gone back to the page after Edit(0). The new edit builds on that page, so
  // column 1 stays white, and the two states ahead of it are dropped.
  Edit(10);
  EXPECT_FALSE(editor->CanRedo());
  EXPECT_TRUE(Black(0));
  EXPECT_FALSE(Black(1));
  EXPECT_TRUE(Black(10));
}

TEST_F(UndoTest, TheCapKeepsTheNewestStepsAndDropsTheStart) {
  ASSERT_EQ(editor->FileNew(20, 4, false), 0);
  for (int i = 0; i < 7; ++i) Edit(i);
  int undos = 0;
  while (editor->EditUndo() == 0) ++undos;
  // Seven edits and the start make 8 snapshots, but a cap of 5 keeps 6, one more than the steps.
  // The start and the page after the first edit fall out, so the oldest page left has columns 0
  // and 1 black.
  EXPECT_EQ(undos, 5);
  EXPECT_TRUE(editor->PictureChanged());  // the start entry is gone
  EXPECT_TRUE(Black(1));                  // the page after the second edit
  EXPECT_FALSE(Black(2));
}

TEST_F(UndoTest, CapZeroRecordsNothingAndFiresNothing) {
  // Set before FileNew, so that even the start page is not recorded and sends no event.
  editor->SetNumberOfUndos(0);
  ASSERT_EQ(editor->FileNew(20, 4, false), 0);
  Edit(0);
  EXPECT_EQ(undoEvents, 0);
  EXPECT_FALSE(editor->CanUndo());
}

TEST_F(UndoTest, ACapAboveTwentyIsRefused) {
  editor->SetNumberOfUndos(21);
  // The refused value leaves the cap of 5 in force and does not cut 21 down to 20.
  EXPECT_EQ(editor->EditNumberOfUndos(), 5u);
  ASSERT_EQ(messages.Messages().size(), 1u);
  EXPECT_EQ(messages.Messages()[0], "Value must be between 0 and 20.");
}

// Lowering the cap at different positions: the list keeps the newest entries, the position
// stays on the page's snapshot while it survives, and later recording, undo and redo stay safe.
struct CapCase {
  const char* name;
  int edits, undos;
  // Caps set one after the other, the last one being in force for the recording at the end.
  std::vector<uint32_t> caps;
  int expectUndos, expectRedos;
};
class LowerCapTest : public UndoTest, public ::testing::WithParamInterface<CapCase> {};

TEST_P(LowerCapTest, LoweringTheCapKeepsThePositionInsideTheList) {
  const CapCase& c = GetParam();
  ASSERT_EQ(editor->FileNew(30, 4, false), 0);
  for (int i = 0; i < c.edits; ++i) Edit(i);
  for (int i = 0; i < c.undos; ++i) ASSERT_EQ(editor->EditUndo(), 0);
  std::vector<std::string> before = Rows(*editor->GetGraphic());
  for (uint32_t cap : c.caps) editor->SetNumberOfUndos(cap);
  // Changing the cap may drop snapshots but must never change the page on show.
  EXPECT_EQ(Rows(*editor->GetGraphic()), before);
  int undos = 0, redos = 0;
  while (editor->EditUndo() == 0) ++undos;
  while (editor->EditRedo() == 0) ++redos;
  EXPECT_EQ(undos, c.expectUndos);
  // Redos are counted after undoing as far as possible, so they give the number of steps left in
  // the whole list, not those ahead of the old position.
  EXPECT_EQ(redos, c.expectRedos);
  // Recording afterwards never grows the list past cap + 1.
  for (int i = 0; i < 25; ++i) Edit(i);
  int after = 0;
  while (editor->EditUndo() == 0) ++after;
  // 25 edits are more than any cap allows, so the list is full and the undos equal the last cap.
  EXPECT_EQ(after, static_cast<int>(c.caps.back()));
}

// In the second case snapshots 0 to 5 exist and the position is 2. A cap of 2 keeps 3, 4 and 5, so
// the position moves to the oldest one left: no undo, two redos. Passing through 0 loses the
// history for good, and raising the cap does not bring it back.
INSTANTIATE_TEST_SUITE_P(Table, LowerCapTest,
                         ::testing::Values(CapCase{"AtTheEnd_5to2", 5, 0, {2}, 2, 2},
                                           CapCase{"AfterUndos_5to2", 5, 3, {2}, 0, 2},
                                           CapCase{"To0_AndBackTo5", 5, 1, {0, 5}, 0, 0},
                                           CapCase{"5to2to0to5", 3, 0, {2, 0, 5}, 0, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UndoTest, ClearLeavesNothingToUndoUntilAPageIsSetAgain) {
  ASSERT_EQ(editor->FileNew(20, 4, false), 0);
  Edit(0);
  editor->Clear();
  EXPECT_TRUE(editor->IsEmpty());
  EXPECT_EQ(editor->EditUndo(), 412);
  auto page = MakeBWPage(20, 4, [](int, int) { return false; });
  editor->SetGraphic(page.get());
  // Clear keeps the recorded steps and only blocks them while there is no page, so the step of
  // Edit(0) can be undone again here.
  EXPECT_EQ(editor->EditUndo(), 0);
}

}  // namespace
}  // namespace edtest
