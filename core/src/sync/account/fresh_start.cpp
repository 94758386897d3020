// The fresh start of the local setup: everything this computer's engine keeps about its library
// and sync connection is forgotten, while the skill files on disk stay where they are.
// Durability:
//   1. Every check runs first, ending with the fingerprint of the 22 tables; a refusal changes
//      nothing.
//   2. The whole state database is backed up (copied, verified and flushed) before any row goes.
//   3. The 22 tables are emptied in one transaction: a stop or a failure leaves all rows or none.
#include <string>

#include "kestrom/core/state.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/whole_setup.hpp"
#include "kestrom/core/sync/reset.hpp"
#include "sync/sync_internal.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {

namespace texts = sync_texts;

Result<ResetReview, SyncError> fresh_start_review(SyncContext& context, std::string_view issuer) {
  if (issuer.starts_with(texts::kSshIssuerPrefix)) {
    return unexpected(SyncError::recovery_required(std::string(texts::kFreshPinnedHub)));
  }
  KESTROM_TRY_ASSIGN(const std::optional<std::string> document,
                     reset_connection_check(context, issuer, ResetScope::WithSynced));
  ResetReview review;
  KESTROM_TRY_ASSIGN(
      std::tie(review.set_aside, review.kept_at),
      reset_retained_list(context, document, issuer, context.engine.path() / kResetBackupsFolder));
  if (document) {
    KESTROM_TRY_ASSIGN(const contracts::Partition partition,
                       partition_bounds_check(*document, issuer, std::nullopt));
    review.account = partition.account;
  }
  StateStore& store = context.engine.store();
  for (const auto& [table, condition] : texts::kLocalWorkTables) {
    auto count = state_table_row_count(store, table, condition);
    if (!count) return as_sync_failure(std::move(count));
    if (*count != 0) {
      return unexpected(SyncError::recovery_required(std::string(texts::kFreshLocalWorkWaits)));
    }
  }
  auto fingerprint = state_tables_fingerprint(store, texts::kLocalSetupTables);
  if (!fingerprint) return as_sync_failure(std::move(fingerprint));
  review.fingerprint = std::move(*fingerprint);
  return review;
}

Result<std::filesystem::path, SyncError> fresh_start_apply(SyncContext& context,
                                                           std::string_view issuer,
                                                           std::string_view fingerprint) {
  KESTROM_TRY_ASSIGN(const ResetReview review, fresh_start_review(context, issuer));
  if (review.fingerprint != fingerprint) {
    return unexpected(SyncError::local_conflict(std::string(texts::kFreshSetupChanged)));
  }
  StateStore& store = context.engine.store();
  auto backup = state_store_backup(store, context.engine.path() / kStateDatabaseFile,
                                   kResetBackupsFolder, kResetBackupStem);
  if (!backup) return as_sync_failure(std::move(backup));
  if (auto cleared = state_tables_clear(store, texts::kLocalSetupTables); !cleared) {
    return as_sync_failure(std::move(cleared));
  }
  return std::move(*backup);
}

Result<ResetReview, SyncError> host_fresh_review(SyncContext& context) {
  return fresh_start_review(context, context.issuer);
}

Result<std::filesystem::path, SyncError> host_fresh_start(SyncContext& context,
                                                          std::string_view fingerprint) {
  if (context.identity) return unexpected(SyncError::busy());
  KESTROM_TRY_ASSIGN(std::filesystem::path backup,
                     fresh_start_apply(context, context.issuer, fingerprint));
  context.generation->fetch_add(1);
  return backup;
}

bool remove_deleted_preference_read(SyncContext& context) {
  return remove_deleted_setting(context.engine);
}

bool remove_deleted_setting(EngineState& engine) {
  // The preference as the person set it, for reporting. The deletion cleanup reads it through
  // setting_remove_deleted_from_computers, which takes a damaged value as false, not true.
  auto value = setting_get(engine, kSettingRemoveDeletedFromComputers);
  if (!value || !*value || !(*value)->is_bool()) return true;
  return (*value)->as_bool();
}

}  // namespace kestrom::core
