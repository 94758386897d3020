// The partition store: one `sync_partitions` row per account holding its `Partition` document as
// a blob, and verbatim copies in `sync_archives`.
//
// A journaled save (`partition_save`) writes nothing itself. Its undo puts the stored document
// back only while the row still holds exactly the document that the forward statement wrote: a
// sync commit made after the change must survive the change's undo, so an undo that finds another
// document refuses, and the journal's undo stops there with the row left as it is.
#include "sync/partition_store.hpp"

#include <fmt/format.h>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/random.hpp"
#include "kestrom/contracts/stored/partition.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/journal.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/sync/rows.hpp"
#include "state/texts.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {
namespace json = contracts::json;
namespace texts = sync_texts;

namespace {

// A row that already holds these exact bytes is left as it is: rewriting it would change nothing
// but the time, and would still cost a write and a flush of the whole document. The comparison
// is with the row itself, not with a copy the caller remembers: the row has other writers (the
// journaled saves and their undo, device recovery, exclusions, the archive that removes it), so
// only the stored bytes can tell that a write would change nothing. (sync_commit leaves the
// statement out only where the store's write mark proves that no row changed since its own last
// write of the same bytes.)
constexpr std::string_view kUpsertPartition =
    "INSERT INTO sync_partitions (account_id, device_id, issuer, document, updated_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5)\n"
    "ON CONFLICT (account_id) DO UPDATE SET device_id = excluded.device_id, issuer = "
    "excluded.issuer,\n"
    "document = excluded.document, updated_at = excluded.updated_at\n"
    "WHERE document IS NOT excluded.document OR device_id IS NOT excluded.device_id OR issuer IS "
    "NOT excluded.issuer";
constexpr std::string_view kSaveDocument =
    "UPDATE sync_partitions SET document = CAST(?2 AS BLOB), updated_at = ?3 WHERE account_id = ?1";
// ?4: the document the forward statement wrote.
constexpr std::string_view kUndoDocument =
    "UPDATE sync_partitions SET document = CAST(?2 AS BLOB), updated_at = ?3 WHERE account_id = ?1 "
    "AND document = CAST(?4 AS BLOB)";
// Fails the undo with its message when the statement before it changed no row.
std::string refuse_unchanged_statement() {
  return fmt::format("SELECT {}(?1) WHERE changes() = 0", kSqlRefuseFunction);
}
constexpr std::string_view kInsertArchive =
    "INSERT INTO sync_archives (archive_id, account_id, document, archived_at) VALUES (?1, ?2, "
    "?3, ?4)";
constexpr std::string_view kIssuerDocuments =
    "SELECT document FROM sync_partitions WHERE issuer = ?1";
constexpr std::string_view kOtherAccountsDocuments =
    "SELECT document FROM sync_partitions WHERE account_id <> ?1";

}  // namespace

namespace detail {

Result<void, SyncError> partition_bounds_of_write(const PartitionBytes& partition) {
  if (partition.document.size() > kPartitionDocumentMaxBytes ||
      partition.queue_entries > kPartitionQueueMaxEntries) {
    return unexpected(SyncError::recovery_required(std::string(texts::kSyncStateExceedsBounds)));
  }
  return {};
}

Result<void, SyncError> partition_upsert_bytes(StateStore& store, const PartitionBytes& partition) {
  KESTROM_TRY(partition_bounds_of_write(partition));
  const std::int64_t now = store.now_seconds();
  KESTROM_TRY(
      store.execute(kUpsertPartition, {partition.account_id, partition.device_id, partition.issuer,
                                       SqlValue::blob(std::string(partition.document)), now}));
  return {};
}

Result<PartitionSqlStep, SyncError> partition_save_bytes(StateStore& store,
                                                         const PartitionBytes& partition) {
  // The bounds come before the row is read: an oversized document is refused as such even for an
  // account that has no row.
  KESTROM_TRY(partition_bounds_of_write(partition));
  KESTROM_TRY_ASSIGN(auto stored, partition_document_read(store, partition.account_id));
  if (!stored) {
    return unexpected(SyncError::recovery_required(std::string(texts::kSyncStateMissing)));
  }
  const std::string forward_text(partition.document);
  PartitionSqlStep step;
  step.forward = journal_sql_new(
      std::string(kSaveDocument),
      {json::Value::string(std::string(partition.account_id)), json::Value::string(forward_text),
       json::Value::integer(store.now_seconds())});
  if (!contracts::is_valid_utf8(*stored)) {
    return unexpected(SyncError::recovery_required(std::string(texts::kSyncStateNotText)));
  }
  step.undo.push_back(journal_sql_new(
      std::string(kUndoDocument),
      {json::Value::string(std::string(partition.account_id)),
       json::Value::string(std::move(*stored)), json::Value::integer(store.now_seconds()),
       json::Value::string(forward_text)}));
  step.undo.push_back(
      journal_sql_new(refuse_unchanged_statement(),
                      {json::Value::string(std::string(texts::kSyncStateChangedSince))}));
  return step;
}

}  // namespace detail

namespace {

detail::PartitionBytes bytes_of(const contracts::Partition& partition, std::string_view document) {
  return {partition.account.account_id, partition.account.device_id, partition.issuer, document,
          partition.queue.size()};
}

// A path that is not UTF-8 could never be read back, so it is refused as bad input before
// anything is written.
SyncError document_text_error(std::string message) {
  return SyncError::local(LibraryError::input(std::move(message)));
}

}  // namespace

namespace detail {

Result<std::string, SyncError> partition_document_text(const contracts::Partition& partition) {
  return contracts::partition_document_write(partition).transform_error(document_text_error);
}

Result<contracts::PartitionTextChange, SyncError> partition_document_text_reusing(
    const contracts::Partition& partition, contracts::PartitionTextCache& cache) {
  return contracts::partition_document_write_reusing(partition, cache)
      .transform_error(document_text_error);
}

Result<void, SyncError> partition_upsert_text(StateStore& store,
                                              const contracts::Partition& partition,
                                              std::string_view document) {
  return partition_upsert_bytes(store, bytes_of(partition, document));
}

}  // namespace detail

Result<void, SyncError> partition_upsert(StateStore& store, const contracts::Partition& partition) {
  KESTROM_TRY_ASSIGN(const std::string document, detail::partition_document_text(partition));
  return detail::partition_upsert_text(store, partition, document);
}

Result<PartitionSqlStep, SyncError> partition_save(StateStore& store,
                                                   const contracts::Partition& partition) {
  KESTROM_TRY_ASSIGN(const std::string document, detail::partition_document_text(partition));
  return detail::partition_save_bytes(store, bytes_of(partition, document));
}

Result<bool, SyncError> partition_document_by_issuer(StateStore& store, std::string_view issuer) {
  KESTROM_TRY_ASSIGN(
      auto rows, sql_rows_query(store, detail::kPartitionDocumentRow, kIssuerDocuments, {issuer}));
  for (const auto& row : rows) {
    KESTROM_TRY_ASSIGN(auto partition,
                       partition_bounds_check(row.document.bytes, issuer, std::nullopt));
    // Later rows are not read once one is fenced.
    if (partition.hub_history_fenced) return true;
  }
  return false;
}

contracts::Partition PartitionStoreDocuments::document_new(
    std::string_view issuer, const contracts::Account& account) const {
  return contracts::partition_document_new(issuer, account);
}

Result<contracts::Partition, SyncError> PartitionStoreDocuments::bounds_check(
    std::string_view document, std::string_view issuer, const contracts::Account* account) const {
  const auto expected =
      account != nullptr ? std::optional<contracts::Account>(*account) : std::nullopt;
  if (cache_ != nullptr) {
    return partition_bounds_check_reusing(document, issuer, expected, *cache_, held_);
  }
  return partition_bounds_check(document, issuer, expected);
}

Result<std::string, LibraryError> partition_archive_insert(StateStore& store,
                                                           std::string_view account_id,
                                                           std::string_view document) {
  std::string archive_id = contracts::new_random_id(store.random());
  KESTROM_TRY(store.execute(
      kInsertArchive,
      {archive_id, account_id, SqlValue::blob(std::string(document)), store.now_seconds()}));
  return archive_id;
}

Result<bool, LibraryError> partition_archive_and_remove(StateStore& store,
                                                        std::string_view account_id,
                                                        std::string_view document) {
  auto tx = store.begin(TransactionMode::Deferred);
  if (!tx) return unexpected(std::move(tx).error());
  KESTROM_TRY(partition_archive_insert(store, account_id, document));
  KESTROM_TRY(store.execute("DELETE FROM sync_partitions WHERE account_id = ?1 AND document = ?2",
                            {SqlValue(account_id), SqlValue::blob(std::string(document))}));
  if (store.changes() != 1) {
    // The row was written again after it was read: nothing unseen is archived.
    tx->rollback();
    return false;
  }
  KESTROM_TRY(tx->commit());
  return true;
}

Result<bool, SyncError> foreign_mapped_local_ids(StateStore& store, std::string_view local_id,
                                                 std::string_view account_left_out) {
  // Every document is read before any is looked at.
  KESTROM_TRY_ASSIGN(auto rows, sql_rows_query(store, detail::kPartitionDocumentRow,
                                               kOtherAccountsDocuments, {account_left_out}));
  for (const auto& row : rows) {
    // Plain JSON, not the typed reader: a document that the reader would refuse still counts.
    auto value = json::value_from_json(row.document.bytes);
    if (!value) {
      return unexpected(SyncError::recovery_required(
          state_texts::sync_state_unreadable(value.error().display())));
    }
    const json::Value* mappings = value->find("mappings");
    if (mappings == nullptr || !mappings->is_object()) continue;
    for (const auto& member : mappings->as_object()) {
      const json::Value* local = member.value.find("local");
      const json::Value* id = local != nullptr ? local->find("localId") : nullptr;
      if (id == nullptr || !id->is_string() || id->as_string() != local_id) continue;
      // A missing `enabled` counts as on; only the literal false switches the mapping off.
      const json::Value* enabled = member.value.find("enabled");
      if (enabled == nullptr || !enabled->is_bool() || enabled->as_bool()) return true;
    }
  }
  return false;
}

}  // namespace kestrom::core
