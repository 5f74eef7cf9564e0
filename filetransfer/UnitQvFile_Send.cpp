// File component: the sending side of a transfer: the file list, the start, ZFILE, the paced
// data, resuming where the receiver asks, ZEOF, skips and the next file.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "filetransfer/UnitQvFile.h"
#include "filetransfer/UnitQvFile_Thread.h"
#include "win/Clock.h"
#include "win/Files.h"

namespace UnitQvFile {

namespace {

namespace fs = std::filesystem;

// Sends a list of files over a serial port with the ZMODEM protocol. TransferSend builds the list
// and sends ZRQINIT; after that the receiver's headers drive the work, and InternalState records
// which answer is awaited. ZRINIT leads to ZFILE, ZRPOS starts the data, and a pacing thread asks
// for one subpacket at a time until ZEOF, whose ZRINIT moves sendIndex_ to the next file. The
// position of FileStream decides what goes out next, so each resume begins by seeking it. An event
// handler may end the transfer, which is why Sending() is tested after several events.
uint32_t Clamp32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

// The most a data subpacket takes on the line: every byte escaped, the end and a CRC-32 escaped.
constexpr uint32_t kMaxBlockOnLine = 2 * kMaxSendBlock + 2 + 8;
// How long the port's queue may stay full before the remote counts as dead, as long as a send
// may stall in the port.
constexpr int64_t kLineStallMs = 10'000;
// The pacing thread's pause while the port's queue is full.
constexpr auto kLineFullPause = std::chrono::milliseconds(2);

// "*" any run, "?" any one byte; case-sensitive, as Linux names are.
bool WildcardMatch(const char* pattern, const char* name) {
  // On a mismatch the search returns to the latest star and lets it take one more byte. With "a*c"
  // and "abcc" the star first takes nothing, then "b", then "bc", and the last "c" ends the name.
  // Earlier stars need no memory, because the latest one can absorb whatever they could have.
  const char* star = nullptr;
  const char* resume = nullptr;
  while (*name) {
    // A star in the pattern is kept out of the literal test; otherwise a name that contains "*"
    // itself would use the star up as one plain byte.
    if (*pattern == '?' || (*pattern == *name && *pattern != '*')) {
      pattern++;
      name++;
    } else if (*pattern == '*') {
      star = pattern++;
      resume = name;
    } else if (star) {
      pattern = star + 1;
      name = ++resume;
    } else {
      return false;
    }
  }
  while (*pattern == '*') pattern++;
  return *pattern == 0;
}

// Empty pieces are dropped, so "a.txt||b.txt" gives two entries, and so does a CR LF pair between
// two names. Spaces stay part of a name.
std::vector<std::string> SplitList(const std::string& list) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : list) {
    if (c == '|' || c == '\r' || c == '\n') {
      if (!line.empty()) lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  // A last name with no separator after it is still held in line.
  if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The list and the start

int32_t QvFile::BuildSendList(const std::string& FileList) {
  SendList.clear();
  SendListSize = 0;
  for (const std::string& line : SplitList(FileList)) {
    // The folder keeps its slash, so "/tmp/a*.txt" splits into "/tmp/" and "a*.txt" and the two
    // parts can simply be joined again. Wildcards are expanded in the last part only.
    size_t cut = line.find_last_of('/');
    std::string folder = cut == std::string::npos ? "" : line.substr(0, cut + 1);
    std::string pattern = line.substr(folder.size());
    std::vector<std::string> names;
    std::error_code ec;
    if (pattern.find_first_of("*?") == std::string::npos) {
      if (!pattern.empty() && fs::is_regular_file(line, ec)) names.push_back(pattern);
    } else {
      for (const auto& entry : fs::directory_iterator(folder.empty() ? "." : folder, ec)) {
        std::string name = entry.path().filename().string();
        std::error_code typeError;
        if (entry.is_regular_file(typeError) && WildcardMatch(pattern.c_str(), name.c_str())) names.push_back(name);
      }
      // Directory order is unspecified, so sorting makes the sending order repeatable. It applies
      // within one pattern; the lines themselves keep the caller's order, and a file matched by
      // two lines is listed twice.
      std::sort(names.begin(), names.end());
    }
    for (const std::string& name : names) {
      std::error_code sizeError;
      uintmax_t size = fs::file_size(folder + name, sizeError);
      // A file that has vanished or cannot be measured since it was found is left out, while one
      // that is too large fails the whole call.
      if (sizeError) continue;
      if (size > kMaxTransferFileSize) return -10;
      SendList.push_back({folder + name, size});
      SendListSize += size;
    }
  }
  // A line that matches nothing is passed over silently; 606 is returned only when no line gave a
  // file.
  return SendList.empty() ? 606 : 0;
}

int32_t QvFile::TransferSend(const std::string& FileList) {
  QvSerialPort* port = Port();
  if (!port) return 603;
  if (!port->IsOpened()) return 508;
  if (port->MaxReceiveSize() < 4048 || port->MaxSendSize() < 4048) return 604;
  if (Sending() || Receiving()) return 605;
  if (int32_t r = BuildSendList(FileList); r != 0) return r;
  HookPort();
  BadPacketCount = 0;
  TimeOutCount = 0;
  escapeControl_ = false;
  crc32_ = false;
  window_ = 0;
  sendIndex_ = 0;
  countedIndex_ = SIZE_MAX;
  transfer_->FileSize_ = 0;
  transfer_->TotalFileCount_ = static_cast<uint32_t>(SendList.size());
  transfer_->TotalFileSize_ = Clamp32(SendListSize);
  CurrentFileName = SendList.front().Path;
  BytesTotal = 0;
  FileIndex = 0;
  SetTransferState(zsSending);
  FireState(tsSendModeStart, "", 0);
  if (int32_t r = AnswerBeginSession(); r != 0) {
    cfTransferStop(0);
    return r;
  }
  RestartTimer();
  return 0;
}

int32_t QvFile::AnswerBeginSession() {
  TxHeader = THeader::Make(ZRQINIT);
  TxKind = ZHEX;
  if (int32_t r = SendRaw(kStartString + BuildHexHeader(TxHeader)); r != 0) return r;
  RxHeader.Clear();
  RxBlock.Clear();
  GoTo(isWaitRInit);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Headers from the receiver

void QvFile::IsRInit(const THeader& h) {
  RxHeader.Clear();
  BadPacketCount = 0;
  // The receiver's buffer and capabilities: a buffer size is a window of that many bytes; a
  // receiver that cannot take data while it writes, or cannot send while it receives, gets one
  // subpacket at a time. Each window ends ZCRCW and waits for the ZACK.
  uint8_t flags = h.P[3];
  escapeControl_ = (flags & ESCCTL) != 0;
  crc32_ = (flags & CANFC32) != 0;
  window_ = uint64_t{h.P[0]} | uint64_t{h.P[1]} << 8;
  if (window_ == 0 && (!(flags & CANFDX) || !(flags & CANOVIO))) window_ = kMaxSendBlock;
  if (InternalState == isWaitEOFRInit) {
    int64_t size = FileStream ? FileStream->Size() : 0;
    FireProgress(toSending, CurrentFileName, static_cast<uint64_t>(std::max<int64_t>(size, 0)), 100, BytesTotal,
                 EndOfFileTotalPercent());
    FireState(tsFileSendDone, CurrentFileName, 0);
    if (!Sending()) return;
    StopFileThread();
    CloseFile();
    sendIndex_++;
  }
  NextFileOrFin();
  if (Sending()) RestartTimer();
}

void QvFile::NextFileOrFin() {
  if (sendIndex_ < SendList.size()) {
    AnswerZFile();
    return;
  }
  if (!AnswerFin()) return;
  FileIndex = 0;
  GoTo(isWaitFin);
}

void QvFile::IsChallenge(const THeader& h) {
  RxHeader.Clear();
  THeader echo = h;
  echo.Type = ZACK;
  if (SendHexHeader(echo)) GoTo(isWaitRInit);
}

int32_t QvFile::OpenFile(const std::string& FileName) {
  CloseFile();
  int32_t error = 0;
  FileStream = vcl::Create<UnitQvCommon::TQvFileStream>(FileName, win::fmOpenRead, error);
  // The stream object exists even when opening failed, so it is dropped here and the tests of
  // FileStream elsewhere stay meaningful.
  if (error != 0) CloseFile();
  return error;
}

void QvFile::AnswerZFile() {
  const TSendEntry& entry = SendList[sendIndex_];
  CurrentFileName = entry.Path;
  FileIndex = static_cast<uint32_t>(sendIndex_ + 1);
  CurrentFileSize = entry.Size;
  transfer_->FileSize_ = Clamp32(entry.Size);
  if (int32_t r = OpenFile(CurrentFileName); r != 0) {
    CurrentFileName.clear();
    cfTransferStop(r);
    return;
  }
  int64_t size = FileStream->Size();
  int64_t mtime = 0;
  if (size < 0 || !win::FileGetUnixTime(FileStream->Handle(), mtime)) {
    cfTransferStop(-93);
    return;
  }
  if (static_cast<uint64_t>(size) > kMaxTransferFileSize) {
    cfTransferStop(-10);
    return;
  }
  // A file offered again (a lost answer) is counted and announced once.
  if (countedIndex_ != sendIndex_) {
    countedIndex_ = sendIndex_;
    BytesTotal += CurrentFileSize;
    FireState(tsFileSendBegin, CurrentFileName, 0);
    if (!Sending()) return;
    uint64_t before = BytesTotal - CurrentFileSize;
    FireProgress(toSending, CurrentFileName, 0, 0, before, CappedPercent(before, SendListSize));
  }
  RxHeader.Clear();
  RxBlock.Clear();
  if (!SendBinHeader(THeader::Make(ZFILE))) return;
  std::string name = CurrentFileName.substr(CurrentFileName.find_last_of('/') + 1);
  std::string info = BuildFileInfo(name, static_cast<uint64_t>(size), mtime,
                                   static_cast<uint32_t>(SendList.size() - sendIndex_),
                                   SendListSize - BytesTotal + CurrentFileSize);
  std::string out;
  AppendSubpacket(out, reinterpret_cast<const uint8_t*>(info.data()), info.size(), ZCRCW, escapeControl_, crc32_);
  if (int32_t r = SendRaw(out); r != 0) {
    cfTransferStop(r);
    return;
  }
  GoTo(isWaitRPos);
}

void QvFile::IsRPos(const THeader& h) {
  if (!FileStream) return;
  BadPacketCount = 0;
  FileStream->Seek(h.Position(), vcl::soFromBeginning);
  windowStart_ = h.Position();
  if (!AnswerZData(true)) return;
  RxHeader.Clear();
  GoTo(isWaitInterrupt);
  StopTimer();
}

bool QvFile::AnswerZData(bool StartThread) {
  if (!SendBinHeader(THeader::Make(ZDATA, static_cast<uint32_t>(FileStream->Position())))) return false;
  RxHeader.Clear();
  if (StartThread) StartFileThread();
  return true;
}

void QvFile::IsInterrupt(const THeader& h) {
  // The thread is stopped before the stream moves, so that no further block of the old run goes
  // out after the new ZDATA header.
  StopFileThread();
  if (!FileStream) return;
  uint64_t position = h.Position();
  FireState(tsFileSendResumeAt, CurrentFileName, static_cast<int32_t>(h.Position()));
  if (!Sending()) return;
  // BytesTotal already holds the whole current file, so its size is taken off again: position 50
  // in the second of files of 100 and 300 bytes gives 50 + 400 - 300 = 150.
  uint64_t total = position + BytesTotal - CurrentFileSize;
  FireProgress(toSending, CurrentFileName, position, CappedPercent(position, CurrentFileSize), total,
               CappedPercent(total, SendListSize));
  // Bytes still queued at the port belong to the abandoned position and would delay or confuse the
  // resumed data.
  if (int32_t r = Port()->FlushBuffers(true, true); r != 0) {
    cfTransferStop(r);
    return;
  }
  RxHeader.Clear();
  RxBlock.Clear();
  SendResumeBlock(position);
}

void QvFile::SendResumeBlock(uint64_t Position) {
  if (!FileStream) return;
  resumePosition_ = Position;
  windowStart_ = Position;
  FileStream->Seek(static_cast<int64_t>(Position), vcl::soFromBeginning);
  if (!AnswerZData(false)) return;
  GoTo(isWaitZACK);
  std::vector<uint8_t> block;
  if (ReadBlock(kMaxSendBlock, block) != 0) {
    cfTransferStop(-93);
    return;
  }
  if (int32_t r = SendBlock(block, ZCRCW); r != 0) {
    cfTransferStop(r);
    return;
  }
  RestartTimer();
}

void QvFile::IsZACK(const THeader& h) {
  if (!FileStream) return;
  BadPacketCount = 0;
  FileStream->Seek(h.Position(), vcl::soFromBeginning);
  windowStart_ = h.Position();
  if (!AnswerZData(true)) return;
  RxHeader.Clear();
  GoTo(isWaitInterrupt);
  StopTimer();
}

void QvFile::SkipCurrentFile() {
  RxHeader.Clear();
  StopFileThread();
  FireState(tsFileSendRemoteSkipped, CurrentFileName, 0);
  if (!Sending()) return;
  int64_t size = FileStream ? FileStream->Size() : 0;
  FireProgress(toSending, CurrentFileName, static_cast<uint64_t>(std::max<int64_t>(size, 0)), 100, BytesTotal,
               EndOfFileTotalPercent());
  CloseFile();
  // The index moves on before NextFileOrFin, which would otherwise offer the skipped file again.
  sendIndex_++;
  SkipRestOfChunk = true;
  NextFileOrFin();
  if (Sending()) RestartTimer();
}

void QvFile::RepeatLastSendStep() {
  switch (InternalState) {
    case isWaitRInit:
      RepeatLastHeader();
      return;
    case isWaitRPos:
      // This opens the file afresh; countedIndex_ keeps its size from being added to BytesTotal
      // twice.
      AnswerZFile();  // the header with its file information
      return;
    case isWaitEOFRInit:
      AnswerEOF();
      return;
    case isWaitFin:
      AnswerFin();
      return;
    default:
      return;  // the data streams, or a ZACK is awaited: the receiver asks again itself
  }
}

// ---------------------------------------------------------------------------------------------
// Data

int32_t QvFile::ReadBlock(size_t limit, std::vector<uint8_t>& block, bool* atEnd) {
  block.resize(limit);
  int64_t got = limit ? FileStream->Read(block.data(), static_cast<int64_t>(limit)) : 0;
  if (got < 0) {
    block.clear();
    return -93;
  }

  // A block ends right after "++" and after "~", so no modem or terminal escape runs across it.
  size_t cut = static_cast<size_t>(got);
  for (size_t i = 0; i < static_cast<size_t>(got); i++) {
    if (block[i] == '~' || (block[i] == '+' && i > 0 && block[i - 1] == '+')) {
      cut = i + 1;
      break;
    }
  }
  if (cut < static_cast<size_t>(got)) FileStream->Seek(static_cast<int64_t>(cut) - got, vcl::soFromCurrent);
  block.resize(cut);
  // A short read that the block takes whole ends at the file's real end, which moves when the
  // file shrinks while it is sent.
  if (atEnd) *atEnd = static_cast<size_t>(got) < limit && cut == static_cast<size_t>(got);
  return 0;
}

int32_t QvFile::SendBlock(const std::vector<uint8_t>& block, uint8_t end) {
  std::string out;
  out.reserve(block.size() * 2 + 8);
  AppendSubpacket(out, block.data(), block.size(), end, escapeControl_, crc32_);
  return SendRaw(out);
}

void QvFile::ThreadReadFileInfo() {
  lineFull_ = false;
  lineFullSinceMs_ = 0;
  ThreadPosition = FileStream ? FileStream->Position() : 0;
  ThreadSize = FileStream ? FileStream->Size() : 0;
  ThreadError = 0;
  blockSent_ = false;
}

bool QvFile::LineHasRoom() {
  QvSerialPort* port = Port();
  if (!port || !port->IsOpened()) return true;  // the send itself gives the port's code
  if (port->OutFreeSpace() >= kMaxBlockOnLine) {
    lineFullSinceMs_ = 0;
    return true;
  }
  // A line that takes nothing for as long as a send may stall has a dead remote behind it.
  int64_t now = win::NowMs();
  if (lineFullSinceMs_ == 0) lineFullSinceMs_ = now;
  if (now - lineFullSinceMs_ >= kLineStallMs) cfTransferStop(506);
  return false;
}

void QvFile::ThreadReadAndSendBin() {
  if (!FileStream) {
    ThreadError = -1;
    return;
  }
  // What waits in the port's queue when the receiver asks for a resend is thrown away, so the
  // queue is kept short: a block goes out only when it fits the room left.
  lineFull_ = !LineHasRoom();
  if (lineFull_) return;
  uint64_t position = static_cast<uint64_t>(FileStream->Position());
  size_t limit = kMaxSendBlock;
  bool windowFull = false;
  if (window_ != 0) {
    uint64_t room = windowStart_ + window_ > position ? windowStart_ + window_ - position : 1;
    if (room <= limit) {
      limit = static_cast<size_t>(room);
      windowFull = true;
    }
  }
  std::vector<uint8_t> block;
  bool realEnd = false;
  if (ReadBlock(limit, block, &realEnd) != 0) {
    ThreadError = -93;
    cfTransferStop(-93);
    return;
  }
  position = static_cast<uint64_t>(FileStream->Position());
  // The file ends where it really ends: a file that shrank gets its ZCRCE and ZEOF there.
  if (realEnd && static_cast<int64_t>(position) < ThreadSize) ThreadSize = static_cast<int64_t>(position);
  bool atEnd = static_cast<int64_t>(position) >= ThreadSize;
  windowFull = windowFull && position >= windowStart_ + window_;
  uint8_t end = atEnd ? ZCRCE : windowFull ? ZCRCW : ZCRCG;
  int32_t r = SendBlock(block, end);
  ThreadError = r;
  blockSent_ = true;
  if (r != 0) {
    cfTransferStop(r);
    return;
  }
  ThreadPosition = static_cast<int64_t>(position);
  if (end == ZCRCW) {
    // The receiver's buffer is full: wait for its ZACK, then go on where it says.
    resumePosition_ = position - block.size();
    GoTo(isWaitZACK);
    StopFileThread();
    RestartTimer();
  }
  if (!block.empty() && position < CurrentFileSize) {
    uint64_t total = BytesTotal + position - CurrentFileSize;
    FireProgress(toSending, CurrentFileName, position, CappedPercent(position, CurrentFileSize), total,
                 CappedPercent(total, SendListSize));
  }
}

void QvFile::AnswerEOF() {
  if (!FileStream) return;
  RxHeader.Clear();
  if (!SendBinHeader(THeader::Make(ZEOF, static_cast<uint32_t>(FileStream->Position())))) return;
  RxHeader.Clear();
  GoTo(isWaitEOFRInit);
  RestartTimer();
}

// ---------------------------------------------------------------------------------------------
// The pacing thread

namespace {

// Pacing threads whose component was freed by a handler inside one of their steps. Such a thread
// cannot be waited for there (it waits for the step), and it ends as soon as the step returns:
// it is joined and freed by the next start or free of a component, at the latest at exit.
class TOrphanedThreads {
 public:
  ~TOrphanedThreads() { JoinAll(); }
  void Adopt(TSendThread* thread) {
    JoinFinished();
    std::lock_guard lock(mutex_);
    threads_.push_back(thread);
  }
  void JoinFinished() { Join(false); }
  void JoinAll() { Join(true); }

 private:
  void Join(bool all) {
    std::vector<TSendThread*> done;
    {
      std::lock_guard lock(mutex_);
      auto split = std::stable_partition(threads_.begin(), threads_.end(),
                                         [all](TSendThread* t) { return !all && !t->Finished(); });
      done.assign(split, threads_.end());
      threads_.erase(split, threads_.end());
    }
    for (TSendThread* t : done) {
      t->WaitFor();
      vcl::Free(t);
    }
  }
  std::mutex mutex_;
  std::vector<TSendThread*> threads_;
};

TOrphanedThreads& OrphanedThreads() {
  static TOrphanedThreads threads;
  return threads;
}

}  // namespace

void TSendThread::Step(TStep Which) {
  Synchronize([this, Which] {
    if (Terminated()) return;
    QvFile* owner = owner_;
    // A handler may free the component inside the step: then nothing of it is touched after.
    QvFile::TFreedWatch watch(owner);
    struct InStep {
      QvFile* owner;
      const QvFile::TFreedWatch& watch;
      ~InStep() {
        if (!watch.freed) owner->inThreadStep_ = false;
      }
    } inStep{owner, watch};
    owner->inThreadStep_ = true;
    switch (Which) {
      case TStep::ReadFileInfo:
        owner->ThreadReadFileInfo();
        return;
      case TStep::ReadAndSendBin:
        owner->ThreadReadAndSendBin();
        return;
      case TStep::EndOfFile:
        owner->AnswerEOF();
        return;
    }
  });
}

// After each step the stop request is tested first: a component freed in the step terminated the
// thread before it went.
void TSendThread::Execute() {
  Step(TStep::ReadFileInfo);
  while (!Terminated()) {
    if (owner_->ThreadPosition >= owner_->ThreadSize && owner_->blockSent_) break;
    Step(TStep::ReadAndSendBin);
    if (Terminated() || owner_->ThreadError != 0) break;
    if (owner_->lineFull_) std::this_thread::sleep_for(kLineFullPause);
  }
  if (!Terminated() && owner_->ThreadError == 0) Step(TStep::EndOfFile);
}

void QvFile::StartFileThread() {
  OrphanedThreads().JoinFinished();
  if (SendThread) {
    if (inThreadStep_) {
      cfTransferStop(-1);
      return;
    }
    StopFileThread();
  }
  SendThread = vcl::Create<TSendThread>(this);
  SendThread->Resume();
}

void QvFile::StopFileThread() {
  if (!SendThread) return;
  SendThread->Terminate();
  // Inside one of its own steps the thread cannot be waited for; it ends after the step and is
  // joined by the next start or stop.
  if (inThreadStep_) return;
  SendThread->WaitFor();
  vcl::FreeAndNil(SendThread);
}

void QvFile::ReleaseFileThread() {
  for (TFreedWatch* w = watch_; w; w = w->prev_) w->freed = true;
  watch_ = nullptr;
  OrphanedThreads().JoinFinished();
  if (SendThread && inThreadStep_) {
    SendThread->Terminate();
    OrphanedThreads().Adopt(SendThread);
    SendThread = nullptr;
  }
  StopFileThread();
}

}  // namespace UnitQvFile
