// The folders of the system on this computer: the profiles, the claims beside them, the user's
// home and the per-user runtime folder that holds the host's socket, and the socket's name.
// Everything is computed from an environment the caller passes, so tests choose every value.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/platform/error.hpp"

namespace kestrom::platform {

struct FolderEnvironment {
  // The value of an environment variable; none when it is not set.
  std::function<std::optional<std::string>(std::string_view name)> variable;
  // Where the runtime folder goes when XDG_RUNTIME_DIR is not set.
  std::string temporary_folder = "/tmp";
  // The user whose folders these are.
  std::uint32_t user_id = 0;
};

// The process's own environment, "/tmp" and its effective user id.
FolderEnvironment process_folder_environment();

// "$LOCALAPPDATA/kestrom" when LOCALAPPDATA is set, else "${XDG_STATE_HOME:-$HOME/.local/state}
// /kestrom"; Unsupported "HOME is not set" when neither gives a folder. Nothing is created.
Result<std::string, PlatformError> profiles_folder(const FolderEnvironment& environment);
// The profiles folder joined with the profile's name.
Result<std::string, PlatformError> profile_folder(const FolderEnvironment& environment,
                                                  std::string_view profile);
// ".claims" beside the profiles.
Result<std::string, PlatformError> claims_folder(const FolderEnvironment& environment);
// USERPROFILE when set, else HOME; Unsupported "HOME is not set" otherwise.
Result<std::string, PlatformError> home_folder(const FolderEnvironment& environment);

// "$XDG_RUNTIME_DIR/kestrom", else "<temporary folder>/kestrom-<uid>": created 0700 when
// missing; an existing one must be a folder (not a link) owned by the user, and is left 0700.
Result<std::string, PlatformError> runtime_folder(const FolderEnvironment& environment);

// The 64-bit FNV-1a hash of the lower-cased (full Unicode case mapping) canonical folder text,
// as 16 lower-case hexadecimal digits: what names a profile's socket.
std::string folder_hash_hex(std::string_view canonical_folder);

// The 64-bit FNV-1a hash of the bytes as they are, as 16 lower-case hexadecimal digits.
std::string fnv1a64_hex(std::string_view bytes);

// "<runtime folder>/<profile>-<hash>.sock", the hash being fnv1a64_hex of the canonical folder
// (case kept: Linux file systems tell "/tmp/A" from "/tmp/a"); when that is 108 bytes or longer the
// file name is "p-" + the hash of the first file name + ".sock"; still too long: Unsupported
// "runtime directory path is too long for a socket".
Result<std::string, PlatformError> socket_endpoint_path(std::string_view runtime_folder,
                                                        std::string_view profile,
                                                        std::string_view canonical_profile_folder);

}  // namespace kestrom::platform
