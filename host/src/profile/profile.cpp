// Profiles: the name and folder rules, profile.json and its creation, the issuer rules, the
// library home and the credential scope.
#include <fmt/format.h>

#include <thread>

#include "files.hpp"
#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/product.hpp"
#include "kestrom/host/profile.hpp"
#include "kestrom/platform/access.hpp"
#include "kestrom/platform/canonical_path.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "texts.hpp"

namespace kestrom::host {
namespace {

using contracts::json::Value;
namespace texts = profile_texts;

// 1048576 bytes, the limit handed to both readers of profile.json: profile_file_read and
// profile_format_read.
constexpr std::uint64_t kProfileFileLimit = 1 << 20;

std::string path_not_found(std::string_view path) {
  return fmt::format(fmt::runtime(texts::kNotFound), fmt::arg("path", path));
}

std::string path_error_text(std::string_view path, std::string_view error) {
  return fmt::format(fmt::runtime(texts::kPathError), fmt::arg("path", path),
                     fmt::arg("error", error));
}

// The one place that joins the folder and the file name for a ProfileLocation, so reading,
// creating and replacing act on the same path.
std::string profile_file_path(const ProfileLocation& at) {
  return detail::profile_path_join(at.folder, texts::kProfileFile);
}

std::string bad_field(std::string_view key) {
  return fmt::format(fmt::runtime(texts::kBadField), fmt::arg("key", key));
}

// libraryHome: null, a path, or the hub marker object whose "hubProfile" must be 2.
Result<std::optional<std::string>, ProfileError> hub_profile_parse(const Value& home) {
  // Null and a path are the plain cases: null means no stored home, and a string is taken as it
  // stands, neither made canonical nor checked for being absolute.
  if (home.is_null()) return std::optional<std::string>();
  if (home.is_string()) return std::optional<std::string>(home.as_string());
  const Value* marker = home.is_object() ? home.find("hubProfile") : nullptr;
  // A value that is no object, an object without the marker and a marker that is no unsigned
  // number all end as an empty number, so one test below refuses them together.
  const auto number = marker ? marker->as_u64() : std::nullopt;
  if (!number || *number > 0xffffffffULL)
    return unexpected(ProfileError::failed(std::string(texts::kHomeNoVariant)));
  const Value* path = home.find("path");
  // The path's type is checked before the marker's value. {"hubProfile": 3, "path": 5} is
  // therefore reported as matching no variant, and {"hubProfile": 3} as an unsupported marker.
  if (path && !path->is_null() && !path->is_string()) {
    return unexpected(ProfileError::failed(std::string(texts::kHomeNoVariant)));
  }
  if (*number != 2)
    return unexpected(ProfileError::failed(std::string(texts::kUnsupportedHubMarker)));
  // A marker without a path, or with a null one, means the same as null: no stored home. Past this
  // line the path is known to be a string.
  if (!path || path->is_null()) return std::optional<std::string>();
  return std::optional<std::string>(path->as_string());
}

// A record without "format" counts as format 1. profile_config_to_text relies on this when it
// leaves the key out, so the default here and the test there must change together.
Result<std::uint32_t, ProfileError> format_of(const Value& record) {
  const Value* format = record.find("format");
  if (!format) return 1u;
  const auto n = format->as_u64();
  // The range check comes before the cast, which would otherwise cut a large number down:
  // 4294967298 would become 2.
  if (!n || *n > 0xffffffffULL) return unexpected(ProfileError::failed(bad_field("format")));
  return static_cast<std::uint32_t>(*n);
}

// "[host]:port" or "host:port": the port after the last colon (outside brackets) parses as u16.
bool loopback_port_valid(std::string_view port) {
  // One leading plus sign is dropped before the length is measured, so "+65535" passes while "+"
  // alone is left empty and refused.
  if (!port.empty() && port[0] == '+') port.remove_prefix(1);
  // At most five digits keeps the sum at 99999 or less, so it cannot overflow. The length counts
  // leading zeros: "00080" passes as 80, "000080" is refused.
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

// Replaces the whole file with the text of this record. Callers must pass a record they have read
// and then changed, since what the record lacks is gone from the file afterwards.
Result<void, ProfileError> profile_write(const ProfileLocation& at, const ProfileConfig& config) {
  return json_file_replace(profile_file_path(at), profile_config_to_text(config));
}

// The record of a profile that must exist.
Result<ProfileConfig, ProfileError> profile_record_require(const ProfileContext& context,
                                                           const ProfileLocation& at) {
  // Read errors pass through unchanged; a missing file, which profile_file_read reports as an
  // empty result, becomes an error here. Functions that change a profile start from this and so
  // never create one.
  KESTROM_TRY_ASSIGN(auto record, profile_file_read(context, at));
  if (!record) return unexpected(ProfileError::failed(path_not_found(profile_file_path(at))));
  return std::move(*record);
}

// The canonical form of a library home the person gives; only a folder, once every link is
// resolved, can hold the agents' folders a host serves.
Result<std::string, ProfileError> library_home_canonical(std::string_view given) {
  auto canonical = platform::canonical_path_of(given);
  if (!canonical)
    return unexpected(ProfileError::failed(path_error_text(given, canonical.error().text())));
  // Tested on the canonical path, while the message shows the path as the person gave it.
  if (!platform::path_is_folder_following(*canonical)) {
    return unexpected(ProfileError::invalid(
        fmt::format(fmt::runtime(texts::kLibraryHomeNotFolder), fmt::arg("path", given))));
  }
  return std::move(*canonical);
}

// Checks a library home given as an option against the stored one and returns its canonical form,
// or empty when no option was given. It writes nothing; profile_library_home_resolve is the caller
// that stores the result.
Result<std::optional<std::string>, ProfileError> library_home_option_check(
    const ProfileLocation& at, const ProfileConfig& record,
    const std::optional<std::string>& option) {
  if (!option) return std::optional<std::string>();
  // A relative path is refused before it is resolved, because its meaning would depend on the
  // working folder of the process.
  if (!detail::profile_path_is_absolute(*option)) {
    return unexpected(ProfileError::invalid(std::string(texts::kLibraryHomeOptionRelative)));
  }
  KESTROM_TRY_ASSIGN(const std::string canonical, library_home_canonical(*option));
  // The option may repeat the stored home but not change it; profile_library_home_set is the way
  // to change it. The option is compared in canonical form, so a path through a link matches when
  // the stored text is the link's target.
  if (record.library_home && *record.library_home != canonical) {
    return unexpected(ProfileError::invalid(
        fmt::format(fmt::runtime(texts::kLibraryHomeMismatch), fmt::arg("name", at.name),
                    fmt::arg("stored", *record.library_home), fmt::arg("option", canonical))));
  }
  return std::optional<std::string>(canonical);
}

}  // namespace

// Accepts 1 to 32 characters from a-z, 0-9 and the hyphen. Without separators or dots a name
// cannot step out of its parent folder, and it cannot look like the "name.hash" form that
// profile_credential_scope builds. Upper case is refused, so "Work" and "work" cannot both be
// profiles.
bool profile_name_valid(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// The name is checked before it reaches the platform's folder rule, so no folder is worked out
// from an invalid name.
Result<std::string, ProfileError> profile_dir_for_name(const ProfileContext& context,
                                                       std::string_view name) {
  if (!profile_name_valid(name))
    return unexpected(ProfileError::invalid(std::string(texts::kBadProfileName)));
  auto folder = platform::profile_folder(context.environment, name);
  if (!folder) return unexpected(ProfileError::failed(folder.error().message()));
  return std::move(*folder);
}

ProfileLocation profile_location_new(std::string name, std::string folder) {
  return ProfileLocation{std::move(name), std::move(folder)};
}

// True only when the environment has a lookup function and the variable is exactly "1"; "true" or
// an unset variable leaves loopback issuers refused.
bool loopback_issuer_allowed(const ProfileContext& context) {
  if (!context.environment.variable) return false;
  return context.environment.variable(texts::kLoopbackVariable) == std::optional<std::string>("1");
}

bool service_url_is_loopback(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return false;
  std::string_view rest = url.substr(kScheme.size());
  std::string_view host = rest;
  std::optional<std::string_view> port;
  // A colon counts as the port separator only after the closing bracket. In "[::1]:8080" the
  // bracket is at 4 and the last colon at 5, giving host "[::1]" and port "8080". In "[::1]" the
  // last colon is at 2, inside the brackets, so the whole text is the host.
  const auto bracket = rest.rfind(']');
  const auto colon = rest.rfind(':');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host != "localhost" && host != "127.0.0.1" && host != "[::1]") return false;
  // No port is fine, but a colon with nothing after it is not: the port is then present and empty.
  return !port || loopback_port_valid(*port);
}

Result<std::string, ProfileError> service_origin_normalize(std::string_view url,
                                                           LoopbackOrigin loopback) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  constexpr std::string_view kScheme = "https://";
  if (url.starts_with(kScheme)) {
    const std::string_view authority = url.substr(kScheme.size());
    // The allowed characters leave out the slash, "?", "#" and "@", so an address with a path,
    // query, fragment or user part is refused. Two dots in a row are refused separately, since
    // single dots are allowed.
    bool ok = !authority.empty() && authority.find("..") == std::string_view::npos;
    for (char c : authority) {
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '[' ||
                           c == ']';
      ok = ok && allowed;
    }
    if (ok) return std::string(url);
  }
  // Plain http passes only for a loopback host and only when the caller accepts it;
  // service_url_is_loopback does not look at the environment itself.
  if (loopback == LoopbackOrigin::Accepted && service_url_is_loopback(url)) {
    return std::string(url);
  }
  return unexpected(ProfileError::invalid(
      fmt::format(fmt::runtime(texts::kNotHttpsOrigin), fmt::arg("url", url))));
}

// Writes the four known fields and nothing else. A field added to ProfileConfig must be added here
// and in profile_config_from_text, or the next rewrite of the file loses it. A hub marker object
// is not kept either: its path is written back as a plain string.
std::string profile_config_to_text(const ProfileConfig& config) {
  // Declared order, one key per line; the writer's own string escaping.
  std::string out = "{\n  \"issuer\": ";
  contracts::json::write_json_string(out, config.issuer);
  // Left out for format 1, which is what format_of assumes when the key is missing.
  if (config.format != 1) out += fmt::format(",\n  \"format\": {}", config.format);
  if (config.vault) {
    out += ",\n  \"vault\": ";
    contracts::json::write_json_string(out, *config.vault);
  }
  if (config.library_home) {
    out += ",\n  \"libraryHome\": ";
    contracts::json::write_json_string(out, *config.library_home);
  }
  out += "\n}";
  return out;
}

// Checks shape and types only. The format number may be any 32-bit value, and the issuer is not
// tested against the origin rules; profile_file_read and profile_record_load_or_create add those
// limits.
Result<ProfileConfig, ProfileError> profile_config_from_text(std::string_view text) {
  auto value = contracts::json::value_from_json(text);
  if (!value) return unexpected(ProfileError::failed(value.error().display()));
  if (!value->is_object()) return unexpected(ProfileError::failed(bad_field("profile")));
  ProfileConfig config;
  const Value* issuer = value->find("issuer");
  if (!issuer) return unexpected(ProfileError::failed(std::string(texts::kIssuerRequired)));
  if (!issuer->is_string()) return unexpected(ProfileError::failed(bad_field("issuer")));
  config.issuer = issuer->as_string();
  KESTROM_TRY_ASSIGN(config.format, format_of(*value));
  // A null vault reads the same as a missing one, while any other value that is no string is an
  // error rather than being ignored.
  if (const Value* vault = value->find("vault"); vault && !vault->is_null()) {
    if (!vault->is_string()) return unexpected(ProfileError::failed(bad_field("vault")));
    config.vault = vault->as_string();
  }
  if (const Value* home = value->find("libraryHome")) {
    KESTROM_TRY_ASSIGN(config.library_home, hub_profile_parse(*home));
  }
  return config;
}

// Returns empty when there is no file, so callers can tell "not created yet" from "cannot be
// read". Only text that does not parse into a record is tried again; a read error or a newer
// format ends the call at once.
Result<std::optional<ProfileConfig>, ProfileError> profile_file_read(const ProfileContext& context,
                                                                     const ProfileLocation& at) {
  const std::string path = profile_file_path(at);
  // Taken once, before the loop, so the window covers all attempts together. With a window of zero
  // the first parse failure is final.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    auto bytes = detail::profile_file_read_bytes(path, kProfileFileLimit);
    if (!bytes)
      return unexpected(ProfileError::failed(detail::profile_path_error(path, bytes.error())));
    if (!*bytes) return std::optional<ProfileConfig>();
    auto config = profile_config_from_text(**bytes);
    if (!config) {
      // A writer replacing the file is given time before the parse error stands.
      if (std::chrono::steady_clock::now() - start < context.reread_window) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      return unexpected(ProfileError::failed(path_error_text(path, config.error().message)));
    }
    // Format 2 and above is refused here, through which the functions that rewrite profile.json
    // read it. Without this a newer record would be saved again with just the fields known here.
    if (config->format >= 2) {
      return unexpected(ProfileError::failed(fmt::format(fmt::runtime(texts::kNewerProfileFormat),
                                                         fmt::arg("path", path),
                                                         fmt::arg("format", config->format))));
    }
    return std::optional<ProfileConfig>(std::move(*config));
  }
}

// Reads the format number alone, so it also answers for a newer format that profile_file_read
// refuses and for a record without an issuer. It makes one attempt and gives the same message for
// bad JSON, a non-object and a bad number.
Result<std::optional<std::uint32_t>, ProfileError> profile_format_read(std::string_view folder) {
  const std::string path = detail::profile_path_join(folder, texts::kProfileFile);
  auto bytes = detail::profile_file_read_bytes(path, kProfileFileLimit);
  if (!bytes)
    return unexpected(ProfileError::failed(detail::profile_path_error(path, bytes.error())));
  if (!*bytes) return std::optional<std::uint32_t>();
  auto value = contracts::json::value_from_json(**bytes);
  auto unreadable = [&] {
    return unexpected(ProfileError::failed(
        fmt::format(fmt::runtime(texts::kUnreadableProfileFormat), fmt::arg("path", path))));
  };
  if (!value || !value->is_object()) return unreadable();
  auto format = format_of(*value);
  if (!format) return unreadable();
  return std::optional<std::uint32_t>(*format);
}

Result<std::string, ProfileError> profile_config_load_or_create(
    const ProfileContext& context, const ProfileLocation& at,
    const std::optional<std::string>& issuer) {
  KESTROM_TRY_ASSIGN(auto record, profile_record_load_or_create(context, at, issuer));
  return std::move(record.issuer);
}

// Returns the stored record, or creates one and returns it. Each pass of the loop starts by
// reading the file, and losing a race to another process leads back there, so a record made
// elsewhere goes through the same issuer checks as one that was there from the start.
Result<ProfileConfig, ProfileError> profile_record_load_or_create(
    const ProfileContext& context, const ProfileLocation& at,
    const std::optional<std::string>& issuer) {
  const auto loopback =
      loopback_issuer_allowed(context) ? LoopbackOrigin::Accepted : LoopbackOrigin::Refused;
  for (;;) {
    KESTROM_TRY_ASSIGN(auto record, profile_file_read(context, at));
    std::optional<std::string> given;
    if (issuer) {
      // Done before the record is looked at, so an unacceptable issuer is refused even when the
      // profile already exists.
      KESTROM_TRY_ASSIGN(given, service_origin_normalize(*issuer, loopback));
    }
    if (record) {
      // An existing profile keeps its issuer: the same origin may be given again, with or without
      // trailing slashes, but another one is an error, not an update.
      if (given && *given != record->issuer) {
        return unexpected(ProfileError::invalid(
            fmt::format(fmt::runtime(texts::kPinnedIssuer), fmt::arg("name", at.name),
                        fmt::arg("stored", record->issuer), fmt::arg("given", *given))));
      }
      // A profile created with a loopback issuer works only while the environment still allows it;
      // the permission is checked on each load, not just at creation.
      if (service_url_is_loopback(record->issuer) && loopback == LoopbackOrigin::Refused) {
        return unexpected(ProfileError::failed(
            fmt::format(fmt::runtime(texts::kIsolatedIssuer), fmt::arg("name", at.name))));
      }
      return std::move(*record);
    }
    std::string chosen;
    // A given issuer wins; without one only the names "default" and "staging" have a built-in
    // origin, and a profile of another name cannot be created.
    if (given) {
      chosen = *given;
    } else if (at.name == "default") {
      chosen = product::kProductionServiceOrigin;
    } else if (at.name == "staging") {
      chosen = product::kStagingServiceOrigin;
    } else {
      return unexpected(ProfileError::invalid(
          fmt::format(fmt::runtime(texts::kNeedsIssuer), fmt::arg("name", at.name))));
    }
    if (auto made = detail::profile_folder_create_all(at.folder); !made) {
      return unexpected(ProfileError::failed(made.error().message()));
    }
    // Access is narrowed before profile.json is written, so the file is not placed in a folder
    // that still has wider access.
    if (auto restricted = platform::restrict_access_to_user(at.folder); !restricted) {
      return unexpected(ProfileError::failed(restricted.error().message()));
    }
    // The folder must exist by now, as the lock is taken on it. The lock is a local of this pass,
    // so it ends with the pass, including on a continue.
    KESTROM_TRY_ASSIGN(auto lock, config_lock_acquire(at.folder, context.config_lock_wait));
    // Another process may have created the profile while this one waited for the lock.
    KESTROM_TRY_ASSIGN(auto again, profile_file_read(context, at));
    if (again) continue;
    ProfileConfig created;
    created.issuer = chosen;
    KESTROM_TRY_ASSIGN(auto outcome,
                       json_file_create(profile_file_path(at), profile_config_to_text(created)));
    // The create step can still find a file in place; that file is kept and the next pass reads
    // it.
    if (outcome == FileCreated::AlreadyThere) continue;
    return created;
  }
}

// The fallback library home: the user's home folder in canonical form. An empty home path is
// treated like an unknown one.
Result<std::string, ProfileError> home_dir_resolve(const ProfileContext& context) {
  auto home = platform::home_folder(context.environment);
  if (!home || home->empty())
    return unexpected(ProfileError::failed(std::string(texts::kNoHomeDirectory)));
  auto canonical = platform::canonical_path_of(*home);
  if (!canonical) return unexpected(ProfileError::failed(canonical.error().text()));
  return std::move(*canonical);
}

// Answers what the library home is without storing the option; profile_library_home_resolve
// answers the same question and pins it.
Result<std::string, ProfileError> profile_config_read(
    const ProfileContext& context, const ProfileLocation& at,
    const std::optional<std::string>& library_home_option) {
  KESTROM_TRY_ASSIGN(auto record, profile_record_require(context, at));
  return profile_library_home_of(context, at, record, library_home_option);
}

Result<std::string, ProfileError> profile_library_home_of(
    const ProfileContext& context, const ProfileLocation& at, const ProfileConfig& record,
    const std::optional<std::string>& library_home_option) {
  // The check runs first although the stored home wins, so a relative or differing option is
  // reported and not silently ignored. The order after it is stored home, option, home folder.
  KESTROM_TRY_ASSIGN(auto option, library_home_option_check(at, record, library_home_option));
  if (record.library_home) return *record.library_home;
  if (option) return *option;
  return home_dir_resolve(context);
}

Result<std::string, ProfileError> profile_library_home_resolve(
    const ProfileContext& context, const ProfileLocation& at,
    const std::optional<std::string>& library_home_option) {
  KESTROM_TRY_ASSIGN(auto record, profile_record_require(context, at));
  KESTROM_TRY_ASSIGN(auto option, library_home_option_check(at, record, library_home_option));
  if (record.library_home) return *record.library_home;
  // First use of the option: it is written into the record, and later calls must give the same
  // folder or none. The home folder fallback below is not stored, so a later option can still be
  // pinned.
  if (option) {
    record.library_home = *option;
    KESTROM_TRY(profile_write(at, record));
    return *option;
  }
  return home_dir_resolve(context);
}

Result<std::string, ProfileError> profile_library_home_set(
    const ProfileContext& context, const ProfileLocation& at,
    const std::optional<std::string>& new_home) {
  // Taken before the read and held until return, so the record changed here is the one read under
  // the lock.
  KESTROM_TRY_ASSIGN(auto lock, config_lock_acquire(at.folder, context.config_lock_wait));
  KESTROM_TRY_ASSIGN(auto record, profile_record_require(context, at));
  if (new_home) {
    if (!detail::profile_path_is_absolute(*new_home)) {
      return unexpected(ProfileError::invalid(std::string(texts::kLibraryHomeRelative)));
    }
    KESTROM_TRY_ASSIGN(record.library_home, library_home_canonical(*new_home));
  } else {
    // No new home means forget the stored one: the key is left out of the file and the home folder
    // applies again.
    record.library_home.reset();
  }
  KESTROM_TRY(profile_write(at, record));
  if (record.library_home) return *record.library_home;
  return home_dir_resolve(context);
}

Result<void, ProfileError> profile_config_set_vault(const ProfileContext& context,
                                                    const ProfileLocation& at,
                                                    const std::optional<std::string>& vault) {
  KESTROM_TRY_ASSIGN(auto record, profile_record_require(context, at));
  // An empty optional removes the vault, because profile_config_to_text writes the key only when a
  // value is present.
  record.vault = vault;
  return profile_write(at, record);
}

std::string profile_credential_scope(const ProfileContext& context, std::string_view name,
                                     std::string_view folder) {
  // A path that cannot be made canonical, such as one that does not exist, is used as given.
  // Otherwise two routes to one folder, one of them through a link, give the same scope.
  const std::string canonical = platform::canonical_path_of(folder).value_or(std::string(folder));
  if (auto default_folder = profile_dir_for_name(context, name)) {
    const std::string default_canonical =
        platform::canonical_path_of(*default_folder).value_or(*default_folder);
    // In its usual folder the profile "work" has the scope "work"; in another folder it is "work."
    // followed by the folder's hash, so two profiles of one name do not share credentials. An
    // invalid name has no usual folder and takes the hashed form.
    if (default_canonical == canonical) return std::string(name);
  }
  return fmt::format("{}.{}", name, platform::folder_hash_hex(canonical));
}

}  // namespace kestrom::host
