/*
 * Sorts operating-system errors into permission and storage refusals, so callers need not compare
 * errno values. The PlatformError overloads check the error kind, then defer to the Cause
 * versions; a separate query asks the file system about its present state.
 */
#include "kestrom/platform/os_cause.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <string>

namespace kestrom::platform {

bool cause_is_permission_denied(const Cause& cause) {
  return cause.kind() == Cause::Kind::Os && (cause.code() == EACCES || cause.code() == EPERM);
}

bool error_is_permission_denied(const PlatformError& error) {
  return (error.kind() == PlatformErrorKind::Io || error.kind() == PlatformErrorKind::InUse) &&
         cause_is_permission_denied(error.cause());
}

std::optional<StorageRefusal> storage_refusal_of(const Cause& cause) {
  if (cause.kind() != Cause::Kind::Os) return std::nullopt;
  switch (cause.code()) {
    case ENOSPC:
    case EDQUOT:
      return StorageRefusal::Full;
    case EROFS:
      return StorageRefusal::ReadOnly;
    case EACCES:
    case EPERM:
      return StorageRefusal::NotPermitted;
    default:
      return std::nullopt;
  }
}

std::optional<StorageRefusal> storage_refusal_of(const PlatformError& error) {
  if (error.kind() != PlatformErrorKind::Io && error.kind() != PlatformErrorKind::InUse) {
    return std::nullopt;
  }
  return storage_refusal_of(error.cause());
}

std::optional<StorageRefusal> storage_refusal_of_disk_holding(std::string_view folder) {
  // A few blocks are all a full disk may still show; no write of a file takes fewer.
  constexpr fsblkcnt_t kNextToNoBlocks = 16;
  struct statvfs disk {};
  // A failed query gives the same empty result as a disk with room, so empty does not prove that a
  // write will fit.
  if (::statvfs(std::string(folder).c_str(), &disk) != 0) return std::nullopt;
  if ((disk.f_flag & ST_RDONLY) != 0) return StorageRefusal::ReadOnly;
  // f_bavail counts blocks open to unprivileged users: 15 gives Full, 16 does not.
  if (disk.f_bavail < kNextToNoBlocks) return StorageRefusal::Full;
  return std::nullopt;
}

// Call this right after the failure, since a later library call may overwrite errno.
Cause last_os_error_cause() { return Cause::os(errno); }

}  // namespace kestrom::platform
