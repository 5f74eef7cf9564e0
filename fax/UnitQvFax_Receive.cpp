// Fax receive stages: the answering station, from "AT" to the MCF that answers EOP.
#include <algorithm>

#include "fax/UnitQvFax.h"
#include "fax/UnitQvFax_Stages.h"
#include "win/Clock.h"

namespace UnitQvFax {

using enum TFaxStage;

std::span<const TStageRow> ReceiveStages() {
  static constexpr TStageRow kRows[] = {
      // runs inside FaxReceive
      {.Stage = fst100, .Name = "fst100", .Step = &QvFax::Stage100},
      // the answer to "AT", not just its echo
      {.Stage = fst102, .Name = "fst102", .Step = &QvFax::Stage102, .WaitsFor = {"OK", "ERROR"}},
      // InitString
      {.Stage = fst105,
       .Name = "fst105",
       .Step = &QvFax::Stage105,
       .WaitsFor = {"ERROR", "OK"},
       .OnTimeout = &QvFax::TimeoutInitString},
      // "AT+FCLASS=1"
      {.Stage = fst110, .Name = "fst110", .Step = &QvFax::Stage110, .WaitsFor = {"OK", "ERROR"}},
      // "ATA", or "AT+FTH=3" after EOM
      {.Stage = fst120,
       .Name = "fst120",
       .Step = &QvFax::Stage120,
       .WaitsFor = {"CONNECT", nullptr},
       .TimeoutMs = 12000},
      // CSI sent, more frames
      {.Stage = fst130, .Name = "fst130", .Step = &QvFax::Stage130, .WaitsFor = {"CONNECT", nullptr}},
      // DIS sent
      {.Stage = fst140, .Name = "fst140", .Step = &QvFax::Stage140, .WaitsFor = {"OK", nullptr}},
      // a frame, or one whose check failed
      {.Stage = fst150,
       .Name = "fst150",
       .Step = &QvFax::Stage150,
       .WaitsFor = {"OK", "ERROR"},
       .ReadsFrame = true,
       .OnTimeout = &QvFax::TimeoutFrame},
      // the training check data
      {.Stage = fst170,
       .Name = "fst170",
       .Step = &QvFax::Stage170,
       .WaitsFor = {"+FCERROR", "NO CARRIER"},
       .TimeoutMs = 15000,
       .MaxStayMs = 20000},
      // "AT+FTS=8", then "AT+FTH=3" for CFR or FTT
      {.Stage = fst180, .Name = "fst180", .Step = &QvFax::Stage180, .WaitsFor = {"CONNECT", "OK"}},
      // CFR sent
      {.Stage = fst190, .Name = "fst190", .Step = &QvFax::Stage190, .WaitsFor = {"OK", nullptr}},
      // the page carrier
      {.Stage = fst200,
       .Name = "fst200",
       .Step = &QvFax::Stage200,
       .WaitsFor = {"CONNECT", "+FCERROR"},
       .TimeoutMs = 15000},
      // fill before the first page byte
      {.Stage = fstWaitRecFile,
       .Name = "fstWaitRecFile",
       .Step = &QvFax::StageWaitRecFile,
       .TimeoutMs = kPageWatchdogMs,
       .MaxStayMs = 60000},
      // page data
      {.Stage = fstRecFile,
       .Name = "fstRecFile",
       .Step = &QvFax::StageRecFile,
       .TimeoutMs = kPageWatchdogMs,
       .MaxStayMs = kMaxPageMs},
      {.Stage = fstEndModulation,
       .Name = "fstEndModulation",
       .Step = &QvFax::StageEndModulation,
       .WaitsFor = {"NO CARRIER", nullptr}},
      // the page-end command
      {.Stage = fst210, .Name = "fst210", .Step = &QvFax::Stage210, .WaitsFor = {"OK", "ERROR"}, .ReadsFrame = true},
      // "AT+FTH=3" for MCF
      {.Stage = fst220, .Name = "fst220", .Step = &QvFax::Stage220, .WaitsFor = {"CONNECT", nullptr}},
      // MCF sent
      {.Stage = fst230, .Name = "fst230", .Step = &QvFax::Stage230, .WaitsFor = {"OK", nullptr}},
      // the sender's DCN after the last MCF
      {.Stage = fst240,
       .Name = "fst240",
       .Step = &QvFax::Stage240,
       .WaitsFor = {"OK", "ERROR"},
       .TimeoutMs = 6000,
       .ReadsFrame = true},
  };
  return kRows;
}

// --- initialisation and answer ----------------------------------------------------------------

int32_t QvFax::Stage100() { return Next(fst102, "AT\r"); }

int32_t QvFax::Stage102() { return Next(fst105, (initString_.empty() ? std::string("AT") : initString_) + CR); }

int32_t QvFax::Stage105() {
  if (Has(kERROR)) return initString_.empty() ? -1 : 303;
  run_.retry = 3;
  return Next(fst110, "AT+FCLASS=1\r");
}

int32_t QvFax::Stage110() {
  if (!Has(kOK)) {
    if (run_.retry < 3) return -1;
    return initString_.empty() ? 304 : 303;
  }
  if (!Fire(TFaxState::fsConnecting)) return kHalted;
  return Next(fst120, "ATA\r");
}

// --- phase B: identity and capabilities, then the sender's frames -----------------------------

int32_t QvFax::Stage120() {
  return NextFrame(fst130, FrameIdentity(false, BuildIdentity(faxID_)));
}

int32_t QvFax::Stage130() { return NextFrame(fst140, FrameDis()); }

int32_t QvFax::Stage140() {
  session_.once = {};
  return Next(fst150, "AT+FRH=3\r");
}

int32_t QvFax::Stage150() {
  auto frame = CurrentFrame();
  if (!frame) {
    // A frame whose check sequence failed ("ERROR"): listen for the repeat.
    if (Has(kERROR)) return ListenAgain(fst150, 305);
  }
  if (!Fire(TFaxState::fsNegotiating)) return kHalted;
  if (!frame) return 305;
  run_.listenErrors = 0;
  Trace("frame " + DescribeFrame(*frame));
  if (frame->Is(TFcf::DCS)) {
    session_.frameSeen = true;
    session_.caps = CapabilityField(frame->Fif);
    int rate = RateFromDcs(RateField(session_.caps));
    if (rate < 0 || frame->Fif.size() < 3) return 305;
    session_.rateIndex = rate;
    if (!FireOnce(kOnceRate, TFaxState::fsBPSRate, kRates[rate].Name)) return kHalted;
    session_.fine = FineBit(session_.caps);
    if (WidthCode(session_.caps) == 1 || WidthCode(session_.caps) == 2) return 310;
  } else if (frame->Is(TFcf::TSI)) {
    if (!FireOnce(kOnceRemoteId, TFaxState::fsRemoteFaxID, ReadIdentity(frame->Fif))) return kHalted;
  } else if (frame->Is(TFcf::DCN)) {
    return 311;
  }
  if (!frame->Final()) return Next(fst150, "AT+FRH=3\r");
  if (!session_.frameSeen) return 305;
  session_.once = {};
  if (!Fire(TFaxState::fsTraining)) return kHalted;
  run_.retry = 2;
  return Next(fst170, CmdFrm(session_.rateIndex, true));
}

// --- training check ---------------------------------------------------------------------------

int32_t QvFax::Stage170() {
  if (Has(kFCERROR)) {
    if (run_.retry == 1) return 312;
    --run_.retry;
    return Next(fst150, "AT+FRH=3\r");
  }
  auto* in = port_->BufferIn();
  session_.trainingBad = !TcfGood(in->Buffer, in->Used());
  Trace(session_.trainingBad ? "training check bad" : "training check good");
  // The answer waits the 75 ms gap after the sender's carrier: a modem that has just stopped
  // sending may not yet listen.
  return Next(fst180, "AT+FTS=8\r");
}

int32_t QvFax::Stage180() {
  if (!Has(kCONNECT)) return Next(fst180, "AT+FTH=3\r");  // the gap is over
  if (session_.trainingBad) {
    if (!Fire(TFaxState::fsTrainingFailed)) return kHalted;
    session_.frameSeen = false;
    return NextFrame(fst140, FrameFtt());
  }
  return NextFrame(fst190, FrameCfr());
}

int32_t QvFax::Stage190() {
  run_.retry = 3;
  return Next(fst200, CmdFrm(session_.rateIndex, false));
}

// --- page data --------------------------------------------------------------------------------

int32_t QvFax::Stage200() {
  if (Has(kCONNECT)) {
    page_.realign = -2;  // the page has not started: the "CONNECT" line is still in the history
    GoTo(fstWaitRecFile);
    return StageWaitRecFile();
  }
  if (page_.counter > 0) {
    // V.21 where the page carrier should be: the sender did not hear our MCF and sends its
    // page-end command again. Take it and answer it once more.
    if (++page_.mcfRepeats > 3) return 312;
    page_.mcfRepeat = true;
    return Next(fst210, "AT+FRH=3\r");
  }
  if (run_.retry == 1) return 312;
  --run_.retry;
  if (int32_t code = Flush(); code != 0) return code;
  Arm(9000);
  return Send(CmdFrm(session_.rateIndex, true));
}

int32_t QvFax::StageWaitRecFile() {
  auto* in = port_->BufferIn();
  size_t from = 0;
  if (page_.realign == -2) {
    int32_t connect = FindText(kConnectLine);
    if (connect < 0) return 0;  // the line end has not come yet
    from = static_cast<size_t>(connect) + kConnectLine.size();
  }
  auto start = FindPageStart(in->Buffer, in->Used(), from);
  if (!start) {
    in->Flush();  // only fill so far: the page starts in a later chunk
    page_.realign = -1;
    return 0;
  }
  page_.realign = RealignDivisor(in->Buffer[*start]);
  if (*start > 0) in->RemoveSlice(0, static_cast<uint32_t>(*start - 1));
  rxPage_.clear();
  unstuffer_.Reset();
  ++page_.counter;
  page_.bytes = 0;
  page_.mcfRepeats = 0;
  run_.lastProgressMs = win::NowMs();
  if (!Fire(TFaxState::fsReceivePageBegin, static_cast<int32_t>(page_.counter))) return kHalted;
  if (!Progress(TFaxOperation::foPageReceiving, 0, 0)) return kHalted;
  GoTo(fstRecFile);
  return StageRecFile();
}

int32_t QvFax::StageRecFile() {
  auto* in = port_->BufferIn();
  const size_t used = in->Used();
  size_t consumed = unstuffer_.Feed(in->Buffer, used, rxPage_);
  if (rxPage_.size() > kMaxReceivedPageBytes) return -50;
  page_.bytes += static_cast<uint32_t>(consumed);
  run_.lastProgressMs = win::NowMs();
  Arm(kPageWatchdogMs);  // page data keep coming: the watchdog starts again
  if (!Progress(TFaxOperation::foPageReceiving, page_.bytes, 0)) return kHalted;
  if (!unstuffer_.Ended()) {
    in->Flush();
    return 0;
  }
  if (consumed > 0) in->RemoveSlice(0, static_cast<uint32_t>(consumed - 1));
  return PageDataEnded();
}

int32_t QvFax::PageDataEnded() {
  Trace("page " + std::to_string(page_.counter) + " data ended, " + std::to_string(rxPage_.size()) + " bytes");
  if (!Has(kNOCARRIER)) {
    GoTo(fstEndModulation);
    return 0;
  }
  return StageEndModulation();
}

int32_t QvFax::StageEndModulation() {
  if (page_.realign > 0) Realign(rxPage_, page_.realign);
  return Next(fst210, "AT+FRH=3\r");
}

// --- page end ---------------------------------------------------------------------------------

int32_t QvFax::Stage210() {
  auto frame = CurrentFrame();
  if (!frame) {
    if (Has(kERROR)) return ListenAgain(fst210, 312);  // a damaged frame: the sender repeats it
    return 312;
  }
  Trace("frame " + DescribeFrame(*frame));
  run_.listenErrors = 0;
  if (page_.mcfRepeat) return AnswerRepeatedPageEnd(*frame);
  page_.eom = false;
  if (frame->Is(TFcf::EOP)) {
    page_.lastReceived = true;
  } else if (frame->Is(TFcf::MPS)) {
    page_.lastReceived = false;
  } else if (frame->Is(TFcf::EOM)) {
    page_.lastReceived = false;
    page_.eom = true;
  } else {
    return 312;
  }
  if (!Fire(TFaxState::fsReceivePageDone, static_cast<int32_t>(page_.counter))) return kHalted;
  if (int32_t code = Next(fst220, "AT+FTH=3\r"); code != 0) return code;
  return StorePage();
}

int32_t QvFax::AnswerRepeatedPageEnd(const TFrame& Frame) {
  // The page is stored already; only the same command as before gets the same answer.
  const bool same = (page_.lastReceived && Frame.Is(TFcf::EOP)) || (page_.eom && Frame.Is(TFcf::EOM)) ||
                    (!page_.lastReceived && !page_.eom && Frame.Is(TFcf::MPS));
  if (Frame.Is(TFcf::DCN)) return 311;
  if (!same) return 312;
  page_.mcfRepeat = false;
  return Next(fst220, "AT+FTH=3\r");
}

int32_t QvFax::StorePage() {
  vcl::TMemoryStream stream;
  stream.Write(rxPage_.data(), static_cast<int64_t>(rxPage_.size()));
  rxPage_.clear();
  const int32_t offset = page_.realign > 0 ? 1 : 0;
  if (int32_t code = image_->LoadPageFromFAXStream(stream, offset, session_.fine); code != 0) return code;
  return image_->AppendToStream(*file_);
}

int32_t QvFax::Stage220() { return NextFrame(fst230, FrameMcf()); }

int32_t QvFax::Stage230() {
  if (page_.lastReceived) {
    // The pages are in; the sender says goodbye with DCN. Whatever comes instead (nothing, a
    // damaged frame, the line going) ends the fax as received.
    run_.allConfirmed = true;
    return Next(fst240, "AT+FRH=3\r");
  }
  if (page_.eom) {
    // After EOM the sender waits for our identity and capabilities again.
    session_.frameSeen = false;
    session_.once = {};
    int32_t code = Next(fst120, "AT+FTH=3\r");
    Arm(3000);
    return code;
  }
  run_.retry = 2;
  int32_t code = Next(fst200, CmdFrm(session_.rateIndex, false));
  Arm(6000);
  return code;
}

int32_t QvFax::Stage240() {
  auto frame = CurrentFrame();
  if (frame) Trace("frame " + DescribeFrame(*frame));
  // EOP again: the sender did not hear our MCF.
  if (frame && frame->Is(TFcf::EOP) && ++page_.mcfRepeats <= 3) return Next(fst220, "AT+FTH=3\r");
  run_.success = true;
  FaxStop();
  return 0;
}

}  // namespace UnitQvFax
