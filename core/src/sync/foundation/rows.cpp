// The sync engine's reads of its stored partitions as the other areas call them, and a
// `skill_files` row as the JSON object a skill record's "files" lists.
#include "kestrom/core/sync/rows.hpp"

#include <algorithm>

#include "kestrom/contracts/json/reader.hpp"
#include "kestrom/core/state.hpp"
#include "kestrom/core/sync.hpp"
#include "sync/entry_packing.hpp"
#include "sync/sync_internal.hpp"
#include "sync/texts.hpp"

namespace kestrom::core {
namespace json = contracts::json;

namespace {

// The partition reads of the state facade take a TEXT document as its bytes too. `parts` says
// whether the document's `cloud` and `mappings` are stored apart, to be joined in.
struct PartitionDocumentRow {
  std::string account_id;
  SqlBlob document;
  std::int64_t parts = 0;
};
inline constexpr auto kPartitionDocumentRow =
    sql_row_shape<PartitionDocumentRow>(sql_column("account_id", &PartitionDocumentRow::account_id),
                                        sql_column("document", &PartitionDocumentRow::document),
                                        sql_column("parts", &PartitionDocumentRow::parts));

struct PartitionListedRow {
  std::string account_id;
  std::string issuer;
  SqlBlob document;
  std::int64_t parts = 0;
};
inline constexpr auto kPartitionListedRow =
    sql_row_shape<PartitionListedRow>(sql_column("account_id", &PartitionListedRow::account_id),
                                      sql_column("issuer", &PartitionListedRow::issuer),
                                      sql_column("document", &PartitionListedRow::document),
                                      sql_column("parts", &PartitionListedRow::parts));

struct PartitionEntryRow {
  std::string member;
  SqlBlob entry;
  std::int64_t packing = 0;
};
inline constexpr auto kPartitionEntryRow =
    sql_row_shape<PartitionEntryRow>(sql_column("member", &PartitionEntryRow::member),
                                     sql_column("entry", &PartitionEntryRow::entry),
                                     sql_column("packing", &PartitionEntryRow::packing));

// 'cloud' sorts before 'mappings' and 'queue', and the keys in byte order as the document's maps
// hold them and as the queue's rows were given.
constexpr std::string_view kPartitionEntries =
    "SELECT member, entry, packing FROM sync_partition_entries WHERE account_id = ?1 ORDER BY "
    "member, entry_key";

// Where the values of the stored text's own `cloud`, `mappings` and `queue` members lie; nothing
// when the text is not an object holding each of them once (a text whose queue was written in it
// may have none when the queue was left out).
struct MapValueSpans {
  std::size_t cloud_begin = 0, cloud_end = 0, mappings_begin = 0, mappings_end = 0;
  std::size_t queue_begin = 0, queue_end = 0;
  bool queue_found = false;
};
std::optional<MapValueSpans> map_value_spans(std::string_view text) {
  json::Reader reader(text);
  if (reader.peek_nonspace() != '{' || !reader.enter()) return std::nullopt;
  reader.bump();
  MapValueSpans spans;
  int found = 0;
  bool first = true;
  std::string_view key;
  for (;;) {
    const int next = reader.next_key(first, reader.key_scratch(), key);
    if (next < 0) return std::nullopt;
    if (next == 0) break;
    if (!reader.read_colon()) return std::nullopt;
    reader.peek_nonspace();
    const std::size_t begin = reader.position();
    if (!reader.skip_value()) return std::nullopt;
    if (key == "cloud" || key == "mappings") {
      const bool cloud = key == "cloud";
      (cloud ? spans.cloud_begin : spans.mappings_begin) = begin;
      (cloud ? spans.cloud_end : spans.mappings_end) = reader.position();
      found += cloud ? 1 : 2;
    } else if (key == "queue") {
      if (spans.queue_found) return std::nullopt;
      spans.queue_found = true;
      spans.queue_begin = begin;
      spans.queue_end = reader.position();
    }
  }
  if (found != 3 || spans.mappings_begin < spans.cloud_end) return std::nullopt;
  if (spans.queue_found && spans.queue_begin < spans.mappings_end) return std::nullopt;
  return spans;
}

SqlRow document_row(std::string document) {
  return SqlRow(std::vector<SqlValue>{SqlValue::blob(std::move(document))});
}

}  // namespace

namespace detail {

Result<std::string, LibraryError> partition_document_joined(StateStore& store,
                                                            std::string_view account_id,
                                                            std::string document,
                                                            std::int64_t parts) {
  if (parts == 0) return document;
  KESTROM_TRY_ASSIGN(auto entries,
                     sql_rows_query(store, kPartitionEntryRow, kPartitionEntries, {account_id}));
  const auto spans = map_value_spans(document);
  const auto empty_map = [&](std::size_t begin, std::size_t end) {
    return end == begin + 2 && document[begin] == '{' && document[begin + 1] == '}';
  };
  // The stored part holds both maps empty, and the queue empty where its operations are rows of
  // their own: anything else was never written by the part writer. A part written before the
  // queue had rows holds the queue itself, and no queue rows.
  const bool queue_rows =
      std::any_of(entries.begin(), entries.end(),
                  [](const PartitionEntryRow& row) { return row.member == "queue"; });
  const auto empty_list = [&](std::size_t begin, std::size_t end) {
    return end == begin + 2 && document[begin] == '[' && document[begin + 1] == ']';
  };
  if (!spans || !empty_map(spans->cloud_begin, spans->cloud_end) ||
      !empty_map(spans->mappings_begin, spans->mappings_end) ||
      (queue_rows && (!spans->queue_found || !empty_list(spans->queue_begin, spans->queue_end)))) {
    return unexpected(
        LibraryError::recovery_required(std::string(sync_texts::kSyncStatePartsUnjoined)));
  }
  std::size_t size = document.size();
  for (PartitionEntryRow& row : entries) {
    KESTROM_TRY_ASSIGN(row.entry.bytes,
                       detail::entry_text_unpacked(std::move(row.entry.bytes), row.packing));
    size += row.entry.bytes.size() + 1;
  }
  std::string joined;
  joined.reserve(size);
  const auto member_text = [&](std::string_view member, char open, char close) {
    joined.push_back(open);
    bool first = true;
    for (const PartitionEntryRow& row : entries) {
      if (row.member != member) continue;
      if (!first) joined.push_back(',');
      first = false;
      joined += row.entry.bytes;
    }
    joined.push_back(close);
  };
  const std::string_view text = document;
  joined += text.substr(0, spans->cloud_begin);
  member_text("cloud", '{', '}');
  joined += text.substr(spans->cloud_end, spans->mappings_begin - spans->cloud_end);
  member_text("mappings", '{', '}');
  if (queue_rows) {
    joined += text.substr(spans->mappings_end, spans->queue_begin - spans->mappings_end);
    member_text("queue", '[', ']');
    joined += text.substr(spans->queue_end);
  } else {
    joined += text.substr(spans->mappings_end);
  }
  return joined;
}

}  // namespace detail

namespace sync_rows {

Result<std::vector<SqlRow>, LibraryError> partition_document_rows_read(StateStore& store) {
  KESTROM_TRY_ASSIGN(auto rows, sql_rows_query(store, kPartitionDocumentRow,
                                               "SELECT " + sql_columns_text(kPartitionDocumentRow) +
                                                   " FROM sync_partitions"));
  std::vector<SqlRow> out;
  out.reserve(rows.size());
  for (PartitionDocumentRow& row : rows) {
    KESTROM_TRY_ASSIGN(std::string document,
                       detail::partition_document_joined(store, row.account_id,
                                                         std::move(row.document.bytes), row.parts));
    out.push_back(document_row(std::move(document)));
  }
  return out;
}

Result<std::vector<SqlRow>, LibraryError> partition_issuer_rows_read(StateStore& store) {
  KESTROM_TRY_ASSIGN(auto rows, sql_rows_query(store, kPartitionListedRow,
                                               "SELECT " + sql_columns_text(kPartitionListedRow) +
                                                   " FROM sync_partitions"));
  std::vector<SqlRow> out;
  out.reserve(rows.size());
  for (PartitionListedRow& row : rows) {
    KESTROM_TRY_ASSIGN(std::string document,
                       detail::partition_document_joined(store, row.account_id,
                                                         std::move(row.document.bytes), row.parts));
    out.push_back(SqlRow(std::vector<SqlValue>{SqlValue(std::move(row.issuer)),
                                               SqlValue::blob(std::move(document))}));
  }
  return out;
}

Result<std::vector<std::string>, LibraryError> partition_documents_of_others_read(
    StateStore& store, std::string_view account_id) {
  KESTROM_TRY_ASSIGN(auto rows, sql_rows_query(store, kPartitionDocumentRow,
                                               "SELECT " + sql_columns_text(kPartitionDocumentRow) +
                                                   " FROM sync_partitions WHERE account_id <> ?1",
                                               {SqlValue(account_id)}));
  std::vector<std::string> documents;
  documents.reserve(rows.size());
  for (PartitionDocumentRow& row : rows) {
    KESTROM_TRY_ASSIGN(std::string document,
                       detail::partition_document_joined(store, row.account_id,
                                                         std::move(row.document.bytes), row.parts));
    documents.push_back(std::move(document));
  }
  return documents;
}

}  // namespace sync_rows

Result<std::optional<std::string>, LibraryError> partition_document_read(
    StateStore& store, std::string_view account_id) {
  KESTROM_TRY_ASSIGN(auto row, sql_row_query(store, kPartitionDocumentRow,
                                             "SELECT " + sql_columns_text(kPartitionDocumentRow) +
                                                 " FROM sync_partitions WHERE account_id = ?1",
                                             {account_id}));
  if (!row) return std::optional<std::string>();
  KESTROM_TRY_ASSIGN(std::string document,
                     detail::partition_document_joined(store, row->account_id,
                                                       std::move(row->document.bytes), row->parts));
  return std::optional<std::string>(std::move(document));
}

Result<std::vector<StoredPartition>, LibraryError> partition_rows_by_account(StateStore& store) {
  KESTROM_TRY_ASSIGN(auto rows, sql_rows_query(store, kPartitionListedRow,
                                               "SELECT " + sql_columns_text(kPartitionListedRow) +
                                                   " FROM sync_partitions ORDER BY account_id"));
  std::vector<StoredPartition> partitions;
  partitions.reserve(rows.size());
  for (PartitionListedRow& row : rows) {
    KESTROM_TRY_ASSIGN(std::string document,
                       detail::partition_document_joined(store, row.account_id,
                                                         std::move(row.document.bytes), row.parts));
    partitions.push_back({std::move(row.issuer), std::move(document)});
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
