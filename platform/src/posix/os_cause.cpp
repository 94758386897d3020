#include "kestrom/platform/os_cause.hpp"

#include <cerrno>

namespace kestrom::platform {

bool cause_is_permission_denied(const Cause& cause) {
  return cause.kind() == Cause::Kind::Os && (cause.code() == EACCES || cause.code() == EPERM);
}

bool error_is_permission_denied(const PlatformError& error) {
  return (error.kind() == PlatformErrorKind::Io || error.kind() == PlatformErrorKind::InUse) &&
         cause_is_permission_denied(error.cause());
}

Cause last_os_error_cause() { return Cause::os(errno); }

}  // namespace kestrom::platform
