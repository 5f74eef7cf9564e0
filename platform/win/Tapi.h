// Telephony API shapes: line and phone functions, callback messages, variable-size structures
// and constants, over a pluggable provider. Requests answer asynchronously with a positive id;
// replies and events reach the application's callback only through the message loop, never
// inside the call that caused them. GUI thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "win/Types.h"

namespace win {
inline namespace tapi {

using HLINEAPP = DWORD;
using HLINE = DWORD;
using HCALL = DWORD;
using HPHONEAPP = DWORD;
using HPHONE = DWORD;
using HINSTANCE = const void*;

// Callback of a line or phone application. dwCallbackInstance is the value the application
// gave to lineOpen/phoneOpen (a cookie, never an address).
using LINECALLBACK = void (*)(DWORD hDevice, DWORD dwMsg, DWORD dwCallbackInstance, DWORD dwParam1,
                              DWORD dwParam2, DWORD dwParam3);
using PHONECALLBACK = LINECALLBACK;

// --- Errors (negative as signed 32-bit) -------------------------------------------------------
constexpr LONG LINEERR_ALLOCATED = -0x7FFFFFFF;  // 0x80000001
constexpr LONG LINEERR_BADDEVICEID = -0x7FFFFFFE;
constexpr LONG LINEERR_CALLUNAVAIL = -0x7FFFFFFB;
constexpr LONG LINEERR_INCOMPATIBLEAPIVERSION = -0x7FFFFFEF;
constexpr LONG LINEERR_INVALADDRESS = -0x7FFFFFEB;
constexpr LONG LINEERR_INVALAPPHANDLE = -0x7FFFFFE8;
constexpr LONG LINEERR_INVALCALLHANDLE = -0x7FFFFFE5;
constexpr LONG LINEERR_INVALCALLSTATE = -0x7FFFFFE1;
constexpr LONG LINEERR_INVALDIGITS = -0x7FFFFFDA;
constexpr LONG LINEERR_INVALLINEHANDLE = -0x7FFFFFD5;
constexpr LONG LINEERR_INVALMEDIAMODE = -0x7FFFFFD1;
constexpr LONG LINEERR_INVALPARAM = -0x7FFFFFCD;
constexpr LONG LINEERR_INVALPOINTER = -0x7FFFFFCB;
constexpr LONG LINEERR_INVALPRIVSELECT = -0x7FFFFFCA;
constexpr LONG LINEERR_NODEVICE = -0x7FFFFFBE;
constexpr LONG LINEERR_NOMEM = -0x7FFFFFBB;
constexpr LONG LINEERR_NOTOWNER = -0x7FFFFFB9;
constexpr LONG LINEERR_OPERATIONFAILED = -0x7FFFFFB6;
constexpr LONG LINEERR_OPERATIONUNAVAIL = -0x7FFFFFB5;
constexpr LONG LINEERR_RESOURCEUNAVAIL = -0x7FFFFFB1;
constexpr LONG LINEERR_STRUCTURETOOSMALL = -0x7FFFFFAD;
constexpr LONG LINEERR_UNINITIALIZED = -0x7FFFFFAA;

constexpr LONG PHONEERR_ALLOCATED = -0x6FFFFFFF;  // 0x90000001
constexpr LONG PHONEERR_BADDEVICEID = -0x6FFFFFFE;
constexpr LONG PHONEERR_INVALAPPHANDLE = -0x6FFFFFFA;
constexpr LONG PHONEERR_INVALHOOKSWITCHDEV = -0x6FFFFFF1;
constexpr LONG PHONEERR_INVALHOOKSWITCHMODE = -0x6FFFFFEF;
constexpr LONG PHONEERR_INVALPARAM = -0x6FFFFFEA;
constexpr LONG PHONEERR_INVALPHONEHANDLE = -0x6FFFFFE9;
constexpr LONG PHONEERR_INVALPRIVILEGE = -0x6FFFFFE7;
constexpr LONG PHONEERR_NODEVICE = -0x6FFFFFE2;
constexpr LONG PHONEERR_NOMEM = -0x6FFFFFE0;
constexpr LONG PHONEERR_NOTOWNER = -0x6FFFFFDF;
constexpr LONG PHONEERR_OPERATIONFAILED = -0x6FFFFFDE;
constexpr LONG PHONEERR_RESOURCEUNAVAIL = -0x6FFFFFDB;
constexpr LONG PHONEERR_STRUCTURETOOSMALL = -0x6FFFFFD9;

// --- Messages ---------------------------------------------------------------------------------
constexpr DWORD LINE_ADDRESSSTATE = 0;
constexpr DWORD LINE_CALLINFO = 1;
constexpr DWORD LINE_CALLSTATE = 2;
constexpr DWORD LINE_CLOSE = 3;
constexpr DWORD LINE_DEVSPECIFIC = 4;
constexpr DWORD LINE_GENERATE = 7;
constexpr DWORD LINE_LINEDEVSTATE = 8;
constexpr DWORD LINE_MONITORDIGITS = 9;
constexpr DWORD LINE_MONITORMEDIA = 10;
constexpr DWORD LINE_MONITORTONE = 11;
constexpr DWORD LINE_REPLY = 12;
constexpr DWORD PHONE_BUTTON = 14;
constexpr DWORD PHONE_CLOSE = 15;
constexpr DWORD PHONE_REPLY = 17;
constexpr DWORD PHONE_STATE = 18;

// --- Constants --------------------------------------------------------------------------------
constexpr DWORD LINEMEDIAMODE_UNKNOWN = 0x02;
constexpr DWORD LINEMEDIAMODE_INTERACTIVEVOICE = 0x04;
constexpr DWORD LINEMEDIAMODE_AUTOMATEDVOICE = 0x08;
constexpr DWORD LINEMEDIAMODE_DATAMODEM = 0x10;
constexpr DWORD LINEMEDIAMODE_G3FAX = 0x20;
constexpr DWORD LINEMEDIAMODE_G4FAX = 0x80;

constexpr DWORD LINECALLPRIVILEGE_NONE = 1;
constexpr DWORD LINECALLPRIVILEGE_MONITOR = 2;
constexpr DWORD LINECALLPRIVILEGE_OWNER = 4;

constexpr DWORD LINEBEARERMODE_VOICE = 0x01;
constexpr DWORD LINEBEARERMODE_DATA = 0x08;
constexpr DWORD LINEBEARERMODE_PASSTHROUGH = 0x40;

constexpr DWORD LINECALLPARAMFLAGS_IDLE = 0x02;

constexpr DWORD LINEDEVSTATE_RINGING = 0x02;

constexpr DWORD LINECALLSTATE_IDLE = 0x1;
constexpr DWORD LINECALLSTATE_OFFERING = 0x2;
constexpr DWORD LINECALLSTATE_ACCEPTED = 0x4;
constexpr DWORD LINECALLSTATE_DIALTONE = 0x8;
constexpr DWORD LINECALLSTATE_DIALING = 0x10;
constexpr DWORD LINECALLSTATE_RINGBACK = 0x20;
constexpr DWORD LINECALLSTATE_BUSY = 0x40;
constexpr DWORD LINECALLSTATE_CONNECTED = 0x100;
constexpr DWORD LINECALLSTATE_PROCEEDING = 0x200;
constexpr DWORD LINECALLSTATE_DISCONNECTED = 0x4000;

constexpr DWORD LINEDISCONNECTMODE_NORMAL = 0x1;
constexpr DWORD LINEDISCONNECTMODE_UNKNOWN = 0x2;
constexpr DWORD LINEDISCONNECTMODE_REJECT = 0x4;
constexpr DWORD LINEDISCONNECTMODE_NOANSWER = 0x10;
constexpr DWORD LINEDISCONNECTMODE_BUSY = 0x20;
constexpr DWORD LINEDISCONNECTMODE_NODIALTONE = 0x1000;

constexpr DWORD LINECALLINFOSTATE_CALLERID = 0x8000;

constexpr DWORD LINECALLPARTYID_BLOCKED = 0x01;
constexpr DWORD LINECALLPARTYID_OUTOFAREA = 0x02;
constexpr DWORD LINECALLPARTYID_NAME = 0x04;
constexpr DWORD LINECALLPARTYID_ADDRESS = 0x08;
constexpr DWORD LINECALLPARTYID_PARTIAL = 0x10;
constexpr DWORD LINECALLPARTYID_UNKNOWN = 0x20;
constexpr DWORD LINECALLPARTYID_UNAVAIL = 0x40;

constexpr DWORD LINEDIGITMODE_PULSE = 0x1;
constexpr DWORD LINEDIGITMODE_DTMF = 0x2;

constexpr DWORD LINECALLSELECT_LINE = 0x1;
constexpr DWORD LINECALLSELECT_ADDRESS = 0x2;
constexpr DWORD LINECALLSELECT_CALL = 0x4;

constexpr DWORD STRINGFORMAT_ASCII = 1;
constexpr DWORD STRINGFORMAT_BINARY = 4;

constexpr DWORD PHONEHOOKSWITCHDEV_HANDSET = 0x1;
constexpr DWORD PHONEHOOKSWITCHDEV_SPEAKER = 0x2;

constexpr DWORD PHONEHOOKSWITCHMODE_ONHOOK = 0x1;
constexpr DWORD PHONEHOOKSWITCHMODE_MIC = 0x2;
constexpr DWORD PHONEHOOKSWITCHMODE_SPEAKER = 0x4;
constexpr DWORD PHONEHOOKSWITCHMODE_MICSPEAKER = 0x8;

constexpr DWORD PHONESTATE_HANDSETHOOKSWITCH = 0x200;
constexpr DWORD PHONESTATE_SPEAKERHOOKSWITCH = 0x1000;

constexpr DWORD PHONEPRIVILEGE_MONITOR = 1;
constexpr DWORD PHONEPRIVILEGE_OWNER = 2;

// The modem provider's device configuration: a 12-byte header, then a COMMCONFIG whose
// provider data is a MODEMSETTINGS. Offsets are from the start of the configuration block.
constexpr DWORD DEVCFG_OPTIONS_OFFSET = 8;          // WORD
constexpr DWORD DEVCFG_COMMCONFIG_OFFSET = 12;
constexpr DWORD DEVCFG_PROVIDERSUBTYPE_OFFSET = 48;  // DWORD, PST_MODEM
constexpr DWORD DEVCFG_PROVIDEROFFSET_OFFSET = 52;   // DWORD, from the COMMCONFIG
constexpr DWORD DEVCFG_PROVIDERSIZE_OFFSET = 56;     // DWORD
constexpr DWORD DEVCFG_MODEMSETTINGS_OFFSET = 60;
constexpr DWORD DEVCFG_SPEAKERVOLUME_OFFSET = 84;    // DWORD, MDMVOL_*
constexpr DWORD DEVCFG_SPEAKERMODE_OFFSET = 88;      // DWORD, MDMSPKR_*
constexpr DWORD DEVCFG_MIN_SIZE = 92;                // through the speaker mode and next field
constexpr DWORD DEVCFG_VERSION = 0x00010003;
constexpr DWORD PST_MODEM = 6;
constexpr WORD DEVCFG_OPTION_LAUNCHLIGHTS = 0x0008;

// --- Variable-size structures -----------------------------------------------------------------
// dwTotalSize: the caller's capacity; dwNeededSize: what would hold everything; dwUsedSize: what
// was written. The variable part follows the fixed part; strings are (offset, size) from the
// start of the structure and are filled only when the whole of it fits.

struct VARSTRING {
  DWORD dwTotalSize;
  DWORD dwNeededSize;
  DWORD dwUsedSize;
  DWORD dwStringFormat;
  DWORD dwStringSize;
  DWORD dwStringOffset;
};
static_assert(sizeof(VARSTRING) == 24);

struct LINEDIALPARAMS {
  DWORD dwDialPause;
  DWORD dwDialSpeed;
  DWORD dwDigitDuration;
  DWORD dwWaitForDialtone;
};

struct LINECALLPARAMS {
  DWORD dwTotalSize;
  DWORD dwBearerMode;
  DWORD dwMinRate;
  DWORD dwMaxRate;
  DWORD dwMediaMode;
  DWORD dwCallParamFlags;
  DWORD dwAddressMode;
  DWORD dwAddressID;
  LINEDIALPARAMS DialParams;
  DWORD dwOrigAddressSize;
  DWORD dwOrigAddressOffset;
  DWORD dwDisplayableAddressSize;
  DWORD dwDisplayableAddressOffset;
  DWORD dwCalledPartySize;
  DWORD dwCalledPartyOffset;
  DWORD dwCommentSize;
  DWORD dwCommentOffset;
  DWORD dwUserUserInfoSize;
  DWORD dwUserUserInfoOffset;
  DWORD dwReserved[22];
};
static_assert(sizeof(LINECALLPARAMS) == 176);

struct LINECALLINFO {
  DWORD dwTotalSize;
  DWORD dwNeededSize;
  DWORD dwUsedSize;
  HLINE hLine;
  DWORD dwLineDeviceID;
  DWORD dwAddressID;
  DWORD dwBearerMode;
  DWORD dwRate;
  DWORD dwMediaMode;
  DWORD dwCallPrivilege;
  DWORD dwCallerIDFlags;
  DWORD dwCallerIDSize;
  DWORD dwCallerIDOffset;
  DWORD dwCallerIDNameSize;
  DWORD dwCallerIDNameOffset;
  DWORD dwCalledIDFlags;
  DWORD dwCalledIDSize;
  DWORD dwCalledIDOffset;
};
static_assert(sizeof(LINECALLINFO) <= 324);

struct LINEDEVCAPS {
  DWORD dwTotalSize;
  DWORD dwNeededSize;
  DWORD dwUsedSize;
  DWORD dwProviderInfoSize;
  DWORD dwProviderInfoOffset;
  DWORD dwPermanentLineID;
  DWORD dwLineNameSize;
  DWORD dwLineNameOffset;
  DWORD dwStringFormat;
  DWORD dwNumAddresses;
  DWORD dwBearerModes;
  DWORD dwMaxRate;
  DWORD dwMediaModes;
  DWORD dwMonitorDigitModes;
  DWORD dwGenerateDigitModes;
  DWORD dwDevCapFlags;
};
static_assert(sizeof(LINEDEVCAPS) <= 252);

struct LINEADDRESSCAPS {
  DWORD dwTotalSize;
  DWORD dwNeededSize;
  DWORD dwUsedSize;
  DWORD dwLineDeviceID;
  DWORD dwAddressSize;
  DWORD dwAddressOffset;
  DWORD dwCallerIDFlags;
  DWORD dwCalledIDFlags;
  DWORD dwMaxNumActiveCalls;
};
static_assert(sizeof(LINEADDRESSCAPS) <= 228);

struct PHONECAPS {
  DWORD dwTotalSize;
  DWORD dwNeededSize;
  DWORD dwUsedSize;
  DWORD dwPermanentPhoneID;
  DWORD dwPhoneNameSize;
  DWORD dwPhoneNameOffset;
  DWORD dwStringFormat;
  DWORD dwHookSwitchDevs;
  DWORD dwHandsetHookSwitchModes;
  DWORD dwSpeakerHookSwitchModes;
  DWORD dwHeadsetHookSwitchModes;
  DWORD dwVolumeFlags;
  DWORD dwGainFlags;
};
static_assert(sizeof(PHONECAPS) <= 180);

struct PHONESTATUS {
  DWORD dwTotalSize;
  DWORD dwNeededSize;
  DWORD dwUsedSize;
  DWORD dwStatusFlags;
  DWORD dwHandsetHookSwitchMode;
  DWORD dwHandsetVolume;
  DWORD dwHandsetGain;
  DWORD dwSpeakerHookSwitchMode;
  DWORD dwSpeakerVolume;
  DWORD dwSpeakerGain;
};
static_assert(sizeof(PHONESTATUS) <= 104);

// --- Line functions ---------------------------------------------------------------------------
LONG lineInitialize(HLINEAPP* lphLineApp, HINSTANCE hInstance, LINECALLBACK lpfnCallback,
                    const char* lpszAppName, DWORD* lpdwNumDevs);
LONG lineShutdown(HLINEAPP hLineApp);
LONG lineNegotiateAPIVersion(HLINEAPP hLineApp, DWORD dwDeviceID, DWORD dwAPILowVersion,
                             DWORD dwAPIHighVersion, DWORD* lpdwAPIVersion, DWORD* lpExtensionID);
LONG lineGetDevCaps(HLINEAPP hLineApp, DWORD dwDeviceID, DWORD dwAPIVersion, DWORD dwExtVersion,
                    LINEDEVCAPS* lpLineDevCaps);
LONG lineGetAddressCaps(HLINEAPP hLineApp, DWORD dwDeviceID, DWORD dwAddressID, DWORD dwAPIVersion,
                        DWORD dwExtVersion, LINEADDRESSCAPS* lpAddressCaps);
LONG lineOpen(HLINEAPP hLineApp, DWORD dwDeviceID, HLINE* lphLine, DWORD dwAPIVersion, DWORD dwExtVersion,
              DWORD dwCallbackInstance, DWORD dwPrivileges, DWORD dwMediaModes,
              const LINECALLPARAMS* lpCallParams);
LONG lineClose(HLINE hLine);
LONG lineSetStatusMessages(HLINE hLine, DWORD dwLineStates, DWORD dwAddressStates);
LONG lineGetDevConfig(DWORD dwDeviceID, VARSTRING* lpDeviceConfig, const char* lpszDeviceClass);
LONG lineSetDevConfig(DWORD dwDeviceID, const void* lpDeviceConfig, DWORD dwSize, const char* lpszDeviceClass);
LONG lineConfigDialog(DWORD dwDeviceID, HWND hwndOwner, const char* lpszDeviceClass);
LONG lineGetID(HLINE hLine, DWORD dwAddressID, HCALL hCall, DWORD dwSelect, VARSTRING* lpDeviceID,
               const char* lpszDeviceClass);
// Asynchronous: a positive request id, then LINE_REPLY. *lphCall is written when the request
// completes (just before its reply reaches the callback), and never once the line is closed.
LONG lineMakeCall(HLINE hLine, HCALL* lphCall, const char* lpszDestAddress, DWORD dwCountryCode,
                  const LINECALLPARAMS* lpCallParams);
LONG lineDial(HCALL hCall, const char* lpszDestAddress, DWORD dwCountryCode);
LONG lineAnswer(HCALL hCall, const char* lpsUserUserInfo, DWORD dwSize);
LONG lineDrop(HCALL hCall, const char* lpsUserUserInfo, DWORD dwSize);
LONG lineBlindTransfer(HCALL hCall, const char* lpszDestAddress, DWORD dwCountryCode);
LONG lineSetCallParams(HCALL hCall, DWORD dwBearerMode, DWORD dwMinRate, DWORD dwMaxRate,
                       const LINEDIALPARAMS* lpDialParams);
LONG lineDeallocateCall(HCALL hCall);
LONG lineGetCallInfo(HCALL hCall, LINECALLINFO* lpCallInfo);
LONG lineMonitorDigits(HCALL hCall, DWORD dwDigitModes);
LONG lineMonitorMedia(HCALL hCall, DWORD dwMediaModes);
LONG lineGenerateDigits(HCALL hCall, DWORD dwDigitMode, const char* lpszDigits, DWORD dwDuration);

// --- Phone functions --------------------------------------------------------------------------
LONG phoneInitialize(HPHONEAPP* lphPhoneApp, HINSTANCE hInstance, PHONECALLBACK lpfnCallback,
                     const char* lpszAppName, DWORD* lpdwNumDevs);
LONG phoneShutdown(HPHONEAPP hPhoneApp);
LONG phoneGetDevCaps(HPHONEAPP hPhoneApp, DWORD dwDeviceID, DWORD dwAPIVersion, DWORD dwExtVersion,
                     PHONECAPS* lpPhoneCaps);
LONG phoneOpen(HPHONEAPP hPhoneApp, DWORD dwDeviceID, HPHONE* lphPhone, DWORD dwAPIVersion,
               DWORD dwExtVersion, DWORD dwCallbackInstance, DWORD dwPrivilege);
LONG phoneClose(HPHONE hPhone);
LONG phoneSetStatusMessages(HPHONE hPhone, DWORD dwPhoneStates, DWORD dwButtonModes, DWORD dwButtonStates);
LONG phoneGetStatus(HPHONE hPhone, PHONESTATUS* lpPhoneStatus);
LONG phoneSetHookSwitch(HPHONE hPhone, DWORD dwHookSwitchDevs, DWORD dwHookSwitchMode);
LONG phoneSetVolume(HPHONE hPhone, DWORD dwHookSwitchDev, DWORD dwVolume);
LONG phoneSetGain(HPHONE hPhone, DWORD dwHookSwitchDev, DWORD dwGain);

// --- Address checks ---------------------------------------------------------------------------
// The dialable alphabet: digits, * # A-D, the dial modifiers , W @ ! P T and the separators
// space - ( ) + . Anything else (CR, LF and every control character included) is refused, so an
// address can never carry a second command to a device.
bool IsDialableAddress(const std::string& address);
// DTMF digits: 0-9 * # A-D.
bool IsDtmfDigits(const std::string& digits);

// --- Provider interface -----------------------------------------------------------------------

struct TapiLineDevice {
  std::string name;             // empty: no name
  bool nameAscii = true;        // false: reported in a format the caller cannot read as ASCII
  DWORD permanentId = 0;
  DWORD apiLow = 0x00010003, apiHigh = 0x00020009;
  DWORD mediaModes = 0;         // LINEMEDIAMODE_*
  DWORD bearerModes = LINEBEARERMODE_VOICE | LINEBEARERMODE_DATA | LINEBEARERMODE_PASSTHROUGH;
  DWORD monitorDigitModes = 0;  // LINEDIGITMODE_*
  DWORD addressCallerIdFlags = 0;
  bool hasWave = false;
  DWORD waveIn = 0, waveOut = 0;
  bool hasDataModem = false;
  LONG phoneDevice = -1;        // the phone device of the line, negative: none
};

struct TapiPhoneDevice {
  DWORD hookSwitchDevs = 0;
  DWORD handsetModes = 0, speakerModes = 0;
  DWORD volumeFlags = 0, gainFlags = 0;
};

struct TapiCallInfo {
  DWORD bearerMode = LINEBEARERMODE_VOICE;
  DWORD mediaMode = LINEMEDIAMODE_UNKNOWN;
  DWORD rate = 0;
  DWORD callerIdFlags = LINECALLPARTYID_UNKNOWN;
  std::string callerId, callerIdName;
};

// A malformed structure a faulty provider may hand back, for the callers' checks.
enum class TapiStructFault {
  None,
  OffsetBeyondUsed,    // a string's offset points past dwUsedSize
  NeededAlwaysGrows,   // dwNeededSize is always dwTotalSize + 1
  ShortIdString,       // a device id string of 2 bytes
};

// What a provider reports; every report is queued and delivered on a later turn of the loop.
class ITapiSink {
 public:
  virtual ~ITapiSink() = default;
  // A new provider call id (for calls the provider creates, such as incoming ones).
  virtual DWORD NewCallId() = 0;
  virtual void RequestDone(DWORD requestId, LONG result) = 0;
  virtual void CallState(DWORD lineDevice, DWORD callId, DWORD state, DWORD mode) = 0;
  virtual void CallInfoChanged(DWORD callId, DWORD infoState) = 0;
  virtual void Ringing(DWORD lineDevice, DWORD count) = 0;
  virtual void Digit(DWORD callId, char digit, DWORD digitMode) = 0;
  virtual void Media(DWORD callId, DWORD mediaMode) = 0;
  virtual void Generated(DWORD callId) = 0;
  virtual void LineClosed(DWORD lineDevice) = 0;
  virtual void PhoneState(DWORD phoneDevice, DWORD changedStates) = 0;
};

// A telephony provider. Call ids come from the sink. Asynchronous operations get a request id
// and finish with RequestDone (or never, for a provider that withholds the reply); a negative
// return refuses synchronously and no reply follows.
class ITapiProvider {
 public:
  virtual ~ITapiProvider() = default;
  virtual void Attach(ITapiSink* sink) = 0;
  virtual LONG Initialize() { return 0; }
  virtual DWORD LineCount() = 0;
  virtual const TapiLineDevice* Line(DWORD device) = 0;
  virtual DWORD PhoneCount() = 0;
  virtual const TapiPhoneDevice* Phone(DWORD device) = 0;

  virtual LONG OpenLine(DWORD device, DWORD privileges, DWORD mediaModes) = 0;
  virtual void CloseLine(DWORD device) = 0;
  virtual LONG GetDevConfig(DWORD device, std::vector<uint8_t>& config) = 0;
  virtual LONG SetDevConfig(DWORD device, const std::vector<uint8_t>& config) = 0;
  virtual LONG ConfigDialog(DWORD device) = 0;
  // "comm/datamodem" of a call: a comm handle owned by the caller from then on.
  virtual LONG DataHandle(DWORD callId, HANDLE& handle) = 0;

  virtual LONG MakeCall(DWORD device, DWORD callId, DWORD requestId, const std::string& address,
                        const LINECALLPARAMS* params) = 0;
  virtual LONG Dial(DWORD callId, DWORD requestId, const std::string& address) = 0;
  virtual LONG Answer(DWORD callId, DWORD requestId) = 0;
  virtual LONG Drop(DWORD callId, DWORD requestId) = 0;
  virtual LONG BlindTransfer(DWORD callId, DWORD requestId, const std::string& address) = 0;
  virtual LONG SetCallParams(DWORD callId, DWORD requestId, DWORD bearerMode, DWORD minRate, DWORD maxRate) = 0;
  virtual void Deallocate(DWORD callId) = 0;
  virtual LONG CallInfo(DWORD callId, TapiCallInfo& info) = 0;
  virtual LONG GenerateDigits(DWORD callId, const std::string& digits) = 0;
  // Told when the monitoring of a call changes; the core filters the events itself.
  virtual void MonitoringChanged(DWORD callId, DWORD digitModes, DWORD mediaModes) {}

  virtual LONG OpenPhone(DWORD device, DWORD privilege) = 0;
  virtual void ClosePhone(DWORD device) = 0;
  virtual LONG PhoneStatus(DWORD device, DWORD& handsetMode, DWORD& speakerMode) = 0;
  virtual LONG SetHookSwitch(DWORD device, DWORD requestId, DWORD hookSwitchDevs, DWORD mode) = 0;
  virtual LONG SetVolume(DWORD device, DWORD requestId, DWORD hookSwitchDev, DWORD volume) = 0;
  virtual LONG SetGain(DWORD device, DWORD requestId, DWORD hookSwitchDev, DWORD gain) = 0;

  // Test hook: a malformed structure for the next fill by the named function.
  virtual TapiStructFault StructFault(const char* function) { return TapiStructFault::None; }
};

// Installs the provider (not owned) for applications initialized from now on; nullptr removes
// it. With no provider there are no devices: lineInitialize succeeds and reports 0 lines. The
// lines and phones open on the previous provider are closed (their applications get LINE_CLOSE).
void TapiSetProvider(ITapiProvider* provider);
ITapiProvider* TapiProvider();

// Test support: drops every application, line, call and pending event.
void TapiResetForTests();

}  // namespace tapi
}  // namespace win
