// The registry of managed placements in `managed_placements`, and the check that a placement's
// folder is the managed root recorded for it.
#include "kestrom/core/state.hpp"

#include "kestrom/contracts/json.hpp"
#include "kestrom/contracts/utf8.hpp"
#include "kestrom/core/state/shared_texts.hpp"
#include "kestrom/core/state/sql_rows.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "kestrom/platform/identity.hpp"
#include "kestrom/platform/root.hpp"
#include "library/texts.hpp"

namespace kestrom::core {
namespace {

struct PlacementExistsRow {
  bool exists = false;
};
inline constexpr auto kPlacementExistsRow =
    sql_row_shape<PlacementExistsRow>(sql_column("e", &PlacementExistsRow::exists));

struct PlacementOwnerRow {
  std::string account_id;
  std::string device_id;
  std::string group_id;
  std::string collection_id;
};
// The shape also supplies the SELECT list through sql_columns_text, so the columns asked for and
// the fields filled cannot drift apart.
inline constexpr auto kPlacementOwnerRow = sql_row_shape<PlacementOwnerRow>(
    sql_column("account_id", &PlacementOwnerRow::account_id),
    sql_column("device_id", &PlacementOwnerRow::device_id),
    sql_column("group_id", &PlacementOwnerRow::group_id),
    sql_column("collection_id", &PlacementOwnerRow::collection_id));

// Adds the owner text to the ids of PlacementOwnerRow, because managed_placement_standing must
// also tell whether a row of the same target still has the right owner.
struct PlacementStandingRow {
  std::string account_id;
  std::string device_id;
  std::string group_id;
  std::string collection_id;
  std::string owner;
};
inline constexpr auto kPlacementStandingRow = sql_row_shape<PlacementStandingRow>(
    sql_column("account_id", &PlacementStandingRow::account_id),
    sql_column("device_id", &PlacementStandingRow::device_id),
    sql_column("group_id", &PlacementStandingRow::group_id),
    sql_column("collection_id", &PlacementStandingRow::collection_id),
    sql_column("owner", &PlacementStandingRow::owner));

struct PlacementRootRow {
  std::string identity;
  std::string kind;
};
inline constexpr auto kPlacementRootRow =
    sql_row_shape<PlacementRootRow>(sql_column("identity", &PlacementRootRow::identity),
                                    sql_column("kind", &PlacementRootRow::kind));

constexpr std::string_view kManagedRootKind = "managed";

}  // namespace

// A target whose group and collection ids are equal is a follow; with different ids it is a
// collection placement. The insert and the checks below take the owner text from here, so what is
// stored and what is compared agree.
std::string_view placement_owner(const PlacementTarget& target) {
  return target.group_id == target.collection_id ? kPlacementOwnerFollow
                                                 : kPlacementOwnerCollection;
}

// Takes the path over whatever the row held before and makes it active again. It does not look at
// the previous holder; managed_placement_foreign and managed_placement_standing answer that
// question and have to be asked beforehand.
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

// True only for an active row that agrees in path, account, device, group, collection and owner.
bool managed_placement_active(StateStore& store, std::string_view path,
                              const PlacementAuthority& authority, const PlacementTarget& target) {
  auto row = sql_row_query(
      store, kPlacementExistsRow,
      "SELECT EXISTS (SELECT 1 FROM managed_placements WHERE active = 1 AND path = ?1 "
      "AND account_id = ?2 AND device_id = ?3 AND group_id = ?4 AND collection_id = ?5 "
      "AND owner = ?6)",
      {path, authority.account_id, authority.device_id, target.group_id, target.collection_id,
       placement_owner(target)});
  // Three layers are unwrapped in turn: the query's success, the presence of a row and the EXISTS
  // value. A failed query therefore reads as not active, since this function has no way to report
  // an error.
  return row && *row && (*row)->exists;
}

// Tells whether an active row at the path belongs to something other than this authority and
// target. No row, or an inactive one, is not foreign.
Result<bool, LibraryError> managed_placement_foreign(StateStore& store, std::string_view path,
                                                     const PlacementAuthority& authority,
                                                     const PlacementTarget& target) {
  KESTROM_TRY_ASSIGN(auto row, sql_row_query(store, kPlacementOwnerRow,
                                             "SELECT " + sql_columns_text(kPlacementOwnerRow) +
                                                 " FROM managed_placements "
                                                 "WHERE path = ?1 AND active = 1",
                                             {path}));
  if (!row) return false;
  const bool follow = target.group_id == target.collection_id;
  // Account, group and collection must agree in every case, but a follow may have been recorded by
  // another device. The same row written by device A and asked about by device B is own for a
  // follow and foreign for a collection placement.
  const bool own = row->account_id == authority.account_id && row->group_id == target.group_id &&
                   row->collection_id == target.collection_id &&
                   (row->device_id == authority.device_id || follow);
  return !own;
}

// Sorts the path into three answers: Foreign must be left alone, Active needs no write, and
// ToInsert calls for managed_placement_insert. The Foreign rule is the one
// managed_placement_foreign uses.
Result<PlacementStanding, LibraryError> managed_placement_standing(
    StateStore& store, std::string_view path, const PlacementAuthority& authority,
    const PlacementTarget& target) {
  KESTROM_TRY_ASSIGN(auto row, sql_row_query(store, kPlacementStandingRow,
                                             "SELECT " + sql_columns_text(kPlacementStandingRow) +
                                                 " FROM managed_placements "
                                                 "WHERE path = ?1 AND active = 1",
                                             {path}));
  if (!row) return PlacementStanding::ToInsert;
  const bool follow = target.group_id == target.collection_id;
  const bool same_target = row->account_id == authority.account_id &&
                           row->group_id == target.group_id &&
                           row->collection_id == target.collection_id;
  const bool same_device = row->device_id == authority.device_id;
  if (!same_target || (!same_device && !follow)) return PlacementStanding::Foreign;
  // A row of the right target still needs writing when its device or owner text differs. A follow
  // recorded by another device lands on ToInsert below, and the insert then puts this device's id
  // in the row.
  if (same_device && row->owner == placement_owner(target)) return PlacementStanding::Active;
  return PlacementStanding::ToInsert;
}

Result<std::set<std::string, std::less<>>, LibraryError> follow_placements_standing(
    StateStore& store, const PlacementAuthority& authority, std::string_view groups_folder) {
  // The conditions of managed_placement_standing's Active for a follow, whose group and
  // collection ids are one, over the rows below the folder, which its key orders together. The
  // ids come back as one JSON array: a row per group cost more than the rest of an idle follows
  // run's reads. A root anywhere below the folder, asked once, stands no group.
  std::string below = std::string(groups_folder);
  // Raising the last byte gives the upper end of the range of texts that begin with the folder:
  // "/g/" becomes "/g0", because '0' is the byte after '/'. An empty folder leaves both ends
  // equal, so the range matches nothing.
  if (!below.empty()) ++below.back();
  // The path must equal the folder text followed directly by the group id, so groups_folder has to
  // bring its own trailing separator. With no matching placement, or with a root below the folder,
  // the aggregate still returns one row holding an empty array.
  KESTROM_TRY_ASSIGN(
      auto row,
      store.query_row(
          "SELECT json_group_array(p.group_id) FROM managed_placements p WHERE p.path > ?4 "
          "AND p.path < ?5 AND p.active = 1 AND p.owner = ?3 AND p.account_id = ?1 "
          "AND p.device_id = ?2 AND p.group_id = p.collection_id AND p.path = ?4 || p.group_id "
          "AND NOT EXISTS (SELECT 1 FROM roots r WHERE r.path > ?4 AND r.path < ?5)",
          {authority.account_id, authority.device_id, kPlacementOwnerFollow, groups_folder,
           below}));
  if (!row) return std::set<std::string, std::less<>>();
  KESTROM_TRY_ASSIGN(const std::string text, row->text(0));
  auto ids = contracts::json::from_json<std::vector<std::string>>(text);
  // Text that is not an array of strings is an Internal error, since the query itself built it.
  if (!ids) return unexpected(internal_error_from_json(ids.error().display()));
  return std::set<std::string, std::less<>>(std::make_move_iterator(ids->begin()),
                                            std::make_move_iterator(ids->end()));
}

// A path without a row changes nothing and still succeeds. Only the activity and the time are
// written, so the ids of the last holder stay.
Result<void, LibraryError> managed_placement_set_active(StateStore& store, std::string_view path,
                                                        PlacementActivity activity) {
  return store.execute("UPDATE managed_placements SET active = ?2, updated_at = ?3 WHERE path = ?1",
                       {path, activity == PlacementActivity::Active, store.now_seconds()});
}

Result<void, LibraryError> managed_placements_deactivate_others(
    StateStore& store, const PlacementAuthority& authority) {
  // A row stays active only if both ids agree, so the same account on another device is
  // deactivated too. Rows already inactive are skipped and keep their updated_at.
  return store.execute(
      "UPDATE managed_placements SET active = 0, updated_at = ?3 "
      "WHERE active = 1 AND (account_id <> ?1 OR device_id <> ?2)",
      {authority.account_id, authority.device_id, store.now_seconds()});
}

// The counterpart of managed_placements_deactivate_others: it ends the placements of exactly this
// account and device. Inactive rows of the pair match as well, and their updated_at moves to now.
Result<void, LibraryError> managed_placements_deactivate_account_device(
    StateStore& store, const PlacementAuthority& authority) {
  return store.execute(
      "UPDATE managed_placements SET active = 0, updated_at = ?3 "
      "WHERE account_id = ?1 AND device_id = ?2",
      {authority.account_id, authority.device_id, store.now_seconds()});
}

// Passes when the folder has no recorded root yet, or when it is the very managed root recorded at
// its path. It changes nothing, and a folder that cannot be opened is a local conflict.
Result<void, SyncError> root_kind_check(StateStore& store, std::string_view path) {
  auto root = platform::root_open(path);
  if (!root) {
    return unexpected(SyncError::local_conflict(
        library_texts::placement_root_unopenable(path, root.error().message())));
  }
  // Checked before the query, which binds the path as text, and before the path appears in the
  // later message.
  if (!contracts::is_valid_utf8(root->path())) {
    return unexpected(SyncError::local(
        LibraryError::unsupported(library_texts::placement_path_not_unicode(root->path()))));
  }
  // The lookup uses the path reported by the opened handle, not the argument, so the row and the
  // identity compared below concern the same folder.
  auto row =
      sql_row_query(store, kPlacementRootRow,
                    "SELECT " + sql_columns_text(kPlacementRootRow) + " FROM roots WHERE path = ?1",
                    {root->path()});
  if (!row) return as_sync_failure(std::move(row));
  if (!*row) return {};
  // A root of another kind, a recorded identity that does not parse and an identity that differs
  // all fall through to the single conflict below.
  if ((*row)->kind == kManagedRootKind) {
    const std::optional<platform::FileIdentity> recorded =
        platform::file_identity_parse((*row)->identity);
    if (recorded && platform::file_identity_equal(*recorded, root->identity())) return {};
  }
  return unexpected(
      SyncError::local_conflict(library_texts::placement_root_replaced(root->path())));
}

}  // namespace kestrom::core
