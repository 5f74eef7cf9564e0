// File component: the receiving side of a transfer: the start, ZRINIT, the file information and
// the decision about the file, data subpackets, ZEOF and the received file's name and date.
//
// A received file is written under a temporary name in the receive folder (created exclusively,
// never through a link) and renamed to its name only after a ZEOF at the position written, so
// an aborted or damaged transfer never replaces or leaves a file of that name.
#include <ctime>
#include <filesystem>
#include <string>

#include "filetransfer/UnitQvFile.h"
#include "win/Errors.h"
#include "win/Files.h"

namespace UnitQvFile {

namespace {

namespace fs = std::filesystem;

// File dates a received file may take: 1980-01-01 to 2107-01-01, in Unix seconds.
constexpr int64_t kFirstFileDate = 315532800;
constexpr int64_t kLastFileDate = 4323283200;
// Names tried for efCreateWithNewName before the file is refused.
constexpr int kMaxNewNames = 10000;

uint32_t Clamp32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

bool NameTaken(const std::string& folder, const std::string& name) {
  std::error_code ec;
  return fs::symlink_status(fs::path(folder) / name, ec).type() != fs::file_type::not_found;
}

// The zone's offset from UTC in seconds at a moment given in Unix seconds.
int64_t LocalOffsetAt(int64_t unixSeconds) {
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm local{};
  return localtime_r(&t, &local) ? local.tm_gmtoff : 0;
}

vcl::TDateTime UnixToLocalDateTime(int64_t unixSeconds) {
  return vcl::UnixToDateTime(unixSeconds + LocalOffsetAt(unixSeconds));
}

// The offset is taken at the moment itself, so that a date across a daylight-saving change
// comes back as it went.
int64_t LocalDateTimeToUnix(vcl::TDateTime local) {
  int64_t wall = vcl::DateTimeToUnix(local);
  int64_t guess = wall - LocalOffsetAt(wall);
  return wall - LocalOffsetAt(guess);
}

// report.txt, n -> reportN.txt
std::string NumberedName(const std::string& name, int n) {
  size_t dot = name.find_last_of('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  return stem + std::to_string(n) + ext;
}

int32_t LastErrorCode() {
  auto code = static_cast<int32_t>(win::GetLastError());
  UnitQvCommon::gfWindowsErrorTreat(code);
  return code;
}

}  // namespace

void QvFile::StartReceiving() {
  GoTo(isWaitQInit);
  if (!Receiving()) {
    SetTransferState(zsReceiving);
    FireState(tsReceiveModeStart, "", 0);
  }
  RxHeader.Clear();
  RxBlock.Clear();
  FirstFile = true;
  BytesTotal = 0;
  FileIndex = 0;
  BadPacketCount = 0;
  TimeOutCount = 0;
  transfer_->FileSize_ = 0;
  transfer_->TotalFileCount_ = 0;
  transfer_->TotalFileSize_ = 0;
  receiveFolder_ = transfer_->receiveFolder_.empty() ? "./" : transfer_->receiveFolder_;
  win::FileRemoveLeftovers(receiveFolder_);
  RestartTimer();
}

// ---------------------------------------------------------------------------------------------
// Answers

bool QvFile::AnswerRInit(bool Ending) {
  THeader h = THeader::Make(ZRINIT, rinitBufferSize_);
  h.P[3] = rinitCapabilities_;
  if (!SendHexHeader(h)) return false;
  RxHeader.Clear();
  RxBlock.Clear();
  GoTo(Ending ? isWaitFin : isWaitZFile);
  return true;
}

bool QvFile::AnswerRPos(uint64_t Position) {
  RxHeader.Clear();
  if (!SendHexHeader(THeader::Make(ZRPOS, static_cast<uint32_t>(Position)))) return false;
  GoTo(isWaitZData);
  return true;
}

bool QvFile::AnswerZACK(uint32_t Position) {
  if (!SendHexHeader(THeader::Make(ZACK, Position))) return false;
  GoTo(isWaitZData);
  return true;
}

bool QvFile::AnswerFin() { return SendHexHeader(THeader::Make(ZFIN)); }

// One ZSKIP: a sender takes each header it reads, so copies would skip the files after this one.
bool QvFile::AnswerSkip() { return SendHexHeader(THeader::Make(ZSKIP)); }

// ---------------------------------------------------------------------------------------------
// Headers

void QvFile::IsZFile() {
  RxHeader.Clear();
  RxBlock.Clear();
  CurrentFileName.clear();
  GoTo(isWaitFileName);
  RestartTimer();
}

void QvFile::IsZData(const THeader& h) {
  RxHeader.Clear();
  RxBlock.Clear();
  if (!FileStream) return;
  RestartTimer();
  uint64_t own = ReceivedBytes();
  // Data for another position than ours: ask for ours (the sender may not have seen a ZRPOS).
  if (h.Position() != own) {
    AnswerRPos(own);
    return;
  }
  GoTo(isWaitBinBlock);
}

void QvFile::IsZSinit() {
  RxHeader.Clear();
  RxBlock.Clear();
  GoTo(isWaitEscapeData);
  RestartTimer();
}

void QvFile::DoEscapeData() {
  // The attention string is read and not used.
  RxHeader.Clear();
  RxBlock.Clear();
  if (AnswerZACK(0)) GoTo(isWaitZFile);
}

// ---------------------------------------------------------------------------------------------
// The file information

void QvFile::DoFileName() {
  TFileInfo info;
  if (ParseFileInfo(RxBlock.Data(), RxBlock.Length(), info) != 0 ||
      (info.SizeKnown && info.Size > kMaxTransferFileSize)) {
    cfTransferStop(-10);
    return;
  }
  if (!tempName_.empty()) {
    // The sender offers the file again (our answer was lost): it is counted once.
    DiscardReceivedFile();
    BytesTotal -= CurrentFileSize;
    FileIndex--;
  }
  CurrentFileName.clear();
  uint64_t size = info.Size;
  BytesTotal += size;
  // Local time, as Now() gives it: a handler compares the two as they stand.
  SenderFileTime = info.TimeKnown ? UnixToLocalDateTime(info.UnixTime) : vcl::Now();
  senderUnixTime_ = info.TimeKnown ? info.UnixTime : LocalDateTimeToUnix(SenderFileTime);
  if (FirstFile) {
    FirstFile = false;
    transfer_->TotalFileSize_ = Clamp32(size);
    transfer_->TotalFileCount_ = 1;
    if (info.CountsKnown) {
      transfer_->TotalFileCount_ = info.FilesLeft ? info.FilesLeft : 1;
      transfer_->TotalFileSize_ = info.BytesLeft ? Clamp32(info.BytesLeft) : Clamp32(size);
    }
  }
  FileIndex++;
  CurrentFileSize = size;
  transfer_->FileSize_ = Clamp32(size);
  std::string name = ReduceToPlainName(info.Name);
  bool skip = false;
  if (!name.empty() && OnTransferValidateReceivedFile && !IsDestroying()) {
    std::string asked = name;
    vcl::TDateTime date = SenderFileTime;
    OnTransferValidateReceivedFile(this, asked, date, Clamp32(size), skip);
    if (date != SenderFileTime) {
      SenderFileTime = date;
      senderUnixTime_ = LocalDateTimeToUnix(date);
    }
    name = ReduceToPlainName(asked);
  }
  if (name.empty() && !skip) {
    cfTransferStop(-94);
    return;
  }
  if (!skip && !ApplyExistingFilePolicy(name, skip)) return;
  std::string path = receiveFolder_ + name;
  FireState(tsFileReceiveBegin, path, skip ? 1 : 0);
  if (!Receiving()) return;
  if (skip) {
    FireProgress(toReceiving, "", size, 100, BytesTotal, EndOfFileTotalPercent());
    CurrentFileName.clear();
    CurrentFileSize = 0;
    transfer_->FileSize_ = 0;
    if (AnswerSkip()) GoTo(isWaitZFile);
    return;
  }
  CurrentFileName = path;
  targetName_ = name;
  if (int32_t r = CreateTempFile(); r != 0) {
    CurrentFileName.clear();
    cfTransferStop(r);
    return;
  }
  uint64_t before = BytesTotal - size;
  FireProgress(toReceiving, CurrentFileName, 0, 0, before, CappedPercent(before, transfer_->TotalFileSize_));
  AnswerRPos(0);
}

bool QvFile::ApplyExistingFilePolicy(std::string& name, bool& skip) {
  if (!NameTaken(receiveFolder_, name)) return true;
  switch (transfer_->receiveExistingFiles_) {
    case efCreateWithNewName:
      for (int n = 0; n < kMaxNewNames; n++) {
        std::string candidate = ReduceToPlainName(NumberedName(name, n));
        if (!candidate.empty() && !NameTaken(receiveFolder_, candidate)) {
          name = candidate;
          return true;
        }
      }
      cfTransferStop(-10);
      return false;
    case efOverwrite:
      return true;
    case efOverwriteIfNewer: {
      // The sender's clock decides: a sender that always claims a newer date replaces the file.
      win::HANDLE existing = win::FileOpenIn(receiveFolder_, name, win::fmOpenRead | win::fmShareDenyNone);
      if (existing == win::INVALID_HANDLE_VALUE) {
        int32_t code = LastErrorCode();
        CurrentFileName.clear();
        cfTransferStop(code);
        return false;
      }
      int64_t existingTime = 0;
      bool dated = win::FileGetUnixTime(existing, existingTime);
      win::FileClose(existing);
      if (!dated) {
        CurrentFileName.clear();
        cfTransferStop(602);
        return false;
      }
      if (existingTime >= senderUnixTime_) skip = true;
      return true;
    }
    case efSkip:
      skip = true;
      return true;
  }
  return true;
}

int32_t QvFile::CreateTempFile() {
  std::string temp;
  win::HANDLE h = win::FileCreateTemp(receiveFolder_ + targetName_, temp, win::fsNoFollow);
  if (h == win::INVALID_HANDLE_VALUE) return LastErrorCode();
  int32_t error = 0;
  FileStream = vcl::Create<UnitQvCommon::TQvFileStream>(h, temp, error);
  tempName_ = temp;
  return error;
}

// ---------------------------------------------------------------------------------------------
// Data and the end of a file

uint64_t QvFile::ReceivedBytes() {
  if (!FileStream) return 0;
  int64_t p = FileStream->Position();
  return p < 0 ? 0 : static_cast<uint64_t>(p);
}

void QvFile::DoReceivedBinBlock() {
  if (!FileStream) return;
  auto length = static_cast<int64_t>(RxBlock.Length());
  if (length > 0 && FileStream->Write(RxBlock.Data(), length) != length) {
    cfTransferStop(-92);
    return;
  }
  uint64_t position = ReceivedBytes();
  if (position > kMaxTransferFileSize) {
    cfTransferStop(-10);
    return;
  }
  BadPacketCount = 0;
  switch (RxBlock.End()) {
    case ZCRCW:
      if (!AnswerZACK(static_cast<uint32_t>(position))) return;
      break;
    case ZCRCQ:
      if (!AnswerZACK(static_cast<uint32_t>(position))) return;
      GoTo(isWaitBinBlock);
      break;
    case ZCRCE:
      // The frame ends: a header follows (ZEOF, or ZDATA after a resume).
      GoTo(isWaitZData);
      break;
    default:
      break;
  }
  RxHeader.Clear();
  if (position < CurrentFileSize) {
    uint64_t total = position + BytesTotal - CurrentFileSize;
    FireProgress(toReceiving, CurrentFileName, position, CappedPercent(position, CurrentFileSize), total,
                 CappedPercent(total, transfer_->TotalFileSize_));
  }
  RxBlock.Clear();
  RestartTimer();
}

void QvFile::ReceivedEndOfFile(const THeader& h) {
  if (!FileStream) return;
  uint64_t position = ReceivedBytes();
  if (h.Position() != position) {
    // Data was lost on the way. While data is expected, ask for it; after a ZRPOS the sender's
    // ZEOF may simply have crossed it, and the data follows.
    if (InternalState == isWaitBinBlock) AnswerRPos(position);
    return;
  }
  if (int32_t r = FinishReceivedFile(); r != 0) {
    cfTransferStop(r);
    return;
  }
  if (!AnswerRInit(true)) return;
  FireProgress(toReceiving, CurrentFileName, position, 100, BytesTotal, EndOfFileTotalPercent());
  FireState(tsFileReceiveDone, CurrentFileName, 0);
}

int32_t QvFile::FinishReceivedFile() {
  if (transfer_->receiveFileDateTime_ == dtUseOriginal && senderUnixTime_ >= kFirstFileDate &&
      senderUnixTime_ <= kLastFileDate)
    win::FileSetUnixTime(FileStream->Handle(), senderUnixTime_);
  CloseFile();
  const std::string from = tempName_;
  bool replace = transfer_->receiveExistingFiles_ == efOverwrite ||
                 transfer_->receiveExistingFiles_ == efOverwriteIfNewer;
  std::string name = targetName_;
  for (int n = 0;; n++) {
    if (win::FilePlaceFinished(from, receiveFolder_ + name, replace ? win::MOVEFILE_REPLACE_EXISTING : 0,
                               win::fsNoFollow))
      break;
    // A file of that name appeared meanwhile: the next new name, or a refusal.
    bool taken = win::GetLastError() == win::ERROR_ALREADY_EXISTS;
    if (!taken || transfer_->receiveExistingFiles_ != efCreateWithNewName || n >= kMaxNewNames) {
      int32_t code = taken ? -10 : LastErrorCode();
      win::DeleteFile(from);
      tempName_.clear();
      return code;
    }
    name = ReduceToPlainName(NumberedName(targetName_, n));
  }
  tempName_.clear();
  CurrentFileName = receiveFolder_ + name;
  return 0;
}

void SetReceiverAnnouncementForTests(QvFile& File, uint8_t Capabilities, uint16_t BufferSize) {
  File.rinitCapabilities_ = Capabilities;
  File.rinitBufferSize_ = BufferSize;
}

void QvFile::DiscardReceivedFile() {
  if (tempName_.empty()) return;
  CloseFile();
  win::DeleteFile(tempName_);
  tempName_.clear();
}

}  // namespace UnitQvFile
