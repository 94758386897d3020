// The records of the local changes sync sends: a skill's content stored and queued, and one
// non-content change built for its caller to queue. Both fill every identifier the service will
// see (idempotency keys, upload and revision ids) with fresh random UUIDs when they are made,
// so every retry of a step reuses them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/stored/queue.hpp"
#include "kestrom/core/sync.hpp"
#include "kestrom/core/sync/context.hpp"

namespace kestrom::core {

// Stores the bundle in the snapshot store, then appends its content change (file count plus two
// keys, `id` the last key) to the loaded partition's queue. Does not commit. A failure of the
// store queues nothing.
Result<void, SyncError> bundle_snapshot_save(SyncContext& context, std::string_view skill_id,
                                             const contracts::Bundle& bundle,
                                             const std::optional<contracts::Base>& base,
                                             const contracts::Metadata& metadata);
// The content change of a bundle its caller has stored (or stores in the transaction the commit
// joins, its folder durable before that commit), appended as bundle_snapshot_save appends it.
// Does not commit.
Result<void, SyncError> stored_bundle_upload_queue(SyncContext& context, std::string_view skill_id,
                                                   const contracts::Bundle& bundle,
                                                   const std::optional<contracts::Base>& base,
                                                   const contracts::Metadata& metadata);

// One change of `kind` with one key (its `id`), and a revision id for restore and resolve.
// Protocol with the validator's message for invalid metadata, Protocol "invalid reference" for a
// reference that is not a canonical UUID.
Result<contracts::PendingOperation, SyncError> operation_new(
    contracts::OperationKind kind, std::string_view skill_id, const contracts::Base& base,
    const std::optional<contracts::Metadata>& metadata, const std::optional<std::string>& reference,
    contracts::RandomSource& random);

// operation_new, appended to the loaded partition's queue and committed; the new `id`.
Result<std::string, SyncError> pending_operation_enqueue(
    SyncContext& context, contracts::OperationKind kind, std::string_view skill_id,
    const contracts::Base& base, const std::optional<contracts::Metadata>& metadata,
    const std::optional<std::string>& reference);

}  // namespace kestrom::core
