// The wire side of queued group writes: the request of a write's current step, the paths under
// which the service may have kept its receipt, the check of an upload answer against the save it
// answers, and a refused save turned into the skill's lost save. Pure functions: nothing is sent
// and nothing changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/follow_state.hpp"
#include "kestrom/contracts/stored/group_writes.hpp"
#include "kestrom/contracts/wire/upload.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// A save supersedes at most this many conflicts for its lost save to be kept.
inline constexpr std::size_t kLostSaveMaxCarried = 5;

// The single step of a move, a copy or a delete (any kind but move and copy is taken as a
// delete): POST to the group's moves, its copies, or the skill's delete (an empty skill id without
// one), with the write's stored body; no idempotency key, which the caller adds.
HostedRequest group_transfer_request(const contracts::GroupWrite& write);

// The request of the write's step; RecoveryRequired "queued group write {id} is incomplete"
// when the stored write cannot make it (a save also needs its snapshot bundle).
Result<HostedRequest, SyncError> group_write_request(const contracts::GroupWrite& write,
                                                     const contracts::Bundle* bundle);

// "/api/native/v1" + the path, the path, and the service's own path of a follow, an unfollow or
// a save's first step.
std::vector<std::string> group_write_receipt_paths(const contracts::GroupWrite& write,
                                                   std::string_view path,
                                                   std::string_view account_id,
                                                   std::string_view device_id);

// Protocol "upload status does not match the save" unless the answer is this save's upload.
Result<void, SyncError> save_upload_check(const contracts::Upload& upload,
                                          const contracts::GroupWrite& write,
                                          const contracts::Bundle* bundle);

// The save the group refused with a conflict, as the skill keeps it; none when the write or the
// skill lacks what a lost save needs.
std::optional<contracts::LostSave> lost_save_from_refusal(
    const contracts::GroupWrite& write, const contracts::GroupSkill& skill,
    const std::optional<std::string>& conflict_id);

}  // namespace kestrom::core
