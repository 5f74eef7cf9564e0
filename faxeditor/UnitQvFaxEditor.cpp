// Fax editor control: construction, pages and files, the view (zoom, fit, redraw, scrolling,
// mouse dispatch, clipboard notices) and the undo list.
#include "faxeditor/UnitQvFaxEditor.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "faxeditor/UnitQvSelection.h"
#include "imaging/UnitQvBmp.h"
#include "imaging/UnitQvTiff.h"
#include "imaging/unitQvGraphic_Registry.h"
#include "vcl/Dialogs.h"
#include "vcl/SysUtils.h"
#include "win/Clipboard.h"
#include "win/Errors.h"
#include "win/Files.h"
#include "win/Gdi.h"
#include "win/MsgLoop.h"

namespace UnitQvFaxEditor {

using UnitQvCommon::TQvFileStream;
using unitQvGraphic::ccBW;
using unitQvGraphic::ccTrueColor;

namespace {

// Upper limit for EditNumberOfUndos. The message in SetNumberOfUndos spells out the same 20, so
// the two must change together.
constexpr uint32_t kMaxUndos = 20;
// The index is the step number that cfSaveUndoChanges stores with a snapshot, so reordering the
// names changes which text a step shows. Entries 1 to 10 become the default UndoNames; entry 1 is
// also the fallback when there is nothing to undo or redo.
constexpr const char* kStepNames[11] = {"",       "None",            "Convert To BW",   "Insert Picture",
                                        "Paste Picture", "Resize",   "Rotate",          "Write Line Text",
                                        "Write Memo Text", "Draw Rectangle", "Draw Line"};

// Expects the form UpperExtension returns: upper case with the leading dot. A name without an
// extension gives "" and is refused.
bool IsEditorExtension(const std::string& ext) {
  return ext == ".TIF" || ext == ".TIFF" || ext == ".BMP" || ext == ".FAX";
}

// The page size at the zoom: truncated toward zero, at least 1. Computed in extended precision so
// that the result does not depend on how the product of the page size and the zoom rounds.
int32_t ZoomedSize(int32_t size, float zoom) {
  // For example, 1728 at zoom 50 gives 864, while 3 at zoom 10 gives 0.3, which truncates to 0 and
  // is raised to 1.
  long double v = static_cast<long double>(size) * (static_cast<long double>(zoom) / 100.0L);
  auto n = static_cast<int64_t>(v);
  // A zoom of 1000 multiplies the size by ten, which can pass the 32-bit range, so the value is
  // capped before it is narrowed.
  return n <= 0 ? 1 : static_cast<int32_t>(std::min<int64_t>(n, INT32_MAX));
}

// The cursor resources are loaded once per process, as a loaded resource is shared: every
// editor enters the same two handles.
win::HCURSOR LoadHandCursor(TCursor slot) {
  // Both cursors are created on the first call, whichever slot is asked for; later calls reuse the
  // handles. A slot other than kHandOpenedCursor gets the closed hand.
  static const win::HCURSOR opened = vcl::CreateCursorFromImage(HandOpenedCursorImage());
  static const win::HCURSOR closed = vcl::CreateCursorFromImage(HandClosedCursorImage());
  return slot == kHandOpenedCursor ? opened : closed;
}

}  // namespace

// Returns the extension with its dot, so "page.tif" gives ".TIF". A dot that belongs to a
// directory does not count: in "a.b/page" the dot stands before the last slash and the result is
// "".
std::string UpperExtension(const std::string& FileName) {
  size_t slash = FileName.find_last_of("/\\");
  size_t dot = FileName.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = FileName.substr(dot);
  // The cast to unsigned char matters: toupper is undefined for negative values, which a plain
  // char above 127 may have.
  for (char& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return ext;
}

// Returns a new object that the caller owns. An unsuitable file name raises an exception instead
// of giving null, and an object of a class that is not a TQvGraphic is freed before the exception
// leaves.
TQvGraphic* gfCreateGraphicForFile(const std::string& FileName) {
  vcl::TGraphicClass cls = unitQvGraphic::gfCreateClass(FileName);
  if (!cls) throw vcl::Exception("Invalid file extesion.");
  vcl::TGraphic* graphic = cls.Create();
  auto* page = dynamic_cast<TQvGraphic*>(graphic);
  if (!page) {
    vcl::Free(graphic);
    throw vcl::Exception("Invalid file extesion.");
  }
  return page;
}

void Register() { vcl::RegisterComponents("Vaskon", {&QvFaxEditor::StaticClass()}); }

// --- Construction ----------------------------------------------------------------------------

QvFaxEditor::QvFaxEditor(vcl::TComponent* AOwner) : TComponentVCL2(AOwner) {}

// Runs once the object is complete, so the design state and the class row are known.
void QvFaxEditor::AfterConstruction() {
  TComponentVCL2::AfterConstruction();
  bool runTime = !cfGetDM();
  // The returned window is the next one in the clipboard chain. It has to be kept, because
  // cfWndProc passes the notices on to it and the destructor hands it back when the editor leaves
  // the chain.
  NextClipboardViewer = win::SetClipboardViewer(WindowHandle);
  joinedChain_ = true;
  if (runTime) {
    pageGraphic_ = vcl::Create<TQvGraphic>();
    WorkGraphic = vcl::Create<TQvGraphic>();
    AreaPicture = vcl::Create<TQvGraphic>();
    AreaUnderlay = vcl::Create<TQvGraphic>();
    // -1 goes with an empty undo list. The first snapshot raises it to 0, and from then on it is
    // the index of the snapshot that stands for the current page.
    UndoPosition = -1;
  }
  // The helpers are made in design mode too, unlike the graphics above. They must exist before the
  // SetMouseAction call below, which at run time uses selection_.
  selection_ = new TSelection(this);
  text_ = vcl::Create<TText>(this);
  draw_ = new TDraw(this);
  if (runTime) {
    // Entered again for every editor: a lookup finds the first row of an extension.
    unitQvGraphic::RegisterDibGraphic("BMP", "Bitmap file", vcl::GraphicClassOf<UnitQvBmp::TBitmapGraphic>());
    unitQvGraphic::RegisterDibGraphic("TIF", "TIFF file", vcl::GraphicClassOf<UnitQvTiff::TTIFFGraphic>());
    unitQvGraphic::RegisterDibGraphic("TIFF", "TIFF file", vcl::GraphicClassOf<UnitQvTiff::TTIFFGraphic>());
    unitQvGraphic::RegisterDibGraphic("FAX", "FAX file", vcl::GraphicClassOf<UnitQvTiff::TFaxGraphic>());
    vcl::Screen().SetCursors(kHandOpenedCursor, LoadHandCursor(kHandOpenedCursor));
    vcl::Screen().SetCursors(kHandClosedCursor, LoadHandCursor(kHandClosedCursor));
    imageControl_ = vcl::Create<vcl::TImage>(this);
    imageControl_->SetParent(this);
    // The image stays hidden until Redraw has a page to show.
    imageControl_->SetVisible(false);
    imageControl_->SetBounds(0, 0, 100, 100);
    imageControl_->SetStretch(false);
    imageControl_->OnMouseDown = [this](vcl::TObject* s, TMouseButton b, TShiftState sh, int32_t x, int32_t y) {
      ImageMouseDown(s, b, sh, x, y);
    };
    imageControl_->OnMouseMove = [this](vcl::TObject* s, TShiftState sh, int32_t x, int32_t y) {
      ImageMouseMove(s, sh, x, y);
    };
    imageControl_->OnMouseUp = [this](vcl::TObject* s, TMouseButton b, TShiftState sh, int32_t x, int32_t y) {
      ImageMouseUp(s, b, sh, x, y);
    };
    // Copies the default texts into this editor's own UndoNames, so a host that renames a step
    // changes it for this editor alone.
    for (uint32_t i = 1; i <= 10; ++i) EditChangeUndoRedoText(i, kStepNames[i]);
  }
  SetBounds(Left(), Top(), 400, 100);
  SetAutoScroll(false);
  HorzScrollBar().SetTracking(true);
  VertScrollBar().SetTracking(true);
  if (runTime) {
    // Gives the picture a TQvGraphic to hold from the start. GetDisplayedGraphic casts to that
    // type without a check, so another kind of graphic must not be put here.
    auto display = vcl::MakeOwned<TQvGraphic>();
    imageControl_->Picture()->SetGraphic(display.get());
  }
  mouseHandler_ = nullptr;
  // SetMouseAction returns at once when the value does not change. Starting from maSelect makes
  // the next call count as a change, so the drag handler is really created.
  mouseAction_ = maSelect;
  SetMouseAction(maDrag);
  zoom_ = 100.0f;
  numberOfUndos_ = 5;
  RedrawLock = false;
}

QvFaxEditor::~QvFaxEditor() {
  // The handler holds the window's device context and the display copy's after-draw hook.
  SetMouseHandler(nullptr);
  // Handlers replaced while one of their own methods was running wait in this list; those still
  // there are deleted now.
  for (TMouseHandler* handler : retiredHandlers_) delete handler;
  delete selection_;
  vcl::Free(text_);
  delete draw_;
  UndoList.clear();
  vcl::Free(pageGraphic_);
  vcl::Free(WorkGraphic);
  vcl::Free(AreaPicture);
  vcl::Free(AreaUnderlay);
  // Closes the gap in the clipboard chain: the window before this one is linked to
  // NextClipboardViewer, so later viewers keep getting their notices.
  if (joinedChain_) win::ChangeClipboardChain(WindowHandle, NextClipboardViewer);
}

const vcl::TPropList& QvFaxEditor::PublishedProperties() {
  static const vcl::TPropList list =
      vcl::TPropList(TComponentVCL2::PublishedProperties())
          .Object("Text", &QvFaxEditor::Text)
          .Enum("MouseAction", {"maDrag", "maSelect", "maNothing"}, &QvFaxEditor::MouseAction,
                &QvFaxEditor::SetMouseAction)
          .Int("EditNumberOfUndos", &QvFaxEditor::EditNumberOfUndos, &QvFaxEditor::SetNumberOfUndos)
          .Int("CustomCursor", &QvFaxEditor::CustomCursor, &QvFaxEditor::SetCustomCursor)
          .Bool("CustomCursorEnabled", &QvFaxEditor::CustomCursorEnabled, &QvFaxEditor::cfSetCustomCursorEnabled)
          .Float("Zoom", &QvFaxEditor::Zoom, &QvFaxEditor::SetZoom)
          .Enum("Align", {"alNone", "alTop", "alBottom", "alLeft", "alRight", "alClient"}, &QvFaxEditor::Align,
                &QvFaxEditor::SetAlign);
  return list;
}

void QvFaxEditor::FireEditChange(vcl::TObject* Sender, TChangeType Type) {
  if (OnEditChange && Firing()) OnEditChange(Sender, Type);
}

// --- Pages and files -------------------------------------------------------------------------

bool QvFaxEditor::IsEmpty() const { return !pageGraphic_ || pageGraphic_->IsEmpty(); }

// Gives 0 when there is no page, which includes design mode, where pageGraphic_ is not created.
uint32_t QvFaxEditor::GetGraphicWidth() const {
  return IsEmpty() ? 0 : static_cast<uint32_t>(pageGraphic_->GetWidth());
}
uint32_t QvFaxEditor::GetGraphicHeight() const {
  return IsEmpty() ? 0 : static_cast<uint32_t>(pageGraphic_->GetHeight());
}

void QvFaxEditor::ResetZoomOrRedraw() {
  // SetZoom redraws by itself but returns early when the zoom is already 100, so that case needs
  // its own Redraw for the new page to appear.
  if (zoom_ != 100.0f)
    SetZoom(100.0f);
  else
    Redraw(-1, -1);
}

// The page object stays the one hosts were given by GetGraphic: the new page is made in it, from
// the page as it was kept in the work copy, and a render that fails puts that copy back.
int32_t QvFaxEditor::RenderPage(const std::function<int32_t(TQvGraphic& Work, TQvGraphic& Page)>& Render) {
  WorkGraphic->Assign(pageGraphic_);
  // If the backup copy fails, the page has not been touched yet and Render is not run.
  if (WorkGraphic->ErrorCode != 0) return WorkGraphic->ErrorCode;
  int32_t code = Render(*WorkGraphic, *pageGraphic_);
  if (code != 0) pageGraphic_->Assign(WorkGraphic);
  return code;
}

int32_t QvFaxEditor::NewPage(uint32_t Width, uint32_t Height, bool NormalResolution) {
  EmptyUndoList();
  selection_->Remove();
  // The sizes arrive unsigned but the image takes signed ones; a larger value would turn negative
  // in the casts below.
  if (Width > INT32_MAX || Height > INT32_MAX) return -10;
  int32_t code = RenderPage([&](TQvGraphic&, TQvGraphic& page) {
    // 200 dots per inch across in both cases; normal resolution halves only the vertical figure to
    // 100.
    page.NewImage(static_cast<int32_t>(Width), static_cast<int32_t>(Height), ccBW, nullptr, 200,
                  NormalResolution ? 100 : 200);
    if (page.ErrorCode != 0) return page.ErrorCode;
    vcl::TCanvas* canvas = page.Canvas;
    // Rectangle draws its outline with the pen and fills with the brush, so both must be white or
    // the page would get a visible border.
    canvas->Pen()->SetColor(0xFFFFFF);
    canvas->Pen()->SetStyle(vcl::TPenStyle::psSolid);
    canvas->Brush()->SetColor(0xFFFFFF);
    canvas->Brush()->SetStyle(vcl::TBrushStyle::bsSolid);
    canvas->Rectangle(0, 0, static_cast<int32_t>(Width), static_cast<int32_t>(Height));
    return 0;
  });
  if (code != 0) return code;
  ResetZoomOrRedraw();
  return 0;
}

int32_t QvFaxEditor::FileNew(uint32_t Width, uint32_t Height, bool NormalResolution) {
  if (!pageGraphic_) return -1;
  if (int32_t code = NewPage(Width, Height, NormalResolution); code != 0) return code;
  // Step 0 marks the page as it was created or loaded. EditUndo looks for this mark to clear
  // pictureChanged_ when the user steps back to it.
  int32_t result = cfSaveUndoChanges(0);
  if (result == 0) pictureChanged_ = false;
  return result;
}

int32_t QvFaxEditor::FileOpen(const std::string& FileName, int32_t Page) {
  if (!pageGraphic_) return -1;
  if (!IsEditorExtension(UpperExtension(FileName))) return 403;
  int32_t error = 0;
  auto stream = vcl::MakeOwned<TQvFileStream>(FileName, win::fmShareDenyNone, error);
  if (error != 0) return error;
  // The file is read into a separate graphic, so a page that cannot be loaded leaves the current
  // page, its zoom and its undo list as they were.
  vcl::Owned<TQvGraphic> loaded(gfCreateGraphicForFile(FileName));
  try {
    if (int32_t code = loaded->LoadPageFromStream(*stream, Page); code != 0) return code;
  } catch (const std::exception&) {
    return -1;
  }
  vcl::Free(pageGraphic_);
  // The page object itself is exchanged here, not just its content. A pointer to the earlier page
  // must not be used after this point.
  pageGraphic_ = loaded.release();
  ResetZoomOrRedraw();
  // Releases the file before the snapshot is saved, so it is no longer held when the undo notice
  // reaches the host.
  stream.reset();
  EmptyUndoList();
  int32_t result = cfSaveUndoChanges(0);
  if (result == 0) pictureChanged_ = false;
  return result;
}

int32_t QvFaxEditor::FileSave(const std::string& FileName) {
  if (IsEmpty()) return 413;
  if (!IsEditorExtension(UpperExtension(FileName))) return 403;
  // The writer is chosen by the target extension and works on a copy, so any conversion for that
  // format leaves the page being edited unchanged.
  vcl::Owned<TQvGraphic> writer(gfCreateGraphicForFile(FileName));
  writer->Assign(pageGraphic_);
  if (writer->ErrorCode != 0) return writer->ErrorCode;
  // The whole file is built in memory first. An encoding error therefore returns before anything
  // on disk is touched.
  vcl::TMemoryStream data;
  try {
    writer->SaveToStream(data);
  } catch (const std::exception&) {
    return -1;
  }
  if (writer->ErrorCode != 0) return writer->ErrorCode;
  if (int32_t code = WriteFileReplacing(FileName, data); code != 0) return code;
  pictureChanged_ = false;
  return 0;
}

// Writes the whole file under a temporary name beside FileName and puts it in place, so a
// failure at any point leaves the old file as it was, and a saved file keeps its permissions,
// owner and links and is on disk before success is reported.
int32_t QvFaxEditor::WriteFileReplacing(const std::string& FileName, vcl::TMemoryStream& Data) {
  // Has to run directly after the call that failed, since a later system call may replace the last
  // error.
  auto failed = [] {
    auto code = static_cast<int32_t>(win::GetLastError());
    UnitQvCommon::gfWindowsErrorTreat(code);
    return code;
  };
  std::string temp;
  win::HANDLE file = win::FileCreateTemp(FileName, temp);
  if (file == win::INVALID_HANDLE_VALUE) return failed();
  int64_t size = Data.Size();
  int64_t written = size == 0 ? 0 : win::FileWrite(file, Data.Memory(), size);
  int32_t code = written == size ? 0 : failed();
  // The file is closed on success and failure alike, before it is moved or deleted, because
  // Windows normally refuses both for a file that is still open.
  win::FileClose(file);
  if (code == 0 && !win::FilePlaceFinished(temp, FileName, win::MOVEFILE_REPLACE_EXISTING)) code = failed();
  // After a failure the temporary file is removed so that it does not stay beside the target.
  if (code != 0) win::DeleteFile(temp);
  return code;
}

int32_t QvFaxEditor::FileImportMetafile(vcl::TMetafile* Metafile, uint32_t Width, uint32_t Height,
                                        bool NormalResolution) {
  if (!pageGraphic_) return -1;
  if (int32_t code = NewPage(Width, Height, NormalResolution); code != 0) return code;
  // The metafile is stretched to the full page without keeping its proportions. With a null
  // metafile the result is the blank white page from NewPage.
  if (Metafile)
    pageGraphic_->Canvas->StretchDraw(vcl::Rect(0, 0, static_cast<int32_t>(Width), static_cast<int32_t>(Height)),
                                      Metafile);
  // NewPage has already shown the blank page; this second redraw brings up the drawing.
  Redraw(-1, -1);
  int32_t result = cfSaveUndoChanges(0);
  if (result == 0) pictureChanged_ = false;
  return result;
}

void QvFaxEditor::Clear() {
  if (!pageGraphic_) return;
  // No snapshot is saved here, and CanUndo answers false for as long as the page is empty.
  pageGraphic_->Clear();
  pictureChanged_ = true;
  Redraw(-1, -1);
}

void QvFaxEditor::SetGraphic(const TQvGraphic* Graphic) {
  if (!pageGraphic_) return;
  pageGraphic_->Assign(Graphic);
  Redraw(-1, -1);
}

// --- View ------------------------------------------------------------------------------------

TQvGraphic* QvFaxEditor::GetDisplayedGraphic() const {
  // Null in design mode, where no image control is created.
  return imageControl_ ? static_cast<TQvGraphic*>(imageControl_->Picture()->Graphic()) : nullptr;
}

void QvFaxEditor::SetZoom(float Value) {
  // Written as a negated range test so that a NaN, which fails every comparison, is refused as
  // well.
  if (!(Value >= 0.1f && Value <= 1000.0f)) {
    vcl::ShowMessage("Valid values are 0.1 to 1000");
    return;
  }
  if (Value == zoom_) return;
  zoom_ = Value;
  // In design mode or without a page the value is just stored: nothing is redrawn and OnZoomChange
  // does not fire. The next Redraw with a page uses it.
  if (cfGetDM() || IsEmpty()) return;
  selection_->Remove();
  Redraw(-1, -1);
  if (OnZoomChange && Firing()) OnZoomChange(this, zoom_);
}

void QvFaxEditor::ZoomToFit(TFitMode FitMode) {
  if (IsEmpty()) return;
  SetAutoScroll(false);
  auto W = static_cast<float>(pageGraphic_->GetWidth());
  auto H = static_cast<float>(pageGraphic_->GetHeight());
  float r = 0;
  switch (FitMode) {
    case fmFitWidth:
      // While the lock is set, Redraw returns at once. It would otherwise rebuild the display and
      // switch the scroll bars itself, upsetting the client size being measured here.
      RedrawLock = true;
      HorzScrollBar().SetVisible(false);
      VertScrollBar().SetVisible(false);
      r = static_cast<float>(ClientWidth()) / W;
      // A page of 1600 by 2000 in a client area of 800 by 600 gives r = 0.5 and a height of 1000.
      // That is more than 600, so the vertical bar is needed and the ratio is worked out again.
      if (H * r > static_cast<float>(ClientHeight())) {
        // The bar's width comes off the width measured without bars (allowing the bar again may
        // already narrow the client area).
        int32_t widthWithoutBars = ClientWidth();
        VertScrollBar().SetVisible(true);
        r = static_cast<float>(widthWithoutBars - win::GetSystemMetrics(win::SM_CYVSCROLL)) / W;
      }
      RedrawLock = false;
      break;
    case fmFitHeight:
      RedrawLock = true;
      HorzScrollBar().SetVisible(false);
      VertScrollBar().SetVisible(false);
      // A page of 1000 by 500 in a client area of 600 by 400 gives r = 0.8 and a width of 800.
      // That does not fit in 600, so the height of the horizontal bar is taken off: with a bar of
      // 17 the ratio becomes 383 / 500 = 0.766.
      r = static_cast<float>(ClientHeight()) / H;
      if (W * r > static_cast<float>(ClientWidth()))
        r = static_cast<float>(ClientHeight() - win::GetSystemMetrics(win::SM_CYHSCROLL)) / H;
      RedrawLock = false;
      break;
    case fmFitToPage: {
      RedrawLock = true;
      VertScrollBar().SetVisible(false);
      HorzScrollBar().SetVisible(false);
      float rw = static_cast<float>(ClientWidth()) / W;
      float rh = static_cast<float>(ClientHeight()) / H;
      RedrawLock = false;
      // The smaller ratio makes both sides fit. For 1600 by 2000 in 800 by 600 the ratios are 0.5
      // and 0.3, so the zoom becomes 30.
      r = rw < rh ? rw : rh;
      break;
    }
  }
  // Turns the ratio into percent. The lock must be off again by now, or the Redraw inside SetZoom
  // would do nothing.
  SetZoom(r * 100.0f);
}

void QvFaxEditor::Redraw(int32_t HorzPos, int32_t VertPos) {
  if (RedrawLock || !pageGraphic_) return;
  RedrawLock = true;
  // Releases the lock on every way out, including the early return for an empty page and an
  // exception. A lock left set would stop all later redraws.
  struct Unlock {
    bool& lock;
    ~Unlock() { lock = false; }
  } unlock{RedrawLock};
  // -1 means keep the current scroll position. It is read before the rebuild, because
  // DisplayRebuild sets both bars back to 0.
  if (HorzPos == -1) HorzPos = HorzScrollBar().Position();
  if (VertPos == -1) VertPos = VertScrollBar().Position();
  if (pageGraphic_->IsEmpty()) {
    if (TQvGraphic* display = GetDisplayedGraphic()) display->Clear();
    HorzScrollBar().SetVisible(false);
    VertScrollBar().SetVisible(false);
    imageControl_->SetVisible(false);
    return;
  }
  selection_->Remove();
  if (pageGraphic_->ColorCount == ccBW)
    RedrawBW();
  else
    RedrawNotBW();
  // Puts back the positions saved or requested above, now that the bars have the new range.
  HorzScrollBar().SetPosition(HorzPos);
  VertScrollBar().SetPosition(VertPos);
  if (!imageControl_->Visible()) imageControl_->SetVisible(true);
}

void QvFaxEditor::RedrawBW() { DisplayRebuild(); }
void QvFaxEditor::RedrawNotBW() { DisplayRebuild(); }

void QvFaxEditor::DisplayRebuild() {
  TQvGraphic* display = GetDisplayedGraphic();
  int32_t w = ZoomedSize(pageGraphic_->GetWidth(), zoom_);
  int32_t h = ZoomedSize(pageGraphic_->GetHeight(), zoom_);
  // At 100 percent the page is copied pixel for pixel; any other zoom goes through a stretched
  // copy.
  if (zoom_ != 100.0f)
    TransformSize(pageGraphic_, display, w, h);
  else
    display->Assign(pageGraphic_);
  imageControl_->SetWidth(w);
  imageControl_->SetHeight(h);
  HorzScrollBar().SetRange(w);
  VertScrollBar().SetRange(h);
  // One bar takes room from the other direction, so the test runs twice. With a client area of 800
  // by 600, bars of 17 and a display of 790 by 700, the first pass shows just the vertical bar.
  // That leaves a width of 783, so the second pass shows the horizontal bar too.
  for (int pass = 0; pass < 2; ++pass) {
    HorzScrollBar().SetVisible(w > ClientWidth());
    VertScrollBar().SetVisible(h > ClientHeight());
  }
  // The bars return to 0 before the image is placed at 0, 0, since a control's position in a
  // scrolled window is relative to the scroll offset.
  HorzScrollBar().SetPosition(0);
  VertScrollBar().SetPosition(0);
  imageControl_->SetLeft(0);
  imageControl_->SetTop(0);
  imageControl_->Invalidate();
}

int32_t QvFaxEditor::TransformSize(TQvGraphic* Source, TQvGraphic* Dest, int32_t Width, int32_t Height) {
  Dest->NewImage(Width, Height, Source->ColorCount, &Source->LogPalette, Source->GetXDotsPerInch(),
                 Source->GetYDotsPerInch());
  if (Dest->ErrorCode != 0) return 0;
  // Multiplied in 64 bits, as the pixel count of a large page can exceed 32 bits.
  int64_t pixels = int64_t(Source->GetWidth()) * Source->GetHeight();
  // HALFTONE averages neighbouring pixels and suits larger true-colour pages. Other images use
  // COLORONCOLOR, which drops or repeats pixels and so mixes no new colours.
  win::SetStretchBltMode(Dest->ImageDC,
                         pixels > 1024 && Source->ColorCount == ccTrueColor ? win::HALFTONE : win::COLORONCOLOR);
  // Windows requires the brush origin to be set after HALFTONE is chosen, or the brush pattern may
  // be misaligned.
  win::SetBrushOrgEx(Dest->ImageDC, 0, 0, nullptr);
  return win::StretchDIBits(Dest->ImageDC, 0, 0, Width, Height, 0, 0, Source->GetWidth(), Source->GetHeight(),
                            Source->Bits, Source->BitmapInfo.Info(), win::DIB_RGB_COLORS, win::SRCCOPY);
}

// Display pixels to page pixels by the (size - 1) ratio, truncated toward zero; a display one
// pixel wide maps to 0. Whole numbers throughout, so an exact ratio never comes out one short.
void QvFaxEditor::DisplayToPage(int32_t& X, int32_t& Y) const {
  if (zoom_ == 100.0f) return;
  auto scale = [](int32_t v, int32_t pageSize, int32_t displaySize) {
    // With a page 1728 wide shown 864 wide, 100 maps to 1727 * 100 / 863 = 200, and the last
    // display pixel 863 maps exactly to the last page pixel 1727.
    return displaySize >= 2 ? static_cast<int32_t>(int64_t(pageSize - 1) * v / (displaySize - 1)) : 0;
  };
  X = scale(X, pageGraphic_ ? pageGraphic_->GetWidth() : 0, imageControl_->Width());
  Y = scale(Y, pageGraphic_ ? pageGraphic_->GetHeight() : 0, imageControl_->Height());
}

// The host's events get page pixels clamped to the page.
void QvFaxEditor::MapToPage(int32_t& X, int32_t& Y) const {
  int32_t pw = pageGraphic_ ? pageGraphic_->GetWidth() : 0;
  int32_t ph = pageGraphic_ ? pageGraphic_->GetHeight() : 0;
  // Must come before the clamping: the limits below are in page pixels, while X and Y arrive in
  // display pixels.
  DisplayToPage(X, Y);
  if (X < 0) X = 0;
  if (Y < 0) Y = 0;
  if (X >= pw) X = pw - 1;
  if (Y >= ph) Y = ph - 1;
}

void QvFaxEditor::ImageMouseDown(vcl::TObject* Sender, TMouseButton Button, TShiftState Shift, int32_t X,
                                 int32_t Y) {
  // The handler runs first and gets display pixels. The host's event comes after it, because
  // MapToPage overwrites X and Y with page pixels.
  if (mouseHandler_ && Firing()) {
    // The handler's method may lead to SetMouseAction, which replaces the handler. This guard
    // delays its deletion until the method has returned.
    THandlerInUse use(this);
    mouseHandler_->MouseDown(Button, Shift, X, Y);
  }
  if (OnImageMouseDown && Firing()) {
    MapToPage(X, Y);
    OnImageMouseDown(Sender, Button, Shift, X, Y);
  }
}

void QvFaxEditor::ImageMouseMove(vcl::TObject* Sender, TShiftState Shift, int32_t X, int32_t Y) {
  if (mouseHandler_ && Firing()) {
    THandlerInUse use(this);
    mouseHandler_->MouseMove(Shift, X, Y);
  }
  if (OnImageMouseMove && Firing()) {
    MapToPage(X, Y);
    OnImageMouseMove(Sender, Shift, X, Y);
  }
}

void QvFaxEditor::ImageMouseUp(vcl::TObject* Sender, TMouseButton Button, TShiftState Shift, int32_t X, int32_t Y) {
  if (mouseHandler_ && Firing()) {
    THandlerInUse use(this);
    mouseHandler_->MouseUp(Button, Shift, X, Y);
  }
  if (OnImageMouseUp && Firing()) {
    MapToPage(X, Y);
    OnImageMouseUp(Sender, Button, Shift, X, Y);
  }
}

QvFaxEditor::THandlerInUse::THandlerInUse(QvFaxEditor* Editor) : editor_(Editor) { ++editor_->handlerUses_; }

QvFaxEditor::THandlerInUse::~THandlerInUse() {
  // Calls can nest, for instance when a handler runs a message loop. Deletion waits for the
  // outermost one to end.
  if (--editor_->handlerUses_ > 0) return;
  std::vector<TMouseHandler*> retired;
  // The list is emptied into a local one first, so a handler's destructor that reaches the editor
  // cannot disturb the loop.
  retired.swap(editor_->retiredHandlers_);
  for (TMouseHandler* handler : retired) delete handler;
}

void QvFaxEditor::SetMouseHandler(TMouseHandler* Handler) {
  TMouseHandler* old = mouseHandler_;
  // Cleared before the old handler is deleted, so code run by its destructor does not find a
  // half-destroyed handler in the editor.
  mouseHandler_ = nullptr;
  if (old && handlerUses_ > 0)
    retiredHandlers_.push_back(old);
  else
    delete old;
  mouseHandler_ = Handler;
}

void QvFaxEditor::SetMouseAction(TMouseAction Value) {
  if (Value == mouseAction_) return;
  mouseAction_ = Value;
  if (cfGetDM()) return;
  // A selection belongs to maSelect, so leaving that mode removes it while the old handler is
  // still in place.
  if (Value != maSelect) selection_->Remove();
  switch (Value) {
    case maDrag:
      // The new handler is constructed before SetMouseHandler lets go of the old one, so both
      // exist for a moment.
      SetMouseHandler(new TDragMouseHandler(this));
      break;
    case maSelect:
      SetMouseHandler(new UnitQvSelection::TRubberbandMouseHandler(this));
      break;
    case maNothing:
      SetMouseHandler(nullptr);
      // With no handler in this mode, the cursor is set directly.
      if (imageControl_) imageControl_->SetCursor(customCursorEnabled_ ? customCursor_ : vcl::crDefault);
      break;
  }
}

void QvFaxEditor::cfSetCustomCursorEnabled(bool Value) {
  if (Value == customCursorEnabled_) return;
  customCursorEnabled_ = Value;
  if (cfGetDM() || !imageControl_) return;
  ApplyHandlerCursor();
}

void QvFaxEditor::ApplyHandlerCursor() {
  if (customCursorEnabled_)
    imageControl_->SetCursor(customCursor_);
  else
    imageControl_->SetCursor(mouseAction_ == maDrag ? kHandOpenedCursor : vcl::crDefault);
}

UnitQvSelection::TRubberbandMouseHandler* QvFaxEditor::Rubberband() const {
  // Null when another handler or none is active, so callers must test the result.
  return dynamic_cast<UnitQvSelection::TRubberbandMouseHandler*>(mouseHandler_);
}

void QvFaxEditor::EndMoveablePicture() {
  auto* band = Rubberband();
  if (band && band->Handled() && band->BandShown()) band->SelectionAreaRemove();
}

// --- Window messages -------------------------------------------------------------------------

void QvFaxEditor::WndProc(win::TMessage& Message) {
  switch (Message.Msg) {
    case win::WM_DESTROY: WMDestroy(Message); return;
    case win::WM_SIZE: WMSize(Message); return;
    case win::WM_HSCROLL: WMHScroll(Message); return;
    case win::WM_VSCROLL: WMVScroll(Message); return;
    default: TComponentVCL2::WndProc(Message);
  }
}

void QvFaxEditor::WMDestroy(win::TMessage& Message) {
  // The handler holds the window's device context, so it has to go before the base class finishes
  // destroying the window.
  SetMouseHandler(nullptr);
  TComponentVCL2::WndProc(Message);
}

void QvFaxEditor::WMSize(win::TMessage& Message) {
  TComponentVCL2::WndProc(Message);
  // Paints at once instead of waiting for the message queue to empty; the two scroll handlers
  // below do the same, so the page keeps up with a dragged scroll bar.
  if (!cfGetDM()) win::UpdateWindow(Handle());
}

void QvFaxEditor::WMHScroll(win::TMessage& Message) {
  TComponentVCL2::WndProc(Message);
  if (!cfGetDM()) win::UpdateWindow(Handle());
}

void QvFaxEditor::WMVScroll(win::TMessage& Message) {
  TComponentVCL2::WndProc(Message);
  if (!cfGetDM()) win::UpdateWindow(Handle());
}

void QvFaxEditor::cfWndProc(win::TMessage& Message) {
  switch (Message.Msg) {
    case win::WM_DRAWCLIPBOARD:
      FireEditChange(this, ctClipboard);
      // Each viewer must pass the notice on, or the windows behind it in the chain hear nothing of
      // clipboard changes.
      if (NextClipboardViewer) win::SendMessage(NextClipboardViewer, win::WM_DRAWCLIPBOARD, 0, 0);
      break;
    case win::WM_CHANGECBCHAIN:
      // WParam is the window leaving the chain and LParam the one after it. If our neighbour
      // leaves, we link to its successor; otherwise the message travels on to the viewer
      // concerned.
      if (win::HWND{Message.WParam} == NextClipboardViewer)
        NextClipboardViewer = win::HWND{static_cast<uint64_t>(Message.LParam)};
      else if (NextClipboardViewer)
        win::SendMessage(NextClipboardViewer, win::WM_CHANGECBCHAIN, Message.WParam, Message.LParam);
      break;
    default:
      Message.Result = win::DefWindowProc(WindowHandle, Message.Msg, Message.WParam, Message.LParam);
  }
}

// --- Undo and redo ---------------------------------------------------------------------------

void QvFaxEditor::EmptyUndoList() {
  UndoList.clear();
  UndoPosition = -1;
}

// The entry's text is the step number in decimal. Index must lie inside the list, which callers
// ensure through CanUndo or CanRedo.
int32_t QvFaxEditor::UndoStep(int32_t Index) const { return std::atoi(UndoList[Index].Text.c_str()); }

int32_t QvFaxEditor::cfSaveUndoChanges(int32_t Step) {
  // With a cap of 0 nothing is stored and the call counts as a success, so callers still update
  // pictureChanged_.
  if (numberOfUndos_ == 0 || !pageGraphic_) return 0;
  // At or beyond the cap the oldest entry goes (the list never holds more than cap + 1).
  if (UndoPosition >= static_cast<int32_t>(numberOfUndos_) && !UndoList.empty())
    UndoList.erase(UndoList.begin());
  else
    ++UndoPosition;
  UndoPosition = std::min<int32_t>(UndoPosition, static_cast<int32_t>(UndoList.size()));
  // A new change ends the redo branch. With six entries and position 2, the position becomes 3,
  // entries 3 to 5 go and the new one takes index 3. With a cap of 5 and position 5, the oldest
  // entry has just gone instead, and the new one lands at 5 again.
  UndoList.erase(UndoList.begin() + UndoPosition, UndoList.end());
  TUndoEntry entry{std::to_string(Step), vcl::MakeOwned<TQvGraphic>()};
  entry.Snapshot->Assign(pageGraphic_);
  int32_t code = entry.Snapshot->ErrorCode;
  UndoList.insert(UndoList.begin() + UndoPosition, std::move(entry));
  FireEditChange(this, ctUndoRedo);
  return code;
}

// Undo shows the entry before the current one, so at position 0 there is nothing to go back to.
bool QvFaxEditor::CanUndo() const { return !IsEmpty() && UndoPosition >= 1; }
bool QvFaxEditor::CanRedo() const {
  return !IsEmpty() && UndoPosition < static_cast<int32_t>(UndoList.size()) - 1;
}

int32_t QvFaxEditor::EditUndo() {
  if (!CanUndo()) return 412;
  // Only the position moves; the entry left behind stays in the list so that EditRedo can return
  // to it.
  --UndoPosition;
  pageGraphic_->Assign(UndoList[UndoPosition].Snapshot.get());
  int32_t result = pageGraphic_->ErrorCode;
  Redraw(-1, -1);
  if (result == 0 && UndoList[UndoPosition].Text == "0") pictureChanged_ = false;
  FireEditChange(this, ctUndoRedo);
  return result;
}

int32_t QvFaxEditor::EditRedo() {
  if (!CanRedo()) return 412;
  ++UndoPosition;
  pageGraphic_->Assign(UndoList[UndoPosition].Snapshot.get());
  int32_t result = pageGraphic_->ErrorCode;
  Redraw(-1, -1);
  if (result == 0 && UndoList[UndoPosition].Text != "0") pictureChanged_ = true;
  FireEditChange(this, ctUndoRedo);
  return result;
}

std::string QvFaxEditor::EditUndoText() const {
  if (!CanUndo()) return UndoNames[1];
  // The entry at the current position carries the step that led to this page, which is the step an
  // undo would take back.
  int32_t step = UndoStep(UndoPosition);
  return step >= 1 && step <= 10 ? UndoNames[step] : UndoNames[1];
}

std::string QvFaxEditor::EditRedoText() const {
  if (!CanRedo()) return UndoNames[1];
  // A redo would apply the next entry, so its step gives the text, not the current one's.
  int32_t step = UndoStep(UndoPosition + 1);
  return step >= 1 && step <= 10 ? UndoNames[step] : UndoNames[1];
}

int32_t QvFaxEditor::EditChangeUndoRedoText(uint32_t Index, const std::string& Text) {
  if (Index < 1 || Index > 10) return -10;
  UndoNames[Index] = Text;
  return 0;
}

// Lowering the cap drops the oldest snapshots; the position follows the snapshot it designated
// and always stays inside the list.
void QvFaxEditor::SetNumberOfUndos(uint32_t Value) {
  if (Value == numberOfUndos_) return;
  if (Value > kMaxUndos) {
    vcl::ShowMessage("Value must be between 0 and 20.");
    return;
  }
  if (Value < numberOfUndos_) {
    int32_t dropped = 0;
    // A cap of n allows n + 1 entries, the extra one being the starting page. Going from 5 to 2
    // with six entries drops three and leaves three.
    while (!UndoList.empty() && static_cast<uint32_t>(UndoList.size()) - 1 > Value) {
      UndoList.erase(UndoList.begin());
      ++dropped;
    }
    if (UndoList.empty())
      UndoPosition = -1;
    else
      UndoPosition = std::clamp(UndoPosition - dropped, 0, static_cast<int32_t>(UndoList.size()) - 1);
  }
  numberOfUndos_ = Value;
}

// The common end of a page-changing operation: redraw, snapshot, PictureChanged.
int32_t QvFaxEditor::FinishEdit(int32_t Step) {
  // The redraw comes before the snapshot because cfSaveUndoChanges notifies the host, which then
  // finds the view already showing the change.
  Redraw(-1, -1);
  int32_t result = cfSaveUndoChanges(Step);
  if (result == 0) pictureChanged_ = true;
  return result;
}

}  // namespace UnitQvFaxEditor
