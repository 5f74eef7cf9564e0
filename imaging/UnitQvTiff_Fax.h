// Raw fax page data vocabulary: the bit-reversal table between line order (least significant
// bit first) and TIFF order, the TIFF wrapper built around received page data, and the
// extraction of coded strips from a written TIFF with DLE doubling. No codec here: the TIFF
// library codes and decodes the rows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace UnitQvTiff {

constexpr uint8_t DLE = 0x10;

// Byte b becomes the byte whose bit 7 - i is bit i of b.
extern const std::array<uint8_t, 256> CBitReverse;

// Layout of the TIFF that wraps received page data: header, 13 directory entries, next-directory
// offset, the two resolutions, then the data.
constexpr uint32_t kFaxTiffDataOffset = 186;
constexpr uint16_t kFaxTiffWidth = 1728;
constexpr uint16_t kFaxTiffMaxRows = 4595;  // the most rows a received page can have
// Received page data beyond this is not wrapped: far more than 4595 rows of the longest coded
// rows take.
constexpr size_t kFaxMaxPageBytes = 16u << 20;

// The TIFF around Count bytes of raw page data at Data (line order): 1728 x 4595, Group 3
// one-dimensional without T4Options, white-is-zero (Photometric 0), 200 dpi across and 200 (Fine) or 100 dpi down, strip bytes
// bit-reversed into TIFF order. Count is limited to kFaxMaxPageBytes.
std::vector<uint8_t> BuildFaxTiff(const uint8_t* Data, size_t Count, bool Fine);

// The coded strips of a TIFF written by the library (every byte from offset 8 up to the first
// directory), bit-reversed into line order, each reversed 0x10 doubled when Dle. False when the
// directory offset lies outside 8..Size.
bool ExtractFaxData(const uint8_t* Tiff, size_t Size, bool Dle, std::vector<uint8_t>& Out);

}  // namespace UnitQvTiff
