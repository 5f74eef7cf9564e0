// Comm channels: the handle-table objects behind win/Comm.h, over the terminal-device backend.
#include "win/Comm.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "linux/CommTermios.h"
#include "win/Clock.h"
#include "win/Errors.h"
#include "win/Handles.h"

namespace win {
namespace {

// The state behind one comm handle. The device's error counters are not reset here; errors are
// found by comparing them with a stored snapshot. There are two snapshots because SetCommMask and
// ClearCommError each count from their own moment, and neither may hide errors from the other.
class CommChannel : public HandleObject {
 public:
  explicit CommChannel(std::unique_ptr<qvlinux::TermiosDevice> device) : dev(std::move(device)) {}
  void Close() override { dev->Close(); }

  // The counters now; zeros where the device keeps none.
  qvlinux::TermiosErrorCounts Counts() {
    qvlinux::TermiosErrorCounts c;
    dev->ErrorCounts(c);
    return c;
  }

  std::unique_ptr<qvlinux::TermiosDevice> dev;
  DCB dcb;                                 // the last block applied
  COMMTIMEOUTS timeouts;
  DWORD inQueue = 0, outQueue = 0;         // recommended sizes
  DWORD mask = 0;                          // armed events
  DWORD events = 0;                        // armed events seen since SetCommMask
  qvlinux::TermiosErrorCounts maskBase;    // counters when the mask was armed
  qvlinux::TermiosErrorCounts clearBase;   // counters at the last ClearCommError
  DWORD simulated = 0;                     // simulated CE_* flags not yet cleared
};

// The live channel of a handle; nullptr with ERROR_INVALID_HANDLE when closed, revoked or foreign.
std::shared_ptr<CommChannel> Channel(HANDLE handle) {
  // The shared pointer keeps the channel object alive until the calling function ends, even if the
  // handle is closed meanwhile.
  auto channel = LookupHandle<CommChannel>(handle);
  if (!channel || !channel->dev->IsOpen()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return channel;
}

BOOL Fail(int err, ErrnoOp op) {
  ErrnoToWinError(err, op);
  return FALSE;
}

BOOL HungUp(int err) {
  ErrnoToWinError(err, ErrnoOp::Read);  // keeps the errno for traces
  // Must follow ErrnoToWinError, which sets a last error of its own; a hang-up is reported as a
  // broken pipe whatever the errno was.
  SetLastError(ERROR_BROKEN_PIPE);
  return FALSE;
}

// The errors that raise EV_ERR. CE_RXOVER and CE_BREAK are left out, so they show up only in
// ClearCommError.
constexpr DWORD kEvErrFlags = CE_FRAME | CE_OVERRUN | CE_RXPARITY;

// Compares for difference rather than for greater, so a counter that wrapped round still shows. A
// frame count going from 3 to 5 gives CE_FRAME once: the flags tell that errors happened, not how
// many.
DWORD ErrorFlags(const qvlinux::TermiosErrorCounts& now, const qvlinux::TermiosErrorCounts& base) {
  DWORD flags = 0;
  if (now.frame != base.frame) flags |= CE_FRAME;
  if (now.parity != base.parity) flags |= CE_RXPARITY;
  if (now.overrun != base.overrun) flags |= CE_OVERRUN;
  if (now.bufOverrun != base.bufOverrun) flags |= CE_RXOVER;
  if (now.brk != base.brk) flags |= CE_BREAK;
  return flags;
}

HANDLE Enter(std::unique_ptr<qvlinux::TermiosDevice> device) {
  auto channel = std::make_shared<CommChannel>(std::move(device));
  // Both snapshots start at the present counts, so errors the device counted before it was opened
  // are not reported.
  channel->maskBase = channel->clearBase = channel->Counts();
  return RegisterHandle(channel);
}

// Under a manual clock a wait that found nothing moves the clock to its end instead of sleeping.
void IdleWait(DWORD waitMs) {
  IClock& clock = CurrentClock();
  if (waitMs > 0 && clock.IsManual()) clock.AdvanceTo(clock.NowMs() + waitMs);
}

// The other half of IdleWait: under a manual clock the device is only polled, with a wait of 0,
// and IdleWait then accounts for the time.
int RealWait(DWORD waitMs) { return CurrentClock().IsManual() ? 0 : static_cast<int>(waitMs); }

}  // namespace

std::string CommDevicePath(const std::string& name) {
  std::string s = name;
  if (s.rfind("\\\\.\\", 0) == 0) s.erase(0, 4);
  // Leaves "COM" and one to three digits, so the number built below is at most 999 and cannot
  // overflow.
  if (s.size() < 4 || s.size() > 6) return "";
  // Clearing bit 0x20 turns a lower-case ASCII letter into its capital ('c' 0x63 becomes 'C'
  // 0x43), so "com1" is accepted too.
  for (int i = 0; i < 3; ++i)
    if ((s[i] & ~0x20) != "COM"[i]) return "";
  int n = 0;
  for (size_t i = 3; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return "";
    n = n * 10 + (s[i] - '0');
  }
  // A leading zero is refused, so "COM01" is not a second name for COM1.
  if (s[3] == '0' || n < 1 || n > 256) return "";
  const std::string var = "QVTEL_COM" + std::to_string(n);
  // A variable that is set but empty counts as unset. COM3 looks at QVTEL_COM3 first and otherwise
  // gives /dev/ttyS2.
  if (const char* path = std::getenv(var.c_str()); path && *path) return path;
  return "/dev/ttyS" + std::to_string(n - 1);
}

HANDLE CreateCommFile(const char* name) {
  // A null name becomes "", which is no COM name, so it ends in ERROR_INVALID_NAME.
  const std::string path = CommDevicePath(name ? name : "");
  if (path.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  int err = 0;
  auto device = qvlinux::TermiosDevice::OpenExclusive(path, err);
  if (!device) {
    if (err == ENOTTY)
      SetLastError(ERROR_BAD_DEV_TYPE);
    else
      ErrnoToWinError(err, ErrnoOp::Open);
    return INVALID_HANDLE_VALUE;
  }
  return Enter(std::move(device));
}

HANDLE CommAdoptFd(int fd) {
  int err = 0;
  auto device = qvlinux::TermiosDevice::Adopt(fd, err);
  if (!device) {
    SetLastError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  return Enter(std::move(device));
}

// A false result also leaves ERROR_INVALID_HANDLE as the last error.
bool IsCommHandle(HANDLE handle) { return Channel(handle) != nullptr; }

BOOL SetupComm(HANDLE handle, DWORD inQueue, DWORD outQueue) {
  auto c = Channel(handle);
  if (!c) return FALSE;
  if (inQueue == 0 || outQueue == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  c->inQueue = inQueue;
  c->outQueue = outQueue;
  return TRUE;
}

BOOL SetCommState(HANDLE handle, const DCB& dcb) {
  auto c = Channel(handle);
  if (!c) return FALSE;
  qvlinux::TermiosLine line;
  line.baud = dcb.BaudRate;
  line.dataBits = dcb.ByteSize;
  line.parity = dcb.Parity;
  line.stopBits = dcb.StopBits;
  // The line has one switch for hardware flow control, and either field of the block turns it on.
  line.ctsFlow = dcb.fOutxCtsFlow || dcb.fRtsControl == RTS_CONTROL_HANDSHAKE;
  line.ixon = dcb.fOutX;
  line.ixoff = dcb.fInX;
  line.xonChar = static_cast<uint8_t>(dcb.XonChar);
  line.xoffChar = static_cast<uint8_t>(dcb.XoffChar);
  // Equal characters matter only when software flow control is on, so a block that leaves both at
  // 0 passes with fOutX and fInX off.
  if ((line.ixon || line.ixoff) && line.xonChar == line.xoffChar) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int err = 0;
  if (!c->dev->Apply(line, err)) return Fail(err, ErrnoOp::Other);
  // Any value other than DTR_CONTROL_DISABLE raises DTR.
  if (dcb.fDtrControl != DTR_CONTROL_DISABLE ? !c->dev->SetDtr(true, err) : !c->dev->SetDtr(false, err))
    return Fail(err, ErrnoOp::Other);
  // With RTS_CONTROL_HANDSHAKE neither this step nor the next one runs, which leaves the RTS line
  // to flow control.
  if (dcb.fRtsControl == RTS_CONTROL_DISABLE && !c->dev->SetRts(false, err)) return Fail(err, ErrnoOp::Other);
  if (dcb.fRtsControl == RTS_CONTROL_ENABLE && !c->dev->SetRts(true, err)) return Fail(err, ErrnoOp::Other);
  // Stored only once every device step has succeeded, because GetCommState takes the fields that
  // the device does not report from this block.
  c->dcb = dcb;
  return TRUE;
}

BOOL GetCommState(HANDLE handle, DCB& dcb) {
  auto c = Channel(handle);
  if (!c) return FALSE;
  qvlinux::TermiosLine line;
  int err = 0;
  if (!c->dev->Query(line, err)) return Fail(err, ErrnoOp::Other);
  // Starts from the last applied block and then overwrites what the device reports. Before the
  // first SetCommState the remaining fields are zero.
  dcb = c->dcb;
  dcb.BaudRate = line.baud;
  dcb.ByteSize = static_cast<BYTE>(line.dataBits);
  dcb.Parity = static_cast<BYTE>(line.parity);
  dcb.fParity = line.parity != 0;
  dcb.StopBits = static_cast<BYTE>(line.stopBits);
  dcb.fOutxCtsFlow = line.ctsFlow;
  // Without flow control the stored value stays, since the query does not tell whether RTS was
  // enabled or disabled.
  if (line.ctsFlow) dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
  dcb.fOutX = line.ixon;
  dcb.fInX = line.ixoff;
  dcb.XonChar = static_cast<char>(line.xonChar);
  dcb.XoffChar = static_cast<char>(line.xoffChar);
  return TRUE;
}

BOOL SetCommTimeouts(HANDLE handle, const COMMTIMEOUTS& timeouts) {
  auto c = Channel(handle);
  if (!c) return FALSE;
  // Only recorded for GetCommTimeouts; ReadComm and WriteComm go by their waitMs argument.
  c->timeouts = timeouts;
  return TRUE;
}

BOOL GetCommTimeouts(HANDLE handle, COMMTIMEOUTS& timeouts) {
  auto c = Channel(handle);
  if (!c) return FALSE;
  timeouts = c->timeouts;
  return TRUE;
}

BOOL SetCommMask(HANDLE handle, DWORD mask) {
  auto c = Channel(handle);
  if (!c) return FALSE;
  // A mask of 0 passes and disarms everything.
  if (mask & ~EV_ERR) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  c->mask = mask;
  c->events = 0;
  c->maskBase = c->Counts();
  // Simulated errors have no counter to compare with a snapshot, so those that raise EV_ERR are
  // dropped to make a new start. Simulated CE_RXOVER and CE_BREAK stay for ClearCommError.
  c->simulated &= ~kEvErrFlags;
  return TRUE;
}

BOOL GetCommEvents(HANDLE handle, DWORD& events) {
  // Set before the handle is checked, so a failed call gives no events.
  events = 0;
  auto c = Channel(handle);
  if (!c) return FALSE;
  if ((c->mask & EV_ERR) && ((ErrorFlags(c->Counts(), c->maskBase) | c->simulated) & kEvErrFlags))
    c->events |= EV_ERR;
  events = c->events;
  return TRUE;
}

BOOL ClearCommError(HANDLE handle, DWORD* errors, COMSTAT* stat) {
  auto c = Channel(handle);
  if (!c) return FALSE;
  // An armed event that the counters show must survive the clear.
  DWORD ev = 0;
  // Called for its effect on the channel's events; the value in ev is not used. It must run before
  // the simulated flags are cleared below.
  GetCommEvents(handle, ev);
  auto now = c->Counts();
  if (errors) *errors = ErrorFlags(now, c->clearBase) | c->simulated;
  // Uses the counts that were just reported instead of reading them again, so an error counted in
  // between is left for the next call. The flags are cleared even when errors is null.
  c->clearBase = now;
  c->simulated = 0;
  if (stat) {
    stat->cbInQue = c->dev->InQueue();
    stat->cbOutQue = c->dev->OutQueue();
  }
  return TRUE;
}

BOOL PurgeComm(HANDLE handle, DWORD flags) {
  auto c = Channel(handle);
  if (!c) return FALSE;
  // Unknown bits are refused before anything is flushed.
  if (flags & ~(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int err = 0;
  // Either receive flag leads to the same flush, and both together flush once.
  if ((flags & (PURGE_RXABORT | PURGE_RXCLEAR)) && !c->dev->FlushInput(err)) return Fail(err, ErrnoOp::Other);
  // Output: a write never stays in progress after WriteComm returns, and what it handed to the
  // device is on its way to the line, so there is nothing here to end or discard.
  return TRUE;
}

BOOL EscapeCommFunction(HANDLE handle, DWORD function) {
  auto c = Channel(handle);
  if (!c) return FALSE;
  int err = 0;
  bool ok;
  switch (function) {
    case SETDTR: ok = c->dev->SetDtr(true, err); break;
    case CLRDTR: ok = c->dev->SetDtr(false, err); break;
    case SETRTS: ok = c->dev->SetRts(true, err); break;
    case CLRRTS: ok = c->dev->SetRts(false, err); break;
    // Returns from here, so ok has a value whenever the switch is left.
    default: SetLastError(ERROR_INVALID_PARAMETER); return FALSE;
  }
  return ok ? TRUE : Fail(err, ErrnoOp::Other);
}

BOOL ReadComm(HANDLE handle, void* buffer, DWORD count, DWORD& bytesRead, DWORD waitMs) {
  bytesRead = 0;
  auto c = Channel(handle);
  if (!c) return FALSE;
  size_t got = 0;
  int err = 0;
  switch (c->dev->Read(buffer, count, RealWait(waitMs), got, err)) {
    case qvlinux::TermiosIo::Ok: break;
    case qvlinux::TermiosIo::HungUp: return HungUp(err);
    case qvlinux::TermiosIo::Failed: return Fail(err, ErrnoOp::Read);
  }
  bytesRead = static_cast<DWORD>(got);
  // Only a read that got nothing moves a manual clock: with waitMs 50, from 1000000 to 1000050. A
  // read that got data leaves the time as it was.
  if (got == 0) IdleWait(waitMs);
  return TRUE;
}

BOOL WriteComm(HANDLE handle, const void* data, DWORD count, DWORD& bytesWritten, DWORD waitMs) {
  bytesWritten = 0;
  auto c = Channel(handle);
  if (!c) return FALSE;
  size_t put = 0;
  int err = 0;
  switch (c->dev->Write(data, count, RealWait(waitMs), put, err)) {
    case qvlinux::TermiosIo::Ok: break;
    case qvlinux::TermiosIo::HungUp: return HungUp(err);
    case qvlinux::TermiosIo::Failed: return Fail(err, ErrnoOp::Write);
  }
  bytesWritten = static_cast<DWORD>(put);
  // Unlike a read, a write that was accepted only in part also uses up the wait, since it would
  // have gone on waiting to place the rest.
  if (put < count) IdleWait(waitMs);
  return TRUE;
}

BOOL CommSimulateLineError(HANDLE handle, DWORD errors) {
  auto c = Channel(handle);
  if (!c) return FALSE;
  // Adds to the flags already pending and silently drops bits outside these five. The device
  // counters are not touched; GetCommEvents and ClearCommError merge these flags in.
  c->simulated |= errors & (kEvErrFlags | CE_RXOVER | CE_BREAK);
  return TRUE;
}

}  // namespace win
