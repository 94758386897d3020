// The selection rules the steps of a sync run apply to the loaded partition: which account skills
// are still to come here, which skills and groups have newly removed revisions, which side records
// are dropped, which mappings an operation on one local skill concerns, which followed groups and
// group skills the cycle looks at, and which files of a bundle a receive step writes.
//
// Each is a pure function of the partition and a few caller values: no state, no request, no
// failure; accepted_descendant_manifests alone reads, from the snapshot store. Every rule over a
// map answers in key order (byte order of the keys).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/predicates.hpp"
#include "kestrom/contracts/stored/follow_state.hpp"
#include "kestrom/contracts/stored/partition.hpp"
#include "kestrom/contracts/wire/revision.hpp"

namespace kestrom::core {

class EngineState;

using SkillIdList = std::vector<std::string>;

// Active account skills nothing here claims yet: not mapped, not excluded, no pending group work
// or transfer, no queued operation, no retained operation with a bundle.
std::vector<contracts::CloudSkill> available_account_skills(const contracts::Partition& partition,
                                                            const std::set<std::string>& excluded);
// The available skills without a recorded receive issue.
SkillIdList receivable_skill_ids(const contracts::Partition& partition,
                                 const std::set<std::string>& excluded);
// Keeps a receive issue only while its skill is in `available`.
void receive_issues_prune(std::map<std::string, contracts::ReceiveIssue>& issues,
                          std::span<const contracts::CloudSkill> available);

// (id, count) of skills and groups whose removed-revision count grew past the handled one.
std::vector<std::pair<std::string, std::int64_t>> removed_revision_candidates(
    const std::map<std::string, contracts::CloudSkill>& cloud,
    const contracts::RemovalState& removals);
std::vector<std::pair<std::string, std::int64_t>> removed_group_candidates(
    const contracts::RemovalState& removals);
// Drops the counts of groups no longer followed, then the handled counts of anything gone.
void removal_groups_prune(contracts::RemovalState& removals, const contracts::FollowState& follows);
void removal_seen_prune(contracts::RemovalState& removals,
                        const std::map<std::string, contracts::CloudSkill>& cloud);

std::vector<std::pair<std::string, contracts::PendingApply>> pending_applies(
    const std::map<std::string, contracts::SkillState>& mappings);
// Stopped, never-uploaded mappings of the local skill that nothing else refers to.
SkillIdList idle_stopped_mappings_of_local(const contracts::Partition& partition,
                                           std::string_view local_id);
// The bindings of installed, enabled, settled mappings of the listed local skills.
std::vector<contracts::LocalBinding> installed_bindings_of_locals(
    const contracts::Partition* partition, std::span<const std::string> local_ids);

SkillIdList hinted_granted_groups(const contracts::FollowState& follows);
std::map<std::string, std::string> lost_save_conflicts(const contracts::FollowedGroup& group);
std::vector<std::pair<std::string, contracts::GroupSkill>> excluded_group_skills(
    const contracts::FollowedGroup& group, std::string_view group_id,
    const contracts::ExclusionSets& exclusions);

// Each listed revision id to its base revision id, as a skill's revision listing gives them.
using RevisionMap = std::unordered_map<std::string, std::optional<std::string>>;

// Whether `candidate` is `from` itself or is reached from it by following base links through the
// map. The walk takes at most as many links as the map has entries, so a loop in it ends.
bool revision_descends_from(const RevisionMap& map, std::string_view from,
                            std::string_view candidate);

// The stored manifests of the "accepted" revisions from which `candidate` is reached, in list
// order. A revision whose manifest is not stored, or does not check, is left out unreported: it
// only means one fewer account version to compare with.
std::vector<contracts::ValidatedManifest> accepted_descendant_manifests(
    std::span<const contracts::Revision> revisions, const RevisionMap& map,
    std::string_view candidate, EngineState& engine);

// Path to bytes of the files at positions [first, last) whose path is listed.
std::map<std::string, std::string> named_bundle_files(const contracts::Bundle& bundle,
                                                      std::size_t first, std::size_t last,
                                                      std::span<const std::string> paths);

}  // namespace kestrom::core
