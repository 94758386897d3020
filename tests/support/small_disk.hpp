// A folder that is its own small file system (a 64 KiB tmpfs), which a test fills to the last
// byte, remounts read-only, and frees again, the way a person's full or read-only disk behaves.
// Mounting needs root: a test that gets no mount skips with a note. The test process first takes
// a mount namespace of its own (the binaries it starts inherit it), so a test that dies never
// leaves a mount on the machine; the mount is undone when the object goes, whatever the test's end.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace kestrom::tests {

class SmallDisk {
 public:
  explicit SmallDisk(std::filesystem::path folder, std::string size = "64k")
      : folder_(std::move(folder)) {
    own_mount_namespace_take();
    std::filesystem::create_directories(folder_);
    const std::string options = "size=" + size + ",mode=0700";
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    if (!mounted_) why_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) (void)::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  // Why no mount could be made ("Operation not permitted" when not root).
  const std::string& why_not() const { return why_; }
  const std::filesystem::path& folder() const { return folder_; }

  // Fills the file system to its last block with one file beside what it holds.
  void fill() const {
    const int fd = ::open(filler().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    while (::write(fd, block.data(), 1) > 0) {
    }
    ::close(fd);
  }
  // Removes the filler: the disk has room again.
  void free() const { std::filesystem::remove(filler()); }
  bool read_only(bool on) const {
    const unsigned long flags =
        on ? (MS_REMOUNT | MS_RDONLY) : static_cast<unsigned long>(MS_REMOUNT);
    return ::mount("tmpfs", folder_.c_str(), "tmpfs", flags, nullptr) == 0;
  }
  std::filesystem::path filler() const { return folder_ / ".filler"; }

  enum class Refusing { ReadOnly, Full };
  // Makes the disk refuse writes the given way: remounted read-only, or writable and filled.
  bool refuse(Refusing how) const {
    if (how == Refusing::ReadOnly) return read_only(true);
    if (!read_only(false)) return false;
    fill();
    return true;
  }

 private:
  friend class ReadOnlyFolder;
  // Once per process; without the right to, mounts go to the machine's namespace (and are undone
  // by the destructor all the same).
  static void own_mount_namespace_take() {
    static const bool taken = [] {
      if (::unshare(CLONE_NEWNS) != 0) return false;
      // Nothing mounted here propagates back to the machine's namespace.
      return ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }();
    (void)taken;
  }

  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string why_;
};

// A folder made read-only in place by a read-only bind mount of itself, the way a folder on a disk
// mounted read-only refuses every write while the rest of the home takes them; undone when the
// object goes. Mounting needs root, as for SmallDisk.
class ReadOnlyFolder {
 public:
  explicit ReadOnlyFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
    SmallDisk::own_mount_namespace_take();
    std::filesystem::create_directories(folder_);
    bound_ = ::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) == 0;
    if (!bound_) {
      why_ = std::strerror(errno);
      return;
    }
    const unsigned long flags = MS_BIND | MS_REMOUNT | MS_RDONLY;
    read_only_ = ::mount("none", folder_.c_str(), nullptr, flags, nullptr) == 0;
    if (!read_only_) why_ = std::strerror(errno);
  }
  ~ReadOnlyFolder() { writable(); }
  ReadOnlyFolder(const ReadOnlyFolder&) = delete;
  ReadOnlyFolder& operator=(const ReadOnlyFolder&) = delete;

  bool read_only() const { return read_only_; }
  const std::string& why_not() const { return why_; }
  // Takes the bind mount away: the folder takes writes again.
  void writable() {
    if (bound_) (void)::umount2(folder_.c_str(), MNT_DETACH);
    bound_ = false;
    read_only_ = false;
  }

 private:
  std::filesystem::path folder_;
  bool bound_ = false;
  bool read_only_ = false;
  std::string why_;
};

}  // namespace kestrom::tests
