// Multimedia file I/O on RIFF files: open with the open-error numbers, read, write, seek, and
// descending into, ascending out of and creating chunks. Chunk sizes come from the file, so every
// search stays inside its parent chunk and the file; nothing is allocated from a size.
#pragma once

#include <cstdint>
#include <string>

#include "win/Types.h"
#include "win/Wave.h"

namespace win {

using HMMIO = TypedHandle<struct HMmioTag>;
using FOURCC = DWORD;

constexpr FOURCC mmioFOURCC(char a, char b, char c, char d) {
  return static_cast<FOURCC>(static_cast<uint8_t>(a)) | static_cast<FOURCC>(static_cast<uint8_t>(b)) << 8 |
         static_cast<FOURCC>(static_cast<uint8_t>(c)) << 16 | static_cast<FOURCC>(static_cast<uint8_t>(d)) << 24;
}
constexpr FOURCC FOURCC_RIFF = mmioFOURCC('R', 'I', 'F', 'F');
constexpr FOURCC FOURCC_LIST = mmioFOURCC('L', 'I', 'S', 'T');

// mmioOpen flags.
constexpr DWORD MMIO_READ = 0x00000000;
constexpr DWORD MMIO_WRITE = 0x00000001;
constexpr DWORD MMIO_READWRITE = 0x00000002;
constexpr DWORD MMIO_COMPAT = 0x00000000;
constexpr DWORD MMIO_EXCLUSIVE = 0x00000010;
constexpr DWORD MMIO_DENYWRITE = 0x00000020;
constexpr DWORD MMIO_DENYREAD = 0x00000030;
constexpr DWORD MMIO_DENYNONE = 0x00000040;
constexpr DWORD MMIO_CREATE = 0x00001000;
constexpr DWORD MMIO_ALLOCBUF = 0x00010000;

// Descend, ascend and create flags.
constexpr UINT MMIO_FINDCHUNK = 0x0010;
constexpr UINT MMIO_FINDRIFF = 0x0020;
constexpr UINT MMIO_FINDLIST = 0x0040;
constexpr UINT MMIO_CREATERIFF = 0x0020;
constexpr UINT MMIO_CREATELIST = 0x0040;
constexpr DWORD MMIO_DIRTY = 0x10000000;  // a created chunk whose size ascending writes

// Results (MMIOERR_*), also the open errors in MMIOINFO.wErrorRet.
constexpr MMRESULT MMIOERR_FILENOTFOUND = 257;
constexpr MMRESULT MMIOERR_OUTOFMEMORY = 258;
constexpr MMRESULT MMIOERR_CANNOTOPEN = 259;
constexpr MMRESULT MMIOERR_CANNOTCLOSE = 260;
constexpr MMRESULT MMIOERR_CANNOTREAD = 261;
constexpr MMRESULT MMIOERR_CANNOTWRITE = 262;
constexpr MMRESULT MMIOERR_CANNOTSEEK = 263;
constexpr MMRESULT MMIOERR_CANNOTEXPAND = 264;
constexpr MMRESULT MMIOERR_CHUNKNOTFOUND = 265;
constexpr MMRESULT MMIOERR_PATHNOTFOUND = 267;
constexpr MMRESULT MMIOERR_ACCESSDENIED = 268;
constexpr MMRESULT MMIOERR_SHARINGVIOLATION = 269;
constexpr MMRESULT MMIOERR_NETWORKERROR = 270;
constexpr MMRESULT MMIOERR_TOOMANYOPENFILES = 271;
constexpr MMRESULT MMIOERR_INVALIDFILE = 272;

struct MMIOINFO {
  DWORD dwFlags = 0;
  UINT wErrorRet = 0;  // why mmioOpen failed
};

struct MMCKINFO {
  FOURCC ckid = 0;
  DWORD cksize = 0;
  FOURCC fccType = 0;      // form or list type of RIFF and LIST chunks
  DWORD dwDataOffset = 0;  // file offset of the chunk's data (of fccType for RIFF and LIST)
  DWORD dwFlags = 0;
};

// Null on failure; the reason goes to info->wErrorRet when info is given.
HMMIO mmioOpen(const std::string& fileName, MMIOINFO* info, DWORD flags);
MMRESULT mmioClose(HMMIO h, UINT flags);
// Bytes moved, 0 at the end of the file, -1 on failure.
LONG mmioRead(HMMIO h, char* buffer, LONG count);
LONG mmioWrite(HMMIO h, const char* buffer, LONG count);
// Origin SEEK_SET, SEEK_CUR or SEEK_END; the new position or -1.
LONG mmioSeek(HMMIO h, LONG offset, int origin);

// Reads the chunk header at the current position (FINDRIFF/FINDLIST/FINDCHUNK: the first chunk
// from here of that id and type, inside parent when given) and leaves the position at its data.
MMRESULT mmioDescend(HMMIO h, MMCKINFO* ck, const MMCKINFO* parent, UINT flags);
// Leaves the chunk: a created one gets its size written and a pad byte when odd.
MMRESULT mmioAscend(HMMIO h, MMCKINFO* ck, UINT flags);
// Writes a chunk header at the current position (cksize as given, fixed later by ascending).
MMRESULT mmioCreateChunk(HMMIO h, MMCKINFO* ck, UINT flags);

}  // namespace win
