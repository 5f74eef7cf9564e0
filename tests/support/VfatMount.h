// A vfat filesystem for one test: an image made with mkfs.vfat and mounted through FUSE
// (fusefat), so no kernel driver or loop device is needed. vfat has no hard links, no
// RENAME_NOREPLACE, no permissions and no symbolic links, as on the media users save to.
#pragma once

#include <string>

#include "support/TestSupport.h"

namespace qvtest {

class VfatMount {
 public:
  VfatMount();
  ~VfatMount();
  VfatMount(const VfatMount&) = delete;
  VfatMount& operator=(const VfatMount&) = delete;
  // A program the mount needs that is not installed, else empty.
  const std::string& Missing() const { return missing_; }
  // Empty when mounted; else why the machine does not allow it (for the skip message).
  const std::string& Refusal() const { return refusal_; }
  // The mounted folder.
  const std::string& Folder() const { return folder_; }
  std::string File(const std::string& name) const { return folder_ + "/" + name; }
  // Empty when a file handle reads back what it wrote and may go back and write over it (as a
  // TIFF writer does); else what the mount's driver fails at.
  std::string RewriteRefusal() const;

 private:
  TempDir dir_;
  std::string folder_, missing_, refusal_;
  bool mounted_ = false;
};

// An exFAT filesystem for one test: an image made with mkfs.exfat on a loop device, mounted
// through FUSE (exfat-fuse). Like vfat it has no hard links and no RENAME_NOREPLACE, and its
// driver reads back what a handle wrote, as a TIFF writer needs. Loop devices need root.
class ExfatMount {
 public:
  ExfatMount();
  ~ExfatMount();
  ExfatMount(const ExfatMount&) = delete;
  ExfatMount& operator=(const ExfatMount&) = delete;
  const std::string& Missing() const { return missing_; }
  const std::string& Refusal() const { return refusal_; }
  const std::string& Folder() const { return folder_; }
  std::string File(const std::string& name) const { return folder_ + "/" + name; }

 private:
  TempDir dir_;
  std::string folder_, missing_, refusal_, loop_;
  bool mounted_ = false;
};

// Skips the test when the machine lets no test mount the image; a missing program fails it in
// CI, as a missing peer does.
#define QV_REQUIRE_VFAT(mount)                                                        \
  do {                                                                                \
    if (!(mount).Missing().empty()) {                                                 \
      if (::qvtest::InCi()) FAIL() << "program missing in CI: " << (mount).Missing(); \
      GTEST_SKIP() << "program not installed: " << (mount).Missing();                 \
    }                                                                                 \
    if (!(mount).Refusal().empty()) GTEST_SKIP() << "no mount: " << (mount).Refusal();       \
  } while (0)

// Skips the test also when the driver cannot rewrite a file in place.
#define QV_REQUIRE_VFAT_REWRITES(mount)                                                 \
  QV_REQUIRE_VFAT(mount);                                                               \
  do {                                                                                  \
    if (std::string why = (mount).RewriteRefusal(); !why.empty())                       \
      GTEST_SKIP() << "the vfat driver here cannot rewrite a file in place: " << why;   \
  } while (0)

}  // namespace qvtest
