// Changes kept out of the outgoing queue: a blocked change set aside so the rest can go on, the
// fresh-start marking of unsent changes, and the settling of an upload whose outcome was unknown.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/queue.hpp"
#include "kestrom/contracts/wire/account.hpp"
#include "kestrom/contracts/wire/metadata.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// How a fresh start marks one unsent change.
enum class FreshStartKeep : std::uint8_t { DontSend, KeptCopy };

// A copy of the first queued operation with that id, else of the first retained one. Requires a
// loaded partition.
std::optional<contracts::PendingOperation> pending_operation_find(const SyncContext& context,
                                                                  std::string_view operation_id);

// Moves a blocked queued operation to the end of the retained list with the reason, and stops
// its skill on this computer. RecoveryRequired when no blocked queued operation has that id.
Result<void, SyncError> blocked_operation_retain(SyncContext& context,
                                                 std::string_view operation_id,
                                                 std::string_view reason);
Result<void, SyncError> operation_retain_by_user(SyncContext& context,
                                                 std::string_view operation_id);

// Marks an unsent change for a fresh start: a queued one is retained as a blocked one would be;
// a retained one takes the mark unless it is settled already (then nothing changes).
Result<void, SyncError> fresh_start_operation_keep(SyncContext& context,
                                                   std::string_view operation_id,
                                                   FreshStartKeep keep);

// Settles a queued content upload as sent when the service holds exactly that revision,
// accepted, from this account; the operation moves to the retained list as verified.
Result<void, SyncError> content_operation_reconcile(SyncContext& context,
                                                    std::string_view operation_id);

// A queued or retained change's bytes installed into a vacant folder of a library root as a
// new skill of the account: reviewed first (nothing written), then applied.
struct RecoveryCopyReview {
  std::string operation_id;
  contracts::Bundle bundle;
  std::filesystem::path root;
  std::string name;
  contracts::Metadata metadata;  // its provenance names the skill copied from
  contracts::Account identity;
};

// RecoveryRequired "no bytes for that operation" for an operation without a bundle;
// LocalConflict "{name} is not vacant" when the destination is taken.
Result<RecoveryCopyReview, SyncError> recovery_copy_review(SyncContext& context,
                                                           std::string_view operation_id,
                                                           const std::filesystem::path& root,
                                                           std::string_view name,
                                                           contracts::Metadata metadata);

// Installs the reviewed copy and queues it for upload; the new skill's id. AccountMismatch when
// the review was made for another account, device or content.
Result<std::string, SyncError> recovery_copy_apply(SyncContext& context,
                                                   const RecoveryCopyReview& review);

}  // namespace kestrom::core
