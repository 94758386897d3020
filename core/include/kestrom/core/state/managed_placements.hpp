// The registry of managed placements: folders the engine fills and keeps on behalf of the
// signed-in account (a followed group's skills or a collection subscription). One row per folder
// path in `managed_placements`; only active rows reserve their path.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

class StateStore;

// The account and device under which a placement is made.
struct PlacementAuthority {
  std::string account_id;
  std::string device_id;
};

// The group and collection a placement serves. Equal identifiers mean a followed group.
struct PlacementTarget {
  std::string group_id;
  std::string collection_id;
};

inline constexpr std::string_view kPlacementOwnerFollow = "follow";
inline constexpr std::string_view kPlacementOwnerCollection = "collection";

// "follow" when the two identifiers are equal byte for byte, else "collection".
std::string_view placement_owner(const PlacementTarget& target);

// Inserts the placement active, or gives an existing row of the path (active or not) the new
// authority, target and owner and activates it.
Result<void, LibraryError> managed_placement_insert(StateStore& store, std::string_view path,
                                                    const PlacementAuthority& authority,
                                                    const PlacementTarget& target);

// True only for an active row that matches path, authority, target and owner. A database
// failure counts as false: a damaged registry makes placements look inactive.
bool managed_placement_active(StateStore& store, std::string_view path,
                              const PlacementAuthority& authority, const PlacementTarget& target);

// Whether the path's active row belongs to someone else: another account, group or collection,
// or another device for a collection placement (a follow of the same account counts as the
// caller's own on any device). No active row: false.
Result<bool, LibraryError> managed_placement_foreign(StateStore& store, std::string_view path,
                                                     const PlacementAuthority& authority,
                                                     const PlacementTarget& target);

// Sets the row's active flag; a path without a row changes nothing.
Result<void, LibraryError> managed_placement_set_active(StateStore& store, std::string_view path,
                                                        bool active);

// Deactivates every active row made for another account or device than `authority`.
Result<void, LibraryError> managed_placements_deactivate_others(
    StateStore& store, const PlacementAuthority& authority);

// Deactivates every row of this account on this device, before the placements are made afresh.
Result<void, LibraryError> managed_placements_deactivate_account_device(
    StateStore& store, const PlacementAuthority& authority);

// Succeeds when the folder at `path` is no recorded root, or a managed root that still has its
// recorded identity; LocalConflict "<path> was replaced" otherwise, or with the open failure.
Result<void, SyncError> root_kind_check(StateStore& store, std::string_view path);

// The most settled group operations a follow state keeps.
inline constexpr std::size_t kFollowSettledLimit = 200;

// Appends a settled record to the follow state's `settled` list, keeping the newest 200.
template <typename FollowState, typename Record>
void follow_settled_push(FollowState& follow, Record record) {
  auto& settled = follow.settled;
  settled.push_back(std::move(record));
  if (settled.size() > kFollowSettledLimit) {
    settled.erase(settled.begin(), settled.begin() + static_cast<std::ptrdiff_t>(
                                                         settled.size() - kFollowSettledLimit));
  }
}

}  // namespace kestrom::core
