// Archive codec: LZSS over an 8192-byte sliding window (matches of 3 to 256 bytes) with static
// Huffman codes computed for each block. Pure: streams in, streams out; no port, clock or event.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "vcl/Streams.h"

namespace UnitQvFile {

constexpr int kLzhWindowSize = 8192;   // dictionary; positions are taken modulo this
constexpr int kLzhMinMatch = 3;
constexpr int kLzhMaxMatch = 256;
constexpr int kLzhIoBlock = 8192;      // input is read and coded output written in these blocks

// Progress points of one coding run. The codec calls Point when its stream position (the input
// while compressing, the output while expanding) has moved on by more than the run's interval
// (5120 bytes compressing, 10240 expanding) since LastPosition; LastPosition is then set to that
// position first. A nonzero result of Point ends the run with that code.
struct TLzhProgress {
  int64_t LastPosition = 0;
  std::function<int32_t(int64_t Position)> Point;
};

// Codes Source's bytes from its position to its end into Dest at its position: the uncompressed
// length as 4 bytes little-endian, then the blocks. Returns 0; -10 for 2 GiB or more (nothing is
// written); -92 when Dest takes fewer bytes than given; -93 when Source yields fewer bytes than its
// size promised; or the code of a progress point.
int32_t LzhCompress(vcl::TStream& Source, vcl::TStream& Dest, TLzhProgress* Progress = nullptr);

// Decodes the stream that starts at Source's position into Dest at its position, taking at most
// the bytes up to Source's end. Returns 0; 650 for a missing or negative length; 651 for a damaged
// stream, including one that ends before its length is produced (nothing is written for bytes the
// coded data does not hold); -92 when Dest takes fewer bytes than given; or a progress point's code.
int32_t LzhExpand(vcl::TStream& Source, vcl::TStream& Dest, TLzhProgress* Progress = nullptr);

// One coded item: a literal byte (Symbol 0-255) or a match (Symbol 256-509, length Symbol - 253)
// whose copy starts Distance + 1 bytes back.
struct TLzhItem {
  uint16_t Symbol;
  uint16_t Distance;
  bool operator==(const TLzhItem&) const = default;
};

// The items the encoder chooses for Data: the longest (then newest) match at each position
// and the one-step lazy choice between a literal and a match.
std::vector<TLzhItem> LzhParse(const uint8_t* Data, size_t Size);

// The block bit string (no length prefix) that the encoder writes for Items: blocks are flushed
// where the encoder flushes them, each with its own Huffman code sets.
std::vector<uint8_t> LzhCodeItems(const std::vector<TLzhItem>& Items);

}  // namespace UnitQvFile
