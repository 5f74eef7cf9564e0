// The clipboard store and the viewer chain.
#include "win/Clipboard.h"

#include <map>
#include <vector>

#include "win/Errors.h"
#include "win/Gdi.h"
#include "win/MsgLoop.h"

namespace win {
namespace {

// What one format holds. For bitmaps and palettes data is a GDI handle id that the board must
// delete; for text it is only a serial number and the content is in text.
struct Entry {
  uint64_t data = 0;
  std::string text;  // text formats
};

struct Board {
  std::vector<std::pair<UINT, Entry>> formats;  // in the order they were set
  bool open = false;
  HWND opener;
  HWND owner;
  // Set by EmptyClipboard and SetClipboardData and used up by CloseClipboard, so several changes
  // within one open give a single notification.
  bool changed = false;
  HWND firstViewer;
  std::map<std::string, UINT> names;
  UINT nextName = 0xC000;
  // Starts at 1 because GetClipboardData returns 0 for a format that is absent.
  uint64_t nextText = 1;
};

Board& B() {
  // Allocated once and not deleted, so the board can still be used while static objects are
  // destroyed at exit.
  static Board* b = new Board;
  return *b;
}

bool IsGdiFormat(UINT format) { return format == CF_BITMAP || format == CF_PALETTE; }

void Release(UINT format, Entry& e) {
  // Text serial numbers must not reach DeleteObject, where they could match the id of some GDI
  // object.
  if (IsGdiFormat(format) && e.data) DeleteObject(HGDIOBJ{e.data});
  e = {};
}

// The pointer goes into the formats vector: adding a format or clearing the vector makes it
// invalid.
Entry* Find(UINT format) {
  for (auto& [f, e] : B().formats)
    if (f == format) return &e;
  return nullptr;
}

bool RequireOpen() {
  if (!B().open) {
    SetLastError(ERROR_ACCESS_DENIED);  // the clipboard is not open
    return false;
  }
  return true;
}

}  // namespace

BOOL OpenClipboard(HWND owner) {
  auto& b = B();
  // The window that holds the clipboard may open it again. Opens are not counted, so one
  // CloseClipboard ends them all.
  if (b.open && b.opener != owner) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  b.open = true;
  b.opener = owner;
  return TRUE;
}

BOOL CloseClipboard() {
  auto& b = B();
  if (!b.open) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  b.open = false;
  b.opener = {};
  if (b.changed) {
    // The board is closed and the flag cleared before the message goes out, because a viewer may
    // open and close the clipboard while handling it. With the flag still set, that close would
    // notify again.
    b.changed = false;
    if (b.firstViewer) SendMessage(b.firstViewer, WM_DRAWCLIPBOARD, 0, 0);
  }
  return TRUE;
}

BOOL EmptyClipboard() {
  if (!RequireOpen()) return FALSE;
  auto& b = B();
  for (auto& [f, e] : b.formats) Release(f, e);
  b.formats.clear();
  // Ownership moves here and not in SetClipboardData, so a window that adds formats without
  // emptying first leaves the earlier owner in place.
  b.owner = b.opener;
  b.changed = true;
  return TRUE;
}

uint64_t SetClipboardData(UINT format, uint64_t data) {
  if (!RequireOpen()) return 0;
  auto& b = B();
  if (Entry* e = Find(format)) {
    // Setting the same handle again must not delete it, or the entry would hold a dead id. A
    // replaced format keeps its place in the enumeration order.
    if (e->data != data) Release(format, *e);
    e->data = data;
  } else {
    b.formats.push_back({format, Entry{data, {}}});
  }
  b.changed = true;
  return data;
}

uint64_t GetClipboardData(UINT format) {
  if (!RequireOpen()) return 0;
  Entry* e = Find(format);
  return e ? e->data : 0;
}

BOOL SetClipboardText(UINT format, const std::string& text) {
  if (!RequireOpen()) return FALSE;
  SetClipboardData(format, B().nextText++);
  // The text goes in after SetClipboardData, whose Release would wipe it. That call has also made
  // the entry exist, so Find cannot return null here.
  Find(format)->text = text;
  return TRUE;
}

std::string GetClipboardText(UINT format) {
  if (!RequireOpen()) return {};
  Entry* e = Find(format);
  return e ? e->text : std::string();
}

BOOL IsClipboardFormatAvailable(UINT format) { return Find(format) ? TRUE : FALSE; }

int CountClipboardFormats() { return static_cast<int>(B().formats.size()); }

UINT EnumClipboardFormats(UINT format) {
  const auto& f = B().formats;
  if (format == 0) return f.empty() ? 0 : f.front().first;
  // Stops before the last entry, so both the last format and one that is not on the board give 0.
  // With formats 1 and 8, 1 gives 8 and 8 gives 0.
  for (size_t i = 0; i + 1 < f.size(); ++i)
    if (f[i].first == format) return f[i + 1].first;
  return 0;
}

UINT RegisterClipboardFormat(const std::string& name) {
  auto& b = B();
  // emplace leaves a known name alone, and a number is used up only for a new one: "A" gets
  // 0xC000, "B" 0xC001, and "A" again 0xC000. Names are case-sensitive.
  auto [it, fresh] = b.names.emplace(name, b.nextName);
  if (fresh) ++b.nextName;
  return it->second;
}

HWND GetClipboardOwner() { return B().owner; }
HWND GetOpenClipboardWindow() { return B().open ? B().opener : HWND{}; }

HWND SetClipboardViewer(HWND viewer) {
  auto& b = B();
  HWND previous = b.firstViewer;
  b.firstViewer = viewer;
  // The viewer gets this message before the call has returned the next window to it, so its
  // handler must cope with not knowing that window yet.
  if (viewer) SendMessage(viewer, WM_DRAWCLIPBOARD, 0, 0);
  return previous;
}

HWND GetClipboardViewer() { return B().firstViewer; }

BOOL ChangeClipboardChain(HWND remove, HWND next) {
  auto& b = B();
  // Remembered before the chain changes, so a first viewer that removes itself still gets the
  // message. Windows further down hear of it only if the viewers before them pass it on.
  HWND first = b.firstViewer;
  if (first == remove) b.firstViewer = next;
  if (first) SendMessage(first, WM_CHANGECBCHAIN, static_cast<WPARAM>(remove.id), static_cast<LPARAM>(next.id));
  return TRUE;
}

// Sends no messages, and keeps the registered names and both counters, so format numbers handed
// out earlier stay valid.
void ResetClipboardForTests() {
  auto& b = B();
  for (auto& [f, e] : b.formats) Release(f, e);
  b.formats.clear();
  b.open = false;
  b.opener = {};
  b.owner = {};
  b.changed = false;
  b.firstViewer = {};
}

}  // namespace win
