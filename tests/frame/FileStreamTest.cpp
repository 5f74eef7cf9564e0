// The components' file stream: open failures as library codes, a failed stream that touches
// nothing, create truncating, and delete-if-empty deleting only the empty file it opened.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "frame/UnitQvCommon.h"
#include "support/TestSupport.h"
#include "win/Files.h"

using UnitQvCommon::TQvFileStream;

namespace {

std::string ReadAll(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteAll(const std::string& name, const std::string& data) { std::ofstream(name, std::ios::binary) << data; }

bool Exists(const std::string& name) { return std::filesystem::exists(std::filesystem::symlink_status(name)); }

std::unique_ptr<TQvFileStream> Open(const std::string& name, uint16_t mode, int32_t& error) {
  return std::make_unique<TQvFileStream>(name, mode, error);
}

// Runs `body` in a forked child and returns its exit status (the library code, negated).
int InChild(const std::function<int()>& body) {
  pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class FileStream : public ::testing::Test {
 protected:
  qvtest::TempDir dir;
};

TEST_F(FileStream, OpenFailuresAsLibraryCodes) {
  WriteAll(dir.File("plain"), "x");
  WriteAll(dir.File("held"), "x");
  std::filesystem::create_directory(dir.path() / "folder");
  int32_t heldError = 1;
  auto held = Open(dir.File("held"), 0x10, heldError);  // read, exclusive
  ASSERT_EQ(heldError, 0);

  struct Case {
    const char* name;
    std::string path;
    uint16_t mode;
    int32_t expected;
  } cases[] = {
      {"missing file", dir.File("absent"), 0, -97},
      {"missing folder", dir.File("nofolder/absent"), 0, -97},
      {"path through a file", dir.File("plain/x"), 0, -97},
      {"create in missing folder", dir.File("nofolder/new"), 0xFFFF, -97},
      {"300-char name", dir.File(std::string(300, 'a')), 0, -94},
      {"create 300-char name", dir.File(std::string(300, 'a')), 0xFFFF, -94},
      {"directory", dir.File("folder"), 0, -100},
      {"create over a directory", dir.File("folder"), 0xFFFF, -100},
      {"second exclusive open", dir.File("held"), 0, -96},
      {"shared open of an exclusive file", dir.File("held"), 64, -96},
      {"create over a file in use", dir.File("held"), 0xFFFF, -96},
      {"invalid access bits", dir.File("plain"), 3, -1},
      {"invalid share bits", dir.File("plain"), 0x50, -1},
  };
  for (const auto& c : cases) {
    int32_t error = 12345;
    auto s = Open(c.path, c.mode, error);
    EXPECT_EQ(error, c.expected) << c.name;
    EXPECT_FALSE(s->HandleValid()) << c.name;
  }
  EXPECT_EQ(ReadAll(dir.File("held")), "x");  // the refused create truncated nothing
}

TEST_F(FileStream, AccessDeniedIsMinus100) {
  std::string path = dir.File("locked");
  WriteAll(path, "x");
  ASSERT_EQ(chmod(path.c_str(), 0), 0);
  // Root reads anything: the child gives up root first, as CI runs as root.
  int status = InChild([&] {
    if (geteuid() == 0 && (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) return 1;
    int32_t error = 0;
    TQvFileStream s(path, 0, error);
    return -error;
  });
  EXPECT_EQ(status, 100);
}

TEST_F(FileStream, TooManyOpenFilesIsMinus95) {
  std::string path = dir.File("f");
  WriteAll(path, "x");
  int status = InChild([&] {
    int32_t error = 0;
    // The sanitizers' type checks need descriptors of their own once per type: run them first.
    { TQvFileStream warm(path, 0, error); }
    int next = dup(2);  // the lowest free descriptor number: allow no more than that
    if (next < 0) return 3;
    close(next);
    rlimit limit{static_cast<rlim_t>(next), static_cast<rlim_t>(next)};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    TQvFileStream s(path, 0, error);
    return -error;
  });
  EXPECT_EQ(status, 95);
}

TEST_F(FileStream, FailedStreamTouchesNothing) {
  std::string path = dir.File("busy");
  WriteAll(path, "");
  int32_t error = 0;
  auto owner = Open(path, 0xFFFF, error);
  ASSERT_EQ(error, 0);
  {
    auto failed = Open(path, 0, error);
    ASSERT_EQ(error, -96);
    failed->DeleteIfEmpty = true;
    char c = 0;
    EXPECT_EQ(failed->Read(&c, 1), -1);
    EXPECT_EQ(failed->Write("x", 1), -1);
    EXPECT_EQ(failed->Seek(0, vcl::soFromBeginning), -1);
    EXPECT_EQ(failed->Size(), -1);
    EXPECT_FALSE(failed->SetSize(0));
  }
  EXPECT_TRUE(Exists(path));  // freeing the failed stream deleted nothing
  EXPECT_EQ(owner->Write("ok", 2), 2);
}

TEST_F(FileStream, CreateTruncatesAndStreamsWork) {
  std::string path = dir.File("data");
  WriteAll(path, "old contents");
  int32_t error = 1;
  {
    auto s = Open(path, 0xFFFF, error);
    ASSERT_EQ(error, 0);
    EXPECT_EQ(s->Size(), 0);
    s->WriteBuffer("abcdef", 6);
    EXPECT_EQ(s->Seek(2, vcl::soFromBeginning), 2);
    char buf[4] = {};
    s->ReadBuffer(buf, 4);
    EXPECT_EQ(std::string(buf, 4), "cdef");
  }
  EXPECT_EQ(ReadAll(path), "abcdef");
  // Mode 64 (read, others may read and write) admits several readers at once.
  auto a = Open(path, 64, error);
  EXPECT_EQ(error, 0);
  auto b = Open(path, 64, error);
  EXPECT_EQ(error, 0);
  char c;
  EXPECT_EQ(a->Read(&c, 1), 1);
  EXPECT_EQ(b->Write("x", 1), -1);  // opened for reading only
}

TEST_F(FileStream, DeleteIfEmpty) {
  struct Case {
    const char* name;
    bool existing;  // open an existing empty file instead of creating one
    bool deleteIfEmpty;
    std::string written;
    bool remains;
  } cases[] = {
      {"created, flag set, nothing written", false, true, "", false},
      {"created, flag set, one byte", false, true, "x", true},
      {"created, flag clear", false, false, "", true},
      {"opened empty file, flag set", true, true, "", false},
  };
  for (const auto& c : cases) {
    std::string path = dir.File("out");
    if (c.existing) WriteAll(path, "");
    int32_t error = 1;
    {
      auto s = Open(path, c.existing ? 2 : 0xFFFF, error);
      ASSERT_EQ(error, 0) << c.name;
      s->DeleteIfEmpty = c.deleteIfEmpty;
      if (!c.written.empty()) s->WriteBuffer(c.written.data(), static_cast<int64_t>(c.written.size()));
    }
    EXPECT_EQ(Exists(path), c.remains) << c.name;
    std::filesystem::remove(path);
  }
}

TEST_F(FileStream, DeleteIfEmptyLeavesASwappedInFileAlone) {
  std::string path = dir.File("fax.tif");
  int32_t error = 1;
  auto s = Open(path, 0xFFFF, error);
  ASSERT_EQ(error, 0);
  s->DeleteIfEmpty = true;
  // Someone renames the file away and puts another (empty) file, or a link, under the name.
  std::filesystem::rename(path, dir.File("fax.tif.moved"));
  WriteAll(path, "");
  s.reset();
  EXPECT_TRUE(Exists(path));
  EXPECT_TRUE(Exists(dir.File("fax.tif.moved")));

  std::filesystem::remove(path);
  std::filesystem::remove(dir.File("fax.tif.moved"));
  s = Open(path, 0xFFFF, error);
  ASSERT_EQ(error, 0);
  s->DeleteIfEmpty = true;
  std::filesystem::rename(path, dir.File("fax.tif.moved"));
  std::filesystem::create_symlink(dir.File("fax.tif.moved"), path);
  s.reset();
  EXPECT_TRUE(Exists(path));
  EXPECT_TRUE(Exists(dir.File("fax.tif.moved")));
}

TEST_F(FileStream, DeleteIfEmptyKeepsAFileWhoseSizeCannotBeRead) {
  // The adopted handle no longer works (closed behind the stream's back), so the size of the
  // empty file under the name cannot be learnt from it: an unknown size is no proof of empty.
  std::string path = dir.File("unknown");
  win::HANDLE h = win::FileCreate(path);
  ASSERT_NE(h, win::INVALID_HANDLE_VALUE);
  win::FileClose(h);
  int32_t error = 1;
  {
    TQvFileStream s(h, path, error);
    ASSERT_EQ(error, 0);
    s.DeleteIfEmpty = true;
    EXPECT_EQ(s.Size(), -1);
  }
  EXPECT_TRUE(Exists(path));
}

TEST_F(FileStream, AdoptsASafelyOpenedHandle) {
  std::filesystem::create_directory(dir.path() / "inbox");
  std::string inbox = dir.File("inbox");
  int32_t error = 1;
  {
    TQvFileStream s(win::FileCreateIn(inbox, "remote.bin", win::fsCreateNew), inbox + "/remote.bin", error);
    ASSERT_EQ(error, 0);
    s.DeleteIfEmpty = true;
  }
  EXPECT_FALSE(Exists(inbox + "/remote.bin"));  // stayed empty: gone
  TQvFileStream refused(win::FileCreateIn(inbox, "../escape", 0), inbox + "/../escape", error);
  EXPECT_EQ(error, -94);
  EXPECT_FALSE(refused.HandleValid());
}

}  // namespace
