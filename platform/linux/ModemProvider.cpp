// The modem provider: configuration, probing, the device handshake and the line's settings. The
// calls and the reader are in ModemProvider_Calls.cpp.
#include "linux/ModemProvider.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "linux/ModemProviderInternal.h"
#include "vcl/Registry.h"
#include "vcl/StringList.h"
#include "win/MsgLoop.h"
#include "win/TapiDevConfig.h"

namespace qvlinux {

using namespace win::tapi;

namespace {

// DevicePath returns a reference, so its out-of-range case needs an empty string that outlives the
// call.
const std::string kNoPath;

// Turns the errno of a failed open into a refusal. "Held elsewhere" keeps a code of its own
// because OpenLine passes LINEERR_ALLOCATED on to its caller and folds every other refusal into
// LINEERR_NODEVICE.
ModemRefusal OpenRefusal(const std::string& device, int err) {
  switch (err) {
    case EWOULDBLOCK:
    case EBUSY:
      return {device, LINEERR_ALLOCATED, "device is in use by another program"};
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return {device, LINEERR_NODEVICE, "no such device"};
    case ENOTTY:
      return {device, LINEERR_NODEVICE, "not a terminal device"};
    case EACCES:
    case EPERM:
      return {device, LINEERR_NODEVICE, "no permission to open the device"};
    default:
      return {device, LINEERR_NODEVICE, std::string("cannot open the device: ") + std::strerror(err)};
  }
}

// False means the key could not be opened and c is untouched. On true the key is closed again, so
// the caller can use the same reg for the next one.
bool ReadRegistryModem(vcl::TRegistry& reg, const std::string& key, ModemConfig& c) {
  if (!reg.OpenKeyReadOnly(key)) return false;
  try {
    c.device = reg.ReadString("Device");
    c.name = reg.ReadString("Name");
    c.init = reg.ReadString("Init");
  } catch (const vcl::ERegistryException&) {
    c.device.clear();  // a value of the wrong kind: refused at the probe with the others
  }
  // Set even when the values could not be read. StoredDevConfig and SetDevConfig later find the
  // modem's "DevConfig" value through this key.
  c.registryKey = key;
  reg.CloseKey();
  return true;
}

}  // namespace

// --- Configuration ----------------------------------------------------------------------------

std::vector<ModemConfig> ConfiguredModems() {
  // The registry is read before the environment, so for a device named in both the registry entry
  // wins and keeps its name, init string and key.
  std::vector<ModemConfig> list;
  auto known = [&](const std::string& device) {
    for (auto& c : list)
      if (c.device == device) return true;
    return false;
  };
  vcl::TRegistry reg;
  if (reg.OpenKeyReadOnly(kModemsKey)) {
    vcl::TStringList names;
    reg.GetKeyNames(names);
    reg.CloseKey();
    for (int32_t i = 0; i < names.Count(); ++i) {
      ModemConfig c;
      // An entry without a device is kept, and skips the duplicate check, so that Probe lists each
      // one among the refusals instead of losing it silently.
      if (ReadRegistryModem(reg, std::string(kModemsKey) + "\\" + names[i], c) && (c.device.empty() || !known(c.device)))
        list.push_back(c);
    }
  }
  if (const char* env = std::getenv("QVTEL_MODEMS")) {
    std::string all = env;
    size_t start = 0;
    // Empty parts are skipped: "/dev/a::/dev/b" gives "/dev/a" (start 0), nothing (start 7) and
    // "/dev/b" (start 8). After a trailing colon start equals the size, where substr still yields
    // an empty string, and the missing colon ends the loop.
    while (start <= all.size()) {
      size_t colon = all.find(':', start);
      std::string device = all.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      // A modem from the environment has no registry key, so its device configuration lives only
      // in memory.
      if (!device.empty() && !known(device)) list.push_back({device, "", "", ""});
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  return list;
}

win::ITapiProvider* ConfiguredModemProvider() {
  // Kept for the process (lines may still be open at exit); made again when the configuration
  // has changed and the one made before is not in use.
  static ModemProvider* provider = nullptr;
  static std::vector<ModemConfig> madeFrom;
  std::vector<ModemConfig> modems = ConfiguredModems();
  // Order counts as a difference, because line numbers follow the configuration order.
  auto same = [](const std::vector<ModemConfig>& a, const std::vector<ModemConfig>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (a[i].device != b[i].device || a[i].name != b[i].name || a[i].init != b[i].init) return false;
    return true;
  };
  // A provider that is installed is kept even when the configuration differs, since the telephony
  // layer still points to it. If no modem is left and it is not installed, it is deleted and the
  // function returns nullptr.
  if (provider && !same(modems, madeFrom) && win::TapiProvider() != provider) {
    delete provider;
    provider = nullptr;
  }
  if (!provider && !modems.empty()) {
    // The copy must be taken before the next line moves the list away; otherwise the next call
    // would compare against an empty list and rebuild the provider.
    madeFrom = modems;
    provider = new ModemProvider(std::move(modems));
  }
  return provider;
}

// --- The device handshake ---------------------------------------------------------------------

// The usual 115200 8N1 without flow control, which every modem of this kind accepts at power-on.
TermiosLine ModemLine() {
  // Only the rate is set; the defaults of TermiosLine already say 8 data bits, no parity, one stop
  // bit and no flow control.
  TermiosLine l;
  l.baud = 115200;
  return l;
}

// None stands for a failed write as well as for no final result in time; callers that must tell
// them apart look at hungUp and answered.
ModemResult ModemDevice::Command(const std::string& command, std::vector<std::string>* text) {
  if (!Send(command)) return ModemResult::None;
  return Await(command, text, commandMs);
}

// Reads until a final result code arrives. Lines that are no result code go to text, if given, and
// stay there even when the wait ends without a result; result codes that are not final are
// dropped.
ModemResult ModemDevice::Await(const std::string& command, std::vector<std::string>* text, int waitMs) {
  ModemLineSplitter split;
  // The wait is counted in read slices, each ending early when something arrives, so it is
  // bounded however the modem answers.
  for (int waited = 0; waited < waitMs;) {
    char buf[256];
    size_t got = 0;
    int err = 0;
    TermiosIo io = dev->Read(buf, sizeof buf, kSliceMs, got, err);
    if (io != TermiosIo::Ok) {
      hungUp = true;
      return ModemResult::None;
    }
    if (got == 0) {
      waited += kSliceMs;
      continue;
    }
    // Set by any byte at all, so that Initialize can tell a garbled answer from silence.
    answered = true;
    split.Feed(buf, got);
    for (std::string line; split.Next(line);) {
      if (!command.empty() && line == command) continue;  // the echo, before ATE0 has taken effect
      ModemResult r = ParseResultCode(line);
      if (IsFinalResult(r)) return r;
      if (r == ModemResult::None && text) text->push_back(line);
    }
  }
  return ModemResult::None;
}

// Brings a modem that is online back to command mode without ending the call. The escape counts
// only with silence around it, so nothing is sent beforehand while read slices adding up to
// guardMs plus a tenth pass, 1100 ms for the default 1000. What arrives meanwhile is call data and
// is thrown away.
bool ModemDevice::EscapeToCommand(int guardMs) {
  char buf[256];
  size_t got = 0;
  int err = 0;
  for (int waited = 0; waited < guardMs + guardMs / 10; waited += kSliceMs)
    if (dev->Read(buf, sizeof buf, kSliceMs, got, err) != TermiosIo::Ok) return false;
  // Written without the carriage return that Send adds, which would break the silence required
  // after the escape.
  if (!Write("+++")) return false;
  // The modem answers only after the second silence, so the guard time is added to the command's
  // own wait: 1000 + 2000 = 3000 ms by default. NO CARRIER is a success too, as the call has ended
  // and the modem takes commands again.
  ModemResult r = Await("", nullptr, guardMs + commandMs);
  return r == ModemResult::Ok || r == ModemResult::NoCarrier;
}

bool ModemDevice::Send(const std::string& command) {
  const std::string bytes = command + "\r";
  return Write(bytes);
}

// A partial write counts as a failure, because half a command is of no use to the modem.
bool ModemDevice::Write(const std::string& bytes) {
  size_t put = 0;
  int err = 0;
  if (!dev || dev->Write(bytes.data(), bytes.size(), 500, put, err) != TermiosIo::Ok || put != bytes.size()) {
    hungUp = hungUp || !dev;
    return false;
  }
  return true;
}

// Success is a refusal whose error is 0. The path and init string are checked before the device is
// touched, so a bad configuration neither locks it nor changes its settings.
ModemRefusal ModemDevice::Open(const ModemConfig& config) {
  if (config.device.empty() || config.device[0] != '/')
    return {config.device, LINEERR_NODEVICE, "the device must be given as an absolute path"};
  if (!config.init.empty() && !IsSafeInitString(config.init))
    return {config.device, LINEERR_NODEVICE, "init string refused: it must be AT and printable characters"};
  int err = 0;
  dev = TermiosDevice::OpenExclusive(config.device, err);
  if (!dev) return OpenRefusal(config.device, err);
  if (!dev->Apply(ModemLine(), err)) {
    Close();
    return {config.device, LINEERR_NODEVICE, "the device refuses the modem's line settings"};
  }
  dev->SetDtr(true, err);
  // Input left from before must go, or it could be taken for the answer to the first AT.
  dev->FlushInput(err);
  return {config.device, 0, ""};
}

// The order matters: ATZ resets the modem, so the init string has to follow it, and ATE0V1 comes
// after the init string so that echo is off and results are words whatever that string set.
ModemRefusal ModemDevice::Initialize(const ModemConfig& config, bool& callerId) {
  answered = hungUp = false;
  ModemResult r = Command("AT", nullptr);
  if (r != ModemResult::Ok) r = Command("AT", nullptr);  // a modem may drop the first after power-on
  if (r != ModemResult::Ok) {
    const char* why = hungUp ? "the device went away" : answered ? "garbled answer to AT" : "no answer to AT";
    return {config.device, LINEERR_NODEVICE, why};
  }
  if (Command("ATZ", nullptr) != ModemResult::Ok) return {config.device, LINEERR_NODEVICE, "ATZ refused"};
  if (!config.init.empty() && Command(config.init, nullptr) != ModemResult::Ok)
    return {config.device, LINEERR_NODEVICE, "init string refused by the modem"};
  if (Command("ATE0V1", nullptr) != ModemResult::Ok) return {config.device, LINEERR_NODEVICE, "ATE0V1 refused"};
  // Caller ID is optional: a modem that refuses it still becomes a line, only without caller ID
  // flags.
  callerId = Command("AT+VCID=1", nullptr) == ModemResult::Ok;
  return {config.device, 0, ""};
}

void ModemDevice::Close() {
  if (dev) dev->Close();
  dev.reset();
}

// --- The provider -----------------------------------------------------------------------------

ModemProvider::ModemProvider(std::vector<ModemConfig> modems) : ModemProvider(std::move(modems), Timing{}) {}

ModemProvider::ModemProvider(std::vector<ModemConfig> modems, Timing timing)
    : configs_(std::move(modems)), timing_(timing) {}

// The provider is uninstalled first, so that the telephony layer no longer holds it while the
// lines close. Closing a line with a call up waits for the modem. The window goes too, because its
// handler captures this object.
ModemProvider::~ModemProvider() {
  if (win::TapiProvider() == this) win::TapiSetProvider(nullptr);
  for (auto& m : lines_) CloseModem(*m);
  if (window_ && win::IsWindow(window_)) win::DeallocateHWnd(window_);
}

// Appends to lines_ and refused_ without clearing them, so it is meant to run once; Initialize and
// LineCount check probed_ for that.
void ModemProvider::Probe() {
  probed_ = true;
  for (const ModemConfig& config : configs_) {
    auto m = std::make_unique<Modem>();
    m->config = config;
    m->io.commandMs = timing_.commandMs;
    ModemRefusal refusal = m->io.Open(config);
    bool callerId = false;
    if (!refusal.error) refusal = m->io.Initialize(config, callerId);
    if (refusal.error) {
      m->io.Close();
      refused_.push_back(refusal);
      continue;
    }
    std::vector<std::string> ident, classes;
    // The results of both queries are ignored: a modem that refuses them leaves the lists empty,
    // and the name and classes fall back to defaults.
    m->io.Command("ATI", &ident);
    m->io.Command("AT+FCLASS=?", &classes);
    // The device is held only while probing, so other programs can use it until OpenLine takes it
    // again.
    m->io.Close();
    m->line = static_cast<DWORD>(lines_.size());
    m->classes = ParseClassList(classes.empty() ? "" : classes.front());
    DescribeLine(*m, ident.empty() ? "" : ident.front(), m->classes, callerId);
    m->devConfig = StoredDevConfig(config);
    lines_.push_back(std::move(m));
  }
}

void ModemProvider::DescribeLine(Modem& m, const std::string& ident, const ModemClasses& classes, bool callerId) {
  win::TapiLineDevice& d = m.device;
  d.name = !m.config.name.empty() ? m.config.name
           : !ident.empty()       ? ident + " (" + m.config.device + ")"
                                  : "Modem (" + m.config.device + ")";
  d.permanentId = 0x4D000 + m.line;
  // Voice calls are dialed and hung up, but nothing is played or recorded through the modem:
  // the line has no wave devices and reports no digits.
  d.mediaModes = LINEMEDIAMODE_UNKNOWN | LINEMEDIAMODE_INTERACTIVEVOICE | LINEMEDIAMODE_AUTOMATEDVOICE |
                 LINEMEDIAMODE_DATAMODEM | (classes.fax1 ? LINEMEDIAMODE_G3FAX : 0);
  d.monitorDigitModes = 0;
  d.addressCallerIdFlags = callerId ? (LINECALLPARTYID_NAME | LINECALLPARTYID_ADDRESS) : 0;
  d.hasWave = false;
  d.hasDataModem = true;
  d.phoneDevice = -1;
}

LONG ModemProvider::Initialize() {
  if (!probed_) Probe();
  return 0;
}

DWORD ModemProvider::LineCount() {
  if (!probed_) Probe();
  return static_cast<DWORD>(lines_.size());
}

const win::TapiLineDevice* ModemProvider::Line(DWORD device) {
  Modem* m = LineOf(device);
  return m ? &m->device : nullptr;
}

const std::string& ModemProvider::DevicePath(DWORD line) const {
  return line < lines_.size() ? lines_[line]->config.device : kNoPath;
}

ModemProvider::Modem* ModemProvider::LineOf(DWORD device) {
  return device < lines_.size() ? lines_[device].get() : nullptr;
}

// Id 0 marks a line without a call, so it must find nothing rather than the first idle modem.
ModemProvider::Modem* ModemProvider::ModemOfCall(DWORD callId) {
  if (!callId) return nullptr;
  for (auto& m : lines_)
    if (m->call.id == callId) return m.get();
  return nullptr;
}

// Opening an open line succeeds without touching the modem. Otherwise the whole handshake runs
// again, because Probe closed the device.
LONG ModemProvider::OpenLine(DWORD device, DWORD privileges, DWORD mediaModes) {
  Modem* m = LineOf(device);
  if (!m) return LINEERR_BADDEVICEID;
  if (m->open) return 0;
  ModemRefusal refusal = m->io.Open(m->config);
  bool callerId = false;
  if (!refusal.error) refusal = m->io.Initialize(m->config, callerId);
  if (refusal.error) {
    m->io.Close();
    return refusal.error == LINEERR_ALLOCATED ? LINEERR_ALLOCATED : LINEERR_NODEVICE;
  }
  m->callerId = callerId;
  // The rest of the line's state; a modem may refuse a part it lacks (a speaker, say).
  for (const std::string& command : LineStateCommands(*m)) m->io.Command(command, nullptr);
  // Set only after the handshake. CloseModem ignores a line that is not open, which is why the
  // failure path above closes the device itself.
  m->open = true;
  // Half a line or caller ID left from an earlier opening must not be joined to the new input.
  m->split.Clear();
  m->cid.Clear();
  StartReader();
  return 0;
}

void ModemProvider::CloseLine(DWORD device) {
  if (Modem* m = LineOf(device)) CloseModem(*m);
}

void ModemProvider::CloseModem(Modem& m) {
  if (!m.open) return;
  // A call still up is put on hook before the device goes, waiting for the modem as a hang-up
  // does: a modem that cannot see DTR would otherwise keep the call.
  if (m.call.id && m.io.dev) {
    RevokeLent(m);
    // A modem that is online would send ATH to the other side as data, so it is escaped to command
    // mode first.
    if (m.call.online) m.io.EscapeToCommand(timing_.guardMs);
    m.io.Command("ATH", nullptr);
    int err = 0;
    m.io.dev->SetDtr(false, err);
  }
  m.call = ModemCall{};
  m.io.Close();
  m.open = false;
}

// One window and one timer serve all lines; opening a further line sets the same timer again.
void ModemProvider::StartReader() {
  if (!window_ || !win::IsWindow(window_))
    window_ = win::AllocateHWnd([this](win::TMessage& msg) {
      if (msg.Msg == win::WM_TIMER) Tick();
    });
  win::SetTimer(window_, 1, static_cast<win::UINT>(timing_.tickMs));
}

// --- Device configuration ---------------------------------------------------------------------

std::vector<uint8_t> ModemProvider::StoredDevConfig(const ModemConfig& config) {
  if (!config.registryKey.empty()) {
    vcl::TRegistry reg;
    if (reg.OpenKeyReadOnly(config.registryKey)) {
      try {
        int32_t size = reg.GetDataSize("DevConfig");
        // The size comes from the registry, so it is bounded before memory is allocated, with the
        // same upper limit as IsValidDevConfig.
        if (size > 0 && size <= 4096) {
          std::vector<uint8_t> stored(static_cast<size_t>(size));
          reg.ReadBinaryData("DevConfig", stored.data(), size);
          if (IsValidDevConfig(stored)) return stored;
        }
      } catch (const vcl::ERegistryException&) {
        // not binary: the default stands
      }
    }
  }
  return ModemDevConfig();
}

LONG ModemProvider::GetDevConfig(DWORD device, std::vector<uint8_t>& config) {
  Modem* m = LineOf(device);
  if (!m) return LINEERR_BADDEVICEID;
  config = m->devConfig;
  return 0;
}

// The new configuration takes effect in memory before it is stored, so it stays even when
// LINEERR_OPERATIONFAILED is returned. A registry key that no longer exists is not created, and
// the call still returns 0. The speaker settings reach the modem when LineStateCommands are next
// sent, as in OpenLine.
LONG ModemProvider::SetDevConfig(DWORD device, const std::vector<uint8_t>& config) {
  Modem* m = LineOf(device);
  if (!m) return LINEERR_BADDEVICEID;
  if (!IsValidDevConfig(config)) return LINEERR_INVALPARAM;
  m->devConfig = config;
  if (!m->config.registryKey.empty()) {
    vcl::TRegistry reg;
    try {
      if (reg.OpenKey(m->config.registryKey, false))
        reg.WriteBinaryData("DevConfig", config.data(), static_cast<int32_t>(config.size()));
    } catch (const vcl::ERegistryException&) {
      return LINEERR_OPERATIONFAILED;
    }
  }
  return 0;
}

// There is no settings dialog of the modem here: the dialog "closes" at once and keeps the
// configuration as it is, so that saving it afterwards still works.
LONG ModemProvider::ConfigDialog(DWORD device) { return LineOf(device) ? 0 : LINEERR_BADDEVICEID; }

std::vector<std::string> LineStateCommands(const ModemProvider::Modem& m) {
  std::vector<std::string> commands;
  // A fax engine leaves the modem in its fax class; calls start in the data class.
  if (m.classes.data || m.classes.fax1 || m.classes.fax2) commands.push_back("AT+FCLASS=0");
  commands.push_back(SpeakerCommand(ReadDword(m.devConfig, DEVCFG_SPEAKERMODE_OFFSET),
                                    ReadDword(m.devConfig, DEVCFG_SPEAKERVOLUME_OFFSET)));
  return commands;
}

// Gives 0 when fewer than four bytes are left: with 10 bytes, at 6 is read and at 8 gives 0. The
// copy allows any alignment.
DWORD ReadDword(const std::vector<uint8_t>& b, size_t at) {
  DWORD v = 0;
  if (at + 4 <= b.size()) std::memcpy(&v, b.data() + at, 4);
  return v;
}

// The lengths stored inside must agree with the real one, so a block stating 100 bytes but cut to
// 96 fails. The bounds on the speaker values matter because LineStateCommands builds a modem
// command from them.
bool IsValidDevConfig(const std::vector<uint8_t>& config) {
  if (config.size() < DEVCFG_MIN_SIZE || config.size() > 4096) return false;
  const DWORD size = static_cast<DWORD>(config.size());
  return ReadDword(config, 0) == size && ReadDword(config, 4) == DEVCFG_VERSION &&
         ReadDword(config, DEVCFG_COMMCONFIG_OFFSET) == size - DEVCFG_COMMCONFIG_OFFSET &&
         ReadDword(config, DEVCFG_PROVIDERSUBTYPE_OFFSET) == PST_MODEM &&
         ReadDword(config, DEVCFG_PROVIDEROFFSET_OFFSET) == DEVCFG_MODEMSETTINGS_OFFSET - DEVCFG_COMMCONFIG_OFFSET &&
         ReadDword(config, DEVCFG_PROVIDERSIZE_OFFSET) <= size - DEVCFG_MODEMSETTINGS_OFFSET &&
         ReadDword(config, DEVCFG_SPEAKERMODE_OFFSET) <= 3 && ReadDword(config, DEVCFG_SPEAKERVOLUME_OFFSET) <= 2;
}

}  // namespace qvlinux
