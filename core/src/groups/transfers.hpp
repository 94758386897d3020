// The account's transfer list: the skills moved from the personal library into a group, read
// page by page from the stored cursor into the follow state, and the settling of each one on this
// computer ("adopted" or "keptHere").
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/partition.hpp"
#include "kestrom/contracts/stored/transfers.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// One page asks for this many transfers; the follow state records at most this many.
inline constexpr std::size_t kTransferPageLimit = 100;
inline constexpr std::size_t kTransfersLimit = 1000;

// Reads from `transferAfter` on while the run's page budget lasts, records what concerns this
// computer and commits after each page; true only when the end of the list was reached. A
// failure other than the run-ending kinds is recorded as `transferFailure` and gives false.
Result<bool, SyncError> transfers_fetch(SyncContext& context);

// Items valid and rising past the cursor ("transfer page order"), their count and `nextAfter`
// as the limit allows ("transfer page").
Result<void, SyncError> transfer_page_check(const contracts::SkillTransferPage& page,
                                            const std::optional<std::string>& after,
                                            std::size_t limit);

// Records the transfer when it concerns this computer (a move queued or settled here, or a
// mapping of its source skill); false only when the map stays full after settled entries behind
// the cursor were dropped.
bool transfer_record(SyncContext& context, const contracts::SkillTransfer& transfer);

// Settles the transfer as "keptHere" with the reason; does not commit.
void transfer_keep_here(SyncContext& context, std::string_view group_skill_id,
                        std::string_view reason);

// Settles the transfer as "adopted": the source skill leaves the personal mappings and the group
// gets the skill, placed in the group's own folder. Protocol "followed group" when the group is
// not followed here or has no folder yet.
Result<void, SyncError> transfer_adopt(contracts::Partition& partition, std::string_view group_id,
                                       std::int64_t follow_generation,
                                       const contracts::SkillTransfer& transfer,
                                       const contracts::GroupHead& head,
                                       const std::filesystem::path& source_folder);

// The next read starts at the beginning of the list.
void transfer_cursor_reset(SyncContext& context);

// Drops "adopted" entries, and "keptHere" entries whose source skill is no longer mapped here,
// that the cursor has passed: nothing asks for them again. A kept copy whose skill is still
// mapped stays recorded, so deletion cleanup keeps leaving it alone.
void settled_transfers_prune(contracts::Partition& partition);

// The engine's transfer list for the sync run's seam.
TransferList& engine_transfer_list();

}  // namespace kestrom::core
