// The component model: class names on the class created, the destruction order (csDestroying and
// removal notices before derived destructors, owned components after them), free notification,
// insertion notices, names and the class registry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vcl/Classes.h"
#include "vcl/SysUtils.h"

namespace {

// Records every notification it gets, with what the other component looked like then.
class Watcher : public vcl::TComponent {
  QV_CLASS(Watcher, TComponent)
 public:
  using TComponent::TComponent;
  struct Seen {
    vcl::TComponent* who;
    vcl::TOperation op;
    std::string className;
    bool destroying;
  };
  std::vector<Seen> seen;
  vcl::TComponent* link = nullptr;
  void SetLink(vcl::TComponent* c) {
    link = c;
    if (c) c->FreeNotification(this);
  }

 protected:
  void Notification(vcl::TComponent* c, vcl::TOperation op) override {
    TComponent::Notification(c, op);
    seen.push_back({c, op, c->ClassName(), c->IsDestroying()});
    if (op == vcl::opRemove && c == link) link = nullptr;
  }
};

// A component whose own parts live until its destructor: notices must arrive before that.
class Part : public vcl::TComponent {
  QV_CLASS(Part, TComponent)
 public:
  using TComponent::TComponent;
  ~Part() override { alive = false; }
  bool alive = true;
};

class SpecialPart : public Part {
  QV_CLASS(SpecialPart, Part)
 public:
  using Part::Part;
};

TEST(Component, ClassNameIsTestedOnTheClassCreated) {
  auto p = vcl::MakeOwned<SpecialPart>(nullptr);
  vcl::TObject* base = p.get();
  EXPECT_EQ(base->ClassName(), "SpecialPart");
  EXPECT_TRUE(base->ClassNameIs("specialpart"));
  EXPECT_FALSE(base->ClassNameIs("Part"));
  EXPECT_TRUE(base->InheritsFrom(Part::StaticClass()));
  EXPECT_TRUE(base->InheritsFrom(vcl::TComponent::StaticClass()));
  EXPECT_FALSE(vcl::MakeOwned<Part>(nullptr)->InheritsFrom(SpecialPart::StaticClass()));
}

TEST(Component, RemovalNoticesComeWhileTheComponentIsWholeAndDestroying) {
  vcl::TComponent form(nullptr);
  auto* sibling = vcl::Create<Watcher>(&form);
  auto* part = vcl::Create<Part>(&form);
  vcl::TComponent elsewhere(nullptr);
  auto* linked = vcl::Create<Watcher>(&elsewhere);
  linked->SetLink(part);
  sibling->seen.clear();
  vcl::Free(part);
  ASSERT_EQ(sibling->seen.size(), 1u);
  EXPECT_EQ(sibling->seen[0].op, vcl::opRemove);
  EXPECT_TRUE(sibling->seen[0].destroying);
  EXPECT_EQ(sibling->seen[0].className, "Part");  // not yet torn down to the base class
  ASSERT_EQ(linked->seen.size(), 1u);
  EXPECT_TRUE(linked->seen[0].destroying);
  EXPECT_EQ(linked->link, nullptr);  // free notification cleared the cross-owner link
  EXPECT_EQ(form.ComponentCount(), 1);
}

TEST(Component, FreeNotificationWorksFromEitherSide) {
  auto a = vcl::MakeOwned<Watcher>(nullptr);
  auto* b = vcl::Create<Watcher>(nullptr);
  a->SetLink(b);
  b->SetLink(a.get());
  vcl::Free(a.release());  // b hears of it and forgets a
  EXPECT_EQ(b->link, nullptr);
  vcl::Free(b);  // nothing left pointing at the freed a (the sanitizer would tell)
}

TEST(Component, OwnedComponentsAreFreedAfterTheOwnersDestructorInReverseOrder) {
  static std::vector<std::string> order;
  order.clear();
  struct Child : vcl::TComponent {
    Child(vcl::TComponent* o, std::string n) : TComponent(o), tag(std::move(n)) {}
    ~Child() override { order.push_back(tag); }
    std::string tag;
  };
  struct Owner : vcl::TComponent {
    using TComponent::TComponent;
    Child* first = nullptr;
    ~Owner() override {
      // Its own components are still there for the destructor to use.
      order.push_back("owner sees " + first->tag + (first->IsDestroying() ? " destroying" : ""));
    }
  };
  auto* owner = vcl::Create<Owner>(nullptr);
  owner->first = vcl::Create<Child>(owner, "a");
  vcl::Create<Child>(owner, "b");
  auto* freedEarly = vcl::Create<Child>(owner, "c");
  vcl::Free(freedEarly);  // leaves the owner's list
  EXPECT_EQ(owner->ComponentCount(), 2);
  vcl::Free(owner);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "owner sees a destroying", "b", "a"}));
}

TEST(Component, InsertionNoticeComesOnceTheNewComponentIsWhole) {
  vcl::TComponent form(nullptr);
  auto* watcher = vcl::Create<Watcher>(&form);
  vcl::Create<SpecialPart>(&form);
  ASSERT_EQ(watcher->seen.size(), 1u);
  EXPECT_EQ(watcher->seen[0].op, vcl::opInsert);
  EXPECT_EQ(watcher->seen[0].className, "SpecialPart");
}

TEST(Component, DesigningComesFromTheOwnerBeforeTheConstructorBody) {
  struct Probe : vcl::TComponent {
    explicit Probe(vcl::TComponent* o) : TComponent(o), designingInConstructor(IsDesigning()) {}
    bool designingInConstructor;
  };
  vcl::TComponent form(nullptr);
  form.SetDesigning(true);
  EXPECT_TRUE(vcl::Create<Probe>(&form)->designingInConstructor);
}

TEST(Component, NamesAreIdentifiersUniqueWithinTheOwner) {
  vcl::TComponent form(nullptr);
  auto* a = vcl::Create<Part>(&form);
  auto* b = vcl::Create<Part>(&form);
  a->SetName("Port1");
  EXPECT_EQ(form.FindComponent("PORT1"), a);
  EXPECT_THROW(b->SetName("port1"), vcl::EComponentError);
  for (const char* bad : {"1abc", "a b", "a.b", "x-y", "a:b"})
    EXPECT_THROW(b->SetName(bad), vcl::EComponentError) << bad;
  a->SetName("port1");  // a new spelling of its own name is fine
  b->SetName("_Port2");
  EXPECT_EQ(b->Name(), "_Port2");
  b->SetName("");
  EXPECT_EQ(form.FindComponent(""), nullptr);
}

TEST(Component, PaletteClassesCanBeCreatedByName) {
  struct Abstract : vcl::TComponent {
    QV_CLASS(Abstract, TComponent)
    using TComponent::TComponent;
    virtual void Pure() = 0;
  };
  EXPECT_EQ(Abstract::StaticClass().NewInstance, nullptr);
  ASSERT_NE(Part::StaticClass().NewInstance, nullptr);
  vcl::RegisterComponents("Test page", {&Part::StaticClass()});
  auto factory = vcl::FindClassFactory("part");
  ASSERT_TRUE(factory);
  vcl::TComponent form(nullptr);
  vcl::TComponent* made = factory(&form);
  EXPECT_TRUE(made->ClassNameIs("Part"));
  EXPECT_EQ(made->Owner(), &form);
  EXPECT_THROW(vcl::RegisterClass(Abstract::StaticClass()), vcl::EInvalidOperation);
  vcl::UnregisterClass(Part::StaticClass());
  EXPECT_FALSE(vcl::FindClassFactory("Part"));
  vcl::ClearRegisteredComponents();
}

TEST(Component, AssignWithoutSupportRaisesConvertError) {
  auto a = vcl::MakeOwned<Part>(nullptr);
  auto b = vcl::MakeOwned<Part>(nullptr);
  EXPECT_THROW(a->Assign(b.get()), vcl::EConvertError);
  EXPECT_THROW(a->Assign(nullptr), vcl::EConvertError);
}

}  // namespace
