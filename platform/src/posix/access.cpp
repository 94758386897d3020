/*
 * Makes a file or folder private to the current user, reports access and volume details, and finds
 * running processes that hold given entries open. Volume checks form a chain: a path gives a magic
 * number, the number a name, and the name decides whether the location is supported, so the name
 * table and the verdict's sets must agree on spelling. The process search skips what it cannot
 * read, so its list may be partial and an empty one proves nothing.
 */
#include <dirent.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <utility>

#include "kestrom/platform/access.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/seams.hpp"
#include "posix/internal.hpp"
#include "texts.hpp"

namespace kestrom::platform {

using detail::UniqueFd;

Result<void, PlatformError> restrict_access_to_user(std::string_view path) {
  const std::string p(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    return unexpected(PlatformError::from_cause(op::kSetAccess, p, Cause::os(errno)));
  }
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
    // Never follow a link to make its target private, and never open a fifo or device.
    return unexpected(PlatformError::io(
        op::kSetAccess, p, Cause::message(std::string(platform_texts::kNotRegularFileOrFolder))));
  }
  // O_NOFOLLOW refuses a link put at the last component since the lstat, and O_NONBLOCK keeps the
  // open from waiting if a fifo took its place.
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return unexpected(PlatformError::from_cause(op::kSetAccess, p, Cause::os(errno)));
  UniqueFd handle(fd);
  struct stat now;
  if (::fstat(fd, &now) != 0) {
    return unexpected(PlatformError::from_cause(op::kSetAccess, p, Cause::os(errno)));
  }
  // Device and inode together identify an entry, so a mismatch shows the path led elsewhere by the
  // time it was opened. The changes below go through the descriptor, so a later rename cannot
  // redirect them.
  if (now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
    return unexpected(PlatformError::unsafe(platform_texts::was_replaced_or_moved(p)));
  }
  const uid_t me = ::geteuid();
  // The owner must match exactly: effective user 0 is also refused for another user's entry.
  if (now.st_uid != me) {
    return unexpected(PlatformError::io(
        op::kSetAccess, p, Cause::message(platform_texts::owned_by_other_user(now.st_uid, me))));
  }
  // The mode is replaced, not masked: a 0755 file becomes 0600 and loses its execute bits, while a
  // 0755 folder becomes 0700 so its owner can still enter it.
  const mode_t mode = S_ISDIR(now.st_mode) ? 0700 : 0600;
  if (::fchmod(fd, mode) != 0) {
    return unexpected(PlatformError::from_cause(op::kSetAccess, p, Cause::os(errno)));
  }
  // Extended access lists could still admit others; drop them as the mode bits are set.
  for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
    // Having no such list, or a file system without them, already meets the goal. EINVAL is
    // accepted for regular files, as default lists belong to folders.
    if (::fremovexattr(fd, name) != 0 && errno != ENODATA && errno != ENOTSUP &&
        errno != EOPNOTSUPP && !(errno == EINVAL && S_ISREG(now.st_mode))) {
      return unexpected(PlatformError::from_cause(op::kSetAccess, p, Cause::os(errno)));
    }
  }
  return {};
}

Result<std::string, PlatformError> describe_access(std::string_view path) {
  const std::string p(path);
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    return unexpected(PlatformError::from_cause(op::kGetAccess, p, Cause::os(errno)));
  }
  char probe[1];
  const unsigned mode = static_cast<unsigned>(st.st_mode & 07777);
  // Size 0 asks for the attribute's length only, so nothing is written to probe. An error returns
  // -1 and is read as no list.
  if (::lgetxattr(p.c_str(), "system.posix_acl_access", probe, 0) > 0) {
    return platform_texts::access_description_with_list(st.st_uid, st.st_gid, mode);
  }
  return platform_texts::access_description(st.st_uid, st.st_gid, mode);
}

std::string file_system_name(std::uint64_t magic) {
  static const std::pair<std::uint64_t, const char*> kNames[] = {
      {EXT4_SUPER_MAGIC, "ext4"},  // shared by ext2, ext3 and ext4
      {XFS_SUPER_MAGIC, "xfs"},
      {BTRFS_SUPER_MAGIC, "btrfs"},
      {F2FS_SUPER_MAGIC, "f2fs"},
      {0x2fc12fc1, "zfs"},
      {TMPFS_MAGIC, "tmpfs"},
      {OVERLAYFS_SUPER_MAGIC, "overlay"},
      {0x52654973, "reiserfs"},
      {0x3153464a, "jfs"},
      {0x3434, "nilfs2"},
      {0xca451a4e, "bcachefs"},
      {NFS_SUPER_MAGIC, "nfs"},
      {SMB_SUPER_MAGIC, "smb"},
      {0xff534d42, "cifs"},
      {0xfe534d42, "smb2"},
      {CODA_SUPER_MAGIC, "coda"},
      {AFS_SUPER_MAGIC, "afs"},
      {0x6b414653, "afs"},
      {NCP_SUPER_MAGIC, "ncp"},
      {0x00c36400, "ceph"},
      {V9FS_MAGIC, "9p"},
      {0x47504653, "gpfs"},
      {0x0bd00bd0, "lustre"},
      {0x65735546, "fuse"},
      {MSDOS_SUPER_MAGIC, "vfat"},
      {EXFAT_SUPER_MAGIC, "exfat"},
      {0x5346544e, "ntfs"},
      {ISOFS_SUPER_MAGIC, "iso9660"},
      {SQUASHFS_MAGIC, "squashfs"},
      {RAMFS_MAGIC, "ramfs"},
      {PROC_SUPER_MAGIC, "proc"},
      {SYSFS_MAGIC, "sysfs"},
  };
  // The first match wins, and several numbers may share a name, as the two for afs do. An unlisted
  // number yields a text, not an error.
  for (const auto& [m, name] : kNames) {
    if (m == magic) return name;
  }
  return platform_texts::unknown_file_system(magic);
}

Result<VolumeFacts, PlatformError> volume_facts(std::string_view path) {
  const std::string p(path);
  PlatformSeams seams = current_platform_seams();
  if (seams.volume_facts) {
    auto facts = seams.volume_facts(p);
    if (!facts)
      return unexpected(PlatformError::from_cause(op::kVolume, p, Cause::os(facts.error())));
    return *facts;
  }
  struct statfs sf;
  if (::statfs(p.c_str(), &sf) != 0) {
    return unexpected(PlatformError::from_cause(op::kVolume, p, Cause::os(errno)));
  }
  VolumeFacts facts;
  // f_type may be signed: 0xff534d42 held in 32 bits and widened becomes 0xffffffffff534d42, and
  // the mask restores the value the table holds.
  facts.magic = static_cast<std::uint64_t>(static_cast<unsigned long>(sf.f_type)) & 0xffffffffu;
  facts.file_system = file_system_name(facts.magic);
  return facts;
}

Result<std::string, PlatformError> volume_info(std::string_view path) {
  KESTROM_TRY_ASSIGN(auto facts, volume_facts(path));
  return platform_texts::volume_description(facts.file_system, facts.magic);
}

LocationVerdict location_verdict(const VolumeFacts& facts) {
  static const std::set<std::string> kLocal = {"ext4", "xfs",    "btrfs",   "f2fs",
                                               "zfs",  "tmpfs",  "overlay", "reiserfs",
                                               "jfs",  "nilfs2", "bcachefs"};
  static const std::set<std::string> kNetwork = {"nfs", "smb",  "cifs", "smb2", "coda",  "afs",
                                                 "ncp", "ceph", "9p",   "gpfs", "lustre"};
  LocationVerdict verdict;
  // Only names in kLocal are accepted. For example, vfat is in neither set and gets the general
  // refusal, while fuse shares the network one.
  if (kLocal.count(facts.file_system) != 0) {
    verdict.supported = true;
    verdict.file_system = facts.file_system;
  } else if (kNetwork.count(facts.file_system) != 0 || facts.file_system == "fuse") {
    verdict.reason = std::string(platform_texts::kNetworkAndFuseUnsupported);
  } else {
    verdict.reason = platform_texts::volumes_not_supported(facts.file_system);
  }
  return verdict;
}

Result<LocationVerdict, PlatformError> root_check_location(const RootHandle& root) {
  KESTROM_TRY_ASSIGN(auto facts, volume_facts(root.path()));
  struct stat st;
  // Facts supplied by a seam need not show that the root exists; this stat makes a missing root
  // fail in that case too.
  if (::stat(root.path().c_str(), &st) != 0) {
    return unexpected(PlatformError::from_cause(op::kStat, root.path(), Cause::os(errno)));
  }
  return location_verdict(facts);
}

namespace {

// The command name of a process (the first line of /proc/<pid>/comm), empty when unreadable.
std::string process_name(const char* pid) {
  std::string path = std::string("/proc/") + pid + "/comm";
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return {};
  UniqueFd comm(fd);
  char buffer[64];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n <= 0) return {};
  std::string name(buffer, static_cast<std::size_t>(n));
  // Cuts "bash" plus its newline to "bash"; with no newline, find gives npos and the whole text is
  // kept.
  return name.substr(0, name.find('\n'));
}

}  // namespace

std::vector<std::string> processes_using(const RootHandle& root,
                                         const std::vector<std::string>& paths) {
  // The (device, inode) pairs of the entries asked about; a descriptor of any process that
  // reaches one of them names that process.
  std::set<std::pair<dev_t, ino_t>> wanted;
  std::size_t asked = 0;
  for (const std::string& relative : paths) {
    // Caps the lookups at 64. Paths that cannot be converted do not count, but missing entries do,
    // since asked grows before the lstat.
    if (asked == 64) break;
    auto absolute = absolute_entry_path(root, relative);
    if (!absolute) continue;
    ++asked;
    struct stat st;
    if (::lstat(absolute->c_str(), &st) == 0) wanted.emplace(st.st_dev, st.st_ino);
  }
  std::vector<std::string> holders;
  if (wanted.empty()) return holders;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return holders;
  while (struct dirent* d = ::readdir(proc)) {
    const char* pid = d->d_name;
    if (*pid < '1' || *pid > '9') continue;
    std::string fd_dir = std::string("/proc/") + pid + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (fds == nullptr) continue;
    bool holds = false;
    while (struct dirent* f = ::readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      struct stat st;
      // Flag 0 follows the /proc link to the open file itself, whereas the wanted pairs came from
      // lstat, so a symbolic link asked about is not matched by a descriptor open on its target.
      if (::fstatat(::dirfd(fds), f->d_name, &st, 0) == 0 &&
          wanted.count({st.st_dev, st.st_ino}) != 0) {
        holds = true;
        break;
      }
    }
    ::closedir(fds);
    if (!holds) continue;
    holders.push_back(platform_texts::process_holder(process_name(pid), pid));
  }
  ::closedir(proc);
  // unique drops only adjacent duplicates, so the sort must come first; it also makes the result
  // independent of readdir's order.
  std::sort(holders.begin(), holders.end());
  holders.erase(std::unique(holders.begin(), holders.end()), holders.end());
  return holders;
}

}  // namespace kestrom::platform
