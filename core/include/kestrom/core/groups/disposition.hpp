// What happens to a group skill once its follow ended here: the person keeps it as one of their
// own skills, or removes its folder (archived, never deleted); and a followed group's collection
// placed here as a local collection, stopped on this computer.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/skills/journal_steps.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

struct RetiredGroupSkillFolder {
  std::filesystem::path folder;
  std::filesystem::path home;
};

// The common first step of keeping and removing: the skill is retired, nothing of it is still
// queued, its folder is here, and once the group's placements were brought in line no agent
// links it. Placements and their commit stay when a later check refuses.
Result<RetiredGroupSkillFolder, SyncError> retired_group_skill_folder(SyncContext& context,
                                                                      std::string_view group_id,
                                                                      std::string_view skill_id);

// "groups.follow.keep": the folder becomes an own skill of the personal library (provenance
// "source" "kestrom group", "kept" "true") named `name` or the skill's install name; the skill
// leaves the group's records.
Result<KeptGroupSkill, SyncError> retired_group_skill_keep(SyncContext& context,
                                                           std::string_view group_id,
                                                           std::string_view skill_id,
                                                           const std::optional<std::string>& name);

// "groups.follow.remove": an unchanged folder is archived, and the stored state without the skill
// is written inside the archive's own journal, so both happen or neither; on failure the stored
// state is loaded again.
Result<void, SyncError> retired_group_skill_remove(SyncContext& context, std::string_view group_id,
                                                   std::string_view skill_id);

// The group's skill ids in id order; empty when the group is not followed.
std::set<std::string> group_skill_ids(const SyncContext& context, std::string_view group_id);

// Stops the local collection "{first}/{second}" here: not approved, "stopped", its managed
// placement switched off, its agent links recomputed into `connection`. A missing collection is
// success; a failed recompute is recorded as its one "Not connected to your agents: " note.
Result<void, SyncError> local_collection_stop(SyncContext& context, std::string_view first,
                                              std::string_view second);

}  // namespace kestrom::core
