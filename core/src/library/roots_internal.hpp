// Pieces shared by the roots and the skill records.
#pragma once

#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library/skill_records.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/state/library_rows.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/tree.hpp"

namespace kestrom::core::manage_internal {

// A skill's recorded file rows, in the order the database returns them.
Result<std::vector<SkillFileRecord>, LibraryError> skill_file_records(StateStore& store,
                                                                      std::string_view local_id);

// The executable flag of each file, in file order.
std::vector<bool> resolve_flags(const std::vector<platform::SkillFile>& files,
                                const std::vector<SkillFileRecord>& records,
                                bool allow_path_matches,
                                std::vector<SkillFileView>* views = nullptr);

}  // namespace kestrom::core::manage_internal
