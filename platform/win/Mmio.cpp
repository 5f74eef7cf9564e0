// Multimedia file I/O over the layer's file calls.
#include "win/Mmio.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>

#include "win/Errors.h"
#include "win/Files.h"

namespace win {

namespace {

// Keeps open files under numeric ids and walks or builds RIFF chunks with plain read, write and
// seek calls. Calls on an open file first turn the id into a file handle under the table's mutex,
// then do the file work with the mutex released. The file position carries state between calls:
// descending leaves it inside a chunk, ascending moves it past the chunk. Creating a chunk writes
// a provisional size that ascending replaces, so inner chunks must be ascended before the outer
// one.
struct Table {
  std::mutex mutex;
  std::map<uint64_t, HANDLE> files;
  uint64_t nextId = 0;
};

Table& T() {
  static auto* t = new Table;
  return *t;
}

HANDLE FileOf(HMMIO h) {
  std::lock_guard lock(T().mutex);
  auto it = T().files.find(h.id);
  return it == T().files.end() ? INVALID_HANDLE_VALUE : it->second;
}

UINT OpenError(DWORD winError) {
  switch (winError) {
    case ERROR_FILE_NOT_FOUND: return MMIOERR_FILENOTFOUND;
    case ERROR_PATH_NOT_FOUND: return MMIOERR_PATHNOTFOUND;
    case ERROR_ACCESS_DENIED: return MMIOERR_ACCESSDENIED;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return MMIOERR_SHARINGVIOLATION;
    case ERROR_TOO_MANY_OPEN_FILES: return MMIOERR_TOOMANYOPENFILES;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE: return MMIOERR_INVALIDFILE;
    case ERROR_BAD_NETPATH:
    case ERROR_UNEXP_NET_ERR:
    case ERROR_NETNAME_DELETED: return MMIOERR_NETWORKERROR;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return MMIOERR_OUTOFMEMORY;
    default: return MMIOERR_CANNOTOPEN;
  }
}

// The byte order is fixed whatever the host: hex bytes 24 08 00 00 give 0x0824, or 2084. The top
// byte is widened first because shifting it by 24 as an int could reach the sign bit.
DWORD Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<DWORD>(p[3]) << 24; }
void PutLe32(uint8_t* p, DWORD v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The end of the region a search may look in: the parent's data, cut to the file's size.
int64_t SearchEnd(HANDLE f, const MMCKINFO* parent) {
  int64_t size = FileGetSize(f);
  if (!parent) return size;
  // Added in 64 bits because offset plus size can pass 4 GiB. With data at 8, size 100 and a
  // 60-byte file the sum is 108, so 60 is returned.
  int64_t end = static_cast<int64_t>(parent->dwDataOffset) + parent->cksize;
  return end < size ? end : size;
}

}  // namespace

HMMIO mmioOpen(const std::string& fileName, MMIOINFO* info, DWORD flags) {
  if (info) info->wErrorRet = 0;
  HANDLE f;
  if (flags & MMIO_CREATE) {
    f = FileCreate(fileName);
  } else {
    // Only the access bits and the sharing bits go on: MMIO_READWRITE with MMIO_DENYWRITE gives
    // 0x22, and MMIO_ALLOCBUF is dropped.
    uint32_t mode = (flags & 0x3) | (flags & 0x70);
    f = FileOpen(fileName, mode);
  }
  if (f == INVALID_HANDLE_VALUE) {
    if (info) info->wErrorRet = OpenError(GetLastError());
    return HMMIO{};
  }
  std::lock_guard lock(T().mutex);
  uint64_t id = ++T().nextId;
  T().files[id] = f;
  return HMMIO{id};
}

MMRESULT mmioClose(HMMIO h, UINT) {
  HANDLE f;
  {
    std::lock_guard lock(T().mutex);
    auto it = T().files.find(h.id);
    if (it == T().files.end()) return MMSYSERR_INVALHANDLE;
    f = it->second;
    // The entry goes before the file is closed, so of two concurrent closes only one reaches
    // FileClose and the other gets MMSYSERR_INVALHANDLE.
    T().files.erase(it);
  }
  FileClose(f);
  return MMSYSERR_NOERROR;
}

LONG mmioRead(HMMIO h, char* buffer, LONG count) {
  HANDLE f = FileOf(h);
  if (f == INVALID_HANDLE_VALUE || count < 0) return -1;
  LONG done = 0;
  while (done < count) {  // a short read only at the end of the file
    int64_t n = FileRead(f, buffer + done, count - done);
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<LONG>(n);
  }
  return done;
}

LONG mmioWrite(HMMIO h, const char* buffer, LONG count) {
  HANDLE f = FileOf(h);
  if (f == INVALID_HANDLE_VALUE || count < 0) return -1;
  LONG done = 0;
  while (done < count) {
    int64_t n = FileWrite(f, buffer + done, count - done);
    // A failure after some bytes went out reports the partial count, whereas mmioRead returns -1
    // for an error at any point.
    if (n <= 0) return done > 0 ? done : -1;
    done += static_cast<LONG>(n);
  }
  return done;
}

LONG mmioSeek(HMMIO h, LONG offset, int origin) {
  HANDLE f = FileOf(h);
  if (f == INVALID_HANDLE_VALUE) return -1;
  int64_t r = FileSeek(f, offset, origin);
  return r < 0 || r > INT32_MAX ? -1 : static_cast<LONG>(r);
}

MMRESULT mmioDescend(HMMIO h, MMCKINFO* ck, const MMCKINFO* parent, UINT flags) {
  HANDLE f = FileOf(h);
  if (f == INVALID_HANDLE_VALUE) return MMSYSERR_INVALHANDLE;
  if (!ck) return MMSYSERR_INVALPARAM;
  // The wanted id and type are taken from ck before a match overwrites it. FINDRIFF wins over
  // FINDLIST, and both override ck->ckid.
  const FOURCC wantId = flags & MMIO_FINDRIFF ? FOURCC_RIFF : flags & MMIO_FINDLIST ? FOURCC_LIST : ck->ckid;
  const FOURCC wantType = ck->fccType;
  const bool search = flags & (MMIO_FINDCHUNK | MMIO_FINDRIFF | MMIO_FINDLIST);
  const int64_t end = SearchEnd(f, parent);
  int64_t pos = FileSeek(f, 0, SEEK_CUR);
  while (pos >= 0 && pos + 8 <= end) {
    uint8_t head[12];
    if (FileSeek(f, pos, SEEK_SET) < 0 || FileRead(f, head, 8) != 8) return MMIOERR_CANNOTREAD;
    MMCKINFO found;
    found.ckid = Le32(head);
    found.cksize = Le32(head + 4);
    found.dwDataOffset = static_cast<DWORD>(pos + 8);
    bool listLike = found.ckid == FOURCC_RIFF || found.ckid == FOURCC_LIST;
    if (listLike) {
      if (pos + 12 > end || FileRead(f, head + 8, 4) != 4) return MMIOERR_CHUNKNOTFOUND;
      found.fccType = Le32(head + 8);
    }
    // Without a find flag the first header is accepted whatever its id. FINDCHUNK compares the id
    // alone; the type counts only for RIFF and LIST searches.
    bool match = !search || (found.ckid == wantId && (!(flags & (MMIO_FINDRIFF | MMIO_FINDLIST)) || found.fccType == wantType));
    if (match) {
      *ck = found;
      FileSeek(f, found.dwDataOffset + (listLike ? 4 : 0), SEEK_SET);
      return MMSYSERR_NOERROR;
    }
    // Odd-sized data is followed by a pad byte: a chunk at 12 with size 5 puts the next header at
    // 12 + 8 + 5 + 1 = 26. The 64-bit sum cannot wrap for a huge size, and each step is at least
    // 8, so the loop ends.
    pos += 8 + static_cast<int64_t>(found.cksize) + (found.cksize & 1);
  }
  if (pos >= 0) FileSeek(f, end < 0 ? 0 : end, SEEK_SET);
  return MMIOERR_CHUNKNOTFOUND;
}

MMRESULT mmioAscend(HMMIO h, MMCKINFO* ck, UINT) {
  HANDLE f = FileOf(h);
  if (f == INVALID_HANDLE_VALUE) return MMSYSERR_INVALHANDLE;
  if (!ck) return MMSYSERR_INVALPARAM;
  if (ck->dwFlags & MMIO_DIRTY) {
    int64_t pos = FileSeek(f, 0, SEEK_CUR);
    if (pos < 0) return MMIOERR_CANNOTSEEK;
    // The size is whatever lies between the data offset and the current position, so the caller
    // must be at the end of the chunk's data here.
    int64_t size = pos - ck->dwDataOffset;
    if (size < 0 || size > UINT32_MAX) return MMIOERR_CANNOTWRITE;
    if (size & 1) {
      const uint8_t pad = 0;
      if (FileWrite(f, &pad, 1) != 1) return MMIOERR_CANNOTWRITE;
    }
    ck->cksize = static_cast<DWORD>(size);
    uint8_t le[4];
    PutLe32(le, ck->cksize);
    int64_t after = FileSeek(f, 0, SEEK_CUR);
    // The size field is the four bytes before the data. With data at 20 and the position at 25,
    // size 5 goes to offset 16, the pad byte to 25, and the position returns to 26.
    if (FileSeek(f, ck->dwDataOffset - 4, SEEK_SET) < 0 || FileWrite(f, le, 4) != 4) return MMIOERR_CANNOTWRITE;
    if (FileSeek(f, after, SEEK_SET) < 0) return MMIOERR_CANNOTSEEK;
    ck->dwFlags &= ~MMIO_DIRTY;
    return MMSYSERR_NOERROR;
  }
  int64_t next = static_cast<int64_t>(ck->dwDataOffset) + ck->cksize + (ck->cksize & 1);
  if (FileSeek(f, next, SEEK_SET) < 0) return MMIOERR_CANNOTSEEK;
  return MMSYSERR_NOERROR;
}

MMRESULT mmioCreateChunk(HMMIO h, MMCKINFO* ck, UINT flags) {
  HANDLE f = FileOf(h);
  if (f == INVALID_HANDLE_VALUE) return MMSYSERR_INVALHANDLE;
  if (!ck) return MMSYSERR_INVALPARAM;
  int64_t pos = FileSeek(f, 0, SEEK_CUR);
  if (pos < 0) return MMIOERR_CANNOTSEEK;
  if (flags & MMIO_CREATERIFF) ck->ckid = FOURCC_RIFF;
  if (flags & MMIO_CREATELIST) ck->ckid = FOURCC_LIST;
  bool listLike = flags & (MMIO_CREATERIFF | MMIO_CREATELIST);
  uint8_t head[12];
  PutLe32(head, ck->ckid);
  PutLe32(head + 4, ck->cksize);
  PutLe32(head + 8, ck->fccType);
  size_t n = listLike ? 12 : 8;
  if (FileWrite(f, head, static_cast<int64_t>(n)) != static_cast<int64_t>(n)) return MMIOERR_CANNOTWRITE;
  // The offset is pos + 8 for RIFF and LIST too, so the size computed on ascending includes the
  // four type bytes.
  ck->dwDataOffset = static_cast<DWORD>(pos + 8);
  ck->dwFlags |= MMIO_DIRTY;
  return MMSYSERR_NOERROR;
}

}  // namespace win
