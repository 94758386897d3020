// What the skill operations (add, remove, restore, prune, rename) share: the checks that refuse a
// name before anything changes, and the statements that take a skill's rows out again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core {
class StateStore;
}

namespace kestrom::core::detail {

// NameTaken when an entry stands at `path`, or when its parent holds an entry whose name is
// `folder_name` under the name comparison key. `same_place` is the old path of a rename: entries
// that are that same place do not count.
Result<void, LibraryError> path_name_free_check(
    const std::filesystem::path& path, std::string_view folder_name,
    const std::optional<std::filesystem::path>& same_place = std::nullopt);

// The three statements that delete the rows of the skill named `name` in the root whose path is
// `root_text`: its metadata, its file rows, its row.
std::vector<Sql> skill_rows_delete_sql(std::string_view root_text, std::string_view name);

// The root row's id for the path text, or none.
Result<std::optional<std::string>, LibraryError> root_id_for_path(StateStore& store,
                                                                  std::string_view path_text);

// Conflict with the I/O error's text: the skill changed on disk since it was listed.
LibraryError stale_error_from_io(std::string_view io_error_text);

// The folders in which agents read skill links under home: each agent's skills and link folders
// and the shared library, as joined (duplicates removed).
std::vector<std::filesystem::path> known_agent_folders(const std::filesystem::path& home);

}  // namespace kestrom::core::detail
