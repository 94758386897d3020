// One step of a queued operation: the hosted request that belongs to it, and the check of its
// successful answer with the bookkeeping that answer brings. Every kind of operation is a fixed
// program of requests, one Idempotency-Key each:
//
//   content   POST /uploads, PUT /uploads/{id}/files/{i} per file, POST /uploads/{id}/finalize
//   metadata  PATCH /skills/{skill}
//   delete    POST /skills/{skill}/delete
//   restore   POST /skills/{skill}/restore
//   resolve   POST /skills/{skill}/resolve
//   discard   POST /skills/{skill}/conflicts/{conflict}/discard
//   ack       POST /sync/ack
#pragma once

#include <cstdint>
#include <optional>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/stored/queue.hpp"
#include "kestrom/core/sync/context.hpp"

namespace kestrom::core {

// The request of the operation's current step. RecoveryRequired "queued operation {id} is
// incomplete" when the step has no key or the kind misses a field it needs. Changes nothing.
Result<HostedRequest, SyncError> queue_step_request(const contracts::PendingOperation& operation,
                                                    const std::optional<contracts::Bundle>& bundle);

// The step the operation moves to, when the answer decides it (a content upload skips the files
// the service holds); none when it moves to the next step or completes. Protocol when the answer
// does not fit the operation; the partition (in memory only) changes only after every check of
// the kind passed.
Result<std::optional<std::uint64_t>, SyncError> queue_step_response(
    SyncContext& context, const HostedResponse& response,
    const contracts::PendingOperation& operation, const std::optional<contracts::Bundle>& bundle);

// The step an upload moves to after the answer of its intent or of one of its files: the lowest
// file the service lacks, or the finalize. Protocol when the answer does not fit the operation.
// Changes nothing, so a thread that sends an upload's requests ahead of the drain follows the
// same steps the drain's check of each answer will take.
Result<std::optional<std::uint64_t>, SyncError> queue_upload_step_next(
    const HostedResponse& response, const contracts::PendingOperation& operation,
    const std::optional<contracts::Bundle>& bundle);

// The finalize step of a content upload of `file_count` files.
inline std::uint64_t content_finalize_step(std::size_t file_count) { return file_count + 1; }

}  // namespace kestrom::core
