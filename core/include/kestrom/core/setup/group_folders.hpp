// The folders of followed groups' skills changing hands: a personal skill's folder moving into a
// group's placement folder, a group skill kept as the person's own, and a group skill's folder
// archived with the agent links that lead to it. This prepares each change (refusals, names,
// paths, links); the journal steps carry it out.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/management.hpp"
#include "kestrom/contracts/stored/removed_skill.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/skills/journal_steps.hpp"

namespace kestrom::core {

class EngineState;

// The caller's own database change, committed in the same journal, and its undo.
struct CallerStatements {
  Sql run;
  Sql undo;
  // Run right after `undo`: each refuses the undo when what it took back had moved on since.
  std::vector<Sql> undo_checks = {};
};

// Moves the skill's folder to `destination` in a group's placement folder and drops its personal
// rows, in one journal ("Move skill to group"): the rename, the check that the moved folder is the
// one reviewed (else all is put back), then the database step, which is the commit point: once it
// is stored the group counts the skill as its own, so group_folder_move_journals_recover finishes
// an interrupted move from there on instead of undoing it.
Result<void, LibraryError> group_folder_move(EngineState& engine, std::string_view local_id,
                                             const std::filesystem::path& folder,
                                             const std::filesystem::path& destination,
                                             std::string_view expected_bundle_hash,
                                             const CallerStatements& statements);

// Settles every interrupted "Move skill to group": one whose database step was stored is
// completed (the move stands), any other is undone (nothing was committed yet). Must run before
// the library recovery, which would undo them all. One line per journal.
Result<std::vector<std::string>, LibraryError> group_folder_move_journals_recover(
    EngineState& engine);

// Turns a followed group's skill into a personal skill of the shared library folder.
Result<KeptGroupSkill, LibraryError> group_folder_keep(EngineState& engine,
                                                       const std::filesystem::path& home,
                                                       const std::filesystem::path& folder,
                                                       std::string_view install_name,
                                                       const AgentChoices& choices,
                                                       const contracts::json::Value& source);

struct GroupFolderRemoval {
  std::filesystem::path folder;
  // The home's .agents/skills (resolved leniently) joined with the install name.
  std::filesystem::path shared_entry;
  std::optional<contracts::GroupRestore> restore;
  std::optional<std::string> cloud_skill_id;
  std::optional<CallerStatements> statements;
  std::string expected_bundle_hash;
  std::string install_name;
  std::optional<std::string> local_id;
  std::filesystem::path home;
  contracts::CleanupReason reason = contracts::CleanupReason::Manual;
};

// Archives one group skill folder under <state>/library/removed/<uuid>/skill with its links.
Result<contracts::RemovedSkill, LibraryError> group_folder_place(EngineState& engine,
                                                                 const GroupFolderRemoval& request);

// Archives a group skill folder that no library skill describes, keeping what a restore needs.
Result<void, LibraryError> group_folders_materialize(
    EngineState& engine, const std::filesystem::path& folder, std::string_view expected_bundle_hash,
    const std::filesystem::path& home, std::string_view install_name, const AgentChoices& choices,
    const std::optional<CallerStatements>& statements,
    const std::optional<std::string>& cloud_skill_id, contracts::CleanupReason reason);

// One link that goes with a removed folder.
struct CollectedLink {
  std::filesystem::path link;
  std::string name;
  std::filesystem::path base;
  std::optional<std::filesystem::path> target;
  friend bool operator==(const CollectedLink&, const CollectedLink&) = default;
};

// The links (or entries under linked agent folders) that lead into the resolved folder.
std::vector<CollectedLink> group_folder_links_collect(EngineState& engine,
                                                      std::string_view local_id,
                                                      const std::filesystem::path& home,
                                                      const std::filesystem::path& resolved_folder,
                                                      std::string_view install_name,
                                                      std::string_view folder_name);

}  // namespace kestrom::core
