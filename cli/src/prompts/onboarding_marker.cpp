// The onboarding marker. Its order:
// 1. the profile folder and its missing parents, each made 0700 from the start;
// 2. the folder's access restricted to this user (an older folder may be wider);
// 3. the marker created empty 0600, or an existing one left unchanged, then flushed, so that a
//    crash right after a reset still leaves the hint that setup is unfinished.
#include "prompts/onboarding_marker.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "host/host_client.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/access.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/private_files.hpp"
#include "kestrom/platform/root.hpp"
#include "prompts/texts.hpp"

namespace kestrom::cli {
namespace {

using core::LibraryError;

LibraryError marker_failure(const platform::PlatformError& error) {
  return LibraryError::internal(platform::platform_error_message(error));
}

}  // namespace

Result<std::string, LibraryError> onboarding_pending_mark(const CommandLine& line) {
  const host::ProfileContext context;
  KESTROM_TRY_ASSIGN(const host::ProfileLocation location,
                     resolve_profile_dir(context, host_options_from_command(line)));
  if (auto made = platform::private_directories_create(location.folder); !made) {
    return unexpected(marker_failure(made.error()));
  }
  if (auto restricted = platform::restrict_access_to_user(location.folder); !restricted) {
    return unexpected(marker_failure(restricted.error()));
  }
  auto root = platform::root_open(location.folder);
  if (!root) return unexpected(marker_failure(root.error()));
  const std::string name(core::kOnboardingPendingFile);
  auto created = platform::private_file_create(*root, name);
  if (!created && !created.error().cause().is_already_exists()) {
    return unexpected(marker_failure(created.error()));
  }
  // (3) flushed whether it is new or was there: its name must survive a crash.
  if (auto flushed = platform::regular_file_flush(*root, name); !flushed) {
    return unexpected(marker_failure(flushed.error()));
  }
  return (std::filesystem::path(location.folder) / name).string();
}

Result<void, LibraryError> onboarding_pending_clear(std::string_view marker_path) {
  const std::filesystem::path path{std::string(marker_path)};
  const auto failed = [](const platform::PlatformError& error) {
    return LibraryError::internal(fmt::format(fmt::runtime(prompt_texts::kMarkerClearFailed),
                                              fmt::arg("error", error.message())));
  };
  auto root = platform::root_open(path.parent_path().string());
  if (!root) {
    if (root.error().is_not_found()) return {};
    return unexpected(failed(root.error()));
  }
  if (auto removed = platform::remove_file(*root, path.filename().string()); !removed) {
    if (removed.error().is_not_found()) return {};
    return unexpected(failed(removed.error()));
  }
  return {};
}

}  // namespace kestrom::cli
