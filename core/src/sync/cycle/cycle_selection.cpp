// The sync run's selection rules; see cycle_selection.hpp.
#include "sync/cycle_selection.hpp"

#include <algorithm>

#include "kestrom/core/snapshots.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;
using contracts::Partition;

namespace {

// The queue holds writes directly while a retained entry wraps its write, so the second scan
// unwraps each entry before applying the same test. One match in either list is enough.
bool selection_follow_refers(const Partition& partition, std::string_view skill_id) {
  const contracts::FollowState& follows = partition.follows;
  const auto names = [&](const auto& write) { return write.skill_id == skill_id; };
  return std::any_of(follows.queue.begin(), follows.queue.end(), names) ||
         std::any_of(follows.retained.begin(), follows.retained.end(),
                     [&](const auto& retained) { return names(retained.write); });
}

// Compares the transfer's source skill; the map's key plays no part in the match.
bool selection_transfer_names(const Partition& partition, std::string_view skill_id) {
  const auto& transfers = partition.follows.transfers;
  return std::any_of(transfers.begin(), transfers.end(), [&](const auto& entry) {
    return entry.second.transfer.source_skill_id == skill_id;
  });
}

// The id comes from the record, not from the key the callers walk by. The set and map lookups
// stand before the list scans, so a mapped or excluded skill is turned down without walking the
// queues. A queued operation on the skill always blocks it, but a retained one blocks it just when
// it carries a bundle hash.
bool selection_available(const Partition& partition, const contracts::CloudSkill& skill,
                         const std::set<std::string>& excluded) {
  const std::string& id = skill.skill_id;
  return skill.state == texts::kSkillActive && !partition.mappings.contains(id) &&
         !excluded.contains(id) && !selection_follow_refers(partition, id) &&
         !selection_transfer_names(partition, id) &&
         std::none_of(partition.queue.begin(), partition.queue.end(),
                      [&](const auto& op) { return op.skill_id == id; }) &&
         std::none_of(partition.retained.begin(), partition.retained.end(),
                      [&](const auto& op) { return op.skill_id == id && op.bundle_hash; });
}

// A key with no entry reads as 0, so a first positive count always passes the callers' comparison.
// The `seen` map serves skill ids and group ids alike.
std::int64_t selection_seen(const contracts::RemovalState& removals, const std::string& key) {
  const auto found = removals.seen.find(key);
  return found == removals.seen.end() ? 0 : found->second;
}

}  // namespace

std::vector<contracts::CloudSkill> available_account_skills(const Partition& partition,
                                                            const std::set<std::string>& excluded) {
  std::vector<contracts::CloudSkill> found;
  for (const auto& [id, skill] : partition.cloud) {
    if (selection_available(partition, skill, excluded)) found.push_back(skill);
  }
  return found;
}

// A skill left out here for its receive issue is still in available_account_skills. That wider
// list is the one to prune issues by: passing this one to receive_issues_prune would drop every
// issue the partition holds, since no skill listed here has one.
SkillIdList receivable_skill_ids(const Partition& partition,
                                 const std::set<std::string>& excluded) {
  SkillIdList found;
  for (const auto& [id, skill] : partition.cloud) {
    if (selection_available(partition, skill, excluded) &&
        !partition.receive_issues.contains(skill.skill_id)) {
      found.push_back(skill.skill_id);
    }
  }
  return found;
}

// An empty `available` clears all issues.
void receive_issues_prune(std::map<std::string, contracts::ReceiveIssue>& issues,
                          std::span<const contracts::CloudSkill> available) {
  std::erase_if(issues, [&](const auto& entry) {
    return std::none_of(available.begin(), available.end(),
                        [&](const auto& skill) { return skill.skill_id == entry.first; });
  });
}

std::vector<std::pair<std::string, std::int64_t>> removed_revision_candidates(
    const std::map<std::string, contracts::CloudSkill>& cloud,
    const contracts::RemovalState& removals) {
  std::vector<std::pair<std::string, std::int64_t>> found;
  for (const auto& [id, skill] : cloud) {
    // The comparison is strict, and the pair carries the new total, not the growth: with 3 removed
    // and 2 seen the result is (id, 3), while with 3 seen there is none.
    if (skill.removed_revisions > selection_seen(removals, id)) {
      found.emplace_back(id, skill.removed_revisions);
    }
  }
  return found;
}

std::vector<std::pair<std::string, std::int64_t>> removed_group_candidates(
    const contracts::RemovalState& removals) {
  std::vector<std::pair<std::string, std::int64_t>> found;
  for (const auto& [group_id, count] : removals.groups) {
    if (count > selection_seen(removals, group_id)) found.emplace_back(group_id, count);
  }
  return found;
}

// Runs before removal_seen_prune, which keeps a handled count while its group is still in
// `groups`. In the other order, the handled count of a group dropped here would stay until the
// next prune.
void removal_groups_prune(contracts::RemovalState& removals,
                          const contracts::FollowState& follows) {
  std::erase_if(removals.groups,
                [&](const auto& entry) { return !follows.groups.contains(entry.first); });
}

void removal_seen_prune(contracts::RemovalState& removals,
                        const std::map<std::string, contracts::CloudSkill>& cloud) {
  std::erase_if(removals.seen, [&](const auto& entry) {
    // A key stays if either map knows it, because skills and groups share `seen`. Checking `cloud`
    // alone would forget the groups' handled counts, and removed_group_candidates would then
    // report their old removals again.
    return !cloud.contains(entry.first) && !removals.groups.contains(entry.first);
  });
}

std::vector<std::pair<std::string, contracts::PendingApply>> pending_applies(
    const std::map<std::string, contracts::SkillState>& mappings) {
  std::vector<std::pair<std::string, contracts::PendingApply>> found;
  for (const auto& [id, mapping] : mappings) {
    // The list holds copies, so later changes to the mappings do not alter it.
    if (mapping.pending_apply) found.emplace_back(id, *mapping.pending_apply);
  }
  return found;
}

SkillIdList idle_stopped_mappings_of_local(const Partition& partition, std::string_view local_id) {
  SkillIdList found;
  for (const auto& entry : partition.mappings) {
    const std::string& id = entry.first;
    const contracts::SkillState& m = entry.second;
    if (!m.local || m.local->local_id != local_id) continue;
    if (m.enabled || m.status != contracts::SkillStatus::Stopped) continue;
    // A base version or a base revision id, either one, shows that the account has had this skill,
    // and a pending apply is unfinished work on it.
    if (m.base.version != 0 || m.base.revision_id || m.pending_apply) continue;
    if (partition.cloud.contains(id)) continue;
    // Every queued operation counts, but a retained one counts only while its outcome is
    // uncertain; selection_available tests the bundle hash instead.
    if (std::any_of(partition.queue.begin(), partition.queue.end(),
                    [&](const auto& op) { return op.skill_id == id; }) ||
        std::any_of(partition.retained.begin(), partition.retained.end(),
                    [&](const auto& op) { return op.skill_id == id && op.uncertain; })) {
      continue;
    }
    found.push_back(id);
  }
  return found;
}

// The walk is over mappings, so an id listed twice adds nothing, while two mappings of one local
// skill give two bindings. A null partition gives an empty list.
std::vector<contracts::LocalBinding> installed_bindings_of_locals(
    const Partition* partition, std::span<const std::string> local_ids) {
  std::vector<contracts::LocalBinding> found;
  if (!partition) return found;
  for (const auto& [id, m] : partition->mappings) {
    if (m.enabled && !m.pending_apply && m.status == contracts::SkillStatus::Installed && m.local &&
        std::find(local_ids.begin(), local_ids.end(), m.local->local_id) != local_ids.end()) {
      found.push_back(*m.local);
    }
  }
  return found;
}

SkillIdList hinted_granted_groups(const contracts::FollowState& follows) {
  SkillIdList found;
  for (const auto& [id, group] : follows.groups) {
    if (group.grant && group.hinted) found.push_back(group.group_id);
  }
  return found;
}

std::map<std::string, std::string> lost_save_conflicts(const contracts::FollowedGroup& group) {
  std::map<std::string, std::string> found;
  for (const auto& [id, skill] : group.skills) {
    // Keyed by the record's own skill id; if two records shared one, emplace would keep the first.
    if (skill.lost_save) found.emplace(skill.skill_id, skill.lost_save->conflict.conflict_id);
  }
  return found;
}

std::vector<std::pair<std::string, contracts::GroupSkill>> excluded_group_skills(
    const contracts::FollowedGroup& group, std::string_view group_id,
    const contracts::ExclusionSets& exclusions) {
  std::vector<std::pair<std::string, contracts::GroupSkill>> found;
  for (const auto& [id, skill] : group.skills) {
    // The exclusion is looked up by the caller's group id and the map's key. Retired skills and
    // those without a base are passed over even when excluded.
    if (contracts::exclusions_contain(exclusions, group_id, id) &&
        skill.status != contracts::GroupSkillStatus::Retired && skill.base) {
      found.emplace_back(id, skill);
    }
  }
  return found;
}

std::map<std::string, std::string> named_bundle_files(const contracts::Bundle& bundle,
                                                      std::size_t first, std::size_t last,
                                                      std::span<const std::string> paths) {
  std::map<std::string, std::string> found;
  const auto& files = bundle.manifest().files();
  // Clamped so that a caller may ask past the end: with 5 files, the range [3, 10) reads positions
  // 3 and 4. A `first` at or past the end gives an empty map.
  last = std::min(last, files.size());
  for (std::size_t i = first; i < last; ++i) {
    if (std::find(paths.begin(), paths.end(), files[i].path) != paths.end()) {
      // One index serves both lists, so the bytes must stand in the manifest's file order.
      found.emplace(files[i].path, bundle.file_bytes()[i]);
    }
  }
  return found;
}

bool revision_descends_from(const RevisionMap& map, std::string_view from,
                            std::string_view candidate) {
  // After the first step this views strings inside `map`, which must stay unchanged during the
  // walk.
  std::optional<std::string_view> at = from;
  // Up to map.size() links, each followed by a comparison: a candidate that is only some listed
  // revision's base (not listed itself) is still reached at the end of the longest chain.
  for (std::size_t links = 0; at && links <= map.size(); ++links) {
    // Compared before the lookup, so `from` matches itself even when unlisted. With c based on b
    // and b on a, the map has 2 entries, and the walk from c compares c, b and a at links 0, 1 and
    // 2.
    if (*at == candidate) return true;
    const auto base = map.find(std::string(*at));
    if (base == map.end() || !base->second) return false;
    at = *base->second;
  }
  return false;
}

std::vector<contracts::ValidatedManifest> accepted_descendant_manifests(
    std::span<const contracts::Revision> revisions, const RevisionMap& map,
    std::string_view candidate, EngineState& engine) {
  std::vector<contracts::ValidatedManifest> found;
  for (const contracts::Revision& revision : revisions) {
    // The state is tested first, so base links are walked for accepted revisions alone. The
    // candidate's own manifest is included when it is listed and accepted.
    if (revision.state != texts::kRevisionAccepted ||
        !revision_descends_from(map, revision.revision_id, candidate)) {
      continue;
    }
    if (auto stored = snapshot_manifest_read(engine, revision.bundle_hash)) {
      found.push_back(std::move(*stored));
    }
  }
  return found;
}

}  // namespace kestrom::core
