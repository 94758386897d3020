/*
 * Works out a user's folders from environment variables and builds the socket path below the
 * runtime folder. Variables are read through the FolderEnvironment passed in, so the folder
 * functions never call getenv themselves. The profile and claims folders both hang off
 * profiles_folder and are text only; runtime_folder alone touches the file system, creating its
 * folder and checking it. The two hashes share one FNV-1a core and differ in what they do to the
 * text first.
 */
#include "kestrom/platform/paths.hpp"

#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cerrno>
#include <cstdlib>

#include "posix/internal.hpp"
#include "text.hpp"
#include "texts.hpp"

namespace kestrom::platform {

namespace {

// A socket path must fit sun_path with its terminator.
constexpr std::size_t kSocketPathBytes = 108;

// The value of a variable that is set and not empty.
std::optional<std::string> variable_value(const FolderEnvironment& environment,
                                          std::string_view name) {
  // An environment without a lookup function behaves like one where nothing is set. Callers may
  // use front() on the result, since an empty value never gets through.
  if (!environment.variable) return std::nullopt;
  auto value = environment.variable(name);
  if (!value || value->empty()) return std::nullopt;
  return value;
}

PlatformError not_set(std::string_view variable) {
  return PlatformError::unsupported(platform_texts::variable_not_set(variable));
}

// Adds a slash only where one is missing: "/run" and "x" give "/run/x", "/" and "x" give "/x". An
// empty folder also gives "/x".
std::string joined(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::uint64_t fnv1a64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  // Bytes are taken as unsigned: a sign-extended byte above 0x7f would flip the upper bits of the
  // hash. The multiplication wraps modulo 2^64.
  for (unsigned char b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// Fills from the last digit backwards and keeps leading zeros, so the width is always 16: 255
// gives "00000000000000ff".
std::string hex16(std::uint64_t value) {
  std::string out(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) out[i] = "0123456789abcdef"[value & 0xf];
  return out;
}

}  // namespace

FolderEnvironment process_folder_environment() {
  FolderEnvironment environment;
  environment.variable = [](std::string_view name) -> std::optional<std::string> {
    // The view need not end in a NUL, hence the string; the value is copied out because a later
    // change of the environment may invalidate the pointer.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  // The effective id, since that is the owner new folders get and runtime_folder compares against.
  environment.user_id = static_cast<std::uint32_t>(::geteuid());
  return environment;
}

// The first usable variable wins: LOCALAPPDATA, then XDG_STATE_HOME, then HOME with the state
// folder below it. The error names HOME, the last one tried.
Result<std::string, PlatformError> profiles_folder(const FolderEnvironment& environment) {
  if (auto local = variable_value(environment, "LOCALAPPDATA")) {
    return joined(*local, platform_texts::kProductFolderName);
  }
  // XDG: a relative XDG_STATE_HOME is invalid and ignored.
  if (auto state = variable_value(environment, "XDG_STATE_HOME"); state && state->front() == '/') {
    return joined(*state, platform_texts::kProductFolderName);
  }
  if (auto home = variable_value(environment, "HOME")) {
    return joined(joined(*home, platform_texts::kXdgStateBelowHome),
                  platform_texts::kProductFolderName);
  }
  return unexpected(not_set("HOME"));
}

Result<std::string, PlatformError> profile_folder(const FolderEnvironment& environment,
                                                  std::string_view profile) {
  KESTROM_TRY_ASSIGN(auto profiles, profiles_folder(environment));
  return joined(profiles, profile);
}

Result<std::string, PlatformError> claims_folder(const FolderEnvironment& environment) {
  KESTROM_TRY_ASSIGN(auto profiles, profiles_folder(environment));
  return joined(profiles, platform_texts::kClaimsFolderName);
}

Result<std::string, PlatformError> home_folder(const FolderEnvironment& environment) {
  if (auto profile = variable_value(environment, "USERPROFILE")) return *profile;
  if (auto home = variable_value(environment, "HOME")) return *home;
  return unexpected(not_set("HOME"));
}

Result<std::string, PlatformError> runtime_folder(const FolderEnvironment& environment) {
  std::string folder;
  if (auto runtime = variable_value(environment, "XDG_RUNTIME_DIR");
      runtime && runtime->front() == '/') {
    folder = joined(*runtime, platform_texts::kProductFolderName);
  } else {
    folder =
        joined(environment.temporary_folder, std::string(platform_texts::kRuntimeFolderPrefix) +
                                                 std::to_string(environment.user_id));
  }
  // Makes the last component only, so the folder above must exist. EEXIST says nothing about what
  // holds the name; the checks below decide that.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return unexpected(PlatformError::from_cause(op::kCreateDirectory, folder, Cause::os(errno)));
  }
  // In a shared /tmp another user may have made the name first: open it without following a
  // link and judge the folder the descriptor holds, not the name.
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Saved before the message is built, which could overwrite errno.
    int err = errno;
    if (err == ELOOP || err == ENOTDIR) {
      return unexpected(
          PlatformError::unsafe(platform_texts::folder_is_link_or_not_directory(folder)));
    }
    return unexpected(PlatformError::from_cause(op::kOpen, folder, Cause::os(err)));
  }
  detail::UniqueFd handle(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return unexpected(PlatformError::from_cause(op::kStat, folder, Cause::os(errno)));
  }
  // Checked before the mode is touched: a folder of another user is refused, not adjusted.
  if (st.st_uid != environment.user_id) {
    return unexpected(PlatformError::unsafe(
        platform_texts::folder_owned_by_other_user(folder, st.st_uid, environment.user_id)));
  }
  // An existing folder may be wider, say 0755, and is narrowed to 0700 through the descriptor, so
  // the change lands on the folder just checked.
  if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    return unexpected(PlatformError::from_cause(op::kSetAccess, folder, Cause::os(errno)));
  }
  return folder;
}

std::string folder_hash_hex(std::string_view canonical_folder) {
  // Invalid bytes become U+FFFD first, as the folder text of every other party does.
  const std::string text = detail::lossy_utf8(canonical_folder);
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text));
  // The root locale keeps the result independent of the user's language; Turkish rules would lower
  // "I" differently. "/Tmp/A" and "/tmp/a" hash alike here.
  unicode.toLower(icu::Locale::getRoot());
  std::string lowered;
  unicode.toUTF8String(lowered);
  return hex16(fnv1a64(lowered));
}

std::string fnv1a64_hex(std::string_view bytes) { return hex16(fnv1a64(bytes)); }

Result<std::string, PlatformError> socket_endpoint_path(std::string_view runtime_folder,
                                                        std::string_view profile,
                                                        std::string_view canonical_profile_folder) {
  // The folder's own bytes, not lower-cased: "/tmp/A" and "/tmp/a" are two profiles here.
  const std::string first_name = std::string(profile) + "-" +
                                 fnv1a64_hex(canonical_profile_folder) +
                                 std::string(platform_texts::kSocketSuffix);
  std::string path = joined(runtime_folder, first_name);
  // Strictly less leaves a byte for the terminator: 107 bytes fit, 108 do not.
  if (path.size() < kSocketPathBytes) return path;
  // The short name hashes the whole first name, so profile and folder both still count, and the
  // same inputs lead to the same path each time.
  path = joined(runtime_folder, std::string(platform_texts::kShortSocketPrefix) +
                                    hex16(fnv1a64(first_name)) +
                                    std::string(platform_texts::kSocketSuffix));
  if (path.size() < kSocketPathBytes) return path;
  return unexpected(
      PlatformError::unsupported(std::string(platform_texts::kRuntimeDirTooLongForSocket)));
}

}  // namespace kestrom::platform
