// Fuzz target: the WAVE reader over arbitrary file contents, then the data chunk read the way
// playback reads it, in buffers, up to the declared size or the end of the file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "voice/UnitQvVoice.h"
#include "win/Mmio.h"

namespace {
std::string ScratchFile() {
  static const std::string path = "/tmp/qvtel-fuzz-wave-" + std::to_string(getpid()) + ".wav";
  return path;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = ScratchFile();
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  if (size > 0) std::fwrite(data, 1, size, f);
  std::fclose(f);
  win::MMIOINFO info;
  win::HMMIO file = win::mmioOpen(path, &info, win::MMIO_READ | win::MMIO_EXCLUSIVE);
  if (!file) return 0;
  UnitQvVoice::TWaveFileInfo wave;
  if (UnitQvVoice::ReadWaveHeader(file, wave) == 0) {
    std::vector<char> buffer(4096);
    uint64_t left = wave.DataSize;
    while (left > 0) {
      win::LONG want = static_cast<win::LONG>(left < buffer.size() ? left : buffer.size());
      win::LONG got = win::mmioRead(file, buffer.data(), want);
      if (got <= 0) break;
      left -= static_cast<uint64_t>(got);
    }
  }
  win::mmioClose(file, 0);
  std::remove(path.c_str());
  return 0;
}
