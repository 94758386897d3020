// Typed row reading: a result row is declared once, like a record, as a table of
// (column, field) pairs, and read into a struct with every column's type checked.
//
//   struct RootRow {
//     std::string root_id;
//     std::string path;
//     std::int64_t managed = 0;
//   };
//   inline constexpr auto kRootRow = sql_row_shape<RootRow>(
//       sql_column("root_id", &RootRow::root_id),
//       sql_column("path", &RootRow::path),
//       sql_column("managed", &RootRow::managed));
//
//   KESTROM_TRY_ASSIGN(auto rows, sql_rows_query(store, kRootRow,
//       "SELECT " + sql_columns_text(kRootRow) + " FROM roots ORDER BY path"));
//
// A column is read by its position in the table, so building the SELECT list from the table
// keeps the two from drifting apart. The field's type says how the column is read:
//   std::string            TEXT (NULL refused)
//   std::optional<string>  TEXT or NULL
//   std::int64_t           INTEGER (NULL refused)
//   std::optional<int64_t> INTEGER or NULL
//   bool                   INTEGER, true when not 0
//   SqlBlob                BLOB (or TEXT: SQLite hands both out as bytes)
//   std::optional<SqlBlob> BLOB, TEXT or NULL
//   SqlBytes               BLOB only: a TEXT value is a type error, as for the sync engine's
//                          documents, which are stored and read as bytes and nothing else
// A column of another type fails with the same Internal "state database: ..." error as SqlRow's
// readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/state/state_store.hpp"

namespace kestrom::core {

// The bytes of a BLOB column, apart from std::string so the table says which reader applies.
struct SqlBlob {
  std::string bytes;
  friend bool operator==(const SqlBlob&, const SqlBlob&) = default;
};

// The bytes of a column that must hold a BLOB.
struct SqlBytes {
  std::string bytes;
  friend bool operator==(const SqlBytes&, const SqlBytes&) = default;
};

template <typename Record, typename Field>
struct SqlColumn {
  std::string_view expression;  // the SELECT list entry: a column name or an expression
  Field Record::*field;
};

template <typename Record, typename Field>
constexpr SqlColumn<Record, Field> sql_column(std::string_view expression, Field Record::*field) {
  return {expression, field};
}

template <typename Record, typename... Fields>
struct SqlRowShape {
  std::tuple<SqlColumn<Record, Fields>...> columns;
};

template <typename Record, typename... Fields>
constexpr SqlRowShape<Record, Fields...> sql_row_shape(SqlColumn<Record, Fields>... columns) {
  return {std::tuple<SqlColumn<Record, Fields>...>(columns...)};
}

namespace detail {

template <typename Field>
Result<Field, LibraryError> sql_column_read(const SqlRow& row, std::size_t index) {
  if constexpr (std::is_same_v<Field, std::string>) {
    return row.text(index);
  } else if constexpr (std::is_same_v<Field, std::optional<std::string>>) {
    return row.optional_text(index);
  } else if constexpr (std::is_same_v<Field, std::int64_t>) {
    return row.integer(index);
  } else if constexpr (std::is_same_v<Field, std::optional<std::int64_t>>) {
    return row.optional_integer(index);
  } else if constexpr (std::is_same_v<Field, bool>) {
    return row.integer(index).transform([](std::int64_t v) { return v != 0; });
  } else if constexpr (std::is_same_v<Field, SqlBlob>) {
    return row.blob(index).transform([](std::string bytes) { return SqlBlob{std::move(bytes)}; });
  } else if constexpr (std::is_same_v<Field, SqlBytes>) {
    return row.blob_only(index).transform(
        [](std::string bytes) { return SqlBytes{std::move(bytes)}; });
  } else if constexpr (std::is_same_v<Field, std::optional<SqlBlob>>) {
    if (index < row.size() && row[index].is_null()) return std::optional<SqlBlob>();
    return row.blob(index).transform(
        [](std::string bytes) { return std::optional<SqlBlob>(SqlBlob{std::move(bytes)}); });
  } else {
    static_assert(sizeof(Field) == 0, "no SQL column reader for this field type");
  }
}

}  // namespace detail

// The SELECT list of a shape: its expressions joined with ", ".
template <typename Record, typename... Fields>
std::string sql_columns_text(const SqlRowShape<Record, Fields...>& shape) {
  std::string out;
  std::apply(
      [&](const auto&... column) {
        ((out += out.empty() ? "" : ", ", out += column.expression), ...);
      },
      shape.columns);
  return out;
}

// One row into a Record; the first column that does not read stops the read.
template <typename Record, typename... Fields>
Result<Record, LibraryError> sql_row_read(const SqlRow& row,
                                          const SqlRowShape<Record, Fields...>& shape) {
  Record record{};
  std::optional<LibraryError> failure;
  std::apply(
      [&](const auto&... column) {
        std::size_t index = 0;
        auto read_one = [&](const auto& col) {
          using Field = std::remove_cvref_t<decltype(record.*(col.field))>;
          if (!failure) {
            auto value = detail::sql_column_read<Field>(row, index);
            if (value) {
              record.*(col.field) = std::move(value).value();
            } else {
              failure = std::move(value).error();
            }
          }
          ++index;
        };
        (read_one(column), ...);
      },
      shape.columns);
  if (failure) return unexpected(std::move(*failure));
  return record;
}

// Every row of a query, read through the shape.
template <typename Record, typename... Fields>
Result<std::vector<Record>, LibraryError> sql_rows_query(
    StateStore& store, const SqlRowShape<Record, Fields...>& shape, std::string_view sql,
    std::span<const SqlValue> params = {}) {
  KESTROM_TRY_ASSIGN(auto rows, store.query_rows(sql, params));
  std::vector<Record> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    KESTROM_TRY_ASSIGN(auto record, sql_row_read(row, shape));
    out.push_back(std::move(record));
  }
  return out;
}

template <typename Record, typename... Fields>
Result<std::vector<Record>, LibraryError> sql_rows_query(
    StateStore& store, const SqlRowShape<Record, Fields...>& shape, std::string_view sql,
    std::initializer_list<SqlValue> params) {
  return sql_rows_query(store, shape, sql,
                        std::span<const SqlValue>(params.begin(), params.size()));
}

// The first row of a query read through the shape, or nothing when it returns none.
template <typename Record, typename... Fields>
Result<std::optional<Record>, LibraryError> sql_row_query(
    StateStore& store, const SqlRowShape<Record, Fields...>& shape, std::string_view sql,
    std::span<const SqlValue> params = {}) {
  KESTROM_TRY_ASSIGN(auto row, store.query_row(sql, params));
  if (!row) return std::optional<Record>();
  KESTROM_TRY_ASSIGN(auto record, sql_row_read(*row, shape));
  return std::optional<Record>(std::move(record));
}

template <typename Record, typename... Fields>
Result<std::optional<Record>, LibraryError> sql_row_query(
    StateStore& store, const SqlRowShape<Record, Fields...>& shape, std::string_view sql,
    std::initializer_list<SqlValue> params) {
  return sql_row_query(store, shape, sql, std::span<const SqlValue>(params.begin(), params.size()));
}

}  // namespace kestrom::core
