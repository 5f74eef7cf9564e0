// The clipboard object over the Win32 clipboard.
#include "vcl/Clipbrd.h"

#include "vcl/SysUtils.h"
#include "win/MsgLoop.h"

namespace vcl {

// Wraps Win32 clipboard access in a nesting count, so a method that opens the clipboard for its
// own work can also run inside a session its caller already holds. The window made here is the one
// the clipboard is opened with, and it is released in the destructor. Text and handles replace the
// whole content, while graphics and pictures choose their format on the way out and are matched by
// format on the way back.
TClipboard::TClipboard() : window_(win::AllocateHWnd([](win::TMessage& m) { m.Result = 0; })) {}

TClipboard::~TClipboard() {
  // A session still open is closed once, whatever its depth, while the window it was opened with
  // still exists.
  if (openCount_ > 0) win::CloseClipboard();
  win::DeallocateHWnd(window_);
}

void TClipboard::Open() {
  // The count rises only after a successful open, so a failed Open must not be paired with a
  // Close.
  if (openCount_ == 0 && !win::OpenClipboard(window_)) throw Exception("Cannot open clipboard");
  ++openCount_;
}

void TClipboard::Close() {
  if (openCount_ == 0) return;
  if (--openCount_ == 0) win::CloseClipboard();
}

void TClipboard::Clear() {
  Open();
  win::EmptyClipboard();
  Close();
}

bool TClipboard::HasFormat(uint16_t Format) const { return win::IsClipboardFormatAvailable(Format); }
int32_t TClipboard::FormatCount() const { return win::CountClipboardFormats(); }
uint16_t TClipboard::Formats(int32_t Index) const {
  win::UINT f = 0;
  for (int32_t i = 0; i <= Index; ++i) f = win::EnumClipboardFormats(f);
  return static_cast<uint16_t>(f);
}

THandle TClipboard::GetAsHandle(uint16_t Format) {
  Open();
  THandle h = win::GetClipboardData(Format);
  Close();
  return h;
}

void TClipboard::SetAsHandle(uint16_t Format, THandle Value) {
  Open();
  win::EmptyClipboard();
  win::SetClipboardData(Format, Value);
  Close();
}

std::string TClipboard::AsText() {
  Open();
  std::string t = win::GetClipboardText(win::CF_TEXT);
  Close();
  return t;
}

void TClipboard::SetAsText(const std::string& Text) {
  Open();
  win::EmptyClipboard();
  win::SetClipboardText(win::CF_TEXT, Text);
  Close();
}

void TClipboard::AssignGraphic(TGraphic* Graphic) {
  uint16_t format = 0;
  THandle data = 0;
  win::HPALETTE palette;
  // Stands outside the try block: if Open throws, the handler must not close a session that never
  // began.
  Open();
  try {
    win::EmptyClipboard();
    Graphic->SaveToClipboardFormat(format, data, palette);
    win::SetClipboardData(format, data);
    if (palette) win::SetClipboardData(win::CF_PALETTE, palette.id);
  } catch (...) {
    Close();
    throw;
  }
  Close();
}

void TClipboard::Assign(const TPersistent* Source) {
  if (auto* p = dynamic_cast<const TPicture*>(Source)) {
    // A picture without a graphic leaves the clipboard as it was.
    if (p->Graphic()) AssignGraphic(p->Graphic());
    return;
  }
  if (auto* g = dynamic_cast<const TGraphic*>(Source)) {
    AssignGraphic(const_cast<TGraphic*>(g));
    return;
  }
  TPersistent::Assign(Source);
}

void TClipboard::AssignTo(TPersistent* Dest) const {
  auto* self = const_cast<TClipboard*>(this);
  if (auto* picture = dynamic_cast<TPicture*>(Dest)) {
    // The first format on the clipboard that a registered graphic class reads.
    self->Open();
    try {
      for (win::UINT f = win::EnumClipboardFormats(0); f; f = win::EnumClipboardFormats(f)) {
        if (!TPicture::SupportsClipboardFormat(static_cast<uint16_t>(f))) continue;
        win::HPALETTE palette{win::GetClipboardData(win::CF_PALETTE)};
        picture->LoadFromClipboardFormat(static_cast<uint16_t>(f), win::GetClipboardData(f), palette);
        // This return bypasses the Close after the loop, so the session has to be released here
        // first.
        self->Close();
        return;
      }
    } catch (...) {
      self->Close();
      throw;
    }
    self->Close();
    throw Exception("Unsupported clipboard format");
  }
  if (auto* graphic = dynamic_cast<TGraphic*>(Dest)) {
    self->Open();
    try {
      win::HPALETTE palette{win::GetClipboardData(win::CF_PALETTE)};
      graphic->LoadFromClipboardFormat(win::CF_BITMAP, win::GetClipboardData(win::CF_BITMAP), palette);
    } catch (...) {
      self->Close();
      throw;
    }
    self->Close();
    return;
  }
  TPersistent::AssignTo(Dest);
}

TClipboard* Clipboard() {
  static TClipboard* clipboard = Create<TClipboard>();
  return clipboard;
}

}  // namespace vcl
