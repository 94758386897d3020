// Settings: durable preferences of the host and the sync engine, one JSON value per key in the
// `settings` table. Each write is one statement; no transaction of its own.
#pragma once

#include <optional>
#include <string_view>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core {

class EngineState;
class StateStore;

// JSON true while the person has paused sync; absent otherwise.
inline constexpr std::string_view kSettingSyncUserPaused = "sync.userPaused";
// JSON boolean: whether skills deleted elsewhere are removed from this computer too.
inline constexpr std::string_view kSettingRemoveDeletedFromComputers =
    "sync.preferences.removeDeletedFromComputers";
// JSON object of the sync engine's deletion-cleanup records.
inline constexpr std::string_view kSettingDeletionCleanupCutoff = "sync.deletionCleanup.cutoff";

// With a value: stores it as compact JSON with the store clock's time; without: deletes the key
// (an absent key is no error).
Result<void, LibraryError> setting_put(StateStore& store, std::string_view key,
                                       const std::optional<contracts::json::Value>& value);
Result<void, LibraryError> setting_put(EngineState& state, std::string_view key,
                                       const std::optional<contracts::json::Value>& value);

// The stored value, or nothing when the key is absent. A stored text that is not JSON fails
// Internal "setting <key>: <JSON error>".
Result<std::optional<contracts::json::Value>, LibraryError> setting_get(StateStore& store,
                                                                        std::string_view key);
Result<std::optional<contracts::json::Value>, LibraryError> setting_get(EngineState& state,
                                                                        std::string_view key);

// Whether sync may remove from this computer the skills deleted elsewhere. An absent key keeps
// the default, true; a failed read or a value that is not a boolean counts as false, because the
// destructive answer must never come from a fault.
bool setting_remove_deleted_from_computers(StateStore& store);

}  // namespace kestrom::core
