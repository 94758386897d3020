// A followed group whose pass would change nothing is proven so from what the follows run read
// once for all its groups, and its pass is not run: an idle run over many groups pays a few
// lookups per group, not the pass's reads, opens and commits.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "kestrom/contracts/stored/follow_records.hpp"
#include "kestrom/core/sync/context.hpp"

namespace kestrom::core {

// The rows an idle group's pass would read, for every group of the run, in one read
// transaction. They stand while no pass ran: a pass may change any of them.
struct GroupRunRows {
  // The groups whose folders are active follow placements of this account and device that no
  // root claims.
  std::set<std::string, std::less<>> placed_groups;
  // The owners of the recorded group connections.
  std::set<std::string> link_owners;
  // The account's folder of group folders, with its closing separator, and the library home it
  // was made from (with the account, all it is made of).
  std::string groups_folder;
  std::string home;
};

// What the follows run keeps for its passes while it lends it (context.group_run_reads).
struct GroupRunReads {
  // Shared with the rows kept for the next run, which take them over unchanged.
  std::shared_ptr<const GroupRunRows> rows;
  // Where the database stood when `rows` were read, or were last found still standing; nothing
  // when that could not be told, and then they are not kept for the next run.
  std::optional<StateWriteMark> rows_mark;
  // The passes not run, proven idle.
  std::size_t passes_skipped = 0;
  // The group looked up last, as the document's map takes it.
  std::string group_key;
  // The entry of the document's map for the group whose pass comes next, when the run knows it
  // still stands where it found it; the proof then looks nothing up. Null otherwise.
  const std::pair<const std::string, contracts::FollowedGroup>* group_lent = nullptr;
  // Where the proof of the group after the last one proven may find its placement in `rows`, as
  // the run proves its groups in order of id; it holds the rows it points into, so it is only
  // used while they are still the run's rows.
  std::shared_ptr<const GroupRunRows> placed_rows;
  std::set<std::string, std::less<>>::const_iterator placed_next;
};

// The rows a run ended with, kept for the next run (context.group_run_rows_last): who they
// were read for, and where the database stood when they were read.
struct GroupRunRowsKept {
  std::shared_ptr<const GroupRunRows> rows;
  StateWriteMark mark;
  std::string account_id;
  std::string device_id;
};

// The last run's rows, found still standing before the listing's commit.
struct GroupRunRowsStanding {
  std::shared_ptr<const GroupRunRowsKept> kept;
  // The mark found equal to the one they were read at.
  StateWriteMark checked;
};

// A listing of the account's follows as it came, and as it was read and checked.
struct FollowsListingRead {
  std::string body;
  contracts::FollowSummaryList list;
};

// True when the engine's pass over the granted group is proven to change nothing, from the
// loaded document and the run's rows, read at the first group that needs them. Only a group
// with nothing placed or queued can be: a pass over a group that has skills reads their
// folders. A failed read proves nothing.
bool group_pass_proven_idle(SyncContext& context, std::string_view group_id);

// A pass ran: the rows it may have changed are read again for the next group.
void group_run_rows_forget(SyncContext& context);

// Before the listing's commit: the rows the last run kept, when they were read for this account,
// device and home and no row of the database changed since. `start`, the store's mark read at the
// run's start, is taken for the store's mark now while this connection has changed no row since;
// else the mark is read. Takes them out of the context either way, so that rows found stale are
// never asked again.
std::optional<GroupRunRowsStanding> group_run_rows_standing_take(
    SyncContext& context, const std::optional<StateWriteMark>& start);

// Right after the listing's commit, when that commit was the only write since the check: lends
// the rows to the run's passes, unless another connection committed in between. True when lent:
// then the partition's rows were the only rows written since `standing.checked`, and the store
// now stands at context.partition_stored_mark.
bool group_run_rows_carry(SyncContext& context, GroupRunRowsStanding standing);

// At the end of a run that wrote nothing after its passes: keeps the rows for the next run when
// no pass ran after they were read and no group connection is recorded (whose links the run's
// first read sweeps, which is no database read).
void group_run_rows_keep(SyncContext& context);

}  // namespace kestrom::core
