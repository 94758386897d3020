// The small file-system questions the setup code asks again and again.
#pragma once

#include <filesystem>

namespace kestrom::core::detail {

// A folder once links are followed; any error counts as no.
bool is_directory_followed(const std::filesystem::path& path);
// Something is at the path once links are followed.
bool exists_followed(const std::filesystem::path& path);
// Something is at the path itself (a final link is not followed); any error counts as no.
bool entry_exists(const std::filesystem::path& path);
// The entry itself is a symbolic link; any error counts as no.
bool entry_is_link(const std::filesystem::path& path);

}  // namespace kestrom::core::detail
