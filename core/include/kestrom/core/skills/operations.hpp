// Skill operations of the personal library: adding a skill, removing it into the removed area and
// restoring it, pruning old removals made by sync, and renaming. Each change that touches the disk
// runs as one file journal; every check that can refuse runs before the journal begins, so a
// refusal leaves nothing behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/removed_skill.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core {

class EngineState;
class StateStore;

// ---- adding a skill ------------------------------------------------------------------------

namespace new_skill_source {
// No files: the new folder holds only SKILL.md.
struct TextOnly {};
// An existing folder (absolute path) whose whole tree is copied.
struct Folder {
  std::filesystem::path path;
};
// A bundle whose manifest entries and file bytes are written.
struct FromBundle {
  contracts::Bundle bundle;
};
}  // namespace new_skill_source

using NewSkillSource = std::variant<new_skill_source::TextOnly, new_skill_source::Folder,
                                    new_skill_source::FromBundle>;

// The value a personal copy's provenance holds under "personalCopy": a string, never a boolean.
inline constexpr std::string_view kPersonalCopyMarker = "true";

struct NewSkillRequest {
  NewSkillSource from;
  // The display name the person typed; the folder name is its slug.
  std::string name;
  // The SKILL.md text; when absent the source's own SKILL.md is used.
  std::optional<std::string> text;
  // The local id of the managed skill this is a personal copy of.
  std::optional<std::string> copy_of;
  // Where the skill came from (an object); the new metadata's `source` for folders and bundles.
  std::optional<contracts::json::Value> origin;
  // Only "claude" and "codex" are read (absent is off).
  AgentChoices agents;
};

struct NewSkill {
  std::string local_id;
  std::filesystem::path folder;
  friend bool operator==(const NewSkill&, const NewSkill&) = default;
};

// Creates the skill in home's shared library (.agents/skills), links it into the Claude and Codex
// skills folders that are folders of their own (the Codex link whatever the Codex choice: Codex is
// switched off in its config.toml), records it and writes its metadata, as the journal
// "Install skill".
Result<NewSkill, LibraryError> skill_add(EngineState& engine, const std::filesystem::path& home,
                                         const NewSkillRequest& request);

// ---- agent links given by callers ----------------------------------------------------------

// The candidates that are links resolving to `canonical_folder` and lie in one of the agents'
// skills folders or the shared library under home, in candidate order, each once. Callers pass
// paths they believe point at a skill; nothing else is ever removed or re-made.
std::vector<std::filesystem::path> skill_agent_links_keep(
    const std::filesystem::path& home, std::span<const std::filesystem::path> candidates,
    const std::filesystem::path& canonical_folder);

// ---- removing, restoring and pruning -------------------------------------------------------

// Moves the skill's folder to <state>/library/removed/<removed id>/skill, removes its links (the
// kept candidates and the recorded personal links that still resolve to it), replaces its rows by
// one `removed_skills` row (its metadata stays), as the journal "Remove skill".
Result<contracts::RemovedSkill, LibraryError> skill_remove(
    EngineState& engine, const std::filesystem::path& home, std::string_view local_id,
    std::string_view name, std::span<const std::filesystem::path> candidate_links);

// What sync's cleanup archives: a skill removed from the person's account elsewhere, whose folder
// still holds exactly what sync last placed.
struct CleanupArchiveRequest {
  std::filesystem::path folder;
  std::string local_id;
  // manifest_digest of the bundle sync last placed; the folder must still hold it.
  std::string expected_hash;
  std::string display_name;
  std::string skill_id;
  // The database step that stores the sync state without the skill, and its undo; it runs in the
  // same step as the removal row, so the rows and the state never disagree.
  std::vector<Sql> forward;
  std::vector<Sql> undo;
  std::optional<std::filesystem::path> home;
  contracts::CleanupReason reason = contracts::CleanupReason::DeletedRemotely;
};

// Archives the folder into the removed area as skill_remove does, with the cleanup's reason and
// the request's database step, as the journal "Remove skill". Refuses while a stored journal
// needs recovery (RecoveryRequired), a folder without a parent, a folder git manages (Refused
// git_checkout), and a folder that no longer holds the expected bundle, before the move or after
// it (Conflict; the move is undone and nothing is removed).
Result<contracts::RemovedSkill, LibraryError> cleanup_folder_archive(
    EngineState& engine, const CleanupArchiveRequest& request);

// Puts a removed skill back where it was, with its links and its local id, as the journal
// "Restore removed skill"; returns the restored folder.
Result<std::filesystem::path, LibraryError> removed_skill_restore(EngineState& engine,
                                                                  std::string_view removed_id);

// Every removed skill whose document reads, newest first.
Result<std::vector<contracts::RemovedSkill>, LibraryError> removed_skills_list(EngineState& engine);

// Deletes, oldest first and at most 100 per run, removals made by sync more than 30 days before
// `now` (Unix seconds); never a manual removal, and nothing while a file journal is stored.
// Returns how many were deleted.
Result<std::size_t, LibraryError> removed_skills_prune(EngineState& engine, std::int64_t now);

// Conflict when another skill of the folder's root has its name under the comparison key.
Result<void, LibraryError> personal_owner_conflict_check(StateStore& store,
                                                         const std::filesystem::path& folder);

// ---- renaming ------------------------------------------------------------------------------

// Renames the skill to the slug of `requested_name` with everything that carries its name, as the
// journal "Rename skill"; returns the skill's folder afterwards (unchanged when nothing had to
// change). `locations` are the caller's agent entries of the skill; only kept links count.
Result<std::filesystem::path, LibraryError> skill_rename(
    EngineState& engine, const std::filesystem::path& home, std::string_view local_id,
    std::string_view requested_name, std::span<const std::filesystem::path> locations);

}  // namespace kestrom::core
