// faxmodemd: simulated class 1 fax modems on pseudo-terminals, in real time, for outside class 1
// programs. Either two modems joined to each other (ATD on one rings the other, ATA there
// connects; a voice dial, ATD<number>;, and an ATA in class 0 are answered OK and leave the call
// up in the command state, for a later ATD or ATA in class 1), or one modem joined to the simulated fax machine, which answers the modem's ATD or
// calls the modem itself (RING until ATA). Prints "modem A <pty>" (and "modem B <pty>") and
// "ready" on stdout; with the fax machine, its result when the call is over:
//   result completion=<T.30 code> pages_sent=<n> pages_received=<n> bit_rate=<bit/s> text="..."
// Exits 0 when the machine's session ended without error (or the pair served its time), 1 when
// the session failed, never ended, or the pair with --once served no call in time, 2 on a usage error.
#include <signal.h>
#include <stdlib.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sim/SimFaxLine.h"
#include "sim/SimFaxTerminal.h"
#include "sim/SimPty.h"
#include "sim/SimT31Modem.h"
#include "tools/cli/ToolCli.h"

namespace {

constexpr int64_t kRingEveryMs = 2000;  // RING interval of an incoming call
constexpr int64_t kHangUpAfterEndMs = 5000;  // the machine's line drops this long after its session
constexpr int64_t kLingerMs = 3000;  // the modem keeps answering this long after the call, for ATH
// The pair's line delay each way. Two quick modems answer each other faster than a class 1
// program that waits for silence (+FRS) before it listens can turn round; a line's delay gives
// it the gap a real call has.
constexpr int kPairDelayBlocks = 5;  // 100 ms
constexpr int64_t kHangUpSignalMs = 500;  // a hang-up reaches the far modem after the line's last audio

constexpr int kDefaultMaxSeconds = 300;

volatile sig_atomic_t gStop = 0;

struct Settings {
  bool pair = false;
  bool terminalCalls = false;
  bool once = false;  // the modem pair serves one call, then exits
  sim::SimFaxTerminalOptions terminal;
  int maxSeconds = kDefaultMaxSeconds;
};

const toolcli::Tool kTool{
    "faxmodemd",
    "usage: faxmodemd --pair [--once] [--max-seconds N]\n"
    "       faxmodemd (--send FILE | --receive FILE) [--calls] [--modems 27,29,17]\n"
    "                 [--normal-only] [--min-scan MS] [--id ID] [--max-seconds N]\n"
    "       faxmodemd --help\n"
    "Simulated class 1 fax modems on pseudo-terminals: a pair joined to each other, or one joined\n"
    "to a simulated fax machine that sends the TIFF FILE or receives into FILE.\n"
    "  --once            the pair serves one call, then exits\n"
    "  --calls           the fax machine calls the modem (else it answers the modem's call)\n"
    "  --modems LIST     the machine's modems, a comma list of 27, 29 and 17 (default all)\n"
    "  --normal-only     the machine takes normal resolution only\n"
    "  --min-scan MS     the machine's minimum scan line time, 0..40 ms\n"
    "  --id ID           the machine's identity\n"
    "  --max-seconds N   stop after N seconds (1..86400, default 300)\n"};

// A comma list of 27, 29 and 17; false for anything else.
bool ParseModems(const std::string& list, unsigned& set) {
  set = 0;
  size_t from = 0;
  while (from <= list.size()) {
    size_t comma = list.find(',', from);
    std::string item = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
    if (item == "27") set |= sim::kFaxV27ter;
    else if (item == "29") set |= sim::kFaxV29;
    else if (item == "17") set |= sim::kFaxV17;
    else return false;
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return set != 0;
}

// -1: parsed; else the exit status (help or usage error).
int ParseArgs(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (toolcli::Tool::IsHelp(a)) return kTool.Help();
    const bool takesValue = a == "--send" || a == "--receive" || a == "--modems" || a == "--min-scan" ||
                            a == "--id" || a == "--max-seconds";
    std::string v;
    if (takesValue) {
      if (i + 1 >= argc) return kTool.UsageError(a + " needs a value");
      v = argv[++i];
    }
    if (a == "--pair") {
      s.pair = true;
    } else if (a == "--once") {
      s.once = true;
    } else if (a == "--send") {
      s.terminal.sendFile = v;
    } else if (a == "--receive") {
      s.terminal.receiveFile = v;
    } else if (a == "--calls") {
      s.terminalCalls = true;
    } else if (a == "--modems") {
      if (!ParseModems(v, s.terminal.modulations)) return kTool.UsageError("--modems: not a list of 27, 29 and 17: " + v);
    } else if (a == "--normal-only") {
      s.terminal.fineResolution = false;
    } else if (a == "--min-scan") {
      if (!toolcli::ParseNumber(v, 0, 40, s.terminal.minScanLineMs))
        return kTool.UsageError("--min-scan: not a number of milliseconds from 0 to 40: " + v);
    } else if (a == "--id") {
      s.terminal.localId = v;
    } else if (a == "--max-seconds") {
      if (!toolcli::ParseNumber(v, 1, 86400, s.maxSeconds))
        return kTool.UsageError("--max-seconds: not a number of seconds from 1 to 86400: " + v);
    } else {
      return kTool.UsageError("unknown argument " + a);
    }
  }
  const bool machine = !s.terminal.sendFile.empty() || !s.terminal.receiveFile.empty();
  if (s.pair == machine) return kTool.UsageError("give either --pair or one of --send and --receive");
  if (!s.terminal.sendFile.empty() && !s.terminal.receiveFile.empty())
    return kTool.UsageError("give one of --send and --receive, not both");
  return -1;
}

// The page to send can be read, the folder of the page to receive can be written into.
bool InputsUsable(const Settings& s) {
  std::string problem;
  if (!s.terminal.sendFile.empty()) problem = toolcli::ReadableFileProblem(s.terminal.sendFile);
  if (!s.terminal.receiveFile.empty()) problem = toolcli::CreatableFileProblem(s.terminal.receiveFile);
  if (!problem.empty()) kTool.Fail(problem);
  return problem.empty();
}

void SayTimeLimit(const Settings& s) {
  kTool.Fail("time limit of " + std::to_string(s.maxSeconds) + " s reached");
}

int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

// A modem on a pty of its own; the slave stays open here too, so the program at the other end
// may close and reopen it.
struct PtyModem {
  sim::SimT31Modem modem;
  int master = -1, slave = -1;
  std::string path;

  bool Open() {
    if (!sim::OpenRawPtyPair(master, slave)) return false;
    char name[128];
    if (ptsname_r(master, name, sizeof name) != 0) return false;
    path = name;
    modem.AttachDte(master);
    return true;
  }
  ~PtyModem() {
    modem.DetachDte();
    sim::CloseFd(master);
    sim::CloseFd(slave);
  }
};

// An incoming call rings the modem until it answers or the caller gives up.
struct Ringer {
  sim::SimT31Modem* target = nullptr;
  int64_t nextRingMs = 0;
  void Start(sim::SimT31Modem& m, int64_t now) {
    target = &m;
    nextRingMs = now;
  }
  void Stop() { target = nullptr; }
  void Tick(int64_t now) {
    if (!target || now < nextRingMs) return;
    target->Ring();
    nextRingMs = now + kRingEveryMs;
  }
};

// Silence in, what the modem says dropped: a modem with no call still needs its blocks.
void IdleBlock(sim::ILineEnd& end) {
  int16_t block[sim::kLineBlockSamples];
  end.Speak(block, sim::kLineBlockSamples);
  std::memset(block, 0, sizeof block);
  end.Hear(block, sim::kLineBlockSamples);
}

// Sleeps until the next 20 ms block is due (absolute, so the line keeps its rate).
void WaitNextBlock(timespec& due) {
  due.tv_nsec += sim::kLineBlockMs * 1'000'000;
  if (due.tv_nsec >= 1'000'000'000) {
    due.tv_nsec -= 1'000'000'000;
    ++due.tv_sec;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) != 0 && !gStop) {
  }
}

int RunPair(const Settings& s) {
  PtyModem a, b;
  if (!a.Open() || !b.Open()) {
    kTool.Fail(std::string("cannot open a pseudo-terminal: ") + std::strerror(errno));
    return 1;
  }
  std::printf("modem A %s\nmodem B %s\nready\n", a.path.c_str(), b.path.c_str());
  std::fflush(stdout);
  Ringer ringer;
  bool callUp = false, hadCall = false;
  int64_t now = MonotonicMs(), callEndedAt = -1;
  sim::SimT31Modem* hangUpTarget = nullptr;  // the modem the hang-up reaches at callEndedAt + kHangUpSignalMs
  // Either side dials the other; the other's ATA connects both.
  auto wire = [&](PtyModem& from, PtyModem& to) {
    from.modem.OnDial = [&](const std::string&) { ringer.Start(to.modem, now); };
    to.modem.OnAnswer = [&] {
      ringer.Stop();
      callUp = hadCall = true;
      from.modem.FarAnswered();
    };
    from.modem.OnHangUp = [&] {
      ringer.Stop();
      if (callUp) hangUpTarget = &to.modem;
      callUp = false;
      callEndedAt = now;
    };
  };
  wire(a, b);
  wire(b, a);
  sim::SimDelayedLine line(a.modem, b.modem, kPairDelayBlocks);
  timespec due{};
  clock_gettime(CLOCK_MONOTONIC, &due);
  const int64_t end = now + int64_t{s.maxSeconds} * 1000;
  bool served = false;
  while (!gStop && now < end) {
    ringer.Tick(now);
    line.MoveBlock();
    if (hangUpTarget && now - callEndedAt >= kHangUpSignalMs) std::exchange(hangUpTarget, nullptr)->FarHungUp();
    if (s.once && hadCall && !callUp && !hangUpTarget && now - callEndedAt > kLingerMs) {
      served = true;
      break;
    }
    WaitNextBlock(due);
    now = MonotonicMs();
  }
  if (!gStop && !served) SayTimeLimit(s);
  return s.once && !served ? 1 : 0;
}

int RunWithTerminal(Settings s) {
  PtyModem m;
  if (!m.Open()) {
    kTool.Fail(std::string("cannot open a pseudo-terminal: ") + std::strerror(errno));
    return 1;
  }
  s.terminal.calling = s.terminalCalls;
  sim::SimFaxTerminal terminal(s.terminal);
  std::printf("modem A %s\nready\n", m.path.c_str());
  std::fflush(stdout);
  Ringer ringer;
  bool callUp = false, sessionStarted = false;
  int64_t now = MonotonicMs(), finishedAt = -1, callEndedAt = -1;
  if (s.terminalCalls) ringer.Start(m.modem, now);  // the call is there from the start: ATA may come first
  m.modem.OnDial = [&](const std::string&) {
    if (s.terminalCalls) return;  // the machine does not take calls while it places its own
    terminal.Start();
    sessionStarted = callUp = true;
    m.modem.FarAnswered();
  };
  m.modem.OnAnswer = [&] {
    ringer.Stop();
    terminal.Start();
    sessionStarted = callUp = true;
  };
  m.modem.OnHangUp = [&] {
    ringer.Stop();
    if (callUp) terminal.CallEnded(0);
    callUp = false;
  };
  timespec due{};
  clock_gettime(CLOCK_MONOTONIC, &due);
  const int64_t end = now + int64_t{s.maxSeconds} * 1000;
  bool over = false;
  while (!gStop && now < end) {
    ringer.Tick(now);
    if (callUp)
      sim::MoveLineBlock(m.modem, terminal);
    else
      IdleBlock(m.modem);
    if (terminal.Finished() && finishedAt < 0) finishedAt = now;
    if (callUp && finishedAt >= 0 && now - finishedAt > kHangUpAfterEndMs) {
      terminal.CallEnded(0);
      m.modem.FarHungUp();
      callUp = false;
    }
    if (sessionStarted && !callUp && callEndedAt < 0) callEndedAt = now;
    if (callEndedAt >= 0 && now - callEndedAt > kLingerMs) {
      over = true;
      break;
    }
    WaitNextBlock(due);
    now = MonotonicMs();
  }
  if (callUp) terminal.CallEnded(0);
  const sim::SimFaxResult& r = terminal.Result();
  std::printf("result completion=%d pages_sent=%d pages_received=%d bit_rate=%d text=\"%s\"\n", r.completion,
              r.pagesSent, r.pagesReceived, r.bitRate, r.completionText.c_str());
  std::fflush(stdout);
  if (!gStop && !over) SayTimeLimit(s);
  if (!terminal.Finished() || r.completion != 0) {
    kTool.Fail("the fax session failed" + (r.completionText.empty() ? std::string() : ": " + r.completionText));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (int status = ParseArgs(argc, argv, s); status >= 0) return status;
  if (!InputsUsable(s)) return 1;
  struct sigaction sa {};
  sa.sa_handler = [](int) { gStop = 1; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return s.pair ? RunPair(s) : RunWithTerminal(s);
}
