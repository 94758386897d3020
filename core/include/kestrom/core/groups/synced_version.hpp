// sync.useSyncedVersion for a followed group's skill whose version is synced from a repository:
// the change kept here that the group refused is set aside, so the repository's version is used
// again. Two steps around the sync cycle the host runs between them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/source_link.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync/merges.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

struct GroupSyncedVersionPrepared {
  // The link of the skill's latest head.
  contracts::SourceLink link;
  // The discard that sets the kept change aside, when one was queued or found queued.
  std::optional<std::string> operation_id;
  // The skill had a replaceable copy here when the step began.
  bool replaceable = false;
};

// Queues (or sends again) the discard of the skill's kept conflict. Protocol for ids that are no
// UUIDs, Unavailable without group sync, Paused while sync is paused, LocalConflict for a skill
// not here, not synced from a repository or stopped here.
Result<GroupSyncedVersionPrepared, SyncError> group_use_synced_version(
    SyncContext& context, std::string_view group_id, std::string_view skill_id,
    const std::optional<std::string>& conflict_id);

// After the sync cycle: the notice of what became of the discard and of the skill's folder.
Result<SyncedVersionNotice, SyncError> group_use_synced_version_reply(
    SyncContext& context, std::string_view group_id, std::string_view skill_id,
    const GroupSyncedVersionPrepared& prepared);

}  // namespace kestrom::core
