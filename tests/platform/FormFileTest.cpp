// Text form files: the written format, round trips with every property kind, sub-objects,
// references resolved after the whole form, the stored flag, the loading state, and malformed
// input refused with a read error that frees what the read created.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "support/TestSupport.h"
#include "vcl/FormFile.h"
#include "vcl/SysUtils.h"

namespace {

// Builds small component trees under a form, turns them into text, reads text back into a second
// form and compares the two. Data travels through the property lists: a list ties a property name
// to a getter, which supplies the value to write, and usually to a setter, which takes the value
// read. The fixture registers Gadget and Plain by class so the reader can create them from their
// names. References between components are set once the whole text is read and before Loaded runs,
// and a failed read must leave the form as it was.
enum class TColour : uint8_t { coRed, coGreen, coBlue };

// The innermost of two sub-object levels, reached in the text as Settings.Inner.Label, which makes
// the dotted path go through more than one object.
class TInner : public vcl::TPersistent {
  QV_CLASS(TInner, TPersistent)
 public:
  std::string Label() const { return label_; }
  void SetLabel(const std::string& v) { label_ = v; }
  // Starts from a copy of the parent's list and adds to it, so inherited properties stay included.
  // The function-local static is built on the first call and shared by all instances.
  static const vcl::TPropList& PublishedProperties() {
    static const vcl::TPropList list =
        vcl::TPropList(vcl::TPersistent::PublishedProperties()).String("Label", &TInner::Label, &TInner::SetLabel);
    return list;
  }
  // Virtual, so code holding just a TPersistent reference gets the list of the actual class.
  const vcl::TPropList& Properties() const override { return PublishedProperties(); }

 private:
  // Not empty by default, so the round trip with an empty label fails if the reader skips the
  // value: the copy would then write 'inner'.
  std::string label_ = "inner";
};

// Holds a plain value beside a nested object, so one sub-object covers both Settings.Speed and the
// longer path to Label.
class TSettings : public vcl::TPersistent {
  QV_CLASS(TSettings, TPersistent)
 public:
  int32_t Speed() const { return speed_; }
  void SetSpeed(int32_t v) { speed_ = v; }
  // Hands out a pointer without ownership. Having no setter, the object is filled in place and
  // never replaced by a read.
  TInner* Inner() const { return inner_.get(); }
  static const vcl::TPropList& PublishedProperties() {
    static const vcl::TPropList list = vcl::TPropList(vcl::TPersistent::PublishedProperties())
                                           .Int("Speed", &TSettings::Speed, &TSettings::SetSpeed)
                                           .Object("Inner", &TSettings::Inner);
    return list;
  }
  const vcl::TPropList& Properties() const override { return PublishedProperties(); }

 private:
  // WritesTheTextFormat never sets this and still expects Settings.Speed = 9600, so values left at
  // their default are written too.
  int32_t speed_ = 9600;
  // Created together with its owner, so Inner() is not null and callers use it without a check.
  vcl::Owned<TInner> inner_ = vcl::MakeOwned<TInner>();
};

// One property of every kind.
class Gadget : public vcl::TComponent {
  QV_CLASS(Gadget, TComponent)
 public:
  using TComponent::TComponent;
  int32_t Count() const { return count_; }
  // Besides storing the value, keeps a sample of the loading state at the moment of the call. A
  // test can inspect it afterwards, when loading is long over.
  void SetCount(int32_t v) {
    count_ = v;
    loadingWhenSet = IsLoading();
  }
  uint16_t Port() const { return port_; }
  // The 16-bit parameter could not hold 70000, which would wrap to 4464 (70000 - 65536). The range
  // error must therefore come before this call.
  void SetPort(uint16_t v) { port_ = v; }
  bool Active() const { return active_; }
  void SetActive(bool v) { active_ = v; }
  TColour Colour() const { return colour_; }
  void SetColour(TColour v) { colour_ = v; }
  uint32_t Options() const { return options_; }
  void SetOptions(uint32_t v) { options_ = v; }
  double Ratio() const { return ratio_; }
  void SetRatio(double v) { ratio_ = v; }
  std::string Title() const { return title_; }
  void SetTitle(const std::string& v) { title_ = v; }
  std::string Password() const { return password_; }
  void SetPassword(const std::string& v) { password_ = v; }
  TSettings* Settings() const { return settings_.get(); }
  Gadget* Peer() const { return peer_; }
  // Asks the new peer to report its own destruction to this gadget, which lets Notification clear
  // the pointer. Null is allowed and means no peer.
  void SetPeer(Gadget* v) {
    peer_ = v;
    if (v) v->FreeNotification(this);
  }
  vcl::TComponent* Link() const { return link_; }
  void SetLink(vcl::TComponent* v) { link_ = v; }

  static const vcl::TPropList& PublishedProperties() {
    // The order of the calls is the order of the lines in the text. Names follow the numeric
    // values: coBlue stands third for value 2, and Options 0b101 has bits 0 and 2 set, giving
    // [opA, opC]. NotStored applies to the property just before it, Password, and leaves Title and
    // Settings stored.
    static const vcl::TPropList list =
        vcl::TPropList(vcl::TComponent::PublishedProperties())
            .Int("Count", &Gadget::Count, &Gadget::SetCount)
            .Int("Port", &Gadget::Port, &Gadget::SetPort)
            .Bool("Active", &Gadget::Active, &Gadget::SetActive)
            .Enum("Colour", {"coRed", "coGreen", "coBlue"}, &Gadget::Colour, &Gadget::SetColour)
            .Set("Options", {"opA", "opB", "opC"}, &Gadget::Options, &Gadget::SetOptions)
            .Float("Ratio", &Gadget::Ratio, &Gadget::SetRatio)
            .String("Title", &Gadget::Title, &Gadget::SetTitle)
            .String("Password", &Gadget::Password, &Gadget::SetPassword)
            .NotStored()
            .Object("Settings", &Gadget::Settings)
            .Component("Peer", &Gadget::Peer, &Gadget::SetPeer)
            .Component("Link", &Gadget::Link, &Gadget::SetLink);
    return list;
  }
  const vcl::TPropList& Properties() const override { return PublishedProperties(); }

  // Copies the peer at this moment, which shows whether references were already resolved when
  // Loaded ran. The counter reveals a second call.
  void Loaded() override {
    TComponent::Loaded();
    peerAtLoaded = peer_;
    ++loadedCalls;
  }

  bool loadingWhenSet = false;
  Gadget* peerAtLoaded = nullptr;
  int loadedCalls = 0;

 protected:
  // Drops the pointers to a component that is going away. It compares addresses and does not look
  // inside c, which may be partly destroyed by then.
  void Notification(vcl::TComponent* c, vcl::TOperation op) override {
    TComponent::Notification(c, op);
    if (op == vcl::opRemove && c == peer_) peer_ = nullptr;
    if (op == vcl::opRemove && c == link_) link_ = nullptr;
  }

 private:
  int32_t count_ = 0;
  // Starts at 1 and not 0, so the line Port = 1 in the format test can be told from a zeroed
  // field.
  uint16_t port_ = 1;
  bool active_ = false;
  TColour colour_ = TColour::coRed;
  uint32_t options_ = 0;
  double ratio_ = 0;
  std::string title_;
  std::string password_;
  // Exists as long as the gadget does, so a line such as Settings.Speed always has an object to
  // land in.
  vcl::Owned<TSettings> settings_ = vcl::MakeOwned<TSettings>();
  Gadget* peer_ = nullptr;
  vcl::TComponent* link_ = nullptr;
};

// Adds no properties of its own. It serves as a component that is not a Gadget, for wrong-class
// references and name clashes, and as cheap filler for nesting.
class Plain : public vcl::TComponent {
  QV_CLASS(Plain, TComponent)
 public:
  using TComponent::TComponent;
};

// The root in nearly all tests. It is not registered: the reader fills an instance it is given and
// just checks that the class named in the text matches.
class TestForm : public vcl::TComponent {
  QV_CLASS(TestForm, TComponent)
 public:
  using TComponent::TComponent;
};

// Gives a test its own empty form and short ways to add and find gadgets.
struct FormFile : ::testing::Test {
  // Runs again for every test, as the framework builds a new fixture each time, so RegisterClass
  // is called repeatedly with the same classes.
  FormFile() {
    vcl::RegisterClass<Gadget>();
    vcl::RegisterClass<Plain>();
  }
  vcl::Owned<TestForm> form = MakeForm();
  // Static, so it can initialise the form member and also make further forms inside a test. The
  // fixed name keeps the first line of the text equal between a source and its copy.
  static vcl::Owned<TestForm> MakeForm() {
    auto f = vcl::MakeOwned<TestForm>(nullptr);
    f->SetName("Form1");
    return f;
  }
  // The owner keeps the gadget; the returned pointer is good for as long as the owner, or until
  // the gadget is freed by hand.
  Gadget* Add(vcl::TComponent& owner, const std::string& name) {
    auto* g = vcl::Create<Gadget>(&owner);
    g->SetName(name);
    return g;
  }
  // Returns null both when the name is missing and when it belongs to another class, so one check
  // covers both.
  Gadget* Get(vcl::TComponent& owner, const std::string& name) {
    return dynamic_cast<Gadget*>(owner.FindComponent(name));
  }
};

TEST_F(FormFile, WritesTheTextFormat) {
  auto* g = Add(*form, "G1");
  g->SetCount(-5);
  g->SetActive(true);
  g->SetColour(TColour::coBlue);
  g->SetOptions(0b101);
  g->SetRatio(1.5);
  // A quote inside the text is doubled, while CR and LF close the quoted run and follow as #13#10,
  // so the value stays on one line.
  g->SetTitle("It's\r\ndone");
  g->SetPassword("secret");
  g->Settings()->Inner()->SetLabel("x");
  // A gadget may refer to itself, and on the next line to the root that owns it. Both are written
  // as bare names.
  g->SetPeer(g);
  g->SetLink(form.get());
  // Compared as a whole, so order, indentation and the absence of Password are checked along with
  // the values.
  EXPECT_EQ(vcl::WriteComponentToText(*form),
            "object Form1: TestForm\n"
            "  object G1: Gadget\n"
            "    Count = -5\n"
            "    Port = 1\n"
            "    Active = True\n"
            "    Colour = coBlue\n"
            "    Options = [opA, opC]\n"
            "    Ratio = 1.5\n"
            "    Title = 'It''s'#13#10'done'\n"
            "    Settings.Speed = 9600\n"
            "    Settings.Inner.Label = 'x'\n"
            "    Peer = G1\n"
            "    Link = Form1\n"
            "  end\n"
            "end\n");
}

TEST_F(FormFile, RoundTripKeepsEveryValue) {
  // Changes one aspect of a fresh gadget. The odd string passes its length, 6, because the leading
  // NUL would otherwise end it. The non-ASCII literal is split before "e", since a hex escape
  // would take that letter as a further digit. The two float extremes are the smallest subnormal
  // and the largest finite double.
  struct Case {
    const char* name;
    std::function<void(Gadget&)> set;
  } cases[] = {
      {"extreme integers",
       [](Gadget& g) {
         g.SetCount(std::numeric_limits<int32_t>::min());
         g.SetPort(65535);
       }},
      {"empty and odd strings", [](Gadget& g) { g.SetTitle(std::string("\0\x7f'''\t", 6)); }},
      {"bytes above ASCII", [](Gadget& g) { g.SetTitle("Gr\xc3\xb6\xc3\x9f" "e"); }},
      {"a long string", [](Gadget& g) { g.SetTitle(std::string(5000, 'a') + "'"); }},
      {"floats", [](Gadget& g) { g.SetRatio(0.1); }},
      {"tiny float", [](Gadget& g) { g.SetRatio(-4.9e-324); }},
      {"huge float", [](Gadget& g) { g.SetRatio(1.7976931348623157e308); }},
      {"infinity", [](Gadget& g) { g.SetRatio(-std::numeric_limits<double>::infinity()); }},
      {"every set element", [](Gadget& g) { g.SetOptions(0b111); }},
      {"empty set", [](Gadget& g) { g.SetOptions(0); }},
      {"sub-object values", [](Gadget& g) { g.Settings()->SetSpeed(-1), g.Settings()->Inner()->SetLabel(""); }},
  };
  for (const auto& c : cases) {
    auto source = MakeForm();
    Gadget* g = Add(*source, "G");
    // Created after G, so that Peer points to a component that does not come first.
    Add(*source, "Other");
    c.set(*g);
    g->SetPeer(Get(*source, "Other"));
    std::string text = vcl::WriteComponentToText(*source);

    // The new form has no G, so the reader has to create it through the registered class.
    auto copy = MakeForm();
    vcl::ReadComponentFromText(text, *copy);
    // Covers the stored properties at once, Settings included. A value the writer itself garbles
    // would give the same text twice, which is why the fields are also compared directly below.
    EXPECT_EQ(vcl::WriteComponentToText(*copy), text) << c.name;
    Gadget* read = Get(*copy, "G");
    // Stops here on null, because the checks below dereference the pointer.
    ASSERT_NE(read, nullptr) << c.name;
    EXPECT_EQ(read->Title(), g->Title()) << c.name;
    // Equality treats 0.0 and -0.0 as the same number, so the sign needs a check of its own.
    EXPECT_EQ(std::signbit(read->Ratio()), std::signbit(g->Ratio())) << c.name;
    EXPECT_EQ(read->Ratio(), g->Ratio()) << c.name;
    EXPECT_EQ(read->Peer(), Get(*copy, "Other")) << c.name;
  }
}

TEST_F(FormFile, NotStoredValueIsNotWrittenButStillRead) {
  Add(*form, "G")->SetPassword("secret");
  std::string text = vcl::WriteComponentToText(*form);
  // Looks for the name and then for the value, so the secret may not turn up under another label
  // either.
  EXPECT_EQ(text.find("Password"), std::string::npos);
  EXPECT_EQ(text.find("secret"), std::string::npos);
  auto copy = MakeForm();
  // Written by hand, because the writer would not produce a Password line to read back.
  vcl::ReadComponentFromText("object Form1: TestForm\n object G: Gadget\n Password = 'kept'\n end\nend\n", *copy);
  EXPECT_EQ(Get(*copy, "G")->Password(), "kept");
}

TEST_F(FormFile, ReferencesResolveAfterTheWholeFormAndBeforeLoaded) {
  vcl::ReadComponentFromText(
      "object Form1: TestForm\n"
      "  object A: Gadget\n"
      "    Count = 1\n"
      "    Peer = B\n"  // B comes later in the file
      "    Link = form1\n"
      "  end\n"
      "  object B: Gadget\n"
      "    Peer = nil\n"
      "  end\n"
      "end\n",
      *form);
  Gadget* a = Get(*form, "A");
  Gadget* b = Get(*form, "B");
  // Both pointers are dereferenced below, so the test must stop if either is missing.
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Peer(), b);
  // The text says form1 while the form is called Form1, so references match without regard to
  // case, and the root itself can be a target.
  EXPECT_EQ(a->Link(), form.get());
  EXPECT_EQ(a->peerAtLoaded, b);  // Loaded saw the resolved reference
  EXPECT_EQ(a->loadedCalls, 1);
  // Count = 1 is in the text for this check: its setter ran while the gadget was still loading.
  EXPECT_TRUE(a->loadingWhenSet);
  EXPECT_FALSE(a->IsLoading());
  EXPECT_FALSE(form->IsLoading());
  EXPECT_FALSE(a->ComponentState().Contains(vcl::csReading));
  vcl::Free(b);  // the reference read from the file is a real link
  // Null here means that Notification got opRemove for b; otherwise the pointer would dangle.
  EXPECT_EQ(a->Peer(), nullptr);
}

TEST_F(FormFile, UnnamedOwnedComponentsAreTheOwnersOwnParts) {
  // A component saved on its own, with a part its constructor made: the part is not written, so
  // the form reads back into a new component of the same class.
  struct WithPart : Gadget {
    // Its constructor creates the Plain without a name, and the missing name is what marks it as
    // an internal part.
    QV_CLASS(WithPart, Gadget)
    explicit WithPart(vcl::TComponent* o) : Gadget(o) { vcl::Create<Plain>(this); }
  };
  // The root has no name here either, so the text must be readable without one.
  auto source = vcl::MakeOwned<WithPart>(nullptr);
  source->SetCount(4);
  std::string text = vcl::WriteComponentToText(*source);
  EXPECT_EQ(text.find("Plain"), std::string::npos) << text;
  auto copy = vcl::MakeOwned<WithPart>(nullptr);
  vcl::ReadComponentFromText(text, *copy);
  EXPECT_EQ(copy->Count(), 4);
  // Each constructor makes one part. Had the part been written as well, reading would have added a
  // second.
  EXPECT_EQ(copy->ComponentCount(), 1);
}

TEST_F(FormFile, ReadingReusesComponentsTheRootAlreadyOwns) {
  Gadget* existing = Add(*form, "G");
  // Ends without a line break after the last end, which is accepted.
  vcl::ReadComponentFromText("object Form1: TestForm\n object G: Gadget\n Count = 3\n end\nend", *form);
  EXPECT_EQ(form->ComponentCount(), 1);
  // Checked through the pointer taken before the read, which proves that the same object was
  // filled and not a replacement.
  EXPECT_EQ(existing->Count(), 3);
}

TEST_F(FormFile, AcceptsOtherSpellingsOfTheFormat) {
  // Mixes CRLF with LF and varies the case of keywords, classes, properties and values. Title
  // joins pieces over two lines: 'a', 'b', #$41 (hex 41 is 65, 'A') and #66 ('B') give abAB. $10
  // is hexadecimal 16, and Ratio takes an integer.
  vcl::ReadComponentFromText(
      "OBJECT Form1: testform\r\n"
      "  object G: Gadget\r\n"
      "    Title = 'a' +\r\n      'b'#$41#66\r\n"
      "    Count = $10\r\n"
      "    Active = FALSE\n"
      "    colour = COGREEN\n"
      "    Ratio = 2\n"
      "    Options = [ opb ]\n"
      "    object Nested: Plain\n"
      "    end\n"
      "  end\n"
      "  object Plain\n"
      "  end\n"
      "END",
      *form);
  Gadget* g = Get(*form, "G");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->Title(), "abAB");
  EXPECT_EQ(g->Count(), 16);
  EXPECT_EQ(g->Colour(), TColour::coGreen);
  EXPECT_EQ(g->Ratio(), 2.0);
  // opB is the second name and so bit 1, which gives 0b010.
  EXPECT_EQ(g->Options(), 0b010u);
  EXPECT_NE(form->FindComponent("Nested"), nullptr);  // nested blocks are owned by the root too
  // G, Nested and the block that has a class but no name.
  EXPECT_EQ(form->ComponentCount(), 3);
}

TEST_F(FormFile, MalformedInputIsRefusedWithTheLineAndNothingCreatedStays) {
  // The message needs to be just a part of the error text. Numbers fail at two stages:
  // 99999999999999999999 does not fit 64 bits and is no valid number, while -$8000000000000000 is
  // exactly the lowest 64-bit value and fails later, against the range of Count.
  struct Case {
    const char* name;
    const char* text;
    const char* message;
  } cases[] = {
      {"empty", "", "empty"},
      {"not an object", "end", "Line 1: 'object' expected"},
      {"wrong root class", "object Form1: Gadget\nend", "Line 1: The form is of class Gadget"},
      {"unknown class", "object Form1: TestForm\n object X: NoSuchClass\n end\nend", "Line 2: Class NoSuchClass not found"},
      {"unknown property", "object Form1: TestForm\n object G: Gadget\n  Colur = coRed\n end\nend",
       "Line 3: Error reading G.Colur: Property Colur does not exist"},
      {"unknown sub-property", "object Form1: TestForm\n object G: Gadget\n  Settings.Sped = 1\n end\nend",
       "Property Sped does not exist"},
      {"path through a plain value", "object Form1: TestForm\n object G: Gadget\n  Count.X = 1\n end\nend",
       "Property Count has no sub-properties"},
      {"object given a value", "object Form1: TestForm\n object G: Gadget\n  Settings = 1\n end\nend", "holds an object"},
      {"bad enum", "object Form1: TestForm\n object G: Gadget\n  Colour = coPink\n end\nend", "Invalid property value coPink"},
      {"bool as number", "object Form1: TestForm\n object G: Gadget\n  Active = 1\n end\nend", "Invalid property value"},
      {"string for integer", "object Form1: TestForm\n object G: Gadget\n  Count = '1'\n end\nend", "Invalid property value"},
      {"out of range for the setter", "object Form1: TestForm\n object G: Gadget\n  Port = 70000\n end\nend",
       "Value 70000 out of range"},
      {"too large a number", "object Form1: TestForm\n object G: Gadget\n  Count = 99999999999999999999\n end\nend",
       "Invalid number"},
      {"negative 64-bit hex", "object Form1: TestForm\n object G: Gadget\n  Count = -$8000000000000000\n end\nend",
       "Value -9223372036854775808 out of range"},
      {"bad set element", "object Form1: TestForm\n object G: Gadget\n  Options = [opA, opZ]\n end\nend", "Invalid set element opZ"},
      {"unclosed set", "object Form1: TestForm\n object G: Gadget\n  Options = [opA\n end\nend", "',' or ']' expected"},
      {"unterminated string", "object Form1: TestForm\n object G: Gadget\n  Title = 'abc\n end\nend", "Line 3: Unterminated string"},
      {"bad character code", "object Form1: TestForm\n object G: Gadget\n  Title = #300\n end\nend", "Invalid character code"},
      {"dangling plus", "object Form1: TestForm\n object G: Gadget\n  Title = 'a' +\n end\nend", "String expected after '+'"},
      {"unsupported value", "object Form1: TestForm\n object G: Gadget\n  Title = ('a')\n end\nend", "Unsupported property value '('"},
      {"stray character", "object Form1: TestForm\n @\nend", "Line 2: Unexpected character '@'"},
      {"control character", "object Form1: TestForm\n \x01\nend", "Unexpected character #1"},
      {"missing end", "object Form1: TestForm\n object G: Gadget\n  Count = 1\n", "found"},
      {"missing value", "object Form1: TestForm\n object G: Gadget\n  Count =\n end\nend", "Property value expected"},
      {"missing equals", "object Form1: TestForm\n object G: Gadget\n  Count 1\n end\nend", "'=' expected"},
      {"text after the end", "object Form1: TestForm\nend\nobject X: Gadget\nend", "Line 3: Text after the end"},
      {"missing reference", "object Form1: TestForm\n object G: Gadget\n  Peer = Nobody\n end\nend", "Component Nobody not found"},
      {"reference of the wrong class", "object Form1: TestForm\n object G: Gadget\n  Peer = P\n end\n object P: Plain\n end\nend",
       "P is a Plain"},
      {"dotted reference", "object Form1: TestForm\n object G: Gadget\n  Peer = Other.G\n end\nend", "Invalid property value"},
      {"duplicate names", "object Form1: TestForm\n object G: Gadget\n end\n object G: Gadget\n end\nend", "Line 4: Duplicate component name G"},
      {"name of another class", "object Form1: TestForm\n object Keep: Gadget\n end\nend", "Component Keep is of class Plain"},
      {"bad component name", "object Form1: TestForm\n object 1x: Gadget\n end\nend", "Invalid number"},
      {"bad property name", "object Form1: TestForm\n object G: Gadget\n  Settings..Speed = 1\n end\nend", "Invalid property name"},
  };
  for (const auto& c : cases) {
    auto f = MakeForm();
    // Stands for what the form held before the read. It must survive every failure, and it clashes
    // with the case that declares Keep as a Gadget.
    vcl::Create<Plain>(f.get())->SetName("Keep");
    try {
      vcl::ReadComponentFromText(c.text, *f);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << c.name << ": no error";
    } catch (const vcl::EReadError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
    } catch (const std::exception& e) {
      // Any other exception type counts as a failure of this case, but does not end the test.
      ADD_FAILURE() << c.name << ": wrong exception " << e.what();
    }
    // The one left is Keep. Cases such as a missing reference fail after G was created, so this
    // shows that it was freed.
    EXPECT_EQ(f->ComponentCount(), 1) << c.name;  // what the read created is gone again
    // A flag left set after an error would make later property changes look like part of a load.
    EXPECT_FALSE(f->IsLoading()) << c.name;
    EXPECT_FALSE(f->Components(0)->IsLoading()) << c.name;
  }
}

TEST_F(FormFile, DeepNestingIsRefusedNotOverflowed) {
  std::string text = "object Form1: TestForm\n";
  // The blocks are opened and not closed, so a reader that recursed freely would be 5000 levels
  // deep before it reached the end of the text.
  for (int i = 0; i < 5000; ++i) text += "object Plain\n";
  EXPECT_THROW(vcl::ReadComponentFromText(text, *form), vcl::EReadError);
  // Components made before the refusal are freed as well, not just the last one.
  EXPECT_EQ(form->ComponentCount(), 0);
}

TEST_F(FormFile, ReferencesOutsideTheFormCannotBeWritten) {
  auto* g = Add(*form, "G");
  // Lives on the stack and goes before the fixture's form. Stranger's destruction can therefore
  // still notify g, which is alive.
  TestForm elsewhere(nullptr);
  Gadget* stranger = Add(elsewhere, "Stranger");
  g->SetPeer(stranger);
  EXPECT_THROW(vcl::WriteComponentToText(*form), vcl::EWriteError);
  // Belongs to the right form this time, but has no name that the text could refer to.
  Gadget* unnamed = vcl::Create<Gadget>(form.get());
  g->SetPeer(unnamed);
  EXPECT_THROW(vcl::WriteComponentToText(*form), vcl::EWriteError);
  g->SetPeer(nullptr);
  // A null reference is written out as nil. The success also shows that the two failed writes did
  // no lasting harm.
  EXPECT_NE(vcl::WriteComponentToText(*form).find("Peer = nil"), std::string::npos);
}

TEST_F(FormFile, SavesAndLoadsFiles) {
  qvtest::TempDir dir;
  Add(*form, "G")->SetTitle("on disk");
  vcl::SaveComponentToFile(dir.File("form.txt"), *form);
  auto copy = MakeForm();
  vcl::LoadComponentFromFile(dir.File("form.txt"), *copy);
  EXPECT_EQ(Get(*copy, "G")->Title(), "on disk");
  // Opening fails with its own exception class, so callers can tell a missing file from a
  // malformed one.
  EXPECT_THROW(vcl::LoadComponentFromFile(dir.File("missing.txt"), *copy), vcl::EFOpenError);
  // Saving does not create missing folders.
  EXPECT_THROW(vcl::SaveComponentToFile(dir.File("no/such/dir/form.txt"), *copy), vcl::EFCreateError);
}

}  // namespace
