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
//
// The rows are read from the database alone, so a run may take the last run's rows instead of
// reading them, on this chain of proof:
// 1. the last run read them after taking the store's write mark, and no pass ran after;
// 2. before this run's listing commit, the store's mark still equals that mark: no row of any
//    table changed since (another connection's commit moves its data version, this
//    connection's writes its count of changed rows). The mark read at the run's start serves
//    while this connection has changed no row since;
// 3. the listing's application committed once and ended no follow, so its only write was the
//    partition's own rows, which the rows do not read;
// 4. after that commit the data version and the connection are still those of step 2: no other
//    connection committed in between. A commit with nothing to write reads no mark of its own:
//    it takes step 2's, read a moment before, while this connection has changed no row since.
#include "groups/idle_pass.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

#include "groups/placement.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/groups/follows.hpp"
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
  static const contracts::Connection kNoConnection{};
  if (!(group.connection == kNoConnection)) return false;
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
        rows.home = context.home->native();
        KESTROM_TRY_ASSIGN(rows.placed_groups,
                           follow_placements_standing(
                               store, PlacementAuthority{account.account_id, account.device_id},
                               rows.groups_folder));
        KESTROM_TRY_ASSIGN(rows.link_owners,
                           group_links_run_begin(context.engine, *context.home, links_run));
        return rows;
      });
}

// Whether the run's rows hold the group among the placed ones: at the hint when the group is the
// one after the last found, as it is when the run proves its groups in order; else looked up.
bool group_placed(GroupRunReads& reads, std::string_view group_id) {
  const auto& placed = reads.rows->placed_groups;
  auto at = placed.end();
  if (reads.placed_rows == reads.rows && reads.placed_next != placed.end() &&
      *reads.placed_next == group_id) {
    at = reads.placed_next;
  } else {
    at = placed.find(group_id);
  }
  if (at == placed.end()) return false;
  reads.placed_rows = reads.rows;
  reads.placed_next = std::next(at);
  return true;
}

}  // namespace

bool group_pass_proven_idle(SyncContext& context, std::string_view group_id) {
  GroupRunReads* reads = context.group_run_reads;
  if (reads == nullptr) return false;
  // Lent for this one proof: taken first, so that no later proof finds it.
  const std::pair<const std::string, contracts::FollowedGroup>* entry =
      std::exchange(reads->group_lent, nullptr);
  if (context.group_links_run == nullptr || !context.partition || !context.home ||
      !context.identity || !contracts::is_uuid(group_id)) {
    return false;
  }
  const contracts::Account& account = *context.identity;
  if (entry == nullptr || entry->first != group_id) {
    // The run's one key buffer: the map takes no view, and an id is too long to be copied without
    // an allocation of its own.
    reads->group_key.assign(group_id);
    // Read only: a proof leaves the document's count of changes as it was.
    const auto& groups = std::as_const(context.partition)->follows.groups;
    const auto found = groups.find(reads->group_key);
    if (found == groups.end()) return false;
    entry = &*found;
  }
  const contracts::FollowedGroup& group = entry->second;
  if (!group_document_idle(context, group)) return false;
  if (!reads->rows) {
    // Taken before the read (step 1): a commit between the two makes the rows newer than the
    // mark, which only costs the next run a read.
    auto mark = context.engine.store().committed_write_mark();
    auto rows = group_run_rows_read(context, account, *context.group_links_run);
    if (!rows) return false;
    reads->rows = std::make_shared<const GroupRunRows>(std::move(*rows));
    reads->rows_mark = mark ? *mark : std::nullopt;
  }
  const GroupRunRows& rows = *reads->rows;
  const std::string& folder = *group.folder;
  if (folder.size() != rows.groups_folder.size() + group_id.size() ||
      !folder.starts_with(rows.groups_folder) || !folder.ends_with(group_id)) {
    return false;
  }
  if (!group_placed(*reads, group_id)) return false;
  if (rows.link_owners.empty()) return true;
  const contracts::PlacementKey key{std::string(group_id), std::string(group_id)};
  return !rows.link_owners.contains(group_link_owner_text(account, key));
}

void group_run_rows_forget(SyncContext& context) {
  if (context.group_run_reads == nullptr) return;
  context.group_run_reads->rows.reset();
  context.group_run_reads->rows_mark.reset();
}

std::optional<GroupRunRowsStanding> group_run_rows_standing_take(
    SyncContext& context, const std::optional<StateWriteMark>& start) {
  std::shared_ptr<const GroupRunRowsKept> kept = std::exchange(context.group_run_rows_last, {});
  // The groups folder is made of the home and the account alone, so the same two make the same.
  if (kept == nullptr || !context.identity || !context.home ||
      kept->account_id != context.identity->account_id ||
      kept->device_id != context.identity->device_id || kept->rows == nullptr ||
      kept->rows->home != context.home->native()) {
    return std::nullopt;
  }
  // Step 2.
  StateStore& store = context.engine.store();
  std::optional<StateWriteMark> now;
  if (start) now = store.write_mark_unchanged_here_since(*start);
  if (!now) {
    auto read = store.committed_write_mark();
    if (!read) return std::nullopt;
    now = *read;
  }
  if (!now || !(*now == kept->mark)) return std::nullopt;
  return GroupRunRowsStanding{std::move(kept), *now};
}

bool group_run_rows_carry(SyncContext& context, GroupRunRowsStanding standing) {
  GroupRunReads* reads = context.group_run_reads;
  if (reads == nullptr || reads->rows) return false;
  // Step 4, from the mark the commit of step 3 took as it ended (or found standing, when it had
  // nothing to write); that commit moved this connection's count alone.
  const std::optional<StateWriteMark>& now = context.partition_stored_mark;
  if (!now || now->connection != standing.checked.connection ||
      now->data_version != standing.checked.data_version) {
    return false;
  }
  reads->rows = standing.kept->rows;
  reads->rows_mark = *now;
  return true;
}

void group_run_rows_keep(SyncContext& context) {
  GroupRunReads* reads = context.group_run_reads;
  context.group_run_rows_last.reset();
  if (reads == nullptr || !reads->rows || !reads->rows_mark || !context.identity ||
      !reads->rows->link_owners.empty()) {
    return;
  }
  context.group_run_rows_last = std::make_shared<const GroupRunRowsKept>(
      GroupRunRowsKept{std::move(reads->rows), *reads->rows_mark, context.identity->account_id,
                       context.identity->device_id});
  reads->rows.reset();
  reads->rows_mark.reset();
}

}  // namespace kestrom::core
