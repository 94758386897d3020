// Small file and text helpers the agents' readers share: bounded listings, reads capped before
// the first byte, Unicode trimming and slash texts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/error.hpp"

namespace kestrom::core::detail {

// The folder's entries (the folder itself reached through links): at most `read_limit` read in
// the folder's own order, sorted by name bytes, the first `use_limit` kept. A folder that cannot
// be listed gives none.
std::vector<platform::ListEntry> folder_entries_bounded(const std::filesystem::path& folder,
                                                        std::size_t read_limit,
                                                        std::size_t use_limit);
// The plugin scans' listing: 8,192 entries read, the first 1,024 used.
inline constexpr std::size_t kPluginListingRead = 8192;
inline constexpr std::size_t kPluginListingUse = 1024;
std::vector<platform::ListEntry> folder_entries_sorted(const std::filesystem::path& folder);

// The file's bytes, refused before reading when it holds more than `limit` bytes. The error is
// the platform's; `file_too_large` tells the size refusal apart.
Result<std::string, platform::PlatformError> file_read_capped(const std::filesystem::path& path,
                                                              std::uint64_t limit);
bool file_too_large(const platform::PlatformError& error);
// The I/O error's own text (its cause), without the path the platform puts in front.
std::string io_error_text(const platform::PlatformError& error);

// The text without leading and trailing Unicode white space.
std::string_view trim_unicode_space(std::string_view text);

// Whether the path lies inside `folder` (or is it), compared component by component.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace kestrom::core::detail
