// Saved line configurations in the registry, through the class library's registry object.
#include "phone/UnitQvPhone_Registry.h"

#include "vcl/Registry.h"

namespace UnitQvPhone::detail {

// Stores and fetches one binary value per call, each time through its own registry object, so no
// open key is carried from one call to the next.
bool RegistryWriteBinary(uint32_t RootKey, const std::string& Key, const std::string& ValueName,
                         const std::vector<uint8_t>& Data) {
  vcl::TRegistry reg;
  reg.SetRootKey(RootKey);
  if (!reg.OpenKey(Key, true)) return false;
  reg.WriteBinaryData(ValueName, Data.data(), static_cast<int32_t>(Data.size()));
  return true;
}

RegistryRead RegistryReadBinary(uint32_t RootKey, const std::string& Key, const std::string& ValueName, size_t maxSize,
                                std::vector<uint8_t>& Data) {
  vcl::TRegistry reg;
  reg.SetRootKey(RootKey);
  reg.OpenKey(Key, true);
  if (!reg.ValueExists(ValueName)) return RegistryRead::NoValue;
  int32_t size = reg.GetDataSize(ValueName);
  // Checked before the buffer is allocated, so a stored value cannot make it larger than maxSize.
  // A negative size also counts as TooLong.
  if (size < 0 || static_cast<size_t>(size) > maxSize) return RegistryRead::TooLong;
  Data.assign(static_cast<size_t>(size), 0);
  int32_t got = reg.ReadBinaryData(ValueName, Data.data(), size);
  // Trims the buffer to the bytes really read.
  Data.resize(static_cast<size_t>(got));
  return RegistryRead::Ok;
}

}  // namespace UnitQvPhone::detail
