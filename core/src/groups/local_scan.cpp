// The local edit scan of a followed group. A changed folder is never sent without the person's
// consent when it was changed before this device could edit the group, and never without a
// secret scan; everything it changes lands in the loaded document, committed once at the end
// (a queued save commits itself first, with its snapshot stored before it is queued). The
// folders are read ahead of their turn, a chunk at a time, which writes nothing: a read that
// failed, or a folder not read ahead, is read again at its turn with every check of a read alone.
#include "groups/local_scan.hpp"

#include <algorithm>
#include <map>
#include <span>
#include <vector>

#include "groups/placement.hpp"
#include "groups/selection.hpp"
#include "groups/sync_pass.hpp"
#include "groups/texts.hpp"
#include "kestrom/contracts/manifest.hpp"
#include "kestrom/core/groups/follows.hpp"
#include "kestrom/core/library/roots.hpp"
#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "kestrom/core/sync/sending.hpp"
#include "kestrom/platform/entry.hpp"
#include "kestrom/platform/root.hpp"
#include "kestrom/platform/workers.hpp"

namespace kestrom::core {

namespace texts = groups_texts;
using contracts::GroupSkillStatus;

namespace {

bool failure_code_is_local(const std::optional<std::string>& code) {
  return code &&
         std::ranges::find(texts::kLocalFailureCodes, *code) != std::end(texts::kLocalFailureCodes);
}

bool has_skill_md(const contracts::Bundle& bundle) {
  return std::ranges::any_of(bundle.manifest().files(),
                             [](const auto& entry) { return entry.path == "SKILL.md"; });
}

// Enough folders to keep the worker threads busy, few enough that their bundles stay small.
constexpr std::size_t kFoldersReadTogether = 64;

using ScannedSkill = std::pair<const std::string, contracts::GroupSkill>;

// The bundles of the chunk's folders that stand directly in the group folder: the group folder
// opened and checked once, each folder looked for through it (a lookup of its whole path walked
// the group folder's path again for every skill), the recorded file rows in one statement, the
// trees on the worker threads, which the scan's chunks share. Only the reads that succeeded are
// kept.
std::map<std::string, contracts::Bundle> group_folders_read_ahead(
    SyncContext& context, const contracts::FollowedGroup& group,
    std::span<const ScannedSkill* const> skills, platform::WorkerPool& workers) {
  std::map<std::string, contracts::Bundle> out;
  if (!group.folder || skills.empty()) return out;
  auto root = platform::root_open(*group.folder);
  if (!root) return out;
  const std::filesystem::path group_folder(*group.folder);
  std::vector<const contracts::GroupSkill*> asked_skills;
  for (const ScannedSkill* entry : skills) {
    const std::filesystem::path folder(entry->second.folder);
    if (folder.filename().empty() || !std::ranges::equal(group_folder, folder.parent_path())) {
      continue;
    }
    // Something there, a link as itself, as path_exists answers.
    const auto there = platform::entry_stat(*root, folder.filename().native());
    if (!there || !*there) continue;
    asked_skills.push_back(&entry->second);
  }
  if (asked_skills.empty() || !root_kind_check(context.engine.store(), *group.folder)) return out;
  std::vector<detail::SkillFolderAsked> asked;
  for (const contracts::GroupSkill* skill : asked_skills) {
    asked.push_back({&*root, skill->skill_id});
  }
  const auto records = detail::skill_folder_records_in(context.engine, asked);
  std::vector<std::optional<contracts::Bundle>> read(asked.size());
  workers.run_each(asked.size(), [&](std::size_t i) {
    auto tree = detail::skill_folder_tree_read(*root, asked[i].name, records[i]);
    if (tree) read[i] = std::move(tree->bundle);
  });
  for (std::size_t i = 0; i < asked.size(); ++i) {
    if (read[i]) out.emplace(asked_skills[i]->skill_id, std::move(*read[i]));
  }
  return out;
}

}  // namespace

void group_skill_hold(SyncContext& context, std::string_view group_id, std::string_view skill_id,
                      std::string_view code, std::string_view held_hash) {
  const std::string_view question = code == texts::kSensitiveContent
                                        ? texts::kSensitiveQuestion
                                        : texts::kChangedBeforeEditingQuestion;
  if (!context.partition) return;
  auto& groups = context.partition->follows.groups;
  const auto group = groups.find(std::string(group_id));
  if (group == groups.end()) return;
  const auto skill = group->second.skills.find(std::string(skill_id));
  if (skill == group->second.skills.end()) return;
  skill->second.hold = std::string(code);
  skill->second.kept_hash = std::string(held_hash);
  group_skill_mark_attention(context, group_id, skill_id, code, std::string(question));
}

Result<void, SyncError> group_local_scan(SyncContext& context, std::string_view group_id,
                                         const GroupExclusions& exclusions,
                                         const GroupMergeTakes& merge_takes) {
  KESTROM_TRY_ASSIGN(contracts::FollowedGroup * found, followed_group_get(context, group_id));
  if (!found->grant) return {};
  const contracts::FollowedGroup group = *found;
  const std::int64_t follow_generation = group.grant->generation;
  const bool can_edit_here = group_role_is_editor(group.role) && context.group_editing_permitted;
  const bool newly_allowed = can_edit_here && group.capture_allowed == false;
  const GroupSkillHold hold_if_new = newly_allowed ? GroupSkillHold::Mark : GroupSkillHold::Keep;

  // The skills whose folders the scan reads, as the loop below judges them.
  const auto folder_read = [&](const std::string& skill_id, const contracts::GroupSkill& copy) {
    return copy.status != GroupSkillStatus::Retired &&
           !group_exclusions_contain(exclusions, group_id, skill_id) &&
           copy.generation == follow_generation && !copy.pending_apply &&
           copy.status != GroupSkillStatus::GettingReady && copy.local_hash;
  };
  std::vector<const ScannedSkill*> entries;
  for (const ScannedSkill& entry : group.skills) entries.push_back(&entry);
  std::map<std::string, contracts::Bundle> ahead;
  // One pool for every chunk: its helpers start once, not once a chunk.
  platform::WorkerPool workers(platform::worker_helpers_default());
  for (std::size_t next = 0; next < entries.size(); ++next) {
    const ScannedSkill& entry = *entries[next];
    if (next % kFoldersReadTogether == 0) {
      const std::size_t end = std::min(entries.size(), next + kFoldersReadTogether);
      std::vector<const ScannedSkill*> chunk;
      for (std::size_t k = next; k < end; ++k) {
        if (folder_read(entries[k]->first, entries[k]->second)) chunk.push_back(entries[k]);
      }
      ahead = group_folders_read_ahead(context, group, chunk, workers);
    }
    // Named, not bound: the lambdas below capture them.
    const std::string& skill_id = entry.first;
    const contracts::GroupSkill& copy = entry.second;
    const auto stored = [&]() -> contracts::GroupSkill* {
      auto& groups = context.partition->follows.groups;
      const auto g = groups.find(std::string(group_id));
      if (g == groups.end()) return nullptr;
      const auto s = g->second.skills.find(skill_id);
      return s == g->second.skills.end() ? nullptr : &s->second;
    };
    const auto hold_and_next = [&] {
      group_skill_hold_mark(context, group_id, skill_id, hold_if_new);
    };
    if (copy.status == GroupSkillStatus::Retired) continue;
    if (group_exclusions_contain(exclusions, group_id, skill_id) ||
        copy.generation != follow_generation || copy.pending_apply ||
        copy.status == GroupSkillStatus::GettingReady || !copy.local_hash) {
      hold_and_next();
      continue;
    }
    const auto read_ahead = ahead.find(skill_id);
    auto read = read_ahead != ahead.end()
                    ? Result<std::optional<contracts::Bundle>, SyncError>(
                          std::optional<contracts::Bundle>(std::move(read_ahead->second)))
                    : group_skill_folder_check(context, group, copy);
    if (!read) {
      if (contracts::GroupSkill* skill = stored(); skill != nullptr && !copy.lost_save) {
        skill->failure_code = sync_error_code(read.error());
        skill->failure_detail = sync_error_display(read.error());
      }
      hold_and_next();
      continue;
    }
    if (!*read) {
      group_skill_mark_attention(context, group_id, skill_id, texts::kRemovedLocally, std::nullopt);
      hold_and_next();
      continue;
    }
    const contracts::Bundle& bundle = **read;
    const std::string digest = contracts::manifest_digest(bundle.manifest());

    if (digest == *copy.local_hash) {
      if (contracts::GroupSkill* skill = stored()) {
        skill->hold.reset();
        if (failure_code_is_local(skill->failure_code)) {
          skill->failure_code.reset();
          skill->failure_detail.reset();
          skill->status = GroupSkillStatus::Installed;
        }
      }
      continue;
    }
    // The change waits until the skill's queued write is settled.
    if (group_skill_has_pending_write(context.partition->follows, skill_id)) {
      hold_and_next();
      continue;
    }

    const bool held = (copy.hold && *copy.hold != texts::kSensitiveContent) || newly_allowed;
    if (held && digest != copy.latest.bundle_hash) {
      group_skill_hold(context, group_id, skill_id, texts::kChangedBeforeEditing, digest);
      continue;
    }
    if (merge_takes && merge_takes(group, copy, digest)) continue;
    if (digest == copy.latest.bundle_hash) {
      // The person's copy is the group's newest version.
      if (contracts::GroupSkill* skill = stored()) {
        skill->base = skill->latest;
        skill->local_hash = digest;
        skill->status = GroupSkillStatus::Installed;
        skill->failure_code.reset();
        skill->failure_detail.reset();
        skill->hold.reset();
      }
      continue;
    }
    if (!has_skill_md(bundle)) {
      group_skill_mark_attention(context, group_id, skill_id, texts::kInvalidSkill,
                                 std::string(texts::kInvalidSkillDetail));
      continue;
    }
    if (copy.hold == texts::kSensitiveContent) {
      if (copy.kept_hash == digest) {
        group_skill_hold(context, group_id, skill_id, texts::kSensitiveContent, digest);
        continue;
      }
      // Changed again since the question: the new content is scanned afresh.
      if (contracts::GroupSkill* skill = stored()) skill->hold.reset();
    }
    if (copy.replaceable_hash == digest || copy.kept_hash == digest) continue;

    const bool editor = group_role_is_editor(group.role) && group.membership_version.has_value();
    if (!editor) {
      if (contracts::GroupSkill* skill = stored()) skill->kept_hash = digest;
      group_skill_mark_attention(context, group_id, skill_id, texts::kLocalChanges,
                                 std::string(texts::kLocalChangesDetail));
      continue;
    }
    if (!context.group_editing_permitted) {
      group_skill_mark_attention(context, group_id, skill_id, texts::kEditAccessRequired,
                                 std::string(texts::kEditAccessRequiredDetail));
      continue;
    }
    if (!copy.base) continue;
    if (skill_has_sensitive_content(context, bundle, copy.local_hash)) {
      group_skill_hold(context, group_id, skill_id, texts::kSensitiveContent, digest);
      continue;
    }
    const contracts::EditorAuthority authority{*group.membership_version, follow_generation};
    contracts::GroupSkill current = copy;
    if (const contracts::GroupSkill* skill = stored()) current = *skill;
    KESTROM_TRY(group_save_enqueue(context, group, current, bundle, authority));
  }

  if (context.granted_scopes) {
    KESTROM_TRY_ASSIGN(contracts::FollowedGroup * after, followed_group_get(context, group_id));
    after->capture_allowed = can_edit_here;
  }
  return sync_commit(context);
}

}  // namespace kestrom::core
