// Component frame: control table, message table, Windows-error map and the base classes.
#include "frame/UnitQvCommon.h"

#include <algorithm>
#include <utility>

#include "vcl/Dialogs.h"
#include "win/MsgLoop.h"

namespace UnitQvCommon {

// Gives the library's controls their identity and its errors their wording. Each base class
// creates a hidden message window in its constructor, finds its row in this table by class name in
// AfterConstruction, and reads its version from that row. Row numbers are used directly as
// ControlIndex, so the order here must stay in step with the row lists passed by TAncestor and
// TAncestor2. Two lookup functions serve error reporting: gfWindowsErrorTreat turns a Windows code
// into a library code, and ErrorMessageTable turns a library code into text.
const std::array<TQvControls, 6> QV_CONTROLS = {{
    {"QvVoice Control", "2.1 (Build 41)", "QVVOICE", "QvVoice"},
    {"QvPhone Control", "2.1 (Build 41)", "QVPHONE", "QvPhone"},
    {"QvSerialPort Control", "2.1 (Build 41)", "QVSERIALPORT", "QvSerialPort"},
    {"QvFax Control", "2.1 (Build 41)", "QVFAX", "QvFax"},
    {"QvFaxEditor Control", "2.1 (Build 41)", "QVFAXEDITOR", "QvFaxEditor"},
    {"QvFile Control", "2.1 (Build 41)", "QVFILE", "QvFile"},
}};

namespace {

// One library code with its English text. The text points to a string literal, so it stays valid
// for the whole run and is never freed.
struct MessageRow {
  int32_t code;
  const char* text;
};

// The texts stand exactly as the library has always given them.
constexpr MessageRow kMessages[] = {
    {-1, "Operation failed to complete successfully."},
    {-10, "One or more of the arguments is invalid."},
    {-50, "Unable to allocate memory."},
    {-51, "The disk is full."},
    {-88, "The file contains no data."},
    {-89, "File cannot be opened."},
    {-90, "File is exclusively allocated by another application."},
    {-92, "Cannot write into the file."},
    {-93, "Read/write operations on the file failed."},
    {-94, "The filename, directory name or volume label syntax is incorrect."},
    {-95, "Too many files already open."},
    {-96, "The file is being used by another application and is unavailable."},
    {-97, "The filename, directory name or volume label was not found."},
    {-98, "The network is not responding to the request to open a remote file."},
    {-100, "The file is protected and cannot be opened."},
    {8, "Sound device is not enabled."},
    {9, "Sound device was abruptly closed."},
    {10, "Sound device is exclusively allocated by another application."},
    {11, "Invalid device identifier."},
    {12, "Device driver is not present or not accessible."},
    {14, "The sound device does not support the format of the wave file."},
    {15, "The device is synchronous and it's not allowed."},
    {16, "There is no sound device installed."},
    {37, "Not a PCM wave file."},
    {50, "Unable to allocate system resources to create a timer."},
    {99, "Could not initialize the application under the TAPI."},
    {100, "Could not open the line device."},
    {101, "No TAPI-capable line device installed."},
    {102, "Bad line device ID."},
    {103, "Could not negotiate the version of TAPI."},
    {105, "Could not setup the line device."},
    {106, "Line device is exclusively allocated by another application."},
    {107, "Line device is unavailable."},
    {108, "Error has occurred during call operation."},
    {109, "Error has occurred during answer operation."},
    {110, "No call has been offered or the application is not an owner of the call."},
    {111, "Error has occurred during hang up operation."},
    {112, "Error has occurred during line device close operation."},
    {113, "Telephony Device Time out: telephony device response to the application request was not received in the expected time."},
    {150, "Line device name is unavailable."},
    {151, "External Auxiliary Device is not supported by this line device."},
    {152, "External Handset Device is not supported by this line device."},
    {153, "Caller ID is unavailable for this call."},
    {154, "This device does not support Caller ID."},
    {155, "Invalid dial number."},
    {156, "Set/Read mic and speaker state failed."},
    {157, "Line device is not active. Use the LineActive method to activate it."},
    {158, "The requested action can not be done while a call is in progress. Wait until it is disconnect."},
    {159, "The requested action can not be done while an offering call is in progress. Wait until it is dropped."},
    {160, "Another application request is in progress. Wait until it is complete."},
    {161, "There is no call connected."},
    {162, "The current MediaMode value is not compatible with the current telephony device."},
    {163, "The LineConfigLoad method failed because the key specified could not be found."},
    {301, "Fax Time out: no response was received in the expected time."},
    {302, "Another fax operation is in progress. Wait until it is complete."},
    {303, "The property InitString has an invalid value."},
    {304, "Unsupported Fax Device."},
    {305, "An invalid response occurred during the fax negotiation protocol."},
    {306, "All attempts to train failed."},
    {310, "The width of the fax page received is not valid. The valid width is 1728 pixel (A4 size)."},
    {311, "Fax communication was aborted by the remote fax device."},
    {312, "Fax protocol failed."},
    {313, "The property LinkedTo is unassigned."},
    {314, "Fax page received with error."},
    {400, "Unsupported file compression."},
    {401, "This operation requires a TIFF file."},
    {402, "This operation requires a BMP file."},
    {403, "Invalid file name extension."},
    {404, "Error opening the file."},
    {410, "There is no selection area."},
    {411, "Unsupported clipboard format."},
    {412, "There is no 'undo' or 'redo' operation available."},
    {413, "There is no image loaded."},
    {415, "The operation can only be done when the zoom is 100%."},
    {416, "The picture to be inserted is empty."},
    {417, "Insufficient area to insert the picture."},
    {420, "Invalid BMP format."},
    {429, "Error has occurred while reading the TIFF file."},
    {430, "Error has occurred while writing the TIFF file."},
    {431, "Invalid TIFF format."},
    {432, "TIFF file width is invalid for FAX transmission. The valid width value is 1728 pixels (A4 size)."},
    {433, "TIFF file resolution is invalid for FAX transmission. The valid resolution value in dpi is 200x200 or 200x100."},
    {434, "TIFF file bits per sample (BPS) is invalid for FAX transmission.The valid BPS value is 1."},
    {440, "Cannot print while another printing is in being prepared. Wait until it is finished."},
    {500, "The call connection was closed."},
    {501, "Could not setup the serial port device."},
    {502, "Could not flush the serial port buffer."},
    {503, "The serial port number is invalid. Check if the serial port is already opened."},
    {504, "Serial port device was abruptly closed."},
    {505, "A Communication error (frame, overrun or parity error) occurred."},
    {506, "Unable to send data completely to the serial port device."},
    {507, "Unable to read data from the serial port device."},
    {508, "Serial Port is not opened."},
    {509, "Serial Port is already opened."},
    {510, "The buffer size can not be changed while the Serial Port is opened."},
    {512, "The method WaitResponse cannot be used because no response is set or enabled."},
    {513, "Another WaitResponse method is in progress. Wait until it is finished."},
    {514, "The WaitResponse operation was aborted due to a call to AbortWaitResponse method."},
    {600, "No response from the remote."},
    {601, "The maximum number of retries is exceeded."},
    {602, "Could not read the date-time information from the file."},
    {603, "The property LinkedTo is unassigned."},
    {604, "The QvSerialPort control which is linked to this control has invalid settings for file transmission."},
    {605, "Another sending or receiving operation is in progress. Wait until it is complete."},
    {606, "There is no file for transmission."},
    {607, "The remote aborted the transmission while the file was being sent or received."},
    {650, "Unknown compression file format."},
    {651, "Compressed file is corrupted."},
    {652, "The password to decompress the file is invalid."},
    {653, "Another file compression or decompression operation is in progress. Wait until it is complete."},
    {654, "The file compression or decompression operation was aborted by the user."},
};
// Stops the build when a row is lost or added by accident; a deliberate change to the table has to
// change this number too.
static_assert(std::size(kMessages) == 111);

// Pairs a Windows error with the library code that describes it. Several Windows codes may share
// one library code, so the mapping cannot be reversed.
struct WinErrorRow {
  // The number as Windows reports it. It is a separate range from the library's own: 8 here means
  // too little memory, while library code 8 concerns the sound device.
  int32_t windowsCode;
  // Each value used here also has a row in kMessages, so a mapped error can be shown with a text.
  int32_t libraryCode;
};

// Codes that are absent here fall back to -1 in gfWindowsErrorTreat, so a new row only makes an
// error more specific.
constexpr WinErrorRow kWindowsErrors[] = {
    {2, -97},  {3, -97},  {53, -97},  {67, -97},                                  // not found
    {4, -95},                                                                     // too many open files
    {5, -100},                                                                    // access denied
    {8, -50},  {14, -50},                                                         // out of memory
    {15, -89}, {21, -89}, {26, -89},  {27, -89}, {30, -89}, {34, -89},            // cannot open
    {19, -92}, {29, -92}, {82, -92},                                              // cannot write
    {32, -96}, {33, -96}, {36, -96},                                              // in use
    {51, -98}, {54, -98}, {55, -98},  {57, -98}, {58, -98}, {59, -98}, {64, -98}, // network
    {65, -98}, {66, -98}, {69, -98},  {70, -98}, {71, -98}, {86, -98}, {88, -98},
    {62, -51}, {112, -51},                                                        // disk full
    {123, -94}, {161, -94}, {206, -94},                                           // bad name
};

// Row 0 to 5 by the class name, "QvI" for the fax engine's port; -1 when nothing matches.
int32_t RowForClass(const vcl::TObject& object, std::initializer_list<int32_t> rows, bool allowInternalPort) {
  // Only the rows the caller lists are tried, so a base class cannot take the identity of a
  // control that belongs to the other one. For "QvFile", TAncestor's list fails on 0 to 3 and
  // matches at 5.
  for (int32_t row : rows)
    if (object.ClassNameIs(QV_CONTROLS[row].ControlClassName)) return row;
  // This port has no row in the table, so it gets an index of its own, and only where the caller
  // permits it.
  if (allowInternalPort && object.ClassNameIs("QvI")) return kInternalPortIndex;
  return -1;
}

// Wraps RowForClass so that construction ends with an index of zero or above even when the class
// name is unknown.
int32_t ChooseControlIndex(const vcl::TObject& object, std::initializer_list<int32_t> rows, bool allowInternalPort) {
  int32_t row = RowForClass(object, rows, allowInternalPort);
  // Any index from zero up counts as found, which includes kInternalPortIndex as long as that
  // constant is not negative.
  if (row >= 0) return row;
  vcl::ShowMessage("Unexpected Error.");
  // After the message the object carries on under row 0, so its version is then read from the
  // QvVoice row. A new control class therefore needs both a table row and an entry in its base
  // class's row list.
  return 0;
}

std::string VersionOf(int32_t controlIndex) {
  // Both ends are checked because ControlIndex may hold a value that is not a table row, such as
  // an internal port index outside 0 to 5. Such an object reports an empty version instead of
  // reading past the array.
  if (controlIndex < 0 || controlIndex >= static_cast<int32_t>(QV_CONTROLS.size())) return "";
  return QV_CONTROLS[controlIndex].VersionText;
}

}  // namespace

// Scans the table from the top and copies the text of the matching row. For example, 606 gives
// "There is no file for transmission."
std::string ErrorMessageTable(int32_t Code) {
  for (const auto& row : kMessages)
    if (row.code == Code) return row.text;
  // Zero and unknown codes have no row and give an empty string, so a caller can tell that there
  // is nothing to show.
  return "";
}

// Replaces the code in place, so the Windows value is lost to the caller afterwards. Windows error
// 2 becomes -97, for which ErrorMessageTable says that the name was not found. Call it once per
// error: a code already converted, such as -97, is not in the Windows column and would turn into
// -1.
void gfWindowsErrorTreat(int32_t& Code) {
  for (const auto& row : kWindowsErrors) {
    if (row.windowsCode == Code) {
      Code = row.libraryCode;
      // Leaving at once matters, because the line after the loop would overwrite the result with
      // -1.
      return;
    }
  }
  // The general failure covers every code without a row. That includes 0, so this function is for
  // use after a call has failed, not for testing whether it did.
  Code = -1;
}

// --- TAncestor --------------------------------------------------------------------------------

TAncestor::TAncestor(vcl::TComponent* AOwner)
    : vcl::TComponent(AOwner), WindowHandle(win::AllocateHWnd([this](win::TMessage& m) { cfWndProc(m); }, false)) {}

// The window's callback holds a raw pointer to this object, so the window must be gone before the
// object is.
TAncestor::~TAncestor() { win::DeallocateHWnd(WindowHandle); }

// The row is looked up here and not in the constructor: while a base constructor runs, a C++
// object still has the base type, and its final class name cannot be seen through virtual calls.
void TAncestor::AfterConstruction() {
  vcl::TComponent::AfterConstruction();
  // Row 4, the fax editor, is left out because it is built on TAncestor2. The last argument admits
  // the internal port class.
  ControlIndex = ChooseControlIndex(*this, {0, 1, 2, 3, 5}, true);
  // The window was created as not ready and is released only now, after the derived constructors
  // have finished and ControlIndex is set, so messages meet a complete object.
  win::SetWindowReady(WindowHandle, true);
}

// The version is looked up at each call and not stored, so it follows ControlIndex; before
// AfterConstruction has run, the row is not yet chosen.
std::string TAncestor::cfGetVersion() const { return VersionOf(ControlIndex); }

const vcl::TPropList& TAncestor::PublishedProperties() {
  // Built on the first call from a copy of the parent's list with Version added. The static keeps
  // it alive, so the returned reference stays valid, and C++ makes this first initialisation
  // happen once even with several threads.
  static const vcl::TPropList list =
      vcl::TPropList(vcl::TComponent::PublishedProperties()).String("Version", &TAncestor::Version, &TAncestor::SetVersion);
  return list;
}

// --- TAncestor2 -------------------------------------------------------------------------------

TAncestor2::TAncestor2(vcl::TComponent* AOwner)
    : vcl::TScrollingWinControl(AOwner),
      WindowHandle(win::AllocateHWnd([this](win::TMessage& m) { cfWndProc(m); }, false)) {}

// As in TAncestor, the callback points back to this object, so the window may not outlive it.
TAncestor2::~TAncestor2() { win::DeallocateHWnd(WindowHandle); }

// Same order as in TAncestor: base class first, then the row, then the window. This branch exists
// for the control that is itself a visible, scrolling window; WindowHandle is a second, separate
// handle used for messages.
void TAncestor2::AfterConstruction() {
  vcl::TScrollingWinControl::AfterConstruction();
  // With one permitted row and no internal port, any class name other than "QvFaxEditor" brings up
  // the error message and falls back to row 0.
  ControlIndex = ChooseControlIndex(*this, {4}, false);
  // Comes last so that a message handled from here on can rely on ControlIndex.
  win::SetWindowReady(WindowHandle, true);
}

// Uses the same lookup as TAncestor; the two classes share no base that could hold it, so a change
// to one belongs in the other too.
std::string TAncestor2::cfGetVersion() const { return VersionOf(ControlIndex); }

const vcl::TPropList& TAncestor2::PublishedProperties() {
  // Starts from the scrolling control's properties, so those stay published beside Version. The
  // member pointers name TAncestor2, which is why the list of TAncestor cannot be reused.
  static const vcl::TPropList list = vcl::TPropList(vcl::TScrollingWinControl::PublishedProperties())
                                         .String("Version", &TAncestor2::Version, &TAncestor2::SetVersion);
  return list;
}

}  // namespace UnitQvCommon
