// Fuzz target for the receiving side of ZMODEM: received bytes go through the byte decoder into
// the header parser and, after a ZFILE, ZSINIT or ZDATA header, into the subpacket parser; a
// finished ZFILE subpacket goes to the file-information parser and the name reduction. Nothing
// here may crash, read out of bounds or take a name with a folder in it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "filetransfer/UnitQvFile_Framing.h"

using namespace UnitQvFile;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TByteDecoder decoder;
  THeaderParser headers;
  TSubpacketParser subpackets;
  bool inSubpacket = false;
  bool fileInfo = false;
  for (size_t i = 0; i < size; i++) {
    auto b = decoder.Classify(data[i]);
    if (inSubpacket) {
      auto r = subpackets.Feed(b);
      if (r == TSubpacketParser::TResult::Good && fileInfo) {
        TFileInfo info;
        if (ParseFileInfo(subpackets.Data(), subpackets.Length(), info) == 0) {
          std::string name = ReduceToPlainName(info.Name);
          if (name.find('/') != std::string::npos || name == "..") std::abort();
        }
      }
      if (r != TSubpacketParser::TResult::None) {
        inSubpacket = false;
        subpackets.Clear();
        headers.Clear();
      }
    } else if (headers.Feed(b) == THeaderParser::TResult::Good) {
      uint8_t type = headers.Header().Type;
      inSubpacket = type == ZFILE || type == ZSINIT || type == ZDATA;
      fileInfo = type == ZFILE;
      (void)headers.Header().Position();
    }
    decoder.Consumed(b);
  }
  return 0;
}
