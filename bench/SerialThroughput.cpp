// Receive throughput over a pty pair: the same stream pushed into a QvSerialPort (50 ms poll),
// into a plain poll/read loop and into socat, with every byte checked; and the CPU an idle open
// monitored port costs. Prints MB/s for each and the ratios.
// QV_BENCH_SERIAL_MIB sets the stream size (default 16 MiB; the port's poll takes about
// 160 s for that at MaxReceiveSize 5120).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "serial/UnitQvSerialPort.h"
#include "vcl/Forms.h"

// Every throughput run follows the same cycle: make a pty pair, start a writer thread on the
// master, receive in the benchmark thread until the full count has arrived or the loop gives up,
// join the writer and hand the time and error count to Report. Writer and Checker compute the same
// byte from a stream position, so no copy of the stream is kept. Report leaves rates in gMBps and
// errors in gBad, which main reads afterwards for the ratios and the exit status. The idle run has
// no writer and leaves its figure in gIdleCpuPercent.
extern char** environ;

namespace {

using namespace UnitQvSerialPort;

// An unset or empty variable gives 16 MiB. Fractions work: "0.5" gives 524288 bytes.
size_t StreamBytes() {
  const char* mib = std::getenv("QV_BENCH_SERIAL_MIB");
  return static_cast<size_t>((mib && *mib ? std::atof(mib) : 16.0) * 1024 * 1024);
}

// i * 131 alone repeats every 256 bytes, so losing a block of such a length would leave the later
// bytes looking right. The shift adds one more every 8192 bytes: Pattern(0) is 0, Pattern(8192) is
// 1.
inline uint8_t Pattern(size_t i) { return static_cast<uint8_t>(i * 131 + (i >> 13)); }

// The pair, with the slave held open in raw mode so that nothing written early is altered.
struct Pty {
  // -1 marks a descriptor as not open, so the destructor closes just what openpty filled in.
  int master = -1;
  int held = -1;
  std::string slave;
  Pty() {
    char name[128] = {};
    openpty(&master, &held, name, nullptr, nullptr);
    slave = name;
    // The current settings are read first because cfmakeraw changes only some of the fields.
    // Without raw mode the line discipline would act on pattern bytes that happen to be control
    // characters.
    termios t{};
    ::tcgetattr(held, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(held, TCSANOW, &t);
  }
  ~Pty() {
    if (held >= 0) ::close(held);
    if (master >= 0) ::close(master);
  }
};

// Writes the pattern stream into the master as fast as the far side takes it.
std::thread StartWriter(int master, size_t total) {
  // The descriptor number and the total are copied into the thread, but the Pty still owns the
  // descriptor, so callers join the thread before the Pty goes out of scope.
  return std::thread([master, total] {
    std::vector<uint8_t> block(65536);
    size_t sent = 0;
    while (sent < total) {
      size_t n = std::min(block.size(), total - sent);
      for (size_t i = 0; i < n; ++i) block[i] = Pattern(sent + i);
      size_t done = 0;
      // write may take only part of the block, so done moves on by what was accepted and the rest
      // is offered again.
      while (done < n) {
        ssize_t w = ::write(master, block.data() + done, n - done);
        if (w > 0) {
          done += static_cast<size_t>(w);
        } else {
          pollfd p{master, POLLOUT, 0};
          // With no room for 5 s the thread ends with the stream short, and the caller counts the
          // missing bytes as bad.
          if (::poll(&p, 1, 5000) <= 0) return;
        }
      }
      sent += n;
    }
  });
}

// Compares by absolute stream position, so a single lost byte also makes the bytes after it count
// as bad.
struct Checker {
  size_t got = 0;
  size_t bad = 0;
  void Take(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
      if (p[i] != Pattern(got + i)) ++bad;
    // Advanced after the loop, because the loop computes positions from the old value.
    got += n;
  }
};

std::map<std::string, double> gMBps;  // results for the ratio table
size_t gBad = 0;

double Seconds(std::chrono::steady_clock::time_point a) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - a).count();
}

// Expects bad to include bytes that never arrived. MB here is 10^6 bytes: 16 MiB in 160 s gives
// 16777216 / 160 / 1e6, about 0.105.
void Report(benchmark::State& state, const std::string& name, size_t bytes, double secs, size_t bad) {
  state.SetIterationTime(secs);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MB/s"] = bytes / secs / 1e6;
  state.counters["bad_bytes"] = static_cast<double>(bad);
  gMBps[name] = bytes / secs / 1e6;
  gBad += bad;
}

void BM_QvSerialPort(benchmark::State& state) {
  const size_t total = StreamBytes();
  for (auto _ : state) {
    // Each pass has a new slave path, so QVTEL_COM9 is overwritten before the port on pnCOM9 is
    // opened.
    Pty pty;
    ::setenv("QVTEL_COM9", pty.slave.c_str(), 1);
    auto port = vcl::MakeOwned<QvSerialPort>(nullptr);
    port->ManualSettings()->SetPort(TPortNumber::pnCOM9);
    port->cfSetMaxReceiveSize(static_cast<uint32_t>(state.range(0)));
    Checker check;
    port->OnReceiveData = [&](vcl::TObject*, const void* d, uint32_t n, uint32_t&) {
      check.Take(static_cast<const uint8_t*>(d), n);
    };
    port->cfSetMonitorReceiveData(true);
    if (port->Open() != 0) {
      state.SkipWithError("cannot open the pty");
      return;
    }
    // The handler above advances check.got, so the wait has to pump messages. It gives up after
    // 600 s, and whatever is missing then counts as bad.
    auto start = std::chrono::steady_clock::now();
    std::thread writer = StartWriter(pty.master, total);
    while (check.got < total && Seconds(start) < 600) vcl::Application().HandleMessage();
    double secs = Seconds(start);
    writer.join();
    // Closed while check still exists: check is declared after port and so destroyed before it,
    // and the handler refers to it.
    port->Close();
    // With 3 wrong bytes and 100 undelivered ones, 103 is reported.
    Report(state, "QvSerialPort/" + std::to_string(state.range(0)), check.got, secs,
           check.bad + (total - check.got));
  }
}
BENCHMARK(BM_QvSerialPort)->Arg(5120)->Arg(8192)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_PlainPollRead(benchmark::State& state) {
  const size_t total = StreamBytes();
  for (auto _ : state) {
    Pty pty;
    // O_NONBLOCK keeps a read from stalling the loop, and O_NOCTTY keeps the pty from becoming the
    // controlling terminal.
    int fd = ::open(pty.slave.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    Checker check;
    std::vector<uint8_t> buf(65536);
    auto start = std::chrono::steady_clock::now();
    std::thread writer = StartWriter(pty.master, total);
    while (check.got < total) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n > 0) check.Take(buf.data(), static_cast<size_t>(n));
    }
    double secs = Seconds(start);
    writer.join();
    ::close(fd);
    Report(state, "poll/read", check.got, secs, check.bad + (total - check.got));
  }
}
BENCHMARK(BM_PlainPollRead)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_Socat(benchmark::State& state) {
  const size_t total = StreamBytes();
  for (auto _ : state) {
    Pty pty;
    int out[2];
    if (::pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard output becomes the pipe's write end. The parent closes its own copy
    // after the spawn, so that read returns 0 if socat exits early.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string src = "FILE:" + pty.slave + ",raw,echo=0";
    const char* argv[] = {"socat", "-u", "-b", "65536", src.c_str(), "STDOUT", nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, "socat", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("socat not installed");
      return;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    Checker check;
    std::vector<uint8_t> buf(65536);
    // The clock starts once the spawn has returned, so part of socat's start-up may be included.
    // Bytes written before it opens the slave wait in the pty, which pty.held keeps alive.
    auto start = std::chrono::steady_clock::now();
    std::thread writer = StartWriter(pty.master, total);
    while (check.got < total) {
      pollfd p{out[0], POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::read(out[0], buf.data(), buf.size());
      if (n <= 0) break;
      check.Take(buf.data(), static_cast<size_t>(n));
    }
    double secs = Seconds(start);
    // The time is already taken. The pty is still open, so socat would not see an end of input; it
    // is terminated and then reaped.
    writer.join();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
    Report(state, "socat", check.got, secs, check.bad + (total - check.got));
  }
}
BENCHMARK(BM_Socat)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Adds up the CPU time of all threads in the process, not just the calling one.
double ProcessCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Stays negative until the idle benchmark has finished, and main then leaves its line out.
double gIdleCpuPercent = -1;

// An open, monitored port with nothing arriving: the GUI thread's CPU share over 3 s.
void BM_IdleOpenPort(benchmark::State& state) {
  for (auto _ : state) {
    Pty pty;
    ::setenv("QVTEL_COM9", pty.slave.c_str(), 1);
    auto port = vcl::MakeOwned<QvSerialPort>(nullptr);
    port->ManualSettings()->SetPort(TPortNumber::pnCOM9);
    port->OnReceiveData = [](vcl::TObject*, const void*, uint32_t, uint32_t&) {};
    port->cfSetMonitorReceiveData(true);
    if (port->Open() != 0) {
      state.SkipWithError("cannot open the pty");
      return;
    }
    // Sampled after Open, so the cost of opening is left out. As an example, 0.003 s of CPU over 3
    // s gives 0.1 %.
    double cpu0 = ProcessCpuSeconds();
    auto start = std::chrono::steady_clock::now();
    while (Seconds(start) < 3.0) vcl::Application().HandleMessage();
    double secs = Seconds(start);
    double cpu = ProcessCpuSeconds() - cpu0;
    state.SetIterationTime(secs);
    gIdleCpuPercent = 100.0 * cpu / secs;
    state.counters["cpu_%"] = gIdleCpuPercent;
  }
}
BENCHMARK(BM_IdleOpenPort)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nSerial receive, %.1f MiB through a pty pair (every byte checked; bad or lost: %zu)\n",
              StreamBytes() / 1048576.0, gBad);
  for (const auto& [name, mbps] : gMBps) std::printf("  %-22s %10.3f MB/s\n", name.c_str(), mbps);
  // These names must match the strings given to Report. A command-line filter can leave some out,
  // hence the count checks before operator[], which would insert a zero.
  for (const char* ours : {"QvSerialPort/5120", "QvSerialPort/8192"}) {
    if (!gMBps.count(ours)) continue;
    for (const char* peer : {"poll/read", "socat"})
      if (gMBps.count(peer))
        std::printf("  ratio %s / %s = %.5f\n", ours, peer, gMBps[ours] / gMBps[peer]);
  }
  if (gMBps.count("QvSerialPort/5120"))
    std::printf("  poll ceiling at 5120 bytes per 50 ms: %.3f MB/s\n", 5120 * 20 / 1e6);
  if (gIdleCpuPercent >= 0) std::printf("  idle open monitored port: %.3f %% CPU\n", gIdleCpuPercent);
  // A skipped benchmark adds nothing to gBad, so status 0 means no wrong byte was counted, not
  // that each benchmark ran.
  return gBad == 0 ? 0 : 1;
}
