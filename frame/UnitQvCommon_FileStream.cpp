// The components' file stream.
#include "frame/UnitQvCommon.h"

#include "win/Errors.h"
#include "win/Files.h"

namespace UnitQvCommon {

namespace {

win::HANDLE OpenOrCreate(const std::string& fileName, uint16_t mode) {
  return mode == win::fmCreate ? win::FileCreate(fileName) : win::FileOpen(fileName, mode);
}

}  // namespace

TQvFileStream::TQvFileStream(const std::string& FileName, uint16_t Mode, int32_t& Error)
    : TQvFileStream(OpenOrCreate(FileName, Mode), FileName, Error) {}

TQvFileStream::TQvFileStream(win::HANDLE Opened, const std::string& FileName, int32_t& Error)
    : vcl::THandleStream(Opened) {
  Error = -1;
  if (!HandleValid()) {
    Error = static_cast<int32_t>(win::GetLastError());
    gfWindowsErrorTreat(Error);
    return;
  }
  fileName_ = FileName;
  Error = 0;
}

TQvFileStream::~TQvFileStream() {
  if (!HandleValid()) return;
  // Decide before closing, from the open file: only a size known to be 0 counts as empty (an
  // unreadable size is no proof), and the identity taken now is what the name must still be.
  win::TFileIdentity opened;
  bool remove = DeleteIfEmpty && !fileName_.empty() && win::FileGetIdentity(handle_, opened) && opened.Size == 0;
  win::FileClose(handle_);
  handle_ = win::INVALID_HANDLE_VALUE;
  if (remove) win::DeleteFileIfSame(fileName_, opened);  // a failure to delete is ignored
}

}  // namespace UnitQvCommon
