// Saved line configurations: a process-local store until the registry class is available.
#include "phone/UnitQvPhone_Registry.h"

#include <map>
#include <tuple>

namespace UnitQvPhone::detail {
namespace {

using Path = std::tuple<uint32_t, std::string, std::string>;
std::map<Path, std::vector<uint8_t>>& Store() {
  static auto* store = new std::map<Path, std::vector<uint8_t>>;
  return *store;
}
bool KnownRoot(uint32_t root) { return root >= 0x80000000u && root <= 0x80000005u; }

}  // namespace

bool RegistryWriteBinary(uint32_t RootKey, const std::string& Key, const std::string& ValueName,
                         const std::vector<uint8_t>& Data) {
  if (!KnownRoot(RootKey)) return false;
  Store()[{RootKey, Key, ValueName}] = Data;
  return true;
}

RegistryRead RegistryReadBinary(uint32_t RootKey, const std::string& Key, const std::string& ValueName, size_t maxSize,
                                std::vector<uint8_t>& Data) {
  auto it = Store().find({RootKey, Key, ValueName});
  if (!KnownRoot(RootKey) || it == Store().end()) return RegistryRead::NoValue;
  if (it->second.size() > maxSize) return RegistryRead::TooLong;
  Data = it->second;
  return RegistryRead::Ok;
}

}  // namespace UnitQvPhone::detail
