// The service's record of one skill in an account, and its answer to an accepted change.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/source_link.hpp"
#include "kestrom/contracts/wire/metadata.hpp"
#include "kestrom/contracts/wire/revision.hpp"
#include "kestrom/contracts/wire/source_link_value.hpp"

namespace kestrom::contracts {

// Reading checks JSON types only; cloud_skill_check_personal judges the values.
struct CloudSkill {
  std::string skill_id;
  Owner owner;
  std::int64_t version = 0;
  Metadata metadata;
  std::string current_revision_id;
  // Free text; the engine gives meaning to "active" and "deleted".
  std::string state;
  std::optional<std::string> deleted_at;
  std::optional<std::string> restore_until;
  std::string updated_at;
  std::int64_t removed_revisions = 0;
  std::optional<std::int64_t> unresolved_conflicts;
  // The free "link" value, normalised on reading; null or absent gives none.
  std::optional<SourceLink> link;

  bool operator==(const CloudSkill&) const = default;
};

struct Accepted {
  CloudSkill skill;
  Revision revision;

  bool operator==(const Accepted&) const = default;
};

Result<CloudSkill, json::ReadError> cloud_skill_from_json(std::string_view text);
Result<CloudSkill, json::ReadError> cloud_skill_from_value(const json::Value& value);
// All elements or the error of the first that fails.
Result<std::vector<CloudSkill>, json::ReadError> cloud_skill_list_from_value(
    const json::Value& array);
Result<Accepted, json::ReadError> accepted_from_json(std::string_view text);

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

template <>
struct Record<CloudSkill> {
  static constexpr std::string_view name = "CloudSkill";
  static constexpr auto fields = FieldTable{
      required("skillId", &CloudSkill::skill_id),
      required("owner", &CloudSkill::owner),
      required("version", &CloudSkill::version),
      required("metadata", &CloudSkill::metadata),
      required("currentRevisionId", &CloudSkill::current_revision_id),
      required("state", &CloudSkill::state),
      defaulted("deletedAt", &CloudSkill::deleted_at),
      defaulted("restoreUntil", &CloudSkill::restore_until),
      required("updatedAt", &CloudSkill::updated_at),
      defaulted("removedRevisions", &CloudSkill::removed_revisions),
      defaulted("unresolvedConflicts", &CloudSkill::unresolved_conflicts).omit_when_empty(),
      defaulted("link", &CloudSkill::link).omit_when_empty(),
  };
};
KESTROM_JSON_EXTERN_RECORD(CloudSkill);

template <>
struct Record<Accepted> {
  static constexpr std::string_view name = "Accepted";
  static constexpr auto fields = FieldTable{
      required("skill", &Accepted::skill),
      required("revision", &Accepted::revision),
  };
};
KESTROM_JSON_EXTERN_RECORD(Accepted);

}  // namespace kestrom::contracts::json
