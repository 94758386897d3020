// One page of a synced skill's revision history or open conflicts, as the person browses them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/wire/conflict.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync/receiving.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

struct ConflictPage {
  std::vector<contracts::Conflict> items;
  std::optional<std::string> next_cursor;
};

// Protocol "unknown skill" for a skill this account's partition does not know.
Result<RevisionPage, SyncError> skill_history_page(SyncContext& context, std::string_view skill_id,
                                                   const std::optional<std::string>& cursor);
Result<ConflictPage, SyncError> skill_conflicts_page(SyncContext& context,
                                                     std::string_view skill_id,
                                                     const std::optional<std::string>& cursor);

}  // namespace kestrom::core
