#include "kestrom/core/state.hpp"

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/writer.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/sql_rows.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "state/texts.hpp"

namespace kestrom::core {

namespace json = contracts::json;

namespace {

struct SettingRow {
  std::string value;
};
inline constexpr auto kSettingRow =
    sql_row_shape<SettingRow>(sql_column("value", &SettingRow::value));

}  // namespace

Result<void, LibraryError> setting_put(StateStore& store, std::string_view key,
                                       const std::optional<json::Value>& value) {
  if (!value) return store.execute("DELETE FROM settings WHERE key = ?1", {key});
  return store.execute(
      "INSERT INTO settings (key, value, updated_at) VALUES (?1, ?2, ?3) "
      // The same value again is left as it is: a write that changes nothing still costs a flush.
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at "
      "WHERE value IS NOT excluded.value",
      {key, json::to_json(*value), store.now_seconds()});
}

Result<void, LibraryError> setting_put(EngineState& state, std::string_view key,
                                       const std::optional<json::Value>& value) {
  return setting_put(state.store(), key, value);
}

Result<std::optional<json::Value>, LibraryError> setting_get(StateStore& store,
                                                             std::string_view key) {
  KESTROM_TRY_ASSIGN(auto row, sql_row_query(store, kSettingRow,
                                             "SELECT value FROM settings WHERE key = ?1", {key}));
  if (!row) return std::optional<json::Value>();
  auto value = json::value_from_json(row->value);
  if (!value) {
    return unexpected(
        LibraryError::internal(state_texts::setting_unreadable(key, value.error().display())));
  }
  return std::optional<json::Value>(std::move(*value));
}

Result<std::optional<json::Value>, LibraryError> setting_get(EngineState& state,
                                                             std::string_view key) {
  return setting_get(state.store(), key);
}

bool setting_remove_deleted_from_computers(StateStore& store) {
  auto value = setting_get(store, kSettingRemoveDeletedFromComputers);
  // A failed read and a stored value that is not a boolean both count as false, although the
  // preference's own rule reads them as true: removing a person's skills from this computer is
  // the destructive answer, and it must come from a stored `true` or from the untouched default,
  // never from a damaged or foreign value.
  if (!value) return false;
  if (!*value) return true;
  return (*value)->is_bool() && (*value)->as_bool();
}

}  // namespace kestrom::core
