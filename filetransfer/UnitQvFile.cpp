// File component: construction, settings, port hooking, listening, the events, the codec runs
// and their progress points.
#include "filetransfer/UnitQvFile.h"

#include <cmath>

#include "filetransfer/UnitQvFile_Codec.h"
#include "filetransfer/UnitQvFile_Thread.h"
#include "vcl/Dialogs.h"
#include "vcl/Forms.h"
#include "vcl/SysUtils.h"
#include "win/MsgLoop.h"

namespace UnitQvFile {

namespace {

// Overwrites a string's whole buffer before it is released or reused.
void Wipe(std::string& s) {
  // Writing through a volatile pointer keeps the compiler from dropping these stores as dead. The
  // loop runs to the capacity, since bytes of a longer earlier value can remain past the current
  // end.
  volatile char* p = s.data();
  for (size_t i = 0; i < s.capacity(); i++) p[i] = 0;
  s.clear();
}

// Lower-case letters fail this test, so the caller must pass upper-cased text.
bool ExtensionCharAllowed(char c) {
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  static const std::string kOthers = "!#$%&()*+-<=>@[]^_|~";
  return kOthers.find(c) != std::string::npos;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TFileComp

TFileComp::~TFileComp() { Wipe(password_); }

// The checks run on an upper-cased copy while the given case is stored: "bak" becomes ".bak", is
// tested as ".BAK" (4 characters) and kept as ".bak". "." alone is too short and ".jpeg" (5) too
// long.
void TFileComp::cfSetExtension(const std::string& Value) {
  if (Value == fileExt_) return;
  std::string ext = Value;
  bool ok = !ext.empty();
  if (ok && ext[0] != '.') ext = "." + ext;
  std::string upper = vcl::UpperCase(ext);
  ok = ok && upper.size() >= 2 && upper.size() <= 4;
  for (size_t i = 1; ok && i < upper.size(); i++) ok = ExtensionCharAllowed(upper[i]);
  if (!ok) {
    vcl::ShowMessage("Invalid file extension name.");
    return;
  }
  fileExt_ = ext;
}

void TFileComp::SetPassword(const std::string& Value) {
  // Password() returns a reference to the member, so Value may be that same string. Wiping first
  // would then destroy the value about to be copied.
  if (&Value == &password_) return;
  Wipe(password_);
  password_ = Value;
}

// The extension is copied directly because the source has already checked it. The password goes
// through SetPassword so that the old one is wiped.
void TFileComp::Assign(const vcl::TPersistent* Source) {
  if (auto* other = dynamic_cast<const TFileComp*>(Source)) {
    fileExt_ = other->fileExt_;
    SetPassword(other->password_);
    return;
  }
  vcl::TPersistent::Assign(Source);
}

const vcl::TPropList& TFileComp::PublishedProperties() {
  static const vcl::TPropList list = vcl::TPropList(vcl::TPersistent::PublishedProperties())
                                         .String("FileExt", &TFileComp::FileExt, &TFileComp::cfSetExtension)
                                         .String("Password", &TFileComp::Password, &TFileComp::SetPassword)
                                         .NotStored();
  return list;
}

// ---------------------------------------------------------------------------------------------
// TTransfer

void TTransfer::SetLinkedTo(QvSerialPort* Value) {
  // The order matters: UnhookPort finds the port through linkedTo_, so it has to run before the
  // member changes. Otherwise the old port would keep a handler that calls into the owner.
  if (Value == linkedTo_) return;
  if (linkedTo_) {
    owner_->UnhookPort();
    linkedTo_->RemoveFreeNotification(owner_);
  }
  linkedTo_ = Value;
  if (Value) Value->FreeNotification(owner_);
}

void TTransfer::cfSetReceiveFolder(const std::string& Value) {
  // The parameter is unsigned so that bytes from 0x80 up, as in UTF-8 names, do not turn negative
  // and count as blanks.
  auto blank = [](unsigned char c) { return c <= ' ' || c == 0x7F; };
  size_t first = 0, last = Value.size();
  while (first < last && blank(Value[first])) first++;
  while (last > first && blank(Value[last - 1])) last--;
  receiveFolder_ = Value.substr(first, last - first);
  // " in " ends up as "in/". An empty result gets no slash, because "/" would mean the root
  // instead of the current folder.
  if (!receiveFolder_.empty() && receiveFolder_.back() != '/') receiveFolder_ += '/';
}

void TTransfer::Assign(const vcl::TPersistent* Source) {
  if (auto* other = dynamic_cast<const TTransfer*>(Source)) {
    // Going through the setter unhooks the old port and moves the free notification. The hook
    // state, the saved port values and the running counts belong to this object and are not
    // copied.
    SetLinkedTo(other->linkedTo_);
    maxRetries_ = other->maxRetries_;
    receiveFolder_ = other->receiveFolder_;
    receiveExistingFiles_ = other->receiveExistingFiles_;
    receiveFileDateTime_ = other->receiveFileDateTime_;
    return;
  }
  vcl::TPersistent::Assign(Source);
}

const vcl::TPropList& TTransfer::PublishedProperties() {
  using T = TTransfer;
  static const vcl::TPropList list =
      vcl::TPropList(vcl::TPersistent::PublishedProperties())
          .Component("LinkedTo", &T::LinkedTo, &T::SetLinkedTo)
          .Int("MaxRetries", &T::MaxRetries, &T::SetMaxRetries)
          .String("ReceiveFolder", &T::ReceiveFolder, &T::cfSetReceiveFolder)
          .Enum("ReceiveExistingFiles", {"efCreateWithNewName", "efOverwrite", "efOverwriteIfNewer", "efSkip"},
                &T::ReceiveExistingFiles, &T::SetReceiveExistingFiles)
          .Enum("ReceiveFileDateTime", {"dtUseCurrent", "dtUseOriginal"}, &T::ReceiveFileDateTime,
                &T::SetReceiveFileDateTime);
  return list;
}

// ---------------------------------------------------------------------------------------------
// QvFile

QvFile::QvFile(vcl::TComponent* AOwner) : TComponentVCL(AOwner) {
  compress_ = vcl::Create<TFileComp>();
  transfer_ = vcl::Create<TTransfer>(this);
}

QvFile::~QvFile() {
  ReleaseFileThread();
  FileCompStop();
  TransferStop();
  TransferListenMode(false);
  CloseFile();
  DiscardReceivedFile();
  transfer_->SetLinkedTo(nullptr);
  vcl::FreeAndNil(transfer_);
  vcl::FreeAndNil(compress_);
}

void QvFile::Notification(vcl::TComponent* AComponent, vcl::TOperation Operation) {
  TComponentVCL::Notification(AComponent, Operation);
  // transfer_ is tested before Port(), which dereferences it.
  if (Operation != vcl::opRemove || IsDestroying() || !transfer_ || AComponent != Port()) return;
  // The port is going: a transfer on it cannot go on.
  cfTransferStop(0);
  transfer_->SetLinkedTo(nullptr);
}

// ---------------------------------------------------------------------------------------------
// Port hooking and listening

void QvFile::HookPort() {
  QvSerialPort* port = Port();
  // The port's own values are saved just once per hooking. A second save would record this
  // component's handler as the port's own, and unhooking would then put it back.
  if (!transfer_->PortHooked) {
    transfer_->SavedMonitorReceiveData = port->MonitorReceiveData();
    transfer_->SavedOnReceiveData = port->OnReceiveData;
    transfer_->PortHooked = true;
  }
  // The handler captures this, so the port must be unhooked before the component is gone.
  port->OnReceiveData = [this](vcl::TObject* Sender, const void* DataPtr, uint32_t DataSize, uint32_t& DisplayHandle) {
    DoProcessing(Sender, DataPtr, DataSize, DisplayHandle);
  };
  port->cfSetMonitorReceiveData(true);
}

void QvFile::UnhookPort() {
  QvSerialPort* port = Port();
  if (!port || !transfer_->PortHooked) return;
  // Our time-out handler goes with the hook: the port must never call a component that is gone.
  port->cfSetTimeEnabled(false);
  port->SetOnTimer(nullptr);
  port->OnReceiveData = transfer_->SavedOnReceiveData;
  port->cfSetMonitorReceiveData(transfer_->SavedMonitorReceiveData);
  transfer_->SavedOnReceiveData = nullptr;
  transfer_->PortHooked = false;
}

void QvFile::EnterListenOrIdle(bool unhook) {
  if (ListenMode) {
    SetTransferState(zsListening);
    FireState(tsListenModeStart, "", 0);
    return;
  }
  if (unhook) UnhookPort();
  SetTransferState(zsIdle);
  FireState(tsIdleModeStart, "", 0);
}

int32_t QvFile::TransferListenMode(bool Listen) {
  QvSerialPort* port = Port();
  if (!port) return 603;
  if (Listen == ListenMode) return 0;
  ListenMode = Listen;
  if (Sending() || Receiving()) return 0;
  if (Listen) {
    if (port->MaxReceiveSize() != 5120 || port->MaxSendSize() != 5120) {
      ListenMode = false;
      return 604;
    }
    BadPacketCount = 0;
    HookPort();
    SetTransferState(zsListening);
    FireState(tsListenModeStart, "", 0);
    return 0;
  }
  if (!IsDestroying()) UnhookPort();
  SetTransferState(zsIdle);
  FireState(tsIdleModeStart, "", 0);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Files and events

void QvFile::CloseFile() { vcl::FreeAndNil(FileStream); }

// The handlers are called through copies: one that frees the component frees the original.
void QvFile::FireState(TTransferState State, const std::string& FileName, int32_t Param1) {
  if (!OnTransferStateEvent || IsDestroying()) return;
  auto handler = OnTransferStateEvent;
  const std::string name = FileName;
  handler(this, State, name, Param1);
}

namespace {
// The event carries 32-bit counts, so a larger one is reported as 4294967295 instead of wrapping
// to a small number.
uint32_t Clamp32(uint64_t v) { return v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }
}  // namespace

void QvFile::FireProgress(TTransferOperation Operation, const std::string& FileName, uint64_t FileBytes,
                          uint32_t FilePerc, uint64_t TotalBytes, uint32_t TotalPerc) {
  if (!OnTransferProgress || IsDestroying()) return;
  auto handler = OnTransferProgress;
  const std::string name = FileName;
  handler(this, Operation, name, FileIndex, Clamp32(FileBytes), FilePerc, Clamp32(TotalBytes), TotalPerc);
}

// Computed in double because part * 100 could overflow 64 bits. 999 of 1000 gives 99, and 1000 of
// 1000 also gives 99. A part beyond the whole is not cut: 150 of 100 gives 150.
uint32_t QvFile::CappedPercent(uint64_t part, uint64_t whole) {
  if (whole == 0) return 100;
  double p = std::floor(static_cast<double>(part) * 100.0 / static_cast<double>(whole));
  // Converting a double that does not fit in uint32_t is undefined, so the limit is tested first.
  if (p >= 4294967295.0) return 0xFFFFFFFFu;
  auto percent = static_cast<uint32_t>(p);
  return percent == 100 ? 99 : percent;
}

uint32_t QvFile::EndOfFileTotalPercent() const {
  // FileIndex counts from 1, so equality means the last file. Before that, even a full byte count
  // gives 99, for example when just an empty file remains.
  if (FileIndex == transfer_->TotalFileCount_) return 100;
  return CappedPercent(BytesTotal, transfer_->TotalFileSize_);
}

void QvFile::cfWndProc(win::TMessage& Message) {
  Message.Result = win::DefWindowProc(WindowHandle, Message.Msg, Message.WParam, Message.LParam);
}

const vcl::TPropList& QvFile::PublishedProperties() {
  static const vcl::TPropList list = vcl::TPropList(TComponentVCL::PublishedProperties())
                                         .Object("Compress", &QvFile::Compress)
                                         .Object("Transfer", &QvFile::Transfer);
  return list;
}

int32_t QvFile::RunCodec(TLzhRun Run, vcl::TStream& Source, vcl::TStream& Dest) {
  TLzhProgress progress;
  // The position is passed in and copied back after the run, even a failed one, so a following run
  // continues from it until ProgressStart resets it.
  progress.LastPosition = comp_.lastProgressPosition;
  progress.Point = [this](int64_t position) { return ProgressPoint(position); };
  int32_t r = Run(Source, Dest, &progress);
  comp_.lastProgressPosition = progress.LastPosition;
  return r;
}

int32_t QvFile::cfCompress(vcl::TStream& Source, vcl::TStream& Dest) { return RunCodec(LzhCompress, Source, Dest); }

int32_t QvFile::cfExpand(vcl::TStream& Source, vcl::TStream& Dest) { return RunCodec(LzhExpand, Source, Dest); }

void QvFile::ProgressStart(TFileCompOperation Operation, int64_t Whole) {
  comp_.operation = Operation;
  comp_.whole = Whole;
  comp_.lastNotedPercent = 0;
  comp_.lastProgressPosition = 0;
  if (CanFire()) OnFileCompProgress(this, Operation, 0);
}

int32_t QvFile::ProgressPoint(int64_t Position) {
  // Messages are processed before the stop test, so a FileCompStop called from a handler in this
  // turn takes effect at this same point. Handlers can therefore re-enter the component during a
  // run.
  vcl::Application().ProcessMessages();
  if (comp_.stopRequested) return 654;
  if (CanFire() && comp_.whole > 0) {
    // Positions stay below 2^31, so the product fits easily in 64 bits.
    auto percent = static_cast<uint32_t>((Position + 1) * 100 / comp_.whole);
    comp_.currentPercent = percent;
    if (percent != comp_.lastNotedPercent) {
      comp_.lastNotedPercent = percent;
      // 100 is noted but not reported here, because reaching the last byte is not yet success.
      // ProgressEnd reports it.
      if (percent < 100) OnFileCompProgress(this, comp_.operation, percent);
    }
  }
  return 0;
}

void QvFile::ProgressEnd() {
  if (CanFire()) OnFileCompProgress(this, comp_.operation, 100);
}

void Register() {
  vcl::RegisterClass<QvFile>();
  vcl::RegisterComponents("Vaskon", {&QvFile::StaticClass()});
}

}  // namespace UnitQvFile
