// A recovery copy: the bytes of a queued or retained change installed into a vacant folder as a
// new skill of the account.
// Durability:
//   1. The review writes nothing.
//   2. The new mapping, with the install's intent as its pending apply, is committed before the
//      install runs: a stop during the install leaves the intent, which the next load settles
//      by the install's own state (removed, recovery required, or adopted).
//   3. After the install the copy is adopted (bound, queued as a new skill) and committed.
#include <string>

#include "kestrom/contracts/manifest.hpp"
#include "kestrom/contracts/skill_checks.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/install.hpp"
#include "kestrom/core/install/session.hpp"
#include "kestrom/core/snapshots.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/sync/retained.hpp"
#include "kestrom/platform/entry.hpp"
#include "sync/begin.hpp"
#include "sync/failures.hpp"
#include "sync/guards.hpp"
#include "sync/library_lookups.hpp"
#include "sync/sync_internal.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;

namespace {

SyncError copy_destination_taken() {
  return SyncError::local_conflict(std::string(texts::kDestinationNoLongerVacant));
}

// The install, with the context's step hook when one is set (tests spread the steps out).
Result<InstallOutcome, LibraryError> copy_install_run(SyncContext& context,
                                                      const std::string& review_id) {
  if (!context.install_hook) return review_apply(context.engine, review_id);
  KESTROM_TRY_ASSIGN(auto session, detail::InstallSession::open(context.engine));
  session->hook_set(context.install_hook);
  return session->review_apply(review_id);
}

}  // namespace

Result<RecoveryCopyReview, SyncError> recovery_copy_review(SyncContext& context,
                                                           std::string_view operation_id,
                                                           const std::filesystem::path& root,
                                                           std::string_view name,
                                                           contracts::Metadata metadata) {
  KESTROM_TRY(sync_begin(context));
  KESTROM_TRY(require_no_pending_operations(context));
  if (auto valid = contracts::metadata_validate(metadata); !valid) {
    return unexpected(SyncError::protocol(std::move(valid).error()));
  }
  const auto operation = pending_operation_find(context, operation_id);
  if (!operation || !operation->bundle_hash) {
    return unexpected(SyncError::recovery_required(std::string(texts::kNoBytesForOperation)));
  }
  auto bundle = snapshot_load(context.engine, *operation->bundle_hash);
  if (!bundle) return unexpected(recovery_error_from_library(bundle.error()));
  KESTROM_TRY(validate_destination_name(name));
  KESTROM_TRY_ASSIGN(const platform::RootHandle opened, library_root_check(context.engine, root));
  auto entry = platform::entry_identity(opened, name);
  if (!entry) return unexpected(sync_error_from_platform(entry.error()));
  if (*entry) return unexpected(SyncError::local_conflict(texts::not_vacant(name)));
  KESTROM_TRY_ASSIGN(const auto recorded, skill_local_id_by_path(context.engine, root, name));
  if (recorded) return unexpected(SyncError::local_conflict(texts::not_vacant(name)));
  metadata.provenance.copied_from_skill_id = operation->skill_id;
  KESTROM_TRY_ASSIGN(contracts::Account identity, signed_in_identity(context));
  return RecoveryCopyReview{std::string(operation_id), std::move(*bundle),  root,
                            std::string(name),         std::move(metadata), std::move(identity)};
}

Result<std::string, SyncError> recovery_copy_apply(SyncContext& context,
                                                   const RecoveryCopyReview& review) {
  KESTROM_TRY(sync_begin(context));
  const auto operation = pending_operation_find(context, review.operation_id);
  const std::string digest = contracts::manifest_digest(review.bundle.manifest());
  if (!context.identity || context.identity->account_id != review.identity.account_id ||
      context.identity->device_id != review.identity.device_id || !operation ||
      operation->bundle_hash != digest) {
    return unexpected(SyncError::account_mismatch());
  }
  KESTROM_TRY(require_no_pending_operations(context));
  KESTROM_TRY_ASSIGN(const auto recorded,
                     skill_local_id_by_path(context.engine, review.root, review.name));
  if (recorded) return unexpected(copy_destination_taken());
  KESTROM_TRY_ASSIGN(const std::string root_text, path_to_text(review.root));
  KESTROM_TRY_ASSIGN(const InstallReview install,
                     sync_review_create(context.engine, review.bundle, root_text, review.name));
  if (install.prior) return unexpected(copy_destination_taken());

  const std::string skill_id = contracts::new_random_id(context.random);
  KESTROM_TRY_ASSIGN(contracts::Partition * partition, loaded_partition(context));
  contracts::SkillState state;
  state.cloud_id = skill_id;
  state.enabled = true;
  state.status = contracts::SkillStatus::Pending;
  state.local_hash = digest;
  state.pending_apply =
      contracts::PendingApply{install.review_id, std::nullopt,    digest,      root_text,
                              review.name,       review.metadata, std::nullopt};
  partition->mappings.insert_or_assign(skill_id, state);
  KESTROM_TRY(sync_commit(context));

  if (auto applied = copy_install_run(context, install.review_id); !applied) {
    // The settle step decides the new mapping by the install's own state, and commits.
    KESTROM_TRY_ASSIGN(const contracts::Account account, signed_in_identity(context));
    KESTROM_TRY_ASSIGN(
        context.partition,
        partition_load_or_new(context.engine, context.issuer, account, PartitionStoreDocuments{}));
    KESTROM_TRY(pending_applies_recover(context));
    return as_sync_failure(std::move(applied));
  }
  KESTROM_TRY(pending_copy_finish(context, skill_id, *state.pending_apply));
  KESTROM_TRY(sync_commit(context));
  return skill_id;
}

}  // namespace kestrom::core
