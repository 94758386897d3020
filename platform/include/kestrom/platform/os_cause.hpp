// The questions about a failure's cause that callers outside this layer ask, and the cause of a
// failed system call made inside another library.
#pragma once

#include "kestrom/platform/error.hpp"

namespace kestrom::platform {

// The system refused access (EACCES, EPERM).
bool cause_is_permission_denied(const Cause& cause);
// An Io or InUse error whose cause is a refused access.
bool error_is_permission_denied(const PlatformError& error);

// The error the last failed system call of this thread left (errno): for a library that reports
// only that a system call failed. Read it before anything else can make a system call.
Cause last_os_error_cause();

}  // namespace kestrom::platform
