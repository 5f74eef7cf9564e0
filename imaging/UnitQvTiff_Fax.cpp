// Raw fax page data vocabulary.
#include "imaging/UnitQvTiff_Fax.h"

#include <algorithm>

namespace UnitQvTiff {

namespace {

// Bit i moves to bit 7 - i: 0x10 has bit 4 set and becomes 0x08. Reversing twice restores the
// byte, so one table serves both directions.
constexpr std::array<uint8_t, 256> MakeBitReverse() {
  std::array<uint8_t, 256> table{};
  for (int b = 0; b < 256; ++b) {
    int r = 0;
    for (int i = 0; i < 8; ++i)
      if (b & (1 << i)) r |= 1 << (7 - i);
    table[b] = static_cast<uint8_t>(r);
  }
  return table;
}

// Low byte first, to match the II mark at the start of the header.
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

enum : uint16_t { kShort = 3, kLong = 4, kRational = 5 };

// One directory entry; a SHORT value sits in the first two bytes of the value field.
void Entry(std::vector<uint8_t>& out, uint16_t tag, uint16_t type, uint32_t value) {
  // Tag 2, type 2, count 4 and value 4 bytes make 12 bytes per entry; the fixed offsets in
  // BuildFaxTiff depend on that size.
  Put16(out, tag);
  Put16(out, type);
  Put32(out, 1);
  if (type == kShort) {
    Put16(out, static_cast<uint16_t>(value));
    Put16(out, 0);
  } else {
    Put32(out, value);
  }
}

}  // namespace

const std::array<uint8_t, 256> CBitReverse = MakeBitReverse();

std::vector<uint8_t> BuildFaxTiff(const uint8_t* Data, size_t Count, bool Fine) {
  // Limited first, so that the reserve, StripByteCounts and the copy loop all use the same number.
  Count = std::min(Count, kFaxMaxPageBytes);
  std::vector<uint8_t> out;
  out.reserve(kFaxTiffDataOffset + Count);
  out.push_back('I');
  out.push_back('I');
  Put16(out, 42);
  Put32(out, 8);
  // The layout is fixed by hand: 8 header bytes + 2 for this count + 13 x 12 + 4 for the
  // next-directory offset = 170, where the resolutions begin; their 16 bytes end at 186, the strip
  // offset. Another entry would move all three offsets by 12, and tags must stay in ascending
  // order.
  Put16(out, 13);
  Entry(out, 254, kLong, 0);                      // NewSubfileType
  Entry(out, 256, kShort, kFaxTiffWidth);         // ImageWidth
  Entry(out, 257, kShort, kFaxTiffMaxRows);       // ImageLength
  Entry(out, 258, kShort, 1);                     // BitsPerSample
  Entry(out, 259, kShort, 3);                     // Compression: Group 3
  Entry(out, 262, kShort, 0);                     // Photometric: white-is-zero, as fax data are
  Entry(out, 273, kLong, kFaxTiffDataOffset);     // StripOffsets
  Entry(out, 277, kShort, 1);                     // SamplesPerPixel
  Entry(out, 278, kLong, kFaxTiffMaxRows);        // RowsPerStrip
  Entry(out, 279, kLong, static_cast<uint32_t>(Count));  // StripByteCounts
  Entry(out, 282, kRational, 170);                // XResolution, value at 170
  Entry(out, 283, kRational, 178);                // YResolution, value at 178
  Entry(out, 296, kShort, 2);                     // ResolutionUnit: inch
  Put32(out, 0);                                  // no next directory
  Put32(out, 200);
  Put32(out, 1);
  Put32(out, Fine ? 200 : 100);
  Put32(out, 1);
  for (size_t i = 0; i < Count; ++i) out.push_back(CBitReverse[Data[i]]);
  return out;
}

bool ExtractFaxData(const uint8_t* Tiff, size_t Size, bool Dle, std::vector<uint8_t>& Out) {
  Out.clear();
  if (Size < 8) return false;
  // The offset is put together low byte first, so the TIFF has to be little-endian.
  uint32_t ifd = static_cast<uint32_t>(Tiff[4]) | (static_cast<uint32_t>(Tiff[5]) << 8) |
                 (static_cast<uint32_t>(Tiff[6]) << 16) | (static_cast<uint32_t>(Tiff[7]) << 24);
  if (ifd < 8 || ifd > Size) return false;
  // Room for one doubled byte in 16 is an estimate; the vector grows when there are more.
  Out.reserve((ifd - 8) + (Dle ? (ifd - 8) / 16 : 0));
  // Everything before the directory is taken as coded data, so the strips must come first in the
  // file. A directory at 8 gives an empty Out and still true.
  for (uint32_t i = 8; i < ifd; ++i) {
    uint8_t b = CBitReverse[Tiff[i]];
    Out.push_back(b);
    // The test is made on the reversed byte: 0x08 in the TIFF becomes 0x10 on the line and is sent
    // twice.
    if (Dle && b == DLE) Out.push_back(b);
  }
  return true;
}

}  // namespace UnitQvTiff
