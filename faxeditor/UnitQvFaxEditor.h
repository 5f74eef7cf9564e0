// Fax editor control: one page shown zoomed in a scrolling window, with undo and redo snapshots,
// whole-page edits, multi-page TIFF maintenance, mouse modes, and text and drawing tools.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "frame/UnitQvCommon.h"
#include "imaging/unitQvGraphic.h"
#include "vcl/Controls.h"
#include "vcl/ExtCtrls.h"
#include "vcl/Graphics.h"
#include "vcl/Screen.h"
#include "vcl/Streams.h"

namespace UnitQvSelection {
class TRubberbandMouseHandler;
}

namespace UnitQvFaxEditor {

using unitQvGraphic::TQvGraphic;
using vcl::TCursor;
using vcl::TMouseButton;
using vcl::TShiftState;

enum class TChangeType : uint8_t { ctClipboard, ctSelection, ctUndoRedo };
using enum TChangeType;
enum class TMouseAction : uint8_t { maDrag, maSelect, maNothing };
using enum TMouseAction;
enum class TFitMode : uint8_t { fmFitWidth, fmFitHeight, fmFitToPage };
using enum TFitMode;
// Same values in the same order as the printer's page modes; handed over by ordinal.
enum class TPrintMode : uint8_t { pmOriginalSize, pmFullPage, pmStretchToPage };
using enum TPrintMode;
enum class TFaxColor : uint8_t { fcBlack, fcWhite, fcTransparent };
using enum TFaxColor;
enum class TFaxLineStyle : uint8_t { lsSolid, lsDash };
using enum TFaxLineStyle;
enum class TAlignmentHorz : uint8_t { ahLeftJustify, ahCenter, ahRightJustify };
using enum TAlignmentHorz;
enum class TAlignmentVert : uint8_t { avTop, avCenter, avBottom };
using enum TAlignmentVert;

class QvFaxEditor;

using TZoomChangeEvent = std::function<void(vcl::TObject* Sender, float Zoom)>;
using TEditChangeEvent = std::function<void(vcl::TObject* Sender, TChangeType ChangeType)>;
using TSelectionChangeEvent =
    std::function<void(vcl::TObject* Sender, uint32_t X1, uint32_t Y1, uint32_t X2, uint32_t Y2)>;

// Cursor slots of the application's cursor list that hold the open and the closed hand.
constexpr TCursor kHandOpenedCursor = 100;
constexpr TCursor kHandClosedCursor = 101;
// The package's cursor resources of those two slots.
const vcl::TCursorImage& HandOpenedCursorImage();
const vcl::TCursorImage& HandClosedCursorImage();

// --- Mouse handlers --------------------------------------------------------------------------

// Base of the mouse modes: tracks only whether the button is down. Coordinates are pixels of the
// display copy (the inner picture control's client pixels).
class TMouseHandler : public vcl::TObject {
 public:
  explicit TMouseHandler(QvFaxEditor* Editor) : Editor_(Editor) {}
  virtual void MouseDown(TMouseButton Button, TShiftState Shift, int32_t X, int32_t Y) { MouseIsDown = true; }
  virtual void MouseUp(TMouseButton Button, TShiftState Shift, int32_t X, int32_t Y) { MouseIsDown = false; }
  virtual void MouseMove(TShiftState Shift, int32_t X, int32_t Y) {}

 protected:
  QvFaxEditor* Editor_;     // not owned
  bool MouseIsDown = false;  // a press was seen and no release yet
};

// maDrag: any button drags the view by moving the scroll positions.
class TDragMouseHandler : public TMouseHandler {
 public:
  explicit TDragMouseHandler(QvFaxEditor* Editor);
  // Puts a screen cursor set by a drag in progress back.
  ~TDragMouseHandler() override;
  void MouseDown(TMouseButton Button, TShiftState Shift, int32_t X, int32_t Y) override;
  void MouseUp(TMouseButton Button, TShiftState Shift, int32_t X, int32_t Y) override;
  void MouseMove(TShiftState Shift, int32_t X, int32_t Y) override;

 private:
  TCursor savedCursor_ = vcl::crDefault;  // Screen.Cursor before the press
  int32_t startX_ = 0, startY_ = 0;       // image point of the press
  bool cursorChanged_ = false;            // savedCursor_ must go back on release
};

// The host's view of the selection band, read from the current rubber-band handler.
class TSelection : public vcl::TObject {
 public:
  explicit TSelection(QvFaxEditor* Editor) : Editor_(Editor) {}
  bool IsActive() const;
  // The band's stored corners (display-copy pixels) while IsActive, else 0.
  uint32_t Left() const;
  uint32_t Top() const;
  uint32_t Right() const;
  uint32_t Bottom() const;
  // Erases a shown band and reports the empty selection.
  void Remove();
  // 0 done, -1 no handled band on screen, -10 the result would leave the page.
  int32_t RubberbandResize(uint32_t Width, uint32_t Height);
  int32_t RubberbandMove(uint32_t X, uint32_t Y);

 private:
  UnitQvSelection::TRubberbandMouseHandler* Handler() const;
  void DragHandler(int32_t FromX, int32_t FromY, int32_t ToX, int32_t ToY);
  QvFaxEditor* Editor_;
};

// --- Text and drawing tools ------------------------------------------------------------------

class TText : public vcl::TPersistent {
  QV_CLASS(TText, TPersistent)
 public:
  explicit TText(QvFaxEditor* Editor);
  ~TText() override;
  // Black, 18 points. Assigning copies the settings into the owned font.
  vcl::TFont* Font() const { return font_; }
  void SetFont(const vcl::TFont* Value) { font_->Assign(Value); }
  TAlignmentHorz AlignmentHorz() const { return alignmentHorz_; }  // default ahLeftJustify
  void SetAlignmentHorz(TAlignmentHorz v) { alignmentHorz_ = v; }
  TAlignmentVert AlignmentVert() const { return alignmentVert_; }  // default avTop
  void SetAlignmentVert(TAlignmentVert v) { alignmentVert_ = v; }

  // One line aligned in (X, Y, Right, Bottom), clipped; -1 for Right or Bottom fits the box to
  // the text. -1 for another negative Right or Bottom or a bad alignment; 0 for empty text;
  // else the undo result (step 7).
  int32_t WriteLine(uint32_t X, uint32_t Y, int32_t Right, int32_t Bottom, const std::string& Text);
  // Word-wrapped text from (X, Y) between columns X and Right; Bottom -1 has no lower limit.
  // -10 bad box, -1 a character wider than the box (nothing is drawn then), 0 for empty text,
  // else the undo result (step 8).
  int32_t WriteMemo(uint32_t X, uint32_t Y, uint32_t Right, int32_t Bottom, const std::string& Text);
  // Width of Text + "ii", height of Text, and the memo line height (of "Typgjq").
  int32_t CalcWidth(const std::string& Text);
  int32_t CalcHeight(const std::string& Text);
  int32_t CalcFontHeight();

  void Assign(const vcl::TPersistent* Source) override;
  static const vcl::TPropList& PublishedProperties();
  const vcl::TPropList& Properties() const override { return PublishedProperties(); }

 private:
  vcl::TCanvas* PageCanvas();
  QvFaxEditor* Editor_;
  vcl::TFont* font_;
  TAlignmentHorz alignmentHorz_ = ahLeftJustify;
  TAlignmentVert alignmentVert_ = avTop;
};

class TDraw : public vcl::TObject {
 public:
  explicit TDraw(QvFaxEditor* Editor) : Editor_(Editor) {}
  // Outline only (columns X1..X2, rows Y1..Y2) with FillColor fcTransparent, else the canvas's
  // rectangle (X1..X2-1, Y1..Y2-1). Bad arguments do nothing. Undo step 9.
  void Rectangle(uint32_t X1, uint32_t Y1, uint32_t X2, uint32_t Y2, TFaxLineStyle LineStyle, TFaxColor LineColor,
                 TFaxColor FillColor);
  // The end pixel is not set; no redraw. Undo step 10.
  void Line(uint32_t X1, uint32_t Y1, uint32_t X2, uint32_t Y2, TFaxLineStyle LineStyle, TFaxColor Color);
  // No undo entry, no redraw.
  void Pixel(uint32_t X, uint32_t Y, TFaxColor Color);
  // 0, 0, 0 outside the page.
  void GetPixelColor(uint32_t X, uint32_t Y, uint32_t& R, uint32_t& G, uint32_t& B);

 private:
  QvFaxEditor* Editor_;
};

// --- The control -----------------------------------------------------------------------------

class QvFaxEditor : public UnitQvCommon::TComponentVCL2 {
  QV_CLASS(QvFaxEditor, TComponentVCL2)
 public:
  explicit QvFaxEditor(vcl::TComponent* AOwner);
  ~QvFaxEditor() override;
  void AfterConstruction() override;

  // --- Published ---
  TText* Text() const { return text_; }
  void SetText(const TText* Value) { text_->Assign(Value); }
  // Reads CustomCursor.
  TCursor Cursor() const { return customCursor_; }
  TMouseAction MouseAction() const { return mouseAction_; }  // default maDrag
  void SetMouseAction(TMouseAction Value);
  uint32_t EditNumberOfUndos() const { return numberOfUndos_; }  // default 5, 0..20
  void SetNumberOfUndos(uint32_t Value);
  TCursor CustomCursor() const { return customCursor_; }  // default 0
  void SetCustomCursor(TCursor Value) { customCursor_ = Value; }
  bool CustomCursorEnabled() const { return customCursorEnabled_; }
  void cfSetCustomCursorEnabled(bool Value);
  float Zoom() const { return zoom_; }  // percent, default 100, 0.1..1000
  void SetZoom(float Value);
  bool PictureChanged() const { return pictureChanged_; }
  uint32_t PictureWidth() const { return GetGraphicWidth(); }
  uint32_t PictureHeight() const { return GetGraphicHeight(); }

  TZoomChangeEvent OnZoomChange;
  vcl::TMouseMoveEvent OnImageMouseMove;  // page pixels
  vcl::TMouseEvent OnImageMouseDown;
  vcl::TMouseEvent OnImageMouseUp;
  TEditChangeEvent OnEditChange;
  TSelectionChangeEvent OnSelectionChange;

  // --- Public ---
  TSelection* Selection() const { return selection_; }
  TDraw* Draw() const { return draw_; }

  // Pages and files. Results are library error codes.
  int32_t FileNew(uint32_t Width, uint32_t Height, bool NormalResolution);
  int32_t FileOpen(const std::string& FileName, int32_t Page);
  // Encodes the page first and replaces the file only when the whole new file is written.
  int32_t FileSave(const std::string& FileName);
  int32_t FileImportMetafile(vcl::TMetafile* Metafile, uint32_t Width, uint32_t Height, bool NormalResolution);
  void Clear();
  bool IsEmpty() const;
  TQvGraphic* GetGraphic() const { return pageGraphic_; }
  void SetGraphic(const TQvGraphic* Graphic);
  uint32_t GetGraphicWidth() const;
  uint32_t GetGraphicHeight() const;

  // View.
  void ZoomToFit(TFitMode FitMode);
  // -1 keeps a scroll position.
  virtual void Redraw(int32_t HorzPos, int32_t VertPos);
  void RedrawBW();
  void RedrawNotBW();
  int32_t TransformSize(TQvGraphic* Source, TQvGraphic* Dest, int32_t Width, int32_t Height);
  TQvGraphic* GetDisplayedGraphic() const;
  void SetMouseHandler(TMouseHandler* Handler);
  vcl::TImage* ImageControl() const { return imageControl_; }
  TMouseHandler* MouseHandler() const { return mouseHandler_; }

  // Undo and redo.
  int32_t cfSaveUndoChanges(int32_t Step);
  int32_t EditUndo();
  int32_t EditRedo();
  bool CanUndo() const;
  bool CanRedo() const;
  std::string EditUndoText() const;
  std::string EditRedoText() const;
  int32_t EditChangeUndoRedoText(uint32_t Index, const std::string& Text);

  // Editing operations. A failing operation leaves the page as it was.
  int32_t ConvertToBW();
  int32_t Rotate(double Angle);
  int32_t PictureResize(uint32_t Width, uint32_t Height, bool Stretch);
  int32_t InsertPictureAt(uint32_t X, uint32_t Y, const std::string& FileName);
  int32_t EditPasteAt(uint32_t X, uint32_t Y);
  int32_t cfInsertMovebleArea(int32_t X, int32_t Y, TQvGraphic* Picture);
  int32_t EditCopy();
  bool CanCopy() const;
  bool CanPaste() const;
  int32_t Print(TPrintMode Mode, const std::string& Title);

  // Multi-page TIFF files. The file is replaced only when the whole new file is written.
  int32_t ImageCountFromFile(const std::string& FileName, uint32_t& Count);
  int32_t ImageCountFromStream(vcl::TStream& Stream, const std::string& FileName, uint32_t& Count);
  int32_t TIFFIncludePage(const std::string& FileName, int32_t Page);
  int32_t TIFFExcludePage(const std::string& FileName, int32_t Page);
  int32_t TIFFReplacePage(const std::string& FileName, int32_t Page);

  static const vcl::TPropList& PublishedProperties();
  const vcl::TPropList& Properties() const override { return PublishedProperties(); }

 protected:
  void cfWndProc(win::TMessage& Message) override;
  void WndProc(win::TMessage& Message) override;
  void WMDestroy(win::TMessage& Message);
  void WMSize(win::TMessage& Message);
  void WMHScroll(win::TMessage& Message);
  void WMVScroll(win::TMessage& Message);
  void ImageMouseDown(vcl::TObject* Sender, TMouseButton Button, TShiftState Shift, int32_t X, int32_t Y);
  void ImageMouseMove(vcl::TObject* Sender, TShiftState Shift, int32_t X, int32_t Y);
  void ImageMouseUp(vcl::TObject* Sender, TMouseButton Button, TShiftState Shift, int32_t X, int32_t Y);

 private:
  friend class TText;
  friend class TDraw;
  friend class TSelection;
  friend class TDragMouseHandler;
  friend class UnitQvSelection::TRubberbandMouseHandler;

 public:
  // Held while a mouse handler runs a call that may reach the host's events: a handler the host
  // replaces from such an event is freed only when the outermost use ends.
  class THandlerInUse {
   public:
    explicit THandlerInUse(QvFaxEditor* Editor);
    ~THandlerInUse();
    THandlerInUse(const THandlerInUse&) = delete;
    THandlerInUse& operator=(const THandlerInUse&) = delete;

   private:
    QvFaxEditor* editor_;
  };

 private:
  bool Firing() const { return !IsDestroying(); }
  void FireEditChange(vcl::TObject* Sender, TChangeType Type);
  void EmptyUndoList();
  void DropUndoEntry(int32_t Index);
  int32_t UndoStep(int32_t Index) const;
  int32_t FinishEdit(int32_t Step);
  int32_t NewPage(uint32_t Width, uint32_t Height, bool NormalResolution);
  void ResetZoomOrRedraw();
  void DisplayToPage(int32_t& X, int32_t& Y) const;
  void MapToPage(int32_t& X, int32_t& Y) const;
  void DisplayRebuild();
  void ApplyHandlerCursor();
  int32_t RenderPage(const std::function<int32_t(TQvGraphic& Work, TQvGraphic& Page)>& Render);
  int32_t WriteFileReplacing(const std::string& FileName, vcl::TMemoryStream& Data);
  int32_t RebuildTiff(const std::string& FileName, int32_t Page, int32_t Kind);
  UnitQvSelection::TRubberbandMouseHandler* Rubberband() const;
  // Edits that do not redraw end a moveable picture first: moving it later would put the page as
  // it was before the stamp back over those edits.
  void EndMoveablePicture();

  // One snapshot: the step number as decimal text and the page as it was after that step.
  struct TUndoEntry {
    std::string Text;
    vcl::Owned<TQvGraphic> Snapshot;
  };

  std::array<std::string, 11> UndoNames;  // 1..10 used
  std::vector<TUndoEntry> UndoList;        // oldest first
  uint32_t numberOfUndos_ = 5;             // snapshot cap
  int32_t UndoPosition = -1;               // entry matching the page; -1 while empty
  TQvGraphic* WorkGraphic = nullptr;       // the page as it was before the last whole-page edit
  win::HWND NextClipboardViewer;           // next window of the clipboard viewer chain
  bool pictureChanged_ = false;            // page differs from the last new/open/save
  TSelection* selection_ = nullptr;
  TText* text_ = nullptr;
  TDraw* draw_ = nullptr;
  TQvGraphic* pageGraphic_ = nullptr;      // the page at full resolution
  TMouseHandler* mouseHandler_ = nullptr;  // handler of the mouse mode, or null
  int32_t handlerUses_ = 0;                // THandlerInUse nesting depth
  std::vector<TMouseHandler*> retiredHandlers_;  // replaced while in use; freed when the use ends
  TMouseAction mouseAction_ = maDrag;
  float zoom_ = 100.0f;
  bool RedrawLock = false;                 // Redraw re-entry guard
  TCursor customCursor_ = 0;
  bool customCursorEnabled_ = false;
  TQvGraphic* AreaUnderlay = nullptr;      // the page just before a moveable picture was stamped
  TQvGraphic* AreaPicture = nullptr;       // the moveable picture
  vcl::TImage* imageControl_ = nullptr;    // inner picture control, holds the display copy
  bool joinedChain_ = false;               // the hidden window is in the clipboard viewer chain
};

// The image object of the class registered for FileName's extension; raises vcl::Exception
// "Invalid file extesion." when none is.
TQvGraphic* gfCreateGraphicForFile(const std::string& FileName);
// The upper-cased extension with its dot ("" when there is none).
std::string UpperExtension(const std::string& FileName);

// Puts QvFaxEditor on the palette page "Vaskon".
void Register();

}  // namespace UnitQvFaxEditor
