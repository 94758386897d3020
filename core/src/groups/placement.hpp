// The followed groups' skills on this computer: each group's folder under the library home, the
// agent links that make its ready skills visible as the person chose, the read of one skill's
// folder, a changed folder queued as a save to the group, and the small recorders of a skill's
// state. Everything works on the partition loaded by sync_begin and changes only the loaded
// document, unless a function says it commits.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/follow_state.hpp"
#include "kestrom/contracts/wire/agents.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// <home>/.kestrom/groups/<account id>/<group id>, joined without touching the disk.
std::filesystem::path group_folder_path(const std::filesystem::path& home,
                                        std::string_view account_id, std::string_view group_id);

// Makes the chain .kestrom/groups/<account>/<group> under the home folder by folder, creating
// each missing one 0700 and following no link; an entry in the way that is not a folder is
// UnsafeFilesystem "{path} is not a folder kestrom can manage". Returns the group folder.
Result<std::filesystem::path, SyncError> group_folder_chain_make(const std::filesystem::path& home,
                                                                 std::string_view account_id,
                                                                 std::string_view group_id);

// The group folder made (group_folder_chain_make) and registered as this account and device's
// "follow" placement of the group, refusing a folder another account, group or collection holds
// with LocalConflict "{path} is managed by something else"; the group's `folder` takes its text
// (committed when it changed). Unavailable without a library home, AccountRequired signed out.
Result<std::filesystem::path, SyncError> group_folder_prepare(SyncContext& context,
                                                              std::string_view group_id);

// Whether the skill's folder is linked for the agents (its transfer adopted, or a base to show).
bool group_skill_placed(const contracts::FollowState& follows, const contracts::GroupSkill& skill);

// Connects exactly the group's ready skills to the agents chosen for them and stores the
// connection report on the group; never fails: what could not be done becomes the report's one
// note. A group without folder, library home, account or a valid id is left alone.
void group_placements_apply(SyncContext& context, std::string_view group_id);

// At sign-out and account change: every placement of this account and device turns inactive
// and every followed group's links are taken away; commits.
Result<void, SyncError> group_placements_refresh(SyncContext& context);

// The skill folder read as a bundle after checking it lies directly in the group's folder; none
// when the folder cannot be looked at at all (gone).
Result<std::optional<contracts::Bundle>, SyncError> group_skill_folder_check(
    SyncContext& context, const contracts::FollowedGroup& group,
    const contracts::GroupSkill& skill);

// Stores the bundle as a snapshot and queues it as a save of the skill to the group (committed);
// the skill becomes savedHere. Returns the write's id.
Result<std::string, SyncError> group_save_enqueue(SyncContext& context,
                                                  const contracts::FollowedGroup& group,
                                                  const contracts::GroupSkill& skill,
                                                  const contracts::Bundle& bundle,
                                                  const contracts::EditorAuthority& authority);

// needsAttention with the code and detail; a retired or unknown skill is left as it is.
void group_skill_mark_attention(SyncContext& context, std::string_view group_id,
                                std::string_view skill_id, std::string_view code,
                                const std::optional<std::string>& detail);

// Whether a skill's folder was changed before its editing was allowed.
enum class GroupSkillHold : std::uint8_t { Keep, Mark };

// Mark sets the hold "changed_before_editing" on a found skill that has none.
void group_skill_hold_mark(SyncContext& context, std::string_view group_id,
                           std::string_view skill_id, GroupSkillHold hold);

// The engine's placements in the context's seam.
GroupPlacements& engine_group_placements();

}  // namespace kestrom::core
