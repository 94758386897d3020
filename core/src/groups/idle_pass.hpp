// A followed group whose pass would change nothing is proven so from what the follows run read
// once for all its groups, and its pass is not run: an idle run over many groups pays a few
// lookups per group, not the pass's reads, opens and commits.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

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
  // The account's folder of group folders, with its closing separator.
  std::string groups_folder;
};

// What the follows run keeps for its passes while it lends it (context.group_run_reads).
struct GroupRunReads {
  std::optional<GroupRunRows> rows;
  // The passes not run, proven idle.
  std::size_t passes_skipped = 0;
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

}  // namespace kestrom::core
