// The signed-in account of the sync context: the host's start-up step, the switch to another
// account (or to none), the check that lets a paused sync resume, and the enrollment of a local
// folder as a new synced skill.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/wire/account.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync/sending.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// The deletion cleanup's starting point for an account (kept by the deletion cleanup); the
// switch ends with it.
class DeletionCleanupCutoff {
 public:
  virtual ~DeletionCleanupCutoff() = default;
  virtual Result<void, SyncError> deletion_cleanup_cutoff_ensure(SyncContext& context) = 0;
};

// Canonical home and the personal store under it; an unreadable group connection registry only
// sets the context's flag.
// UnsafeFilesystem with the system's text when the home cannot be resolved.
Result<void, SyncError> sync_host_start(SyncContext& context, std::string_view home);

// Retires the previous account's group placements, raises the generation, empties the context
// and, for a new identity, settles unfinished installs and loads its partition. Paused is set
// while it runs; once a partition is loaded (for the same identity again too) it becomes whether
// that partition is fenced by a restored hub history or has its authorization stopped. Signed
// out, it stays set. AccountMismatch for identifiers that are not UUIDs. `cutoff` may be null
// while the deletion cleanup is not built in.
Result<void, SyncError> sync_account_switch(SyncContext& context,
                                            const std::optional<contracts::Account>& identity,
                                            DeletionCleanupCutoff* cutoff);

// How a sign-in was taken up by sync_account_attach.
enum class AccountAttachment : std::uint8_t {
  Attached,
  // The account's stored sync state belongs to another device of it: the context stays signed
  // out until device recovery carries that state over.
  DeviceRecoveryRequired,
};

// sync_account_switch for the host's account check, which also tells a sign-in as a new device
// of an account whose sync state is stored here for an earlier device (same issuer and account,
// another device) from a refused identity, and keeps the context's device-recovery flag and
// pending identity: set for that sign-in, cleared by any attach that succeeds (a detach too).
// Other failures leave them as they were.
Result<AccountAttachment, SyncError> sync_account_attach(
    SyncContext& context, const std::optional<contracts::Account>& identity,
    DeletionCleanupCutoff* cutoff);

// Clears the paused flag when nothing blocks sync.
Result<void, SyncError> sync_resume_check(SyncContext& context);

// The review of a local skill's first upload (sync_upload_review_create), its bundle's snapshot
// written ahead for the apply, which then only has to flush it (together with every other one
// written since the last flush) and commit its row. A write ahead that fails leaves the store to
// the apply.
Result<SyncUploadReview, SyncError> sync_enrollment_review_create(
    SyncContext& context, std::string_view local_id, const contracts::Metadata& metadata);

// Makes the reviewed folder a new synced skill and queues its first upload; the new skill id.
Result<std::string, SyncError> sync_enrollment_apply(SyncContext& context,
                                                     const SyncUploadReview& review);

}  // namespace kestrom::core
