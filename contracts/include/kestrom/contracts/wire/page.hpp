// The item page of a paged hosted list, and the stored cut-off records of deletion clean-up.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/wire/cloud_skill.hpp"
#include "kestrom/contracts/wire/conflict.hpp"
#include "kestrom/contracts/wire/group.hpp"
#include "kestrom/contracts/wire/revision.hpp"

namespace kestrom::contracts {

// One slice of a paged list. "nextCursor" is optional but not defaulted, so the array form needs
// both elements. Not to be confused with removed::Wire, the removed-revisions page.
template <typename Item>
struct Wire {
  std::vector<Item> items;
  std::optional<std::string> next_cursor;

  bool operator==(const Wire&) const = default;
};

// The element records that item pages carry: free values (memberships), skills (the library),
// conflicts, revisions and group revisions.
template <typename Item>
concept PageItem = std::same_as<Item, json::Value> || std::same_as<Item, CloudSkill> ||
    std::same_as<Item, Conflict> || std::same_as<Item, Revision> ||
    std::same_as<Item, GroupRevision>;

// Pages are read only from a parsed value (the sync engine's page reader parses the body first).
template <PageItem Item>
Result<Wire<Item>, json::ReadError> wire_from_value(const json::Value& value);

// The stored setting that maps "<issuer>|<account id>" to a CutoffRecord.
inline constexpr std::string_view kDeletionCleanupCutoffSetting = "sync.deletionCleanup.cutoff";

struct CutoffRecord {
  // The sync engine's clock in milliseconds since the Unix epoch.
  std::int64_t established_at = 0;
  std::set<std::string> personal;
  // Each "<group id>:<skill id>".
  std::set<std::string> group;

  bool operator==(const CutoffRecord&) const = default;
};

// Keys in ascending byte order.
using CutoffMap = std::map<std::string, CutoffRecord>;

// Reads the setting's parsed value; only an object is a map.
Result<CutoffMap, json::ReadError> cutoff_record_from_value(const json::Value& value);
// The setting's stored text: compact, every object's members in ascending byte order.
std::string cutoff_map_to_json(const CutoffMap& map);

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

template <typename Item>
struct Record<Wire<Item>> {
  static constexpr std::string_view name = "Wire";
  static constexpr auto fields = FieldTable{
      required("items", &Wire<Item>::items),
      optional("nextCursor", &Wire<Item>::next_cursor),
  };
};

template <>
struct Record<CutoffRecord> {
  static constexpr std::string_view name = "CutoffRecord";
  static constexpr auto fields = FieldTable{
      required("establishedAt", &CutoffRecord::established_at),
      defaulted("personal", &CutoffRecord::personal),
      defaulted("group", &CutoffRecord::group),
  };
};
KESTROM_JSON_EXTERN_RECORD(CutoffRecord);

}  // namespace kestrom::contracts::json

namespace kestrom::contracts {

// Instantiated once, in the library.
extern template Result<Wire<json::Value>, json::ReadError> wire_from_value<json::Value>(
    const json::Value&);
extern template Result<Wire<CloudSkill>, json::ReadError> wire_from_value<CloudSkill>(
    const json::Value&);
extern template Result<Wire<Conflict>, json::ReadError> wire_from_value<Conflict>(
    const json::Value&);
extern template Result<Wire<Revision>, json::ReadError> wire_from_value<Revision>(
    const json::Value&);
extern template Result<Wire<GroupRevision>, json::ReadError> wire_from_value<GroupRevision>(
    const json::Value&);

}  // namespace kestrom::contracts
