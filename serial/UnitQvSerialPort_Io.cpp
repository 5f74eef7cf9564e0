// Serial port component: the 50 ms receive poll, the OnTimer countdown, sending and flushing.
#include <algorithm>
#include <cstring>
#include <string>

#include "serial/UnitQvSerialPort.h"
#include "serial/UnitQvSerialPort_Internal.h"
#include "win/Clock.h"
#include "win/Comm.h"
#include "win/Errors.h"
#include "win/MsgLoop.h"

namespace UnitQvSerialPort {
namespace {

constexpr uint32_t kTickMs = 50;
// SendData gives up after this long without the device taking a byte.
constexpr int64_t kSendStallMs = 10'000;
constexpr win::DWORD kSendTurnMs = 250;
// Edit control: replace the selection with the text at lParam.
constexpr win::UINT EM_REPLACESEL = 0x00C2;

// The device went away under the handle: closed, revoked, or hung up by the far end.
bool DeviceGone(win::DWORD err) { return err == win::ERROR_INVALID_HANDLE || err == win::ERROR_BROKEN_PIPE; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// The internal timer

void QvSerialPort::SetInternalTimer(bool on) {
  if (on == timerRunning_) return;
  timerRunning_ = on;
  if (on)
    win::SetTimer(timerWindow_, kInternalTimerId, kInternalTimerMs);
  else
    win::KillTimer(timerWindow_, kInternalTimerId);
}

bool QvSerialPort::CountdownArmed() const { return timerEnabled_ && timerInterval_ > 0 && onTimer_; }

void QvSerialPort::UpdateTimerForCountdown() {
  if (!Destroying() && CountdownArmed())
    SetInternalTimer(true);
  else if (!(monitorReceiveData_ && isOpened_))
    SetInternalTimer(false);
}

void QvSerialPort::UpdateTimerForMonitor() {
  if (monitorReceiveData_ && isOpened_ && !Destroying())
    SetInternalTimer(true);
  else if (!CountdownArmed())
    SetInternalTimer(false);
}

void QvSerialPort::cfSetTimeEnabled(bool Value) {
  if (Value == timerEnabled_) return;
  timerEnabled_ = Value;
  if (Value) elapsed_ = 0;
  if (cfGetDM()) return;
  UpdateTimerForCountdown();
}

void QvSerialPort::cfSetTimeOutInterval(uint32_t Value) {
  timerInterval_ = Value;
  elapsed_ = 0;
  if (cfGetDM()) return;
  UpdateTimerForCountdown();
}

void QvSerialPort::SetOnTimer(TNotifyEvent Value) {
  onTimer_ = std::move(Value);
  if (cfGetDM()) return;
  UpdateTimerForCountdown();
}

void QvSerialPort::TimerRestart() {
  elapsed_ = 0;
  cfSetTimeEnabled(true);
}

void QvSerialPort::cfSetMonitorReceiveData(bool Value) {
  if (Value == monitorReceiveData_) return;
  monitorReceiveData_ = Value;
  if (cfGetDM()) return;
  if (!Value) {
    // Stopping the poll leaves unsent output alone (it may be the end of a protocol exchange).
    // Nothing is outstanding on the receive side, so the next read is simply a new one; a linked
    // port whose call is gone is still closed here.
    if (isOpened_) cfCheckPortState();
    readMayStart_ = true;
  }
  UpdateTimerForMonitor();
}

// ---------------------------------------------------------------------------------------------
// The tick

void QvSerialPort::RaiseError(int32_t code) {
  cfSetMonitorReceiveData(false);
  ReportError(code);
}

bool QvSerialPort::Deliver(uint32_t n) {
  auto alive = alive_;
  if (bufferIn_->Enabled()) bufferIn_->cfReceive(readBuffer_.data(), n);
  if (!OnReceiveData) return true;
  // The display text is taken now: a handler may read again into the same buffer.
  const char* data = reinterpret_cast<const char*>(readBuffer_.data());
  std::string text(data, strnlen(data, n));
  uint32_t display = 0;
  auto handler = OnReceiveData;
  handler(this, readBuffer_.data(), n, display);
  if (!*alive) return false;
  if (display != 0)
    win::SendMessage(win::HWND{display}, EM_REPLACESEL, 0, reinterpret_cast<win::LPARAM>(text.c_str()));
  return *alive;
}

void QvSerialPort::cfOnInternalTimerEvent(vcl::TObject* Sender) {
  if (timerInterval_ > 0) elapsed_ += kTickMs;
  if (busy_) return;
  FlagScope scope(this, false);
  if (timerEnabled_ && timerInterval_ > 0 && elapsed_ >= timerInterval_ && onTimer_) {
    elapsed_ = 0;
    auto handler = onTimer_;
    handler(this);
    if (!scope.Alive()) return;
  }
  PollReceive(scope);
}

void QvSerialPort::cfOnInputNotice() {
  if (busy_ || !isOpened_) return;
  FlagScope scope(this, false);
  PollReceive(scope);
}

void QvSerialPort::PollReceive(const FlagScope& scope) {
  if (!(monitorReceiveData_ && isOpened_ && (OnReceiveData || bufferIn_->Enabled()) && !readBuffer_.empty() &&
        !Destroying()))
    return;
  uint32_t n = 0;
  int32_t code = 0;
  try {
    code = cfReadData(maxReceiveSize_, n);
  } catch (...) {
    code = -1;
  }
  if (code != 0) {
    RaiseError(code);
    return;
  }
  if (n == 0) return;
  try {
    elapsed_ = 0;
    Deliver(n);
  } catch (...) {
    if (scope.Alive()) RaiseError(-1);
  }
}

// ---------------------------------------------------------------------------------------------
// Reading, sending, flushing

int32_t QvSerialPort::cfReadData(uint32_t BytesToRead, uint32_t& BytesRead) {
  BytesRead = 0;
  if (int32_t code = cfCheckPortState(); code != 0) return code;
  if (readBuffer_.empty()) return -1;
  uint32_t want = std::min(BytesToRead, maxReceiveSize_);
  win::DWORD n = 0;
  if (!win::ReadComm(commHandle_, readBuffer_.data(), want, n, 0)) {
    win::DWORD err = win::GetLastError();
    Close();
    return DeviceGone(err) ? 504 : 507;
  }
  // A line error wins over the data read with it.
  win::DWORD events = 0;
  if (win::GetCommEvents(commHandle_, events) && (events & win::EV_ERR)) {
    Close();
    return 505;
  }
  readBuffer_[n] = 0;
  readMayStart_ = true;
  BytesRead = n;
  return 0;
}

int32_t QvSerialPort::SendData(const void* Data, uint32_t Count) {
  if (int32_t code = cfCheckPortState(); code != 0) return code;
  if (Count == 0) return 0;
  if (!Data) return -10;
  const auto* p = static_cast<const uint8_t*>(Data);
  uint32_t left = Count;
  int64_t lastProgress = win::NowMs();
  resendCount_ = 0;
  // A short write is continued at once; only a device that takes nothing for kSendStallMs fails.
  for (;;) {
    win::DWORD put = 0;
    if (!win::WriteComm(commHandle_, p, left, put, kSendTurnMs)) {
      win::DWORD err = win::GetLastError();
      Close();
      return DeviceGone(err) ? 504 : -1;
    }
    p += put;
    left -= put;
    if (left == 0) return 0;
    int64_t now = win::NowMs();
    if (put > 0)
      lastProgress = now;
    else if (now - lastProgress >= kSendStallMs)
      return 506;
  }
}

uint32_t QvSerialPort::OutFreeSpace() {
  // Only the room: a call that is gone is found, and the port closed, by the next read or send,
  // which report it. Closing here would leave a writer waiting for room that never comes.
  if (!isOpened_) return 0;
  win::COMSTAT stat;
  if (!win::ClearCommError(commHandle_, nullptr, &stat)) return 0;
  return stat.cbOutQue >= maxSendSize_ ? 0 : maxSendSize_ - stat.cbOutQue;
}

int32_t QvSerialPort::FlushBuffers(bool Input, bool Output) {
  if (int32_t code = cfCheckPortState(); code != 0) return code;
  win::DWORD flags = 0;
  if (Input) {
    bufferIn_->Flush();
    carry_.clear();
    readMayStart_ = true;
    flags |= win::PURGE_RXABORT | win::PURGE_RXCLEAR;
  }
  if (Output) flags |= win::PURGE_TXABORT | win::PURGE_TXCLEAR;
  return win::PurgeComm(commHandle_, flags) ? 0 : 502;
}

}  // namespace UnitQvSerialPort
