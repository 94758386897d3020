#include "kestrom/core/state/partitions.hpp"

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "state/messages.hpp"

namespace kestrom::core {

Result<std::optional<std::string>, LibraryError> partition_document_read(
    StateStore& store, std::string_view account_id) {
  auto row =
      store.query_row("SELECT document FROM sync_partitions WHERE account_id = ?1", {account_id});
  if (!row) return unexpected(std::move(row).error());
  if (!*row) return std::optional<std::string>();
  auto document = (*row)->blob(0);
  if (!document) return unexpected(std::move(document).error());
  return std::optional<std::string>(std::move(*document));
}

Result<std::vector<StoredPartition>, LibraryError> partition_rows_by_account(StateStore& store) {
  auto rows = store.query_rows("SELECT issuer, document FROM sync_partitions ORDER BY account_id");
  if (!rows) return unexpected(std::move(rows).error());
  std::vector<StoredPartition> partitions;
  partitions.reserve(rows->size());
  for (const SqlRow& row : *rows) {
    auto issuer = row.text(0);
    auto document = row.blob(1);
    if (!issuer) return unexpected(std::move(issuer).error());
    if (!document) return unexpected(std::move(document).error());
    partitions.push_back({std::move(*issuer), std::move(*document)});
  }
  return partitions;
}

contracts::json::Value JsonPartitionDocuments::document_new(std::string_view,
                                                            const PartitionAccount&) const {
  return contracts::json::Value::object();
}

Result<contracts::json::Value, SyncError> JsonPartitionDocuments::bounds_check(
    std::string_view document, std::string_view, const PartitionAccount*) const {
  auto value = contracts::json::value_from_json(document);
  if (!value) {
    return unexpected(
        SyncError::recovery_required(messages::sync_state_unreadable(value.error().display())));
  }
  return std::move(*value);
}

}  // namespace kestrom::core
