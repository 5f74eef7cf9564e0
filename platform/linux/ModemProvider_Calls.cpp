// The modem provider's calls: the requests that start them, the reader that follows the modem's
// result codes, and the steps of a hang-up.
#include <sys/ioctl.h>
#include <unistd.h>

#include "linux/ModemProvider.h"
#include "linux/ModemProviderInternal.h"
#include "win/Clock.h"
#include "win/Comm.h"
#include "win/Handles.h"

namespace qvlinux {

using namespace win::tapi;

namespace {

constexpr int kAbortDialMs = 200;  // a key aborts a dial; the modem's answer to it is not needed

bool IsVoiceCall(const win::LINECALLPARAMS* params) {
  if (!params) return false;
  const DWORD media = params->dwMediaMode;
  return (media & (LINEMEDIAMODE_INTERACTIVEVOICE | LINEMEDIAMODE_AUTOMATEDVOICE)) &&
         !(media & (LINEMEDIAMODE_DATAMODEM | LINEMEDIAMODE_G3FAX | LINEMEDIAMODE_G4FAX));
}

}  // namespace

// --- Requests ---------------------------------------------------------------------------------

LONG ModemProvider::MakeCall(DWORD device, DWORD callId, DWORD requestId, const std::string& address,
                             const win::LINECALLPARAMS* params) {
  Modem* m = LineOf(device);
  if (!m || !m->open) return LINEERR_INVALLINEHANDLE;
  const bool voice = IsVoiceCall(params);
  if (!address.empty() && DialCommand(address, voice).empty()) return LINEERR_INVALADDRESS;
  if (m->call.id) {
    sink_->RequestDone(requestId, LINEERR_CALLUNAVAIL);
    return 0;
  }
  m->call = ModemCall{};
  m->call.id = callId;
  m->call.voice = voice;
  m->call.info.callerIdFlags = LINECALLPARTYID_UNKNOWN;
  if (params) {
    m->call.info.bearerMode = params->dwBearerMode;
    m->call.info.mediaMode = params->dwMediaMode;
  }
  if (address.empty()) {
    // Off hook without dialing: the line is the caller's until a lineDial.
    if (!m->io.Send("ATH1")) {
      m->call = ModemCall{};
      return LINEERR_OPERATIONFAILED;
    }
    m->call.phase = CallPhase::OffHook;
    sink_->RequestDone(requestId, 0);
    SetState(*m, LINECALLSTATE_DIALTONE);
    return 0;
  }
  LONG r = StartDial(*m, requestId, address);
  if (r < 0) m->call = ModemCall{};
  return r;
}

LONG ModemProvider::StartDial(Modem& m, DWORD requestId, const std::string& address) {
  const std::string command = DialCommand(address, m.call.voice);
  if (command.empty()) return LINEERR_INVALADDRESS;
  m.split.Clear();
  if (!m.io.Send(command)) return LINEERR_OPERATIONFAILED;
  m.call.phase = CallPhase::Dialing;
  m.call.dialedMs = win::NowMs();
  sink_->RequestDone(requestId, 0);
  SetState(m, LINECALLSTATE_DIALING);
  return 0;
}

LONG ModemProvider::Dial(DWORD callId, DWORD requestId, const std::string& address) {
  Modem* m = ModemOfCall(callId);
  if (!m) return LINEERR_INVALCALLHANDLE;
  if (m->call.phase != CallPhase::OffHook) return LINEERR_INVALCALLSTATE;
  if (address.empty()) {
    // The line is off hook and the caller keeps it: a voice call with nothing dialed.
    m->call.voice = true;
    m->call.phase = CallPhase::Connected;
    sink_->RequestDone(requestId, 0);
    SetState(*m, LINECALLSTATE_CONNECTED);
    return 0;
  }
  return StartDial(*m, requestId, address);
}

LONG ModemProvider::Answer(DWORD callId, DWORD requestId) {
  Modem* m = ModemOfCall(callId);
  if (!m) return LINEERR_INVALCALLHANDLE;
  if (m->call.phase != CallPhase::Offered) return LINEERR_INVALCALLSTATE;
  m->split.Clear();
  if (!m->io.Send("ATA")) return LINEERR_OPERATIONFAILED;
  m->call.phase = CallPhase::Answering;
  sink_->RequestDone(requestId, 0);
  return 0;
}

LONG ModemProvider::Drop(DWORD callId, DWORD requestId) {
  Modem* m = ModemOfCall(callId);
  if (!m) return LINEERR_INVALCALLHANDLE;
  ModemCall& c = m->call;
  if (c.phase == CallPhase::Dropping || c.phase == CallPhase::Restoring) return LINEERR_INVALCALLSTATE;
  // The lent channel ends with the call: nobody else reads the modem's answers from now on.
  RevokeLent(*m);
  c.passthrough = false;
  c.dropRequest = requestId;
  const int64_t now = win::NowMs();
  switch (c.phase) {
    case CallPhase::Offered:
      // Not answered: the modem is still on hook and simply stops being told about the RINGs.
      m->rejecting = true;
      m->lastRejectedRingMs = now;
      sink_->RequestDone(requestId, 0);
      FinishCall(*m);
      return 0;
    case CallPhase::Dialing:
    case CallPhase::Answering:
      m->io.Write("\r");
      c.step = DropStep::AbortDial;
      c.stepDeadline = now + kAbortDialMs;
      break;
    case CallPhase::Connected:
      if (c.online) {
        // A little over the guard time: the modem counts it from when it saw our last byte.
        c.step = DropStep::GuardBefore;
        c.stepDeadline = now + timing_.guardMs + timing_.guardMs / 10;
        break;
      }
      [[fallthrough]];
    default:
      m->io.Send("ATH");
      c.step = DropStep::Hangup;
      c.stepDeadline = now + timing_.hangupMs;
      break;
  }
  c.phase = CallPhase::Dropping;
  return 0;
}

LONG ModemProvider::BlindTransfer(DWORD callId, DWORD requestId, const std::string& address) {
  return ModemOfCall(callId) ? LINEERR_OPERATIONUNAVAIL : LINEERR_INVALCALLHANDLE;
}

LONG ModemProvider::SetCallParams(DWORD callId, DWORD requestId, DWORD bearerMode, DWORD minRate, DWORD maxRate) {
  Modem* m = ModemOfCall(callId);
  if (!m) return LINEERR_INVALCALLHANDLE;
  if (m->call.phase == CallPhase::Dropping || m->call.phase == CallPhase::Restoring) return LINEERR_INVALCALLSTATE;
  // Pass-through: the device is the application's, untouched, until the bearer changes back.
  m->call.passthrough = bearerMode == LINEBEARERMODE_PASSTHROUGH;
  m->call.info.bearerMode = bearerMode;
  sink_->RequestDone(requestId, 0);
  return 0;
}

void ModemProvider::Deallocate(DWORD callId) {}

LONG ModemProvider::CallInfo(DWORD callId, win::TapiCallInfo& info) {
  Modem* m = ModemOfCall(callId);
  if (!m) return LINEERR_INVALCALLHANDLE;
  info = m->call.info;
  return 0;
}

// The modem cannot send digits in a call without its voice commands, which are not offered.
LONG ModemProvider::GenerateDigits(DWORD callId, const std::string& digits) {
  return ModemOfCall(callId) ? LINEERR_OPERATIONUNAVAIL : LINEERR_INVALCALLHANDLE;
}

LONG ModemProvider::DataHandle(DWORD callId, win::HANDLE& handle) {
  Modem* m = ModemOfCall(callId);
  if (!m || !m->io.dev || (m->call.phase != CallPhase::Connected && m->call.phase != CallPhase::Disconnected))
    return LINEERR_OPERATIONUNAVAIL;
  int fd = ::dup(m->io.dev->Descriptor());
  if (fd < 0) return LINEERR_RESOURCEUNAVAIL;
  handle = win::CommAdoptFd(fd);
  if (handle == win::INVALID_HANDLE_VALUE) {
    ::close(fd);
    return LINEERR_RESOURCEUNAVAIL;
  }
  m->call.lent.push_back(handle);
  return 0;
}

void ModemProvider::RevokeLent(Modem& m) {
  for (win::HANDLE h : m.call.lent)
    if (win::IsCommHandle(h)) win::CloseHandle(h);
  m.call.lent.clear();
}

// --- Reporting --------------------------------------------------------------------------------

void ModemProvider::SetState(Modem& m, DWORD state, DWORD mode) {
  m.call.state = state;
  sink_->CallState(m.line, m.call.id, state, mode);
}

// The number is out: the modem said so with its result, or it has not missed the dial tone for
// as long as it waits for one. Told once per call.
void ModemProvider::Proceeding(Modem& m) {
  if (m.call.proceeding) return;
  m.call.proceeding = true;
  SetState(m, LINECALLSTATE_PROCEEDING);
}

void ModemProvider::Disconnected(Modem& m, DWORD mode) {
  m.call.phase = CallPhase::Disconnected;
  m.call.online = false;
  SetState(m, LINECALLSTATE_DISCONNECTED, mode);
}

void ModemProvider::FinishCall(Modem& m) {
  RevokeLent(m);
  DWORD id = m.call.id;
  m.call.state = LINECALLSTATE_IDLE;
  m.call = ModemCall{};
  m.cid.Clear();
  m.cidFresh = false;
  m.split.Clear();
  if (m.io.dev) {
    // A borrower may have changed the line's settings: the provider's own come back.
    int err = 0;
    m.io.dev->Apply(ModemLine(), err);
    m.io.dev->FlushInput(err);
  }
  sink_->CallState(m.line, id, LINECALLSTATE_IDLE, 0);
}

// --- The reader -------------------------------------------------------------------------------

void ModemProvider::Tick() {
  for (auto& m : lines_) {
    if (!m->open) continue;
    ReadModem(*m);
    if (m->open) RunTimers(*m);
  }
}

void ModemProvider::ReadModem(Modem& m) {
  const bool lentOut = m.call.passthrough || (!m.call.lent.empty() && m.call.phase != CallPhase::Dropping);
  size_t got = 0;
  int err = 0;
  if (lentOut) {
    // Someone else reads the device; only its going away, or the carrier's, is ours to see.
    if (m.io.dev->Read(nullptr, 0, 0, got, err) != TermiosIo::Ok)
      Unplugged(m);
    else if (CarrierLost(m))
      Disconnected(m, LINEDISCONNECTMODE_NORMAL);
    return;
  }
  char buf[1024];
  for (;;) {
    TermiosIo io = m.io.dev->Read(buf, sizeof buf, 0, got, err);
    if (io != TermiosIo::Ok) {
      Unplugged(m);
      return;
    }
    if (got == 0) break;
    m.split.Feed(buf, got);
    for (std::string line; m.open && m.split.Next(line);) OnLine(m, line);
    if (!m.open) return;
  }
  // The caller ID of a ringing call is told once its lines have all come.
  if (m.cidFresh && m.call.phase == CallPhase::Offered && !m.split.HasPartial()) {
    m.cidFresh = false;
    sink_->CallInfoChanged(m.call.id, LINECALLINFOSTATE_CALLERID);
  }
}

// DCD of a modem that shows it (&C1): on during the call, then off. Devices without modem lines
// (pseudo-terminals) never report it, and a modem that keeps DCD off never had it on.
bool ModemProvider::CarrierLost(Modem& m) {
  int bits = 0;
  if (m.call.phase != CallPhase::Connected || ::ioctl(m.io.dev->Descriptor(), TIOCMGET, &bits) != 0) return false;
  if (bits & TIOCM_CD) {
    m.call.carrierSeen = true;
    return false;
  }
  return m.call.carrierSeen;
}

void ModemProvider::OnLine(Modem& m, const std::string& line) {
  ModemResult r = ParseResultCode(line);
  if (r == ModemResult::None) {
    // In the data state the modem's bytes are the call's; only NO CARRIER is looked for.
    if (!m.call.online && ApplyCallerIdLine(line, m.cid)) {
      m.cidFresh = true;
      if (m.call.phase == CallPhase::Offered) {
        m.call.info.callerIdFlags = m.cid.Flags();
        m.call.info.callerId = m.cid.number;
        m.call.info.callerIdName = m.cid.name;
      }
    }
    return;
  }
  if (m.call.online && r != ModemResult::NoCarrier && !(m.call.phase == CallPhase::Dropping && r == ModemResult::Ok))
    return;
  OnResult(m, r);
}

void ModemProvider::OnRing(Modem& m) {
  const int64_t now = win::NowMs();
  if (m.rejecting) {
    m.lastRejectedRingMs = now;
    return;
  }
  if (m.call.phase == CallPhase::None) {
    m.call = ModemCall{};
    m.call.id = sink_->NewCallId();
    m.call.phase = CallPhase::Offered;
    m.call.info.bearerMode = LINEBEARERMODE_VOICE;
    m.call.info.mediaMode = LINEMEDIAMODE_UNKNOWN;
    m.call.info.callerIdFlags = m.cid.Flags();
    m.call.info.callerId = m.cid.number;
    m.call.info.callerIdName = m.cid.name;
    SetState(m, LINECALLSTATE_OFFERING);
    if (m.cid.any) sink_->CallInfoChanged(m.call.id, LINECALLINFOSTATE_CALLERID);
    m.cidFresh = false;
  } else if (m.call.phase != CallPhase::Offered) {
    return;  // a RING in the middle of our own call is not a second call
  } else if (m.cidFresh) {
    // Caller ID between the rings: its block ended with this RING, and comes before it.
    m.cidFresh = false;
    sink_->CallInfoChanged(m.call.id, LINECALLINFOSTATE_CALLERID);
  }
  m.call.lastRingMs = now;
  sink_->Ringing(m.line, ++m.call.rings);
}

namespace {

// What a dial's final result means for the call. Ok ends only a voice dial (';'), which stays in
// the command state: the number is out, and the modem cannot tell when the far end picks up.
struct DialOutcome {
  ModemResult result;
  bool proceeded;         // the number went out
  bool connects;          // CONNECTED, else DISCONNECTED with `mode`
  DWORD mode;
};
constexpr DialOutcome kDialOutcomes[] = {
    {ModemResult::Connect, true, true, 0},
    {ModemResult::Ok, true, true, 0},
    {ModemResult::Busy, true, false, LINEDISCONNECTMODE_BUSY},
    {ModemResult::NoDialTone, false, false, LINEDISCONNECTMODE_NODIALTONE},
    {ModemResult::NoAnswer, true, false, LINEDISCONNECTMODE_NOANSWER},
    {ModemResult::NoCarrier, true, false, LINEDISCONNECTMODE_UNKNOWN},
    {ModemResult::Error, false, false, LINEDISCONNECTMODE_UNKNOWN},
};

}  // namespace

void ModemProvider::OnDialResult(Modem& m, ModemResult r) {
  ModemCall& c = m.call;
  if (r == ModemResult::Ok && !c.voice) return;  // an OK of a data dial answers nothing we sent
  for (const DialOutcome& o : kDialOutcomes) {
    if (o.result != r) continue;
    if (o.proceeded) Proceeding(m);
    if (!o.connects) {
      Disconnected(m, o.mode);
      return;
    }
    c.phase = CallPhase::Connected;
    c.online = !c.voice;
    SetState(m, LINECALLSTATE_CONNECTED);
    return;
  }
}

void ModemProvider::OnResult(Modem& m, ModemResult r) {
  ModemCall& c = m.call;
  if (r == ModemResult::Ring) {
    OnRing(m);
    return;
  }
  switch (c.phase) {
    case CallPhase::None:
    case CallPhase::Offered:
    case CallPhase::Disconnected:
    case CallPhase::OffHook:
      return;  // nothing of ours asked for it
    case CallPhase::Dialing:
      OnDialResult(m, r);
      return;
    case CallPhase::Answering:
      // OK: a modem that answers in voice stays in the command state with the call up (a fax
      // engine then runs class 1 on the lent channel).
      if (r == ModemResult::Connect || r == ModemResult::Ok) {
        c.phase = CallPhase::Connected;
        c.online = r == ModemResult::Connect;
        SetState(m, LINECALLSTATE_CONNECTED);
      } else {
        Disconnected(m, LINEDISCONNECTMODE_UNKNOWN);
      }
      return;
    case CallPhase::Connected:
      if (r == ModemResult::NoCarrier) Disconnected(m, LINEDISCONNECTMODE_NORMAL);
      return;
    case CallPhase::Dropping:
      StepDrop(m, r);
      return;
    case CallPhase::Restoring:
      if (IsFinalResult(r)) StepRestore(m, r);
      return;
  }
}

// One step of a hang-up, on a result code (r) or on the step's deadline (None).
void ModemProvider::StepDrop(Modem& m, ModemResult r) {
  ModemCall& c = m.call;
  const int64_t now = win::NowMs();
  auto hangUp = [&] {
    c.online = false;
    m.io.Send("ATH");
    c.step = DropStep::Hangup;
    c.stepDeadline = now + timing_.hangupMs;
  };
  switch (c.step) {
    case DropStep::AbortDial:
      if (r != ModemResult::None || now >= c.stepDeadline) hangUp();
      return;
    case DropStep::GuardBefore:
      if (now < c.stepDeadline) return;
      m.io.Write("+++");
      c.step = DropStep::GuardAfter;
      c.stepDeadline = now + timing_.guardMs + timing_.commandMs;
      return;
    case DropStep::GuardAfter:
      // OK: back in the command state. NO CARRIER: the far end went first. Either way, ATH.
      if (r == ModemResult::Ok || r == ModemResult::NoCarrier || now >= c.stepDeadline) hangUp();
      return;
    case DropStep::Hangup:
      if (r == ModemResult::None && now < c.stepDeadline) return;
      if (r == ModemResult::None) {
        // No answer to ATH: dropping DTR puts any modem on hook.
        int err = 0;
        m.io.dev->SetDtr(false, err);
        c.step = DropStep::DtrLow;
        c.stepDeadline = now + timing_.dtrLowMs;
        return;
      }
      break;
    case DropStep::DtrLow:
      if (now < c.stepDeadline) return;
      {
        int err = 0;
        m.io.dev->SetDtr(true, err);
      }
      break;
  }
  DWORD request = c.dropRequest;
  sink_->RequestDone(request, 0);
  StartRestore(m);
}

// On hook: the modem is set up again as the line opened it (whatever class or settings the call
// left it in) before the call goes idle and the line takes the next one.
void ModemProvider::StartRestore(Modem& m) {
  ModemCall& c = m.call;
  c.phase = CallPhase::Restoring;
  c.online = false;
  c.restoreStep = 0;
  int err = 0;
  m.io.dev->FlushOutput(err);  // nothing a borrower left unsent goes to the modem now
  m.io.dev->FlushInput(err);
  m.split.Clear();
  SendRestoreCommand(m);
}

// The next command of the set-up, once the one before has its answer or its time is up.
void ModemProvider::StepRestore(Modem& m, ModemResult r) {
  if (r == ModemResult::None && win::NowMs() < m.call.stepDeadline) return;
  ++m.call.restoreStep;
  SendRestoreCommand(m);
}

void ModemProvider::SendRestoreCommand(Modem& m) {
  ModemCall& c = m.call;
  std::vector<std::string> commands{"ATZ"};
  if (!m.config.init.empty()) commands.push_back(m.config.init);
  commands.push_back("ATE0V1");
  if (m.callerId) commands.push_back("AT+VCID=1");
  for (std::string& command : LineStateCommands(m)) commands.push_back(std::move(command));
  if (c.restoreStep >= commands.size() || !m.io.Send(commands[c.restoreStep])) {
    FinishCall(m);
    return;
  }
  c.stepDeadline = win::NowMs() + m.io.commandMs;
}

void ModemProvider::RunTimers(Modem& m) {
  const int64_t now = win::NowMs();
  if (m.rejecting && now - m.lastRejectedRingMs >= timing_.ringSilenceMs) m.rejecting = false;
  switch (m.call.phase) {
    case CallPhase::Offered:
      // The caller gave up: the RINGs have stopped.
      if (now - m.call.lastRingMs >= timing_.ringSilenceMs) {
        m.cid.Clear();
        FinishCall(m);
      }
      break;
    case CallPhase::Dropping:
      StepDrop(m, ModemResult::None);
      break;
    case CallPhase::Restoring:
      StepRestore(m, ModemResult::None);
      break;
    case CallPhase::Dialing:
      if (now - m.call.dialedMs >= timing_.proceedingMs) Proceeding(m);
      break;
    default:
      break;
  }
}

// The device went away (unplugged, or its far end closed): the line closes under the
// application, and the call with it.
void ModemProvider::Unplugged(Modem& m) {
  RevokeLent(m);
  m.call = ModemCall{};
  m.io.Close();
  m.open = false;
  m.cid.Clear();
  sink_->LineClosed(m.line);
}

}  // namespace qvlinux
