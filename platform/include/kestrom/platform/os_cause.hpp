// The questions about a failure's cause that callers outside this layer ask, and the cause of a
// failed system call made inside another library.
#pragma once

#include <optional>
#include <string_view>

#include "kestrom/platform/error.hpp"

namespace kestrom::platform {

// The system refused access (EACCES, EPERM).
bool cause_is_permission_denied(const Cause& cause);
// An Io or InUse error whose cause is a refused access.
bool error_is_permission_denied(const PlatformError& error);

// Why the file system refused a write for a reason of the disk itself rather than of the program:
// it is full (or the user's quota is), it is mounted read-only, or the user may not write there.
enum class StorageRefusal { Full, ReadOnly, NotPermitted };
// ENOSPC and EDQUOT, EROFS, EACCES and EPERM; none for any other cause.
std::optional<StorageRefusal> storage_refusal_of(const Cause& cause);
// storage_refusal_of the cause of an Io or InUse error; none for any other kind.
std::optional<StorageRefusal> storage_refusal_of(const PlatformError& error);
// Whether the disk holding `folder` refuses writes now: mounted read-only, or left with next to no
// room for this user (Full); none when it takes writes or cannot be asked. For a failure inside
// another library that kept no system error to read.
std::optional<StorageRefusal> storage_refusal_of_disk_holding(std::string_view folder);

// The error the last failed system call of this thread left (errno): for a library that reports
// only that a system call failed. Read it before anything else can make a system call.
Cause last_os_error_cause();

}  // namespace kestrom::platform
