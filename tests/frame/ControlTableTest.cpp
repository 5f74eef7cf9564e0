// The frame's base classes: control-table row by the class of the object created, Version,
// design-mode test, and the hidden window's readiness.
#include <gtest/gtest.h>

#include "frame/UnitQvCommon.h"
#include "vcl/Dialogs.h"
#include "vcl/FormFile.h"
#include "vcl/Forms.h"
#include "win/MsgLoop.h"

using namespace UnitQvCommon;

namespace {

// Stand-ins with the component class names; the real components test themselves too.
#define QV_TEST_CLASS(Name, Base)                         \
  class Name : public Base {                              \
    QV_CLASS(Name, Base)                                  \
   public:                                                \
    explicit Name(vcl::TComponent* owner) : Base(owner) {} \
    int messages = 0;                                     \
                                                          \
   protected:                                             \
    void cfWndProc(win::TMessage& m) override { ++messages; } \
  };
#define QV_TEST_COMPONENT(Name) QV_TEST_CLASS(Name, TComponentVCL)
// The editor's base: only the editor's own class name has a row.
#define QV_TEST_CONTROL(Name) QV_TEST_CLASS(Name, TComponentVCL2)
QV_TEST_COMPONENT(QvVoice)
QV_TEST_COMPONENT(QvPhone)
QV_TEST_COMPONENT(QvSerialPort)
QV_TEST_COMPONENT(QvFax)
QV_TEST_COMPONENT(QvFile)
QV_TEST_COMPONENT(QvI)
QV_TEST_COMPONENT(HostsOwnPort)
QV_TEST_CONTROL(QvFaxEditor)
namespace control {
// The inner namespace allows a second class of the same unqualified name on the other base,
// TComponentVCL2. It must not get row 2 of the non-visual QvSerialPort.
QV_TEST_CONTROL(QvSerialPort)  // a visual control under a non-visual component's name
}

template <class T>
struct Row {
  // Creates one component and returns its row index with the number of message boxes its
  // construction showed.
  static std::pair<int32_t, size_t> Make() {
    // Must stand before the creation, since the box for a class without a row comes up while the
    // component is being constructed.
    vcl::ScopedMessageCapture shown;
    auto c = vcl::MakeOwned<T>(nullptr);
    return {c->ControlIndex, shown.Messages().size()};
  }
};

// A class without a row ends with index 0 and one message box. QvVoice has index 0 by right, so
// only the box count tells a real match from a failed one.
TEST(ControlTable, RowChosenByClassOfObjectCreated) {
  struct Case {
    const char* name;
    std::pair<int32_t, size_t> got;
    int32_t index;
    size_t boxes;
  } cases[] = {
      {"QvVoice", Row<QvVoice>::Make(), 0, 0},       {"QvPhone", Row<QvPhone>::Make(), 1, 0},
      {"QvSerialPort", Row<QvSerialPort>::Make(), 2, 0}, {"QvFax", Row<QvFax>::Make(), 3, 0},
      {"QvFile", Row<QvFile>::Make(), 5, 0},         {"QvI", Row<QvI>::Make(), 100, 0},
      {"subclass", Row<HostsOwnPort>::Make(), 0, 1},
      {"QvFaxEditor", Row<QvFaxEditor>::Make(), 4, 0},
      {"control named QvSerialPort", Row<control::QvSerialPort>::Make(), 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.first, c.index) << c.name;
    EXPECT_EQ(c.got.second, c.boxes) << c.name;
  }
}

TEST(ControlTable, VersionIgnoresWrites) {
  auto port = vcl::MakeOwned<QvSerialPort>(nullptr);
  port->SetVersion("9.9");
  EXPECT_EQ(port->Version(), "2.1 (Build 41)");
  // QvI has a row, index 100, but that row carries no version text.
  auto internal = vcl::MakeOwned<QvI>(nullptr);
  EXPECT_EQ(internal->Version(), "");
  auto editor = vcl::MakeOwned<QvFaxEditor>(nullptr);
  editor->SetVersion("");
  EXPECT_EQ(editor->Version(), "2.1 (Build 41)");
}

TEST(ControlTable, VersionIsStoredInTheFormFileAndAStoredValueChangesNothing) {
  vcl::TComponent form(nullptr);
  form.SetName("Form1");
  // The reader further down creates the component from the class name in the text, so the class
  // has to be registered first; the registration is taken back at the end so that it doesn't reach
  // other tests.
  vcl::RegisterClass<QvVoice>();
  vcl::Create<QvVoice>(&form)->SetName("Voice1");
  std::string text = vcl::WriteComponentToText(form);
  EXPECT_NE(text.find("Version = '2.1 (Build 41)'"), std::string::npos) << text;

  vcl::TComponent copy(nullptr);
  // 14 is the length of "2.1 (Build 41)", so only the text between the quotes changes and the line
  // reads Version = '9.9'.
  std::string edited = text.replace(text.find("2.1 (Build 41)"), 14, "9.9");
  vcl::ReadComponentFromText(edited, copy);
  auto* voice = dynamic_cast<QvVoice*>(copy.FindComponent("Voice1"));
  ASSERT_NE(voice, nullptr);
  EXPECT_EQ(voice->Version(), "2.1 (Build 41)");
  vcl::UnregisterClass(QvVoice::StaticClass());
}

// The texts don't depend on the component asked: a file component also knows the serial port's
// 508. Code 0 gives an empty string.
TEST(ControlTable, ErrorMessagesOnAnyComponent) {
  auto file = vcl::MakeOwned<QvFile>(nullptr);
  EXPECT_EQ(file->GetErrorMsg(508), "Serial Port is not opened.");
  EXPECT_EQ(file->GetErrorMsg(0), "");
}

TEST(ControlTable, DesignModeComesFromOwner) {
  vcl::TComponent form(nullptr);
  // Set before the port is created, so the port already has a designing owner in its constructor.
  // The second port has no owner and counts as running.
  form.SetDesigning(true);
  auto* port = vcl::Create<QvSerialPort>(&form);
  EXPECT_TRUE(port->cfGetDM());
  auto runtime = vcl::MakeOwned<QvSerialPort>(nullptr);
  EXPECT_FALSE(runtime->cfGetDM());
}

// Posts and sends to the hidden window from inside the constructor: nothing may reach cfWndProc
// before the object is whole, and what was posted then arrives at the final override afterwards.
class EarlyPoster : public TComponentVCL {
  QV_CLASS(EarlyPoster, TComponentVCL)
 public:
  // The base constructor has already made the window, so both calls have a valid handle while the
  // object is still under construction. The post waits in the queue; the send needs an answer at
  // once and gets 0 without reaching cfWndProc.
  explicit EarlyPoster(vcl::TComponent* owner) : TComponentVCL(owner) {
    win::PostMessage(WindowHandle, win::WM_USER, 0, 0);
    sendResult = win::SendMessage(WindowHandle, win::WM_USER + 1, 0, 0);
  }
  std::vector<win::UINT> seen;
  // Starts at -1 so that the 0 expected later can only come from SendMessage.
  win::LRESULT sendResult = -1;

 protected:
  void cfWndProc(win::TMessage& m) override {
    seen.push_back(m.Msg);
    // A result of 1 marks an answer from this override, as opposed to the 0 given during
    // construction.
    m.Result = 1;
  }
};

TEST(ControlTable, HiddenWindowOpensOnlyOnceTheComponentIsWhole) {
  vcl::ScopedMessageCapture shown;
  auto c = vcl::MakeOwned<EarlyPoster>(nullptr);
  EXPECT_EQ(c->sendResult, 0);
  EXPECT_TRUE(c->seen.empty());
  vcl::Application().ProcessMessages();
  // Only the posted message turns up. The one sent during construction was answered then and is
  // not delivered later.
  EXPECT_EQ(c->seen, (std::vector<win::UINT>{win::WM_USER}));
  EXPECT_EQ(win::SendMessage(c->WindowHandle, win::WM_USER + 1, 0, 0), 1);
}

TEST(ControlTable, HiddenWindowGoesWithTheComponent) {
  // Created without MakeOwned because the test frees the port itself, and the handle is copied
  // first because the port can't be read after that.
  auto* port = vcl::Create<QvSerialPort>(nullptr);
  win::HWND h = port->WindowHandle;
  win::PostMessage(h, win::WM_USER, 0, 0);
  vcl::Free(port);
  EXPECT_FALSE(win::IsWindow(h));
  vcl::Application().ProcessMessages();  // the queued message is dropped, not delivered to freed memory

  auto editor = vcl::MakeOwned<QvFaxEditor>(nullptr);
  EXPECT_NE(editor->WindowHandle, editor->Handle());  // the hidden window is not the control's window
  win::PostMessage(editor->WindowHandle, win::WM_USER, 0, 0);
  vcl::Application().ProcessMessages();
  EXPECT_EQ(editor->messages, 1);
}

// A post must wait for the message loop even when sender and window share a thread, so the count
// stays 0 until ProcessMessages runs.
TEST(ControlTable, HiddenWindowReceivesPostsThroughTheLoop) {
  auto port = vcl::MakeOwned<QvSerialPort>(nullptr);
  win::PostMessage(port->WindowHandle, win::WM_USER, 0, 0);
  EXPECT_EQ(port->messages, 0);  // never inline
  vcl::Application().ProcessMessages();
  EXPECT_EQ(port->messages, 1);
}

}  // namespace
