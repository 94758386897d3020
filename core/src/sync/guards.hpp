// The small checks a sync step runs before it changes anything, and the in-memory moves of a
// skill's blocked queue entries. The guards change nothing when they refuse.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/sync.hpp"
#include "kestrom/core/sync/context.hpp"

namespace kestrom::core {

// The same while a file journal is stored, then the operations check.
Result<void, SyncError> require_no_interrupted_library_change(SyncContext& context);
// Protocol "unknown skill" unless the id is a canonical UUID in the loaded partition's `cloud`
// or, failing that, its `mappings`.
Result<void, SyncError> require_known_skill(SyncContext& context, std::string_view skill_id);
// Moves the skill's blocked, not uncertain queue entries, in order, to the end of `retained`.
// Writes nothing; the caller commits.
Result<void, SyncError> queue_retain_blocked(SyncContext& context, std::string_view skill_id);

// The scope texts sorted by bytes, without repeats, joined with one space; none for no scopes.
std::optional<std::string> scope_text_normal_form(std::span<const std::string> scopes);

}  // namespace kestrom::core
