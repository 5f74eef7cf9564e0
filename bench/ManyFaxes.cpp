// Many faxes at once in one process, in real time: each fax runs between two modem lines of this
// process (a sending QvFax on one, a receiving QvFax on the other), the lines driven by the modem
// provider over a pair of class 1 software modems of tools/faxmodemd, one pair process per fax,
// reached through its ptys. All faxes start together; the program prints how many ended well on
// both sides, the times from the start of the send to the end of the fax, and how late the
// message loop came at worst to a 10 ms timer.
//
//   bench_ManyFaxes [--faxes N] [--rows R] [--faxmodemd PATH]   (N 128, R 1000 fine rows: a page
//   whose data overfill a pty, about 55 s at 14400 bit/s)
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fax/UnitQvFax.h"
#include "imaging/UnitQvTiff.h"
#include "linux/ModemProvider.h"
#include "phone/UnitQvPhone.h"
#include "vcl/Dialogs.h"
#include "win/MsgLoop.h"
#include "win/Tapi.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using UnitQvFax::QvFax;
using UnitQvFax::TFaxState;
using UnitQvPhone::QvPhone;
using UnitQvPhone::TLineState;

// Steady clock, so a change of the system time during the run can't bend the figures.
double MsSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The faxmodemd --pair processes, started all at once: each prints its two ptys, then "ready".
class ModemPairs {
 public:
  // Signals every child before waiting for any, so they shut down side by side and the wait lasts
  // about as long as the slowest one. A pid of -1 marks a pair that never started; kill and
  // waitpid would take -1 to mean many processes, hence the tests.
  ~ModemPairs() {
    for (Pair& p : pairs_) {
      if (p.pid > 0) ::kill(p.pid, SIGTERM);
      if (p.out >= 0) ::close(p.out);
    }
    for (Pair& p : pairs_)
      if (p.pid > 0) ::waitpid(p.pid, nullptr, 0);
  }
  // Spawns all children first and reads their ptys afterwards, so their start-up times overlap.
  // False means at least one pair is unusable; those already started stay in pairs_ for the
  // destructor to end.
  bool Start(const std::string& program, const fs::path& logDir, int count) {
    for (int i = 0; i < count; ++i) {
      int fds[2];
      // Close-on-exec keeps this pipe out of children spawned later. If one of them held the write
      // end, ReadPtys would get no end of file when this child died.
      if (::pipe2(fds, O_CLOEXEC) != 0) return false;
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      // The copy made by dup2 doesn't inherit the close-on-exec flag, so the child keeps its
      // standard output.
      posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
      const std::string log = (logDir / ("pair" + std::to_string(i) + ".log")).string();
      posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      std::vector<std::string> args{program, "--pair", "--max-seconds", "900"};
      // argv points into the strings of args, so args must stay unchanged and alive until
      // posix_spawn returns.
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      Pair p;
      const int r = ::posix_spawn(&p.pid, program.c_str(), &actions, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&actions);
      ::close(fds[1]);
      p.out = fds[0];
      // posix_spawn reports failure by its return value and leaves the pid undefined. The entry is
      // still stored below, so the destructor closes its read end.
      if (r != 0) p.pid = -1;
      pairs_.push_back(p);
      if (r != 0) return false;
    }
    for (Pair& p : pairs_)
      if (!ReadPtys(p)) return false;
    return true;
  }
  // Valid only after Start returned true, which guarantees two ptys for each pair; modem is 0 or
  // 1.
  const std::string& Pty(size_t pair, int modem) const { return pairs_[pair].ptys[static_cast<size_t>(modem)]; }

 private:
  struct Pair {
    pid_t pid = -1;
    int out = -1;
    std::vector<std::string> ptys;
  };
  // Blocks until "ready" has come or the child closes its output, gathering text because one read
  // may end in the middle of a line. Exactly two modem lines must be found, so a child that quit
  // early gives false.
  static bool ReadPtys(Pair& p) {
    std::string text;
    char buf[512];
    for (ssize_t n; text.find("ready\n") == std::string::npos && (n = ::read(p.out, buf, sizeof buf)) > 0;)
      text.append(buf, static_cast<size_t>(n));
    // The path starts 8 characters after "modem ": in "modem 0 /dev/pts/7" the newline is at 18,
    // so 10 characters from position 8 are taken, "/dev/pts/7".
    for (size_t at = 0; (at = text.find("modem ", at)) != std::string::npos; ++at) {
      const size_t end = text.find('\n', at);
      if (end == std::string::npos || end < at + 8) return false;
      p.ptys.push_back(text.substr(at + 8, end - at - 8));
    }
    return p.ptys.size() == 2;
  }
  std::vector<Pair> pairs_;
};

// A page of black and white runs that change from row to row, at 200 by 200 dpi.
bool WritePage(const std::string& path, int rows) {
  auto g = vcl::MakeOwned<UnitQvTiff::TFaxGraphic>();
  g->NewImage(1728, rows, unitQvGraphic::ccBW, nullptr, 200, 200);
  if (g->ErrorCode != 0) return false;
  // A 0 bit selects palette entry 0, so that entry decides whether a black byte is 0x00 or 0xFF.
  const auto& c = g->BitmapInfo.bmiColors[0];
  const uint8_t black = (c.rgbRed == 0 && c.rgbGreen == 0 && c.rgbBlue == 0) ? 0x00 : 0xFF;
  for (int r = 0; r < rows; ++r) {
    uint8_t* line = g->GetScanLine(r);
    // 216 bytes are 1728 pixels at 8 to a byte, so every run is a multiple of 8 pixels. In row 0
    // bytes 0 and 1 are dark, 2 to 6 white and 7 dark again; the row terms shift this pattern
    // further down.
    for (int x = 0; x < 216; ++x) {
      const bool dark = ((x * 7 + r * 3) / 11 + r / 9) % 4 == 0;
      line[x] = dark ? black : static_cast<uint8_t>(~black);
    }
  }
  vcl::TMemoryStream out;
  if (g->AppendToStream(out) != 0) return false;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(out.Memory(), 1, static_cast<size_t>(out.Size()), f) == static_cast<size_t>(out.Size());
  // Closes the file even after a short write, and counts a failed close as failure because
  // buffered data may only reach the disk then.
  return std::fclose(f) == 0 && ok;
}

// The order is the course of a good call, and the number is what main prints for a failed fax
// (Dial is 0, Done is 5). Done alone doesn't mean success; Fax::ok tells that.
enum class Step { Dial, Offered, Connecting, Faxing, HangingUp, Done };

// One call and its fax: a dials and sends, b answers and receives. Callbacks hold pointers to this
// struct and its flags, so it must not move once Watch has run; main sizes the vector once for
// that reason. The phones belong to main. sendDone and receiveDone stay -1 until that side ends,
// then hold its result, 0 for success.
struct Fax {
  QvPhone* a = nullptr;
  QvPhone* b = nullptr;
  bool aConnected = false, bOffered = false, bConnected = false;
  vcl::Owned<QvFax> sender, receiver;
  int32_t sendDone = -1, receiveDone = -1;
  int pagesSent = 0, pagesReceived = 0;
  std::vector<int32_t> errors;
  Step step = Step::Dial;
  Clock::time_point started;
  double ms = 0;
  bool ok = false;
};

// Only sets the flags, for Advance to act on from the main loop. The calling side passes null for
// offered, as it waits for no incoming call.
void Watch(QvPhone& p, bool* connected, bool* offered) {
  p.OnLineState = [connected, offered](vcl::TObject*, TLineState s, int32_t) {
    if (s == TLineState::lsConnected) *connected = true;
    if (offered && s == TLineState::lsOffering) *offered = true;
  };
}

// Needs both phones connected. The receiver is started first so that it is already waiting when
// the sender begins.
void StartFax(Fax& f, const std::string& page, const std::string& file) {
  f.sender = vcl::MakeOwned<QvFax>(nullptr);
  f.receiver = vcl::MakeOwned<QvFax>(nullptr);
  f.sender->SetLinkedTo(f.a);
  f.receiver->SetLinkedTo(f.b);
  f.sender->cfSetFaxID("+1 555 0100");
  f.receiver->cfSetFaxID("+1 555 0200");
  Fax* p = &f;
  f.sender->OnFaxState = [p](vcl::TObject*, TFaxState s, int32_t p1, const std::string&) {
    if (s == TFaxState::fsError) p->errors.push_back(p1);
    if (s == TFaxState::fsSendPageDone) ++p->pagesSent;
    // Only the first result counts; a later fsFaxDone can't overwrite it.
    if (s == TFaxState::fsFaxDone && p->sendDone < 0) p->sendDone = p1;
  };
  f.receiver->OnFaxState = [p](vcl::TObject*, TFaxState s, int32_t p1, const std::string&) {
    if (s == TFaxState::fsError) p->errors.push_back(p1);
    if (s == TFaxState::fsReceivePageDone) ++p->pagesReceived;
    if (s == TFaxState::fsFaxDone && p->receiveDone < 0) p->receiveDone = p1;
  };
  f.started = Clock::now();
  int32_t r = f.receiver->FaxReceive(file);
  if (r == 0) r = f.sender->FaxSend(page, 1, -1);
  // Neither callback may ever report after a failed start, so both results are set to 1 here.
  // Advance then leaves Faxing and hangs up, and the nonzero results keep ok false.
  if (r != 0) {
    f.errors.push_back(r);
    f.sendDone = f.receiveDone = 1;
  }
}

// One step of a fax's course; true when it moved.
bool Advance(Fax& f, const std::string& page, const std::string& file) {
  switch (f.step) {
    case Step::Dial:
      // Every fax dials the same number, as each calling line has its own modem pair with a single
      // partner.
      if (f.a->DialNumber("200") != 0) {
        f.step = Step::Done;
        return true;
      }
      f.step = Step::Offered;
      return true;
    case Step::Offered:
      if (!f.bOffered) return false;
      if (f.b->Answer() != 0) {
        // A call that fails before the fax goes straight to Done with ok still false, so it is
        // counted as failed and can't hold up the others.
        f.step = Step::Done;
        return true;
      }
      f.step = Step::Connecting;
      return true;
    case Step::Connecting:
      if (!f.aConnected || !f.bConnected) return false;
      StartFax(f, page, file);
      f.step = Step::Faxing;
      return true;
    case Step::Faxing:
      if (f.sendDone < 0 || f.receiveDone < 0) return false;
      f.ms = MsSince(f.started);
      // Needs a clean end on both sides, no error on the way and exactly one page counted by each,
      // matching the one-page document.
      f.ok = f.sendDone == 0 && f.receiveDone == 0 && f.errors.empty() && f.pagesSent == 1 && f.pagesReceived == 1;
      f.a->Hangup();
      f.b->Hangup();
      f.step = Step::HangingUp;
      return true;
    case Step::HangingUp:
      // The hang-up completes through messages, so the step waits until both phones have let go of
      // their calls.
      if (f.a->CallHandle() != 0 || f.b->CallHandle() != 0) return false;
      f.step = Step::Done;
      return true;
    case Step::Done:
      return false;
  }
  return false;
}

std::string DefaultFaxModemd() {
  char self[PATH_MAX];
  // readlink adds no terminating zero, so one byte is kept free for it. From
  // /build/bench/bench_ManyFaxes the path becomes /build/tools/faxmodemd/faxmodemd.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = 0;
  return (fs::path(self).parent_path().parent_path() / "tools/faxmodemd/faxmodemd").string();
}

// Nearest rank on a sorted copy: with 4 values q 0.5 gives index 0.5 * 3 + 0.5 = 2, the third
// value. With no successful fax it gives 0.
double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

}  // namespace

int main(int argc, char** argv) {
  int faxes = 128, rows = 1000;
  std::string program = DefaultFaxModemd();
  // Options come in name and value pairs; an unknown name is skipped with its value. atoi turns
  // text that is no number into 0, which the check below refuses.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--faxes") faxes = std::atoi(argv[i + 1]);
    else if (a == "--rows") rows = std::atoi(argv[i + 1]);
    else if (a == "--faxmodemd") program = argv[i + 1];
  }
  if (faxes <= 0 || rows <= 0 || !fs::exists(program)) {
    std::fprintf(stderr, "usage: bench_ManyFaxes [--faxes N] [--rows R] [--faxmodemd PATH] (no %s)\n", program.c_str());
    return 2;
  }
  // A write to a pipe or socket whose other end has gone then returns an error instead of ending
  // the process.
  signal(SIGPIPE, SIG_IGN);
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {  // four descriptors a line and more per pair
    // Raising the soft limit to the hard one needs no privilege, and must come before the pairs
    // and lines open their descriptors.
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  const fs::path dir = fs::temp_directory_path() / ("qvtel-manyfaxes-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  ::setenv("QVTEL_CONFIG_DIR", dir.c_str(), 1);
  ::setenv("QVTEL_LOCK_DIR", dir.c_str(), 1);
  const std::string page = (dir / "page.tif").string();
  if (!WritePage(page, rows)) {
    std::fprintf(stderr, "cannot write the page\n");
    return 2;
  }
  vcl::ScopedMessageCapture boxes;

  const auto setUpStart = Clock::now();
  auto pairs = std::make_unique<ModemPairs>();
  if (!pairs->Start(program, dir, faxes)) {
    std::fprintf(stderr, "the modem pairs did not start\n");
    return 2;
  }
  std::vector<qvlinux::ModemConfig> modems;
  for (size_t i = 0; i < static_cast<size_t>(faxes); ++i) {
    modems.push_back({pairs->Pty(i, 0), "", "", ""});
    modems.push_back({pairs->Pty(i, 1), "", "", ""});
  }
  auto provider = std::make_unique<qvlinux::ModemProvider>(modems);
  win::TapiSetProvider(provider.get());

  std::vector<vcl::Owned<QvPhone>> phones;
  std::vector<Fax> all(static_cast<size_t>(faxes));
  for (int i = 0; i < faxes; ++i) {
    Fax& f = all[static_cast<size_t>(i)];
    for (int side = 0; side < 2; ++side) {
      phones.push_back(vcl::MakeOwned<QvPhone>(nullptr));
      QvPhone& p = *phones.back();
      p.cfSetMediaMode(UnitQvPhone::TMediaMode::mmVoice);
      if (int32_t r = p.LineActive(static_cast<uint32_t>(2 * i + side), true); r != 0) {
        std::fprintf(stderr, "line %d: LineActive gave %d\n", 2 * i + side, r);
        return 2;
      }
      (side == 0 ? f.a : f.b) = &p;
    }
    Watch(*f.a, &f.aConnected, nullptr);
    Watch(*f.b, &f.bConnected, &f.bOffered);
  }
  const double setUpMs = MsSince(setUpStart);

  // How late the loop comes to a 10 ms timer: the longest time it was kept from its messages,
  // over the whole run and while every fax is under way (none starting or ending).
  double longestTurnMs = 0, longestMidFaxMs = 0, longestMidFaxAt = 0;
  bool midFax = false;
  Clock::time_point runStart;
  auto lastTick = Clock::now();
  win::HWND probe = win::AllocateHWnd([&](win::TMessage& msg) {
    if (msg.Msg != win::WM_TIMER) return;
    // Lateness is the gap since the last tick beyond the 10 ms period: a tick after 35 ms counts
    // as 25 ms late.
    const double late = MsSince(lastTick) - 10;
    longestTurnMs = std::max(longestTurnMs, late);
    if (midFax && late > longestMidFaxMs) {
      longestMidFaxMs = late;
      longestMidFaxAt = MsSince(runStart);
    }
    lastTick = Clock::now();
  });
  win::SetTimer(probe, 1, 10);
  runStart = Clock::now();
  const auto deadline = runStart + std::chrono::minutes(10);
  for (;;) {
    // The bound gives Advance its turn even when messages keep coming.
    for (int i = 0; i < 50 && win::DispatchPending() > 0; ++i) {
    }
    bool moved = false, allDone = true, allFaxing = true;
    for (int i = 0; i < faxes; ++i) {
      Fax& f = all[static_cast<size_t>(i)];
      // Advance stands left of the || so that it runs for every fax; the other way round, the
      // first fax that moved would stop the rest in this pass.
      moved = Advance(f, page, (dir / ("in" + std::to_string(i) + ".tif")).string()) || moved;
      allDone = allDone && f.step == Step::Done;
      allFaxing = allFaxing && f.step == Step::Faxing;
    }
    midFax = allFaxing;
    // At the deadline unfinished faxes keep ok false and are listed below with the step they had
    // reached.
    if (allDone || Clock::now() >= deadline) break;
    if (!moved) win::WaitForWork(10);
  }
  const double runMs = MsSince(runStart);
  win::DeallocateHWnd(probe);

  int ok = 0;
  std::vector<double> times;
  for (int i = 0; i < faxes; ++i) {
    const Fax& f = all[static_cast<size_t>(i)];
    if (f.ok) {
      ++ok;
      times.push_back(f.ms);
      continue;
    }
    std::string why;
    for (int32_t e : f.errors) why += " " + std::to_string(e);
    std::printf("fax %d failed: step %d, send %d, receive %d, pages %d/%d, errors%s\n", i, static_cast<int>(f.step),
                f.sendDone, f.receiveDone, f.pagesSent, f.pagesReceived, why.c_str());
  }
  std::printf("faxes %d succeeded %d of %d (each a %d-row fine page, sender and receiver in this process)\n", faxes,
              ok, faxes, rows);
  std::printf("set-up %.1f s, run %.1f s, fax time min %.1f s median %.1f s max %.1f s\n", setUpMs / 1000,
              runMs / 1000, Percentile(times, 0) / 1000, Percentile(times, 0.5) / 1000, Percentile(times, 1) / 1000);
  std::printf(
      "message loop late to a 10 ms timer by at most %.0f ms; while every fax was under way %.0f ms, %.1f s into "
      "the run\n",
      longestTurnMs, longestMidFaxMs, longestMidFaxAt / 1000);

  // Takes things down in reverse order of use: faxes before the phones they are linked to, phones
  // before the provider behind their lines, and the modem processes last, since the provider works
  // on their ptys.
  for (auto& f : all) {
    f.sender.reset();
    f.receiver.reset();
  }
  phones.clear();
  win::TapiResetForTests();
  win::TapiSetProvider(nullptr);
  provider.reset();
  pairs.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ok == faxes ? 0 : 1;
}
