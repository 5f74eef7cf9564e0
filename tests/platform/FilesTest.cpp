// File calls of the layer: errno mapping, open failures as Windows numbers, share modes (in one
// process and across processes), create-before-truncate, no-follow and folder-relative opens,
// handle operations and file dates.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/TestSupport.h"
#include "win/Errors.h"
#include "win/Files.h"

using namespace win;

namespace {

// Reads by path through a plain stream, not through the layer, so it works on a file that a layer
// handle holds exclusively. A file that can't be opened reads as "", so comparing with "" does not
// tell a missing file from an empty one.
std::string ReadAll(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is destroyed at the end of the statement, so the data is flushed and the
// file closed before a test opens it. Old contents are replaced.
void WriteAll(const std::string& name, const std::string& data) { std::ofstream(name, std::ios::binary) << data; }

// Closes a handle at the end of a test step.
struct Scoped {
  // May hold INVALID_HANDLE_VALUE after a refused open; the destructor passes even that to
  // FileClose. Initialize it in place from the open call: a copy would close the same handle
  // twice.
  HANDLE h;
  ~Scoped() { FileClose(h); }
  bool ok() const { return h != INVALID_HANDLE_VALUE; }
};

// The operation matters as much as the errno: ENOENT is 2 when opening a file but 3 when opening a
// folder, EIO is 29 on write and close but 30 on open and read, and ELOOP is 5 only for an open
// that refuses links. The last row is a number the mapping has no entry for and expects the
// fallback 31.
TEST(ErrnoToWinError, Table) {
  struct Case {
    int err;
    ErrnoOp op;
    DWORD expected;
  } cases[] = {
      {ENOENT, ErrnoOp::Open, 2},          {ENOENT, ErrnoOp::OpenFolder, 3},     {ENOTDIR, ErrnoOp::Open, 3},
      {ENAMETOOLONG, ErrnoOp::Open, 206},  {EILSEQ, ErrnoOp::Open, 123},         {EINVAL, ErrnoOp::Open, 123},
      {EINVAL, ErrnoOp::Seek, 87},         {EACCES, ErrnoOp::Open, 5},           {EPERM, ErrnoOp::Open, 5},
      {EISDIR, ErrnoOp::Open, 5},          {ELOOP, ErrnoOp::OpenNoFollow, 5},    {ELOOP, ErrnoOp::Open, 1921},
      {EROFS, ErrnoOp::Open, 19},          {EIO, ErrnoOp::Write, 29},            {EIO, ErrnoOp::Close, 29},
      {EIO, ErrnoOp::Open, 30},            {EIO, ErrnoOp::Read, 30},             {ENXIO, ErrnoOp::Open, 21},
      {ENODEV, ErrnoOp::Open, 21},         {ENOMEDIUM, ErrnoOp::Open, 21},       {EMEDIUMTYPE, ErrnoOp::Open, 26},
      {EMFILE, ErrnoOp::Open, 4},          {ENFILE, ErrnoOp::Open, 4},           {ENOMEM, ErrnoOp::Other, 8},
      {ENOSPC, ErrnoOp::Write, 112},       {EDQUOT, ErrnoOp::Write, 112},        {EBUSY, ErrnoOp::Open, 32},
      {ETXTBSY, ErrnoOp::Open, 32},        {EAGAIN, ErrnoOp::Lock, 33},          {EWOULDBLOCK, ErrnoOp::Lock, 33},
      {ESTALE, ErrnoOp::Read, 64},         {ENETDOWN, ErrnoOp::Open, 59},        {ENETUNREACH, ErrnoOp::Open, 59},
      {ENETRESET, ErrnoOp::Read, 59},      {ECONNRESET, ErrnoOp::Read, 59},      {ECONNABORTED, ErrnoOp::Read, 59},
      {EHOSTDOWN, ErrnoOp::Open, 59},      {EHOSTUNREACH, ErrnoOp::Open, 59},    {ECOMM, ErrnoOp::Read, 59},
      {EREMOTEIO, ErrnoOp::Read, 59},      {ETIMEDOUT, ErrnoOp::Read, 58},       {EEXIST, ErrnoOp::Open, 80},
      {EFBIG, ErrnoOp::Write, 223},        {EOVERFLOW, ErrnoOp::Open, 223},      {EBADF, ErrnoOp::Read, 6},
      {EPIPE, ErrnoOp::Write, 109},        {EPROTO, ErrnoOp::Read, 31},          {0x7FFF, ErrnoOp::Other, 31},
  };
  for (const auto& c : cases) {
    // Cleared for each row, so a value left by the row before can't satisfy the check. The mapping
    // has to do three things: return the number, set it as the last error and keep the errno for
    // LastErrno.
    SetLastError(0);
    EXPECT_EQ(ErrnoToWinError(c.err, c.op), c.expected) << "errno " << c.err << " op " << static_cast<int>(c.op);
    EXPECT_EQ(GetLastError(), c.expected);
    EXPECT_EQ(LastErrno(), c.err);
  }
}

class Files : public ::testing::Test {
 protected:
  // Belongs to the fixture, so it outlives the Scoped locals of a test body: their handles are
  // closed before the folder object goes.
  qvtest::TempDir dir;
  // Returns the full path, ready for the open calls. Calling it again with the same name
  // overwrites that file.
  std::string Make(const std::string& name, const std::string& data = "") {
    std::string path = dir.File(name);
    WriteAll(path, data);
    return path;
  }
};

TEST_F(Files, OpenFailuresGiveWindowsNumbers) {
  // Exists and is readable, so the rows with a bad mode word can fail only because of the word,
  // not because of the name.
  Make("plain", "x");
  std::filesystem::create_directory(dir.path() / "folder");
  // Nobody opens the other end, so an open that waited for a partner would hang the test here
  // instead of failing it.
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    uint32_t mode;
    DWORD expected;
  } cases[] = {
      {"missing file", dir.File("absent"), fmOpenRead, 2},
      {"missing folder", dir.File("nofolder/absent"), fmOpenRead, 3},
      {"through a regular file", dir.File("plain/inner"), fmOpenRead, 3},
      {"empty name", "", fmOpenRead, 3},
      {"300-char name", dir.File(std::string(300, 'n')), fmOpenRead, 206},
      {"directory for reading", dir.File("folder"), fmOpenRead, 5},
      {"directory for writing", dir.File("folder"), fmOpenReadWrite, 5},
      {"FIFO for reading (would block)", dir.File("fifo"), fmOpenRead, 5},
      {"FIFO for writing", dir.File("fifo"), fmOpenWrite, 5},
      {"device", "/dev/null", fmOpenReadWrite | fmShareDenyNone, 5},
      {"access 3", dir.File("plain"), 3, 87},
      {"sharing $50", dir.File("plain"), 0x50, 87},
      {"create word", dir.File("plain"), fmCreate, 87},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(FileOpen(c.path, c.mode), INVALID_HANDLE_VALUE) << c.name;
    EXPECT_EQ(GetLastError(), c.expected) << c.name;
  }
  SetLastError(0);
  EXPECT_EQ(FileCreate(dir.File("folder")), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 5u);
  // The last error is still 5 from the create before, so the 3 expected next must come from this
  // call.
  EXPECT_EQ(FileCreate(dir.File("nofolder/new")), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), 3u);
}

// Whether a second open succeeds while a first one is held, for pairs of mode words.
TEST_F(Files, ShareModesBetweenHandles) {
  std::string path = Make("shared", "data");
  // Sharing is checked in both directions: the second open's access against what the first denies,
  // and the first's access against what the second denies. In "second denies what first does" the
  // holder denies nothing, yet the open is refused because it denies writing to a holder that can
  // write.
  struct Case {
    const char* name;
    uint32_t first, second;
    bool admitted;
  } cases[] = {
      {"compatibility readers admit readers", fmOpenRead | fmShareCompat, fmOpenRead | fmShareCompat, true},
      {"compatibility reader keeps writers out", fmOpenRead | fmShareCompat, fmOpenWrite | fmShareDenyNone, false},
      {"compatibility writer is exclusive", fmOpenReadWrite | fmShareCompat, fmOpenRead | fmShareDenyNone, false},
      {"deny-write readers admit each other", fmOpenRead | fmShareDenyWrite, fmOpenRead | fmShareDenyWrite, true},
      {"exclusive vs deny none", fmOpenRead | fmShareExclusive, fmOpenRead | fmShareDenyNone, false},
      {"deny none both ways", fmOpenRead | fmShareDenyNone, fmOpenReadWrite | fmShareDenyNone, true},
      {"deny write lets readers in", fmOpenRead | fmShareDenyWrite, fmOpenRead | fmShareDenyNone, true},
      {"deny write keeps writers out", fmOpenRead | fmShareDenyWrite, fmOpenWrite | fmShareDenyNone, false},
      {"deny read keeps readers out", fmOpenWrite | fmShareDenyRead, fmOpenRead | fmShareDenyNone, false},
      {"deny read lets writers in", fmOpenWrite | fmShareDenyRead, fmOpenWrite | fmShareDenyNone, true},
      {"second denies what first does", fmOpenReadWrite | fmShareDenyNone, fmOpenRead | fmShareDenyWrite, false},
      {"second denies what first leaves", fmOpenRead | fmShareDenyNone, fmOpenRead | fmShareDenyWrite, true},
      {"write-only holder is seen", fmOpenWrite | fmShareDenyNone, fmOpenRead | fmShareDenyWrite, false},
  };
  for (const auto& c : cases) {
    Scoped first{FileOpen(path, c.first)};
    ASSERT_TRUE(first.ok()) << c.name;
    SetLastError(0);
    // Destroyed before first at the end of each round, and both are closed by then, so every row
    // starts with a file nobody holds.
    Scoped second{FileOpen(path, c.second)};
    EXPECT_EQ(second.ok(), c.admitted) << c.name;
    if (!c.admitted) {
      EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION) << c.name;
    }
  }
  // Closing releases the share: an exclusive open succeeds again.
  Scoped again{FileOpen(path, fmOpenRead | fmShareExclusive)};
  EXPECT_TRUE(again.ok());
}

TEST_F(Files, ShareModesAcrossProcesses) {
  std::string path = Make("shared", "data");
  Scoped held{FileOpen(path, fmOpenRead | fmShareExclusive)};
  ASSERT_TRUE(held.ok());
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child must leave through _exit: a normal return would run the destructors and the rest of
  // the test run a second time, on files the parent still uses. Its exit status carries the error
  // number back; only 8 bits survive, which is enough for the expected 32, and 0 means the open
  // was wrongly admitted.
  if (child == 0) {
    HANDLE h = FileOpen(path, fmOpenRead | fmShareDenyNone);
    _exit(h == INVALID_HANDLE_VALUE ? static_cast<int>(GetLastError()) : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 32);
}

TEST_F(Files, CreateChecksSharingBeforeTruncating) {
  std::string path = Make("busy", "precious");
  {
    // This reader denies nothing, so the refusal comes from the create's own claim to exclusive
    // use. The unchanged contents then show that the sharing check ran before the file was cut to
    // zero length.
    Scoped reader{FileOpen(path, fmOpenRead | fmShareDenyNone)};
    ASSERT_TRUE(reader.ok());
    SetLastError(0);
    EXPECT_EQ(FileCreate(path), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_SHARING_VIOLATION);
    EXPECT_EQ(ReadAll(path), "precious");
  }
  // The reader was closed with its block, so the same call now succeeds, and the 8 old bytes are
  // gone.
  Scoped created{FileCreate(path)};
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(FileGetSize(created.h), 0);
  // A created file is exclusive.
  Scoped other{FileOpen(path, fmOpenRead | fmShareDenyNone)};
  EXPECT_FALSE(other.ok());
}

TEST_F(Files, CreateNewRefusesAnExistingName) {
  std::string path = Make("there", "keep");
  SetLastError(0);
  EXPECT_EQ(FileCreate(path, fsCreateNew), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_FILE_EXISTS);
  EXPECT_EQ(ReadAll(path), "keep");
  Scoped fresh{FileCreate(dir.File("fresh"), fsCreateNew)};
  EXPECT_TRUE(fresh.ok());
}

TEST_F(Files, NoFollowAndFolderRelativeOpens) {
  std::string outside = Make("outside", "secret");
  std::filesystem::create_directory(dir.path() / "inbox");
  std::string inbox = dir.File("inbox");
  std::filesystem::create_symlink(outside, dir.path() / "inbox" / "planted");
  // Its target does not exist, so a create that followed the link would make a new file outside
  // the folder; the exists check after the table looks for exactly that.
  std::filesystem::create_symlink(dir.path() / "created-through-link", dir.path() / "inbox" / "dangling");

  SetLastError(0);
  // A refused link gives 5 here, not the 1921 that the mapping has for ELOOP on a plain open.
  EXPECT_EQ(FileOpen(inbox + "/planted", fmOpenRead, fsNoFollow), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  Scoped followed{FileOpen(inbox + "/planted", fmOpenRead)};  // the plain open follows links
  EXPECT_TRUE(followed.ok());

  struct Case {
    const char* name;
    // Kept as a callable so the open runs inside the loop, after the last error is cleared, and
    // not while the table is built.
    std::function<HANDLE()> open;
    DWORD expected;
  } cases[] = {
      {"create over a planted link", [&] { return FileCreateIn(inbox, "planted"); }, 5},
      {"create through a dangling link", [&] { return FileCreateIn(inbox, "dangling"); }, 5},
      {"open a planted link", [&] { return FileOpenIn(inbox, "planted", fmOpenRead); }, 5},
      {"parent name", [&] { return FileCreateIn(inbox, ".."); }, 123},
      {"dot", [&] { return FileCreateIn(inbox, "."); }, 123},
      {"empty", [&] { return FileCreateIn(inbox, ""); }, 123},
      {"slash", [&] { return FileCreateIn(inbox, "../outside"); }, 123},
      {"backslash", [&] { return FileCreateIn(inbox, "..\\outside"); }, 123},
      {"missing folder", [&] { return FileCreateIn(inbox + "/nowhere", "x"); }, 3},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    EXPECT_EQ(c.open(), INVALID_HANDLE_VALUE) << c.name;
    EXPECT_EQ(GetLastError(), c.expected) << c.name;
  }
  EXPECT_EQ(ReadAll(outside), "secret");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "created-through-link"));

  Scoped made{FileCreateIn(inbox, "report.txt")};
  ASSERT_TRUE(made.ok());
  EXPECT_EQ(FileWrite(made.h, "ok", 2), 2);
  // The handle is still open, so the bytes must have reached the file without waiting for a close.
  EXPECT_EQ(ReadAll(inbox + "/report.txt"), "ok");
}

TEST_F(Files, HandleOperations) {
  Scoped f{FileCreate(dir.File("ops"))};
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(FileWrite(f.h, "hello world", 11), 11);
  EXPECT_EQ(FileSeek(f.h, 6, 0), 6);
  char buf[16] = {};
  EXPECT_EQ(FileRead(f.h, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "world");
  EXPECT_EQ(FileRead(f.h, buf, sizeof buf), 0);  // end of file
  // Origins are 0 for the start, 1 for the current position and 2 for the end: 5 back from the end
  // of 11 bytes is 6.
  EXPECT_EQ(FileSeek(f.h, -5, 2), 6);
  EXPECT_EQ(FileSeek(f.h, 5, 0), 5);
  // Cuts at the current position, which the seek before set to 5.
  EXPECT_TRUE(FileSetEndOfFile(f.h));
  EXPECT_EQ(FileGetSize(f.h), 5);
  // Offsets are 64-bit.
  EXPECT_EQ(FileSeek(f.h, int64_t{1} << 33, 0), int64_t{1} << 33);
  EXPECT_EQ(FileSeek(f.h, 0, 1), int64_t{1} << 33);
  SetLastError(0);
  EXPECT_EQ(FileSeek(f.h, -1, 0), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(FileSeek(f.h, 0, 3), -1);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST_F(Files, HandleAccessAndStaleHandles) {
  std::string path = Make("acc", "abc");
  Scoped reader{FileOpen(path, fmOpenRead | fmShareDenyNone)};
  Scoped writer{FileOpen(path, fmOpenWrite | fmShareDenyNone)};
  ASSERT_TRUE(reader.ok() && writer.ok());
  char c;
  SetLastError(0);
  // The kernel reports EBADF for a write on a read-only descriptor, which the mapping would turn
  // into 6. The wrong direction must give access denied instead, so that it differs from a stale
  // handle.
  EXPECT_EQ(FileWrite(reader.h, "x", 1), -1);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
  EXPECT_EQ(FileRead(writer.h, &c, 1), -1);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  HANDLE h = FileOpen(path, fmOpenRead | fmShareDenyNone);
  FileClose(h);
  // Nothing is opened between the close and this loop, so the closed value can't name a newer
  // file.
  for (HANDLE stale : {h, INVALID_HANDLE_VALUE, HANDLE{}}) {
    SetLastError(0);
    EXPECT_EQ(FileRead(stale, &c, 1), -1);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_EQ(FileGetSize(stale), -1);
  }
}

TEST_F(Files, DeleteByNameAndBySameFile) {
  std::string path = Make("gone", "1");
  EXPECT_TRUE(DeleteFile(path));
  EXPECT_FALSE(FileExists(path));
  SetLastError(0);
  EXPECT_FALSE(DeleteFile(path));
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  std::filesystem::create_directory(dir.path() / "d");
  EXPECT_FALSE(DeleteFile(dir.File("d")));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  // The identity taken from a handle protects against a name swapped in meanwhile.
  std::string name = Make("swap", "");
  TFileIdentity id;
  {
    Scoped f{FileOpen(name, fmOpenRead)};
    ASSERT_TRUE(FileGetIdentity(f.h, id));
  }
  // Renamed, not deleted: while the first file lives, the new one can't receive its inode number.
  // Both files are empty and have had the same name, so only the identity tells them apart.
  std::filesystem::rename(name, dir.File("swap.moved"));
  Make("swap", "");
  EXPECT_FALSE(DeleteFileIfSame(name, id));
  EXPECT_TRUE(FileExists(name));
  // The identity goes with the file, not the name, so the moved file is still accepted under its
  // new one.
  EXPECT_TRUE(DeleteFileIfSame(dir.File("swap.moved"), id));
  EXPECT_FALSE(FileExists(dir.File("swap.moved")));
}

TEST_F(Files, FileDates) {
  std::string path = Make("dated", "x");
  Scoped f{FileOpen(path, fmOpenReadWrite)};
  ASSERT_TRUE(f.ok());
  const int64_t when = 1700000000;  // 2023-11-14 22:13:20 UTC
  ASSERT_TRUE(FileSetUnixTime(f.h, when));
  int64_t got = 0;
  ASSERT_TRUE(FileGetUnixTime(f.h, got));
  EXPECT_EQ(got, when);
  EXPECT_EQ(FileGetDate(f.h), UnixToDosDate(when));
  EXPECT_EQ(FileAge(path), UnixToDosDate(when));
  EXPECT_EQ(DosDateToUnix(UnixToDosDate(when)), when);  // even seconds survive the packing

  // 2001-02-03 04:05:06 local time, packed by hand.
  const int32_t age = (21 << 25) | (2 << 21) | (3 << 16) | (4 << 11) | (5 << 5) | 3;
  EXPECT_EQ(FileSetDate(f.h, age), 0);
  EXPECT_EQ(FileGetDate(f.h), age);
  // Day 30 and month 13 both fit their bit fields, so only a check against the calendar can refuse
  // them. The error number is the return value itself, with 0 for success.
  EXPECT_EQ(FileSetDate(f.h, (21 << 25) | (2 << 21) | (30 << 16)), 87);  // 30 February
  EXPECT_EQ(FileSetDate(f.h, (21 << 25) | (13 << 21) | (1 << 16)), 87);  // month 13
  EXPECT_EQ(UnixToDosDate(0), 0);                                        // before 1980
  SetLastError(0);
  EXPECT_EQ(FileAge(dir.File("absent")), -1);
  EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
}

}  // namespace
