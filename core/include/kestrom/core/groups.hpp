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
#include "kestrom/core/groups/follows_view.hpp"
#include "kestrom/core/groups/history.hpp"
#include "kestrom/core/groups/local_state.hpp"
#include "kestrom/core/groups/reconcile.hpp"
#include "kestrom/core/groups/retain.hpp"
#include "kestrom/core/groups/revisions.hpp"
#include "kestrom/core/groups/switches.hpp"
#include "kestrom/core/groups/synced_version.hpp"
#include "kestrom/core/groups/transfer_to_group.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync/exclusions.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// Puts the groups' transfer list, follows step and placements in the context's seams, so the
// sync run follows the account's groups, its deletion cleanup can open for a service account and
// a sign-out takes the group links away; the host calls it once it made the context.
void group_follows_attach(SyncContext& context);

// "groups.follow.stop" and "groups.follow.include" of the signed-in account.
Result<void, SyncError> group_exclusion_set(SyncContext& context, std::string_view group_id,
                                            const std::optional<std::string>& skill_id,
                                            GroupExclusionChange change);
Result<void, SyncError> group_follow_stop(SyncContext& context, std::string_view group_id,
                                          const std::optional<std::string>& skill_id);
Result<void, SyncError> group_follow_include(SyncContext& context, std::string_view group_id,
                                             const std::optional<std::string>& skill_id);

}  // namespace kestrom::core
