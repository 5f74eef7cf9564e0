// Hand-built BMP files for the BMP tests: any header size, palette and pixel bytes.
#pragma once

#include <cstdint>
#include <vector>

namespace qvtest {

// MakeBmp writes these fields as they stand and checks none against another, so a spec can
// describe a file whose sizes, counts or offset contradict its contents.
struct BmpSpec {
  uint32_t HeaderSize = 40;  // 12 (OS/2 1.x), 16-64 (OS/2 2.0), 40, 108, 124
  int32_t Width = 2;
  int32_t Height = 2;        // negative: top-down
  uint16_t Bpp = 24;
  uint32_t Compression = 0;
  uint32_t ColorsUsed = 0;
  int32_t XPpm = 2835, YPpm = 2835;
  std::vector<uint8_t> Palette;  // blue, green, red (, 0) per entry, as stored
  std::vector<uint8_t> Bits;     // pixel bytes as stored
  int64_t OffBits = -1;          // -1: right after the palette
  char Magic[2] = {'B', 'M'};
};

// Appends the low n bytes of v, least significant first: Le(b, 0x1234, 2) adds 34 12. n may be at
// most 8, the width of v.
inline void Le(std::vector<uint8_t>& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline std::vector<uint8_t> MakeBmp(const BmpSpec& s) {
  std::vector<uint8_t> info;
  if (s.HeaderSize == 12) {
    Le(info, 12, 4);
    // The 12-byte header has 16-bit sizes, so a height of -2 is stored as 0xFFFE.
    Le(info, static_cast<uint16_t>(s.Width), 2);
    Le(info, static_cast<uint16_t>(s.Height), 2);
    Le(info, 1, 2);
    Le(info, s.Bpp, 2);
  } else {
    Le(info, s.HeaderSize, 4);
    Le(info, static_cast<uint32_t>(s.Width), 4);
    Le(info, static_cast<uint32_t>(s.Height), 4);
    Le(info, 1, 2);
    Le(info, s.Bpp, 2);
    Le(info, s.Compression, 4);
    Le(info, s.Bits.size(), 4);
    Le(info, static_cast<uint32_t>(s.XPpm), 4);
    Le(info, static_cast<uint32_t>(s.YPpm), 4);
    Le(info, s.ColorsUsed, 4);
    Le(info, 0, 4);
    // 40 bytes stand here by now. Longer headers are filled up with zeros, shorter ones are cut:
    // 16 keeps everything up to the bit count.
    info.resize(s.HeaderSize, 0);
  }
  // 14 is the length of the file header, so 40 bytes of info without a palette give 54. An
  // explicit OffBits changes the stored number alone; no gap is put into the file.
  const uint64_t off = s.OffBits >= 0 ? static_cast<uint64_t>(s.OffBits) : 14 + info.size() + s.Palette.size();
  std::vector<uint8_t> b;
  b.push_back(static_cast<uint8_t>(s.Magic[0]));
  b.push_back(static_cast<uint8_t>(s.Magic[1]));
  Le(b, 14 + info.size() + s.Palette.size() + s.Bits.size(), 4);
  Le(b, 0, 4);
  Le(b, off, 4);
  b.insert(b.end(), info.begin(), info.end());
  b.insert(b.end(), s.Palette.begin(), s.Palette.end());
  b.insert(b.end(), s.Bits.begin(), s.Bits.end());
  return b;
}

}  // namespace qvtest
