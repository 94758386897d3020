#include "state/schema.hpp"

#include <charconv>
#include <string>

#include "kestrom/contracts/random.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "state/migration_steps.hpp"
#include "state/texts.hpp"

namespace kestrom::core {

std::optional<std::int64_t> schema_marker_parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parse with the sign attached so that the most negative value stays within range.
  std::string signed_digits = negative ? "-" : "";
  signed_digits += digits;
  std::int64_t value = 0;
  const auto [end, ec] =
      std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
  if (ec != std::errc() || end != signed_digits.data() + signed_digits.size()) return std::nullopt;
  return value;
}

namespace {

Result<bool, LibraryError> meta_table_exists(StateStore& store) {
  KESTROM_TRY_ASSIGN(auto row, store.query_row("SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE "
                                               "type = 'table' AND name = 'meta')"));
  KESTROM_TRY_ASSIGN(const std::int64_t exists, row->integer(0));
  return exists != 0;
}

// A marker as the migration reads it: a missing row or an unreadable number counts as 0.
Result<std::optional<std::int64_t>, LibraryError> read_marker(StateStore& store,
                                                              std::string_view sql) {
  KESTROM_TRY_ASSIGN(auto row, store.query_row(sql));
  if (!row) return std::optional<std::int64_t>(0);
  const SqlValue& value = (*row)[0];
  if (value.type() != SqlValue::Type::Text) return std::optional<std::int64_t>(0);
  return std::optional<std::int64_t>(schema_marker_parse(value.bytes()).value_or(0));
}

Result<void, LibraryError> write_markers(StateStore& store, std::int64_t version) {
  const std::string text = std::to_string(version);
  KESTROM_TRY(
      store.execute("INSERT INTO meta (key, value) VALUES ('schema_version', ?1) "
                    "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
                    {text}));
  return store.execute(
      "INSERT INTO meta (key, value) VALUES ('min_writer_version', ?1) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value",
      {text});
}

// True when the database holds no table, view, index or trigger at all: a file just made.
Result<bool, LibraryError> schema_is_empty(StateStore& store) {
  KESTROM_TRY_ASSIGN(auto row, store.query_row("SELECT NOT EXISTS (SELECT 1 FROM sqlite_master)"));
  KESTROM_TRY_ASSIGN(const std::int64_t empty, row->integer(0));
  return empty != 0;
}

Result<void, LibraryError> migrate_in_transaction(StateStore& store) {
  KESTROM_TRY_ASSIGN(const bool has_meta, meta_table_exists(store));
  // A new file takes the current schema in one script; the data steps have no row to carry.
  // Anything else without markers goes version by version, as it always did.
  if (!has_meta) {
    KESTROM_TRY_ASSIGN(const bool empty, schema_is_empty(store));
    if (empty) {
      KESTROM_TRY(store.execute_script(state_schema_whole_script()));
      return write_markers(store, kStateSchemaVersion);
    }
  }
  std::int64_t schema = 0;
  std::int64_t min_writer = 0;
  if (has_meta) {
    KESTROM_TRY_ASSIGN(auto stored_schema,
                       read_marker(store, "SELECT value FROM meta WHERE key = 'schema_version'"));
    KESTROM_TRY_ASSIGN(
        auto stored_writer,
        read_marker(store, "SELECT value FROM meta WHERE key = 'min_writer_version'"));
    schema = stored_schema.value_or(0);
    min_writer = stored_writer.value_or(0);
  }
  if (schema > kStateSchemaVersion || min_writer > kStateSchemaVersion) {
    return unexpected(LibraryError::incompatible_state(
        state_texts::schema_needs_newer(schema, kStateSchemaVersion)));
  }
  // A negative version was never written by any program; it must not pass as current.
  if (schema < 0)
    return unexpected(LibraryError::recovery_required(std::string(state_texts::kSchemaUnreadable)));
  for (std::int64_t version = schema + 1; version <= kStateSchemaVersion; ++version) {
    const std::string_view script = state_schema_script(version);
    if (!script.empty()) KESTROM_TRY(store.execute_script(script));
    KESTROM_TRY(detail::migrate_data(store, version));
    KESTROM_TRY(write_markers(store, version));
  }
  return {};
}

}  // namespace

Result<void, LibraryError> state_store_migrate(StateStore& store) {
  return store.with_transaction(TransactionMode::Immediate,
                                [&store] { return migrate_in_transaction(store); });
}

}  // namespace kestrom::core
