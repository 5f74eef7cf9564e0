// Fax engine component: start and stop, the end message, the port glue and the step switch.
#include "fax/UnitQvFax.h"

#include "fax/UnitQvFax_Stages.h"

#include <algorithm>
#include <cctype>

#include "vcl/Dialogs.h"
#include "win/Clock.h"
#include "win/Errors.h"
#include "win/Files.h"
#include "win/MsgLoop.h"

namespace UnitQvFax {

namespace {

constexpr uint32_t kHistorySize = 3072;
// Page data the port may hold ahead of the modem: the most a port takes, 4.5 s at 14400 bit/s, so
// other work on the message loop (a host's handler, many lines) does not starve the modem mid-row.
constexpr uint32_t kSendAheadBytes = 8192;
constexpr int32_t kFontSize = 18;
// Text on a page is measured in the page's own pixels: 18 points at 200 dpi.
constexpr int32_t kPageDpi = 200;

bool HasTiffExtension(const std::string& name) {
  // Only the part after the last dot counts, in either case: "in.Tiff" passes, "in.tif.bak" does
  // not.
  auto dot = name.find_last_of('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::toupper(c); });
  return ext == ".TIF" || ext == ".TIFF";
}

// The folder a file name lies in.
std::string FolderOf(const std::string& name) {
  auto slash = name.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : name.substr(0, slash);
}


}  // namespace

const char* StageName(TFaxStage Stage) {
  if (const TStageRow* row = RowOf(Stage)) return row->Name;
  return Stage == TFaxStage::fstIdle ? "fstIdle" : "fst?";
}

// ---------------------------------------------------------------------------------------------
// Life cycle and properties

QvFax::QvFax(vcl::TComponent* AOwner)
    : TComponentVCL(AOwner), font_(std::make_unique<vcl::TFont>()), alive_(std::make_shared<bool>(true)) {
  font_->SetColor(vcl::clBlack);
  font_->SetSize(kFontSize);
  port_ = vcl::Create<QvI>(this);
  port_->BufferIn()->SetSize(kHistorySize);
  port_->BufferIn()->SetEnabled(true);
  port_->cfSetMaxSendSize(kSendAheadBytes);
  port_->OnReceiveData = [this](vcl::TObject* s, const void* d, uint32_t n, uint32_t& h) { ReceiveData(s, d, n, h); };
  port_->OnError = [this](vcl::TObject* s, int32_t e) { SerialPortError(s, e); };
  port_->SetOnTimer([this](vcl::TObject* s) { TimeOut(s); });
}

QvFax::~QvFax() {
  // Stops while the members still exist. The flag is cleared afterwards, which tells any function
  // further up the call stack that the object is gone.
  FaxStop();
  *alive_ = false;
  // The port is owned and freed with the component tree.
}

void QvFax::SetLinkedTo(UnitQvPhone::QvPhone* Value) {
  if (Value == linkedTo_) return;
  linkedTo_ = Value;
  // Asks the phone to announce its destruction, so that Notification can clear the pointer before
  // it dangles.
  if (Value) Value->FreeNotification(this);
}

void QvFax::Notification(vcl::TComponent* AComponent, vcl::TOperation Operation) {
  TComponentVCL::Notification(AComponent, Operation);
  if (Operation == vcl::opRemove && AComponent == linkedTo_) linkedTo_ = nullptr;
}

void QvFax::cfSetFaxID(const std::string& Value) {
  // The identity goes into frames as it stands: only printable ASCII keeps them well formed.
  if (!ValidFaxID(Value)) {
    vcl::ShowMessage("Value must not be greater than 20 characters.");
    return;
  }
  faxID_ = Value;
}

const vcl::TPropList& QvFax::PublishedProperties() {
  static const vcl::TPropList list = vcl::TPropList(TComponentVCL::PublishedProperties())
                                         .Component("LinkedTo", &QvFax::LinkedTo, &QvFax::SetLinkedTo)
                                         .String("InitString", &QvFax::InitString, &QvFax::SetInitString)
                                         .String("FaxID", &QvFax::FaxID, &QvFax::cfSetFaxID)
                                         .Object("Font", &QvFax::Font);
  return list;
}

// ---------------------------------------------------------------------------------------------
// Start and stop

void QvFax::ResetSession() {
  session_ = Session{};
  page_ = Page{};
  run_.timedOut = run_.stopRequested = run_.writingText = run_.success = run_.allConfirmed = false;
  run_.retry = 0;
  run_.listenErrors = 0;
  run_.failAfterDcn = 0;
  rxPage_.clear();
  unstuffer_.Reset();
}

int32_t QvFax::StartCommon(TFaxStage First) {
  ++generation_;
  port_->cfSetLinkedTo(linkedTo_);
  if (!port_->IsOpened())
    if (int32_t code = port_->Open(); code != 0) return code;
  run_.stage = First;
  run_.lastProgressMs = win::NowMs();
  port_->cfSetMonitorReceiveData(true);
  auto alive = alive_;
  if (!Fire(TFaxState::fsInitializing)) return *alive ? -1 : kHalted;
  port_->cfSetTimeEnabled(true);
  int32_t code = cfFaxingTimer();
  if (code == kHalted) return *alive ? -1 : kHalted;
  return code;
}

int32_t QvFax::FaxReceive(const std::string& FileName) {
  if (run_.starting || run_.running) return 302;
  run_.starting = true;
  cfFileInClose();
  auto refuse = [this](int32_t code) {
    if (code == kHalted) return -1;  // freed inside fsInitializing: nothing to touch
    FaxStop();
    run_.starting = false;
    return code;
  };
  if (!HasTiffExtension(FileName)) return refuse(401);
  if (!linkedTo_) return refuse(313);
  ResetSession();
  run_.sending = false;
  // Pages go to a new file beside the target; it takes the target's name when the fax ends,
  // so an existing file of that name is never truncated or replaced.
  if (win::FileExists(FileName)) {
    int32_t code = static_cast<int32_t>(win::ERROR_FILE_EXISTS);
    UnitQvCommon::gfWindowsErrorTreat(code);
    return refuse(code);
  }
  win::FileRemoveLeftovers(FolderOf(FileName));
  win::HANDLE temp = win::FileCreateTemp(FileName, rxTempName_);
  int32_t error = 0;
  file_ = std::make_unique<UnitQvCommon::TQvFileStream>(temp, rxTempName_, error);
  if (error != 0) {
    rxTempName_.clear();
    return refuse(error);
  }
  file_->DeleteIfEmpty = true;
  rxFileName_ = FileName;
  image_ = vcl::MakeOwned<UnitQvTiff::TFaxGraphic>();
  auto alive = alive_;
  int32_t code = StartCommon(TFaxStage::fst100);
  if (!*alive) return code == kHalted ? -1 : code;
  if (code != 0) return refuse(code);
  run_.starting = false;
  run_.success = false;
  run_.running = run_.inFlight = true;
  return 0;
}

int32_t QvFax::FaxSend(const std::string& FileName, uint32_t FromPage, int32_t ToPage) {
  if (run_.starting || run_.running) return 302;
  run_.starting = true;
  cfFileInClose();
  auto refuse = [this](int32_t code) {
    if (code == kHalted) return -1;
    FaxStop();
    run_.starting = false;
    return code;
  };
  if (!HasTiffExtension(FileName)) return refuse(401);
  if (FromPage < 1 || ToPage == 0 || ToPage < -1 || (ToPage != -1 && static_cast<uint32_t>(ToPage) < FromPage))
    return refuse(-10);
  if (!linkedTo_) return refuse(313);
  int32_t error = 0;
  file_ = std::make_unique<UnitQvCommon::TQvFileStream>(FileName, win::fmOpenRead | win::fmShareDenyWrite, error);
  if (error != 0) return refuse(error);
  image_ = vcl::MakeOwned<UnitQvTiff::TFaxGraphic>();
  uint32_t count = 0;
  file_->SetPosition(0);
  // A FromPage beyond the last page is refused here (-10), before the call is used; a file with
  // no page at all is 431, whatever its range.
  int32_t valid = image_->ValidateTIFF(*file_, count, FromPage, ToPage);
  if (count == 0 && (valid == 0 || valid == -10)) return refuse(431);
  if (valid != 0) return refuse(valid);
  ResetSession();
  run_.sending = true;
  page_.last = ToPage != -1 && static_cast<uint32_t>(ToPage) < count ? static_cast<uint32_t>(ToPage) : count;
  page_.current = FromPage;
  auto alive = alive_;
  int32_t code = StartCommon(TFaxStage::fst500);
  if (!*alive) return code == kHalted ? -1 : code;
  if (code != 0) return refuse(code);
  run_.starting = false;
  run_.success = false;
  run_.running = run_.inFlight = true;
  return 0;
}

void QvFax::FaxStop() {
  // Only the first stop of a started fax ends it: one end message per fax, also when a handler
  // stops the fax and the failure path stops it again.
  const bool ending = run_.inFlight;
  run_.inFlight = false;
  if (ending) ++generation_;
  run_.stage = TFaxStage::fstIdle;
  port_->cfSetMonitorReceiveData(false);
  port_->cfSetTimeEnabled(false);
  run_.stopRequested = true;
  if (ending && port_->IsOpened() && !IsDestroying()) port_->SendString(std::string(1, CR));
  // A fax whose pages cannot take their name is no success: the host hears why, and the trace
  // says where the pages are.
  const int32_t storing = cfFileInClose();
  if (!ending) return;
  const bool unstored = storing != 0 && run_.success;
  if (unstored) run_.success = false;
  if (OnFaxState && !IsDestroying())
    win::PostMessage(WindowHandle, WM_FAXDONE, run_.success ? 0 : 1, 0);  // running stays set
  else
    run_.running = false;
  if (unstored && OnFaxState && !IsDestroying()) {
    auto handler = OnFaxState;
    handler(this, TFaxState::fsError, storing, "");
  }
}

int32_t QvFax::cfFileInClose() {
  if (port_->IsOpened()) port_->Close();
  const bool keepPages = file_ && !rxTempName_.empty() && file_->Size() > 0;
  file_.reset();
  int32_t storing = keepPages ? StoreReceivedPages(rxTempName_, rxFileName_) : 0;
  rxTempName_.clear();
  pageStream_.reset();
  image_.reset();
  rxPage_.clear();
  return storing;
}

// Gives the received pages in Temp the name asked for. Should that fail (a file of that name
// appeared meanwhile, or the folder refuses it), they go to the first free name Target.rx<n>.part
// beside it, which no clean-up of temporary files touches. Traces where the pages are and returns
// the library code of the failure, 0 once they stand under Target.
int32_t QvFax::StoreReceivedPages(const std::string& temp, const std::string& target) {
  if (win::FilePlaceFinished(temp, target, 0)) {
    Trace("received pages stored in " + target);
    return 0;
  }
  int32_t code = static_cast<int32_t>(win::GetLastError());
  const std::string why = target + " not stored (" + std::to_string(code) + ")";
  UnitQvCommon::gfWindowsErrorTreat(code);
  for (int n = 0; n < 100; ++n) {
    std::string kept = target + ".rx" + std::to_string(n) + ".part";
    if (win::FilePlaceFinished(temp, kept, 0)) {
      Trace("received pages kept in " + kept + ": " + why);
      return code;
    }
    if (win::GetLastError() != win::ERROR_ALREADY_EXISTS) break;
  }
  Trace("received pages left in " + temp + ": " + why);
  return code;
}

int32_t QvFax::FaxSendWriteText(uint32_t X, uint32_t Y, const std::string& Text) {
  // Text can be drawn only while a page is being prepared, when writingText is set and the image
  // has content.
  if (!run_.writingText || !image_ || image_->IsEmpty()) return -1;
  if (Text.empty()) return 0;
  vcl::TCanvas* canvas = image_->Canvas;
  if (!canvas) return -1;
  canvas->Font()->Assign(font_.get());
  canvas->Font()->SetPixelsPerInch(kPageDpi);
  // The size is set again after the resolution, because points become pixels through it: 18 points
  // at 200 dpi are 18 * 200 / 72 = 50 pixels.
  canvas->Font()->SetSize(font_->Size());
  canvas->TextOut(static_cast<int32_t>(X), static_cast<int32_t>(Y), Text);
  return 0;
}

void QvFax::cfWndProc(win::TMessage& Message) {
  if (Message.Msg != WM_FAXDONE) {
    Message.Result = win::DefWindowProc(WindowHandle, Message.Msg, Message.WParam, Message.LParam);
    return;
  }
  // Cleared before the handler is called, so the handler can start the next fax itself.
  run_.running = false;
  if (OnFaxState && !IsDestroying()) {
    // Calls a copy, because the handler may replace OnFaxState or free the component while it
    // runs.
    auto handler = OnFaxState;
    handler(this, TFaxState::fsFaxDone, static_cast<int32_t>(Message.WParam), "");
  }
}

// ---------------------------------------------------------------------------------------------
// Driving: one step per chunk or time-out

void QvFax::RunStep() {
  auto alive = alive_;
  int32_t code = cfFaxingTimer();
  // A freed component, a stop by a handler and normal progress all end here; only a real failure
  // code goes on to Fail.
  if (!*alive || code == kHalted || code == 0) return;
  Fail(code);
}

void QvFax::Fail(int32_t Code) {
  auto alive = alive_;
  if (run_.allConfirmed) {
    // Every page is confirmed: what is left (DCN) is a courtesy. A far end that hangs up as soon
    // as it has the pages, or a line that goes now, leaves a fax that was sent.
    Trace("ends after the last page was confirmed (" + std::to_string(Code) + ")");
    run_.success = true;
    FaxStop();
    return;
  }
  if (run_.failAfterDcn != 0) {
    Code = run_.failAfterDcn;  // the goodbye itself failed: the fax ends as it was going to
  } else if (!run_.stepTimedOut && port_->IsOpened() && ModemInHdlcTransmit()) {
    // A CR now would be frame data to the modem and the far end would get no answer: finish with
    // DCN, the end of a call both stations know, then stop with the code.
    Trace("fails with " + std::to_string(Code) + " after a DCN");
    run_.failAfterDcn = Code;
    GoTo(TFaxStage::fst660);  // the modem's CONNECT for the frame, then DCN
    if (Awaited(TFaxStage::fst660)) RunStep();
    return;
  }
  Trace("fails with " + std::to_string(Code));
  FaxStop();
  if (!*alive) return;
  if (OnFaxState && !IsDestroying()) {
    auto handler = OnFaxState;
    handler(this, TFaxState::fsError, Code, "");
  }
}

bool QvFax::ModemInHdlcTransmit() const {
  using enum TFaxStage;
  switch (run_.stage) {
    case fst130:  // a non-final frame sent: the modem waits for the next
    case fst220:  // "AT+FTH=3" sent
    case fst530:
    case fst540:
    case fst630:
      return true;
    default:
      return false;
  }
}

void QvFax::ReceiveData(vcl::TObject*, const void*, uint32_t, uint32_t& DisplayHandle) {
  DisplayHandle = 0;
  RunStep();
}

void QvFax::TimeOut(vcl::TObject*) {
  // Only marks the event; cfFaxingTimer takes the flag back and chooses the time-out path.
  run_.timedOut = true;
  RunStep();
}

void QvFax::SerialPortError(vcl::TObject*, int32_t Error) {
  if (run_.stage == TFaxStage::fstIdle) return;
  Fail(Error);
}

int32_t QvFax::cfFaxingTimer() {
  run_.stepTimedOut = run_.timedOut;
  if (run_.timedOut) {
    run_.timedOut = false;
    if (run_.stage == TFaxStage::fstIdle) return 0;
    return OnStageTimeout();
  }
  if (run_.stage == TFaxStage::fstIdle) return 0;
  // A stream that never ends (a carrier that never drops) keeps the time-out from firing.
  const TStageRow* row = RowOf(run_.stage);
  if (row && row->MaxStayMs && win::NowMs() - run_.enteredMs > row->MaxStayMs) {
    Trace(std::string("too long in ") + StageName(run_.stage));
    return 301;
  }
  if (!Awaited(run_.stage)) return 0;
  return Step();
}

int32_t QvFax::Step() {
  const TStageRow* row = RowOf(run_.stage);
  return row ? (this->*row->Step)() : 0;
}

// ---------------------------------------------------------------------------------------------
// Stage table, transitions and time-outs

const TStageRow* RowOf(TFaxStage Stage) {
  // Searches both directions' tables. A stage found in neither gets a null pointer, which the
  // callers take as no time limits and no text to wait for.
  for (auto table : {ReceiveStages(), SendStages()})
    for (const auto& row : table)
      if (row.Stage == Stage) return &row;
  return nullptr;
}

bool QvFax::Awaited(TFaxStage Stage) const {
  const TStageRow* row = RowOf(Stage);
  if (!row || !row->WaitsFor[0]) return true;  // runs on every chunk
  uint32_t from = 0;
  if (row->ReadsFrame) {
    if (auto frame = CurrentFrame()) from = static_cast<uint32_t>(frame->End);
    else if (port_->BufferIn()->FindData(0, &kAddress, 1, true) >= 0) return false;  // still arriving
  }
  for (const char* text : row->WaitsFor)
    if (text && port_->BufferIn()->FindString(from, text, true) >= 0) return true;
  return false;
}

void QvFax::GoTo(TFaxStage NextStage) {
  // The time of entry changes only with the stage, so going to the same stage again restarts its
  // time-out but does not extend its longest stay.
  if (NextStage != run_.stage) {
    Trace(std::string(StageName(run_.stage)) + " -> " + StageName(NextStage));
    run_.enteredMs = win::NowMs();
  }
  run_.stage = NextStage;
  if (const TStageRow* row = RowOf(NextStage)) Arm(row->TimeoutMs);
}

int32_t QvFax::OnStageTimeout() {
  const TStageRow* row = RowOf(run_.stage);
  if (row && row->OnTimeout == &QvFax::StageSendPage) return StageSendPage();  // the page loop's pacing tick
  Trace(std::string("time-out in ") + StageName(run_.stage));
  return row && row->OnTimeout ? (this->*row->OnTimeout)() : 301;
}

int32_t QvFax::TimeoutInitString() { return initString_.empty() ? 301 : 303; }

int32_t QvFax::TimeoutFrame() {
  using enum TFaxStage;
  // No frame: break off the receive command and answer again, at most three times.
  if (int32_t code = Send(std::string(1, CR)); code != 0) return code;
  if (run_.retry == 0) return 301;
  --run_.retry;
  if (int32_t code = Flush(); code != 0) return code;
  GoTo(fst110);
  Arm(6000);
  return Awaited(fst110) ? Stage110() : 0;
}

int32_t QvFax::TimeoutTrainingAnswer() {
  // No answer to the training: break off the receive command and send DCS and the training
  // again, at most three times.
  if (++session_.trainingTries > 3) return 301;
  return BreakOffThen(TFaxStage::fst530, "AT+FTH=3\r");
}

int32_t QvFax::TimeoutPageEndAnswer() {
  // No answer to the page-end command: break off the receive command and repeat it.
  if (++page_.pageEndTries > 3) return 301;
  return BreakOffThen(TFaxStage::fst630, "AT+FTH=3\r");
}

// ---------------------------------------------------------------------------------------------
// Helpers of the stages

bool QvFax::Has(const std::string& Text) const { return FindText(Text) >= 0; }

int32_t QvFax::FindText(const std::string& Text) const { return port_->BufferIn()->FindString(0, Text, true); }

int32_t QvFax::Flush() { return port_->FlushBuffers(true, true); }

int32_t QvFax::Send(const std::string& Text) { return port_->SendString(Text); }

int32_t QvFax::Send(const TBytes& Bytes) {
  return port_->SendData(Bytes.data(), static_cast<uint32_t>(Bytes.size()));
}

int32_t QvFax::Next(TFaxStage NextStage, const std::string& Command) {
  // Flushed before the command goes out, so that old input is not taken for its answer. The stage
  // is changed before sending, because the reply is handled by whichever stage is current. If the
  // flush fails, the stage stays as it was.
  if (int32_t code = Flush(); code != 0) return code;
  GoTo(NextStage);
  return Send(Command);
}

int32_t QvFax::NextFrame(TFaxStage NextStage, const TBytes& Frame) {
  if (int32_t code = Flush(); code != 0) return code;
  GoTo(NextStage);
  Trace("sends " + DescribeBytes(Frame.data(), Frame.size()));
  return Send(Frame);
}

int32_t QvFax::BreakOffThen(TFaxStage NextStage, const std::string& Command) {
  // The command must not go out with the CR: a modem still receiving takes the whole write as
  // the break-off, answers OK and drops the command.
  if (int32_t code = Flush(); code != 0) return code;
  run_.afterBreakOff = NextStage;
  run_.afterBreakOffCommand = Command;
  GoTo(TFaxStage::fst_exec_at_command);
  return Send(std::string(1, CR));
}

int32_t QvFax::StageAfterBreakOff() { return Next(run_.afterBreakOff, run_.afterBreakOffCommand); }

int32_t QvFax::ListenAgain(TFaxStage Stage, int32_t Exhausted) {
  if (++run_.listenErrors > 3) return Exhausted;
  return Next(Stage, "AT+FRH=3\r");
}

void QvFax::Arm(uint32_t Ms) {
  port_->cfSetTimeOutInterval(Ms);
  // Restarting gives the new interval its full length from this moment.
  port_->TimerRestart();
}

std::optional<TFrame> QvFax::CurrentFrame() const {
  auto* in = port_->BufferIn();
  // Searches the history afresh on each call and removes nothing from it, so the same frame is
  // found again until the buffer is flushed.
  auto frame = FindFrame(in->Buffer, in->Used());
  return frame;
}

bool QvFax::Fire(TFaxState State, int32_t Param1, const std::string& Str) {
  if (!OnFaxState || IsDestroying()) return true;
  auto alive = alive_;
  const uint64_t generation = generation_;
  auto handler = OnFaxState;
  handler(this, State, Param1, Str);
  return *alive && !run_.stopRequested && generation_ == generation;
}

bool QvFax::FireOnce(int Flag, TFaxState State, const std::string& Str) {
  if (session_.once[Flag]) return true;
  // Set before the call, because the handler may free the component. The marks last until the next
  // ResetSession.
  session_.once[Flag] = true;
  return Fire(State, 0, Str);
}

bool QvFax::Progress(TFaxOperation Op, uint32_t Bytes, uint32_t Percent) {
  if (!OnPageProgress || IsDestroying()) return true;
  auto alive = alive_;
  const uint64_t generation = generation_;
  auto handler = OnPageProgress;
  handler(this, Op, page_.counter, Bytes, Percent);
  return *alive && !run_.stopRequested && generation_ == generation;
}

void QvFax::Trace(const std::string& Line) {
  if (OnTrace) OnTrace(std::to_string(win::NowMs()) + " " + Line);
}

void Register() {
  vcl::RegisterClass<QvFax>();
  vcl::RegisterComponents("Vaskon", {&QvFax::StaticClass()});
}

}  // namespace UnitQvFax
