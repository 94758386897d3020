// The document kept for every removed skill (`removed_skills`), from which the skill is restored
// and by which old removals made by sync are cleaned up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "kestrom/contracts/json/record.hpp"
#include "kestrom/contracts/stored/follow_state.hpp"
#include "kestrom/contracts/stored/management.hpp"

namespace kestrom::contracts {

struct RemovedSkill {
  // The row's `removed_id`.
  std::string removed_id;
  std::string name;
  std::filesystem::path original;
  // Each link's own path first, then the folder it pointed to; a restore makes each again.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> links;
  // Unix seconds; the row's `removed_at` holds the same value.
  std::int64_t removed_at = 0;
  std::optional<std::string> local_id;
  std::optional<GroupRestore> group_restore;
  std::optional<std::string> cloud_skill_id;
  // Written as the bare text: the cleanup selects rows by `$.reason` in SQL.
  std::optional<CleanupReason> reason;

  bool operator==(const RemovedSkill&) const = default;
};

Result<std::string, std::string> removed_skill_to_json(const RemovedSkill& record);
Result<RemovedSkill, json::ReadError> removed_skill_from_json(std::string_view text);

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

// The array form needs the first six elements; the last three may be left off.
template <>
struct Record<RemovedSkill> {
  static constexpr std::string_view name = "RemovedSkill";
  static constexpr auto fields = FieldTable{
      required("removedId", &RemovedSkill::removed_id),
      required("name", &RemovedSkill::name),
      required("original", &RemovedSkill::original),
      required("links", &RemovedSkill::links),
      required("removedAt", &RemovedSkill::removed_at),
      optional("localId", &RemovedSkill::local_id),
      defaulted("groupRestore", &RemovedSkill::group_restore).omit_when_empty(),
      defaulted("cloudSkillId", &RemovedSkill::cloud_skill_id).omit_when_empty(),
      defaulted("reason", &RemovedSkill::reason).omit_when_empty(),
  };
};
KESTROM_JSON_EXTERN_RECORD(RemovedSkill);

}  // namespace kestrom::contracts::json
