// Voice component: reading the chunks of a WAVE file, and ValidateFile.
#include <algorithm>
#include <cstring>

#include "voice/UnitQvVoice.h"

namespace UnitQvVoice {

using namespace win;

namespace {

constexpr FOURCC kWave = mmioFOURCC('W', 'A', 'V', 'E');
constexpr FOURCC kFmt = mmioFOURCC('f', 'm', 't', ' ');
constexpr FOURCC kData = mmioFOURCC('d', 'a', 't', 'a');

// A format whose bytes can be played as they stand: PCM, channels 1 to 8, 8 to 32 bits in whole
// bytes, block align of one frame. Any other tag (A-law, float, compressed) would play as noise.
bool UsablePcm(const WAVEFORMATEX& f) {
  if (f.wFormatTag != WAVE_FORMAT_PCM) return false;
  if (f.nChannels < 1 || f.nChannels > 8 || f.nSamplesPerSec == 0) return false;
  if (f.wBitsPerSample != 8 && f.wBitsPerSample != 16 && f.wBitsPerSample != 24 && f.wBitsPerSample != 32)
    return false;
  return f.nBlockAlign == f.nChannels * f.wBitsPerSample / 8;
}

}  // namespace

int32_t ReadWaveHeader(HMMIO File, TWaveFileInfo& Info) {
  Info = TWaveFileInfo{};
  if (mmioSeek(File, 0, SEEK_SET) != 0) return -93;
  MMCKINFO riff;
  riff.fccType = kWave;
  if (mmioDescend(File, &riff, nullptr, MMIO_FINDRIFF) != MMSYSERR_NOERROR) return 37;
  MMCKINFO fmt;
  fmt.ckid = kFmt;
  if (mmioDescend(File, &fmt, &riff, MMIO_FINDCHUNK) != MMSYSERR_NOERROR) return 37;
  if (fmt.cksize < 16) return 37;
  // Only the first 18 bytes are kept; the search goes on behind the whole chunk.
  LONG want = static_cast<LONG>(std::min<DWORD>(fmt.cksize, sizeof(WAVEFORMATEX)));
  char bytes[sizeof(WAVEFORMATEX)] = {};
  if (mmioRead(File, bytes, want) != want) return -93;
  std::memcpy(&Info.Format, bytes, sizeof bytes);
  if (want < static_cast<LONG>(sizeof bytes)) Info.Format.cbSize = 0;
  if (!UsablePcm(Info.Format)) return 37;
  if (mmioAscend(File, &fmt, 0) != MMSYSERR_NOERROR) return -93;
  MMCKINFO data;
  data.ckid = kData;
  if (mmioDescend(File, &data, &riff, MMIO_FINDCHUNK) != MMSYSERR_NOERROR) return 37;
  if (data.cksize == 0) return -88;
  Info.DataSize = data.cksize;
  Info.DataOffset = data.dwDataOffset;
  return 0;
}

int32_t QvVoice::ValidateFile(const std::string& FileName, uint32_t& DataSize, uint32_t& SamplesPerSec,
                              uint32_t& BitsPerSample, uint32_t& Channels) {
  DataSize = SamplesPerSec = BitsPerSample = Channels = 0;
  if (FileName.empty()) return -10;
  MMIOINFO info;
  HMMIO file = mmioOpen(FileName, &info, MMIO_READ | MMIO_COMPAT);
  if (!file) return MMIOToQvResult(info.wErrorRet, FileName);
  TWaveFileInfo wave;
  int32_t code = ReadWaveHeader(file, wave);
  mmioClose(file, 0);
  if (code != 0) return code;
  DataSize = wave.DataSize;
  SamplesPerSec = wave.Format.nSamplesPerSec;
  BitsPerSample = wave.Format.wBitsPerSample;
  Channels = wave.Format.nChannels;
  return 0;
}

}  // namespace UnitQvVoice
