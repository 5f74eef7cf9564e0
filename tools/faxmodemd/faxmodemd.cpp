// faxmodemd: simulated class 1 fax modems on pseudo-terminals, in real time, for outside class 1
// programs. Either two modems joined to each other (ATD on one rings the other, ATA there
// connects; a voice dial, ATD<number>;, and an ATA in class 0 are answered OK and leave the call
// up in the command state, for a later ATD or ATA in class 1), or one modem joined to the simulated fax machine, which answers the modem's ATD or
// calls the modem itself (RING until ATA). Prints "modem A <pty>" (and "modem B <pty>") and
// "ready" on stdout; with the fax machine, its result when the call is over:
//   result completion=<T.30 code> pages_sent=<n> pages_received=<n> bit_rate=<bit/s> text="..."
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

namespace {

constexpr int64_t kRingEveryMs = 2000;  // RING interval of an incoming call
constexpr int64_t kHangUpAfterEndMs = 5000;  // the machine's line drops this long after its session
constexpr int64_t kLingerMs = 3000;  // the modem keeps answering this long after the call, for ATH
// The pair's line delay each way. Two quick modems answer each other faster than a class 1
// program that waits for silence (+FRS) before it listens can turn round; a line's delay gives
// it the gap a real call has.
constexpr int kPairDelayBlocks = 5;  // 100 ms
constexpr int64_t kHangUpSignalMs = 500;  // a hang-up reaches the far modem after the line's last audio

volatile sig_atomic_t gStop = 0;

struct Settings {
  bool pair = false;
  bool terminalCalls = false;
  bool once = false;  // the modem pair serves one call, then exits
  sim::SimFaxTerminalOptions terminal;
  int maxSeconds = 300;
};

void Usage() {
  std::fprintf(stderr,
               "usage: faxmodemd --pair [--once] [--max-seconds N]\n"
               "       faxmodemd (--send FILE | --receive FILE) [--calls] [--modems 27,29,17]\n"
               "                 [--normal-only] [--min-scan MS] [--id ID] [--max-seconds N]\n");
}

unsigned ParseModems(const std::string& list) {
  unsigned set = 0;
  if (list.find("27") != std::string::npos) set |= sim::kFaxV27ter;
  if (list.find("29") != std::string::npos) set |= sim::kFaxV29;
  if (list.find("17") != std::string::npos) set |= sim::kFaxV17;
  return set;
}

bool ParseArgs(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--pair") {
      s.pair = true;
    } else if (a == "--once") {
      s.once = true;
    } else if (a == "--send" && value(v)) {
      s.terminal.sendFile = v;
    } else if (a == "--receive" && value(v)) {
      s.terminal.receiveFile = v;
    } else if (a == "--calls") {
      s.terminalCalls = true;
    } else if (a == "--modems" && value(v)) {
      s.terminal.modulations = ParseModems(v);
    } else if (a == "--normal-only") {
      s.terminal.fineResolution = false;
    } else if (a == "--min-scan" && value(v)) {
      s.terminal.minScanLineMs = std::atoi(v.c_str());
    } else if (a == "--id" && value(v)) {
      s.terminal.localId = v;
    } else if (a == "--max-seconds" && value(v)) {
      s.maxSeconds = std::atoi(v.c_str());
    } else {
      return false;
    }
  }
  return s.pair != (!s.terminal.sendFile.empty() || !s.terminal.receiveFile.empty());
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
  if (!a.Open() || !b.Open()) return 2;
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
  while (!gStop && now < end) {
    ringer.Tick(now);
    line.MoveBlock();
    if (hangUpTarget && now - callEndedAt >= kHangUpSignalMs) std::exchange(hangUpTarget, nullptr)->FarHungUp();
    if (s.once && hadCall && !callUp && !hangUpTarget && now - callEndedAt > kLingerMs) break;
    WaitNextBlock(due);
    now = MonotonicMs();
  }
  return 0;
}

int RunWithTerminal(Settings s) {
  PtyModem m;
  if (!m.Open()) return 2;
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
    if (callEndedAt >= 0 && now - callEndedAt > kLingerMs) break;
    WaitNextBlock(due);
    now = MonotonicMs();
  }
  if (callUp) terminal.CallEnded(0);
  const sim::SimFaxResult& r = terminal.Result();
  std::printf("result completion=%d pages_sent=%d pages_received=%d bit_rate=%d text=\"%s\"\n", r.completion,
              r.pagesSent, r.pagesReceived, r.bitRate, r.completionText.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!ParseArgs(argc, argv, s)) {
    Usage();
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = [](int) { gStop = 1; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  return s.pair ? RunPair(s) : RunWithTerminal(s);
}
