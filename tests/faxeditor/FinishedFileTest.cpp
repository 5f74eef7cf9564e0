// A saved or rebuilt page file keeps what the user gave the old one (permissions, a symbolic
// link), a failed save leaves the old file and no temporary file, a full disk says so, and
// saving works on a vfat mount (no hard links, no permissions).
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "EditorFixture.h"
#include "linux/PosixFileCalls.h"
#include "support/TestSupport.h"
#include "support/VfatMount.h"

namespace edtest {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, which differs from the bytes of a saved
// page.
std::string Bytes(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts the folder's direct entries, so a temporary file left beside the page shows as one too
// many.
size_t Entries(const std::string& folder) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(folder), {}));
}

class SavedFile : public EditorTest {
 protected:
  void SetUp() override {
    EditorTest::SetUp();
    ASSERT_EQ(editor->FileNew(16, 8, false), 0);
    editor->Draw()->Line(3, 0, 3, 8, lsSolid, fcBlack);
  }
  // The page count and first-page mark of a file, as a second editor reads them.
  int MarkOf(const std::string& file, int page) {
    // A second editor reads the page back from disk, so the check does not see what the test's
    // editor holds in memory. Row 3 crosses the vertical line drawn in SetUp, so a good page gives
    // 3; a page that does not open, or whose row has no black, gives -1.
    auto reader = vcl::MakeOwned<QvFaxEditor>(nullptr);
    if (reader->FileOpen(file, page) != 0) return -1;
    return static_cast<int>(Rows(*reader->GetGraphic())[3].find('#'));
  }
  qvtest::TempDir dir;
};

TEST_F(SavedFile, PrivateFileStaysPrivateThroughSaveAndRebuilds) {
  std::string file = dir.File("private.tif");
  ASSERT_EQ(editor->FileSave(file), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  auto mode = [&] {
    struct stat st{};
    ::stat(file.c_str(), &st);
    return st.st_mode & 0777;
  };
  // The mode was narrowed after the first save, so from here on each call rewrites a file that is
  // already 0600 and has to carry that mode over to the new content.
  ASSERT_EQ(editor->FileSave(file), 0);
  EXPECT_EQ(mode(), 0600u);
  ASSERT_EQ(editor->TIFFIncludePage(file, -1), 0);
  EXPECT_EQ(mode(), 0600u);
  ASSERT_EQ(editor->TIFFExcludePage(file, 1), 0);
  EXPECT_EQ(mode(), 0600u);
  EXPECT_EQ(Entries(dir.path()), 1u);
}

TEST_F(SavedFile, SaveThroughASymbolicLinkWritesTheFileItNames) {
  fs::create_directory(dir.path() / "pages");
  std::string real = dir.File("pages/page.tif");
  std::string link = dir.File("page.tif");
  ASSERT_EQ(editor->FileSave(real), 0);
  // The target is relative to the folder of the link, not to the working directory. A save that
  // renamed its new file over the link would turn page.tif into a regular file, which is_symlink
  // catches.
  ASSERT_EQ(::symlink("pages/page.tif", link.c_str()), 0);
  editor->Draw()->Line(5, 0, 5, 8, lsSolid, fcBlack);
  ASSERT_EQ(editor->TIFFIncludePage(link, -1), 0);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(MarkOf(real, 2), 3);
  ASSERT_EQ(editor->TIFFReplacePage(link, 1), 0);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(Entries(dir.File("pages")), 1u);
}

TEST_F(SavedFile, FailedSaveKeepsTheOldFileAndLeavesNoTemporaryFile) {
  struct Case {
    const char* name;
    qvlinux::FileCalls calls;
    int32_t code;
  };
  auto failingWrite = [](int err) {
    qvlinux::FileCalls c;
    // The comma expression sets errno and then yields -1, the way a failing system call reports
    // its error.
    c.write = [err](int, const void*, size_t) { return errno = err, ssize_t{-1}; };
    return c;
  };
  qvlinux::FileCalls renameFails;
  renameFails.renameat2 = [](int, const char*, int, const char*, unsigned) { return errno = EACCES, -1; };
  qvlinux::FileCalls flushFails;
  flushFails.fsync = [](int) { return errno = EIO, -1; };
  const Case cases[] = {
      {"disk full", failingWrite(ENOSPC), -51},
      {"quota exceeded", failingWrite(EDQUOT), -51},
      {"write error", failingWrite(EIO), -92},
      {"rename refused", renameFails, -100},
      {"flush fails", flushFails, -92},
  };
  std::string file = dir.File("kept.tif");
  ASSERT_EQ(editor->FileSave(file), 0);
  const std::string before = Bytes(file);
  // The page is changed after the good save; otherwise a save that went through despite the
  // failure could write the same bytes and go unnoticed.
  editor->Draw()->Line(9, 0, 9, 8, lsSolid, fcBlack);
  for (const auto& c : cases) {
    {
      // The inner block ends the replacement before the file and the folder are inspected.
      qvlinux::ScopedFileCalls calls(c.calls);
      EXPECT_EQ(editor->FileSave(file), c.code) << c.name;
      EXPECT_EQ(editor->TIFFIncludePage(file, -1), c.code) << c.name;
    }
    EXPECT_EQ(Bytes(file), before) << c.name;
    EXPECT_EQ(Entries(dir.path()), 1u) << c.name << ": no temporary file left";
  }
}

TEST_F(SavedFile, SaveAndRebuildWorkOnVfat) {
  qvtest::VfatMount vfat;
  QV_REQUIRE_VFAT(vfat);
  std::string file = vfat.File("page.tif");
  ASSERT_EQ(editor->FileSave(file), 0);
  ASSERT_EQ(editor->FileSave(file), 0);  // replacing
  ASSERT_EQ(editor->TIFFIncludePage(file, -1), 0);
  EXPECT_EQ(MarkOf(file, 2), 3);
  ASSERT_EQ(editor->TIFFExcludePage(file, 1), 0);
  // The former page 2 has moved up to page 1, and page 2 no longer opens, hence -1 below.
  EXPECT_EQ(MarkOf(file, 1), 3);
  EXPECT_EQ(MarkOf(file, 2), -1);
  EXPECT_EQ(Entries(vfat.Folder()), 1u);
}

}  // namespace
}  // namespace edtest
