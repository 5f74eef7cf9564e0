// Fax editor: the drag mouse mode, the selection object, the text writer, the shape drawer and
// the package's two hand cursors.
#include <cmath>
#include <string_view>
#include <vector>

#include "faxeditor/UnitQvFaxEditor.h"
#include "faxeditor/UnitQvSelection.h"
#include "win/Gdi.h"
#include "win/MsgLoop.h"

namespace UnitQvFaxEditor {

using UnitQvSelection::TRubberbandMouseHandler;

// --- Cursor resources ------------------------------------------------------------------------

const vcl::TCursorImage& HandOpenedCursorImage() {
  static const vcl::TCursorImage image{7, 7,
                                       {
                                           "      XX        ",
                                           "   XX X..XXX    ",
                                           "  X..XX..X..X   ",
                                           "  X..XX..X..X X ",
                                           "   X..X..X..XX.X",
                                           "   X..X..X..X..X",
                                           " XX X.......X..X",
                                           "X..XX..........X",
                                           "X...X.........X ",
                                           " X............X ",
                                           "  X...........X ",
                                           "  X..........X  ",
                                           "   X.........X  ",
                                           "    X.......X   ",
                                           "     X......X   ",
                                           "     X......X   ",
                                       }};
  return image;
}

const vcl::TCursorImage& HandClosedCursorImage() {
  static const vcl::TCursorImage image{7, 7,
                                       {
                                           "                ",
                                           "                ",
                                           "                ",
                                           "    XX XX XX    ",
                                           "   X..X..X..XX  ",
                                           "   X..X..X..X.X ",
                                           "    X.......X..X",
                                           "   XX..........X",
                                           "  X...........X ",
                                           "  X...........X ",
                                           "  X...........X ",
                                           "   X.........X  ",
                                           "    X........X  ",
                                           "     X......X   ",
                                           "     X......X   ",
                                           "                ",
                                       }};
  return image;
}

// --- Drag mode -------------------------------------------------------------------------------

TDragMouseHandler::TDragMouseHandler(QvFaxEditor* Editor) : TMouseHandler(Editor) {
  if (vcl::TImage* image = Editor_->ImageControl())
    image->SetCursor(Editor_->customCursorEnabled_ ? Editor_->customCursor_ : kHandOpenedCursor);
}

// A drag cut short (mode change, window destroyed) must not leave the closed hand on screen.
TDragMouseHandler::~TDragMouseHandler() {
  if (cursorChanged_) vcl::Screen().SetCursor(savedCursor_);
}

// A second button pressed during a drag neither starts another drag nor takes the closed hand
// for the cursor to put back.
void TDragMouseHandler::MouseDown(TMouseButton Button, TShiftState Shift, int32_t X, int32_t Y) {
  if (MouseIsDown) return;
  MouseIsDown = true;
  startX_ = X;
  startY_ = Y;
  savedCursor_ = vcl::Screen().Cursor();
  cursorChanged_ = true;
  if (!Editor_->HorzScrollBar().IsScrollBarVisible() && !Editor_->VertScrollBar().IsScrollBarVisible()) return;
  vcl::Screen().SetCursor(Editor_->customCursorEnabled_ ? Editor_->customCursor_ : kHandClosedCursor);
}

void TDragMouseHandler::MouseMove(TShiftState Shift, int32_t X, int32_t Y) {
  if (!MouseIsDown) return;
  Editor_->HorzScrollBar().SetPosition(Editor_->HorzScrollBar().Position() + (startX_ - X));
  Editor_->VertScrollBar().SetPosition(Editor_->VertScrollBar().Position() + (startY_ - Y));
  win::UpdateWindow(Editor_->Handle());
}

void TDragMouseHandler::MouseUp(TMouseButton Button, TShiftState Shift, int32_t X, int32_t Y) {
  if (!MouseIsDown) return;
  if (cursorChanged_) {
    vcl::Screen().SetCursor(savedCursor_);
    cursorChanged_ = false;
  }
  MouseIsDown = false;
}

// --- Selection object ------------------------------------------------------------------------

TRubberbandMouseHandler* TSelection::Handler() const { return Editor_->Rubberband(); }

bool TSelection::IsActive() const {
  auto* h = Handler();
  return h && h->BandShown();
}

uint32_t TSelection::Left() const { return IsActive() ? static_cast<uint32_t>(Handler()->X1()) : 0; }
uint32_t TSelection::Top() const { return IsActive() ? static_cast<uint32_t>(Handler()->Y1()) : 0; }
uint32_t TSelection::Right() const { return IsActive() ? static_cast<uint32_t>(Handler()->X2()) : 0; }
uint32_t TSelection::Bottom() const { return IsActive() ? static_cast<uint32_t>(Handler()->Y2()) : 0; }

void TSelection::Remove() {
  if (IsActive()) Handler()->ClearSelection();
}

// The sums are taken in 64 bits, so no wrap-around passes the bound test.
int32_t TSelection::RubberbandResize(uint32_t Width, uint32_t Height) {
  if (!IsActive() || !Handler()->Handled()) return -1;
  if (uint64_t(Left()) + Width > Editor_->PictureWidth() || uint64_t(Top()) + Height > Editor_->PictureHeight())
    return -10;
  auto x = static_cast<int32_t>(Left() + Width), y = static_cast<int32_t>(Top() + Height);
  DragHandler(static_cast<int32_t>(Right()), static_cast<int32_t>(Bottom()), x, y);
  return 0;
}

int32_t TSelection::RubberbandMove(uint32_t X, uint32_t Y) {
  if (!IsActive() || !Handler()->Handled()) return -1;
  if (uint64_t(X) + (Right() - Left()) > Editor_->PictureWidth() ||
      uint64_t(Y) + (Bottom() - Top()) > Editor_->PictureHeight())
    return -10;
  DragHandler(static_cast<int32_t>(Left() + 5), static_cast<int32_t>(Top() + 5), static_cast<int32_t>(X + 5),
              static_cast<int32_t>(Y + 5));
  return 0;
}

// A left-button press, move and release on the band's handler. A host that changes the mouse
// mode from one of the reports ends the drag there, as the real mouse's next event would go to
// the new mode.
void TSelection::DragHandler(int32_t FromX, int32_t FromY, int32_t ToX, int32_t ToY) {
  QvFaxEditor::THandlerInUse use(Editor_);
  TRubberbandMouseHandler* h = Handler();
  h->MouseDown(vcl::mbLeft, {vcl::ssLeft}, FromX, FromY);
  if (Handler() != h) return;
  h->MouseMove({vcl::ssLeft}, ToX, ToY);
  if (Handler() != h) return;
  h->MouseUp(vcl::mbLeft, {vcl::ssLeft}, ToX, ToY);
}

// --- Text ------------------------------------------------------------------------------------

TText::TText(QvFaxEditor* Editor) : Editor_(Editor), font_(vcl::Create<vcl::TFont>()) {
  font_->SetColor(vcl::clBlack);
  font_->SetSize(18);
}

TText::~TText() { vcl::Free(font_); }

void TText::Assign(const vcl::TPersistent* Source) {
  if (auto* other = dynamic_cast<const TText*>(Source)) {
    font_->Assign(other->font_);
    alignmentHorz_ = other->alignmentHorz_;
    alignmentVert_ = other->alignmentVert_;
    return;
  }
  TPersistent::Assign(Source);
}

const vcl::TPropList& TText::PublishedProperties() {
  static const vcl::TPropList list =
      vcl::TPropList(TPersistent::PublishedProperties())
          .Object("Font", &TText::Font)
          .Enum("AlignmentHorz", {"ahLeftJustify", "ahCenter", "ahRightJustify"}, &TText::AlignmentHorz,
                &TText::SetAlignmentHorz)
          .Enum("AlignmentVert", {"avTop", "avCenter", "avBottom"}, &TText::AlignmentVert, &TText::SetAlignmentVert);
  return list;
}

// The page canvas with the writer's font on it (the canvas keeps it afterwards).
vcl::TCanvas* TText::PageCanvas() {
  TQvGraphic* page = Editor_->GetGraphic();
  if (!page || page->IsEmpty() || !page->Canvas) return nullptr;
  page->Canvas->Font()->Assign(font_);
  return page->Canvas;
}

int32_t TText::CalcWidth(const std::string& Text) {
  vcl::TCanvas* canvas = PageCanvas();
  return canvas ? canvas->TextWidth(Text + "ii") : 0;
}

int32_t TText::CalcHeight(const std::string& Text) {
  vcl::TCanvas* canvas = PageCanvas();
  return canvas ? canvas->TextHeight(Text) : 0;
}

int32_t TText::CalcFontHeight() { return CalcHeight("Typgjq"); }

namespace {
// Round half to even, as the class library's Round does.
int32_t RoundEven(double v) { return static_cast<int32_t>(std::nearbyint(v)); }
}  // namespace

int32_t TText::WriteLine(uint32_t X, uint32_t Y, int32_t Right, int32_t Bottom, const std::string& Text) {
  if ((Right < 0 && Right != -1) || (Bottom < 0 && Bottom != -1)) return -1;
  if (Text.empty()) return 0;
  vcl::TCanvas* canvas = PageCanvas();
  if (!canvas) return 413;
  auto left = static_cast<int32_t>(X), top = static_cast<int32_t>(Y);
  int32_t width = canvas->TextWidth(Text + "ii"), height = canvas->TextHeight(Text);
  int32_t right = Right == -1 ? left + width : Right;
  int32_t bottom = Bottom == -1 ? top + height : Bottom;
  int32_t x, y;
  switch (alignmentHorz_) {
    case ahLeftJustify: x = left; break;
    case ahCenter: x = left + RoundEven((right - left - width) / 2.0); break;
    case ahRightJustify: x = right - width; break;
    default: return -1;
  }
  switch (alignmentVert_) {
    case avTop: y = top; break;
    case avCenter: y = top + RoundEven((bottom - top - height) / 2.0); break;
    case avBottom: y = bottom - height; break;
    default: return -1;
  }
  canvas->TextRect(vcl::Rect(left, top, right, bottom), x, y, Text);
  return Editor_->FinishEdit(7);
}

namespace {

struct TPlacedPiece {
  int32_t X, Y;
  std::string Text;
};

// Where code points start in a piece, as the cut counts them (a byte that is not a UTF-8
// continuation byte starts one), with the piece's length last: the lengths a cut may leave.
std::vector<size_t> CutPoints(std::string_view piece) {
  std::vector<size_t> points;
  for (size_t i = 0; i < piece.size(); ++i)
    if (i == 0 || (static_cast<unsigned char>(piece[i]) & 0xC0) != 0x80) points.push_back(i);
  points.push_back(piece.size());
  return points;
}

// The longest cut of a piece (a prefix ending at a cut point) whose width fits, as moving code
// points from its end one at a time until it fits finds it: 0 when not even the first code point
// fits. Widths grow with the prefix (every glyph advances the pen), so the answer is bracketed by
// doubling and then halved, measuring about as much text as the line holds rather than the
// whole piece once per code point.
size_t LongestFittingCut(vcl::TCanvas* canvas, std::string_view piece, int64_t limit, int64_t& width) {
  const std::vector<size_t> points = CutPoints(piece);
  const size_t last = points.size() - 1;  // points[last] is the whole piece, known not to fit
  auto widthAt = [&](size_t k) { return static_cast<int64_t>(canvas->TextWidth(std::string(piece.substr(0, points[k])))); };
  size_t fits = 0, tooWide = last;  // fits: a cut known to fit (0: none yet)
  int64_t fitsWidth = 0;
  for (size_t k = 1; k < last; k *= 2) {
    int64_t w = widthAt(k);
    if (w > limit) {
      tooWide = k;
      break;
    }
    fits = k;
    fitsWidth = w;
  }
  while (tooWide - fits > 1) {
    size_t mid = fits + (tooWide - fits) / 2;
    int64_t w = widthAt(mid);
    if (w > limit)
      tooWide = mid;
    else {
      fits = mid;
      fitsWidth = w;
    }
  }
  width = fitsWidth;
  return points[fits];
}

}  // namespace

int32_t TText::WriteMemo(uint32_t X, uint32_t Y, uint32_t Right, int32_t Bottom, const std::string& Text) {
  if ((Bottom < 0 && Bottom != -1) || X > Right || (Bottom != -1 && Bottom < static_cast<int64_t>(Y))) return -10;
  if (Text.empty()) return 0;
  vcl::TCanvas* canvas = PageCanvas();
  if (!canvas) return 413;
  const int64_t left = X, right = Right, lineHeight = canvas->TextHeight("Typgjq");
  int64_t x = left, y = Y;
  // The rest is rest[pos..]; the next space and CR LF at or after pos are remembered until pos
  // passes them, so finding pieces stays linear in the text.
  std::string rest = Text;
  size_t pos = 0, nextSpace = 0, nextCrlf = 0;
  bool searched = false;
  auto findFrom = [&](size_t& at, const char* what) {
    if (!searched || (at != std::string::npos && at < pos)) at = rest.find(what, pos);
  };
  std::vector<TPlacedPiece> placed;
  bool lineBreak = false;
  auto bottomStops = [&]() { return Bottom > 0 && y + lineHeight >= Bottom; };
  bool done = false;
  while (pos < rest.size() && !done) {
    findFrom(nextSpace, " ");
    findFrom(nextCrlf, "\r\n");
    searched = true;
    size_t pieceStart = pos, pieceEnd;
    if (nextSpace == std::string::npos && nextCrlf == std::string::npos) {
      pieceEnd = pos = rest.size();
    } else if (nextCrlf != std::string::npos && (nextSpace == std::string::npos || nextSpace > nextCrlf)) {
      pieceEnd = nextCrlf;
      pos = nextCrlf + 2;
      lineBreak = true;
    } else {
      pieceEnd = pos = nextSpace + 1;
    }
    std::string_view piece(rest.data() + pieceStart, pieceEnd - pieceStart);
    int64_t w = canvas->TextWidth(std::string(piece));
    if (x != left && x + w > right) {
      y += lineHeight;
      if (bottomStops()) break;
      x = left;
    }
    if (x == left && w > right - left) {
      size_t keep = LongestFittingCut(canvas, piece, right - left, w);
      if (keep == 0) return -1;
      placed.push_back({static_cast<int32_t>(x), static_cast<int32_t>(y), std::string(piece.substr(0, keep))});
      // The cut code points go back to the front of the rest (piece points into rest: it is not
      // used once rest is rebuilt).
      if (pos == pieceEnd) {
        pos = pieceStart + keep;
      } else {
        rest = std::string(piece.substr(keep)) + rest.substr(pos);
        pos = 0;
        searched = false;
      }
    } else {
      placed.push_back({static_cast<int32_t>(x), static_cast<int32_t>(y), std::string(piece)});
    }
    x += w;
    if (lineBreak) {
      y += lineHeight;
      if (bottomStops()) done = true;
      x = left;
      lineBreak = false;
    }
  }
  for (const TPlacedPiece& p : placed)
    if (!p.Text.empty()) canvas->TextOut(p.X, p.Y, p.Text);
  return Editor_->FinishEdit(8);
}

// --- Shapes ----------------------------------------------------------------------------------

namespace {
vcl::TColor FaxColor(TFaxColor c) { return c == fcBlack ? vcl::clBlack : vcl::clWhite; }
vcl::TPenStyle FaxPenStyle(TFaxLineStyle s) {
  return s == lsDash ? vcl::TPenStyle::psDashDotDot : vcl::TPenStyle::psSolid;
}
}  // namespace

void TDraw::Rectangle(uint32_t X1, uint32_t Y1, uint32_t X2, uint32_t Y2, TFaxLineStyle LineStyle,
                      TFaxColor LineColor, TFaxColor FillColor) {
  if (Editor_->IsEmpty()) return;
  if (LineColor == fcTransparent && FillColor == fcTransparent) return;
  if (X2 < X1 || Y2 < Y1 || X2 > Editor_->PictureWidth() || Y2 > Editor_->PictureHeight()) return;
  vcl::TCanvas* canvas = Editor_->GetGraphic()->Canvas;
  auto x1 = static_cast<int32_t>(X1), y1 = static_cast<int32_t>(Y1);
  auto x2 = static_cast<int32_t>(X2), y2 = static_cast<int32_t>(Y2);
  canvas->Pen()->SetStyle(FaxPenStyle(LineStyle));
  if (LineColor != fcTransparent)
    canvas->Pen()->SetColor(FaxColor(LineColor));
  else {
    ++x1;
    ++y1;
    --x2;
    --y2;
  }
  if (FillColor != fcTransparent) canvas->Brush()->SetColor(FaxColor(FillColor));
  if (FillColor == fcTransparent) {
    canvas->MoveTo(x1, y1);
    canvas->LineTo(x2, y1);
    canvas->LineTo(x2, y2);
    canvas->LineTo(x1, y2);
    canvas->LineTo(x1, y1);
  } else {
    canvas->Rectangle(x1, y1, x2, y2);
  }
  Editor_->Redraw(-1, -1);
  Editor_->cfSaveUndoChanges(9);
  Editor_->pictureChanged_ = true;
}

void TDraw::Line(uint32_t X1, uint32_t Y1, uint32_t X2, uint32_t Y2, TFaxLineStyle LineStyle, TFaxColor Color) {
  if (Editor_->IsEmpty() || Color == fcTransparent) return;
  if (X1 > Editor_->PictureWidth() || X2 > Editor_->PictureWidth() || Y1 > Editor_->PictureHeight() ||
      Y2 > Editor_->PictureHeight())
    return;
  Editor_->EndMoveablePicture();
  vcl::TCanvas* canvas = Editor_->GetGraphic()->Canvas;
  canvas->Pen()->SetColor(FaxColor(Color));
  canvas->Pen()->SetStyle(FaxPenStyle(LineStyle));
  canvas->MoveTo(static_cast<int32_t>(X1), static_cast<int32_t>(Y1));
  canvas->LineTo(static_cast<int32_t>(X2), static_cast<int32_t>(Y2));
  if (Editor_->cfSaveUndoChanges(10) == 0) Editor_->pictureChanged_ = true;
}

void TDraw::Pixel(uint32_t X, uint32_t Y, TFaxColor Color) {
  if (Editor_->IsEmpty() || Color == fcTransparent) return;
  if (X >= Editor_->PictureWidth() || Y >= Editor_->PictureHeight()) return;
  Editor_->EndMoveablePicture();
  Editor_->GetGraphic()->Canvas->SetPixels(static_cast<int32_t>(X), static_cast<int32_t>(Y), FaxColor(Color));
  Editor_->pictureChanged_ = true;
}

void TDraw::GetPixelColor(uint32_t X, uint32_t Y, uint32_t& R, uint32_t& G, uint32_t& B) {
  if (Editor_->IsEmpty() || X >= Editor_->PictureWidth() || Y >= Editor_->PictureHeight()) {
    R = G = B = 0;
    return;
  }
  auto c = static_cast<uint32_t>(Editor_->GetGraphic()->Canvas->Pixels(static_cast<int32_t>(X), static_cast<int32_t>(Y)));
  R = c & 0xFF;
  G = (c >> 8) & 0xFF;
  B = (c >> 16) & 0xFF;
}

}  // namespace UnitQvFaxEditor
