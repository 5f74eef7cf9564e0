// Test helper: LHA level-0 writer and level 0/1/2 reader.
#include "LhaContainer.h"

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <sys/wait.h>

#include <gtest/gtest.h>

#include "filetransfer/UnitQvFile_Codec.h"

namespace lhatest {

namespace {

// Low byte first, as LHA headers store numbers; Put32 builds on this, so 0x5A210000 goes out as 00
// 00 21 5A.
void Put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}
// Reads back what Put16 wrote, without a bounds check: the caller must know that at + 1 is inside
// the buffer.
uint32_t Get16(const Bytes& b, size_t at) { return b[at] | (b[at + 1] << 8); }
uint32_t Get32(const Bytes& b, size_t at) { return Get16(b, at) | (Get16(b, at + 2) << 16); }

}  // namespace

// Works bit by bit from the low end. For the single byte 0x80, seven shifts bring the set bit down
// to bit 0 and the eighth step gives 0xA001.
uint16_t Crc16(const Bytes& data) {
  uint16_t crc = 0;
  for (uint8_t byte : data) {
    crc ^= byte;
    for (int i = 0; i < 8; i++) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : crc >> 1;
  }
  return crc;
}

// Collects in h the header from the method to the CRC first, because the size and checksum bytes
// in front of it depend on it. The method must have at least five characters.
Bytes WrapLevel0(const std::string& name, const Bytes& original, const Bytes& packed, const char* method) {
  Bytes h;
  h.insert(h.end(), method, method + 5);
  Put32(h, static_cast<uint32_t>(packed.size()));
  Put32(h, static_cast<uint32_t>(original.size()));
  Put32(h, 0x5A210000);        // a fixed DOS date and time
  h.push_back(0x20);           // attribute: archive
  h.push_back(0);              // header level
  // The header size must also fit in one byte: 22 fixed bytes plus the name, so a name may have at
  // most 233 characters.
  h.push_back(static_cast<uint8_t>(name.size()));
  h.insert(h.end(), name.begin(), name.end());
  // The CRC is of the uncompressed bytes, so a tool's test checks what it decoded, not the packed
  // stream.
  Put16(h, Crc16(original));
  uint8_t sum = 0;
  for (uint8_t b : h) sum = static_cast<uint8_t>(sum + b);
  // Neither leading byte counts itself: for the name "text" the size is 26 and the packed data
  // starts at offset 28.
  Bytes out{static_cast<uint8_t>(h.size()), sum};
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), packed.begin(), packed.end());
  out.push_back(0);
  return out;
}

std::vector<Entry> ReadArchive(const Bytes& a) {
  std::vector<Entry> entries;
  size_t at = 0;
  // 22 bytes reach through the name length at offset 21, the last fixed field read below.
  while (at + 22 <= a.size() && a[at] != 0) {
    Entry e;
    e.method.assign(a.begin() + at + 2, a.begin() + at + 7);
    uint32_t packedSize = Get32(a, at + 7);
    e.originalSize = Get32(a, at + 11);
    int level = a[at + 20];
    size_t data = 0;
    if (level == 0 || level == 1) {
      size_t headerSize = a[at];
      size_t nameLen = a[at + 21];
      e.name.assign(a.begin() + at + 22, a.begin() + at + 22 + nameLen);
      e.crc = static_cast<uint16_t>(Get16(a, at + 22 + nameLen));
      data = at + 2 + headerSize;
      if (level == 1) {  // extension headers follow; the packed size counts them
        // The last two bytes of each header hold the size of the next one, and 0 ends the chain.
        // That size includes its own trailing field, so after the step data - 2 is again the next
        // size.
        size_t ext = Get16(a, data - 2);
        while (ext != 0) {
          packedSize -= static_cast<uint32_t>(ext);
          data += ext;
          ext = Get16(a, data - 2);
        }
      }
    } else if (level == 2) {
      // Level 2 has a 16-bit total size where the older levels keep size and checksum. Its
      // extensions begin with their own size, so a name extension of size 7 holds 4 characters
      // after the size and type bytes.
      size_t total = Get16(a, at);
      e.crc = static_cast<uint16_t>(Get16(a, at + 21));
      size_t ext = at + 24;
      size_t extSize = Get16(a, ext);
      while (extSize != 0 && ext + extSize <= at + total) {
        if (a[ext + 2] == 0x01) e.name.assign(a.begin() + ext + 3, a.begin() + ext + extSize);
        ext += extSize;
        extSize = Get16(a, ext);
      }
      data = at + total;
    } else {
      break;
    }
    // An entry whose data is cut off is dropped; the ones before it are still returned.
    if (data + packedSize > a.size()) break;
    e.packed.assign(a.begin() + data, a.begin() + data + packedSize);
    entries.push_back(std::move(e));
    at = data + packedSize;
  }
  return entries;
}

Bytes WithLengthPrefix(uint32_t originalSize, const Bytes& packed) {
  Bytes out;
  Put32(out, originalSize);
  out.insert(out.end(), packed.begin(), packed.end());
  return out;
}

Bytes QvCompress(const Bytes& in) {
  vcl::TMemoryStream src, dst;
  src.Write(in.data(), static_cast<int64_t>(in.size()));
  // Coding starts at the current position, which the write left at the end.
  src.SetPosition(0);
  EXPECT_EQ(UnitQvFile::LzhCompress(src, dst), 0);
  return dst.Bytes();
}

// Fills out even when the code is nonzero, so tests can check the bytes decoded before a failure.
int32_t QvExpand(const Bytes& stream, Bytes* out) {
  vcl::TMemoryStream src, dst;
  src.Write(stream.data(), static_cast<int64_t>(stream.size()));
  src.SetPosition(0);
  int32_t r = UnitQvFile::LzhExpand(src, dst);
  *out = dst.Bytes();
  return r;
}

Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

int Run(const std::string& command, std::string* output) {
  std::string full = command + " 2>&1";
  FILE* pipe = popen(full.c_str(), "r");
  if (!pipe) return -1;
  std::array<char, 4096> buf;
  std::string text;
  // Reads to the end of output before pclose, also when the caller wants no text, so the command
  // cannot block on a full pipe.
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) text.append(buf.data(), n);
  int status = pclose(pipe);
  if (output) *output = text;
  return WEXITSTATUS(status);
}

}  // namespace lhatest
