// This computer's sync exclusions: personal skills stopped or removed here, and followed groups
// (whole or skill by skill) stopped here. They live in `sync_exclusions`, outside the account's
// partition, so they outlive it; they are never sent to the service. Every change is written in
// one "BEGIN IMMEDIATE" transaction together with the partition change that goes with it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrom/contracts/result.hpp"
#include "kestrom/contracts/stored/partition.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/sync/context.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// Stored as "stopped" and "removed"; any other stored text reads as no exclusion.
enum class SyncExclusionReason : std::uint8_t { Stopped, Removed };
std::string_view sync_exclusion_reason_text(SyncExclusionReason reason);

using PersonalExclusions = std::map<std::string, SyncExclusionReason>;

enum class PersonalExclusionChange : std::uint8_t { Stop, Remove, Clear };
enum class GroupExclusionChange : std::uint8_t { Stop, Include };

// Groups stopped whole, and (group, skill) pairs stopped one by one.
struct GroupExclusions {
  std::set<std::string> groups;
  std::set<std::pair<std::string, std::string>> skills;

  bool operator==(const GroupExclusions&) const = default;
};

Result<PersonalExclusions, LibraryError> personal_exclusions_read(SyncContext& context,
                                                                  std::string_view issuer,
                                                                  std::string_view account_id);
Result<std::optional<SyncExclusionReason>, LibraryError> sync_exclusion_reason(
    SyncContext& context, std::string_view issuer, std::string_view account_id,
    std::string_view skill_id);

// Writes the change for the partition's issuer and account and stores the partition, in one
// transaction: both land or neither does. An existing row keeps its `created_at`.
Result<void, SyncError> personal_exclusion_set(SyncContext& context,
                                               const contracts::Partition& partition,
                                               std::string_view skill_id,
                                               PersonalExclusionChange change);

Result<GroupExclusions, LibraryError> sync_exclusions_read(SyncContext& context,
                                                           std::string_view issuer,
                                                           std::string_view account_id);
// Sets or clears one group exclusion ('' skill: the whole group) and stores the partition, in
// one transaction.
Result<void, SyncError> sync_exclusions_replace(SyncContext& context,
                                                const contracts::Partition& partition,
                                                std::string_view group_id,
                                                std::string_view skill_id,
                                                GroupExclusionChange change);

// The loaded partition's account's group exclusions; empty without one.
Result<GroupExclusions, LibraryError> account_sync_exclusions(SyncContext& context);

}  // namespace kestrom::core
