// The comm layer on pseudo-terminals: device names, exclusive opening, revocable handles,
// hang-up and line errors.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "PtyPair.h"
#include "win/Comm.h"
#include "win/Errors.h"
#include "win/Handles.h"

namespace {

using namespace win;

// The first test maps COM names to device paths from a table; the others work on handles over
// pseudo-terminals and pipes. A handle comes from CreateCommFile by name or from CommAdoptFd for
// an open descriptor, and reading, writing and event calls then go through it until CloseHandle.
// Failures show as INVALID_HANDLE_VALUE or false with the reason in GetLastError, which is read
// right after the failing call. A variable such as QVTEL_COM6 redirects a port, and tests that set
// one directly remove it again, since the environment is shared by the whole process.
struct PathCase {
  const char* name;
  const char* input;
  const char* env;       // QVTEL_COM3 during the case, or nullptr
  const char* expected;  // "" for a name that is no COM name
};

class CommDevicePathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(CommDevicePathTest, MapsNames) {
  const auto& c = GetParam();
  if (c.env) ::setenv("QVTEL_COM3", c.env, 1);
  EXPECT_EQ(CommDevicePath(c.input), c.expected);
  ::unsetenv("QVTEL_COM3");
}

// Port numbers start at 1 and device numbers at 0, so COM12 becomes ttyS11. The case names become
// part of the test names, which may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Names, CommDevicePathTest,
    ::testing::Values(PathCase{"Com1Default", "\\\\.\\COM1", nullptr, "/dev/ttyS0"},
                      PathCase{"Com12Default", "\\\\.\\COM12", nullptr, "/dev/ttyS11"},
                      PathCase{"BareName", "COM3", nullptr, "/dev/ttyS2"},
                      PathCase{"EnvironmentWins", "\\\\.\\COM3", "/dev/pts/77", "/dev/pts/77"},
                      PathCase{"Com0", "COM0", nullptr, ""}, PathCase{"LeadingZero", "COM03", nullptr, ""},
                      PathCase{"Com257", "COM257", nullptr, ""}, PathCase{"NotCom", "LPT1", nullptr, ""},
                      PathCase{"Trailing", "COM1x", nullptr, ""}, PathCase{"Empty", "", nullptr, ""}),
    [](const auto& info) { return info.param.name; });

TEST(CommOpen, SecondOpenOfTheSameDeviceIsRefused) {
  qvtest::PtyPair pty;
  pty.MapCom(5);
  HANDLE first = CreateCommFile("\\\\.\\COM5");
  ASSERT_NE(first, INVALID_HANDLE_VALUE);
  EXPECT_EQ(CreateCommFile("\\\\.\\COM5"), INVALID_HANDLE_VALUE);  // also as root
  CloseHandle(first);
  // Opening the same port again proves that the refusal came from the first handle and ended with
  // it.
  HANDLE again = CreateCommFile("\\\\.\\COM5");
  EXPECT_NE(again, INVALID_HANDLE_VALUE) << "closing releases the device";
  CloseHandle(again);
}

TEST(CommOpen, MissingDeviceAndNonTerminal) {
  ::setenv("QVTEL_COM6", "/nonexistent/tty", 1);
  EXPECT_EQ(CreateCommFile("COM6"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  ::setenv("QVTEL_COM6", "/dev/null", 1);
  // The path exists this time but is no terminal, which gives a different error from a missing
  // device.
  EXPECT_EQ(CreateCommFile("COM6"), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_BAD_DEV_TYPE);
  ::unsetenv("QVTEL_COM6");
}

TEST(CommAdopt, RevokedChannelNeverReachesAReusedDescriptor) {
  qvtest::PtyPair pty;
  int fd = pty.OpenSlave();
  // From here the handle owns the descriptor: closing the handle closes it too, so the test does
  // not close it itself.
  HANDLE h = CommAdoptFd(fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteComm(h, "ab", 2, n, 0));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(pty.ReadText(200), "ab");

  ASSERT_TRUE(CloseHandle(h));  // the owner revokes it
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);  // most likely takes the freed descriptor number
  // The old handle must fail by itself instead of using the remembered number, which may now
  // belong to the pipe.
  EXPECT_FALSE(WriteComm(h, "xy", 2, n, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  char buf[8];
  EXPECT_FALSE(ReadComm(h, buf, sizeof buf, n, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
  // The pipe is non-blocking and its writing end is still open, so -1 means empty; stray bytes
  // would give a positive count.
  EXPECT_EQ(::read(pipeFds[0], buf, sizeof buf), -1) << "nothing reached the new descriptor";
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
}

TEST(CommAdopt, ClosedDescriptorIsRefused) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  ::close(fds[1]);
  // The array still holds the old number, but nothing is open behind it.
  EXPECT_EQ(CommAdoptFd(fds[0]), INVALID_HANDLE_VALUE);
}

TEST(CommRead, HangUpIsReportedAsBrokenPipe) {
  qvtest::PtyPair pty;
  HANDLE h = CommAdoptFd(pty.OpenSlave());
  pty.Write("z");
  char buf[8];
  DWORD n = 0;
  ASSERT_TRUE(ReadComm(h, buf, sizeof buf, n, 200));
  EXPECT_EQ(n, 1u);
  // A quiet line is a success with 0 bytes; only a lost peer makes the call fail, so callers must
  // check the result and not just the count.
  ASSERT_TRUE(ReadComm(h, buf, sizeof buf, n, 0));
  EXPECT_EQ(n, 0u) << "quiet line";
  pty.HangUp();
  EXPECT_FALSE(ReadComm(h, buf, sizeof buf, n, 0));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  EXPECT_FALSE(WriteComm(h, "q", 1, n, 0));
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  CloseHandle(h);
}

TEST(CommWrite, PipeWithoutReaderIsAHangUpNotASignal) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  HANDLE h = CommAdoptFd(fds[1]);
  // Adopting accepts a pipe, although opening by name insists on a terminal.
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ::close(fds[0]);
  DWORD n = 0;
  // Writing to a pipe without a reader normally raises SIGPIPE, which ends the process by default;
  // here it has to come back as an error.
  EXPECT_FALSE(WriteComm(h, "gone", 4, n, 0));  // the process lives on
  EXPECT_EQ(GetLastError(), ERROR_BROKEN_PIPE);
  EXPECT_EQ(n, 0u);
  CloseHandle(h);
}

TEST(CommEvents, LineErrorsRaiseTheArmedEventOnly) {
  qvtest::PtyPair pty;
  HANDLE h = CommAdoptFd(pty.OpenSlave());
  DWORD ev = 0;
  ASSERT_TRUE(CommSimulateLineError(h, CE_FRAME));
  ASSERT_TRUE(GetCommEvents(h, ev));
  EXPECT_EQ(ev, 0u) << "not armed";
  // Arming does not bring back the framing error from before, as the next check of the events
  // still finds none.
  ASSERT_TRUE(SetCommMask(h, EV_ERR));
  ASSERT_TRUE(CommSimulateLineError(h, CE_RXOVER));
  ASSERT_TRUE(GetCommEvents(h, ev));
  EXPECT_EQ(ev, 0u) << "queue overflow is no EV_ERR";
  ASSERT_TRUE(CommSimulateLineError(h, CE_RXPARITY));
  ASSERT_TRUE(GetCommEvents(h, ev));
  EXPECT_EQ(ev, EV_ERR);
  DWORD errors = 0;
  // The overflow is reported here together with the parity error, although it raised no event.
  ASSERT_TRUE(ClearCommError(h, &errors, nullptr));
  EXPECT_EQ(errors, CE_RXOVER | CE_RXPARITY);
  ASSERT_TRUE(GetCommEvents(h, ev));
  EXPECT_EQ(ev, EV_ERR) << "the event stays until the mask is armed again";
  CloseHandle(h);
}

}  // namespace
