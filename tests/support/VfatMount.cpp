// The FUSE-mounted vfat image of the tests.
#include "support/VfatMount.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

namespace qvtest {
namespace {

// The value statfs reports in f_type for a FUSE file system; IsFuseMount compares against it.
constexpr long kFuseMagic = 0x65735546;

// Starts a program with its standard output on `out` (-1: discarded) and its errors discarded.
pid_t Spawn(const std::vector<std::string>& argv, int out) {
  // The parent, or a failed fork with -1, returns here; everything below runs in the child only.
  pid_t pid = fork();
  if (pid != 0) return pid;
  // The char pointers borrow from argv, which outlives them because execvp either replaces the
  // process or falls through to _exit. The list must end in a null pointer.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int null = open("/dev/null", O_WRONLY);
  dup2(out >= 0 ? out : null, 1);
  dup2(null, 2);
  execvp(args[0], args.data());
  // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers copied from
  // the test process, which exit would run and flush a second time.
  _exit(127);
}

// The exit status of a started program, or -1 when it did not run or end normally.
int ExitStatus(pid_t pid) {
  int status = 0;
  // A failed fork arrives as pid -1 and is caught before waitpid, where -1 would mean any child. A
  // program that could not be executed yields 127, a signalled one -1; callers compare with 0, so
  // both count as failure.
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs a program with its output discarded; its exit status, or -1 when it did not run.
int Run(const std::vector<std::string>& argv) { return ExitStatus(Spawn(argv, -1)); }

// A program on PATH or in the system folders (mkfs.vfat lives in /usr/sbin, often off a user's PATH).
std::string Locate(const std::string& name) {
  std::string found = FindProgram(name);
  // PATH wins, then /usr/sbin, then /sbin, since a folder is tried only while nothing is found.
  for (const char* folder : {"/usr/sbin/", "/sbin/"})
    if (found.empty() && access((folder + name).c_str(), X_OK) == 0) found = folder + name;
  return found;
}

// Runs a program and returns the first line it prints, empty when it fails.
std::string FirstLineOf(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe(out) != 0) return "";
  pid_t pid = Spawn(argv, out[1]);
  // The parent's write end must go, or read would never see the end of the output.
  close(out[1]);
  std::string text;
  char buf[256];
  // The output is drained before the wait, because a child blocked on a full pipe would never
  // exit.
  for (ssize_t n; pid > 0 && (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(out[0]);
  if (ExitStatus(pid) != 0) return "";
  return text.substr(0, text.find('\n'));
}

bool IsFuseMount(const std::string& folder) {
  struct statfs fs{};
  return statfs(folder.c_str(), &fs) == 0 && fs.f_type == kFuseMagic;
}

}  // namespace

VfatMount::VfatMount() {
  const std::string mkfs = Locate("mkfs.vfat"), fusefat = Locate("fusefat");
  if (mkfs.empty() || fusefat.empty()) {
    missing_ = mkfs.empty() ? "mkfs.vfat" : "fusefat";
    refusal_ = missing_ + " not installed";
    return;
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    refusal_ = "/dev/fuse is not usable here";
    return;
  }
  std::string image = dir_.File("vfat.img");
  folder_ = dir_.File("mnt");
  std::filesystem::create_directory(folder_);
  // truncate must come first: it gives the image its 32 MiB size, which mkfs then formats.
  if (Run({"truncate", "-s", "32M", image}) != 0 || Run({mkfs, image}) != 0) {
    refusal_ = "the image could not be made";
    return;
  }
  // A zero exit status is not enough; the folder itself must also report a FUSE file system.
  if (Run({fusefat, "-o", "rw+", image, folder_}) != 0 || !IsFuseMount(folder_)) {
    refusal_ = "fusefat could not mount the image (FUSE mounts not permitted)";
    return;
  }
  mounted_ = true;
}

std::string VfatMount::RewriteRefusal() const {
  std::string probe = File("probe.bin");
  int fd = open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return "cannot create a file";
  std::string why;
  char back[4] = {};
  // Neither pread nor pwrite moves the file offset, so lseek goes to the end before the append:
  // "abcd" becomes "aZcd", then "aZcde". An empty result means every step passed.
  if (write(fd, "abcd", 4) != 4) why = "cannot write";
  else if (pread(fd, back, 4, 0) != 4 || std::string(back, 4) != "abcd") why = "reads back other bytes than it wrote";
  else if (pwrite(fd, "Z", 1, 1) != 1 || lseek(fd, 0, SEEK_END) < 0 || write(fd, "e", 1) != 1) why = "cannot write over or grow it";
  close(fd);
  unlink(probe.c_str());
  return why;
}

VfatMount::~VfatMount() {
  if (!mounted_) return;
  if (!FindProgram("fusermount").empty()) Run({"fusermount", "-u", folder_});
  else if (!FindProgram("fusermount3").empty()) Run({"fusermount3", "-u", folder_});
  // Still mounted when neither helper exists or the unmount failed; -l detaches the folder even
  // while it is busy.
  if (IsFuseMount(folder_)) Run({"umount", "-l", folder_});
}

ExfatMount::ExfatMount() {
  const std::string mkfs = Locate("mkfs.exfat"), fuse = Locate("mount.exfat-fuse"), losetup = Locate("losetup");
  if (mkfs.empty() || fuse.empty() || losetup.empty()) {
    missing_ = mkfs.empty() ? "mkfs.exfat" : fuse.empty() ? "mount.exfat-fuse" : "losetup";
    refusal_ = missing_ + " not installed";
    return;
  }
  if (geteuid() != 0) {
    refusal_ = "loop devices need root";
    return;
  }
  if (access("/dev/fuse", R_OK | W_OK) != 0) {
    refusal_ = "/dev/fuse is not usable here";
    return;
  }
  std::string image = dir_.File("exfat.img");
  folder_ = dir_.File("mnt");
  std::filesystem::create_directory(folder_);
  if (Run({"truncate", "-s", "32M", image}) != 0 || Run({mkfs, image}) != 0) {
    refusal_ = "the image could not be made";
    return;
  }
  // losetup prints the device it picked, and that name is kept for both the mount and the later
  // detach.
  loop_ = FirstLineOf({losetup, "--find", "--show", image});
  if (loop_.empty()) {
    refusal_ = "no loop device could take the image";
    return;
  }
  if (Run({fuse, loop_, folder_}) != 0 || !IsFuseMount(folder_)) {
    refusal_ = "exfat-fuse could not mount the image (FUSE mounts not permitted)";
    return;
  }
  mounted_ = true;
}

ExfatMount::~ExfatMount() {
  if (mounted_ && Run({"umount", folder_}) != 0) Run({"umount", "-l", folder_});
  // Keyed on loop_ rather than mounted_, so a device attached before a failed mount is released
  // too. It follows the unmount because the file system sits on that device.
  if (!loop_.empty()) Run({Locate("losetup"), "-d", loop_});
}

}  // namespace qvtest
