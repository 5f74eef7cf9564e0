// File component: construction, settings, the codec runs and their progress points.
#include "filetransfer/UnitQvFile.h"

#include "filetransfer/UnitQvFile_Codec.h"
#include "vcl/Dialogs.h"
#include "vcl/Forms.h"
#include "vcl/SysUtils.h"
#include "win/MsgLoop.h"

namespace UnitQvFile {

namespace {

// Overwrites a string's whole buffer before it is released or reused.
void Wipe(std::string& s) {
  volatile char* p = s.data();
  for (size_t i = 0; i < s.capacity(); i++) p[i] = 0;
  s.clear();
}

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
  if (&Value == &password_) return;
  Wipe(password_);
  password_ = Value;
}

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
// QvFile

QvFile::QvFile(vcl::TComponent* AOwner) : TComponentVCL(AOwner) {
  // The transfer side (state, matchers, send list, Transfer) is set up here as well.
  compress_ = vcl::Create<TFileComp>();
}

QvFile::~QvFile() {
  FileCompStop();
  vcl::FreeAndNil(compress_);
}

void QvFile::cfWndProc(win::TMessage& Message) {
  Message.Result = win::DefWindowProc(WindowHandle, Message.Msg, Message.WParam, Message.LParam);
}

const vcl::TPropList& QvFile::PublishedProperties() {
  static const vcl::TPropList list =
      vcl::TPropList(TComponentVCL::PublishedProperties()).Object("Compress", &QvFile::Compress);
  return list;
}

int32_t QvFile::RunCodec(TLzhRun Run, vcl::TStream& Source, vcl::TStream& Dest) {
  TLzhProgress progress;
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
  vcl::Application().ProcessMessages();
  if (comp_.stopRequested) return 654;
  if (CanFire() && comp_.whole > 0) {
    // Positions stay below 2^31, so the product fits easily in 64 bits.
    auto percent = static_cast<uint32_t>((Position + 1) * 100 / comp_.whole);
    comp_.currentPercent = percent;
    if (percent != comp_.lastNotedPercent) {
      comp_.lastNotedPercent = percent;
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
