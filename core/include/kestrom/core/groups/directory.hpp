// The group reads that are not following: the service's group directory and the account's
// memberships page by page, one group's detail record, the summary of this computer's group
// collections, stopping a collection here, and a personal copy of a skill a collection placed
// here, reviewed first and applied after.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrom/contracts/bundle.hpp"
#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/partition.hpp"
#include "kestrom/core/agents.hpp"
#include "kestrom/core/skills/operations.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// One page asks for this many items; a full membership list reads at most the pages and items
// below, so a service that never ends its list cannot keep the engine busy.
inline constexpr std::size_t kDirectoryPageItems = 100;
inline constexpr std::size_t kDirectoryPageBudget = 100;
inline constexpr std::size_t kDirectoryItemLimit = 1000;

struct DirectoryPage {
  contracts::json::Value::Array items;
  std::optional<std::string> next_cursor;
};

// One page of "memberships" (/account/memberships) or "groups" (/groups), passed on as received.
Result<DirectoryPage, SyncError> group_directory_page(SyncContext& context,
                                                      std::string_view resource,
                                                      const std::optional<std::string>& cursor);
// Every membership in page order.
Result<contracts::json::Value::Array, SyncError> group_memberships_list(SyncContext& context);
// GET /groups/{groupId}, checked to be that group's whole detail record.
Result<contracts::json::Value, SyncError> group_detail_fetch(SyncContext& context,
                                                             std::string_view group_id);

struct GroupStatusView {
  bool available = false;
  std::vector<contracts::json::Value> memberships;
  std::vector<contracts::json::Value> subscriptions;
  // Every collection as it is shown: stopped ones as stored, the others retired.
  std::vector<contracts::LocalCollection> collections;
  struct Operation {
    std::string id;
    contracts::PlacementKey key;
    std::string kind;
    bool blocked = false;
    bool uncertain = false;
    std::optional<std::string> release_id;
  };
  std::vector<Operation> operations;

  // A host reply: members in ascending byte order.
  contracts::json::Value to_json() const;
};

// Built from the partition the context holds now; changes nothing and never fails.
GroupStatusView group_status_view(SyncContext& context);

// Whether an install operation of this engine is still unsettled.
enum class InstallSettlement { Settled, Unsettled };

// The release states of a group's collections as shown, in key order: a stopped one as stored;
// every other one "retired" ("recovery_required" while an install is unsettled, whose files may
// be half placed) with the failure code "collections_retired".
std::vector<contracts::LocalCollection> release_states_retire(
    const std::map<std::string, contracts::LocalCollection>& collections,
    InstallSettlement installs);
// The release a queued collection operation names: its body's "desiredReleaseId" when that is a
// JSON string, else its "acceptedReleaseId" when that is one, else none.
std::optional<std::string> collection_release_id(const contracts::GroupOperation& operation);

// Stops the collection on this computer: stopped, no longer approved, its placements released
// and the links recorded for it taken away; commits.
Result<void, SyncError> group_collection_stop(SyncContext& context, std::string_view group_id,
                                              std::string_view collection_id);

// What a personal copy of a collection's entry was reviewed against.
struct GroupPersonalCopyReview {
  contracts::Account account;
  std::string group_id;
  std::string collection_id;
  contracts::OwnedEntry entry;
  // The folder's bundle hash at the review: the apply copies the folder only while it still
  // hashes to it, so a review kept as text needs no bundle.
  std::string bundle_hash;
  std::string name;
  // The folder no longer holds what the collection placed.
  bool locally_modified = false;
};

// The review with the folder as it was read, which the person is shown.
struct GroupPersonalCopyReviewed {
  GroupPersonalCopyReview review;
  contracts::Bundle bundle;
};

Result<GroupPersonalCopyReviewed, SyncError> group_personal_copy_review(
    SyncContext& context, std::string_view group_id, std::string_view collection_id,
    std::string_view skill_id, std::string_view name);
// The reviewed entry as a new personal skill, refused when the folder changed since the review.
Result<NewSkill, SyncError> group_personal_copy_apply(SyncContext& context,
                                                      const GroupPersonalCopyReview& review,
                                                      const AgentChoices& agents);

}  // namespace kestrom::core
