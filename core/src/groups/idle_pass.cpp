// The proof that a followed group's pass would change nothing. The pass over a granted group
// with no skill and no queued write, whose heads were all applied at its follow's generation,
// does only this, and the proof asks the same of the loaded document and the run's rows:
// 1. no install operation is unsettled (the pass refuses to start otherwise);
// 2. the group folder is the one recorded on the group, an active follow placement of this
//    account and device that no root claims (the folder itself is made and opened by a pass
//    that has something to place in it);
// 3. the local scan has no folder to read, and leaves the edit permission as recorded;
// 4. no heads are asked for, nothing is merged or sent, and the group's connection owns no link:
//    the connect of nothing answers no connection, which is what the group records.
// A group that failed its last pass is passed again, so that the failure is checked afresh.
#include "groups/idle_pass.hpp"

#include <algorithm>
#include <utility>

#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/groups/follows.hpp"
#include "kestrom/core/groups/placement.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/setup/group_links.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/sync/receiving.hpp"

namespace kestrom::core {

namespace {

// The group's own part of the proof, from the loaded document alone.
bool group_document_idle(const SyncContext& context, const contracts::FollowedGroup& group) {
  if (!group.grant || !group.skills.empty() || group.failure_code || group.hinted) return false;
  if (group.applied_generation != group.grant->generation ||
      group.head_sequence != group.applied_sequence || !group.folder) {
    return false;
  }
  if (context.granted_scopes) {
    const bool can_edit_here = group_role_is_editor(group.role) && context.group_editing_permitted;
    if (group.capture_allowed != can_edit_here) return false;
  }
  if (!(group.connection == contracts::Connection{})) return false;
  const auto& queue = context.partition->follows.queue;
  return std::none_of(queue.begin(), queue.end(), [&](const contracts::GroupWrite& write) {
    return write.group_id == group.group_id;
  });
}

// The rows of the run, and what its first connect does, in one read transaction.
Result<GroupRunRows, LibraryError> group_run_rows_read(SyncContext& context,
                                                       const contracts::Account& account,
                                                       GroupLinksRun& links_run) {
  StateStore& store = context.engine.store();
  return store.with_transaction(
      TransactionMode::Deferred, [&]() -> Result<GroupRunRows, LibraryError> {
        KESTROM_TRY(operations_require_settled(store));
        GroupRunRows rows;
        // A group's folder is this joined with its id, as group_folder_path joins them.
        rows.groups_folder = group_folder_path(*context.home, account.account_id, "").native();
        KESTROM_TRY_ASSIGN(rows.placed_groups,
                           follow_placements_standing(
                               store, PlacementAuthority{account.account_id, account.device_id},
                               rows.groups_folder));
        KESTROM_TRY_ASSIGN(rows.link_owners,
                           group_links_run_begin(context.engine, *context.home, links_run));
        return rows;
      });
}

}  // namespace

bool group_pass_proven_idle(SyncContext& context, std::string_view group_id) {
  GroupRunReads* reads = context.group_run_reads;
  if (reads == nullptr || context.group_links_run == nullptr || !context.partition ||
      !context.home || !context.identity || !contracts::is_uuid(group_id)) {
    return false;
  }
  const contracts::Account& account = *context.identity;
  const auto found = context.partition->follows.groups.find(std::string(group_id));
  if (found == context.partition->follows.groups.end()) return false;
  const contracts::FollowedGroup& group = found->second;
  if (!group_document_idle(context, group)) return false;
  if (!reads->rows) {
    auto rows = group_run_rows_read(context, account, *context.group_links_run);
    if (!rows) return false;
    reads->rows = std::move(*rows);
  }
  const GroupRunRows& rows = *reads->rows;
  const std::string& folder = *group.folder;
  if (folder.size() != rows.groups_folder.size() + group_id.size() ||
      !folder.starts_with(rows.groups_folder) || !folder.ends_with(group_id)) {
    return false;
  }
  if (!rows.placed_groups.contains(group_id)) return false;
  if (rows.link_owners.empty()) return true;
  const contracts::PlacementKey key{std::string(group_id), std::string(group_id)};
  return !rows.link_owners.contains(group_link_owner_text(account, key));
}

void group_run_rows_forget(SyncContext& context) {
  if (context.group_run_reads != nullptr) context.group_run_reads->rows.reset();
}

}  // namespace kestrom::core
