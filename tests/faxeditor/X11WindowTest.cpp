// The real window on an X server of its own (Xvfb): the screenshot at two zooms equals the
// headless render of the same page, and the server's synthetic mouse input draws the same band.
#include <algorithm>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "EditorFixture.h"
#include "linux/X11Window.h"
#include "support/TestSupport.h"

// POSIX leaves the declaration of this variable to the program. It is handed to posix_spawn so
// that the server inherits the environment of the test.
extern char** environ;

namespace edtest {
namespace {

// An Xvfb server on a display number it picks itself; stopped with the object.
class TXvfb {
 public:
  // Starts the server with the write end of a pipe and reads back the display number it chose, so
  // parallel runs cannot collide on a fixed number. A failure at any step leaves display_ empty,
  // which is what SetUp checks.
  explicit TXvfb(const std::string& program) {
    int fds[2];
    if (pipe(fds) != 0) return;
    // The child inherits the descriptor under the same number, so passing that number as text is
    // enough. This relies on pipe leaving its descriptors open across exec.
    std::string fd = std::to_string(fds[1]);
    std::vector<std::string> args = {program, "-displayfd", fd, "-screen", "0", "640x480x24", "-nolisten", "tcp"};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change from here until the spawn is
    // done.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The pid is unspecified after a failed spawn, so it is set back to -1 to keep the destructor
    // from signalling a stray process.
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its own write end. Otherwise a server that dies early would not
    // cause an end of file, and the loop below would sit out the whole timeout.
    close(fds[1]);
    // The server writes its display number once it accepts connections (bounded wait).
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    // The 10000 ms apply to each byte, not to the whole number. End of file, a read error or the
    // newline ends the loop, so "7" and a newline become display ":7".
    while (pid_ > 0 && poll(&p, 1, 10000) > 0) {
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    close(fds[0]);
    if (!number.empty()) display_ = ":" + number;
  }
  ~TXvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waiting reaps the child, so no zombie is left and the server is gone before the next test
      // starts one.
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& Display() const { return display_; }

 private:
  // Values above 0 mean a running child. The guard in the destructor matters: kill with -1 would
  // signal every process the user may signal.
  pid_t pid_ = -1;
  std::string display_;
};

// The editor's surface in the display's pixel format (0x00RRGGBB).
std::vector<uint32_t> HeadlessRender(QvFaxEditor& e) {
  std::vector<uint32_t> px = Surface(e);
  // Swaps the lowest and third bytes, keeps the middle one and clears the top: 0x00112233 becomes
  // 0x00332211.
  for (uint32_t& p : px) p = ((p & 0xFF) << 16) | (p & 0xFF00) | ((p >> 16) & 0xFF);
  return px;
}

// Two editors hold the same page: editor is shown in the X window, twin has no window. Each test
// brings both into the same state and compares the screenshot with the twin's surface pixel by
// pixel.
class X11WindowTest : public EditorTest {
 protected:
  void SetUp() override {
    EditorTest::SetUp();
    std::string program = qvtest::FindProgram("Xvfb");
    if (program.empty()) {
      // In CI a missing server is a failure, so the comparison cannot silently drop out; elsewhere
      // the test is skipped. TearDown still runs in both cases, with window and server still null.
      if (qvtest::InCi()) FAIL() << "peer program missing in CI: Xvfb";
      GTEST_SKIP() << "peer program not installed: Xvfb";
    }
    server = std::make_unique<TXvfb>(program);
    ASSERT_FALSE(server->Display().empty()) << "Xvfb did not start";
    // Blocks of 7 x 5 pixels plus a one-pixel diagonal: the unequal sides reveal swapped axes, and
    // the diagonal reveals a shift by one pixel.
    page = MakeBWPage(500, 400, [](int x, int y) { return (x / 7 + y / 5) % 3 == 0 || x == y; });
    for (QvFaxEditor* e : {editor.get(), twin.get()}) {
      e->SetBounds(0, 0, 320, 240);
      ASSERT_EQ(e->FileNew(500, 400, false), 0);
      e->SetGraphic(page.get());
    }
    std::string error;
    window = qvlinux::TX11Window::Open(editor.get(), "qvtel editor test", server->Display(), error);
    ASSERT_TRUE(window) << error;
    ASSERT_TRUE(window->WaitMapped(10000));
  }
  // The window goes first because it works with the editor and a connection to the server, both of
  // which must still exist while it closes.
  void TearDown() override {
    window.reset();
    twin.reset();
    server.reset();
    EditorTest::TearDown();
  }
  std::vector<uint32_t> Screenshot() {
    window->Sync();
    int w = 0, h = 0;
    std::vector<uint32_t> shot = window->Capture(w, h);
    // EXPECT is used because the fatal ASSERT macros need a function returning void.
    EXPECT_EQ(w, 320);
    EXPECT_EQ(h, 240);
    return shot;
  }

  std::unique_ptr<TXvfb> server;
  vcl::Owned<QvFaxEditor> twin = vcl::MakeOwned<QvFaxEditor>(nullptr);  // the headless render
  vcl::Owned<TQvGraphic> page;
  std::unique_ptr<qvlinux::TX11Window> window;
};

TEST_F(X11WindowTest, ScreenshotsAtTwoZoomsEqualTheHeadlessRender) {
  // At 100 the 500 x 400 page exceeds the 320 x 240 window and both scroll bars are in the
  // picture; at 50 it is 250 x 200 and fits without them.
  for (float zoom : {100.0f, 50.0f}) {
    editor->SetZoom(zoom);
    twin->SetZoom(zoom);
    vcl::Application().ProcessMessages();
    EXPECT_EQ(Screenshot(), HeadlessRender(*twin)) << "zoom " << zoom;
  }
}

TEST_F(X11WindowTest, TheServersMouseDrawsTheSameBandAsSyntheticInput) {
  editor->SetMouseAction(maSelect);
  twin->SetMouseAction(maSelect);
  std::vector<uint32_t> reported;
  editor->OnSelectionChange = [&](vcl::TObject*, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    reported = {a, b, c, d};
  };
  // A button event carries no position, so the pointer must be moved to the start before the
  // press. Each step is synced before the next one to keep the four in order.
  ASSERT_TRUE(window->FakeMotion(30, 25));
  window->Sync();
  ASSERT_TRUE(window->FakeButton(1, true));
  window->Sync();
  window->FakeMotion(120, 90);
  window->Sync();
  window->FakeButton(1, false);
  window->Sync();
  // At zoom 100 and scroll position 0, window and page coordinates coincide, so the injected
  // points come back unchanged.
  EXPECT_EQ(reported, (std::vector<uint32_t>{30, 25, 120, 90}));
  vcl::MouseDownAt(twin.get(), vcl::mbLeft, {vcl::ssLeft}, 30, 25);
  vcl::MouseMoveAt(twin.get(), {vcl::ssLeft}, 120, 90);
  vcl::MouseUpAt(twin.get(), vcl::mbLeft, {}, 120, 90);
  vcl::Application().ProcessMessages();
  EXPECT_EQ(Screenshot(), HeadlessRender(*twin));
}

TEST_F(X11WindowTest, DraggingTheScrollBarThumbScrollsTheView) {
  ASSERT_TRUE(editor->VertScrollBar().IsScrollBarVisible());
  vcl::TRect thumb = editor->ThumbRect(vcl::TScrollBarKind::sbVertical);
  // Two pixels below its top edge the pointer is on the thumb itself and not on the track, where a
  // press would not start a drag.
  int x = (thumb.Left + thumb.Right) / 2, y = thumb.Top + 2;
  window->FakeMotion(x, y);
  window->Sync();
  window->FakeButton(1, true);
  window->Sync();
  window->FakeMotion(x, y + 40);
  window->Sync();
  window->FakeButton(1, false);
  window->Sync();
  EXPECT_GT(editor->VertScrollBar().Position(), 0);
  // The exact position depends on the thumb geometry, so the twin takes over the result and the
  // pictures then confirm both the view and the drawn bar.
  twin->VertScrollBar().SetPosition(editor->VertScrollBar().Position());
  vcl::Application().ProcessMessages();
  EXPECT_EQ(Screenshot(), HeadlessRender(*twin));
}

TEST_F(X11WindowTest, KeysReachTheControlAsVirtualKeys) {
  std::vector<uint16_t> keys;
  editor->OnKeyDown = [&](vcl::TObject*, uint16_t& key, TShiftState) { keys.push_back(key); };
  window->FakeMotion(50, 50);  // the focus follows the pointer without a window manager
  window->Sync();
  // The server's keyboard map may lack F13, so that injection is allowed to fail. If it succeeds,
  // the key still must not reach the handler, since only three keys are expected.
  for (const char* name : {"a", "Down", "minus", "F13"}) ASSERT_TRUE(window->FakeKey(name) || std::string(name) == "F13");
  window->Sync();
  // Virtual keys name the key, not the character: the letter a arrives as 'A' even without Shift.
  EXPECT_EQ(keys, (std::vector<uint16_t>{'A', vcl::VK_DOWN, vcl::VK_OEM_MINUS}));
}

TEST_F(X11WindowTest, KeyNamesAreWhatTheKeysTypeWithShift) {
  std::vector<std::string> names;
  window->OnKey = [&](const std::string& key) {
    names.push_back(key);
    return true;
  };
  window->FakeMotion(50, 50);
  window->Sync();
  for (const char* name : {"plus", "equal", "KP_Add", "r"}) ASSERT_TRUE(window->FakeKey(name)) << name;
  window->Sync();
  // Shift itself is a key as well.
  names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return n.rfind("Shift", 0) == 0; }),
              names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"plus", "equal", "KP_Add", "r"}));
}

TEST_F(X11WindowTest, AnXErrorIsReportedAndTheWindowGoesOn) {
  uint64_t before = qvlinux::TX11Window::XErrorCount();
  window->SendRefusedRequestForTests();
  EXPECT_EQ(qvlinux::TX11Window::XErrorCount(), before + 1);
  EXPECT_NE(qvlinux::TX11Window::LastXError().find("BadPixmap"), std::string::npos)
      << qvlinux::TX11Window::LastXError();
  twin->SetZoom(100);
  EXPECT_EQ(Screenshot(), HeadlessRender(*twin));
}

}  // namespace
}  // namespace edtest
