// ptyrelay: joins two pseudo-terminals, A and B, like a serial line between two programs. Each
// direction can be throttled to a line rate (10 bits a byte) and given noise from a seed:
// single-bit flips, dropped bytes, bursts (up to 16 bits of two bytes flipped), a range of bytes
// dropped, and bytes injected after a given count. It prints "A <slave>" and "B <slave>" on
// stdout, relays until SIGTERM or SIGINT, and then prints what it did to stderr.
//
//   ptyrelay [--rate BITS_PER_S] [--seed N] [--flip DIR:N] [--drop DIR:N] [--burst DIR:N]
//            [--drop-range DIR:FROM:COUNT] [--inject DIR:AFTER:HEX] [--tap FILE]
//
// DIR is ab (written on A's slave, read on B's), ba, or both; N means one byte in N on average.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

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
    if (Hit(dropEvery)) {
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

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

int Usage() {
  std::fprintf(stderr,
               "usage: ptyrelay [--rate BPS] [--seed N] [--flip DIR:N] [--drop DIR:N] [--burst DIR:N]\n"
               "                [--drop-range DIR:FROM:COUNT] [--inject DIR:AFTER:HEX] [--tap FILE]\n");
  return 2;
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
    if (i + 1 >= argc) return Usage();
    std::string value = argv[++i];
    std::string rest;
    bool ab = false, ba = false;
    try {
      if (opt == "--rate") {
        rate = std::stoull(value);
      } else if (opt == "--seed") {
        seed = std::stoull(value);
      } else if (opt == "--tap") {
        tapPath = value;
      } else if (ParseDir(value, rest, ab, ba)) {
        for (int d = 0; d < 2; d++) {
          if (!(d == 0 ? ab : ba)) continue;
          Direction& x = dirs[d];
          if (opt == "--flip") {
            x.flipEvery = std::stoull(rest);
          } else if (opt == "--drop") {
            x.dropEvery = std::stoull(rest);
          } else if (opt == "--burst") {
            x.burstEvery = std::stoull(rest);
          } else if (opt == "--drop-range") {
            size_t c = rest.find(':');
            x.dropFrom = std::stoull(rest.substr(0, c));
            x.dropCount = std::stoull(rest.substr(c + 1));
          } else if (opt == "--inject") {
            size_t c = rest.find(':');
            x.injections.push_back({std::stoull(rest.substr(0, c)), FromHex(rest.substr(c + 1))});
          } else {
            return Usage();
          }
        }
      } else {
        return Usage();
      }
    } catch (...) {
      return Usage();
    }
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
  FILE* tap = tapPath.empty() ? nullptr : std::fopen(tapPath.c_str(), "wb");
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
