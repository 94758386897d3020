/*
 * Carries records already in the database into tables that a schema version has just added. The
 * migration loop calls `migrate_data` for each version it applies, after that version's script and
 * before its markers are written, so a step finds its target tables made but no column of a later
 * version. Version 2 moves rows and drops their old table, versions 12 and 13 extract rows from
 * the partition documents through the JSON readers, and version 14 only alters a table. The first
 * error returns at once, and the caller's transaction then undoes the whole run.
 */
#include "state/migration_steps.hpp"

#include <string>
#include <vector>

#include "kestrom/contracts/random.hpp"
#include "kestrom/core/state/sql_rows.hpp"
#include "kestrom/core/state/state_store.hpp"
#include "state/partition_json.hpp"

namespace kestrom::core::detail {
namespace {

struct InstallationRow {
  std::string root_identity;
  std::string name;
  std::string root_path;
  std::string bundle_hash;
  std::int64_t installed_at = 0;
};
// The select list is built from this shape, so the query and the fields it fills cannot drift
// apart. The `op_id` of an installation is not listed and is lost with the old table.
inline constexpr auto kInstallationRow =
    sql_row_shape<InstallationRow>(sql_column("root_identity", &InstallationRow::root_identity),
                                   sql_column("name", &InstallationRow::name),
                                   sql_column("root_path", &InstallationRow::root_path),
                                   sql_column("bundle_hash", &InstallationRow::bundle_hash),
                                   sql_column("installed_at", &InstallationRow::installed_at));

struct MigratedRootRow {
  std::string root_id;
};
inline constexpr auto kMigratedRootRow =
    sql_row_shape<MigratedRootRow>(sql_column("root_id", &MigratedRootRow::root_id));

// Versions 12 and 13 can rely on `document` alone: the table that stores entries apart from it is
// created only by version 17.
struct MigratedPartition {
  std::string issuer;
  std::string account_id;
  SqlBlob document;
};
inline constexpr auto kMigratedPartition =
    sql_row_shape<MigratedPartition>(sql_column("issuer", &MigratedPartition::issuer),
                                     sql_column("account_id", &MigratedPartition::account_id),
                                     sql_column("document", &MigratedPartition::document));

struct ColumnPresentRow {
  bool present = false;
};
inline constexpr auto kColumnPresentRow =
    sql_row_shape<ColumnPresentRow>(sql_column("present", &ColumnPresentRow::present));

// Version 2: the installations of version 1 become roots and skills. Rows that share a root path
// share the root of the first; the folder witness stays unknown ("-") until an explicit rebind.
Result<void, LibraryError> migrate_installations(StateStore& store) {
  KESTROM_TRY_ASSIGN(auto rows, sql_rows_query(store, kInstallationRow,
                                               "SELECT " + sql_columns_text(kInstallationRow) +
                                                   " FROM installations"));
  for (const InstallationRow& row : rows) {
    // Looked up anew for each row, so that a root inserted earlier in this loop is found. Two rows
    // with path "/a" give one insert and one reuse; a second insert would break the UNIQUE `path`
    // and fail the migration.
    KESTROM_TRY_ASSIGN(auto existing,
                       sql_row_query(store, kMigratedRootRow,
                                     "SELECT root_id FROM roots WHERE path = ?1", {row.root_path}));
    std::string root_id;
    if (existing) {
      root_id = std::move(existing->root_id);
    } else {
      root_id = contracts::new_random_id(store.random());
      KESTROM_TRY(store.execute(
          "INSERT INTO roots (root_id, path, identity, bound_at) VALUES (?1, ?2, ?3, ?4)",
          {root_id, row.root_path, row.root_identity, row.installed_at}));
    }
    // The root must be in place first, since `root_id` refers to it. `?5` is bound once and used
    // twice: a carried skill counts as last updated when it was installed.
    KESTROM_TRY(
        store.execute("INSERT INTO skills (local_id, root_id, name, identity, bundle_hash, origin, "
                      "created_at, updated_at) VALUES (?1, ?2, ?3, '-', ?4, 'installed', ?5, ?5)",
                      {contracts::new_random_id(store.random()), root_id, row.name, row.bundle_hash,
                       row.installed_at}));
  }
  // Dropped only after the loop has carried every row; an earlier return leaves the table to the
  // rollback.
  return store.execute("DROP TABLE installations;");
}

// Every row first, then the documents in the order the query returned them.
Result<std::vector<MigratedPartition>, LibraryError> read_partitions(StateStore& store) {
  return sql_rows_query(store, kMigratedPartition,
                        "SELECT " + sql_columns_text(kMigratedPartition) + " FROM sync_partitions");
}

// Version 12: skills stopped or removed on this computer only become sync exclusions.
Result<void, LibraryError> migrate_exclusions(StateStore& store) {
  KESTROM_TRY_ASSIGN(auto partitions, read_partitions(store));
  // Read once, so all rows made by this step carry the same time.
  const std::int64_t now = store.now_seconds();
  for (const MigratedPartition& partition : partitions) {
    KESTROM_TRY_ASSIGN(auto excluded, partition_excluded_mappings(partition.document.bytes));
    for (const ExcludedMapping& mapping : excluded) {
      // `group_id` is left to its default '', which marks an exclusion of one skill. OR IGNORE
      // keeps a row already stored under the same key, and also skips a mapping with an empty
      // name, which the table's CHECK would refuse, instead of ending the migration.
      KESTROM_TRY(store.execute(
          "INSERT OR IGNORE INTO sync_exclusions (issuer, account_id, skill_id, reason, "
          "created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
          {partition.issuer, partition.account_id, mapping.skill_id, mapping.reason, now}));
    }
  }
  return {};
}

// Version 13: the whole-group agent choices of followed groups get rows of their own.
Result<void, LibraryError> migrate_group_agent_choices(StateStore& store) {
  KESTROM_TRY_ASSIGN(auto partitions, read_partitions(store));
  const std::int64_t now = store.now_seconds();
  for (const MigratedPartition& partition : partitions) {
    KESTROM_TRY_ASSIGN(auto choices, partition_group_agent_choices(partition.document.bytes));
    for (const GroupAgentChoice& choice : choices) {
      // The empty `skill_id` makes the row stand for the whole group. `extra_agents` must not be
      // named here, because the table gets that column only in version 14.
      KESTROM_TRY(store.execute(
          "INSERT OR IGNORE INTO group_agent_choices (issuer, account_id, group_id, skill_id, "
          "claude, codex, created_at) VALUES (?1, ?2, ?3, '', ?4, ?5, ?6)",
          {partition.issuer, partition.account_id, choice.group_id, choice.claude, choice.codex,
           now}));
    }
  }
  return {};
}

// Version 14: the other agents' choices of group skills; rows present before get "{}".
Result<void, LibraryError> migrate_extra_agents(StateStore& store) {
  // SQLite has no IF NOT EXISTS for ADD COLUMN and fails on a duplicate name, so the column is
  // looked for first.
  KESTROM_TRY_ASSIGN(auto row, sql_row_query(store, kColumnPresentRow,
                                             "SELECT EXISTS (SELECT 1 FROM "
                                             "pragma_table_info('group_agent_choices') "
                                             "WHERE name = 'extra_agents')"));
  if (row && row->present) return {};
  // SQLite adds a NOT NULL column only with a non-null default.
  return store.execute(
      "ALTER TABLE group_agent_choices ADD COLUMN extra_agents TEXT NOT NULL DEFAULT '{}';");
}

}  // namespace

Result<void, LibraryError> migrate_data(StateStore& store, std::int64_t version) {
  switch (version) {
    case 2:
      return migrate_installations(store);
    case 12:
      return migrate_exclusions(store);
    case 13:
      return migrate_group_agent_choices(store);
    case 14:
      return migrate_extra_agents(store);
    // Success, so the loop goes on to write the markers. Versions 18 to 23 copy their rows within
    // their own SQL scripts.
    default:
      return {};
  }
}

}  // namespace kestrom::core::detail
