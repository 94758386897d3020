// The selection rules of the outgoing change queue: which operations a drain takes up and in
// which order, which the sync run retries, which side records go once their operation is gone,
// and which operations one skill's steps look at. Pure: none sends, fails or keeps state; the
// prune rules change only the map they are given, and every id returned is a copy the caller
// looks up again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/stored/partition.hpp"
#include "kestrom/contracts/stored/queue.hpp"
#include "kestrom/contracts/wire/conflict.hpp"
#include "kestrom/core/sync/sending.hpp"

namespace kestrom::core {

using ListedIds = std::unordered_set<std::string>;

// ---- the two drains
// Unblocked operations of the given skills, queue order; an empty set takes nothing.
std::vector<std::string> drain_ids_for_skills(std::span<const contracts::PendingOperation> queue,
                                              const SkillIdSet& skills);
// Unblocked automatic discards of the given skills not listed yet.
std::vector<std::string> drain_automatic_discards_for_skills(
    std::span<const contracts::PendingOperation> queue, const SkillIdSet& skills,
    const ListedIds& listed);
// Unblocked operations without a skill or of a skill outside the set (acknowledgements only
// under that flag).
std::vector<std::string> drain_ids_except_skills(std::span<const contracts::PendingOperation> queue,
                                                 QueueSelection::Kinds kinds,
                                                 const SkillIdSet& skills);
// Unblocked automatic discards outside the set not listed yet; none under acknowledgements only.
std::vector<std::string> drain_automatic_discards_except_skills(
    std::span<const contracts::PendingOperation> queue, QueueSelection::Kinds kinds,
    const SkillIdSet& skills, const ListedIds& listed);

// The conflict a stored 409 "revision_conflict" answer to the operation's current step names;
// none when its candidate is not the operation's own revision.
struct RevisionConflictDetails {
  std::string conflict_id;
  std::string candidate_revision_id;
};
std::optional<RevisionConflictDetails> revision_conflict_details(
    const std::map<std::string, contracts::StoredResponse>& receipts,
    const contracts::PendingOperation& operation);

// Positions in `retained`, ascending, of the content uploads a confirmed user discard settles.
std::vector<std::size_t> discarded_conflict_positions(
    std::span<const contracts::PendingOperation> retained,
    const contracts::PendingOperation& discard, const contracts::Conflict& conflict,
    const std::map<std::string, contracts::StoredResponse>& receipts);

// ---- queue upkeep; each prune reports whether it removed anything
bool upload_renewals_prune(std::map<std::string, contracts::StoredUploadRenewals>& renewals,
                           std::span<const contracts::PendingOperation> queue);
std::vector<std::string> expired_upload_ids(std::span<const contracts::PendingOperation> queue);
bool refused_grants_prune(std::map<std::string, std::string>& refused,
                          std::span<const contracts::PendingOperation> queue);
std::vector<std::string> forbidden_retry_ids(std::span<const contracts::PendingOperation> queue,
                                             const std::map<std::string, std::string>& refused,
                                             std::string_view current_grant);
// Every stored answer whose key no queued or retained operation holds.
bool receipts_prune(std::map<std::string, contracts::StoredResponse>& receipts,
                    std::span<const contracts::PendingOperation> queue,
                    std::span<const contracts::PendingOperation> retained);
std::size_t unreferenced_receipts_count(
    const std::map<std::string, contracts::StoredResponse>& receipts,
    std::span<const contracts::PendingOperation> queue,
    std::span<const contracts::PendingOperation> retained);
bool quota_refusals_prune(std::map<std::string, std::int64_t>& refusals,
                          std::span<const contracts::PendingOperation> queue);

// ---- one skill
std::vector<std::string> queued_bundle_hashes_of_skill(
    std::span<const contracts::PendingOperation> queue, std::string_view skill_id);
// Content uploads the service refused for their content.
bool content_upload_refused(const contracts::PendingOperation& operation);
std::vector<contracts::PendingOperation> content_refusals_of_skill(
    std::span<const contracts::PendingOperation> queue, std::string_view skill_id);
std::vector<const contracts::PendingOperation*> operations_of_skill(
    std::span<const contracts::PendingOperation> queue,
    std::span<const contracts::PendingOperation> retained, std::string_view skill_id);

// The stored bundles of the present hashes that still match them, in input order.
std::vector<contracts::Bundle> verified_manifests(
    EngineState& engine, std::span<const std::optional<std::string>> hashes);
// The same, led by a bundle the caller holds.
std::vector<contracts::Bundle> verified_manifests(EngineState& engine,
                                                  const contracts::Bundle* held,
                                                  std::span<const std::string> hashes);

}  // namespace kestrom::core
