#include "win/TapiDevConfig.h"

#include <cstring>

namespace win {
inline namespace tapi {

namespace {

void PutDword(std::vector<uint8_t>& b, size_t at, DWORD v) { std::memcpy(b.data() + at, &v, 4); }
void PutWord(std::vector<uint8_t>& b, size_t at, WORD v) { std::memcpy(b.data() + at, &v, 2); }

constexpr size_t kDevConfigSize = 128;

}  // namespace

std::vector<uint8_t> ModemDevConfig(DWORD speakerMode, DWORD speakerVolume, WORD options) {
  std::vector<uint8_t> b(kDevConfigSize, 0);
  PutDword(b, 0, kDevConfigSize);                        // header: size of the whole block
  PutDword(b, 4, DEVCFG_VERSION);
  PutWord(b, DEVCFG_OPTIONS_OFFSET, options);
  PutWord(b, 10, 8);                                     // wait for bong, s
  PutDword(b, DEVCFG_COMMCONFIG_OFFSET, kDevConfigSize - DEVCFG_COMMCONFIG_OFFSET);  // COMMCONFIG dwSize
  PutWord(b, 16, 1);                                     // wVersion
  PutDword(b, 20, 28);                                   // DCBlength
  PutDword(b, 24, 57600);                                // BaudRate
  PutDword(b, DEVCFG_PROVIDERSUBTYPE_OFFSET, PST_MODEM);
  PutDword(b, DEVCFG_PROVIDEROFFSET_OFFSET, DEVCFG_MODEMSETTINGS_OFFSET - DEVCFG_COMMCONFIG_OFFSET);
  PutDword(b, DEVCFG_PROVIDERSIZE_OFFSET, kDevConfigSize - DEVCFG_MODEMSETTINGS_OFFSET);
  PutDword(b, DEVCFG_MODEMSETTINGS_OFFSET, kDevConfigSize - DEVCFG_MODEMSETTINGS_OFFSET);  // dwActualSize
  PutDword(b, 76, 60);                                   // call setup fail timer, s
  PutDword(b, DEVCFG_SPEAKERVOLUME_OFFSET, speakerVolume);
  PutDword(b, DEVCFG_SPEAKERMODE_OFFSET, speakerMode);
  return b;
}

}  // namespace tapi
}  // namespace win
