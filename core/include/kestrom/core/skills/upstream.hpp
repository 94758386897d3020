// Updating a skill from its tracked upstream source, in two stages: `upstream_validate` checks
// the upstream files and builds the preview of the changes it can offer (nothing is written),
// and `skill_update_from_upstream` applies the changes the person chose, as one file journal,
// when the skill's folder is still exactly as the preview saw it.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/agents/update_preview.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::contracts {
struct SkillMeta;
}

namespace kestrom::core {

class EngineState;

// Relative '/'-separated path to file bytes, in path byte order.
using FileMap = std::map<std::string, std::string>;
// The caller's second map, carried unchanged.
using UpstreamExtra = std::map<std::string, std::string>;

// One offered change. At least one of `local` and `upstream` is present; an offered removal
// (no `upstream`) has no `local_path`.
struct UpdateChange {
  std::string path;
  std::optional<std::string> local_path;
  std::optional<std::string> base_path;
  std::optional<std::string> local;
  std::optional<std::string> upstream;
  std::optional<std::string> base;
  bool conflict = false;
  friend bool operator==(const UpdateChange&, const UpdateChange&) = default;
};

struct UpdatePreview {
  // Present exactly when the skill's recorded baseline is a JSON object.
  std::optional<FileMap> baseline;
  std::string skill;                  // the local id
  std::vector<UpdateChange> changes;  // by path bytes
  FileMap local;                      // the folder as the preview read it
  FileMap upstream;
  UpstreamExtra upstream_extra;
  friend bool operator==(const UpdatePreview&, const UpdatePreview&) = default;
};

// The entry the host shows for one offered change.
UpdatePreviewFile update_preview_file(const UpdateChange& change);

// The limits of a path inside a skill and of a folder read for an update.
inline constexpr std::size_t kPortablePathMaxBytes = 1'024;
inline constexpr std::size_t kPortableComponentMaxBytes = 255;
inline constexpr std::size_t kUpdateTreeMaxFiles = 1'000;
inline constexpr std::uint64_t kUpdateTreeMaxBytes = 30'000'000;

// A path that is usable as a file path inside a skill on every system: at most 1,024 bytes, no
// empty, "." or ".." component, components of at most 255 bytes that end in neither a space nor
// ".", hold no control character nor any of "*:<>?\| and are no Windows device name.
bool portable_path_check(std::string_view path);
// None when the path is portable, else Refused "non_portable_name" naming the quoted path.
std::optional<LibraryError> portable_path_issue(std::string_view path);

// The first path of `a` (byte order) whose name_compare_key is the key of a folder of `b`.
std::optional<std::string> case_folder_clash(const FileMap& a, const FileMap& b);

// What a tree must hold to be a skill after an update: SKILL.md as text (else Refused
// "missing_skill_md" with `no_skill_md_text`) with front matter that parses
// ("invalid_front_matter"), and no two paths with one name_compare_key ("non_portable_name", the
// second path given to `twin_text`).
Result<void, LibraryError> update_tree_skill_check(const FileMap& tree,
                                                   std::string_view no_skill_md_text,
                                                   std::string (*twin_text)(std::string_view));

// Reads every file below the folder, ignored names skipped (folders too). Refuses (Refused) a
// name that is not valid text or not portable, a link or any entry that is neither a file nor a
// folder ("link"), and more than 1,000 files or 30,000,000 bytes ("too_large", each read capped
// before it starts); other failures are Internal. The second map is always empty.
Result<std::pair<FileMap, UpstreamExtra>, LibraryError> update_tree_read(
    const std::filesystem::path& folder);
Result<FileMap, LibraryError> update_tree_files(const std::filesystem::path& folder);

// The preview of the skill's update to `upstream`: the local folder, the upstream and the
// recorded baseline compared file by file. Writes nothing.
Result<UpdatePreview, LibraryError> upstream_validate(EngineState& engine,
                                                      std::string_view local_id, FileMap upstream,
                                                      UpstreamExtra upstream_extra);

// Checks a relative path inside the skill folder before it is written or removed (portable, no
// link on the way, folders where folders are needed, no folder at the end); the joined path.
Result<std::filesystem::path, LibraryError> update_target_check(const std::filesystem::path& folder,
                                                                std::string_view path);

// Applies the chosen changes of the preview (`use_upstream` takes the upstream version, `merged`
// the given bytes) as the journal "Update skill", and records the whole upstream as the new
// baseline with the updated provenance. Returns the chosen paths in byte order.
Result<std::vector<std::string>, LibraryError> skill_update_from_upstream(
    EngineState& engine, const UpdatePreview& preview, std::set<std::string> use_upstream,
    FileMap merged, std::optional<contracts::json::Value> source);

// The journaled body of the update, run after every check has passed.
Result<void, LibraryError> skill_update_step(EngineState& engine,
                                             const std::set<std::string>& chosen,
                                             const std::map<std::string, UpdateChange>& offered,
                                             const std::filesystem::path& folder,
                                             const FileMap& new_tree, std::string_view local_id,
                                             const contracts::SkillMeta& meta);

}  // namespace kestrom::core
