// Whole tables of the state database at once (fingerprint, counts, clearing) for the fresh start.
// Durability: the clear is one deferred transaction; a failure rolls every delete back.
#include "kestrom/core/state/whole_setup.hpp"

#include <charconv>
#include <string>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/contracts/sha256.hpp"

namespace kestrom::core {

namespace {

// Turns the listed tables into one SHA-256 digest, counts the rows of a table and empties tables.
// For the digest, rows are read in a fixed order, each cell becomes a tagged text, and all texts
// go into one flat JSON array whose serialization is hashed. Table names and the count's condition
// become part of the SQL as they stand, so they must be valid SQL chosen by the calling code.
std::string whole_setup_bytes_text(const std::string& bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    // Without the cast a byte such as 0xFF would print as -1 where char is signed, and digests
    // would differ between platforms.
    out += std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return out + "]";
}

// The tag keeps equal-looking values of different types apart: integer 1 gives "Integer(1)", real
// 1.0 gives "Real(1)" and text "1" gives "Text([49])". Text is written as byte numbers, so bytes
// that are not valid UTF-8 still reach the JSON unchanged. Any change to these forms changes the
// digests.
std::string whole_setup_value_text(const SqlValue& value) {
  switch (value.type()) {
    case SqlValue::Type::Null:
      return "Null";
    case SqlValue::Type::Integer:
      return "Integer(" + std::to_string(value.integer()) + ")";
    case SqlValue::Type::Real: {
      char buffer[64];
      // Without a precision, to_chars writes the shortest text that reads back as the same double,
      // whatever the locale; 64 bytes hold any such text.
      const auto written = std::to_chars(buffer, buffer + sizeof buffer, value.real());
      return "Real(" + std::string(buffer, written.ptr) + ")";
    }
    case SqlValue::Type::Text:
      return "Text(" + whole_setup_bytes_text(value.bytes()) + ")";
    case SqlValue::Type::Blob:
      return "Blob(" + whole_setup_bytes_text(value.bytes()) + ")";
  }
  return "Null";
}

// The order of the table's rows: by rowid, or by its primary key in a table without rowids
// (`skill_file_records`), whose key then orders its one b-tree.
Result<std::string, LibraryError> table_row_order(StateStore& store, std::string_view table) {
  // `pk` is the column's 1-based place in the primary key, so a key (b, a) gives "b, a". The `wr =
  // 1` test leaves the result empty for a table with rowids, even one that declares a primary key.
  KESTROM_TRY_ASSIGN(auto rows, store.query_rows("SELECT name FROM pragma_table_info(?1) WHERE "
                                                 "pk > 0 AND EXISTS (SELECT 1 FROM "
                                                 "pragma_table_list(?1) WHERE wr = 1) ORDER BY pk",
                                                 {SqlValue(table)}));
  if (rows.empty()) return std::string("rowid");
  std::string order;
  for (const SqlRow& row : rows) {
    KESTROM_TRY_ASSIGN(const std::string column, row.text(0));
    if (!order.empty()) order += ", ";
    order += column;
  }
  return order;
}

}  // namespace

Result<std::string, LibraryError> state_tables_fingerprint(
    StateStore& store, std::span<const std::string_view> tables) {
  contracts::json::Value::Array texts;
  for (const std::string_view table : tables) {
    // The name goes in before the cells, so an empty table still counts and the order of `tables`
    // affects the digest.
    texts.push_back(contracts::json::Value::string(std::string(table)));
    KESTROM_TRY_ASSIGN(const std::string order, table_row_order(store, table));
    KESTROM_TRY_ASSIGN(
        auto rows, store.query_rows("SELECT * FROM " + std::string(table) + " ORDER BY " + order));
    for (const SqlRow& row : rows) {
      for (std::size_t column = 0; column < row.size(); ++column) {
        texts.push_back(contracts::json::Value::string(whole_setup_value_text(row[column])));
      }
    }
  }
  return contracts::sha256_hex(
      contracts::json::to_json(contracts::json::Value::array(std::move(texts))));
}

Result<std::int64_t, LibraryError> state_table_row_count(StateStore& store, std::string_view table,
                                                         std::string_view condition) {
  std::string sql = "SELECT count(*) FROM " + std::string(table);
  // The condition is a bare expression without WHERE; an empty one counts the whole table.
  if (!condition.empty()) sql += " WHERE " + std::string(condition);
  KESTROM_TRY_ASSIGN(auto row, store.query_row(sql));
  if (!row) return 0;
  return row->integer(0);
}

Result<void, LibraryError> state_tables_clear(StateStore& store,
                                              std::span<const std::string_view> tables) {
  return store.with_transaction(TransactionMode::Deferred, [&]() -> Result<void, LibraryError> {
    for (const std::string_view table : tables) {
      KESTROM_TRY(store.execute("DELETE FROM " + std::string(table)));
    }
    return {};
  });
}

}  // namespace kestrom::core
