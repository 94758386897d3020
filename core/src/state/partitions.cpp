#include "kestrom/core/state.hpp"

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/core/state/sql_rows.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "state/texts.hpp"

namespace kestrom::core {
namespace {

struct PartitionDocumentRow {
  SqlBlob document;
};
inline constexpr auto kPartitionDocumentRow =
    sql_row_shape<PartitionDocumentRow>(sql_column("document", &PartitionDocumentRow::document));

struct PartitionListedRow {
  std::string issuer;
  SqlBlob document;
};
inline constexpr auto kPartitionListedRow =
    sql_row_shape<PartitionListedRow>(sql_column("issuer", &PartitionListedRow::issuer),
                                      sql_column("document", &PartitionListedRow::document));

}  // namespace

Result<std::optional<std::string>, LibraryError> partition_document_read(
    StateStore& store, std::string_view account_id) {
  KESTROM_TRY_ASSIGN(
      auto row,
      sql_row_query(store, kPartitionDocumentRow,
                    "SELECT document FROM sync_partitions WHERE account_id = ?1", {account_id}));
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(std::move(row->document.bytes));
}

Result<std::vector<StoredPartition>, LibraryError> partition_rows_by_account(StateStore& store) {
  KESTROM_TRY_ASSIGN(auto rows, sql_rows_query(store, kPartitionListedRow,
                                               "SELECT " + sql_columns_text(kPartitionListedRow) +
                                                   " FROM sync_partitions ORDER BY account_id"));
  std::vector<StoredPartition> partitions;
  partitions.reserve(rows.size());
  for (PartitionListedRow& row : rows) {
    partitions.push_back({std::move(row.issuer), std::move(row.document.bytes)});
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
        SyncError::recovery_required(state_texts::sync_state_unreadable(value.error().display())));
  }
  return std::move(*value);
}

}  // namespace kestrom::core
