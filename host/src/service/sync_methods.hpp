// The personal-sync methods of the host, each a function of the sync context and the request's
// params, so that a test drives one over a context of its own. Their arms (sync_*_arms.cpp) take
// the host's context and call them; every one runs under the engine lock.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/wire/metadata.hpp"
#include "kestrom/core/skills/inventory.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/host/host_error.hpp"
#include "service/engine_handlers.hpp"
#include "service/reviews.hpp"

namespace kestrom::host {

using SyncAnswer = Result<contracts::json::Value, HostError>;

// ---- one skill or operation switched in or out of sync here ----
SyncAnswer sync_stop_method(core::SyncContext& sync, const contracts::json::Value& params);
SyncAnswer sync_include_method(core::SyncContext& sync, const contracts::json::Value& params);
SyncAnswer sync_approve_binding_method(core::SyncContext& sync,
                                       const contracts::json::Value& params);
SyncAnswer sync_reconcile_method(core::SyncContext& sync, const contracts::json::Value& params);
SyncAnswer sync_retain_method(core::SyncContext& sync, const contracts::json::Value& params);

// ---- changes queued for one account skill ----

// The account copy's metadata of the skill as this computer last saw it; "unknown cloud skill;
// sync first" when the account copy is not known here.
Result<contracts::Metadata, HostError> cloud_skill_find(core::SyncContext& sync,
                                                        std::string_view skill_id);
SyncAnswer sync_rename_method(core::SyncContext& sync, const contracts::json::Value& params);
SyncAnswer sync_delete_method(core::SyncContext& sync, const contracts::json::Value& params);
SyncAnswer sync_restore_method(core::SyncContext& sync, const contracts::json::Value& params);
SyncAnswer sync_resolve_method(core::SyncContext& sync, const contracts::json::Value& params);
SyncAnswer sync_discard_method(core::SyncContext& sync, const contracts::json::Value& params);

// ---- a synced skill taken off this computer ----

// What the removal acts on: the skill's local id, its folder and its inventory entry when the
// listing has one.
struct RemoveLocalTarget {
  std::string local_id;
  std::filesystem::path folder;
  std::optional<core::ManagedSkill> listed;
};

// Stops syncing the skill here (exclusion "removed", its queued changes blocked
// "removed_locally") and removes its folder through the library's journaled removal; the removed
// copy's id. A failure after the exclusion is written puts the exclusion and the partition back
// as they were.
Result<std::string, core::SyncError> handle_sync_remove_local(core::SyncContext& sync,
                                                              const std::filesystem::path& home,
                                                              std::string_view skill_id,
                                                              const RemoveLocalTarget& target);
// {"removed": folder, "removedId": id}; the folder must lie inside the library home.
SyncAnswer sync_remove_local_method(core::SyncContext& sync, const std::filesystem::path& home,
                                    const contracts::json::Value& params);

// ---- history, conflicts, versions ----
SyncAnswer sync_history_method(core::SyncContext& sync, const contracts::json::Value& params);
SyncAnswer sync_conflicts_method(core::SyncContext& sync, const contracts::json::Value& params);
// A version of the skill by name: "local" for this computer's copy, else a revision id (the last
// downloaded revision is kept on the context and not downloaded again).
Result<contracts::Bundle, HostError> skill_version_bundle(core::SyncContext& sync,
                                                          std::string_view skill_id,
                                                          std::string_view version);
SyncAnswer sync_compare_method(core::SyncContext& sync, const contracts::json::Value& params);
SyncAnswer sync_revision_read_method(core::SyncContext& sync, const contracts::json::Value& params);
SyncAnswer sync_revision_remove_method(core::SyncContext& sync,
                                       const contracts::json::Value& params);

// {"change","fromSize","path","toSize"} for each path whose file differs, in byte order.
contracts::json::Value manifest_changes_json(const contracts::ValidatedManifest& from,
                                             const contracts::ValidatedManifest& to);
// {"executable","path","sha256","size"} per entry, in manifest order.
contracts::json::Value manifest_files_json(const contracts::ValidatedManifest& manifest);

// ---- the reviews of personal sync (sync_review_arms.cpp) ----

// What a review method worked out: the result shown to the person and the review to store.
struct SyncReviewIssue {
  contracts::json::Value result;
  ReviewKind review;
};
Result<SyncReviewIssue, HostError> review_edit_prepare(core::SyncContext& sync,
                                                       const contracts::json::Value& params);
Result<SyncReviewIssue, HostError> review_enroll_prepare(core::SyncContext& sync,
                                                         const std::filesystem::path& home,
                                                         const contracts::json::Value& params);
Result<SyncReviewIssue, HostError> review_conflict_prepare(core::SyncContext& sync,
                                                           const contracts::json::Value& params);
Result<SyncReviewIssue, HostError> review_install_prepare(core::SyncContext& sync,
                                                          const std::filesystem::path& home,
                                                          const contracts::json::Value& params);
Result<SyncReviewIssue, HostError> review_recovery_copy_prepare(
    core::SyncContext& sync, const std::filesystem::path& home,
    const contracts::json::Value& params);
Result<SyncReviewIssue, HostError> review_device_recovery_prepare(
    core::SyncContext& sync, const std::optional<AccountIdentity>& signed_in);
// The window of one file of a stored review, by its kind's naming of the file.
Result<contracts::json::Value, HostError> review_file_read(const ReviewKind& review,
                                                           const contracts::json::Value& params);

// operation.apply of each personal-sync kind.
ArmResult sync_review_apply(ArmContext& context, const contracts::json::Value& params,
                            SyncEditReview& review);
ArmResult sync_review_apply(ArmContext& context, const contracts::json::Value& params,
                            SyncEnrollReview& review);
ArmResult sync_review_apply(ArmContext& context, const contracts::json::Value& params,
                            SyncConflictReview& review);
ArmResult sync_review_apply(ArmContext& context, const contracts::json::Value& params,
                            SyncInstallReview& review);
ArmResult sync_review_apply(ArmContext& context, const contracts::json::Value& params,
                            SyncRecoveryCopyReview& review);
ArmResult sync_review_apply(ArmContext& context, const contracts::json::Value& params,
                            SyncDeviceRecoveryReview& review);

}  // namespace kestrom::host
