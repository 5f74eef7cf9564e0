// The library's message table and the Windows-error map, checked against the texts and numbers
// the library has always given (wording and typos kept exactly).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "frame/UnitQvCommon.h"

using UnitQvCommon::ErrorMessageTable;
using UnitQvCommon::gfWindowsErrorTreat;

namespace {

// The complete set of codes that have a text, used in two ways: each entry must match the library
// exactly, and a code not listed must give an empty string. A message added to the library
// therefore needs an entry here too. The gaps count as much as the entries: -91, -99, 13, 104, 414
// and 511, for example, have no text.
const std::map<int32_t, std::string>& ExpectedTexts() {
  // Built on the first call and kept, so the reference stays valid and the loop over thousands of
  // codes below doesn't build the map again each time.
  static const std::map<int32_t, std::string> texts = {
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
  return texts;
}

TEST(ErrorTable, EveryCodeGivesItsExactText) {
  // Compares whole strings, so a changed space or full stop fails. EXPECT lets the loop go on, and
  // one run reports every wrong code.
  for (const auto& [code, text] : ExpectedTexts()) EXPECT_EQ(ErrorMessageTable(code), text) << "code " << code;
}

// An empty string is the table's answer for an unknown code, 0 included, so callers can tell a
// missing text from a real one without a separate check.
TEST(ErrorTable, NoOtherCodeHasText) {
  // The listed codes run from -100 to 654, so these 4001 values cover the whole table, its gaps
  // and a wide margin on both sides.
  for (int32_t code = -2000; code <= 2000; ++code) {
    if (ExpectedTexts().count(code)) continue;
    EXPECT_EQ(ErrorMessageTable(code), "") << "code " << code;
  }
  // These values would find a text if the lookup cut the code to 16 bits: 0x10000 + 508 would
  // become 508, -65536 - 97 would become -97, and INT32_MAX would become -1. INT32_MIN and
  // INT32_MAX are also the ends of the code's range.
  for (int32_t code : {INT32_MIN, INT32_MAX, 0x10000 + 508, -65536 - 97}) {
    EXPECT_EQ(ErrorMessageTable(code), "") << code;
  }
}

// Names the odd wordings apart from the full list, so that correcting a text in both the library
// and the list above still fails here.
TEST(ErrorTable, WordingQuirksKept) {
  struct Case {
    int32_t code;
    const char* fragment;
  } cases[] = {
      {158, "Wait until it is disconnect."},
      {434, "transmission.The valid BPS value is 1."},
      {440, "another printing is in being prepared."},
      {310, "1728 pixel (A4 size)."},
      {505, "A Communication error"},
      {113, "Telephony Device Time out:"},
  };
  // Looks for the fragment anywhere in the text and prints the full text on failure, which shows
  // what the wording has become.
  for (const auto& c : cases)
    EXPECT_NE(ErrorMessageTable(c.code).find(c.fragment), std::string::npos) << c.code << ": " << ErrorMessageTable(c.code);
  // Two codes share one text, 313 among the fax codes and 603 among the file transfer codes, so a
  // text can't be turned back into a code. The next check pins the wording itself, since two empty
  // strings would be equal as well.
  EXPECT_EQ(ErrorMessageTable(313), ErrorMessageTable(603));
  EXPECT_EQ(ErrorMessageTable(603), "The property LinkedTo is unassigned.");
}

// One pair of the map: the Windows error number that goes in and the library code that must come
// out.
struct WinCase {
  int32_t windows;
  int32_t library;
};

// Many Windows numbers fall on one library code: 2, 3, 53 and 67 all give -97. The original number
// can't be recovered from the result, so a caller that needs it must keep it before the call.
TEST(WindowsErrorTreat, MapsEveryListedNumber) {
  const WinCase cases[] = {
      {2, -97},   {3, -97},   {53, -97},  {67, -97},  {4, -95},   {5, -100},  {8, -50},   {14, -50},
      {15, -89},  {21, -89},  {26, -89},  {27, -89},  {30, -89},  {34, -89},  {19, -92},  {29, -92},
      {82, -92},  {32, -96},  {33, -96},  {36, -96},  {51, -98},  {54, -98},  {55, -98},  {57, -98},
      {58, -98},  {59, -98},  {64, -98},  {65, -98},  {66, -98},  {69, -98},  {70, -98},  {71, -98},
      {86, -98},  {88, -98},  {62, -51},  {112, -51}, {123, -94}, {161, -94}, {206, -94},
  };
  for (const auto& c : cases) {
    // The function overwrites its argument with the result, so it gets a copy; the case's own
    // number is still needed for the failure message. For example, code goes in as 32 and comes
    // out as -96.
    int32_t code = c.windows;
    gfWindowsErrorTreat(code);
    EXPECT_EQ(code, c.library) << "Windows error " << c.windows;
  }
}

// Every number outside the map becomes -1, the general failure. That includes 0, the Windows
// number for success, so the function fits only after a call is known to have failed. Several
// inputs sit right beside mapped numbers, such as 31 before 32, 35 between 34 and 36, and 87
// between 86 and 88, which catches a map written as ranges.
TEST(WindowsErrorTreat, UnmappedNumbersBecomeMinusOne) {
  // Library codes are not Windows numbers: feeding one back in is no mapping either.
  for (int32_t windows : {0, 1, 6, 7, 9, 13, 20, 31, 35, 52, 56, 60, 63, 68, 80, 87, 111, 183, 1400, 1921,
                          -1, -97, -100, INT32_MIN, INT32_MAX}) {
    // With -97 and -100 among the inputs this also shows that the conversion must run only once:
    // Windows error 2 becomes -97, and a second pass would turn that into -1 and lose the reason.
    int32_t code = windows;
    gfWindowsErrorTreat(code);
    EXPECT_EQ(code, -1) << "Windows error " << windows;
  }
}

// Joins the two tables: whatever the map returns must have a message, or a user would be shown an
// empty error. A new library code in the map needs its text in the message table as well.
TEST(WindowsErrorTreat, ResultsAlwaysHaveText) {
  // The largest mapped number listed above is 206, so the range takes in the whole list. The
  // numbers between give -1, which has a text of its own.
  for (int32_t windows = 0; windows < 300; ++windows) {
    int32_t code = windows;
    gfWindowsErrorTreat(code);
    // Prints the number before and after the conversion, so a failure shows which library code
    // lacks its text.
    EXPECT_NE(ErrorMessageTable(code), "") << "Windows error " << windows << " -> " << code;
  }
}

}  // namespace
