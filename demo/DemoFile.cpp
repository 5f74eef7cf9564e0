// Demo step: compresses a small file into an archive, plain and with a password, reads each
// header, expands each archive again and compares the result with the original.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "demo/DemoSteps.h"
#include "filetransfer/UnitQvFile.h"

namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary mode, so no byte is changed on the way. A file that cannot be
// opened gives an empty vector, not an error, so callers have to check for a missing file
// themselves.
std::vector<char> Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int DemoFile() {
  fs::path dir = qvdemo::RunFolder("file");
  fs::create_directories(dir / "restored");
  fs::path source = dir / "Letter.txt";
  {
    std::ofstream out(source, std::ios::binary);
    for (int i = 0; i < 400; i++) out << "Line " << i % 40 << ": the fax arrived and the call was answered.\n";
  }
  auto file = vcl::MakeOwned<UnitQvFile::QvFile>(nullptr);
  int failures = 0;
  for (const char* password : {"", "demo password"}) {
    // The password stays set on the component until the next call, so one setting covers both
    // compressing and expanding in this pass.
    file->Compress()->SetPassword(password);
    const char* label = *password ? "with password" : "plain";
    uint32_t last = 0;
    file->OnFileCompProgress = [&](vcl::TObject*, UnitQvFile::TFileCompOperation, uint32_t percent) { last = percent; };
    int32_t r = file->FileCompCompress(source.string(), 2026, "");
    fs::path archive = dir / "Letter.BKP";
    // The archive's size is asked for only after a result of 0, because fs::file_size throws when
    // the file does not exist.
    std::printf("  compress %-13s -> %d (%s), %ju -> %ju bytes, last progress %u%%\n", label, r,
                file->GetErrorMsg(r).c_str(), static_cast<uintmax_t>(fs::file_size(source)),
                r == 0 ? static_cast<uintmax_t>(fs::file_size(archive)) : 0, last);
    std::string stored;
    int32_t value = 0, size = 0;
    int32_t info = file->FileCompGetInfo(archive.string(), stored, value, size);
    std::printf("  header    %-13s -> %d: name %s, value %d, size %d\n", label, info, stored.c_str(), value, size);
    int32_t x = file->FileCompExpand(archive.string(), (dir / "restored").string(), "");
    // The expand result is tested first: the second pass restores to the same path, where the file
    // from the first pass could still match the source after a failed expansion.
    bool same = x == 0 && Slurp(dir / "restored" / "Letter.txt") == Slurp(source);
    std::printf("  expand    %-13s -> %d, %s\n", label, x, same ? "identical to the original" : "DIFFERENT");
    if (r != 0 || info != 0 || !same) failures++;
  }
  // The loop ended on the "demo password" pass, so the archive now on disk is the protected one.
  file->Compress()->SetPassword("wrong");
  int32_t wrong = file->FileCompExpand((dir / "Letter.BKP").string(), (dir / "restored").string(), "Other.txt");
  std::printf("  expand with a wrong password -> %d (%s)\n", wrong, file->GetErrorMsg(wrong).c_str());
  // Only 652 passes here; even a result of 0 counts as a failure.
  if (wrong != 652) failures++;
  fs::remove_all(dir);
  // Between 0 and 3: at most one failure for each pass and one for the wrong password.
  return failures;
}

}  // namespace

QV_DEMO_STEP(70, "file compression", DemoFile);
