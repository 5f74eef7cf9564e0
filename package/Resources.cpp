// The resources, drawn here as character art and turned into BMP and cursor files on first use.
#include "package/Resources.h"

#include <mutex>

#include "vcl/SysUtils.h"

namespace Package {
namespace {

// ---------------------------------------------------------------------------------------------
// The drawings. Bitmaps use the 16 standard colours, one character each:
//   k black  m maroon  g green  o olive  n navy  p purple  t teal  s silver
//   d grey   r red     l lime   y yellow b blue  f fuchsia a aqua  w white   . silver background
// Cursors: k black, w white, . transparent.
constexpr const char* kVoiceArt[24] = {
    "........................",
    "........................",
    "................b.......",
    "..........kk.....b......",
    ".........kwk......b.....",
    "........kwwk...b...b....",
    ".......kwwwk....b..b....",
    "..kkkkkwwwwk.....b..b...",
    "..kssssswwwk..b..b..b...",
    "..ksssssswwk...b..b.b...",
    "..ksssssswwk...b..b..b..",
    "..ksssssswwk...b..b..b..",
    "..ksssssswwk...b..b..b..",
    "..ksssssswwk...b..b.b...",
    "..kssssswwwk..b..b..b...",
    "..kkkkkwwwwk.....b..b...",
    ".......kwwwk....b..b....",
    "........kwwk...b...b....",
    ".........kwk......b.....",
    "..........kk.....b......",
    "................b.......",
    "........................",
    "........................",
    "........................",
};
// Row 0 is the top line and column 0 the left edge in these drawings. The file builders below turn
// the rows over, so a picture is edited here the way it should look.
constexpr const char* kPhoneArt[24] = {
    "........................",
    "........................",
    "...kkkkkkkkkkkkkkkkkk...",
    "..kddddddddddddddddddk..",
    "..kdkkkkkdddddkkkkkddk..",
    "..kdk...kdddddk...kddk..",
    "..kkk...kkkkkkk...kkkk..",
    "......kkdddddddkk.......",
    ".....kdddddddddddk......",
    "....kddwwkwwkwwkdddk....",
    "....kddwwkwwkwwkdddk....",
    "...kdddkkkkkkkkkddddk...",
    "...kdddwwkwwkwwkddddk...",
    "...kdddwwkwwkwwkddddk...",
    "...kdddkkkkkkkkkddddk...",
    "...kdddwwkwwkwwkddddk...",
    "...kdddwwkwwkwwkddddk...",
    "...kddddddddddddddddk...",
    "...kddddddddddddddddk...",
    "...kkkkkkkkkkkkkkkkkk...",
    "........................",
    "........................",
    "........................",
    "........................",
};
constexpr const char* kSerialPortArt[24] = {
    "........................",
    "........................",
    "........................",
    "........................",
    "..kkkkkkkkkkkkkkkkkkkk..",
    "..kddddddddddddddddddk..",
    "..kdkkkkkkkkkkkkkkkkdk..",
    "...kdkwwwwwwwwwwwwkdk...",
    "...kdkwyywyywyywywkdk...",
    "...kdkwyywyywyywywkdk...",
    "....kdkwwwwwwwwwwkdk....",
    "....kdkwyywyywyywkdk....",
    "....kdkwyywyywyywkdk....",
    ".....kdkkkkkkkkkkdk.....",
    ".....kddddddddddddk.....",
    "......kkkkkkkkkkkk......",
    "..........kddk..........",
    "..........kddk..........",
    "..........kddk..........",
    "..........kddk..........",
    "..........kddk..........",
    "..........kddk..........",
    "..........kkkk..........",
    "........................",
};
constexpr const char* kFaxArt[24] = {
    "........................",
    "........kkkkkkkkk.......",
    "........kwwwwwwwk.......",
    "........kwkkkkwwk.......",
    "........kwwwwwwwk.......",
    "........kwkkkkkwk.......",
    "........kwwwwwwwk.......",
    "........kwkkkwwwk.......",
    "...kkkkkkwwwwwwwkkkkk...",
    "..kdddddkkkkkkkkkdddk...",
    "..kdsssssssssssssssdk...",
    "..kdsnnnnnnsskkkkksdk...",
    "..kdsnaaaansskwwwksdk...",
    "..kdsnnnnnnsskkkkksdk...",
    "..kdsssssssssssssssdk...",
    "..kdskksskksskkssssdk...",
    "..kdsssssssssssssssdk...",
    "..kdskksskksskkslrsdk...",
    "..kdsssssssssssssssdk...",
    "..kdddddddddddddddddk...",
    "..kkkkkkkkkkkkkkkkkkk...",
    "........................",
    "........................",
    "........................",
};
constexpr const char* kFaxEditorArt[24] = {
    "........................",
    "...kkkkkkkkkkkk.........",
    "...kwwwwwwwwwwkk........",
    "...kwkkkkkkwwwkwk.......",
    "...kwwwwwwwwwwkkkk......",
    "...kwkkkkkkkkwwwwk......",
    "...kwwwwwwwwwwwwwk...kk.",
    "...kwkkkkkkkkkwwwk..kyyk",
    "...kwwwwwwwwwwwwwk.kyyyk",
    "...kwkkkkkkkkkkwwkkyyyk.",
    "...kwwwwwwwwwwwwkyyyyk..",
    "...kwkkkkkkkkwwkyyyyk...",
    "...kwwwwwwwwwwkyyyyk....",
    "...kwkkkkkkwwkyyyyk.....",
    "...kwwwwwwwwwkyyyk......",
    "...kwkkkkkkwkrryk.......",
    "...kwwwwwwwwkrrk........",
    "...kwkkkkkwwkkk.........",
    "...kwwwwwwwwwwwwwk......",
    "...kwwwwwwwwwwwwwk......",
    "...kkkkkkkkkkkkkkk......",
    "........................",
    "........................",
    "........................",
};
// A space or a missing character fails the build, because the checks below compare each row with
// an exact width of 24 and a fixed set of keys.
constexpr const char* kFileArt[24] = {
    "........................",
    "........................",
    "........................",
    "..kkkkkk................",
    ".kyyyyyyk...............",
    "kyyyyyyyykkkkkkkkkk.....",
    "kyyyyyyyyyyyyyyyyyyk....",
    "kooooooooooooooooooook..",
    "koyyyyyyyyyyyyyyyyyyok..",
    "koyyyyyyyyyyyyyggyyyok..",
    "koyyyyyyyyyyyyyggyyyok..",
    "koyyyyyyyyyyyyyggyyyok..",
    "koyyyyyyyggggggggggyok..",
    "koyyyyyyyyggggggggyyok..",
    "koyyyyyyyyyggggggyyyok..",
    "koyyyyyyyyyyggggyyyyok..",
    "koyyyyyyyyyyyggyyyyyok..",
    "koyyyyyyyyyyyyyyyyyyok..",
    "koyyyyyyyyyyyyyyyyyyok..",
    "kooooooooooooooooooook..",
    ".kkkkkkkkkkkkkkkkkkkk...",
    "........................",
    "........................",
    "........................",
};
// The hand fills the upper left part and the rest of the 32x32 square is transparent. Its hot spot
// in kCursors is (9, 9), a white pixel of the palm; moving the drawing means moving that pair too.
constexpr const char* kHandOpenedArt[32] = {
    "........kk......................",
    "....kk.kwwkkk...................",
    "...kwwkkwwkwwk..................",
    "...kwwkkwwkwwk.kk...............",
    "....kwwkwwkwwkkwwk..............",
    "....kwwkwwkwwkwwk...............",
    ".kk.kwwwwwwwwkwwk...............",
    "kwwkkwwwwwwwwwwwk...............",
    "kwwwkwwwwwwwwwwwk...............",
    ".kwwwwwwwwwwwwwk................",
    "..kwwwwwwwwwwwwk................",
    "..kwwwwwwwwwwwk.................",
    "...kwwwwwwwwwwk.................",
    "....kwwwwwwwwk..................",
    ".....kwwwwwwwk..................",
    ".....kwwwwwwwk..................",
    ".....kkkkkkkkk..................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
};
// Drawn smaller than the opened hand, with its own hot spot at (8, 8), again inside the palm.
constexpr const char* kHandClosedArt[32] = {
    "................................",
    "................................",
    "................................",
    "....kk.kk.kk....................",
    "...kwwkwwkwwkk..................",
    "...kwwwwwwwwkwk.................",
    "..kkwwwwwwwwwwk.................",
    ".kwwkwwwwwwwwwk.................",
    ".kwwwwwwwwwwwwk.................",
    "..kwwwwwwwwwwwk.................",
    "...kwwwwwwwwwk..................",
    "....kwwwwwwwwk..................",
    "....kwwwwwwwwk..................",
    "....kkkkkkkkkk..................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
    "................................",
};

// The order must match kStandard16, since a position found here is written into the bitmap as a
// palette index. For example 'y' stands at 11, and kStandard16[11] is {255, 255, 0}.
constexpr char kColourKeys[] = "kmgonptsdrlybfaw";  // index = colour number; '.' is 7
// Sixteen keys and the terminating zero. ColourOf looks at exactly 16 positions, so a shorter
// string would let it run onto the terminator or past it.
static_assert(sizeof kColourKeys == 17);

struct Rgb {
  uint8_t r, g, b;
};
// Indexed by colour number and stored red first. MakeBitmap swaps the order when it writes the
// palette.
constexpr Rgb kStandard16[16] = {
    {0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0}, {0, 0, 128},   {128, 0, 128},
    {0, 128, 128},   {192, 192, 192}, {128, 128, 128}, {255, 0, 0}, {0, 255, 0},   {255, 255, 0},
    {0, 0, 255},     {255, 0, 255}, {0, 255, 255}, {255, 255, 255},
};

// Runs at compile time, so a bad drawing stops the build. It follows each row to its terminating
// zero, which catches rows that are too short as well as too long. A missing row would be a null
// pointer, and reading through it is no constant expression, so that fails the build too.
constexpr bool ArtIsWellFormed(const char* const* rows, int width, int height, const char* allowed) {
  for (int y = 0; y < height; ++y) {
    int x = 0;
    for (; rows[y][x]; ++x) {
      bool ok = false;
      for (const char* a = allowed; *a; ++a) ok = ok || rows[y][x] == *a;
      if (!ok) return false;
    }
    // MakeBitmap and ShapeOf index the characters without looking for the end of the string, so
    // they depend on this exact width.
    if (x != width) return false;
  }
  return true;
}
// The keys of kColourKeys plus the dot, which has no entry there and gets its colour from the
// fallback in ColourOf.
constexpr const char* kBitmapKeys = "kmgonptsdrlybfaw.";
static_assert(ArtIsWellFormed(kVoiceArt, 24, 24, kBitmapKeys));
static_assert(ArtIsWellFormed(kPhoneArt, 24, 24, kBitmapKeys));
static_assert(ArtIsWellFormed(kSerialPortArt, 24, 24, kBitmapKeys));
static_assert(ArtIsWellFormed(kFaxArt, 24, 24, kBitmapKeys));
static_assert(ArtIsWellFormed(kFaxEditorArt, 24, 24, kBitmapKeys));
static_assert(ArtIsWellFormed(kFileArt, 24, 24, kBitmapKeys));
// Cursor drawings get the narrower set because ShapeOf tests for '.' and 'w' alone. Another letter
// would come out black without any message.
static_assert(ArtIsWellFormed(kHandOpenedArt, 32, 32, "kw."));
static_assert(ArtIsWellFormed(kHandClosedArt, 32, 32, "kw."));

// Returns the position of the key in kColourKeys, which is also the pixel value in a 4-bit row.
uint8_t ColourOf(char key) {
  for (uint8_t i = 0; i < 16; ++i)
    if (kColourKeys[i] == key) return i;
  // With the drawings checked above, this is reached for '.' alone, which makes the background the
  // same silver as 's'.
  return 7;
}

// Appends the low 16 bits, low byte first, as BMP and cursor files need on any host. Higher bits
// are dropped, so callers must pass values below 65536. 2835 is 0x0B13 and becomes the bytes 13
// 0B.
void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
// Low half first, so the whole number is little-endian: 2835 becomes 13 0B 00 00.
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// BITMAPINFOHEADER: 40 bytes.
void PutInfoHeader(std::vector<uint8_t>& out, int32_t width, int32_t height, uint16_t bits, uint32_t imageSize,
                   uint32_t colours) {
  // The header gives its own size first. The fields written here must add up to it: three of 4
  // bytes, two of 2 bytes and six of 4 bytes make 40.
  Put32(out, 40);
  Put32(out, static_cast<uint32_t>(width));
  // A positive height means that the rows follow bottom-up, and both callers write them in that
  // order.
  Put32(out, static_cast<uint32_t>(height));
  Put16(out, 1);  // planes
  Put16(out, bits);
  Put32(out, 0);  // BI_RGB
  Put32(out, imageSize);
  Put32(out, 2835);  // 72 dpi in pixels per metre
  Put32(out, 2835);
  // The number of palette entries that follow the header: 16 for the bitmaps, 2 for the cursors.
  // The zero after it declares all colours important.
  Put32(out, colours);
  Put32(out, 0);
}

// A Windows 3 BMP file: file header, info header, 16 colours, 4-bit rows bottom-up.
std::vector<uint8_t> MakeBitmap(const char* const* art) {
  constexpr int kSize = 24;
  // Rows are padded to whole 32-bit units: 24 x 4 = 96 bits, (96 + 31) / 32 = 3 units, 3 x 4 = 12
  // bytes.
  constexpr uint32_t kRowBytes = (kSize * 4 + 31) / 32 * 4;  // 12
  // File header, info header and palette come before the pixels: 14 + 40 + 64 = 118. With 288
  // bytes of pixels the file is 406 bytes long.
  constexpr uint32_t kBitsOffset = 14 + 40 + 16 * 4;
  constexpr uint32_t kImageSize = kRowBytes * kSize;
  std::vector<uint8_t> out;
  out.push_back('B');
  out.push_back('M');
  Put32(out, kBitsOffset + kImageSize);
  // Two reserved 16-bit fields, written together as one zero.
  Put32(out, 0);
  Put32(out, kBitsOffset);
  PutInfoHeader(out, kSize, kSize, 4, kImageSize, 16);
  // Palette entries are stored blue, green, red and a zero byte, the reverse of the order in Rgb.
  for (const Rgb& c : kStandard16) out.insert(out.end(), {c.b, c.g, c.r, 0});
  // The bottom line of the drawing goes first, to agree with the positive height in the header.
  for (int y = kSize - 1; y >= 0; --y) {
    std::vector<uint8_t> row(kRowBytes, 0);
    // Two pixels share a byte, the left one in the high half. The row starts as zeros because the
    // values are ORed in. In row 4 of kVoiceArt, columns 8 to 11 are ".kwk", colours 7, 0, 15, 0,
    // which gives the bytes 70 F0.
    for (int x = 0; x < kSize; ++x) row[x / 2] |= static_cast<uint8_t>(ColourOf(art[y][x]) << (x % 2 ? 0 : 4));
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

// Both masks start as zeros, so a 'k' needs no code: AND 0 with XOR 0 is already black.
TCursorShape ShapeOf(const char* const* art, int hotX, int hotY) {
  TCursorShape shape;
  shape.HotSpotX = hotX;
  shape.HotSpotY = hotY;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      // Column 0 goes to bit 31. Row 3 of kHandClosedArt starts "....kk.kk.kk" and continues with
      // dots, so its AND mask is 0xF24FFFFF and its XOR mask stays 0.
      uint32_t bit = 0x80000000u >> x;
      char c = art[y][x];
      if (c == '.') shape.AndMask[y] |= bit;
      if (c == 'w') shape.XorMask[y] |= bit;
    }
  }
  return shape;
}

// A cursor file: directory with the hot spot, info header (height doubled for the two masks),
// black and white, the XOR mask and the AND mask, rows bottom-up.
std::vector<uint8_t> MakeCursorFile(const TCursorShape& s) {
  constexpr uint32_t kMaskBytes = 32 * 4;
  // Info header, two palette entries and both masks: 40 + 8 + 256 = 304 bytes. The directory entry
  // needs this size without the 22 bytes in front of it.
  constexpr uint32_t kImageBytes = 40 + 2 * 4 + 2 * kMaskBytes;
  std::vector<uint8_t> out;
  Put16(out, 0);
  Put16(out, 2);  // cursor
  Put16(out, 1);  // one image
  // Width, height, colour count and a reserved byte. The height here is that of the visible
  // cursor, 32, unlike the doubled one in the info header.
  out.insert(out.end(), {32, 32, 0, 0});
  // In a cursor's directory entry these two fields hold the hot spot; an icon file has planes and
  // bit count in the same place.
  Put16(out, static_cast<uint32_t>(s.HotSpotX));
  Put16(out, static_cast<uint32_t>(s.HotSpotY));
  Put32(out, kImageBytes);
  // Where the image starts: after the 6-byte directory header and its one 16-byte entry.
  Put32(out, 6 + 16);
  PutInfoHeader(out, 32, 64, 1, 2 * kMaskBytes, 2);
  // Entry 0 is black and entry 1 white, so a set XOR bit means white, as in TCursorShape.
  out.insert(out.end(), {0, 0, 0, 0, 255, 255, 255, 0});
  // The XOR mask has to come first. The bytes of a row go out highest first, unlike Put32, because
  // bit 31 is the leftmost pixel and belongs in the first byte. A row of 32 bits needs no padding.
  for (const auto* mask : {&s.XorMask, &s.AndMask})
    for (int y = 31; y >= 0; --y)
      for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>((*mask)[y] >> shift));
  return out;
}

struct Cursor {
  const char* name;
  const char* const* art;
  int hotX, hotY;
};
// Both All and FindCursor read this table, so the cursor file and the decoded shape share one
// drawing and one hot spot.
constexpr Cursor kCursors[] = {
    {"HANDOPENEDCURSOR", kHandOpenedArt, 9, 9},
    {"HANDCLOSEDCURSOR", kHandClosedArt, 8, 8},
};

// The first call builds all eight files; a static local is initialized once even when threads meet
// here. Nothing changes the vector afterwards, so references and pointers into it stay valid until
// the program ends.
const std::vector<TResource>& All() {
  static const std::vector<TResource> all = [] {
    struct Bitmap {
      const char* name;
      const char* const* art;
    };
    const Bitmap bitmaps[] = {
        {"QVVOICE", kVoiceArt}, {"QVPHONE", kPhoneArt},         {"QVSERIALPORT", kSerialPortArt},
        {"QVFAX", kFaxArt},     {"QVFAXEDITOR", kFaxEditorArt}, {"QVFILE", kFileArt},
    };
    std::vector<TResource> out;
    // Bitmaps go in first and cursors after them, which is also the order ResourceNames returns.
    for (const auto& b : bitmaps) out.push_back({b.name, TResourceKind::rkBitmap, MakeBitmap(b.art)});
    for (const auto& c : kCursors)
      out.push_back({c.name, TResourceKind::rkCursor, MakeCursorFile(ShapeOf(c.art, c.hotX, c.hotY))});
    return out;
  }();
  return all;
}

}  // namespace

// Searches in list order and returns a pointer into the shared list. The caller must not free it.
const TResource* FindResource(const std::string& name) {
  for (const auto& r : All())
    if (vcl::SameText(r.Name, name)) return &r;
  return nullptr;
}

// Returns copies of the names, spelled as in the tables. Like FindResource, it builds the whole
// list if nothing has done so yet.
std::vector<std::string> ResourceNames() {
  std::vector<std::string> names;
  for (const auto& r : All()) names.push_back(r.Name);
  return names;
}

// Works from the drawings and does not build the resource list. A bitmap's name gives an empty
// result here, although FindResource would find it. The shape is decoded anew on each call and
// belongs to the caller.
std::optional<TCursorShape> FindCursor(const std::string& name) {
  for (const auto& c : kCursors)
    if (vcl::SameText(c.name, name)) return ShapeOf(c.art, c.hotX, c.hotY);
  return std::nullopt;
}

}  // namespace Package
