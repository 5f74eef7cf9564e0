// Test helper: the LHA container around a -lh5- bit stream, so independent LHA tools can check our
// codec. Writes level-0 headers; reads level 0, 1 and 2 headers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace lhatest {

using Bytes = std::vector<uint8_t>;

// CRC-16 of LHA archives (reflected polynomial 0xA001, initial value 0).
uint16_t Crc16(const Bytes& data);

// One archive holding Name: a level-0 header, the packed bytes, the end-of-archive byte.
Bytes WrapLevel0(const std::string& name, const Bytes& original, const Bytes& packed,
                 const char* method = "-lh5-");

struct Entry {
  std::string method;    // "-lh5-", "-lh0-", ...
  std::string name;
  uint32_t originalSize = 0;
  uint16_t crc = 0;
  Bytes packed;          // the stream behind the header
};

// The entries of an archive; stops at the end byte or at the first header it cannot read.
std::vector<Entry> ReadArchive(const Bytes& archive);

// Our codec's input form: the 4-byte length in front of a -lh5- stream.
Bytes WithLengthPrefix(uint32_t originalSize, const Bytes& packed);

// Our codec over memory streams: the coded stream of In (the test fails on a nonzero code), and
// the code of decoding Stream with the bytes produced.
Bytes QvCompress(const Bytes& in);
int32_t QvExpand(const Bytes& stream, Bytes* out);

Bytes ReadFile(const std::string& path);
void WriteFile(const std::string& path, const Bytes& data);

// Runs a command through the shell; returns its exit status and fills output with stdout+stderr.
int Run(const std::string& command, std::string* output = nullptr);

}  // namespace lhatest
