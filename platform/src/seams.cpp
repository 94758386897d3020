/*
 * Holds one process-wide set of platform seams behind a mutex: readers get a copy, and a scope
 * object swaps in another set and puts the former one back when it is destroyed.
 */
#include "kestrom/platform/seams.hpp"

#include <cerrno>
#include <mutex>

namespace kestrom::platform {
namespace {

std::mutex& seams_mutex() {
  static std::mutex m;
  return m;
}

PlatformSeams& seams_slot() {
  static PlatformSeams seams;
  return seams;
}

}  // namespace

PlatformSeams current_platform_seams() {
  std::lock_guard lock(seams_mutex());
  return seams_slot();
}

ScopedPlatformSeams::ScopedPlatformSeams(PlatformSeams seams) {
  std::lock_guard lock(seams_mutex());
  // The former set must be moved out before the slot is assigned, or the destructor would have
  // nothing to restore.
  previous_ = std::move(seams_slot());
  seams_slot() = std::move(seams);
}

ScopedPlatformSeams::~ScopedPlatformSeams() {
  std::lock_guard lock(seams_mutex());
  // Nested scopes must end in reverse order, or an older set replaces a newer one.
  seams_slot() = std::move(previous_);
}

std::function<std::optional<int>(std::string_view, std::string_view)> fail_as_in_use(
    std::string op, std::string path) {
  return [op = std::move(op), path = std::move(path)](std::string_view o,
                                                      std::string_view p) -> std::optional<int> {
    // Both texts must match exactly; std::nullopt means this call is not made to fail.
    if (o == op && p == path) return EBUSY;
    return std::nullopt;
  };
}

}  // namespace kestrom::platform
