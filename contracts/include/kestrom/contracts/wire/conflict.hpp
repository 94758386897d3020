// The service's record of one conflict of a skill: a candidate revision held aside.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrom/contracts/json/record.hpp"

namespace kestrom::contracts {

struct Conflict {
  std::string conflict_id;
  std::string skill_id;
  std::string candidate_revision_id;
  std::optional<std::string> base_revision_id;
  std::int64_t observed_version = 0;
  std::string created_at;
  std::string retain_until;
  // Free text; the engine gives meaning to "unresolved" and "discarded".
  std::string status;

  bool operator==(const Conflict&) const = default;
};

Result<Conflict, json::ReadError> conflict_from_json(std::string_view text);
Result<Conflict, json::ReadError> conflict_from_value(const json::Value& value);
// All elements or the error of the first that fails.
Result<std::vector<Conflict>, json::ReadError> conflict_list_from_value(const json::Value& array);

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

template <>
struct Record<Conflict> {
  static constexpr std::string_view name = "Conflict";
  static constexpr auto fields = FieldTable{
      required("conflictId", &Conflict::conflict_id),
      required("skillId", &Conflict::skill_id),
      required("candidateRevisionId", &Conflict::candidate_revision_id),
      defaulted("baseRevisionId", &Conflict::base_revision_id),
      required("observedVersion", &Conflict::observed_version),
      required("createdAt", &Conflict::created_at),
      required("retainUntil", &Conflict::retain_until),
      required("status", &Conflict::status),
  };
};
KESTROM_JSON_EXTERN_RECORD(Conflict);

}  // namespace kestrom::contracts::json
