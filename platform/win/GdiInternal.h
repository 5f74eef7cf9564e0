// GDI internals shared by the object, blit and text files: the object table, DC state and the
// pixel views that every drawing path reads and writes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "win/Gdi.h"

namespace win::gdi {

enum class Kind : uint8_t { Bitmap, Palette, Pen, Brush, Font };

struct Object {
  explicit Object(Kind k) : kind(k) {}
  virtual ~Object() = default;
  Kind kind;
  bool stock = false;  // never deleted, may be selected into any number of DCs
};

// Colours inside the layer are 0x00RRGGBB (blue in the low byte, as RGBQUAD in memory).
using Bgr = uint32_t;
inline Bgr BgrFromColorRef(COLORREF c) { return ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF); }
inline COLORREF ColorRefFromBgr(Bgr c) { return BgrFromColorRef(c); }  // the swap is its own inverse
inline Bgr BgrFromQuad(const RGBQUAD& q) { return (Bgr(q.rgbRed) << 16) | (Bgr(q.rgbGreen) << 8) | q.rgbBlue; }

// Nearest entry of a colour table by squared RGB distance, ties to the lower index, with a
// small direct-mapped cache.
class NearestColor {
 public:
  NearestColor(const RGBQUAD* table, int count) : table_(table), count_(count) {}
  uint32_t Index(Bgr c);

 private:
  const RGBQUAD* table_;
  int count_;
  struct Slot {
    Bgr key = 0;
    int32_t index = -1;
  };
  Slot cache_[512];
};

// A view of pixels: row y (0 = top) starts at top + y * step.
struct Surface {
  int width = 0;
  int height = 0;
  int bpp = 0;
  uint8_t* top = nullptr;
  int64_t step = 0;
  const RGBQUAD* colors = nullptr;  // colour table for <= 8 bits (null for a monochrome DDB)
  int ncolors = 0;
  bool monoDdb = false;             // 1 bit without a colour table: 0 black, 1 white
  uint32_t masks[3] = {0, 0, 0};    // red, green, blue masks for 16 and 32 bits
  uint8_t* Row(int y) const { return top + y * step; }
};

struct BitmapObj : Object {
  BitmapObj() : Object(Kind::Bitmap) {}
  ~BitmapObj() override;
  bool dib = false;            // a DIB section (else a device-dependent bitmap)
  BITMAPINFOHEADER header{};   // as created (DIB sections), or describing the DDB
  std::vector<RGBQUAD> colors;
  uint32_t masks[3] = {0, 0, 0};
  uint8_t* bits = nullptr;     // owned, zeroed at creation
  uint64_t bytes = 0;
  int width = 0, height = 0, bpp = 0;
  int64_t stride = 0;
  bool topDown = false;
  bool monoDdb = false;
  uint64_t selectedIn = 0;     // DC id holding it, 0 when none
  Surface View();
};

struct PaletteObj : Object {
  PaletteObj() : Object(Kind::Palette) {}
  std::vector<PALETTEENTRY> entries;
};

struct PenObj : Object {
  PenObj() : Object(Kind::Pen) {}
  int style = PS_SOLID;
  int width = 1;
  COLORREF color = 0;
};

struct BrushObj : Object {
  BrushObj() : Object(Kind::Brush) {}
  UINT style = BS_SOLID;
  COLORREF color = 0xFFFFFF;
};

struct FontObj : Object {
  FontObj() : Object(Kind::Font) {}
  LOGFONT font;
};

enum class DcKind : uint8_t { Memory, Screen, Window };

struct DcState {
  DcKind kind = DcKind::Memory;
  uint64_t window = 0;        // Window DCs
  uint64_t bitmap = 0;        // Memory DCs: the selected bitmap
  uint64_t pen = 0, brush = 0, font = 0, palette = 0;
  int stretchMode = BLACKONWHITE;
  POINT brushOrg;
  COLORREF textColor = 0x000000;
  COLORREF bkColor = 0xFFFFFF;
  int bkMode = OPAQUE;
  POINT pos;
  bool hasClip = false;
  RECT clip;
};

// Enters a new object into the table and returns its id.
uint64_t EnterObject(std::unique_ptr<Object> object);

// Table access. Lookups set ERROR_INVALID_HANDLE and return null for an unknown id or kind.
DcState* FindDc(HDC dc);
Object* FindObject(uint64_t id, Kind kind);
template <class T>
T* Find(uint64_t id, Kind kind) {
  return static_cast<T*>(FindObject(id, kind));
}
// The bitmap a DC draws on (the selected bitmap, the screen's or the window's surface).
BitmapObj* Target(DcState& dc);
// The drawing area of a DC: the target bounds cut by the clip rectangle.
RECT DrawBounds(DcState& dc, const BitmapObj& target);

// Pixel reading and writing on a view.
Bgr ReadPixel(const Surface& s, int x, int y);
uint32_t RawPixel(const Surface& s, int x, int y);
void WriteRaw(const Surface& s, int x, int y, uint32_t value);
// The raw value that represents a colour on the view (nearest entry for palette views, the
// nearer of black and white for monochrome).
uint32_t EncodeColor(const Surface& s, Bgr c);
// Fills [x0, x1) of row y with a raw value.
void FillSpan(const Surface& s, int y, int x0, int x1, uint32_t value);

// Font rendering hooks (Gdi_Text.cpp).
bool DrawText(DcState& dc, int x, int y, UINT options, const RECT* rect, const std::string& text);

}  // namespace win::gdi
