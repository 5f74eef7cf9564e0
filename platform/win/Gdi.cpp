// GDI objects and device contexts: the handle tables, bitmaps (DIB sections and DDBs),
// palettes, pens, brushes, device capabilities, pixel access and GetDIBits.
#include "win/Gdi.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <utility>

#include "win/Errors.h"
#include "win/GdiInternal.h"

namespace win {
namespace gdi {
namespace {

// Emulates GDI in memory: handles are ids into one set of tables, and drawing ends in pixel
// buffers owned by bitmap objects. A pixel call resolves its DC with FindDc, asks Target for the
// bitmap behind it, limits itself to DrawBounds and works on the Surface that View gives.
// ReadPixel and EncodeColor convert between stored values and 0xRRGGBB colours, while RawPixel and
// WriteRaw move the stored values. The state sits behind T(), which enters the stock objects on
// first use. A bitmap must leave its memory DC before DeleteObject accepts it.
struct Tables {
  uint64_t next = 0x1000;  // ids of objects and DCs come from one counter and are never reused
  std::map<uint64_t, std::unique_ptr<Object>> objects;
  std::map<uint64_t, DcState> dcs;
  std::map<uint64_t, uint64_t> windowSurfaces;  // window id (0 = screen) -> bitmap id
  std::map<uint64_t, std::pair<int, int>> windowSizes;
  ScreenFormat screen;
  uint64_t memoryCap = uint64_t{1} << 30;
  uint64_t stockBitmap = 0, stockPen = 0, stockBrush = 0, nullBrush = 0, stockFont = 0, stockPalette = 0;
};

Tables& T();

uint64_t Enter(std::unique_ptr<Object> object) {
  auto& t = T();
  uint64_t id = t.next++;
  t.objects[id] = std::move(object);
  return id;
}

// The stock flag makes DeleteObject a successful no-op for the object and keeps it out of
// GdiObjectCount.
uint64_t EnterStock(std::unique_ptr<Object> object) {
  object->stock = true;
  return Enter(std::move(object));
}

// The buffer comes from calloc, so it starts zeroed and has to be released with free, as
// ~BitmapObj does. A request for 0 bytes is raised to 1 because calloc may return null for size 0,
// which the caller would take for lack of memory.
uint8_t* AllocPixels(uint64_t bytes) {
  if (bytes == 0) bytes = 1;
  void* p = std::calloc(1, bytes);
  return static_cast<uint8_t*>(p);
}

// A bitmap object with zeroed pixels; null with ERROR_NOT_ENOUGH_MEMORY past the cap.
std::unique_ptr<BitmapObj> NewBitmap(int width, int height, int bpp) {
  // Rows are padded to 4 bytes: 10 pixels at 24 bits are 240 bits, (240 + 31) / 32 = 8 words, so
  // 32 bytes. The arithmetic is 64-bit so that large dimensions reach the cap check without
  // wrapping at 32 bits. Width and height must already be positive.
  uint64_t stride = ((uint64_t(width) * uint64_t(bpp) + 31) / 32) * 4;
  uint64_t bytes = stride * uint64_t(height);
  // The cap is compared with this one bitmap, not with the sum of all bitmaps, and is checked
  // before any memory is requested.
  if (bytes > T().memoryCap) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto b = std::make_unique<BitmapObj>();
  b->bits = AllocPixels(bytes);
  if (!b->bits) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  b->bytes = bytes;
  b->width = width;
  b->height = height;
  b->bpp = bpp;
  b->stride = static_cast<int64_t>(stride);
  b->header.biSize = 40;
  b->header.biWidth = width;
  b->header.biHeight = height;
  b->header.biPlanes = 1;
  b->header.biBitCount = static_cast<WORD>(bpp);
  // The header field has 32 bits, so a larger buffer reports 0xFFFFFFFF; the true size stays in
  // bytes.
  b->header.biSizeImage = static_cast<DWORD>(std::min<uint64_t>(bytes, 0xFFFFFFFFu));
  return b;
}

std::vector<RGBQUAD> HalftoneColors() {
  // 6x6x6 colour cube plus greys: a fixed 256-entry table.
  std::vector<RGBQUAD> t(256);
  int i = 0;
  // Blue runs fastest and red slowest, so a cube colour sits at r * 36 + g * 6 + b, with levels 51
  // apart. Entry 215 is white, and the loop after this one fills the remaining 40 entries with
  // greys. RGBQUAD lists blue first, hence the reversed order in the initialiser.
  for (int r = 0; r < 6; ++r)
    for (int g = 0; g < 6; ++g)
      for (int b = 0; b < 6; ++b) t[i++] = {BYTE(b * 51), BYTE(g * 51), BYTE(r * 51), 0};
  for (int k = 0; i < 256; ++i, ++k) {
    BYTE v = static_cast<BYTE>(8 + k * 10);
    t[i] = {v, v, v, 0};
  }
  return t;
}

// A bitmap of the screen's format.
std::unique_ptr<BitmapObj> NewScreenBitmap(int width, int height) {
  int bpp = T().screen.BitsPerPixel;
  auto b = NewBitmap(width, height, bpp);
  if (!b) return nullptr;
  // Depths up to 8 store indices, so the bitmap needs a colour table before its pixels mean
  // anything.
  if (bpp <= 8) b->colors = HalftoneColors();
  if (bpp == 32) {
    b->masks[0] = 0xFF0000;
    b->masks[1] = 0x00FF00;
    b->masks[2] = 0x0000FF;
  }
  return b;
}

std::unique_ptr<BitmapObj> NewMonoBitmap(int width, int height) {
  auto b = NewBitmap(width, height, 1);
  // The flag makes ReadPixel and EncodeColor treat the bits as plain black (0) and white (1)
  // without a colour table.
  if (b) b->monoDdb = true;
  return b;
}

Tables& MakeTables() {
  // The tables are allocated once and never deleted, so destructors of other static objects can
  // still reach them at program exit.
  static Tables* t = new Tables;
  return *t;
}

bool gInit = false;

Tables& T() {
  Tables& t = MakeTables();
  if (!gInit) {
    // The flag must be set before the stock objects are made. Enter and NewBitmap call T()
    // themselves, and with the flag still false they would start this block again without end.
    gInit = true;
    t.stockBitmap = EnterStock(NewMonoBitmap(1, 1));
    auto pen = std::make_unique<PenObj>();
    t.stockPen = EnterStock(std::move(pen));
    t.stockBrush = EnterStock(std::make_unique<BrushObj>());
    auto nb = std::make_unique<BrushObj>();
    nb->style = BS_NULL;
    t.nullBrush = EnterStock(std::move(nb));
    auto font = std::make_unique<FontObj>();
    font->font.lfHeight = -11;
    font->font.lfFaceName = "DejaVu Sans";
    t.stockFont = EnterStock(std::move(font));
    t.stockPalette = EnterStock(std::make_unique<PaletteObj>());
  }
  return t;
}

DcState NewDc(DcKind kind) {
  auto& t = T();
  DcState dc;
  dc.kind = kind;
  // A memory DC starts with the shared 1x1 monochrome stock bitmap. Screen and window DCs hold 0,
  // because Target looks up their surface at each use, which lets a surface be replaced while the
  // DC stays open.
  dc.bitmap = kind == DcKind::Memory ? t.stockBitmap : 0;
  dc.pen = t.stockPen;
  dc.brush = t.stockBrush;
  dc.font = t.stockFont;
  dc.palette = t.stockPalette;
  return dc;
}

// Returns the bitmap that stands for a window, or for the screen when the id is 0, and creates it
// on first use. Null means the bitmap could not be allocated.
BitmapObj* WindowSurface(uint64_t window) {
  auto& t = T();
  auto it = t.windowSurfaces.find(window);
  if (it != t.windowSurfaces.end()) {
    // An entry whose id no longer names a bitmap falls through, and a new surface takes its place
    // below.
    if (auto* b = Find<BitmapObj>(it->second, Kind::Bitmap)) return b;
  }
  // 640x480 applies to a window for which SetWindowSurfaceSize has not been called. Sizes below 1
  // are raised to 1 further down, since NewBitmap expects positive dimensions.
  int w = 640, h = 480;
  if (window == 0) {
    w = t.screen.Width;
    h = t.screen.Height;
  } else if (auto s = t.windowSizes.find(window); s != t.windowSizes.end()) {
    w = s->second.first;
    h = s->second.second;
  }
  auto b = NewScreenBitmap(std::max(w, 1), std::max(h, 1));
  if (!b) return nullptr;
  std::memset(b->bits, 0xFF, b->bytes);
  // Marked as stock so that DeleteObject on a handle from GetWindowSurface leaves the surface
  // alive. It is dropped by SetScreenFormat or SetWindowSurfaceSize instead.
  b->stock = true;
  // The pointer is taken before the move, which leaves b empty. It stays valid because the table
  // takes over the same heap object.
  auto* raw = b.get();
  t.windowSurfaces[window] = Enter(std::move(b));
  return raw;
}

}  // namespace

BitmapObj::~BitmapObj() { std::free(bits); }

uint64_t EnterObject(std::unique_ptr<Object> object) { return Enter(std::move(object)); }

// Describes the pixels with row 0 as the top row, whatever the storage order. For a bottom-up
// bitmap of height 3 and stride 8, top is bits + 16 and step is -8, so row 2 lies at bits. The
// Surface borrows the pixel and colour table pointers, so it must not outlive the bitmap or a
// change to its colours.
Surface BitmapObj::View() {
  gdi::Surface s;
  s.width = width;
  s.height = height;
  s.bpp = bpp;
  if (topDown) {
    s.top = bits;
    s.step = stride;
  } else {
    s.top = bits + (int64_t(height) - 1) * stride;
    s.step = -stride;
  }
  s.monoDdb = monoDdb;
  if (!colors.empty()) {
    s.colors = colors.data();
    s.ncolors = static_cast<int>(colors.size());
  }
  std::memcpy(s.masks, masks, sizeof masks);
  return s;
}

// The pointer refers into a std::map, so it survives the insertion of other DCs but dies when this
// DC is erased. A null or unknown handle returns null with ERROR_INVALID_HANDLE.
DcState* FindDc(HDC dc) {
  auto& t = T();
  auto it = t.dcs.find(dc.id);
  if (it == t.dcs.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return &it->second;
}

Object* FindObject(uint64_t id, Kind kind) {
  auto& t = T();
  auto it = t.objects.find(id);
  // An id of the wrong kind fails exactly like an unknown id. This check is what entitles a caller
  // to cast the result to the concrete object type.
  if (it == t.objects.end() || it->second->kind != kind) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return it->second.get();
}

// Picks the bitmap that a DC draws on. Screen and window surfaces are created here if needed, so
// even a read such as GetPixel can allocate. Callers have to handle null.
BitmapObj* Target(DcState& dc) {
  switch (dc.kind) {
    case DcKind::Memory:
      return Find<BitmapObj>(dc.bitmap, Kind::Bitmap);
    case DcKind::Screen:
      return WindowSurface(0);
    case DcKind::Window:
      return WindowSurface(dc.window);
  }
  return nullptr;
}

// Intersects the bitmap's area with the clip rectangle; right and bottom are exclusive. When the
// two don't overlap, left can exceed right, and the range tests in GetPixel and SetPixel then
// reject every point.
RECT DrawBounds(DcState& dc, const BitmapObj& target) {
  RECT r{0, 0, target.width, target.height};
  if (dc.hasClip) {
    r.left = std::max(r.left, dc.clip.left);
    r.top = std::max(r.top, dc.clip.top);
    r.right = std::min(r.right, dc.clip.right);
    r.bottom = std::min(r.bottom, dc.clip.bottom);
  }
  return r;
}

uint32_t NearestColor::Index(Bgr c) {
  // Each colour maps to one of 512 slots by folding its bits together, and a later colour in the
  // same slot overwrites the earlier one. The stored key tells a hit from such a collision, and a
  // negative index marks an unused slot. Cached answers hold for this object's table only.
  Slot& slot = cache_[(c ^ (c >> 9) ^ (c >> 18)) & 511];
  if (slot.index >= 0 && slot.key == c) return static_cast<uint32_t>(slot.index);
  int r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
  int best = 0x7FFFFFFF, result = 0;
  for (int i = 0; i < count_; ++i) {
    int dr = r - table_[i].rgbRed, dg = g - table_[i].rgbGreen, db = b - table_[i].rgbBlue;
    int d = dr * dr + dg * dg + db * db;
    // The strict comparison keeps the lowest index among equally near entries, so duplicate
    // colours resolve to the first one. An empty table gives index 0.
    if (d < best) {
      best = d;
      result = i;
      if (d == 0) break;
    }
  }
  slot.key = c;
  slot.index = result;
  return static_cast<uint32_t>(result);
}

namespace {
// The zero test is needed because __builtin_ctz is undefined for 0.
int MaskShift(uint32_t m) { return m ? __builtin_ctz(m) : 0; }
int MaskBits(uint32_t m) { return m ? __builtin_popcount(m) : 0; }
// Extracts one channel and scales it to 8 bits. Narrow channels are scaled with rounding so that
// the ends map to 0 and 255: with 5 bits, 31 gives 255 and 16 gives (16 * 255 + 15) / 31 = 132.
// Channels of 8 bits or more keep their top 8. The mask's bits must be contiguous, because the
// width is a bit count.
uint32_t FromMask(uint32_t v, uint32_t m) {
  if (!m) return 0;
  uint32_t x = (v & m) >> MaskShift(m);
  int bits = MaskBits(m);
  if (bits >= 8) return x >> (bits - 8);
  return (x * 255 + ((1u << bits) - 1) / 2) / ((1u << bits) - 1);
}
// The reverse of FromMask, rounded so that a channel survives the round trip: 132 in a 5-bit
// channel gives (132 * 31 + 127) / 255 = 16, the value that FromMask had turned into 132.
uint32_t ToMask(uint32_t c8, uint32_t m) {
  if (!m) return 0;
  int bits = MaskBits(m);
  uint32_t x = bits >= 8 ? (c8 << (bits - 8)) : (c8 * ((1u << bits) - 1) + 127) / 255;
  return (x << MaskShift(m)) & m;
}
constexpr uint32_t k555[3] = {0x7C00, 0x03E0, 0x001F};
// A 16-bit surface without masks is read as 5-5-5, the Windows meaning of an uncompressed 16-bit
// DIB.
const uint32_t* Masks16(const Surface& s) { return s.masks[0] ? s.masks : k555; }
}  // namespace

// Returns the stored value, an index or packed colour, without interpreting it. There is no bounds
// check, so callers must keep x and y inside the surface. An unsupported depth gives 0.
uint32_t RawPixel(const Surface& s, int x, int y) {
  const uint8_t* row = s.Row(y);
  switch (s.bpp) {
    case 1:
      // The leftmost pixel is the highest bit. For x = 10 this reads byte 1 and shifts right by 5.
      return (row[x >> 3] >> (7 - (x & 7))) & 1;
    case 4:
      return (x & 1) ? (row[x >> 1] & 0x0F) : (row[x >> 1] >> 4);
    case 8:
      return row[x];
    case 16:
      return uint32_t(row[2 * x]) | (uint32_t(row[2 * x + 1]) << 8);
    case 24:
      return uint32_t(row[3 * x]) | (uint32_t(row[3 * x + 1]) << 8) | (uint32_t(row[3 * x + 2]) << 16);
    case 32: {
      uint32_t v;
      // memcpy reads the four bytes without requiring the row address to be aligned.
      std::memcpy(&v, row + 4 * x, 4);
      return v;
    }
  }
  return 0;
}

// Stores a value in RawPixel's layout. At 1 and 4 bits several pixels share a byte, so the
// neighbours' bits are masked and kept. Bits of v above the depth are ignored. The caller does the
// clipping.
void WriteRaw(const Surface& s, int x, int y, uint32_t v) {
  uint8_t* row = s.Row(y);
  switch (s.bpp) {
    case 1: {
      uint8_t bit = static_cast<uint8_t>(0x80 >> (x & 7));
      if (v & 1)
        row[x >> 3] |= bit;
      else
        row[x >> 3] &= static_cast<uint8_t>(~bit);
      break;
    }
    case 4:
      if (x & 1)
        row[x >> 1] = static_cast<uint8_t>((row[x >> 1] & 0xF0) | (v & 0x0F));
      else
        row[x >> 1] = static_cast<uint8_t>((row[x >> 1] & 0x0F) | ((v & 0x0F) << 4));
      break;
    case 8:
      row[x] = static_cast<uint8_t>(v);
      break;
    case 16:
      row[2 * x] = static_cast<uint8_t>(v);
      row[2 * x + 1] = static_cast<uint8_t>(v >> 8);
      break;
    case 24:
      row[3 * x] = static_cast<uint8_t>(v);
      row[3 * x + 1] = static_cast<uint8_t>(v >> 8);
      row[3 * x + 2] = static_cast<uint8_t>(v >> 16);
      break;
    case 32:
      std::memcpy(row + 4 * x, &v, 4);
      break;
  }
}

Bgr ReadPixel(const Surface& s, int x, int y) {
  uint32_t v = RawPixel(s, x, y);
  if (s.bpp <= 8) {
    if (s.monoDdb || !s.colors) return v ? 0xFFFFFF : 0;
    // A table may have fewer entries than the depth allows, for example 16 colours at 8 bits.
    // Indices past its end read as black.
    return v < uint32_t(s.ncolors) ? BgrFromQuad(s.colors[v]) : 0;
  }
  if (s.bpp == 16) {
    const uint32_t* m = Masks16(s);
    return (FromMask(v, m[0]) << 16) | (FromMask(v, m[1]) << 8) | FromMask(v, m[2]);
  }
  if (s.bpp == 32 && s.masks[0] && s.masks[0] != 0xFF0000)
    return (FromMask(v, s.masks[0]) << 16) | (FromMask(v, s.masks[1]) << 8) | FromMask(v, s.masks[2]);
  // At 32 bits this drops the top byte, which is not part of the colour.
  return v & 0xFFFFFF;
}

// Turns a 0xRRGGBB colour into the value WriteRaw stores. The result depends on the surface's
// depth, masks and colour table, so it can't be carried over to a surface of another format.
uint32_t EncodeColor(const Surface& s, Bgr c) {
  c &= 0xFFFFFF;
  if (s.bpp <= 8) {
    if (s.monoDdb || !s.colors) {
      int r = (c >> 16) & 0xFF, g = (c >> 8) & 0xFF, b = c & 0xFF;
      // Chooses the nearer of black and white by squared distance. Grey 128 is 49152 from black
      // and 48387 from white, so it becomes 1; grey 127 becomes 0.
      int dBlack = r * r + g * g + b * b;
      int dWhite = (255 - r) * (255 - r) + (255 - g) * (255 - g) + (255 - b) * (255 - b);
      return dWhite < dBlack ? 1 : 0;
    }
    // The cache in this object lasts for a single call. A loop over many pixels should keep its
    // own NearestColor, as GetDIBits does.
    NearestColor n(s.colors, s.ncolors);
    return n.Index(c);
  }
  if (s.bpp == 16) {
    const uint32_t* m = Masks16(s);
    return ToMask((c >> 16) & 0xFF, m[0]) | ToMask((c >> 8) & 0xFF, m[1]) | ToMask(c & 0xFF, m[2]);
  }
  if (s.bpp == 32 && s.masks[0] && s.masks[0] != 0xFF0000)
    return ToMask((c >> 16) & 0xFF, s.masks[0]) | ToMask((c >> 8) & 0xFF, s.masks[1]) | ToMask(c & 0xFF, s.masks[2]);
  return c;
}

// Fills pixels x0 up to but not including x1 with a stored value, as EncodeColor returns it, not
// with a colour. An empty or reversed span does nothing. The span must already be clipped to the
// surface.
void FillSpan(const Surface& s, int y, int x0, int x1, uint32_t v) {
  if (x0 >= x1) return;
  uint8_t* row = s.Row(y);
  switch (s.bpp) {
    case 8:
      std::memset(row + x0, static_cast<int>(v & 0xFF), static_cast<size_t>(x1 - x0));
      return;
    case 32: {
      // Writing whole 32-bit words needs a row start aligned to 4 bytes, which the padded stride
      // of NewBitmap provides.
      auto* p = reinterpret_cast<uint32_t*>(row) + x0;
      std::fill(p, p + (x1 - x0), v);
      return;
    }
    case 1: {
      // Whole bytes in the middle, bit by bit at the edges.
      int x = x0;
      // For x0 = 3 and x1 = 21, this loop writes pixels 3 to 7, the memset covers the single byte
      // for 8 to 15, and the last loop writes 16 to 20.
      for (; x < x1 && (x & 7); ++x) WriteRaw(s, x, y, v);
      int bytes = (x1 - x) / 8;
      if (bytes > 0) {
        std::memset(row + (x >> 3), (v & 1) ? 0xFF : 0x00, static_cast<size_t>(bytes));
        x += bytes * 8;
      }
      for (; x < x1; ++x) WriteRaw(s, x, y, v);
      return;
    }
    default:
      for (int x = x0; x < x1; ++x) WriteRaw(s, x, y, v);
  }
}

}  // namespace gdi

using namespace gdi;

// --- DCs ---------------------------------------------------------------------------------------

HDC CreateCompatibleDC(HDC dc) {
  auto& t = T();
  // A null DC is accepted, while a non-null handle must exist. The argument is otherwise unused:
  // the new DC has the same defaults either way.
  if (dc && !FindDc(dc)) return HDC{};
  HDC h{t.next++};
  t.dcs[h.id] = NewDc(DcKind::Memory);
  return h;
}

namespace {
// Clears the owner mark on the bitmap a memory DC is about to give up. Stock bitmaps carry no
// mark, since many DCs hold them at once.
void ReleaseSelection(DcState& dc) {
  if (dc.kind == DcKind::Memory)
    if (auto* b = Find<BitmapObj>(dc.bitmap, Kind::Bitmap); b && !b->stock) b->selectedIn = 0;
}
}  // namespace

BOOL DeleteDC(HDC dc) {
  auto* s = FindDc(dc);
  if (!s) return FALSE;
  // This must come before the erase. Otherwise the bitmap would keep the id of a vanished DC, and
  // DeleteObject would go on refusing it.
  ReleaseSelection(*s);
  T().dcs.erase(dc.id);
  return TRUE;
}

HDC GetDC(HWND window) {
  auto& t = T();
  HDC h{t.next++};
  DcState s = NewDc(window ? DcKind::Window : DcKind::Screen);
  // The window id is 0 for a null window, the same key the screen surface uses. No surface is
  // created yet; Target does that at the first access.
  s.window = window.id;
  t.dcs[h.id] = s;
  return h;
}

int ReleaseDC(HWND, HDC dc) {
  auto* s = FindDc(dc);
  // Memory DCs are refused here because they may own a bitmap selection, which DeleteDC releases.
  if (!s || s->kind == DcKind::Memory) return 0;
  T().dcs.erase(dc.id);
  return 1;
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
  auto* s = FindDc(dc);
  if (!s) return HGDIOBJ{};
  auto& t = T();
  auto it = t.objects.find(object.id);
  if (it == t.objects.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return HGDIOBJ{};
  }
  Object* o = it->second.get();
  uint64_t previous = 0;
  switch (o->kind) {
    case Kind::Bitmap: {
      auto* b = static_cast<BitmapObj*>(o);
      // Screen and window DCs draw on their own surfaces, so a bitmap can be selected into a
      // memory DC only.
      if (s->kind != DcKind::Memory) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return HGDIOBJ{};
      }
      if (!b->stock && b->selectedIn && b->selectedIn != dc.id) {
        SetLastError(ERROR_INVALID_PARAMETER);  // a bitmap lives in one DC at a time
        return HGDIOBJ{};
      }
      // The old bitmap is released while s->bitmap still names it. The new mark is set afterwards,
      // so selecting the bitmap that is already selected leaves it marked.
      ReleaseSelection(*s);
      previous = s->bitmap;
      s->bitmap = object.id;
      if (!b->stock) b->selectedIn = dc.id;
      break;
    }
    case Kind::Pen:
      previous = std::exchange(s->pen, object.id);
      break;
    case Kind::Brush:
      previous = std::exchange(s->brush, object.id);
      break;
    case Kind::Font:
      previous = std::exchange(s->font, object.id);
      break;
    case Kind::Palette:
      // Palettes go through SelectPalette; here they are rejected and the DC stays as it was.
      SetLastError(ERROR_INVALID_PARAMETER);
      return HGDIOBJ{};
  }
  return HGDIOBJ{previous};
}

BOOL DeleteObject(HGDIOBJ object) {
  auto& t = T();
  auto it = t.objects.find(object.id);
  if (it == t.objects.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Deleting a stock object reports success and changes nothing, so callers may pass whatever
  // SelectObject returned. Window surfaces take this path too.
  if (it->second->stock) return TRUE;
  if (it->second->kind == Kind::Bitmap && static_cast<BitmapObj*>(it->second.get())->selectedIn) {
    SetLastError(ERROR_INVALID_PARAMETER);  // still selected: GDI refuses
    return FALSE;
  }
  // A pen, brush, font or palette still selected stays usable by the DC until deselected in
  // GDI; here the DC falls back to the stock object.
  for (auto& [id, dc] : t.dcs) {
    if (dc.pen == object.id) dc.pen = t.stockPen;
    if (dc.brush == object.id) dc.brush = t.stockBrush;
    if (dc.font == object.id) dc.font = t.stockFont;
    if (dc.palette == object.id) dc.palette = t.stockPalette;
  }
  t.objects.erase(it);
  return TRUE;
}

// Answers for bitmaps only. A null buffer asks for the size needed. A DIB section fills a
// DIBSECTION when the buffer is large enough and otherwise just the BITMAP part.
int GetObject(HGDIOBJ object, int size, void* buffer) {
  auto& t = T();
  auto it = t.objects.find(object.id);
  if (it == t.objects.end() || it->second->kind != Kind::Bitmap) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  auto* b = static_cast<BitmapObj*>(it->second.get());
  BITMAP bm;
  bm.bmWidth = b->width;
  bm.bmHeight = b->height;
  // A DIB reports its real 4-byte-aligned stride, since callers walk its bits with it. Other
  // bitmaps report rows aligned to 2 bytes: a monochrome one 10 pixels wide gives 2, although 4
  // bytes are stored. Their bits pointer stays null.
  bm.bmWidthBytes = b->dib ? static_cast<LONG>(b->stride) : ((b->width * b->bpp + 15) / 16) * 2;
  bm.bmPlanes = 1;
  bm.bmBitsPixel = static_cast<WORD>(b->bpp);
  bm.bmBits = b->dib ? b->bits : nullptr;
  if (!buffer) return b->dib ? static_cast<int>(sizeof(DIBSECTION)) : static_cast<int>(sizeof(BITMAP));
  if (b->dib && size >= static_cast<int>(sizeof(DIBSECTION))) {
    DIBSECTION ds;
    ds.dsBm = bm;
    ds.dsBmih = b->header;
    std::memcpy(ds.dsBitfields, b->masks, sizeof ds.dsBitfields);
    std::memcpy(buffer, &ds, sizeof ds);
    return sizeof(DIBSECTION);
  }
  if (size < static_cast<int>(sizeof(BITMAP))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::memcpy(buffer, &bm, sizeof bm);
  return sizeof(BITMAP);
}

HGDIOBJ GetCurrentObject(HDC dc, int kind) {
  auto* s = FindDc(dc);
  if (!s) return HGDIOBJ{};
  switch (kind) {
    case OBJ_PEN:
      return HGDIOBJ{s->pen};
    case OBJ_BRUSH:
      return HGDIOBJ{s->brush};
    case OBJ_FONT:
      return HGDIOBJ{s->font};
    case OBJ_PAL:
      return HGDIOBJ{s->palette};
    case OBJ_BITMAP:
      if (s->kind == DcKind::Memory) return HGDIOBJ{s->bitmap};
      return HGDIOBJ{T().windowSurfaces[s->window]};
  }
  return HGDIOBJ{};
}

// The answers come from the screen format for every kind of DC, so a memory DC holding a
// monochrome bitmap still reports the screen's depth.
int GetDeviceCaps(HDC dc, int index) {
  auto* s = FindDc(dc);
  if (!s) return 0;
  const auto& scr = T().screen;
  int bpp = scr.BitsPerPixel, w = scr.Width, h = scr.Height;
  switch (index) {
    case HORZRES:
      return w;
    case VERTRES:
      return h;
    case BITSPIXEL:
      return bpp;
    case PLANES:
      return 1;
    case NUMCOLORS:
      return bpp <= 8 ? 20 : -1;
    case RASTERCAPS:
      return RC_STRETCHDIB | (bpp <= 8 ? RC_PALETTE : 0);
    case LOGPIXELSX:
    case LOGPIXELSY:
      return scr.PixelsPerInch;
    case SIZEPALETTE:
      return bpp <= 8 ? 256 : 0;
  }
  return 0;
}

int GetSystemMetrics(int index) {
  switch (index) {
    case SM_CXSCREEN:
      return T().screen.Width;
    case SM_CYSCREEN:
      return T().screen.Height;
    case SM_CXVSCROLL:
    case SM_CYHSCROLL:
    case SM_CYVSCROLL:
    case SM_CXHSCROLL:
      return 17;
  }
  return 0;
}

int SetStretchBltMode(HDC dc, int mode) {
  auto* s = FindDc(dc);
  if (!s) return 0;
  if (mode < BLACKONWHITE || mode > HALFTONE) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // Returns the mode that was replaced, so callers can restore it; 0 signals failure.
  return std::exchange(s->stretchMode, mode);
}
int GetStretchBltMode(HDC dc) {
  auto* s = FindDc(dc);
  return s ? s->stretchMode : 0;
}
BOOL SetBrushOrgEx(HDC dc, int x, int y, POINT* previous) {
  auto* s = FindDc(dc);
  if (!s) return FALSE;
  if (previous) *previous = s->brushOrg;
  s->brushOrg = {x, y};
  return TRUE;
}
COLORREF SetTextColor(HDC dc, COLORREF c) {
  auto* s = FindDc(dc);
  // The top byte is cut off, so a colour set here can't equal CLR_INVALID when a later call
  // returns it.
  return s ? std::exchange(s->textColor, c & 0xFFFFFF) : CLR_INVALID;
}
COLORREF GetTextColor(HDC dc) {
  auto* s = FindDc(dc);
  return s ? s->textColor : CLR_INVALID;
}
COLORREF SetBkColor(HDC dc, COLORREF c) {
  auto* s = FindDc(dc);
  return s ? std::exchange(s->bkColor, c & 0xFFFFFF) : CLR_INVALID;
}
COLORREF GetBkColor(HDC dc) {
  auto* s = FindDc(dc);
  return s ? s->bkColor : CLR_INVALID;
}
int SetBkMode(HDC dc, int mode) {
  auto* s = FindDc(dc);
  return s ? std::exchange(s->bkMode, mode) : 0;
}
int GetBkMode(HDC dc) {
  auto* s = FindDc(dc);
  return s ? s->bkMode : 0;
}
int IntersectClipRect(HDC dc, int left, int top, int right, int bottom) {
  auto* s = FindDc(dc);
  if (!s) return 0;
  if (s->hasClip) {
    // The clip can only shrink here. Intersecting 0..10 with 20..30 leaves left 20 and right 10,
    // which admits no pixel. SelectClipRect replaces or removes the clip instead.
    s->clip = {std::max(s->clip.left, left), std::max(s->clip.top, top), std::min(s->clip.right, right),
               std::min(s->clip.bottom, bottom)};
  } else {
    s->clip = {left, top, right, bottom};
    s->hasClip = true;
  }
  return 2;
}
int SelectClipRect(HDC dc, const RECT* rect) {
  auto* s = FindDc(dc);
  if (!s) return 0;
  s->hasClip = rect != nullptr;
  if (rect) s->clip = *rect;
  return rect ? 2 : 1;
}

// --- Bitmaps -----------------------------------------------------------------------------------

void SetBitmapMemoryCap(uint64_t bytes) { T().memoryCap = bytes; }
uint64_t BitmapMemoryCap() { return T().memoryCap; }

HBITMAP CreateDIBSection(HDC dc, const BITMAPINFO* info, UINT usage, void** bits, HANDLE, DWORD) {
  // Cleared first, so each failure path below leaves the caller with a null pointer instead of a
  // stale one.
  if (bits) *bits = nullptr;
  if (!info || info->bmiHeader.biSize < 40) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return HBITMAP{};
  }
  const auto& h = info->bmiHeader;
  int bpp = h.biBitCount;
  bool bppOk = bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
  bool compOk = h.biCompression == BI_RGB || (h.biCompression == BI_BITFIELDS && (bpp == 16 || bpp == 32));
  // INT32_MIN is excluded because negating it for a top-down bitmap would overflow. A colour count
  // above 2^bpp is refused, so an 8-bit DIB may name at most 256 colours.
  if (h.biWidth < 1 || h.biHeight == 0 || h.biHeight == INT32_MIN || !bppOk || !compOk ||
      (bpp <= 8 && h.biClrUsed > (1u << bpp))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return HBITMAP{};
  }
  int height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
  auto b = NewBitmap(h.biWidth, height, bpp);
  if (!b) return HBITMAP{};
  b->dib = true;
  b->topDown = h.biHeight < 0;
  b->header = h;
  // Only the 40-byte header is kept, so the size is corrected when the caller passed a longer one.
  b->header.biSize = 40;
  b->header.biSizeImage = static_cast<DWORD>(std::min<uint64_t>(b->bytes, 0xFFFFFFFFu));
  // The colour table or masks are located by the caller's biSize, not by 40, so a longer header is
  // skipped whole. The caller's memory must extend far enough to hold them.
  const auto* afterHeader = reinterpret_cast<const uint8_t*>(info) + h.biSize;
  if (bpp <= 8) {
    // A count of 0 means a full table: 2, 16 or 256 entries for 1, 4 or 8 bits.
    int n = h.biClrUsed ? static_cast<int>(h.biClrUsed) : (1 << bpp);
    b->colors.resize(static_cast<size_t>(n));
    if (usage == DIB_RGB_COLORS)
      std::memcpy(b->colors.data(), afterHeader, sizeof(RGBQUAD) * static_cast<size_t>(n));
  } else if (h.biCompression == BI_BITFIELDS) {
    std::memcpy(b->masks, afterHeader, sizeof b->masks);
    if (!b->masks[0] || !b->masks[1] || !b->masks[2]) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return HBITMAP{};
    }
  } else if (bpp == 32) {
    b->masks[0] = 0xFF0000;
    b->masks[1] = 0x00FF00;
    b->masks[2] = 0x0000FF;
  }
  // A bad DC is detected before the pixel pointer is handed out and the object is entered, so the
  // bitmap is simply freed. After success the pointer belongs to the bitmap and is valid until
  // that is deleted.
  if (dc && !FindDc(dc)) return HBITMAP{};
  if (bits) *bits = b->bits;
  return HBITMAP{Enter(std::move(b))};
}

HBITMAP CreateBitmap(int width, int height, UINT planes, UINT bitsPerPixel, const void* bits) {
  if (width < 1 || height < 1 || planes != 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return HBITMAP{};
  }
  // Depth 1 gives a monochrome bitmap; any other depth gives one in the screen's format.
  std::unique_ptr<BitmapObj> b = bitsPerPixel == 1 ? NewMonoBitmap(width, height) : NewScreenBitmap(width, height);
  if (!b) return HBITMAP{};
  if (bits && bitsPerPixel == 1) {
    // Caller rows are WORD-aligned, top row first.
    int src = ((width + 15) / 16) * 2;
    // Source and stored rows can differ in length: at width 10 they are 2 and 4 bytes. The copy
    // therefore goes row by row, and View maps the top-first source rows onto the storage order.
    auto s = b->View();
    for (int y = 0; y < height; ++y)
      std::memcpy(s.Row(y), static_cast<const uint8_t*>(bits) + int64_t(y) * src, static_cast<size_t>(src));
  }
  return HBITMAP{Enter(std::move(b))};
}

HBITMAP CreateCompatibleBitmap(HDC dc, int width, int height) {
  auto* s = FindDc(dc);
  if (!s) return HBITMAP{};
  if (width < 1 || height < 1) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return HBITMAP{};
  }
  BitmapObj* target = Target(*s);
  // A new memory DC still holds the monochrome stock bitmap, so asking for a compatible bitmap
  // before selecting a colour one yields a monochrome result. Callers wanting colour should pass a
  // screen or window DC.
  if (target && s->kind == DcKind::Memory && target->monoDdb) return CreateBitmap(width, height, 1, 1, nullptr);
  return CreateBitmap(width, height, 1, static_cast<UINT>(T().screen.BitsPerPixel), nullptr);
}

namespace {
// The colour table GetDIBits gives for a format the bitmap does not have.
std::vector<RGBQUAD> DefaultTable(int bpp) {
  if (bpp == 1) return {{0, 0, 0, 0}, {255, 255, 255, 0}};
  if (bpp == 4) {
    static const BYTE vga[16][3] = {{0, 0, 0},     {128, 0, 0},   {0, 128, 0},   {128, 128, 0},
                                    {0, 0, 128},   {128, 0, 128}, {0, 128, 128}, {192, 192, 192},
                                    {128, 128, 128}, {255, 0, 0}, {0, 255, 0},   {255, 255, 0},
                                    {0, 0, 255},   {255, 0, 255}, {0, 255, 255}, {255, 255, 255}};
    std::vector<RGBQUAD> t(16);
    // The literal rows are in red, green, blue order, while RGBQUAD starts with blue, so the
    // components are swapped.
    for (int i = 0; i < 16; ++i) t[i] = {vga[i][2], vga[i][1], vga[i][0], 0};
    return t;
  }
  return HalftoneColors();
}
}  // namespace

// Copies rows out of a bitmap, converting to the requested depth. Depending on the arguments it
// only describes the bitmap, only fills in header and colour table, or also writes pixels; the
// return value is 1, the height or the number of rows written. Width and height in the header are
// outputs, except that the sign of the height selects the row order.
int GetDIBits(HDC dc, HBITMAP bitmap, UINT startScan, UINT scanLines, void* bits, BITMAPINFO* info, UINT usage) {
  if (!FindDc(dc)) return 0;
  auto* b = Find<BitmapObj>(bitmap.id, Kind::Bitmap);
  if (!b) return 0;
  if (!info || info->bmiHeader.biSize < 40) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto& h = info->bmiHeader;
  if (h.biBitCount == 0) {  // describe the bitmap
    h.biWidth = b->width;
    h.biHeight = b->height;
    h.biPlanes = 1;
    h.biBitCount = static_cast<WORD>(b->bpp);
    h.biCompression = b->dib ? b->header.biCompression : BI_RGB;
    h.biSizeImage = static_cast<DWORD>(std::min<uint64_t>(b->bytes, 0xFFFFFFFFu));
    h.biClrUsed = 0;
    return 1;
  }
  int bpp = h.biBitCount;
  if (!(bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32) || h.biCompression != BI_RGB) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  bool topDown = h.biHeight < 0;
  int64_t stride = ((int64_t(b->width) * bpp + 31) / 32) * 4;
  h.biWidth = b->width;
  h.biHeight = topDown ? -b->height : b->height;
  h.biPlanes = 1;
  h.biSizeImage = static_cast<DWORD>(std::min<int64_t>(stride * b->height, 0xFFFFFFFF));
  h.biClrUsed = 0;
  h.biClrImportant = 0;
  // Colour table: the bitmap's own when the depth matches, else a default one.
  std::vector<RGBQUAD> table;
  if (bpp <= 8) {
    if (b->bpp == bpp && !b->colors.empty())
      table = b->colors;
    else
      table = DefaultTable(bpp);
    // Short tables are padded with black to the full size. With DIB_RGB_COLORS the caller needs
    // room for all 2^bpp entries after the header, 1024 bytes at 8 bits, even when pixels are not
    // requested.
    table.resize(size_t{1} << bpp);
    if (usage == DIB_RGB_COLORS) std::memcpy(info->bmiColors, table.data(), table.size() * sizeof(RGBQUAD));
  }
  if (!bits) return static_cast<int>(b->height);
  if (startScan >= UINT(b->height)) return 0;
  // The check above ensures that this unsigned subtraction can't wrap. With height 10, startScan 8
  // and scanLines 5, two rows are returned.
  UINT lines = std::min<UINT>(scanLines, UINT(b->height) - startScan);
  gdi::Surface src = b->View();
  gdi::Surface dst;
  dst.width = b->width;
  dst.height = b->height;
  dst.bpp = bpp;
  dst.colors = table.empty() ? nullptr : table.data();
  dst.ncolors = static_cast<int>(table.size());
  if (bpp == 32) {
    dst.masks[0] = 0xFF0000;
    dst.masks[1] = 0x00FF00;
    dst.masks[2] = 0x0000FF;
  }
  // Output row r counts from the bottom for a bottom-up request, from the top otherwise. Rows of
  // the same format (indices kept through the copied colour table) are copied whole.
  auto* out = static_cast<uint8_t*>(bits);
  bool sameFormat = b->bpp == bpp;
  // A 5-6-5 bitmap has a red mask of 0xF800, fails this test and is converted pixel by pixel,
  // because the header promises an uncompressed 16-bit format.
  if (bpp == 16) sameFormat = sameFormat && (!b->masks[0] || b->masks[0] == 0x7C00) && (!b->masks[1] || b->masks[1] == 0x03E0);
  if (bpp == 32) sameFormat = sameFormat && (!b->masks[0] || b->masks[0] == 0xFF0000) && (!b->masks[2] || b->masks[2] == 0xFF);
  // Created once outside the loops so that its colour cache serves all rows.
  NearestColor nearest(dst.colors, dst.ncolors);
  for (UINT i = 0; i < lines; ++i) {
    UINT r = startScan + i;
    // With height 10, row 2 is source row 7 for a bottom-up request and source row 2 for a
    // top-down one.
    int srcY = topDown ? static_cast<int>(r) : b->height - 1 - static_cast<int>(r);
    // Indexed by i rather than r: the caller's buffer begins with the row for startScan, and it
    // must hold lines * stride bytes.
    uint8_t* dstRow = out + int64_t(i) * stride;
    if (sameFormat) {
      std::memcpy(dstRow, src.Row(srcY), static_cast<size_t>(std::min<int64_t>(stride, b->stride)));
      continue;
    }
    // The destination is presented as a single row, so every write below uses y = 0.
    dst.top = dstRow;
    dst.step = 0;
    for (int x = 0; x < b->width; ++x) {
      Bgr c = ReadPixel(src, x, srcY);
      WriteRaw(dst, x, 0, bpp <= 8 ? nearest.Index(c) : EncodeColor(dst, c));
    }
  }
  return static_cast<int>(lines);
}

// --- Palettes ----------------------------------------------------------------------------------

HPALETTE CreatePalette(const LOGPALETTE* palette) {
  // The count is checked before the entries are read. The caller's array must really hold
  // palNumEntries of them.
  if (!palette || palette->palNumEntries > 256 || palette->palNumEntries == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return HPALETTE{};
  }
  auto p = std::make_unique<PaletteObj>();
  p->entries.assign(palette->palPalEntry, palette->palPalEntry + palette->palNumEntries);
  return HPALETTE{Enter(std::move(p))};
}

// Relies on TMaxLogPalette beginning with the same layout as LOGPALETTE.
HPALETTE CreatePalette(const TMaxLogPalette* palette) { return CreatePalette(reinterpret_cast<const LOGPALETTE*>(palette)); }

HPALETTE CreateHalftonePalette(HDC dc) {
  if (dc && !FindDc(dc)) return HPALETTE{};
  auto p = std::make_unique<PaletteObj>();
  for (const auto& q : HalftoneColors()) p->entries.push_back({q.rgbRed, q.rgbGreen, q.rgbBlue, 0});
  return HPALETTE{Enter(std::move(p))};
}

UINT GetPaletteEntries(HPALETTE palette, UINT start, UINT count, PALETTEENTRY* entries) {
  auto* p = Find<PaletteObj>(palette.id, Kind::Palette);
  if (!p) return 0;
  UINT n = static_cast<UINT>(p->entries.size());
  if (!entries) return n;
  if (start >= n) return 0;
  // With 256 entries, start 250 and count 10, only 6 are copied. The subtraction can't wrap,
  // because start is below n here.
  UINT k = std::min(count, n - start);
  std::copy_n(p->entries.begin() + start, k, entries);
  return k;
}

HPALETTE SelectPalette(HDC dc, HPALETTE palette, BOOL) {
  auto* s = FindDc(dc);
  // The new palette is validated before the exchange, so a bad handle leaves the DC's palette in
  // place.
  if (!s || !Find<PaletteObj>(palette.id, Kind::Palette)) return HPALETTE{};
  return HPALETTE{std::exchange(s->palette, palette.id)};
}

// No colours are mapped; the result is just the number of entries in the selected palette.
UINT RealizePalette(HDC dc) {
  auto* s = FindDc(dc);
  if (!s) return static_cast<UINT>(GDI_ERROR);
  auto* p = Find<PaletteObj>(s->palette, Kind::Palette);
  return p ? static_cast<UINT>(p->entries.size()) : 0;
}

// --- Pens and brushes --------------------------------------------------------------------------

HPEN CreatePen(int style, int width, COLORREF color) {
  if (style < PS_SOLID || style > PS_NULL) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return HPEN{};
  }
  auto p = std::make_unique<PenObj>();
  p->style = style;
  // Widths of 0 or less become 1, so a stored pen is at least one pixel wide.
  p->width = std::max(width, 1);
  p->color = color & 0xFFFFFF;
  return HPEN{Enter(std::move(p))};
}

HBRUSH CreateSolidBrush(COLORREF color) {
  auto b = std::make_unique<BrushObj>();
  b->color = color & 0xFFFFFF;
  return HBRUSH{Enter(std::move(b))};
}

HBRUSH GetStockBrush(UINT style) {
  auto& t = T();
  // Any style other than BS_NULL returns the default stock brush.
  return HBRUSH{style == BS_NULL ? t.nullBrush : t.stockBrush};
}

// --- Pixels ------------------------------------------------------------------------------------

COLORREF GetPixel(HDC dc, int x, int y) {
  auto* s = FindDc(dc);
  if (!s) return CLR_INVALID;
  auto* b = Target(*s);
  if (!b) return CLR_INVALID;
  RECT r = DrawBounds(*s, *b);
  // Points outside the bitmap or the clip return CLR_INVALID. This test is also the bounds check
  // that RawPixel itself lacks.
  if (x < r.left || y < r.top || x >= r.right || y >= r.bottom) return CLR_INVALID;
  return ColorRefFromBgr(ReadPixel(b->View(), x, y));
}

COLORREF SetPixel(HDC dc, int x, int y, COLORREF color) {
  auto* s = FindDc(dc);
  if (!s) return CLR_INVALID;
  auto* b = Target(*s);
  if (!b) return CLR_INVALID;
  RECT r = DrawBounds(*s, *b);
  if (x < r.left || y < r.top || x >= r.right || y >= r.bottom) return CLR_INVALID;
  auto v = b->View();
  WriteRaw(v, x, y, EncodeColor(v, BgrFromColorRef(color)));
  // Reads the pixel back, so the result is the colour actually stored. On a monochrome bitmap,
  // setting grey 128 returns white.
  return ColorRefFromBgr(ReadPixel(v, x, y));
}

// --- Screen and windows ------------------------------------------------------------------------

void SetScreenFormat(const ScreenFormat& format) {
  auto& t = T();
  t.screen = format;
  // Drops the screen surface so that the next access builds one in the new format. Screen DCs
  // remain usable because they find the surface through the table, but a bitmap handle obtained
  // earlier stops resolving.
  if (auto it = t.windowSurfaces.find(0); it != t.windowSurfaces.end()) {
    t.objects.erase(it->second);
    t.windowSurfaces.erase(it);
  }
}
const ScreenFormat& GetScreenFormat() { return T().screen; }

void SetWindowSurfaceSize(HWND window, int width, int height) {
  auto& t = T();
  t.windowSizes[window.id] = {width, height};
  // The old surface is discarded with its contents, even when the size is unchanged. The next
  // access creates a freshly filled one.
  if (auto it = t.windowSurfaces.find(window.id); it != t.windowSurfaces.end()) {
    t.objects.erase(it->second);
    t.windowSurfaces.erase(it);
  }
}

HBITMAP GetWindowSurface(HWND window) {
  // Called for its effect of creating the surface and its table entry. If that fails, the lookup
  // below returns a null handle.
  WindowSurface(window.id);
  return HBITMAP{T().windowSurfaces[window.id]};
}

int GdiObjectCount() {
  auto& t = T();
  int n = 0;
  for (auto& [id, o] : t.objects)
    if (!o->stock) ++n;
  // Open DCs count as objects, while stock objects and window surfaces do not.
  return n + static_cast<int>(t.dcs.size());
}

}  // namespace win
