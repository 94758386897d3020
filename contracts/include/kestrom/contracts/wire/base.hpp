// Two small records that others nest: the base of a local change, and a group collection key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "kestrom/contracts/json/record.hpp"

namespace kestrom::contracts {

// The skill record version and current revision on which a local change builds. Written with
// "version" first and "revisionId" (null when none) second.
struct Base {
  std::int64_t version = 0;
  std::optional<std::string> revision_id;

  bool operator==(const Base&) const = default;
};

// One collection of one group. Equal ids name the group's own placement of a followed group.
struct PlacementKey {
  std::string group_id;
  std::string collection_id;

  bool operator==(const PlacementKey&) const = default;
  auto operator<=>(const PlacementKey&) const = default;
};

Result<Base, json::ReadError> base_from_json(std::string_view text);
Result<PlacementKey, json::ReadError> placement_key_from_json(std::string_view text);
// Appends the key's compact text form, {"groupId":..,"collectionId":..}, to text being built.
void placement_key_to_json(const PlacementKey& key, std::string& out);

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

template <>
struct Record<Base> {
  static constexpr std::string_view name = "Base";
  static constexpr auto fields = FieldTable{
      required("version", &Base::version),
      optional("revisionId", &Base::revision_id),
  };
};
KESTROM_JSON_EXTERN_RECORD(Base);

template <>
struct Record<PlacementKey> {
  static constexpr std::string_view name = "PlacementKey";
  static constexpr auto fields = FieldTable{
      required("groupId", &PlacementKey::group_id),
      required("collectionId", &PlacementKey::collection_id),
  };
};
KESTROM_JSON_EXTERN_RECORD(PlacementKey);

}  // namespace kestrom::contracts::json
