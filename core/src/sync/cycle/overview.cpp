// The sync state overview: copies of what the last sync step left in the context and its loaded
// partition. Reads of the exclusions that fail give empty results; nothing fails.
#include "kestrom/core/sync/overview.hpp"

#include <algorithm>
#include <utility>

#include "kestrom/contracts/skill_checks.hpp"
#include "sync/receive_checks.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;
using contracts::SkillStatus;

namespace {

bool revisions_differ(const contracts::SkillState& state) {
  return state.installed_revision_id != state.desired_revision_id;
}

// Only shown: the stored mapping keeps its status.
SkillStatus mapping_shown_status(const contracts::SkillState& state) {
  return state.status == SkillStatus::Installed && revisions_differ(state) ? SkillStatus::Pending
                                                                           : state.status;
}

// The entry of a cloud skill without a mapping: made from its record and its receive failure.
contracts::SkillState cloud_skill_entry(const contracts::Partition& partition,
                                        const contracts::CloudSkill& skill) {
  const bool active = skill.state == texts::kSkillActive;
  contracts::SkillState state;
  state.cloud_id = skill.skill_id;
  state.base = contracts::cloud_skill_base(skill);
  state.desired_revision_id = skill.current_revision_id;
  state.status = active ? SkillStatus::Available : SkillStatus::CloudDeleted;
  if (const auto found = partition.receive_issues.find(skill.skill_id);
      active && found != partition.receive_issues.end()) {
    state.failure_code = found->second.code;
    state.failure_detail = found->second.detail;
  }
  return state;
}

// The mappings and the cloud records without one, both in skill id order, walked side by side:
// each entry of the overview's `skills` list with the status it shows, a mapping as stored.
template <typename Each>
void overview_skills_walk(const contracts::Partition& partition, const Each& each) {
  auto mapping = partition.mappings.begin();
  // The key of the last mapping walked.
  const std::string* walked = nullptr;
  const auto mappings_before = [&](const std::string* skill_id) {
    for (; mapping != partition.mappings.end() && (!skill_id || mapping->first <= *skill_id);
         ++mapping) {
      each(mapping->second, mapping_shown_status(mapping->second));
      walked = &mapping->first;
    }
  };
  for (const auto& [skill_id, skill] : partition.cloud) {
    mappings_before(&skill_id);
    // The mapping of this id, when there is one, is the last one walked: none after it is
    // greater than the id.
    if (walked != nullptr && *walked == skill_id) continue;
    const contracts::SkillState state = cloud_skill_entry(partition, skill);
    each(state, state.status);
  }
  mappings_before(nullptr);
}

}  // namespace

SyncStateOverview sync_state_overview(SyncContext& context, OverviewLists lists) {
  SyncStateOverview out;
  out.next_attempt_at = context.next_automatic_run;
  out.failure_code = context.last_failure_code;
  out.paused = context.paused;
  out.more_work = context.placement_left || context.queue_left;
  if (context.identity) {
    out.attached = std::pair{context.identity->account_id, context.identity->device_id};
  }
  if (!context.partition) return out;
  // Read only, so that its count of changes stays as the last commit left it.
  const contracts::Partition& partition = *std::as_const(context.partition);
  out.last_completed_at = partition.last_completed_at;
  out.pending = partition.queue;
  out.retained = partition.retained;
  out.receipts = partition.receipts.size();
  if (context.identity) {
    if (auto read =
            personal_exclusions_read(context, context.issuer, context.identity->account_id)) {
      out.exclusions = std::move(*read);
    }
  }

  if (lists == OverviewLists::Copied) {
    out.cloud.reserve(partition.cloud.size());
    for (const auto& [skill_id, skill] : partition.cloud) out.cloud.push_back(skill);
    out.skills.reserve(std::max(partition.mappings.size(), partition.cloud.size()));
    overview_skills_walk(partition, [&](const contracts::SkillState& state, SkillStatus shown) {
      out.skills.push_back(state);
      out.skills.back().status = shown;
    });
  }

  if (!context.started || !context.home) {
    out.receiving_failure = partition.receive_blocked;
    return out;
  }
  out.receiving_enabled = true;
  if (partition.receive_blocked) {
    out.receiving_failure = partition.receive_blocked;
    return out;
  }
  // Both maps in skill id order, walked side by side: a record's mapping, when it has one, is
  // where the walk of the mappings stands, found without a search of a thousand keys.
  auto mapping = partition.mappings.begin();
  for (const auto& [skill_id, skill] : partition.cloud) {
    while (mapping != partition.mappings.end() && mapping->first < skill_id) ++mapping;
    const bool mapped = mapping != partition.mappings.end() && mapping->first == skill_id;
    if (skill.state != texts::kSkillActive || mapped || out.exclusions.contains(skill_id) ||
        partition.receive_issues.contains(skill_id) || skill_has_pending_sync(context, skill_id)) {
      continue;
    }
    out.waiting.push_back(skill_id);
  }
  return out;
}

void sync_state_overview_skills_each(
    const SyncContext& context,
    const std::function<void(const contracts::SkillState&, contracts::SkillStatus)>& each) {
  if (context.partition) overview_skills_walk(*context.partition, each);
}

void sync_state_overview_cloud_each(const SyncContext& context,
                                    const std::function<void(const contracts::CloudSkill&)>& each) {
  if (!context.partition) return;
  for (const auto& [skill_id, skill] : context.partition->cloud) each(skill);
}

bool sync_state_overview_skill_entry(
    const SyncContext& context, const std::string& skill_id,
    const std::function<void(const contracts::SkillState&, contracts::SkillStatus)>& each) {
  if (!context.partition) return false;
  const contracts::Partition& partition = *context.partition;
  if (const auto mapping = partition.mappings.find(skill_id); mapping != partition.mappings.end()) {
    each(mapping->second, mapping_shown_status(mapping->second));
    return true;
  }
  const auto cloud = partition.cloud.find(skill_id);
  if (cloud == partition.cloud.end()) return false;
  const contracts::SkillState state = cloud_skill_entry(partition, cloud->second);
  each(state, state.status);
  return true;
}

bool sync_state_overview_keyed_by_id(const SyncContext& context) {
  if (!context.partition) return false;
  const contracts::Partition& partition = *context.partition;
  return std::all_of(partition.mappings.begin(), partition.mappings.end(),
                     [](const auto& entry) { return entry.first == entry.second.cloud_id; }) &&
         std::all_of(partition.cloud.begin(), partition.cloud.end(),
                     [](const auto& entry) { return entry.first == entry.second.skill_id; });
}

const contracts::CloudSkill* sync_state_overview_cloud_record(const SyncContext& context,
                                                              const std::string& skill_id) {
  if (!context.partition) return nullptr;
  const auto found = context.partition->cloud.find(skill_id);
  return found == context.partition->cloud.end() ? nullptr : &found->second;
}

const std::map<std::string, contracts::ReceiveIssue>* sync_state_overview_receive_issues(
    const SyncContext& context) {
  return context.partition ? &context.partition->receive_issues : nullptr;
}

std::optional<PartitionWritePoint> sync_partition_write_point(const SyncContext& context) {
  // Stored, and the text's last rewrite taken into the log.
  if (!partition_unchanged_since_commit(context) ||
      context.skills_rewritten.taken != context.partition_text_written.rewrites) {
    return std::nullopt;
  }
  return PartitionWritePoint{context.instance, context.partition.replacements(),
                             context.skills_rewritten.taken};
}

std::optional<std::set<std::string, std::less<>>> sync_skills_rewritten_since(
    const SyncContext& context, const PartitionWritePoint& point) {
  const SyncContext::SkillsRewritten& rewritten = context.skills_rewritten;
  if (point.context != context.instance || point.replacements != context.partition.replacements() ||
      point.rewrite < rewritten.known_from || point.rewrite > rewritten.taken) {
    return std::nullopt;
  }
  // The log is in the order of its rewrites.
  const auto after =
      std::partition_point(rewritten.log.begin(), rewritten.log.end(),
                           [&](const auto& entry) { return entry.first <= point.rewrite; });
  std::set<std::string, std::less<>> skills;
  for (auto at = after; at != rewritten.log.end(); ++at) skills.insert(at->second);
  return skills;
}

}  // namespace kestrom::core
