// Win32 shapes for communication devices: opening COMn, the device control block, queue sizes,
// time-outs, the line-error mask, purging, modem lines and single-threaded non-blocking I/O.
//
// A comm device is a channel entered in the handle table of win/Handles.h. The channel is owned
// by whoever opened or adopted it; CloseHandle revokes it at once, so every later call through
// the same handle (which is never reused) fails with ERROR_INVALID_HANDLE and can never reach a
// descriptor the system has since given to another file.
//
// Reads and writes never leave anything outstanding: each call does what it can within its wait
// and returns. Output the device cannot take at once waits in the channel's own queue, up to the
// out-queue size of SetupComm, and goes on by itself (at the channel's next calls, and at a timer
// of the GUI thread): a writer that keeps to the room ClearCommError shows never waits, however
// full the device is. Under a manual clock (win/Clock.h) a wait that finds nothing to do moves the
// clock to its end instead of sleeping.
#pragma once

#include <string>

#include "win/Types.h"

namespace win {

// DCB field values.
constexpr DWORD DTR_CONTROL_DISABLE = 0;
constexpr DWORD DTR_CONTROL_ENABLE = 1;
constexpr DWORD RTS_CONTROL_DISABLE = 0;
constexpr DWORD RTS_CONTROL_ENABLE = 1;
constexpr DWORD RTS_CONTROL_HANDSHAKE = 2;
constexpr BYTE NOPARITY = 0;
constexpr BYTE ODDPARITY = 1;
constexpr BYTE EVENPARITY = 2;
constexpr BYTE MARKPARITY = 3;
constexpr BYTE SPACEPARITY = 4;
constexpr BYTE ONESTOPBIT = 0;
constexpr BYTE ONE5STOPBITS = 1;
constexpr BYTE TWOSTOPBITS = 2;

// The device control block, with the fields the components fill. Flag fields hold 0 or 1
// (fDtrControl and fRtsControl the control values above).
struct DCB {
  DWORD DCBlength = 0;
  DWORD BaudRate = 0;          // bit/s
  DWORD fBinary = 0;
  DWORD fParity = 0;           // parity checking on
  DWORD fOutxCtsFlow = 0;      // output waits for CTS
  DWORD fOutxDsrFlow = 0;
  DWORD fDtrControl = 0;
  DWORD fDsrSensitivity = 0;
  DWORD fTXContinueOnXoff = 0;
  DWORD fOutX = 0;             // output obeys XON/XOFF
  DWORD fInX = 0;              // input sends XON/XOFF
  DWORD fErrorChar = 0;
  DWORD fNull = 0;
  DWORD fRtsControl = 0;
  DWORD fAbortOnError = 0;
  WORD XonLim = 0;
  WORD XoffLim = 0;
  BYTE ByteSize = 0;           // data bits, 5 to 8
  BYTE Parity = 0;             // NOPARITY ... SPACEPARITY
  BYTE StopBits = 0;           // ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS
  char XonChar = 0;
  char XoffChar = 0;
  char ErrorChar = 0;
  char EofChar = 0;
  char EvtChar = 0;
};

struct COMMTIMEOUTS {
  DWORD ReadIntervalTimeout = 0;
  DWORD ReadTotalTimeoutMultiplier = 0;
  DWORD ReadTotalTimeoutConstant = 0;
  DWORD WriteTotalTimeoutMultiplier = 0;
  DWORD WriteTotalTimeoutConstant = 0;
};

struct COMSTAT {
  DWORD cbInQue = 0;   // bytes received and not yet read
  // Bytes written and not yet sent: the channel's queue, and what the device holds where it can
  // tell (a pseudo-terminal cannot, unless its far side keeps a flow account).
  DWORD cbOutQue = 0;
};

// Event mask bits.
constexpr DWORD EV_ERR = 0x0080;  // a frame, overrun or parity error

// ClearCommError flags.
constexpr DWORD CE_RXOVER = 0x0001;    // input queue overflow
constexpr DWORD CE_OVERRUN = 0x0002;   // hardware overrun
constexpr DWORD CE_RXPARITY = 0x0004;
constexpr DWORD CE_FRAME = 0x0008;
constexpr DWORD CE_BREAK = 0x0010;

// PurgeComm flags.
constexpr DWORD PURGE_TXABORT = 0x0001;
constexpr DWORD PURGE_RXABORT = 0x0002;
constexpr DWORD PURGE_TXCLEAR = 0x0004;
constexpr DWORD PURGE_RXCLEAR = 0x0008;

// EscapeCommFunction functions.
constexpr DWORD SETRTS = 3;
constexpr DWORD CLRRTS = 4;
constexpr DWORD SETDTR = 5;
constexpr DWORD CLRDTR = 6;

// Opens a communication device for reading and writing, exclusively (no other process or handle
// may hold it). Name: "\\.\COMn" or "COMn", n from 1 to 256; COMn is the device named by the
// environment variable QVTEL_COMn, else /dev/ttyS<n-1>. The device keeps the settings it had
// until SetCommState; they are put back when the handle is closed.
// Returns INVALID_HANDLE_VALUE on failure, last error: ERROR_FILE_NOT_FOUND (no such device),
// ERROR_ACCESS_DENIED / ERROR_SHARING_VIOLATION / ERROR_LOCK_VIOLATION (held elsewhere),
// ERROR_INVALID_NAME (not a COM name), ERROR_BAD_DEV_TYPE (not a terminal device).
HANDLE CreateCommFile(const char* name);

// The device path that "\\.\COMn" / "COMn" stands for, "" for a name that is no COM name.
std::string CommDevicePath(const std::string& name);

// Makes a comm channel of a descriptor that is already open (a pseudo-terminal end, a socket,
// a pipe). The channel takes the descriptor over and switches it to non-blocking; the caller owns
// the returned handle, and CloseHandle closes the descriptor and revokes the channel. Terminal
// requests that the descriptor does not support are skipped, never failures.
// INVALID_HANDLE_VALUE with ERROR_INVALID_HANDLE for a descriptor that is not open.
HANDLE CommAdoptFd(int fd);

// True when the handle is a live comm channel.
bool IsCommHandle(HANDLE handle);

// Queue sizes (bytes), both above 0. outQueue is the most the channel queues of its own
// (4096 until SetupComm); inQueue is recorded.
BOOL SetupComm(HANDLE handle, DWORD inQueue, DWORD outQueue);

// Applies the line settings. FALSE with ERROR_INVALID_PARAMETER for settings the device refuses:
// a rate it cannot make within 2 %, 5 data bits with 2 stop bits, 6 to 8 data bits with 1.5 stop
// bits, a parity or byte size it rejects. On failure the device keeps its previous settings.
BOOL SetCommState(HANDLE handle, const DCB& dcb);
// The settings as the device reports them.
BOOL GetCommState(HANDLE handle, DCB& dcb);

BOOL SetCommTimeouts(HANDLE handle, const COMMTIMEOUTS& timeouts);
BOOL GetCommTimeouts(HANDLE handle, COMMTIMEOUTS& timeouts);

// Arms the events of `mask` (EV_ERR only is supported). Line errors are counted from this call on.
BOOL SetCommMask(HANDLE handle, DWORD mask);
// The armed events that have happened since SetCommMask (the non-blocking form of WaitCommEvent).
// An event stays reported until SetCommMask is called again.
BOOL GetCommEvents(HANDLE handle, DWORD& events);

// The line errors (CE_*) since the last call, and the queue state. Clears the error flags.
BOOL ClearCommError(HANDLE handle, DWORD* errors, COMSTAT* stat);

// PURGE_RXCLEAR / PURGE_RXABORT discard received data not yet read. PURGE_TXCLEAR /
// PURGE_TXABORT discard the output written before the channel was last read, from the channel's
// queue and from the device (on a pseudo-terminal: what its far side has not yet taken into its
// line discipline). Output written since the last read is the caller's answer to that input (a
// break-off, an end or abort sequence sent just before the purge) and still goes out, as a write
// that had completed would; the device then keeps what it holds ahead of that answer too.
BOOL PurgeComm(HANDLE handle, DWORD flags);

// SETDTR, CLRDTR, SETRTS, CLRRTS. Devices without modem lines (pseudo-terminals) accept and
// ignore them.
BOOL EscapeCommFunction(HANDLE handle, DWORD function);

// One read step: waits at most waitMs for data, then reads up to `count` bytes that have arrived.
// TRUE with bytesRead (0 when nothing arrived). FALSE, bytesRead 0, with last error
// ERROR_INVALID_HANDLE (closed or revoked channel), ERROR_BROKEN_PIPE (the far end hung up),
// ERROR_READ_FAULT or another number for other failures.
BOOL ReadComm(HANDLE handle, void* buffer, DWORD count, DWORD& bytesRead, DWORD waitMs);

// One write step: hands `data` to the device, queueing what the device cannot take now when all
// of it fits the channel's queue; otherwise waits at most waitMs for the device to take more.
// TRUE with bytesWritten (count when all was taken or queued, less when the wait ran out). FALSE
// with last error ERROR_INVALID_HANDLE, ERROR_BROKEN_PIPE (hung up) or another number. Nothing of
// `data` is referenced after the call returns.
BOOL WriteComm(HANDLE handle, const void* data, DWORD count, DWORD& bytesWritten, DWORD waitMs);

// Input notices for a holder that reads on a slow tick: once input is waiting on the channel (or
// the far end has hung up), `msg` is posted to `window` with wParam and lParam 0. After a notice
// the next one waits for the holder's next ReadComm, and two notices are at least a few ms apart.
// A null window ends the notices; so does closing the channel. Under a manual clock there are
// none. FALSE with ERROR_INVALID_HANDLE for a closed channel.
BOOL CommNotifyInput(HANDLE handle, HWND window, UINT msg);

// For simulated lines and tests: makes the channel report line errors (CE_FRAME, CE_OVERRUN,
// CE_RXPARITY, CE_RXOVER, CE_BREAK) as if the device had counted them.
BOOL CommSimulateLineError(HANDLE handle, DWORD errors);

}  // namespace win
