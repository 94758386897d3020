// Which profile the desktop serves and where its host listens: the connection settings read from
// the environment once at start, and the endpoint rule, which is the host's own (a Unix socket in
// the per-user runtime folder named after the profile and the hash of its canonical folder).
#pragma once

#include <optional>
#include <string>

#include "core/engine_error.hpp"
#include "core/os.hpp"
#include "kestrom/contracts/result.hpp"

namespace kestrom::desktop {

struct HostConnectionSettings {
  std::string profile;
  std::string profile_dir;
  // The per-user runtime folder that holds the host's socket; never empty.
  std::string runtime_dir;
  std::optional<std::string> library_home;
  std::optional<std::string> issuer;
  bool profile_dir_explicit = false;
  // The folder the engine takes for this profile when it is given no --profile-dir; none when
  // the environment names none.
  std::optional<std::string> engine_default_profile_dir;
  friend bool operator==(const HostConnectionSettings&, const HostConnectionSettings&) = default;
};

Result<HostConnectionSettings, EngineClientError> host_connection_settings_from_env(
    const os::Environment& environment);
// The profile in its default folder, with nothing else set; UnexpectedAnswer for a name outside
// the profile rule.
Result<HostConnectionSettings, EngineClientError> desktop_profile_dir_default(
    const os::Environment& environment, const std::string& profile);
// What start-up uses when the environment cannot be read: "default" in the temporary folder.
HostConnectionSettings host_connection_settings_fallback(const os::Environment& environment);
// The settings read, or the fallback.
HostConnectionSettings host_connection_settings_at_start(const os::Environment& environment);

bool profile_name_valid(const std::string& name);
// "$XDG_RUNTIME_DIR/kestrom" for an absolute XDG_RUNTIME_DIR, else "/tmp/kestrom-<uid>".
std::string runtime_folder_of(const os::Environment& environment);
// The engine's own profile folder rule: "$LOCALAPPDATA/kestrom/<profile>", else
// "${XDG_STATE_HOME:-$HOME/.local/state}/kestrom/<profile>".
std::optional<std::string> engine_profile_folder(const os::Environment& environment,
                                                 const std::string& profile);

// The 64-bit FNV-1a of the bytes, as 16 lower-case hexadecimal digits.
std::string fnv1a64_hex(std::string_view bytes);
// "<runtime_dir>/<profile>-<hash of the canonical folder>.sock"; when that is 108 bytes or more,
// "<runtime_dir>/p-<hash of that file name>.sock"; still too long: Io.
Result<std::string, EngineClientError> engine_endpoint_name(const HostConnectionSettings& settings,
                                                            const std::string& canonical_folder);
// Creates the profile folder and the runtime folder, canonicalizes the profile folder, names it.
Result<std::string, EngineClientError> engine_endpoint_for_profile(
    const HostConnectionSettings& settings);

}  // namespace kestrom::desktop
