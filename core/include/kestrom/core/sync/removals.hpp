// Revisions removed on the service, brought to this computer: their lists paged and recorded,
// the local bytes they free pruned safely, one revision of a personal skill removed on request,
// and a skill's removed revisions listed for its history.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/wire/remote_error.hpp"
#include "kestrom/contracts/wire/removed.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// ---- pruning ----

// Frees the bytes of the partition's pending removed bundles that nothing here still refers to;
// reports nothing (a hash that cannot go yet stays pending). The caller commits the partition.
void removal_prune_pass(SyncContext& context);
// Releases retained recovery copies whose content is exactly the bundle's.
Result<void, LibraryError> retained_copies_release(SyncContext& context,
                                                   std::string_view bundle_hash);
// Something other than `account_id`'s partition refers to the bundle.
Result<bool, LibraryError> bundle_in_use_check(SyncContext& context, std::string_view bundle_hash,
                                               std::string_view account_id);
// Deletes the snapshot's row, then moves its folder away.
Result<void, LibraryError> snapshot_prune(SyncContext& context, std::string_view bundle_hash);
// Empties "removed-versions" and removes it.
Result<void, LibraryError> removed_versions_prune(SyncContext& context);
// Moves the entry at `path` (relative to the engine state directory; `parent` held it) into
// "removed-versions" under a fresh name, durably.
Result<void, LibraryError> removed_version_put(SyncContext& context, std::string_view path,
                                               std::string_view parent);

// ---- removed revisions ----

// Every page of a removed-revisions list, in service order (at most 100 pages).
Result<std::vector<contracts::RemovedRevision>, SyncError> removed_list_fetch(
    SyncContext& context, std::string_view path);
// The removal step of the sync cycle; commits when it changed anything.
Result<void, SyncError> removal_pass(SyncContext& context);
// Records the list's bundle hashes for pruning; false when `pending` stayed full.
bool removed_revisions_record(SyncContext& context,
                              const std::vector<contracts::RemovedRevision>& removed);
// POSTs a removal with a fresh Idempotency-Key and gives the 200 reply.
Result<contracts::json::Value, SyncError> removal_request_post(SyncContext& context,
                                                               std::string_view path,
                                                               const contracts::json::Value& body);
Result<std::vector<contracts::RemovedRevision>, SyncError> removal_reply_check(
    const contracts::json::Value& reply, std::string_view skill_id);
// Removes one revision of a personal skill for good: {"removed": [...], "removedRevisions": n}.
Result<contracts::json::Value, SyncError> revision_remove(SyncContext& context,
                                                          std::string_view skill_id,
                                                          std::string_view revision_id);
// A skill's removed revisions, oldest first; no request when the service announced none.
Result<std::vector<contracts::RemovedRevision>, SyncError> removed_revisions_list(
    SyncContext& context, std::string_view skill_id);
// Parks the queued restore at `index` whose target revision was removed.
Result<void, SyncError> revision_removed_apply(SyncContext& context, std::size_t index,
                                               std::string_view receipt_key,
                                               const contracts::RemoteError& refusal);

}  // namespace kestrom::core
