// File helpers of the profile code on absolute paths, all through the platform layer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestrom/contracts/result.hpp"
#include "kestrom/platform/error.hpp"
#include "kestrom/platform/root.hpp"

namespace kestrom::host::detail {

// The parent folder and the last name of an absolute path.
std::pair<std::string, std::string> profile_path_split(std::string_view path);
std::string profile_path_join(std::string_view folder, std::string_view name);
bool profile_path_is_absolute(std::string_view path);

// Creates the folder and its missing parents; each folder it creates is left 0700.
Result<void, platform::PlatformError> profile_folder_create_all(std::string_view folder);

// The whole file, or none when it does not exist.
Result<std::optional<std::string>, platform::PlatformError> profile_file_read_bytes(
    std::string_view path, std::uint64_t limit);

// "{path}: {error}" of a platform failure.
std::string profile_path_error(std::string_view path, const platform::PlatformError& error);

}  // namespace kestrom::host::detail
