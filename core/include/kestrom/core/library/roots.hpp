// Pieces shared by the roots and the skill records.
#pragma once

#include <span>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/library/executable_flags.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/state/library_rows.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/tree.hpp"

namespace kestrom::core::detail {

// A skill's recorded file rows, in the order the database returns them.
Result<std::vector<SkillFileRecord>, LibraryError> skill_file_records(StateStore& store,
                                                                      std::string_view local_id);

// The executable flag of each file, in file order, and the view of each file when asked for.
std::vector<bool> library_flags_resolve(const std::vector<platform::SkillFile>& files,
                                        const std::vector<SkillFileRecord>& records,
                                        PathMatches path_matches,
                                        std::vector<SkillFileView>* views = nullptr);

// skill_folder_bundle on a root the caller holds open.
Result<SkillFolderBundle, LibraryError> skill_folder_bundle_in(EngineState& state,
                                                               const platform::RootHandle& root,
                                                               std::string_view folder_name);

// One folder of a batch read: its root, held open by the caller, and its name.
struct SkillFolderAsked {
  const platform::RootHandle* root;
  std::string name;
};

// skill_folder_bundle_in for many folders in two halves, so the trees can be read on other
// threads: first the recorded file rows of each folder, in the order asked (the state store
// serves one thread: the calling one), then each tree with its rows, which touches no state.
std::vector<Result<std::vector<SkillFileRecord>, LibraryError>> skill_folder_records_in(
    EngineState& state, std::span<const SkillFolderAsked> asked);
Result<SkillFolderBundle, LibraryError> skill_folder_tree_read(
    const platform::RootHandle& root, std::string_view folder_name,
    const Result<std::vector<SkillFileRecord>, LibraryError>& records);

// The id recorded for the root's path, or none; fails when the path is recorded for another
// folder, so a replaced root is never read as the recorded one.
Result<std::optional<std::string>, LibraryError> root_lookup_checked(
    EngineState& state, const platform::RootHandle& root);

struct SkillRow {
  std::string local_id;
  std::string name;
  std::string identity;
  std::optional<std::string> bundle_hash;
};

// The skill rows of a root, in name order.
Result<std::vector<SkillRow>, LibraryError> skills_of_root(EngineState& state,
                                                           std::string_view root_id);

// The skill row of one folder name of the root (a direct look-up: a root may hold thousands).
Result<std::optional<SkillRow>, LibraryError> skill_row_named(EngineState& state,
                                                              std::string_view root_id,
                                                              std::string_view name);

// The recorded file rows of each named folder of the root, read with one statement for a batch
// of folders: folder_file_records_read for every name at once. A name without a row, or whose
// row records no known identity, gets no entry.
Result<std::map<std::string, std::vector<SkillFileRecord>, std::less<>>, LibraryError>
skill_file_records_of_names(EngineState& state, std::string_view root_id,
                            std::span<const std::string> names);

}  // namespace kestrom::core::detail
