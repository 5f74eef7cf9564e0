// Win32 clipboard: one process-wide store of format -> data, opened by one window at a time,
// and the clipboard viewer chain with WM_DRAWCLIPBOARD and WM_CHANGECBCHAIN.
#pragma once

#include <cstdint>
#include <string>

#include "win/Types.h"

namespace win {

constexpr UINT CF_TEXT = 1;
constexpr UINT CF_BITMAP = 2;
constexpr UINT CF_METAFILEPICT = 3;
constexpr UINT CF_DIB = 8;
constexpr UINT CF_PALETTE = 9;
constexpr UINT CF_ENHMETAFILE = 14;

// FALSE with ERROR_ACCESS_DENIED while another window holds the clipboard open.
BOOL OpenClipboard(HWND owner);
// Closing after a change sends WM_DRAWCLIPBOARD to the first viewer.
BOOL CloseClipboard();
// Frees everything on the clipboard and makes the opener its owner.
BOOL EmptyClipboard();
// Clipboard data is a GDI handle id (CF_BITMAP: an HBITMAP, CF_PALETTE: an HPALETTE) or, for
// text formats, a block made by SetClipboardText. The clipboard owns what it is given and
// deletes it when emptied or replaced. Needs the clipboard open; returns the data, 0 on failure.
uint64_t SetClipboardData(UINT format, uint64_t data);
uint64_t GetClipboardData(UINT format);
BOOL SetClipboardText(UINT format, const std::string& text);
std::string GetClipboardText(UINT format);
BOOL IsClipboardFormatAvailable(UINT format);
int CountClipboardFormats();
// The next format after `format` (0 = the first), 0 after the last.
UINT EnumClipboardFormats(UINT format);
// Formats by name from 0xC000 up; the same name gives the same number.
UINT RegisterClipboardFormat(const std::string& name);
HWND GetClipboardOwner();
HWND GetOpenClipboardWindow();

// Puts `viewer` first in the viewer chain and returns the previous first window (the one the
// viewer must pass messages on to). WM_DRAWCLIPBOARD is sent to `viewer` at once.
HWND SetClipboardViewer(HWND viewer);
HWND GetClipboardViewer();
// Takes `remove` out of the chain: WM_CHANGECBCHAIN (wParam remove, lParam next) is sent to the
// first viewer; when `remove` is first, `next` becomes first.
BOOL ChangeClipboardChain(HWND remove, HWND next);

// Test support: empties the clipboard and the chain.
void ResetClipboardForTests();

}  // namespace win
