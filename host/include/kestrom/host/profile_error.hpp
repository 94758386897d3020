// ProfileError: the one error type of the profile code (profile.json, config.lock, the runtimes
// and their probe). The host converts it once, with host_error_from_profile.
#pragma once

#include <string>

namespace kestrom::host {

enum class ProfileErrorKind {
  Invalid,  // the request names something that cannot be used: a bad name, origin or folder
  Busy,     // another process holds what is needed (config.lock); trying again may succeed
  Failed,   // the files or the engine could not be read, written or run
};

struct ProfileError {
  ProfileErrorKind kind = ProfileErrorKind::Failed;
  std::string message;  // the whole text shown

  static ProfileError invalid(std::string message) {
    return {ProfileErrorKind::Invalid, std::move(message)};
  }
  static ProfileError busy(std::string message) {
    return {ProfileErrorKind::Busy, std::move(message)};
  }
  static ProfileError failed(std::string message) {
    return {ProfileErrorKind::Failed, std::move(message)};
  }

  friend bool operator==(const ProfileError&, const ProfileError&) = default;
};

}  // namespace kestrom::host
