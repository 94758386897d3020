// The group half of the deletion cleanup.
//
// Durability:
//   1. Each candidate group's placements are brought in line and committed before any folder
//      moves: a retired skill's links go in their own journal ("Connect group skills to agents"),
//      so no agent is left with a link into the archive.
//   2. Each folder is archived, never deleted, by one journal of its own: the folder is renamed
//      into the removed area, hashed again there (a changed folder is put back), and then one
//      database step stores the removal row together with the partition without the skill. A
//      kill before that step leaves the journal to move the folder back; after it, the skill is
//      whole in the archive and no longer in its group. The loaded partition takes the copy only
//      once the journal is complete.
#include "kestrom/core/groups/cleanup.hpp"

#include <algorithm>
#include <set>
#include <utility>

#include "groups/placement.hpp"
#include "groups/texts.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/setup/group_folders.hpp"
#include "kestrom/core/setup/link_plan.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/platform/path_entry.hpp"

namespace kestrom::core {

namespace fs = std::filesystem;
namespace texts = groups_texts;

std::optional<AgentChoices> group_skill_recorded_agents(const GroupAgentChoices& choices,
                                                        std::string_view group_id,
                                                        std::string_view skill_id) {
  const auto own = choices.by_skill.find({std::string(group_id), std::string(skill_id)});
  if (own != choices.by_skill.end()) return own->second;
  const auto group = choices.by_group.find(std::string(group_id));
  if (group != choices.by_group.end()) return group->second;
  return std::nullopt;
}

AgentChoices group_codex_choice(const fs::path& home, const std::optional<AgentChoices>& recorded) {
  AgentChoices agents = group_agents_for_placement(home, recorded);
  bool codex = true;
  if (recorded) {
    const auto found = recorded->find("codex");
    codex = found != recorded->end() && found->second;
  }
  agents["codex"] = codex;
  return agents;
}

Result<void, LibraryError> group_skill_folder_archive(EngineState& engine,
                                                      const GroupSkillArchive& request) {
  // The undo of the partition step is its restore and the check that refuses it once the stored
  // document moved on; both go with the archive's database step.
  if (request.step.undo.empty()) {
    return unexpected(LibraryError::internal(std::string(texts::kPartitionUndo)));
  }
  CallerStatements statements{request.step.forward, request.step.undo.front()};
  statements.undo_checks.assign(request.step.undo.begin() + 1, request.step.undo.end());
  return group_folders_materialize(engine, request.folder, request.expected_hash, request.home,
                                   request.install_name, request.agents, statements,
                                   request.skill_id, request.reason);
}

namespace {

bool cleanup_failure_stops_run(const LibraryError& error) {
  return error.kind() == LibraryErrorKind::RecoveryRequired ||
         error.kind() == LibraryErrorKind::IncompatibleState;
}

// Whether an agent link of the group's connection still leads into the folder.
bool linked_for_agents(const contracts::FollowedGroup& group, const fs::path& folder) {
  const fs::path plain = strip_verbatim_prefix(folder);
  return std::any_of(group.connection.links.begin(), group.connection.links.end(),
                     [&](const contracts::AgentLink& link) {
                       return std::ranges::equal(link.target, folder) ||
                              std::ranges::equal(link.target, plain);
                     });
}

// Archives one candidate when it still qualifies. True when it was archived; a failure that must
// stop the run is returned, any other leaves the skill where it is.
Result<bool, SyncError> group_skill_archive(SyncContext& context,
                                            const GroupCleanupCandidate& candidate) {
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  const auto group = partition->follows.groups.find(candidate.group_id);
  if (group == partition->follows.groups.end()) return false;
  const auto found = group->second.skills.find(candidate.skill_id);
  if (found == group->second.skills.end() || !found->second.local_hash) return false;
  const contracts::GroupSkill skill = found->second;
  const std::string expected = *skill.local_hash;

  // Only a folder directly in the group's own folder, compared component by component: a
  // recorded path that points anywhere else is never archived from here.
  const fs::path folder(skill.folder);
  const fs::path parent = folder.parent_path();
  if (parent.empty() || folder.filename().empty() || !group->second.folder ||
      !std::ranges::equal(fs::path(*group->second.folder), parent)) {
    return false;
  }
  if (!platform::path_exists(folder.native()) || linked_for_agents(group->second, folder)) {
    return false;
  }
  if (!root_kind_check(context.engine.store(), parent.native())) return false;
  // An edit made here since the skill was placed keeps the folder where it is.
  auto bundle =
      skill_folder_bundle_only(context.engine, parent.native(), folder.filename().native());
  if (!bundle || contracts::manifest_digest(bundle->manifest()) != expected) return false;

  contracts::Partition copy = *partition;
  copy.follows.groups.at(candidate.group_id).skills.erase(candidate.skill_id);
  KESTROM_TRY_ASSIGN(PartitionSqlStep step, partition_save(context.engine.store(), copy));

  KESTROM_TRY_ASSIGN(const contracts::Account account, signed_in_identity(context));
  auto choices =
      group_agent_choices_read(context.engine.store(), {context.issuer, account.account_id});
  if (!choices) return as_sync_failure(std::move(choices));
  const fs::path& home = *context.home;
  GroupSkillArchive request;
  request.folder = folder;
  request.expected_hash = expected;
  request.home = home;
  request.install_name = skill.install_name;
  request.agents = group_codex_choice(
      home, group_skill_recorded_agents(*choices, candidate.group_id, candidate.skill_id));
  request.skill_id = candidate.skill_id;
  request.step = std::move(step);
  request.reason = candidate.reason;
  auto archived = group_skill_folder_archive(context.engine, request);
  if (!archived) {
    if (cleanup_failure_stops_run(archived.error())) return as_sync_failure(std::move(archived));
    return false;
  }
  *partition = std::move(copy);
  return true;
}

}  // namespace

Result<std::uint64_t, SyncError> group_removals_run(
    SyncContext& context, const GenerationGuard& guard,
    std::span<const GroupCleanupCandidate> candidates) {
  if (!context.home || candidates.empty()) return std::uint64_t{0};
  std::set<std::string> groups;
  for (const GroupCleanupCandidate& candidate : candidates) groups.insert(candidate.group_id);
  for (const std::string& group_id : groups) {
    if (!guard.holds()) return unexpected(SyncError::paused());
    group_placements_apply(context, group_id);
  }
  KESTROM_TRY(sync_commit(context));

  std::uint64_t archived = 0;
  for (const GroupCleanupCandidate& candidate : candidates) {
    if (!guard.holds()) return unexpected(SyncError::paused());
    KESTROM_TRY_ASSIGN(const bool moved, group_skill_archive(context, candidate));
    if (!moved) continue;
    ++archived;
    ++context.deletion_cleanup_count;
  }
  return archived;
}

namespace {

class EngineGroupCleanup final : public GroupCleanup {
 public:
  Result<std::uint64_t, SyncError> group_removals_run(
      SyncContext& context, const GenerationGuard& guard,
      std::span<const GroupCleanupCandidate> candidates) override {
    return core::group_removals_run(context, guard, candidates);
  }
};

}  // namespace

GroupCleanup& engine_group_cleanup() {
  // Stateless, so one instance serves every context and thread.
  static EngineGroupCleanup cleanup;
  return cleanup;
}

}  // namespace kestrom::core
