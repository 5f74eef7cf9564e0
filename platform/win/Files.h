// Win32 and class-library file calls: open and create by name with the class library's mode
// words and share modes, read/write/seek on a file handle, delete, and file dates. Every failure
// returns the documented failure value and sets the last error with a Windows number.
#pragma once

#include <cstdint>
#include <string>

#include "win/Types.h"

namespace win {

// File-open mode words: access in bits 0-1, sharing in bits 4-6.
constexpr WORD fmOpenRead = 0x0000;
constexpr WORD fmOpenWrite = 0x0001;
constexpr WORD fmOpenReadWrite = 0x0002;
// Compatibility is exclusive for an open that may write; a read-only open in compatibility mode
// only denies writing, so readers of one file admit each other.
constexpr WORD fmShareCompat = 0x0000;
constexpr WORD fmShareExclusive = 0x0010;
constexpr WORD fmShareDenyWrite = 0x0020;
constexpr WORD fmShareDenyRead = 0x0030;
constexpr WORD fmShareDenyNone = 0x0040;
// The create word of the class library's file streams (create or truncate, read and write).
constexpr WORD fmCreate = 0xFFFF;

// Extra safety for callers that open names partly chosen by a remote peer or by file contents.
enum TFileSafety : uint32_t {
  fsDefault = 0,
  fsNoFollow = 1,   // a symbolic link as the last name component is refused (5)
  fsCreateNew = 2,  // FileCreate fails with 80 when the name exists instead of truncating it
};

// Opens an existing regular file. Mode is a mode word above; access 3 or sharing above $40 fails
// with 87 before any system call. Directories and other non-regular files fail with 5, a share
// conflict with another open handle (in this or a cooperating process) with 32.
// Returns INVALID_HANDLE_VALUE on failure.
HANDLE FileOpen(const std::string& FileName, uint32_t Mode, uint32_t Safety = fsDefault);

// Creates the file, or truncates an existing one, open for reading and writing with no sharing.
// The share check runs before the truncation, so a file in use elsewhere is refused (32) intact.
HANDLE FileCreate(const std::string& FileName, uint32_t Safety = fsDefault);

// The same, relative to Folder, for a single name component chosen by someone else: "", ".",
// "..", and names holding '/' or '\' fail with 123; a symbolic link at the name fails with 5.
HANDLE FileOpenIn(const std::string& Folder, const std::string& BaseName, uint32_t Mode);
HANDLE FileCreateIn(const std::string& Folder, const std::string& BaseName, uint32_t Safety = fsDefault);

// Bytes moved (possibly fewer than asked, 0 at the end of the file) or -1.
int64_t FileRead(HANDLE File, void* Buffer, int64_t Count);
int64_t FileWrite(HANDLE File, const void* Buffer, int64_t Count);
// Origin 0 from the start, 1 from the current position, 2 from the end. The new position or -1.
int64_t FileSeek(HANDLE File, int64_t Offset, int32_t Origin);
// Cuts or extends the file at the current position.
BOOL FileSetEndOfFile(HANDLE File);
// The file's size from the open handle, or -1.
int64_t FileGetSize(HANDLE File);
void FileClose(HANDLE File);

// What a handle refers to, for checking later that a name still names the same file.
struct TFileIdentity {
  uint64_t Device = 0;
  uint64_t Inode = 0;
  int64_t Size = -1;
};
BOOL FileGetIdentity(HANDLE File, TFileIdentity& Identity);

BOOL DeleteFile(const std::string& FileName);
// Deletes FileName only while it still names the file of Identity (same device and inode, not
// a symbolic link). FALSE with 2 when the name is gone or names another file now.
BOOL DeleteFileIfSame(const std::string& FileName, const TFileIdentity& Identity);

// Finished files. A file that a component finishes (a received fax or transfer, a saved page
// file) is written under a temporary name beside its target and then put in place by
// FilePlaceFinished, so the target is never seen half written and an existing file is replaced
// only when the caller's policy asks for it.
//
// Creates the temporary file for Target, open for reading and writing with no sharing: beside
// the file Target names (beside the file a symbolic link at Target points to), exclusively and
// never through a link, with Target's permissions (and its owner and group where this process
// may set them) when Target is a file, else those of a new file. Its hidden name starts
// ".qvpart-" and carries the host and process, so that a leftover of a process that was killed
// is known for one (FileRemoveLeftovers). TempName receives the full name. With fsNoFollow (a
// name chosen by someone else) a symbolic link at Target is not followed: it is a name like any.
HANDLE FileCreateTemp(const std::string& Target, std::string& TempName, uint32_t Safety = fsDefault);

// Puts the closed temporary file TempName in place as Target. TRUE only when Target names the
// finished file and both it and its folder have been flushed to disk.
// - Without MOVEFILE_REPLACE_EXISTING an existing Target (also one that appears meanwhile, or a
//   symbolic link) fails with 183 and stays. Where the filesystem can neither rename without
//   replacing nor make hard links, Target is created exclusively and the content copied in.
// - With it, Target is replaced in one step; the new file takes the old one's permissions, and
//   its owner and group where this process may set them; through a symbolic link at Target the
//   file it points to gets the content and the link stays. Hard links to the old file keep the
//   old content (the old file is never written in place). With fsNoFollow a symbolic link at
//   Target is replaced itself, as in FileCreateTemp.
// A failure sets its Windows number (a full disk or quota 112) and leaves Target as it was and
// TempName in place, for the caller to remove or keep.
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
BOOL FilePlaceFinished(const std::string& TempName, const std::string& Target, DWORD Flags,
                       uint32_t Safety = fsDefault);

// The rename of the Win32 shape, with the behaviour of FilePlaceFinished.
BOOL MoveFileEx(const std::string& ExistingFileName, const std::string& NewFileName, DWORD Flags);

// Removes the temporary files of FileCreateTemp left in Folder by processes of this host that
// have ended. A name of another form, one of a live process, and one still held open anywhere
// are left alone.
void FileRemoveLeftovers(const std::string& Folder);

// True for an existing regular file.
bool FileExists(const std::string& FileName);

// Class-library file dates: local time packed in the DOS way (bits 0-4 seconds/2, 5-10 minutes,
// 11-15 hours, 16-20 day, 21-24 month, 25-31 years since 1980). FileAge and FileGetDate give -1
// on failure; FileSetDate gives 0 or the Windows error number.
int32_t FileAge(const std::string& FileName);
int32_t FileGetDate(HANDLE File);
int32_t FileSetDate(HANDLE File, int32_t Age);
// DOS date <-> Unix seconds (local time). DosDateToUnix gives -1 for an invalid date.
int64_t DosDateToUnix(int32_t Age);
int32_t UnixToDosDate(int64_t UnixSeconds);

// Modification time in Unix seconds (UTC), as a file transfer carries it.
BOOL FileGetUnixTime(HANDLE File, int64_t& UnixSeconds);
BOOL FileSetUnixTime(HANDLE File, int64_t UnixSeconds);

}  // namespace win
