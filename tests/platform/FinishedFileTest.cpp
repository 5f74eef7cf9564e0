// Finished files put in place by the layer, on the filesystems users save to: stood in for by
// the file-call table (no RENAME_NOREPLACE, no hard links, a disk that fills up, a rename that
// fails) and once on a real vfat mount. Also the temporary files themselves (beside the target,
// private from the start) and the removal of what killed processes leave.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "linux/PosixFileCalls.h"
#include "support/TestSupport.h"
#include "support/VfatMount.h"
#include "win/Errors.h"
#include "win/Files.h"

using namespace win;
using qvlinux::FileCalls;
using qvlinux::ScopedFileCalls;
using qvlinux::SystemCalls;
namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so a missing file also fails a comparison
// with expected content. The path is followed through symbolic links.
std::string ReadAll(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Truncates an existing file. The stream is a temporary object, flushed and closed at the end of
// the statement, so the next line can already read the data.
void WriteAll(const std::string& name, const std::string& data) { std::ofstream(name, std::ios::binary) << data; }

// Uses lstat, so a symbolic link reports its own mode and not that of its file. A missing name
// gives 0. The mask keeps the permission bits with setuid, setgid and sticky, and drops the file
// type.
mode_t ModeOf(const std::string& name) {
  struct stat st{};
  return ::lstat(name.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The temporary files of ours in a folder.
std::vector<std::string> TempFiles(const std::string& folder) {
  std::vector<std::string> found;
  // rfind with position 0 can match only at the start, which makes it a prefix test:
  // "report.qvpart-1" is not counted.
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().filename().string().rfind(".qvpart-", 0) == 0) found.push_back(e.path().filename().string());
  return found;
}

// Writes `data` to a new temporary file for `target` through the layer and closes it.
std::string MakeTemp(const std::string& target, const std::string& data, uint32_t safety = fsDefault) {
  std::string temp;
  HANDLE h = FileCreateTemp(target, temp, safety);
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this function
  // returns a string. The empty name returned on failure is what a caller can test for.
  EXPECT_NE(h, INVALID_HANDLE_VALUE) << target << ": " << GetLastError();
  if (h == INVALID_HANDLE_VALUE) return "";
  EXPECT_EQ(FileWrite(h, data.data(), static_cast<int64_t>(data.size())), static_cast<int64_t>(data.size()));
  FileClose(h);
  return temp;
}

// Filesystems that lack what the placing would like to use.
FileCalls WithoutNoReplace() {
  FileCalls c;
  // Any flag fails with EINVAL, the kernel's answer when a filesystem does not support it, while a
  // rename without flags goes through to the real call. The replacing route therefore still works
  // with this table.
  c.renameat2 = [](int fd, const char* from, int td, const char* to, unsigned flags) {
    if (flags != 0) return errno = EINVAL, -1;
    return SystemCalls().renameat2(fd, from, td, to, flags);
  };
  return c;
}

// Takes away the second way of placing a file without replacing one. It builds on the table above,
// so both the exclusive rename and the link fail and the content has to be copied. EPERM is what
// Linux reports for a filesystem without hard links.
FileCalls WithoutHardLinks() {
  FileCalls c = WithoutNoReplace();
  c.linkat = [](int, const char*, int, const char*, int) { return errno = EPERM, -1; };
  return c;
}

struct Filesystem {
  const char* name;
  FileCalls calls;
};

// Built once and shared by the tests that loop over it. The name goes into file names as well as
// messages, so entries need distinct names to keep their targets apart within a test's folder.
const std::vector<Filesystem>& Filesystems() {
  static const std::vector<Filesystem> all = {
      {"native", {}},
      {"no RENAME_NOREPLACE", WithoutNoReplace()},
      {"no RENAME_NOREPLACE and no hard links", WithoutHardLinks()},
  };
  return all;
}

class FinishedFile : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so files of one test do not meet those of
  // another.
  qvtest::TempDir dir;
};

TEST_F(FinishedFile, NewFileArrivesUnderItsNameOnEveryFilesystem) {
  for (const auto& fsys : Filesystems()) {
    ScopedFileCalls calls(fsys.calls);
    std::string target = dir.File(std::string("new ") + fsys.name + ".tif");
    std::string temp = MakeTemp(target, "pages");
    ASSERT_FALSE(temp.empty());
    HANDLE h = FileOpen(temp, fmOpenReadWrite);
    // The date is set on the temporary file and checked on the target. A rename or link keeps it
    // by itself, but the copy fallback makes a new file and has to carry it over.
    ASSERT_EQ(FileSetUnixTime(h, 1000000000), TRUE);  // a transfer's date
    FileClose(h);
    // Cleared so that the code printed on failure comes from the placing and not from an earlier
    // call.
    SetLastError(0);
    EXPECT_EQ(FilePlaceFinished(temp, target, 0), TRUE) << fsys.name << ": " << GetLastError();
    EXPECT_EQ(ReadAll(target), "pages") << fsys.name;
    EXPECT_FALSE(fs::exists(temp)) << fsys.name;
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000) << fsys.name;
    // A count of 2 would mean that the link route left the temporary name behind as a second name
    // of the same file.
    EXPECT_EQ(st.st_nlink, 1u) << fsys.name;
  }
  EXPECT_TRUE(TempFiles(dir.path()).empty());
}

TEST_F(FinishedFile, ExistingNameIsNeverReplacedUnlessAsked) {
  for (const auto& fsys : Filesystems()) {
    ScopedFileCalls calls(fsys.calls);
    std::string target = dir.File(std::string("old ") + fsys.name);
    std::string link = dir.File(std::string("link ") + fsys.name);
    WriteAll(target, "old");
    // The link dangles on purpose. A check that follows links would find nothing there and take
    // the name as free, yet it is taken and must be refused like the regular file.
    ASSERT_EQ(::symlink("nowhere", link.c_str()), 0);
    for (const std::string& name : {target, link}) {
      std::string temp = MakeTemp(name, "new");
      SetLastError(0);
      EXPECT_EQ(FilePlaceFinished(temp, name, 0), FALSE) << fsys.name << " " << name;
      EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS) << fsys.name << " " << name;
      EXPECT_EQ(ReadAll(temp), "new") << "the caller decides what becomes of the pages";
      DeleteFile(temp);
    }
    EXPECT_EQ(ReadAll(target), "old") << fsys.name;
    EXPECT_TRUE(fs::is_symlink(link)) << fsys.name;
  }
}

// The fallback of a filesystem without RENAME_NOREPLACE and hard links creates the target
// exclusively: a file that appears between the check and the create is refused, not truncated.
TEST_F(FinishedFile, NameThatAppearsDuringTheCopyFallbackStays) {
  std::string target = dir.File("raced");
  FileCalls c = WithoutHardLinks();
  // Plays the rival process: just before the exclusive create of the target, another file is
  // written under its name, so the real openat then fails with EEXIST. Testing for O_EXCL keeps
  // other opens of that name from triggering it.
  c.openat = [&](int d, const char* name, int flags, mode_t mode) {
    if ((flags & O_EXCL) && std::string(name) == "raced") WriteAll(target, "theirs");
    return SystemCalls().openat(d, name, flags, mode);
  };
  std::string temp = MakeTemp(target, "ours");
  ScopedFileCalls calls(c);
  EXPECT_EQ(FilePlaceFinished(temp, target, 0), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(ReadAll(target), "theirs");
}

TEST_F(FinishedFile, FailuresLeaveTheOldFileAndReportTheirCode) {
  // A nonzero flags value also tells the loop below to create an old file first, so it decides
  // which outcome is checked: old content kept, or no target at all.
  struct Case {
    const char* name;
    FileCalls calls;
    DWORD flags;
    DWORD code;
  };
  // Based on the table without hard links because only the copy fallback writes data during
  // placing; with a rename or link the failing write would not be reached. The error is captured
  // by value since the lambda outlives this call.
  auto failWrite = [](int err) {
    FileCalls c = WithoutHardLinks();
    c.write = [err](int, const void*, size_t) { return errno = err, ssize_t{-1}; };
    return c;
  };
  auto failRename = [](int err) {
    FileCalls c;
    c.renameat2 = [err](int, const char*, int, const char*, unsigned) { return errno = err, -1; };
    return c;
  };
  auto failFsync = [](int err) {
    FileCalls c;
    c.fsync = [err](int) { return errno = err, -1; };
    return c;
  };
  // The same errno can map to different codes depending on the step: EIO from the rename is
  // expected as ERROR_READ_FAULT, but EIO from the flush as ERROR_WRITE_FAULT.
  const Case cases[] = {
      {"disk full while copying (no hard links)", failWrite(ENOSPC), 0, ERROR_DISK_FULL},
      {"quota while copying (no hard links)", failWrite(EDQUOT), 0, ERROR_DISK_FULL},
      {"rename refused when replacing", failRename(EACCES), MOVEFILE_REPLACE_EXISTING, ERROR_ACCESS_DENIED},
      {"rename fails on a read-only filesystem", failRename(EROFS), MOVEFILE_REPLACE_EXISTING, ERROR_WRITE_PROTECT},
      {"rename fails when placing anew", failRename(EIO), 0, ERROR_READ_FAULT},
      {"disk full at the flush before replacing", failFsync(ENOSPC), MOVEFILE_REPLACE_EXISTING, ERROR_DISK_FULL},
      {"write error at the flush", failFsync(EIO), 0, ERROR_WRITE_FAULT},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string target = dir.File("target" + std::to_string(n++));
    if (c.flags) WriteAll(target, "old");
    std::string temp = MakeTemp(target, std::string(200000, 'n'));
    {
      // Installed after the temporary file is complete, otherwise the failing write would already
      // break MakeTemp and the placing would not be tested.
      ScopedFileCalls calls(c.calls);
      SetLastError(0);
      EXPECT_EQ(FilePlaceFinished(temp, target, c.flags), FALSE) << c.name;
      EXPECT_EQ(GetLastError(), c.code) << c.name;
    }
    // The copy fallback has created the target by the time its write fails, so it must remove it
    // again, or a truncated file would stand under the final name.
    if (c.flags) EXPECT_EQ(ReadAll(target), "old") << c.name;
    else EXPECT_FALSE(fs::exists(target)) << c.name << ": a half-made target goes again";
    // The pages must survive a failed placing in full, since the temporary file may be their only
    // copy.
    EXPECT_EQ(ReadAll(temp).size(), 200000u) << c.name;
    DeleteFile(temp);
  }
}

TEST_F(FinishedFile, FileAndFolderAreFlushedBeforeSuccess) {
  for (const auto& fsys : Filesystems()) {
    for (DWORD flags : {DWORD{0}, MOVEFILE_REPLACE_EXISTING}) {
      std::string target = dir.File(std::string("flushed ") + fsys.name + std::to_string(flags));
      if (flags) WriteAll(target, "old");
      std::string temp = MakeTemp(target, "new");
      // A set, so repeated flushes of one kind count once. The order of file and folder is not
      // checked.
      std::set<std::string> flushed;  // "file" and "folder"
      FileCalls c = fsys.calls;
      c.fsync = [&](int fd) {
        struct stat st{};
        ::fstat(fd, &st);
        // The descriptor alone does not say what is flushed, so fstat tells folder from file
        // before the real fsync runs.
        flushed.insert(S_ISDIR(st.st_mode) ? "folder" : "file");
        return SystemCalls().fsync(fd);
      };
      // Installed after MakeTemp, so only flushes made by the placing are counted.
      ScopedFileCalls calls(c);
      ASSERT_EQ(FilePlaceFinished(temp, target, flags), TRUE) << fsys.name;
      EXPECT_EQ(flushed, (std::set<std::string>{"file", "folder"})) << fsys.name << " flags " << flags;
    }
  }
}

TEST_F(FinishedFile, ReplacedFileKeepsItsPermissions) {
  ::umask(022);
  // With umask 022 a file created with 0666 ends up as 0644, so this case passes only if the mode
  // is set explicitly after the create. 0444 checks that a read-only file can be replaced: a
  // rename needs write permission on the folder, not on the file.
  for (mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0666}, mode_t{0444}}) {
    std::string target = dir.File("mode" + std::to_string(mode));
    WriteAll(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    std::string temp;
    HANDLE h = FileCreateTemp(target, temp);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    // Private from the first moment, before any content is in it.
    EXPECT_EQ(ModeOf(temp), mode) << std::oct << mode;
    // Same folder means same filesystem, which a rename requires.
    EXPECT_EQ(fs::path(temp).parent_path(), fs::path(target).parent_path());
    // Works for mode 0444 too, because permissions are checked when a file is opened and this
    // handle is already open for writing.
    FileWrite(h, "new", 3);
    FileClose(h);
    ASSERT_EQ(::chmod(temp.c_str(), 0644), 0);  // the placing takes the old file's, whatever the temporary has
    ASSERT_EQ(FilePlaceFinished(temp, target, MOVEFILE_REPLACE_EXISTING), TRUE);
    EXPECT_EQ(ReadAll(target), "new");
    EXPECT_EQ(ModeOf(target), mode) << std::oct << mode;
  }
}

TEST_F(FinishedFile, ReplacedFileKeepsItsOwnerAndGroupWherePermitted) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another owner";
  std::string target = dir.File("owned");
  WriteAll(target, "old");
  // Owner and group get different numbers, so that swapping the two would show.
  ASSERT_EQ(::chown(target.c_str(), 4321, 4322), 0);
  std::string temp = MakeTemp(target, "new");
  ASSERT_EQ(FilePlaceFinished(temp, target, MOVEFILE_REPLACE_EXISTING), TRUE);
  struct stat st{};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
}

TEST_F(FinishedFile, OwnerThatCannotBeSetDoesNotStopTheReplace) {
  std::string target = dir.File("foreign");
  WriteAll(target, "old");
  FileCalls c;
  c.fchown = [](int, uid_t, gid_t) { return errno = EPERM, -1; };
  c.fchmod = [](int, mode_t) { return errno = ENOSYS, -1; };  // vfat through FUSE
  // Installed before MakeTemp, so creating the temporary file has to cope with the refused owner
  // and mode as well as the placing.
  ScopedFileCalls calls(c);
  std::string temp = MakeTemp(target, "new");
  EXPECT_EQ(FilePlaceFinished(temp, target, MOVEFILE_REPLACE_EXISTING), TRUE);
  EXPECT_EQ(ReadAll(target), "new");
}

TEST_F(FinishedFile, SymbolicLinkKeepsPointingAndItsFileGetsTheContent) {
  fs::create_directory(dir.path() / "real");
  std::string real = dir.File("real/page.tif");
  std::string link = dir.File("page.tif");
  WriteAll(real, "old");
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  // The link text is relative, so it must be resolved against the folder of the link and not the
  // current directory.
  ASSERT_EQ(::symlink("real/page.tif", link.c_str()), 0);
  std::string temp = MakeTemp(link, "new");
  EXPECT_EQ(fs::path(temp).parent_path(), dir.path() / "real") << "beside the file, on its filesystem";
  ASSERT_EQ(FilePlaceFinished(temp, link, MOVEFILE_REPLACE_EXISTING), TRUE);
  ASSERT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "real/page.tif");
  EXPECT_EQ(ReadAll(real), "new");
  // The mode comes from the file behind the link; taking it from the link itself would give 0777
  // on Linux.
  EXPECT_EQ(ModeOf(real), 0600u);
  EXPECT_TRUE(TempFiles(dir.File("real")).empty());
}

// A name someone else chose: the link is a name like any, replaced, and what it points to stays.
TEST_F(FinishedFile, NoFollowReplacesTheLinkItself) {
  std::string outside = dir.File("outside");
  std::string link = dir.File("received.bin");
  WriteAll(outside, "precious");
  ASSERT_EQ(::symlink("outside", link.c_str()), 0);
  std::string temp = MakeTemp(link, "received", fsNoFollow);
  ASSERT_EQ(FilePlaceFinished(temp, link, MOVEFILE_REPLACE_EXISTING, fsNoFollow), TRUE);
  // Needed beside the content check below, because ReadAll follows links and would also return
  // "received" if the file behind the link had been overwritten.
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(ReadAll(link), "received");
  EXPECT_EQ(ReadAll(outside), "precious");
}

TEST_F(FinishedFile, TemporaryFileIsNeverMadeThroughALink) {
  std::string target = dir.File("t");
  FileCalls c;
  std::vector<int> flagsSeen;
  c.openat = [&](int d, const char* name, int flags, mode_t mode) {
    if (std::string(name).rfind(".qvpart-", 0) == 0) flagsSeen.push_back(flags);
    return SystemCalls().openat(d, name, flags, mode);
  };
  ScopedFileCalls calls(c);
  std::string temp;
  HANDLE h = FileCreateTemp(target, temp);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  FileClose(h);
  ASSERT_FALSE(flagsSeen.empty());
  // Masked, so additional flags are allowed but these three must all be present. With O_CREAT and
  // O_EXCL together an existing name is refused, even when it is a dangling link.
  EXPECT_EQ(flagsSeen[0] & (O_CREAT | O_EXCL | O_NOFOLLOW), O_CREAT | O_EXCL | O_NOFOLLOW);
  EXPECT_EQ(FileCreateTemp(dir.File("no folder/t"), temp), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

// A process that has ended, for names of its temporary files.
pid_t EndedProcess() {
  // The wait is essential: until it is reaped, the child stays a zombie whose id still counts as
  // existing. _exit keeps the child from running the exit handlers and flushing the buffers
  // inherited from the test.
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

std::string TempNameOf(const std::string& folder, pid_t pid) {
  // The form the layer gives its own names, with another process's id.
  std::string mine;
  HANDLE h = FileCreateTemp(folder + "/x", mine);
  FileClose(h);
  std::string base = fs::path(mine).filename().string();
  DeleteFile(mine);
  // The prefix ".qvpart-" takes up indexes 0 to 7, so the search from 8 finds the dash after the
  // first field. In ".qvpart-A-123-B" first is 9 and second is 13, and the 123 between them is
  // replaced by the given id.
  auto first = base.find('-', 8), second = base.find('-', first + 1);
  return base.substr(0, first + 1) + std::to_string(pid) + base.substr(second);
}

TEST_F(FinishedFile, LeftoversOfEndedProcessesGoAndNothingElse) {
  std::string folder = dir.path().string();
  std::string dead = TempNameOf(folder, EndedProcess());
  std::string live = TempNameOf(folder, ::getpid());
  std::string heldOpen = TempNameOf(folder, EndedProcess());
  std::string init = TempNameOf(folder, 1);  // another user's live process
  // Near misses: among them a valid name with one character too many, and one with the prefix in
  // the middle. Matching too loosely would delete files of the user.
  const std::vector<std::string> others = {".qvpart-0123456789abcdef", ".qvpart-00000000-1-00000000",
                                           dead + "x", "report.qvpart-1", "plain.tif"};
  for (const auto& name : {dead, live, heldOpen, init}) WriteAll(dir.File(name), "pages");
  for (const auto& name : others) WriteAll(dir.File(name), "keep");
  // The name carries the id of an ended process, so the open handle is the one thing that speaks
  // for keeping this file.
  HANDLE held = FileOpen(dir.File(heldOpen), fmOpenRead | fmShareDenyNone);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  FileRemoveLeftovers(folder);
  EXPECT_FALSE(fs::exists(dir.File(dead)));
  EXPECT_TRUE(fs::exists(dir.File(live)));
  EXPECT_TRUE(fs::exists(dir.File(heldOpen))) << "still in use somewhere";
  EXPECT_TRUE(fs::exists(dir.File(init)));
  for (const auto& name : others) EXPECT_TRUE(fs::exists(dir.File(name))) << name;
  FileClose(held);
  // The same call now removes it, which shows that the handle was what kept it the first time.
  FileRemoveLeftovers(folder);
  EXPECT_FALSE(fs::exists(dir.File(heldOpen)));
}

TEST_F(FinishedFile, TemporaryFileOfAKilledProcessIsRemovedNextTime) {
  std::string target = dir.File("fax.tif");
  pid_t child = fork();
  if (child == 0) {
    std::string temp;
    HANDLE h = FileCreateTemp(target, temp);
    if (h != INVALID_HANDLE_VALUE) FileWrite(h, "half a page", 11);
    ::raise(SIGKILL);
    // Reached only if the signal did not end the child; WIFSIGNALED below then fails the test.
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  // Makes sure there is a leftover to remove; without it the final check would also pass if the
  // child had created nothing.
  ASSERT_EQ(TempFiles(dir.path()).size(), 1u);
  FileRemoveLeftovers(dir.path().string());
  EXPECT_TRUE(TempFiles(dir.path()).empty());
}

TEST(FinishedFileOnVfat, NewAndReplacedFilesArrive) {
  qvtest::VfatMount vfat;
  QV_REQUIRE_VFAT(vfat);
  std::string target = vfat.File("fax0001.tif");
  std::string temp = MakeTemp(target, "pages");
  ASSERT_EQ(FilePlaceFinished(temp, target, 0), TRUE) << GetLastError();
  EXPECT_EQ(ReadAll(target), "pages");
  temp = MakeTemp(target, "again");
  // The refusal leaves the temporary file in place, so the replacing call below can place the same
  // one.
  EXPECT_EQ(FilePlaceFinished(temp, target, 0), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(FilePlaceFinished(temp, target, MOVEFILE_REPLACE_EXISTING), TRUE) << GetLastError();
  EXPECT_EQ(ReadAll(target), "again");
  EXPECT_TRUE(TempFiles(vfat.Folder()).empty());
}

}  // namespace
