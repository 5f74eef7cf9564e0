// Component frame: the base classes of every component (hidden window, control table row,
// Version, design-mode test, error messages), the library error codes and the Windows-error map.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "vcl/Classes.h"
#include "vcl/Controls.h"
#include "vcl/Streams.h"
#include "win/Types.h"

namespace UnitQvCommon {

// One row per component of the package.
struct TQvControls {
  const char* Title;
  const char* VersionText;
  const char* BitmapName;        // the 24x24 palette bitmap resource
  const char* ControlClassName;  // compared with the class of the object created
};

extern const std::array<TQvControls, 6> QV_CONTROLS;

// ControlIndex of the fax engine's private port class, which has no row.
constexpr int32_t kInternalPortIndex = 100;

// The message text of a library error code; "" for a code without one (0 included).
std::string ErrorMessageTable(int32_t Code);

// Replaces a Windows error number (GetLastError) in place with a library error code; numbers
// without a mapping, 0 included, become -1.
void gfWindowsErrorTreat(int32_t& Code);

// The components' file stream: a handle stream over a file opened or created by name, which
// reports a failed open as a library error code instead of raising, and can delete its file on
// close when it stayed empty.
class TQvFileStream : public vcl::THandleStream {
  QV_CLASS(TQvFileStream, THandleStream)
 public:
  // Mode $FFFF creates the file (or truncates it; read and write, no sharing); any other value is
  // a file-open mode word. Error gets 0, or the mapped library code (-97 missing, -96 in use,
  // -100 denied, -94 bad name, ...). A failed stream must still be freed; its reads, writes and
  // seeks give -1 and touch no file.
  TQvFileStream(const std::string& FileName, uint16_t Mode, int32_t& Error);
  // Takes over a handle the caller opened itself (for a name chosen by a remote peer, opened with
  // win::FileCreateIn or win::fsNoFollow), with FileName as the name it was opened under. Error as
  // above: an invalid handle gives the mapped last error.
  TQvFileStream(win::HANDLE Opened, const std::string& FileName, int32_t& Error);
  // Closes the file; with DeleteIfEmpty, then deletes it when it was known to be empty and its
  // name still names the file this stream had open.
  ~TQvFileStream() override;

  bool DeleteIfEmpty = false;

 private:
  std::string fileName_;  // kept only when the file was opened or created
};

// Base of every non-visual component.
class TAncestor : public vcl::TComponent {
  QV_CLASS(TAncestor, TComponent)
 public:
  explicit TAncestor(vcl::TComponent* AOwner);
  ~TAncestor() override;
  // Chooses the control-table row by the class name of the object created and opens the hidden
  // window for messages. "Unexpected Error." for a class with no row.
  void AfterConstruction() override;

  // Always the row's version text; a written value is kept where nothing reads it.
  std::string Version() const { return cfGetVersion(); }
  void SetVersion(const std::string& value) { versionWritten_ = value; }

  std::string GetErrorMsg(int32_t Code) const { return ErrorMessageTable(Code); }

  static const vcl::TPropList& PublishedProperties();
  const vcl::TPropList& Properties() const override { return PublishedProperties(); }

  int32_t ControlIndex = 0;   // row of QV_CONTROLS, or kInternalPortIndex
  win::HWND WindowHandle;     // the hidden window whose procedure is cfWndProc

 protected:
  // The hidden window's procedure. Unhandled messages go to DefWindowProc.
  virtual void cfWndProc(win::TMessage& Message) = 0;
  std::string cfGetVersion() const;

 private:
  std::string versionWritten_;
};

class TComponentVCL : public TAncestor {
  QV_CLASS(TComponentVCL, TAncestor)
 public:
  explicit TComponentVCL(vcl::TComponent* AOwner) : TAncestor(AOwner) {}
  // True in the form designer: setters that must not act there only store their value.
  bool cfGetDM() const { return ComponentState().Contains(vcl::csDesigning); }
};

// Base of the visual control (the fax editor).
class TAncestor2 : public vcl::TScrollingWinControl {
  QV_CLASS(TAncestor2, TScrollingWinControl)
 public:
  explicit TAncestor2(vcl::TComponent* AOwner);
  ~TAncestor2() override;
  void AfterConstruction() override;

  std::string Version() const { return cfGetVersion(); }
  void SetVersion(const std::string& value) { versionWritten_ = value; }

  std::string GetErrorMsg(int32_t Code) const { return ErrorMessageTable(Code); }

  static const vcl::TPropList& PublishedProperties();
  const vcl::TPropList& Properties() const override { return PublishedProperties(); }

  int32_t ControlIndex = 0;
  win::HWND WindowHandle;

 protected:
  virtual void cfWndProc(win::TMessage& Message) = 0;
  std::string cfGetVersion() const;

 private:
  std::string versionWritten_;
};

class TComponentVCL2 : public TAncestor2 {
  QV_CLASS(TComponentVCL2, TAncestor2)
 public:
  explicit TComponentVCL2(vcl::TComponent* AOwner) : TAncestor2(AOwner) {}
  bool cfGetDM() const { return ComponentState().Contains(vcl::csDesigning); }
};

}  // namespace UnitQvCommon
