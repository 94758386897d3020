/*
 * Turns environment variables into connection settings, and those settings into the path of the
 * socket the desktop connects to. Start-up goes through host_connection_settings_at_start, which
 * reads the environment and takes a fallback folder when the profile name is refused or no state
 * folder can be derived. Later, engine_endpoint_for_profile creates the folders, canonicalizes the
 * profile folder and passes the result to engine_endpoint_name, which hashes it into a file name.
 * The code here creates folders only in that last stage, so settings can be built and compared
 * beforehand.
 */
#include "core/settings.hpp"

#include <fmt/format.h>

#include "core/texts.hpp"

namespace kestrom::desktop {
namespace {

// A socket path must fit sun_path with its terminator.
constexpr std::size_t kSocketPathBytes = 108;
// Counted in bytes, which equals characters here because the name rule accepts ASCII alone.
constexpr std::size_t kProfileNameLimit = 32;
constexpr std::string_view kSocketSuffix = ".sock";
constexpr std::string_view kShortSocketPrefix = "p-";

// An empty Environment function reads as nothing set, and a variable set to "" counts as unset.
// Callers rely on the second point when they call front() on the result without a check.
std::optional<std::string> set_and_not_empty(const os::Environment& environment,
                                             std::string_view name) {
  auto value = environment ? environment(name) : std::nullopt;
  if (!value || value->empty()) return std::nullopt;
  return value;
}

// True for empty text too. Only ASCII white space counts, so a non-breaking space is content.
bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// Taken when set and not blank; kept untrimmed.
std::optional<std::string> set_and_not_blank(const os::Environment& environment,
                                             std::string_view name) {
  auto value = set_and_not_empty(environment, name);
  if (!value || blank(*value)) return std::nullopt;
  return value;
}

// The loop variable is unsigned char on purpose: a signed byte of 0x80 or more would sign-extend
// and disturb the upper bits of the hash. The multiplication wraps modulo 2^64, as the algorithm
// expects, and empty input gives the starting value back.
std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

EngineClientError io(std::string detail) {
  return EngineClientError::of(EngineClientErrorKind::Io, std::move(detail));
}

}  // namespace

// Accepted names hold no slash or dot, so a name is exactly one folder level when joined to a
// path. "work-1" passes, "Work-1" and "work_1" do not.
bool profile_name_valid(const std::string& name) {
  if (name.empty() || name.size() > kProfileNameLimit) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

std::string runtime_folder_of(const os::Environment& environment) {
  // A relative value falls through to the /tmp form.
  if (auto runtime = set_and_not_empty(environment, "XDG_RUNTIME_DIR");
      runtime && runtime->front() == '/') {
    return os::path_join(*runtime, texts::kProductFolder);
  }
  // The host looks in /tmp whatever TMPDIR says, so both meet there.
  return os::path_join(
      "/tmp", std::string(texts::kRuntimeFolderPrefix) + std::to_string(os::current_user_id()));
}

// The first usable variable wins. With only HOME=/home/a set, profile "work" gives
// /home/a/.local/state/kestrom/work. The folder is named, not created.
std::optional<std::string> engine_profile_folder(const os::Environment& environment,
                                                 const std::string& profile) {
  if (auto local = set_and_not_empty(environment, "LOCALAPPDATA")) {
    return os::path_join(os::path_join(*local, texts::kProductFolder), profile);
  }
  // A relative XDG_STATE_HOME is invalid and ignored, as the engine ignores it.
  if (auto state = set_and_not_empty(environment, "XDG_STATE_HOME");
      state && state->front() == '/') {
    return os::path_join(os::path_join(*state, texts::kProductFolder), profile);
  }
  if (auto home = set_and_not_empty(environment, "HOME")) {
    return os::path_join(os::path_join(os::path_join(*home, ".local/state"), texts::kProductFolder),
                         profile);
  }
  return std::nullopt;
}

Result<HostConnectionSettings, EngineClientError> desktop_profile_dir_default(
    const os::Environment& environment, const std::string& profile) {
  if (!profile_name_valid(profile)) {
    return unexpected(EngineClientError::of(EngineClientErrorKind::UnexpectedAnswer,
                                            std::string(texts::kProfileNameRule)));
  }
  auto folder = engine_profile_folder(environment, profile);
  if (!folder) return unexpected(io(std::string(texts::kNoStateFolder)));
  HostConnectionSettings settings;
  settings.profile = profile;
  settings.profile_dir = *folder;
  settings.runtime_dir = runtime_folder_of(environment);
  settings.engine_default_profile_dir = *folder;
  return settings;
}

Result<HostConnectionSettings, EngineClientError> host_connection_settings_from_env(
    const os::Environment& environment) {
  // A blank value means the default profile, but padding is kept: " work" reaches the name rule as
  // it is and is refused there, unless a folder is given explicitly.
  const std::string profile = set_and_not_blank(environment, "KESTROM_PROFILE")
                                  .value_or(std::string(texts::kDefaultProfile));
  auto library_home = set_and_not_empty(environment, "KESTROM_LIBRARY_HOME");
  auto issuer = set_and_not_blank(environment, "KESTROM_ISSUER");
  HostConnectionSettings settings;
  if (auto explicit_dir = set_and_not_empty(environment, "KESTROM_PROFILE_DIR")) {
    // A folder given explicitly is used as it is, whatever the profile's name.
    settings.profile = profile;
    settings.profile_dir = *explicit_dir;
    settings.runtime_dir = runtime_folder_of(environment);
    settings.profile_dir_explicit = true;
    // May be none here without failing, whereas the default branch needs this folder and reports
    // Io when there is none.
    settings.engine_default_profile_dir = engine_profile_folder(environment, profile);
  } else {
    KESTROM_TRY_ASSIGN(settings, desktop_profile_dir_default(environment, profile));
  }
  // Set after the branches because the default branch replaces the whole settings object and would
  // wipe them.
  settings.library_home = std::move(library_home);
  settings.issuer = std::move(issuer);
  return settings;
}

// Has no error path, so start-up ends up with settings in any case. The library home and issuer
// stay unset even when the environment names them.
HostConnectionSettings host_connection_settings_fallback(const os::Environment& environment) {
  HostConnectionSettings settings;
  settings.profile = std::string(texts::kDefaultProfile);
  settings.profile_dir =
      os::path_join(os::temporary_folder(environment), texts::kFallbackProfileFolder);
  // The runtime folder of every other party, never an empty one: the host started for this
  // folder listens there.
  settings.runtime_dir = runtime_folder_of(environment);
  settings.engine_default_profile_dir =
      engine_profile_folder(environment, std::string(texts::kDefaultProfile));
  return settings;
}

HostConnectionSettings host_connection_settings_at_start(const os::Environment& environment) {
  auto settings = host_connection_settings_from_env(environment);
  if (settings) return std::move(*settings);
  return host_connection_settings_fallback(environment);
}

// Zero padding keeps the text at 16 characters, so the length of a socket name depends on the
// profile name alone.
std::string fnv1a64_hex(std::string_view bytes) { return fmt::format("{:016x}", fnv1a64(bytes)); }

// For profile "default" the file name is 7 + 1 + 16 + 5 = 29 bytes; under /run/user/1000/kestrom
// (22 bytes) the path comes to 52 and the first form is used.
Result<std::string, EngineClientError> engine_endpoint_name(const HostConnectionSettings& settings,
                                                            const std::string& canonical_folder) {
  if (settings.runtime_dir.empty() || settings.runtime_dir.front() != '/') {
    return unexpected(
        io(fmt::format(fmt::runtime(texts::kRuntimeFolderUnusable), settings.runtime_dir)));
  }
  // The folder's own bytes, not lower-cased: "/tmp/A" and "/tmp/a" are two profiles here.
  const std::string first_name =
      settings.profile + "-" + fnv1a64_hex(canonical_folder) + std::string(kSocketSuffix);
  std::string path = os::path_join(settings.runtime_dir, first_name);
  // Strictly less, since the terminator needs a byte: 107 is the longest path that passes.
  if (path.size() < kSocketPathBytes) return path;
  // The short file name is 2 + 16 + 5 = 23 bytes for any profile. It hashes the first name, not
  // just the folder, so the profile name still tells two sockets apart.
  path =
      os::path_join(settings.runtime_dir, std::string(kShortSocketPrefix) +
                                              fnv1a64_hex(first_name) + std::string(kSocketSuffix));
  if (path.size() < kSocketPathBytes) return path;
  return unexpected(io(std::string(texts::kSocketPathTooLong)));
}

Result<std::string, EngineClientError> engine_endpoint_for_profile(
    const HostConnectionSettings& settings) {
  if (auto made = os::folder_create_all(settings.profile_dir); !made) {
    return unexpected(io(fmt::format(fmt::runtime(texts::kCreateStateDir), made.error().message)));
  }
  // The canonical path is what gets hashed, so two spellings that canonicalize alike lead to the
  // same socket.
  auto canonical = os::canonical_path(settings.profile_dir);
  if (!canonical) {
    return unexpected(
        io(fmt::format(fmt::runtime(texts::kCanonicalizeStateDir), canonical.error().message)));
  }
  if (auto runtime = os::private_folder_ensure(settings.runtime_dir); !runtime) {
    // Denied access gets its own kind so that callers can tell a folder held by someone else from
    // an ordinary input or output failure.
    auto kind = runtime.error().kind == os::OsErrorKind::AccessDenied
                    ? EngineClientErrorKind::OtherUser
                    : EngineClientErrorKind::Io;
    return unexpected(EngineClientError::of(
        kind, fmt::format(fmt::runtime(texts::kRuntimeFolderUnusable), runtime.error().message)));
  }
  return engine_endpoint_name(settings, *canonical);
}

}  // namespace kestrom::desktop
