// The screen object: the screen cursor, the application's cursor list and the screen's
// resolution.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "win/Gdi.h"
#include "win/Types.h"

namespace win {
using HCURSOR = TypedHandle<struct HCursorTag>;
}

namespace vcl {

// Cursor ids: the class library's built-in ones are negative, an application's own positive.
using TCursor = int16_t;
constexpr TCursor crDefault = 0;
constexpr TCursor crNone = -1;
constexpr TCursor crArrow = -2;
constexpr TCursor crCross = -3;
constexpr TCursor crIBeam = -4;
constexpr TCursor crSizeNESW = -6;
constexpr TCursor crSizeNS = -7;
constexpr TCursor crSizeNWSE = -8;
constexpr TCursor crSizeWE = -9;
constexpr TCursor crUpArrow = -10;
constexpr TCursor crHourGlass = -11;
constexpr TCursor crDrag = -12;
constexpr TCursor crHandPoint = -21;
constexpr TCursor crSizeAll = -22;

// A cursor picture: rows of 'X' (black), '.' (white) and ' ' (transparent), with its hot spot.
struct TCursorImage {
  int32_t HotX = 0;
  int32_t HotY = 0;
  std::vector<std::string> Rows;
  int32_t Width() const { return Rows.empty() ? 0 : static_cast<int32_t>(Rows[0].size()); }
  int32_t Height() const { return static_cast<int32_t>(Rows.size()); }
};
// Enters a cursor picture and gives its handle (never reused); the picture stays for the
// process's life, as a loaded cursor resource does.
win::HCURSOR CreateCursorFromImage(const TCursorImage& Image);
// The picture of a handle made above; null for any other handle.
const TCursorImage* CursorImageOf(win::HCURSOR Cursor);

class TScreen {
 public:
  TCursor Cursor() const { return cursor_; }
  void SetCursor(TCursor c) { cursor_ = c; }
  // The cursor handle entered under an id; null for an id nothing was entered for.
  win::HCURSOR Cursors(int32_t index) const {
    auto it = cursors_.find(index);
    return it == cursors_.end() ? win::HCURSOR{} : it->second;
  }
  void SetCursors(int32_t index, win::HCURSOR handle) { cursors_[index] = handle; }
  int32_t PixelsPerInch() const { return win::GetScreenFormat().PixelsPerInch; }
  int32_t Width() const { return win::GetScreenFormat().Width; }
  int32_t Height() const { return win::GetScreenFormat().Height; }

 private:
  TCursor cursor_ = crDefault;
  std::map<int32_t, win::HCURSOR> cursors_;
};

// The application's screen object.
inline TScreen& Screen() {
  static TScreen* screen = new TScreen;
  return *screen;
}

}  // namespace vcl
