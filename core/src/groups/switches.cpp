// The group switches of this computer. Every switch checks everything it can refuse before it
// writes a row, then writes this computer's group decisions (immediately, each write atomic on
// its own), places the group again and commits the partition that placement reported into.
#include "kestrom/core/groups/switches.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "groups/placement.hpp"
#include "groups/texts.hpp"
#include "kestrom/contracts/validators.hpp"
#include "kestrom/core/groups/local_state.hpp"
#include "kestrom/core/setup/link_plan.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/sync/exclusions.hpp"

namespace kestrom::core {

namespace texts = groups_texts;
namespace fs = std::filesystem;

namespace {

// Only the choosable agents count. A choice stored for another id is ignored, and an agent without
// an entry counts as off, so an empty map gives false.
bool any_choosable_on(const AgentChoices& choices) {
  for (const auto& id : choosable_agent_ids()) {
    const auto found = choices.find(id);
    if (found != choices.end() && found->second) return true;
  }
  return false;
}

// Gives each choosable agent an entry of its own, so "all off" is written as explicit false values
// and not as an empty selection.
AgentChoices every_choosable(bool on) {
  AgentChoices choices;
  for (const auto& id : choosable_agent_ids()) choices[id] = on;
  return choices;
}

bool agent_on(const AgentChoices& choices, std::string_view agent) {
  const auto found = choices.find(std::string(agent));
  return found != choices.end() && found->second;
}

// The group decisions are kept per issuer and account, so the same group can be set differently
// for another account on this computer.
GroupStateOwner owner_of(const SyncContext& context, const contracts::Account& account) {
  return {context.issuer, account.account_id};
}

// Carries a store result over into the sync engine's error type so that the KESTROM_TRY macros can
// pass it on. A void result has no value to move out, hence the separate branch.
template <typename T>
Result<T, SyncError> from_rows(Result<T, LibraryError> result) {
  if (!result) return as_sync_failure(std::move(result));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The steps every switch of one group or skill begins with, in their order.
Result<void, SyncError> switch_prologue(SyncContext& context, std::string_view group_id,
                                        const std::optional<std::string>& skill_id) {
  // Nothing here writes a decision row, so a refusal at any step leaves this computer's choices as
  // they were. The pause flag is read after sync_begin, and the group is looked up once the
  // partition is known to be loaded.
  if (!context.group_sync_enabled) {
    return unexpected(SyncError::unavailable(std::string(texts::kGroupSyncUnavailable)));
  }
  KESTROM_TRY(sync_begin(context));
  if (context.paused) return unexpected(SyncError::paused());
  KESTROM_TRY(require_no_pending_operations(context));
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  const auto group = partition->follows.groups.find(std::string(group_id));
  // An entry alone does not make the group followed: it can outlast its grant, for example while
  // skill folders are left on disk.
  if (group == partition->follows.groups.end() || !group->second.grant) {
    return unexpected(SyncError::local_conflict(std::string(texts::kGroupNotFollowed)));
  }
  if (skill_id && !group->second.skills.contains(*skill_id)) {
    return unexpected(SyncError::local_conflict(std::string(texts::kNoSuchSkillHere)));
  }
  return {};
}

Result<void, SyncError> choice_check(const SyncContext& context, const AgentChoices& choices) {
  // Without a home folder there is nothing to hold the choice against, so it passes.
  if (!context.home) return {};
  return from_rows(shared_folder_choice_check(*context.home, choices));
}

Result<FollowsView, SyncError> placed_and_committed(SyncContext& context,
                                                    std::string_view group_id) {
  // The order matters: placement reports into the partition, the commit stores that report, and
  // the view is loaded last so that it shows the outcome. If the commit fails, the decision rows
  // written before this call are already stored and stay.
  group_placements_apply(context, group_id);
  KESTROM_TRY(sync_commit(context));
  return group_local_state_load(context);
}

// The note of the group's connection report that tells why the skill is not as wanted.
std::string set_all_skip_reason(const std::vector<std::string>& notes,
                                std::string_view install_name, std::string_view agent_name) {
  // The colon and space end the name, so for the skill "pdf" the note "pdf: ..." matches and
  // "pdf-tools: ..." does not.
  const std::string own = std::string(install_name) + ": ";
  for (const auto& note : notes) {
    if (note.starts_with(own)) return note;
  }
  // A second pass, begun once no note names the skill: a note of its own wins over a group-wide
  // one wherever the two stand in the list. If neither is found, a general reason naming the agent
  // is given.
  for (const auto& note : notes) {
    if (note.starts_with(texts::kNotConnectedNotePrefix) || note == texts::kNoAgentSkillFolder) {
      return note;
    }
  }
  return texts::could_not_update_reason(agent_name);
}

// Copies of what the report needs once placement has run. Pointers to the group's skill records
// would not do, because placement replaces the group's entry.
struct QueuedSkill {
  std::string skill_id;
  std::string install_name;
  fs::path folder;
};

}  // namespace

// The common path for choosing agents, for one skill or, with an empty `skill_id`, for the whole
// group. The checks and the account lookup come before the first row is touched.
Result<FollowsView, SyncError> group_agents_set(SyncContext& context, std::string_view group_id,
                                                const std::optional<std::string>& skill_id,
                                                const AgentChoices& choices) {
  KESTROM_TRY(switch_prologue(context, group_id, skill_id));
  KESTROM_TRY(choice_check(context, choices));
  KESTROM_TRY_ASSIGN(const contracts::Account account, signed_in_identity(context));
  const GroupStateOwner owner = owner_of(context, account);
  // An explicit choice replaces what a deactivated skill (or every skill) remembered.
  KESTROM_TRY(
      from_rows(group_saved_agents_delete(context.engine.store(), owner, group_id, skill_id)));
  KESTROM_TRY(from_rows(
      group_agent_choices_write(context.engine.store(), owner, group_id, skill_id, choices)));
  return placed_and_committed(context, group_id);
}

Result<FollowsView, SyncError> followed_group_agents_set(SyncContext& context,
                                                         std::string_view group_id,
                                                         const AgentChoices& choices) {
  return group_agents_set(context, group_id, std::nullopt, choices);
}

Result<FollowsView, SyncError> group_skill_agents_set(SyncContext& context,
                                                      std::string_view group_id,
                                                      std::string_view skill_id,
                                                      const AgentChoices& choices) {
  return group_agents_set(context, group_id, std::string(skill_id), choices);
}

Result<FollowsView, SyncError> group_active_set(SyncContext& context, std::string_view group_id,
                                                GroupActivity activity) {
  KESTROM_TRY(switch_prologue(context, group_id, std::nullopt));
  KESTROM_TRY_ASSIGN(const contracts::Account account, signed_in_identity(context));
  // Only the group's activity is written here. The agent choices are not rewritten, unlike in
  // group_skill_active_set, which switches a skill through its choices.
  KESTROM_TRY(from_rows(
      group_inactive_set(context.engine.store(), owner_of(context, account), group_id, activity)));
  return placed_and_committed(context, group_id);
}

Result<FollowsView, SyncError> group_skill_active_set(SyncContext& context,
                                                      std::string_view group_id,
                                                      std::string_view skill_id,
                                                      GroupActivity activity) {
  KESTROM_TRY(switch_prologue(context, group_id, std::string(skill_id)));
  KESTROM_TRY_ASSIGN(const contracts::Account account, signed_in_identity(context));
  const GroupStateOwner owner = owner_of(context, account);
  StateStore& store = context.engine.store();
  // A skill cannot be switched on inside a group that is inactive as a whole, and this is settled
  // before any saved selection is taken. Switching a skill off is not held up by it.
  if (activity == GroupActivity::Active) {
    KESTROM_TRY_ASSIGN(const bool group_inactive,
                       from_rows(group_inactive_contains(store, owner, group_id)));
    if (group_inactive) {
      return unexpected(SyncError::local_conflict(std::string(texts::kWholeGroupInactive)));
    }
  }
  KESTROM_TRY_ASSIGN(const GroupAgentChoices choices,
                     from_rows(group_agent_choices_read(store, owner)));
  // Worked out from the choices as read before any write, so it is the selection in force before
  // this switch.
  const AgentChoices current = group_skill_effective_agents(choices, group_id, skill_id);
  const std::optional<std::string> skill{std::string(skill_id)};
  if (activity == GroupActivity::Active) {
    KESTROM_TRY_ASSIGN(const auto saved,
                       from_rows(group_saved_agents_take(store, owner, group_id, skill_id)));
    // Tries the saved selection, then the group's own choice, then every choosable agent. The
    // first two count only if they switch some agent on: with a saved selection that is all off
    // and a group choice of agent A, A is restored. Activating therefore cannot end in a skill
    // that is still off everywhere.
    AgentChoices restored = every_choosable(true);
    const auto group_choice = choices.by_group.find(std::string(group_id));
    if (saved && any_choosable_on(*saved)) {
      restored = *saved;
    } else if (group_choice != choices.by_group.end() && any_choosable_on(group_choice->second)) {
      restored = group_choice->second;
    }
    // The restored selection was not given by the caller in this call, so it has to pass the same
    // shared-folder rule as a fresh choice.
    KESTROM_TRY(choice_check(context, restored));
    KESTROM_TRY(from_rows(group_agent_choices_write(store, owner, group_id, skill, restored)));
  } else {
    // A skill that is already off saves nothing, so an earlier saved selection survives.
    if (any_choosable_on(current)) {
      KESTROM_TRY(from_rows(group_saved_agents_save(store, owner, group_id, skill_id, current)));
    }
    // Comes after the save on purpose: these rows replace the current selection, and if saving it
    // fails the function returns with the selection still in place.
    KESTROM_TRY(from_rows(
        group_agent_choices_write(store, owner, group_id, skill, every_choosable(false))));
  }
  return placed_and_committed(context, group_id);
}

// Switches one agent on or off for the skills of all eligible groups. A skill that cannot follow
// goes into the report with its reason and the run carries on. The result tells whether any group
// was placed again; the report may hold entries even when it is false.
Result<bool, SyncError> group_agent_set_all(SyncContext& context, std::string_view agent,
                                            AgentSwitch enabled, AgentSetAllResult& report) {
  const AgentDescriptor* descriptor = agent_by_id(agent);
  // These cases are not errors: with an agent that has no group switch, no loaded partition or no
  // home folder there is nothing to do.
  if (descriptor == nullptr || !descriptor->supports_group_toggle() || !context.partition ||
      !context.home) {
    return false;
  }
  const bool want = enabled == AgentSwitch::On;
  const fs::path home = *context.home;
  KESTROM_TRY(require_no_pending_operations(context));
  KESTROM_TRY_ASSIGN(const contracts::Account account, signed_in_identity(context));
  const GroupStateOwner owner = owner_of(context, account);
  StateStore& store = context.engine.store();
  // Read once for the whole run and not refreshed by the writes below. That suffices because each
  // skill is visited once and its decision rests on its own effective selection.
  KESTROM_TRY_ASSIGN(const GroupAgentChoices choices,
                     from_rows(group_agent_choices_read(store, owner)));
  KESTROM_TRY_ASSIGN(const auto inactive, from_rows(group_inactive_list(store, owner)));
  KESTROM_TRY_ASSIGN(const GroupExclusions exclusions,
                     from_rows(sync_exclusions_read(context, context.issuer, account.account_id)));

  // The ids are collected first because placement replaces entries of the groups map inside the
  // loop below, which should not happen while that map is being walked.
  std::vector<std::string> group_ids;
  for (const auto& [group_id, group] : context.partition->follows.groups) {
    if (group.grant && !exclusions.groups.contains(group_id) && !inactive.contains(group_id)) {
      group_ids.push_back(group_id);
    }
  }
  // Only agents with a skills folder of their own can lack it; Codex reads the shared library.
  bool own_folder_missing = false;
  if (want) {
    if (const auto folder = descriptor->symlink_folder(home)) {
      // The error_code overload does not throw: a folder that is absent or cannot be examined
      // gives false and so counts as missing.
      std::error_code error;
      own_folder_missing = !fs::is_directory(*folder, error);
    }
  }
  const PlacementAuthority authority{account.account_id, account.device_id};
  bool switched = false;
  for (const std::string& group_id : group_ids) {
    const contracts::FollowedGroup& group = context.partition->follows.groups.at(group_id);
    // A group without a folder, or whose placement is not active for this account and device, is
    // passed over with no entry in the report.
    if (!group.folder || !contracts::is_uuid(group_id) ||
        !managed_placement_active(store, *group.folder, authority, {group_id, group_id})) {
      continue;
    }
    std::vector<const contracts::GroupSkill*> skills;
    for (const auto& [skill_id, skill] : group.skills) {
      // Skills that are not placed or are stopped here are left out silently; they show up neither
      // as skipped nor as already in state.
      if (!group_skill_placed(context.partition->follows, skill)) continue;
      if (exclusions.skills.contains({group_id, skill_id})) continue;
      skills.push_back(&skill);
    }
    // The map is in skill id order, but the report should follow the install names. The id decides
    // between equal names, so the order is the same on each run.
    std::ranges::sort(skills, [](const auto* a, const auto* b) {
      return std::tie(a->install_name, a->skill_id) < std::tie(b->install_name, b->skill_id);
    });
    std::vector<QueuedSkill> queued;
    for (const contracts::GroupSkill* skill : skills) {
      const AgentChoices current = group_skill_effective_agents(choices, group_id, skill->skill_id);
      // An inactive skill is the person's own switch for every agent: not this run's to change.
      if (!any_choosable_on(current)) continue;
      const fs::path folder(skill->folder);
      const bool shown = agent_sees_group_skill(home, *descriptor, skill->install_name, folder);
      // The stored choice and what the agent really sees must both match. If the choice is already
      // on but the skill is not visible, the skill goes on: `next` equals `current`, no row is
      // written, yet it is queued so that placement can put it right.
      if (agent_on(current, agent) == want && shown == want) {
        ++report.already_in_state;
        continue;
      }
      const auto skip = [&](std::string reason) {
        report.skipped.push_back({skill->skill_id, skill->install_name, std::move(reason)});
      };
      if (want && own_folder_missing) {
        skip(texts::no_skills_folder_reason(descriptor->display_name(), descriptor->skills_dir()));
        continue;
      }
      AgentChoices next = current;
      next[std::string(agent)] = want;
      if (want) {
        // The rule is applied to the whole new selection, not just to the agent being switched,
        // since whether it is allowed can depend on the other agents' choices.
        if (auto allowed = shared_folder_choice_check(home, next); !allowed) {
          skip(core_error_text(allowed.error()));
          continue;
        }
      } else if (!any_choosable_on(next)) {
        // Turning off the last agent would leave the skill off everywhere, which the check above
        // reads as an inactive skill. With A on and B off, switching A off is therefore skipped
        // with a reason.
        skip(texts::only_agent_enabled_reason(descriptor->display_name()));
        continue;
      }
      if (next != current) {
        const std::optional<std::string> one{skill->skill_id};
        // The saved selection is dropped first, as an explicit choice replaces it, and and_then
        // writes the new choice only if that worked. A failure of either skips this skill and
        // leaves the others to go on.
        auto written = group_saved_agents_delete(store, owner, group_id, one).and_then([&] {
          return group_agent_choices_write(store, owner, group_id, one, next);
        });
        if (!written) {
          skip(core_error_text(written.error()));
          continue;
        }
      }
      queued.push_back({skill->skill_id, skill->install_name, folder});
    }
    if (queued.empty()) continue;
    group_placements_apply(context, group_id);
    // Placement replaced the group's record entry: read its notes afresh.
    const std::vector<std::string> notes =
        context.partition->follows.groups.at(group_id).connection.not_connected;
    for (const QueuedSkill& skill : queued) {
      // Success is judged by what the agent sees after placement, not by the row having been
      // written, so a skill whose choice was stored can still be reported as skipped.
      if (agent_sees_group_skill(home, *descriptor, skill.install_name, skill.folder) == want) {
        report.changed.push_back({skill.skill_id, skill.install_name});
      } else {
        report.skipped.push_back(
            {skill.skill_id, skill.install_name,
             set_all_skip_reason(notes, skill.install_name, descriptor->display_name())});
      }
    }
    // Set even if every queued skill ended up as skipped: placement has reported into the
    // partition, and that report still has to be committed.
    switched = true;
  }
  // One commit covers all the groups placed in this run.
  if (switched) KESTROM_TRY(sync_commit(context));
  return switched;
}

}  // namespace kestrom::core
