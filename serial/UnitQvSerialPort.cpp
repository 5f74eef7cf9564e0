// Serial port component: settings, receive history, opening and closing, palette entry.
#include "serial/UnitQvSerialPort.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "serial/UnitQvSerialPort_Internal.h"
#include "vcl/Dialogs.h"
#include "win/Comm.h"
#include "win/Handles.h"
#include "win/MsgLoop.h"

namespace UnitQvSerialPort {

// Holds the settings and the receive history of a serial port and takes the device from closed to
// open and back. Open builds a COM path and line settings from ManualSettings, or borrows the
// handle of the linked phone's call, and both routes then share the queue, timeout and event mask
// setup. Port state is committed only after that setup succeeds, so a failed Open leaves isOpened_
// false. ownHandle_ remembers which route was taken and decides later whether Close releases the
// device. Queue sizes can change only while the port is closed, because Open passes them to the
// device.
char pcComName[11] = "\\\\.\\COM";

namespace {

constexpr uint32_t kInitialQueueSize = 1024;
constexpr uint32_t kInitialHistorySize = 4000;
// Upper bound of both queue sizes; the read block therefore never exceeds 8194 bytes.
constexpr uint32_t kMaxQueueSize = 8192;

// Yields an unsigned ordinal, which matches the %u of the path format and can index the rate table
// directly.
template <class E>
constexpr auto Ord(E e) {
  return static_cast<unsigned>(e);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TManualSettings

void TManualSettings::Assign(const vcl::TPersistent* Source) {
  // Copies the stored values only; a port that is already open keeps its line settings until it is
  // opened again.
  if (auto* s = dynamic_cast<const TManualSettings*>(Source)) {
    port_ = s->port_;
    baudRate_ = s->baudRate_;
    dataBits_ = s->dataBits_;
    stopBits_ = s->stopBits_;
    parity_ = s->parity_;
    hwFlow_ = s->hwFlow_;
    swFlow_ = s->swFlow_;
    return;
  }
  TPersistent::Assign(Source);
}

const vcl::TPropList& TManualSettings::PublishedProperties() {
  using S = TManualSettings;
  // Built once, at the first call, on top of the base class's list. The names stand in the order
  // of the enumerators in the header, so a new enumerator needs its name at the same place here.
  static const vcl::TPropList list =
      vcl::TPropList(TPersistent::PublishedProperties())
          .Enum("Port",
                {"pnCOM1", "pnCOM2", "pnCOM3", "pnCOM4", "pnCOM5", "pnCOM6", "pnCOM7", "pnCOM8", "pnCOM9",
                 "pnCOM10", "pnCOM11", "pnCOM12", "pnCOM13", "pnCOM14", "pnCOM15", "pnCOM16"},
                &S::Port, &S::SetPort)
          .Enum("BaudRate",
                {"br110", "br300", "br600", "br1200", "br2400", "br4800", "br9600", "br14400", "br19200",
                 "br38400", "br56000", "br57600", "br115200", "br128000", "br256000"},
                &S::BaudRate, &S::SetBaudRate)
          .Enum("DataBits", {"db5Bits", "db6Bits", "db7Bits", "db8Bits"}, &S::DataBits, &S::SetDataBits)
          .Enum("StopBits", {"sb1Bits", "sb1HalfBits", "sb2Bits"}, &S::StopBits, &S::SetStopBits)
          .Enum("Parity", {"ptNone", "ptOdd", "ptEven", "ptMark", "ptSpace"}, &S::Parity, &S::SetParity)
          .Enum("HardwareFlow", {"hfNone", "hfNoneRTSOn", "hfRTSCTS"}, &S::HardwareFlow, &S::SetHwFlowControl)
          .Enum("SoftwareFlow", {"sfNone", "sfXONXOFF"}, &S::SoftwareFlow, &S::SetSwFlowControl);
  return list;
}

// ---------------------------------------------------------------------------------------------
// TBufferIn

TBufferIn::TBufferIn(QvSerialPort* Port) : port_(Port) { cfSetSize(kInitialHistorySize); }

TBufferIn::~TBufferIn() { delete[] Buffer; }

// Setting the present size again returns early and keeps the history. The test on Buffer lets the
// constructor's first call through to allocate. One byte more than Value is reserved for the
// closing zero, so even size 0 has a valid block.
void TBufferIn::cfSetSize(uint32_t Value) {
  if (Buffer && Value == size_) return;
  // The block is replaced only once the new one exists; a refused size keeps the history.
  uint8_t* block = Value <= kMaxSize ? new (std::nothrow) uint8_t[size_t{Value} + 1] : nullptr;
  if (!block) {
    if (port_) port_->ReportError(-50);
    return;
  }
  delete[] Buffer;
  Buffer = block;
  size_ = Value;
  Buffer[Value] = 0;
  used_ = 0;
}

// Keeps the newest size_ bytes in arrival order and never touches the zero byte at Buffer[size_].
// Enabled is not consulted here.
void TBufferIn::cfReceive(const void* Data, uint32_t Count) {
  if (!Buffer || !Data || Count == 0) return;
  const auto* src = static_cast<const uint8_t*>(Data);
  // The chunk alone fills the history, so only its tail is kept. This branch also covers size 0,
  // where nothing is copied.
  if (Count >= size_) {
    std::memcpy(Buffer, src + (Count - size_), size_);
    // Count is below size_ here, and size_ is at most 64 MiB, so the sum used_ + Count cannot
    // wrap.
    used_ = size_;
  } else if (used_ + Count <= size_) {
    std::memcpy(Buffer + used_, src, Count);
    used_ += Count;
  } else {
    // Slides the newest old bytes to the front to make room. With size 4000, 3900 used and 300
    // arriving, keep is 3700: bytes 200..3899 move to 0, the chunk lands at 3700 and used_ becomes
    // 4000.
    uint32_t keep = size_ - Count;
    std::memmove(Buffer, Buffer + (used_ - keep), keep);
    std::memcpy(Buffer + keep, src, Count);
    used_ = size_;
  }
}

int32_t TBufferIn::RemoveSlice(uint32_t FromPos, uint32_t ToPos) {
  // ToPos must lie below used_, which also rejects an empty history and keeps the length in the
  // move from wrapping below zero.
  if (ToPos < FromPos || ToPos >= used_) return -10;
  // The ranges may overlap, hence memmove. With 10 bytes used, removing 2..4 moves the 5 bytes
  // from index 5 to index 2 and leaves 7.
  std::memmove(Buffer + FromPos, Buffer + ToPos + 1, used_ - ToPos - 1);
  used_ -= ToPos - FromPos + 1;
  return 0;
}

int32_t TBufferIn::FindData(uint32_t StartPos, const void* Data, uint32_t Count, bool CaseSensitive) const {
  // StartPos is checked first, so used_ - StartPos cannot wrap. A pattern longer than the rest of
  // the history cannot match and is turned away before the search.
  if (StartPos >= used_ || Count == 0 || !Data || Count > used_ - StartPos) return -1;
  // Letters are folded only up to the first zero byte of the pattern and of each window: the
  // bytes behind it compare exactly.
  size_t at = FindBytes(Buffer, used_, static_cast<const uint8_t*>(Data), Count, StartPos,
                        CaseSensitive ? TFolding::fdExact : TFolding::fdToFirstZero);
  return at == kNotFound ? -1 : static_cast<int32_t>(at);
}

int32_t TBufferIn::FindString(uint32_t StartPos, const std::string& Text, bool CaseSensitive) const {
  return FindData(StartPos, Text.data(), static_cast<uint32_t>(Text.size()), CaseSensitive);
}

void TBufferIn::Assign(const vcl::TPersistent* Source) {
  if (auto* s = dynamic_cast<const TBufferIn*>(Source)) {
    // Takes over capacity and the enabled flag, not the stored bytes. If the capacity differs,
    // this object's own history is emptied; if it is equal, the history stays.
    cfSetSize(s->size_);
    enabled_ = s->enabled_;
    return;
  }
  TPersistent::Assign(Source);
}

const vcl::TPropList& TBufferIn::PublishedProperties() {
  static const vcl::TPropList list = vcl::TPropList(TPersistent::PublishedProperties())
                                         .Int("Size", &TBufferIn::Size, &TBufferIn::SetSize)
                                         .Bool("Enabled", &TBufferIn::Enabled, &TBufferIn::SetEnabled);
  return list;
}

// ---------------------------------------------------------------------------------------------
// QvSerialPort: life cycle

QvSerialPort::QvSerialPort(vcl::TComponent* AOwner)
    : TComponentVCL(AOwner),
      alive_(std::make_shared<bool>(true)),
      bufferIn_(std::make_unique<TBufferIn>(this)),
      manualSettings_(std::make_unique<TManualSettings>()) {
  timerWindow_ = win::AllocateHWnd([this](win::TMessage& m) {
    if (m.Msg == win::WM_TIMER && m.WParam == kInternalTimerId)
      cfOnInternalTimerEvent(this);
    else if (m.Msg == kInputNoticeMsg)
      cfOnInputNotice();
    else
      m.Result = win::DefWindowProc(timerWindow_, m.Msg, m.WParam, m.LParam);
  });
  cfSetMaxReceiveSize(kInitialQueueSize);
  cfSetMaxSendSize(kInitialQueueSize);
}

QvSerialPort::~QvSerialPort() {
  // Runs first, while the history and the timer window still exist.
  Close();
  *alive_ = false;
  // Close returns at once on a port that is not open, so the timer is stopped here as well, before
  // its window is destroyed.
  SetInternalTimer(false);
  win::DeallocateHWnd(timerWindow_);
}

void QvSerialPort::cfWndProc(win::TMessage& Message) {
  Message.Result = win::DefWindowProc(WindowHandle, Message.Msg, Message.WParam, Message.LParam);
}

void QvSerialPort::cfSetLinkedTo(UnitQvPhone::QvPhone* Value) {
  if (Value == linkedTo_) return;
  // Only the pointer changes; no handle is acquired or released until Open or Close. The
  // notification request lets Notification clear the pointer when the phone is freed.
  linkedTo_ = Value;
  if (Value) Value->FreeNotification(this);
}

void QvSerialPort::Notification(vcl::TComponent* AComponent, vcl::TOperation Operation) {
  TComponentVCL::Notification(AComponent, Operation);
  // A phone that was linked earlier may still report its removal; the comparison ignores it.
  if (Operation == vcl::opRemove && !Destroying() && AComponent == linkedTo_) linkedTo_ = nullptr;
}

void QvSerialPort::ReportError(int32_t code) {
  if (OnError && !Destroying()) {
    // The handler is called through a copy, because it may assign OnError or free the port while
    // it runs.
    auto handler = OnError;
    handler(this, code);
  }
}

void QvSerialPort::cfSetMaxReceiveSize(uint32_t Value) {
  // Tested before the comparison below, so even the unchanged value reports 510 on an open port.
  if (isOpened_) {
    ReportError(510);
    return;
  }
  if (Value == maxReceiveSize_) return;
  if (Value == 0 || Value > kMaxQueueSize) {
    vcl::ShowMessage("Value must be between 0 and 8192.");
    return;
  }
  // The new block is made before the old one goes, so a failure keeps a working port.
  std::vector<uint8_t> block;
  try {
    block.assign(size_t{Value} + 2, 0);
  } catch (const std::bad_alloc&) {
    ReportError(-50);
    return;
  }
  // Swapping cannot fail, so block and size change together; the old block is released when the
  // function returns.
  readBuffer_.swap(block);
  maxReceiveSize_ = Value;
}

void QvSerialPort::cfSetMaxSendSize(uint32_t Value) {
  if (isOpened_) {
    ReportError(510);
    return;
  }
  if (Value == maxSendSize_) return;
  if (Value == 0 || Value > kMaxQueueSize) {
    vcl::ShowMessage("Value must be between 0 and 8192.");
    return;
  }
  // No block belongs to this size; it is a number handed to the device's output queue at Open.
  maxSendSize_ = Value;
}

// ---------------------------------------------------------------------------------------------
// Opening and closing

int32_t QvSerialPort::Open() {
  if (isOpened_) return 509;
  ownHandle_ = false;
  win::HANDLE handle;
  if (linkedTo_) {
    if (!linkedTo_->IsConnected()) return 161;
    if (int32_t r = linkedTo_->GetCommHandle(handle); r != 0) return r;
    if (int32_t r = linkedTo_->Passthrough(true); r != 0) return r;
    callHandle_ = linkedTo_->CallHandle();
    // The phone's device keeps its own line settings.
  } else {
    ownHandle_ = true;
    const TManualSettings& s = *manualSettings_;
    if (Ord(s.BaudRate()) >= kBaudRateTable.size()) return -1;  // would index past the rate table
    std::snprintf(pcComName + 7, sizeof pcComName - 7, "%u", Ord(s.Port()) + 1);
    handle = win::CreateCommFile(pcComName);
    if (handle == win::INVALID_HANDLE_VALUE) return 503;
    win::DCB dcb{};
    dcb.DCBlength = 28;
    dcb.BaudRate = kBaudRateTable[Ord(s.BaudRate())];
    dcb.fBinary = 1;
    dcb.fParity = s.Parity() != TParity::ptNone;
    dcb.fOutxCtsFlow = s.HardwareFlow() == THwFlowControl::hfRTSCTS;
    // DTR stays raised while the port is open: a modem takes DTR low for "hang up".
    dcb.fDtrControl = win::DTR_CONTROL_ENABLE;
    dcb.fRtsControl = s.HardwareFlow() == THwFlowControl::hfNone        ? win::RTS_CONTROL_DISABLE
                      : s.HardwareFlow() == THwFlowControl::hfNoneRTSOn ? win::RTS_CONTROL_ENABLE
                                                                        : win::RTS_CONTROL_HANDSHAKE;
    dcb.fOutX = dcb.fInX = s.SoftwareFlow() == TSwFlowControl::sfXONXOFF;
    dcb.XonLim = 4096;
    dcb.XoffLim = 4096;
    dcb.ByteSize = static_cast<win::BYTE>(Ord(s.DataBits()) + 5);
    dcb.Parity = static_cast<win::BYTE>(Ord(s.Parity()));
    dcb.StopBits = static_cast<win::BYTE>(Ord(s.StopBits()));
    dcb.XonChar = 17;
    dcb.XoffChar = 19;
    if (!win::SetCommState(handle, dcb)) {
      win::CloseHandle(handle);
      return -1;
    }
  }

  win::COMMTIMEOUTS timeouts;
  timeouts.ReadIntervalTimeout = 50;
  timeouts.ReadTotalTimeoutConstant = 50;
  bool ready = !readBuffer_.empty() && win::SetupComm(handle, maxReceiveSize_, maxSendSize_) &&
               win::SetCommTimeouts(handle, timeouts) && win::SetCommMask(handle, win::EV_ERR);
  if (!ready) {
    if (ownHandle_) win::CloseHandle(handle);  // a borrowed handle stays with the phone
    return 501;
  }
  commHandle_ = handle;
  readMayStart_ = true;
  carry_.clear();
  isOpened_ = true;
  // Without notices (a channel that cannot give them) the ticks alone read.
  win::CommNotifyInput(commHandle_, timerWindow_, kInputNoticeMsg);
  if (monitorReceiveData_) SetInternalTimer(true);
  return 0;
}

void QvSerialPort::Close() {
  if (!isOpened_) return;
  bufferIn_->Flush();
  SetInternalTimer(false);
  isOpened_ = false;
  if (commHandle_) win::CommNotifyInput(commHandle_, win::HWND{}, 0);  // a borrowed channel lives on
  if (ownHandle_ && commHandle_) win::CloseHandle(commHandle_);
  commHandle_ = win::HANDLE{};
  carry_.clear();
}

int32_t QvSerialPort::cfCheckPortState() {
  if (!isOpened_) return 508;
  // An own device is not affected by a link assigned while it is open; that acts at the next Open.
  if (ownHandle_ || !linkedTo_) return 0;
  // A connected phone is not enough. If call 5 was borrowed and the phone now holds call 6, the
  // handles differ, and the port closes with 500 instead of continuing on the old channel.
  if (linkedTo_->IsConnected() && linkedTo_->CallHandle() == callHandle_) return 0;
  Close();
  return 500;
}

// ---------------------------------------------------------------------------------------------
// Published properties and palette

const vcl::TPropList& QvSerialPort::PublishedProperties() {
  using P = QvSerialPort;
  // The size entries use the checking setters, so values written through this table meet the same
  // limits as direct calls.
  static const vcl::TPropList list = vcl::TPropList(TComponentVCL::PublishedProperties())
                                         .Component("LinkedTo", &P::LinkedTo, &P::cfSetLinkedTo)
                                         .Object("BufferIn", &P::BufferIn)
                                         .Object("ManualSettings", &P::ManualSettings)
                                         .Int("MaxReceiveSize", &P::MaxReceiveSize, &P::cfSetMaxReceiveSize)
                                         .Int("MaxSendSize", &P::MaxSendSize, &P::cfSetMaxSendSize)
                                         .Bool("MonitorReceiveData", &P::MonitorReceiveData,
                                               &P::cfSetMonitorReceiveData)
                                         .Bool("TimerEnabled", &P::TimerEnabled, &P::cfSetTimeEnabled)
                                         .Int("TimerInterval", &P::TimerInterval, &P::cfSetTimeOutInterval);
  return list;
}

void Register() {
  // In VCL, registering the class lets form loading create it by name; the palette entry is a
  // separate step.
  vcl::RegisterClass<QvSerialPort>();
  vcl::RegisterComponents("Vaskon", {&QvSerialPort::StaticClass()});
}

}  // namespace UnitQvSerialPort
