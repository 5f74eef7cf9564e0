// The registry's storage on disk: where the hive files live, reading one whole, replacing one
// atomically, and the lock that serialises writers of one hive across processes.
#pragma once

#include <cstddef>
#include <string>

namespace qvlinux {

// The registry folder: $QVTEL_CONFIG_DIR, else $XDG_CONFIG_HOME/qvtel, else ~/.config/qvtel.
std::string RegistryFolder();

// Makes the folder (and missing parents, mode 0700). 0 or an errno value.
int EnsureFolder(const std::string& folder);

// Reads a whole regular file of at most maxBytes into content. 0, ENOENT (content empty), EFBIG
// when larger, or another errno value.
int ReadWholeFile(const std::string& path, size_t maxBytes, std::string& content);

// Replaces path with content: a temporary file beside it (mode 0600), fsync, rename over path,
// fsync of the folder. A reader sees the old or the new content, never a mixture. 0 or errno.
int ReplaceFileAtomically(const std::string& path, const std::string& content);

// An exclusive advisory lock on a lock file (created 0600) for the life of the object.
class FileLock {
 public:
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  int Error() const { return error_; }  // 0 when held

 private:
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace qvlinux
