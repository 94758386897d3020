// The internals of the journal document: its tags, the paths its steps name and the kept list's
// file form.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core::detail {

// "createDir", "newTree", ...: the value of a step's "step" key.
std::string_view step_tag(const Step& step);

// The parent folders of journal_paths (journal.hpp) and of the record's stored `touched`, each
// once.
std::vector<std::filesystem::path> journal_touched_folders(const JournalRecord& record);

// The `kept.json` form: the kept items as a JSON array, two-space indented.
Result<std::string, LibraryError> kept_list_to_pretty_json(const std::vector<Kept>& kept);

}  // namespace kestrom::core::detail
