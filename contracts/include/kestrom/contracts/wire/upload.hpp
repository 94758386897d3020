// The service's description of an open upload of a new revision.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kestrom/contracts/json/record.hpp"

namespace kestrom::contracts {

// Every field is required. The sync engine holds it against the intent it sent.
struct Upload {
  std::string upload_id;
  std::string skill_id;
  std::string revision_id;
  std::string expires_at;
  // Positions in the bundle's manifest order of the files the service still needs.
  std::vector<std::int64_t> missing_file_indices;
  // Free text; the sync engine acts on "pending", "complete" and "finalized".
  std::string status;

  bool operator==(const Upload&) const = default;
};

Result<Upload, json::ReadError> upload_from_json(std::string_view text);
Result<Upload, json::ReadError> upload_from_value(const json::Value& value);

}  // namespace kestrom::contracts

namespace kestrom::contracts::json {

template <>
struct Record<Upload> {
  static constexpr std::string_view name = "Upload";
  static constexpr auto fields = FieldTable{
      required("uploadId", &Upload::upload_id),
      required("skillId", &Upload::skill_id),
      required("revisionId", &Upload::revision_id),
      required("expiresAt", &Upload::expires_at),
      required("missingFileIndices", &Upload::missing_file_indices),
      required("status", &Upload::status),
  };
};
KESTROM_JSON_EXTERN_RECORD(Upload);

}  // namespace kestrom::contracts::json
