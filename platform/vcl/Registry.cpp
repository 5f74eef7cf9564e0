// The registry object and its hive files.
//
// A hive file is text, one record a line:
//   qvtel-registry 1
//   K <key path>                     every key, parents before children; the root is "K "
//   V <type> <name> <data>           a value of the key above it; type S, E, I or B
// Names and string data are %-escaped (every byte outside '!'..'~', and '%' and '\'), so no
// field holds a blank; a key path joins its escaped parts with '\'. Integers are decimal,
// binary data is hex. Anything else makes the whole file corrupt: it is then neither read nor
// overwritten.
#include "vcl/Registry.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include "linux/HiveFile.h"
#include "vcl/StringList.h"

namespace vcl {
namespace {

// Every operation loads a whole hive file into a map of keys and works on that copy; a change then
// writes the whole file back. Reads go through LoadHive without a lock, while changes go through
// UpdateHive, which loads the hive again under a file lock so that another writer's changes are
// kept. TRegistry holds just the root, the open path and its flags between calls, so a key it has
// open may have vanished from the file by the next call. Names are compared in lower case but
// stored as written. Key operations report failure as false, whereas value writes raise
// ERegistryException.
constexpr size_t kMaxHiveBytes = 64u << 20;
// Counts decoded bytes. Binary data takes two hex digits a byte, so its line in the file can be
// twice as long.
constexpr size_t kMaxValueBytes = 1u << 20;
constexpr size_t kMaxNameChars = 16383;
constexpr size_t kMaxKeyPartChars = 255;
constexpr size_t kMaxKeyDepth = 512;
constexpr const char* kHeader = "qvtel-registry 1";

struct Value {
  std::string name;  // as written
  TRegDataType type;
  std::string data;  // strings without their NUL; integers as 4 bytes, low byte first
};

// The map entry that holds a key is found by the folded path; this path keeps the spelling for
// listings and for the file.
struct Key {
  std::vector<std::string> path;  // parts as written
  std::vector<Value> values;
};

std::string Fold(const std::string& s) { return LowerCase(s); }

// The parts Software and QVTel give software\qvtel, and an empty path gives the empty string under
// which the root is stored.
std::string FoldPath(const std::vector<std::string>& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) out += (i ? "\\" : "") + Fold(path[i]);
  return out;
}

struct Hive {
  std::map<std::string, Key> keys;  // by folded path; "" is the root

  // The root entry exists from the start, so finding the empty path succeeds even in a new hive.
  Hive() { keys[""] = Key{}; }

  Key* Find(const std::vector<std::string>& path) {
    auto it = keys.find(FoldPath(path));
    return it == keys.end() ? nullptr : &it->second;
  }
  // Makes every missing level; true when something was made.
  bool Create(const std::vector<std::string>& path) {
    bool made = false;
    std::vector<std::string> prefix;
    for (const auto& part : path) {
      prefix.push_back(part);
      // An existing level is left alone with its values and spelling. Creating A\B\C where A
      // exists adds A\B and A\B\C and returns true.
      auto [it, inserted] = keys.try_emplace(FoldPath(prefix));
      // A new key records the whole prefix as the caller spelled it, so its parent parts may
      // differ in case from the parent's own entry.
      if (inserted) it->second.path = prefix;
      made |= inserted;
    }
    return made;
  }
  bool IsBelow(const std::string& folded, const std::string& parent) const {
    // The separator test keeps siblings with a common beginning apart: soft\x is below soft, but
    // software is not. Every key except the root itself is below the root.
    return parent.empty() ? !folded.empty() : folded.size() > parent.size() && folded.compare(0, parent.size(), parent) == 0 &&
                                                  folded[parent.size()] == '\\';
  }
  std::vector<const Key*> Children(const std::vector<std::string>& path) const {
    std::string parent = FoldPath(path);
    // The pointers lead into this hive's map and are good only while the hive lives and the keys
    // stay in it.
    std::vector<const Key*> out;
    for (const auto& [folded, key] : keys)
      if (IsBelow(folded, parent) && key.path.size() == path.size() + 1) out.push_back(&key);
    return out;
  }
  void Erase(const std::vector<std::string>& path) {
    std::string top = FoldPath(path);
    // The whole map is scanned because a subtree need not be contiguous: a blank sorts before the
    // backslash, so "a b" lies between "a" and "a\c". Given the root path this would remove the
    // root entry too, which DeleteKey prevents.
    for (auto it = keys.begin(); it != keys.end();)
      it = it->first == top || IsBelow(it->first, top) ? keys.erase(it) : std::next(it);
  }
};

// The pointer leads into the key's vector, so adding or removing values can invalidate it. An
// empty name is matched like any other.
Value* FindValue(Key& key, const std::string& name) {
  std::string folded = Fold(name);
  for (auto& v : key.values)
    if (Fold(v.name) == folded) return &v;
  return nullptr;
}

// --- the file format ---------------------------------------------------------------------

std::string Escape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Bytes are taken as unsigned so that those from 0x80 up give a valid index into the digit
  // table. For example, "a b%" becomes a%20b%25.
  for (unsigned char c : s) {
    if (c > ' ' && c < 0x7F && c != '%' && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Strict on purpose of the format: a byte that Escape would have encoded is refused when it
// appears raw, and so is an incomplete or non-hex escape. The text %41 gives A, while %4 fails.
std::optional<std::string> Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexDigit(s[i + 1]), lo = HexDigit(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c <= ' ' || c >= 0x7F || c == '\\') {
      return std::nullopt;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string ToHex(const std::string& data) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : data) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::optional<std::string> FromHex(const std::string& s) {
  // An odd number of digits is corrupt. No digits at all is valid and gives an empty value.
  if (s.size() % 2) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// The byte order is fixed by the shifts, not by the machine: 258 is stored as 02 01 00 00 and -2
// as FE FF FF FF.
std::string IntegerBytes(int32_t v) {
  auto u = static_cast<uint32_t>(v);
  return {static_cast<char>(u & 0xFF), static_cast<char>((u >> 8) & 0xFF), static_cast<char>((u >> 16) & 0xFF),
          static_cast<char>((u >> 24) & 0xFF)};
}

int32_t IntegerOf(const std::string& bytes) {
  uint32_t u = 0;
  // The inner cast to unsigned char stops a byte such as 0xFE from being sign-extended over the
  // higher bytes. Bytes that are missing count as zero.
  for (size_t i = 0; i < 4 && i < bytes.size(); ++i) u |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return static_cast<int32_t>(u);
}

// Serialize looks up the letter by type and ParseValue the type by letter, so a new type needs its
// entry here as well as its data encoding in both.
constexpr std::pair<TRegDataType, char> kTypeLetters[] = {
    {TRegDataType::rdString, 'S'}, {TRegDataType::rdExpandString, 'E'}, {TRegDataType::rdInteger, 'I'}, {TRegDataType::rdBinary, 'B'}};

std::string Serialize(const Hive& hive) {
  std::string out = std::string(kHeader) + "\n";
  // Parents before their children (by depth), and in name order within a depth.
  std::vector<const Key*> ordered;
  for (const auto& [folded, key] : hive.keys) ordered.push_back(&key);
  // The map delivers keys in folded path order, and the stable sort keeps that order among keys of
  // equal depth.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Key* a, const Key* b) { return a->path.size() < b->path.size(); });
  for (const Key* key : ordered) {
    out += "K ";
    for (size_t i = 0; i < key->path.size(); ++i) out += (i ? "\\" : "") + Escape(key->path[i]);
    out += "\n";
    for (const auto& v : key->values) {
      char letter = 'B';
      for (auto [type, l] : kTypeLetters)
        if (type == v.type) letter = l;
      // Integers are written signed, so the bytes FF FF FF FF become -1. An empty string leaves
      // the line ending in a blank, which ParseValue needs to find its third separator.
      std::string data = v.type == TRegDataType::rdInteger ? std::to_string(IntegerOf(v.data))
                         : v.type == TRegDataType::rdBinary ? ToHex(v.data)
                                                            : Escape(v.data);
      out += std::string("V ") + letter + " " + Escape(v.name) + " " + data + "\n";
    }
  }
  return out;
}

std::optional<std::vector<std::string>> ParseKeyPath(const std::string& text) {
  std::vector<std::string> path;
  // The record "K " with nothing after it is the root.
  if (text.empty()) return path;
  size_t start = 0;
  for (;;) {
    size_t end = text.find('\\', start);
    auto part = Unescape(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    // Checked after decoding, since %00 turns into a NUL only then and the length limit counts
    // decoded bytes. A doubled or trailing backslash yields an empty part and fails as well.
    if (!part || part->empty() || part->size() > kMaxKeyPartChars || part->find('\0') != std::string::npos) return std::nullopt;
    path.push_back(*part);
    if (path.size() > kMaxKeyDepth) return std::nullopt;
    if (end == std::string::npos) return path;
    start = end + 1;
  }
}

std::optional<Value> ParseValue(const std::string& line) {
  // "V <type> <name> <data>": exactly three blanks.
  if (std::count(line.begin(), line.end(), ' ') != 3 || line.size() < 4 || line[1] != ' ' || line[3] != ' ') return std::nullopt;
  // In "V I Count 42" the name starts at 4 and this blank is at 9, so the data starts at 10. If
  // the third blank is at position 2 instead, nothing is found here, but the type lookup fails
  // before nameEnd is used.
  size_t nameEnd = line.find(' ', 4);
  Value v{};
  std::optional<TRegDataType> type;
  for (auto [t, l] : kTypeLetters)
    if (l == line[2]) type = t;
  if (!type) return std::nullopt;
  v.type = *type;
  auto name = Unescape(line.substr(4, nameEnd - 4));
  if (!name || name->size() > kMaxNameChars) return std::nullopt;
  v.name = *name;
  std::string data = line.substr(nameEnd + 1);
  std::optional<std::string> bytes;
  if (v.type == TRegDataType::rdInteger) {
    char* end = nullptr;
    // strtoll reports overflow through errno and does not clear it on success, so an old error
    // would otherwise reject a good number.
    errno = 0;
    long long n = std::strtoll(data.c_str(), &end, 10);
    // The text must be used up to its end and fit 32 bits: 2147483647 is accepted, 2147483648 and
    // 12x are not.
    if (data.empty() || *end || errno || n < INT32_MIN || n > INT32_MAX) return std::nullopt;
    bytes = IntegerBytes(static_cast<int32_t>(n));
  } else {
    bytes = v.type == TRegDataType::rdBinary ? FromHex(data) : Unescape(data);
  }
  if (!bytes || bytes->size() > kMaxValueBytes) return std::nullopt;
  v.data = std::move(*bytes);
  return v;
}

std::optional<Hive> Parse(const std::string& text) {
  Hive hive;
  // An empty file counts as an empty hive, although any other file must begin with the header.
  if (text.empty()) return hive;
  size_t pos = 0;
  // Points into the map. Map entries do not move when others are added, so later keys leave it
  // valid.
  Key* current = nullptr;
  bool first = true;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) return std::nullopt;  // cut short
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (first) {
      if (line != kHeader) return std::nullopt;
      first = false;
    } else if (line.rfind("K ", 0) == 0) {
      auto path = ParseKeyPath(line.substr(2));
      if (!path) return std::nullopt;
      // Missing parents are made too, so a file that lists a child first still loads.
      hive.Create(*path);
      current = hive.Find(*path);
      // The key may already exist because a child's record made it; its own record decides the
      // spelling.
      current->path = *path;
    } else if (line.rfind("V ", 0) == 0 && current) {
      auto v = ParseValue(line);
      // Two names that differ only in case would be one value to FindValue, so such a file is
      // treated as corrupt.
      if (!v || FindValue(*current, v->name)) return std::nullopt;
      current->values.push_back(std::move(*v));
    } else {
      return std::nullopt;
    }
  }
  return hive;
}

// --- hives on disk -----------------------------------------------------------------------

const char* HiveName(HKEY root) {
  // Null marks a root without a hive. Callers must test for it before calling HivePath, which
  // appends the result to a string unchecked.
  switch (root) {
    case HKEY_CLASSES_ROOT: return "HKEY_CLASSES_ROOT";
    case HKEY_CURRENT_USER: return "HKEY_CURRENT_USER";
    case HKEY_LOCAL_MACHINE: return "HKEY_LOCAL_MACHINE";
    case HKEY_USERS: return "HKEY_USERS";
    case HKEY_CURRENT_CONFIG: return "HKEY_CURRENT_CONFIG";
    default: return nullptr;
  }
}

std::string HivePath(HKEY root) { return qvlinux::RegistryFolder() + "/" + HiveName(root) + ".reg"; }

std::string ErrorText(int err) { return std::strerror(err); }

// The hive as stored now; nullopt when the root names no hive or the file cannot be read.
std::optional<Hive> LoadHive(HKEY root, std::string* why = nullptr) {
  if (!HiveName(root)) {
    if (why) *why = "the root key names no hive";
    return std::nullopt;
  }
  std::string text;
  int err = qvlinux::ReadWholeFile(HivePath(root), kMaxHiveBytes, text);
  // A hive that was never written reads as empty, so first use needs no setup and the first change
  // creates the file.
  if (err == ENOENT) return Hive{};
  if (err) {
    if (why) *why = "cannot read " + HivePath(root) + ": " + ErrorText(err);
    return std::nullopt;
  }
  auto hive = Parse(text);
  if (!hive && why) *why = HivePath(root) + " is corrupt";
  return hive;
}

// Reads, changes and rewrites a hive under the writers' lock. `change` returns whether it
// changed anything; a false return writes nothing. Raises ERegistryException on any failure.
bool UpdateHive(HKEY root, const std::string& what, const std::function<bool(Hive&)>& change) {
  // The hive name forms both the lock's and the file's path, so it is checked before anything on
  // disk is touched.
  if (!HiveName(root)) throw ERegistryException(what + ": the root key names no hive");
  std::string folder = qvlinux::RegistryFolder();
  // The lock file lives in this folder, so the folder has to exist first.
  if (int err = qvlinux::EnsureFolder(folder)) throw ERegistryException(what + ": cannot make " + folder + ": " + ErrorText(err));
  qvlinux::FileLock lock(folder + "/" + HiveName(root) + ".lock");
  if (lock.Error()) throw ERegistryException(what + ": cannot lock the registry: " + ErrorText(lock.Error()));
  std::string why;
  // Loaded only once the lock is held. Two writers that each started from an earlier copy would
  // otherwise overwrite one another's values.
  auto hive = LoadHive(root, &why);
  if (!hive) throw ERegistryException(what + ": " + why);
  // Nothing has been written up to here, so a false return or an exception from the change leaves
  // the file as it was.
  if (!change(*hive)) return false;
  std::string text = Serialize(*hive);
  // The same limit that LoadHive passes when reading, applied before the old file is replaced.
  if (text.size() > kMaxHiveBytes) throw ERegistryException(what + ": the registry would grow too large");
  if (int err = qvlinux::ReplaceFileAtomically(HivePath(root), text))
    throw ERegistryException(what + ": cannot write " + HivePath(root) + ": " + ErrorText(err));
  return true;
}

std::string Quoted(const std::string& name) { return "'" + name + "'"; }

}  // namespace

// --- TRegistry ---------------------------------------------------------------------------

void TRegistry::SetRootKey(HKEY Value) {
  // The open path belongs to the old root and would point at an unrelated key under the new one.
  CloseKey();
  root_ = Value;
}

std::string TRegistry::CurrentPath() const {
  std::string out;
  for (size_t i = 0; i < path_.size(); ++i) out += (i ? "\\" : "") + path_[i];
  return out;
}

// With Software\QVTel open, "Ui" gives Software\QVTel\Ui, "\Ui" gives Ui, and an empty string
// gives the open key itself. With no key open, a relative path starts at the root.
TRegistry::Resolved TRegistry::Resolve(const std::string& Key) const {
  Resolved r;
  bool absolute = !Key.empty() && Key[0] == '\\';
  if (!absolute && open_) r.path = path_;
  std::string rest = absolute ? Key.substr(1) : Key;
  if (!rest.empty() && rest.back() == '\\') rest.pop_back();  // one trailing separator is tolerated
  if (!rest.empty()) {
    size_t start = 0;
    for (;;) {
      size_t end = rest.find('\\', start);
      std::string part = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
      // Returns without setting ok. The path may already hold the leading parts, so callers test
      // ok before they use it.
      if (part.empty() || part.size() > kMaxKeyPartChars || part.find('\0') != std::string::npos) return r;
      r.path.push_back(part);
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  // The limit covers the open path and the added parts together.
  if (r.path.size() > kMaxKeyDepth) return r;
  r.ok = true;
  return r;
}

bool TRegistry::Open(const std::string& Key, bool CanCreate, bool ReadOnly) {
  Resolved target = Resolve(Key);
  if (!target.ok || !HiveName(root_)) return false;
  // Takes the spelling found in the hive, so CurrentPath shows the key as stored and not as the
  // caller typed it.
  std::vector<std::string> stored;
  auto found = [&](Hive& hive) {
    const auto* key = hive.Find(target.path);
    if (key) stored = key->path;
    return key != nullptr;
  };
  // An existing key opens without touching the store; only a missing one is written.
  auto hive = LoadHive(root_);
  if (!hive) return false;
  if (!found(*hive)) {
    if (!CanCreate) return false;
    try {
      UpdateHive(root_, "Failed to create key " + Quoted(Key), [&](Hive& latest) {
        // Another process may have made the key since the unlocked look above. Create then returns
        // false and nothing is written, but the open still succeeds.
        bool made = latest.Create(target.path);
        found(latest);
        return made;
      });
    } catch (const ERegistryException&) {
      return false;
    }
  }
  // State changes only after success, so a failed open leaves the previously open key in place.
  path_ = stored;
  open_ = true;
  readOnly_ = ReadOnly;
  return true;
}

bool TRegistry::OpenKey(const std::string& Key, bool CanCreate) { return Open(Key, CanCreate, false); }

// Never creates a missing key. The flag it sets makes WriteValue raise and DeleteValue return
// false.
bool TRegistry::OpenKeyReadOnly(const std::string& Key) { return Open(Key, false, true); }

// Nothing is flushed here, because each write has already gone to the file.
void TRegistry::CloseKey() {
  open_ = false;
  readOnly_ = false;
  path_.clear();
}

bool TRegistry::CreateKey(const std::string& Key) {
  Resolved target = Resolve(Key);
  if (!target.ok) return false;
  try {
    // The result is ignored, so a key that already exists counts as success. Missing parents are
    // made as well, and the open key does not change.
    UpdateHive(root_, "Failed to create key " + Quoted(Key), [&](Hive& hive) { return hive.Create(target.path); });
  } catch (const ERegistryException&) {
    return false;
  }
  return true;
}

bool TRegistry::DeleteKey(const std::string& Key) {
  Resolved target = Resolve(Key);
  // The root cannot be deleted. An empty Key with a key open resolves to that open key, which can
  // be.
  if (!target.ok || target.path.empty()) return false;
  try {
    return UpdateHive(root_, "Failed to delete key " + Quoted(Key), [&](Hive& hive) {
      if (!hive.Find(target.path)) return false;
      // Subkeys go with it. If the open key is among them, path_ stays set: later value writes
      // raise, and ReadString returns an empty string.
      hive.Erase(target.path);
      return true;
    });
  } catch (const ERegistryException&) {
    return false;
  }
}

bool TRegistry::KeyExists(const std::string& Key) {
  Resolved target = Resolve(Key);
  if (!target.ok) return false;
  auto hive = LoadHive(root_);
  // An unreadable or corrupt hive gives the same false as a missing key.
  return hive && hive->Find(target.path);
}

bool TRegistry::HasSubKeys() {
  auto hive = LoadHive(root_);
  return open_ && hive && !hive->Children(path_).empty();
}

void TRegistry::GetKeyNames(TStringList& Strings) {
  // Cleared before anything can fail, so the caller never sees names left from an earlier call.
  Strings.Clear();
  auto hive = LoadHive(root_);
  if (!open_ || !hive || !hive->Find(path_)) return;
  // Adds the last part alone, not the full path, in order of the lower-case names.
  for (const Key* child : hive->Children(path_)) Strings.Add(child->path.back());
}

void TRegistry::GetValueNames(TStringList& Strings) {
  Strings.Clear();
  auto hive = LoadHive(root_);
  if (!open_ || !hive) return;
  // Names come in stored order: new values go to the end, and an overwritten one keeps its place.
  if (Key* key = hive->Find(path_))
    for (const auto& v : key->values) Strings.Add(v.name);
}

bool TRegistry::GetDataInfo(const std::string& ValueName, TRegDataInfo& Info) {
  Info = TRegDataInfo{};
  if (!open_) return false;
  auto hive = LoadHive(root_);
  Key* key = hive ? hive->Find(path_) : nullptr;
  Value* v = key ? FindValue(*key, ValueName) : nullptr;
  if (!v) return false;
  Info.RegData = v->type;
  bool text = v->type == TRegDataType::rdString || v->type == TRegDataType::rdExpandString;
  // Text is held without its NUL but the size counts it, so "abc" reports 4 and an empty string 1.
  // An integer reports its 4 bytes.
  Info.DataSize = static_cast<int32_t>(v->data.size() + (text ? 1 : 0));
  return true;
}

bool TRegistry::ValueExists(const std::string& Name) {
  TRegDataInfo info;
  return GetDataInfo(Name, info);
}

int32_t TRegistry::GetDataSize(const std::string& ValueName) {
  TRegDataInfo info;
  // The -1 tells a missing value from an empty binary one, whose size is 0.
  return GetDataInfo(ValueName, info) ? info.DataSize : -1;
}

TRegDataType TRegistry::GetDataType(const std::string& ValueName) {
  TRegDataInfo info;
  // The result is not needed: GetDataInfo resets the info first, so a missing value yields the
  // default type.
  GetDataInfo(ValueName, info);
  return info.RegData;
}

bool TRegistry::DeleteValue(const std::string& Name) {
  if (!open_ || readOnly_) return false;
  try {
    return UpdateHive(root_, "Failed to delete value " + Quoted(Name), [&](Hive& hive) {
      Key* key = hive.Find(path_);
      // A missing key or value returns false, which also spares the file a rewrite.
      if (!key || !FindValue(*key, Name)) return false;
      std::string folded = Fold(Name);
      std::erase_if(key->values, [&](const Value& v) { return Fold(v.name) == folded; });
      return true;
    });
  } catch (const ERegistryException&) {
    return false;
  }
}

namespace {

// The stored value, or nullopt when missing.
std::optional<Value> Fetch(HKEY root, bool open, const std::vector<std::string>& path, const std::string& name) {
  if (!open) return std::nullopt;
  auto hive = LoadHive(root);
  Key* key = hive ? hive->Find(path) : nullptr;
  Value* v = key ? FindValue(*key, name) : nullptr;
  if (!v) return std::nullopt;
  // Returned as a copy, because the hive that v points into is destroyed on return.
  return *v;
}

[[noreturn]] void InvalidType(const std::string& name) {
  throw ERegistryException("Invalid data type for " + Quoted(name));
}

}  // namespace

std::string TRegistry::ReadString(const std::string& Name) {
  auto v = Fetch(root_, open_, path_, Name);
  // A missing value, a closed key and an unreadable hive all read as an empty string; a value of
  // another type raises.
  if (!v) return "";
  if (v->type != TRegDataType::rdString && v->type != TRegDataType::rdExpandString) InvalidType(Name);
  // Expandable strings come back as stored, with their variables not replaced.
  return v->data;
}

int32_t TRegistry::ReadInteger(const std::string& Name) {
  auto v = Fetch(root_, open_, path_, Name);
  // Any 32-bit number can be a stored value, so no return value could stand for a missing one.
  if (!v) throw ERegistryException("Failed to get data for " + Quoted(Name));
  if (v->type != TRegDataType::rdInteger) InvalidType(Name);
  return IntegerOf(v->data);
}

int32_t TRegistry::ReadBinaryData(const std::string& Name, void* Buffer, int32_t BufSize) {
  auto v = Fetch(root_, open_, path_, Name);
  if (!v) return 0;
  if (v->type != TRegDataType::rdBinary) InvalidType(Name);
  auto size = static_cast<int32_t>(v->data.size());
  // Too small a buffer raises before any byte is copied; there is no partial read.
  if (size > BufSize)
    throw ERegistryException("Buffer too small for " + Quoted(Name) + ": the value holds " + std::to_string(size) +
                             " bytes, the buffer " + std::to_string(BufSize));
  // An empty value skips the copy, so Buffer may be null in that case. The returned 0 is the same
  // as for a missing value.
  if (size > 0) std::memcpy(Buffer, v->data.data(), static_cast<size_t>(size));
  return size;
}

void TRegistry::WriteValue(const std::string& Name, TRegDataType Type, std::string Data) {
  std::string what = "Failed to set data for " + Quoted(Name);
  // These checks come before UpdateHive, so a refused write takes no lock and reads no file.
  if (!open_) throw ERegistryException(what + ": no key is open");
  if (readOnly_) throw ERegistryException(what + ": the key is open for reading only");
  if (Name.size() > kMaxNameChars) throw ERegistryException(what + ": the name is too long");
  if (Data.size() > kMaxValueBytes) throw ERegistryException(what + ": the value is too large");
  UpdateHive(root_, what, [&](Hive& hive) {
    Key* key = hive.Find(path_);
    // The key may have been deleted since it was opened. The write raises and does not bring it
    // back.
    if (!key) throw ERegistryException(what + ": the key no longer exists");
    // An existing value takes the new type and data but keeps its place and the spelling of its
    // name.
    if (Value* v = FindValue(*key, Name)) {
      v->type = Type;
      // Moving the data out is possible because UpdateHive runs the change at most once.
      v->data = std::move(Data);
    } else {
      key->values.push_back(Value{Name, Type, std::move(Data)});
    }
    return true;
  });
}

void TRegistry::WriteString(const std::string& Name, const std::string& Value) {
  // A string value ends at its first NUL, as the stored form does.
  WriteValue(Name, TRegDataType::rdString, Value.substr(0, Value.find('\0')));
}

void TRegistry::WriteExpandString(const std::string& Name, const std::string& Value) {
  // Cut at the first NUL like a plain string. With no NUL, find returns npos and substr keeps the
  // whole text.
  WriteValue(Name, TRegDataType::rdExpandString, Value.substr(0, Value.find('\0')));
}

void TRegistry::WriteInteger(const std::string& Name, int32_t Value) {
  WriteValue(Name, TRegDataType::rdInteger, IntegerBytes(Value));
}

void TRegistry::WriteBinaryData(const std::string& Name, const void* Buffer, int32_t BufSize) {
  if (BufSize < 0) throw ERegistryException("Failed to set data for " + Quoted(Name) + ": negative size");
  const auto* bytes = static_cast<const char*>(Buffer);
  // With size 0 the pointer is not read, so a null Buffer stores an empty value.
  WriteValue(Name, TRegDataType::rdBinary, BufSize > 0 ? std::string(bytes, static_cast<size_t>(BufSize)) : std::string());
}

}  // namespace vcl
