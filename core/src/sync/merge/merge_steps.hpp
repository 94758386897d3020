// What the receive and conflict passes share: the filter of revision fetches, the test for group
// moves and transfers that claim a skill, and the classification of a folder read's failure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/wire/conflict.hpp"

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync/skill_pages.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// The failures a revision fetch passes on to its caller; the rest (and the service's
// "revision_expired" and "not_found") read as a revision that is not available.
bool revision_failure_passes_on(const SyncError& error);

template <class T>
Result<std::optional<T>, SyncError> receive_fetch_optional(Result<T, SyncError> fetched) {
  if (fetched) return std::optional<T>(std::move(*fetched));
  if (revision_failure_passes_on(fetched.error())) return unexpected(std::move(fetched).error());
  return std::optional<T>();
}

// A folder read or write preparation that failed this way is held back for the run (the folder
// is invalid as a bundle, the library is busy, or the core failed); any other failure skips.
bool receive_failure_holds_back(const SyncError& error);

// One checked page of the skill's conflicts: at most 100, each of this skill with UUID ids, on
// the partition already loaded. Paused when the generation moved during the request.
Result<ConflictPage, SyncError> conflicts_page_fetch(SyncContext& context,
                                                     std::string_view skill_id,
                                                     const std::optional<std::string>& cursor);

}  // namespace kestrom::core
