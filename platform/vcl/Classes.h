// Class-library object model: TObject with class references, TPersistent with Assign and a table
// of published properties, TComponent with owner, component list, state and notifications.
// Objects are made in two phases (Create<T>: construct, then AfterConstruction) and destroyed
// through Free, which marks csDestroying and sends removal notices before any derived destructor
// body runs.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace vcl {

class TObject;
class TPersistent;
class TComponent;

// A class reference: name, parent and, for a component class that can be made from an owner
// alone, its virtual constructor (a form file names classes; RegisterComponents registers them).
struct TClass {
  const char* Name;
  const TClass* Parent;
  TComponent* (*NewInstance)(TComponent* owner) = nullptr;  // Create<Class>(owner), or null
  bool InheritsFrom(const TClass& other) const;
};

namespace detail {
// The NewInstance of class T: set for a concrete TComponent descendant constructible from an owner.
template <class T>
auto NewInstanceOf() -> TComponent* (*)(TComponent*);
}  // namespace detail

// Declares the class reference of a class; put it first in the class body.
#define QV_CLASS(Self, Parent)                                                                   \
 public:                                                                                         \
  static const ::vcl::TClass& StaticClass() {                                                    \
    static const ::vcl::TClass cls{#Self, &Parent::StaticClass(), ::vcl::detail::NewInstanceOf<Self>()}; \
    return cls;                                                                                  \
  }                                                                                              \
  const ::vcl::TClass& ClassType() const override { return StaticClass(); }

// The plain event of the class library: who fired it.
using TNotifyEvent = std::function<void(TObject* Sender)>;

class TObject {
 public:
  virtual ~TObject() = default;
  static const TClass& StaticClass() {
    static const TClass cls{"TObject", nullptr};
    return cls;
  }
  virtual const TClass& ClassType() const { return StaticClass(); }
  std::string ClassName() const { return ClassType().Name; }
  // ASCII case-insensitive, on the class of the object actually created.
  bool ClassNameIs(const std::string& name) const;
  bool InheritsFrom(const TClass& cls) const { return ClassType().InheritsFrom(cls); }

  // Run by Create<T> once the most derived constructor has finished, and by Free before delete.
  virtual void AfterConstruction() {}
  virtual void BeforeDestruction() {}
};

// Creates an object in two phases, so AfterConstruction sees the final class.
template <class T, class... Args>
T* Create(Args&&... args) {
  T* object = new T(std::forward<Args>(args)...);
  try {
    object->AfterConstruction();
  } catch (...) {
    delete object;
    throw;
  }
  return object;
}

// Destroys an object made with Create: BeforeDestruction, then delete. Null is ignored.
void Free(TObject* object);

template <class T>
void FreeAndNil(T*& object) {
  T* doomed = object;
  object = nullptr;
  Free(doomed);
}

struct FreeDeleter {
  void operator()(TObject* object) const { Free(object); }
};
template <class T>
using Owned = std::unique_ptr<T, FreeDeleter>;

template <class T, class... Args>
Owned<T> MakeOwned(Args&&... args) {
  return Owned<T>(Create<T>(std::forward<Args>(args)...));
}

// ---------------------------------------------------------------------------------------------
// Published properties

enum class TPropKind { Integer, Bool, Enum, Set, Float, String, Object, Component };

// One published property: how to read and write it as a value of its kind. Ordinal kinds
// (Integer, Bool, Enum, Set) use GetOrd/SetOrd; a set is a bit mask over EnumNames.
struct TPropInfo {
  std::string Name;
  TPropKind Kind = TPropKind::Integer;
  std::vector<std::string> EnumNames;
  std::function<int64_t(TPersistent&)> GetOrd;
  std::function<void(TPersistent&, int64_t)> SetOrd;
  std::function<double(TPersistent&)> GetFloat;
  std::function<void(TPersistent&, double)> SetFloat;
  std::function<std::string(TPersistent&)> GetStr;
  std::function<void(TPersistent&, const std::string&)> SetStr;
  std::function<TPersistent*(TPersistent&)> GetObject;  // an owned sub-object, streamed in place
  std::function<TComponent*(TPersistent&)> GetComponent;
  std::function<void(TPersistent&, TComponent*)> SetComponent;
  std::function<bool(TComponent*)> Accepts;  // a component reference: is this of the right class
  std::function<bool(TPersistent&)> Stored;  // empty: always written
  // The values an ordinal property's setter can take (the setter's parameter type; for an
  // enumeration its names; for a set the masks over its names).
  int64_t MinOrd = std::numeric_limits<int64_t>::min();
  int64_t MaxOrd = std::numeric_limits<int64_t>::max();
};

// The ordered property table of one class, parent's rows first. Built with the helpers below:
//   static TPropList list = TPropList(Parent::PublishedProperties())
//       .Int("Port", &Self::Port, &Self::SetPort)
//       .Enum("BaudRate", {"br110", ...}, &Self::BaudRate, &Self::SetBaudRate);
class TPropList {
 public:
  TPropList() = default;
  // Start from the parent class's rows by copying its list: TPropList(Parent::PublishedProperties()).

  template <class C, class R, class A, class SR>
  TPropList& Int(const char* name, R (C::*get)() const, SR (C::*set)(A)) {
    return AddOrd(name, TPropKind::Integer, {}, get, set);
  }
  template <class C, class A, class SR>
  TPropList& Bool(const char* name, bool (C::*get)() const, SR (C::*set)(A)) {
    return AddOrd(name, TPropKind::Bool, {}, get, set);
  }
  template <class C, class R, class A, class SR>
  TPropList& Enum(const char* name, std::vector<std::string> names, R (C::*get)() const, SR (C::*set)(A)) {
    return AddOrd(name, TPropKind::Enum, std::move(names), get, set);
  }
  // A set property; the getter and setter work on a bit mask (bit n = EnumNames[n]).
  template <class C, class R, class A, class SR>
  TPropList& Set(const char* name, std::vector<std::string> names, R (C::*get)() const, SR (C::*set)(A)) {
    return AddOrd(name, TPropKind::Set, std::move(names), get, set);
  }
  template <class C, class R, class A, class SR>
  TPropList& Float(const char* name, R (C::*get)() const, SR (C::*set)(A)) {
    TPropInfo p;
    p.Name = name;
    p.Kind = TPropKind::Float;
    p.GetFloat = [get](TPersistent& o) { return static_cast<double>((static_cast<C&>(o).*get)()); };
    p.SetFloat = [set](TPersistent& o, double v) { (static_cast<C&>(o).*set)(static_cast<std::decay_t<A>>(v)); };
    return Add(std::move(p));
  }
  template <class C, class R, class A, class SR>
  TPropList& String(const char* name, R (C::*get)() const, SR (C::*set)(A)) {
    TPropInfo p;
    p.Name = name;
    p.Kind = TPropKind::String;
    p.GetStr = [get](TPersistent& o) { return std::string((static_cast<C&>(o).*get)()); };
    p.SetStr = [set](TPersistent& o, const std::string& v) { (static_cast<C&>(o).*set)(v); };
    return Add(std::move(p));
  }
  // An owned sub-object (ManualSettings, BufferIn...): its own properties are streamed in place.
  template <class C, class R>
  TPropList& Object(const char* name, R* (C::*get)() const) {
    TPropInfo p;
    p.Name = name;
    p.Kind = TPropKind::Object;
    p.GetObject = [get](TPersistent& o) -> TPersistent* { return (static_cast<C&>(o).*get)(); };
    return Add(std::move(p));
  }
  // A reference to another component, written by name and resolved after a whole form is read.
  template <class C, class R, class A, class SR>
  TPropList& Component(const char* name, R* (C::*get)() const, SR (C::*set)(A*)) {
    TPropInfo p;
    p.Name = name;
    p.Kind = TPropKind::Component;
    p.GetComponent = [get](TPersistent& o) -> TComponent* { return (static_cast<C&>(o).*get)(); };
    p.SetComponent = [set](TPersistent& o, TComponent* v) {
      (static_cast<C&>(o).*set)(dynamic_cast<A*>(v));
    };
    p.Accepts = [](TComponent* v) { return v == nullptr || dynamic_cast<A*>(v) != nullptr; };
    return Add(std::move(p));
  }
  // Marks the last added property as not written (it is still read).
  TPropList& NotStored() {
    items_.back().Stored = [](TPersistent&) { return false; };
    return *this;
  }

  TPropList& Add(TPropInfo info) {
    items_.push_back(std::move(info));
    return *this;
  }
  const std::vector<TPropInfo>& Items() const { return items_; }
  const TPropInfo* Find(const std::string& name) const;

 private:
  template <class C, class R, class A, class SR>
  TPropList& AddOrd(const char* name, TPropKind kind, std::vector<std::string> names, R (C::*get)() const,
                    SR (C::*set)(A)) {
    TPropInfo p;
    p.Name = name;
    p.Kind = kind;
    p.EnumNames = std::move(names);
    p.GetOrd = [get](TPersistent& o) { return static_cast<int64_t>((static_cast<C&>(o).*get)()); };
    p.SetOrd = [set](TPersistent& o, int64_t v) { (static_cast<C&>(o).*set)(static_cast<std::decay_t<A>>(v)); };
    using V = std::decay_t<A>;
    if (kind == TPropKind::Bool) {
      p.MinOrd = 0, p.MaxOrd = 1;
    } else if (kind == TPropKind::Enum) {
      p.MinOrd = 0, p.MaxOrd = static_cast<int64_t>(p.EnumNames.size()) - 1;
    } else if (kind == TPropKind::Set) {
      p.MinOrd = 0;
      p.MaxOrd = p.EnumNames.size() >= 63 ? std::numeric_limits<int64_t>::max()
                                          : (int64_t{1} << p.EnumNames.size()) - 1;
    } else if constexpr (std::is_integral_v<V> && !std::is_same_v<V, bool>) {
      p.MinOrd = static_cast<int64_t>(std::numeric_limits<V>::min());
      if constexpr (!(std::is_unsigned_v<V> && sizeof(V) >= sizeof(int64_t)))
        p.MaxOrd = static_cast<int64_t>(std::numeric_limits<V>::max());
    }
    return Add(std::move(p));
  }

  std::vector<TPropInfo> items_;
};

class TPersistent : public TObject {
  QV_CLASS(TPersistent, TObject)
 public:
  // Copies Source into this object. The default asks Source to AssignTo this, and raises
  // EConvertError "Cannot assign a X to a Y" when neither knows how.
  virtual void Assign(const TPersistent* Source);
  // The published properties of this object's class, in order.
  virtual const TPropList& Properties() const { return PublishedProperties(); }
  static const TPropList& PublishedProperties();

 protected:
  virtual void AssignTo(TPersistent* Dest) const;
};

// ---------------------------------------------------------------------------------------------
// Components

enum class TComponentStateFlag : uint8_t { csLoading, csReading, csWriting, csDestroying, csDesigning };
using enum TComponentStateFlag;

// A small set of TComponentStateFlag.
class TComponentState {
 public:
  bool Contains(TComponentStateFlag f) const { return bits_ & Bit(f); }
  void Include(TComponentStateFlag f) { bits_ |= Bit(f); }
  void Exclude(TComponentStateFlag f) { bits_ &= ~Bit(f); }

 private:
  static uint32_t Bit(TComponentStateFlag f) { return 1u << static_cast<uint32_t>(f); }
  uint32_t bits_ = 0;
};

enum class TOperation : uint8_t { opInsert, opRemove };
using enum TOperation;

class TComponent : public TPersistent {
  QV_CLASS(TComponent, TPersistent)
 public:
  explicit TComponent(TComponent* AOwner);
  ~TComponent() override;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return owner_; }
  int ComponentCount() const { return static_cast<int>(components_.size()); }
  // EListError for an index outside 0 .. ComponentCount - 1.
  TComponent* Components(int index) const;
  int ComponentIndex() const;
  TComponent* FindComponent(const std::string& name) const;

  const std::string& Name() const { return name_; }
  void SetName(const std::string& name);

  const TComponentState& ComponentState() const { return state_; }
  bool IsDestroying() const { return state_.Contains(csDestroying); }
  bool IsDesigning() const { return state_.Contains(csDesigning); }
  bool IsLoading() const { return state_.Contains(csLoading); }
  // Marks this component and the components it owns as being in the form designer.
  void SetDesigning(bool value);
  void SetLoading(bool value);
  // csReading / csWriting while a form file is read or written.
  void SetReading(bool value);
  void SetWriting(bool value);

  // Links this component and AComponent, across owners: whichever is destroyed first tells the
  // other (Notification opRemove) while it is still whole, so the other can clear its reference.
  void FreeNotification(TComponent* AComponent);
  void RemoveFreeNotification(TComponent* AComponent);

  // Ownership transfer: the class library's InsertComponent/RemoveComponent.
  void InsertComponent(TComponent* AComponent);
  void RemoveComponent(TComponent* AComponent);

  // Called after all properties of a form were read and its references resolved; clears
  // csLoading. Overrides call the inherited one.
  virtual void Loaded();

  // Sends the insertion notices held back while the component was being constructed.
  void AfterConstruction() override;
  // Marks csDestroying (here and in every owned component) and sends the removal notices before
  // any derived destructor runs. Owned components are freed after the derived destructors, by
  // ~TComponent, so a destructor may still use what its component owns.
  void BeforeDestruction() override;

  static const TPropList& PublishedProperties();
  const TPropList& Properties() const override { return PublishedProperties(); }

 protected:
  // Told when a component is inserted into or removed from this component's owner, or when a
  // component this one asked for free notification is destroyed.
  virtual void Notification(TComponent* AComponent, TOperation Operation);

 private:
  void Destroying();
  void NotifyRemoval();
  void DestroyComponents();
  void NotifyInserted(TComponent* AComponent);

  TComponent* owner_ = nullptr;
  std::vector<TComponent*> components_;     // owned, in insertion order
  std::vector<TComponent*> freeNotifies_;   // both directions of every free-notification link
  std::string name_;
  TComponentState state_;
  bool removalNotified_ = false;
  bool constructed_ = false;           // AfterConstruction has run
  bool insertNoticePending_ = false;   // inserted into an owner during construction
};

namespace detail {
template <class T>
auto NewInstanceOf() -> TComponent* (*)(TComponent*) {
  if constexpr (std::is_base_of_v<TComponent, T> && !std::is_abstract_v<T> &&
                std::is_constructible_v<T, TComponent*> && std::is_destructible_v<T>) {
    return [](TComponent* owner) -> TComponent* { return Create<T>(owner); };
  } else {
    return nullptr;
  }
}
}  // namespace detail

// The class registry: component classes that a form file may name.
using TComponentFactory = std::function<TComponent*(TComponent* owner)>;
void RegisterClass(const TClass& cls, TComponentFactory factory);
// Registers a class by its NewInstance; EInvalidOperation for a class without one.
void RegisterClass(const TClass& cls);
void UnregisterClass(const TClass& cls);
template <class T>
void RegisterClass() {
  RegisterClass(T::StaticClass(), [](TComponent* owner) -> TComponent* { return Create<T>(owner); });
}
// The factory of a registered class, or an empty function.
TComponentFactory FindClassFactory(const std::string& className);
const TClass* FindClass(const std::string& className);

// The component palette: pages with the classes registered on them. A class put on the palette
// is also registered for form files (RegisterClass), unless it was registered already.
struct TPaletteEntry {
  std::string Page;
  const TClass* Class;
};
void RegisterComponents(const std::string& page, std::initializer_list<const TClass*> classes);
const std::vector<TPaletteEntry>& RegisteredComponents();
void ClearRegisteredComponents();

}  // namespace vcl
