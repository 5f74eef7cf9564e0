// Small fixtures for the editor tests: an editor on its own top-level window, pages the tests
// build pixel by pixel, and readers of the window surface.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "faxeditor/UnitQvFaxEditor.h"
#include "faxeditor/UnitQvSelection.h"
#include "imaging/unitQvGraphic.h"
#include "vcl/Dialogs.h"
#include "vcl/Forms.h"
#include "win/Clipboard.h"
#include "win/Gdi.h"
#include "win/MsgLoop.h"

namespace edtest {

using namespace UnitQvFaxEditor;
using unitQvGraphic::TQvGraphic;

class EditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    win::ResetClipboardForTests();
    unitQvGraphic::Initialization();
    vcl::Screen().SetCursor(vcl::crDefault);
    editor = vcl::MakeOwned<QvFaxEditor>(nullptr);
  }
  void TearDown() override {
    editor.reset();
    unitQvGraphic::Finalization();
    win::ResetClipboardForTests();
  }
  // Paints what is pending, as the loop would.
  void Pump() { vcl::Application().ProcessMessages(); }

  vcl::Owned<QvFaxEditor> editor;
  vcl::ScopedMessageCapture messages;
};

// A page whose pixel (x, y) is black exactly where pattern(x, y) is true.
template <class Fn>
vcl::Owned<TQvGraphic> MakeBWPage(int w, int h, Fn pattern, uint16_t dpi = 200) {
  auto g = vcl::MakeOwned<TQvGraphic>();
  g->NewImage(w, h, unitQvGraphic::ccBW, nullptr, dpi, dpi);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) g->SetRGB(x, y, pattern(x, y) ? unitQvGraphic::CBlackRgb : unitQvGraphic::CWhiteRgb);
  return g;
}

// A true-colour page whose every pixel has its own colour: (x, y) -> (x, y, x ^ y).
inline vcl::Owned<TQvGraphic> MakeColorPage(int w, int h) {
  auto g = vcl::MakeOwned<TQvGraphic>();
  g->NewImage(w, h, unitQvGraphic::ccTrueColor, nullptr, 200, 200);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) g->SetRGB(x, y, (uint32_t(x) << 16) | (uint32_t(y) << 8) | uint32_t((x ^ y) & 0xFF));
  return g;
}

// Black pixels of a page as rows of '#' and '.'.
inline std::vector<std::string> Rows(const TQvGraphic& g) {
  std::vector<std::string> rows;
  for (int y = 0; y < g.GetHeight(); ++y) {
    std::string row;
    for (int x = 0; x < g.GetWidth(); ++x) row += (g.GetRGB(x, y) & 0xFFFFFF) == 0 ? '#' : '.';
    rows.push_back(row);
  }
  return rows;
}

// The editor window's surface as 32-bit pixels.
inline std::vector<uint32_t> Surface(QvFaxEditor& e) {
  win::BITMAP bm{};
  win::GetObject(win::GetWindowSurface(e.Handle()), sizeof bm, &bm);
  std::vector<uint32_t> px;
  win::HDC dc = win::GetDC(e.Handle());
  for (int y = 0; y < bm.bmHeight; ++y)
    for (int x = 0; x < bm.bmWidth; ++x) px.push_back(win::GetPixel(dc, x, y));
  win::ReleaseDC(e.Handle(), dc);
  return px;
}

inline win::COLORREF WindowPixel(QvFaxEditor& e, int x, int y) {
  win::HDC dc = win::GetDC(e.Handle());
  win::COLORREF c = win::GetPixel(dc, x, y);
  win::ReleaseDC(e.Handle(), dc);
  return c;
}

inline UnitQvSelection::TRubberbandMouseHandler* Band(QvFaxEditor& e) {
  return dynamic_cast<UnitQvSelection::TRubberbandMouseHandler*>(e.MouseHandler());
}

}  // namespace edtest
