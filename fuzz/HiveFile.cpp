// Fuzz target: a registry hive file as another process or a damaged disk may leave it. The
// bytes become the current user's hive in a private folder; the registry object then walks its
// keys (17 levels deep) and values, adds one value (so the hive is written back) and walks it
// again: the rewritten hive must hold everything the first walk saw, and the new value.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "PrivateFolder.h"
#include "vcl/Registry.h"
#include "vcl/StringList.h"

namespace {

// The registry lives in the program's private folder.
const std::string& Folder() {
  static const std::string folder = [] {
    setenv("QVTEL_CONFIG_DIR", qvfuzz::PrivateFolder().c_str(), 1);
    return qvfuzz::PrivateFolder();
  }();
  return folder;
}

// Every value of every key reachable from the root: "key\\path|name" -> "type:data".
using Snapshot = std::map<std::string, std::string>;

std::string ReadAsText(vcl::TRegistry& reg, const std::string& name) {
  vcl::TRegDataInfo info;
  if (!reg.GetDataInfo(name, info)) return "?";
  try {
    switch (info.RegData) {
      case vcl::TRegDataType::rdString:
      case vcl::TRegDataType::rdExpandString:
        return "s:" + reg.ReadString(name);
      case vcl::TRegDataType::rdInteger:
        return "i:" + std::to_string(reg.ReadInteger(name));
      case vcl::TRegDataType::rdBinary: {
        std::string data(static_cast<size_t>(info.DataSize), '\0');
        reg.ReadBinaryData(name, data.data(), info.DataSize);
        return "b:" + data;
      }
      case vcl::TRegDataType::rdUnknown:
        return "u";
    }
  } catch (const vcl::ERegistryException&) {
    return "!";
  }
  return "?";
}

void Walk(vcl::TRegistry& reg, const std::string& path, int depth, Snapshot& out) {
  if (!reg.OpenKeyReadOnly("\\" + path)) return;
  out[path + "|"] = "key";
  vcl::TStringList names;
  reg.GetValueNames(names);
  for (int32_t i = 0; i < names.Count(); ++i) out[path + "|" + names[i]] = ReadAsText(reg, names[i]);
  vcl::TStringList keys;
  reg.GetKeyNames(keys);
  if (depth > 16) return;
  for (int32_t i = 0; i < keys.Count(); ++i) Walk(reg, path.empty() ? keys[i] : path + "\\" + keys[i], depth + 1, out);
}

Snapshot WalkAll() {
  vcl::TRegistry reg;
  Snapshot out;
  Walk(reg, "", 0, out);
  return out;
}

constexpr const char* kProbe = "qvtel fuzz value";

// Takes the new value out of a snapshot (its name may fold onto a value the input had).
bool TakeProbe(Snapshot& snapshot, std::string& value) {
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it) {
    if (vcl::LowerCase(it->first) == std::string("|") + kProbe) {
      value = it->second;
      snapshot.erase(it);
      return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string hive = Folder() + "/HKEY_CURRENT_USER.reg";
  {
    std::ofstream file(hive, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  Snapshot before = WalkAll();
  bool written = false;
  try {
    vcl::TRegistry reg;
    if (reg.OpenKey("\\", false)) {
      reg.WriteString(kProbe, "written");
      written = true;
    }
  } catch (const vcl::ERegistryException&) {
    // A hive that does not parse is refused, never replaced.
  }
  if (!written) return 0;
  Snapshot after = WalkAll();
  std::string probe;
  TakeProbe(before, probe);
  if (!TakeProbe(after, probe) || probe != "s:written" || before != after) {
    std::fprintf(stderr, "the hive changed when it was written back\n");
    std::abort();
  }
  return 0;
}
