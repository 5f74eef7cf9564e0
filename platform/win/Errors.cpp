// Last-error and the errno table. Linux knowledge about error numbers lives only here.
// EINTR never reaches this table: the callers retry it.
#include "win/Errors.h"

#include <cerrno>

namespace win {
namespace {

// Keeps two numbers per thread, the Windows last error and the errno behind it, and translates one
// into the other. ErrnoToWinError stores the errno, asks Lookup for the Windows number, then
// stores and returns that. SetLastError changes the Windows number alone, so LastErrno can still
// describe an older failure.
thread_local DWORD tLastError = 0;
thread_local int tLastErrno = 0;

struct ErrnoRow {
  int err;
  DWORD code;
};

constexpr ErrnoRow kRows[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {EILSEQ, ERROR_INVALID_NAME},
    {EACCES, ERROR_ACCESS_DENIED},
    {EPERM, ERROR_ACCESS_DENIED},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EROFS, ERROR_WRITE_PROTECT},
    {ENXIO, ERROR_NOT_READY},
    {ENODEV, ERROR_NOT_READY},
    {ENOMEDIUM, ERROR_NOT_READY},
    {EMEDIUMTYPE, ERROR_NOT_DOS_DISK},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {ENOSPC, ERROR_DISK_FULL},
    {EDQUOT, ERROR_DISK_FULL},
    {EBUSY, ERROR_SHARING_VIOLATION},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EAGAIN, ERROR_LOCK_VIOLATION},
    {ESTALE, ERROR_NETNAME_DELETED},
    {ENETDOWN, ERROR_UNEXP_NET_ERR},
    {ENETUNREACH, ERROR_UNEXP_NET_ERR},
    {ENETRESET, ERROR_UNEXP_NET_ERR},
    {ECONNRESET, ERROR_UNEXP_NET_ERR},
    {ECONNABORTED, ERROR_UNEXP_NET_ERR},
    {EHOSTDOWN, ERROR_UNEXP_NET_ERR},
    {EHOSTUNREACH, ERROR_UNEXP_NET_ERR},
    {ECOMM, ERROR_UNEXP_NET_ERR},
    {EREMOTEIO, ERROR_UNEXP_NET_ERR},
    {ETIMEDOUT, ERROR_BAD_NET_RESP},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {EEXIST, ERROR_FILE_EXISTS},
    {EFBIG, ERROR_FILE_TOO_LARGE},
    {EOVERFLOW, ERROR_FILE_TOO_LARGE},
    {EBADF, ERROR_INVALID_HANDLE},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {EPIPE, ERROR_BROKEN_PIPE},
};

// The cases that depend on the operation must run before the table scan, because ENOENT, ELOOP and
// EINVAL also have general rows that would otherwise win. ENOENT with OpenFolder returns 3 here,
// while with Open it falls through to its row and returns 2. EIO has no row, so it is settled here
// for every operation.
DWORD Lookup(int err, ErrnoOp op) {
  bool opening = op == ErrnoOp::Open || op == ErrnoOp::OpenFolder || op == ErrnoOp::OpenNoFollow;
  if (err == EIO) return op == ErrnoOp::Write || op == ErrnoOp::Close ? ERROR_WRITE_FAULT : ERROR_READ_FAULT;
  if (err == ENOENT && op == ErrnoOp::OpenFolder) return ERROR_PATH_NOT_FOUND;
  if (err == ELOOP && op == ErrnoOp::OpenNoFollow) return ERROR_ACCESS_DENIED;
  if (err == EINVAL && opening) return ERROR_INVALID_NAME;
  // The first matching row wins, so a second row for the same errno would have no effect.
  for (const auto& row : kRows)
    if (row.err == err) return row.code;
  return ERROR_GEN_FAILURE;  // the explicit default row
}

}  // namespace

DWORD GetLastError() { return tLastError; }

void SetLastError(DWORD code) { tLastError = code; }

DWORD ErrnoToWinError(int err, ErrnoOp op) {
  tLastErrno = err;
  DWORD code = Lookup(err, op);
  tLastError = code;
  return code;
}

int LastErrno() { return tLastErrno; }

}  // namespace win
