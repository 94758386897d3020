// The answers to queued operations that need more than blocking or advancing the operation: a
// conflict kept as a candidate at the end of an upload, an expired upload, a refused automatic
// discard, an accepted upload reconciled with its folder, and an accepted resolve settling the
// upload that caused its conflict.
#pragma once

#include <cstddef>
#include <string_view>

#include "kestrom/contracts/stored/queue.hpp"
#include "kestrom/contracts/wire/cloud_skill.hpp"
#include "kestrom/contracts/wire/remote_error.hpp"
#include "kestrom/contracts/wire/revision.hpp"
#include "kestrom/core/sync/context.hpp"

namespace kestrom::core {

// A revision_conflict or skill_deleted answer to an upload's finalize: the candidate the service
// kept is downloaded, checked against the queued bundle and stored, the skill re-read, and the
// entry blocked with the code. Commits.
Result<void, SyncError> conflict_candidate_keep(SyncContext& context,
                                                const contracts::RemoteError& error,
                                                const contracts::PendingOperation& operation,
                                                std::size_t index);

// An upload_expired answer: the operation gets fresh keys and starts again, at most once per
// drain and three times in 24 hours (then it is blocked "upload_expired"). Commits when it
// changes anything; whether it renewed.
enum class RenewedInDrain : std::uint8_t { No, Yes };
Result<bool, SyncError> upload_renew(SyncContext& context, std::size_t index,
                                     RenewedInDrain& renewed);

// A refusal of a discard the engine queued itself: the entry moves to `retained`, blocked
// "automatic_discard_refused", with the refusal stored under the step's key. Commits.
Result<void, SyncError> automatic_discard_retain(SyncContext& context, std::size_t index,
                                                 std::string_view key,
                                                 const contracts::RemoteError& error);

// After an accepted resolve: the blocked upload whose conflict it resolved leaves the queue and
// its content counts as accepted. Does not commit.
Result<void, SyncError> resolved_conflict_settle(SyncContext& context,
                                                 const contracts::PendingOperation& resolve,
                                                 const contracts::CloudSkill& skill,
                                                 const contracts::Revision& revision);

// After an accepted upload: the mapping takes the new base and hash, and is installed when the
// folder still holds what was sent, pending when it changed meanwhile. Does not commit.
void accepted_content_record(SyncContext& context, std::string_view skill_id,
                             const contracts::Base& base, std::string_view bundle_hash,
                             std::string_view revision_id);

// The refusal's stored form: 409 for base_mismatch, else 0, with the error's JSON as the body.
contracts::StoredResponse refusal_stored(const contracts::RemoteError& error);

}  // namespace kestrom::core
