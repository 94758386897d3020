// One page of the account's change feed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/wire/sync_preferences.hpp"

namespace kestrom::contracts {

// The sync engine judges sequences, ids and kinds; the record reads any text.
struct Event {
  // A decimal integer written as a JSON string.
  std::string sequence;
  std::string kind;
  std::string entity_id;
  std::optional<std::string> group_id;
  // An absent version reads as none, which is a different value from 0, so test for presence
  // before using the number.
  std::optional<std::int64_t> version;

  // Compares member by member, and sequences as text: "7" and "07" are unequal here although they
  // name the same number.
  bool operator==(const Event&) const = default;
};

struct Changes {
  std::vector<Event> events;
  std::string next_cursor;
  bool has_more = false;
  std::string cursor_expires_at;
  std::optional<SyncPreferences> preferences;

  bool operator==(const Changes&) const = default;
};

Result<Event, json::ReadError> event_from_json(std::string_view text);
Result<Changes, json::ReadError> changes_from_json(std::string_view text);

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

template <>
struct Record<Event> {
  static constexpr std::string_view name = "Event";
  // The row order is also the element order of the array form, so moving a row changes which
  // element fills which field. With the two defaulted rows last, ["7","x","s1"] is a whole Event
  // without group or version.
  static constexpr auto fields = FieldTable{
      required("sequence", &Event::sequence),  required("kind", &Event::kind),
      required("entityId", &Event::entity_id), defaulted("groupId", &Event::group_id),
      defaulted("version", &Event::version),
  };
};
KESTROM_JSON_EXTERN_RECORD(Event);

template <>
struct Record<Changes> {
  static constexpr std::string_view name = "Changes";
  // Only the preferences may be missing. A page without events still needs "events" as [], and the
  // last page still needs "nextCursor" and "cursorExpiresAt".
  static constexpr auto fields = FieldTable{
      required("events", &Changes::events),
      required("nextCursor", &Changes::next_cursor),
      required("hasMore", &Changes::has_more),
      required("cursorExpiresAt", &Changes::cursor_expires_at),
      defaulted("preferences", &Changes::preferences),
  };
};
KESTROM_JSON_EXTERN_RECORD(Changes);

}  // namespace kestrom::contracts::json
