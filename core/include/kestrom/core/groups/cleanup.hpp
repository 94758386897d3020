// The group half of the deletion cleanup: a skill that its group deleted, or whose group removed
// the person, leaves this computer once nothing still refers to it and its folder holds exactly
// what was last placed. Its agent links are taken away first; its folder is then archived into
// the library's removed area with the reason, never deleted, so a restore can bring it back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/follow_state.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/groups/local_state.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/sync.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync/cycle.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

class EngineState;

// The skill's own recorded agents, else its group's; none when neither was ever chosen here.
std::optional<AgentChoices> group_skill_recorded_agents(const GroupAgentChoices& choices,
                                                        std::string_view group_id,
                                                        std::string_view skill_id);

// The agents a removed group skill had, as a restore gives them back: those that placement
// derives from the recorded choices and the home's folders, with Codex as recorded (off when the
// record has no entry for it), or on when nothing is recorded. Codex reads the shared library
// itself, so its choice does not depend on a folder of its own.
AgentChoices group_codex_choice(const std::filesystem::path& home,
                                const std::optional<AgentChoices>& recorded);

struct GroupSkillArchive {
  std::filesystem::path folder;
  // manifest_digest of what was last placed; the archived folder must still hold it.
  std::string expected_hash;
  std::filesystem::path home;
  // The skill's name in the shared library: the archive records <home>/.agents/skills/<name> as
  // the place a restore puts it.
  std::string install_name;
  AgentChoices agents;
  std::string skill_id;
  // The stored partition without the skill, committed in the archive's own journal.
  PartitionSqlStep step;
  contracts::CleanupReason reason = contracts::CleanupReason::DeletedFromGroup;
};

// Archives the folder as the journal the reason names, with the partition step in its database
// step. The library's refusals hold: RecoveryRequired while a stored journal needs recovery,
// Refused git_checkout, Conflict when the folder changed during the removal (it is put back).
Result<void, LibraryError> group_skill_folder_archive(EngineState& engine,
                                                      const GroupSkillArchive& request);

// The group removals of one deletion cleanup, in candidate order: each candidate group's
// placements brought in line (failures dropped) and committed, then each skill archived whose
// folder lies directly in its group's folder, is no agent link's target and still hashes to its
// `localHash`. A skill that does not qualify, or whose archive fails otherwise, stays; a failure
// of kind RecoveryRequired or IncompatibleState ends the run. Raises the context's cleanup count
// with each archive; the number archived.
Result<std::uint64_t, SyncError> group_removals_run(
    SyncContext& context, const GenerationGuard& guard,
    std::span<const GroupCleanupCandidate> candidates);

// The engine's group removals in the context's seam.
GroupCleanup& engine_group_cleanup();

}  // namespace kestrom::core
