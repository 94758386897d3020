// The bounds and invariants of the follow state that every stored partition document must keep
// when it is read back, and the small operations that keep them: settling a write keeps the
// newest 200, and stored receipts no write can still need are dropped.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/follow_state.hpp"
#include "kestrom/contracts/stored/group_writes.hpp"

namespace kestrom::contracts {

inline constexpr std::size_t kFollowQueueMax = 1000;
inline constexpr std::size_t kFollowSettledMax = 200;
inline constexpr std::size_t kFollowRetainedMax = 1000;
inline constexpr std::size_t kFollowTransfersMax = 1000;
inline constexpr std::size_t kFollowAdoptionFailuresMax = 1000;
// Settled writes whose receipts are kept, newest first.
inline constexpr std::size_t kFollowReceiptSettledKept = 50;

// The follow-state half of the load check, in order: sizes, groups with their skills (placement,
// then merge state), retained writes, queued writes, transfers. The first failure gives the whole
// text of the recovery-required error: "followed group state: {what}" ("exceeds its bounds",
// "group", "skill placement", "skill merge", "retained write", "duplicate write", "transfers",
// "transfer"), or the failing write's own "queued group write {id} cannot be read".
Result<void, std::string> follow_state_bounds_check(const FollowState& follows);

// `transferAfter` absent or a canonical positive integer, at most 1,000 transfers and adoption
// failures ("...: transfers"), each transfer keyed by its group skill id and sound ("...:
// transfer").
Result<void, std::string> transfers_bounds_check(const FollowState& follows);

// Appends a finished write to `settled` and drops the oldest beyond the newest 200.
void follow_settled_push(FollowState& follows, GroupWrite write);

// Takes the queued write with this id out of the queue, no longer uncertain; none when no queued
// write has it.
std::optional<GroupWrite> follow_queue_take_settling(FollowState& follows, std::string_view id);

// Keeps the receipts of every queued and retained write and of the 50 newest settled writes.
void follow_receipts_prune(FollowState& follows);

// A group record with only its id: empty name and visibility, version 0, nothing else.
FollowedGroup followed_group_new(std::string_view group_id);

}  // namespace kestrom::contracts
