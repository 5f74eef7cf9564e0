// Fax engine component: class 1 fax send and receive over the call of a linked QvPhone, driven
// one step per received chunk or time-out of its private serial port.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "fax/UnitQvFax_Frames.h"
#include "frame/UnitQvCommon.h"
#include "imaging/UnitQvTiff.h"
#include "phone/UnitQvPhone.h"
#include "serial/UnitQvSerialPort.h"
#include "vcl/Graphics.h"
#include "vcl/Streams.h"

namespace UnitQvFax {

enum class TFaxState : uint8_t {
  fsInitializing, fsConnecting, fsNegotiating, fsRemoteFaxID, fsBPSRate, fsTraining, fsTrainingFailed,
  fsReceivePageBegin, fsReceivePageDone, fsWritePageText, fsSendPageBegin, fsSendPageDone, fsFaxDone, fsError
};
enum class TFaxOperation : uint8_t { foPageReceiving, foPageSending };

// Position of the step function: 1..19 receive, 20..41 send, fstIdle when no fax runs.
enum class TFaxStage : uint8_t {
  fst_exec_at_command, fst100, fst102, fst105, fst110, fst120, fst130, fst140, fst150, fst170, fst180, fst190,
  fst200, fstWaitRecFile, fstRecFile, fstEndModulation, fst210, fst220, fst230, fst240, fst500, fst501, fst502,
  fst503, fst505, fst510, fst530, fst540, fst550, fst570, fst580, fst590, fst600, fst605, fstSendPage, fst610,
  fst620, fst630, fst640, fst650, fst660, fst670, fstIdle
};
const char* StageName(TFaxStage Stage);

using TFaxStateEvent =
    std::function<void(vcl::TObject* Sender, TFaxState FaxState, int32_t Param1, const std::string& StrParam2)>;
using TPageProgressEvent = std::function<void(vcl::TObject* Sender, TFaxOperation FaxOperation, uint32_t PageNum,
                                              uint32_t NumOfBytes, uint32_t SentPercent)>;

// The fax engine's own serial port: a QvSerialPort with nothing added.
class QvI : public UnitQvSerialPort::QvSerialPort {
  QV_CLASS(QvI, QvSerialPort)
 public:
  explicit QvI(vcl::TComponent* AOwner) : QvSerialPort(AOwner) {}
};

// The end-of-fax message of the hidden window; wParam 0 success, 1 failure.
constexpr win::UINT WM_FAXDONE = win::WM_USER + 400;

// Received page data beyond this ends the page with -50: far more than the longest page codes.
constexpr size_t kMaxReceivedPageBytes = 8u << 20;
// No page data for this long while a page is received ends the fax with 301.
constexpr uint32_t kPageWatchdogMs = 10000;
// A page still arriving after this long ends the fax with 301.
constexpr uint32_t kMaxPageMs = 10 * 60 * 1000;

struct TStageRow;
std::span<const TStageRow> ReceiveStages();
std::span<const TStageRow> SendStages();

class QvFax : public UnitQvCommon::TComponentVCL {
  QV_CLASS(QvFax, TComponentVCL)
  // The stage tables name the stages' steps.
  friend std::span<const TStageRow> ReceiveStages();
  friend std::span<const TStageRow> SendStages();

 public:
  explicit QvFax(vcl::TComponent* AOwner);
  ~QvFax() override;

  // ---- published properties, in table order
  UnitQvPhone::QvPhone* LinkedTo() const { return linkedTo_; }  // the phone whose call carries the fax
  void SetLinkedTo(UnitQvPhone::QvPhone* Value);
  const std::string& InitString() const { return initString_; }  // empty: a plain "AT"
  void SetInitString(const std::string& Value) { initString_ = Value; }
  // Local identity, printable ASCII of at most 20 characters; anything else shows "Value must not
  // be greater than 20 characters." and keeps the old value.
  const std::string& FaxID() const { return faxID_; }
  void cfSetFaxID(const std::string& Value);
  // Font of FaxSendWriteText: black, size 18 (points on the page: 50 pixels high at 200 dpi).
  vcl::TFont* Font() const { return font_.get(); }
  void SetFont(const vcl::TFont* Value) { font_->Assign(Value); }
  TFaxStateEvent OnFaxState;
  TPageProgressEvent OnPageProgress;

  // ---- public methods
  // Answers on the linked phone's call and stores the received pages in the new TIFF file
  // FileName. 0 when started; 302 busy, 401 not a .TIF/.TIFF name, 313 no LinkedTo, the port's
  // code, the mapped file error (an existing FileName is refused and left alone).
  int32_t FaxReceive(const std::string& FileName);
  // Sends pages FromPage..ToPage (-1: to the last) of the TIFF file FileName. 0 when started; 302,
  // 401, -10 bad range (also a FromPage beyond the last page), 313, the file's, ValidateTIFF's and
  // the port's codes, 431 no page.
  int32_t FaxSend(const std::string& FileName, uint32_t FromPage, int32_t ToPage);
  // Ends the fax at once; any time, also when none runs. One end message per fax.
  void FaxStop();
  // Draws Text at pixel X, Y of the page being prepared; only inside OnFaxState(fsWritePageText),
  // else -1.
  int32_t FaxSendWriteText(uint32_t X, uint32_t Y, const std::string& Text);

  // One step of the engine: 0 or a library error code.
  int32_t cfFaxingTimer();
  TFaxStage Stage() const { return run_.stage; }
  bool Running() const { return run_.running; }
  // The private port, for settings and diagnostics.
  QvI* Port() const { return port_; }
  // One line per stage change and frame ("fst150 -> fst170 at 12345 ms"), for failure messages.
  std::function<void(const std::string&)> OnTrace;

  static const vcl::TPropList& PublishedProperties();
  const vcl::TPropList& Properties() const override { return PublishedProperties(); }

 protected:
  void Notification(vcl::TComponent* AComponent, vcl::TOperation Operation) override;
  void cfWndProc(win::TMessage& Message) override;

 private:
  // A step stopped because a handler stopped the fax or freed the component: touch nothing.
  static constexpr int32_t kHalted = INT32_MIN;

  // ---- driving
  void ReceiveData(vcl::TObject* Sender, const void* DataPtr, uint32_t DataSize, uint32_t& DisplayHandle);
  void TimeOut(vcl::TObject* Sender);
  void SerialPortError(vcl::TObject* Sender, int32_t Error);
  void RunStep();
  void Fail(int32_t Code);
  // The modem sends HDLC frames, or is about to: a CR would go out as frame data.
  bool ModemInHdlcTransmit() const;
  // Closes the port and frees the file, page stream and image; pages received go under their
  // name. Returns the code of a failure to name them, 0 otherwise.
  int32_t cfFileInClose();
  int32_t StoreReceivedPages(const std::string& temp, const std::string& target);
  int32_t StartCommon(TFaxStage First);
  void ResetSession();

  // ---- stage machinery (UnitQvFax_Receive.cpp, UnitQvFax_Send.cpp)
  int32_t Step();
  bool Awaited(TFaxStage Stage) const;
  int32_t OnStageTimeout();
  int32_t TimeoutInitString();
  int32_t TimeoutFrame();
  int32_t TimeoutTrainingAnswer();
  int32_t TimeoutPageEndAnswer();
  void GoTo(TFaxStage Next);
  void Arm(uint32_t Ms);
  bool Has(const std::string& Text) const;
  int32_t FindText(const std::string& Text) const;
  int32_t Flush();
  int32_t Send(const std::string& Text);
  int32_t Send(const TBytes& Bytes);
  // Flush, go to Next (arming its time-out), send Command.
  int32_t Next(TFaxStage Next, const std::string& Command);
  int32_t NextFrame(TFaxStage Next, const TBytes& Frame);
  // Breaks off the modem's receive command with a lone CR, waits for its OK (or the time-out of
  // a modem that had already left the command), then sends Command and goes to Next.
  int32_t BreakOffThen(TFaxStage Next, const std::string& Command);
  int32_t StageAfterBreakOff();
  // A frame whose check failed ("ERROR" after "AT+FRH=3"): listen again, a few times at most,
  // then end with Exhausted.
  int32_t ListenAgain(TFaxStage Stage, int32_t Exhausted);
  // Fires OnFaxState; false when the handler stopped the fax or freed the component.
  bool Fire(TFaxState State, int32_t Param1 = 0, const std::string& Str = "");
  bool FireOnce(int Flag, TFaxState State, const std::string& Str = "");
  bool Progress(TFaxOperation Op, uint32_t Bytes, uint32_t Percent);
  std::optional<TFrame> CurrentFrame() const;
  void Trace(const std::string& Line);

  // receive stages
  int32_t Stage100();
  int32_t Stage102();
  int32_t Stage105();
  int32_t Stage110();
  int32_t Stage120();
  int32_t Stage130();
  int32_t Stage140();
  int32_t Stage150();
  int32_t Stage170();
  int32_t Stage180();
  int32_t Stage190();
  int32_t Stage200();
  int32_t StageWaitRecFile();
  int32_t StageRecFile();
  int32_t StageEndModulation();
  int32_t Stage210();
  int32_t Stage220();
  int32_t Stage230();
  int32_t Stage240();
  int32_t StorePage();
  int32_t AnswerRepeatedPageEnd(const TFrame& Frame);
  int32_t PageDataEnded();
  // send stages
  int32_t Stage500();
  int32_t Stage501();
  int32_t Stage502();
  int32_t Stage503();
  int32_t Stage505();
  int32_t Stage510();
  int32_t Stage530();
  int32_t Stage540();
  int32_t Stage550();
  int32_t Stage570();
  int32_t Stage580();
  int32_t Stage590();
  int32_t Stage600();
  int32_t Stage605();
  int32_t StageSendPage();
  int32_t Stage610();
  int32_t Stage620();
  int32_t Stage630();
  int32_t Stage640();
  int32_t Stage650();
  int32_t Stage660();
  int32_t Stage670();
  int32_t PreparePage();
  int32_t ConvertForReceiver();
  int32_t EndTraining306();

  // ---- state
  struct Run {
    TFaxStage stage = TFaxStage::fstIdle;  // current stage
    bool running = false;       // started, end message not handled yet
    bool starting = false;      // inside FaxSend / FaxReceive
    bool inFlight = false;      // started and not stopped yet
    bool success = false;       // ended after the last exchange
    bool stopRequested = false; // set by FaxStop
    bool timedOut = false;      // the step runs for a time-out
    bool stepTimedOut = false;  // the last step ran for a time-out
    bool writingText = false;   // inside OnFaxState(fsWritePageText)
    bool sending = false;       // this fax sends (else receives)
    bool allConfirmed = false;  // the MCF to the last page is in (sent and taken by our modem, or received)
    int retry = 0;              // shared retry counter of the receive side
    int64_t lastProgressMs = 0; // clock of the last page bytes moved (watchdogs)
    int64_t enteredMs = 0;      // clock when the current stage was entered
    int listenErrors = 0;       // damaged frames in a row
    int32_t failAfterDcn = 0;   // the fax ends with this code once its DCN is out (0: none)
    TFaxStage afterBreakOff = TFaxStage::fstIdle;  // where a break-off goes once the modem took it
    std::string afterBreakOffCommand;              // and the command it sends there
  } run_;
  struct Session {
    int rateIndex = 4;          // TBaudRate ordinal
    uint32_t caps = 0;          // 24-bit capability field of the last DIS or DCS
    bool fine = false;          // pages at 200 x 200 dpi
    bool frameSeen = false;     // DIS (send) or DCS (receive) of this negotiation seen
    std::array<bool, 3> once{}; // fsNegotiating, fsRemoteFaxID, fsBPSRate reported
    bool trainingBad = false;   // result of the training check
    int trainingTries = 0;      // DCS and training sent without an answer we can use
    int resends = 0;            // times the current page was sent again after RTN
  } session_;
  struct Page {
    uint32_t counter = 0;       // pages of this fax so far
    uint32_t bytes = 0;         // bytes of the current page so far
    uint32_t current = 0;       // page of the file being sent
    uint32_t last = 0;          // last page of the file to send
    int endCode = 3;            // 1 EOM, 2 MPS, 3 EOP after the current page
    bool lastReceived = false;  // the sender's page-end command was EOP
    bool eom = false;           // the receive side answered EOM: negotiate again after MCF
    int realign = -1;           // realign divisor of the received page, -1 none
    size_t sent = 0;            // bytes of the page stream written
    bool fineSent = false;      // resolution of the page just sent
    uint32_t sentPage = 0;      // page of the file whose page-end command is out
    int pageEndTries = 0;       // page-end commands sent again without an answer
    bool mcfRepeat = false;     // listening for a page-end command repeated after our MCF
    int mcfRepeats = 0;         // MCFs sent again for one page
  } page_;
  enum OnceFlag { kOnceNegotiating, kOnceRemoteId, kOnceRate };

  UnitQvPhone::QvPhone* linkedTo_ = nullptr;
  std::string initString_;
  std::string faxID_;
  std::unique_ptr<vcl::TFont> font_;
  QvI* port_ = nullptr;  // owned through the component tree
  std::unique_ptr<UnitQvCommon::TQvFileStream> file_;  // the TIFF file (or the file receiving)
  vcl::Owned<UnitQvTiff::TFaxGraphic> image_;          // page being prepared or received
  std::unique_ptr<vcl::TMemoryStream> pageStream_;     // sent page data; received page bytes in rxPage_
  TBytes rxPage_;                                      // received page data, unstuffed
  DleUnstuffer unstuffer_;
  std::string rxFileName_;   // where received pages go once the fax ends
  std::string rxTempName_;   // the file receiving them meanwhile
  std::shared_ptr<bool> alive_;  // false once the destructor ran
  // Changes when a fax starts or stops: a step that called a handler goes on only while it is
  // still the same fax, so a fax stopped and started again inside a handler is never touched by
  // the old one's step.
  uint64_t generation_ = 0;
};

// Puts QvFax on the palette page "Vaskon".
void Register();

}  // namespace UnitQvFax
