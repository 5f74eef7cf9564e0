// The screen object: the screen cursor, the application's cursor list and the screen's
// resolution.
#pragma once

#include <cstdint>
#include <map>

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
