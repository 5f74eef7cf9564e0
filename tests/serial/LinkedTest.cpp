// A port linked to a QvPhone: what Open asks of the phone, and the link's life cycle.
#include "SerialFixture.h"
#include "phone/UnitQvPhone.h"

namespace qvtest {
namespace {

class LinkedTest : public SerialTest {
 public:
  vcl::Owned<UnitQvPhone::QvPhone> phone_ = vcl::MakeOwned<UnitQvPhone::QvPhone>(nullptr);
};

TEST_F(LinkedTest, OpenWithoutAConnectedCallGives161AndTouchesNoDevice) {
  Port().cfSetLinkedTo(phone_.get());
  EXPECT_EQ(Port().Open(), 161);
  EXPECT_FALSE(Port().IsOpened());
  auto own = NewPort();
  EXPECT_EQ(own->Open(), 0) << "the COM device named in the settings was not opened";
}

TEST_F(LinkedTest, FreeingThePhoneClearsTheLink) {
  Port().cfSetLinkedTo(phone_.get());
  Port().cfSetLinkedTo(phone_.get());  // same value: nothing changes
  EXPECT_EQ(Port().LinkedTo(), phone_.get());
  phone_.reset();
  EXPECT_EQ(Port().LinkedTo(), nullptr);
  EXPECT_EQ(Port().Open(), 0) << "without a link the port opens its own device";
}

TEST_F(LinkedTest, LinkAssignedWhileAnOwnPortIsOpenActsAtTheNextOpen) {
  ASSERT_EQ(Port().Open(), 0);
  Port().cfSetLinkedTo(phone_.get());
  EXPECT_EQ(Port().SendString("own"), 0);
  EXPECT_TRUE(Port().IsOpened());
  Port().Close();
  EXPECT_EQ(Port().Open(), 161);
}

}  // namespace
}  // namespace qvtest
