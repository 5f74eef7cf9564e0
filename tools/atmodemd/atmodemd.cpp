// atmodemd: software modems on pseudo-terminals, joined by a small exchange of our own.
//
// Each modem is spandsp's AT interpreter on the master side of a pty; the program that opens the
// slave side talks to it as to a Hayes-compatible modem. The exchange gives every modem a number
// (100, 200, ...): dialing another modem's number rings it (RING every --ring-ms, with the
// caller's DATE/TIME/NMBR/NAME shown before the first ring when it has AT+VCID=1), answering
// connects both, and in a data call the bytes are relayed both ways until one side escapes
// (+++ with its S12 guard times) and hangs up, which the other sees as NO CARRIER.
//
// stdout: "modem <index> <number> <pty path>" per modem, then "ready". Every stdin command is
// acknowledged with "ok" (or "error <reason>"):
//   outcome <i> normal|busy|noanswer|nodialtone   what the next calls from modem i meet
//   callerid <i> shown|withheld|outofarea         how modem i's number reaches the called modem
//   at <i> normal|garbage|silent                  how modem i answers commands
//   unplug <i>                                    closes modem i's pty (a device pulled out)
//   quit
// The same settings can be given at start: --outcome i=busy, --callerid i=withheld, --at i=silent.
// --callerid-after 1 sends the caller ID after the first RING (before the second) instead of
// before the first.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
#define SPANDSP_EXPOSE_INTERNAL_STRUCTURES
#include <spandsp.h>
}

#include "tools/cli/ToolCli.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

enum class Outcome { Normal, Busy, NoAnswer, NoDialTone };
enum class CallerId { Shown, Withheld, OutOfArea };
enum class AtMode { Normal, Garbage, Silent };
enum class CallState { Idle, Calling, Ringing, Connected };

struct Modem {
  int index = 0;
  std::string number;
  int master = -1;      // our end of the pty; -1 once unplugged
  int slaveKeep = -1;   // held open so the pty survives the client closing it between opens
  std::string path;
  at_state_t* at = nullptr;
  Outcome outcome = Outcome::Normal;
  CallerId callerId = CallerId::Shown;
  AtMode atMode = AtMode::Normal;
  CallState state = CallState::Idle;
  int peer = -1;                  // the modem at the other end of the call
  int rings = 0;                  // rings given to this (called) modem
  Clock::time_point nextRing{};   // Ringing: when the next RING goes out
  Clock::time_point pendingAt{};  // Calling to nowhere: when the outcome is reported
  int pendingEvent = 0;           // the call event due at pendingAt, 0 none, kVoiceDialed
  bool voice = false;             // dialed with ';': stays in the command state
  // Escape detection in a data call: +++ framed by silence of the S12 guard time.
  Clock::time_point lastByte{};
  int plusCount = 0;
};

struct Options {
  int modems = 2;
  int ringMs = 1000;
  int rings = 6;  // rings before the caller gets NO ANSWER
  bool cidBetweenRings = false;  // caller ID between the first and second RING, as on most lines
};

Options gOpt;
std::vector<Modem> gModems;

// Writes to a modem's DTE; what a DTE that has stopped reading leaves unread for a second is
// dropped, as a line with nobody listening would.
void WriteAll(int fd, const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (int stalls = 0; len > 0 && fd >= 0 && stalls < 10;) {
    ssize_t n = write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd w{fd, POLLOUT, 0};
        if (poll(&w, 1, 100) <= 0) ++stalls;
        continue;
      }
      return;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
}

int TxHandler(at_state_t*, void* user, const uint8_t* buf, size_t len) {
  auto* m = static_cast<Modem*>(user);
  if (m->atMode == AtMode::Normal) WriteAll(m->master, buf, len);
  return static_cast<int>(len);
}

std::string DigitsOf(const char* dial) {
  std::string d;
  for (const char* c = dial; c && *c; ++c)
    if ((*c >= '0' && *c <= '9') || *c == '*' || *c == '#') d += *c;
  return d;
}

Modem* ByNumber(const std::string& digits) {
  for (auto& m : gModems)
    if (m.number == digits) return &m;
  return nullptr;
}

// The interpreter leaves S2 and S12 at 0; a modem's factory values are '+' and 1 s.
uint8_t EscapeChar(const Modem& m) { return m.at->p.s_regs[2] ? m.at->p.s_regs[2] : '+'; }
Ms GuardTime(const Modem& m) { return Ms((m.at->p.s_regs[12] ? m.at->p.s_regs[12] : 50) * 20); }

// The interpreter's reset drops its list but not the strings in it: they are freed here first.
void ResetCallInfo(at_state_t* at) {
  for (at_call_id_t* p = at->call_id; p; p = p->next) {
    free(p->id);
    free(p->value);
    p->id = p->value = nullptr;
  }
  at_reset_call_info(at);
}

void EndCall(Modem& m) {
  if (m.at) ResetCallInfo(m.at);
  m.state = CallState::Idle;
  m.peer = -1;
  m.rings = 0;
  m.pendingEvent = 0;
  m.voice = false;
  m.plusCount = 0;
}

// The far end of m's call learns that the call is over.
void ReleasePeer(Modem& m) {
  if (m.peer < 0) return;
  Modem& p = gModems[m.peer];
  bool wasRinging = p.state == CallState::Ringing;
  EndCall(p);
  if (p.at && !wasRinging) at_call_event(p.at, AT_CALL_EVENT_HANGUP);
}

void ShowCallerId(Modem& called, const Modem& caller) {
  char date[8], tod[8];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  std::strftime(date, sizeof date, "%m%d", &tm);
  std::strftime(tod, sizeof tod, "%H%M", &tm);
  ResetCallInfo(called.at);
  at_set_call_info(called.at, "DATE", date);
  at_set_call_info(called.at, "TIME", tod);
  switch (caller.callerId) {
    case CallerId::Shown:
      at_set_call_info(called.at, "NMBR", caller.number.c_str());
      at_set_call_info(called.at, "NAME", ("MODEM " + caller.number).c_str());
      break;
    case CallerId::Withheld:
      at_set_call_info(called.at, "NMBR", "P");
      at_set_call_info(called.at, "NAME", "P");
      break;
    case CallerId::OutOfArea:
      at_set_call_info(called.at, "NMBR", "O");
      at_set_call_info(called.at, "NAME", "O");
      break;
  }
}

// A dial ending in ';' returns to the command state with OK once the number is dialed.
constexpr int kVoiceDialed = -1;

void Later(Modem& m, int event, int ms) {
  m.pendingEvent = event;
  m.pendingAt = Clock::now() + Ms(ms);
}

void StartCall(Modem& m, const char* dial) {
  m.state = CallState::Calling;
  m.voice = m.at->command_dial != 0;
  switch (m.outcome) {
    case Outcome::NoDialTone: Later(m, AT_CALL_EVENT_NO_DIALTONE, 50); return;
    case Outcome::Busy: Later(m, AT_CALL_EVENT_BUSY, 100); return;
    case Outcome::NoAnswer: Later(m, AT_CALL_EVENT_NO_ANSWER, gOpt.ringMs); return;
    case Outcome::Normal: break;
  }
  Modem* called = ByNumber(DigitsOf(dial));
  if (!called || called == &m || !called->at) {
    Later(m, AT_CALL_EVENT_NO_ANSWER, gOpt.ringMs);
    return;
  }
  if (called->state != CallState::Idle) {
    Later(m, AT_CALL_EVENT_BUSY, 100);
    return;
  }
  m.peer = called->index;
  called->peer = m.index;
  called->state = CallState::Ringing;
  called->rings = 0;
  called->nextRing = Clock::now() + Ms(50);
  if (m.voice) Later(m, kVoiceDialed, 50);
}

void Answer(Modem& m) {
  if (m.state != CallState::Ringing || m.peer < 0) {
    at_call_event(m.at, AT_CALL_EVENT_NO_ANSWER);
    return;
  }
  Modem& caller = gModems[m.peer];
  m.state = caller.state = CallState::Connected;
  m.lastByte = caller.lastByte = Clock::now();
  at_call_event(m.at, AT_CALL_EVENT_ANSWERED);
  if (!caller.voice) at_call_event(caller.at, AT_CALL_EVENT_CONNECTED);
  // A data call: the interpreter has gone to the data state; the DTEs learn it from CONNECT.
  for (Modem* end : {&m, &caller})
    if (end->at->at_rx_mode == AT_MODE_CONNECTED) at_put_response_code(end->at, AT_RESPONSE_CODE_CONNECT);
}

int ControlHandler(at_state_t*, void* user, int op, const char* num) {
  auto* m = static_cast<Modem*>(user);
  switch (op) {
    case AT_MODEM_CONTROL_CALL: StartCall(*m, num); break;
    case AT_MODEM_CONTROL_ANSWER: Answer(*m); break;
    case AT_MODEM_CONTROL_HANGUP:
    case AT_MODEM_CONTROL_ONHOOK:
      ReleasePeer(*m);
      EndCall(*m);
      break;
    default: break;
  }
  return 0;
}

void Unplug(Modem& m) {
  ReleasePeer(m);
  EndCall(m);
  if (m.master >= 0) close(m.master);
  if (m.slaveKeep >= 0) close(m.slaveKeep);
  m.master = m.slaveKeep = -1;
  if (m.at) {
    ResetCallInfo(m.at);
    at_free(m.at);
  }
  m.at = nullptr;
}

bool OpenModem(Modem& m) {
  m.master = posix_openpt(O_RDWR | O_NOCTTY);
  if (m.master < 0 || grantpt(m.master) != 0 || unlockpt(m.master) != 0) return false;
  const char* name = ptsname(m.master);
  if (!name) return false;
  m.path = name;
  m.slaveKeep = open(name, O_RDWR | O_NOCTTY);
  if (m.slaveKeep < 0) return false;
  termios t{};
  tcgetattr(m.slaveKeep, &t);
  cfmakeraw(&t);
  tcsetattr(m.slaveKeep, TCSANOW, &t);
  fcntl(m.master, F_SETFL, fcntl(m.master, F_GETFL) | O_NONBLOCK);
  m.at = at_init(nullptr, TxHandler, &m, ControlHandler, &m);
  return m.at != nullptr;
}

// Bytes from the DTE during a data call: relayed to the far end, watching for the escape.
void DataFromDte(Modem& m, const uint8_t* buf, size_t len) {
  Clock::time_point now = Clock::now();
  Ms guard = GuardTime(m);
  for (size_t i = 0; i < len; ++i) {
    bool plus = buf[i] == EscapeChar(m);
    if (plus && (m.plusCount > 0 ? now - m.lastByte < guard : now - m.lastByte >= guard)) {
      ++m.plusCount;
    } else {
      m.plusCount = 0;
    }
    m.lastByte = now;
  }
  if (m.peer >= 0) WriteAll(gModems[m.peer].master, buf, len);
}

void FromDte(Modem& m) {
  uint8_t buf[4096];
  ssize_t n = read(m.master, buf, sizeof buf);
  if (n <= 0) return;  // no client at the moment: the kept slave end keeps the pty alive
  switch (m.atMode) {
    case AtMode::Silent: return;
    case AtMode::Garbage: {
      static const char junk[] = "\x07#~?\x1b[0m\r\nZZ\r\n";
      WriteAll(m.master, junk, sizeof junk - 1);
      return;
    }
    case AtMode::Normal: break;
  }
  if (m.at->at_rx_mode == AT_MODE_CONNECTED)
    DataFromDte(m, buf, static_cast<size_t>(n));
  else
    at_interpreter(m.at, reinterpret_cast<const char*>(buf), static_cast<int>(n));
}

void RunTimers() {
  Clock::time_point now = Clock::now();
  for (auto& m : gModems) {
    if (!m.at) continue;
    if (m.pendingEvent == kVoiceDialed && now >= m.pendingAt) {
      m.pendingEvent = 0;
      at_set_at_rx_mode(m.at, AT_MODE_OFFHOOK_COMMAND);
      at_put_response_code(m.at, AT_RESPONSE_CODE_OK);
    } else if (m.pendingEvent && now >= m.pendingAt) {
      int event = m.pendingEvent;
      EndCall(m);
      at_call_event(m.at, event);
    }
    if (m.state == CallState::Ringing && now >= m.nextRing) {
      if (m.rings >= gOpt.rings) {
        Modem& caller = gModems[m.peer];
        EndCall(m);
        EndCall(caller);
        at_call_event(caller.at, AT_CALL_EVENT_NO_ANSWER);
        ResetCallInfo(m.at);
        continue;
      }
      // The caller ID goes out with the first RING and is not kept: the interpreter would
      // drop it later without freeing its strings.
      const bool withCid = ++m.rings == (gOpt.cidBetweenRings ? 2 : 1);
      if (withCid) ShowCallerId(m, gModems[m.peer]);
      if (withCid && gOpt.cidBetweenRings) at_display_call_info(m.at);
      at_call_event(m.at, AT_CALL_EVENT_ALERTING);
      if (withCid) ResetCallInfo(m.at);
      m.nextRing = now + Ms(gOpt.ringMs);
    }
    // The escape is complete once the guard time after +++ has passed in silence.
    if (m.plusCount == 3 && now - m.lastByte >= GuardTime(m) && m.at->at_rx_mode == AT_MODE_CONNECTED) {
      m.plusCount = 0;
      at_set_at_rx_mode(m.at, AT_MODE_OFFHOOK_COMMAND);
      at_put_response_code(m.at, AT_RESPONSE_CODE_OK);
    }
  }
}

int IndexArg(const std::string& s) {
  int i = std::atoi(s.c_str());
  return i >= 0 && i < static_cast<int>(gModems.size()) ? i : -1;
}

std::string Apply(const std::string& what, int i, const std::string& value) {
  if (i < 0) return "error no such modem";
  Modem& m = gModems[i];
  static const std::map<std::string, Outcome> outcomes{
      {"normal", Outcome::Normal}, {"busy", Outcome::Busy}, {"noanswer", Outcome::NoAnswer},
      {"nodialtone", Outcome::NoDialTone}};
  static const std::map<std::string, CallerId> ids{
      {"shown", CallerId::Shown}, {"withheld", CallerId::Withheld}, {"outofarea", CallerId::OutOfArea}};
  static const std::map<std::string, AtMode> modes{
      {"normal", AtMode::Normal}, {"garbage", AtMode::Garbage}, {"silent", AtMode::Silent}};
  if (what == "outcome" && outcomes.count(value)) m.outcome = outcomes.at(value);
  else if (what == "callerid" && ids.count(value)) m.callerId = ids.at(value);
  else if (what == "at" && modes.count(value)) m.atMode = modes.at(value);
  else if (what == "unplug") Unplug(m);
  else return "error bad command";
  return "ok";
}

// "i=value" of a start option.
std::string ApplyOption(const std::string& what, const std::string& arg) {
  size_t eq = arg.find('=');
  if (eq == std::string::npos) return "error bad option";
  return Apply(what, IndexArg(arg.substr(0, eq)), arg.substr(eq + 1));
}

bool Command(const std::string& line) {
  std::istringstream in(line);
  std::string what, index, value;
  in >> what >> index >> value;
  if (what.empty()) return true;
  if (what == "quit") return false;
  std::cout << Apply(what, IndexArg(index), value) << std::endl;
  return true;
}

const toolcli::Tool kTool{
    "atmodemd",
    "usage: atmodemd [--modems N] [--ring-ms MS] [--rings N] [--callerid-after 0|1]\n"
    "                [--outcome i=busy|noanswer|nodialtone]\n"
    "                [--callerid i=withheld|outofarea] [--at i=garbage|silent]\n"
    "       atmodemd --help\n"
    "Software modems on pseudo-terminals joined by a small exchange; runs until its input ends\n"
    "or says quit.\n"
    "  --modems N          modems 1..16 (default 2), numbered 100, 200, ...\n"
    "  --ring-ms MS        RING interval, 10..60000 ms (default 1000)\n"
    "  --rings N           rings before the caller gets NO ANSWER, 1..100 (default 6)\n"
    "  --callerid-after 1  caller ID between the first and second RING (default 0: before the first)\n"
    "  --outcome, --callerid, --at i=value   modem i's setting at start, as the stdin commands\n"
    "stdin commands: outcome i normal|busy|noanswer|nodialtone, callerid i shown|withheld|outofarea,\n"
    "  at i normal|garbage|silent, unplug i, quit\n"};

// -1: parsed; else the exit status (help or usage error).
int ParseArgs(int argc, char** argv, std::vector<std::pair<std::string, std::string>>& settings) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (toolcli::Tool::IsHelp(a)) return kTool.Help();
    if (i + 1 >= argc) return kTool.UsageError(a.rfind("--", 0) == 0 ? a + " needs a value" : "unknown argument " + a);
    std::string v = argv[++i];
    bool ok = true;
    if (a == "--modems") ok = toolcli::ParseNumber(v, 1, 16, gOpt.modems);
    else if (a == "--ring-ms") ok = toolcli::ParseNumber(v, 10, 60000, gOpt.ringMs);
    else if (a == "--rings") ok = toolcli::ParseNumber(v, 1, 100, gOpt.rings);
    else if (a == "--callerid-after") ok = toolcli::ParseNumber(v, 0, 1, gOpt.cidBetweenRings);
    else if (a == "--outcome" || a == "--callerid" || a == "--at") settings.emplace_back(a.substr(2), v);
    else return kTool.UsageError("unknown argument " + a);
    if (!ok) return kTool.UsageError(a + ": not a valid number: " + v);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> settings;
  if (int status = ParseArgs(argc, argv, settings); status >= 0) return status;
  gModems.resize(static_cast<size_t>(gOpt.modems));
  // The start settings only set fields: checked before any pty is opened.
  for (auto& [what, arg] : settings)
    if (ApplyOption(what, arg) != "ok") return kTool.UsageError("--" + what + ": not a modem index and setting: " + arg);
  for (int i = 0; i < gOpt.modems; ++i) {
    Modem& m = gModems[i];
    m.index = i;
    m.number = std::to_string(100 * (i + 1));
    if (!OpenModem(m)) {
      kTool.Fail(std::string("cannot open a pseudo-terminal: ") + std::strerror(errno));
      for (auto& opened : gModems) Unplug(opened);
      return 1;
    }
  }
  for (auto& m : gModems) std::cout << "modem " << m.index << " " << m.number << " " << m.path << "\n";
  std::cout << "ready" << std::endl;

  std::string pending;
  for (;;) {
    std::vector<pollfd> fds{{STDIN_FILENO, POLLIN, 0}};
    std::vector<int> owner{-1};
    for (auto& m : gModems)
      if (m.master >= 0) {
        fds.push_back({m.master, POLLIN, 0});
        owner.push_back(m.index);
      }
    poll(fds.data(), fds.size(), 10);
    if (fds[0].revents & (POLLIN | POLLHUP)) {
      char buf[512];
      ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;  // the test that started us has gone
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!Command(line)) return 0;
      }
    }
    for (size_t k = 1; k < fds.size(); ++k)
      if (fds[k].revents & POLLIN) FromDte(gModems[owner[k]]);
    RunTimers();
  }
  for (auto& m : gModems) Unplug(m);
  return 0;
}
