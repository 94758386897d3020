// The engine state: what the other areas, the host and the sync engine call of it.
//
//   EngineState       the opened state directory with its lease (state/engine_state.hpp)
//   StateStore        the connection to `state.sqlite3`, statements, transactions, backups
//                     (state/state_store.hpp), and the typed row reader (state/sql_rows.hpp)
//   library rows      skills, skill files and identity events (state/library_rows.hpp)
//   below             settings, the read-only probe, stored sync partitions, managed placements
//
// The schema scripts, the migration, the texts and the SQLite plumbing stay in core/src/state/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrom/contracts/json/value.hpp"
#include "kestrom/contracts/result.hpp"
#include "kestrom/core/library_error.hpp"
#include "kestrom/core/state/engine_state.hpp"
#include "kestrom/core/state/library_rows.hpp"
#include "kestrom/core/state/sql_rows.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/core/sync_error.hpp"

namespace kestrom::core {

// The schema version of `state.sqlite3` this program writes (what the probe's markers are
// compared with).
inline constexpr std::int64_t kStateSchemaVersion = 23;

// Settings: durable preferences of the host and the sync engine, one JSON value per key in the
// `settings` table. Each write is one statement; no transaction of its own.

// JSON true while the person has paused sync; absent otherwise.
inline constexpr std::string_view kSettingSyncUserPaused = "sync.userPaused";
// JSON boolean: whether skills deleted elsewhere are removed from this computer too.
inline constexpr std::string_view kSettingRemoveDeletedFromComputers =
    "sync.preferences.removeDeletedFromComputers";
// JSON object of the sync engine's deletion-cleanup records.
inline constexpr std::string_view kSettingDeletionCleanupCutoff = "sync.deletionCleanup.cutoff";

// With a value: stores it as compact JSON with the store clock's time; without: deletes the key
// (an absent key is no error).
Result<void, LibraryError> setting_put(StateStore& store, std::string_view key,
                                       const std::optional<contracts::json::Value>& value);
Result<void, LibraryError> setting_put(EngineState& state, std::string_view key,
                                       const std::optional<contracts::json::Value>& value);

// The stored value, or nothing when the key is absent. A stored text that is not JSON fails
// Internal "setting <key>: <JSON error>".
Result<std::optional<contracts::json::Value>, LibraryError> setting_get(StateStore& store,
                                                                        std::string_view key);
Result<std::optional<contracts::json::Value>, LibraryError> setting_get(EngineState& state,
                                                                        std::string_view key);

// Whether sync may remove from this computer the skills deleted elsewhere. An absent key keeps
// the default, true; a failed read or a value that is not a boolean counts as false, because the
// destructive answer must never come from a fault.
bool setting_remove_deleted_from_computers(StateStore& store);

// The read-only state probe: which formats a profile's state folder holds, read without the
// engine lease, without migrating and without writing, also while another process runs the engine.

// (StateProbe is declared in state/state_store.hpp.)

// Probes `<folder>/state.sqlite3`; nothing when the folder holds no such file.
Result<std::optional<StateProbe>, LibraryError> state_store_probe(
    const std::filesystem::path& folder);

// The same for the database file itself.
Result<std::optional<StateProbe>, LibraryError> state_database_probe(
    const std::filesystem::path& database);

// Stored sync partitions: one document per account in `sync_partitions`, read through the
// engine's own connection. The sync engine owns the document format; it supplies, through
// PartitionDocuments, how a fresh document is made and how stored bytes are read and checked.

// The stored bytes of the account's document; nothing when the account has none.
Result<std::optional<std::string>, LibraryError> partition_document_read(
    StateStore& store, std::string_view account_id);

// One stored partition as the export listing reads it.
struct StoredPartition {
  std::string issuer;
  std::string document;
};

// Every stored partition in `account_id` order.
Result<std::vector<StoredPartition>, LibraryError> partition_rows_by_account(StateStore& store);

// What the sync engine supplies: `Partition` is its document type, `Account` carries at least
// `account_id` and `device_id`.
template <typename Partition, typename Account>
class PartitionDocuments {
 public:
  virtual ~PartitionDocuments() = default;
  // A fresh document of this issuer and account (nothing synced yet); writes nothing.
  virtual Partition document_new(std::string_view issuer, const Account& account) const = 0;
  // Reads stored bytes and checks them against their bounds, the issuer and, when one account's
  // partition is loaded, that account and device.
  virtual Result<Partition, SyncError> bounds_check(std::string_view document,
                                                    std::string_view issuer,
                                                    const Account* account) const = 0;
};

// The account's stored document, read and checked, or a fresh one when it has none.
template <typename Partition, typename Account>
Result<Partition, SyncError> partition_load_or_new(
    EngineState& state, std::string_view issuer, const Account& account,
    const PartitionDocuments<Partition, Account>& documents) {
  auto stored = partition_document_read(state.store(), account.account_id);
  if (!stored) return as_sync_failure(std::move(stored));
  if (!*stored) return documents.document_new(issuer, account);
  return documents.bounds_check(**stored, issuer, &account);
}

// Every stored partition, read and checked, in `account_id` order; the first that fails ends the
// listing with its error.
template <typename Partition, typename Account>
Result<std::vector<Partition>, SyncError> partitions_list_for_export(
    StateStore& store, const PartitionDocuments<Partition, Account>& documents) {
  auto rows = partition_rows_by_account(store);
  if (!rows) return as_sync_failure(std::move(rows));
  std::vector<Partition> partitions;
  partitions.reserve(rows->size());
  for (const StoredPartition& row : *rows) {
    auto partition = documents.bounds_check(row.document, row.issuer, nullptr);
    if (!partition) return unexpected(std::move(partition).error());
    partitions.push_back(std::move(*partition));
  }
  return partitions;
}

// The account of a minimal partition.
struct PartitionAccount {
  std::string account_id;
  std::string device_id;
};

// The minimal documents used until the sync engine's own: a document is any JSON value read
// from the stored bytes, and a fresh one is the empty object.
class JsonPartitionDocuments final
    : public PartitionDocuments<contracts::json::Value, PartitionAccount> {
 public:
  contracts::json::Value document_new(std::string_view issuer,
                                      const PartitionAccount& account) const override;
  Result<contracts::json::Value, SyncError> bounds_check(
      std::string_view document, std::string_view issuer,
      const PartitionAccount* account) const override;
};

// The registry of managed placements: folders the engine fills and keeps on behalf of the
// signed-in account (a followed group's skills or a collection subscription). One row per folder
// path in `managed_placements`; only active rows reserve their path.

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

// The path's active row as managed_placement_foreign and managed_placement_active judge it, in
// one read: someone else's, the caller's own exactly (nothing to write), or neither (no active
// row, or the same account's from another device, which the caller's insert takes over).
enum class PlacementStanding : std::uint8_t { Foreign, Active, ToInsert };
Result<PlacementStanding, LibraryError> managed_placement_standing(
    StateStore& store, std::string_view path, const PlacementAuthority& authority,
    const PlacementTarget& target);

// The ids of the groups whose folder, `groups_folder` (which ends with its separator) joined with
// the group id, is an active
// follow placement of this account and device that no recorded root claims, in one read: for
// each, managed_placement_standing answers Active and root_kind_check finds no root at the path.
Result<std::set<std::string, std::less<>>, LibraryError> follow_placements_standing(
    StateStore& store, const PlacementAuthority& authority, std::string_view groups_folder);

// Whether a placement row reserves its path.
enum class PlacementActivity : std::uint8_t { Inactive, Active };

// Sets the row's active flag; a path without a row changes nothing.
Result<void, LibraryError> managed_placement_set_active(StateStore& store, std::string_view path,
                                                        PlacementActivity activity);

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
