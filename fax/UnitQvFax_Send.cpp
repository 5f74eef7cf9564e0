// Fax send stages: the calling station, from "AT" to the modem's "OK" after DCN.
#include <algorithm>

#include "fax/UnitQvFax.h"
#include "fax/UnitQvFax_Stages.h"
#include "win/Clock.h"

namespace UnitQvFax {

using enum TFaxStage;

namespace {

// Post-page commands, DCS and training sent again without a usable answer before giving up.
constexpr int kMaxRepeats = 3;
// Times one page is sent again after the receiver rejected it (RTN).
constexpr int kMaxResends = 2;
// No room for page data in the port for this long ends the fax with 506, as a stalled write does.
constexpr int64_t kSendStallMs = 10000;
// Bytes the modem and the channel may still hold when the page's DLE ETX is written.
constexpr uint64_t kBufferedBytes = 16384;

}  // namespace

std::span<const TStageRow> SendStages() {
  static constexpr TStageRow kRows[] = {
      // runs inside FaxSend
      {.Stage = fst500, .Name = "fst500", .Step = &QvFax::Stage500},
      // the answer to "AT", not just its echo
      {.Stage = fst501, .Name = "fst501", .Step = &QvFax::Stage501, .WaitsFor = {"OK", "ERROR"}},
      // "ATX3"
      {.Stage = fst502, .Name = "fst502", .Step = &QvFax::Stage502, .WaitsFor = {"OK", "ERROR"}},
      // InitString
      {.Stage = fst503,
       .Name = "fst503",
       .Step = &QvFax::Stage503,
       .WaitsFor = {"OK", "ERROR"},
       .OnTimeout = &QvFax::TimeoutInitString},
      // "AT+FCLASS=1"
      {.Stage = fst505, .Name = "fst505", .Step = &QvFax::Stage505, .WaitsFor = {"OK", "ERROR"}},
      // the receiver's frames after "ATD"
      {.Stage = fst510,
       .Name = "fst510",
       .Step = &QvFax::Stage510,
       .WaitsFor = {"OK", "ERROR"},
       .TimeoutMs = 30000,
       .ReadsFrame = true},
      // "AT+FTH=3" for TSI
      {.Stage = fst530, .Name = "fst530", .Step = &QvFax::Stage530, .WaitsFor = {"CONNECT", nullptr}},
      // TSI sent, more frames
      {.Stage = fst540, .Name = "fst540", .Step = &QvFax::Stage540, .WaitsFor = {"CONNECT", nullptr}},
      // DCS sent
      {.Stage = fst550, .Name = "fst550", .Step = &QvFax::Stage550, .WaitsFor = {"OK", nullptr}},
      // "AT+FTS=8"
      {.Stage = fst570, .Name = "fst570", .Step = &QvFax::Stage570, .WaitsFor = {"OK", nullptr}},
      // "AT+FTM=" for the training check
      {.Stage = fst580, .Name = "fst580", .Step = &QvFax::Stage580, .WaitsFor = {"CONNECT", nullptr}},
      // training check sent
      {.Stage = fst590, .Name = "fst590", .Step = &QvFax::Stage590, .WaitsFor = {"OK", nullptr}},
      // the training answer
      {.Stage = fst600,
       .Name = "fst600",
       .Step = &QvFax::Stage600,
       .WaitsFor = {"OK", "ERROR"},
       .ReadsFrame = true,
       .OnTimeout = &QvFax::TimeoutTrainingAnswer},
      // "AT+FTM=" for the page
      {.Stage = fst605, .Name = "fst605", .Step = &QvFax::Stage605, .WaitsFor = {"CONNECT", nullptr}},
      // paced by the port's room
      {.Stage = fstSendPage,
       .Name = "fstSendPage",
       .Step = &QvFax::StageSendPage,
       .TimeoutMs = 50,
       .OnTimeout = &QvFax::StageSendPage},
      // page data sent
      {.Stage = fst610, .Name = "fst610", .Step = &QvFax::Stage610, .WaitsFor = {"OK", nullptr}, .TimeoutMs = 6000},
      // "AT+FTS=8"
      {.Stage = fst620, .Name = "fst620", .Step = &QvFax::Stage620, .WaitsFor = {"OK", nullptr}},
      // "AT+FTH=3" for the page-end command
      {.Stage = fst630, .Name = "fst630", .Step = &QvFax::Stage630, .WaitsFor = {"CONNECT", nullptr}},
      // page-end command sent
      {.Stage = fst640, .Name = "fst640", .Step = &QvFax::Stage640, .WaitsFor = {"OK", nullptr}},
      // the receiver's answer to it
      {.Stage = fst650,
       .Name = "fst650",
       .Step = &QvFax::Stage650,
       .WaitsFor = {"OK", "ERROR"},
       .ReadsFrame = true,
       .OnTimeout = &QvFax::TimeoutPageEndAnswer},
      // "AT+FTH=3" for DCN
      {.Stage = fst660, .Name = "fst660", .Step = &QvFax::Stage660, .WaitsFor = {"CONNECT", nullptr}},
      // DCN sent
      {.Stage = fst670, .Name = "fst670", .Step = &QvFax::Stage670, .WaitsFor = {"OK", nullptr}},
      // a receive command broken off
      {.Stage = fst_exec_at_command,
       .Name = "fst_exec_at_command",
       .Step = &QvFax::StageAfterBreakOff,
       .WaitsFor = {"OK", "ERROR"},
       .OnTimeout = &QvFax::StageAfterBreakOff},
  };
  return kRows;
}

// --- initialisation and call ------------------------------------------------------------------

int32_t QvFax::Stage500() { return Next(fst501, "AT\r"); }

int32_t QvFax::Stage501() { return Next(fst502, "ATX3\r"); }

int32_t QvFax::Stage502() { return Next(fst503, (initString_.empty() ? std::string("AT") : initString_) + CR); }

int32_t QvFax::Stage503() {
  if (!Has(kOK) && !initString_.empty()) return 303;
  return Next(fst505, "AT+FCLASS=1\r");
}

int32_t QvFax::Stage505() {
  if (!Has(kOK)) return 304;
  if (!Fire(TFaxState::fsConnecting)) return kHalted;
  session_.once[kOnceNegotiating] = session_.once[kOnceRemoteId] = false;
  return Next(fst510, "ATD\r");
}

// --- phase B: the receiver's identity and capabilities ----------------------------------------

int32_t QvFax::Stage510() {
  auto frame = CurrentFrame();
  if (!frame && Has(kERROR)) return ListenAgain(fst510, 305);  // damaged: the receiver repeats it
  if (!FireOnce(kOnceNegotiating, TFaxState::fsNegotiating)) return kHalted;
  if (!frame) return 312;
  run_.listenErrors = 0;
  Trace("frame " + DescribeFrame(*frame));
  if (frame->Fcf == static_cast<uint8_t>(TFcf::DIS)) {
    session_.frameSeen = true;
    session_.caps = CapabilityField(frame->Fif);
    session_.rateIndex = RateFromDis(RateField(session_.caps));
  } else if (frame->Fcf == static_cast<uint8_t>(TFcf::CSI)) {
    if (!Fire(TFaxState::fsRemoteFaxID, 0, ReadIdentity(frame->Fif))) return kHalted;
  } else if (frame->Is(TFcf::DCN)) {
    return 311;
  }
  if (!frame->Final()) return Next(fst510, "AT+FRH=3\r");
  if (!session_.frameSeen) return 305;
  session_.once[kOnceNegotiating] = session_.once[kOnceRemoteId] = false;
  return Next(fst530, "AT+FTH=3\r");
}

int32_t QvFax::Stage530() {
  if (int32_t code = NextFrame(fst540, FrameIdentity(true, BuildIdentity(faxID_))); code != 0) return code;
  return PreparePage();
}

int32_t QvFax::Stage540() {
  if (int32_t code = Flush(); code != 0) return code;
  const auto needs = NeedsFromDis(session_.caps, session_.fine);
  const auto caps = BuildDcsCaps(session_.rateIndex, session_.fine, needs.MinScanMs);
  if (!Fire(TFaxState::fsBPSRate, 0, kRates[session_.rateIndex].Name)) return kHalted;
  return NextFrame(fst550, FrameDcs(caps));
}

// --- training ---------------------------------------------------------------------------------

int32_t QvFax::Stage550() { return Next(fst570, "AT+FTS=8\r"); }

int32_t QvFax::Stage570() { return Next(fst580, CmdFtm(session_.rateIndex, true)); }

int32_t QvFax::Stage580() {
  if (!Fire(TFaxState::fsTraining)) return kHalted;
  if (int32_t code = Flush(); code != 0) return code;
  TBytes zeros(size_t{TcfBlockCount(session_.rateIndex)} * 10, 0);
  if (int32_t code = Send(zeros); code != 0) return code;
  GoTo(fst590);
  return Send(kDleEtx);
}

int32_t QvFax::Stage590() { return Next(fst600, "AT+FRH=3\r"); }

int32_t QvFax::Stage600() {
  auto frame = CurrentFrame();
  if (frame) Trace("frame " + DescribeFrame(*frame));
  if (frame && frame->Fcf == static_cast<uint8_t>(TFcf::FTT)) {
    if (!Fire(TFaxState::fsTrainingFailed)) return kHalted;
    if (!Fire(TFaxState::fsNegotiating)) return kHalted;
    int lower = NextLowerRate(session_.rateIndex);
    if (lower < 0) return EndTraining306();
    session_.rateIndex = lower;
    return Next(fst530, "AT+FTH=3\r");
  }
  if (frame && frame->Is(TFcf::DCN)) return 311;
  if (frame && frame->Is(TFcf::CFR)) {
    session_.trainingTries = 0;
    return Next(fst605, CmdFtm(session_.rateIndex, false));
  }
  // Only CFR confirms the training: no answer, a damaged one or another frame sends DCS and the
  // training again.
  if (++session_.trainingTries > kMaxRepeats) return 305;
  return Next(fst530, "AT+FTH=3\r");
}

int32_t QvFax::EndTraining306() {
  // No lower rate: say goodbye properly, then end with "All attempts to train failed.".
  run_.failAfterDcn = 306;
  return Next(fst660, "AT+FTH=3\r");
}

// --- pages ------------------------------------------------------------------------------------

int32_t QvFax::Stage605() {
  if (int32_t code = Flush(); code != 0) return code;
  ++page_.counter;
  page_.bytes = 0;
  page_.sent = 0;
  page_.fineSent = session_.fine;
  run_.lastProgressMs = win::NowMs();
  GoTo(fstSendPage);
  if (!Fire(TFaxState::fsSendPageBegin, static_cast<int32_t>(page_.counter))) return kHalted;
  if (!Progress(TFaxOperation::foPageSending, 0, 0)) return kHalted;
  return StageSendPage();
}

int32_t QvFax::StageSendPage() {
  const size_t size = static_cast<size_t>(pageStream_->Size());
  const auto* data = static_cast<const uint8_t*>(pageStream_->Memory());
  // Pieces go out while the port has room; without room the step returns and the port's next
  // tick goes on, so the thread never spins and FaxStop can always run.
  for (int piece = 0; piece < 8 && page_.sent < size; ++piece) {
    uint32_t room = port_->OutFreeSpace();
    if (room == 0) break;
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(room, size - page_.sent));
    if (int32_t code = port_->SendData(data + page_.sent, n); code != 0) return code;
    page_.sent += n;
    page_.bytes += n;
    run_.lastProgressMs = win::NowMs();
    const uint32_t percent =
        page_.sent < size ? static_cast<uint32_t>(uint64_t{page_.bytes} * 100 / size) : 100;
    if (!Progress(TFaxOperation::foPageSending, page_.bytes, percent)) return kHalted;
  }
  if (page_.sent < size) {
    if (win::NowMs() - run_.lastProgressMs > kSendStallMs) return 506;
    Arm(RowOf(fstSendPage)->TimeoutMs);
    return 0;
  }
  GoTo(fst610);
  // The modem answers once the buffered data are on the line: allow for what it may still hold.
  Arm(static_cast<uint32_t>(6000 + kBufferedBytes * 8000 / kRates[session_.rateIndex].BitsPerSecond));
  return Send(kDleEtx);
}

int32_t QvFax::Stage610() { return Next(fst620, "AT+FTS=8\r"); }

int32_t QvFax::Stage620() {
  if (int32_t code = Next(fst630, "AT+FTH=3\r"); code != 0) return code;
  page_.pageEndTries = 0;
  page_.sentPage = page_.current;
  if (page_.current >= page_.last) {
    page_.endCode = 3;
    return 0;
  }
  ++page_.current;
  if (int32_t code = PreparePage(); code != 0) return code;
  page_.endCode = session_.fine == page_.fineSent ? 2 : 1;
  return 0;
}

int32_t QvFax::Stage630() {
  return NextFrame(fst640, FramePageEnd(page_.endCode));
}

int32_t QvFax::Stage640() { return Next(fst650, "AT+FRH=3\r"); }

int32_t QvFax::Stage650() {
  auto frame = CurrentFrame();
  if (frame) Trace("frame " + DescribeFrame(*frame));
  if (!frame || frame->Is(TFcf::CRP)) {
    // Nothing usable came: send the page-end command again.
    if (++page_.pageEndTries > kMaxRepeats) return 301;
    return Next(fst630, "AT+FTH=3\r");
  }
  if (frame->Is(TFcf::DCN)) return 311;
  if (frame->Is(TFcf::RTN)) {
    // The receiver rejected the page: train again, one rate lower where there is one, and send
    // the same page again.
    if (++session_.resends > kMaxResends) return 312;
    if (int lower = NextLowerRate(session_.rateIndex); lower >= 0) session_.rateIndex = lower;
    page_.current = page_.sentPage;
    --page_.counter;
    return Next(fst530, "AT+FTH=3\r");
  }
  if (!frame->Is(TFcf::MCF) && !frame->Is(TFcf::RTP)) return 312;  // PIN, PIP and the rest
  session_.resends = 0;
  int32_t code = 0;
  if (page_.endCode == 3) {
    run_.allConfirmed = true;
    code = Next(fst660, "AT+FTH=3\r");
  } else if (page_.endCode == 1) {
    // EOM: the receiver sends its identity and capabilities again; TSI and DCS follow them.
    session_.frameSeen = false;
    session_.once = {};
    code = Next(fst510, "AT+FRH=3\r");
  } else if (frame->Is(TFcf::RTP)) {
    code = Next(fst530, "AT+FTH=3\r");  // train again before the next page
  } else {
    code = Next(fst605, CmdFtm(session_.rateIndex, false));
  }
  if (!Fire(TFaxState::fsSendPageDone, static_cast<int32_t>(page_.counter))) return kHalted;
  return code;
}

int32_t QvFax::Stage660() { return NextFrame(fst670, FrameDcn()); }

int32_t QvFax::Stage670() {
  if (run_.failAfterDcn != 0) return run_.failAfterDcn;
  run_.success = true;
  FaxStop();
  return 0;
}

// --- page preparation -------------------------------------------------------------------------

int32_t QvFax::PreparePage() {
  file_->SetPosition(0);
  if (int32_t code = image_->LoadPageFromStream(*file_, static_cast<int32_t>(page_.current)); code != 0)
    return code;
  // 98 dpi (3.85 lines/mm) is normal resolution as much as 100 dpi is.
  session_.fine = image_->GetYDotsPerInch() > 150;
  run_.writingText = true;
  const bool goOn = Fire(TFaxState::fsWritePageText, static_cast<int32_t>(page_.current));
  run_.writingText = false;
  if (!goOn) return kHalted;
  if (int32_t code = ConvertForReceiver(); code != 0) return code;
  vcl::TMemoryStream raw;
  if (int32_t code = image_->SaveToFAXStream(raw, false); code != 0) return code;
  TBytes coded(static_cast<const uint8_t*>(raw.Memory()),
               static_cast<const uint8_t*>(raw.Memory()) + raw.Size());
  const auto needs = NeedsFromDis(session_.caps, session_.fine);
  const uint32_t minBits = static_cast<uint32_t>(uint64_t{needs.MinScanMs} * kRates[session_.rateIndex].BitsPerSecond / 1000);
  TBytes line = StuffDle(PadRows(coded, minBits));
  pageStream_ = std::make_unique<vcl::TMemoryStream>();
  pageStream_->Write(line.data(), static_cast<int64_t>(line.size()));
  return 0;
}

int32_t QvFax::ConvertForReceiver() {
  // A fine page goes to a receiver without fine resolution as a normal page: every other row.
  if (!session_.fine || NeedsFromDis(session_.caps, true).Fine) return 0;
  const int32_t width = image_->GetWidth();
  const int32_t rows = image_->GetHeight() / 2;
  if (rows < 1) return 0;
  auto normal = vcl::MakeOwned<UnitQvTiff::TFaxGraphic>();
  normal->NewImage(width, rows, unitQvGraphic::ccBW, nullptr, image_->GetXDotsPerInch(), 100);
  if (normal->ErrorCode != 0) return normal->ErrorCode;
  for (int32_t r = 0; r < rows; ++r)
    std::copy_n(image_->GetScanLine(2 * r), image_->RowBytes, normal->GetScanLine(r));
  image_ = std::move(normal);
  session_.fine = false;
  return 0;
}

}  // namespace UnitQvFax
