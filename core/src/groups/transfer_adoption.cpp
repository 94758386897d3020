// Adopting a skill this computer moved into a group. Order that keeps the folder and the state in
// step across a kill:
// 1. the adoption is planned on a copy of the partition and nothing is stored yet;
// 2. the folder's rename and the planned state are one journal of the setup area, whose commit
//    point is its database step, written only after the moved folder was checked: a kill before
//    it undoes the rename at the next start, a kill after it finishes the move, so the state never
//    says adopted while the folder still sits in the personal library (nor the reverse);
// 3. only then does the planned document replace the loaded one, the placements are applied and
//    the document is committed.
#include "groups/transfer_adoption.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "groups/placement.hpp"
#include "groups/selection.hpp"
#include "groups/texts.hpp"
#include "groups/transfers.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/groups/cleanup.hpp"
#include "kestrom/core/groups/follows.hpp"
#include "kestrom/core/groups/local_state.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/library.hpp"
#include "kestrom/core/setup/group_folders.hpp"
#include "kestrom/core/skills.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/sync.hpp"
#include "kestrom/platform/path_entry.hpp"
#include "kestrom/platform/root.hpp"

namespace kestrom::core {

namespace texts = groups_texts;
namespace fs = std::filesystem;
using contracts::LocalTransferState;

namespace {

bool path_within(const fs::path& inner, const fs::path& outer) {
  auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
  return o == outer.end();
}

bool chosen(const AgentChoices& agents, std::string_view agent) {
  const auto found = agents.find(std::string(agent));
  return found != agents.end() && found->second;
}

// A folder that may hold links to the skill, and whether a link there to the shared entry is one
// the group placement keeps.
struct LinkCandidate {
  fs::path folder;
  bool expected = false;
};

// The same folder on disk: equal canonical paths.
bool same_folder(const fs::path& a, const fs::path& b) {
  return a == b || platform::path_resolved_or_given(a.native()) ==
                       platform::path_resolved_or_given(b.native());
}

}  // namespace

std::optional<std::string> move_link_check(const fs::path& home, const fs::path& folder,
                                           std::string_view install_name,
                                           const AgentChoices& agents) {
  const fs::path shared =
      fs::path(platform::path_resolved_or_given(shared_library_folder(home).native()));
  std::vector<LinkCandidate> candidates{
      {shared, true}, {codex_home_folder(home) / "skills", chosen(agents, "codex")}};
  bool shared_enabled = chosen(agents, "codex");
  for (const AgentDescriptor* agent : agent_table()) {
    const std::optional<fs::path> own = agent->skills_dir_path(home);
    if (own) {
      const fs::path resolved(platform::path_resolved_or_given(own->native()));
      if (resolved == shared) {
        // The agent reads the shared library itself.
        shared_enabled = shared_enabled || chosen(agents, agent->id());
      } else {
        candidates.push_back({resolved, chosen(agents, agent->id())});
      }
    }
    for (const fs::path& read : agent->own_skill_folders(home)) {
      if (!own || read != *own) candidates.push_back({read, true});
    }
  }
  if (!shared_enabled || !same_folder(folder, shared / std::string(install_name))) {
    return std::string(texts::kMoveOnlyShared);
  }
  for (const LinkCandidate& candidate : candidates) {
    auto entries = platform::path_list_dir(candidate.folder.native());
    if (!entries) continue;
    for (const platform::ListEntry& entry : *entries) {
      const fs::path at = candidate.folder / entry.name;
      if (!platform::path_is_link(at.native())) continue;
      auto resolved = platform::path_resolve(at.native());
      if (!resolved || fs::path(*resolved) != folder) continue;
      auto target = platform::path_link_target(at.native());
      bool accepted = candidate.expected && target.has_value();
      if (accepted) {
        fs::path leads(*target);
        if (leads.is_relative()) leads = candidate.folder / leads;
        const std::string last = leads.filename().string();
        accepted =
            contracts::is_valid_utf8(last) && last == install_name &&
            fs::path(platform::path_resolved_or_given(leads.parent_path().native())) == shared;
      }
      if (!accepted) return texts::move_link_leads_to_it(at.string());
    }
  }
  return std::nullopt;
}

Result<MoveCheck, SyncError> move_local_check(SyncContext& context, std::string_view skill_id,
                                              std::string_view revision_id,
                                              std::string_view bundle_hash,
                                              std::string_view install_name,
                                              const AgentChoices& agents) {
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  const auto mapping = partition->mappings.find(std::string(skill_id));
  if (mapping == partition->mappings.end()) return std::string(texts::kMoveNotSynced);
  const contracts::SkillState& state = mapping->second;
  if (!state.local || !state.enabled) return std::string(texts::kMoveSyncStopped);
  if (state.pending_apply || state.installed_revision_id != revision_id ||
      state.local_hash != bundle_hash) {
    return std::string(texts::kMoveDifferentVersion);
  }
  if (std::ranges::any_of(partition->queue,
                          [&](const auto& operation) { return operation.skill_id == skill_id; })) {
    return std::string(texts::kMoveNotSyncedChanges);
  }
  const contracts::LocalBinding& local = *state.local;
  auto read = skill_folder_bundle_only(context.engine, local.root, local.name);
  if (!read) {
    if (read.error().kind() == LibraryErrorKind::Busy) return as_sync_failure(std::move(read));
    return sync_error_display(SyncError::local(std::move(read).error()));
  }
  if (contracts::manifest_digest(read->manifest()) != bundle_hash) {
    return std::string(texts::kMoveChangedHere);
  }
  auto root = platform::root_open(local.root);
  if (!root || folder_in_git_checkout(*root, local.name)) {
    return std::string(texts::kMoveInGitCheckout);
  }
  auto managed = in_active_placement(context.engine.store(), fs::path(local.root) / local.name);
  if (!managed) return as_sync_failure(std::move(managed));
  if (*managed) return std::string(texts::kMoveInsideManaged);
  if (!context.home) return std::string(texts::kMoveNoLibraryHome);
  std::error_code failed;
  const fs::path folder = fs::canonical(fs::path(local.root) / local.name, failed);
  if (failed) return unexpected(SyncError::local(LibraryError::input(failed.message())));
  if (!path_within(folder, *context.home)) return std::string(texts::kMoveOutsideHome);
  // Only the shared library's own entry moves, and only while every link that reaches it is one
  // the group placement makes again for the moved folder.
  if (auto reason = move_link_check(*context.home, folder, install_name, agents)) {
    return std::move(*reason);
  }
  return MovableFolder{local.local_id, folder};
}

Result<AgentChoices, SyncError> group_move_agents(SyncContext& context, std::string_view group_id) {
  if (!context.home) return AgentChoices{};
  KESTROM_TRY_ASSIGN(const contracts::Account account, signed_in_identity(context));
  auto choices =
      group_agent_choices_read(context.engine.store(), {context.issuer, account.account_id});
  if (!choices) return as_sync_failure(std::move(choices));
  std::optional<AgentChoices> recorded;
  if (const auto found = choices->by_group.find(std::string(group_id));
      found != choices->by_group.end()) {
    recorded = found->second;
  }
  return group_codex_choice(*context.home, recorded);
}

Result<void, SyncError> group_moves_recover(SyncContext& context,
                                            const std::optional<StateWriteMark>& start) {
  if (start && context.group_moves_settled_mark == *start) return {};
  context.group_moves_settled_mark.reset();
  auto settled = group_folder_move_journals_recover(context.engine);
  if (!settled) return as_sync_failure(std::move(settled));
  if (settled->empty()) {
    // Read before the journals: a commit between the two leaves the mark behind what was read,
    // which costs the next run only this read again.
    context.group_moves_settled_mark = start;
    return {};
  }
  return sync_reload(context);
}

Result<TransferSettling, SyncError> group_transfer_settle(SyncContext& context,
                                                          std::string_view group_id,
                                                          const fs::path& group_folder,
                                                          std::int64_t follow_generation,
                                                          const contracts::GroupHead& head) {
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  contracts::FollowState& follows = partition->follows;
  adoption_failures_prune(follows);
  const auto found = follows.transfers.find(head.skill_id);
  if (found == follows.transfers.end() || found->second.state != LocalTransferState::Pending) {
    return TransferSettling::OrdinaryNewHead;
  }
  const contracts::SkillTransfer transfer = found->second.transfer;
  const auto keep_here = [&](std::string_view reason) -> Result<TransferSettling, SyncError> {
    transfer_keep_here(context, head.skill_id, reason);
    KESTROM_TRY(sync_commit(context));
    return TransferSettling::OrdinaryNewHead;
  };
  if (transfer.group_id != group_id) return keep_here(texts::kMoveOtherGroup);
  KESTROM_TRY_ASSIGN(const AgentChoices agents, group_move_agents(context, group_id));
  KESTROM_TRY_ASSIGN(
      const MoveCheck check,
      move_local_check(context, transfer.source_skill_id, transfer.source_revision_id,
                       transfer.bundle_hash, head.install_name, agents));
  if (const auto* reason = std::get_if<std::string>(&check)) return keep_here(*reason);
  const MovableFolder& movable = std::get<MovableFolder>(check);

  contracts::Partition planned = *partition;
  KESTROM_TRY(transfer_adopt(planned, group_id, follow_generation, transfer, head, movable.folder));
  KESTROM_TRY_ASSIGN(PartitionSqlStep step, partition_save(context.engine.store(), planned));
  // The first undo puts the stored document back only while the row still holds the planned one;
  // the journal never undoes a move whose database step was stored.
  if (step.undo.empty()) {
    return unexpected(SyncError::local(LibraryError::internal(std::string(texts::kPartitionUndo))));
  }
  // The planned state is the journal's own database step, stored after the folder moved.
  auto moved = group_folder_move(
      context.engine, movable.local_id, movable.folder, group_folder / head.skill_id,
      transfer.bundle_hash, CallerStatements{std::move(step.forward), std::move(step.undo[0])});
  if (!moved) {
    const LibraryErrorKind kind = moved.error().kind();
    if (kind == LibraryErrorKind::Conflict || kind == LibraryErrorKind::NameTaken ||
        kind == LibraryErrorKind::Unsupported) {
      return keep_here(sync_error_display(SyncError::local(moved.error())));
    }
    KESTROM_TRY_ASSIGN(partition, loaded_partition(context));
    ++partition->follows.adoption_failures[head.skill_id];
    KESTROM_TRY(sync_commit(context));
    if (kind == LibraryErrorKind::RecoveryRequired) {
      return unexpected(SyncError::recovery_required(moved.error().message()));
    }
    return as_sync_failure(std::move(moved));
  }
  context.partition = std::move(planned);
  group_placements_apply(context, group_id);
  KESTROM_TRY(sync_commit(context));
  return head.bundle_hash == transfer.bundle_hash ? TransferSettling::Adopted
                                                  : TransferSettling::AdoptedOtherVersion;
}

}  // namespace kestrom::core
