// The class library's clipboard object: open/close with nesting, format tests, handles, text,
// and assignment of graphics and pictures to and from the clipboard.
#pragma once

#include <cstdint>
#include <string>

#include "vcl/Classes.h"
#include "vcl/Graphics.h"
#include "win/Clipboard.h"

namespace vcl {

class TClipboard : public TPersistent {
  QV_CLASS(TClipboard, TPersistent)
 public:
  TClipboard();
  ~TClipboard() override;
  // Nested: only the outermost Open/Close open and close the clipboard. Open raises
  // Exception "Cannot open clipboard" when another window holds it.
  void Open();
  void Close();
  void Clear();
  bool HasFormat(uint16_t Format) const;
  int32_t FormatCount() const;
  uint16_t Formats(int32_t Index) const;
  // The data of a format (opening the clipboard for the call when it is closed).
  THandle GetAsHandle(uint16_t Format);
  // Empties the clipboard and puts one format on it; the clipboard owns Value from then on.
  void SetAsHandle(uint16_t Format, THandle Value);
  std::string AsText();
  void SetAsText(const std::string& Text);
  // A graphic goes on as its clipboard format (and palette when it gives one); a picture as its
  // graphic.
  void Assign(const TPersistent* Source) override;
  // The window the clipboard is opened with.
  win::HWND Handle() const { return window_; }

 protected:
  // Pastes into a TPicture or a TGraphic.
  void AssignTo(TPersistent* Dest) const override;

 private:
  void AssignGraphic(TGraphic* Graphic);
  int openCount_ = 0;
  win::HWND window_;
};

// The application's clipboard object.
TClipboard* Clipboard();

}  // namespace vcl
