// The package's resources, built into the library and found by name: the six 24x24 16-colour
// palette bitmaps named in the control table (Windows 3 BMP files) and the two hand cursors
// (32x32 monochrome cursor files with a hot spot).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Package {

enum class TResourceKind : uint8_t { rkBitmap, rkCursor };

struct TResource {
  std::string Name;
  TResourceKind Kind;
  std::vector<uint8_t> Bytes;  // a whole .bmp file or a whole .cur file
};

// The resource of that name (ASCII case-insensitive, as resource names are), or null.
const TResource* FindResource(const std::string& name);
std::vector<std::string> ResourceNames();

// A cursor decoded for a screen's cursor list. Rows top-down; bit 31 is the leftmost pixel.
// AND 1 / XOR 0 leaves the screen, AND 0 / XOR 0 is black, AND 0 / XOR 1 is white.
struct TCursorShape {
  int32_t Width = 32;
  int32_t Height = 32;
  int32_t HotSpotX = 0;
  int32_t HotSpotY = 0;
  std::array<uint32_t, 32> AndMask{};
  std::array<uint32_t, 32> XorMask{};
};
std::optional<TCursorShape> FindCursor(const std::string& name);

}  // namespace Package
