// What a subscribed collection has placed on this computer, and what it is about to place.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "kestrom/contracts/json/record.hpp"

namespace kestrom::contracts {

struct OwnedEntry {
  std::string skill_id;
  std::string revision_id;
  std::string install_name;
  std::string path;
  std::string bundle_hash;

  bool operator==(const OwnedEntry&) const = default;
};

struct PendingPlacement {
  std::string release_id;
  // Held and written in ascending byte order of the keys; a repeated key keeps its later value.
  std::map<std::string, std::string> targets;

  bool operator==(const PendingPlacement&) const = default;
};

Result<OwnedEntry, json::ReadError> owned_entry_from_json(std::string_view text);
Result<PendingPlacement, json::ReadError> pending_placement_from_json(std::string_view text);

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

template <>
struct Record<OwnedEntry> {
  static constexpr std::string_view name = "OwnedEntry";
  static constexpr auto fields = FieldTable{
      required("skillId", &OwnedEntry::skill_id),
      required("revisionId", &OwnedEntry::revision_id),
      required("installName", &OwnedEntry::install_name),
      required("path", &OwnedEntry::path),
      required("bundleHash", &OwnedEntry::bundle_hash),
  };
};
KESTROM_JSON_EXTERN_RECORD(OwnedEntry);

template <>
struct Record<PendingPlacement> {
  static constexpr std::string_view name = "PendingPlacement";
  static constexpr auto fields = FieldTable{
      required("releaseId", &PendingPlacement::release_id),
      required("targets", &PendingPlacement::targets),
  };
};
KESTROM_JSON_EXTERN_RECORD(PendingPlacement);

}  // namespace kestrom::contracts::json
