// The journaled step bodies that the personal store, the group folders, the library setup and the
// skill moves run. The caller has checked the request, read every witness and computed every
// path; a step body only carries the change out, one journal each: it begins the journal with its
// fixed title, makes every change through a journal operation that stores its step first, and
// completes the journal. The first failure after the journal began goes to journal_abort, whose
// result the step body returns, so a refused or failed change leaves the files and rows as they
// were (unless the abort reports what it kept).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/follow_state.hpp"
#include "kestrom/contracts/stored/management.hpp"
#include "kestrom/contracts/stored/removed_skill.hpp"
#include "kestrom/contracts/stored/setup.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/skills/inventory.hpp"
#include "kestrom/platform/identity.hpp"

namespace kestrom::core {

class EngineState;

// ---- moved folders -------------------------------------------------------------------------

// The two Conflict messages of a moved folder that is not what was moved.
struct MovedFolderMessages {
  std::string_view folder_changed;
  std::string_view files_changed;
};

// After a journaled move: the entry `name` of `holder` must still be the folder whose identity
// was read before the move (else Conflict folder_changed) and hold the files of the expected
// bundle hash (else Conflict files_changed).
Result<void, LibraryError> moved_folder_check(EngineState& engine,
                                              const std::filesystem::path& holder,
                                              std::string_view name,
                                              const platform::FileIdentity& expected_identity,
                                              std::string_view expected_hash,
                                              const MovedFolderMessages& messages);

// ---- removing a group skill's folder --------------------------------------------------------

// One place where an agent link of the removed skill may be.
struct GroupLinkCandidate {
  std::filesystem::path base;
  std::filesystem::path link;
  // Used below `base` when `link` does not lie under it.
  std::filesystem::path fallback_relative;
  std::optional<std::filesystem::path> recorded_target;
};

// One statement of the caller's and the statement that takes it back.
struct ExtraStatement {
  Sql run;
  Sql undo;
  // Run right after `undo`: each refuses the undo when what it took back had moved on since.
  std::vector<Sql> undo_checks = {};
};

struct GroupFolderRemoveInput {
  contracts::CleanupReason reason = contracts::CleanupReason::Manual;
  std::filesystem::path folder;
  // <state>/library/removed/<removed id>; the folder moves to archive/skill.
  std::filesystem::path archive;
  std::string removed_id;
  std::string name;
  std::filesystem::path original;
  platform::FileIdentity expected_identity;
  std::string expected_hash;
  std::vector<GroupLinkCandidate> link_candidates;
  std::filesystem::path canonical_folder;
  std::optional<std::string> local_id;
  // The skill's rows as skill_record_read gives them.
  std::optional<contracts::json::Value> skill_snapshot;
  // The skill's PersonalConnection text.
  std::optional<std::string> connection_document;
  std::optional<contracts::GroupRestore> group_restore;
  std::optional<std::string> cloud_skill_id;
  std::optional<ExtraStatement> extra;
  std::int64_t now = 0;
};

// "Remove group skill" (manual), "Archive deleted skill" (deleted remotely) or "Archive removed
// group skill" (deleted from or removed from the group).
std::string_view group_folder_remove_title(contracts::CleanupReason reason);

// Archives the folder, removes the candidate links that still lead to it, and records the removal
// (and, with a local id and a snapshot, takes the skill's rows away). Returns the stored record.
Result<contracts::RemovedSkill, LibraryError> group_folder_remove_step(
    EngineState& engine, const GroupFolderRemoveInput& input);

// ---- materializing a store skill -------------------------------------------------------------

// What stands at the destination in the shared library before the move.
enum class DestinationEntry { Empty, OwnLink };

struct MaterializeStepInput {
  std::filesystem::path dest;
  std::filesystem::path dest_holder;
  std::string dest_name;
  std::filesystem::path source;
  DestinationEntry destination = DestinationEntry::Empty;
  platform::FileIdentity expected_identity;
  std::string expected_hash;
  // Links that point at the store folder; each is made again towards dest.
  std::vector<std::filesystem::path> agent_links;
  std::vector<Sql> forward;
  std::vector<Sql> undo;
  std::string local_id;
  contracts::SkillMeta meta;
};

// "Materialize skill": the store folder becomes dest, its links follow, its rows are rewritten
// and its PersonalConnection row goes. Returns dest.
Result<std::filesystem::path, LibraryError> skill_materialize_step(
    EngineState& engine, const MaterializeStepInput& input);

// ---- keeping a group skill ------------------------------------------------------------------

// Whether the kept skill is switched off in Codex's configuration.
enum class CodexKeep { Unchanged, SwitchOff };

struct GroupSkillKeepInput {
  std::filesystem::path dest_parent;
  std::filesystem::path source;
  std::filesystem::path dest;
  std::vector<std::filesystem::path> links;
  CodexKeep codex = CodexKeep::Unchanged;
  std::filesystem::path home;
  // The library root's path text and the folder name of dest, for the undo of the new rows.
  std::string root_path;
  std::string name;
  AgentChoices agents;
  contracts::json::Value source_value;
};

struct KeptGroupSkill {
  std::string local_id;
  std::filesystem::path folder;
  friend bool operator==(const KeptGroupSkill&, const KeptGroupSkill&) = default;
};

// "Keep group skill": the group folder becomes the person's own skill at dest.
Result<KeptGroupSkill, LibraryError> group_skill_keep_step(EngineState& engine,
                                                           const GroupSkillKeepInput& input);

// ---- connecting a group's skills ------------------------------------------------------------

struct LinkToMake {
  std::filesystem::path link;
  std::filesystem::path target;
};

struct CodexEntryChange {
  std::filesystem::path skill_md;
  CodexEntryState wanted = CodexEntryState::On;  // Absent removes the skill's entries (it had none)
};

struct GroupLinksConnectInput {
  std::vector<contracts::AgentLink> old_links;
  std::vector<LinkToMake> new_links;
  std::vector<CodexEntryChange> codex_entries;
  std::filesystem::path home;
  // Its links receive the identities of the links as made.
  contracts::OwnedConnection document;
  std::string owner;
};

// "Connect group skills to agents": old links are moved aside to ".kestrom-removed-<uuid>" in
// their folder (each quarantine path is appended to `quarantined`; the caller deletes them once
// this succeeded), new links are made and recorded, Codex entries switched, and the row written.
// Gives the connection as the row now holds it, its links with their identities.
Result<contracts::Connection, LibraryError> group_links_connect_step(
    EngineState& engine, const GroupLinksConnectInput& input,
    std::vector<std::filesystem::path>& quarantined);

// ---- moving a skill into a group's folder ---------------------------------------------------

struct SkillMoveToGroupInput {
  std::filesystem::path from;
  std::filesystem::path to;
  std::filesystem::path to_holder;
  std::string to_name;
  platform::FileIdentity expected_identity;
  std::string expected_hash;
  // The caller's statement, then the deletes of the skill's skill_files and skills rows.
  std::vector<Sql> forward;
  // The restore of the skill's rows, then the caller's undo.
  std::vector<Sql> undo;
};

Result<void, LibraryError> skill_move_to_group_step(EngineState& engine,
                                                    const SkillMoveToGroupInput& input);

// ---- library setup and skill moves ----------------------------------------------------------

// Moves a skill folder with its `skills` row inside the caller's journal: creates the parents of
// `to`, renames (NameTaken when `to` exists), binds the new parent as a library root (the undo
// takes a root it created away again while nothing uses it) and repoints the row.
Result<void, LibraryError> skill_rows_relocate(EngineState& engine, Journal& journal,
                                               std::string_view local_id,
                                               const std::filesystem::path& from,
                                               const std::filesystem::path& to);

// Whether the moved skill gets a Claude link or a Codex entry, decided by the caller.
enum class ClaudeLink { Skip, Make };
enum class CodexOffEntry { Skip, Write };
enum class MetaWrite { Skip, Write };

struct SkillMoveStepInput {
  std::vector<AgentSettingsFile> settings_edits;
  std::string local_id;
  std::filesystem::path from;
  std::filesystem::path to;
  // Make only when the skill is on for Claude, nothing stands at the Claude path and Claude's
  // skills folder is not the shared library.
  ClaudeLink claude = ClaudeLink::Skip;
  std::filesystem::path claude_path;
  CodexOffEntry codex = CodexOffEntry::Skip;
  std::filesystem::path home;
  MetaWrite write_meta = MetaWrite::Skip;
  contracts::SkillMeta meta;
};

struct SkillMoveStepResult {
  std::filesystem::path folder;
  // The old folder first, then the Claude link when one was made.
  std::vector<std::filesystem::path> links;
  friend bool operator==(const SkillMoveStepResult&, const SkillMoveStepResult&) = default;
};

// "Move skill".
Result<SkillMoveStepResult, LibraryError> skill_move_step(EngineState& engine,
                                                          SkillMoveStepInput input);

// Reviewed move sources: path to local id, compared component by component.
using ReviewedMoves = std::map<std::filesystem::path, std::string, PathComponentsLess>;

struct LibrarySetupStepInput {
  std::vector<contracts::SetupAction> actions;
  ReviewedMoves reviewed_moves;
  std::filesystem::path home;
};

// "Library setup": the plan's actions in order. A move must come before the availability action
// of its destination, whose local id it decides.
Result<void, LibraryError> library_setup_step(EngineState& engine,
                                              const LibrarySetupStepInput& input);

}  // namespace kestrom::core
