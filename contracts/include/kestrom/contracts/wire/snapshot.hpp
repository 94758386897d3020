// One page of a paged download of the whole account state.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/wire/cloud_skill.hpp"
#include "kestrom/contracts/wire/sync_preferences.hpp"

namespace kestrom::contracts {

struct Snapshot {
  std::string snapshot_id;
  std::vector<CloudSkill> skills;
  // Held exactly as received; the sync engine keeps them unchanged.
  std::vector<json::Value> memberships;
  std::vector<json::Value> subscriptions;
  // An absent cursor and a cursor holding an empty string are different values here, and equality
  // tells them apart.
  std::optional<std::string> next_page_cursor;
  std::optional<std::string> change_cursor;
  std::string expires_at;
  std::optional<SyncPreferences> preferences;

  // Compares member by member in declaration order. The vectors compare element by element, so two
  // pages with the same skills in a different order are unequal.
  bool operator==(const Snapshot&) const = default;
};

Result<Snapshot, json::ReadError> snapshot_from_json(std::string_view text);

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

template <>
struct Record<Snapshot> {
  static constexpr std::string_view name = "Snapshot";
  // Pairs each JSON key with its member, so a member can be renamed without changing the key on
  // the wire. The three optional members are the ones listed as defaulted; the other five are
  // required.
  static constexpr auto fields = FieldTable{
      required("snapshotId", &Snapshot::snapshot_id),
      required("skills", &Snapshot::skills),
      required("memberships", &Snapshot::memberships),
      required("subscriptions", &Snapshot::subscriptions),
      defaulted("nextPageCursor", &Snapshot::next_page_cursor),
      defaulted("changeCursor", &Snapshot::change_cursor),
      required("expiresAt", &Snapshot::expires_at),
      defaulted("preferences", &Snapshot::preferences),
  };
};
KESTROM_JSON_EXTERN_RECORD(Snapshot);

}  // namespace kestrom::contracts::json
