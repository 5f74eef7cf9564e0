// Comm channels: the handle-table objects behind win/Comm.h, over the terminal-device backend.
#include "win/Comm.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "linux/CommTermios.h"
#include "win/Clock.h"
#include "win/Errors.h"
#include "win/Handles.h"
#include "win/MsgLoop.h"

namespace win {
namespace {

// The out-queue size of a channel whose holder never called SetupComm.
constexpr DWORD kDefaultOutQueue = 4096;
// How often the layer hands queued output on while nobody calls the channel.
constexpr UINT kDrainEveryMs = 10;
// Least time between two input notices of a channel: at 115200 bit/s about 45 bytes.
constexpr int kInputNoticeGapMs = 4;

// Bytes written to a channel that the device has not taken yet, oldest first.
class OutputQueue {
 public:
  size_t Size() const { return bytes_.size() - head_; }
  const uint8_t* Data() const { return bytes_.data() + head_; }
  void Append(const uint8_t* p, size_t n) { bytes_.insert(bytes_.end(), p, p + n); }
  void Drop(size_t n) {
    head_ += std::min(n, Size());
    if (head_ == bytes_.size()) {
      bytes_.clear();
      head_ = 0;
    } else if (head_ >= 4096 && head_ * 2 >= bytes_.size()) {
      bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
  }
  void Clear() { Drop(Size()); }

 private:
  std::vector<uint8_t> bytes_;
  size_t head_ = 0;
};

class CommChannel : public HandleObject {
 public:
  explicit CommChannel(std::unique_ptr<qvlinux::TermiosDevice> device) : dev(std::move(device)) {}
  void Close() override {
    std::lock_guard lock(mutex);
    queue.Clear();
    watch.reset();  // before the descriptor it polls goes
    dev->Close();
  }

  // The holder has read: the next input is worth a notice again.
  void RearmInputNotice() {
    std::lock_guard lock(mutex);
    if (watch) watch->Arm();
  }

  DWORD OutQueueSize() const { return outQueue ? outQueue : kDefaultOutQueue; }

  // Hands queued output to the device without waiting. A device that fails here is gone: what
  // was queued for it is dropped, and the caller's next call meets the failure itself.
  void Drain() {
    while (queue.Size() > 0) {
      const size_t want = queue.Size();
      size_t put = 0;
      int err = 0;
      if (dev->Write(queue.Data(), want, 0, put, err) != qvlinux::TermiosIo::Ok) {
        handed += queue.Size();
        queue.Clear();
        return;
      }
      handed += put;
      queue.Drop(put);
      if (put < want) return;
    }
  }

  // Writes straight to the device what it takes now, without waiting; only with nothing queued,
  // so that the bytes keep their order.
  qvlinux::TermiosIo WriteThrough(const uint8_t* p, size_t count, size_t& put, int& err) {
    put = 0;
    if (queue.Size() > 0 || count == 0) return qvlinux::TermiosIo::Ok;
    qvlinux::TermiosIo io = dev->Write(p, count, 0, put, err);
    handed += put;
    written += put;
    return io;
  }

  std::mutex mutex;  // the queue and its counts; the drain timer runs beside the channel's holder
  OutputQueue queue;
  // Offsets in everything written to the channel: written (taken by WriteComm), handed (given to
  // the device, or discarded), readMark (written at the channel's last read).
  uint64_t written = 0, handed = 0, readMark = 0;

  // The counters now; zeros where the device keeps none.
  qvlinux::TermiosErrorCounts Counts() {
    qvlinux::TermiosErrorCounts c;
    dev->ErrorCounts(c);
    return c;
  }

  std::unique_ptr<qvlinux::TermiosDevice> dev;
  std::unique_ptr<qvlinux::TermiosInputWatch> watch;  // under mutex; set by CommNotifyInput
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

// Channels with output queued, drained by one timer on the GUI thread.
struct DrainList {
  std::mutex mutex;
  std::vector<std::weak_ptr<CommChannel>> channels;
  HWND window = nullptr;
};

DrainList& Draining() {
  static DrainList list;
  return list;
}

void DrainTick() {
  DrainList& d = Draining();
  std::vector<std::shared_ptr<CommChannel>> now;
  {
    std::lock_guard lock(d.mutex);
    for (auto& w : d.channels)
      if (auto c = w.lock()) now.push_back(std::move(c));
  }
  std::vector<CommChannel*> done;
  for (auto& c : now) {
    std::lock_guard lock(c->mutex);
    if (c->dev->IsOpen()) c->Drain();
    if (!c->dev->IsOpen() || c->queue.Size() == 0) done.push_back(c.get());
  }
  std::lock_guard lock(d.mutex);
  std::erase_if(d.channels, [&](const std::weak_ptr<CommChannel>& w) {
    auto c = w.lock();
    return !c || std::find(done.begin(), done.end(), c.get()) != done.end();
  });
  if (d.channels.empty() && d.window && IsWindow(d.window)) KillTimer(d.window, 1);
}

// Output left in a channel's queue goes on at the layer's timer when nobody calls the channel.
// Only the GUI thread runs it; a channel used elsewhere drains at its own calls.
void KeepDraining(const std::shared_ptr<CommChannel>& c) {
  if (!IsGuiThread()) return;
  DrainList& d = Draining();
  std::lock_guard lock(d.mutex);
  bool listed = false;
  for (auto& w : d.channels) listed = listed || w.lock() == c;
  if (!listed) d.channels.push_back(c);
  if (!d.window || !IsWindow(d.window))
    d.window = AllocateHWnd([](TMessage& msg) {
      if (msg.Msg == WM_TIMER) DrainTick();
    });
  SetTimer(d.window, 1, kDrainEveryMs);
}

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
  GetCommEvents(handle, ev);
  auto now = c->Counts();
  if (errors) *errors = ErrorFlags(now, c->clearBase) | c->simulated;
  c->clearBase = now;
  c->simulated = 0;
  if (stat) {
    std::lock_guard lock(c->mutex);
    c->Drain();
    stat->cbInQue = c->dev->InQueue();
    stat->cbOutQue = static_cast<DWORD>(c->queue.Size()) + c->dev->OutQueue();
  }
  return TRUE;
}

BOOL PurgeComm(HANDLE handle, DWORD flags) {
  auto c = Channel(handle);
  if (!c) return FALSE;
  if (flags & ~(PURGE_TXABORT | PURGE_RXABORT | PURGE_TXCLEAR | PURGE_RXCLEAR)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  int err = 0;
  if ((flags & (PURGE_RXABORT | PURGE_RXCLEAR)) && !c->dev->FlushInput(err)) return Fail(err, ErrnoOp::Other);
  if (!(flags & (PURGE_TXABORT | PURGE_TXCLEAR))) return TRUE;
  std::lock_guard lock(c->mutex);
  // The output written before the channel was last read goes, from the queue and from the
  // device. What was written since is the answer to that input and stays: the device keeps it
  // (with whatever is ahead of it there), the queue keeps it.
  if (c->handed <= c->readMark && !c->dev->FlushOutput(err)) return Fail(err, ErrnoOp::Other);
  if (c->readMark > c->handed) {
    const uint64_t stale = c->readMark - c->handed;
    c->queue.Drop(static_cast<size_t>(stale));
    c->handed = c->readMark;
  }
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
  {
    std::lock_guard lock(c->mutex);
    c->readMark = c->written;
    c->Drain();
  }
  size_t got = 0;
  int err = 0;
  switch (c->dev->Read(buffer, count, RealWait(waitMs), got, err)) {
    case qvlinux::TermiosIo::Ok: break;
    case qvlinux::TermiosIo::HungUp: return HungUp(err);
    case qvlinux::TermiosIo::Failed: return Fail(err, ErrnoOp::Read);
  }
  c->RearmInputNotice();
  bytesRead = static_cast<DWORD>(got);
  if (got == 0) IdleWait(waitMs);
  return TRUE;
}

BOOL WriteComm(HANDLE handle, const void* data, DWORD count, DWORD& bytesWritten, DWORD waitMs) {
  bytesWritten = 0;
  auto c = Channel(handle);
  if (!c) return FALSE;
  const auto* p = static_cast<const uint8_t*>(data);
  const int64_t deadline = NowMs() + RealWait(waitMs);
  size_t put = 0;
  std::unique_lock lock(c->mutex);
  for (;;) {
    c->Drain();
    size_t n = 0;
    int err = 0;
    qvlinux::TermiosIo io = c->WriteThrough(p + put, count - put, n, err);
    put += n;
    if (io == qvlinux::TermiosIo::HungUp) return HungUp(err);
    if (io == qvlinux::TermiosIo::Failed) return Fail(err, ErrnoOp::Write);
    // A rest that fits the channel's queue is taken now and goes on as the device takes it.
    if (put < count && c->queue.Size() + (count - put) <= c->OutQueueSize()) {
      c->queue.Append(p + put, count - put);
      c->written += count - put;
      put = count;
    }
    if (put == count) break;
    const int64_t left = deadline - NowMs();
    if (left <= 0) break;
    // The device is full: wait for room, a slice at a time.
    lock.unlock();
    io = c->dev->WaitWritable(static_cast<int>(std::min<int64_t>(left, kDrainEveryMs)), err);
    lock.lock();
    if (io == qvlinux::TermiosIo::HungUp) return HungUp(err);
    if (io == qvlinux::TermiosIo::Failed) return Fail(err, ErrnoOp::Write);
    if (!c->dev->IsOpen()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
  }
  const bool queued = c->queue.Size() > 0;
  lock.unlock();
  if (queued) KeepDraining(c);
  bytesWritten = static_cast<DWORD>(put);
  if (put < count) IdleWait(waitMs);
  return TRUE;
}

BOOL CommNotifyInput(HANDLE handle, HWND window, UINT msg) {
  auto c = Channel(handle);
  if (!c) return FALSE;
  std::unique_ptr<qvlinux::TermiosInputWatch> old;
  {
    std::lock_guard lock(c->mutex);
    old = std::move(c->watch);
    // Notices come in real time, beside a manual clock: there the holder's ticks alone read, so
    // that a test steps every read.
    if (window && !CurrentClock().IsManual())
      c->watch = std::make_unique<qvlinux::TermiosInputWatch>(c->dev->Descriptor(), kInputNoticeGapMs,
                                                              [window, msg] { PostMessage(window, msg, 0, 0); });
  }
  return TRUE;  // the old watch ends outside the lock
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
