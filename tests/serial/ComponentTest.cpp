// The component as the builder sees it: version, palette entry, published properties and their
// initial values.
#include <algorithm>

#include "SerialFixture.h"

namespace qvtest {
namespace {

// Three checks build a port and read or assign its values, without a fixture and without opening a
// device. The first covers version, palette entry and property table, the second what a new port
// holds before anything is set, and the third how settings are assigned. The first also captures
// message boxes, so construction must stay silent.
TEST(SerialComponent, VersionPaletteAndPropertyTable) {
  vcl::ScopedMessageCapture shown;
  auto port = vcl::MakeOwned<QvSerialPort>(nullptr);
  EXPECT_EQ(port->Version(), "2.1 (Build 41)");
  EXPECT_TRUE(shown.Messages().empty());

  Register();
  const auto& palette = vcl::RegisteredComponents();
  // Searching for one matching entry lets other components stand in the same list in whatever
  // order.
  EXPECT_TRUE(std::any_of(palette.begin(), palette.end(), [](const vcl::TPaletteEntry& e) {
    return e.Page == "Vaskon" && e.Class == &QvSerialPort::StaticClass();
  }));

  std::vector<std::string> names;
  for (const auto& p : port->Properties().Items()) names.push_back(p.Name);
  const std::vector<std::string> expected = {"LinkedTo",    "BufferIn",           "ManualSettings",
                                             "MaxReceiveSize", "MaxSendSize",     "MonitorReceiveData",
                                             "TimerEnabled", "TimerInterval"};
  // Only presence is asked for, so further properties may be added; the streamed name tells which
  // one is lacking.
  for (const auto& n : expected) EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
  // Both iterators point into the same vector, so this compares declaration order, not spelling.
  EXPECT_LT(std::find(names.begin(), names.end(), "LinkedTo"), std::find(names.begin(), names.end(), "TimerInterval"));
}

TEST(SerialComponent, InitialValues) {
  auto port = vcl::MakeOwned<QvSerialPort>(nullptr);
  const auto* s = port->ManualSettings();
  EXPECT_EQ(s->Port(), TPortNumber::pnCOM1);
  EXPECT_EQ(s->BaudRate(), TBaudRate::br115200);
  EXPECT_EQ(s->DataBits(), TDataBits::db8Bits);
  EXPECT_EQ(s->StopBits(), TStopBits::sb1Bits);
  EXPECT_EQ(s->Parity(), TParity::ptNone);
  EXPECT_EQ(s->HardwareFlow(), THwFlowControl::hfRTSCTS);
  EXPECT_EQ(s->SoftwareFlow(), TSwFlowControl::sfNone);
  EXPECT_EQ(port->MaxReceiveSize(), 1024u);
  EXPECT_EQ(port->MaxSendSize(), 1024u);
  EXPECT_EQ(port->BufferIn()->Size(), 4000u);
  EXPECT_FALSE(port->BufferIn()->Enabled());
  EXPECT_FALSE(port->IsOpened());
  EXPECT_EQ(port->LinkedTo(), nullptr);
}

TEST(SerialComponent, AssigningSettingsCopiesIntoTheOwnedObject) {
  auto port = vcl::MakeOwned<QvSerialPort>(nullptr);
  TManualSettings other;
  other.SetPort(TPortNumber::pnCOM12);
  other.SetBaudRate(TBaudRate::br14400);
  TManualSettings* owned = port->ManualSettings();
  port->SetManualSettings(&other);
  // The pointer was taken before the assignment, so equality shows that the values were copied.
  // Keeping the address of the local settings instead would leave the port pointing at a dead
  // stack object.
  EXPECT_EQ(port->ManualSettings(), owned);
  EXPECT_EQ(owned->Port(), TPortNumber::pnCOM12);
  EXPECT_EQ(owned->BaudRate(), TBaudRate::br14400);
}

}  // namespace
}  // namespace qvtest
