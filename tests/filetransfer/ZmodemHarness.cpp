/*
 * Lets a test run the transfer code of this process against another program over a relayed serial
 * line. Relay starts the ptyrelay helper and reads two terminal paths from its output, so it has
 * to exist before the two ends. A Station opens a path as a COM port, named through an environment
 * variable, and links a QvFile to it; a Peer gets a path as its standard input and output.
 * PumpUntil runs the message loop while the Station's handlers record events, which the query
 * methods then search.
 */
#include "ZmodemHarness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>

#include "vcl/Forms.h"

extern char** environ;

namespace zmtest {

namespace fs = std::filesystem;
using namespace UnitQvFile;

// A file that can't be opened reads as empty, with no error raised.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The same seed gives the same bytes, so a failing transfer can be repeated.
Bytes RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(size);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

Bytes AllByteValues(int copies) {
  Bytes b;
  for (int c = 0; c < copies; c++)
    for (int v = 0; v < 256; v++) b.push_back(static_cast<uint8_t>(v));
  return b;
}

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The pointers lead into args, which must outlive the result and stay unchanged meanwhile; the
// null ends the list for posix_spawn.
std::vector<char*> Argv(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (auto& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Relay::Relay(const std::vector<std::string>& options) {
  int out[2];
  if (::pipe(out) != 0) return;
  errPath_ = (fs::temp_directory_path() / ("ptyrelay-" + std::to_string(::getpid()) + "-" +
                                          std::to_string(reinterpret_cast<uintptr_t>(this)) + ".log"))
                 .string();
  std::vector<std::string> args = {std::string(QV_BINARY_DIR) + "/tools/ptyrelay/ptyrelay"};
  args.insert(args.end(), options.begin(), options.end());
  // QV_RELAY_TAP=<file> keeps a log of every byte relayed, for looking into a failure.
  if (const char* tap = std::getenv("QV_RELAY_TAP")) args.insert(args.end(), {"--tap", tap});
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  auto argv = Argv(args);
  if (posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  // The parent's write end is closed by now, so read returns 0 once the relay ends instead of
  // waiting on.
  out_ = out[0];
  std::string text;
  char buf[256];
  pollfd p{out_, POLLIN, 0};
  while (pid_ > 0 && text.find("\nB ") == std::string::npos && ::poll(&p, 1, 5000) > 0) {
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  // The first loop stops at the B tag, perhaps in the middle of its path; this one reads on to the
  // end of the line.
  while (pid_ > 0 && (text.empty() || text.back() != '\n') && ::poll(&p, 1, 2000) > 0) {
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  std::istringstream lines(text);
  std::string tag, path;
  while (lines >> tag >> path) (tag == "A" ? slaveA_ : slaveB_) = path;
}

std::string Relay::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    // Makes a second Stop, such as the destructor's, send no signal to a process already reaped.
    pid_ = -1;
  }
  std::ifstream in(errPath_);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

Relay::~Relay() {
  Stop();
  if (out_ >= 0) ::close(out_);
  std::error_code ec;
  fs::remove(errPath_, ec);
}

// ---------------------------------------------------------------------------------------------

Peer::Peer(const std::vector<std::string>& argv, const std::string& tty, const std::string& folder) {
  // The log lies beside the folder and not in it, so it doesn't mix with the files transferred.
  logPath_ = (fs::path(folder).parent_path() / "peer.log").string();
  std::vector<std::string> args = argv;
  args[0] = qvtest::FindProgram(args[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, tty.c_str(), O_RDWR | O_NOCTTY, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_addopen(&actions, 2, logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Comes after the opens, as the actions run in order: relative tty and log paths still start
  // from the test's own directory.
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A group of its own lets Signal and the destructor reach the program's children too, through
  // the negative pid, without hitting the test.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> env;
  for (char** e = environ; *e; e++)
    if (std::strncmp(*e, "TZ=", 3) != 0) env.emplace_back(*e);
  env.emplace_back("TZ=UTC");
  // Taken once env is complete, as a growing vector would move its strings and leave the pointers
  // dangling.
  auto envp = Argv(env);
  auto av = Argv(args);
  if (posix_spawn(&pid_, args[0].c_str(), &actions, &attr, av.data(), envp.data()) != 0) pid_ = -1;
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
}

bool Peer::Ended() {
  // A peer that failed to start counts as ended, and one already reaped must not be waited for
  // again.
  if (ended_ || pid_ <= 0) return true;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  ended_ = true;
  // A death by signal shows as a negative code, SIGKILL as -9.
  exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  return true;
}

void Peer::Signal(int sig) {
  if (pid_ > 0 && !ended_) ::kill(-pid_, sig);
}

Peer::~Peer() {
  if (pid_ > 0 && !Ended()) {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string Peer::Log() const {
  std::ifstream in(logPath_);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

// ---------------------------------------------------------------------------------------------

Station::Station(const std::string& tty, int com) {
  comVar_ = "QVTEL_COM" + std::to_string(com);
  ::setenv(comVar_.c_str(), tty.c_str(), 1);
  port_ = vcl::MakeOwned<UnitQvSerialPort::QvSerialPort>(nullptr);
  // The port enumeration counts from 0, so COM1 is value 0.
  port_->ManualSettings()->SetPort(static_cast<UnitQvSerialPort::TPortNumber>(com - 1));
  port_->ManualSettings()->SetHwFlowControl(UnitQvSerialPort::THwFlowControl::hfNone);
  port_->cfSetMaxReceiveSize(5120);
  port_->cfSetMaxSendSize(5120);
  opened_ = port_->Open() == 0;
  file_ = vcl::MakeOwned<QvFile>(nullptr);
  file_->Transfer()->SetLinkedTo(port_.get());
  file_->OnTransferStateEvent = [this](vcl::TObject*, TTransferState s, const std::string& name, int32_t p) {
    events.push_back({s, name, p});
  };
  file_->OnTrace = [this](const std::string& line) { traceLines.push_back(line); };
  file_->OnTransferProgress = [this](vcl::TObject*, TTransferOperation, const std::string&, uint32_t, uint32_t,
                                     uint32_t, uint32_t, uint32_t total) {
    lastTotalPerc = total;
    progressReports++;
  };
}

Station::~Station() {
  // The transfer is linked to the port, so it goes first.
  file_.reset();
  port_.reset();
  ::unsetenv(comVar_.c_str());
}

bool Station::PumpUntil(const std::function<bool()>& done, int limitMs) {
  int64_t end = NowMs() + limitMs;
  // The condition is asked before the first wait, so one already met returns true without running
  // the loop.
  while (!done()) {
    if (NowMs() > end) return false;
    vcl::Application().WaitMessage(20);
    vcl::Application().ProcessMessages();
  }
  return true;
}

bool Station::Ended() const {
  for (const auto& e : events)
    if (e.state == tsSendModeEnd || e.state == tsReceiveModeEnd) return true;
  return false;
}

// Gives the parameter of the first end event, or -1 while none has come; Ended tells the two
// apart.
int32_t Station::EndParam() const {
  for (const auto& e : events)
    if (e.state == tsSendModeEnd || e.state == tsReceiveModeEnd) return e.param;
  return -1;
}

std::vector<int32_t> Station::Errors() const {
  std::vector<int32_t> codes;
  for (const auto& e : events)
    if (e.state == tsError) codes.push_back(e.param);
  return codes;
}

size_t Station::Count(TTransferState s) const {
  size_t n = 0;
  for (const auto& e : events) n += e.state == s;
  return n;
}

std::string Station::Trace() const {
  // Indexed by the state's number, so the names must keep the order of TTransferState; a state
  // added there needs its name at the same place.
  static const char* names[] = {"IdleModeStart",  "ListenModeStart", "SendModeStart",     "FileSendBegin",
                                "RemoteSkipped",  "ResumeAt",        "FileSendDone",      "SendModeEnd",
                                "ReceiveStart",   "ReceiveBegin",    "BadPacket",         "ReceiveDone",
                                "ReceiveModeEnd", "Error"};
  std::string t;
  for (const auto& e : events)
    t += std::string(names[static_cast<int>(e.state)]) + "(" + fs::path(e.fileName).filename().string() + "," +
         std::to_string(e.param) + ") ";
  // Keeps the last 40 trace lines: with 100 of them, from is 60.
  size_t from = traceLines.size() > 40 ? traceLines.size() - 40 : 0;
  for (size_t i = from; i < traceLines.size(); i++) t += "\n  " + traceLines[i];
  return t;
}

Folders::Folders() {
  ours = (root.path() / "ours").string();
  peer = (root.path() / "peer").string();
  fs::create_directories(ours);
  fs::create_directories(peer);
}

}  // namespace zmtest
