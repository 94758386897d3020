// The profile's file writers and its configuration lock.
//
// Order of json_file_replace (the platform's atomic replace):
//  1. The bytes go to a fresh temporary sibling, created create-only with mode 0600.
//  2. The sibling is fsynced, so its bytes are on disk before any name points at them.
//  3. It is renamed over the target, and the folder is fsynced so the rename survives a crash.
// Order of json_file_create:
//  1. and 2. as above.
//  3. The sibling is renamed to the target without replacing (RENAME_NOREPLACE): of two creators
//     exactly one wins, and a reader never sees a partial file.
//  4. The folder is fsynced; the loser removes its sibling.
#include "files.hpp"

#include <fmt/format.h>

#include <array>

#include "kestrom/host/profile.hpp"
#include "kestrom/platform/access.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/lock.hpp"
#include "kestrom/platform/replace.hpp"
#include "texts.hpp"

namespace kestrom::host {
namespace detail {

std::pair<std::string, std::string> profile_path_split(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {".", std::string(path)};
  const std::string parent = slash == 0 ? "/" : std::string(path.substr(0, slash));
  return {parent, std::string(path.substr(slash + 1))};
}

std::string profile_path_join(std::string_view folder, std::string_view name) {
  std::string out(folder);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

bool profile_path_is_absolute(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::string profile_path_error(std::string_view path, const platform::PlatformError& error) {
  return fmt::format(fmt::runtime(profile_texts::kPathError), fmt::arg("path", path),
                     fmt::arg("error", error.message()));
}

Result<void, platform::PlatformError> profile_folder_create_all(std::string_view folder) {
  if (!profile_path_is_absolute(folder)) {
    return unexpected(platform::PlatformError::unsafe(std::string(folder) + " is not absolute"));
  }
  // The usual case, every command of a set-up profile: the whole folder opens in one step, with
  // no link on the way, so the walk below would create nothing.
  if (platform::root_open(folder)) return {};
  std::string at = "/";
  std::size_t begin = 1;
  while (begin < folder.size()) {
    std::size_t end = folder.find('/', begin);
    if (end == std::string_view::npos) end = folder.size();
    const std::string name(folder.substr(begin, end - begin));
    begin = end + 1;
    if (name.empty() || name == ".") continue;
    KESTROM_TRY_ASSIGN(auto root, platform::root_open(at));
    KESTROM_TRY_ASSIGN(auto kind, platform::entry_stat(root, name));
    const std::string next = profile_path_join(root.path(), name);
    if (!kind) {
      auto made = platform::create_dir(root, name);
      // Another process may create the same folder at the same moment.
      if (!made && !platform::entry_stat(root, name).value_or(std::nullopt)) {
        return unexpected(made.error());
      }
      if (made) KESTROM_TRY(platform::restrict_access_to_user(next));
    }
    at = next;
  }
  return {};
}

Result<std::optional<std::string>, platform::PlatformError> profile_file_read_bytes(
    std::string_view path, std::uint64_t limit) {
  const auto [parent, name] = profile_path_split(path);
  auto root = platform::root_open(parent);
  if (!root) {
    if (root.error().is_not_found()) return std::optional<std::string>();
    return unexpected(root.error());
  }
  auto read = platform::read_file_limited(*root, name, limit);
  if (!read) {
    if (read.error().is_not_found()) return std::optional<std::string>();
    return unexpected(read.error());
  }
  return std::optional<std::string>(std::move(read->bytes));
}

}  // namespace detail

namespace {

std::string unique_suffix() {
  std::array<std::uint8_t, 8> bytes{};
  contracts::system_random().fill(bytes);
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

Result<void, ProfileError> json_file_replace(std::string_view target, std::string_view bytes) {
  const auto [parent, name] = detail::profile_path_split(target);
  auto fail = [&](const platform::PlatformError& e) {
    return unexpected(ProfileError::failed(detail::profile_path_error(target, e)));
  };
  auto root = platform::root_open(parent);
  if (!root) return fail(root.error());
  auto replaced = platform::replace_file_atomically(
      *root, name, bytes, platform::ReplaceOptions{profile_texts::kReplaceTag, 0600, nullptr});
  if (!replaced) return fail(replaced.error());
  return {};
}

Result<FileCreated, ProfileError> json_file_create(std::string_view target,
                                                   std::string_view bytes) {
  const auto [parent, name] = detail::profile_path_split(target);
  auto fail = [&](const platform::PlatformError& e) {
    return unexpected(ProfileError::failed(detail::profile_path_error(target, e)));
  };
  auto root = platform::root_open(parent);
  if (!root) return fail(root.error());
  const std::string temporary =
      platform::replace_temporary_name(profile_texts::kReplaceTag, unique_suffix());
  // (1, 2) A complete, flushed sibling first.
  if (auto written = platform::write_new_file(*root, temporary, bytes); !written) {
    (void)platform::remove_file(*root, temporary);
    return fail(written.error());
  }
  if (auto restricted =
          platform::restrict_access_to_user(detail::profile_path_join(root->path(), temporary));
      !restricted) {
    (void)platform::remove_file(*root, temporary);
    return fail(restricted.error());
  }
  // (3) Never replaces: the one who comes second sees the name taken.
  auto moved = platform::rename_entry(*root, temporary, name, platform::RenameMode::Move);
  if (!moved) {
    (void)platform::remove_file(*root, temporary);
    if (moved.error().cause().is_already_exists()) {
      return FileCreated::AlreadyThere;
    }
    return fail(moved.error());
  }
  // (4) The new name itself must survive a crash.
  if (auto flushed = platform::flush_dir(*root, ""); !flushed) return fail(flushed.error());
  return FileCreated::Created;
}

namespace {

Result<platform::LockFile, ProfileError> config_lock_open(std::string_view profile_folder) {
  auto root = platform::root_open(profile_folder);
  if (!root)
    return unexpected(
        ProfileError::failed(detail::profile_path_error(profile_folder, root.error())));
  auto file = platform::lock_file_open(*root, profile_texts::kConfigLockFile);
  if (!file) {
    return unexpected(ProfileError::failed(detail::profile_path_error(
        detail::profile_path_join(profile_folder, profile_texts::kConfigLockFile), file.error())));
  }
  return std::move(*file);
}

}  // namespace

Result<ConfigLock, ProfileError> config_lock_acquire(std::string_view profile_folder,
                                                     std::chrono::milliseconds wait) {
  if (auto made = detail::profile_folder_create_all(profile_folder); !made) {
    return unexpected(
        ProfileError::failed(detail::profile_path_error(profile_folder, made.error())));
  }
  auto root = platform::root_open(profile_folder);
  if (!root)
    return unexpected(
        ProfileError::failed(detail::profile_path_error(profile_folder, root.error())));
  auto taken = platform::lock_take_exclusive(*root, profile_texts::kConfigLockFile,
                                             platform::LockWait{wait});
  if (!taken) {
    return unexpected(ProfileError::failed(detail::profile_path_error(
        detail::profile_path_join(profile_folder, profile_texts::kConfigLockFile), taken.error())));
  }
  if (!*taken) return unexpected(ProfileError::busy(std::string(profile_texts::kConfigLockBusy)));
  return ConfigLock(std::move(**taken));
}

Result<std::optional<ConfigLock>, ProfileError> config_lock_try_acquire(
    std::string_view profile_folder) {
  KESTROM_TRY_ASSIGN(auto file, config_lock_open(profile_folder));
  auto taken = platform::lock_try_exclusive(file);
  if (!taken) {
    return unexpected(ProfileError::failed(detail::profile_path_error(
        detail::profile_path_join(profile_folder, profile_texts::kConfigLockFile), taken.error())));
  }
  if (!*taken) return std::optional<ConfigLock>();
  return std::optional<ConfigLock>(ConfigLock(std::move(file)));
}

}  // namespace kestrom::host
