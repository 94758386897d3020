// The SQL of the install engine's tables as the other areas reach them: `reviews` and
// `operations` are named in SQL only inside the install area, and every other area calls these
// functions. The reads give their rows as the statement returns them, columns in the order each
// comment names.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/state/state_store.hpp"

namespace kestrom::core::install_rows {

// Conditions other owners put into their statements.
// True when no review names the root of the `roots` row being tested.
inline constexpr std::string_view kNoReviewOfRoot =
    "NOT EXISTS (SELECT 1 FROM reviews v WHERE v.root_id = roots.root_id)";
// (root_path, name) of every place where a completed operation installed a skill with no prior
// copy; a place installed more than once appears once for each. A statement over many skills
// scans these once and looks each skill up by its place, rather than searching operations for
// each skill (operations has no index on its place).
inline constexpr std::string_view kFreshInstallCompletedPlaces =
    "SELECT o.root_path, o.name FROM operations o\n"
    "  WHERE o.prior_digest IS NULL AND o.phase = 'complete'";
// True when an unsettled operation or an open, unexpired review (?2: now in Unix seconds) holds
// the bundle ?1.
inline constexpr std::string_view kBundleHeldByInstall =
    "EXISTS(SELECT 1 FROM operations WHERE bundle_hash = ?1 AND phase NOT IN ('complete', "
    "'rolled_back'))\n"
    "OR EXISTS(SELECT 1 FROM reviews WHERE bundle_hash = ?1 AND state = 'open' AND expires_at > "
    "?2)";

// (count) of the open reviews of the skill `name` under the root path.
Result<std::optional<SqlRow>, LibraryError> reviews_open_count_read(StateStore& store,
                                                                    std::string_view root_path,
                                                                    std::string_view name);
// (count) of the operations on the skill `name` under the root path that have not ended.
Result<std::optional<SqlRow>, LibraryError> operations_pending_count_read(
    StateStore& store, std::string_view root_path, std::string_view name);
// (state) of the review.
Result<std::optional<SqlRow>, LibraryError> review_state_read(StateStore& store,
                                                              std::string_view review_id);
// (phase) of every operation of the review.
Result<std::vector<SqlRow>, LibraryError> review_operation_phases_read(StateStore& store,
                                                                       std::string_view review_id);

// (op_id, location) of the retained copies of completed operations whose digest is `digest`.
Result<std::vector<SqlRow>, LibraryError> retained_complete_by_digest_read(StateStore& store,
                                                                           std::string_view digest);
// Forgets the retained copy of the operation.
Result<void, LibraryError> retained_row_delete(StateStore& store, std::string_view op_id);

}  // namespace kestrom::core::install_rows

namespace kestrom::core {

class EngineState;

enum class ReviewProgress : std::uint8_t { Applied, RecoveryRequired, Unsettled, NotApplied };

// Applied when the review says so; otherwise from its operations: any "recovery_required" wins,
// then any phase but "complete" and "rolled_back" is unsettled; else not applied.
Result<ReviewProgress, LibraryError> review_status_read(EngineState& engine,
                                                        std::string_view review_id);

}  // namespace kestrom::core
