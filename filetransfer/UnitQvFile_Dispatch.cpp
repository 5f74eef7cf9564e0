// File component: received chunks, header dispatch for both directions, the silence time-out,
// the remote's abort, and every way a transfer ends.
#include <string>

#include "filetransfer/UnitQvFile.h"
#include "win/Clock.h"
#include "win/MsgLoop.h"

namespace UnitQvFile {

namespace {
// Edit control: replace the selection with the text at lParam.
constexpr win::UINT EM_REPLACESEL = 0x00C2;

// The mask drops the high bit, so 0x0D and 0x8D both pass as CR, and 0x0A and 0x8A as LF.
bool IsHexHeaderTrailer(uint8_t b) { return (b & 0x7F) == '\r' || (b & 0x7F) == '\n'; }
}  // namespace

// ---------------------------------------------------------------------------------------------
// Received chunks

void QvFile::DoProcessing(vcl::TObject* Sender, const void* DataPtr, uint32_t DataSize, uint32_t& DisplayHandle) {
  DisplayHandle = 0;
  if (IsDestroying()) return;
  const auto* data = static_cast<const uint8_t*>(DataPtr);
  uint32_t size = DataSize;
  bool stripped = false;
  // IsZFin sets ExpectOO once it has answered the sender's ZFIN. The flag lasts for one chunk: if
  // that chunk does not open with both letters, its bytes are treated like any others.
  if (ExpectOO) {
    ExpectOO = false;
    if (size >= 2 && data[0] == 'O' && data[1] == 'O') {
      if (size == 2) return;
      data += 2;
      size -= 2;
      stripped = true;
    }
  }
  // Both flags belong to one chunk. DoBadCRC sets the first and cfTransferStop the second while
  // the loop runs, and either one drops the bytes still unread.
  SkipRestOfChunk = false;
  EndChunk = false;
  bool consumed = false;
  for (uint32_t i = 0; i < size && !SkipRestOfChunk && !EndChunk; i++) ProcessByte(data[i], consumed);

  auto& saved = transfer_->SavedOnReceiveData;
  // The saved handler gets the chunk whole or not at all. The session must still be idle after the
  // loop, and consumed keeps back a chunk whose bytes ended a transfer, because the state is then
  // isWaitSession again.
  if (InternalState != isWaitSession || !saved || consumed || IsDestroying()) return;
  // saved is a reference, so the call runs on a copy; the callable stays alive even if the handler
  // replaces or clears SavedOnReceiveData.
  auto handler = saved;
  handler(Sender, data, size, DisplayHandle);
  // The handler asks for display by setting DisplayHandle. After OO was cut off, the shortened
  // text is inserted here and the handle cleared, so the caller gets no display request for a
  // chunk that still holds the two letters. The string copy supplies the terminating zero that
  // EM_REPLACESEL needs.
  if (stripped && DisplayHandle != 0) {
    std::string text(reinterpret_cast<const char*>(data), size);
    win::SendMessage(win::HWND{DisplayHandle}, EM_REPLACESEL, 0, reinterpret_cast<win::LPARAM>(text.c_str()));
    DisplayHandle = 0;
  }
}

// Returns false when the byte completed the abort string, otherwise true. Each path that calls
// Classify must hand the same value to decoder_.Consumed after the parsers have used it, early
// returns included.
bool QvFile::ProcessByte(uint8_t b, bool& consumed) {
  if (InternalState == isWaitSession) {
    // Only a component that listens answers a remote's start; it may also start with its
    // ZRQINIT or ZFILE when the start string was lost.
    if (!ListenMode || InternalTransferState != zsListening) return true;
    if (IsSession(b)) {
      consumed = true;
      return true;
    }
    auto byte = decoder_.Classify(b);
    if (RxHeader.Feed(byte) == THeaderParser::TResult::Good &&
        (RxHeader.Header().Type == ZRQINIT || RxHeader.Header().Type == ZFILE)) {
      consumed = true;
      // The state has to leave isWaitSession first, since DispatchHeader ignores ZRQINIT and ZFILE
      // there.
      StartReceiving();
      DispatchHeader(RxHeader.Header(), consumed);
    }
    decoder_.Consumed(byte);
    return true;
  }
  // The abort string is matched on raw bytes ahead of decoding, so it works in header and
  // subpacket states alike.
  if (IsAbort(b)) {
    consumed = true;
    EndChunk = true;
    return false;
  }
  auto byte = decoder_.Classify(b);
  bool subpacketState = InternalState == isWaitFileName || InternalState == isWaitBinBlock ||
                        InternalState == isWaitEscapeData;
  // The check holds until the first other byte clears hexTrailer_. Without it a trailing 0x0D 0x8A
  // would be stored as the first two data bytes and the subpacket's check would fail.
  if (subpacketState && hexTrailer_ && RxBlock.Stored() == 0 && IsHexHeaderTrailer(b)) {
    // The CR and LF behind a hex header that a subpacket follows (ZSINIT) are no data.
    decoder_.Consumed(byte);
    return true;
  }
  hexTrailer_ = false;
  if (subpacketState) {
    // Right after a subpacket the sender's ZEOF may follow in place of more data.
    if (InternalState == isWaitBinBlock && RxBlock.Stored() < 16 &&
        RxHeader.Feed(byte) == THeaderParser::TResult::Good && RxHeader.Header().Type == ZEOF) {
      THeader h = RxHeader.Header();
      // While fewer than 16 bytes are stored, each byte goes to both parsers, so the ZEOF header's
      // own bytes also sit in RxBlock as data and must be dropped.
      RxBlock.Clear();
      TimeOutCount = 0;
      ReceivedEndOfFile(h);
      decoder_.Consumed(byte);
      return true;
    }
    auto r = RxBlock.Feed(byte);
    if (r == TSubpacketParser::TResult::Good) {
      TimeOutCount = 0;
      DispatchSubpacket();
    } else if (r == TSubpacketParser::TResult::Bad) {
      DoBadCRC();
    }
    // RxHeader is cleared too, because it was fed the first bytes of a data block and could hold a
    // half-matched header.
    if (r != TSubpacketParser::TResult::None) {
      RxHeader.Clear();
      RxBlock.Clear();
    }
  } else {
    auto r = RxHeader.Feed(byte);
    if (r == THeaderParser::TResult::Good) {
      TimeOutCount = 0;
      hexTrailer_ = RxHeader.Kind() == ZHEX;
      DispatchHeader(RxHeader.Header(), consumed);
    } else if (r == THeaderParser::TResult::Bad) {
      DoBadCRC();
    }
  }
  decoder_.Consumed(byte);
  return true;
}

void QvFile::DispatchHeader(const THeader& h, bool& consumed) {
  // The subpackets after a header carry the CRC the header came with.
  RxBlock.SetCrc32(RxHeader.Kind() == ZBIN32);
  switch (h.Type) {
    case ZRINIT:
      // A receiver repeats ZRINIT while our ZFILE is on its way; only the waits for it take it.
      if (InternalState == isWaitRInit || InternalState == isWaitEOFRInit) IsRInit(h);
      return;
    case ZSINIT:
      if (Receiving()) IsZSinit();
      return;
    case ZSKIP:
      if (Sending() && (InternalState == isWaitRPos || InternalState == isWaitInterrupt ||
                        InternalState == isWaitZACK || InternalState == isWaitEOFRInit)) {
        consumed = true;
        SkipCurrentFile();
      }
      return;
    case ZNAK:
      if (Sending())
        RepeatLastSendStep();
      else
        RepeatLastHeader();
      return;
    case ZCHALLENGE:
      if (InternalState == isWaitRInit) IsChallenge(h);
      return;
    default:
      break;
  }
  switch (InternalState) {
    case isWaitQInit:
    case isWaitZFile:
      if (h.Type == ZRQINIT) {
        if (AnswerRInit(false)) RestartTimer();
      } else if (h.Type == ZFILE) {
        IsZFile();
      } else if (h.Type == ZFIN && InternalState == isWaitZFile) {
        consumed = IsZFin(h) || consumed;
      }
      return;
    case isWaitZData:
      if (h.Type == ZDATA)
        IsZData(h);
      else if (h.Type == ZEOF)
        ReceivedEndOfFile(h);
      return;
    case isWaitFin:
      if (h.Type == ZFIN) {
        consumed = IsZFin(h) || consumed;
      } else if (Receiving() && h.Type == ZFILE) {
        IsZFile();
      } else if (Receiving() && h.Type == ZRQINIT) {
        if (AnswerRInit(false)) RestartTimer();
      }
      return;
    case isWaitRPos:
      if (h.Type == ZRPOS) IsRPos(h);
      return;
    case isWaitInterrupt:
    case isWaitEOFRInit:
      if (h.Type == ZRPOS) IsInterrupt(h);
      return;
    case isWaitZACK:
      if (h.Type == ZACK)
        IsZACK(h);
      else if (h.Type == ZRPOS)
        IsInterrupt(h);
      return;
    case isWaitSession:
    case isWaitFileName:
    case isWaitBinBlock:
    case isWaitRInit:
    case isWaitEscapeData:
      return;
  }
}

void QvFile::DispatchSubpacket() {
  switch (InternalState) {
    case isWaitFileName:
      DoFileName();
      return;
    case isWaitEscapeData:
      DoEscapeData();
      return;
    case isWaitBinBlock:
      DoReceivedBinBlock();
      return;
    default:
      return;
  }
}

// StartMatcher carries the progress from byte to byte, so the start string may be split over
// several chunks.
bool QvFile::IsSession(uint8_t c) {
  if (!MatchSequenceByte(c, StartMatcher)) return false;
  StartReceiving();
  return true;
}

bool QvFile::IsAbort(uint8_t c) {
  if (!MatchSequenceByte(c, AbortMatcher)) return false;
  cfTransferStop(607);
  return true;
}

void QvFile::DoBadCRC() {
  if (++BadPacketCount > transfer_->maxRetries_) {
    cfTransferStop(601);
    return;
  }
  FireState(tsFileReceiveBadPacket, CurrentFileName, 0);
  RxBlock.Clear();
  SkipRestOfChunk = true;
  switch (InternalState) {
    case isWaitBinBlock:
      AnswerRPos(ReceivedBytes());
      return;
    case isWaitFileName:
    case isWaitEscapeData:
      // Back to header mode, so that the sender's repeat is read as a header, not as data.
      if (SendHexHeader(THeader::Make(ZNAK))) GoTo(isWaitZFile);
      return;
    case isWaitRInit:
    case isWaitRPos:
    case isWaitInterrupt:
    case isWaitEOFRInit:
    case isWaitZACK:
      RepeatLastSendStep();
      return;
    case isWaitFin:
      if (Sending())
        RepeatLastSendStep();
      else
        RepeatLastHeader();
      return;
    case isWaitSession:
    case isWaitQInit:
    case isWaitZFile:
    case isWaitZData:
      RepeatLastHeader();
      return;
  }
}

// ---------------------------------------------------------------------------------------------
// Sending headers

int32_t QvFile::SendRaw(const std::string& bytes) {
  QvSerialPort* port = Port();
  // SendRaw reports failure by its result and leaves the transfer running. The header senders
  // below stop it themselves, while AnswerAbort, already inside a stop, just reports the code.
  if (!port) return 603;
  try {
    return port->SendData(bytes.data(), static_cast<uint32_t>(bytes.size()));
  } catch (...) {
    return -1;
  }
}

bool QvFile::SendHexHeader(const THeader& h) {
  // Header and kind are stored before sending, so RepeatLastHeader can build the same header
  // again. A false result means cfTransferStop has already run, and the caller should do no
  // further step.
  TxHeader = h;
  TxKind = ZHEX;
  if (int32_t r = SendRaw(BuildHexHeader(h)); r != 0) {
    cfTransferStop(r);
    return false;
  }
  return true;
}

bool QvFile::SendBinHeader(const THeader& h) {
  TxHeader = h;
  TxKind = crc32_ ? ZBIN32 : ZBIN;
  if (int32_t r = SendRaw(BuildBinHeader(h, escapeControl_, crc32_)); r != 0) {
    cfTransferStop(r);
    return false;
  }
  return true;
}

void QvFile::RepeatLastHeader() {
  if (TxKind == ZBIN || TxKind == ZBIN32)
    SendBinHeader(TxHeader);
  else if (TxKind == ZHEX)
    SendHexHeader(TxHeader);
}

// ---------------------------------------------------------------------------------------------
// The silence time-out

void QvFile::RestartTimer() {
  QvSerialPort* port = Port();
  if (!port) return;
  port->SetOnTimer([this](vcl::TObject* Sender) { DoTimeOut(Sender); });
  port->cfSetTimeOutInterval(TimeOutInterval);
  port->TimerRestart();
}

void QvFile::StopTimer() {
  if (QvSerialPort* port = Port()) port->cfSetTimeEnabled(false);
}

void QvFile::DoTimeOut(vcl::TObject* Sender) {
  if (IsDestroying()) return;
  // Good headers and subpackets reset the count, so it measures silences in a row. With
  // TimeOutLimit at 3, the fourth one stops with 600.
  if (++TimeOutCount > TimeOutLimit) {
    cfTransferStop(600);
    return;
  }
  switch (InternalState) {
    // These waits have no repeat to offer, so the first silence ends the transfer.
    case isWaitSession:
    case isWaitInterrupt:
    case isWaitEscapeData:
      cfTransferStop(600);
      return;
    case isWaitQInit:
      // The sender's ZRQINIT was lost: answer the start as a receiver does, and its ZFILE follows.
      AnswerRInit(false);
      return;
    case isWaitZFile:
    case isWaitFileName:
      // A ZSKIP or ZNAK that got no reaction is sent again as it was; a ZRINIT in its place would
      // not tell the sender about the skip or the damage.
      if (TxKind != 0 && (TxHeader.Type == ZSKIP || TxHeader.Type == ZNAK))
        RepeatLastHeader();
      else
        AnswerRInit(false);
      return;
    case isWaitZData:
    case isWaitBinBlock:
      AnswerRPos(ReceivedBytes());
      return;
    case isWaitFin:
      if (Receiving())
        AnswerRInit(true);
      else
        AnswerFin();
      return;
    case isWaitRInit:
      if (int32_t r = AnswerBeginSession(); r != 0) cfTransferStop(r);
      return;
    case isWaitRPos:
      AnswerZFile();
      return;
    case isWaitEOFRInit:
      // No repeat of ZEOF: a receiver that missed data ignores a ZEOF at the wrong place and asks
      // with ZRPOS once its own time-out ends, which every repeat would push back.
      return;
    case isWaitZACK:
      SendResumeBlock(resumePosition_);
      return;
  }
}

// ---------------------------------------------------------------------------------------------
// States

namespace {
const char* StateName(TInternalState s) {
  static const char* const kNames[] = {"isWaitSession",  "isWaitQInit",   "isWaitZFile",     "isWaitFileName",
                                       "isWaitZData",    "isWaitBinBlock", "isWaitFin",      "isWaitRInit",
                                       "isWaitRPos",     "isWaitInterrupt", "isWaitEOFRInit", "isWaitZACK",
                                       "isWaitEscapeData"};
  return kNames[static_cast<int>(s)];
}
const char* TransferStateName(TInternalTransferState s) {
  static const char* const kNames[] = {"zsIdle", "zsListening", "zsSending", "zsReceiving"};
  return kNames[static_cast<int>(s)];
}
}  // namespace

void QvFile::GoTo(TInternalState Next) {
  if (Next != InternalState) Trace(std::string(StateName(InternalState)) + " -> " + StateName(Next));
  InternalState = Next;
}

void QvFile::SetTransferState(TInternalTransferState Next) {
  if (Next != InternalTransferState)
    Trace(std::string(TransferStateName(InternalTransferState)) + " -> " + TransferStateName(Next));
  InternalTransferState = Next;
}

void QvFile::Trace(const std::string& Line) {
  if (OnTrace && !IsDestroying()) OnTrace(std::to_string(win::NowMs()) + " " + Line);
}

// ---------------------------------------------------------------------------------------------
// Stop, abort and the normal end

void QvFile::cfTransferStop(int32_t Code) {
  if (Stopping) return;
  Stopping = true;
  if (!IsDestroying()) StopTimer();
  if (InternalTransferState == zsIdle) {
    Stopping = false;
    return;
  }
  EndChunk = true;
  Trace("stops with " + std::to_string(Code) + " in " + StateName(InternalState));
  TFreedWatch watch(this);
  DoAbort(Code);
  if (watch.freed) return;
  transfer_->FileSize_ = 0;
  transfer_->TotalFileCount_ = 0;
  transfer_->TotalFileSize_ = 0;
  Stopping = false;
}

void QvFile::DoAbort(int32_t Code) {
  StopFileThread();
  if (Sending() || Receiving()) {
    TFreedWatch watch(this);
    AnswerAbort(Code);
    if (watch.freed) return;
  }
  DiscardReceivedFile();
  CloseFile();
  // Input only: the abort sequence just written must still reach the line.
  if (!IsDestroying() && Port() && Port()->IsOpened()) Port()->FlushBuffers(true, false);
}

bool QvFile::CanSendAbort(int32_t Code) {
  QvSerialPort* port = Port();
  if (!port || !port->IsOpened()) return true;  // the send gives the port's code at once
  // A line that took nothing for the whole send stall would stall the abort sequence as long
  // again: the dead remote is reported now, without it.
  if (Code == 506) return false;
  // What is still queued for the line is of no use after an abort.
  port->FlushBuffers(false, true);
  return port->OutFreeSpace() >= kAbortString.size();
}

void QvFile::AnswerAbort(int32_t Code) {
  bool receiving = Receiving();
  TFreedWatch watch(this);
  // A transfer whose start never went out has no exchange to cancel.
  if (Exchanging() && CanSendAbort(Code)) {
    int32_t r = SendRaw(kAbortString);
    if (r != 0 && r != Code) FireState(tsError, CurrentFileName, r);
    if (watch.freed) return;
  }
  StopTimer();
  GoTo(isWaitSession);
  if (Code != 0) FireState(tsError, CurrentFileName, Code);
  if (watch.freed) return;
  FireState(receiving ? tsReceiveModeEnd : tsSendModeEnd, "", 1);
  if (watch.freed) return;
  EnterListenOrIdle(true);
}

bool QvFile::IsZFin(const THeader& h) {
  if (h.Type != ZFIN) return false;
  bool receiving = Receiving();
  CloseFile();
  RxHeader.Clear();
  if (receiving) {
    if (!SendHexHeader(THeader::Make(ZFIN))) return true;
    ExpectOO = true;
  } else if (int32_t r = SendRaw(kEndString); r != 0) {
    cfTransferStop(r);
    return true;
  }
  GoTo(isWaitSession);
  StopTimer();
  FireState(receiving ? tsReceiveModeEnd : tsSendModeEnd, "", 0);
  // Input only: the end string or ZFIN just written must still reach the line.
  if (!ListenMode && !IsDestroying() && Port() && Port()->IsOpened()) Port()->FlushBuffers(true, false);
  if (!ListenMode) {
    transfer_->FileSize_ = 0;
    transfer_->TotalFileCount_ = 0;
    transfer_->TotalFileSize_ = 0;
  }
  EnterListenOrIdle(false);
  return true;
}

}  // namespace UnitQvFile
