// The sync engine's reads of its stored partitions as the other areas call them, and a
// `skill_files` row as the JSON object a skill record's "files" lists.
#include "kestrom/core/sync/rows.hpp"

#include "kestrom/core/state.hpp"
#include "kestrom/core/sync.hpp"
#include "sync/sync_internal.hpp"

namespace kestrom::core {
namespace json = contracts::json;

namespace {

// The partition reads of the state facade take a TEXT document as its bytes too.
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

namespace sync_rows {

Result<std::vector<SqlRow>, LibraryError> partition_document_rows_read(StateStore& store) {
  return store.query_rows(kPartitionDocuments);
}

Result<std::vector<SqlRow>, LibraryError> partition_issuer_rows_read(StateStore& store) {
  return store.query_rows("SELECT issuer, document FROM sync_partitions");
}

Result<std::vector<std::string>, LibraryError> partition_documents_of_others_read(
    StateStore& store, std::string_view account_id) {
  KESTROM_TRY_ASSIGN(auto rows, sql_rows_query(store, kPartitionDocumentRow,
                                               "SELECT document FROM sync_partitions WHERE "
                                               "account_id <> ?1",
                                               {SqlValue(account_id)}));
  std::vector<std::string> documents;
  documents.reserve(rows.size());
  for (PartitionDocumentRow& row : rows) documents.push_back(std::move(row.document.bytes));
  return documents;
}

}  // namespace sync_rows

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

Result<json::Value, LibraryError> skill_file_json(const SqlRow& row) {
  KESTROM_TRY_ASSIGN(auto file, sql_row_read(row, detail::kSkillFileRow));
  // Members in ascending key order; the flag stays the integer that the row holds.
  return json::Value::object({
      json::Member{"executable", json::Value::integer(file.executable)},
      json::Member{"identity", json::Value::string(std::move(file.identity))},
      json::Member{"path", json::Value::string(std::move(file.path))},
  });
}

}  // namespace kestrom::core
