// Object model: class references, Assign, component ownership, notifications, the class
// registry and the palette.
#include "vcl/Classes.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "vcl/SysUtils.h"

namespace vcl {

// Keeps the tree of components, where an owner lists its children and frees them, and tells
// related components when one comes or goes. Free first calls BeforeDestruction, which marks the
// subtree as being destroyed, sends the removal notices and leaves the owner; the destructor then
// frees the children. Insertion happens in the constructor, but its notice waits for
// AfterConstruction. Apart from the tree, a registry maps upper-cased class names to factories and
// a palette lists classes by page, both changed under one mutex. Class identity is the address of
// the TClass object, not its name.
bool TClass::InheritsFrom(const TClass& other) const {
  for (const TClass* c = this; c; c = c->Parent)
    if (c == &other) return true;
  return false;
}

bool TObject::ClassNameIs(const std::string& name) const { return SameText(ClassName(), name); }

// BeforeDestruction runs ahead of delete because derived parts are already gone by the time a base
// destructor runs.
void Free(TObject* object) {
  if (!object) return;
  object->BeforeDestruction();
  delete object;
}

// Case is ignored and the first match wins; the pointer refers into this list.
const TPropInfo* TPropList::Find(const std::string& name) const {
  for (const auto& p : items_)
    if (SameText(p.Name, name)) return &p;
  return nullptr;
}

// --- TPersistent ----------------------------------------------------------------------------

const TPropList& TPersistent::PublishedProperties() {
  static const TPropList list;
  return list;
}

// The source does the copying, through its AssignTo. If that is not overridden, the base version
// throws, so an unsupported pair ends in EConvertError.
void TPersistent::Assign(const TPersistent* Source) {
  if (Source) {
    Source->AssignTo(this);
    return;
  }
  throw EConvertError("Cannot assign a nil to a " + ClassName());
}

void TPersistent::AssignTo(TPersistent* Dest) const {
  throw EConvertError("Cannot assign a " + ClassName() + " to a " + (Dest ? Dest->ClassName() : "nil"));
}

// --- TComponent -----------------------------------------------------------------------------

const TPropList& TComponent::PublishedProperties() {
  // The name is written in the object header of a form file, not as a property line.
  static const TPropList list =
      TPropList(TPersistent::PublishedProperties()).String("Name", &TComponent::Name, &TComponent::SetName).NotStored();
  return list;
}

TComponent::TComponent(TComponent* AOwner) {
  // constructed_ is set only in AfterConstruction, so this insertion leaves its notice pending.
  if (AOwner) AOwner->InsertComponent(this);
}

TComponent::~TComponent() {
  // Reached through Free normally; a plain delete still leaves nothing dangling.
  if (!removalNotified_) {
    Destroying();
    NotifyRemoval();
  }
  DestroyComponents();
}

void TComponent::AfterConstruction() {
  TPersistent::AfterConstruction();
  constructed_ = true;
  // Nobody is told of a component before it is whole.
  if (insertNoticePending_) {
    insertNoticePending_ = false;
    // The owner may have let go of this component since the insertion, hence the test.
    if (owner_) owner_->NotifyInserted(this);
  }
}

void TComponent::BeforeDestruction() {
  Destroying();
  NotifyRemoval();
}

void TComponent::Destroying() {
  // Ends repeated walks: when an owner has marked its subtree, the later Free of each child
  // returns here at once.
  if (state_.Contains(csDestroying)) return;
  state_.Include(csDestroying);
  for (auto* c : components_) c->Destroying();
}

// Removal notices go out while every part of this object is still alive.
void TComponent::NotifyRemoval() {
  if (removalNotified_) return;
  // Set before any notice goes out, so a handler that leads back here, or the destructor later,
  // does not send them again.
  removalNotified_ = true;
  // The list is read anew each round because a handler may change it. Both halves of the link are
  // gone before the call, so the other side keeps no pointer to this object.
  while (!freeNotifies_.empty()) {
    TComponent* other = freeNotifies_.back();
    freeNotifies_.pop_back();
    std::erase(other->freeNotifies_, this);
    other->Notification(this, opRemove);
  }
  // RemoveComponent tells the owner and siblings too, so a sibling that also had a free
  // notification link gets opRemove twice; handlers must accept the repeat.
  if (owner_) owner_->RemoveComponent(this);
}

// Frees the newest child first. Each is detached beforehand, so its siblings hear of the removal
// while it is still whole, and its own NotifyRemoval finds no owner to call.
void TComponent::DestroyComponents() {
  while (!components_.empty()) {
    TComponent* child = components_.back();
    RemoveComponent(child);
    Free(child);
  }
}

TComponent* TComponent::Components(int index) const {
  if (index < 0 || index >= ComponentCount()) throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return components_[static_cast<size_t>(index)];
}

// The position in the owner's list, -1 without an owner; it shifts when an earlier sibling leaves.
int TComponent::ComponentIndex() const {
  if (!owner_) return -1;
  auto& list = owner_->components_;
  auto it = std::find(list.begin(), list.end(), this);
  return it == list.end() ? -1 : static_cast<int>(it - list.begin());
}

TComponent* TComponent::FindComponent(const std::string& name) const {
  // Unnamed components are allowed in any number, so an empty name matches none of them.
  if (name.empty()) return nullptr;
  for (auto* c : components_)
    if (SameText(c->name_, name)) return c;
  return nullptr;
}

namespace {
// A name a form file can carry: a letter or '_', then letters, digits or '_'.
bool IsValidIdent(const std::string& name) {
  if (name.empty()) return false;
  auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(name[0])) return false;
  for (char c : name)
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}
}  // namespace

void TComponent::SetName(const std::string& name) {
  if (name == name_) return;
  if (!name.empty() && !IsValidIdent(name)) throw EComponentError("'" + name + "' is not a valid component name");
  if (owner_ && !name.empty()) {
    TComponent* other = owner_->FindComponent(name);
    // The search ignores case, so changing "button1" to "Button1" finds this component itself,
    // which is no clash.
    if (other && other != this) throw EComponentError("A component named " + name + " already exists");
  }
  name_ = name;
}

// Passed down to the whole subtree, unlike the loading, reading and writing flags below, which
// touch this component alone.
void TComponent::SetDesigning(bool value) {
  if (value)
    state_.Include(csDesigning);
  else
    state_.Exclude(csDesigning);
  for (auto* c : components_) c->SetDesigning(value);
}

void TComponent::SetLoading(bool value) {
  if (value)
    state_.Include(csLoading);
  else
    state_.Exclude(csLoading);
}

void TComponent::SetReading(bool value) {
  if (value)
    state_.Include(csReading);
  else
    state_.Exclude(csReading);
}

void TComponent::SetWriting(bool value) {
  if (value)
    state_.Include(csWriting);
  else
    state_.Exclude(csWriting);
}

// The link is entered on both sides, so whichever component goes first tells the other. Duplicates
// are skipped, giving one notice per link.
void TComponent::FreeNotification(TComponent* AComponent) {
  if (!AComponent || AComponent == this) return;
  if (std::find(freeNotifies_.begin(), freeNotifies_.end(), AComponent) == freeNotifies_.end())
    freeNotifies_.push_back(AComponent);
  if (std::find(AComponent->freeNotifies_.begin(), AComponent->freeNotifies_.end(), this) ==
      AComponent->freeNotifies_.end())
    AComponent->freeNotifies_.push_back(this);
}

void TComponent::RemoveFreeNotification(TComponent* AComponent) {
  if (!AComponent) return;
  std::erase(freeNotifies_, AComponent);
  std::erase(AComponent->freeNotifies_, this);
}

void TComponent::InsertComponent(TComponent* AComponent) {
  if (!AComponent || AComponent->owner_ == this) return;
  // A component has one owner at most; moving it sends opRemove around the old owner before
  // opInsert around the new one.
  if (AComponent->owner_) AComponent->owner_->RemoveComponent(AComponent);
  components_.push_back(AComponent);
  AComponent->owner_ = this;
  // The designer state comes from the owner at insertion, so constructors already see it.
  if (state_.Contains(csDesigning)) AComponent->SetDesigning(true);
  if (AComponent->constructed_)
    NotifyInserted(AComponent);
  else
    AComponent->insertNoticePending_ = true;  // sent by its AfterConstruction
}

void TComponent::NotifyInserted(TComponent* AComponent) {
  Notification(AComponent, opInsert);
  // A copy is walked because a handler may insert or remove components, which would invalidate
  // iterators into components_.
  std::vector<TComponent*> siblings = components_;
  for (auto* sibling : siblings)
    if (sibling != AComponent) sibling->Notification(AComponent, opInsert);
}

// Detaches without destroying: afterwards nobody here frees the component. One that is not in the
// list is ignored. The list and owner_ are updated before the notices, so handlers see the
// finished state. Free notification links stay in place.
void TComponent::RemoveComponent(TComponent* AComponent) {
  auto it = std::find(components_.begin(), components_.end(), AComponent);
  if (it == components_.end()) return;
  components_.erase(it);
  AComponent->owner_ = nullptr;
  Notification(AComponent, opRemove);
  std::vector<TComponent*> siblings = components_;
  for (auto* sibling : siblings) sibling->Notification(AComponent, opRemove);
}

void TComponent::Loaded() { state_.Exclude(csLoading); }

void TComponent::Notification(TComponent* AComponent, TOperation Operation) {
  // A component that links to another without free notification still hears of its removal
  // through the common owner; nothing to do here by default.
}

// --- Class registry and palette ---------------------------------------------------------------

namespace {

struct ClassEntry {
  const TClass* cls;
  TComponentFactory factory;
};

// Not recursive: Classes and Palette take no lock themselves, and a holder must not call the
// registry functions that do.
std::mutex gRegistryMutex;
// A function-local static is built at first use, so registrations from static initializers
// elsewhere find the map ready whatever the order.
std::map<std::string, ClassEntry>& Classes() {
  static std::map<std::string, ClassEntry> classes;
  return classes;
}
std::vector<TPaletteEntry>& Palette() {
  static std::vector<TPaletteEntry> palette;
  return palette;
}

}  // namespace

void RegisterClass(const TClass& cls, TComponentFactory factory) {
  std::lock_guard lock(gRegistryMutex);
  // A later registration under the same name, ignoring case, replaces the earlier one. The address
  // of cls is stored, so it must outlive the entry.
  Classes()[UpperCase(cls.Name)] = ClassEntry{&cls, std::move(factory)};
}

void RegisterClass(const TClass& cls) {
  if (!cls.NewInstance) throw EInvalidOperation(std::string("Class ") + cls.Name + " cannot be created by name");
  RegisterClass(cls, cls.NewInstance);
}

void UnregisterClass(const TClass& cls) {
  std::lock_guard lock(gRegistryMutex);
  auto it = Classes().find(UpperCase(cls.Name));
  // The address is compared as well, so a class whose name another has since taken over does not
  // remove the newer entry.
  if (it != Classes().end() && it->second.cls == &cls) Classes().erase(it);
}

// Returns a copy, so the factory runs after the lock is released and may itself use the registry.
// An unknown name gives an empty function, to be tested before calling.
TComponentFactory FindClassFactory(const std::string& className) {
  std::lock_guard lock(gRegistryMutex);
  auto it = Classes().find(UpperCase(className));
  return it == Classes().end() ? TComponentFactory{} : it->second.factory;
}

const TClass* FindClass(const std::string& className) {
  std::lock_guard lock(gRegistryMutex);
  auto it = Classes().find(UpperCase(className));
  return it == Classes().end() ? nullptr : it->second.cls;
}

void RegisterComponents(const std::string& page, std::initializer_list<const TClass*> classes) {
  std::lock_guard lock(gRegistryMutex);
  for (const TClass* cls : classes) {
    if (!cls) continue;
    auto& palette = Palette();
    // A class may stand on several pages, but once on each.
    bool present = std::any_of(palette.begin(), palette.end(),
                               [&](const TPaletteEntry& e) { return e.Class == cls && e.Page == page; });
    if (!present) palette.push_back(TPaletteEntry{page, cls});
    auto key = UpperCase(cls->Name);
    // Unlike RegisterClass, this keeps an entry already under that name. A class without
    // NewInstance gets its palette place only.
    if (cls->NewInstance && !Classes().count(key)) Classes()[key] = ClassEntry{cls, cls->NewInstance};
  }
}

const std::vector<TPaletteEntry>& RegisteredComponents() { return Palette(); }

// Only the palette is emptied; the classes can still be found by name.
void ClearRegisteredComponents() {
  std::lock_guard lock(gRegistryMutex);
  Palette().clear();
}

}  // namespace vcl
