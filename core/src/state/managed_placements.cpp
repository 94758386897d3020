/*
 * Records in the managed_placements table which account, device, group and collection hold a path,
 * and checks a root folder against its row in the roots table. A path has at most one placement
 * row, which is switched between active and inactive; nothing here deletes it. Inserting
 * overwrites whatever row the path had, so managed_placement_foreign is the question to ask before
 * it. The two bulk updates switch rows off by account and device. All functions work on the
 * caller's store and open no transaction themselves.
 */
#include "kestrom/core/state/managed_placements.hpp"

#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/identity.hpp"
#include "kestrom/platform/root.hpp"
#include "state/text.hpp"

namespace kestrom::core {

// The owner is derived from the ids: group "g1" with collection "g1" is a follow, group "g1" with
// collection "c1" is a collection placement. Insert and the active check both use this function,
// so the stored and the compared value cannot drift apart.
std::string_view placement_owner(const PlacementTarget& target) {
  return target.group_id == target.collection_id ? kPlacementOwnerFollow
                                                 : kPlacementOwnerCollection;
}

// On a path that already has a row, every column is replaced and the row becomes active again,
// even if it belonged to another account or device.
Result<void, LibraryError> managed_placement_insert(StateStore& store, std::string_view path,
                                                    const PlacementAuthority& authority,
                                                    const PlacementTarget& target) {
  return store.execute(
      "INSERT INTO managed_placements (path, account_id, device_id, group_id, collection_id, "
      "active, updated_at, owner) VALUES (?1, ?2, ?3, ?4, ?5, 1, ?6, ?7) "
      "ON CONFLICT (path) DO UPDATE SET account_id = excluded.account_id, "
      "device_id = excluded.device_id, group_id = excluded.group_id, "
      "collection_id = excluded.collection_id, active = 1, updated_at = excluded.updated_at, "
      "owner = excluded.owner",
      {path, authority.account_id, authority.device_id, target.group_id, target.collection_id,
       store.now_seconds(), placement_owner(target)});
}

// True only if an active row matches the path, both authority ids, both target ids and the owner.
// A failed query also gives false, so false does not prove that the row is absent.
bool managed_placement_active(StateStore& store, std::string_view path,
                              const PlacementAuthority& authority, const PlacementTarget& target) {
  auto row = store.query_row(
      "SELECT EXISTS (SELECT 1 FROM managed_placements WHERE active = 1 AND path = ?1 "
      "AND account_id = ?2 AND device_id = ?3 AND group_id = ?4 AND collection_id = ?5 "
      "AND owner = ?6)",
      {path, authority.account_id, authority.device_id, target.group_id, target.collection_id,
       placement_owner(target)});
  if (!row || !*row) return false;
  auto exists = (*row)->integer(0);
  return exists && *exists == 1;
}

// Tells whether an active row for the path belongs to someone else. No row, or an inactive one, is
// not foreign. Unlike managed_placement_active, it hands query failures to the caller.
Result<bool, LibraryError> managed_placement_foreign(StateStore& store, std::string_view path,
                                                     const PlacementAuthority& authority,
                                                     const PlacementTarget& target) {
  auto row = store.query_row(
      "SELECT account_id, device_id, group_id, collection_id FROM managed_placements "
      "WHERE path = ?1 AND active = 1",
      {path});
  if (!row) return unexpected(std::move(row).error());
  // The outer result was the query's success; this inner one is empty when no active row has the
  // path.
  if (!*row) return false;
  std::string columns[4];
  for (std::size_t i = 0; i < 4; ++i) {
    auto text = (*row)->text(i);
    if (!text) return unexpected(std::move(text).error());
    columns[i] = std::move(*text);
  }
  // A follow is matched without its device. With a row of account a1, device d1, group g1 and
  // collection g1, the same account on d2 still owns it; were the collection c1, d2 would find it
  // foreign.
  const bool follow = target.group_id == target.collection_id;
  const bool own = columns[0] == authority.account_id && columns[2] == target.group_id &&
                   columns[3] == target.collection_id &&
                   (columns[1] == authority.device_id || follow);
  return !own;
}

// A path without a row matches nothing, and no row is made for it.
Result<void, LibraryError> managed_placement_set_active(StateStore& store, std::string_view path,
                                                        bool active) {
  return store.execute("UPDATE managed_placements SET active = ?2, updated_at = ?3 WHERE path = ?1",
                       {path, active, store.now_seconds()});
}

// Either difference is enough: for account a1 on device d1, the rows of a1 on d2 and of a2 on d1
// are both switched off. Rows already inactive keep their updated_at.
Result<void, LibraryError> managed_placements_deactivate_others(
    StateStore& store, const PlacementAuthority& authority) {
  return store.execute(
      "UPDATE managed_placements SET active = 0, updated_at = ?3 "
      "WHERE active = 1 AND (account_id <> ?1 OR device_id <> ?2)",
      {authority.account_id, authority.device_id, store.now_seconds()});
}

// The counterpart of managed_placements_deactivate_others: it switches off the rows of exactly
// this account and device and leaves the rest.
Result<void, LibraryError> managed_placements_deactivate_account_device(
    StateStore& store, const PlacementAuthority& authority) {
  return store.execute(
      "UPDATE managed_placements SET active = 0, updated_at = ?3 "
      "WHERE account_id = ?1 AND device_id = ?2",
      {authority.account_id, authority.device_id, store.now_seconds()});
}

// Passes when the folder opens and either has no row in roots or is recorded as managed with the
// same file identity. A folder that cannot be opened is a local conflict.
Result<void, SyncError> root_kind_check(StateStore& store, std::string_view path) {
  auto root = platform::root_open(path);
  if (!root) {
    return unexpected(SyncError::local_conflict(std::string(path) + ": " + root.error().message()));
  }
  // Checked before the path is bound as a query value and put into the conflict text.
  if (!detail::is_utf8(root->path())) {
    return unexpected(
        SyncError::local(LibraryError::unsupported("non-Unicode path " + root->path())));
  }
  // Looks up the path the opened root reports, not the argument, as the two may be spelled
  // differently.
  auto row = store.query_row("SELECT identity, kind FROM roots WHERE path = ?1", {root->path()});
  if (!row) return unexpected(SyncError::local(std::move(row).error()));
  if (!*row) return {};
  auto identity = (*row)->text(0);
  auto kind = (*row)->text(1);
  if (!identity) return unexpected(SyncError::local(std::move(identity).error()));
  if (!kind) return unexpected(SyncError::local(std::move(kind).error()));
  if (*kind == "managed") {
    // An identity that cannot be parsed counts as a mismatch and ends in the conflict below, as
    // does a kind other than "managed".
    const std::optional<platform::FileIdentity> recorded = platform::file_identity_parse(*identity);
    if (recorded && platform::file_identity_equal(*recorded, root->identity())) return {};
  }
  return unexpected(SyncError::local_conflict(root->path() + " was replaced"));
}

}  // namespace kestrom::core
