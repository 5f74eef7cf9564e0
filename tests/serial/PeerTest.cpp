// An independent program on the far end: socat holds the pty and echoes every byte back.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include "SerialFixture.h"
#include "win/MsgLoop.h"

// Runs a port against a separate socat process in real time, with no fake clock. The helper class
// starts socat, learns the pty's name from its log and ends the process again; the test points
// COM7 at that pty, sends data and waits for the echo. The locals are declared so that the port
// goes first, then socat, then the lock folder.
extern char** environ;

namespace qvtest {
namespace {

// socat holding a fresh pty whose slave it names on stderr ("PTY is /dev/pts/N").
class SocatEcho {
 public:
  SocatEcho() {
    int err[2];
    if (::pipe(err) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    std::string program = FindProgram("socat");
    const char* argv[] = {program.c_str(), "-d", "-d", "-b", "65536", "PTY,raw,echo=0", "PIPE", nullptr};
    // posix_spawn returns the error itself, and the pid is not reliable after a failure. Setting
    // -1 skips both the log loop and the kill.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, const_cast<char**>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    std::string log;
    char buf[512];
    pollfd p{err[0], POLLIN, 0};
    while (pid_ > 0 && slave_.empty() && ::poll(&p, 1, 5000) > 0) {
      ssize_t n = ::read(err[0], buf, sizeof buf);
      // The parent's write end is already closed, so a socat that exits early gives end of file
      // here instead of using up the timeout.
      if (n <= 0) break;
      log.append(buf, static_cast<size_t>(n));
      auto at = log.find("PTY is ");
      // A read can stop in the middle of the path, so the name is taken only once its line end has
      // come. For a line "PTY is /dev/pts/5" found at 0, the end is at 17 and substr(7, 10) yields
      // the path.
      auto eol = at == std::string::npos ? at : log.find('\n', at);
      if (eol != std::string::npos) slave_ = log.substr(at + 7, eol - at - 7);
    }
    // Kept open while socat runs, because a later log line written to a pipe without a reader
    // would raise SIGPIPE in it.
    errFd_ = err[0];
  }
  ~SocatEcho() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (errFd_ >= 0) ::close(errFd_);
  }
  const std::string& Slave() const { return slave_; }

 private:
  pid_t pid_ = -1;
  int errFd_ = -1;
  std::string slave_;
};

TEST(SerialPeer, SocatEchoesEveryByteValue) {
  QV_REQUIRE_PEER("socat");
  ScopedLockDir lockDir;
  SocatEcho socat;
  ASSERT_FALSE(socat.Slave().empty()) << "socat named no pty";
  ::setenv("QVTEL_COM7", socat.Slave().c_str(), 1);

  auto port = vcl::MakeOwned<QvSerialPort>(nullptr);
  port->ManualSettings()->SetPort(TPortNumber::pnCOM7);
  port->ManualSettings()->SetHwFlowControl(THwFlowControl::hfNone);
  ASSERT_EQ(port->Open(), 0);
  const auto sent = AllByteValues(4);
  ASSERT_EQ(port->AddResponse(1, static_cast<uint32_t>(sent.size()), "", false), 0);
  ASSERT_EQ(port->SendData(sent.data(), static_cast<uint32_t>(sent.size())), 0);
  std::string echoed;
  int32_t id = 0;
  TWaitResult result;
  ASSERT_EQ(port->WaitResponse(echoed, id, 5000, result), 0);  // real time, ends as soon as all is back
  // The wait must end by count, at 4 * 256 = 1024 bytes.
  EXPECT_EQ(result, TWaitResult::wrMaxSizeReached);
  EXPECT_EQ(std::vector<uint8_t>(echoed.begin(), echoed.end()), sent);

  ASSERT_EQ(port->AddResponse(2, 100, "\r\nok", false), 0);
  ASSERT_EQ(port->SendString("at\r\nOK"), 0);
  ASSERT_EQ(port->WaitResponse(echoed, id, 5000, result), 0);
  EXPECT_EQ(id, 2);
  // The answer includes the text before the match and keeps the case as sent, though the pattern
  // was given in lower case.
  EXPECT_EQ(echoed, "at\r\nOK");
  port->Close();
  ::unsetenv("QVTEL_COM7");
}

}  // namespace
}  // namespace qvtest
