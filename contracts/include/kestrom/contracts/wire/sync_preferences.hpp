// The account's one sync preference, and the service's answer when it is read or changed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "kestrom/contracts/json/record.hpp"

namespace kestrom::contracts {

struct SyncPreferences {
  bool remove_deleted_from_computers = false;

  bool operator==(const SyncPreferences&) const = default;
};

struct SyncPreferencesResponse {
  SyncPreferences preferences;
  std::optional<std::string> updated_at;

  // Covers updated_at as well, so two answers with the same preference but different update texts
  // are unequal; compare the preferences members to ask only whether the setting differs.
  bool operator==(const SyncPreferencesResponse&) const = default;
};

Result<SyncPreferences, json::ReadError> sync_preferences_from_json(std::string_view text);
Result<SyncPreferencesResponse, json::ReadError> sync_preferences_response_from_json(
    std::string_view text);

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

template <>
struct Record<SyncPreferences> {
  static constexpr std::string_view name = "SyncPreferences";
  static constexpr auto fields = FieldTable{
      required("removeDeletedFromComputers", &SyncPreferences::remove_deleted_from_computers),
  };
};
KESTROM_JSON_EXTERN_RECORD(SyncPreferences);

template <>
struct Record<SyncPreferencesResponse> {
  static constexpr std::string_view name = "SyncPreferencesResponse";
  // The preference sits one level down, under its own record:
  // {"preferences":{"removeDeletedFromComputers":true}} names every required key, since updatedAt
  // is listed as defaulted.
  static constexpr auto fields = FieldTable{
      required("preferences", &SyncPreferencesResponse::preferences),
      defaulted("updatedAt", &SyncPreferencesResponse::updated_at),
  };
};
KESTROM_JSON_EXTERN_RECORD(SyncPreferencesResponse);

}  // namespace kestrom::contracts::json
