// Fuzz target: archive files as QvFile reads them. The first input byte picks no password, or
// one; the rest is the archive. The header is read; an archive that declares at most 1 MiB is
// expanded under its stored name into a scratch folder, which must hold nothing else afterwards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "filetransfer/UnitQvFile.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const fs::path root = fs::temp_directory_path() / ("qv-archive-fuzz-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "out");
  std::string archive = (root / "in.BKP").string();
  {
    std::ofstream f(archive, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  auto file = vcl::MakeOwned<UnitQvFile::QvFile>(nullptr);
  if (data[0] & 1) file->Compress()->SetPassword("fuzz");
  std::string name;
  int32_t value = 0, stored = 0;
  int32_t info = file->FileCompGetInfo(archive, name, value, stored);
  if (info != 0 && info != 650 && info != 652) std::abort();
  if (info == 0 && stored <= (1 << 20)) {
    int32_t r = file->FileCompExpand(archive, (root / "out").string(), "");
    if (r != 0 && r != 650 && r != 651 && r != 652) std::abort();
    // Whatever the stored name says, at most the one output lands in the folder, and only there.
    size_t count = 0;
    for (const auto& e : fs::directory_iterator(root / "out")) {
      (void)e;
      count++;
    }
    if (count > (r == 0 ? 1u : 0u)) std::abort();
    for (const auto& e : fs::directory_iterator(root)) {
      std::string n = e.path().filename().string();
      if (n != "in.BKP" && n != "out") std::abort();
    }
  }
  fs::remove_all(root);
  return 0;
}
