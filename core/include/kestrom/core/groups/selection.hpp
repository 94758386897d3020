// Which records of the follow state a group step takes up, and the checks of group identifiers
// coming in from outside. Pure rules over the loaded follow state: durable once the caller
// commits the partition.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/partition.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// The settled writes whose receipts stay: the newest this many.
inline constexpr std::size_t kReceiptSettledWrites = 50;

// A canonical lower-case UUID, unchanged; Protocol "invalid group" otherwise.
Result<std::string, SyncError> group_id_parse(std::string_view group_id);
// Two canonical UUIDs that differ; Protocol "invalid group or collection" otherwise.
Result<std::pair<std::string, std::string>, SyncError> group_collection_ids_check(
    std::string_view group_id, std::string_view collection_id);

// Drops every receipt that no queued write, none of the 50 newest settled writes and no retained
// write lists among its keys.
void follow_receipts_prune(contracts::FollowState& follow);

// Takes out of the queue, in queue order, the ended group's saves and superseding discards made
// under a follow-generation authority that are not uncertain; each is settled "follow_ended" and
// handed back. Every other write keeps its place.
std::vector<contracts::GroupWrite> follow_ended_writes(contracts::FollowState& follow,
                                                       std::string_view group_id);

}  // namespace kestrom::core
