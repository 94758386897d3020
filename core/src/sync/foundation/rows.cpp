// The sync engine's reads of its stored partitions as the other areas call them, and a
// `skill_files` row as the JSON object a skill record's "files" lists.
#include "kestrom/core/sync/rows.hpp"

#include <algorithm>
#include <array>
#include <iterator>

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

// 'cloud' sorts before 'mappings', 'queue' and 'receipts', as the document holds them, and the
// keys in byte order as the document's maps hold them and as the queue's rows were given.
constexpr std::string_view kPartitionEntries =
    "SELECT member, entry, packing FROM sync_partition_entries WHERE account_id = ?1 ORDER BY "
    "member, entry_key";

// The members whose entries may be rows of their own, in the document's order, each with the
// brackets of its value. `cloud` and `mappings` always are; `queue` and `receipts` are in the
// parts that a writer of their rows made, and held in the text itself in parts written before.
struct JoinedMember {
  std::string_view name;
  char open;
  char close;
  bool always_rows;
};
constexpr JoinedMember kJoinedMembers[] = {
    {"cloud", '{', '}', true},
    {"mappings", '{', '}', true},
    {"queue", '[', ']', false},
    {"receipts", '{', '}', false},
};
constexpr std::size_t kJoinedCount = std::size(kJoinedMembers);

// Where the value of each joined member lies in the stored text; nothing when the text is not an
// object holding each of them at most once, in the document's order, and `cloud` and `mappings`
// at all (a text whose queue was written in it may have none when the queue was left out).
struct MemberSpan {
  std::size_t begin = 0, end = 0;
  bool found = false;
};
using MemberSpans = std::array<MemberSpan, kJoinedCount>;
std::optional<MemberSpans> member_value_spans(std::string_view text) {
  json::Reader reader(text);
  if (reader.peek_nonspace() != '{' || !reader.enter()) return std::nullopt;
  reader.bump();
  MemberSpans spans;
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
    for (std::size_t m = 0; m < kJoinedCount; ++m) {
      if (key != kJoinedMembers[m].name) continue;
      if (spans[m].found) return std::nullopt;
      spans[m] = {begin, reader.position(), true};
    }
  }
  std::size_t after = 0;
  for (std::size_t m = 0; m < kJoinedCount; ++m) {
    if (!spans[m].found) {
      if (kJoinedMembers[m].always_rows) return std::nullopt;
      continue;
    }
    if (spans[m].begin < after) return std::nullopt;
    after = spans[m].end;
  }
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
  const auto spans = member_value_spans(document);
  // The stored part holds each member whose entries are rows empty: anything else was never
  // written by the part writer. A part written before the queue or the answers had rows holds
  // them itself, and no rows of theirs.
  std::array<bool, kJoinedCount> from_rows{};
  for (std::size_t m = 0; m < kJoinedCount; ++m) {
    const std::string_view name = kJoinedMembers[m].name;
    from_rows[m] = kJoinedMembers[m].always_rows ||
                   std::any_of(entries.begin(), entries.end(),
                               [&](const PartitionEntryRow& row) { return row.member == name; });
  }
  const auto held_empty = [&](std::size_t m) {
    const MemberSpan& span = (*spans)[m];
    return span.found && span.end == span.begin + 2 &&
           document[span.begin] == kJoinedMembers[m].open &&
           document[span.begin + 1] == kJoinedMembers[m].close;
  };
  bool joinable = spans.has_value();
  for (std::size_t m = 0; joinable && m < kJoinedCount; ++m) {
    joinable = !from_rows[m] || held_empty(m);
  }
  if (!joinable) {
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
  const std::string_view text = document;
  std::size_t copied = 0;
  for (std::size_t m = 0; m < kJoinedCount; ++m) {
    if (!from_rows[m]) continue;
    const MemberSpan& span = (*spans)[m];
    joined += text.substr(copied, span.begin - copied);
    joined.push_back(kJoinedMembers[m].open);
    bool first = true;
    for (const PartitionEntryRow& row : entries) {
      if (row.member != kJoinedMembers[m].name) continue;
      if (!first) joined.push_back(',');
      first = false;
      joined += row.entry.bytes;
    }
    joined.push_back(kJoinedMembers[m].close);
    copied = span.end;
  }
  joined += text.substr(copied);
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
