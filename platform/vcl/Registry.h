// The class library's registry object over a file-backed store: one file per root key in the
// user's config folder ($QVTEL_CONFIG_DIR, else $XDG_CONFIG_HOME/qvtel, else ~/.config/qvtel).
// Key and value names are data inside those files, never paths, so no name reaches outside the
// folder. Every change rewrites the hive atomically (temporary file, fsync, rename) under a lock
// shared with other processes of the user.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vcl/Classes.h"
#include "vcl/SysUtils.h"

namespace vcl {

class TStringList;

using HKEY = uint32_t;
constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000;
constexpr HKEY HKEY_CURRENT_USER = 0x80000001;
constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002;
constexpr HKEY HKEY_USERS = 0x80000003;
constexpr HKEY HKEY_PERFORMANCE_DATA = 0x80000004;  // no hive: opening a key under it fails
constexpr HKEY HKEY_CURRENT_CONFIG = 0x80000005;
constexpr HKEY HKEY_DYN_DATA = 0x80000006;  // no hive

enum class TRegDataType : uint8_t { rdUnknown, rdString, rdExpandString, rdInteger, rdBinary };

struct TRegDataInfo {
  TRegDataType RegData = TRegDataType::rdUnknown;
  int32_t DataSize = 0;  // bytes; a string counts its terminating NUL
};

class ERegistryException : public Exception {
 public:
  using Exception::Exception;
};

class TRegistry : public TObject {
  QV_CLASS(TRegistry, TObject)
 public:
  TRegistry() = default;

  // Default HKEY_CURRENT_USER. Changing it closes the current key. A value that names no hive
  // (0 included) makes every OpenKey fail.
  HKEY RootKey() const { return root_; }
  void SetRootKey(HKEY Value);
  // The open key's path below the root ("" for none or the root itself).
  std::string CurrentPath() const;

  // Key names are '\'-separated, case-insensitive and case-preserving; a leading '\' starts at
  // the root, otherwise a name is relative to the open key. Empty inner parts, NUL and parts
  // over 255 characters are refused. CanCreate makes every missing level.
  bool OpenKey(const std::string& Key, bool CanCreate);
  bool OpenKeyReadOnly(const std::string& Key);
  void CloseKey();
  bool CreateKey(const std::string& Key);
  // Deletes the key with everything below it. The root itself cannot be deleted.
  bool DeleteKey(const std::string& Key);
  bool KeyExists(const std::string& Key);
  bool HasSubKeys();
  void GetKeyNames(TStringList& Strings);
  void GetValueNames(TStringList& Strings);

  // Values of the open key; "" is the key's default value.
  bool ValueExists(const std::string& Name);
  bool DeleteValue(const std::string& Name);
  bool GetDataInfo(const std::string& ValueName, TRegDataInfo& Value);
  int32_t GetDataSize(const std::string& ValueName);  // -1 when missing
  TRegDataType GetDataType(const std::string& ValueName);

  // "" when missing; ERegistryException when the value is not a string.
  std::string ReadString(const std::string& Name);
  void WriteString(const std::string& Name, const std::string& Value);
  void WriteExpandString(const std::string& Name, const std::string& Value);
  // ERegistryException when missing or not an integer.
  int32_t ReadInteger(const std::string& Name);
  void WriteInteger(const std::string& Name, int32_t Value);
  bool ReadBool(const std::string& Name) { return ReadInteger(Name) != 0; }
  void WriteBool(const std::string& Name, bool Value) { WriteInteger(Name, Value ? 1 : 0); }
  // The value's size, 0 when missing; ERegistryException when the value is not binary or does
  // not fit into BufSize bytes (nothing is copied then).
  int32_t ReadBinaryData(const std::string& Name, void* Buffer, int32_t BufSize);
  void WriteBinaryData(const std::string& Name, const void* Buffer, int32_t BufSize);
  // Writes raise ERegistryException when no key is open, the key is read-only or gone, a name or
  // size is over the limits, or the hive cannot be written.

 private:
  struct Resolved {
    bool ok = false;
    std::vector<std::string> path;
  };
  Resolved Resolve(const std::string& Key) const;
  bool Open(const std::string& Key, bool CanCreate, bool ReadOnly);
  void WriteValue(const std::string& Name, TRegDataType Type, std::string Data);

  HKEY root_ = HKEY_CURRENT_USER;
  bool open_ = false;
  bool readOnly_ = false;
  std::vector<std::string> path_;  // the open key, as its parts were written when created
};

}  // namespace vcl
