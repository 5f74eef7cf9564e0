// ptyrelay: joins two pseudo-terminals, A and B, like a serial line between two programs. Each
// direction can be throttled to a line rate (10 bits a byte) and given noise from a seed:
// single-bit flips, dropped bytes, dropped bytes of one value (a lost escape byte), bursts (up
// to 16 bits of two bytes flipped), a range of bytes dropped, and bytes injected after a given
// count. It prints "A <slave>" and "B <slave>" on stdout, relays until SIGTERM or SIGINT, and
// then prints what it did to stderr.
//
//   ptyrelay [--rate BITS_PER_S] [--seed N] [--flip DIR:N] [--drop DIR:N] [--drop-value DIR:HH:N]
//            [--burst DIR:N] [--drop-range DIR:FROM:COUNT] [--inject DIR:AFTER:HEX] [--tap FILE]
//
// DIR is ab (written on A's slave, read on B's), ba, or both; N means one byte in N on average
// (of all bytes, or of the bytes of value HH).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "tools/cli/ToolCli.h"

namespace {

volatile sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

struct Pty {
  int master = -1;
  int slave = -1;  // kept open so the master never sees a hang-up between peers
  std::string path;
};

bool OpenPty(Pty& p) {
  p.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (p.master < 0) return false;
  char name[128];
  if (grantpt(p.master) != 0 || unlockpt(p.master) != 0 || ptsname_r(p.master, name, sizeof name) != 0) return false;
  p.path = name;
  p.slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (p.slave < 0) return false;
  termios t{};
  if (tcgetattr(p.slave, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(p.slave, TCSANOW, &t);
  }
  fcntl(p.master, F_SETFL, fcntl(p.master, F_GETFL) | O_NONBLOCK);
  return true;
}

struct Injection {
  uint64_t after = 0;
  std::string bytes;
  bool done = false;
};

// One direction of the line.
struct Direction {
  const char* name = "";
  int from = -1, to = -1;
  uint64_t flipEvery = 0, dropEvery = 0, burstEvery = 0;
  int dropValue = -1;  // the byte value --drop-value loses, -1 none
  uint64_t dropValueEvery = 0;
  uint64_t dropFrom = 0, dropCount = 0;
  std::vector<Injection> injections;
  std::deque<uint8_t> queue;
  double tokens = 0;
  uint64_t in = 0, out = 0, flipped = 0, dropped = 0, bursts = 0;
  int burstLeft = 0;
  std::mt19937_64 rng;
  FILE* tap = nullptr;

  bool Hit(uint64_t every) { return every != 0 && rng() % every == 0; }

  // A byte read from the sender's side, after the noise: queued for the line.
  void Take(uint8_t b) {
    uint64_t index = in++;
    for (auto& inj : injections)
      if (!inj.done && index == inj.after) {
        inj.done = true;
        for (char c : inj.bytes) queue.push_back(static_cast<uint8_t>(c));
      }
    if (dropCount != 0 && index >= dropFrom && index < dropFrom + dropCount) {
      dropped++;
      return;
    }
    if (Hit(dropEvery) || (b == dropValue && Hit(dropValueEvery))) {
      dropped++;
      return;
    }
    if (burstLeft > 0) {
      b ^= static_cast<uint8_t>(1 + rng() % 255);
      burstLeft--;
    } else if (Hit(burstEvery)) {
      bursts++;
      b ^= static_cast<uint8_t>(1 + rng() % 255);
      burstLeft = 1;
    } else if (Hit(flipEvery)) {
      flipped++;
      b ^= static_cast<uint8_t>(1u << (rng() % 8));
    }
    queue.push_back(b);
  }
};

bool ParseDir(const std::string& spec, std::string& rest, bool& ab, bool& ba) {
  size_t colon = spec.find(':');
  if (colon == std::string::npos) return false;
  std::string dir = spec.substr(0, colon);
  rest = spec.substr(colon + 1);
  ab = dir == "ab" || dir == "both";
  ba = dir == "ba" || dir == "both";
  return ab || ba;
}

// A whole decimal number, not negative.
bool ParseNumber(const std::string& s, uint64_t& value) { return toolcli::ParseNumber(s, 0, LONG_MAX, value); }

// Two numbers separated by ':'.
bool ParsePair(const std::string& s, uint64_t& first, uint64_t& second) {
  size_t c = s.find(':');
  return c != std::string::npos && ParseNumber(s.substr(0, c), first) && ParseNumber(s.substr(c + 1), second);
}

bool ParseHex(const std::string& hex, std::string& out) {
  if (hex.empty() || hex.size() % 2 != 0) return false;
  out.clear();
  for (size_t i = 0; i < hex.size(); i += 2) {
    int v = 0;
    for (size_t k = i; k < i + 2; k++) {
      char c = hex[k];
      int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      v = v * 16 + d;
    }
    out += static_cast<char>(v);
  }
  return true;
}

constexpr const char* kUsage =
    "usage: ptyrelay [--rate BPS] [--seed N] [--flip DIR:N] [--drop DIR:N] [--drop-value DIR:HH:N]\n"
    "                [--burst DIR:N] [--drop-range DIR:FROM:COUNT] [--inject DIR:AFTER:HEX] [--tap FILE]\n"
    "Joins two pseudo-terminals A and B like a serial line and prints \"A <slave>\" and \"B <slave>\".\n"
    "  --rate BPS         line rate, 10 bits a byte (default 0: unthrottled)\n"
    "  --seed N           seed of the noise (default 1)\n"
    "  --flip DIR:N       flips one bit of one byte in N\n"
    "  --drop DIR:N       drops one byte in N\n"
    "  --drop-value DIR:HH:N  drops one in N of the bytes of hex value HH (18: the escape byte)\n"
    "  --burst DIR:N      damages two bytes in a row, one time in N\n"
    "  --drop-range DIR:FROM:COUNT  drops COUNT bytes from byte FROM on\n"
    "  --inject DIR:AFTER:HEX       adds the bytes HEX after byte AFTER\n"
    "  --tap FILE         logs every byte relayed\n"
    "DIR is ab (from A to B), ba or both. N is at least 1.\n";

constexpr toolcli::Tool kTool{"ptyrelay", kUsage};

int UsageError(const std::string& why) { return kTool.UsageError(why); }

// One direction's noise option; false when its value is malformed.
bool ApplyNoise(Direction& x, const std::string& opt, const std::string& rest) {
  uint64_t n = 0, m = 0;
  if (opt == "--flip" || opt == "--drop" || opt == "--burst") {
    if (!ParseNumber(rest, n) || n == 0) return false;
    (opt == "--flip" ? x.flipEvery : opt == "--drop" ? x.dropEvery : x.burstEvery) = n;
    return true;
  }
  if (opt == "--drop-value") {
    size_t c = rest.find(':');
    std::string value;
    if (c == std::string::npos || !ParseHex(rest.substr(0, c), value) || value.size() != 1) return false;
    if (!ParseNumber(rest.substr(c + 1), n) || n == 0) return false;
    x.dropValue = static_cast<uint8_t>(value[0]);
    x.dropValueEvery = n;
    return true;
  }
  if (opt == "--drop-range") {
    if (!ParsePair(rest, n, m)) return false;
    x.dropFrom = n;
    x.dropCount = m;
    return true;
  }
  if (opt == "--inject") {
    size_t c = rest.find(':');
    std::string bytes;
    if (c == std::string::npos || !ParseNumber(rest.substr(0, c), n) || !ParseHex(rest.substr(c + 1), bytes)) return false;
    x.injections.push_back({n, bytes});
    return true;
  }
  return false;
}

bool IsNoiseOption(const std::string& opt) {
  return opt == "--flip" || opt == "--drop" || opt == "--burst" || opt == "--drop-value" || opt == "--drop-range" ||
         opt == "--inject";
}

}  // namespace

int main(int argc, char** argv) {
  Direction dirs[2];
  dirs[0].name = "ab";
  dirs[1].name = "ba";
  uint64_t rate = 0;
  uint64_t seed = 1;
  std::string tapPath;
  for (int i = 1; i < argc; i++) {
    std::string opt = argv[i];
    if (toolcli::Tool::IsHelp(opt)) return kTool.Help();
    if (opt != "--rate" && opt != "--seed" && opt != "--tap" && !IsNoiseOption(opt))
      return UsageError("unknown option " + opt);
    if (i + 1 >= argc) return UsageError(opt + " needs a value");
    std::string value = argv[++i];
    if (opt == "--rate" || opt == "--seed") {
      if (!ParseNumber(value, opt == "--rate" ? rate : seed)) return UsageError("not a number: " + opt + " " + value);
      continue;
    }
    if (opt == "--tap") {
      tapPath = value;
      continue;
    }
    std::string rest;
    bool ab = false, ba = false;
    if (!ParseDir(value, rest, ab, ba)) return UsageError("bad direction in " + opt + " " + value);
    for (int d = 0; d < 2; d++)
      if ((d == 0 ? ab : ba) && !ApplyNoise(dirs[d], opt, rest)) return UsageError("bad value: " + opt + " " + value);
  }
  FILE* tap = tapPath.empty() ? nullptr : std::fopen(tapPath.c_str(), "wb");
  if (!tapPath.empty() && !tap) {
    kTool.Fail("cannot write the tap " + tapPath + ": " + std::strerror(errno));
    return 1;
  }
  Pty a, b;
  if (!OpenPty(a) || !OpenPty(b)) {
    std::perror("ptyrelay: openpty");
    return 1;
  }
  dirs[0].from = a.master;
  dirs[0].to = b.master;
  dirs[1].from = b.master;
  dirs[1].to = a.master;
  dirs[0].rng.seed(seed * 2 + 1);
  dirs[1].rng.seed(seed * 2 + 2);
  dirs[0].tap = dirs[1].tap = tap;
  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);
  signal(SIGPIPE, SIG_IGN);
  std::printf("A %s\nB %s\n", a.path.c_str(), b.path.c_str());
  std::fflush(stdout);

  // A throttled line holds little: the sender feels the line rate, as on a real port.
  const size_t queueLimit = rate ? 64 : 65536;
  const double bytesPerSecond = rate / 10.0;
  auto last = std::chrono::steady_clock::now();
  std::vector<uint8_t> buf(65536);
  while (!gStop) {
    auto now = std::chrono::steady_clock::now();
    double elapsed = std::chrono::duration<double>(now - last).count();
    last = now;
    bool waiting = false;
    pollfd fds[2];
    for (int d = 0; d < 2; d++) {
      Direction& x = dirs[d];
      if (rate) x.tokens = std::min(x.tokens + elapsed * bytesPerSecond, 64.0);
      fds[d] = {x.from, static_cast<short>(x.queue.size() < queueLimit ? POLLIN : 0), 0};
      if (!x.queue.empty()) waiting = true;
    }
    int timeout = waiting ? 1 : 20;
    if (poll(fds, 2, timeout) < 0 && errno != EINTR) break;
    for (int d = 0; d < 2; d++) {
      Direction& x = dirs[d];
      if (fds[d].revents & POLLIN) {
        size_t room = queueLimit - x.queue.size();
        ssize_t n = read(x.from, buf.data(), std::min(room, buf.size()));
        for (ssize_t i = 0; i < n; i++) x.Take(buf[i]);
      }
      size_t allowed = x.queue.size();
      if (rate) allowed = std::min(allowed, static_cast<size_t>(x.tokens));
      if (allowed == 0) continue;
      std::vector<uint8_t> chunk(x.queue.begin(), x.queue.begin() + static_cast<long>(allowed));
      ssize_t put = write(x.to, chunk.data(), chunk.size());
      if (put <= 0) continue;
      if (x.tap) {
        std::fprintf(x.tap, "%s %zd:", x.name, put);
        for (ssize_t i = 0; i < put; i++) std::fprintf(x.tap, " %02x", chunk[i]);
        std::fputc('\n', x.tap);
      }
      x.queue.erase(x.queue.begin(), x.queue.begin() + put);
      x.out += static_cast<uint64_t>(put);
      if (rate) x.tokens -= static_cast<double>(put);
    }
  }
  for (auto& x : dirs)
    std::fprintf(stderr, "ptyrelay %s: %llu in, %llu out, %llu flipped, %llu bursts, %llu dropped\n", x.name,
                 static_cast<unsigned long long>(x.in), static_cast<unsigned long long>(x.out),
                 static_cast<unsigned long long>(x.flipped), static_cast<unsigned long long>(x.bursts),
                 static_cast<unsigned long long>(x.dropped));
  if (tap) std::fclose(tap);
  return 0;
}
