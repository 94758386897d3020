// What the migration and the state probe read of stored partition documents.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"

namespace kestrom::core::detail {

struct ExcludedMapping {
  std::string skill_id;
  std::string_view reason;  // "stopped" or "removed"
};

struct GroupAgentChoice {
  std::string group_id;
  bool claude = false;
  bool codex = false;
};

// The error that ends a migration when a stored partition document does not parse:
// RecoveryRequired "sync state cannot be read: " and the reader's text with its place.
LibraryError sync_state_read_error(std::string_view reader_text);

// The members of `mappings` stopped or removed on this computer (`enabled` false), in key order.
// A document that is not one JSON value fails RecoveryRequired "sync state cannot be read: ...".
Result<std::vector<ExcludedMapping>, LibraryError> partition_excluded_mappings(
    std::string_view document);

// The groups of `follows.groups` whose `agents` hold a boolean `claude` and `codex`.
Result<std::vector<GroupAgentChoice>, LibraryError> partition_group_agent_choices(
    std::string_view document);

// The top-level `schema` number of a document; nothing when the document is not JSON or the
// member is missing, not an integer or out of the 64-bit range.
std::optional<std::int64_t> partition_schema_number(std::string_view document);

}  // namespace kestrom::core::detail
