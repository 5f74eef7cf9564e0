// The frame's base classes: control-table row by the class of the object created, Version,
// design-mode test, and the hidden window's readiness.
#include <gtest/gtest.h>

#include "frame/UnitQvCommon.h"
#include "vcl/Dialogs.h"
#include "vcl/Forms.h"
#include "win/MsgLoop.h"

using namespace UnitQvCommon;

namespace {

// Stand-ins with the component class names; the real components test themselves too.
#define QV_TEST_COMPONENT(Name)                                   \
  class Name : public TComponentVCL {                             \
    QV_CLASS(Name, TComponentVCL)                                 \
   public:                                                        \
    explicit Name(vcl::TComponent* owner) : TComponentVCL(owner) {} \
    int messages = 0;                                             \
                                                                  \
   protected:                                                     \
    void cfWndProc(win::TMessage& m) override { ++messages; }     \
  };
QV_TEST_COMPONENT(QvVoice)
QV_TEST_COMPONENT(QvPhone)
QV_TEST_COMPONENT(QvSerialPort)
QV_TEST_COMPONENT(QvFax)
QV_TEST_COMPONENT(QvFile)
QV_TEST_COMPONENT(QvI)
QV_TEST_COMPONENT(HostsOwnPort)

template <class T>
struct Row {
  static std::pair<int32_t, size_t> Make() {
    vcl::ScopedMessageCapture shown;
    auto c = vcl::MakeOwned<T>(nullptr);
    return {c->ControlIndex, shown.Messages().size()};
  }
};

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
  auto internal = vcl::MakeOwned<QvI>(nullptr);
  EXPECT_EQ(internal->Version(), "");
}

TEST(ControlTable, ErrorMessagesOnAnyComponent) {
  auto file = vcl::MakeOwned<QvFile>(nullptr);
  EXPECT_EQ(file->GetErrorMsg(508), "Serial Port is not opened.");
  EXPECT_EQ(file->GetErrorMsg(0), "");
}

TEST(ControlTable, DesignModeComesFromOwner) {
  vcl::TComponent form(nullptr);
  form.SetDesigning(true);
  auto* port = vcl::Create<QvSerialPort>(&form);
  EXPECT_TRUE(port->cfGetDM());
  auto runtime = vcl::MakeOwned<QvSerialPort>(nullptr);
  EXPECT_FALSE(runtime->cfGetDM());
}

TEST(ControlTable, HiddenWindowReceivesPostsThroughTheLoop) {
  auto port = vcl::MakeOwned<QvSerialPort>(nullptr);
  win::PostMessage(port->WindowHandle, win::WM_USER, 0, 0);
  EXPECT_EQ(port->messages, 0);  // never inline
  vcl::Application().ProcessMessages();
  EXPECT_EQ(port->messages, 1);
}

}  // namespace
