// The group write sender: each selected queued write sent step after step with its own key,
// every answer held against what the write asked, and the result recorded in the follow state,
// the group's skill records and the receipts, with a commit after every step.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "groups/sync_pass.hpp"
#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/group_heads.hpp"
#include "kestrom/contracts/stored/group_writes.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// One call makes at most this many step attempts over all its writes.
inline constexpr std::size_t kGroupWriteStepBudget = 2048;

// Sends every queued write of the kinds (for the group, or every group when it is empty) that is
// not blocked, not a follow change (sent by the follows run's own sender), not a move or copy
// (whose answers wait for the skill transfers to record them), not a save or automatic discard of a
// skill stopped here, and that `accept` takes, in queue order. Each step is committed as uncertain
// before its request leaves; an uncertain step's receipt is read first, and a receipt that is not
// this step's blocks the write with "operation_receipt_requires_review" instead of sending it
// again. Stops at the first error that is not the write's own (Unavailable "group write budget"
// past the budget, Paused when the generation moved, the transport's and the checks' errors).
Result<void, SyncError> group_write_send(SyncContext& context, std::string_view group_id,
                                         std::span<const contracts::FollowOperationKind> kinds,
                                         const GroupWriteAccept& accept);

// Removes the queued write, sets its outcome, keeps it among the settled ones; commits.
Result<void, SyncError> group_write_settle(SyncContext& context, std::string_view id,
                                           std::string_view outcome);

// The write is never selected again; its skill asks the person to retain it. An automatic
// discard is settled "automatic_discard_unconfirmed" instead. Commits.
Result<void, SyncError> group_write_block(SyncContext& context, const contracts::GroupWrite& write,
                                          std::string_view code);

// The first queued discard of the skill, made by the person (not automatic), whose body's
// "conflictId" is the JSON string `conflict_id`: its write id. The partition must be loaded.
std::optional<std::string> queued_discard_find(const SyncContext& context,
                                               std::string_view skill_id,
                                               std::string_view conflict_id);

}  // namespace kestrom::core
