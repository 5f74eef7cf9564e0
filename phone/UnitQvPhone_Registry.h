// Where the telephone-line unit keeps saved line configurations: one binary registry value
// under a root key, key and value name that the caller gives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace UnitQvPhone::detail {

// Writes the value, creating the key when missing. False when the key cannot be opened; the
// registry's exception passes when the value cannot be written.
bool RegistryWriteBinary(uint32_t RootKey, const std::string& Key, const std::string& ValueName,
                         const std::vector<uint8_t>& Data);

enum class RegistryRead { Ok, NoValue, TooLong };
// Reads the value (opening the key, created when missing). TooLong when it exceeds maxSize; the
// registry's exception passes when the value is not binary data.
RegistryRead RegistryReadBinary(uint32_t RootKey, const std::string& Key, const std::string& ValueName, size_t maxSize,
                                std::vector<uint8_t>& Data);

}  // namespace UnitQvPhone::detail
