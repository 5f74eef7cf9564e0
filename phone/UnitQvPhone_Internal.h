// Helpers shared by the telephone-line unit's files: error mapping and reading the layer's
// variable-size structures with every offset and size checked.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "phone/UnitQvTapi.h"

namespace UnitQvPhone::detail {

struct TapiErrorRow {
  win::LONG tapi;
  int32_t code;
};

// The library code of a layer error: the row's code, else `otherwise`.
inline int32_t MapTapiError(win::LONG result, std::initializer_list<TapiErrorRow> rows, int32_t otherwise) {
  for (const auto& row : rows)
    if (row.tapi == result) return row.code;
  return otherwise;
}

// A structure the layer fills grows at most this far and this often, whatever dwNeededSize says.
constexpr size_t kMaxStructBytes = 64 * 1024;
constexpr int kMaxGrowRounds = 3;

enum class QueryStatus { Ok, Failed, TooLarge };

// Runs `query` on `buffer` (dwTotalSize := its size, starting at `initial` bytes) and grows it
// while the answer needs more. `result` holds the layer's last result.
inline QueryStatus QueryGrowing(std::vector<uint8_t>& buffer, size_t initial,
                                const std::function<win::LONG(void*)>& query, win::LONG& result) {
  buffer.assign(initial, 0);
  for (int round = 0;; ++round) {
    auto total = static_cast<win::DWORD>(buffer.size());
    std::memcpy(buffer.data(), &total, 4);
    result = query(buffer.data());
    if (result != 0) return QueryStatus::Failed;
    win::DWORD needed;
    std::memcpy(&needed, buffer.data() + 4, 4);
    if (needed <= total) return QueryStatus::Ok;
    if (round >= kMaxGrowRounds || needed > kMaxStructBytes) return QueryStatus::TooLarge;
    buffer.assign(needed, 0);
  }
}

// The fixed part of structure S at the start of a buffer at least sizeof(S) long.
template <class S>
S FixedPart(const std::vector<uint8_t>& buffer) {
  S s{};
  std::memcpy(&s, buffer.data(), std::min(sizeof(S), buffer.size()));
  return s;
}

// The bytes at (offset, size) when they lie within the used part of the buffer.
inline bool VarBytes(const std::vector<uint8_t>& buffer, win::DWORD used, win::DWORD offset, win::DWORD size,
                     std::string& out) {
  out.clear();
  if (size == 0) return true;
  uint64_t limit = std::min<uint64_t>(used, buffer.size());
  if (offset < 12 || uint64_t{offset} + size > limit) return false;
  out.assign(reinterpret_cast<const char*>(buffer.data()) + offset, size);
  return true;
}

// A string at (offset, size): up to its first NUL. False when it lies outside the used part.
inline bool VarString(const std::vector<uint8_t>& buffer, win::DWORD used, win::DWORD offset, win::DWORD size,
                      std::string& out) {
  if (!VarBytes(buffer, used, offset, size, out)) return false;
  if (auto nul = out.find('\0'); nul != std::string::npos) out.resize(nul);
  return true;
}

}  // namespace UnitQvPhone::detail
