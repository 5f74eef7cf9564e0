// File component: ZMODEM file transfer over a linked serial port, and compression of a file into
// an archive file and back, with an optional password that obfuscates the archive.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "filetransfer/UnitQvFile_Framing.h"
#include "frame/UnitQvCommon.h"
#include "serial/UnitQvSerialPort.h"
#include "vcl/Classes.h"
#include "vcl/Streams.h"
#include "vcl/SysUtils.h"
#include "win/Types.h"

namespace UnitQvFile {

struct TLzhProgress;
class QvFile;
class TSendThread;

using UnitQvSerialPort::QvSerialPort;

enum class TReceiveExistingFiles : uint8_t { efCreateWithNewName, efOverwrite, efOverwriteIfNewer, efSkip };
using enum TReceiveExistingFiles;
enum class TReceiveFileDateTime : uint8_t { dtUseCurrent, dtUseOriginal };
using enum TReceiveFileDateTime;
enum class TInternalTransferState : uint8_t { zsIdle, zsListening, zsSending, zsReceiving };
using enum TInternalTransferState;
// What the exchange waits for: receiving isWaitQInit..isWaitBinBlock and isWaitEscapeData,
// sending isWaitRInit..isWaitZACK, both isWaitSession (no exchange) and isWaitFin.
enum class TInternalState : uint8_t {
  isWaitSession, isWaitQInit, isWaitZFile, isWaitFileName, isWaitZData, isWaitBinBlock, isWaitFin,
  isWaitRInit, isWaitRPos, isWaitInterrupt, isWaitEOFRInit, isWaitZACK, isWaitEscapeData
};
using enum TInternalState;
enum class TTransferState : uint8_t {
  tsIdleModeStart, tsListenModeStart, tsSendModeStart, tsFileSendBegin, tsFileSendRemoteSkipped,
  tsFileSendResumeAt, tsFileSendDone, tsSendModeEnd, tsReceiveModeStart, tsFileReceiveBegin,
  tsFileReceiveBadPacket, tsFileReceiveDone, tsReceiveModeEnd, tsError
};
using enum TTransferState;
enum class TTransferOperation : uint8_t { toReceiving, toSending };
using enum TTransferOperation;

using TTransferStateEvent = std::function<void(vcl::TObject* Sender, TTransferState TransferState,
                                               const std::string& FileName, int32_t Param1)>;
// FileName is the plain name the file will get; a handler may change it (the result is reduced to
// a plain name again), the date the file keeps with dtUseOriginal, and whether it is skipped.
using TTransferValidateReceivedFileFileEvent =
    std::function<void(vcl::TObject* Sender, std::string& FileName, vcl::TDateTime& FileDateTime, uint32_t FileSize,
                       bool& SkipThisFile)>;
using TTransferProgressEvent =
    std::function<void(vcl::TObject* Sender, TTransferOperation TransferOperation, const std::string& FileName,
                       uint32_t FileIndex, uint32_t FileBytes, uint32_t FilePerc, uint32_t TotalBytes,
                       uint32_t TotalPerc)>;

// Transfer settings and counts of a QvFile.
class TTransfer : public vcl::TPersistent {
  QV_CLASS(TTransfer, TPersistent)
 public:
  explicit TTransfer(QvFile* Owner) : owner_(Owner) {}

  // The port transfers run on; default nil. A new port is asked for free notification; the old
  // one gets its receive handler and monitoring flag back.
  QvSerialPort* LinkedTo() const { return linkedTo_; }
  void SetLinkedTo(QvSerialPort* Value);
  // Consecutive bad CRCs tolerated; default 122.
  uint32_t MaxRetries() const { return maxRetries_; }
  void SetMaxRetries(uint32_t Value) { maxRetries_ = Value; }
  // Folder received files are written to, ending in "/"; default empty (the current folder).
  const std::string& ReceiveFolder() const { return receiveFolder_; }
  // Takes Value without leading and trailing blanks and control bytes, and appends "/" unless it
  // ends in one; blanks only give an empty folder.
  void cfSetReceiveFolder(const std::string& Value);
  // default efCreateWithNewName
  TReceiveExistingFiles ReceiveExistingFiles() const { return receiveExistingFiles_; }
  void SetReceiveExistingFiles(TReceiveExistingFiles Value) { receiveExistingFiles_ = Value; }
  // default dtUseCurrent
  TReceiveFileDateTime ReceiveFileDateTime() const { return receiveFileDateTime_; }
  void SetReceiveFileDateTime(TReceiveFileDateTime Value) { receiveFileDateTime_ = Value; }
  // Counts of the running transfer (0 outside one).
  uint32_t TotalFileCount() const { return TotalFileCount_; }
  uint32_t TotalFileSize() const { return TotalFileSize_; }
  uint32_t FileSize() const { return FileSize_; }

  void Assign(const vcl::TPersistent* Source) override;
  static const vcl::TPropList& PublishedProperties();
  const vcl::TPropList& Properties() const override { return PublishedProperties(); }

 private:
  friend class QvFile;
  QvFile* owner_;
  QvSerialPort* linkedTo_ = nullptr;
  uint32_t maxRetries_ = 122;
  std::string receiveFolder_;
  TReceiveExistingFiles receiveExistingFiles_ = efCreateWithNewName;
  TReceiveFileDateTime receiveFileDateTime_ = dtUseCurrent;
  uint32_t TotalFileCount_ = 0;
  uint32_t TotalFileSize_ = 0;
  uint32_t FileSize_ = 0;
  // The linked port's own values while it is hooked.
  UnitQvSerialPort::TReceiveDataEvent SavedOnReceiveData;
  bool SavedMonitorReceiveData = false;
  bool PortHooked = false;
};

enum class TFileCompOperation : uint8_t { coCompressing, coExpanding };
using enum TFileCompOperation;

using TFileCompProgressEvent =
    std::function<void(vcl::TObject* Sender, TFileCompOperation FileCompOperation, uint32_t Percent)>;

// Compression settings owned by a QvFile.
//
// The password does not encrypt. It obfuscates the archive with two key bytes derived from it,
// and anyone holding an archive can recover those bytes without the password. It keeps casual
// readers out and nothing more. The password is never written to a form file (a value read from
// one is still taken), and its memory is wiped when it is replaced and when the object is freed.
class TFileComp : public vcl::TPersistent {
  QV_CLASS(TFileComp, TPersistent)
 public:
  TFileComp() = default;
  ~TFileComp() override;
  TFileComp(const TFileComp&) = delete;
  TFileComp& operator=(const TFileComp&) = delete;

  // Archive extension with its dot, in the case it was given; default ".BKP".
  const std::string& FileExt() const { return fileExt_; }
  // Takes "bak" as ".bak"; after the dot 1 to 3 of A-Z a-z 0-9 !#$%&()*+-<=>@[]^_|~. Any other
  // value shows "Invalid file extension name." and keeps the old one; the current value changes
  // nothing.
  void cfSetExtension(const std::string& Value);

  // Empty: no obfuscation. Its characters are used as bytes.
  const std::string& Password() const { return password_; }
  void SetPassword(const std::string& Value);

  // Copies another TFileComp's extension and password.
  void Assign(const vcl::TPersistent* Source) override;

  static const vcl::TPropList& PublishedProperties();
  const vcl::TPropList& Properties() const override { return PublishedProperties(); }

 private:
  std::string fileExt_ = ".BKP";
  std::string password_;
};

class QvFile : public UnitQvCommon::TComponentVCL {
  QV_CLASS(QvFile, TComponentVCL)
 public:
  explicit QvFile(vcl::TComponent* AOwner);
  // Stops the pacing thread (waiting for it), a running compression, and a running transfer
  // (the remote gets the abort sequence), gives the port back, then frees the settings. No event
  // fires.
  ~QvFile() override;

  // ---- published
  // The compression settings; assigning copies the given settings into the owned object.
  TFileComp* Compress() const { return compress_; }
  void SetCompress(TFileComp* Value) { compress_->Assign(Value); }
  // The transfer settings; assigning copies the given settings into the owned object.
  TTransfer* Transfer() const { return transfer_; }
  void SetTransfer(TTransfer* Value) { transfer_->Assign(Value); }

  TTransferValidateReceivedFileFileEvent OnTransferValidateReceivedFile;
  TTransferStateEvent OnTransferStateEvent;
  TTransferProgressEvent OnTransferProgress;
  // One line per change of the exchange's state ("12345 isWaitZData -> isWaitBinBlock", the
  // layer's clock in ms first) and per stop, for failure messages.
  std::function<void(const std::string&)> OnTrace;

  // Percent 0 when an operation has created its output, on the way as it changes (below 100),
  // and 100 once it has succeeded with every file closed.
  TFileCompProgressEvent OnFileCompProgress;

  // ---- file transfer
  // Sends every file FileList names: entries separated by "|", each a file name or a pattern
  // with "*" and "?" in its name part (hidden files included, folders not). Returns 0 once the
  // exchange has started; 603 no linked port; 508 port closed; 604 a port size below 4048; 605 a
  // transfer runs; 606 no file found; -10 a file of 4 GiB or more; or the port's code when the
  // start could not be sent.
  int32_t TransferSend(const std::string& FileList);
  // Switches listening for a transfer from the remote on or off. 0; 603 no linked port; 604 when
  // switching on with a port whose sizes are not both 5120. During a transfer only the setting
  // changes, and the transfer's end leads to it.
  int32_t TransferListenMode(bool Listen);
  // Stops a running transfer: the remote gets the abort sequence, the end event carries 1.
  void TransferStop() { cfTransferStop(0); }
  // Stops a running transfer with a library error code (0: without error).
  void cfTransferStop(int32_t Code);

  // ---- archive files
  // Writes the archive of FileName into DestFolder (empty: FileName's own folder) as the name
  // part of FileName with its extension replaced by Compress->FileExt(). Value is stored as it is.
  // Returns 0; -10 for an empty name, a name part that is empty, holds control bytes or is longer
  // than 255 bytes, a source of 2 GiB or more, or an output that is the source itself; 653 while
  // an operation of this component runs; 654 when stopped; -92/-93 on write/read failures; or the
  // file stream's open code. The output appears only on success; an existing file of that name
  // is replaced then and stays untouched otherwise.
  int32_t FileCompCompress(const std::string& FileName, int32_t Value, const std::string& DestFolder);
  // Restores the file held in archive FileName into DestFolder (empty: the archive's folder), as
  // NewName or, when that is empty, as the stored name. Either must be one plain file name (no
  // folder separators, not "." or "..", no control bytes), else 650. Returns 0; 650 for an archive
  // that is not one or a name refused; 651 for damaged data; 652 for a wrong password (or one
  // given for a plain archive, or none for an obfuscated one); 653; 654; -10 when the output is
  // the archive itself; -92; or the file stream's open code. The output appears only on success.
  int32_t FileCompExpand(const std::string& FileName, const std::string& DestFolder, const std::string& NewName);
  // Reads an archive's stored name, Value and uncompressed size without decoding. Returns 0, 650,
  // 652 (wrong password, or a negative size), 653 or the open code. Value and StoredName keep what
  // was read before a failure.
  int32_t FileCompGetInfo(const std::string& FileName, std::string& StoredName, int32_t& Value,
                          int32_t& StoredSize);
  // Asks a running compression or expansion to end with 654 at its next progress point. The next
  // operation clears the request when it starts.
  void FileCompStop() { comp_.stopRequested = true; }

  // ---- codec runs over two streams, from Source's position to its end
  // Returns LzhCompress's codes (0, -10, -92, -93) or 654 when stopped at a progress point.
  int32_t cfCompress(vcl::TStream& Source, vcl::TStream& Dest);
  // Returns LzhExpand's codes (0, 650, 651, -92) or 654 when stopped at a progress point.
  int32_t cfExpand(vcl::TStream& Source, vcl::TStream& Dest);

  static const vcl::TPropList& PublishedProperties();
  const vcl::TPropList& Properties() const override { return PublishedProperties(); }

 protected:
  void Notification(vcl::TComponent* AComponent, vcl::TOperation Operation) override;
  void cfWndProc(win::TMessage& Message) override;

 private:
  friend class TTransfer;
  friend class TSendThread;
  friend void SetReceiverAnnouncementForTests(QvFile& File, uint8_t Capabilities, uint16_t BufferSize);

  // One file of the send list.
  struct TSendEntry {
    std::string Path;
    uint64_t Size = 0;  // as listed
  };

  // ---- port hooking (UnitQvFile.cpp)
  QvSerialPort* Port() const { return transfer_->linkedTo_; }
  void HookPort();
  void UnhookPort();
  // The end of a transfer or of listening: listening again, or idle with the port given back.
  void EnterListenOrIdle(bool unhook);

  // ---- input dispatch, time-outs, stop (UnitQvFile_Dispatch.cpp)
  void DoProcessing(vcl::TObject* Sender, const void* DataPtr, uint32_t DataSize, uint32_t& DisplayHandle);
  // One received byte; false ends the chunk's processing.
  bool ProcessByte(uint8_t b, bool& consumed);
  void DispatchHeader(const THeader& h, bool& consumed);
  void DispatchSubpacket();
  bool IsSession(uint8_t c);
  bool IsAbort(uint8_t c);
  void DoBadCRC();
  void RestartTimer();
  void StopTimer();
  void DoTimeOut(vcl::TObject* Sender);
  void DoAbort(int32_t Code);
  void AnswerAbort(int32_t Code);
  // Whether the abort sequence can go out without stalling; purges the output queue first.
  bool CanSendAbort(int32_t Code);
  bool IsZFin(const THeader& h);
  bool Exchanging() const { return InternalState != isWaitSession; }
  // Every change of the two states goes through these, with a trace line.
  void GoTo(TInternalState Next);
  void SetTransferState(TInternalTransferState Next);
  void Trace(const std::string& Line);
  bool Receiving() const { return InternalTransferState == zsReceiving; }
  bool Sending() const { return InternalTransferState == zsSending; }

  // ---- sending of headers and subpackets
  // The header is remembered for RepeatLastHeader. False when the send failed (the transfer
  // has been stopped with the port's code).
  bool SendHexHeader(const THeader& h);
  bool SendBinHeader(const THeader& h);
  void RepeatLastHeader();
  // Sends bytes; the port's code (0 when sent).
  int32_t SendRaw(const std::string& bytes);

  // ---- receiver (UnitQvFile_Receive.cpp)
  void StartReceiving();
  // The answers give false when the send failed and the transfer has stopped.
  bool AnswerRInit(bool Ending);
  bool AnswerRPos(uint64_t Position);
  bool AnswerZACK(uint32_t Position);
  bool AnswerFin();
  bool AnswerSkip();
  void IsZFile();
  void IsZData(const THeader& h);
  void IsZSinit();
  void DoFileName();
  void DoEscapeData();
  void DoReceivedBinBlock();
  void ReceivedEndOfFile(const THeader& h);
  // Applies the existing-file policy to the plain name: false when the transfer stopped.
  bool ApplyExistingFilePolicy(std::string& name, bool& skip);
  int32_t CreateTempFile();
  // Dates, closes and renames the received file into place: 0 or the code to stop with.
  int32_t FinishReceivedFile();
  void DiscardReceivedFile();
  uint64_t ReceivedBytes();

  // ---- sender (UnitQvFile_Send.cpp)
  // 0, 606 nothing found, -10 a file too large.
  int32_t BuildSendList(const std::string& FileList);
  int32_t AnswerBeginSession();
  void IsRInit(const THeader& h);
  void IsChallenge(const THeader& h);
  void AnswerZFile();
  void IsRPos(const THeader& h);
  bool AnswerZData(bool StartThread);
  void AnswerEOF();
  void IsInterrupt(const THeader& h);
  void IsZACK(const THeader& h);
  void SkipCurrentFile();
  // Resends what the receiver missed when the last header sent may be lost.
  void RepeatLastSendStep();
  void NextFileOrFin();
  // Reads the next block (at most `limit` bytes, ending early after "++" and "~"); atEnd tells
  // whether the read reached the file's end. -93 on a failed read.
  int32_t ReadBlock(size_t limit, std::vector<uint8_t>& block, bool* atEnd = nullptr);
  int32_t OpenFile(const std::string& FileName);
  int32_t SendBlock(const std::vector<uint8_t>& block, uint8_t end);
  // ZDATA and one ZCRCW block from Position, then the wait for ZACK.
  void SendResumeBlock(uint64_t Position);
  void ThreadReadFileInfo();
  // Whether the port's queue has room for a whole block; stops with 506 once it has had none
  // for as long as a send may stall.
  bool LineHasRoom();
  void ThreadReadAndSendBin();
  void StartFileThread();
  void StopFileThread();
  // For the destructor: marks every watch, then stops and joins the thread, or, inside one of
  // its steps, hands it over to be joined once the step has returned.
  void ReleaseFileThread();

  // Marks, for the code that fired an event, whether a handler freed the component meanwhile:
  // after that the code may touch nothing of it. Watches nest; the destructor marks them all.
  struct TFreedWatch {
    explicit TFreedWatch(QvFile* owner) : owner_(owner), prev_(owner->watch_) { owner->watch_ = this; }
    ~TFreedWatch() {
      if (!freed) owner_->watch_ = prev_;
    }
    TFreedWatch(const TFreedWatch&) = delete;
    TFreedWatch& operator=(const TFreedWatch&) = delete;
    bool freed = false;

   private:
    friend class QvFile;
    QvFile* owner_;
    TFreedWatch* prev_;
  };

  // ---- files and events
  void CloseFile();
  void FireState(TTransferState State, const std::string& FileName, int32_t Param1);
  void FireProgress(TTransferOperation Operation, const std::string& FileName, uint64_t FileBytes,
                    uint32_t FilePerc, uint64_t TotalBytes, uint32_t TotalPerc);
  // The percent of part in whole, 99 for exactly 100, 100 for a zero whole.
  static uint32_t CappedPercent(uint64_t part, uint64_t whole);
  // TotalPerc of a report that ends a file.
  uint32_t EndOfFileTotalPercent() const;

  TTransfer* transfer_ = nullptr;  // owned

  // ---- exchange state
  TInternalState InternalState = isWaitSession;
  TInternalTransferState InternalTransferState = zsIdle;
  bool ListenMode = false;          // TransferListenMode(True) asked for listening
  bool Stopping = false;            // cfTransferStop runs
  bool ExpectOO = false;            // the receiver answered ZFIN: the sender's "OO" may come
  bool SkipRestOfChunk = false;     // the rest of the chunk being processed is dropped
  bool EndChunk = false;            // a handler ended the chunk's processing
  bool hexTrailer_ = false;         // a hex header ended just now: its CR LF may follow
  bool FirstFile = false;           // the next ZFILE is the first of the transfer
  uint32_t BadPacketCount = 0;      // bad CRCs in a row
  uint32_t TimeOutCount = 0;        // silences in a row
  uint32_t TimeOutInterval = 3500;  // ms of silence per time-out
  uint32_t TimeOutLimit = 3;        // time-outs tolerated

  // ---- wire
  THeader TxHeader;                 // the last header sent
  uint8_t TxKind = 0;               // its kind, 0 before any
  THeaderParser RxHeader;
  TSubpacketParser RxBlock;
  TByteDecoder decoder_;
  TSequenceMatcher StartMatcher = TSequenceMatcher::Of(kStartString);
  TSequenceMatcher AbortMatcher = TSequenceMatcher::Of(std::string(5, static_cast<char>(CAN)));
  bool escapeControl_ = false;      // the receiver asked for every control byte escaped
  bool crc32_ = false;              // the receiver takes CRC-32: binary headers and data use it
  uint8_t rinitCapabilities_ = kRInitCapabilities;  // what our ZRINIT announces
  uint16_t rinitBufferSize_ = 0;                     // and its buffer size, 0 no limit
  uint64_t window_ = 0;             // bytes the receiver takes before a ZACK; 0 no limit

  // ---- the current file
  UnitQvCommon::TQvFileStream* FileStream = nullptr;
  std::string CurrentFileName;      // full name of the file sent or received
  uint64_t CurrentFileSize = 0;     // listed (sending) or announced (receiving) size
  uint64_t BytesTotal = 0;          // sizes of the files of the transfer started so far
  uint32_t FileIndex = 0;           // 1-based number of the current file
  vcl::TDateTime SenderFileTime = 0;  // the received file's date as local time, as Now() gives it
  int64_t senderUnixTime_ = 0;      // the same in Unix seconds; 0 none
  std::string tempName_;            // received file's temporary file (full name), "" none
  std::string targetName_;          // its final plain name
  std::string receiveFolder_;       // the folder it goes to

  // ---- sending
  std::vector<TSendEntry> SendList;
  size_t sendIndex_ = 0;            // the entry being sent
  size_t countedIndex_ = SIZE_MAX;  // the entry last added to BytesTotal
  uint64_t SendListSize = 0;
  uint64_t resumePosition_ = 0;     // where the last ZCRCW block started
  uint64_t windowStart_ = 0;        // stream position the receiver acknowledged last

  // ---- the pacing thread
  TSendThread* SendThread = nullptr;      // owned, joined before it is freed
  std::atomic<int64_t> ThreadPosition{0};
  std::atomic<int64_t> ThreadSize{0};
  std::atomic<int32_t> ThreadError{0};
  std::atomic<bool> blockSent_{false};    // at least one block went out (an empty file sends one)
  std::atomic<bool> lineFull_{false};     // the last step found the port's queue full
  int64_t lineFullSinceMs_ = 0;           // since when (layer's clock), 0 while it has room
  bool inThreadStep_ = false;             // a paced step runs now
  TFreedWatch* watch_ = nullptr;          // the innermost watch, null when none
  using TLzhRun = int32_t (*)(vcl::TStream&, vcl::TStream&, TLzhProgress*);
  // A codec run with this component's progress points.
  int32_t RunCodec(TLzhRun Run, vcl::TStream& Source, vcl::TStream& Dest);
  // One progress point: a turn of the message queue, the stop test, the percent report.
  int32_t ProgressPoint(int64_t Position);
  void ProgressStart(TFileCompOperation Operation, int64_t Whole);
  void ProgressEnd();
  bool CanFire() const { return static_cast<bool>(OnFileCompProgress) && !IsDestroying(); }

  TFileComp* compress_ = nullptr;  // owned

  struct CompressionRun {
    bool busy = false;                 // a compression, expansion or header read runs
    bool stopRequested = false;        // FileCompStop was called
    uint32_t currentPercent = 0;       // percent at the latest progress point
    uint32_t lastNotedPercent = 0;     // the last percent noted (and, below 100, reported)
    int64_t lastProgressPosition = 0;  // stream position of the latest progress point
    TFileCompOperation operation = coCompressing;
    int64_t whole = 0;                 // bytes the percent is taken of
  } comp_;
};

// Makes the receiver announce other capabilities and a buffer size, so that tests can show how
// a sender serves a receiver of another kind.
void SetReceiverAnnouncementForTests(QvFile& File, uint8_t Capabilities, uint16_t BufferSize);

// Puts QvFile on the palette page "Vaskon".
void Register();

}  // namespace UnitQvFile
