// Skill records: the skill folders directly inside a root, each recorded under a local id that
// survives replacement installs and renames of its folder, with the folder's witness, the bundle
// hash of its content and one row per file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library/skill_records.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/state/library_rows.hpp"
#include "kestrom/platform/root.hpp"

namespace kestrom::core {

class EngineState;

// Every skill folder of the root with its state, sorted by folder name bytes: recorded skills
// (following a folder renamed under the root by its identity, refreshing file witnesses) and
// folders holding SKILL.md that no record describes. Names beginning with '.' are never skills.
Result<std::vector<SkillScanEntry>, LibraryError> library_scan(EngineState& state,
                                                               std::string_view root_path);

// Records an existing folder of the root as a skill (binding the root as a library root first).
Result<SkillScanEntry, LibraryError> skill_adopt(EngineState& state, std::string_view root_path,
                                                 std::string_view folder_name);

// Rewrites a skill's record from its folder's present content.
Result<SkillScanEntry, LibraryError> skill_rebind(EngineState& state, std::string_view local_id);

// Sets or clears the executable flag of one file of a recorded skill, on disk and in its record.
Result<ExecutableChange, LibraryError> skill_set_executable(EngineState& state,
                                                            std::string_view root_path,
                                                            std::string_view folder_name,
                                                            std::string_view file_path, bool on);

struct SkillFolderBundle {
  contracts::Bundle bundle;
  std::vector<std::string> skipped;  // paths the read left out by name (.git, .DS_Store, ._*)
};

// The folder as a bundle with its flags, and the paths left out by name.
Result<SkillFolderBundle, LibraryError> skill_folder_bundle(EngineState& state,
                                                            std::string_view root_path,
                                                            std::string_view folder_name);
Result<contracts::Bundle, LibraryError> skill_folder_bundle_only(EngineState& state,
                                                                 std::string_view root_path,
                                                                 std::string_view folder_name);

// Writes the folder's bundle as a library export folder (`manifest.json` and `files/0..n-1`) at
// `destination`, which must not exist yet.
Result<contracts::Bundle, LibraryError> skill_folder_export(
    EngineState& state, std::string_view root_path, std::string_view folder_name,
    const std::filesystem::path& destination);

// The witnesses of a freshly installed folder; never fails ("-" where a witness is unreadable).
SkillCapture skill_capture_lenient(const platform::RootHandle& root, std::string_view folder_name,
                                   const std::vector<contracts::WireEntry>& entries);

// A skill's recorded file rows, in the order the database returns them.
Result<std::vector<SkillFileRecord>, LibraryError> skill_file_records(EngineState& state,
                                                                      std::string_view local_id);

}  // namespace kestrom::core
