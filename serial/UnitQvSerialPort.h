// Serial port component: line settings, receive history, polling and sending, response waiting.
// Opens COM1..COM16 or borrows the data-modem handle of a call connected by a QvPhone.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frame/UnitQvCommon.h"
#include "phone/UnitQvPhone.h"
#include "vcl/Classes.h"
#include "win/Types.h"

namespace UnitQvSerialPort {

enum class TPortNumber : uint8_t {
  pnCOM1, pnCOM2, pnCOM3, pnCOM4, pnCOM5, pnCOM6, pnCOM7, pnCOM8,
  pnCOM9, pnCOM10, pnCOM11, pnCOM12, pnCOM13, pnCOM14, pnCOM15, pnCOM16
};
enum class TBaudRate : uint8_t {
  br110, br300, br600, br1200, br2400, br4800, br9600, br14400, br19200, br38400, br56000, br57600,
  br115200, br128000, br256000
};
enum class TDataBits : uint8_t { db5Bits, db6Bits, db7Bits, db8Bits };
enum class TStopBits : uint8_t { sb1Bits, sb1HalfBits, sb2Bits };
enum class TParity : uint8_t { ptNone, ptOdd, ptEven, ptMark, ptSpace };
enum class THwFlowControl : uint8_t { hfNone, hfNoneRTSOn, hfRTSCTS };
enum class TSwFlowControl : uint8_t { sfNone, sfXONXOFF };
enum class TWaitResult : uint8_t { wrTimeOut, wrDelimiterFound, wrMaxSizeReached };

// Bit/s by TBaudRate ordinal.
constexpr std::array<uint32_t, 15> kBaudRateTable = {110,   300,   600,   1200,  2400,   4800,   9600,  14400,
                                                     19200, 38400, 56000, 57600, 115200, 128000, 256000};
static_assert(kBaudRateTable.size() == static_cast<size_t>(TBaudRate::br256000) + 1);

// The device path of the COM port being opened, "\\.\COM" and its number; shared by all ports.
extern char pcComName[11];

using TNotifyEvent = std::function<void(vcl::TObject* Sender)>;
// DataPtr holds DataSize received bytes and a zero byte behind them, valid during the call only.
// DisplayHandle is 0 on entry; a handler may set it to an edit control's window, which then gets
// the text (up to its first zero byte) inserted at its caret.
using TReceiveDataEvent =
    std::function<void(vcl::TObject* Sender, const void* DataPtr, uint32_t DataSize, uint32_t& DisplayHandle)>;
using TErrorEvent = std::function<void(vcl::TObject* Sender, int32_t Error)>;

class QvSerialPort;

// Line settings of an own COM port; the setters only store, the values act at the next Open.
class TManualSettings : public vcl::TPersistent {
  QV_CLASS(TManualSettings, TPersistent)
 public:
  TPortNumber Port() const { return port_; }                 // default pnCOM1
  void SetPort(TPortNumber v) { port_ = v; }
  TBaudRate BaudRate() const { return baudRate_; }           // default br115200
  // A value outside the enumeration (a cast, a damaged form file) names no rate: it is refused
  // and the old value kept.
  void SetBaudRate(TBaudRate v) {
    if (static_cast<size_t>(v) < kBaudRateTable.size()) baudRate_ = v;
  }
  TDataBits DataBits() const { return dataBits_; }           // default db8Bits
  void SetDataBits(TDataBits v) { dataBits_ = v; }
  TStopBits StopBits() const { return stopBits_; }           // default sb1Bits
  void SetStopBits(TStopBits v) { stopBits_ = v; }
  TParity Parity() const { return parity_; }                 // default ptNone
  void SetParity(TParity v) { parity_ = v; }
  THwFlowControl HardwareFlow() const { return hwFlow_; }    // default hfRTSCTS
  void SetHwFlowControl(THwFlowControl v) { hwFlow_ = v; }
  TSwFlowControl SoftwareFlow() const { return swFlow_; }    // default sfNone
  void SetSwFlowControl(TSwFlowControl v) { swFlow_ = v; }

  void Assign(const vcl::TPersistent* Source) override;
  static const vcl::TPropList& PublishedProperties();
  const vcl::TPropList& Properties() const override { return PublishedProperties(); }

 private:
  TPortNumber port_ = TPortNumber::pnCOM1;
  TBaudRate baudRate_ = TBaudRate::br115200;
  TDataBits dataBits_ = TDataBits::db8Bits;
  TStopBits stopBits_ = TStopBits::sb1Bits;
  TParity parity_ = TParity::ptNone;
  THwFlowControl hwFlow_ = THwFlowControl::hfRTSCTS;
  TSwFlowControl swFlow_ = TSwFlowControl::sfNone;
};

// Receive history: the newest Size bytes received, oldest at index 0, a zero byte at index Size.
class TBufferIn : public vcl::TPersistent {
  QV_CLASS(TBufferIn, TPersistent)
 public:
  // Largest history accepted by Size.
  static constexpr uint32_t kMaxSize = 64u * 1024 * 1024;

  explicit TBufferIn(QvSerialPort* Port);
  ~TBufferIn() override;
  TBufferIn(const TBufferIn&) = delete;
  TBufferIn& operator=(const TBufferIn&) = delete;

  // Capacity, default 4000. A new value empties the history. A value above kMaxSize, or one
  // that cannot be allocated, is refused: the old block and history stay, and the port's OnError
  // gets -50.
  uint32_t Size() const { return size_; }
  void SetSize(uint32_t Value) { cfSetSize(Value); }
  uint32_t Used() const { return used_; }
  bool Enabled() const { return enabled_; }  // default False; the port never changes it
  void SetEnabled(bool Value) { enabled_ = Value; }

  // Readers may read Buffer[0 .. Used-1] in place until the next append or change of Size.
  uint8_t* Buffer = nullptr;

  // Empties the history (the bytes stay in place).
  void Flush() { used_ = 0; }
  // Removes the bytes FromPos..ToPos inclusive. 0, or -10 when ToPos < FromPos or ToPos >= Used.
  int32_t RemoveSlice(uint32_t FromPos, uint32_t ToPos);
  // First position >= StartPos where the Count bytes at Data occur in the history, -1 when none.
  // Without CaseSensitive, ASCII letters compare folded up to the first zero byte of the pattern
  // and of the history window; behind it bytes compare exactly.
  int32_t FindData(uint32_t StartPos, const void* Data, uint32_t Count, bool CaseSensitive) const;
  int32_t FindString(uint32_t StartPos, const std::string& Text, bool CaseSensitive) const;

  // Appends a received chunk, dropping the oldest bytes beyond Size.
  void cfReceive(const void* Data, uint32_t Count);
  void cfSetSize(uint32_t Value);

  void Assign(const vcl::TPersistent* Source) override;
  static const vcl::TPropList& PublishedProperties();
  const vcl::TPropList& Properties() const override { return PublishedProperties(); }

 private:
  QvSerialPort* port_;
  uint32_t size_ = 0;
  uint32_t used_ = 0;
  bool enabled_ = false;
};

// One expected response of WaitResponse.
struct TResponse {
  int32_t Id = 0;
  uint32_t MaxSize = 0;      // byte count that ends a wait; >= the delimiter's length, never 0
  std::string Delimiter;     // may be empty: then only MaxSize counts
  bool CaseSensitive = false;
  bool Enabled = true;
};

class QvSerialPort : public UnitQvCommon::TComponentVCL {
  QV_CLASS(QvSerialPort, TComponentVCL)
 public:
  explicit QvSerialPort(vcl::TComponent* AOwner);
  ~QvSerialPort() override;

  // ---- published properties, in table order
  // The phone whose connected call the next Open borrows; nil for an own COM port.
  UnitQvPhone::QvPhone* LinkedTo() const { return linkedTo_; }
  void cfSetLinkedTo(UnitQvPhone::QvPhone* Value);
  TBufferIn* BufferIn() const { return bufferIn_.get(); }
  TManualSettings* ManualSettings() const { return manualSettings_.get(); }
  void SetManualSettings(const TManualSettings* Value) { manualSettings_->Assign(Value); }
  // Bytes asked for by each read, 1..8192, default 1024; fixed while open (OnError 510).
  uint32_t MaxReceiveSize() const { return maxReceiveSize_; }
  void cfSetMaxReceiveSize(uint32_t Value);
  // Base of OutFreeSpace, 1..8192, default 1024; fixed while open (OnError 510).
  uint32_t MaxSendSize() const { return maxSendSize_; }
  void cfSetMaxSendSize(uint32_t Value);
  // Receive polling every 50 ms; default False.
  bool MonitorReceiveData() const { return monitorReceiveData_; }
  void cfSetMonitorReceiveData(bool Value);
  // Arms the OnTimer countdown; default False.
  bool TimerEnabled() const { return timerEnabled_; }
  void cfSetTimeEnabled(bool Value);
  // Countdown length in ms, default 0; OnTimer fires after ceil(TimerInterval/50) ticks without
  // received data.
  uint32_t TimerInterval() const { return timerInterval_; }
  void cfSetTimeOutInterval(uint32_t Value);
  bool IsOpened() const { return isOpened_; }
  const TNotifyEvent& OnTimer() const { return onTimer_; }
  void SetOnTimer(TNotifyEvent Value);

  TReceiveDataEvent OnReceiveData;
  TErrorEvent OnError;

  // ---- opening and closing
  // Opens COMn (own) or borrows the linked call's handle. Returns 0, 509 already open, 161 linked
  // with no call, the phone's code, 503 device open failed, -1 settings refused (a rate outside
  // the enumeration before the device is touched), 501 setup failed. On failure nothing stays
  // acquired.
  int32_t Open();
  // Closes an open port: empties BufferIn, stops polling; an own device is released, a borrowed
  // handle stays with the phone.
  void Close();
  // The guard of every read, send and flush: 0, 508 not open, 500 the linked call is gone or
  // replaced (the port closes).
  int32_t cfCheckPortState();

  // ---- polling, sending, flushing
  void TimerRestart();
  // One read of what has arrived, up to BytesToRead (at most MaxReceiveSize) bytes. 0 with
  // BytesRead, or 508/500, 504 device closed or hung up, 505 line error, 507 read failed (each
  // of these closes the port).
  int32_t cfReadData(uint32_t BytesToRead, uint32_t& BytesRead);
  // Writes Count bytes and returns once all were handed to the device: 0, 508/500, 504 device
  // closed or hung up, -1 write failure (both close the port), 506 when about 10 s pass without
  // progress (the port stays open, the rest is not sent).
  int32_t SendData(const void* Data, uint32_t Count);
  int32_t SendString(const std::string& S) { return SendData(S.data(), static_cast<uint32_t>(S.size())); }
  // MaxSendSize minus the bytes waiting in the device's output queue; 0 on a closed port.
  uint32_t OutFreeSpace();
  // Input: empties BufferIn and discards received data not yet read. Output: ends writes in
  // progress (bytes already handed to the device still go out). 0, 508/500, 502.
  int32_t FlushBuffers(bool Input, bool Output);
  // One tick of the internal 50 ms timer.
  void cfOnInternalTimerEvent(vcl::TObject* Sender);
  // Input arrived between ticks: it is read and delivered now, as the next tick would, so that a
  // protocol answers without waiting for the tick. The countdown is left to the ticks.
  void cfOnInputNotice();

  // ---- response waiting
  // 0, -10 (MaxSize 0 or shorter than Delimiter). An existing Id is replaced and moves to the end.
  int32_t AddResponse(int32_t Id, uint32_t MaxSize, const std::string& Delimiter, bool CaseSensitive);
  void DeleteResponse(int32_t Id);
  void DisableResponse(int32_t Id);
  void EnableResponse(int32_t Id);
  // Reads until an enabled response's delimiter or size ends the text received, or TimeOut ms
  // pass (0 with wrTimeOut). 512 nothing enabled, -10 TimeOut 0, 513 another wait running, 514
  // aborted, or a read code. Bytes received behind the match are kept for the next wait.
  int32_t WaitResponse(std::string& Response, int32_t& Id, uint32_t TimeOut, TWaitResult& WaitResult);
  void AbortWaitResponse() { abortRequested_ = true; }
  const std::vector<TResponse>& Responses() const { return responses_; }

  // The open channel (own or borrowed), null when closed; for diagnostics and simulated lines.
  win::HANDLE CommHandle() const { return commHandle_; }

  static const vcl::TPropList& PublishedProperties();
  const vcl::TPropList& Properties() const override { return PublishedProperties(); }

 protected:
  void Notification(vcl::TComponent* AComponent, vcl::TOperation Operation) override;
  void cfWndProc(win::TMessage& Message) override;

 private:
  friend class TBufferIn;
  class FlagScope;

  // Switches monitoring off and reports an asynchronous failure once.
  void RaiseError(int32_t code);
  // Hands a chunk in ReadBuffer to BufferIn, OnReceiveData and the display control. False when a
  // handler freed the port.
  bool Deliver(uint32_t n);
  // The receive step of a tick (or of an input notice): one read, its delivery, its failures.
  void PollReceive(const FlagScope& scope);
  void ReportError(int32_t code);
  void SetInternalTimer(bool on);
  bool CountdownArmed() const;
  void UpdateTimerForCountdown();
  void UpdateTimerForMonitor();
  bool Destroying() const { return IsDestroying(); }
  // The earliest end among enabled responses in `text`: index into responses_ or
  // -1, with the end and the kind.
  int FindResponseEnd(const std::string& text, uint32_t& end, TWaitResult& kind) const;

  // link
  UnitQvPhone::QvPhone* linkedTo_ = nullptr;
  uint32_t callHandle_ = 0;           // the linked call at Open
  // the device
  win::HANDLE commHandle_;            // own or borrowed channel
  bool ownHandle_ = false;            // opened here, closed by Close
  bool readMayStart_ = false;         // no read outstanding
  bool isOpened_ = false;
  // re-entrancy
  bool busy_ = false;                 // a tick or a wait is running
  bool waiting_ = false;              // a wait is running
  std::shared_ptr<bool> alive_;       // false once the destructor ran; checked after handlers
  // polling
  bool monitorReceiveData_ = false;
  win::HWND timerWindow_;             // the internal timer's hidden window
  bool timerRunning_ = false;         // the internal 50 ms timer
  uint32_t elapsed_ = 0;              // ms counted toward TimerInterval
  uint32_t timerInterval_ = 0;
  bool timerEnabled_ = false;
  TNotifyEvent onTimer_;
  std::vector<uint8_t> readBuffer_;   // MaxReceiveSize + 2 bytes; empty when absent
  // responses
  std::vector<TResponse> responses_;
  bool abortRequested_ = false;
  std::string carry_;                 // received behind the last match, for the next wait
  // sending
  int32_t resendCount_ = 0;           // short completions resent within one SendData
  uint32_t maxReceiveSize_ = 0;
  uint32_t maxSendSize_ = 0;
  std::unique_ptr<TBufferIn> bufferIn_;
  std::unique_ptr<TManualSettings> manualSettings_;
};

// Puts QvSerialPort on the palette page "Vaskon".
void Register();

}  // namespace UnitQvSerialPort
