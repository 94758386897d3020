// Changes to one skill of a followed group that its editors make from this computer: restoring an
// earlier revision, resolving or discarding a conflict, deleting the skill for everyone. Each is
// queued as one group write and sent at once, so an interrupted change is sent again by the next
// sync run. Removing a revision for good is a direct request, recorded when it is answered.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/group_writes.hpp"
#include "kestrom/contracts/wire/conflict.hpp"
#include "kestrom/contracts/wire/group.hpp"
#include "kestrom/contracts/wire/page.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// Whether the person's idea of the group's visibility still holds: Protocol "invalid visibility"
// unless the expected one is "public" or "private", LocalConflict when the group's differs.
Result<void, SyncError> group_visibility_check(std::string_view visibility,
                                               const std::optional<std::string>& expected);

// Queues one write of the kind with the body (one key, its id) and sends the group's queued
// writes of that kind at once. The operation id; a failed send leaves the write queued.
Result<std::string, SyncError> group_change_send(SyncContext& context,
                                                 contracts::FollowOperationKind kind,
                                                 std::string_view group_id,
                                                 std::string_view skill_id,
                                                 contracts::json::Value body);

// "groups.skill.restore": makes `revision_id` the skill's new version for everyone.
Result<std::string, SyncError> group_skill_restore(
    SyncContext& context, std::string_view group_id, std::string_view skill_id,
    std::string_view revision_id, const std::optional<std::string>& expected_revision_id,
    const std::optional<std::string>& expected_visibility);

// "groups.skill.resolve": this computer's version settles the conflict.
Result<std::string, SyncError> group_conflict_resolve(
    SyncContext& context, std::string_view group_id, std::string_view skill_id,
    std::string_view conflict_id, const std::optional<std::string>& expected_visibility);

// Whether a discard is only for a skill synced from a repository (keeping the repository's
// version), or for any skill.
enum class DiscardScope : std::uint8_t { AnySkill, RepositoryOnly };

// "groups.skill.discard": the conflict is set aside; nothing of the skill's version changes.
Result<std::string, SyncError> group_conflict_discard(SyncContext& context,
                                                      std::string_view group_id,
                                                      std::string_view skill_id,
                                                      std::string_view conflict_id,
                                                      DiscardScope scope);

// "groups.skill.revision.remove": {"removedRevisions": as answered, "removed": [...]}; commits.
Result<contracts::json::Value, SyncError> group_revision_remove(SyncContext& context,
                                                                std::string_view group_id,
                                                                std::string_view skill_id,
                                                                std::string_view revision_id);

// "groups.skill.delete": the skill leaves the group for everyone; the operation id.
Result<std::string, SyncError> group_skill_delete(SyncContext& context, std::string_view group_id,
                                                  std::string_view skill_id);

// One page of the group skill's revisions or of its conflicts, as the person browses them:
// Protocol "invalid group, skill or cursor" for ids or a cursor from outside that do not pass,
// "group page" past 100 items or for a bad next cursor, and each item checked for this skill.
Result<contracts::Wire<contracts::GroupRevision>, SyncError> group_skill_history_page(
    SyncContext& context, std::string_view group_id, std::string_view skill_id,
    const std::optional<std::string>& cursor);
Result<contracts::Wire<contracts::Conflict>, SyncError> group_skill_conflicts_page(
    SyncContext& context, std::string_view group_id, std::string_view skill_id,
    const std::optional<std::string>& cursor);

// This computer's placed copy of the group skill, read from its folder in the group's folder;
// LocalConflict when the skill is not placed here or its folder is gone.
Result<contracts::Bundle, SyncError> group_skill_local_folder(SyncContext& context,
                                                              std::string_view group_id,
                                                              std::string_view skill_id);

}  // namespace kestrom::core
