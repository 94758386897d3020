// One stored version of a skill's bundle on the service.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/wire/metadata.hpp"

namespace kestrom::contracts {

// Texts are held as sent: the sync engine checks the ids and the hash where it relies on them.
struct Revision {
  std::string revision_id;
  std::string skill_id;
  std::optional<std::string> base_revision_id;
  std::string bundle_hash;
  std::string created_at;
  std::string created_by_account_id;
  Metadata metadata;
  // Free text; the engine gives meaning to "accepted" and "conflict".
  std::string state;
  std::optional<std::string> restored_from_revision_id;

  bool operator==(const Revision&) const = default;
};

Result<Revision, json::ReadError> revision_from_json(std::string_view text);
Result<Revision, json::ReadError> revision_from_value(const json::Value& value);
// All elements or the error of the first that fails.
Result<std::vector<Revision>, json::ReadError> revision_list_from_value(const json::Value& array);

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

template <>
struct Record<Revision> {
  static constexpr std::string_view name = "Revision";
  static constexpr auto fields = FieldTable{
      required("revisionId", &Revision::revision_id),
      required("skillId", &Revision::skill_id),
      defaulted("baseRevisionId", &Revision::base_revision_id),
      required("bundleHash", &Revision::bundle_hash),
      required("createdAt", &Revision::created_at),
      required("createdByAccountId", &Revision::created_by_account_id),
      required("metadata", &Revision::metadata),
      required("state", &Revision::state),
      defaulted("restoredFromRevisionId", &Revision::restored_from_revision_id),
  };
};
KESTROM_JSON_EXTERN_RECORD(Revision);

}  // namespace kestrom::contracts::json
