// The groups area: what the host and the command line call of group follows. It stands on the
// sync engine's foundation and calls it through kestrom/core/sync/*.hpp only; the sync run
// reaches the groups only through the seams on its context (CyclePasses, TransferList,
// GroupPlacements, GroupCleanup).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/groups/cleanup.hpp"
#include "kestrom/core/groups/directory.hpp"
#include "kestrom/core/groups/disposition.hpp"
#include "kestrom/core/groups/follows.hpp"
#include "kestrom/core/groups/follows_run.hpp"
#include "kestrom/core/groups/follows_run_steps.hpp"
#include "kestrom/core/groups/follows_view.hpp"
#include "kestrom/core/groups/history.hpp"
#include "kestrom/core/groups/local_scan.hpp"
#include "kestrom/core/groups/local_state.hpp"
#include "kestrom/core/groups/merge.hpp"
#include "kestrom/core/groups/placement.hpp"
#include "kestrom/core/groups/reconcile.hpp"
#include "kestrom/core/groups/retain.hpp"
#include "kestrom/core/groups/revisions.hpp"
#include "kestrom/core/groups/selection.hpp"
#include "kestrom/core/groups/switches.hpp"
#include "kestrom/core/groups/sync_pass.hpp"
#include "kestrom/core/groups/synced_version.hpp"
#include "kestrom/core/groups/transfer_to_group.hpp"
#include "kestrom/core/groups/transfers.hpp"
#include "kestrom/core/groups/write_requests.hpp"
#include "kestrom/core/groups/write_send.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync/exclusions.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// "groups.follow.stop" and "groups.follow.include" of the signed-in account.
Result<void, SyncError> group_exclusion_set(SyncContext& context, std::string_view group_id,
                                            const std::optional<std::string>& skill_id,
                                            GroupExclusionChange change);
Result<void, SyncError> group_follow_stop(SyncContext& context, std::string_view group_id,
                                          const std::optional<std::string>& skill_id);
Result<void, SyncError> group_follow_include(SyncContext& context, std::string_view group_id,
                                             const std::optional<std::string>& skill_id);

}  // namespace kestrom::core
