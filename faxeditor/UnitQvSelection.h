// Rubber-band selection of the fax editor: a dotted band drawn straight on the editor's window
// and erased from the display copy, with eight grab handles around a moveable picture.
#pragma once

#include <cstdint>

#include "faxeditor/UnitQvFaxEditor.h"
#include "vcl/SysUtils.h"

namespace UnitQvSelection {

using UnitQvFaxEditor::QvFaxEditor;
using unitQvGraphic::TQvGraphic;

enum class TGrabHandle : uint8_t { ghTopLeft, ghTop, ghTopRight, ghRight, ghBottomRight, ghBottom, ghBottomLeft, ghLeft };
using enum TGrabHandle;
enum class TBandMovement : uint8_t { bmAllDirections, bmTopBottom, bmLeftRight };
using enum TBandMovement;

// Declared for hosts; nothing raises it.
class ERubberbandError : public vcl::Exception {
 public:
  using vcl::Exception::Exception;
};

// The editor as the selection unit sees it (the handler is the editor's friend).
class TProtectedScrollBox : public QvFaxEditor {};

// Raise vcl::Exception "Invalid GrabHandle, GrabHandleToBandMovement" / "..., GrabHandleToCursor"
// for a value outside the eight handles.
TBandMovement GrabHandleToBandMovement(TGrabHandle GrabHandle);
vcl::TCursor GrabHandleToCursor(TGrabHandle GrabHandle);
void SwapInts(int32_t& A, int32_t& B);
void NormalizeRect(vcl::TRect& Rect);
// Copies columns Left .. width-RightMargin-1 and rows Top .. height-BottomMargin-1 of Source into
// Dest. All margins 0: a plain copy. -1 for an empty or out-of-page rectangle; else 0 or the
// ErrorCode of NewImage.
int32_t CropGraphic(TQvGraphic* Source, TQvGraphic* Dest, int32_t Left, int32_t Top, int32_t RightMargin,
                    int32_t BottomMargin);

class TRubberbandMouseHandler : public UnitQvFaxEditor::TMouseHandler {
 public:
  explicit TRubberbandMouseHandler(QvFaxEditor* Editor);
  ~TRubberbandMouseHandler() override;

  void SetForegroundColor(vcl::TColor Color);
  vcl::TColor GetForegroundColor() const;
  void SetBackgroundColor(vcl::TColor Color);
  vcl::TColor GetBackgroundColor() const;
  void SetLineStyle(vcl::TPenStyle Style);
  vcl::TPenStyle GetLineStyle() const;

  // The display copy's after-draw handler: draws the band again when it is shown.
  void GraphicDraw(vcl::TObject* Sender);
  // Keeps a content point inside the display copy (a moved band keeps its size).
  void BoundXY(int32_t& X, int32_t& Y) const;
  void DrawBand();
  void RemoveBand();
  // Hit tests in window coordinates.
  bool MouseOnGrabHandle(int32_t X, int32_t Y, TGrabHandle& GrabHandle) const;
  bool MouseInsideGrabHandle(int32_t X, int32_t Y) const;
  // Shows a band at content corners, with handles when Handled. Returns 0.
  int32_t SelectionAreaDraw(uint32_t X1, uint32_t Y1, uint32_t X2, uint32_t Y2, bool Handled);
  // Erases a shown band, reports the empty selection and clears the handled flag. Returns 0.
  int32_t SelectionAreaRemove();
  // Erases a shown band and reports the empty selection; the handled flag stays.
  void ClearSelection();

  void MouseDown(vcl::TMouseButton Button, vcl::TShiftState Shift, int32_t X, int32_t Y) override;
  void MouseMove(vcl::TShiftState Shift, int32_t X, int32_t Y) override;
  void MouseUp(vcl::TMouseButton Button, vcl::TShiftState Shift, int32_t X, int32_t Y) override;

  // Fires OnSelectionChange (page pixels) and OnEditChange(ctSelection), this handler as Sender.
  void DoRubberbandChange(int32_t X1, int32_t Y1, int32_t X2, int32_t Y2);
  // The band's area of the page to the clipboard: 0 copied, -1 no band, 410 an empty area (the
  // clipboard keeps what it had), or the crop's code.
  int32_t CopySelectionToClipBoard();
  void GetSelection(vcl::TRect& Rect) const;
  void GetSourceSelection(vcl::TRect& Rect) const;

  bool BandShown() const { return bandShown_; }
  bool Handled() const { return handled_; }
  TGrabHandle GrabHandle() const { return grabHandle_; }
  // The raw corners (content coordinates; unordered while a resize is under way).
  int32_t X1() const { return X1_; }
  int32_t Y1() const { return Y1_; }
  int32_t X2() const { return X2_; }
  int32_t Y2() const { return Y2_; }

 private:
  void OrderedWindowRect(int32_t& l, int32_t& t, int32_t& r, int32_t& b) const;
  void RestorePixel(int32_t x, int32_t y);
  void ClipToClient();
  vcl::TImage* Image() const;

  int32_t offX1_ = 0, offX2_ = 0, offY1_ = 0, offY2_ = 0;  // grab point minus the corners (moving)
  bool drawing_ = false;                                    // a new band is being drawn
  bool moving_ = false;                                     // a handled band is being moved
  vcl::TRect pictureRect_{};                                // where the moveable picture stands
  vcl::TPoint handlePixels_[8][25]{};                       // handle pixels as last drawn (window)
  vcl::TCanvas* bandCanvas_ = nullptr;                      // on the editor window's DC
  win::HDC windowDC_;
  QvFaxEditor* editor_;
  TBandMovement movement_ = bmAllDirections;
  TGrabHandle grabHandle_ = ghBottomRight;
  bool bandShown_ = false;
  bool handled_ = false;
  int32_t X1_ = 0, Y1_ = 0, X2_ = 0, Y2_ = 0;
};

}  // namespace UnitQvSelection
