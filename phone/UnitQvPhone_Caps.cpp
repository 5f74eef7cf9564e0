// Telephone line component: line capabilities, device identifiers, the call's data handle, and
// the line configuration kept in the registry.
#include <cstring>

#include "phone/UnitQvPhone.h"
#include "phone/UnitQvPhone_Internal.h"
#include "phone/UnitQvPhone_Registry.h"
#include "vcl/Forms.h"

namespace UnitQvPhone {

using namespace UnitQvTapi;
using detail::MapTapiError;
using detail::QueryStatus;

namespace {

constexpr size_t kSavedVarStringSize = 1024;
// One byte for the line number, then the VARSTRING: 1025 bytes at most before the identity is
// added.
constexpr size_t kSavedValueSize = 1 + kSavedVarStringSize;
// Behind the saved VARSTRING: the whole line identity (marker, line id, permanent line id).
constexpr char kIdentityMarker[4] = {'Q', 'V', 'L', 'I'};
// Three 4-byte parts, so the longest value LineConfigLoad accepts is 1025 + 12 = 1037 bytes.
constexpr size_t kIdentitySize = 12;

// Closes the brief line of GetLineCaps and turns the queue once, on every exit.
struct TemporaryLine {
  // Zero means there is nothing to close.
  HLINE line = 0;
  ~TemporaryLine() {
    if (line) lineClose(line);
    vcl::Application().ProcessMessages();
  }
};

// Reads four bytes at any offset, aligned or not, and gives 0 when they would run past the end: in
// a 25-byte value, 21 is the last offset that can be read.
DWORD Dword(const std::vector<uint8_t>& b, size_t at) {
  DWORD v = 0;
  if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
  return v;
}

// The source must not lie inside b, since the insert may move the vector's storage.
void Append(std::vector<uint8_t>& b, const void* p, size_t n) {
  auto* bytes = static_cast<const uint8_t*>(p);
  b.insert(b.end(), bytes, bytes + n);
}

// Ends the busy flag on every exit, exceptions included.
struct BusyScope {
  // Sets the flag without looking at its old value, so callers test it first; a nested scope would
  // clear it too early.
  bool& flag;
  explicit BusyScope(bool& f) : flag(f) { flag = true; }
  ~BusyScope() { flag = false; }
};

}  // namespace

// ApiVersion has to be the version negotiated for this same line. A record that grows too large
// gives -1 directly, as there is no TAPI error to map then.
int32_t QvPhone::cfLineGetDevCaps(uint32_t Line, std::vector<uint8_t>& Record, uint32_t ApiVersion) {
  LONG r = 0;
  auto status = detail::QueryGrowing(
      Record, 252,
      [&](void* p) { return lineGetDevCaps(handles_.lineApp, Line, ApiVersion, 0, static_cast<LINEDEVCAPS*>(p)); }, r);
  if (status == QueryStatus::TooLarge) return -1;
  if (status == QueryStatus::Failed)
    return MapTapiError(r, {{LINEERR_BADDEVICEID, 102}, {LINEERR_NODEVICE, 101}, {LINEERR_NOMEM, -50}}, -1);
  return 0;
}

// Line is an open line handle here, not a device number as in the neighbouring methods. Every
// failure gives -1, so callers test for >= 0.
int32_t QvPhone::cfLineGetID(uint32_t Line, const std::string& DeviceClass) {
  std::vector<uint8_t> buffer;
  LONG r = 0;
  auto status = detail::QueryGrowing(
      buffer, sizeof(VARSTRING),
      [&](void* p) {
        return lineGetID(Line, 0, 0, LINECALLSELECT_LINE, static_cast<VARSTRING*>(p), DeviceClass.c_str());
      },
      r);
  if (status != QueryStatus::Ok) return -1;
  auto vs = detail::FixedPart<VARSTRING>(buffer);
  std::string id;
  // The identifier is the string's first 32-bit word; a shorter string holds none.
  if (!detail::VarBytes(buffer, vs.dwUsedSize, vs.dwStringOffset, vs.dwStringSize, id) || id.size() < 4) return -1;
  int32_t value;
  std::memcpy(&value, id.data(), 4);
  return value;
}

// For the current line this also refreshes the members that other methods rely on: monitor modes,
// wave and phone ids, and the permanent line id. Asking about another line fills Caps and leaves
// those members alone.
int32_t QvPhone::GetLineCaps(uint32_t Line, TLineCaps& Caps) {
  if (int32_t r = cfLineInitialize()) return r;
  const bool current = Line == lineID_;
  if (current) {
    // The line number is compared as well, so changing lineID_ makes the stored result unusable
    // without an explicit reset.
    if (capsCache_.valid && capsCache_.line == Line) {
      Caps = capsCache_.caps;
      return 0;
    }
    // -2 stands for "not found by this query" and differs from the -1 that cfLineGetID returns. A
    // failing query leaves these values in place unless it got far enough to replace them.
    waveRecID_ = wavePlayID_ = phoneDeviceID_ = -2;
    permanentLineID_ = 0;  // known again only when this query reaches the device caps
  }
  TLineCaps caps;
  // Kept as a lambda so that each early return still passes through the common ending, which
  // empties the set and updates the cache.
  auto query = [&]() -> int32_t {
    DWORD version = 0, ext = 0;
    LONG r = lineNegotiateAPIVersion(handles_.lineApp, Line, TAPI_VERSION_LOW, TAPI_VERSION_HIGH, &version, &ext);
    if (r < 0)
      return MapTapiError(r, {{LINEERR_BADDEVICEID, 102}, {LINEERR_NOMEM, -50}, {LINEERR_RESOURCEUNAVAIL, 106}}, 103);
    std::vector<uint8_t> record;
    if (int32_t code = cfLineGetDevCaps(Line, record, version)) return code;
    auto dc = detail::FixedPart<LINEDEVCAPS>(record);
    if (dc.dwMonitorDigitModes & LINEDIGITMODE_PULSE) caps.Include(TLineCap::lcDigitPulseDetect);
    if (dc.dwMonitorDigitModes & LINEDIGITMODE_DTMF) caps.Include(TLineCap::lcDigitToneDetect);
    if (current) {
      modes_.monitorDigits = dc.dwMonitorDigitModes & (LINEDIGITMODE_PULSE | LINEDIGITMODE_DTMF);
      // The unknown mode is always included. A line reporting data modem and automated voice gets
      // those two plus unknown in modes_.open, and 0 in monitorMedia, which takes the fax modes
      // alone.
      modes_.open = LINEMEDIAMODE_UNKNOWN |
                    (dc.dwMediaModes & (LINEMEDIAMODE_G3FAX | LINEMEDIAMODE_G4FAX | LINEMEDIAMODE_DATAMODEM |
                                        LINEMEDIAMODE_AUTOMATEDVOICE | LINEMEDIAMODE_INTERACTIVEVOICE));
      modes_.monitorMedia = dc.dwMediaModes & (LINEMEDIAMODE_G3FAX | LINEMEDIAMODE_G4FAX);
      permanentLineID_ = dc.dwPermanentLineID;
    }
    // The device ids below are asked from an open line, so this object must live until the lambda
    // returns. Monitor privilege is enough and does not make the program an owner of calls.
    TemporaryLine tmp;
    r = lineOpen(handles_.lineApp, Line, &tmp.line, version, 0, 0, LINECALLPRIVILEGE_MONITOR, 0, nullptr);
    if (r < 0) {
      // Keeps the destructor from closing a handle after a failed open.
      tmp.line = 0;
      return MapTapiError(r, {{LINEERR_ALLOCATED, 106}, {LINEERR_NOMEM, -50}}, 100);
    }
    if (tmp.line == 0) return 101;
    if (dc.dwMediaModes & LINEMEDIAMODE_AUTOMATEDVOICE) {
      int32_t in = cfLineGetID(tmp.line, "wave/in");
      int32_t out = cfLineGetID(tmp.line, "wave/out");
      // Both directions are needed: a line with just one wave device gets no lcWavePlayRec and
      // keeps -2 in both ids.
      if (in >= 0 && out >= 0) {
        caps.Include(TLineCap::lcWavePlayRec);
        if (current) {
          waveRecID_ = in;
          wavePlayID_ = out;
        }
      }
    }
    if (cfLineGetID(tmp.line, "comm/datamodem") >= 0) caps.Include(TLineCap::lcDataDevice);
    int32_t phone = cfLineGetID(tmp.line, "tapi/phone");
    if (phone >= 0) {
      // Only fixed fields are read, so one buffer without a second, larger query is enough. TAPI
      // expects its size in the first four bytes.
      std::vector<uint8_t> buffer(180, 0);
      DWORD total = 180;
      std::memcpy(buffer.data(), &total, 4);
      r = phoneGetDevCaps(handles_.phoneApp, static_cast<DWORD>(phone), version, 0,
                          reinterpret_cast<PHONECAPS*>(buffer.data()));
      // A missing phone device simply leaves the phone capabilities out; any other error fails the
      // whole query with 105.
      if (r != 0 && r != PHONEERR_NODEVICE) return 105;
      if (r == 0) {
        auto pc = detail::FixedPart<PHONECAPS>(buffer);
        struct Bit {
          DWORD value;
          TLineCap cap;
        };
        // Adds one capability for each bit found in the field: MIC and MICSPEAKER set for the
        // speaker give lcExtDevAuxMicOnSpeakerOff and lcExtDevAuxMicOnSpeakerOn.
        auto mark = [&](DWORD field, std::initializer_list<Bit> bits) {
          for (const auto& b : bits)
            if (field & b.value) caps.Include(b.cap);
        };
        bool speaker = pc.dwHookSwitchDevs & PHONEHOOKSWITCHDEV_SPEAKER;
        bool handset = pc.dwHookSwitchDevs & PHONEHOOKSWITCHDEV_HANDSET;
        if (speaker) {
          caps.Include(TLineCap::lcExtDevAux);
          mark(pc.dwSpeakerHookSwitchModes, {{PHONEHOOKSWITCHMODE_ONHOOK, TLineCap::lcExtDevAuxMicOffSpeakerOff},
                                             {PHONEHOOKSWITCHMODE_MIC, TLineCap::lcExtDevAuxMicOnSpeakerOff},
                                             {PHONEHOOKSWITCHMODE_SPEAKER, TLineCap::lcExtDevAuxMicOffSpeakerOn},
                                             {PHONEHOOKSWITCHMODE_MICSPEAKER, TLineCap::lcExtDevAuxMicOnSpeakerOn}});
          mark(pc.dwGainFlags, {{PHONEHOOKSWITCHDEV_SPEAKER, TLineCap::lcExtDevAuxMicGain}});
          mark(pc.dwVolumeFlags, {{PHONEHOOKSWITCHDEV_SPEAKER, TLineCap::lcExtDevAuxSpeakerVolume}});
        }
        if (handset) {
          caps.Include(TLineCap::lcExtDevHandset);
          mark(pc.dwHandsetHookSwitchModes,
               {{PHONEHOOKSWITCHMODE_ONHOOK, TLineCap::lcExtDevHandsetMicOffSpeakerOff},
                {PHONEHOOKSWITCHMODE_MIC, TLineCap::lcExtDevHandsetMicOnSpeakerOff},
                {PHONEHOOKSWITCHMODE_SPEAKER, TLineCap::lcExtDevHandsetMicOffSpeakerOn},
                {PHONEHOOKSWITCHMODE_MICSPEAKER, TLineCap::lcExtDevHandsetMicOnSpeakerOn}});
          mark(pc.dwGainFlags, {{PHONEHOOKSWITCHDEV_HANDSET, TLineCap::lcExtDevHandsetMicGain}});
          mark(pc.dwVolumeFlags, {{PHONEHOOKSWITCHDEV_HANDSET, TLineCap::lcExtDevHandsetSpeakerVolume}});
        }
        // A phone device with neither speaker nor handset, such as one with just a headset, leaves
        // phoneDeviceID_ at -2.
        if (current && (speaker || handset)) phoneDeviceID_ = phone;
      }
    }
    // Caller id support is read from address 0 of the line. A failure here discards the
    // capabilities collected so far.
    std::vector<uint8_t> addr(228, 0);
    DWORD total = 228;
    std::memcpy(addr.data(), &total, 4);
    if (lineGetAddressCaps(handles_.lineApp, Line, 0, version, 0, reinterpret_cast<LINEADDRESSCAPS*>(addr.data())) != 0)
      return -1;
    if (detail::FixedPart<LINEADDRESSCAPS>(addr).dwCallerIDFlags & (LINECALLPARTYID_NAME | LINECALLPARTYID_ADDRESS))
      caps.Include(TLineCap::lcCallerID);
    return 0;
  };
  int32_t result = query();
  // Callers get a full set or an empty one, never a partial one. The modes and ids already stored
  // for the current line are not rolled back.
  if (result != 0) caps = TLineCaps{};
  Caps = caps;
  if (current) {
    capsCache_.caps = caps;
    // A failed query is not reused: the next call asks the device again.
    capsCache_.valid = result == 0;
    capsCache_.line = Line;
  }
  return result;
}

// Name is left untouched when the device cannot be queried. If the query works but yields no
// usable ASCII name, Name gets the text of error 150 and that code is returned.
int32_t QvPhone::GetLineName(uint32_t Line, std::string& Name) {
  if (int32_t r = cfLineInitialize()) return r;
  DWORD version = 0, ext = 0;
  if (lineNegotiateAPIVersion(handles_.lineApp, Line, TAPI_VERSION_LOW, TAPI_VERSION_HIGH, &version, &ext) < 0)
    return 103;
  std::vector<uint8_t> record;
  if (int32_t r = cfLineGetDevCaps(Line, record, version)) return r;
  auto dc = detail::FixedPart<LINEDEVCAPS>(record);
  std::string name;
  if (dc.dwLineNameOffset != 0 && dc.dwLineNameSize != 0 && dc.dwStringFormat == STRINGFORMAT_ASCII &&
      detail::VarString(record, dc.dwUsedSize, dc.dwLineNameOffset, dc.dwLineNameSize, name)) {
    Name = name;
    return 0;
  }
  Name = GetErrorMsg(150);
  return 150;
}

int32_t QvPhone::GetCommHandle(win::HANDLE& Handle) {
  if (handles_.call == 0 || lineState_ == TLineState::lsWaitingDisconnection) {
    Handle = win::HANDLE{};
    return 161;
  }
  // The same call gets the handle already held, which the component keeps in comm_ and closes
  // itself later.
  if (handles_.call == comm_.call && comm_.handle) {
    Handle = comm_.handle;
    return 0;
  }
  std::vector<uint8_t> buffer;
  LONG r = 0;
  auto status = detail::QueryGrowing(
      buffer, sizeof(VARSTRING),
      [&](void* p) {
        return lineGetID(0, 0, handles_.call, LINECALLSELECT_CALL, static_cast<VARSTRING*>(p), "comm/datamodem");
      },
      r);
  Handle = win::HANDLE{};
  if (status != QueryStatus::Ok) return -1;
  auto vs = detail::FixedPart<VARSTRING>(buffer);
  std::string bytes;
  // The handle is the string's first 8 bytes (an id of the handle table).
  if (!detail::VarBytes(buffer, vs.dwUsedSize, vs.dwStringOffset, vs.dwStringSize, bytes) || bytes.size() < 8) return -1;
  uint64_t id;
  std::memcpy(&id, bytes.data(), 8);
  // The old handle is closed only once the new one has been read, so a failed query leaves comm_
  // as it was.
  CloseCommHandle();
  comm_.handle = win::HANDLE{id};
  comm_.call = handles_.call;
  Handle = comm_.handle;
  return 0;
}

int32_t QvPhone::LineConfigDialog(uint32_t OwnerWindow) {
  if (handles_.call != 0) return 158;
  if (lineState_ == TLineState::lsOffering || lineState_ == TLineState::lsRing) return 159;
  if (flags_.busy) return 160;
  // The dialog handles messages while it is open; operations started from them find busy set and
  // are refused.
  BusyScope busy(flags_.busy);
  if (int32_t r = cfLineInitialize()) return r;
  LONG r = lineConfigDialog(lineID_, win::HWND{OwnerWindow}, nullptr);
  if (r == 0) return 0;
  return MapTapiError(r,
                      {{LINEERR_BADDEVICEID, 102}, {LINEERR_INVALPARAM, -10}, {LINEERR_NODEVICE, 101}, {LINEERR_NOMEM, -50}},
                      -1);
}

int32_t QvPhone::LineConfigDialogSave(uint32_t OwnerWindow, uint32_t RootKey, const std::string& Key,
                                      const std::string& ValueName) {
  if (int32_t r = LineConfigDialog(OwnerWindow)) return r;
  if (RootKey == 0 && Key.empty() && ValueName.empty()) return -10;
  // The header must state the buffer size before the call, as TAPI uses it to decide how much it
  // may write.
  std::vector<uint8_t> vs(kSavedVarStringSize, 0);
  VARSTRING header{};
  header.dwTotalSize = kSavedVarStringSize;
  header.dwStringFormat = STRINGFORMAT_BINARY;
  std::memcpy(vs.data(), &header, sizeof header);
  LONG r = lineGetDevConfig(lineID_, reinterpret_cast<VARSTRING*>(vs.data()), "comm/datamodem");
  if (r != 0)
    return MapTapiError(r, {{LINEERR_BADDEVICEID, 102}, {LINEERR_NODEVICE, 101}, {LINEERR_NOMEM, -50}}, -1);
  auto got = detail::FixedPart<VARSTRING>(vs);
  // A configuration that did not fit would be stored cut short: store nothing instead. The
  // buffer's own size bounds the copy, whatever the provider left in the size fields.
  if (got.dwNeededSize > got.dwTotalSize || got.dwNeededSize > vs.size() || got.dwNeededSize < sizeof(VARSTRING))
    return -1;
  TLineCaps caps;
  // The result is not needed. If the query fails before the device caps, permanentLineID_ is 0; if
  // it fails later, the id has already been stored.
  GetLineCaps(lineID_, caps);  // learns the line's permanent id
  std::vector<uint8_t> value;
  value.push_back(static_cast<uint8_t>(lineID_ & 0xFF));
  Append(value, vs.data(), got.dwNeededSize);
  Append(value, kIdentityMarker, 4);
  Append(value, &lineID_, 4);
  Append(value, &permanentLineID_, 4);
  if (!detail::RegistryWriteBinary(RootKey, Key, ValueName, value)) return -1;
  return 0;
}

// Checks the stored value in full before handing it to the device. Code 163 means no value was
// found, 105 that it belongs to another line, and -1 that it is malformed or was refused.
int32_t QvPhone::LineConfigLoad(uint32_t RootKey, const std::string& Key, const std::string& ValueName) {
  if (flags_.busy || lineState_ == TLineState::lsWaitingDisconnection) return 160;
  BusyScope busy(flags_.busy);
  if (int32_t r = cfLineInitialize()) return r;
  std::vector<uint8_t> value;
  switch (detail::RegistryReadBinary(RootKey, Key, ValueName, kSavedValueSize + kIdentitySize, value)) {
    case detail::RegistryRead::NoValue:
      return 163;
    case detail::RegistryRead::TooLong:
      return -1;
    case detail::RegistryRead::Ok:
      break;
  }
  // Guarantees that the six header fields read next, up to byte 24, are really present.
  if (value.size() < 1 + sizeof(VARSTRING)) return -1;
  // These are the VARSTRING fields in their declared order, each one byte further on because of
  // the leading line byte.
  DWORD total = Dword(value, 1), needed = Dword(value, 5), used = Dword(value, 9);
  DWORD format = Dword(value, 13), size = Dword(value, 17), offset = Dword(value, 21);
  // Which line the value belongs to: the whole identity when the value carries it, else the
  // line byte of older values (compared as a number: lines above 255 never match).
  bool withIdentity = value.size() == 1 + uint64_t{needed} + kIdentitySize &&
                      std::memcmp(value.data() + 1 + needed, kIdentityMarker, 4) == 0;
  // The exact size match comes before the marker comparison and keeps that read, and the two
  // below, within the value. The sum is made in 64 bits so that a huge needed size cannot wrap.
  if (withIdentity) {
    DWORD savedLine = Dword(value, 1 + needed + 4), savedPermanent = Dword(value, 1 + needed + 8);
    if (savedLine != lineID_) return 105;
    TLineCaps caps;
    // The line's permanent id; a line whose identity cannot be read is not the saved one.
    if (GetLineCaps(lineID_, caps) != 0 || savedPermanent != permanentLineID_) return 105;
  } else if (value[0] != lineID_) {
    return 105;
  }
  if (total > kSavedVarStringSize) return -1;
  // The header must describe the value exactly before any of it reaches the device.
  uint64_t expected = 1 + uint64_t{needed} + (withIdentity ? kIdentitySize : 0);
  // Together with the limit above, this gives used <= needed <= total <= 1024. The 64-bit sum
  // matters: offset 24 with size 0xFFFFFFFF would wrap to 23 in 32 bits and pass.
  if (format != STRINGFORMAT_BINARY || needed > total || used > needed || value.size() != expected ||
      offset < sizeof(VARSTRING) || uint64_t{offset} + size > used)
    return -1;
  // The offset counts from the start of the VARSTRING, which sits at byte 1: offset 24 and size
  // 100 send bytes 25 to 124.
  if (lineSetDevConfig(lineID_, value.data() + 1 + offset, size, "comm/datamodem") < 0) return -1;
  return 0;
}

}  // namespace UnitQvPhone
