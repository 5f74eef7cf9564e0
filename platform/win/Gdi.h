// Win32 GDI shapes: device contexts (memory, screen, window), DIB sections and device-dependent
// bitmaps, palettes, pens, brushes, fonts, blits and stretches, pixels, lines, rectangles, text.
// Handles are ids from one table and are never reused. Every failing call sets the last error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "win/Types.h"

namespace win {

// --- Handles ---------------------------------------------------------------------------------

using HDC = TypedHandle<struct HdcTag>;
using HGDIOBJ = TypedHandle<struct HGdiObjTag>;

// A handle of one GDI object kind; it converts to HGDIOBJ for SelectObject/DeleteObject/GetObject.
template <class Tag>
struct GdiHandle : TypedHandle<Tag> {
  using TypedHandle<Tag>::TypedHandle;
  constexpr GdiHandle(TypedHandle<Tag> h) : TypedHandle<Tag>(h) {}
  constexpr explicit GdiHandle(HGDIOBJ h) : TypedHandle<Tag>(h.id) {}
  constexpr operator HGDIOBJ() const { return HGDIOBJ{this->id}; }
};
using HBITMAP = GdiHandle<struct HBitmapTag>;
using HPALETTE = GdiHandle<struct HPaletteTag>;
using HPEN = GdiHandle<struct HPenTag>;
using HBRUSH = GdiHandle<struct HBrushTag>;
using HFONT = GdiHandle<struct HFontTag>;

// --- Structures ----------------------------------------------------------------------------
// Natural alignment, as in Win32. The header, colour-table and palette entries are also stored
// in files and clipboard blocks as they are in memory, so their sizes and offsets are checked
// below; DIBSECTION and BITMAP are only filled in memory (a handle is 8-byte aligned).

struct BITMAPINFOHEADER {
  DWORD biSize = 0;
  LONG biWidth = 0;
  LONG biHeight = 0;  // > 0 bottom-up, < 0 top-down
  WORD biPlanes = 0;
  WORD biBitCount = 0;
  DWORD biCompression = 0;
  DWORD biSizeImage = 0;
  LONG biXPelsPerMeter = 0;
  LONG biYPelsPerMeter = 0;
  DWORD biClrUsed = 0;
  DWORD biClrImportant = 0;
};
struct RGBQUAD {
  BYTE rgbBlue = 0;
  BYTE rgbGreen = 0;
  BYTE rgbRed = 0;
  BYTE rgbReserved = 0;
};
// The header followed by a colour table; callers allocate room for as many entries as they need
// (or three DWORD masks for BI_BITFIELDS).
struct BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[1];
};
struct BITMAP {
  LONG bmType = 0;
  LONG bmWidth = 0;
  LONG bmHeight = 0;
  LONG bmWidthBytes = 0;
  WORD bmPlanes = 0;
  WORD bmBitsPixel = 0;
  uint32_t bmPad = 0;
  void* bmBits = nullptr;
};
struct DIBSECTION {
  BITMAP dsBm;
  BITMAPINFOHEADER dsBmih;
  DWORD dsBitfields[3] = {0, 0, 0};
  HANDLE dshSection;
  DWORD dsOffset = 0;
};
struct PALETTEENTRY {
  BYTE peRed = 0;
  BYTE peGreen = 0;
  BYTE peBlue = 0;
  BYTE peFlags = 0;
};
struct LOGPALETTE {
  WORD palVersion = 0;
  WORD palNumEntries = 0;
  PALETTEENTRY palPalEntry[1];
};
// A logical palette with room for 256 entries.
struct TMaxLogPalette {
  WORD palVersion = 0;
  WORD palNumEntries = 0;
  PALETTEENTRY palPalEntry[256];
};
static_assert(sizeof(BITMAPINFOHEADER) == 40);
static_assert(offsetof(BITMAPINFOHEADER, biWidth) == 4 && offsetof(BITMAPINFOHEADER, biPlanes) == 12 &&
              offsetof(BITMAPINFOHEADER, biBitCount) == 14 && offsetof(BITMAPINFOHEADER, biCompression) == 16 &&
              offsetof(BITMAPINFOHEADER, biXPelsPerMeter) == 24 && offsetof(BITMAPINFOHEADER, biClrUsed) == 32 &&
              offsetof(BITMAPINFOHEADER, biClrImportant) == 36);
static_assert(sizeof(RGBQUAD) == 4 && offsetof(RGBQUAD, rgbRed) == 2);
static_assert(sizeof(BITMAPINFO) == 44 && offsetof(BITMAPINFO, bmiColors) == 40);
static_assert(sizeof(PALETTEENTRY) == 4 && offsetof(PALETTEENTRY, peFlags) == 3);
static_assert(sizeof(LOGPALETTE) == 8 && offsetof(LOGPALETTE, palPalEntry) == 4);
static_assert(sizeof(TMaxLogPalette) == 4 + 4 * 256 && offsetof(TMaxLogPalette, palPalEntry) == 4);
static_assert(offsetof(BITMAP, bmBits) == 24 && sizeof(BITMAP) == 32);
static_assert(offsetof(DIBSECTION, dsBmih) == 32 && offsetof(DIBSECTION, dshSection) % alignof(HANDLE) == 0);

struct POINT {
  LONG x = 0;
  LONG y = 0;
};
struct SIZE {
  LONG cx = 0;
  LONG cy = 0;
};
struct RECT {
  LONG left = 0;
  LONG top = 0;
  LONG right = 0;
  LONG bottom = 0;
};

struct LOGFONT {
  LONG lfHeight = 0;  // < 0: character height in pixels; > 0: cell height
  LONG lfWidth = 0;
  LONG lfWeight = 400;
  BYTE lfItalic = 0;
  BYTE lfUnderline = 0;
  BYTE lfStrikeOut = 0;
  std::string lfFaceName;
};
struct TEXTMETRIC {
  LONG tmHeight = 0;
  LONG tmAscent = 0;
  LONG tmDescent = 0;
  LONG tmInternalLeading = 0;
  LONG tmExternalLeading = 0;
  LONG tmAveCharWidth = 0;
  LONG tmMaxCharWidth = 0;
  LONG tmWeight = 0;
};

// --- Constants -------------------------------------------------------------------------------

constexpr DWORD BI_RGB = 0;
constexpr DWORD BI_RLE8 = 1;
constexpr DWORD BI_RLE4 = 2;
constexpr DWORD BI_BITFIELDS = 3;
constexpr UINT DIB_RGB_COLORS = 0;
constexpr UINT DIB_PAL_COLORS = 1;
constexpr int GDI_ERROR = -1;

constexpr DWORD SRCCOPY = 0x00CC0020;
constexpr DWORD SRCPAINT = 0x00EE0086;
constexpr DWORD SRCAND = 0x008800C6;
constexpr DWORD SRCINVERT = 0x00660046;
constexpr DWORD NOTSRCCOPY = 0x00330008;
constexpr DWORD PATCOPY = 0x00F00021;
constexpr DWORD BLACKNESS = 0x00000042;
constexpr DWORD WHITENESS = 0x00FF0062;
constexpr DWORD DSTINVERT = 0x00550009;

constexpr int BLACKONWHITE = 1;
constexpr int WHITEONBLACK = 2;
constexpr int COLORONCOLOR = 3;
constexpr int HALFTONE = 4;

constexpr int TRANSPARENT = 1;
constexpr int OPAQUE = 2;

constexpr int PS_SOLID = 0;
constexpr int PS_DASH = 1;
constexpr int PS_DOT = 2;
constexpr int PS_DASHDOT = 3;
constexpr int PS_DASHDOTDOT = 4;
constexpr int PS_NULL = 5;

constexpr UINT BS_SOLID = 0;
constexpr UINT BS_NULL = 1;
constexpr UINT BS_HOLLOW = BS_NULL;

constexpr int HORZRES = 8;
constexpr int VERTRES = 10;
constexpr int BITSPIXEL = 12;
constexpr int PLANES = 14;
constexpr int NUMCOLORS = 24;
constexpr int RASTERCAPS = 38;
constexpr int LOGPIXELSX = 88;
constexpr int LOGPIXELSY = 90;
constexpr int SIZEPALETTE = 104;
constexpr int RC_PALETTE = 0x0100;
constexpr int RC_STRETCHDIB = 0x2000;

constexpr int SM_CXSCREEN = 0;
constexpr int SM_CYSCREEN = 1;
constexpr int SM_CXVSCROLL = 2;
constexpr int SM_CYHSCROLL = 3;
constexpr int SM_CYVSCROLL = 20;
constexpr int SM_CXHSCROLL = 21;

constexpr UINT ETO_OPAQUE = 0x0002;
constexpr UINT ETO_CLIPPED = 0x0004;

constexpr int FW_NORMAL = 400;
constexpr int FW_BOLD = 700;

constexpr COLORREF CLR_INVALID = 0xFFFFFFFF;

constexpr COLORREF RGB(BYTE r, BYTE g, BYTE b) {
  return static_cast<COLORREF>(r) | (static_cast<COLORREF>(g) << 8) | (static_cast<COLORREF>(b) << 16);
}
constexpr BYTE GetRValue(COLORREF c) { return static_cast<BYTE>(c & 0xFF); }
constexpr BYTE GetGValue(COLORREF c) { return static_cast<BYTE>((c >> 8) & 0xFF); }
constexpr BYTE GetBValue(COLORREF c) { return static_cast<BYTE>((c >> 16) & 0xFF); }

// --- Device contexts -------------------------------------------------------------------------

// A memory DC starts with a 1x1 monochrome stock bitmap selected, as on Windows.
HDC CreateCompatibleDC(HDC dc);
BOOL DeleteDC(HDC dc);
// GetDC(nullptr) is the screen; GetDC(window) draws on the window's off-screen surface.
HDC GetDC(HWND window);
int ReleaseDC(HWND window, HDC dc);

// Selecting a bitmap, pen, brush or font returns the previous object of that kind (null and
// ERROR_INVALID_HANDLE on a bad DC or object). A bitmap can be selected into one DC at a time.
HGDIOBJ SelectObject(HDC dc, HGDIOBJ object);
BOOL DeleteObject(HGDIOBJ object);
// Fills a BITMAP (returns its size) or, given room, a DIBSECTION for a DIB section (returns that
// size); 0 for a handle that is not a bitmap.
int GetObject(HGDIOBJ object, int size, void* buffer);
HGDIOBJ GetCurrentObject(HDC dc, int kind);
constexpr int OBJ_PEN = 1;
constexpr int OBJ_BRUSH = 2;
constexpr int OBJ_PAL = 5;
constexpr int OBJ_FONT = 6;
constexpr int OBJ_BITMAP = 7;

int GetDeviceCaps(HDC dc, int index);
int GetSystemMetrics(int index);

int SetStretchBltMode(HDC dc, int mode);  // previous mode, 0 on a bad DC
int GetStretchBltMode(HDC dc);
BOOL SetBrushOrgEx(HDC dc, int x, int y, POINT* previous);
COLORREF SetTextColor(HDC dc, COLORREF color);
COLORREF GetTextColor(HDC dc);
COLORREF SetBkColor(HDC dc, COLORREF color);
COLORREF GetBkColor(HDC dc);
int SetBkMode(HDC dc, int mode);
int GetBkMode(HDC dc);
// Clip rectangle for all drawing on the DC; null clears it.
int IntersectClipRect(HDC dc, int left, int top, int right, int bottom);
int SelectClipRect(HDC dc, const RECT* rect);

// --- Bitmaps ---------------------------------------------------------------------------------

// A DIB section: 1, 4, 8, 16, 24 or 32 bits, BI_RGB (or BI_BITFIELDS for 16 and 32 bits, masks
// after the header), bottom-up or top-down. Its pixel memory is zeroed. Sizes are computed in
// 64 bits; a section larger than the memory cap, or one whose memory cannot be had, fails with
// ERROR_NOT_ENOUGH_MEMORY; a malformed header with ERROR_INVALID_PARAMETER.
HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE section, DWORD offset);
// A device-dependent bitmap: monochrome for 1 plane of 1 bit, else of the screen's format.
HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits);
// A bitmap of the DC's format (a monochrome DC, one holding the stock bitmap, gives monochrome).
HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height);
// Copies rows of the bitmap into `bits` in the format the header asks (1, 4, 8, 16, 24 or 32
// bits, BI_RGB; a negative height asks for top-down rows) and fills the colour table: the
// bitmap's own at its own depth, else a default one, always 2^bits entries (biClrUsed 0). With
// biBitCount 0 only describes the bitmap in the header. Returns the rows copied, 0 on failure.
int GetDIBits(HDC dc, HBITMAP bitmap, UINT startScan, UINT scanLines, void* bits, BITMAPINFO* info, UINT usage);
// The cap on one bitmap's pixel memory (default 1 GiB); tests lower it.
void SetBitmapMemoryCap(uint64_t bytes);
uint64_t BitmapMemoryCap();

// --- Palettes --------------------------------------------------------------------------------

HPALETTE CreatePalette(const LOGPALETTE* palette);
HPALETTE CreatePalette(const TMaxLogPalette* palette);
HPALETTE CreateHalftonePalette(HDC dc);
// With entries null returns the palette's entry count.
UINT GetPaletteEntries(HPALETTE palette, UINT start, UINT count, PALETTEENTRY* entries);
HPALETTE SelectPalette(HDC dc, HPALETTE palette, BOOL forceBackground);
UINT RealizePalette(HDC dc);

// --- Blits -----------------------------------------------------------------------------------

// 1:1 copy of DIB rows to the device. Returns the rows set, 0 on failure.
int SetDIBitsToDevice(HDC dc, int xDest, int yDest, DWORD width, DWORD height, int xSrc, int ySrc,
                      UINT startScan, UINT scanLines, const void* bits, const BITMAPINFO* info, UINT usage);
// Stretches a DIB rectangle onto the device with the DC's stretch mode. Returns the rows of the
// source, GDI_ERROR on failure.
int StretchDIBits(HDC dc, int xDest, int yDest, int destWidth, int destHeight, int xSrc, int ySrc,
                  int srcWidth, int srcHeight, const void* bits, const BITMAPINFO* info, UINT usage, DWORD rop);
// Monochrome rules: a colour source becomes 1 (white) where it equals the source DC's background
// colour and 0 elsewhere; a monochrome bitmap source gives the destination's text colour for 0
// and its background colour for 1. A DIB section source uses its colour table; a palette DIB
// destination takes the nearest colour of its table.
BOOL BitBlt(HDC dest, int x, int y, int width, int height, HDC src, int xSrc, int ySrc, DWORD rop);
BOOL StretchBlt(HDC dest, int x, int y, int width, int height, HDC src, int xSrc, int ySrc, int srcWidth,
                int srcHeight, DWORD rop);
BOOL PatBlt(HDC dc, int x, int y, int width, int height, DWORD rop);

// --- Pixels, lines, rectangles ---------------------------------------------------------------

// COLORREF, red in the low byte. CLR_INVALID outside the bitmap or clip rectangle.
COLORREF GetPixel(HDC dc, int x, int y);
// Returns the colour actually set (the nearest one on palette bitmaps), or CLR_INVALID.
COLORREF SetPixel(HDC dc, int x, int y, COLORREF color);

HPEN CreatePen(int style, int width, COLORREF color);
HBRUSH CreateSolidBrush(COLORREF color);
HBRUSH GetStockBrush(UINT style);  // BS_NULL: the hollow brush
BOOL MoveToEx(HDC dc, int x, int y, POINT* previous);
// Draws from the current position to (x, y) with the selected pen; the end pixel is not drawn.
BOOL LineTo(HDC dc, int x, int y);
// Outline with the pen, interior with the brush; right and bottom are exclusive.
BOOL Rectangle(HDC dc, int left, int top, int right, int bottom);
// Fills [left, right) x [top, bottom) with the brush.
int FillRect(HDC dc, const RECT* rect, HBRUSH brush);
BOOL Ellipse(HDC dc, int left, int top, int right, int bottom);

// --- Text ------------------------------------------------------------------------------------

// Fonts come from the system's font files (DejaVu Sans by default); glyphs are monochrome.
HFONT CreateFontIndirect(const LOGFONT* font);
BOOL ExtTextOut(HDC dc, int x, int y, UINT options, const RECT* rect, const std::string& text);
BOOL TextOut(HDC dc, int x, int y, const std::string& text);
BOOL GetTextExtentPoint32(HDC dc, const std::string& text, SIZE* size);
BOOL GetTextMetrics(HDC dc, TEXTMETRIC* metrics);

// --- The screen and windows (test hooks) -----------------------------------------------------

struct ScreenFormat {
  int Width = 1280;
  int Height = 1024;
  int BitsPerPixel = 32;  // 8 makes it a palette device (RC_PALETTE)
  int PixelsPerInch = 96;
};
void SetScreenFormat(const ScreenFormat& format);
const ScreenFormat& GetScreenFormat();

// A window's off-screen surface (32 bits, or the screen's depth), made on first use at the given
// size (default 640x480). Changing the size makes a new, white surface.
void SetWindowSurfaceSize(HWND window, int width, int height);
HBITMAP GetWindowSurface(HWND window);

// The number of live GDI objects and DCs (leak checks in tests).
int GdiObjectCount();

}  // namespace win
